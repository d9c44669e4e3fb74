// The workspace service over a migrated database, with fakes of the task creator and the vector
// store.
#include "workspace/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "document/service.h"
#include "errors/app_error.h"
#include "ids/ids.h"
#include "workspace/errors.h"
#include "workspace/fixture.h"

namespace tallowfen::workspace {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Reduces a result to a string that one EXPECT_EQ can compare: "ok" on success, the code when an
// AppError is found in the error, and "plain" for an error without one. The null check lets a
// failure of the wrong kind show up as a mismatch instead of a crash.
template <class T>
std::string Code(const base::Result<T>& r) {
  if (r) return "ok";
  const errors::AppError* e = base::As<errors::AppError>(r.error());
  return e ? e->code : "plain";
}

// The same mapping for calls that succeed without a value. Keep the two overloads in step, or
// equal failures would compare differently.
std::string Code(const base::Status& st) {
  if (st) return "ok";
  const errors::AppError* e = base::As<errors::AppError>(st.error());
  return e ? e->code : "plain";
}

// Keeps the order of the items, so that ElementsAre over the result also checks that a path runs
// from the root down to the workspace.
std::vector<std::string> Ids(const std::vector<WorkspacePathItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

class ServiceTest : public testing::WorkspaceFixture {
 protected:
  // Creates in account A. The parent comes before the description here because more tests need it,
  // while the request below takes name, description, parent. Both are strings, so swapping them
  // would still compile.
  base::Result<CreateWorkspaceResult> Create(const std::string& name,
                                             const std::string& parent_ref = "",
                                             const std::string& description = "") {
    return service_->CreateWorkspace(ctx_, a_, {name, description, parent_ref});
  }
};

// ---- Creation

TEST_F(ServiceTest, CreationChecksNamesAndDescriptionsInBytes) {
  // An empty account stands for account A and is replaced in the loop. The blank account " " is
  // not empty, so it reaches the service as written and is refused there.
  struct Case {
    std::string account, name, description, message;
  } cases[] = {
      {" ", "n", "", "account ID is required"},
      {"", "  \t", "", "name cannot be empty"},
      {"", std::string(256, 'n'), "", "name exceeds maximum length of 255 characters"},
      // 128 two-byte characters are 256 bytes.
      {"",
       [] {
         // Counted as characters this name has length 128 and would pass. Only a count of bytes,
         // 128 * 2 = 256, exceeds 255.
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\xC3\xA9";
         return s;
       }(),
       "", "name exceeds maximum length of 255 characters"},
      {"", "n", std::string(1001, 'd'), "description exceeds maximum length of 1000 characters"},
  };
  for (const Case& c : cases) {
    auto r = service_->CreateWorkspace(ctx_, c.account.empty() ? a_ : c.account,
                                       {c.name, c.description, ""});
    ASSERT_FALSE(r) << c.message;
    // Bad accounts, names and descriptions share this one code, so the message is what tells the
    // cases apart.
    EXPECT_EQ(Code(r), "invalid_workspace_name");
    EXPECT_EQ(base::As<errors::AppError>(r.error())->message, c.message);
  }
  // The upper bounds are inclusive: 255 bytes of name and 1000 of description pass, while the
  // table above shows 256 and 1001 refused.
  EXPECT_TRUE(Create(std::string(255, 'n')));
  auto trimmed = Create("  spaced  ", "", std::string(1000, 'd'));
  ASSERT_TRUE(trimmed) << trimmed.error().Text();
  EXPECT_EQ(trimmed->workspace.name, "spaced");
  EXPECT_TRUE(trimmed->created);
}

TEST_F(ServiceTest, CreationIsIdempotentByNameAndParent) {
  auto root = Create("projects");
  ASSERT_TRUE(root);
  std::string root_id = root->workspace.id;
  // A path is built from ids and not names, begins and ends with a slash, and includes the
  // workspace itself. A root's path therefore holds just its own id.
  EXPECT_EQ(root->workspace.path, "/" + root_id + "/");
  auto child = Create("alpha", "projects");  // the parent by name
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ(child->workspace.parent_id, root_id);
  EXPECT_EQ(child->workspace.parent_name, "projects");
  EXPECT_THAT(Ids(child->workspace.workspace_path), ElementsAre(root_id, child->workspace.id));

  // Repeating a name under the same parent, here none, succeeds and answers the existing
  // workspace. The caller learns the difference from created and already_exists, and the answer
  // also carries the children added since.
  auto again = Create("projects");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_TRUE(again->already_exists);
  EXPECT_EQ(again->workspace.id, root_id);
  ASSERT_EQ(again->workspace.sub_workspaces.size(), 1u);
  EXPECT_EQ(again->workspace.sub_workspaces[0].name, "alpha");
  // The same name under another parent is another workspace.
  auto nested = Create("projects", root_id);
  ASSERT_TRUE(nested);
  EXPECT_TRUE(nested->created);
}

TEST_F(ServiceTest, ParentReferencesResolveByIdThenByName) {
  // The setup gives each kind of reference its trap: a workspace that exists only in account B,
  // and two in A named "twice", one at the root and one below another workspace, so a lookup by
  // that name has two matches.
  std::string foreign = Ws("shared", b_);
  Ws("twice", a_);
  std::string under = Ws("under", a_);
  Ws("twice", a_, under);
  struct Case {
    std::string ref, code;
  } cases[] = {
      {"nowhere", "parent_workspace_not_found"},
      {"twice", "ambiguous_workspace_reference"},
      // An id of another account is not taken as an id, and no workspace of A has that name.
      {foreign, "parent_workspace_not_found"},
  };
  // Create runs as account A, so the foreign id fails with the same code as a name that does not
  // exist and does not reveal that B has such a workspace.
  for (const Case& c : cases) EXPECT_EQ(Code(Create("x", c.ref)), c.code) << c.ref;
  EXPECT_EQ(base::As<errors::AppError>(Create("x", "twice").error())->message,
            "ambiguous workspace reference: twice");
  // The blanks around the id are trimmed before the lookup. Otherwise the reference would match
  // neither an id nor a name.
  auto by_id = Create("x", " " + under + " ");
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->workspace.parent_id, under);
}

TEST_F(ServiceTest, CreationRecordsTheProvenanceOfTheContext) {
  // The provenance travels in a derived context and not in the request. Only the creation uses it;
  // the read below goes through the plain ctx_, so the value must have been stored.
  base::Context ctx = metadata::WithCreateProvenance(ctx_, "agent", "agent123");
  auto r = service_->CreateWorkspace(ctx, a_, {"made by agent", "", ""});
  ASSERT_TRUE(r);
  auto who = metadata_->GetWorkspaceMetadata(ctx_, r->workspace.id, "meta.creator_id");
  // The first test covers a failed read, the second a read that found no entry. Both must hold
  // before the value is dereferenced.
  ASSERT_TRUE(who && *who);
  EXPECT_EQ((*who)->value, "agent123");
}

TEST_F(ServiceTest, FindChecksItsRequestAndAnswersWorkspaceInfos) {
  std::string root = Ws("Alpha team", a_);
  Ws("alphabet", a_, root);
  Ws("alpha", b_);
  // No field is named in the condition, and the answer's resolved_as shows that the workspace name
  // is used. Matching ignores case: "Alpha team" and "alphabet" both begin with "alpha", and B's
  // "alpha" is not counted, which gives 2.
  auto found = service_->FindWorkspaces(ctx_, a_, {"", {"", "begins_with", "alpha"}, 0});
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->found_count, 2);
  EXPECT_EQ(found->resolved_as, "workspace_name");
  nlohmann::ordered_json j = *found;
  // The list of children is written as an array in this answer, while the path is left out
  // altogether. Clients reading the JSON can tell the two apart by the key's absence.
  EXPECT_TRUE(j["workspaces"][0]["sub_workspaces"].is_array());
  EXPECT_FALSE(j["workspaces"][0].contains("workspace_path"));
  // The match kind itself is compared exactly, so "Contains" with a capital is refused although
  // the searched names are matched without regard to case.
  EXPECT_EQ(service_->FindWorkspaces(ctx_, a_, {"", {"name", "Contains", "a"}, 0}).error().Text(),
            "where.match must be one of: exact, contains, begins_with");
}

