// Processing tasks and the stage-result cache over a migrated database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/migrated_app.h"
#include "framework/app.h"
#include "framework/files/filesystem.h"
#include "framework/store/store.h"
#include "pipeline/result_cache.h"
#include "pipeline/task.h"

namespace tallowfen::pipeline {
namespace {

using nlohmann::json;
// Shared by the repository and cache calls in these tests; a background context carries no
// deadline, so no call here ends early through it.
const base::Context kTasksCtx = base::Context::Background();

class TasksTest : public ::testing::Test {
 protected:
  // The account and both workspaces have to exist before Doc() runs, since with no arguments it
  // links the new row to ws_ and account_. ws2_ starts with no document, so a test can move one
  // there.
  void SetUp() override {
    account_ = t_.Account("A", "placeholder0001").Id();
    ws_ = t_.Put("vq_workspaces", {{"name", "w"}, {"account", account_}}).Id();
    ws2_ = t_.Put("vq_workspaces", {{"name", "w2"}, {"account", account_}}).Id();
    doc_ = Doc();
  }
  // A document of the account's first workspace, or of `ws` in `account`.
  std::string Doc(std::string ws = "", std::string account = "") {
    return t_
        .Put("vq_documents", {{"workspace_id", ws.empty() ? ws_ : ws},
                              {"account", account.empty() ? account_ : account},
                              {"name", "d"},
                              {"path", "d"},
                              {"status", "processing"}})
        .Id();
  }
  // Reads the row afresh from the store, so the checks see what was saved and not the fields of a
  // task object already in memory.
  framework::store::Record Task(const std::string& id) {
    return t_.Get("vq_document_processing_tasks", id);
  }

  // Members are built in declaration order, so t_ must stay above repo_, which is made from
  // t_.app().
  testing::MigratedApp t_;
  std::shared_ptr<TaskRepository> repo_ = NewTaskRepository(t_.app());
  std::string account_, ws_, ws2_, doc_;
};

TEST_F(TasksTest, ANewTaskWaitsAtContentExtractionWithEveryStatePending) {
  auto task = repo_->CreateTask(kTasksCtx, doc_, account_);
  ASSERT_TRUE(task) << task.error().Text();
  EXPECT_EQ((*task)->GetWorkspaceID(), ws_);
  auto r = Task((*task)->GetID());
  EXPECT_EQ(r.GetString("stage"), "content_extraction");
  EXPECT_EQ(r.GetString("global_state"), "pending");
  // The column name is the stage name plus "_state", so "chunking" is checked as chunking_state. A
  // name added to kAllStages needs a column of that form.
  for (std::string_view stage : kAllStages)
    EXPECT_EQ(r.GetString(std::string(stage) + "_state"), "pending") << stage;
  // Each start makes a task of its own.
  ASSERT_TRUE(repo_->CreateTask(kTasksCtx, doc_, account_));
  EXPECT_EQ(*t_.store().CountRecords("vq_document_processing_tasks"), 2);
}

TEST_F(TasksTest, CreateTaskFailsForAMissingDocumentOrAccount) {
  auto no_doc = repo_->CreateTask(kTasksCtx, "nosuchdoc000001", account_);
  ASSERT_FALSE(no_doc);
  EXPECT_TRUE(no_doc.error().Text().starts_with("failed to fetch document: "))
      << no_doc.error().Text();
  // The document exists here, so the call gets past the document lookup and fails on saving the
  // task, which gives a different prefix from the case above.
  auto no_account = repo_->CreateTask(kTasksCtx, doc_, "nosuchacct00001");
  ASSERT_FALSE(no_account);
  EXPECT_TRUE(no_account.error().Text().starts_with("failed to create task: "));
  // Neither failure may leave a half-made task behind.
  EXPECT_EQ(*t_.store().CountRecords("vq_document_processing_tasks"), 0);
}

TEST_F(TasksTest, StageMovesWriteTheFieldsOfTheLifecycle) {
  auto task = *repo_->CreateTask(kTasksCtx, doc_, account_);
  const std::string id = task->GetID();
  // The arguments are the stage left, the stage entered, the state for the one left and the state
  // for the one entered.
  ASSERT_TRUE(
      repo_->MoveToStage(kTasksCtx, id, "content_extraction", "chunking", "completed", "pending"));
  ASSERT_TRUE(repo_->MoveToStage(kTasksCtx, id, "chunking", "embedding_generation", "completed",
                                 "pending"));
  ASSERT_TRUE(repo_->UpdateTaskStage(kTasksCtx, id, "embedding_generation", "completed"));
  auto r = Task(id);
  EXPECT_EQ(r.GetString("stage"), "embedding_generation");
  EXPECT_EQ(r.GetString("global_state"), "completed");
  EXPECT_EQ(r.GetString("content_extraction_state"), "completed");
  EXPECT_EQ(r.GetString("chunking_state"), "completed");
  // UpdateTaskStage set the stage and the global state to completed but left the per-stage field
  // alone. It still holds the "pending" that the move into this stage wrote.
  EXPECT_EQ(r.GetString("embedding_generation_state"), "pending");

  // An ended task is never moved again, by either update.
  for (const base::Status& st :
       {repo_->MoveToStage(kTasksCtx, id, "embedding_generation", "chunking", "failed", "pending"),
        repo_->UpdateTaskStage(kTasksCtx, id, "chunking", "failed")}) {
    // Both calls have already run when the loop body starts, because the braced list is built
    // first. The row is therefore read again after the loop, once for the two refusals.
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrTaskEnded())) << st.error().Text();
  }
  r = Task(id);
  EXPECT_EQ(r.GetString("stage"), "embedding_generation");
  EXPECT_EQ(r.GetString("global_state"), "completed");

