// A migrated app with the record hooks of documents and workspaces (so paths are the server's),
// two accounts A and B, and the workspace repository, tracker and service over it; the task
// creator and the vector store are fakes that record what they were asked.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/hooks_documents.h"
#include "app/migrated_app.h"
#include "base/clock.h"
#include "metadata/metadata.h"
#include "pipeline/orchestrator.h"
#include "pipeline/running.h"
#include "vector/service.h"
#include "workspace/repository.h"
#include "workspace/service.h"
#include "workspace/tracker.h"

namespace tallowfen::workspace::testing {

// Wires a workspace service to a migrated store, and to in-memory fakes for task creation and
// vectors. A test saves rows through the helpers, drives the service, the repository or the
// tracker, and then reads back the rows and what the fakes recorded. The service takes the
// repository, the fakes and the tracker as dependencies, so it is built last, and the tracker gets
// its way back into the service only after that. The fakes lock around their lists, since a
// request may reach them from a thread other than the test's.
class FakeTaskCreator : public pipeline::TaskCreator {
 public:
  // Fails before it records, so Calls() lists accepted requests alone. Document "d1" for account
  // "a1" is kept as "d1@a1".
  base::Status CreateTask(const base::Context&, std::string_view document_id,
                          std::string_view account_id) override {
    std::lock_guard<std::mutex> g(mu_);
    if (fail) return base::Fail("task store is down");
    calls.push_back(std::string(document_id) + "@" + std::string(account_id));
    return base::Ok();
  }
  // Hands out a copy made under the lock, so a test can inspect it while another thread is still
  // adding entries.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls;
  }
  // While this is set, CreateTask refuses its requests; a test sets it just before the request
  // that has to fail.
  bool fail = false;

 private:
  // Guards calls against concurrent CreateTask and Calls.
  std::mutex mu_;
  std::vector<std::string> calls;
};

class FakeVectors : public vector::VectorService {
 public:
  // Records account, vector kind and filter as one string, "account:kind:filter", and deletes
  // nothing.
  base::Result<vector::DeleteResponse> Delete(const base::Context&, std::string_view account_id,
                                              const vector::DeleteRequest& request) override {
    std::lock_guard<std::mutex> g(mu_);
    std::string filter;
    // Pairs run together with no separator: a filter of a=1 and b=2 is written "a=1b=2".
    for (const auto& [k, v] : request.filter) filter += k + "=" + v;
    deletes.push_back(std::string(account_id) + ":" + request.vector_kind + ":" + filter);
    return vector::DeleteResponse{"op", "completed", 0};
  }
  // Succeeds without leaving a trace, like the publish and discard calls below, so Deletes() shows
  // deletions and nothing else.
  base::Status UpdateDocumentWorkspace(const base::Context&, std::string_view, std::string_view,
                                       std::string_view) override {
    return base::Ok();
  }
  base::Status PublishDocumentSet(const base::Context&, std::string_view, std::string_view,
                                  const vector::PublishRequest&) override {
    return base::Ok();
  }
  base::Status DiscardDocumentSet(const base::Context&, std::string_view, std::string_view,
                                  int64_t) override {
    return base::Ok();
  }
  std::vector<std::string> Deletes() {
    std::lock_guard<std::mutex> g(mu_);
    return deletes;
  }
  // Not used by the workspace service.
  base::Result<vector::SearchResponse> Search(const base::Context&, std::string_view,
                                              const vector::SearchRequest&) override {
    // An error, not an empty result, lets an unexpected call surface in the caller instead of
    // passing as "nothing found".
    return base::Fail("not used");
  }
  base::Status CreateCollection(const base::Context&, const vector::CollectionConfig&) override {
    return base::Fail("not used");
  }
  base::Result<bool> CollectionExists(const base::Context&, std::string_view) override {
    return base::Fail("not used");
  }
  base::Result<vector::CollectionInfo> GetCollection(const base::Context&,
                                                     std::string_view) override {
    return base::Fail("not used");
  }
  base::Result<std::vector<vector::CollectionInfo>> ListCollections(const base::Context&) override {
    return base::Fail("not used");
  }
  base::Status UpdateCollection(const base::Context&, std::string_view,
                                const vector::CollectionConfig&) override {
    return base::Fail("not used");
  }
  base::Status DeleteCollection(const base::Context&, std::string_view) override {
    return base::Fail("not used");
  }
  base::Result<vector::UpsertResponse> Upsert(const base::Context&, std::string_view,
                                              const vector::UpsertRequest&) override {
    return base::Fail("not used");
  }

 private:
  std::mutex mu_;
  std::vector<std::string> deletes;
};

