// The workflow engine on the real binary with a one-second runner: runs started through the
// trigger route and followed through the record API, step control over HTTP, recovery after the
// process is killed mid-step, agent steps against the fake model, MCP tool steps against the fake
// MCP server, child runs, and a cron schedule in a named zone.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "fakes/mcp_fake.h"
#include "fakes/openai_fake.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kKey = "sk-e2e-workflow-key";

// Joins the parts as top-level YAML, with `steps` last under its key. Each argument must end in a
// newline; `extra` takes further top-level keys such as workflow_inputs, and `trigger` replaces
// the manual default.
std::string Definition(
    const std::string& steps, const std::string& extra = "",
    const std::string& trigger = "trigger: {kind: manual, contexts: [manual]}\n") {
  return "version: 1.0.0\nscope: account\nenabled: true\n" + trigger +
         "error_handling: {mode: fail}\n" + extra + "steps:\n" + steps;
}

// Checks once more after the deadline, so a condition that came true during the last sleep still
// counts, and `done` runs at least once even with a zero timeout. A slow `done` can stretch the
// total beyond `timeout`.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

class WorkflowEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also keeps the test body from running, which would otherwise use a null
    // server_.
    if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
    ASSERT_TRUE(convert_.ok());
    // Set before the server starts, so no request from it can meet another width.
    model_.SetEmbeddingWidth(768);
    ServerOptions o;
    o.config.importer_url = convert_.url();
    o.config.llm_provider = "openai";
    o.config.llm_url = model_.base_url();
    // Has to be the key that model_ was constructed with.
    o.config.llm_api_key = kKey;
    o.config.extra_yaml = "workflow:\n  step_runner_polling_interval_seconds: 1\n";
    server_ = std::make_unique<Server>(o);
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    user_ = InitializeFirstUser(*server_, "ada@example.com", "password123");
    ASSERT_FALSE(user_.token.empty()) << user_.record.dump();
    account_ = user_.record.value("account", "");
  }

  std::string Api(std::string_view path) const {
    return server_->Url(fmt::format("/api/tallowfen/v1{}", path));
  }
  // Without an id this is the URL of the whole collection, to list or create; with one, that of a
  // single record.
  std::string Records(std::string_view collection, std::string_view id = "") const {
    std::string path = fmt::format("/api/collections/{}/records", collection);
    if (!id.empty()) path += fmt::format("/{}", id);
    return server_->Url(path);
  }
  // Creates the record as the signed-in user. A refusal fails the test but does not stop it, and
  // the id returned may then be empty.
  std::string Create(std::string_view collection, json body) {
    HttpReply r = HttpJson("POST", Records(collection), body, user_.Auth());
    EXPECT_EQ(r.status, 200) << collection << ": " << r.body;
    return r.Json().value("id", "");
  }
  std::string Workflow(const std::string& name, const std::string& yaml) {
    return Create("wf_workflow_definitions",
                  {{"name", name}, {"account", account_}, {"yaml", yaml}});
  }
  // Returns the raw reply so that refusals can be checked; Run is the variant for triggers that
  // must succeed.
  HttpReply Trigger(const std::string& id, const json& inputs = json::object()) {
    return HttpJson("POST", Api(fmt::format("/workflows/{}/trigger", id)), {{"inputs", inputs}},
                    user_.Auth());
  }
  std::string Run(const std::string& id, const json& inputs = json::object()) {
    HttpReply r = Trigger(id, inputs);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("id", "");
  }
  // Does not check the status. If an error reply has no "state", WaitState sees an empty state and
  // keeps polling.
  json Execution(const std::string& id) {
    return Http("GET", Records("wf_workflow_executions", id), user_.Auth()).Json();
  }
  // By step name.
  std::map<std::string, json> Steps(const std::string& execution) {
    // Asks for up to 100 steps on one page; a run with more would come back incomplete.
    std::string filter = UrlEncode(fmt::format("workflow_execution = '{}'", execution));
    HttpReply r = Http("GET",
                       server_->Url("/api/collections/wf_workflow_execution_steps/records?perPage="
                                    "100&filter=" +
                                    filter),
                       user_.Auth());
    std::map<std::string, json> out;
    EXPECT_EQ(r.status, 200) << r.body;
    json body = r.Json();
    // Keyed by step name. Looking up a step that is not there gives a null json, which equals no
    // state, so polls on a missing step just continue.
    for (const json& s : body["items"]) out[s.value("step_definition", "")] = s;
    return out;
  }
  // Returns the last state seen rather than a bool, so a failed ASSERT_EQ prints where the run
  // actually was. It does not stop early: a run that failed while "success" was wanted uses up the
  // whole timeout.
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
  // A null body sends a plain POST; anything else, even an empty object, goes out as JSON.
  HttpReply Control(const std::string& wf, const std::string& exec, const std::string& step,
                    const std::string& op, const json& body = nullptr) {
    std::string url =
        Api(fmt::format("/workflows/{}/executions/{}/steps/{}/{}", wf, exec, step, op));
    return body.is_null() ? Http("POST", url, user_.Auth())
                          : HttpJson("POST", url, body, user_.Auth());
  }

  Standin convert_;
  fakes::OpenAIFake model_{kKey};
  std::unique_ptr<Server> server_;
  Session user_;
  std::string account_;
};

