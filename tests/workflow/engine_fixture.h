// The workflow engine over a migrated database, with scripted stand-ins for the agent chat, the
// MCP client manager and registry tools. Shared by the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/migrated_app.h"
#include "auth/auth.h"
#include "tools/registry.h"
#include "workflow/definition_loader.h"
#include "workflow/execution.h"
#include "workflow/execution_locks.h"
#include "workflow/execution_service.h"
#include "workflow/expression.h"
#include "workflow/ports.h"
#include "workflow/resource_validator.h"
#include "workflow/schema_loader.h"
#include "workflow/step_factory.h"
#include "workflow/step_io.h"
#include "workflow/step_runner.h"
#include "workflow/step_task.h"
#include "workflow/subworkflow.h"
#include "workflow/trigger.h"

namespace tallowfen::workflow::testing {

using nlohmann::json;

// A registry tool whose call runs `fn`.
class FakeTool final : public tools::Tool, public tools::AccountAccessPolicy {
 public:
  using Fn = std::function<base::Result<tools::ToolResult>(const base::Context&, const json&)>;
  FakeTool(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  std::string Description() const override { return "fake"; }
  // The arguments are recorded before the scripted function runs, so a call that fails or is still
  // blocked already shows in Calls(). The method is const, as the interface has it, which is why
  // the mutex and both records are mutable.
  base::Result<tools::ToolResult> Execute(const base::Context& ctx, const json& arguments,
                                          const auth::CallerInfo* caller,
                                          const std::vector<tools::Reference>&) const override {
    {
      // The inner block ends the lock before fn_ is called. A tool function may therefore block,
      // or read Calls() itself, without a deadlock. It also means that two calls can be inside fn_
      // at once, so a function that keeps state has to guard it, for instance with an atomic
      // counter.
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back(arguments);
      // A call without a caller adds nothing here, so callers_ can be shorter than calls_ and
      // equal indexes need not belong to the same call.
      if (caller) callers_.push_back(*caller);
    }
    return fn_(ctx, arguments);
  }
  std::string ID() const override { return name_; }
  json InputSchema() const override { return {{"type", "object"}}; }
  std::string Name() const override { return name_; }
  std::string Namespace() const override { return "user"; }
  std::string Package() const override { return "test"; }
  std::string Title() const override { return name_; }
  tools::CallerRequirement RequiredCaller() const override {
    return tools::CallerRequirement::kAccount;
  }
  std::vector<tools::ResourceBinding> ResourceBindings() const override { return {}; }

  // Returns a copy made under the lock, so a test can walk through it while a polling thread still
  // adds calls.
  std::vector<json> Calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  std::vector<auth::CallerInfo> Callers() const {
    std::lock_guard<std::mutex> g(mu_);
    return callers_;
  }

 private:
  std::string name_;
  Fn fn_;
  mutable std::mutex mu_;
  mutable std::vector<json> calls_;
  mutable std::vector<auth::CallerInfo> callers_;
};

// Sets both has_result and succeeded, so the result counts as a finished, successful call. A tool
// function that should fail returns a base::Fail instead of this.
inline tools::ToolResult Ok(json data, std::string text = "done") {
  tools::ToolResult r;
  r.data = std::move(data);
  r.text = std::move(text);
  r.has_result = true;
  r.succeeded = true;
  return r;
}

// Scripted agent turns; every request is recorded.
class FakeAgent final : public AgentStepService {
 public:
  // Accepts whatever id it is given and hands it back; "missingagent000" is the one id that fails,
  // for tests of an agent that does not exist. These lookups are not recorded in `requests`.
  base::Result<std::string> GetAgent(const base::Context&, std::string_view agent_id,
                                     const auth::CallerInfo*) override {
    if (agent_id == "missingagent000") return base::Fail("resource_not_found: agent");
    return std::string(agent_id);
  }
  // Hands out the scripted replies in the order they were pushed, one per request, scripted
  // failures included. The request is recorded first, so one that finds the queue empty and fails
  // still appears in Requests().
  base::Result<AgentTurnReply> SendMessage(const base::Context&, const AgentTurnRequest& request,
                                           const auth::CallerInfo*) override {
    std::lock_guard<std::mutex> g(mu_);
    requests.push_back(request);
    if (replies.empty()) return base::Fail("no scripted reply");
    // Copied before the pop, because front() is a reference into the element that pop_front()
    // destroys.
    auto r = replies.front();
    replies.pop_front();
    return r;
  }
  // Queues one turn. A non-empty `error` wins: the turn fails with that text, and the content and
  // token count are ignored. Failures take no message number: pushing "a", then an error, then "b"
  // gives msg000000000001, the failure, and msg000000000002.
  void Push(std::string content, int64_t input_tokens = 0, std::string error = "") {
    std::lock_guard<std::mutex> g(mu_);
    if (!error.empty()) {
      replies.push_back(base::Fail(error));
      return;
    }
    AgentReplyMessage m;
    m.id = fmt::format("msg{:012d}", ++count_);
    m.chat_id = "chat00000000001";
    m.content = std::move(content);
    // Zero means that no usage is reported: the field keeps its initial value, so a reply with an
    // explicit count of 0 cannot be scripted through Push.
    if (input_tokens > 0) m.usage_input_tokens = input_tokens;
    replies.push_back(AgentTurnReply{"chat00000000001", m});
  }
  std::vector<AgentTurnRequest> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests;
  }

