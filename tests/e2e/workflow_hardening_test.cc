// Workflows on the real binary against what broke them: definitions with text of any script,
// runs that fan out without end or cannot store their inputs, step control on every unfinished
// state, too many schedules in one account, validation that told another account's records from
// missing ones, and renames that closed a cycle of sub-workflows. The server serves throughout.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "e2e/harness.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kPassword[] = "password123";
constexpr int kMaxDescendants = 8;

std::string Definition(const std::string& steps, const std::string& extra = "",
                       const std::string& trigger = "{kind: manual, contexts: [manual]}") {
  return "version: 1.0.0\nscope: account\nenabled: true\ntrigger: " + trigger +
         "\nerror_handling: {mode: fail}\n" + extra + "steps:\n" + steps;
}

const std::string kApproval = "  - {name: wait, kind: human_approval, on_error: fail}\n";
const std::string kDone =
    "  - {name: done, kind: tool, on_error: fail, config: {tool_name: workflow_tool, action: "
    "validate_yaml, yaml: \"a: 1\"}}\n";

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

class WorkflowHardeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
    ASSERT_TRUE(convert_.ok());
    ServerOptions o;
    o.config.importer_url = convert_.url();
    o.config.extra_yaml = "workflow:\n  step_runner_polling_interval_seconds: 1\n" + Limits();
    server_ = std::make_unique<Server>(o);
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    user_ = InitializeFirstUser(*server_, "ada@example.com", kPassword);
    ASSERT_FALSE(user_.token.empty()) << user_.record.dump();
    account_ = user_.record.value("account", "");
  }

  // The workflow section's bounds, after its poll interval.
  virtual std::string Limits() const {
    return fmt::format("  max_descendant_runs: {}\n  max_scheduled_workflows_per_account: 2\n",
                       kMaxDescendants);
  }

  std::string Api(std::string_view path) const {
    return server_->Url(fmt::format("/api/tallowfen/v1{}", path));
  }
  std::string Records(std::string_view collection, std::string_view id = "") const {
    std::string path = fmt::format("/api/collections/{}/records", collection);
    if (!id.empty()) path += fmt::format("/{}", id);
    return server_->Url(path);
  }
  HttpReply CreateWorkflow(const std::string& name, const std::string& yaml,
                           const json& extra = json::object()) {
    json body = {{"name", name}, {"account", account_}, {"yaml", yaml}};
    body.update(extra);
    return HttpJson("POST", Records("wf_workflow_definitions"), body, user_.Auth());
  }
  std::string Workflow(const std::string& name, const std::string& yaml) {
    HttpReply r = CreateWorkflow(name, yaml);
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    return r.Json().value("id", "");
  }
  HttpReply Patch(const std::string& id, const json& body) {
    return HttpJson("PATCH", Records("wf_workflow_definitions", id), body, user_.Auth());
  }
  std::string Run(const std::string& id, const json& inputs = json::object()) {
    HttpReply r = HttpJson("POST", Api(fmt::format("/workflows/{}/trigger", id)),
                           {{"inputs", inputs}}, user_.Auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("id", "");
  }
  json Execution(const std::string& id) {
    return Http("GET", Records("wf_workflow_executions", id), user_.Auth()).Json();
  }
  std::string WaitState(const std::string& execution, const std::string& want,
                        std::chrono::milliseconds timeout = 30s) {
    std::string state;
    Eventually(
        [&] {
          state = Execution(execution).value("state", "");
          return state == want;
        },
        timeout);
    return state;
  }
  // By step name.
  std::map<std::string, json> Steps(const std::string& execution) {
    std::string filter = UrlEncode(fmt::format("workflow_execution = '{}'", execution));
    HttpReply r = Http("GET",
                       server_->Url("/api/collections/wf_workflow_execution_steps/records?perPage="
                                    "100&filter=" +
                                    filter),
                       user_.Auth());
    std::map<std::string, json> out;
    EXPECT_EQ(r.status, 200) << r.body;
    const json body = r.Json();
    for (const json& s : body["items"]) out[s.value("step_definition", "")] = s;
    return out;
  }
  HttpReply Control(const std::string& wf, const std::string& exec, const std::string& step,
                    const std::string& op) {
    return Http("POST",
                Api(fmt::format("/workflows/{}/executions/{}/steps/{}/{}", wf, exec, step, op)),
                user_.Auth());
  }
  int64_t Count(const std::string& sql) const {
    DataDb db(server_->DataDir() / "data.db", DataDb::Mode::kReadOnly);
    return db.ok() ? db.Int(sql) : -1;
  }
  bool StillServing() const { return Http("GET", server_->Url("/api/health")).status == 200; }

  Standin convert_;
  std::unique_ptr<Server> server_;
  Session user_;
  std::string account_;
};