// ---- Information, breadcrumbs, listings

TEST_F(ServiceTest, BreadcrumbsFollowTheStoredPathWithinTheAccount) {
  std::string r = Ws("r", a_);
  std::string c = Ws("c", a_, r);
  std::string g = Ws("g", a_, c);
  EXPECT_THAT(Ids(*service_->GetWorkspacePath(ctx_, g)), ElementsAre(r, c, g));
  EXPECT_THAT(Ids(*service_->GetWorkspacePath(ctx_, r)), ElementsAre(r));
  auto info = service_->GetWorkspaceInfo(ctx_, a_, g);
  ASSERT_TRUE(info);
  EXPECT_THAT(Ids(info->workspace_path), ElementsAre(r, c, g));
  // GetWorkspacePath takes no account and goes by the workspace's own, but GetWorkspaceInfo is
  // given the caller's account and must fail for another one.
  EXPECT_FALSE(service_->GetWorkspaceInfo(ctx_, b_, g));

  // A stored path that names another account's workspace (written past the hooks): that crumb
  // is left out.
  std::string foreign = Ws("secret", b_);
  ASSERT_TRUE(t_.store().Exec("UPDATE vq_workspaces SET path = {:p} WHERE id = {:id}",
                              {{"p", "/" + foreign + "/" + r + "/" + c + "/"}, {"id", c}}));
  // The stored path reads foreign, r, c. Dropping the first crumb must not drop those after it, so
  // r and c remain.
  EXPECT_THAT(Ids(*service_->GetWorkspacePath(ctx_, c)), ElementsAre(r, c));
  // Without a stored path the parent links are walked, also only within the account.
  ASSERT_TRUE(t_.store().Exec("UPDATE vq_workspaces SET path = '', parent = {:p} WHERE id = {:id}",
                              {{"p", foreign}, {"id", r}}));
  ASSERT_TRUE(t_.store().Exec("UPDATE vq_workspaces SET path = '' WHERE id = {:id}", {{"id", g}}));
  // With no path on g the walk goes g, c, r and stops at r's parent, which belongs to B. The
  // altered path still stored on c plays no part, since the walk follows parents.
  EXPECT_THAT(Ids(*service_->GetWorkspacePath(ctx_, g)), ElementsAre(r, c, g));
  // A deleted workspace named in a path is skipped.
  ASSERT_TRUE(t_.store().Exec("UPDATE vq_workspaces SET path = {:p} WHERE id = {:id}",
                              {{"p", "/gone00000000001/" + r + "/" + c + "/"}, {"id", c}}));
  EXPECT_THAT(Ids(*service_->GetWorkspacePath(ctx_, c)), ElementsAre(r, c));
}

