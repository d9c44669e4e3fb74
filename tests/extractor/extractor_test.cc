// Content extraction against a scripted conversion service: editable documents, the file name
// and type a file is submitted with, the job's outcomes, and what success writes.
#include "extractor/extractor.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "app/migrated_app.h"
#include "auth/auth.h"
#include "document/service.h"
#include "errors/user_facing.h"
#include "framework/store/store.h"
#include "metadata/metadata.h"
#include "pipeline/failure.h"
#include "pipeline/poller.h"
#include "pipeline/result_cache.h"

namespace tallowfen::extractor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
// Has no deadline and is never cancelled. The test that needs a wait to be cut short derives its
// own context from it.
const base::Context kCtx = base::Context::Background();

// Answers status polls from a script (an empty script reports "success"); each entry is a
// status, or "!" for a failed status check.
class ScriptedConversion : public importer::ConversionService {
 public:
  // Records the request for later checks and hands out the same id for each job; "job-1" is
  // therefore the id expected in the failure texts below.
  base::Result<std::string> SubmitTask(const base::Context&,
                                       const importer::ConversionRequest& request) override {
    std::lock_guard lock(mu);
    submitted.push_back(request);
    return std::string("job-1");
  }
  base::Result<importer::TaskStatusResponse> GetTaskStatus(const base::Context&,
                                                           std::string_view id) override {
    std::lock_guard lock(mu);
    // Counted before the outcome is chosen, so a failed status check counts as a poll too.
    ++polls;
    std::string next = "success";
    if (!statuses.empty()) {
      next = statuses.front();
      statuses.pop_front();
    }
    // The check itself fails here, which is different from a job that reports "failure". The entry
    // has already been removed, so the next poll moves on in the script.
    if (next == "!") return base::Fail("status check failed");
    importer::TaskStatusResponse r{std::string(id), "convert", next, std::nullopt};
    // With no failure_text the error field stays empty, which leads the stage to say "unknown
    // error".
    if (next == "failure" && !failure_text.empty()) r.error = failure_text;
    return r;
  }
  base::Result<importer::ConversionResponse> GetTaskResult(const base::Context&,
                                                           std::string_view) override {
    importer::ConversionResponse r;
    r.markdown = markdown;
    r.metadata = {{"provider", "docling"}};
    return r;
  }

  // Guards the request list, the script and the poll counter inside the two calls that change
  // them. Tests set and read these fields directly, before and after ProcessTask rather than
  // during it.
  std::mutex mu;
  std::vector<importer::ConversionRequest> submitted;
  // Used up from the front, one entry per poll. A test that runs the stage again has to fill it
  // again, or the next job simply succeeds.
  std::deque<std::string> statuses;
  std::string failure_text;
  std::string markdown = "# Converted\n\nBody.";
  int polls = 0;
};

// Returns the same bytes for any file asked for. Resetting the optional turns each read into a
// failure.
class BytesReader : public FileReader {
 public:
  base::Result<std::string> ReadFile(const base::Context&, std::string_view,
                                     std::string_view) override {
    if (!bytes) return base::Fail("file does not exist");
    return *bytes;
  }
  std::optional<std::string> bytes = std::string("plain text\n");
};

class ExtractorTest : public ::testing::Test {
 protected:
  // The order follows the references: the workspace needs the account's id, and the file record
  // needs both.
  void SetUp() override {
    account_ = t_.Account("A", "placeholder0001").Id();
    ws_ = t_.Put("vq_workspaces", {{"name", "w"}, {"account", account_}}).Id();
    file_ = t_.Put("vq_document_files",
                   {{"workspace_id", ws_}, {"account", account_}, {"original_filename", "f"}})
                .Id();
  }
  document::Document Doc(const std::string& name, bool uploaded = true,
                         const std::string& text = "") {
    json v = {{"workspace_id", ws_},
              {"account", account_},
              {"name", name},
              {"path", name},
              {"status", "processing"}};
    // The link to a file record is what makes a document an uploaded one; without it the stage
    // treats the document as editable and takes its text as the result.
    if (uploaded) v["document_file_id"] = file_;
    if (!text.empty()) v["text_content"] = text;
    return document::DocumentFromRecord(t_.Put("vq_documents", v));
  }
  pipeline::TaskPtr Task(const document::Document& d) {
    return pipeline::NewTaskView("task00000000001", d.id, account_, ws_);
  }
  // Each call builds a new stage over the same conversion_ and reader_, so a test can change the
  // script or the bytes between runs. Polling every millisecond keeps scripted jobs short, and the
  // 60 second limit is far beyond what they need.
  ContentExtractionService Stage() {
    return ContentExtractionService(conversion_, reader_,
                                    NewPostContentConvertor(t_.app(), documents_),
                                    {.job_poll_interval = 1ms, .job_timeout = 60s});
  }