  // Guards the three members below. They are public, so a test that reads or fills them directly
  // while a runner is polling must hold this lock; Push and Requests() take it themselves.
  std::mutex mu_;
  std::deque<base::Result<AgentTurnReply>> replies;
  std::vector<AgentTurnRequest> requests;
  int count_ = 0;
};

class FakeMCP final : public MCPToolExecutor {
 public:
  // Succeeds for any server and tool name and returns the arguments under "echo", so a test can
  // check both what was sent, through `calls`, and what the step made of the result.
  base::Result<tools::ToolResult> ExecuteTool(const base::Context&, const auth::CallerInfo*,
                                              std::string_view server_id,
                                              std::string_view remote_name,
                                              const json& arguments) override {
    std::lock_guard<std::mutex> g(mu_);
    calls.push_back({{"server", server_id}, {"tool", remote_name}, {"arguments", arguments}});
    return Ok({{"echo", arguments}});
  }
  std::mutex mu_;
  std::vector<json> calls;
};

// A step repository that hands every call to `inner`; tests override the calls they interfere
// with.
class ForwardingSteps : public WorkflowExecutionStepRepository {
 public:
  explicit ForwardingSteps(std::shared_ptr<WorkflowExecutionStepRepository> inner)
      : inner_(std::move(inner)) {}
  base::Status Create(const base::Context& c, WorkflowExecutionStep& s) override {
    return inner_->Create(c, s);
  }
  base::Result<WorkflowExecutionStep> GetByID(const base::Context& c,
                                              std::string_view id) override {
    return inner_->GetByID(c, id);
  }
  base::Status Update(const base::Context& c, const WorkflowExecutionStep& s) override {
    return inner_->Update(c, s);
  }
  base::Status UpdateIf(const base::Context& c, const WorkflowExecutionStep& s,
                        StateSet e) override {
    return inner_->UpdateIf(c, s, e);
  }
  base::Result<std::vector<WorkflowExecutionStep>> ListByExecution(const base::Context& c,
                                                                   std::string_view id) override {
    return inner_->ListByExecution(c, id);
  }
  base::Result<std::vector<WorkflowExecutionStep>> ListPendingSteps(const base::Context& c,
                                                                    std::string_view id) override {
    return inner_->ListPendingSteps(c, id);
  }
  base::Result<std::vector<WorkflowExecutionStep>> ListRunningSteps(
      const base::Context& c) override {
    return inner_->ListRunningSteps(c);
  }
  base::Result<std::vector<WorkflowExecutionStep>> ListAwaitingApprovalSince(
      const base::Context& c, base::Time cutoff) override {
    return inner_->ListAwaitingApprovalSince(c, cutoff);
  }