TEST_F(ServiceTest, ListingsCarryTotalsAndStayInTheAccount) {
  std::string root = Ws("root", a_);
  std::string child = Ws("child", a_, root);
  // The sizes differ so that a wrong sum can be recognised: the root has 100 + 23 = 123 over three
  // documents, and 130 would mean that the child's 7 bytes were counted in.
  UploadedDoc(root, a_, 100);
  UploadedDoc(root, a_, 23);
  Doc(root, a_);  // a text document has no file size
  UploadedDoc(child, a_, 7);
  Ws("theirs", b_);

  auto roots = service_->GetRootWorkspaces(ctx_, a_);
  ASSERT_TRUE(roots);
  // Of the three other workspaces in play, the child is not a root and "theirs" belongs to B, so
  // one entry is left.
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0].total_docs, 3);
  EXPECT_EQ((*roots)[0].total_size, 123);
  auto children = service_->GetChildWorkspaces(ctx_, root);
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ((*children)[0].total_size, 7);
  EXPECT_EQ(*service_->GetChildCount(ctx_, root), 1);
  auto summary = service_->GetWorkspaceSummary(ctx_, root);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->total_docs, 3);
  nlohmann::ordered_json stats = *service_->GetWorkspaceStats(ctx_, root);
  // Compares the whole text, so the spelling and the order of the keys are fixed as well as the
  // numbers.
  EXPECT_EQ(stats.dump(), R"({"DocCount":3,"TotalSize":123})");
  EXPECT_EQ(service_->GetChildWorkspaces(ctx_, "").error().Text(),
            "parent workspace ID is required");
}

TEST_F(ServiceTest, DocumentListsAreBoundedAndScoped) {
  std::string ws = Ws("docs", a_);
  // 205 documents are more than the largest page, so a list of 200 shows the upper bound at work
  // and not a shortage of documents. A limit of 0 gives the default of 100, and 500 is cut to 200.
  for (int i = 0; i < 205; ++i) Doc(ws, a_);
  EXPECT_EQ(service_->ListWorkspaceDocuments(ctx_, a_, ws, 0)->size(), 100u);
  EXPECT_EQ(service_->ListWorkspaceDocuments(ctx_, a_, ws, 500)->size(), 200u);
  EXPECT_EQ(service_->ListWorkspaceDocuments(ctx_, b_, ws, 5).error().Text(),
            "workspace not found: " + ws);
}