// Tool, condition (skipping one step), tool; outputs mapped from the first step.
TEST_F(WorkflowEngineTest, AManualRunReachesSuccessWithMappedOutputs) {
  // This definition is never stored or run; it is the text that the workflow below validates.
  std::string checked = Definition("  - {name: ok, kind: human_approval, on_error: fail}\n");
  // The text input goes to check, whose result becomes the boolean output `valid`. When that is
  // true, decide jumps to report, passing over explain, which therefore ends skipped. The run's
  // own output `valid` is copied from check.
  std::string yaml = Definition(
      "  - name: check\n    kind: tool\n    on_error: fail\n    config:\n"
      "      tool_name: workflow_tool\n      action: validate_yaml\n"
      "      yaml: \"{{ workflow_inputs.text }}\"\n"
      "    outputs:\n      - {name: valid, type: boolean, format: json}\n"
      "  - name: decide\n    kind: condition\n    on_error: fail\n    config:\n      choices:\n"
      "        - {condition: \"{{ steps.check.outputs.valid == true }}\", next_step: report}\n"
      "  - name: explain\n    kind: tool\n    on_error: fail\n    config: {tool_name: "
      "workflow_tool, action: validate_yaml, yaml: \"x: [\"}\n"
      "  - name: report\n    kind: tool\n    on_error: fail\n    config: {tool_name: "
      "workflow_tool, action: validate_yaml, yaml: \"{{ workflow_inputs.text }}\"}\n",
      "workflow_inputs:\n  - {name: text, type: string, required: true}\n"
      "workflow_outputs:\n  - {name: valid, step_id: check, field: valid}\n");
  std::string id = Workflow("Check", yaml);
  HttpReply started = Trigger(id, {{"text", checked}});
  ASSERT_EQ(started.status, 200) << started.body;
  json run = started.Json();
  EXPECT_EQ(run["state"], "running");
  // The order lists all four steps, including explain, because the choice that skips it has not
  // been made yet.
  EXPECT_EQ(run["step_execution_order"], json({"check", "decide", "explain", "report"}));
  std::string exec = run["id"];
  ASSERT_EQ(WaitState(exec, "success"), "success") << server_->Stderr();
  // Compares the whole object, so an extra output would fail as well.
  EXPECT_EQ(Execution(exec)["outputs"], json({{"valid", true}}));
  auto steps = Steps(exec);
  EXPECT_EQ(steps["decide"]["outputs"]["next_step"], "report");
  EXPECT_EQ(steps["explain"]["state"], "skipped");
  EXPECT_EQ(steps["report"]["state"], "success");
  // report declares no outputs, so the tool's result is found under "data" instead of under a
  // named output.
  EXPECT_EQ(steps["report"]["outputs"]["data"]["valid"], true);

  // The record API reads the engine's records but does not write them.
  HttpReply update = HttpJson("PATCH", Records("wf_workflow_executions", exec),
                              {{"state", "running"}}, user_.Auth());
  // The user owns the account and can read this run, so 403 refuses the write itself.
  EXPECT_EQ(update.status, 403) << update.body;
  HttpReply forge = HttpJson(
      "POST", Records("wf_workflow_execution_steps"),
      {{"workflow_execution", exec}, {"step_definition", "x"}, {"state", "pending"}}, user_.Auth());
  EXPECT_EQ(forge.status, 403) << forge.body;
  EXPECT_EQ(Http("DELETE", Records("wf_workflow_executions", exec), user_.Auth()).status, 403);
  HttpReply instances = Http("GET", Records("wf_trigger_instances"), user_.Auth());
  ASSERT_EQ(instances.status, 200);
  // Only one run has been triggered on this fresh server, so the first item is its instance.
  EXPECT_EQ(instances.Json()["items"][0]["kind"], "manual");
  EXPECT_EQ(Http("GET", Records("wf_workflow_executions", exec)).status, 404);  // anonymous

  // Trigger refusals.
  HttpReply missing_input = Trigger(id);
  // The definition marks text as required and gives no default, so a trigger without inputs is
  // refused.
  EXPECT_EQ(missing_input.status, 400) << missing_input.body;
  EXPECT_EQ(missing_input.Json()["message"], "Missing required workflow input \"text\".");
  HttpReply unknown = Trigger("nosuchrecord123");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(unknown.Json()["message"], "Workflow not found.");
  // Sets the headers by hand to send a body that is neither labelled as JSON nor valid JSON.
  HttpReply typed = Http("POST", Api(fmt::format("/workflows/{}/trigger", id)),
                         {{"Authorization", user_.token}, {"Content-Type", "text/plain"}}, "x");
  EXPECT_EQ(typed.status, 400) << typed.body;
}

