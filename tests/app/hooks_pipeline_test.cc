// The document hooks that keep the pipeline's own rows in step with a document: chunk rows
// follow a move, stage results go with a deletion, and the processing time is the save's own.
#include <gtest/gtest.h>

#include "app/hooks_documents.h"
#include "app/migrated_app.h"
#include "framework/app.h"
#include "framework/store/store.h"
#include "metadata/metadata.h"
#include "pipeline/result_cache.h"

namespace tallowfen::app {
namespace {

using nlohmann::json;
// Stores, moves and deletes documents directly through the store of a migrated app, with no HTTP
// in between, and looks at the rows and files that depend on them. SetUp makes one document in the
// first of two workspaces, with two chunk rows. Each test then saves or deletes that document and
// checks the effect on chunks, timestamps or cached stage results right afterwards, so the hooks
// have to finish their work within the call.
const base::Context kCtx = base::Context::Background();

class PipelineHooksTest : public ::testing::Test {
 protected:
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
    // The rows are written with plain SQL and carry the workspace themselves, which is the copy
    // that a move has to bring up to date.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(t_.store().Exec(
          "INSERT INTO vq_chunks (workspace, document, chunk_index, text_content, headings) "
          "VALUES ({:ws}, {:doc}, {:i}, 'searchable words', '')",
          {{"ws", ws_}, {"doc", doc_}, {"i", int64_t{i}}}));
    }
  }
  // Binds the document and the second workspace for every query. A failed query gives -1, which no
  // expected count equals.
  int64_t Count(std::string_view sql) {
    auto n = t_.store().QueryInt(sql, {{"doc", doc_}, {"ws", ws2_}});
    EXPECT_TRUE(n) << n.error().Text();
    return n ? *n : -1;
  }

  // Declared before t_ because the hooks registered while t_ is built refer to it, and so that it
  // outlives the app. The null argument means there is no vector service.
  metadata::MetadataRepository metadata_{};
  testing::MigratedApp t_{
      [this](framework::App& app) { RegisterDocumentHooks(app, metadata_, nullptr); }};
  std::string account_, ws_, ws2_, doc_;
};

TEST_F(PipelineHooksTest, AMovedDocumentsChunkRowsFollowItInTheSameSave) {
  auto doc = t_.Get("vq_documents", doc_);
  doc.Set("workspace_id", ws2_);
  ASSERT_TRUE(t_.store().Save(doc));
  // The count filters on the new workspace, so rows left behind in the old one would make it less
  // than 2.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vq_chunks WHERE document = {:doc} AND workspace = {:ws}"),
            2);
  // The full-text index follows the rows.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vq_chunks_fts WHERE vq_chunks_fts MATCH 'searchable'"), 2);
}

TEST_F(PipelineHooksTest, ProcessingEndsAtTheSavesOwnTime) {
  auto doc = t_.Get("vq_documents", doc_);
  doc.Set("status", "processed");
  // A value far from the present, so the check below shows that the save replaced it with its own
  // time.
  doc.SetDateTime("last_processed", base::Time(std::chrono::seconds(1)));
  ASSERT_TRUE(t_.store().Save(doc));
  auto saved = t_.Get("vq_documents", doc_);
  EXPECT_EQ(saved.GetString("last_processed"), saved.GetString("updated"));
}

TEST_F(PipelineHooksTest, StageResultsGoWithTheirDocument) {
  auto task = t_.Put("vq_document_processing_tasks", {{"document_id", doc_},
                                                      {"account_id", account_},
                                                      {"stage", "chunking"},
                                                      {"global_state", "pending"}});
  auto cache = pipeline::NewStageResultCache(t_.app(), t_.app().Files());
  // Writes both a row and a file, which the deletion has to remove together.
  ASSERT_TRUE(cache->SetResult(kCtx, task.Id(), "content_extraction", {{"content", "x"}}));
  auto result = t_.store().FindAllRecords("vq_stage_results")->front();
  // Taken before the deletion, because afterwards the row that names the file is gone.
  std::string file_key = result.BaseFilesPath() + "/" + result.GetString("result_file");
  ASSERT_TRUE(*t_.app().Files().Exists(base::Context::Background(), file_key));

  auto doc = t_.Get("vq_documents", doc_);
  // Only the document is deleted here; the task, its result row and the result file must follow by
  // themselves.
  ASSERT_TRUE(t_.store().Delete(doc));
  EXPECT_EQ(*t_.store().CountRecords("vq_stage_results"), 0);
  EXPECT_EQ(*t_.store().CountRecords("vq_document_processing_tasks"), 0);
  EXPECT_FALSE(*t_.app().Files().Exists(base::Context::Background(), file_key));
}

}  // namespace
}  // namespace tallowfen::app