// ---- Document processing

TEST_F(ServiceTest, StartProcessingCreatesOneTaskAndMarksTheDocument) {
  std::string ws = Ws("w", a_);
  std::string doc = Doc(ws, a_, "processed");
  auto first = service_->StartDocProcessing(ctx_, doc);
  ASSERT_TRUE(first) << first.error().Text();
  // The id is computed from the document and the first stage, so a caller can work it out without
  // having seen the start's answer, and later starts of the same document repeat it.
  EXPECT_EQ(first->id, ids::GenerateTaskID(doc, "content_extraction"));
  // Searching backwards from position 0 can match only at the very beginning, so this is a test
  // for the prefix.
  EXPECT_EQ(first->id.rfind("task_", 0), 0u);
  EXPECT_EQ(first->status, "pending");
  EXPECT_EQ(first->message, "Queued for processing");
  EXPECT_EQ(Status(doc), "processing");
  // The fake notes each call as document@account. The start was given no account, so A's id must
  // have come from the document.
  EXPECT_THAT(tasks_->Calls(), ElementsAre(doc + "@" + a_));

  auto again = service_->StartDocProcessing(ctx_, doc);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrDocAlreadyProcessing()));
  EXPECT_EQ(again.error().Text(), "document is already being processed");
  // Once done it may start again, with the same processing id.
  SetStatus(doc, "failed");
  EXPECT_EQ(service_->StartDocProcessing(ctx_, doc)->id, first->id);

  EXPECT_TRUE(base::Is(service_->StartDocProcessing(ctx_, "").error(), ErrDocIDRequired()));
  EXPECT_TRUE(
      base::Is(service_->StartDocProcessing(ctx_, "nosuchdocument").error(), ErrDocNotFound()));
}

TEST_F(ServiceTest, AFailedTaskLeavesTheDocumentAsItWas) {
  std::string doc = Doc(Ws("w", a_), a_);
  tasks_->fail = true;
  auto r = service_->StartDocProcessing(ctx_, doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to create pipeline task: task store is down");
  // A document left at "processing" here would have no task to finish it, and the next start would
  // be refused as already running.
  EXPECT_EQ(Status(doc), "pending");
}

TEST_F(ServiceTest, ConcurrentStartsOfOneDocumentCreateOneTask) {
  std::string doc = Doc(Ws("w", a_), a_);
  std::vector<std::thread> threads;
  // The threads change both counters at once, so they must be atomic. An error of another kind
  // raises neither, and the totals of 1 and 3 would then not be reached.
  std::atomic<int> ok{0}, refused{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto r = service_->StartDocProcessing(ctx_, doc);
      if (r) {
        ++ok;
      } else if (base::Is(r.error(), ErrDocAlreadyProcessing())) {
        ++refused;
      }
    });
  }
  // The threads hold references to locals of this test, so they must have ended before the
  // counters are read or anything goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(tasks_->Calls().size(), 1u);
}