  // Has to stay the first member: members are initialised in the order of declaration, and
  // documents_ below already calls t_.app().
  testing::MigratedApp t_;
  std::shared_ptr<document::DocumentService> documents_ = document::NewDocumentService(
      t_.app(), std::make_shared<metadata::MetadataRepository>(t_.app()),
      std::make_shared<auth::ResourceAuthorizerImpl>(t_.app()));
  std::shared_ptr<ScriptedConversion> conversion_ = std::make_shared<ScriptedConversion>();
  std::shared_ptr<BytesReader> reader_ = std::make_shared<BytesReader>();
  std::string account_, ws_, file_;
};

TEST_F(ExtractorTest, AnEditableDocumentIsItsOwnMarkdown) {
  auto doc = Doc("notes", false, "# Mine");
  auto stage = Stage();
  auto result = stage.ProcessTask(kCtx, Task(doc), doc);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->content, "# Mine");
  EXPECT_EQ(result->metadata, (json{{"source", "editable_document"}}));
  // No job was submitted, and the lookup that follows finds no conversion time, because nothing
  // was converted.
  EXPECT_TRUE(conversion_->submitted.empty());
  auto converted = documents_->GetDocumentMetadata(kCtx, {account_, "", true}, doc.id,
                                                   std::string(kKeyContentConvertedAt));
  EXPECT_FALSE(converted);

  auto empty = Doc("empty", false);
  // An editable document without text is a success with empty content, not an error.
  EXPECT_EQ(stage.ProcessTask(kCtx, Task(empty), empty)->content, "");
}

TEST_F(ExtractorTest, AConvertedFileBecomesTheDocumentsTextWithItsConversionTime) {
  auto doc = Doc("notes.txt");
  // Four entries make four polls: pending and started keep the wait going, "!" is passed over, and
  // partial_success ends the job as a success does.
  conversion_->statuses = {"pending", "!", "started", "partial_success"};
  auto result = Stage().ProcessTask(kCtx, Task(doc), doc);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->content, conversion_->markdown);
  EXPECT_EQ(result->metadata, (json{{"provider", "docling"}}));
  // A failed status check does not end the job.
  EXPECT_EQ(conversion_->polls, 4);
  ASSERT_EQ(conversion_->submitted.size(), 1u);
  // Plain text is sent as Markdown, so both the name and the type change: notes.txt goes out as
  // notes.md with text/markdown.
  EXPECT_EQ(conversion_->submitted[0].file_name, "notes.md");
  EXPECT_EQ(conversion_->submitted[0].mime_type, "text/markdown");
  EXPECT_EQ(conversion_->submitted[0].metadata,
            (json{{"document_id", doc.id}, {"task_id", "task00000000001"}}));

  // Read back from the database, because the local doc was loaded before the stage ran and would
  // not show what was written.
  EXPECT_EQ(t_.Get("vq_documents", doc.id).GetString("text_content"), conversion_->markdown);
  auto converted = documents_->GetDocumentMetadata(kCtx, {account_, "", true}, doc.id,
                                                   std::string(kKeyContentConvertedAt));
  ASSERT_TRUE(converted) << converted.error().Text();
  EXPECT_EQ(converted->value_type, "utc_timestamp");
  EXPECT_TRUE(converted->value.ends_with("Z"));
}

