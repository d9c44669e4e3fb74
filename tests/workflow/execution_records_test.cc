// Execution and step records: what the repositories store for absent values and read back, the
// fields updates clear, the list caps, and the conditional update that keeps a newer state.
#include <gtest/gtest.h>

#include <chrono>

#include "base/strings.h"
#include "workflow/engine_fixture.h"

namespace tallowfen::workflow {
namespace {

using nlohmann::json;
using testing::Definition;
using testing::Engine;

// Checks how execution and step records survive the trip through their repositories and the store
// beneath. The fixture stores one workflow definition before each test, and its helpers create
// minimal executions and steps, so a test starts from rows with ids, then writes, reads back and
// compares. Some checks read the raw row from the database instead of going through a repository,
// which separates what is stored from what the reader makes of it. The last test only formats a
// record held in memory.
base::Context RecordsBg() { return base::Context::Background(); }

class RecordsTest : public ::testing::Test {
 protected:
  // NewExecution writes def_ as the workflow_id, so the definition has to be stored before that
  // helper runs.
  void SetUp() override {
    def_ = engine_.Put("Records",
                       Definition("  - {name: ok, kind: human_approval, on_error: fail}\n"));
  }
  // Create fills in the id on the record it is given, so the local is returned after the call. The
  // check is an EXPECT because gtest's ASSERT macros need a function returning void; a failed
  // Create is reported and the test goes on.
  WorkflowExecution NewExecution() {
    WorkflowExecution e;
    e.workflow_id = def_;
    e.state = std::string(kStatePreparing);
    EXPECT_TRUE(engine_.executions->Create(RecordsBg(), e));
    return e;
  }
  WorkflowExecutionStep NewStep(const std::string& execution, const std::string& name) {
    WorkflowExecutionStep s;
    s.workflow_execution_id = execution;
    s.step_name = name;
    s.state = std::string(kStatePending);
    EXPECT_TRUE(engine_.steps->Create(RecordsBg(), s));
    return s;
  }

