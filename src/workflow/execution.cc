/*
 * Keeps workflow executions and their steps as store records and answers the queries made about
 * them. Each repository call fetches the store from its source, then converts between struct and
 * record with a pair of functions per type: one fills a record, the other reads it back and fails
 * on malformed fields. Updates load, optionally compare the stored state, fill and save inside one
 * transaction, which makes the conditional update a compare-and-set. List calls share one bounded
 * query runner, and the counting queries stop at a cap given by the caller.
 */
#include "workflow/execution.h"

#include <algorithm>
#include <chrono>

#include <date/date.h>
#include <fmt/format.h>

#include "base/strings.h"
#include "framework/store/record.h"
#include "framework/store/store.h"

namespace tallowfen::workflow {
namespace {

namespace store = framework::store;

constexpr std::string_view kExecPrefix = "workflow execution repository";
constexpr std::string_view kStepPrefix = "workflow execution step repository";
// The rowid settles the order of records created at the same instant, so the result is stable.
constexpr std::string_view kNewestFirst = "t.created DESC, t.rowid DESC";

// Called at the start of each operation instead of once, so a store that is not open yet or no
// longer open gives an error with the repository's prefix. The pointer is used for that one
// operation and not kept.
base::Result<store::Store*> OpenStore(const framework::store::StoreSource& source,
                                      std::string_view prefix) {
  store::Store* s = source ? source() : nullptr;
  if (s == nullptr) return base::Fail(fmt::format("{}: record store is not open", prefix));
  return s;
}

// ---- Field conversions

void SetJsonField(store::Record& r, std::string_view field, const Value& value,
                  bool absent_as_object) {
  // Decides how an absent value is stored: executions ask for an empty object, steps for null.
  if (value.is_null()) {
    r.Set(field, absent_as_object ? Value::object() : Value());
    return;
  }
  r.Set(field, value);
}

// An absent time clears the field, so an update can remove a time that was stored before.
void SetTime(store::Record& r, std::string_view field, const std::optional<base::Time>& t) {
  if (t) {
    r.SetDateTime(field, *t);
  } else {
    r.Clear(field);
  }
}

// An object field: null for an empty or null value; an error for anything but an object.
base::Result<Value> ObjectField(const store::Record& r, std::string_view field) {
  const Value& v = r.Get(field);
  if (v.is_null()) return Value();
  // An empty string is read as an unset field, not as malformed JSON.
  if (v.is_string() && v.get_ref<const std::string&>().empty()) return Value();
  if (!v.is_object()) {
    return base::Fail(fmt::format("failed to unmarshal {} field: expected a JSON object, got {}",
                                  field, v.type_name()));
  }
  return v;
}

// Separates three cases: empty text means no time, unreadable text is an error that quotes it, and
// a readable date gives the time.
base::Result<std::optional<base::Time>> TimeField(const store::Record& r, std::string_view field) {
  std::string text = r.GetString(field);
  if (text.empty()) return std::optional<base::Time>();
  auto t = r.GetDateTime(field);
  if (!t) return base::Fail(fmt::format("failed to parse {} field: invalid date {}", field, text));
  // A time of exactly zero since the clock's epoch also counts as not set.
  if (t->time_since_epoch().count() == 0) return std::optional<base::Time>();
  return t;
}

// Reads a whole execution or none: the first malformed field ends the conversion with an error, so
// callers never see a half-filled struct.
base::Result<WorkflowExecution> ToExecution(const store::Record& r) {
  WorkflowExecution e;
  auto inputs = ObjectField(r, "inputs");
  if (!inputs) return base::Fail(inputs.error());
  e.inputs = std::move(*inputs);
  auto outputs = ObjectField(r, "outputs");
  if (!outputs) return base::Fail(outputs.error());
  e.outputs = std::move(*outputs);
  // Accepts a list of strings, and null or empty text as an empty list. Any other value, or a
  // single entry that is not a string, fails the record.
  const Value& order = r.Get("step_execution_order");
  if (order.is_array()) {
    for (const Value& name : order) {
      if (!name.is_string()) {
        return base::Fail(
            "failed to unmarshal step_execution_order field: expected a list of "
            "strings");
      }
      e.step_execution_order.push_back(name.get<std::string>());
    }
  } else if (!order.is_null() &&
             !(order.is_string() && order.get_ref<const std::string&>().empty())) {
    return base::Fail("failed to unmarshal step_execution_order field: expected a list of strings");
  }
  auto started = TimeField(r, "started_at");
  if (!started) return base::Fail(started.error());
  e.started_at = *started;
  auto completed = TimeField(r, "completed_at");
  if (!completed) return base::Fail(completed.error());
  e.completed_at = *completed;
  // Unlike started_at and completed_at, a missing or unreadable created or updated date falls back
  // to the zero time instead of failing the record.
  e.created_at = r.GetDateTime("created").value_or(base::Time{});
  e.updated_at = r.GetDateTime("updated").value_or(base::Time{});
  auto metadata = ObjectField(r, "metadata");
  if (!metadata) return base::Fail(metadata.error());
  // FillExecution stores missing metadata as an empty object, so an empty object is read back as
  // no metadata.
  if (metadata->is_object() && !metadata->empty()) e.metadata = std::move(*metadata);
  e.id = r.Id();
  e.workflow_id = r.GetString("workflow_definition");
  e.parent_execution_id = r.GetString("parent_execution_id");
  e.parent_step_id = r.GetString("parent_step_id");
  e.state = r.GetString("state");
  e.error_message = r.GetString("error_message");
  return e;
}

// Follows the same all-or-nothing rule as ToExecution. The step's name is kept in the
// step_definition field and its execution's id in workflow_execution.
base::Result<WorkflowExecutionStep> ToStep(const store::Record& r) {
  WorkflowExecutionStep s;
  auto inputs = ObjectField(r, "inputs");
  if (!inputs) return base::Fail(inputs.error());
  s.inputs = std::move(*inputs);
  auto outputs = ObjectField(r, "outputs");
  if (!outputs) return base::Fail(outputs.error());
  s.outputs = std::move(*outputs);
  auto started = TimeField(r, "started_at");
  if (!started) return base::Fail(started.error());
  s.started_at = *started;
  auto completed = TimeField(r, "completed_at");
  if (!completed) return base::Fail(completed.error());
  s.completed_at = *completed;
  s.created_at = r.GetDateTime("created").value_or(base::Time{});
  s.updated_at = r.GetDateTime("updated").value_or(base::Time{});
  s.id = r.Id();
  s.workflow_execution_id = r.GetString("workflow_execution");
  s.step_name = r.GetString("step_definition");
  s.state = r.GetString("state");
  s.error_message = r.GetString("error_message");
  s.attempt_count = r.GetInt("attempt_count");
  return s;
}

// The fields Update overwrites.
void FillExecution(store::Record& r, const WorkflowExecution& e, bool create) {
  // The link to the workflow definition is not among these fields: only Create sets it, so an
  // update cannot move an execution to another workflow.
  r.Set("state", e.state);
  SetJsonField(r, "inputs", e.inputs, true);
  SetJsonField(r, "outputs", e.outputs, true);
  r.Set("step_execution_order", Value(e.step_execution_order));
  // Metadata that is not an object is treated as absent and stored as an empty object.
  SetJsonField(r, "metadata", e.metadata.is_object() ? e.metadata : Value(), true);
  // On create, an empty value leaves the new record's field alone. On update it has to be written,
  // or an old error message would survive a retry that cleared it. The optional fields below
  // follow the same rule.
  if (!create || !e.error_message.empty()) r.Set("error_message", FitText(e.error_message));
  if (!create || e.started_at) SetTime(r, "started_at", e.started_at);
  if (!create || e.completed_at) SetTime(r, "completed_at", e.completed_at);
  if (!create || !e.parent_execution_id.empty())
    r.Set("parent_execution_id", e.parent_execution_id);
  if (!create || !e.parent_step_id.empty()) r.Set("parent_step_id", e.parent_step_id);
}

// Leaves out the owning execution and the step name, which only Create sets. Absent inputs and
// outputs are stored as null here, not as an empty object as for executions.
void FillStep(store::Record& r, const WorkflowExecutionStep& s, bool create) {
  r.Set("state", s.state);
  SetJsonField(r, "inputs", s.inputs, false);
  SetJsonField(r, "outputs", s.outputs, false);
  // Shortened in the record only; the caller's struct keeps the full text.
  r.Set("error_message", FitText(s.error_message));
  r.Set("attempt_count", s.attempt_count);
  if (!create || s.started_at) SetTime(r, "started_at", s.started_at);
  if (!create || s.completed_at) SetTime(r, "completed_at", s.completed_at);
}

// An empty set matches no state.
bool InStates(std::string_view state, StateSet expected) {
  return std::find(expected.begin(), expected.end(), state) != expected.end();
}

// Loads `id`, checks its state against `expected` (when any) and saves it filled by `fill`, in
// one transaction.
template <class Fill>
base::Status SaveExisting(store::Store& s, std::string_view collection, std::string_view prefix,
                          std::string_view id, StateSet expected, bool check, Fill fill) {
  // Reading, checking and saving all go through the transaction's own handle, so the state that
  // was checked is still the stored one when the new values are saved.
  return s.RunInTransaction([&](store::Store& tx) -> base::Status {
    auto r = tx.FindRecordById(collection, id);
    // A missing record is an error; an update never creates one.
    if (!r) return base::Fail(base::Wrap(prefix, r.error()));
    // The flag, not the size of the set, decides whether to check. A conditional update with an
    // empty set therefore conflicts with every state, while a plain update passes an empty set and
    // skips the check.
    if (check) {
      std::string current = r->GetString("state");
      if (!InStates(current, expected)) {
        // The conflict carries the state found and the states allowed, so the caller can tell what
        // the record had become.
        StateConflictError conflict{std::string(id), current, {}};
        for (std::string_view e : expected) conflict.expected.emplace_back(e);
        return base::Fail(ToError(std::move(conflict)));
      }
    }
    // Fill works on the record just loaded, so fields it does not touch keep their stored values.
    fill(*r);
    return tx.Save(*r);
  });
}

// Runs a prepared query with an order and a limit, and converts each record. Matches beyond the
// limit are cut off without notice, and one record that cannot be converted fails the whole list.
// Only store errors get the prefix; conversion errors are returned as they are.
template <class T, class Convert>
base::Result<std::vector<T>> RunList(store::RecordQueryBuilder query, std::string_view prefix,
                                     int64_t limit, Convert convert,
                                     std::string_view order = kNewestFirst) {
  auto records = query.OrderBy(std::string(order)).Limit(limit).Offset(0).All();
  if (!records) return base::Fail(base::Wrap(prefix, records.error()));
  std::vector<T> out;
  out.reserve(records->size());
  for (const auto& r : *records) {
    auto v = convert(r);
    if (!v) return base::Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

// Lists the final states; any other text, including an empty or unknown state, counts as not
// ended.
bool IsEndedExecutionState(std::string_view state) {
  return state == kStateSuccess || state == kStateFailed || state == kStateCancelled ||
         state == kStateSkipped;
}

// Null always fits, and a value of exactly the limit still does. The size comes from the store's
// own measure.
bool FitsJsonField(const Value& value) {
  return value.is_null() || store::JsonFieldSize(value) <= kMaxRecordJsonBytes;
}

// Shortens text by cutting out its middle, so both the start and the end of a long message
// survive. Text within the limit is returned unchanged.
std::string FitText(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  constexpr std::string_view kGap = " ... ";
  // With no room for anything beside the gap, only a prefix is kept.
  if (max_bytes <= kGap.size()) return std::string(base::ValidPrefix(text, max_bytes));
  // The rest is split evenly and an odd byte is dropped. With a limit of 20 and 100 bytes of
  // ASCII, half is 7, the tail starts at byte 93 and the result has 7 + 5 + 7 = 19 bytes.
  size_t half = (max_bytes - kGap.size()) / 2;
  std::string_view head = base::ValidPrefix(text, half);
  // Cannot underflow or overlap the head, since the text is longer than two halves and the gap.
  // The loop then skips UTF-8 continuation bytes so that the tail starts on a whole character,
  // which can only make it shorter.
  size_t from = text.size() - half;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  std::string out(head);
  out += kGap;
  out += text.substr(from);
  return out;
}

std::string StateConflictError::Text() const {
  return fmt::format("workflow record {} is {}, not {}", id, current, base::Join(expected, " or "));
}

bool IsStateConflict(const base::Error& err) {
  return base::As<StateConflictError>(err) != nullptr;
}

// Writes UTC with as many fraction digits as needed, up to nine, and none for a whole second.
std::string FormatRFC3339Nano(base::Time t) {
  auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  // Rounds down instead of toward zero, so the fraction is not negative for times before 1970
  // either.
  auto secs = date::floor<std::chrono::seconds>(ns);
  int64_t frac = (ns - secs).count();
  std::string out = date::format("%Y-%m-%dT%H:%M:%S", secs);
  if (frac > 0) {
    // Zero padding keeps each digit in its place before trailing zeros go: 5 ms is 5000000 ns,
    // padded to "005000000" and trimmed to ".005". Without the padding it would read as ".5".
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

// The ordered type keeps the keys in the order they are assigned here. Most empty optional fields
// are left out.
nlohmann::ordered_json WorkflowExecution::ToJson() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["workflow_id"] = workflow_id;
  if (!parent_execution_id.empty()) j["parent_execution_id"] = parent_execution_id;
  if (!parent_step_id.empty()) j["parent_step_id"] = parent_step_id;
  if (metadata.is_object() && !metadata.empty()) j["metadata"] = metadata;
  j["state"] = state;
  // Always present, and null when the inputs are not an object, whereas empty outputs and metadata
  // are dropped.
  j["inputs"] = inputs.is_object() ? nlohmann::ordered_json(inputs) : nlohmann::ordered_json();
  if (outputs.is_object() && !outputs.empty()) j["outputs"] = outputs;
  if (!step_execution_order.empty()) j["step_execution_order"] = step_execution_order;
  if (!error_message.empty()) j["error_message"] = error_message;
  if (started_at) j["started_at"] = FormatRFC3339Nano(*started_at);
  if (completed_at) j["completed_at"] = FormatRFC3339Nano(*completed_at);
  // Written even for the zero time, so readers can rely on both keys.
  j["created_at"] = FormatRFC3339Nano(created_at);
  j["updated_at"] = FormatRFC3339Nano(updated_at);
  return j;
}

// ---- Executions

base::Result<std::shared_ptr<StoreExecutionRepository>> NewWorkflowExecutionRepository(
    framework::store::StoreSource store) {
  // Rejects only an empty source. A source that yields no store is accepted here and reported by
  // each later call.
  if (!store) return base::Fail("workflow execution repository: app is required");
  return std::make_shared<StoreExecutionRepository>(std::move(store));
}

// Saves a new execution and writes the id and both timestamps back into the argument. This happens
// only after a successful save, so a failed call leaves the argument as it was.
base::Status StoreExecutionRepository::Create(const base::Context&, WorkflowExecution& e) {
  auto s = OpenStore(store_, kExecPrefix);
  if (!s) return base::Fail(s.error());
  auto r = (*s)->NewRecord(kExecutionsCollection);
  if (!r) return base::Fail(base::Wrap(kExecPrefix, r.error()));
  // An id chosen by the caller is kept; otherwise the one the record ends up with is read back
  // below.
  if (!e.id.empty()) r->SetId(e.id);
  r->Set("workflow_definition", e.workflow_id);
  FillExecution(*r, e, true);
  if (auto st = (*s)->Save(*r); !st) return st;
  e.id = r->Id();
  e.created_at = r->GetDateTime("created").value_or(base::Time{});
  e.updated_at = r->GetDateTime("updated").value_or(base::Time{});
  return base::Ok();
}

base::Result<WorkflowExecution> StoreExecutionRepository::GetByID(const base::Context&,
                                                                  std::string_view id) {
  auto s = OpenStore(store_, kExecPrefix);
  if (!s) return base::Fail(s.error());
  auto r = (*s)->FindRecordById(kExecutionsCollection, id);
  if (!r) return base::Fail(base::Wrap(kExecPrefix, r.error()));
  return ToExecution(*r);
}

base::Status StoreExecutionRepository::Update(const base::Context&, const WorkflowExecution& e) {
  auto s = OpenStore(store_, kExecPrefix);
  if (!s) return base::Fail(s.error());
  // No state check: the values given replace the stored ones whatever state the record is in. Use
  // UpdateIf where another writer may have changed the state.
  return SaveExisting(**s, kExecutionsCollection, kExecPrefix, e.id, {}, false,
                      [&](store::Record& r) { FillExecution(r, e, false); });
}

// The expected states are compared with the stored state, while the state inside the argument is
// the new one to write. On a conflict nothing is saved, and the error can be recognised with
// IsStateConflict.
base::Status StoreExecutionRepository::UpdateIf(const base::Context&, const WorkflowExecution& e,
                                                StateSet expected) {
  auto s = OpenStore(store_, kExecPrefix);
  if (!s) return base::Fail(s.error());
  return SaveExisting(**s, kExecutionsCollection, kExecPrefix, e.id, expected, true,
                      [&](store::Record& r) { FillExecution(r, e, false); });
}

// Returns the newest matches up to the list limit, across all workflows.
base::Result<std::vector<WorkflowExecution>> StoreExecutionRepository::ListByState(
    const base::Context&, std::string_view state) {
  auto s = OpenStore(store_, kExecPrefix);
  if (!s) return base::Fail(s.error());
  auto q = (*s)->RecordQuery(kExecutionsCollection);
  q.AndWhere("t.state = {:state}", {{"state", std::string(state)}});
  return RunList<WorkflowExecution>(std::move(q), kExecPrefix, kListLimit, ToExecution);
}

base::Result<std::vector<WorkflowExecution>> StoreExecutionRepository::ListByWorkflowAndStates(
    const base::Context&, std::string_view workflow_id, const std::vector<std::string>& states) {
  // With no states the condition would be an empty IN list, so the answer is given without a
  // query.
  if (states.empty()) return std::vector<WorkflowExecution>{};
  auto s = OpenStore(store_, kExecPrefix);
  if (!s) return base::Fail(s.error());
  framework::db::Params params = {{"workflow", std::string(workflow_id)}};
  std::string in;
  // Gives each state its own bound parameter instead of placing its text in the SQL. Two states
  // give "{:state0}, {:state1}", bound to states[0] and states[1].
  for (size_t i = 0; i < states.size(); ++i) {
    std::string name = fmt::format("state{}", i);
    if (i > 0) in += ", ";
    in += "{:" + name + "}";
    params[name] = states[i];
  }
  auto q = (*s)->RecordQuery(kExecutionsCollection);
  // Doubled braces come out of the formatting as single ones for the parameter syntax. The list of
  // placeholders is an argument, so its own braces are not formatted again.
  q.AndWhere(fmt::format("t.workflow_definition = {{:workflow}} AND t.state IN ({})", in), params);
  return RunList<WorkflowExecution>(std::move(q), kExecPrefix, kListLimit, ToExecution);
}

base::Result<std::vector<WorkflowExecution>> StoreExecutionRepository::ListRecentByWorkflow(
    const base::Context&, std::string_view workflow_id, int64_t limit) {
  // A limit of zero or less means no results, not an unlimited list. A positive limit is used as
  // given, without the list limit as a ceiling.
  if (limit <= 0) return std::vector<WorkflowExecution>{};
  auto s = OpenStore(store_, kExecPrefix);
  if (!s) return base::Fail(s.error());
  auto q = (*s)->RecordQuery(kExecutionsCollection);
  q.AndWhere("t.workflow_definition = {:workflow}", {{"workflow", std::string(workflow_id)}});
  return RunList<WorkflowExecution>(std::move(q), kExecPrefix, limit, ToExecution);
}

base::Result<std::vector<WorkflowExecution>> StoreExecutionRepository::ListByParentExecutionID(
    const base::Context&, std::string_view parent_execution_id) {
  std::string parent(base::TrimSpace(parent_execution_id));
  // A blank parent must not reach the query, where it would match top-level executions stored with
  // an empty parent.
  if (parent.empty()) return std::vector<WorkflowExecution>{};
  auto s = OpenStore(store_, kExecPrefix);
  if (!s) return base::Fail(s.error());
  auto q = (*s)->RecordQuery(kExecutionsCollection);
  q.AndWhere("t.parent_execution_id = {:parent}", {{"parent", parent}});
  return RunList<WorkflowExecution>(std::move(q), kExecPrefix, kListLimit, ToExecution);
}

// Reads one page of the children that are preparing, running or paused. Start with an empty
// after_id, then pass the last id received. A child added meanwhile with an id at or below that
// one is not seen by this walk.
base::Result<std::vector<WorkflowExecution>> StoreExecutionRepository::ListUnfinishedChildren(
    const base::Context&, std::string_view parent_execution_id, std::string_view parent_step_id,
    std::string_view after_id) {
  std::string parent(base::TrimSpace(parent_execution_id));
  if (parent.empty()) return std::vector<WorkflowExecution>{};
  auto s = OpenStore(store_, kExecPrefix);
  if (!s) return base::Fail(s.error());
  std::string step(base::TrimSpace(parent_step_id));
  auto q = (*s)->RecordQuery(kExecutionsCollection);
  // An empty step turns its condition off and takes the children of all the parent's steps. The
  // cursor test is strict, so the child with the id passed in is not returned again.
  q.AndWhere(
      "t.parent_execution_id = {:parent} AND t.id > {:after}"
      " AND t.state IN ({:preparing}, {:running}, {:paused})"
      " AND ({:step} = '' OR t.parent_step_id = {:step})",
      {{"parent", parent},
       {"after", std::string(after_id)},
       {"preparing", std::string(kStatePreparing)},
       {"running", std::string(kStateRunning)},
       {"paused", std::string(kStatePaused)},
       {"step", step}});
  // By id, so that pages neither skip nor repeat a child while others change state.
  return RunList<WorkflowExecution>(std::move(q), kExecPrefix, kListLimit, ToExecution, "t.id ASC");
}

// The callback gets no store handle; its status becomes the outcome handed to the transaction, so
// a failure inside must be returned, not just logged.
base::Status StoreExecutionRepository::InTransaction(const std::function<base::Status()>& fn) {
  auto s = OpenStore(store_, kExecPrefix);
  if (!s) return base::Fail(s.error());
  return (*s)->RunInTransaction([&](store::Store&) { return fn(); });
}

// Counts the executions below the root, not the root itself, and returns at most the cap. With 3
// children of 2 children each the result is 3 + 6 = 9, or 5 when the cap is 5, so a result equal
// to the cap means at least that many. Levels below 64 are not counted.
base::Result<int64_t> StoreExecutionRepository::CountDescendants(const base::Context&,
                                                                 std::string_view root_id,
                                                                 int64_t cap) {
  std::string root(base::TrimSpace(root_id));
  // A blank root would match executions with an empty parent and count the trees of all such
  // top-level runs.
  if (root.empty() || cap <= 0) return int64_t{0};
  auto s = OpenStore(store_, kExecPrefix);
  if (!s) return base::Fail(s.error());
  // Down the parent index, level by level; the depth guard ends the walk even over records
  // whose parent links were edited into a loop.
  auto n = (*s)->QueryInt(
      "WITH RECURSIVE tree(id, depth) AS ("
      " SELECT id, 1 FROM `wf_workflow_executions` WHERE parent_execution_id = {:root}"
      " UNION ALL"
      " SELECT e.id, tree.depth + 1 FROM `wf_workflow_executions` e"
      " JOIN tree ON e.parent_execution_id = tree.id WHERE tree.depth < {:depth})"
      " SELECT COUNT(*) FROM (SELECT id FROM tree LIMIT {:cap})",
      {{"root", root}, {"depth", int64_t{64}}, {"cap", cap}});
  if (!n) return base::Fail(base::Wrap(kExecPrefix, n.error()));
  return *n;
}

// Counts runs without a parent that are preparing, running or paused, up to the cap. A blank user
// turns the user condition off and counts the runs of all users.
base::Result<int64_t> StoreExecutionRepository::CountUnfinishedTopLevelRuns(
    const base::Context&, std::string_view user_id, int64_t cap) {
  if (cap <= 0) return int64_t{0};
  auto s = OpenStore(store_, kExecPrefix);
  if (!s) return base::Fail(s.error());
  std::string user(base::TrimSpace(user_id));
  // Both an empty and a NULL parent mean top level. The user is looked up in the metadata by a
  // path whose key is quoted, so that a character such as a dot inside the key is not read as a
  // path step. The inner LIMIT lets the count stop once the cap is reached.
  auto n = (*s)->QueryInt(
      "SELECT COUNT(*) FROM (SELECT id FROM `wf_workflow_executions`"
      " WHERE (parent_execution_id = '' OR parent_execution_id IS NULL)"
      " AND state IN ({:preparing}, {:running}, {:paused})"
      " AND ({:user} = '' OR json_extract(metadata, {:user_path}) = {:user})"
      " LIMIT {:cap})",
      {{"preparing", std::string(kStatePreparing)},
       {"running", std::string(kStateRunning)},
       {"paused", std::string(kStatePaused)},
       {"user", user},
       {"user_path", "$.\"" + std::string(kTriggeredByUserKey) + "\""},
       {"cap", cap}});
  if (!n) return base::Fail(base::Wrap(kExecPrefix, n.error()));
  return *n;
}

base::Result<int64_t> StoreExecutionRepository::CountUnfinishedTopLevelRunsOfAccount(
    const base::Context&, std::string_view account_id, int64_t cap) {
  std::string account(base::TrimSpace(account_id));
  // Unlike the count by user, a blank account gives zero and does not widen the query.
  if (cap <= 0 || account.empty()) return int64_t{0};
  auto s = OpenStore(store_, kExecPrefix);
  if (!s) return base::Fail(s.error());
  // Executions carry no account of their own here; it comes from the joined definition. A run
  // whose definition record is gone therefore drops out of the count.
  auto n = (*s)->QueryInt(
      "SELECT COUNT(*) FROM (SELECT e.id FROM `wf_workflow_executions` e"
      " JOIN `wf_workflow_definitions` d ON d.id = e.workflow_definition"
      " WHERE d.account = {:account}"
      " AND (e.parent_execution_id = '' OR e.parent_execution_id IS NULL)"
      " AND e.state IN ({:preparing}, {:running}, {:paused})"
      " LIMIT {:cap})",
      {{"account", account},
       {"preparing", std::string(kStatePreparing)},
       {"running", std::string(kStateRunning)},
       {"paused", std::string(kStatePaused)},
       {"cap", cap}});
  if (!n) return base::Fail(base::Wrap(kExecPrefix, n.error()));
  return *n;
}

// ---- Steps

base::Result<std::shared_ptr<StoreStepRepository>> NewWorkflowExecutionStepRepository(
    framework::store::StoreSource store) {
  if (!store) return base::Fail("workflow execution step repository: app is required");
  return std::make_shared<StoreStepRepository>(std::move(store));
}

// Works like the Create of executions: a given id is kept, and the id and timestamps are written
// back only after the save succeeds. The owning execution and step name are fixed here, since
// later updates do not write them.
base::Status StoreStepRepository::Create(const base::Context&, WorkflowExecutionStep& step) {
  auto s = OpenStore(store_, kStepPrefix);
  if (!s) return base::Fail(s.error());
  auto r = (*s)->NewRecord(kStepsCollection);
  if (!r) return base::Fail(base::Wrap(kStepPrefix, r.error()));
  if (!step.id.empty()) r->SetId(step.id);
  r->Set("workflow_execution", step.workflow_execution_id);
  r->Set("step_definition", step.step_name);
  FillStep(*r, step, true);
  if (auto st = (*s)->Save(*r); !st) return st;
  step.id = r->Id();
  step.created_at = r->GetDateTime("created").value_or(base::Time{});
  step.updated_at = r->GetDateTime("updated").value_or(base::Time{});
  return base::Ok();
}

base::Result<WorkflowExecutionStep> StoreStepRepository::GetByID(const base::Context&,
                                                                 std::string_view id) {
  auto s = OpenStore(store_, kStepPrefix);
  if (!s) return base::Fail(s.error());
  auto r = (*s)->FindRecordById(kStepsCollection, id);
  if (!r) return base::Fail(base::Wrap(kStepPrefix, r.error()));
  return ToStep(*r);
}

base::Status StoreStepRepository::Update(const base::Context&, const WorkflowExecutionStep& step) {
  auto s = OpenStore(store_, kStepPrefix);
  if (!s) return base::Fail(s.error());
  return SaveExisting(**s, kStepsCollection, kStepPrefix, step.id, {}, false,
                      [&](store::Record& r) { FillStep(r, step, false); });
}

// Saves the step only if its stored state is one of those expected, checked in the same
// transaction as the write. Two writers expecting the same state cannot both succeed if the first
// one changes it to a state outside the set.
base::Status StoreStepRepository::UpdateIf(const base::Context&, const WorkflowExecutionStep& step,
                                           StateSet expected) {
  auto s = OpenStore(store_, kStepPrefix);
  if (!s) return base::Fail(s.error());
  return SaveExisting(**s, kStepsCollection, kStepPrefix, step.id, expected, true,
                      [&](store::Record& r) { FillStep(r, step, false); });
}

// The step created last comes first, so a caller that wants the order of creation has to reverse
// the list. Beyond the limit it is the oldest steps that are missing.
base::Result<std::vector<WorkflowExecutionStep>> StoreStepRepository::ListByExecution(
    const base::Context&, std::string_view execution_id) {
  auto s = OpenStore(store_, kStepPrefix);
  if (!s) return base::Fail(s.error());
  auto q = (*s)->RecordQuery(kStepsCollection);
  q.AndWhere("t.workflow_execution = {:execution}", {{"execution", std::string(execution_id)}});
  return RunList<WorkflowExecutionStep>(std::move(q), kStepPrefix, kListLimit, ToStep);
}

base::Result<std::vector<WorkflowExecutionStep>> StoreStepRepository::ListPendingSteps(
    const base::Context&, std::string_view execution_id) {
  auto s = OpenStore(store_, kStepPrefix);
  if (!s) return base::Fail(s.error());
  auto q = (*s)->RecordQuery(kStepsCollection);
  q.AndWhere("t.workflow_execution = {:execution} AND t.state = {:state}",
             {{"execution", std::string(execution_id)}, {"state", std::string(kStatePending)}});
  return RunList<WorkflowExecutionStep>(std::move(q), kStepPrefix, kListLimit, ToStep);
}

// Not limited to one execution: it gathers the running steps of all of them.
base::Result<std::vector<WorkflowExecutionStep>> StoreStepRepository::ListRunningSteps(
    const base::Context&) {
  auto s = OpenStore(store_, kStepPrefix);
  if (!s) return base::Fail(s.error());
  auto q = (*s)->RecordQuery(kStepsCollection);
  q.AndWhere("t.state = {:state}", {{"state", std::string(kStateRunning)}});
  return RunList<WorkflowExecutionStep>(std::move(q), kStepPrefix, kListLimit, ToStep);
}

// Finds steps in the awaiting-approval state that have waited since the cutoff or longer; a step
// that began exactly at the cutoff is included.
base::Result<std::vector<WorkflowExecutionStep>> StoreStepRepository::ListAwaitingApprovalSince(
    const base::Context&, base::Time cutoff) {
  auto s = OpenStore(store_, kStepPrefix);
  if (!s) return base::Fail(s.error());
  // Waiting is counted from started_at, or from creation when that is not set. NULLIF turns empty
  // text into NULL, because COALESCE passes over NULL but not over an empty string.
  constexpr std::string_view kWaitingSince = "COALESCE(NULLIF(t.started_at, ''), t.created)";
  auto q = (*s)->RecordQuery(kStepsCollection);
  // The cutoff is bound as formatted text and compared with the stored dates, so both must keep
  // one layout that sorts by time.
  q.AndWhere(
      fmt::format("t.state = {{:state}} AND {} <= {{:cutoff}}", kWaitingSince),
      {{"state", std::string(kStateAwaitingApproval)}, {"cutoff", base::FormatTimestamp(cutoff)}});
  // Oldest first, unlike the other step lists, so when the limit cuts the result the steps that
  // have waited longest are the ones returned.
  return RunList<WorkflowExecutionStep>(std::move(q), kStepPrefix, kListLimit, ToStep,
                                        fmt::format("{} ASC, t.rowid ASC", kWaitingSince));
}

}  // namespace tallowfen::workflow