 protected:
  // Protected so that an override can do its own work before or after passing the call on, or
  // leave the call out.
  std::shared_ptr<WorkflowExecutionStepRepository> inner_;
};

// "version ... steps:" with the given step lines (already indented by two blanks).
inline std::string Definition(const std::string& steps, const std::string& extra = "",
                              bool enabled = true) {
  // `extra` lands between the error_handling block and "steps:", so it must end with a newline.
  // Indented by two blanks it continues error_handling; unindented it opens a new top-level key.
  // Both texts are arguments and not part of the format string, so flow maps such as "{name: wait,
  // kind: human_approval}" keep single braces here; a caller that builds them with its own
  // fmt::format has to double them.
  return fmt::format(
      "version: 1.0.0\nscope: account\nenabled: {}\ntrigger:\n  kind: manual\n  contexts: "
      "[manual]\nerror_handling:\n  mode: fail\n{}steps:\n{}",
      enabled ? "true" : "false", extra, steps);
}

// Builds the real engine parts around the fake agent and MCP executor. A test usually adds tools
// and definitions, starts a run, makes a runner and drives it, then reads the stored state back
// with Get and Steps. The database and the clock are held by reference and must outlive the
// engine, so a test fixture declares them before it.
class Engine {
 public:
  // The order of the assignments matters: the parts take shared pointers by value, so one built
  // before its dependency would keep a null pointer.
  explicit Engine(tallowfen::testing::MigratedApp& db,
                  const base::Clock& clock = base::Clock::Real(),
                  int64_t max_descendant_runs = kDefaultMaxDescendantRuns)
      : db_(db), clock_(clock) {
    // Asks the database for its store on each use. The lambda captures this engine, so the engine
    // must stay at its address while a repository or the loader is in use.
    framework::store::StoreSource store = [this] { return &db_.store(); };
    executions = *NewWorkflowExecutionRepository(store);
    steps = *NewWorkflowExecutionStepRepository(store);
    instances = *NewTriggerInstanceRepository(store);
    authorizer = std::make_shared<auth::ResourceAuthorizerImpl>(db_.app());
    schema = NewSchemaLoader();
    loader = std::make_shared<DefinitionLoader>(store, schema);
    // Trigger, starter, control and the runners share this one object, and `contexts` is likewise
    // shared by starter, executor, control and runners. With separate instances, a lock or task
    // context registered by one part would be unknown to the others.
    locks = std::make_shared<ExecutionLocks>();
    contexts = std::make_shared<TaskContextManagerImpl>();
    initializer = std::make_shared<StepInitializer>(executions, steps, clock_);
    trigger = std::make_shared<TriggerHandler>(instances, executions, initializer, locks, clock_);
    starter = std::make_shared<SubworkflowStarter>(executions, steps, initializer, locks, contexts,
                                                   clock_, max_descendant_runs);
    parser = NewExpressionParser();
    resolver = std::make_shared<ExpressionResolverImpl>();
    mapper = std::make_shared<OutputMapperImpl>(resolver, parser);
    registry = tools::NewToolRegistry(authorizer);
    StepTaskFactoryDeps fd;
    fd.resolver = resolver;
    fd.parser = parser;
    fd.validator = std::make_shared<StepInputValidatorImpl>();
    fd.tool_registry = registry;
    fd.step_repo = steps;
    fd.definition_loader = loader;
    // `agent` and `mcp` have default member initialisers, so they exist before this body runs. The
    // factory keeps these pointers: script the existing objects, since assigning a new one to the
    // member later would not reach the factory.
    fd.agent_service = agent;
    fd.interpolator = NewPromptTemplateInterpolator(parser, resolver);
    fd.mcp_executor = mcp;
    fd.resource_validator = NewWorkflowResourceValidator(authorizer);
    fd.subworkflow_starter = starter;
    // Kept so that UseStarter can build another factory that differs in the starter alone.
    factory_deps = fd;
    factory = std::make_shared<StepTaskFactoryImpl>(fd);
    executor = std::make_shared<StepTaskExecutorImpl>(steps, contexts, clock_);
    ExecutionService::Deps cd;
    cd.executions = executions;
    cd.steps = steps;
    cd.definition_loader = loader;
    cd.contexts = contexts;
    cd.validator = std::make_shared<StepInputValidatorImpl>();
    cd.output_mapper = mapper;
    cd.locks = locks;
    cd.authorizer = authorizer;
    // Control cancels children through the real starter, and so do the runners; UseStarter changes
    // only what the steps' tasks start their children with.
    cd.children = starter;
    cd.clock = &clock_;
    control = std::make_shared<ExecutionService>(cd);
    account = db_.Account("acme", "owner0000000001").Id();
    other_account = db_.Account("other", "owner0000000002").Id();
  }

