// Chunking against a scripted chunker, the replacement of a document's chunk rows, and the
// chunk fetcher.
#include "chunking/chunking.h"

#include <gtest/gtest.h>

#include <deque>
#include <regex>

#include "app/migrated_app.h"
#include "chunking/chunk_fetcher.h"
#include "framework/db/timestamp.h"
#include "framework/store/store.h"

namespace tallowfen::chunking {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
// One background context serves all calls, so the timeouts tested below come from the stage's own
// options.
const base::Context kCtx = base::Context::Background();

// Stands in for the remote chunking service. Tests keep a shared pointer to it after handing it to
// a stage, and change its fields to decide what the next poll will see.
class ScriptedChunker : public importer::ChunkingService {
 public:
  base::Result<std::string> SubmitTask(const base::Context&,
                                       const importer::ChunkingRequest& request) override {
    submitted.push_back(request);
    return std::string("job-7");
  }
  base::Result<importer::TaskStatusResponse> GetTaskStatus(const base::Context&,
                                                           std::string_view id) override {
    // The id is echoed and the status is read at call time, so a new status takes effect without a
    // new stage.
    return importer::TaskStatusResponse{std::string(id), "chunk", status, error};
  }
  base::Result<importer::ChunkingResult> GetTaskResult(const base::Context&,
                                                       std::string_view) override {
    // The result is returned whatever the status says; it is up to the stage to ask for it after
    // success.
    return result;
  }
  std::vector<importer::ChunkingRequest> submitted;
  std::string status = "success";
  // Left unset in these tests, which is where "unknown error" in the failure text comes from.
  std::optional<std::string> error;
  importer::ChunkingResult result;
};

// Sets just the fields the tests look at; the others keep the defaults of the type.
importer::Chunk MakeChunk(int64_t index, std::string text, std::vector<std::string> headings = {}) {
  importer::Chunk c;
  c.chunk_index = index;
  c.text = std::move(text);
  c.headings = std::move(headings);
  return c;
}

class ChunkingTest : public ::testing::Test {
 protected:
  // The order matters: the workspaces need the account's id, and the document needs both the
  // account's and the first workspace's. The second workspace lets a test move the document's
  // chunks.
  void SetUp() override {
    account_ = t_.Account("A", "placeholder0001").Id();
    ws_ = t_.Put("vq_workspaces", {{"name", "w"}, {"account", account_}}).Id();
    ws2_ = t_.Put("vq_workspaces", {{"name", "w2"}, {"account", account_}}).Id();
    doc_ = t_.Put("vq_documents", {{"workspace_id", ws_},
                                   {"account", account_},
                                   {"name", "d"},
                                   {"path", "d"},
                                   {"status", "processing"}})
               .Id();
  }
  // Selects by document and not by workspace, so rows left behind under another workspace would
  // show up in the result.
  std::vector<std::pair<int64_t, std::string>> Chunks() {
    auto rows = t_.store().Query(
        "SELECT chunk_index, workspace, headings FROM vq_chunks WHERE document = {:d} "
        "ORDER BY chunk_index",
        {{"d", doc_}});
    std::vector<std::pair<int64_t, std::string>> out;
    // Workspace and headings are folded into one string, which keeps the expected lists short. A
    // chunk without headings ends in the bar.
    for (const auto& r : *rows)
      out.emplace_back(r.Int("chunk_index"), r.Text("workspace") + "|" + r.Text("headings"));
    return out;
  }
  // The document stays the same in every call while the workspace may vary, which is how the tests
  // imitate a document that has moved.
  base::Status Replace(const std::string& ws, std::vector<importer::Chunk> chunks) {
    return post_->HandleChunks(kCtx, account_, ws, doc_, chunks);
  }
  pipeline::TaskPtr Task() { return pipeline::NewTaskView("task00000000001", doc_, account_, ws_); }

