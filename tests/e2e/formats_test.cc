// Documents as users keep them, through the real binary and the conversion stand-in with its
// readers: a PDF of several pages with an outline, a Word file with headings and a table, an
// HTML page, a CSV and a text file without an extension each become "processed" and a keyword
// search finds a sentence from inside each; a PDF that is not one, an encrypted PDF and a zip
// bomb named .docx each fail quickly, the reason kept on the document.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "fakes/documents.h"
#include "fakes/openai_fake.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kApi = "/api/tallowfen/v1";
// One key for both sides: the fake is built with it and the server is configured with it, so the
// two cannot drift apart.
constexpr char kKey[] = "sk-e2e-formats";
// The width of the vectors the fake returns and the width the server is told to expect both come
// from here. Change it in this one place, or the two disagree.
constexpr int kDims = 8;

// An unset variable yields an empty path, because building a path from a null pointer is undefined
// behaviour.
std::filesystem::path StandinProgram() {
  const char* dir = std::getenv("TALLOWFEN_BINARY_DIR");
  return dir ? std::filesystem::path(dir) / "convert-standin" : std::filesystem::path();
}

class FormatsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp at once, and gtest then leaves the test body out, so the unset
    // pointers below are never used.
    if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
    convert_ = std::make_unique<Standin>(
        convert_standin::Options{.converter = {.helper = StandinProgram(), .memory_mb = 512}});
    ASSERT_TRUE(convert_->ok());
    fake_.SetEmbeddingWidth(kDims);
    ServerOptions o;
    o.config.importer_url = convert_->url();
    o.config.llm_provider = "openai";
    o.config.llm_url = fake_.base_url();
    o.config.llm_api_key = kKey;
    o.config.embedding_model = "house-embedder";
    o.config.vector_dimensions = kDims;
    // The indentation matters: the first two keys belong to a section opened before this text,
    // while pipeline opens its own. Polling every 200 to 300 ms keeps idle waits between stages
    // short.
    o.config.extra_yaml =
        "  conversion_poll_interval_ms: 200\n  chunking_poll_interval_ms: 200\n"
        "pipeline:\n  polling_interval_ms: 300\n";
    server_ = std::make_unique<Server>(std::move(o));
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    user_ = InitializeFirstUser(*server_, "ada@example.com", "password123");
    ASSERT_FALSE(user_.token.empty()) << user_.record.dump();
    account_ = user_.record.value("account", "");
    ws_ = Create("vq_workspaces", {{"name", "Library"}, {"account", account_}});
    ASSERT_FALSE(ws_.empty());
  }

  std::string Records(std::string_view collection) const {
    return server_->Url(fmt::format("/api/collections/{}/records", collection));
  }
  // A refused request is recorded as a test failure but does not stop the caller, because ASSERT
  // macros cannot be used in a function that returns a value. A reply without an id gives "",
  // which the caller has to check.
  std::string Create(std::string_view collection, const json& body) {
    HttpReply r = HttpJson("POST", Records(collection), body, user_.Auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("id", "");
  }
  HttpReply Post(std::string_view route, const json& body) {
    return HttpJson("POST", server_->Url(std::string(kApi) + std::string(route)), body,
                    user_.Auth());
  }
  json Document(const std::string& id) {
    return Http("GET", Records("vq_documents") + "/" + id, user_.Auth()).Json();
  }

  // Uploads a file as the web app does and starts its processing; the document's id.
  std::string Upload(const std::string& name, const std::string& bytes) {
    // The checksum is not computed from the bytes: it is the upload counter padded to 64 digits,
    // so the first file gets 63 zeros and a 1, and no two uploads of a test share one. The content
    // type is the same for every file and says nothing about its format.
    UploadedDocument up = UploadDocumentFile(*server_, user_,
                                             {.workspace_id = ws_,
                                              .account = account_,
                                              .filename = name,
                                              .content_type = "application/octet-stream",
                                              .bytes = bytes,
                                              .checksum = fmt::format("{:064}", ++uploads_)});
    EXPECT_EQ(up.file.status, 200) << up.file.body;
    EXPECT_EQ(up.Count(), 1) << up.documents.dump();
    // DocumentId is asked for only when exactly one document was made. Otherwise the failure is
    // already recorded and no processing is started.
    if (up.Count() != 1) return "";
    std::string doc = up.DocumentId();
    HttpReply start = StartDocumentProcessing(*server_, user_, ws_, doc);
    EXPECT_EQ(start.status, 200) << start.body;
    return doc;
  }

  // Waits until every document has left "pending" and "processing"; their statuses.
  std::map<std::string, std::string> WaitForEnds(const std::vector<std::string>& docs,
                                                 std::chrono::seconds limit) {
    // On a timeout this holds the last statuses seen, so a stuck document shows up as "pending" or
    // "processing" in the caller's check. A reply without a status is stored as "" and counts as
    // ended.
    std::map<std::string, std::string> out;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      for (const std::string& d : docs) out[d] = Document(d).value("status", "");
      bool done = std::all_of(out.begin(), out.end(), [](const auto& kv) {
        return kv.second != "pending" && kv.second != "processing";
      });
      if (done) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return out;
  }

  std::unique_ptr<Standin> convert_;
  fakes::OpenAIFake fake_{kKey};
  std::unique_ptr<Server> server_;
  Session user_;
  std::string account_, ws_;
  // Raised before use, so checksums start at 1; gtest builds a new fixture for each test, which
  // resets it.
  int uploads_ = 0;
};

