// The stand-in over loopback HTTP: submit, poll, result for both job kinds, the scripted
// failures, bad input, documents converted on its workers (hostile ones among them), its queue,
// and the program.
#include "convert-standin/standin.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "fakes/documents.h"
#include "framework/http/body.h"
#include "framework/httpclient/httpclient.h"
#include "importer/validator.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace tallowfen::convert_standin {
namespace {

namespace hc = framework::httpclient;
using nlohmann::json;
using tallowfen::testing::TempDir;
using tallowfen::testing::WaitFor;

constexpr const char* kConvert = "/v1/convert/file/async";
// A task from this endpoint has the type chunk and its result holds a chunks array, where kConvert
// gives one document object. The status and result paths are the same for both.
constexpr const char* kChunk = "/v1/chunk/hybrid/file/async";

// An answer flattened for assertions. A failure to get any HTTP answer shows as status 0, which no
// HTTP response carries.
struct Reply {
  int status = 0;
  // Null after a transport failure, and a discarded value when the answer was not JSON, so check
  // the status before reading fields: value() throws on anything but an object.
  json body;
  // The body as received, or the transport error's text when status is 0. The assertions print it
  // to show why a request failed.
  std::string text;
};

Reply Send(const std::string& method, const std::string& url, std::string body = {},
           std::string content_type = {}, std::chrono::milliseconds timeout = {}) {
  hc::Request req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  req.timeout = timeout;
  if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
  auto res = hc::Do(base::Context::Background(), req);
  // The tests for timeouts and refused connections rely on this 0 and on the error text that goes
  // with it.
  if (!res) return {0, nullptr, res.error().Text()};
  // The last argument of parse turns off exceptions, so a body that is not JSON gives a discarded
  // value instead of ending the test.
  return {res->status, json::parse(res->body, nullptr, false), res->body};
}

// Submits one file the way the conversion client's request builders do.
Reply Submit(const Standin& s, const char* endpoint, std::string_view filename,
             std::string_view content,
             const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  framework::http::MultipartWriter form;
  form.AddFile("files", filename, "application/octet-stream", content);
  for (const auto& [k, v] : fields) form.AddField(k, v);
  // The content type has to come from the same writer as the body, because it names the boundary
  // that separates the parts.
  return Send("POST", s.url() + endpoint, form.Finish(), form.ContentType());
}

// Not a passive read: on a task that is still waiting, a call uses up one of its pending polls, so
// an extra check shifts what later polls see.
Reply Status(const Standin& s, const std::string& id) {
  return Send("GET", s.url() + "/v1/status/poll/" + id);
}
// A successful fetch uses the result up and a repeat is answered 404, so keep the Reply when its
// body is needed more than once.
Reply Result(const Standin& s, const std::string& id) {
  return Send("GET", s.url() + "/v1/result/" + id);
}

// Polls until the task leaves pending/started; the stand-in moves on per poll, not per time.
std::string PollToEnd(const Standin& s, const std::string& id,
                      std::vector<std::string>* seen = nullptr) {
  for (int i = 0; i < 20; ++i) {
    Reply r = Status(s, id);
    // Returned as text such as "http 404", so that a failed comparison with "success" shows what
    // went wrong.
    if (r.status != 200) return "http " + std::to_string(r.status);
    std::string status = r.body.value("task_status", "");
    // Recorded before the check below, so the final status is in the list too.
    if (seen) seen->push_back(status);
    if (status != "pending" && status != "started") return status;
  }
  return "never done";
}

TEST(StandinTest, ConvertsMarkdownThroughTheAsyncApi) {
  // Two pending polls give the sequence pending, started, success: the first two polls are used up
  // and the third finds the task done.
  Standin s({.pending_polls = 2});
  ASSERT_TRUE(s.ok()) << s.status().error().Text();
  const std::string md = "# Notes\n\nSome *text*.\n";

  Reply submitted =
      Submit(s, kConvert, "notes.md", md, {{"to_formats", "md"}, {"do_ocr", "false"}});
  ASSERT_EQ(submitted.status, 200) << submitted.text;
  std::string id = submitted.body.value("task_id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(submitted.body.value("task_status", ""), "pending");
  EXPECT_TRUE(submitted.body["status"].is_string());

  // No result before the task is reported done.
  EXPECT_EQ(Result(s, id).status, 404);

  std::vector<std::string> seen;
  EXPECT_EQ(PollToEnd(s, id, &seen), "success");
  EXPECT_EQ(seen, (std::vector<std::string>{"pending", "started", "success"}));
  // The fourth poll of this task, after the three made by PollToEnd. A finished task goes on
  // answering with its final status.
  Reply status = Status(s, id);
  EXPECT_EQ(status.body.value("task_id", ""), id);
  EXPECT_EQ(status.body.value("task_type", ""), "convert");
  EXPECT_FALSE(status.body.contains("error"));

  Reply result = Result(s, id);
  ASSERT_EQ(result.status, 200) << result.text;
  // Markdown input comes back byte for byte, its emphasis marks and final newline included.
  EXPECT_EQ(result.body["document"]["md_content"], md);
  EXPECT_EQ(result.body["document"]["filename"], "notes.md");
  EXPECT_TRUE(result.body["processing_time"].is_number());

  auto requests = s.Requests();
  ASSERT_FALSE(requests.empty());
  // Requests are kept in order of arrival, so the first is the submission, ahead of the early
  // result fetch and the polls.
  EXPECT_EQ(requests.front().path, kConvert);
  EXPECT_EQ(requests.front().Field("do_ocr"), "false");
  EXPECT_EQ(requests.front().file_names, (std::vector<std::string>{"notes.md"}));
  // Three polls in PollToEnd and one after it make 4. The prefix leaves out the submission and the
  // two result fetches.
  EXPECT_EQ(s.CountRequests("/v1/status/poll/"), 4u);
}

TEST(StandinTest, ChunksAConvertedDocumentWithHeadingPaths) {
  Standin s;
  ASSERT_TRUE(s.ok());
  // Three paragraphs at three depths: before any heading, under Guide, and under Details inside
  // Guide. They become the three chunks checked below.
  const std::string md = "Preface.\n\n# Guide\n\nStep one.\n\n## Details\n\nMore here.\n";
  Reply submitted = Submit(s, kChunk, "document.md", md,
                           {{"chunking_max_tokens", "512"},
                            {"chunking_tokenizer", "sentence-transformers/all-MiniLM-L6-v2"},
                            {"chunking_merge_peers", "true"},
                            {"chunking_include_raw_text", "true"},
                            {"include_converted_doc", "true"},
                            {"target_type", "inbody"}});
  ASSERT_EQ(submitted.status, 200) << submitted.text;
  std::string id = submitted.body["task_id"];
  ASSERT_EQ(PollToEnd(s, id), "success");
  EXPECT_EQ(Status(s, id).body.value("task_type", ""), "chunk");

  Reply result = Result(s, id);
  ASSERT_EQ(result.status, 200) << result.text;
  const json& chunks = result.body["chunks"];
  ASSERT_EQ(chunks.size(), 3u) << result.text;
  // The index counts from 0 in document order, and the raw text equals the text here because each
  // chunk is one plain paragraph.
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i]["chunk_index"], i);
    EXPECT_EQ(chunks[i]["filename"], "document.md");
    EXPECT_EQ(chunks[i]["raw_text"], chunks[i]["text"]);
  }
  EXPECT_EQ(chunks[0]["text"], "Preface.");
  // A chunk above the first heading has no headings key at all, rather than an empty list.
  EXPECT_FALSE(chunks[0].contains("headings"));
  EXPECT_EQ(chunks[1]["headings"], json({"Guide"}));
  // The path runs from the outermost heading inwards. Two strings in braces make a JSON array,
  // since nlohmann builds an object only when each element is itself a pair starting with a
  // string.
  EXPECT_EQ(chunks[2]["headings"], json({"Guide", "Details"}));
  EXPECT_EQ(chunks[2]["text"], "More here.");
  // The value is 2 for the two words of "More here."; the two headings above it are not counted
  // in.
  EXPECT_EQ(chunks[2]["num_tokens"], 2);
  ASSERT_EQ(result.body["documents"].size(), 1u);
  // The document is present because include_converted_doc was sent as true; the CSV submission
  // below leaves the option out.
  EXPECT_EQ(result.body["documents"][0]["content"]["md_content"], md);
  EXPECT_TRUE(result.body["processing_time"].is_number());

  // Without the options: no raw text, no converted document; a CSV becomes one table chunk.
  Reply plain = Submit(s, kChunk, "t.csv", "a,b\n1,2\n");
  std::string plain_id = plain.body["task_id"];
  ASSERT_EQ(PollToEnd(s, plain_id), "success");
  Reply plain_result = Result(s, plain_id);
  ASSERT_EQ(plain_result.body["chunks"].size(), 1u);
  EXPECT_FALSE(plain_result.body["chunks"][0].contains("raw_text"));
  // The first CSV row becomes the table's header, the separator row is added, and the text ends
  // without a newline.
  EXPECT_EQ(plain_result.body["chunks"][0]["text"], "| a | b |\n| --- | --- |\n| 1 | 2 |");
  // This also holds when the key is absent: reading a missing key of a non-const json object
  // inserts null, and null counts as empty.
  EXPECT_TRUE(plain_result.body["documents"].empty());
}