// The status of a processing comes from its task and its document: waiting, running, ended
// well or with the document's reason; the id the start answered names the latest task, a task's
// own id that task.
TEST_F(ServiceTest, TheProcessingStatusFollowsTheTaskAndTheDocument) {
  std::string ws = Ws("w", a_);
  std::string doc = UploadedDoc(ws, a_, 10);
  const std::string start_id = ids::GenerateTaskID(doc, "content_extraction");

  // Never processed: the document's own state, no stage.
  auto before = service_->GetDocProcessingStatus(ctx_, doc, start_id);
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_EQ(before->status, "pending");
  EXPECT_EQ(before->stage, "");
  EXPECT_FALSE(before->started_at);

  // Progress counts the stages already passed in whole thirds of 100: none gives 0, one gives 33,
  // two give 66, and a completed last stage gives 100. A failed chunking stays at 33. A waiting
  // task reads "pending" only in the first stage; in later ones the processing as a whole is
  // already under way.
  struct Case {
    std::string stage, state;
    bool running;
    std::string status;
    int progress;
    bool ended;
  } cases[] = {
      {"content_extraction", "pending", false, "pending", 0, false},
      {"content_extraction", "pending", true, "processing", 0, false},
      {"chunking", "pending", false, "processing", 33, false},
      {"embedding_generation", "pending", true, "processing", 66, false},
      {"embedding_generation", "completed", false, "processed", 100, true},
      {"chunking", "failed", false, "failed", 33, true},
  };
  for (const Case& c : cases) {
    // Each round adds another task to the same document, and the unchanged start_id must follow to
    // the newest one. That is why the stage in the answer has to equal this row's stage.
    std::string task = Task(doc, a_, c.stage, c.state);
    if (c.running) running_->Begin(task, [] {});
    auto st = service_->GetDocProcessingStatus(ctx_, doc, start_id);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->status, c.status) << c.stage << "/" << c.state;
    EXPECT_EQ(st->stage, c.stage);
    EXPECT_EQ(st->progress, c.progress) << c.stage << "/" << c.state;
    EXPECT_EQ(st->document_id, doc);
    EXPECT_TRUE(st->started_at);
    EXPECT_EQ(st->completed_at.has_value(), c.ended) << c.stage << "/" << c.state;
    // Called for rows that never began as well, so that no running mark is carried over into the
    // next round.
    running_->End(task);
  }
  // A failed run carries the document's reason: until the document has recorded it (it still
  // reads "processing"), the run is told as still being processed, never as failed without it.
  std::string failed = Task(doc, a_, "chunking", "failed");
  auto record = t_.Get("vq_documents", doc);
  record.Set("status", "processing");
  ASSERT_TRUE(t_.store().Save(record));
  auto ending = service_->GetDocProcessingStatus(ctx_, doc, failed);
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->status, "processing");
  EXPECT_EQ(ending->error, "");
  document::ProcessingFailure why{"chunking_failed", "\"f.txt\" has no text to split into chunks."};
  // Changes the record in memory: the status and the reason are set together. The next query sees
  // them only after the Save below.
  document::SetProcessingStatus(record, "failed", &why, clock_.Now());
  ASSERT_TRUE(t_.store().Save(record));
  auto with_reason = service_->GetDocProcessingStatus(ctx_, doc, failed);
  ASSERT_TRUE(with_reason);
  EXPECT_EQ(with_reason->error, why.reason);
  nlohmann::ordered_json j = ProcessingStatusJson(*with_reason);
  // The ordered JSON type keeps keys in the order they were added, so comparing this list fixes
  // the order of the output and not just its set of keys.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "document_id", "status", "stage", "progress",
                                            "message", "started_at", "completed_at", "error"}));
  EXPECT_EQ(j["id"], failed);
  // The start answer's form: RFC 3339 times.
  EXPECT_EQ(j["started_at"], FormatLocalRFC3339(*with_reason->started_at));
  EXPECT_EQ(j["started_at"].get<std::string>().find(' '), std::string::npos) << j.dump();
  // A date such as 2024-01-31 fills positions 0 to 9, so position 10 holds the separator between
  // date and time.
  EXPECT_EQ(j["started_at"].get<std::string>()[10], 'T') << j.dump();
  // A processing that has not ended has no completed_at, and one without a failure no error.
  nlohmann::ordered_json open = ProcessingStatusJson(*before);
  EXPECT_FALSE(open.contains("completed_at")) << open.dump();
  EXPECT_FALSE(open.contains("error")) << open.dump();
  // The stage is written even when empty, as it is for a document never processed, unlike the two
  // optional keys above.
  EXPECT_TRUE(open.contains("stage")) << open.dump();

  // Ids of nothing, or of another document's task, name no processing.
  std::string other = Doc(ws, a_);
  std::string theirs = Task(other, a_, "chunking", "pending");
  // The second id belongs to a task that does exist, so finding the task is not enough: it must
  // also belong to the document asked about. The explicit std::string gives both list elements one
  // type, which the loop needs.
  for (const std::string& id : {std::string("task_nothing"), theirs}) {
    auto st = service_->GetDocProcessingStatus(ctx_, doc, id);
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(base::Is(st.error(), ErrProcessingNotFound())) << id;
  }
  EXPECT_TRUE(base::Is(service_->GetDocProcessingStatus(ctx_, "nosuchdocument0", start_id).error(),
                       ErrDocNotFound()));
  EXPECT_EQ(service_->GetDocProcessingStatus(ctx_, doc, "").error().Text(),
            "processing status ID is required");
}