  // Takes the engine's members as they are at this moment. UseStarter, approval_timeout and
  // runner_steps therefore have to be set before the call, and a runner made earlier keeps what it
  // had. A second runner shares locks, contexts and executor with the first, as in the tests that
  // stop one and recover with the next.
  std::unique_ptr<WorkflowStepRunner> MakeRunner(
      base::Duration interval = std::chrono::milliseconds(20),
      base::Duration shutdown_grace = base::Duration::zero()) {
    StepRunnerDeps rd;
    rd.executions = executions;
    rd.steps = runner_steps ? runner_steps : steps;
    rd.definition_loader = loader;
    rd.factory = factory;
    rd.executor = executor;
    rd.output_mapper = mapper;
    rd.contexts = contexts;
    rd.locks = locks;
    rd.children = starter;
    rd.clock = &clock_;
    rd.shutdown_grace = shutdown_grace;
    rd.approval_timeout = approval_timeout;
    return std::make_unique<WorkflowStepRunner>(rd, interval);
  }

  // Loop and sub-workflow steps of runners made after this start their children through
  // `child_starter` (a stand-in that wraps `starter`).
  void UseStarter(std::shared_ptr<SubworkflowExecutionStarter> child_starter) {
    // Replaces the factory instead of changing it, so existing runners go on with the old one.
    // Passing `starter` itself brings back the normal behaviour.
    factory_deps.subworkflow_starter = std::move(child_starter);
    factory = std::make_shared<StepTaskFactoryImpl>(factory_deps);
  }

  // The factory already holds this registry, so tools can be added after the engine is built. Keep
  // the returned pointer to inspect the calls.
  std::shared_ptr<FakeTool> AddTool(const std::string& name, FakeTool::Fn fn) {
    auto tool = std::make_shared<FakeTool>(name, std::move(fn));
    auto st = registry->RegisterTool(tool);
    EXPECT_TRUE(st) << st.error().Text();
    return tool;
  }