TEST(StandinTest, ScriptedFailures) {
  Standin s;
  ASSERT_TRUE(s.ok());

  // The count is shared by both endpoints: one convert and one chunk submission use up the two
  // failures, and the third submission goes through.
  s.FailSubmissions(503, 2);
  EXPECT_EQ(Submit(s, kConvert, "a.txt", "x").status, 503);
  EXPECT_EQ(Submit(s, kChunk, "a.txt", "x").status, 503);
  Reply ok = Submit(s, kConvert, "a.txt", "x");
  ASSERT_EQ(ok.status, 200);
  std::string id = ok.body["task_id"];

  // The third argument is the body of the scripted answer, so a test can choose the detail a
  // client sees.
  s.FailSubmissions(429, 1, R"({"detail":"busy"})");
  Reply busy = Submit(s, kConvert, "a.txt", "x");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body["detail"], "busy");

  s.FailStatusPolls(500, 1);
  EXPECT_EQ(Status(s, id).status, 500);
  EXPECT_EQ(Status(s, id).body["task_status"], "success");

  // The failed fetch must not use up the result: after the one 502 the same id still yields it.
  s.FailResults(502, 1);
  EXPECT_EQ(Result(s, id).status, 502);
  EXPECT_EQ(Result(s, id).status, 200);

  // A failed task: the status carries the error, and there is no result.
  s.FailTasks("engine crashed", 1);
  // The submission is accepted and yields an id as usual; the scripted error shows in the task's
  // status.
  std::string failing = Submit(s, kChunk, "a.md", "# x\n\ny").body["task_id"];
  EXPECT_EQ(PollToEnd(s, failing), "failure");
  EXPECT_EQ(Status(s, failing).body["error"], "engine crashed");
  EXPECT_EQ(Result(s, failing).status, 404);
  // The count of 1 was used up by the task before, so this one converts normally.
  std::string after = Submit(s, kChunk, "a.md", "y").body["task_id"];
  EXPECT_EQ(PollToEnd(s, after), "success");

  EXPECT_EQ(Send("GET", s.url() + "/health").status, 200);
  s.SetHealthy(false);
  EXPECT_EQ(Send("GET", s.url() + "/health").status, 503);
  s.SetHealthy(true);
  EXPECT_EQ(Send("GET", s.url() + "/health").status, 200);

  // A delayed reply outlasts a client's short deadline.
  s.SetDelay(std::chrono::milliseconds(2000));
  // The client gives up after 100 ms while the answer is held back for 2000 ms, so Send reports
  // status 0 instead of an HTTP status.
  Reply late = Send("GET", s.url() + "/health", {}, {}, std::chrono::milliseconds(100));
  EXPECT_EQ(late.status, 0) << late.text;
  // Without this reset the requests below would be held back for two seconds as well.
  s.SetDelay({});
  EXPECT_EQ(Send("GET", s.url() + "/health").status, 200);

  // New tasks stay pending for the configured number of polls.
  s.SetPendingPolls(1);
  std::string slow = Submit(s, kConvert, "a.txt", "x").body["task_id"];
  // With one pending poll the task goes from pending straight to success; started appeared in the
  // first test, where two were configured.
  EXPECT_EQ(Status(s, slow).body["task_status"], "pending");
  EXPECT_EQ(Status(s, slow).body["task_status"], "success");
}