  // Declared before engine_, which is constructed from it; members are built in this order and
  // destroyed in reverse.
  tallowfen::testing::MigratedApp db_;
  Engine engine_{db_};
  std::string def_;
};

// Stored empties do not all read back alike: "{}" in inputs and outputs becomes an empty object,
// while "{}" in metadata becomes null.
TEST_F(RecordsTest, AbsentValuesAreStoredEmptyAndReadBackAbsent) {
  WorkflowExecution e = NewExecution();
  ASSERT_EQ(e.id.size(), 15u);
  auto raw = db_.Get("wf_workflow_executions", e.id);
  EXPECT_EQ(raw.GetJsonRaw("inputs"), "{}");
  EXPECT_EQ(raw.GetJsonRaw("outputs"), "{}");
  EXPECT_EQ(raw.GetJsonRaw("metadata"), "{}");
  EXPECT_EQ(raw.GetJsonRaw("step_execution_order"), "[]");
  EXPECT_EQ(raw.GetString("error_message"), "");
  auto back = engine_.Get(e.id);
  EXPECT_EQ(back.inputs, json::object());
  EXPECT_EQ(back.outputs, json::object());
  EXPECT_TRUE(back.step_execution_order.empty());
  EXPECT_TRUE(back.metadata.is_null());
  EXPECT_FALSE(back.started_at);

  WorkflowExecutionStep s = NewStep(e.id, "a");
  auto raw_step = db_.Get("wf_workflow_execution_steps", s.id);
  // A step without outputs is stored as JSON null, where an execution without outputs is stored as
  // "{}".
  EXPECT_EQ(raw_step.GetJsonRaw("outputs"), "null");
  EXPECT_EQ(raw_step.GetString("started_at"), "");
  auto step = engine_.steps->GetByID(RecordsBg(), s.id);
  ASSERT_TRUE(step);
  EXPECT_TRUE(step->outputs.is_null());
  EXPECT_FALSE(step->started_at);
}

// Each record is first stored with the fields filled, since clearing a field that was never set
// would prove nothing. The update then has to overwrite them with empties instead of skipping what
// the value lacks.
TEST_F(RecordsTest, UpdatesClearWhatTheValueLacks) {
  WorkflowExecution parent = NewExecution();
  WorkflowExecution e;
  e.workflow_id = def_;
  e.state = std::string(kStateRunning);
  e.error_message = "boom";
  e.parent_execution_id = parent.id;
  e.started_at = std::chrono::system_clock::now();
  ASSERT_TRUE(engine_.executions->Create(RecordsBg(), e));
  e.error_message.clear();
  e.parent_execution_id.clear();
  e.started_at.reset();
  ASSERT_TRUE(engine_.executions->Update(RecordsBg(), e));
  auto back = engine_.Get(e.id);
  EXPECT_EQ(back.error_message, "");
  EXPECT_EQ(back.parent_execution_id, "");
  EXPECT_FALSE(back.started_at);
  // A field the value still holds must come through the same write unchanged.
  EXPECT_EQ(back.workflow_id, def_);

  WorkflowExecutionStep s = NewStep(e.id, "a");
  s.state = std::string(kStateSuccess);
  s.started_at = s.completed_at = std::chrono::system_clock::now();
  ASSERT_TRUE(engine_.steps->Update(RecordsBg(), s));
  s.state = std::string(kStatePending);
  s.started_at.reset();
  s.completed_at.reset();
  ASSERT_TRUE(engine_.steps->Update(RecordsBg(), s));
  auto step = engine_.steps->GetByID(RecordsBg(), s.id);
  ASSERT_TRUE(step);
  EXPECT_FALSE(step->started_at);
  EXPECT_FALSE(step->completed_at);
}

// The states passed to UpdateIf are compared with the stored state, not with the state in the
// value being written. Here the cancel finds "pending" and wins; the late success finds
// "cancelled", which is not in its list, and changes nothing.
TEST_F(RecordsTest, ConditionalUpdateKeepsTheNewerState) {
  WorkflowExecution e = NewExecution();
  WorkflowExecutionStep s = NewStep(e.id, "a");
  WorkflowExecutionStep cancel = s;
  cancel.state = std::string(kStateCancelled);
  ASSERT_TRUE(engine_.steps->UpdateIf(RecordsBg(), cancel, {kStatePending}));
  WorkflowExecutionStep late = s;  // a writer that still believes the step pending
  late.state = std::string(kStateSuccess);
  auto st = engine_.steps->UpdateIf(RecordsBg(), late, {kStatePending, kStateRunning});
  ASSERT_FALSE(st);
  ASSERT_TRUE(IsStateConflict(st.error()));
  // The error carries the state found in the store, so a losing writer can learn what beat it.
  EXPECT_EQ(base::As<StateConflictError>(st.error())->current, "cancelled");
  EXPECT_EQ(engine_.steps->GetByID(RecordsBg(), s.id)->state, "cancelled");

  WorkflowExecution running = e;
  running.state = std::string(kStateRunning);
  // The row is still "preparing", so expecting "running" fails even though the value itself says
  // "running".
  EXPECT_FALSE(engine_.executions->UpdateIf(RecordsBg(), running, {kStateRunning}));
  EXPECT_TRUE(engine_.executions->UpdateIf(RecordsBg(), running, {kStatePreparing}));
  EXPECT_EQ(engine_.Get(e.id).state, "running");
  // A value outside the select is refused by the store.
  running.state = "bogus";
  EXPECT_FALSE(engine_.executions->Update(RecordsBg(), running));
}

// A message longer than the record's text field keeps its beginning and its end, cut on
// code points; a repository write cuts whatever it is given, so no write is refused for it.
TEST_F(RecordsTest, LongMessagesAreCutToFitOnCodePoints) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  const std::string euros = "\u20ac\u20ac\u20ac\u20ac\u20ac";  // 15 bytes
  // The marker " ... " takes 5 of 15 bytes and leaves 5 a side. A euro sign is 3 bytes and a
  // second would need 6, so that result is 11 bytes, under the limit. A limit of 4 has no room for
  // the marker, so only the beginning is kept.
  const Case cases[] = {
      {"short", 10, "short"},
      {"abcdefghijklmnopqrstuvwxyz", 15, "abcde ... vwxyz"},
      {euros + "x" + euros, 15, "\u20ac ... \u20ac"},  // 5 bytes a side: one euro each
      {"abcdefgh", 4, "abcd"},
  };
  for (const Case& c : cases) {
    std::string got = FitText(c.text, c.max);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_LE(got.size(), c.max);
    EXPECT_TRUE(base::ValidUtf8(got));
  }