// A cancel ends an unfinished task and its document with the reason "cancelled" and stops the
// running stage; one that has ended is refused and changes nothing.
TEST_F(ServiceTest, CancelStopsAnUnfinishedProcessingAndRefusesAnEndedOne) {
  std::string ws = Ws("w", a_);
  std::string doc = UploadedDoc(ws, a_, 10);
  ASSERT_TRUE(service_->StartDocProcessing(ctx_, doc, {}));
  std::string task = Task(doc, a_, "chunking", "pending");
  bool stopped = false;
  // Registers the stage as running, with a callback that stands in for stopping it. The cancel has
  // to reach this callback through the shared registry, or the stage would work on after its task
  // had ended.
  ASSERT_TRUE(running_->Begin(task, [&] { stopped = true; }));
  const std::string start_id = ids::GenerateTaskID(doc, "content_extraction");

  auto cancelled = service_->CancelDocProcessing(ctx_, doc, start_id);
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(cancelled->status, "failed");
  EXPECT_EQ(cancelled->stage, "chunking");
  EXPECT_EQ(cancelled->message, "Processing cancelled");
  EXPECT_TRUE(cancelled->completed_at);
  // The cancel has to end both records. A document still at "processing" would refuse a new start,
  // and an unfinished task could be picked up again.
  EXPECT_EQ(t_.Get("vq_document_processing_tasks", task).GetString("global_state"), "failed");
  auto record = t_.Get("vq_documents", doc);
  EXPECT_EQ(record.GetString("status"), "failed");
  EXPECT_EQ(record.GetString("processing_error_kind"), "cancelled");
  EXPECT_EQ(record.GetString("processing_error"), cancelled->error);
  EXPECT_FALSE(cancelled->error.empty());

  // Ended: refused, and a later poller would not begin it either.
  auto again = service_->CancelDocProcessing(ctx_, doc, task);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrProcessingEnded()));
  // After the cancel the registry refuses this task, which closes the gap in which a poller has
  // already chosen it but not yet begun.
  EXPECT_FALSE(running_->Begin(task, [] {}));
  std::string done_doc = UploadedDoc(ws, a_, 10);
  std::string done = Task(done_doc, a_, "embedding_generation", "completed");
  SetStatus(done_doc, "processed");
  EXPECT_TRUE(
      base::Is(service_->CancelDocProcessing(ctx_, done_doc, done).error(), ErrProcessingEnded()));
  // The refusal must come before any write, or a late cancel would turn a finished document into a
  // failed one.
  EXPECT_EQ(Status(done_doc), "processed");

  // Processing again clears the reason of the cancelled run.
  ASSERT_TRUE(service_->StartDocProcessing(ctx_, doc, {}));
  EXPECT_EQ(t_.Get("vq_documents", doc).GetString("processing_error"), "");
  EXPECT_EQ(t_.Get("vq_documents", doc).GetString("processing_error_kind"), "");
}