TEST(StandinTest, RefusesBadInput) {
  Standin s;
  ASSERT_TRUE(s.ok());

  for (const char* path : {"/v1/status/poll/", "/v1/result/"}) {
    Reply r = Send("GET", s.url() + path + "no-such-task");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body["detail"], "Task not found.") << path;
  }

  // No file part, or no form at all.
  framework::http::MultipartWriter fields_only;
  // A well-formed form that lacks the files part. The JSON body further down is refused with the
  // same status because it is no form at all.
  fields_only.AddField("to_formats", "md");
  EXPECT_EQ(
      Send("POST", s.url() + kConvert, fields_only.Finish(), fields_only.ContentType()).status,
      422);
  EXPECT_EQ(Send("POST", s.url() + kConvert, R"({"files":[]})", "application/json").status, 422);
  // Bad option values are refused at submission, whether they are no number or a number out of
  // range, and do not become failed tasks.
  EXPECT_EQ(Submit(s, kChunk, "a.md", "x", {{"chunking_max_tokens", "lots"}}).status, 422);
  EXPECT_EQ(Submit(s, kChunk, "a.md", "x", {{"chunking_max_tokens", "0"}}).status, 422);

  // Files the service cannot read end as failed tasks, as any conversion error does; what it
  // cannot convert at all fails at the first status poll, naming what the file is.
  struct Case {
    const char* filename;
    std::string content;
    // Matched as a part of the error, so a long message, such as the list of supported formats,
    // need not be spelled out in full.
    const char* error_part;
  };
  // The binary case gives its length explicitly, because a string built from the pointer alone
  // would stop at the first zero byte.
  const Case cases[] = {
      {"scan.pdf", "plain words", "scan.pdf is not a PDF file: its content is text/plain."},
      {"file", std::string("\x01\x02binary\0\0", 10),
       "Unsupported file format: application/octet-stream (file). Supported: PDF, DOCX"},
      {"data.json", "{broken", "Conversion of data.json failed: invalid JSON document"},
      {"empty.md", "", "empty.md is empty."},
  };
  for (const Case& c : cases) {
    Reply r = Submit(s, kConvert, c.filename, c.content);
    // The upload itself is accepted even for an empty file; the reason for the refusal is read
    // from the task's status.
    ASSERT_EQ(r.status, 200) << c.filename;
    std::string id = r.body["task_id"];
    Reply status = Status(s, id);
    EXPECT_EQ(status.body.value("task_status", ""), "failure") << c.filename;
    EXPECT_NE(status.body.value("error", "").find(c.error_part), std::string::npos)
        << c.filename << ": " << status.text;
  }
}