  WorkflowExecution e = NewExecution();
  WorkflowExecutionStep s = NewStep(e.id, "a");
  std::string joined;
  // Ten entries of 211 bytes and thirty of 212 make 8470 bytes, all ASCII.
  for (int i = 0; i < 40; ++i) joined += fmt::format("index {}: {}; ", i, std::string(200, 'y'));
  e.error_message = joined;
  s.error_message = joined;
  ASSERT_TRUE(engine_.executions->Update(RecordsBg(), e));
  ASSERT_TRUE(engine_.steps->Update(RecordsBg(), s));
  for (const std::string& stored : {engine_.Get(e.id).error_message,
                                    engine_.steps->GetByID(RecordsBg(), s.id)->error_message}) {
    EXPECT_LE(stored.size(), kMaxRecordTextBytes);
    // The lower bound shows that the cut uses the space available; splitting it into two equal
    // halves can leave a byte over.
    EXPECT_GE(stored.size(), kMaxRecordTextBytes - 2);
    EXPECT_TRUE(stored.starts_with("index 0: ")) << stored.substr(0, 20);
    EXPECT_TRUE(stored.ends_with("yyy; "));
  }

  // JSON is measured as the store measures it: escaped.
  EXPECT_TRUE(FitsJsonField(json(std::string(kMaxRecordJsonBytes - 2, 'x'))));
  EXPECT_FALSE(FitsJsonField(json(std::string(kMaxRecordJsonBytes - 1, 'x'))));
  EXPECT_FALSE(FitsJsonField(json(std::string(kMaxRecordJsonBytes / 6 + 1, '\x01'))));
  EXPECT_TRUE(FitsJsonField(json()));
}

TEST_F(RecordsTest, ListsAreCappedNewestFirstAndEmptyArgumentsAskNothing) {
  WorkflowExecution e = NewExecution();
  for (int i = 0; i < 120; ++i) NewStep(e.id, fmt::format("s{:03d}", i));
  auto list = engine_.steps->ListByExecution(RecordsBg(), e.id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ(list->front().step_name, "s119");
  // Of s000 to s119 the newest 100 are kept, so the last one listed is s020 and the oldest twenty
  // are dropped.
  EXPECT_EQ(list->back().step_name, "s020");

  // A repository without a store fails any query; these return before asking.
  StoreExecutionRepository no_store([]() -> framework::store::Store* { return nullptr; });
  auto none = no_store.ListByWorkflowAndStates(RecordsBg(), def_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto zero = no_store.ListRecentByWorkflow(RecordsBg(), def_, 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());
  auto blank = no_store.ListByParentExecutionID(RecordsBg(), "  ");
  ASSERT_TRUE(blank);
  // The counterpart to the three calls above: a real query does fail on this repository, so their
  // success means the store was not asked.
  EXPECT_FALSE(no_store.ListByState(RecordsBg(), "running"));

  auto missing = engine_.executions->GetByID(RecordsBg(), "nosuchrecord123");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("workflow execution repository: "));
}

// Absent outputs, metadata, error message and completion time leave no key, but inputs is written
// as null and an unset updated_at as the epoch. The half second prints as ".5", without trailing
// zeros.
TEST_F(RecordsTest, JsonFormLeavesOutEmptyKeysAndWritesRfc3339) {
  WorkflowExecution e;
  e.id = "abcdefghij12345";
  e.workflow_id = "wf0000000000001";
  e.state = "running";
  e.started_at = base::Time(std::chrono::seconds(1'700'000'000)) + std::chrono::milliseconds(500);
  e.created_at = base::Time(std::chrono::seconds(1'700'000'000));
  // An ordered_json keeps insertion order, which lets the whole dump be compared as one string.
  nlohmann::ordered_json j = e.ToJson();
  EXPECT_EQ(j.dump(),
            R"({"id":"abcdefghij12345","workflow_id":"wf0000000000001","state":"running",)"
            R"("inputs":null,"started_at":"2023-11-14T22:13:20.5Z",)"
            R"("created_at":"2023-11-14T22:13:20Z","updated_at":"1970-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace tallowfen::workflow
