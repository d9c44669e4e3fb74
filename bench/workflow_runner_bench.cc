// Benchmark of the workflow step runner over a migrated database in a temporary directory.
//
//  1. Throughput: runs of instant tool steps advanced by back-to-back polls; steps per second and
//     the cost of one step (records read and written, the task on its worker).
//  2. Latency: one run polled by the running service at a fixed interval; the time each step adds
//     beyond the interval.
//
//   workflow_runner_bench [runs=20] [steps=10] [interval_ms=200]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "auth/auth.h"
#include "framework/app.h"
#include "framework/store/migrations.h"
#include "log/log.h"
#include "migrations/migrations.h"
#include "tools/registry.h"
#include "workflow/definition_loader.h"
#include "workflow/execution.h"
#include "workflow/execution_locks.h"
#include "workflow/expression.h"
#include "workflow/schema_loader.h"
#include "workflow/step_factory.h"
#include "workflow/step_runner.h"
#include "workflow/subworkflow.h"
#include "workflow/trigger.h"

namespace tf = tallowfen;
namespace wf = tallowfen::workflow;
using Clock = std::chrono::steady_clock;

namespace {

// A tool that does no work: it needs no input, binds no resources and returns the same small
// result at once. The times measured below are therefore those of the runner, its records and its
// worker, not of a tool.
class InstantTool final : public tf::tools::Tool, public tf::tools::AccountAccessPolicy {
 public:
  std::string Description() const override { return "instant"; }
  tf::base::Result<tf::tools::ToolResult> Execute(
      const tf::base::Context&, const nlohmann::json&, const tf::auth::CallerInfo*,
      const std::vector<tf::tools::Reference>&) const override {
    tf::tools::ToolResult r;
    r.data = {{"ok", true}};
    r.text = "ok";
    r.has_result = r.succeeded = true;
    return r;
  }
  std::string ID() const override { return "instant"; }
  nlohmann::json InputSchema() const override { return {{"type", "object"}}; }
  std::string Name() const override { return "instant"; }
  std::string Namespace() const override { return "user"; }
  std::string Package() const override { return "bench"; }
  std::string Title() const override { return "Instant"; }
  tf::tools::CallerRequirement RequiredCaller() const override {
    return tf::tools::CallerRequirement::kAccount;
  }
  std::vector<tf::tools::ResourceBinding> ResourceBindings() const override { return {}; }
};

// The i-th argument as a number, or the fallback when the command line is shorter. With the single
// argument 50 the program takes 50 runs and keeps 10 steps and 200 ms. Text that is not a number
// becomes 0, as atoi gives it.
int Arg(int argc, char** argv, int i, int fallback) {
  return argc > i ? std::atoi(argv[i]) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = Arg(argc, argv, 1, 20);
  const int steps = Arg(argc, argv, 2, 10);
  const int interval_ms = Arg(argc, argv, 3, 200);
  tf::log::SetupFromSettings("error", false, false, false);

  // The process id in the name keeps two benchmarks running at the same time out of each other's
  // database.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("tf_wf_bench_{}", ::getpid());
  std::filesystem::create_directories(dir);
  // The application gets the address of this stream, so the stream is declared before it and
  // outlives it.
  std::ostringstream quiet;
  tf::framework::AppOptions options;
  options.data_dir = dir / "data";
  options.out = &quiet;
  auto app = std::make_unique<tf::framework::App>(options);
  tf::migrations::Register(app->Migrations());
  if (auto st = app->Bootstrap(); !st) {
    std::fprintf(stderr, "bootstrap: %s\n", st.error().Text().c_str());
    return 1;
  }
  // The store is used only after Bootstrap has succeeded, and the migrations must have run before
  // any repository below touches a table.
  tf::framework::store::MigrationRunner migrate(app->Store(), app->Migrations());
  if (auto st = migrate.Up(); !st) {
    std::fprintf(stderr, "migrations: %s\n", st.error().Text().c_str());
    return 1;
  }

  // The source looks the store up through `app` at each call, so it may be called only while `app`
  // still holds the application.
  tallowfen::framework::store::StoreSource store = [&app] { return &app->Store(); };
  auto executions = *wf::NewWorkflowExecutionRepository(store);
  auto step_repo = *wf::NewWorkflowExecutionStepRepository(store);
  auto instances = *wf::NewTriggerInstanceRepository(store);
  auto authorizer = std::make_shared<tf::auth::ResourceAuthorizerImpl>(*app);
  auto schema = wf::NewSchemaLoader();
  auto loader = std::make_shared<wf::DefinitionLoader>(store, schema);
  // One lock object and one context manager go to all the parts that take them: the trigger, the
  // subworkflow starter, the executor and the runner. Parts given separate instances would not see
  // each other's locks or task contexts.
  auto locks = std::make_shared<wf::ExecutionLocks>();
  auto contexts = std::make_shared<wf::TaskContextManagerImpl>();
  auto initializer = std::make_shared<wf::StepInitializer>(executions, step_repo);
  wf::TriggerHandler trigger(instances, executions, initializer, locks);
  auto parser = wf::NewExpressionParser();
  auto resolver = std::make_shared<wf::ExpressionResolverImpl>();
  std::shared_ptr<tf::tools::ToolRegistry> registry = tf::tools::NewToolRegistry(authorizer);
  (void)registry->RegisterTool(std::make_shared<InstantTool>());
  wf::StepTaskFactoryDeps fd;
  fd.resolver = resolver;
  fd.parser = parser;
  fd.validator = std::make_shared<wf::StepInputValidatorImpl>();
  fd.tool_registry = registry;
  fd.step_repo = step_repo;
  fd.definition_loader = loader;
  fd.interpolator = wf::NewPromptTemplateInterpolator(parser, resolver);
  fd.resource_validator = wf::NewWorkflowResourceValidator(authorizer);
  fd.subworkflow_starter =
      std::make_shared<wf::SubworkflowStarter>(executions, step_repo, initializer, locks, contexts);
  // Both measurements build their runner from this one set of parts, so they differ only in how
  // the polls are driven.
  wf::StepRunnerDeps rd;
  rd.executions = executions;
  rd.steps = step_repo;
  rd.definition_loader = loader;
  rd.factory = std::make_shared<wf::StepTaskFactoryImpl>(fd);
  rd.executor = std::make_shared<wf::StepTaskExecutorImpl>(step_repo, contexts);
  rd.output_mapper = std::make_shared<wf::OutputMapperImpl>(resolver, parser);
  rd.contexts = contexts;
  rd.locks = locks;

  // The owner id names a user that is not created here, so the record is saved without validation.
  auto account = app->Store().NewRecord("accounts");
  account->Set("name", "bench");
  account->Set("owner", "owner0000000001");
  (void)app->Store().SaveNoValidate(*account);
  std::string yaml =
      "version: 1.0.0\nscope: account\nenabled: true\ntrigger: {kind: manual, contexts: "
      "[manual]}\nerror_handling: {mode: fail}\nsteps:\n";
  // The doubled braces are escapes for fmt::format and come out single, so i = 0 appends a step
  // named s0 of kind tool that calls `instant`. The header above is not formatted and has single
  // braces already.
  for (int i = 0; i < steps; ++i) {
    yaml += fmt::format(
        "  - {{name: s{}, kind: tool, on_error: fail, config: {{tool_name: "
        "instant}}}}\n",
        i);
  }
  auto def_record = app->Store().NewRecord("wf_workflow_definitions");
  def_record->Set("name", "bench");
  def_record->Set("account", account->Id());
  def_record->Set("yaml", yaml);
  (void)app->Store().SaveNoValidate(*def_record);
  // The definition is loaded once, before any clock starts; a definition that does not load ends
  // the program here.
  auto def = loader->LoadDefinition(tf::base::Context::Background(), def_record->Id());
  if (!def) {
    std::fprintf(stderr, "definition: %s\n", def.error().Text().c_str());
    return 1;
  }
  auto start_run = [&] {
    auto run = trigger.OnManualTrigger(tf::base::Context::Background(), **def, nullptr, "");
    return run ? run->id : std::string();
  };
  // Any state other than running counts as ended, so a run that failed also stops the wait.
  auto ended = [&](const std::string& id) {
    auto e = executions->GetByID(tf::base::Context::Background(), id);
    return e && e->state != wf::kStateRunning;
  };

  // 1. Throughput.
  {
    // This runner is never started, so the hour is no part of the result: polls come only from the
    // loop below, one straight after another.
    wf::WorkflowStepRunner runner(rd, std::chrono::hours(1));
    std::vector<std::string> ids;
    // All runs are created before the clock starts, which keeps the cost of creating them out of
    // the figure.
    for (int i = 0; i < runs; ++i) ids.push_back(start_run());
    auto t0 = Clock::now();
    int polls = 0;
    while (true) {
      bool all = true;
      // Once one run is found still going, `all` is false and the remaining runs are not read. The
      // reads made here lie inside the timed span.
      for (const auto& id : ids) all = all && ended(id);
      if (all) break;
      runner.PollOnce();
      ++polls;
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // With 20 runs of 10 steps the total is 200; if they took 0.5 s, the line shows 400 steps/s
    // and 2.50 ms per step.
    int total = runs * steps;
    std::printf(
        "throughput: %d runs x %d instant steps in %d polls, %.2f s: %.0f steps/s, %.2f ms "
        "per step\n",
        runs, steps, polls, secs, total / secs, 1000.0 * secs / total);
  }

  // 2. Latency against the interval.
  {
    // The first runner has left its scope by now, so this one alone advances the run.
    wf::WorkflowStepRunner runner(rd, std::chrono::milliseconds(interval_ms));
    (void)runner.Start(tf::base::Context::Background());
    std::string id = start_run();
    auto t0 = Clock::now();
    while (!ended(id)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above looks about once a millisecond, so the end is noticed slightly late; spread
    // over 10 steps that is roughly 0.1 ms a step.
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // One poll per step, plus the final poll that ends the run (a step's poll finalises when it
    // is the last one).
    double per_step = ms / steps;
    // As an example, 10 steps at 200 ms that take 2100 ms give 210 ms per step, 10 ms beyond the
    // interval.
    std::printf(
        "latency: %d steps at a %d ms interval took %.0f ms: %.1f ms per step, %.1f ms "
        "beyond the interval\n",
        steps, interval_ms, ms, per_step, per_step - interval_ms);
    (void)runner.Stop(tf::base::Context::Background());
  }
  // The application is shut down and destroyed before its directory is removed, because its
  // database lies in there.
  app->Terminate();
  app.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