  testing::MigratedApp t_;
  // Built from t_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  std::shared_ptr<PostChunker> post_ = NewPostChunker(t_.app());
  std::string account_, ws_, ws2_, doc_;
};

TEST_F(ChunkingTest, ReplacementDeletesByDocumentAndAnEmptyResultClearsTheRows) {
  ASSERT_TRUE(Replace(ws_, {MakeChunk(0, "alpha"), MakeChunk(1, "beta", {"Intro", "Part"}),
                            MakeChunk(2, "gamma")}));
  // The headings of one chunk are stored as a single text joined with " | ", so Intro and Part
  // become "Intro | Part".
  EXPECT_EQ(Chunks(), (std::vector<std::pair<int64_t, std::string>>{
                          {0, ws_ + "|"}, {1, ws_ + "|Intro | Part"}, {2, ws_ + "|"}}));
  // The full-text table has to follow the chunk rows, so a word from the second chunk is found
  // once.
  auto fts = t_.store().QueryInt(
      "SELECT COUNT(*) FROM vq_chunks_fts WHERE vq_chunks_fts MATCH {:q}", {{"q", "beta"}});
  EXPECT_EQ(*fts, 1);

  // Rows written under an earlier workspace go as well.
  ASSERT_TRUE(Replace(ws2_, {MakeChunk(0, "delta")}));
  EXPECT_EQ(Chunks(), (std::vector<std::pair<int64_t, std::string>>{{0, ws2_ + "|"}}));
  // If the replacement removed the rows but not their full-text entries, a search would still
  // match text that is gone.
  EXPECT_EQ(*t_.store().QueryInt("SELECT COUNT(*) FROM vq_chunks_fts WHERE vq_chunks_fts MATCH "
                                 "{:q}",
                                 {{"q", "beta"}}),
            0);

  // An empty list is a valid result and not a call to be skipped: the old rows must go.
  ASSERT_TRUE(Replace(ws2_, {}));
  EXPECT_TRUE(Chunks().empty());
}

TEST_F(ChunkingTest, ADuplicateChunkIndexRollsTheWholeReplacementBack) {
  ASSERT_TRUE(Replace(ws_, {MakeChunk(0, "old")}));
  // Both new chunks claim index 0, so the second cannot be stored. The deletion of the old row and
  // the first insert must be undone with it.
  auto st = Replace(ws_, {MakeChunk(0, "new"), MakeChunk(0, "again")});
  ASSERT_FALSE(st);
  EXPECT_EQ(base::As<errors::AppError>(st.error())->message,
            "post-chunker failed for document " + doc_);
  auto text = t_.store().QueryOne("SELECT text_content FROM vq_chunks WHERE document = {:d}",
                                  {{"d", doc_}});
  ASSERT_TRUE(text);
  // The old text survives, which shows that deletion and inserts share one transaction.
  EXPECT_EQ(text->Text("text_content"), "old");
}

TEST_F(ChunkingTest, TheStageSendsTheMarkdownAndStoresTheReturnedChunks) {
  auto chunker = std::make_shared<ScriptedChunker>();
  chunker->result.chunks = {MakeChunk(0, "one"), MakeChunk(1, "two")};
  // The default Config supplies the token limit and tokenizer checked below. The short poll
  // interval keeps the test from waiting.
  ChunkingService stage(chunker, Config{}, post_, {.job_poll_interval = 1ms});
  json input = {{"content", "# Title\n\none\n\ntwo"}, {"metadata", json::object()}};
  auto result = stage.ProcessTask(kCtx, Task(), pipeline::StageInput(input));
  ASSERT_TRUE(result) << result.error().Text();
  ASSERT_EQ(chunker->submitted.size(), 1u);
  const importer::ChunkingRequest& sent = chunker->submitted[0];
  EXPECT_EQ(sent.max_tokens, 512);
  EXPECT_EQ(sent.tokenizer, "sentence-transformers/all-MiniLM-L6-v2");
  EXPECT_TRUE(sent.merge_peers);
  EXPECT_EQ(sent.filename, "document.md");
  EXPECT_EQ(Chunks().size(), 2u);
  // The chunks are returned to the pipeline as JSON besides being written as rows.
  json stored = *result;
  EXPECT_EQ(stored["chunks"].size(), 2u);
}

TEST_F(ChunkingTest, TheStageRefusesEmptyMarkdownAndReportsFailedJobs) {
  auto chunker = std::make_shared<ScriptedChunker>();
  // A minute is far more than these calls need, so the failures below come from the input or the
  // job status and not from the timeout.
  ChunkingService stage(chunker, Config{}, post_, {.job_poll_interval = 1ms, .job_timeout = 60s});
  auto empty = stage.ProcessTask(kCtx, Task(), pipeline::StageInput(json{{"content", ""}}));
  EXPECT_EQ(base::As<errors::AppError>(empty.error())->message, "invalid content: empty content");
  // A number is reported as the wrong type, which is a different error from text that is empty.
  auto not_text = stage.ProcessTask(kCtx, Task(), pipeline::StageInput(json{{"content", 3}}));
  EXPECT_EQ(base::As<errors::AppError>(not_text.error())->code, "invalid_input_type");

  chunker->status = "failure";
  auto failed = stage.ProcessTask(kCtx, Task(), pipeline::StageInput(json{{"content", "x"}}));
  ASSERT_FALSE(failed);
  // The same failure is wrapped twice on its way out, and the whole text is compared so that
  // neither layer gets lost.
  EXPECT_EQ(failed.error().Text(),
            "chunking_failed: chunking failed for task job-7 (chunking_failed: chunking failed for "
            "task job-7 (chunking task failed: unknown error))");

  // This status never turns into success or failure, so the second stage polls until its 50 ms are
  // used up.
  chunker->status = "started";
  ChunkingService hurried(chunker, Config{}, post_,
                          {.job_poll_interval = 1ms, .job_timeout = 50ms});
  auto slow = hurried.ProcessTask(kCtx, Task(), pipeline::StageInput(json{{"content", "x"}}));
  EXPECT_TRUE(slow.error().Text().ends_with("(chunking task timed out))"));
}

TEST_F(ChunkingTest, FetchChunksReadsStoredRowsAndTheirTimes) {
  ASSERT_TRUE(Replace(ws_, {MakeChunk(0, "alpha", {"H"}), MakeChunk(1, "beta")}));
  auto rows = t_.store().Query("SELECT id, created FROM vq_chunks ORDER BY chunk_index");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // The stored form every other record's times have: "2026-12-17 09:55:52.898Z".
  const std::string created = (*rows)[0].Text("created");
  EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z)")))
      << created;
  // Ids have 15 characters and start with r. The unknown id used below has the same shape, so it
  // fails to match for no other reason.
  std::string id = (*rows)[0].Text("id");
  EXPECT_TRUE(id.starts_with("r"));
  EXPECT_EQ(id.size(), 15u);