class WorkspaceFixture : public ::testing::Test {
 protected:
  WorkspaceFixture() {
    // The accounts come first because the records saved by the helpers carry one of these ids.
    a_ = t_.Account("A", "placeholder0001").Id();
    b_ = t_.Account("B", "placeholder0002").Id();
    repo_ = *NewWorkspaceRepository(&t_.app());
    ReprocessTrackerOptions options;
    // Tracker and service share one fake clock, so they agree on the time. It is declared before
    // both and therefore outlives the fixture's handles to them.
    options.clock = &clock_;
    tracker_ = NewReprocessTracker(options);
    WorkspaceServiceDeps deps;
    deps.app = &t_.app();
    deps.repository = repo_;
    deps.task_creator = tasks_;
    deps.vector_service = vectors_;
    deps.tracker = tracker_;
    deps.metadata = metadata_;
    deps.running_tasks = running_;
    deps.clock = &clock_;
    service_ = *NewWorkspaceService(std::move(deps));
    // The tracker asks the service how far an operation has got. The callback can be set only now
    // that service_ exists, and it captures the fixture, so no tracker cycle may run after the
    // fixture is gone.
    tracker_->SetProgressCheckerCallback(
        [this](const base::Context& ctx, const ReprocessOperationPtr& op) {
          return service_->CheckReprocessProgress(ctx, op);
        });
  }

  // A workspace saved through the store (the hooks set its path).
  std::string Ws(const std::string& name, const std::string& account,
                 const std::string& parent = "") {
    nlohmann::json values = {{"name", name}, {"account", account}};
    // A root is saved without the parent key, not with an empty one.
    if (!parent.empty()) values["parent"] = parent;
    return t_.Put("vq_workspaces", values).Id();
  }
  // The empty default for the file id gives a document without an original file, the case the
  // download route answers with 404.
  std::string Doc(const std::string& ws, const std::string& account,
                  const std::string& status = "pending", const std::string& file = "") {
    return t_
        .Put("vq_documents", {{"workspace_id", ws},
                              {"account", account},
                              {"name", "doc"},
                              {"path", "doc"},
                              {"status", status},
                              {"document_file_id", file}})
        .Id();
  }
  // An uploaded-file record; its hook makes the "pending" document, whose id is returned.
  std::string UploadedDoc(const std::string& ws, const std::string& account, int64_t size) {
    // The counter gives each upload its own 64-digit checksum: the first is 63 zeros and a 1, the
    // second ends in 2. Two uploads in one test thus never carry the same checksum.
    std::string file =
        t_.Put("vq_document_files", {{"workspace_id", ws},
                                     {"account", account},
                                     {"original_filename", "f.txt"},
                                     {"size", size},
                                     {"binary_checksum", fmt::format("{:064d}", ++files_)}})
            .Id();
    // The hook creates the document during the Put above, so its id has to be looked up through
    // the file it points to.
    auto doc = t_.store().FindFirstRecordByFilter("vq_documents", "document_file_id = {:f}",
                                                  {{"f", file}});
    // EXPECT is used because ASSERT needs a function that returns void. On failure the caller goes
    // on with an empty id.
    EXPECT_TRUE(doc) << "no document for the upload";
    return doc ? doc->Id() : "";
  }
  // Writes with SQL, past the record hooks, so a test can force a status directly. A failed ASSERT
  // here leaves this helper but does not stop the calling test.
  void SetStatus(const std::string& doc, const std::string& status) {
    auto st = t_.store().Exec("UPDATE vq_documents SET status = {:s} WHERE id = {:id}",
                              {{"s", status}, {"id", doc}});
    ASSERT_TRUE(st) << st.error().Text();
  }
  // Reads the record anew at each call, so it shows what the service or a route has just written.
  std::string Status(const std::string& doc) {
    return t_.Get("vq_documents", doc).GetString("status");
  }
  std::string Path(const std::string& ws) { return t_.Get("vq_workspaces", ws).GetString("path"); }
  // A processing task of the document, as the pipeline keeps it.
  std::string Task(const std::string& doc, const std::string& account, const std::string& stage,
                   const std::string& state) {
    return t_
        .Put("vq_document_processing_tasks", {{"document_id", doc},
                                              {"account_id", account},
                                              {"stage", stage},
                                              {"global_state", state}})
        .Id();
  }

  base::Context ctx_ = base::Context::Background();
  base::FakeClock clock_;
  // Must stay declared before t_: the callback given to t_ fills this pointer and the hooks keep
  // using the object behind it. Declared later, it would be initialised to null after the callback
  // had run, and it would be destroyed before the app.
  std::unique_ptr<metadata::MetadataRepository> hook_metadata_;
  tallowfen::testing::MigratedApp t_{[this](framework::App& app) {
    hook_metadata_ = std::make_unique<metadata::MetadataRepository>(app);
    app::RegisterDocumentHooks(app, *hook_metadata_, nullptr);
  }};
  // A second repository over the same app, apart from the one the hooks use. It needs t_, so it
  // has to follow it.
  std::shared_ptr<const metadata::MetadataRepository> metadata_ =
      std::make_shared<metadata::MetadataRepository>(t_.app());
  // Held by its concrete type so that tests can set fail and read Calls(), while the service
  // shares the same object.
  std::shared_ptr<FakeTaskCreator> tasks_ = std::make_shared<FakeTaskCreator>();
  std::shared_ptr<FakeVectors> vectors_ = std::make_shared<FakeVectors>();
  std::shared_ptr<pipeline::RunningTasks> running_ = std::make_shared<pipeline::RunningTasks>();
  std::string a_, b_;
  // Number of uploads made so far; UploadedDoc raises it before use, so checksums start at 1.
  int files_ = 0;
  std::shared_ptr<WorkspaceRepository> repo_;
  std::shared_ptr<ReprocessTrackerImpl> tracker_;
  std::shared_ptr<WorkspaceService> service_;
};

}  // namespace tallowfen::workspace::testing
