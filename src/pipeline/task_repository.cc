/*
 * Stores tasks as records and hands out views that join a task with the workspace and account of
 * its document. CreateTask and GetByID read that document singly, GetTasksForStage reads the
 * documents in one batch, and all three build their views with ViewOf. UpdateTaskStage and
 * MoveToStage load, test and save within one transaction and return a status alone. A view loaded
 * before such an update keeps its old values, so a caller that needs the new ones must load the
 * task again.
 */
#include <fmt/format.h>

#include "framework/app.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "log/log.h"
#include "pipeline/task.h"

namespace tallowfen::pipeline {

namespace store = framework::store;

namespace {

constexpr std::string_view kTasks = "vq_document_processing_tasks";
constexpr std::string_view kDocuments = "vq_documents";

// Holds copies of the values and not the records, so a view outlives the records it was built from
// and does not follow later changes to them.
class TaskView final : public DocumentProcessingTask {
 public:
  TaskView(std::string id, std::string document_id, std::string account_id,
           std::string workspace_id, std::string document_account_id, std::string stage,
           std::string global_state)
      : id_(std::move(id)),
        document_id_(std::move(document_id)),
        account_id_(std::move(account_id)),
        workspace_id_(std::move(workspace_id)),
        document_account_id_(std::move(document_account_id)),
        stage_(std::move(stage)),
        global_state_(std::move(global_state)) {}

  std::string GetID() const override { return id_; }
  std::string GetDocumentID() const override { return document_id_; }
  std::string GetAccountID() const override { return account_id_; }
  std::string GetWorkspaceID() const override { return workspace_id_; }
  std::string GetDocumentAccountID() const override { return document_account_id_; }
  std::string GetStage() const override { return stage_; }
  std::string GetGlobalState() const override { return global_state_; }

 private:
  std::string id_, document_id_, account_id_, workspace_id_, document_account_id_, stage_,
      global_state_;
};

// The task view of a record, with the workspace and account of its document.
TaskPtr ViewOf(const store::Record& task, const store::Record& document) {
  return std::make_shared<TaskView>(
      task.Id(), task.GetString("document_id"), task.GetString("account_id"),
      document.GetString("workspace_id"), document.GetString("account"), task.GetString("stage"),
      task.GetString("global_state"));
}

// Logs the cause and returns the wrapped error, for the calls that deal with a single task and
// cannot go on without its document.
base::Error FetchDocumentError(std::string_view document_id, const base::Error& cause) {
  log::Error()
      .Err(cause)
      .Str("document_id", document_id)
      .Msg("Failed to fetch document for workspace_id");
  return base::Wrap("failed to fetch document", cause);
}

class TaskRepositoryImpl final : public TaskRepository {
 public:
  explicit TaskRepositoryImpl(framework::App& app) : app_(app) {}

  base::Result<TaskPtr> CreateTask(const base::Context& ctx, std::string_view document_id,
                                   std::string_view account_id) override {
    (void)ctx;
    store::Store& s = app_.Store();
    auto collection = s.FindCollection(kTasks);
    if (!collection) {
      log::Error()
          .Err(collection.error())
          .Str("collection", kTasks)
          .Msg("Failed to find collection");
      return base::Fail(base::Wrap("failed to find collection", collection.error()));
    }
    // Read before the task is built: a document that cannot be read stops the creation with
    // nothing saved, and the view returned at the end needs its workspace and account.
    auto document = s.FindRecordById(kDocuments, document_id);
    if (!document) return base::Fail(FetchDocumentError(document_id, document.error()));
    store::Record task(*collection);
    task.Set("document_id", std::string(document_id));
    task.Set("account_id", std::string(account_id));
    task.Set("stage", std::string(kStageContentExtraction));
    task.Set("global_state", std::string(kStatePending));
    // The field name is the stage value plus a suffix, so "chunking" sets "chunking_state".
    for (std::string_view stage : kAllStages)
      task.Set(std::string(stage) + "_state", std::string(kStatePending));
    if (auto st = s.Save(task); !st) {
      log::Error()
          .Err(st.error())
          .Str("document_id", document_id)
          .Str("account_id", account_id)
          .Msg("Failed to create task");
      return base::Fail(base::Wrap("failed to create task", st.error()));
    }
    log::Info()
        .Str("task_id", task.Id())
        .Str("document_id", document_id)
        .Msg("Created new processing task");
    return ViewOf(task, *document);
  }

  base::Result<TaskPtr> GetByID(const base::Context& ctx, std::string_view task_id) override {
    (void)ctx;
    auto task = LoadRecord(task_id);
    // LoadRecord has already logged and wrapped this error, so it goes on unchanged.
    if (!task) return base::Fail(task.error());
    std::string document_id = task->GetString("document_id");
    auto document = app_.Store().FindRecordById(kDocuments, document_id);
    if (!document) return base::Fail(FetchDocumentError(document_id, document.error()));
    return ViewOf(*task, *document);
  }