  auto fetcher = NewChunkFetcher(t_.app());
  // No ids means an empty success and not an error.
  EXPECT_TRUE(fetcher->FetchChunks(kCtx, {})->empty());
  // An unknown id is left out of the answer, so callers cannot pair results with ids by position.
  auto got = fetcher->FetchChunks(kCtx, {id, "rnosuchchunk000"});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].text_content, "alpha");
  EXPECT_EQ((*got)[0].headings, "H");
  EXPECT_EQ((*got)[0].workspace_id, ws_);
  EXPECT_EQ((*got)[0].document_id, doc_);
  auto age = std::chrono::system_clock::now() - (*got)[0].created;
  // The wide margin allows for a slow run but would still expose a time read in the wrong zone,
  // which is off by far more than a minute.
  EXPECT_LT(std::chrono::abs(age), 1min);

  // Rows written earlier in the long text form of a time still read.
  ASSERT_TRUE(t_.store().Exec(
      "UPDATE vq_chunks SET created = '2026-12-17 09:55:52.898048661 +0000 UTC' WHERE id = {:id}",
      {{"id", id}}));
  auto old_form = fetcher->FetchChunks(kCtx, {id});
  ASSERT_TRUE(old_form) << old_form.error().Text();
  ASSERT_EQ(old_form->size(), 1u);
  // The nine fraction digits are read and then written as three: .898048661 becomes .898.
  EXPECT_EQ(framework::db::FormatTimestamp((*old_form)[0].created), "2026-12-17 09:55:52.898Z");
}

}  // namespace
}  // namespace tallowfen::chunking
