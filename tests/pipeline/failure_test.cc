// The reasons a failed document keeps: one kind per cause, a sentence that says what to do, and
// never the raw cause of an internal failure.
#include "pipeline/failure.h"

#include <gtest/gtest.h>

#include "errors/app_error.h"
#include "pipeline/result_cache.h"

namespace tallowfen::pipeline {
namespace {

using errors::NewAppError;

// Two layers, as the cases need: the service's words are only in the inner error, and the outer
// message is general. A sentence that quotes the service must therefore have looked beneath the
// outer error.
base::Error JobFailed(std::string_view service_text) {
  errors::AppError failed = NewAppError(
      "conversion_failed", "job failed for document d, job j: " + std::string(service_text));
  // The message carries the text behind a prefix with the document and job; the details carry it
  // bare, which is the form the expected sentences quote.
  failed.details = std::string(service_text);
  return NewAppError("conversion_failed", "job completion failed for document d, job j", failed);
}

// The URL stands only in the innermost error. The cases wrap this once more in a stage's own
// error, so the lost connection has to be recognised two layers down.
base::Error Refused(std::string_view url) {
  return NewAppError(
      "connection_failed", "connection failed",
      base::Error("Post \"" + std::string(url) + "\": dial tcp: connection refused"));
}

// Runs one table through DescribeStageFailure. The same error code can lead to different kinds:
// "embedding_failed" becomes model_unreachable, embedding_failed or cancelled, depending on the
// cause wrapped inside it, and "timeout" is also reached from a "chunking_failed" whose cause says
// it timed out.
TEST(FailureTest, EachCauseHasItsKindAndASentenceForTheOwner) {
  struct Case {
    std::string name;
    std::string stage;
    base::Error err;
    std::string kind;
    std::vector<std::string> says;      // parts of the sentence
    // Where a service text must be withheld, the cases list "said" as well as the sensitive part,
    // so the whole quoting sentence has to be absent and not just the address or key.
    std::vector<std::string> not_says;  // what must not appear
  };
  const Case cases[] = {
      {"unsupported format, with the service's own words",
       "content_extraction",
       JobFailed("Unsupported file format: \"report.xyz\""),
       "unsupported_format",
       {"\"report.xyz\" is in a format", "(.xyz)", "Convert it to a supported format",
        "The conversion service said: Unsupported file format: \"report.xyz\"."},
       {}},
      {"a service text with an address is left out",
       "content_extraction",
       JobFailed("backend http://minio:9000/bucket refused"),
       "conversion_failed",
       {"could not convert \"report.xyz\"", "Check that the file opens correctly"},
       {"minio", "said"}},
      {"a service text with a secret value is left out",
       "content_extraction",
       JobFailed("storage refused: api_key=abc123"),
       "conversion_failed",
       {"could not convert \"report.xyz\""},
       {"abc123", "said"}},
      {"the word password alone is no secret",
       "content_extraction",
       JobFailed("report.xyz cannot be read: the PDF is password-protected."),
       "conversion_failed",
       {"The conversion service said: report.xyz cannot be read: the PDF is password-protected."},
       {}},
      {"conversion service down",
       "content_extraction",
       NewAppError("provider_error", "failed to submit job for document d",
                   Refused("http://10.0.0.7:5001/v1/convert/file/async")),
       "conversion_unreachable",
       {"could not be reached", "importer.url"},
       {"10.0.0.7"}},
      {"conversion took too long",
       "content_extraction",
       NewAppError("timeout", "job timeout for document d, job j after 30m0s"),
       "timeout",
       {"took too long"},
       {}},
      {"uploaded file gone",
       "content_extraction",
       NewAppError("file_not_found", "failed to read file for document d at path p",
                   base::Error("open /var/lib/tallowfen/storage/x: no such file")),
       "internal",
       {"upload the file again"},
       {"/var/lib"}},
      {"nothing to chunk",
       "chunking",
       NewAppError("invalid_content", "invalid content: empty content"),
       "chunking_failed",
       {"has no text to split into chunks"},
       {}},
      {"chunker too slow",
       "chunking",
       NewAppError("chunking_failed", "chunking failed for task j",
                   base::Error("chunking task timed out")),
       "timeout",
       {"Splitting \"report.xyz\" into chunks took too long"},
       {}},
      {"embedding server down, named with its address",
       "embedding_generation",
       NewAppError("embedding_failed", "embedding generation failed for task t",
                   Refused("http://127.0.0.1:11434/api/embed")),
       "model_unreachable",
       {"The embedding model server at http://127.0.0.1:11434 does not answer",
        "Settings → Model providers"},
       {"/api/embed"}},
      {"credentials refused, the key never shown",
       "embedding_generation",
       NewAppError("embedding_failed", "embedding generation failed for task t",
                   NewAppError("unauthorized", "invalid api key",
                               base::Error("401: Incorrect API key provided: sk-abc123"))),
       "embedding_failed",
       {"refused the credentials", "Check the API key under Settings → Model providers"},
       {"sk-abc123"}},
      {"no chunks to embed",
       "embedding_generation",
       NewAppError("no_chunks_found", "no chunks found for document d"),
       "chunking_failed",
       {"nothing to embed"},
       {}},
      {"a fault of the server's own",
       "chunking",
       base::Error("stage fault: std::bad_alloc at 0x7ffd"),
       "internal",
       {"internal error", "server log"},
       {"bad_alloc", "0x7ffd"}},
      {"cancelled work",
       "embedding_generation",
       NewAppError("embedding_failed", "embedding generation failed for task t",
                   base::ErrCanceled()),
       "cancelled",
       {"Processing was cancelled"},
       {}},
  };
  // The embedding case expects exactly this address, without the /api/embed path of its error. The
  // conversion case has no such setting, and its address must not appear.
  const FailureSettings settings{.embedding_server = "http://127.0.0.1:11434"};
  for (const Case& c : cases) {
    // Each case gets the same file name, which is why the expected sentences can quote
    // "report.xyz" even where the error never mentions it.
    document::ProcessingFailure f = DescribeStageFailure(c.stage, c.err, "report.xyz", settings);
    EXPECT_EQ(f.kind, c.kind) << c.name;
    // Parts are searched for instead of comparing whole sentences, so wording around them can
    // change without touching the table; a miss prints the full reason.
    for (const std::string& part : c.says)
      EXPECT_NE(f.reason.find(part), std::string::npos) << c.name << ": " << f.reason;
    for (const std::string& part : c.not_says)
      EXPECT_EQ(f.reason.find(part), std::string::npos) << c.name << ": " << f.reason;
  }
}

// A text above the stage-result limit, found by the extraction or at the store of its result,
// is the document's size, named with the limit; never "an internal error".
TEST(FailureTest, ATextTooLargeNamesItsSizeAndTheLimit) {
  // The size travels as a ResultTooLarge payload below the outer error. Here the layer above it is
  // a plain wrap, in the next error it is an application error with a code of its own; both must
  // give the same answer.
  base::Error at_store = base::Wrap(
      "failed to store stage result",
      base::Error::WithPayload("failed to save stage result", ResultTooLarge{30'200'000}));
  base::Error at_extraction =
      NewAppError("content_too_large", "content too large",
                  base::Error::WithPayload("content too large", ResultTooLarge{30'200'000}));
  for (const base::Error& err : {at_store, at_extraction}) {
    document::ProcessingFailure f = DescribeStageFailure("content_extraction", err, "big.txt", {});
    EXPECT_EQ(f.kind, "too_large");
    EXPECT_NE(f.reason.find("\"big.txt\" is too large"), std::string::npos) << f.reason;
    // Megabytes are decimal here: 30,200,000 / 1,000,000 is 30.2.
    EXPECT_NE(f.reason.find("30.2 MB"), std::string::npos) << f.reason;
    // The limit is 5 * 1024 * 1024 = 5,242,880 bytes, which is 5.2 in the same decimal megabytes;
    // the exact count follows in brackets.
    EXPECT_NE(f.reason.find("5.2 MB (5,242,880 bytes)"), std::string::npos) << f.reason;
    EXPECT_EQ(f.reason.find("internal"), std::string::npos) << f.reason;
  }
}

TEST(FailureTest, LongNamesAndServiceTextsAreCutOnACharacterBoundary) {
  // In UTF-8 "é" takes two bytes, here the 200th and 201st of the name. Keeping 200 bytes would
  // leave half a character, so the expected name goes back to the 199 letters before it.
  std::string name(199, 'a');
  name.append("é.xyz");  // the cut falls inside "é"
  // The opening words select the unsupported_format kind; the run of "z" after them makes the text
  // long enough to be cut, at 24 + 400 = 424 bytes.
  std::string text("Unsupported file format ");
  text.append(400, 'z');
  document::ProcessingFailure f =
      DescribeStageFailure("content_extraction", JobFailed(text), name, {});
  EXPECT_EQ(f.kind, "unsupported_format");
  std::string quoted_name("\"");
  quoted_name.append(199, 'a').append("...\"");
  EXPECT_NE(f.reason.find(quoted_name), std::string::npos) << f.reason;
  // This and the last check bracket the cut without fixing its exact place: at least 250 "z" must
  // come right before the dots, and no run of 301 may remain.
  std::string cut(250, 'z');
  cut.append("...");
  EXPECT_NE(f.reason.find(cut), std::string::npos);
  EXPECT_EQ(f.reason.find(std::string(301, 'z')), std::string::npos);
}

}  // namespace
}  // namespace tallowfen::pipeline