  // A stage outside the eight sets no per-stage field.
  const std::string other = (*repo_->CreateTask(kTasksCtx, doc_, account_))->GetID();
  // The stage name is stored as given. The global state takes the last argument, the state of the
  // stage entered, so it becomes pending although the stage left is reported as failed.
  ASSERT_TRUE(repo_->MoveToStage(kTasksCtx, other, "bogus", "other", "failed", "pending"));
  r = Task(other);
  EXPECT_EQ(r.GetString("stage"), "other");
  EXPECT_EQ(r.GetString("global_state"), "pending");
  EXPECT_EQ(r.GetString("embedding_generation_state"), "pending");

  // An unknown id fails while the task is being loaded, before any test of whether it has ended.
  EXPECT_TRUE(repo_->UpdateTaskStage(kTasksCtx, "nosuchtask00001", "chunking", "failed")
                  .error()
                  .Text()
                  .starts_with("failed to get task for update: "));
}

TEST_F(TasksTest, TasksForStageComeOldestFirstAndSkipATaskWhoseDocumentIsGone) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back((*repo_->CreateTask(kTasksCtx, Doc(), account_))->GetID());
  // The failed task stays at content_extraction, so from here on just the state filter can tell it
  // from the other two.
  ASSERT_TRUE(repo_->UpdateTaskStage(kTasksCtx, ids[1], "content_extraction", "failed"));
  // Orphan the first task: its document row disappears without the cascade.
  std::string orphan_doc = Task(ids[0]).GetString("document_id");
  ASSERT_TRUE(t_.store().Exec("DELETE FROM vq_documents WHERE id = {:id}", {{"id", orphan_doc}}));

  // A limit of 0 means no limit. The filter drops ids[1] as failed and the missing document drops
  // ids[0], which leaves ids[2].
  auto pending = repo_->GetTasksForStage(kTasksCtx, "content_extraction", 0, {"pending"});
  ASSERT_TRUE(pending) << pending.error().Text();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0]->GetID(), ids[2]);

  // An empty state list turns the state filter off, so the failed ids[1] comes back, ahead of the
  // younger ids[2].
  auto any = repo_->GetTasksForStage(kTasksCtx, "content_extraction", 0, {});
  ASSERT_EQ(any->size(), 2u);
  EXPECT_EQ((*any)[0]->GetID(), ids[1]);
  // The orphaned ids[0] is the oldest row, yet a limit of 1 still yields a task: a skipped orphan
  // must not use up the limit.
  EXPECT_EQ(repo_->GetTasksForStage(kTasksCtx, "content_extraction", 1, {})->size(), 1u);
}