  // Works in two reads, first the tasks in their final order and then their documents. The views
  // are built by walking the first list, so the order of the documents does not matter.
  base::Result<std::vector<TaskPtr>> GetTasksForStage(
      const base::Context& ctx, std::string_view stage, int limit,
      const std::vector<std::string>& states) override {
    (void)ctx;
    store::Store& s = app_.Store();
    framework::db::Params params{{"stage", std::string(stage)}};
    auto query = s.RecordQuery(kTasks);
    query.AndWhere("t.stage = {:stage}", params);
    // Two states give "t.global_state IN ({:state0}, {:state1})", with the values bound as
    // parameters. Without states the clause is left out, because an empty list would match no task
    // instead of any.
    if (!states.empty()) {
      std::string in = "t.global_state IN (";
      for (size_t i = 0; i < states.size(); ++i) {
        std::string name = fmt::format("state{}", i);
        in += (i ? ", {:" : "{:") + name + "}";
        params[name] = states[i];
      }
      query.AndWhere(in + ")", params);
    }
    // A task whose document row is gone must not take a place of the limit. The accounts take
    // turns: first the oldest task of each account, then the second oldest of each, and so on,
    // so that one account's long queue does not fill the limit and hide the others' tasks.
    query.AndWhere("EXISTS (SELECT 1 FROM vq_documents d WHERE d.id = t.document_id)")
        .OrderBy(
            "ROW_NUMBER() OVER (PARTITION BY t.account_id ORDER BY t.created ASC, t.rowid ASC) "
            "ASC, t.created ASC, t.rowid ASC");
    // The row numbers count just the tasks that pass the conditions above. If account A has a1,
    // a2, a3 and account B has b1, created in that order, the result is a1, b1, a2, a3, and a
    // limit of 2 returns a1 and b1. The rowid settles equal creation times.
    if (limit > 0) query.Limit(limit);
    auto records = query.All();
    if (!records) {
      log::Error()
          .Err(records.error())
          .Str("stage", stage)
          .Msg("Failed to retrieve tasks for stage");
      return base::Fail(base::Wrap("failed to retrieve tasks for stage", records.error()));
    }
    // The documents of all tasks in one read.
    std::vector<std::string> document_ids;
    document_ids.reserve(records->size());
    for (const auto& r : *records) document_ids.push_back(r.GetString("document_id"));
    std::map<std::string, store::Record> documents;
    // With no tasks there is nothing to look up, and the second read is skipped.
    if (!document_ids.empty()) {
      auto found = s.FindRecordsByIds(kDocuments, document_ids);
      if (!found) {
        log::Error()
            .Err(found.error())
            .Str("stage", stage)
            .Msg("Failed to fetch documents of tasks");
        return base::Fail(base::Wrap("failed to fetch document", found.error()));
      }
      // Keyed by id, so several tasks of one document share its record.
      for (auto& d : *found) documents.emplace(d.Id(), std::move(d));
    }
    std::vector<TaskPtr> tasks;
    tasks.reserve(records->size());
    for (const auto& r : *records) {
      auto it = documents.find(r.GetString("document_id"));
      // The query already asked for an existing document, but this is a separate read, and a
      // document can be deleted between the two. The list may then be shorter than the limit
      // although more tasks are waiting.
      if (it == documents.end()) {
        // One unreadable task must not hold up the others of its stage.
        log::Error()
            .Str("task_id", r.Id())
            .Str("document_id", r.GetString("document_id"))
            .Str("stage", stage)
            .Msg("Skipping task whose document cannot be read");
        continue;
      }
      tasks.push_back(ViewOf(r, it->second));
    }
    if (!tasks.empty()) {
      log::Trace()
          .Str("stage", stage)
          .Int("count", static_cast<int>(tasks.size()))
          .Msg("Retrieved tasks for stage");
    }
    return tasks;
  }

  base::Status UpdateTaskStage(const base::Context& ctx, std::string_view task_id,
                               std::string_view stage, std::string_view state) override {
    (void)ctx;
    // Carries a failed load out of the transaction. LoadRecord has logged it already, so it is
    // returned below without a second log entry or the wrapping meant for a failed save.
    std::optional<base::Error> load_failure;
    // The test of the state and the save are one transaction: a task that has ended meanwhile
    // (a cancel) is never moved again.
    base::Status st = app_.Store().RunInTransaction([&](store::Store& tx) -> base::Status {
      // Loads through `tx` and not through the app's store, so that the state tested is read in
      // the same transaction that saves the change.
      auto task = LoadRecord(tx, task_id);
      if (!task) {
        load_failure = base::Wrap("failed to get task for update", task.error());
        return base::Fail(*load_failure);
      }
      if (IsFinalTaskState(task->GetString("global_state"))) return base::Fail(ErrTaskEnded());
      task->Set("stage", std::string(stage));
      task->Set("global_state", std::string(state));
      return tx.Save(*task);
    });
    if (!st) {
      if (load_failure) return base::Fail(*load_failure);
      // Handed back as it is, so that callers can recognize it with base::Is. It is not logged as
      // an error, since a task may well be cancelled while its stage runs.
      if (base::Is(st.error(), ErrTaskEnded())) return st;
      log::Error()
          .Err(st.error())
          .Str("task_id", task_id)
          .Str("stage", stage)
          .Str("state", state)
          .Msg("Failed to update task stage");
      return base::Fail(base::Wrap("failed to update task stage", st.error()));
    }
    log::Info()
        .Str("task_id", task_id)
        .Str("stage", stage)
        .Str("state", state)
        .Msg("Updated task stage");
    return base::Ok();
  }