// Finds the built convert-standin program, which serves as the converter's helper here and is also
// what StandinProcess runs. TALLOWFEN_BINARY_DIR takes precedence over the location of the test
// executable.
std::filesystem::path ReaderProgram() {
  if (const char* dir = std::getenv("TALLOWFEN_BINARY_DIR"))
    return std::filesystem::path(dir) / "convert-standin";
  // Goes up from the test executable: out/tests/convert_standin/t has the parents
  // out/tests/convert_standin, out/tests and out, which gives out/convert-standin. Moving the test
  // to another depth breaks this unless the variable is set.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() /
         "convert-standin";
}

// Polls (with short pauses, since workers take real time) until the task leaves
// pending/started.
std::string WaitToEnd(const Standin& s, const std::string& id,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  // Measured on the steady clock, so a change of the system time can neither cut the wait short
  // nor stretch it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    Reply r = Status(s, id);
    if (r.status != 200) return "http " + std::to_string(r.status);
    std::string status = r.body.value("task_status", "");
    if (status != "pending" && status != "started") return status;
    // Each turn is also a poll, so a task still in the queue is asked about many times before it
    // ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "never done";
}

fakes::PdfSpec HandbookPdf() {
  fakes::PdfSpec spec;
  spec.pages = {{"Handbook", "Valves", "The night shift checks every valve."},
                {"Boilers", "Gloves are worn near the boiler."}};
  // Each outline title repeats a line of its page, with pages counted from 1; the conversion then
  // renders "Boilers" as a heading on page 2. "Handbook" is on page 1 but has no outline entry.
  spec.outline = {{"Valves", 1, {}}, {"Boilers", 2, {}}};
  return spec;
}

TEST(StandinTest, ConvertsDocumentsOnWorkersAndChunksThem) {
  Standin s({.converter = {.helper = ReaderProgram()}});
  ASSERT_TRUE(s.ok());
  // One source for all the Pandoc formats, with a heading, a subheading and a table, so that each
  // format can be checked for a different part of it.
  const std::string guide =
      "# Field guide\n\nThe heron waits at the reed bed.\n\n## Gear\n\n| Item | Count |\n"
      "|---|---|\n| boots | 2 |\n";
  struct Case {
    const char* filename;
    std::string bytes;
    // Parts of the expected Markdown. The whole text is not compared, since it differs between the
    // formats.
    std::vector<std::string> wanted;
  };
  const Case cases[] = {
      {"handbook.pdf",
       fakes::MakePdf(HandbookPdf()),
       {"<!-- page 2 -->\n\n# Boilers\n\nGloves are worn near the boiler."}},
      {"guide.docx",
       fakes::PandocWrite(guide, "docx").value_or(""),
       {"# Field guide", "The heron waits at the reed bed.", "| boots | 2     |"}},
      {"guide.odt", fakes::PandocWrite(guide, "odt").value_or(""), {"## Gear"}},
      {"guide.epub", fakes::PandocWrite(guide, "epub").value_or(""), {"The heron waits"}},
      {"guide.rtf", fakes::PandocWrite(guide, "rtf").value_or(""), {"The heron waits"}},
      {"guide.pptx", fakes::PandocWrite(guide, "pptx").value_or(""), {"# Field guide"}},
      {"NOTES", "Plain notes without a name's help.\n", {"Plain notes without"}},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    ASSERT_FALSE(c.bytes.empty()) << c.filename;
    Reply r = Submit(s, kConvert, c.filename, c.bytes);
    ASSERT_EQ(r.status, 200) << c.filename << ": " << r.text;
    // All files are submitted before any is waited for, so conversions may overlap. The position
    // in ids is what links a task to its case.
    ids.push_back(r.body["task_id"]);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    // The message polls once more to print the error text, because WaitToEnd returns just the
    // status word.
    ASSERT_EQ(WaitToEnd(s, ids[i]), "success") << c.filename << ": " << Status(s, ids[i]).text;
    Reply result = Result(s, ids[i]);
    ASSERT_EQ(result.status, 200) << c.filename;
    std::string md = result.body["document"]["md_content"];
    for (const std::string& w : c.wanted)
      EXPECT_NE(md.find(w), std::string::npos) << c.filename << " lacks " << w << ":\n" << md;
  }

  // A PDF sent to the chunker: chunks under the outline's headings, with their pages.
  Reply chunked = Submit(s, kChunk, "handbook.pdf", fakes::MakePdf(HandbookPdf()));
  ASSERT_EQ(chunked.status, 200);
  std::string id = chunked.body["task_id"];
  ASSERT_EQ(WaitToEnd(s, id), "success");
  // A copy, not a reference: the Reply is a temporary and is gone at the end of this statement.
  const json chunks = Result(s, id).body["chunks"];
  ASSERT_EQ(chunks.size(), 3u) << chunks.dump();
  EXPECT_EQ(chunks[2]["text"], "Gloves are worn near the boiler.");
  EXPECT_EQ(chunks[2]["headings"], json({"Boilers"}));
  // Pages are counted from 1, so the paragraph on the second page gives [2].
  EXPECT_EQ(chunks[2]["page_numbers"], json({2}));
}