// One account's long queue does not hide another's task behind the limit: the accounts take
// turns, the oldest first within each, and a created time shared by several tasks keeps the
// order in which they were made.
TEST_F(TasksTest, TasksForStageTakeTheAccountsInTurn) {
  std::string other = t_.Account("B", "placeholder0002").Id();
  std::string other_ws = t_.Put("vq_workspaces", {{"name", "b"}, {"account", other}}).Id();
  std::vector<std::string> a, b;
  for (int i = 0; i < 3; ++i)
    a.push_back((*repo_->CreateTask(kTasksCtx, Doc(), account_))->GetID());
  for (int i = 0; i < 2; ++i)
    b.push_back((*repo_->CreateTask(kTasksCtx, Doc(other_ws, other), other))->GetID());
  // Backdating the task made last in this account separates order by created time from order of
  // insertion.
  ASSERT_TRUE(
      t_.store().Exec("UPDATE vq_document_processing_tasks SET created = "
                      "'2026-01-01 00:00:00.000Z' WHERE id = {:id}",
                      {{"id", a[2]}}));
  // a[2] is now the oldest of all, then a[0], a[1] and b's two in the order they were made.
  auto tasks = repo_->GetTasksForStage(kTasksCtx, "content_extraction", 0, {"pending"});
  ASSERT_TRUE(tasks) << tasks.error().Text();
  std::vector<std::string> got;
  for (const TaskPtr& t : *tasks) got.push_back(t->GetID());
  // The first account's queue is a[2], a[0], a[1] and the second's is b[0], b[1]. Taking one from
  // each per round gives a[2], b[0], then a[0], b[1], then a[1] alone. The outer parentheses keep
  // the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(got, (std::vector<std::string>{a[2], b[0], a[0], b[1], a[1]}));
  // The limit has to be applied after the interleaving. Cutting the list by age first would give
  // a[2] and a[0], and the second account would get nothing.
  auto first_two = repo_->GetTasksForStage(kTasksCtx, "content_extraction", 2, {"pending"});
  ASSERT_EQ(first_two->size(), 2u);
  EXPECT_EQ((*first_two)[1]->GetID(), b[0]);
}

TEST_F(TasksTest, ALoadedTaskReportsItsDocumentsCurrentWorkspace) {
  auto task = *repo_->CreateTask(kTasksCtx, doc_, account_);
  // The document moves after its task was made, so a workspace remembered from creation would now
  // be stale. GetByID has to take it from the document row.
  ASSERT_TRUE(t_.store().Exec("UPDATE vq_documents SET workspace_id = {:ws} WHERE id = {:id}",
                              {{"ws", ws2_}, {"id", doc_}}));
  auto loaded = repo_->GetByID(kTasksCtx, task->GetID());
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->GetWorkspaceID(), ws2_);
  EXPECT_EQ((*loaded)->GetDocumentAccountID(), account_);
}

// ---- Stage results

class ResultCacheTest : public TasksTest {
 protected:
  std::shared_ptr<StageResultCache> cache_ = NewStageResultCache(t_.app(), t_.app().Files());
  // No task row is created with this id, so the tests also rely on the cache storing results
  // without looking the task up.
  const std::string task_ = "abcdefghij12345";
};

TEST_F(ResultCacheTest, StoringAgainReplacesTheFileOfTheOneRecord) {
  ASSERT_TRUE(cache_->SetResult(kTasksCtx, task_, "chunking", {{"n", 1}}));
  auto first = t_.store().FindAllRecords("vq_stage_results")->front();
  // The key must be worked out before the second SetResult, while the record still names the first
  // file.
  std::string first_key = first.BaseFilesPath() + "/" + first.GetString("result_file");
  ASSERT_TRUE(cache_->SetResult(kTasksCtx, task_, "chunking", {{"n", 2}}));
  auto records = *t_.store().FindAllRecords("vq_stage_results");
  ASSERT_EQ(records.size(), 1u);
  // Replacing a result also deletes the file it replaces; otherwise each rerun of a stage would
  // leave one more file in storage.
  EXPECT_FALSE(*t_.app().Files().Exists(base::Context::Background(), first_key));
  auto got = cache_->GetResult(kTasksCtx, task_, "chunking");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (json{{"n", 2}}));

  // A stage with nothing stored is an error and not an empty result, and its text names both the
  // task and the stage.
  auto missing = cache_->GetResult(kTasksCtx, task_, "embedding_generation");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "no stage result found for task abcdefghij12345 stage embedding_generation");

  ASSERT_TRUE(cache_->DeleteResults(kTasksCtx, task_));
  EXPECT_EQ(*t_.store().CountRecords("vq_stage_results"), 0);
}

TEST_F(ResultCacheTest, AResultAboveTheFileLimitIsRefusedAsTooLarge) {
  // A JSON text is its characters plus the two quotes.
  json exact = std::string(kMaxResultFileBytes - 2, 'a');
  // The serialised text is kMaxResultFileBytes - 2 + 2 bytes, exactly the limit, so the limit
  // itself is still accepted.
  ASSERT_TRUE(cache_->SetResult(kTasksCtx, task_, "content_extraction", exact));
  json over = std::string(kMaxResultFileBytes - 1, 'a');
  // One character more makes the text one byte longer than the limit, the smallest size that is
  // refused.
  auto st = cache_->SetResult(kTasksCtx, task_, "chunking", over);
  ASSERT_FALSE(st);
  // The typed error must stay reachable through the wrapping that adds the prefix, so callers can
  // recognise it without reading the text.
  EXPECT_NE(base::As<ResultTooLarge>(st.error()), nullptr);
  EXPECT_TRUE(st.error().Text().starts_with("failed to save stage result: "));
}

}  // namespace
}  // namespace tallowfen::pipeline