TEST_F(WorkflowEngineTest, StepControlOverHttp) {
  std::string yaml = Definition(
      "  - {name: ok, kind: human_approval, on_error: fail, config: {message: Go?}}\n"
      "  - {name: after, kind: tool, on_error: fail, config: {tool_name: workflow_tool, action: "
      "validate_yaml, yaml: \"a: 1\"}}\n");
  std::string id = Workflow("Gate", yaml);

  // Approve: the run goes on to success.
  std::string a = Run(id);
  ASSERT_EQ(WaitState(a, "paused"), "paused");
  // The same step id is used for the rerun and the reject below, because a rerun keeps the step's
  // record.
  std::string ok = Steps(a)["ok"]["id"];
  HttpReply approved = Control(id, a, ok, "approve", {{"comment", "fine"}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  // Compares the body as text, so the order of its keys matters too. The doubled braces are fmt
  // escapes for single ones.
  EXPECT_EQ(
      approved.body,
      fmt::format(R"({{"message":"Step approved successfully","step_id":"{}","state":"success"}})",
                  ok));
  ASSERT_EQ(WaitState(a, "success"), "success");
  EXPECT_EQ(Steps(a)["ok"]["outputs"]["comment"], "fine");
  // A step that has ended cannot be cancelled.
  HttpReply ended_cancel = Control(id, a, ok, "cancel");
  EXPECT_EQ(ended_cancel.status, 400) << ended_cancel.body;
  EXPECT_EQ(ended_cancel.Json()["message"],
            fmt::format("Cannot transition step '{}' from 'success' to 'cancelled'.", ok));

  // Rerun downstream of the finished run: both steps again, the approval pauses it anew.
  HttpReply rerun = Control(id, a, ok, "rerun", json::object());
  ASSERT_EQ(rerun.status, 200) << rerun.body;
  EXPECT_EQ(rerun.Json()["state"], "pending");
  // Can be read right after the reply without a race: this step cannot start until the approval
  // before it is answered again.
  EXPECT_EQ(Steps(a)["after"]["state"], "pending");
  // The rerun replies while the approval is still pending; this waits until the run asks for an
  // answer again, so that there is something to reject.
  ASSERT_EQ(WaitState(a, "paused"), "paused");

  // Reject: cancelled, the pending step skipped.
  HttpReply rejected = Control(id, a, ok, "reject", {{"reason", "changed my mind"}});
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  EXPECT_EQ(rejected.Json()["message"], "Step rejected; execution cancelled");
  json done = Execution(a);
  EXPECT_EQ(done["state"], "cancelled");
  // The reason given with the reject becomes the run's error message.
  EXPECT_EQ(done["error_message"], "changed my mind");
  EXPECT_EQ(Steps(a)["after"]["state"], "skipped");
  HttpReply late = Control(id, a, ok, "approve");
  EXPECT_EQ(late.status, 400) << late.body;

  // Missing ids answer 404 alike; a step of another run is a mismatch.
  EXPECT_EQ(Control(id, "nosuchrecord123", ok, "approve").status, 404);
  EXPECT_EQ(Control(id, a, "nosuchrecord123", "approve").status, 404);
  // A second run of the same workflow, so that run and step ids can be mixed. `ok` still names the
  // step of run `a`.
  std::string b = Run(id);
  ASSERT_EQ(WaitState(b, "paused"), "paused");
  HttpReply mixed = Control(id, b, ok, "approve");
  // Both ids exist and only their pairing is wrong, hence 400 and not the 404 of an unknown id.
  EXPECT_EQ(mixed.status, 400) << mixed.body;
  EXPECT_EQ(
      mixed.Json()["message"],
      fmt::format("Execution '{}' does not belong to workflow '{}' (belongs to '{}').", b, id, id));
  // Succeeds only if the refused request above left run `b` waiting.
  EXPECT_EQ(Control(id, b, Steps(b)["ok"]["id"], "approve").status, 200);
  // Sends no Authorization header. The ids are the mismatched pair that got 400 with a session, so
  // 401 shows that sign-in is checked before the ids.
  EXPECT_EQ(
      Http("POST", Api(fmt::format("/workflows/{}/executions/{}/steps/{}/approve", id, b, ok)))
          .status,
      401);
}

TEST_F(WorkflowEngineTest, AKilledServerRecoversTheRunWithoutRepeatingFinishedSteps) {
  fakes::MCPFake mcp;
  fakes::MCPFakeTool slow;
  slow.name = "slow_lookup";
  slow.result = {{"content", {{{"type", "text"}, {"text", "found"}}}}};
  mcp.SetTools({slow});
  std::string server = Create("mcp_servers", {{"name", "lookup"},
                                              {"url", mcp.url()},
                                              {"transport", "streamablehttp"},
                                              {"auth_type", "none"},
                                              {"enabled", true},
                                              {"account", account_}});
  // {0} puts the same server id into both steps. They call one tool in sequence, which allows a
  // kill while the first is finished and the second is still open.
  std::string yaml = Definition(fmt::format(
      "  - {{name: first, kind: mcp_tool, on_error: fail, config: {{mcp_server_id: {0}, "
      "mcp_tool_name: slow_lookup, q: one}}}}\n"
      "  - {{name: second, kind: mcp_tool, on_error: fail, config: {{mcp_server_id: {0}, "
      "mcp_tool_name: slow_lookup, q: two}}}}\n",
      server));
  std::string id = Workflow("Remote", yaml);
  std::string exec = Run(id);
  ASSERT_TRUE(Eventually([&] { return Steps(exec)["first"]["state"] == "success"; }))
      << server_->Stderr();
  EXPECT_EQ(Steps(exec)["first"]["outputs"]["text"], "found");
  // Counts only calls of a tool; other protocol requests the server sends to the fake are left
  // out.
  auto tool_calls = [&] {
    size_t calls = 0;
    for (const auto& r : mcp.Requests()) {
      if (r.rpc_method == "tools/call") ++calls;
    }
    return calls;
  };
  // Holds back the second answer, so the call is still open when the server is killed. The delay
  // must be in place before that call arrives.
  mcp.SetCallDelay(5s);
  ASSERT_TRUE(Eventually([&] { return Steps(exec)["second"]["state"] == "running"; }));
  // The step is marked running before its call goes out: kill once the call arrived.
  ASSERT_TRUE(Eventually([&] { return tool_calls() == 2; }));
  server_->process()->Signal(SIGKILL);
  // Waits for the old process to be gone before a new one starts on the same data.
  server_->process()->Wait();
  // Without the delay, the repeated call can finish at once.
  mcp.SetCallDelay(0ms);
  ASSERT_TRUE(server_->Start()) << server_->Stderr();
  user_ = SignIn(*server_, "users", "ada@example.com", "password123");
  ASSERT_EQ(WaitState(exec, "success", 40s), "success") << server_->Stderr();
  auto steps = Steps(exec);
  EXPECT_EQ(steps["first"]["attempt_count"], 1);
  // The second step's call went out twice, yet it counts one attempt: putting an interrupted step
  // back to pending does not use up another.
  EXPECT_EQ(steps["second"]["attempt_count"], 1);
  EXPECT_TRUE(HasLogMessage(server_->Stderr(), "Recovered running step, reset to pending"));
  EXPECT_EQ(tool_calls(), 3u);  // first once, second before the kill and once after
}

TEST_F(WorkflowEngineTest, AnAgentStepCorrectsItsReplyAgainstTheFakeModel) {
  std::string agent =
      Create("agents",
             {{"name", "Titler"}, {"system_prompt", "You write titles."}, {"account", account_}});
  // The schema makes the step accept only a JSON object that has a title; each reply that does not
  // fit leads to another turn.
  std::string yaml = Definition(
      fmt::format("  - name: title\n    kind: agent\n    on_error: fail\n    config:\n"
                  "      agent_id: {}\n      prompt: Give a title as JSON\n"
                  "    outputs:\n      - name: result\n        type: object\n        format: json\n"
                  "        schema: {{type: object, required: [title]}}\n",
                  agent));
  std::string id = Workflow("Agent", yaml);
  // Replies are handed out in the order queued, so they must match the order of the server's
  // requests and be in place before the run starts. The first is no JSON at all, the third lacks
  // the title, and the last fits.
  model_.PushChatReply(fakes::OpenAIFake::TextReply("Sure! Here is a title."));
  model_.PushChatReply(fakes::OpenAIFake::TextReply("Chat title"));  // the new chat's title
  model_.PushChatReply(fakes::OpenAIFake::TextReply("{\"name\": \"no title\"}"));
  model_.PushChatReply(
      fakes::OpenAIFake::TextReply("```json\n{\"title\": \"Owls at night\"}\n```"));
  std::string exec = Run(id);
  ASSERT_EQ(WaitState(exec, "success"), "success") << server_->Stderr();
  json outputs = Steps(exec)["title"]["outputs"];
  // The accepted reply came inside a Markdown code fence; the output holds just the parsed object.
  EXPECT_EQ(outputs["result"], json({{"title", "Owls at night"}}));
  EXPECT_EQ(outputs["usage_input_tokens"], 15);  // three replies of 5
  // 3 turns of 2 tokens make 6. The request for the chat's title is not included, or there would
  // be 8.
  EXPECT_EQ(outputs["usage_output_tokens"], 6);
  // Asserted rather than expected, because get<std::string>() below throws on any other type.
  ASSERT_TRUE(outputs["chat_id"].is_string());
  ASSERT_TRUE(outputs["message_id"].is_string());
  json chat =
      Http("GET", Records("agent_chats", outputs["chat_id"].get<std::string>()), user_.Auth())
          .Json();
  EXPECT_EQ(chat.value("scope_type", ""), "workflow");
  // The same fake can also receive requests on other paths, so only chat completions are counted.
  size_t sends = 0;
  for (const auto& r : model_.Requests()) {
    if (r.path.find("chat/completions") != std::string::npos) ++sends;
  }
  EXPECT_EQ(sends, 4u);  // three turns and the title
}

TEST_F(WorkflowEngineTest, ChildRunsOfSubworkflowAndLoopSteps) {
  // Looks up the workflow whose id is passed as target and returns its name. Given its own id, it
  // answers "Describe".
  std::string child = Workflow(
      "Describe", Definition("  - name: look\n    kind: tool\n    on_error: fail\n    config:\n"
                             "      tool_name: workflow_tool\n      action: info\n"
                             "      workflow_id: \"{{ workflow_inputs.target }}\"\n"
                             "    outputs:\n      - {name: name, type: string, format: text}\n",
                             "workflow_inputs:\n  - {name: target, type: string, required: true}\n"
                             "workflow_outputs:\n  - {name: name, step_id: look, field: name}\n"));
  // {0} is the child's id. The subworkflow step finds the child by name and passes that id as a
  // provided default; the loop finds it by id and passes each item as target. The middle item
  // names no workflow, so that one child fails.
  std::string parent = Workflow(
      "Parent", Definition(fmt::format(
                    "  - name: one\n    kind: subworkflow\n    on_error: fail\n"
                    "    config: {{workflow_name: Describe}}\n    inputs:\n"
                    "      - {{name: target, type: string, value_source: provided, default: {0}}}\n"
                    "  - name: each\n    kind: loop\n    on_error: fail\n    config:\n"
                    "      mode: foreach\n      items: [{0}, nosuchrecord123, {0}]\n"
                    "      item_input: target\n      workflow_id: {0}\n",
                    child)));
  std::string exec = Run(parent);
  // The first step succeeds, but the loop ends failed and its on_error is fail, so the whole run
  // fails.
  ASSERT_EQ(WaitState(exec, "failed", 40s), "failed") << server_->Stderr();
  auto steps = Steps(exec);
  EXPECT_EQ(steps["one"]["state"], "success");
  EXPECT_EQ(steps["one"]["outputs"]["name"], "Describe");
  json each = steps["each"];
  EXPECT_EQ(each["state"], "failed");
  // Indexes count from zero: "index 1" is the second item, the unknown id.
  EXPECT_TRUE(each["error_message"].get<std::string>().starts_with("index 1: ")) << each;
  json results = each["outputs"]["results"];
  // Three results show that the loop went on after the failed item. They keep the order of the
  // items, with an error object in the failed one's place.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["name"], "Describe");
  EXPECT_TRUE(results[1].contains("subworkflow_error"));
  EXPECT_EQ(results[2]["name"], "Describe");
}

TEST_F(WorkflowEngineTest, AScheduleInBerlinStartsARunWithinTheMinute) {
  // Nothing in this test calls Trigger; the run has to come from the schedule alone.
  std::string yaml = Definition(
      "  - {name: ok, kind: tool, on_error: fail, config: {tool_name: workflow_tool, action: "
      "validate_yaml, yaml: \"a: 1\"}}\n",
      "",
      "trigger:\n  kind: scheduled\n  contexts: [scheduled]\n  schedule:\n"
      "    cron_expression: \"* * * * *\"\n    timezone: Europe/Berlin\n");
  std::string id = Workflow("Every minute", yaml);
  std::string filter = UrlEncode(fmt::format("workflow_definition = '{}'", id));
  json first;
  // The next full minute is at most 60 seconds away, which leaves about 10 for the run to appear.
  ASSERT_TRUE(Eventually(
      [&] {
        json items =
            Http("GET", Records("wf_workflow_executions") + "?filter=" + filter, user_.Auth())
                .Json()["items"];
        if (items.empty()) return false;
        first = items[0];
        return true;
      },
      70s))
      << server_->Stderr();
  // Goes from the run back to the record of what started it, to show that it was the schedule and
  // not a manual trigger.
  json instance =
      Http("GET",
           Records("wf_trigger_instances") + "?filter=" +
               UrlEncode(fmt::format("workflow_execution = '{}'", first["id"].get<std::string>())),
           user_.Auth())
          .Json()["items"][0];
  EXPECT_EQ(instance["kind"], "scheduled");
  // The schedule is still enabled here, and the server must nevertheless stop with exit status 0.
  EXPECT_EQ(server_->Stop(), 0) << server_->Stderr();
}

}  // namespace
}  // namespace tallowfen::e2e