// The stage's result is kept as a file of at most kMaxResultFileBytes: a text that cannot fit
// fails the stage before it is written into the document, with the size for the reason.
TEST_F(ExtractorTest, ATextTooLargeToKeepFailsBeforeItIsWritten) {
  auto doc = Doc("big.txt");
  // The text alone already fills the whole allowance. The stored result holds more than the text,
  // so its size comes out above the limit, as the check on big->bytes confirms.
  conversion_->markdown = std::string(pipeline::kMaxResultFileBytes, 'x');
  auto result = Stage().ProcessTask(kCtx, Task(doc), doc);
  ASSERT_FALSE(result);
  EXPECT_EQ(errors::CollectAppErrorCodes(result.error()),
            std::vector<std::string>{"content_too_large"});
  // The typed payload stays reachable below the content_too_large error, so a caller can read the
  // actual size from it.
  const auto* big = base::As<pipeline::ResultTooLarge>(result.error());
  ASSERT_NE(big, nullptr);
  EXPECT_GT(big->bytes, pipeline::kMaxResultFileBytes);
  // Still empty, which shows that the size check runs before the write. In the other order the
  // document would keep a text whose stage had failed.
  EXPECT_EQ(t_.Get("vq_documents", doc.id).GetString("text_content"), "");

  // An editable document's text is the result as well; one that fits goes through.
  auto edited = Doc("notes", false, std::string(pipeline::kMaxResultFileBytes, 'y'));
  EXPECT_NE(
      base::As<pipeline::ResultTooLarge>(Stage().ProcessTask(kCtx, Task(edited), edited).error()),
      nullptr);
  // Stopping 200 bytes short leaves room for what the result file holds besides the text. The same
  // document that failed above now goes through and is written.
  conversion_->markdown = std::string(pipeline::kMaxResultFileBytes - 200, 'z');
  auto fits = Stage().ProcessTask(kCtx, Task(doc), doc);
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(t_.Get("vq_documents", doc.id).GetString("text_content").size(),
            pipeline::kMaxResultFileBytes - 200);
}

TEST_F(ExtractorTest, FileNameAndTypeFollowTheContentAndTheExtension) {
  struct Case {
    std::string name, bytes, want_name, want_type;
  };
  // Content decides the type where it is recognisable: scan.bin is sent as application/pdf. Where
  // the bytes say nothing, the extension decides, as for x.pdf. The change to .md is
  // case-sensitive, so notes.TXT keeps its name and stays text/plain. The explicit lengths 10 and
  // 4 keep the zero bytes, at which a plain literal would be cut; x.pdf would otherwise be empty.
  const Case cases[] = {
      {"notes.txt", "hello", "notes.md", "text/markdown"},
      {"notes.TXT", "hello", "notes.TXT", "text/plain; charset=utf-8"},
      {"scan.bin", "%PDF-1.7\n\x01\x02", "scan.bin", "application/pdf"},
      {"photo", std::string("\x89PNG\x0D\x0A\x1A\x0A\x00\x00", 10), "photo", "image/png"},
      {"x.pdf", std::string("\x00\x01\x02\x03", 4), "x.pdf", "application/pdf"},
      {"page.html", "<!DOCTYPE html><html>", "page.html", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    // An id and a name are enough, since FileForSubmission works on the document and the bytes
    // alone, without a service or a job.
    document::Document doc;
    doc.id = "d";
    doc.name = c.name;
    SubmittedFile f = FileForSubmission(doc, c.bytes);
    EXPECT_EQ(f.name, c.want_name) << c.name;
    EXPECT_EQ(f.mime_type, c.want_type) << c.name;
  }
}

TEST_F(ExtractorTest, AFailedJobGivesTheMessageChain) {
  auto doc = Doc("a.md");
  conversion_->statuses = {"failure"};
  conversion_->failure_text = "unsupported format";
  auto failed = Stage().ProcessTask(kCtx, Task(doc), doc);
  ASSERT_FALSE(failed);
  // Two application errors are nested: the outer one says that completion failed, and the one in
  // parentheses gives the job's own reason. Each shows its code in front, which is why
  // conversion_failed appears twice.
  EXPECT_EQ(failed.error().Text(), "conversion_failed: job completion failed for document " +
                                       doc.id +
                                       ", job job-1 (conversion_failed: job failed for document " +
                                       doc.id + ", job job-1: unsupported format)");

  conversion_->statuses = {"failure"};
  conversion_->failure_text.clear();
  EXPECT_TRUE(
      Stage().ProcessTask(kCtx, Task(doc), doc).error().Text().ends_with("job-1: unknown error)"));
  // An unknown status has to end the job at once. Were it polled again, the script would be empty,
  // the service would report success and this check would fail.
  conversion_->statuses = {"exploded"};
  EXPECT_TRUE(
      Stage()
          .ProcessTask(kCtx, Task(doc), doc)
          .error()
          .Text()
          .ends_with("unknown job status for document " + doc.id + ", job job-1: exploded)"));

  // From here the file cannot be read, and the failure carries its own code, file_not_found,
  // instead of conversion_failed.
  reader_->bytes.reset();
  auto unreadable = Stage().ProcessTask(kCtx, Task(doc), doc);
  EXPECT_EQ(base::As<errors::AppError>(unreadable.error())->code, "file_not_found");
}

// A text file goes to the service as Markdown under another name; the reason its owner reads
// names the file as uploaded.
TEST_F(ExtractorTest, TheServicesWordsNameTheFileAsUploaded) {
  auto doc = Doc("empty.txt");
  conversion_->statuses = {"failure"};
  conversion_->failure_text = "empty.md is empty.";
  auto failed = Stage().ProcessTask(kCtx, Task(doc), doc);
  ASSERT_FALSE(failed);
  // The service sees only the new name, so its complaint names empty.md, a file the owner never
  // uploaded.
  EXPECT_EQ(conversion_->submitted.at(0).file_name, "empty.md");
  EXPECT_EQ(failed.error().Text().find("empty.md"), std::string::npos) << failed.error().Text();
  // The uploaded name is passed in for the opening sentence; the service's words after it come
  // from the error, where the name has already been put back.
  document::ProcessingFailure reason = pipeline::DescribeStageFailure(
      pipeline::kStageContentExtraction, failed.error(), doc.name, {});
  EXPECT_EQ(reason.reason,
            "The document conversion service could not convert \"empty.txt\". The conversion "
            "service said: empty.txt is empty. Check that the file opens correctly, then upload "
            "it again or process it again.");

  // Only the whole name is replaced. A space, a comma or the end of the text after it still counts
  // as a match, while notempty.md and empty.md.bak are other names and stay as they are.
  const struct {
    std::string said, want;
  } cases[] = {
      {"Conversion of empty.md failed: no text.", "Conversion of empty.txt failed: no text."},
      {"empty.md", "empty.txt"},
      {"notempty.md and empty.md.bak stay; empty.md, too",
       "notempty.md and empty.md.bak stay; "
       "empty.txt, too"},
  };
  for (const auto& c : cases) {
    errors::AppError e = NewJobFailedError("d", "j", c.said);
    base::Error renamed = NamedAsUploaded(e, "empty.md", "empty.txt");
    // errors::As does not search the chain, so this also checks that the renamed error is itself
    // an application error and not a wrapper round one.
    const errors::AppError* got = errors::As(renamed);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->details, c.want) << c.said;
  }
  // An error that is not an application error comes back with its text unchanged, even when that
  // text is exactly the submitted name.
  EXPECT_EQ(NamedAsUploaded(base::Error("empty.md"), "empty.md", "empty.txt").Text(), "empty.md");
}