// Multi-byte text before, between and inside the keys, CR LF line ends: the definition is
// created, updated and renamed with every key intact, and its run sees the nested value.
TEST_F(WorkflowHardeningTest, ANonAsciiDefinitionIsCreatedUpdatedRenamedAndRun) {
  const std::string steps =
      "  - name: check\n    kind: condition\n    on_error: fail\n    config:\n"
      "      choices:\n        - {condition: \"{{ workflow_inputs.label == 'café' }}\", "
      "next_step: done}\n"
      "      else: finish\n      finish: {finish_state: failed, reason: 第二 lost}\n" +
      kDone;
  auto yaml = [&](const std::string& block) {
    return "# Résumé des étapes — 第二\r\nversion: 1.0.0 # é\r\nscope: account\r\nenabled: true\r\n"
           "description: |\r\n" +
           block +
           "trigger: {kind: manual, contexts: [manual]}\r\nerror_handling: {mode: fail}\r\n"
           "workflow_inputs:\r\n  - {name: label, type: string, default: café}\r\nsteps:\r\n" +
           base::ReplaceAll(steps, "\n", "\r\n") + "tags: [é, 第二]\r\n";
  };
  const std::string name = "Résumé 第二 workflow";
  HttpReply created = CreateWorkflow(name, yaml("  第二行 of the old text\r\n  更多\r\n"),
                                     {{"description", "Étape une\n第二行"}});
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = created.Json().value("id", "");
  auto stored = [&] {
    return Http("GET", Records("wf_workflow_definitions", id), user_.Auth())
        .Json()
        .value("yaml", "");
  };
  auto keeps_every_key = [&](const std::string& text, const std::string& want_name) {
    EXPECT_TRUE(text.starts_with("# Résumé des étapes — 第二\r\nname: " + want_name + "\r\n"))
        << text;
    for (const char* line :
         {"\r\nversion: 1.0.0 # é\r\n", "\r\nscope: account\r\n",
          "\r\n  - {name: label, type: string, default: café}\r\n", "\r\ntags: [é, 第二]"}) {
      EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
    EXPECT_EQ(text.find("第二行 of the old"), std::string::npos) << text;
    HttpReply valid = HttpJson("POST", Api("/workflows/validate"), {{"yaml", text}}, user_.Auth());
    EXPECT_EQ(valid.Json().value("valid", false), true) << valid.body;
  };
  keeps_every_key(stored(), name);

  // An update of the text, then of the description alone, then a rename.
  HttpReply updated = Patch(id, {{"yaml", yaml("  新しい 第三行\r\n")}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  keeps_every_key(stored(), name);
  HttpReply described = Patch(id, {{"description", "Mise à jour — 更新"}});
  ASSERT_EQ(described.status, 200) << described.body;
  EXPECT_NE(stored().find("    Mise à jour — 更新\r\n"), std::string::npos) << stored();
  const std::string renamed = "Renamé 第三";
  HttpReply moved = Patch(id, {{"name", renamed}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  keeps_every_key(stored(), renamed);

  std::string run = Run(id);
  ASSERT_EQ(WaitState(run, "success"), "success") << Execution(run).dump();
  EXPECT_EQ(Steps(run)["done"]["state"], "success");
}

// Multi-byte text at each place where it broke the rewrite: every case is created, updated and
// renamed with a non-ASCII name and description, keeps its own lines verbatim and its line ends,
// loses the old description, validates, and runs to success on its nested default.
TEST_F(WorkflowHardeningTest, NonAsciiTextAnywhereSurvivesEverySaveAndTheRun) {
  const std::string head = "version: 1.0.0\nscope: account\nenabled: true\n";
  const std::string body =
      "trigger: {kind: manual, contexts: [manual]}\nerror_handling: {mode: fail}\n"
      "workflow_inputs:\n  - name: label\n    type: string\n    default: café\n"
      "    description: 第二行の説明\nsteps:\n"
      "  - name: check\n    kind: condition\n    on_error: fail\n    config:\n"
      "      choices:\n        - {condition: \"{{ workflow_inputs.label == 'café' }}\", "
      "next_step: done}\n"
      "      else: finish\n      finish: {finish_state: failed, reason: 第二 lost}\n" +
      kDone;
  const std::string old_block = "description: |\n  第二行 of the old text\n  更多\n";
  struct Case {
    std::string label;
    std::string yaml;
    std::vector<std::string> kept;  // lines every save keeps as they are
    bool crlf = false;
  };
  const Case cases[] = {
      {"a comment at the top",
       "# Résumé des étapes — 第二\n" + head + body,
       {"# Résumé des étapes — 第二\n"}},
      {"comments between keys",
       "version: 1.0.0\n# 第二 comment\nscope: account\n# ça va\nenabled: true\n" + body,
       {"\n# 第二 comment\nscope: account\n# ça va\nenabled: true\n"}},
      {"comments after values",
       "version: 1.0.0 # é\nscope: account # ü 第二\nenabled: true # ça\n" + body,
       {"\nversion: 1.0.0 # é\n", "\nscope: account # ü 第二\n", "\nenabled: true # ça\n"}},
      {"nested values only", head + body, {"\n    default: café\n", "reason: 第二 lost}\n"}},
      {"the last key", head + body + "tags: [é, 第二, ü]\n", {"\ntags: [é, 第二, ü]"}},
      {"a block scalar description first",
       "name: Ancien 名前\ndescription: >\n  é folded\n  第二 text\n" + head + body,
       {"\nversion: 1.0.0\nscope: account\n"}},
      {"a block scalar description last", head + body + old_block, {"\nscope: account\n"}},
      {"CR LF line ends",
       "# é 第二\n" + head + body + old_block,
       {"# é 第二\n", "\nscope: account\n", "\n    default: café\n"},
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ++n;
    auto ends = [&](std::string text) {
      return c.crlf ? base::ReplaceAll(text, "\n", "\r\n") : text;
    };
    HttpReply created = CreateWorkflow(fmt::format("Résumé 第二 {}", n), ends(c.yaml),
                                       {{"description", "Étape une\n第二行"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = created.Json().value("id", "");
    auto check = [&](const std::string& name, const std::string& description_line) {
      json record = Http("GET", Records("wf_workflow_definitions", id), user_.Auth()).Json();
      EXPECT_EQ(record.value("name", ""), name);
      const std::string text = record.value("yaml", "");
      EXPECT_NE(text.find(ends("name: " + name + "\n")), std::string::npos) << text;
      EXPECT_NE(text.find(ends(description_line)), std::string::npos) << text;
      for (const std::string& line : c.kept)
        EXPECT_NE(text.find(ends(line)), std::string::npos) << line << " in\n" << text;
      for (const char* gone : {"第二行 of the old", "更多", "é folded", "Ancien"})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone << " in\n" << text;
      // Every new line ends as the text's own do.
      size_t lf = 0, crlf = 0;
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        ++lf;
        crlf += i > 0 && text[i - 1] == '\r';
      }
      EXPECT_EQ(crlf, c.crlf ? lf : 0u) << text;
      HttpReply valid =
          HttpJson("POST", Api("/workflows/validate"), {{"yaml", text}}, user_.Auth());
      EXPECT_EQ(valid.Json().value("valid", false), true) << valid.body;
      return text;
    };
    const std::string name = fmt::format("Résumé 第二 {}", n);
    std::string stored = check(name, "    第二行\n");
    // The stored text sent back as an update with a new description, then a rename.
    HttpReply updated = Patch(id, {{"yaml", stored}, {"description", "Mise à jour — 更新"}});
    ASSERT_EQ(updated.status, 200) << updated.body;
    check(name, "    Mise à jour — 更新\n");
    const std::string renamed = fmt::format("Renamé 第三 {}", n);
    HttpReply moved = Patch(id, {{"name", renamed}});
    ASSERT_EQ(moved.status, 200) << moved.body;
    check(renamed, "    Mise à jour — 更新\n");

    std::string run = Run(id);
    ASSERT_EQ(WaitState(run, "success"), "success") << Execution(run).dump();
    EXPECT_EQ(Steps(run)["done"]["state"], "success");
  }
}

// Fan-out is bounded before it starts; cancel works on a pending step and on a waiting loop,
// whose cancellation ends every run below it.
TEST_F(WorkflowHardeningTest, FanOutIsBoundedAndCancelEndsEveryRunBelow) {
  // A pending step of a paused run.
  std::string gate = Workflow("Gate", Definition(kApproval + kDone));
  std::string paused = Run(gate);
  ASSERT_EQ(WaitState(paused, "paused"), "paused");
  HttpReply pending = Control(gate, paused, Steps(paused)["done"]["id"], "cancel");
  ASSERT_EQ(pending.status, 200) << pending.body;
  EXPECT_EQ(pending.Json()["state"], "cancelled");
  EXPECT_EQ(Steps(paused)["done"]["state"], "cancelled");

  // A loop of 3 over loops of 3: the second middle loop would pass the bound of 8.
  std::string leaf = Workflow("Leaf", Definition(kApproval));
  auto loop_over = [&](const std::string& name, const std::string& target) {
    return Workflow(
        name, Definition(fmt::format("  - name: each\n    kind: loop\n    on_error: fail\n"
                                     "    config: {{mode: times, count: 3, workflow_id: {}}}\n",
                                     target)));
  };
  std::string middle = loop_over("Middle", leaf);
  std::string top = loop_over("Top", middle);
  std::string root = Run(top);
  const std::string below_root = fmt::format(
      "WITH RECURSIVE t(id) AS (SELECT id FROM wf_workflow_executions WHERE "
      "parent_execution_id = '{0}' UNION ALL SELECT e.id FROM wf_workflow_executions e JOIN t "
      "ON e.parent_execution_id = t.id) SELECT count(*) FROM t",
      root);
  const std::string middles_failed = fmt::format(
      "SELECT count(*) FROM wf_workflow_executions WHERE parent_execution_id = '{}' AND "
      "state = 'failed'",
      root);
  ASSERT_TRUE(Eventually([&] { return Count(middles_failed) == 2; }, 40s))
      << Count(below_root) << "\n"
      << server_->Stderr();
  ASSERT_TRUE(Eventually([&] {
    return Count("SELECT count(*) FROM wf_workflow_executions WHERE state = 'paused'") == 1 + 3;
  }));
  // The figures: 3 middle runs and the 3 leaves of the one loop that fit, 6 of the 8 allowed.
  EXPECT_EQ(Count(below_root), 6);
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM wf_workflow_execution_steps s JOIN "
                              "wf_workflow_executions e ON s.workflow_execution = e.id WHERE "
                              "e.parent_execution_id = '{}' AND s.state = 'failed' AND "
                              "s.error_message LIKE '%would pass the limit of {} runs below one "
                              "top-level run (6 started already)%'",
                              root, kMaxDescendants)),
            2);
  std::this_thread::sleep_for(2s);  // nothing more starts
  EXPECT_EQ(Count(below_root), 6);

  HttpReply cancelled = Control(top, root, Steps(root)["each"]["id"], "cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  ASSERT_EQ(WaitState(root, "cancelled"), "cancelled");
  EXPECT_EQ(Count(below_root), 6);
  const std::string unfinished =
      "SELECT count(*) FROM wf_workflow_executions WHERE state IN ('preparing', 'running', "
      "'paused') AND id != '" +
      paused + "'";
  EXPECT_TRUE(Eventually([&] { return Count(unfinished) == 0; })) << Count(unfinished);
  EXPECT_EQ(Count("SELECT count(*) FROM wf_workflow_execution_steps WHERE state IN ('pending', "
                  "'running', 'awaiting_approval', 'awaiting_loop', 'awaiting_subworkflow') AND "
                  "workflow_execution != '" +
                  paused + "'"),
            0);

  // A step awaiting approval, and a sub-workflow step waiting on its child, whose cancel ends
  // the child too.
  std::string gated = Run(gate);
  ASSERT_EQ(WaitState(gated, "paused"), "paused");
  HttpReply approval = Control(gate, gated, Steps(gated)["wait"]["id"], "cancel");
  ASSERT_EQ(approval.status, 200) << approval.body;
  EXPECT_EQ(Steps(gated)["wait"]["state"], "cancelled");
  std::string caller = Workflow(
      "Caller", Definition(fmt::format("  - {{name: call, kind: subworkflow, on_error: fail, "
                                       "config: {{workflow_id: {}}}}}\n",
                                       leaf)));
  std::string calling = Run(caller);
  ASSERT_TRUE(Eventually([&] { return Steps(calling)["call"]["state"] == "awaiting_subworkflow"; }))
      << Steps(calling)["call"].dump();
  const std::string child = fmt::format(
      "SELECT count(*) FROM wf_workflow_executions WHERE parent_execution_id = '{}' AND state = "
      "'{{}}'",
      calling);
  ASSERT_TRUE(Eventually([&] { return Count(fmt::format(fmt::runtime(child), "paused")) == 1; }));
  HttpReply waiting = Control(caller, calling, Steps(calling)["call"]["id"], "cancel");
  ASSERT_EQ(waiting.status, 200) << waiting.body;
  EXPECT_TRUE(
      Eventually([&] { return Count(fmt::format(fmt::runtime(child), "cancelled")) == 1; }));

  EXPECT_TRUE(StillServing());
}

// The shipped bound: a loop of 100 over loops of 100 (10,100 runs unbounded) stops at 1000 runs
// below its top-level run, the loops that would pass it fail naming it, and a cancel of the top
// run's loop ends every run and step below it. Prints the figures.
class WorkflowFanOutTest : public WorkflowHardeningTest {
 protected:
  std::string Limits() const override { return ""; }  // workflow.max_descendant_runs: 1000
};

TEST_F(WorkflowFanOutTest, ALoopOfLoopsStopsAtTheBoundAndOneCancelEndsIt) {
  constexpr int kBound = 1000, kWidth = 100;
  std::string leaf = Workflow("Leaf", Definition(kApproval));
  auto loop_over = [&](const std::string& name, const std::string& target) {
    return Workflow(
        name, Definition(fmt::format("  - name: each\n    kind: loop\n    on_error: fail\n"
                                     "    config: {{mode: times, count: {}, workflow_id: {}}}\n",
                                     kWidth, target)));
  };
  std::string top = loop_over("Top", loop_over("Middle", leaf));
  auto started_at = std::chrono::steady_clock::now();
  std::string root = Run(top);
  const std::string below = fmt::format(
      "WITH RECURSIVE t(id) AS (SELECT id FROM wf_workflow_executions WHERE "
      "parent_execution_id = '{0}' UNION ALL SELECT e.id FROM wf_workflow_executions e JOIN t "
      "ON e.parent_execution_id = t.id) ",
      root);
  const std::string runs_below = below + "SELECT count(*) FROM t";
  const std::string steps_below =
      below + "SELECT count(*) FROM wf_workflow_execution_steps WHERE workflow_execution IN t";
  const std::string unfinished_below =
      below +
      "SELECT count(*) FROM wf_workflow_executions WHERE id IN t AND state IN ('preparing', "
      "'running', 'paused')";
  const std::string open_steps_below =
      below +
      "SELECT count(*) FROM wf_workflow_execution_steps WHERE workflow_execution IN t AND state "
      "IN ('pending', 'running', 'awaiting_approval', 'awaiting_loop', 'awaiting_subworkflow')";
  const std::string middles_failed = fmt::format(
      "SELECT count(*) FROM wf_workflow_executions WHERE parent_execution_id = '{}' AND "
      "state = 'failed'",
      root);
  // Nine middle loops fit beside the 100 middle runs (100 + 9 x 100 = 1000); the other 91 fail.
  const int kFailed = kWidth - (kBound - kWidth) / kWidth;
  ASSERT_TRUE(Eventually([&] { return Count(middles_failed) == kFailed; }, 120s))
      << Count(runs_below) << " runs below, " << Count(middles_failed) << " middles failed";
  const std::string leaves_paused =
      below + "SELECT count(*) FROM wf_workflow_executions WHERE id IN t AND state = 'paused'";
  ASSERT_TRUE(Eventually([&] { return Count(leaves_paused) == kBound - kWidth; }, 120s))
      << Count(leaves_paused);
  const double fill_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
  std::this_thread::sleep_for(3s);  // nothing more starts
  EXPECT_EQ(Count(runs_below), kBound);
  EXPECT_EQ(Count(fmt::format(
                "SELECT count(*) FROM wf_workflow_execution_steps s JOIN wf_workflow_executions "
                "e ON s.workflow_execution = e.id WHERE e.parent_execution_id = '{}' AND "
                "s.state = 'failed' AND s.error_message LIKE '%starting 100 more child runs "
                "would pass the limit of 1000 runs below one top-level run (1000 started "
                "already)%workflow.max_descendant_runs%'",
                root)),
            kFailed);
  const int64_t runs_before = Count(runs_below), steps_before = Count(steps_below);
  const int64_t unfinished_before = Count(unfinished_below);
  const int64_t open_steps_before = Count(open_steps_below);

  auto cancel_at = std::chrono::steady_clock::now();
  HttpReply cancelled = Control(top, root, Steps(root)["each"]["id"], "cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  const double answer_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - cancel_at).count();
  EXPECT_TRUE(Eventually([&] { return Count(unfinished_below) == 0; }, 60s))
      << Count(unfinished_below);
  const double cascade_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - cancel_at).count();
  EXPECT_EQ(WaitState(root, "cancelled"), "cancelled");
  EXPECT_EQ(Count(open_steps_below), 0);
  EXPECT_EQ(Count(runs_below), runs_before);  // the cancel started nothing
  EXPECT_EQ(Count(below + "SELECT count(*) FROM wf_workflow_executions WHERE id IN t AND state "
                          "= 'cancelled'"),
            unfinished_before);
  EXPECT_TRUE(StillServing());
  std::cout << fmt::format(
      "loop of {0} over loops of {0}, bound {1}: {2} runs and {3} steps below the top-level run "
      "after {4:.1f} s ({5} runs unfinished, {6} steps open, {7} middle loops failed at the "
      "bound); cancel answered in {8:.2f} s, every run below ended {9:.1f} s after it ({10} "
      "runs and {11} steps below, {12} cancelled)\n",
      kWidth, kBound, runs_before, steps_before, fill_s, unfinished_before, open_steps_before,
      kFailed, answer_s, cascade_s, Count(runs_below), Count(steps_below),
      Count(below + "SELECT count(*) FROM wf_workflow_executions WHERE id IN t AND state = "
                    "'cancelled'"));
}

// An expression that builds more than 1 MiB fails its step at once with the reason; the run
// ends instead of coming back on every tick.
TEST_F(WorkflowHardeningTest, AnOversizeExpressionResultFailsTheStepAndTheRunEnds) {
  std::string sum = "workflow_inputs.s";
  for (int i = 1; i < 64; ++i) sum += " + workflow_inputs.s";
  std::string id = Workflow(
      "Big", Definition("  - name: big\n    kind: tool\n    on_error: fail\n    config: "
                        "{tool_name: workflow_tool, action: validate_yaml, yaml: \"a: 1\"}\n"
                        "    inputs:\n      - {name: joined, type: string, value_source: "
                        "from_expression, expression: \"{{ " +
                            sum + " }}\"}\n" + kDone,
                        "workflow_inputs:\n  - {name: s, type: string, required: true}\n"));
  std::string run = Run(id, {{"s", std::string(20'000, 'x')}});
  ASSERT_EQ(WaitState(run, "failed", 20s), "failed") << Execution(run).dump();
  json big = Steps(run)["big"];
  EXPECT_EQ(big["state"], "failed") << Execution(run).dump();
  std::string reason = big.value("error_message", "");
  EXPECT_NE(reason.find("the result is larger than 1048576 bytes"), std::string::npos) << reason;
  EXPECT_LE(reason.size(), 1000u);
  EXPECT_EQ(Steps(run)["done"]["state"], "pending");
  EXPECT_TRUE(StillServing());
}

TEST_F(WorkflowHardeningTest, EnabledScheduledWorkflowsPerAccountAreBounded) {
  auto scheduled = [](bool enabled) {
    std::string yaml = Definition(kDone, "",
                                  "{kind: scheduled, contexts: [scheduled], schedule: "
                                  "{cron_expression: \"0 3 * * *\"}}");
    if (!enabled) yaml = base::ReplaceAll(yaml, "enabled: true", "enabled: false");
    return yaml;
  };
  Workflow("Nightly 1", scheduled(true));
  Workflow("Nightly 2", scheduled(true));
  HttpReply third = CreateWorkflow("Nightly 3", scheduled(true));
  ASSERT_EQ(third.status, 429) << third.body;
  EXPECT_EQ(third.Json().value("message", ""),
            "This account already has 2 enabled scheduled workflows, the most allowed; disable "
            "one, switch this one to a manual trigger, or raise "
            "workflow.max_scheduled_workflows_per_account.");
  // Disabled it may be stored; enabling it is refused the same way.
  std::string off = Workflow("Nightly 3", scheduled(false));
  EXPECT_EQ(Patch(off, {{"yaml", scheduled(true)}}).status, 429);
  EXPECT_EQ(Workflow("Manual", Definition(kDone)).empty(), false);
}

// A `yaml` that is not text is refused on the field, on create and on update, and changes
// nothing (it would be stored as text past every save check, the scheduled bound included).
TEST_F(WorkflowHardeningTest, AYamlThatIsNotTextAnswers400OnTheField) {
  std::string id = Workflow("Plain", Definition(kDone));
  std::string yaml =
      Http("GET", Records("wf_workflow_definitions", id), user_.Auth()).Json().value("yaml", "");
  const json field = {
      {"yaml", {{"code", "validation_invalid_type"}, {"message", "Must be a text."}}}};
  for (const json& value : {json(123), json::array({1}), json({{"enabled", true}})}) {
    HttpReply updated = Patch(id, {{"yaml", value}});
    EXPECT_EQ(updated.status, 400) << updated.body;
    EXPECT_EQ(updated.Json()["data"], field) << updated.body;
    HttpReply created =
        HttpJson("POST", Records("wf_workflow_definitions"),
                 {{"name", "Other"}, {"account", account_}, {"yaml", value}}, user_.Auth());
    EXPECT_EQ(created.status, 400) << created.body;
    EXPECT_EQ(created.Json()["data"], field) << created.body;
  }
  EXPECT_EQ(Http("GET", Records("wf_workflow_definitions", id), user_.Auth()).Json()["yaml"], yaml);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM wf_workflow_definitions"), 1);
}

// With room for a loop's forty children, and one unfinished run for each user.
class WorkflowRunBoundsTest : public WorkflowHardeningTest {
 protected:
  std::string Limits() const override {
    return "  max_descendant_runs: 100\n  max_unfinished_runs_per_user: 1\n";
  }
  std::string RunReply(const std::string& id, int want) {
    HttpReply r = HttpJson("POST", Api(fmt::format("/workflows/{}/trigger", id)),
                           {{"inputs", json::object()}}, user_.Auth());
    EXPECT_EQ(r.status, want) << r.body;
    return r.Json().value("id", "");
  }
};

const char kOneRunPerUser[] =
    "You have 1 workflow runs that have not finished, the most one user may have at a time; "
    "wait for some to finish or cancel them, then try again.";

// Two workflow outputs that map one 600,000-character approval message cannot be stored: the
// run ends failed with the reason and gives the user's one place back.
TEST_F(WorkflowRunBoundsTest, ARunWhoseOutputsCannotBeStoredEndsFailedAndFreesItsPlace) {
  std::string id =
      Workflow("Big outputs",
               Definition("  - name: ask\n    kind: human_approval\n    on_error: fail\n"
                          "    config: {message: \"{{ workflow_inputs.s }}\"}\n"
                          "    outputs:\n      - {name: message, type: string, format: text}\n",
                          "workflow_inputs:\n  - {name: s, type: string, required: true}\n"
                          "workflow_outputs:\n  - {name: a, step_id: ask, field: message}\n"
                          "  - {name: b, step_id: ask, field: message}\n"));
  std::string run = Run(id, {{"s", std::string(600'000, 'm')}});
  ASSERT_EQ(WaitState(run, "paused"), "paused") << Execution(run).dump().substr(0, 400);
  std::string ask = Steps(run)["ask"].value("id", "");
  ASSERT_EQ(Control(id, run, ask, "approve").status, 200);
  ASSERT_EQ(WaitState(run, "failed"), "failed") << Execution(run).dump().substr(0, 400);
  json ended = Execution(run);
  EXPECT_EQ(ended.value("error_message", ""),
            "the workflow outputs are larger than 1048576 bytes and were not kept; map less data "
            "into the workflow outputs");
  EXPECT_TRUE(ended["outputs"].empty()) << ended["outputs"].dump().size();
  // The place is free again.
  std::string next = Workflow("Quick", Definition(kDone));
  EXPECT_EQ(WaitState(Run(next), "success"), "success");
  EXPECT_TRUE(StillServing());
}

// A rerun moves an ended run back to "running": past the user's bound it is refused with the
// trigger's answer and changes nothing; once a place is free it goes ahead.
TEST_F(WorkflowRunBoundsTest, ReRunsPastTheUnfinishedRunsBoundAreRefused) {
  std::string quick = Workflow("Quick", Definition(kDone));
  std::string done = Run(quick);
  ASSERT_EQ(WaitState(done, "success"), "success");
  std::string waiting_wf = Workflow("Waits", Definition(kApproval));
  std::string waiting = Run(waiting_wf);
  ASSERT_EQ(WaitState(waiting, "paused"), "paused");
  std::string step = Steps(done)["done"].value("id", "");
  for (int i = 0; i < 3; ++i) {
    HttpReply refused = Control(quick, done, step, "rerun");
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_EQ(refused.Json().value("message", ""), kOneRunPerUser);
  }
  EXPECT_EQ(Execution(done).value("state", ""), "success");
  RunReply(quick, 429);
  ASSERT_EQ(Control(waiting_wf, waiting, Steps(waiting)["wait"].value("id", ""), "reject").status,
            200);
  ASSERT_EQ(WaitState(waiting, "cancelled"), "cancelled");
  EXPECT_EQ(Control(quick, done, step, "rerun").status, 200);
  EXPECT_EQ(WaitState(done, "success"), "success");
}

// Forty children that each fail with a long reason: their messages join to far more than
// an error message holds, yet the loop and its run end failed, with the message cut to fit.
TEST_F(WorkflowRunBoundsTest, ALoopOfFortyFailingChildrenEndsFailed) {
  std::string child = Workflow(
      "Fails",
      Definition("  - name: check\n    kind: condition\n    on_error: fail\n    config:\n"
                 "      choices:\n        - {condition: \"{{ 1 > 2 }}\", next_step: done}\n"
                 "      else: finish\n      finish: {finish_state: failed, reason: " +
                 std::string(1000, 'r') + "}\n" + kDone));
  std::string loop = Workflow(
      "Forty", Definition(fmt::format("  - name: each\n    kind: loop\n    on_error: fail\n"
                                      "    config: {{mode: times, count: 40, workflow_id: {}}}\n",
                                      child)));
  std::string run = Run(loop);
  ASSERT_EQ(WaitState(run, "failed", 60s), "failed") << Execution(run).dump().substr(0, 400);
  json each = Steps(run)["each"];
  EXPECT_EQ(each.value("state", ""), "failed");
  std::string message = each.value("error_message", "");
  EXPECT_LE(base::RuneCount(message), 5000u);
  EXPECT_TRUE(message.starts_with("index 0: rrr")) << message.substr(0, 40);
  // The beginning and the end stay: the first failures and the last one.
  EXPECT_NE(message.find("; index 39: rrr"), std::string::npos) << message.size();
  EXPECT_TRUE(message.ends_with("rrr"));
  EXPECT_EQ(each["outputs"]["results"].size(), 40u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM wf_workflow_executions WHERE state IN ('preparing', "
                  "'running', 'paused')"),
            0);
  EXPECT_TRUE(StillServing());
}

// Saving or validating a definition that names another account's records reads exactly as for
// ids that exist nowhere.
TEST_F(WorkflowHardeningTest, AnotherAccountsRecordsReadLikeMissingOnes) {
  Session admin = SignIn(*server_, "_superusers", "ada@example.com", kPassword);
  ASSERT_FALSE(admin.token.empty()) << admin.record.dump();
  Session bob = AddUserInNewAccount(*server_, admin, "bob@example.com", kPassword, "B");
  ASSERT_FALSE(bob.token.empty()) << bob.record.dump();
  HttpReply provider = HttpJson("POST", Records("llm_providers"),
                                {{"name", "theirs"},
                                 {"provider_type", "ollama"},
                                 {"config", {{"base_url", "http://127.0.0.1:1"}}},
                                 {"account", bob.record["account"]}},
                                admin.Auth());
  ASSERT_EQ(provider.status, 200) << provider.body;
  HttpReply agent = HttpJson("POST", Records("agents"),
                             {{"name", "theirs"},
                              {"system_prompt", "You help."},
                              {"account", bob.record["account"]},
                              {"llm_provider", provider.Json()["id"]}},
                             admin.Auth());
  ASSERT_EQ(agent.status, 200) << agent.body;
  auto theirs = [&](std::string_view collection, json body) {
    body["account"] = bob.record["account"];
    HttpReply r = HttpJson("POST", Records(collection), body, admin.Auth());
    EXPECT_EQ(r.status, 200) << collection << ": " << r.body;
    return r.Json().value("id", "");
  };
  const std::string their_ws = theirs("vq_workspaces", {{"name", "Theirs"}});
  // Each kind of record a definition may name: another account's id, and an id of nothing.
  struct Named {
    std::string placeholder, foreign, missing;
  };
  const std::vector<Named> named = {
      {"<agent>", agent.Json().value("id", ""), "nosuchagent0001"},
      {"<provider>", provider.Json().value("id", ""), "nosuchprovider1"},
      {"<workspace>", their_ws, "nosuchworkspace"},
      {"<document>",
       theirs("vq_documents", {{"workspace_id", their_ws},
                               {"name", "secret.md"},
                               {"path", "secret.md"},
                               {"status", "processed"},
                               {"text_content", "theirs"}}),
       "nosuchdocument1"},
      {"<mcp server>",
       theirs("mcp_servers",
              {{"name", "theirs"}, {"url", "http://127.0.0.1:1/mcp"}, {"enabled", false}}),
       "nosuchmcpserver"},
  };
  auto asking = [](const std::vector<std::string>& ids) {
    return Definition(
        fmt::format("  - name: ask\n    kind: agent\n    on_error: fail\n"
                    "    config: {{agent_id: {}, llm_provider_id: {}, prompt: hi}}\n"
                    "  - name: look\n    kind: tool\n    on_error: fail\n    config: {{tool_name: "
                    "document_tool, action: info, workspace_id: {}, document_id: {}}}\n"
                    "  - name: remote\n    kind: mcp_tool\n    on_error: fail\n"
                    "    config: {{mcp_server_id: {}, mcp_tool_name: lookup}}\n",
                    ids[0], ids[1], ids[2], ids[3], ids[4]));
  };
  std::vector<std::string> foreign_ids, missing_ids;
  for (const Named& n : named) {
    ASSERT_FALSE(n.foreign.empty()) << n.placeholder;
    foreign_ids.push_back(n.foreign);
    missing_ids.push_back(n.missing);
  }
  // A reply's text with the ids written as placeholders.
  auto neutral = [&](std::string text, bool foreign) {
    for (const Named& n : named)
      text = base::ReplaceAll(text, foreign ? n.foreign : n.missing, n.placeholder);
    return text;
  };
  auto validated = [&](bool foreign) {
    HttpReply r = HttpJson("POST", Api("/workflows/validate"),
                           {{"yaml", asking(foreign ? foreign_ids : missing_ids)}}, user_.Auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return neutral(r.Json()["errors"].dump(), foreign);
  };
  std::string foreign = validated(true);
  EXPECT_EQ(foreign, validated(false));
  EXPECT_EQ(foreign.find("ccess denied"), std::string::npos) << foreign;
  for (const char* path : {"steps[0].config.agent_id", "steps[0].config.llm_provider_id",
                           "steps[1].config.workspace_id", "steps[1].config.document_id",
                           "steps[2].config.mcp_server_id"})
    EXPECT_NE(foreign.find(path), std::string::npos) << path << " in " << foreign;

  HttpReply saved = CreateWorkflow("Spy", asking(foreign_ids));
  HttpReply missing = CreateWorkflow("Spy", asking(missing_ids));
  ASSERT_EQ(saved.status, 400) << saved.body;
  ASSERT_EQ(missing.status, 400) << missing.body;
  EXPECT_EQ(neutral(saved.Json().value("message", ""), true),
            neutral(missing.Json().value("message", ""), false));

  // A step kind's required key is a finding before any run.
  HttpReply no_agent = HttpJson(
      "POST", Api("/workflows/validate"),
      {{"yaml",
        Definition("  - {name: ask, kind: agent, on_error: fail, config: {prompt: hi}}\n")}},
      user_.Auth());
  ASSERT_EQ(no_agent.status, 200) << no_agent.body;
  EXPECT_EQ(no_agent.Json()["errors"],
            json::parse(R"([{"path":"steps[0].config.agent_id",)"
                        R"("message":"agent_id must be a non-empty string"}])"));
}

// A calls "B" by name and C calls A; with B deleted, renaming C to "B" would close a cycle.
TEST_F(WorkflowHardeningTest, ARenameThatWouldCloseACycleIsRefused) {
  std::string b = Workflow("B", Definition(kApproval));
  std::string a =
      Workflow("A", Definition("  - {name: call, kind: subworkflow, on_error: fail, config: "
                               "{workflow_name: B}}\n"));
  std::string c = Workflow(
      "C", Definition(fmt::format("  - {{name: call, kind: subworkflow, on_error: fail, config: "
                                  "{{workflow_id: {}}}}}\n",
                                  a)));
  ASSERT_EQ(Http("DELETE", Records("wf_workflow_definitions", b), user_.Auth()).status, 204);
  HttpReply renamed = Patch(c, {{"name", "B"}});
  ASSERT_EQ(renamed.status, 400) << renamed.body;
  EXPECT_EQ(renamed.Json().value("message", ""),
            fmt::format("Workflow definition validation failed: validation errors: "
                        "steps[0].config: circular sub-workflow reference involving workflow "
                        "\"{}\".",
                        c));
  EXPECT_EQ(Patch(c, {{"name", "C2"}}).status, 200);
}

}  // namespace
}  // namespace tallowfen::e2e