  base::Status MoveToStage(const base::Context& ctx, std::string_view task_id,
                           std::string_view from_stage, std::string_view to_stage,
                           std::string_view from_state, std::string_view to_state) override {
    (void)ctx;
    // Adds the same fields to the error and the trace entry. It takes the event by reference,
    // which is why both places below first give their event a name.
    auto fields = [&](log::Event& e) -> log::Event& {
      return e.Str("task_id", task_id)
          .Str("from_stage", from_stage)
          .Str("to_stage", to_stage)
          .Str("from_state", from_state)
          .Str("to_state", to_state);
    };
    std::optional<base::Error> load_failure;
    // Follows the same pattern as UpdateTaskStage: a failed load leaves through `load_failure`,
    // and an ended task leaves before anything is set.
    base::Status st = app_.Store().RunInTransaction([&](store::Store& tx) -> base::Status {
      auto task = LoadRecord(tx, task_id);
      if (!task) {
        load_failure = base::Wrap("failed to get task for stage transition", task.error());
        return base::Fail(*load_failure);
      }
      if (IsFinalTaskState(task->GetString("global_state"))) return base::Fail(ErrTaskEnded());
      // Moving from "chunking", "completed" to "metadata_enrichment", "pending" sets
      // chunking_state to completed, metadata_enrichment_state to pending and global_state to
      // pending. A name outside the known stages has no state field, so that step is skipped. When
      // both stages are the same, the second write wins and the field ends up with `to_state`.
      if (IsKnownStage(from_stage))
        task->Set(std::string(from_stage) + "_state", std::string(from_state));
      if (IsKnownStage(to_stage))
        task->Set(std::string(to_stage) + "_state", std::string(to_state));
      task->Set("stage", std::string(to_stage));
      // The task as a whole takes the state of the stage it enters. A final `to_state` therefore
      // ends the task, and later updates get ErrTaskEnded.
      task->Set("global_state", std::string(to_state));
      return tx.Save(*task);
    });
    if (!st) {
      if (load_failure) return base::Fail(*load_failure);
      if (base::Is(st.error(), ErrTaskEnded())) return st;
      log::Event e = log::Error();
      fields(e.Err(st.error())).Msg("Failed to move task to next stage");
      return base::Fail(base::Wrap("failed to move task to next stage", st.error()));
    }
    log::Event e = log::Trace();
    fields(e).Msg("Moved task to next stage");
    return base::Ok();
  }

 private:
  // For reads outside a transaction; inside one, use the overload that takes the store.
  base::Result<store::Record> LoadRecord(std::string_view task_id) {
    return LoadRecord(app_.Store(), task_id);
  }
  // Static and given its store, so the same loading, logging and wrapping serves both the app's
  // store and a transaction.
  static base::Result<store::Record> LoadRecord(store::Store& s, std::string_view task_id) {
    auto task = s.FindRecordById(kTasks, task_id);
    if (!task) {
      log::Error().Err(task.error()).Str("task_id", task_id).Msg("Failed to retrieve task");
      return base::Fail(base::Wrap("failed to retrieve task", task.error()));
    }
    return std::move(*task);
  }

  framework::App& app_;
};

}  // namespace

// Any other value, an empty or unknown one included, counts as not ended, and such a task can
// still be moved.
bool IsFinalTaskState(std::string_view state) {
  return state == kStateCompleted || state == kStateFailed || state == kStateCancelled;
}

// One shared object, built on first use, so it does not depend on the order in which globals are
// initialized. The updates both return it and compare against it.
const base::Error& ErrTaskEnded() {
  static const base::Error kErr("task has already ended");
  return kErr;
}

// The match is exact, so an empty name or one in other letter case is unknown.
bool IsKnownStage(std::string_view stage) {
  return std::find(kAllStages.begin(), kAllStages.end(), stage) != kAllStages.end();
}

TaskPtr NewTaskView(std::string id, std::string document_id, std::string account_id,
                    std::string workspace_id, std::string document_account_id, std::string stage,
                    std::string global_state) {
  // Must come before the moves below, which empty `account_id`. Views made from records do not
  // pass through here, so an empty document account stays empty in them.
  if (document_account_id.empty()) document_account_id = account_id;
  return std::make_shared<TaskView>(std::move(id), std::move(document_id), std::move(account_id),
                                    std::move(workspace_id), std::move(document_account_id),
                                    std::move(stage), std::move(global_state));
}

std::shared_ptr<TaskRepository> NewTaskRepository(framework::App& app) {
  return std::make_shared<TaskRepositoryImpl>(app);
}

}  // namespace tallowfen::pipeline