TEST_F(ExtractorTest, AJobThatNeverEndsTimesOutAndAStopCancelsTheWait) {
  auto doc = Doc("a.md");
  // Far more entries than 30 ms of polling at 1 ms can use. If the script ran out, the service
  // would report success and neither wait would end as intended.
  conversion_->statuses = std::deque<std::string>(100000, "started");
  // The convertor may be null because the job never finishes, so the stage does not get as far as
  // writing a result.
  ContentExtractionService stage(conversion_, reader_, nullptr,
                                 {.job_poll_interval = 1ms, .job_timeout = 30ms});
  auto timed_out = stage.ProcessTask(kCtx, Task(doc), doc);
  ASSERT_FALSE(timed_out);
  // The timeout is the cause of the outer completion error, so the search starts one level down;
  // started at the top, it would meet the outer application error first.
  const errors::AppError* cause = base::As<errors::AppError>(*timed_out.error().Cause());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->code, "timeout");
  // Durations are written with minutes and seconds, so 30min reads "30m0s".
  EXPECT_EQ(NewJobTimeoutError("d", "j", 30min).message,
            "job timeout for document d, job j after 30m0s");
  // Not a failure that a new submission of the job would escape: the task fails at once.
  EXPECT_FALSE(pipeline::IsTransientStageError(timed_out.error()));

  // The context ends after 20 ms while the job may take an hour, so only the context can stop this
  // wait. The text must then speak of a cancelled job, not of a timeout.
  auto [ctx, cancel] = base::WithTimeout(kCtx, 20ms);
  ContentExtractionService patient(conversion_, reader_, nullptr,
                                   {.job_poll_interval = 1ms, .job_timeout = 1h});
  auto cancelled = patient.ProcessTask(ctx, Task(doc), doc);
  cancel();
  ASSERT_FALSE(cancelled);
  EXPECT_NE(cancelled.error().Text().find("job cancelled for document"), std::string::npos);
}

}  // namespace
}  // namespace tallowfen::extractor