TEST_F(ServiceTest, TheStarterAdapterKeepsProcessOptionsAndErrorIdentity) {
  DocumentProcessingStarterAdapter adapter(service_);
  std::string doc = Doc(Ws("w", a_), a_);
  auto r = adapter.StartDocProcessing(ctx_, doc, {.force_reprocess = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->document_id, doc);
  auto again = adapter.StartDocProcessing(ctx_, doc, {});
  ASSERT_FALSE(again);
  // Checks the identity of the error and not just its text, since callers behind the adapter
  // recognise this case with base::Is.
  EXPECT_TRUE(base::Is(again.error(), ErrDocAlreadyProcessing()));
  EXPECT_EQ(again.error().Text(), document::kAlreadyProcessingMessage);
}

// ---- Reprocess

// Every document of the workspace still pending or processing holds the operation open: one
// that could not be queued because it was busy, and one uploaded after the reprocess began.
TEST_F(ServiceTest, AReprocessCompletesWhenNoDocumentOfTheWorkspaceIsLeftToProcess) {
  std::string ws = Ws("w", a_);
  std::string d1 = Doc(ws, a_, "processed");
  std::string d2 = Doc(ws, a_, "failed");
  std::string busy = Doc(ws, a_, "processing");  // cannot be queued: skipped
  ASSERT_TRUE(service_->ReprocessDocuments(ctx_, ws, false));
  auto status = service_->GetReprocessStatus(ctx_, ws);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->status, "in_progress");
  EXPECT_EQ((*status)->documents_count, 3);
  // All three documents are counted, but the busy one gets no task, so the queued count is 2 at
  // first.
  EXPECT_EQ((*status)->queued_count, 2);
  EXPECT_THAT(tasks_->Calls(), UnorderedElementsAre(d1 + "@" + a_, d2 + "@" + a_));
  // A second reprocess while one runs is refused.
  EXPECT_TRUE(
      base::Is(service_->ReprocessDocuments(ctx_, ws, false).error(), ErrReprocessInProgress()));

  std::string late = Doc(ws, a_, "pending");
  SetStatus(d1, "processed");
  SetStatus(d2, "failed");
  // The tests run the tracker's check by hand, so the status changes at known points. At this one
  // d1 and d2 have ended, a failure counting as an end, while busy and late still hold the
  // operation open.
  tracker_->RunCycle(ctx_);
  EXPECT_EQ((*service_->GetReprocessStatus(ctx_, ws))->status, "in_progress");
  SetStatus(busy, "processed");
  tracker_->RunCycle(ctx_);
  EXPECT_EQ((*service_->GetReprocessStatus(ctx_, ws))->status, "in_progress");
  SetStatus(late, "processed");
  tracker_->RunCycle(ctx_);
  auto done = *service_->GetReprocessStatus(ctx_, ws);
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(done->documents_count, 3);
  // At completion the queued count reads 3, the same as the documents count, although two tasks
  // were created. The late upload delayed the end but is not added to either number.
  EXPECT_EQ(done->queued_count, 3);
  EXPECT_TRUE(done->completed_at);
  // Finished: the next reprocess may start.
  EXPECT_TRUE(service_->ReprocessDocuments(ctx_, ws, false));
}

// A reprocess whose documents move on slowly outlives the stall limit; once nothing has moved
// for the limit it fails and a new one may start.
TEST_F(ServiceTest, AReprocessFailsOnlyWhenItsDocumentsStopMovingOn) {
  std::string ws = Ws("w", a_);
  std::string d1 = Doc(ws, a_, "processed");
  std::string d2 = Doc(ws, a_, "processed");
  ASSERT_TRUE(service_->ReprocessDocuments(ctx_, ws, false));
  // The task creator is a fake, so the test writes the task rows itself. The second one never
  // moves: progress in one document is enough to keep the whole operation alive.
  std::string t1 = Task(d1, a_, "content_extraction", "pending");
  Task(d2, a_, "content_extraction", "pending");
  const std::string stages[] = {"chunking", "embedding_generation", "chunking"};
  // The three moves end at 30 hours, well past the limit of 12 in total, but no gap between them
  // is longer than 10. A limit measured from the start would fail in the second round.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(std::chrono::hours(10));
    // One task moves on every ten hours.
    auto st = t_.store().Exec(
        "UPDATE vq_document_processing_tasks SET stage = {:s}, updated = {:u} WHERE id = {:id}",
        {{"s", stages[i]}, {"u", base::FormatTimestamp(clock_.Now())}, {"id", t1}});
    ASSERT_TRUE(st) << st.error().Text();
    tracker_->RunCycle(ctx_);
    EXPECT_EQ((*service_->GetReprocessStatus(ctx_, ws))->status, "in_progress") << i;
  }
  // The last move was at 30 hours, so one second more than 12 hours without any change puts the
  // operation over the limit.
  clock_.Advance(std::chrono::hours(12) + std::chrono::seconds(1));
  tracker_->RunCycle(ctx_);
  auto stalled = *service_->GetReprocessStatus(ctx_, ws);
  EXPECT_EQ(stalled->status, "failed");
  EXPECT_EQ(stalled->error, "no document of the reprocess has moved on for 12 hours");
}

TEST_F(ServiceTest, AnEmptyWorkspaceCompletesAtTheNextCheck) {
  std::string ws = Ws("empty", a_);
  // Before any reprocess the query succeeds with an empty answer, which is different from an
  // error.
  EXPECT_FALSE(*service_->GetReprocessStatus(ctx_, ws));
  ASSERT_TRUE(service_->ReprocessDocuments(ctx_, ws, false));
  // With nothing to queue the operation is still opened as running. It is the tracker's check that
  // completes it, not the call that started it.
  EXPECT_EQ((*service_->GetReprocessStatus(ctx_, ws))->status, "in_progress");
  tracker_->RunCycle(ctx_);
  auto done = *service_->GetReprocessStatus(ctx_, ws);
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(done->documents_count, 0);
}