TEST_F(FormatsE2ETest, EveryKindOfDocumentBecomesSearchable) {
  fakes::PdfSpec pdf;
  pdf.pages = {{"Harbour manual", "Moorings", "Every mooring line is checked at dawn."},
               {"Tides", "The spring tide floods the lower quay twice a month."},
               {"Radio", "Channel sixteen is kept open through the night."}};
  // Page numbers count from 1: "Tides" points at 2, the second entry of pages.
  pdf.outline = {{"Moorings", 1, {}}, {"Tides", 2, {}}, {"Radio", 3, {}}};
  auto docx = fakes::PandocWrite(
      "# Workshop rules\n\nThe lathe is oiled before the first shift.\n\n## Tools\n\n"
      "| Tool | Shelf |\n|---|---|\n| chisel | north wall |\n",
      "docx");
  // Must hold before *docx is read in the cases below.
  ASSERT_TRUE(docx);
  // The query need not be a phrase of the sentence: "lathe oiled" has to find "The lathe is oiled
  // before the first shift." For the CSV file the sentence is a table row, so the line
  // "Prague,Vltava" must come out as "| Prague | Vltava |".
  struct Case {
    std::string name, bytes, query, sentence;
  };
  const std::vector<Case> cases = {
      {"harbour.pdf", fakes::MakePdf(pdf), "spring tide floods",
       "The spring tide floods the lower quay twice a month."},
      {"workshop.docx", *docx, "lathe oiled", "The lathe is oiled before the first shift."},
      {"notes.html",
       "<html><head><title>Notes</title></head><body><h1>Ferry</h1>"
       "<p>The ferry leaves the pier at noon on Sundays.</p></body></html>",
       "ferry pier noon", "The ferry leaves the pier at noon on Sundays."},
      {"rivers.csv", "city,river\nVienna,Danube\nPrague,Vltava\n", "Vltava", "| Prague | Vltava |"},
      {"README", "Lighthouse log\n\nThe keeper records the fog at first light.\n",
       "keeper records fog", "The keeper records the fog at first light."},
  };
  // ids runs parallel to cases: ids[i] is the document made from cases[i].
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(Upload(c.name, c.bytes));
  auto statuses = WaitForEnds(ids, std::chrono::seconds(120));
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(statuses[ids[i]], "processed") << cases[i].name << "\n" << server_->Stderr();
  }
  // The PDF's text keeps its outline as headings.
  EXPECT_NE(Document(ids[0]).value("text_content", "").find("# Tides"), std::string::npos);

  for (size_t i = 0; i < cases.size(); ++i) {
    HttpReply r = Post("/search", {{"query", cases[i].query}, {"search_type", "keyword"}});
    ASSERT_EQ(r.status, 200) << r.body;
    bool found = false;
    for (const json& hit : r.Json().value("results", json::array())) {
      // The sentence must come from this case's own document; other hits in the results do no
      // harm.
      if (hit.value("document_id", "") == ids[i] &&
          hit.value("content", "").find(cases[i].sentence) != std::string::npos)
        found = true;
    }
    EXPECT_TRUE(found) << cases[i].name << ": " << r.body;
  }
}

TEST_F(FormatsE2ETest, HostileFilesFailQuicklyWithAReason) {
  fakes::PdfSpec locked;
  locked.pages = {{"Secret plans"}};
  locked.user_password = "s3cret";
  // One paragraph is 15 characters of opening tags, 1000 letters and 18 of closing tags, so the
  // unit is 1000 * 1033 = 1,033,000 bytes of repetitive text that compresses to very little.
  std::string unit;
  for (int i = 0; i < 1000; ++i)
    unit += "<w:p><w:r><w:t>" + std::string(1000, 'a') + "</w:t></w:r></w:p>";
  const std::string bomb = fakes::MakeZipBomb(
      fakes::ZipBomb{fakes::DocxSkeleton(), "word/document.xml", fakes::DocxDocumentOpen(), unit,
                     fakes::DocxDocumentClose(), 1000, std::nullopt});
  struct Case {
    std::string name, bytes, reason;
  };
  const std::vector<Case> cases = {
      {"invoice.pdf", "Dear customer, this is plain text.\n",
       "invoice.pdf is not a PDF file: its content is text/plain."},
      {"locked.pdf", fakes::MakePdf(locked), "the PDF is password-protected"},
      {"bomb.docx", bomb, "it is refused as a possible zip bomb"},
      // Sent to the service as empty.md; the reason names the file the user uploaded.
      {"empty.txt", "", "empty.txt is empty."},
  };
  // Taken before the uploads, so the 30 s bound covers them too. The wait itself may last 60 s: a
  // run of 40 s still yields its final statuses and fails on time alone.
  auto started = Clock::now();
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(Upload(c.name, c.bytes));
  auto statuses = WaitForEnds(ids, std::chrono::seconds(60));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(statuses[ids[i]], "failed") << cases[i].name;
    // The stage's failure names the cause in the log and on the document, for its owner.
    auto entry = FindLogEntry(server_->Stderr(),
                              {{"message", "Task processing failed"}, {"document_id", ids[i]}});
    // The entry is matched by document id as well as message, so one file's failure cannot pass
    // for another's. It must exist before it is dereferenced below.
    ASSERT_TRUE(entry) << cases[i].name << "\n" << server_->Stderr();
    EXPECT_NE(entry->value("error", "").find(cases[i].reason), std::string::npos)
        << cases[i].name << ": " << entry->dump();
    json doc = Document(ids[i]);
    EXPECT_NE(doc.value("processing_error", "").find(cases[i].reason), std::string::npos)
        << doc.dump();
  }
}

}  // namespace
}  // namespace tallowfen::e2e