  // Checks the YAML first, so a mistake in a test's definition is reported with its name and
  // findings; the check does not end the test, and the record is stored anyway. An empty `owner`
  // stands for `account`, because a default argument cannot name a member. The returned id is also
  // what a loop step's workflow_id refers to.
  std::string Put(const std::string& name, const std::string& yaml, std::string owner = "") {
    auto loaded = schema->LoadWorkflow(yaml);
    EXPECT_TRUE(loaded) << name << ": " << (loaded ? "" : loaded.error().Text());
    return db_
        .Put("wf_workflow_definitions",
             {{"name", name}, {"account", owner.empty() ? account : owner}, {"yaml", yaml}})
        .Id();
  }
  std::shared_ptr<const WorkflowDefinition> Load(const std::string& id) {
    auto d = loader->LoadDefinition(base::Context::Background(), id);
    EXPECT_TRUE(d) << (d ? "" : d.error().Text());
    return d ? *d : nullptr;
  }
  // Goes through the manual trigger, so the run and its steps are created as for a user's start.
  // The result is a snapshot that later polls do not update; use Get for the current state. A
  // failed start gives an empty execution.
  WorkflowExecution Start(const std::string& def_id, const json& inputs = json::object(),
                          const std::string& user = "user00000000001") {
    auto def = Load(def_id);
    auto run = trigger->OnManualTrigger(base::Context::Background(), *def, inputs, user);
    EXPECT_TRUE(run) << (run ? "" : run.error().Text());
    return run ? *run : WorkflowExecution{};
  }
  WorkflowExecution Get(const std::string& id) {
    auto e = executions->GetByID(base::Context::Background(), id);
    EXPECT_TRUE(e) << (e ? "" : e.error().Text());
    return e ? *e : WorkflowExecution{};
  }
  // By step name.
  std::map<std::string, WorkflowExecutionStep> Steps(const std::string& execution_id) {
    std::map<std::string, WorkflowExecutionStep> out;
    auto list = steps->ListByExecution(base::Context::Background(), execution_id);
    EXPECT_TRUE(list);
    // If two steps of the run had the same name, the later one in the list would replace the
    // earlier. The steps of child runs belong to other executions and need their own call.
    if (list)
      for (auto& s : *list) out[s.step_name] = s;
    return out;
  }
  // Polls until the execution leaves "running" (or `max` polls).
  WorkflowExecution Drive(WorkflowStepRunner& runner, const std::string& id, int max = 60) {
    // The state is read before each poll, so a run that has already ended costs none. Any state
    // but "running" ends the loop, including "paused". There is no wait between polls: `max`
    // bounds their number, not the time, and a run that never ends comes back still "running" for
    // the test's own check to report.
    for (int i = 0; i < max; ++i) {
      auto e = Get(id);
      if (e.state != kStateRunning) return e;
      runner.PollOnce();
    }
    return Get(id);
  }
  // Always names the default `account`, so it fits runs of definitions stored without another
  // owner; a test of access from `other_account` has to fill in a StepRef itself.
  StepRef Ref(const WorkflowExecution& e, const std::string& step_id) {
    return StepRef{e.workflow_id, e.id, step_id, account};
  }

  tallowfen::testing::MigratedApp& db_;
  const base::Clock& clock_;
  std::shared_ptr<StoreExecutionRepository> executions;
  std::shared_ptr<StoreStepRepository> steps;
  std::shared_ptr<StoreTriggerInstanceRepository> instances;
  std::shared_ptr<auth::ResourceAuthorizerImpl> authorizer;
  std::shared_ptr<SchemaLoader> schema;
  std::shared_ptr<DefinitionLoader> loader;
  std::shared_ptr<ExecutionLocks> locks;
  std::shared_ptr<TaskContextManagerImpl> contexts;
  std::shared_ptr<StepInitializer> initializer;
  std::shared_ptr<TriggerHandler> trigger;
  std::shared_ptr<SubworkflowStarter> starter;
  std::shared_ptr<ExpressionParserImpl> parser;
  std::shared_ptr<ExpressionResolverImpl> resolver;
  std::shared_ptr<OutputMapperImpl> mapper;
  std::shared_ptr<tools::ToolRegistry> registry;
  std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>();
  std::shared_ptr<FakeMCP> mcp = std::make_shared<FakeMCP>();
  StepTaskFactoryDeps factory_deps;
  std::shared_ptr<StepTaskFactoryImpl> factory;
  std::shared_ptr<StepTaskExecutorImpl> executor;
  std::shared_ptr<ExecutionService> control;
  std::string account, other_account;
  // What runners made after these are set use: the approval timeout (zero: waits never expire),
  // and a step repository in place of `steps` (for one that interferes).
  base::Duration approval_timeout{};
  // Null means `steps`. Only the runner's own calls go through it: the executor, starter and
  // control were built with `steps` and write past any override.
  std::shared_ptr<WorkflowExecutionStepRepository> runner_steps;
};

}  // namespace tallowfen::workflow::testing