TEST_F(ServiceTest, AProgressCheckWaitsUntilTheQueueingHasFinished) {
  // An operation whose documents are still being queued has an empty list of queued documents,
  // which must not read as "all done".
  std::string ws = Ws("w", a_);
  Doc(ws, a_, "processed");
  // Opens the operation directly and stops there, which reproduces the moment between opening and
  // the end of queueing. The document is already "processed", so no unfinished document could be
  // what holds the operation open.
  ASSERT_TRUE(tracker_->StartOperation(ws));
  tracker_->RunCycle(ctx_);
  EXPECT_EQ((*service_->GetReprocessStatus(ctx_, ws))->status, "in_progress");
}

TEST_F(ServiceTest, RecreatingTheIndexDeletesTheWorkspaceVectorsFirst) {
  std::string ws = Ws("w", a_);
  Doc(ws, a_, "processed");
  ASSERT_TRUE(service_->ReprocessDocuments(ctx_, ws, true));
  // The filter names both the account and the workspace, so vectors of other workspaces in the
  // same account are not touched.
  EXPECT_THAT(vectors_->Deletes(), ElementsAre(a_ + ":chunk:ws_id=" + ws));
  EXPECT_EQ(tasks_->Calls().size(), 1u);
}

TEST_F(ServiceTest, ACancelledReprocessFailsItsOperation) {
  std::string ws = Ws("w", a_);
  Doc(ws, a_, "processed");
  // Only the derived context is cancelled. ctx_ stays usable, which the status query below depends
  // on.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  auto r = service_->ReprocessDocuments(ctx, ws, false);
  ASSERT_FALSE(r);
  // An operation left "in_progress" would block the next reprocess of this workspace, so the early
  // exit has to close it as failed.
  EXPECT_EQ((*service_->GetReprocessStatus(ctx_, ws))->status, "failed");
  EXPECT_TRUE(tasks_->Calls().empty());
}

// ---- Metadata

TEST_F(ServiceTest, MetadataOperationsCheckTheCallersAccountFirst) {
  std::string ws = Ws("w", a_);
  CallerInfo a{a_, "user_a", false};
  CallerInfo b{b_, "user_b", false};
  ASSERT_TRUE(service_->UpsertWorkspaceMetadata(ctx_, &a, ws, "color", "blue", "string"));
  auto got = service_->GetWorkspaceMetadata(ctx_, &a, ws, "color");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, "blue");
  EXPECT_EQ(service_->ListWorkspaceMetadata(ctx_, &a, ws, {"col", 0})->size(), 1u);

  auto foreign = service_->GetWorkspaceMetadata(ctx_, &b, ws, "color");
  EXPECT_EQ(Code(foreign), "workspace_not_found");
  // The error's text puts the code before the message, while the AppError's message field holds
  // the message alone.
  EXPECT_EQ(foreign.error().Text(), "workspace_not_found: workspace not found: " + ws);
  EXPECT_EQ(Code(service_->DeleteWorkspaceMetadata(ctx_, &b, ws, "color")), "workspace_not_found");
  EXPECT_EQ(service_->GetWorkspaceMetadata(ctx_, nullptr, ws, "color").error().Text(),
            "account ID is required");
  // The value type is checked before access.
  auto no_type = service_->UpsertWorkspaceMetadata(ctx_, &b, ws, "k", "v", "");
  ASSERT_FALSE(no_type);
  EXPECT_EQ(base::As<errors::AppError>(no_type.error())->message,
            "metadata value_type is required");

  ASSERT_TRUE(service_->DeleteWorkspaceMetadata(ctx_, &a, ws, "color"));
  // Unlike creation, deletion is not idempotent: a second delete of the same key is an error that
  // names the workspace and the key.
  auto gone = service_->DeleteWorkspaceMetadata(ctx_, &a, ws, "color");
  ASSERT_FALSE(gone);
  EXPECT_EQ(base::As<errors::AppError>(gone.error())->code, "workspace_metadata_not_found");
  EXPECT_EQ(base::As<errors::AppError>(gone.error())->message,
            "workspace metadata not found: workspace=" + ws + " key=color");
}

}  // namespace
}  // namespace tallowfen::workspace