TEST(StandinTest, HostileFilesFailQuicklyAndTheServiceStaysUp) {
  // The limit of 256 MB is the figure the last case expects to find in its error message.
  Standin s({.converter = {.helper = ReaderProgram(), .memory_mb = 256}});
  ASSERT_TRUE(s.ok());
  fakes::PdfSpec locked = HandbookPdf();
  // The password makes the PDF unreadable to the converter, since nothing in the submission
  // supplies one.
  locked.user_password = "s3cret";
  std::string unit;
  // Each paragraph is 1000 letters and 33 bytes of markup, so unit comes to 1,033,000 bytes of
  // highly repetitive XML.
  for (int i = 0; i < 1000; ++i)
    unit += "<w:p><w:r><w:t>" + std::string(1000, 'a') + "</w:t></w:r></w:p>";
  // Both archives are built from the same parts and differ in the last value alone. Without it the
  // file is refused as a possible zip bomb; with 40'000 it passes that check and is stopped by the
  // memory limit during conversion.
  const std::string bomb = fakes::MakeZipBomb(
      fakes::ZipBomb{fakes::DocxSkeleton(), "word/document.xml", fakes::DocxDocumentOpen(), unit,
                     fakes::DocxDocumentClose(), 1000, std::nullopt});
  const std::string liar = fakes::MakeZipBomb(
      fakes::ZipBomb{fakes::DocxSkeleton(), "word/document.xml", fakes::DocxDocumentOpen(), unit,
                     fakes::DocxDocumentClose(), 1000, 40'000});
  struct Case {
    const char* filename;
    std::string bytes;
    const char* error_part;
  };
  const Case cases[] = {
      {"report.pdf", "<html><body>not a PDF at all</body></html>",
       "report.pdf is not a PDF file: its content is text/html."},
      {"locked.pdf", fakes::MakePdf(locked),
       "Conversion of locked.pdf failed: the PDF is password-protected"},
      {"bomb.docx", bomb, "it is refused as a possible zip bomb."},
      {"liar.docx", liar, "Conversion of liar.docx failed: it needed more than 256 MB of memory"},
  };
  for (const Case& c : cases) {
    // Taken before the submission, so the 30 seconds cover the upload, any time in the queue and
    // the conversion. WaitToEnd alone would allow 60.
    auto started = std::chrono::steady_clock::now();
    Reply r = Submit(s, kConvert, c.filename, c.bytes);
    ASSERT_EQ(r.status, 200) << c.filename;
    std::string id = r.body["task_id"];
    EXPECT_EQ(WaitToEnd(s, id), "failure") << c.filename;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << c.filename;
    std::string error = Status(s, id).body.value("error", "");
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.filename << ": " << error;
  }
  // Still serving and converting.
  Reply ok = Submit(s, kConvert, "handbook.pdf", fakes::MakePdf(HandbookPdf()));
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(WaitToEnd(s, ok.body["task_id"]), "success");
}

TEST(StandinTest, AFullQueueIsAnsweredBusyAndStoppingEndsConversions) {
  TempDir dir("tf_standin");
  // This takes pandoc's place and sleeps for 60 seconds, so a conversion holds its worker for as
  // long as the test needs.
  std::string hang = dir.Write("pandoc", "#!/bin/sh\nsleep 60\n");
  // The script must be executable, or the conversion would fail at once and free the worker.
  std::filesystem::permissions(hang, std::filesystem::perms::owner_all);
  auto s = std::make_unique<Standin>(
      Options{.converter = {.pandoc = hang, .timeout = std::chrono::seconds(60)},
              .workers = 1,
              .max_queued = 1});
  ASSERT_TRUE(s->ok());
  // Made by fakes::PandocWrite and not by the sleeping script, so a valid document reaches the
  // converter.
  const std::string docx = fakes::PandocWrite("# A\n\ntext\n", "docx").value_or("");
  ASSERT_FALSE(docx.empty());
  std::string running = Submit(*s, kConvert, "a.docx", docx).body["task_id"];
  // The first is taken by the one worker, the second waits, the third finds the queue full.
  ASSERT_TRUE(WaitFor([&] { return Status(*s, running).body["task_status"] == "started"; }));
  std::string waiting = Submit(*s, kConvert, "b.docx", docx).body["task_id"];
  EXPECT_EQ(Status(*s, waiting).body["task_status"], "pending");
  Reply busy = Submit(*s, kConvert, "c.docx", docx);
  EXPECT_EQ(busy.status, 503) << busy.text;
  EXPECT_EQ(busy.body["detail"], "The conversion queue is full; try again later.");
  EXPECT_EQ(Result(*s, running).status, 404);

  auto started = std::chrono::steady_clock::now();
  s.reset();
  // The script sleeps for 60 seconds, so ending within 30 shows that a running conversion is
  // stopped and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(StandinTest, PassesTheReachabilityCheckWhileServing) {
  auto s = std::make_unique<Standin>();
  ASSERT_TRUE(s->ok());
  importer::DoclingValidator validator({.url = s->url()}, std::chrono::seconds(30));
  EXPECT_TRUE(validator.Validate(base::Context::Background()));
  // Copied before Stop, because the address is needed once more when nothing serves it any longer.
  std::string url = s->url();
  s->Stop();
  // The same validator must notice the change; an answer remembered from the first call would fail
  // here.
  EXPECT_FALSE(validator.Validate(base::Context::Background()));
  Reply refused = Send("GET", url + "/health");
  EXPECT_EQ(refused.status, 0);
  EXPECT_NE(refused.text.find("connection refused"), std::string::npos) << refused.text;
}

TEST(StandinTest, SecondStandinOnABusyPortReportsTheFailure) {
  Standin first;
  ASSERT_TRUE(first.ok());
  Standin second({}, "127.0.0.1:" + std::to_string(first.port()));
  EXPECT_FALSE(second.ok());
}

// Result files below `parent` (in the stand-in's private directory there).
std::vector<std::filesystem::path> ResultFiles(const std::filesystem::path& parent) {
  std::vector<std::filesystem::path> files;
  // Recursive, because the files are not directly in `parent` but one level down; directories
  // themselves are not counted.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(parent)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

// The filler letter depends on i, so a reply can be matched to its task: 0 gives a, 1 gives b, and
// 26 starts again at a. For a one-digit i the text is 15 bytes longer than the filler.
std::string NumberedDocument(int i, size_t filler) {
  return fmt::format("# Document {}\n\n{}\n", i, std::string(filler, 'a' + i % 26));
}

// Finished results wait in files of a private directory, within the bounds, each fetched once.
TEST(StandinResultsTest, KeptInFilesWithinTheirBoundsAndFetchedOnce) {
  const size_t filler = 20'000;
  struct Case {
    size_t max_results;
    uint64_t max_result_bytes;
    size_t held;  // the newest results kept
  };
  // In each case one bound decides. The first keeps 4 by count, far below its byte limit. The
  // second allows 60,000 bytes: two results of a little over 20,000 fit, and a third would bring
  // the total to at least 60,045.
  for (const Case& c : {Case{4, 1ull << 30, 4}, Case{100, 3 * filler, 2}}) {
    SCOPED_TRACE(c.held);
    TempDir dir("tf_standin_results");
    auto s = std::make_unique<Standin>(Options{.work_dir = dir.path(),
                                               .max_results = c.max_results,
                                               .max_result_bytes = c.max_result_bytes});
    ASSERT_TRUE(s->ok()) << s->status().error().Text();
    std::vector<std::filesystem::path> dirs(std::filesystem::directory_iterator(dir.path()), {});
    ASSERT_EQ(dirs.size(), 1u);
    // The mask leaves just the permission bits for owner, group and others, so the comparison
    // shows that nobody but the owner has access.
    EXPECT_EQ(std::filesystem::status(dirs[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    std::vector<std::string> ids;
    // Even numbers are converted and odd ones chunked, so both kinds of result count towards the
    // same bounds.
    for (int i = 0; i < 10; ++i) {
      Reply r = Submit(*s, i % 2 ? kChunk : kConvert, fmt::format("d{}.md", i),
                       NumberedDocument(i, filler));
      ASSERT_EQ(r.status, 200) << r.text;
      ids.push_back(r.body["task_id"]);
    }
    // No task has been polled yet: Markdown results are on disk by the time the submission is
    // answered, and the oldest have already been dropped.
    EXPECT_EQ(ResultFiles(dir.path()).size(), c.held);
    for (size_t i = 0; i < ids.size(); ++i) {
      // Of ten tasks, holding 4 keeps 6 to 9 and holding 2 keeps 8 and 9.
      bool kept = i >= ids.size() - c.held;
      Reply status = Status(*s, ids[i]);
      // Dropping a result to keep the bounds removes its task too, so the status also answers 404.
      // A fetched result, by contrast, leaves its task behind.
      EXPECT_EQ(status.status, kept ? 200 : 404) << i;
      if (!kept) {
        EXPECT_EQ(status.body["detail"], "Task not found.");
        EXPECT_EQ(Result(*s, ids[i]).status, 404);
        continue;
      }
      EXPECT_EQ(status.body["task_status"], "success");
      Reply result = Result(*s, ids[i]);
      ASSERT_EQ(result.status, 200) << result.text;
      std::string text = i % 2 ? result.body["chunks"][0]["text"].get<std::string>()
                               : result.body["document"]["md_content"].get<std::string>();
      // Searched for, not compared, because the heading line is not part of a chunk's text.
      EXPECT_NE(text.find(std::string(filler, 'a' + i % 26)), std::string::npos) << i;
      // A fetched result is gone; the task still tells how it ended.
      Reply again = Result(*s, ids[i]);
      EXPECT_EQ(again.status, 404);
      EXPECT_EQ(again.body["detail"], "Task result not found: it was fetched already.");
      EXPECT_EQ(Status(*s, ids[i]).body["task_status"], "success");
    }
    EXPECT_TRUE(ResultFiles(dir.path()).empty());

    // Failures keep their reason; what is left goes with the stand-in.
    s->FailTasks("boom");
    std::string failed = Submit(*s, kConvert, "f.md", "x").body["task_id"];
    Submit(*s, kConvert, "left.md", "left behind");
    EXPECT_EQ(Status(*s, failed).body["error"], "boom");
    EXPECT_EQ(ResultFiles(dir.path()).size(), 1u);
    // Removes the unfetched result and the private directory around it, which leaves the test's
    // own directory empty.
    s.reset();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

// A result not fetched within its time is dropped, and a fetch racing that drop or another fetch
// of the same result either gets the whole result or is told that the task or result is gone.
TEST(StandinResultsTest, ExpiryAndFetchesRacingEachOtherOrTheExpiry) {
  TempDir dir("tf_standin_results");
  base::FakeClock clock;
  Standin s({.work_dir = dir.path(), .result_ttl = std::chrono::seconds(60), .clock = &clock});
  ASSERT_TRUE(s.ok());
  std::string old_id = Submit(s, kConvert, "old.md", "old").body["task_id"];
  s.FailTasks("boom");
  std::string failed = Submit(s, kConvert, "f.md", "x").body["task_id"];
  clock.Advance(std::chrono::seconds(30));
  std::string new_id = Submit(s, kConvert, "new.md", "new").body["task_id"];
  // Now at 61 seconds: the old and the failed task are past the limit of 60, while the new one,
  // submitted at 30, is 31 seconds old.
  clock.Advance(std::chrono::seconds(31));
  EXPECT_EQ(Status(s, old_id).status, 404);
  EXPECT_EQ(Result(s, old_id).body["detail"], "Task not found.");
  // A failed task expires like a finished one, although it has no result file.
  EXPECT_EQ(Status(s, failed).status, 404);
  EXPECT_EQ(Status(s, new_id).body["task_status"], "success");
  EXPECT_EQ(ResultFiles(dir.path()).size(), 1u);
  // An expired result goes at the next request, whichever it is.
  clock.Advance(std::chrono::seconds(60));
  std::string later = Submit(s, kConvert, "later.md", "later").body["task_id"];
  // The new result is 91 seconds old by now and was dropped by the submission itself, so the one
  // file left belongs to later.md.
  EXPECT_EQ(ResultFiles(dir.path()).size(), 1u);
  EXPECT_EQ(Status(s, new_id).status, 404);
  EXPECT_EQ(Status(s, later).body["task_status"], "success");
  EXPECT_EQ(Result(s, later).body["document"]["md_content"], "later");

  // Over 100,000 bytes, so a reply cut short or mixed with another would show in the comparison
  // below.
  const std::string doc = NumberedDocument(7, 100'000);
  for (int round = 0; round < 20; ++round) {
    std::string id = Submit(s, kConvert, "r.md", doc).body["task_id"];
    ASSERT_EQ(PollToEnd(s, id), "success");
    // Each thread writes its own element, and the elements are read after all three joins, so no
    // lock is needed.
    Reply replies[3];
    std::thread a([&] { replies[0] = Result(s, id); });
    std::thread b([&] { replies[1] = Result(s, id); });
    std::thread c([&] {
      // In odd rounds the clock passes the limit of 60 seconds while the other two fetches may be
      // under way, so the result can expire before, between or after them.
      if (round % 2) clock.Advance(std::chrono::seconds(61));
      replies[2] = Result(s, id);
    });
    a.join();
    b.join();
    c.join();
    int whole = 0;
    for (const Reply& r : replies) {
      if (r.status == 200) {
        ++whole;
        // Comparing the whole text rules out a partial file sent with status 200.
        EXPECT_EQ(r.body["document"]["md_content"], doc);
      } else {
        EXPECT_EQ(r.status, 404) << r.text;
      }
    }
    EXPECT_LE(whole, 1) << round;
    // In even rounds nothing expires, so exactly one fetch must win. In odd rounds the expiry may
    // come first and leave no winner.
    if (round % 2 == 0) {
      EXPECT_EQ(whole, 1) << round;
    }
    // The file is gone whichever way the round went, fetched or expired.
    EXPECT_TRUE(ResultFiles(dir.path()).empty()) << round;
  }
}

// The convert-standin program, started on a free port with its temporary files below `tmp`.
class StandinProcess {
 public:
  // Does not throw or assert when the start fails; url() stays empty instead, so a test must check
  // it before sending requests.
  explicit StandinProcess(const std::filesystem::path& tmp = {}) {
    auto bin = ReaderProgram();
    if (!std::filesystem::exists(bin)) return;
    int out[2];
    if (pipe(out) != 0) return;
    // Port 0 lets the system pick a free one, so the address can be learnt only from the line the
    // program prints on its standard output.
    tallowfen::testing::SpawnOptions spawn{.program = bin,
                                           .args = {"--listen", "127.0.0.1:0"},
                                           .stdout_fd = out[1],
                                           .close_fds = {out[0], out[1]}};
    if (!tmp.empty()) spawn.env["TMPDIR"] = tmp.string();
    pid_ = tallowfen::testing::Spawn(spawn);
    // The parent must give up its writing end, or read would never report the end of the stream if
    // the child died early.
    close(out[1]);
    std::string output;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      // Waits at most 100 ms at a time, so the deadline is checked even when the child prints
      // nothing; a bare read could block for good.
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      output.append(buf, n);
    }
    close(out[0]);
    const std::string marker = "listening on ";
    // The address is what stands between this marker and the end of the first line. Without the
    // marker url_ stays empty, which is the sign of a failed start.
    size_t at = output.find(marker);
    if (at != std::string::npos)
      url_ = output.substr(at + marker.size(), output.find('\n') - at - marker.size());
  }
  ~StandinProcess() {
    // Stops the child when a test ended early at a failed assertion. The test for a positive pid
    // matters because kill with -1 would signal every process the user may signal, and ended_
    // prevents signalling a pid that was already reaped.
    if (pid_ > 0 && !ended_) Terminate();
  }

  const std::string& url() const { return url_; }
  // Resident memory in kB.
  long RssKb() const {
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
    std::string line;
    while (std::getline(in, line)) {
      // The label is 6 characters long; stol then skips the blanks and stops at the unit, so
      // "VmRSS:   5120 kB" gives 5120.
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    // The process is gone or its status file could not be read.
    return -1;
  }
  // SIGTERM; the exit status as waitpid gives it.
  int Terminate() {
    kill(pid_, SIGTERM);
    int status = 0;
    // Blocks until the program has ended and reaps it. The value is not the exit code itself; read
    // it with WIFEXITED and WEXITSTATUS.
    waitpid(pid_, &status, 0);
    ended_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  std::string url_;
};

// The program: prints its address, serves, and ends cleanly on SIGTERM.
TEST(StandinProgramTest, ServesUntilTerminated) {
  StandinProcess program;
  ASSERT_FALSE(program.url().empty());
  EXPECT_EQ(Send("GET", program.url() + "/health").status, 200) << program.url();
  int status = program.Terminate();
  // A program that did not handle SIGTERM would be killed by the signal, and this would be false.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The sanitizers' allocators keep freed memory for a while: memory is measured only without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

// Results waiting to be fetched are not held in memory, and what was fetched is gone.
TEST(StandinProgramTest, ResultsWaitingAndFetchedDoNotStayInMemory) {
  TempDir tmp("tf_standin_rss");
  StandinProcess program(tmp.path());
  ASSERT_FALSE(program.url().empty());
  // Does what Submit does, but for an address, as there is no Standin object for the program.
  auto submit = [&](int i, const std::string& doc) {
    framework::http::MultipartWriter form;
    form.AddFile("files", fmt::format("d{}.md", i), "application/octet-stream", doc);
    return Send("POST", program.url() + kConvert, form.Finish(), form.ContentType());
  };
  // Sent before the first measurement, so what the first request allocates is not charged to the
  // results. It is never fetched, which accounts for the one extra file in both counts below.
  EXPECT_EQ(submit(0, "warm up").status, 200);
  const long before = program.RssKb();
  std::vector<std::string> ids;
  const int count = 60;
  for (int i = 0; i < count; ++i) {
    // 2 << 20 is 2,097,152 letters, so 60 documents come to about 120 MB.
    Reply r = submit(i, NumberedDocument(i, 2 << 20));
    ASSERT_EQ(r.status, 200) << r.text;
    ids.push_back(r.body["task_id"]);
  }
  // 120 MB of results wait; memory holds none of them.
  const long waiting = program.RssKb();
  if (kMeasuresMemory) {
    // The bound of 48 MB is less than half of the waiting results, so keeping them in memory would
    // exceed it.
    EXPECT_LT(waiting - before, 48 * 1024)
        << "RSS " << before << " kB before, " << waiting << " kB after";
  }
  EXPECT_EQ(ResultFiles(tmp.path()).size(), static_cast<size_t>(count) + 1);
  for (const std::string& id : ids) {
    ASSERT_EQ(Send("GET", program.url() + "/v1/status/poll/" + id).body["task_status"], "success");
    Reply r = Send("GET", program.url() + "/v1/result/" + id);
    ASSERT_EQ(r.status, 200) << r.text;
  }
  const long fetched = program.RssKb();
  if (kMeasuresMemory) {
    // The same bound after all 60 results have been read back from disk and sent: serving them
    // must not leave them in memory either.
    EXPECT_LT(fetched - before, 48 * 1024)
        << "RSS " << before << " kB before, " << fetched << " kB after";
  }
  EXPECT_EQ(ResultFiles(tmp.path()).size(), 1u);
  int status = program.Terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Ending on SIGTERM clears the private directory as well, together with the warm-up result that
  // nobody fetched.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace tallowfen::convert_standin
