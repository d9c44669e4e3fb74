// Workflow definitions on the real binary: the validate and facets routes, and the checks that
// guard every save through the record API (the text must load, resource ids and sub-workflow
// references must hold in the account, the account cannot move).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "e2e/harness.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;

// The header ends at the steps key, so the argument must be whole list items, indented by two
// spaces and each ending in a newline. It sets no name or description, which lets the save test
// see those two being added from the record.
std::string Definition(const std::string& steps) {
  return "version: 1.0.0\nscope: account\nenabled: true\n"
         "trigger: {kind: manual, contexts: [manual]}\nerror_handling: {mode: fail}\n"
         "steps:\n" +
         steps;
}

// Names no agent and no other workflow, so it validates in a fresh account with nothing else set
// up.
const std::string kApproval = "  - {name: ok, kind: human_approval, on_error: fail}\n";

class WorkflowsTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here returns at once and keeps the test body from running, so the
  // tests use the server, token and account without checking them again.
  void SetUp() override {
    if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
    ASSERT_TRUE(convert_.ok());
    server_ = std::make_unique<Server>(ServerOptions{.config = {.importer_url = convert_.url()}});
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    user_ = InitializeFirstUser(*server_, "ada@example.com", "password123");
    ASSERT_FALSE(user_.token.empty()) << user_.record.dump();
    account_ = user_.record.value("account", "");
  }

  std::string Api(std::string_view path) const {
    return server_->Url(fmt::format("/api/tallowfen/v1{}", path));
  }
  // Without an id this is the collection's URL, for creating; with one it is the record's, for
  // reading and updating.
  std::string Records(std::string_view id = "") const {
    std::string path = "/api/collections/wf_workflow_definitions/records";
    if (!id.empty()) path += fmt::format("/{}", id);
    return server_->Url(path);
  }
  // The body goes out as given, so a test can also send one with a missing or mistyped field.
  HttpReply Validate(const json& body) {
    return HttpJson("POST", Api("/workflows/validate"), body, user_.Auth());
  }
  // Fields in the argument win over the default account, because update overwrites keys that are
  // already there.
  HttpReply Create(const json& extra) {
    json body = {{"account", account_}};
    body.update(extra);
    return HttpJson("POST", Records(), body, user_.Auth());
  }

  // Declared before the server that is given its URL, so it is destroyed after it.
  Standin convert_;
  std::unique_ptr<Server> server_;
  Session user_;
  std::string account_;
};

TEST_F(WorkflowsTest, ValidateReportsFindingsAsData) {
  std::string unknown_agent = Definition(
      "  - name: ask\n    kind: agent\n    on_error: fail\n"
      "    config: {agent_id: abcdefghij12345, prompt: hello}\n");
  HttpReply r = Validate({{"yaml", unknown_agent}});
  // Findings in a definition still answer 200; 400 is kept for a request that cannot be checked at
  // all, as in the table below.
  ASSERT_EQ(r.status, 200) << r.body;
  json reply = r.Json();
  EXPECT_EQ(reply["valid"], false);
  EXPECT_EQ(reply["message"], "Workflow definition validation failed");
  // Stops here unless there is exactly one finding, as the next lines index the first.
  ASSERT_EQ(reply["errors"].size(), 1u) << r.body;
  EXPECT_EQ(reply["errors"][0]["path"], "steps[0].config.agent_id");
  EXPECT_NE(reply["errors"][0]["message"].get<std::string>().find("abcdefghij12345"),
            std::string::npos);

  r = Validate({{"yaml", Definition(kApproval)}});
  ASSERT_EQ(r.status, 200);
  // Compares the raw body, so an errors key, even an empty one, would fail here.
  EXPECT_EQ(r.body, R"({"valid":true,"message":"Workflow definition is valid"})");

  // Schema findings only: the resource check does not run on a definition that fails them.
  r = Validate({{"yaml",
                 "version: 1\nsteps:\n  - {name: ask, kind: agent, config: "
                 "{agent_id: abcdefghij12345}}\n"}});
  ASSERT_EQ(r.status, 200);
  // A named copy, because looping over a member of the temporary that Json() returns would leave
  // the loop with a dangling reference.
  const json validated = r.Json();
  for (const json& e : validated["errors"])
    EXPECT_TRUE(e["path"].get<std::string>().find("config") == std::string::npos) << e;

  struct Refusal {
    json body;
    std::string message;
  };
  // A missing and an empty text share one message, while a number fails earlier, as a malformed
  // body. The last text is one character over the limit of 120000 and is all YAML comment, so its
  // length is what gets it refused.
  const Refusal refusals[] = {
      {json::object(), "YAML content is required."},
      {{{"yaml", ""}}, "YAML content is required."},
      {{{"yaml", 5}}, "Invalid request body."},
      {{{"yaml", std::string(120001, '#')}},
       "YAML content exceeds maximum length of 120000 characters."},
  };
  for (const Refusal& f : refusals) {
    HttpReply bad = Validate(f.body);
    EXPECT_EQ(bad.status, 400) << bad.body;
    EXPECT_EQ(bad.Json().value("message", ""), f.message);
  }
  HttpReply anonymous = HttpJson("POST", Api("/workflows/validate"), {{"yaml", "a: 1"}});
  EXPECT_EQ(anonymous.status, 401);
}

// The steps build on each other: the first record's id and name are used by the later definitions,
// the rename must follow the references to the old name, and the facets at the end count the tags
// set on the way.
TEST_F(WorkflowsTest, SavesAreCheckedAndRewritten) {
  HttpReply bad = Create({{"name", "Broken"}, {"yaml", "version: 'unclosed\n"}});
  ASSERT_EQ(bad.status, 400) << bad.body;
  // Only the start is compared, since the rest is the parser's own wording.
  std::string message = bad.Json().value("message", "");
  EXPECT_TRUE(
      message.starts_with("Workflow definition validation failed: validation errors: root: "
                          "failed to parse YAML: "))
      << message;

  HttpReply created = Create({{"name", "Daily digest"},
                              {"description", "Once a day"},
                              {"category", "Reports"},
                              {"tags", {"daily", "ops"}},
                              {"yaml", "# kept\n" + Definition(kApproval)}});
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = created.Json().value("id", "");
  // The record's name and description go in below the leading comment and above the version key,
  // and the rest of the text stays byte for byte.
  EXPECT_EQ(
      created.Json().value("yaml", ""),
      "# kept\nname: Daily digest\ndescription: |-\n    Once a day\n" + Definition(kApproval));

  // A step that runs the definition itself is refused on save.
  std::string self = Definition(fmt::format(
      "  - {{name: again, kind: subworkflow, on_error: fail, config: {{workflow_id: {}}}}}\n", id));
  // The id exists only once the record is created, so a reference to itself by id is tried through
  // an update.
  HttpReply looped = HttpJson("PATCH", Records(id), {{"yaml", self}}, user_.Auth());
  ASSERT_EQ(looped.status, 400) << looped.body;
  EXPECT_EQ(looped.Json().value("message", ""),
            "Workflow definition validation failed: validation errors: steps[0].config: "
            "subworkflow step cannot target the same workflow.");

  // A second definition may run the first; making the first run the second closes a cycle.
  HttpReply child =
      Create({{"name", "Caller"},
              {"yaml", Definition("  - {name: run, kind: subworkflow, on_error: "
                                  "fail, config: {workflow_name: Daily digest}}\n")}});
  ASSERT_EQ(child.status, 200) << child.body;
  std::string caller_id = child.Json().value("id", "");
  // Caller already runs Daily digest, so the check has to follow Caller's stored steps to find the
  // way back; this text alone shows no loop.
  HttpReply cycle =
      HttpJson("PATCH", Records(id),
               {{"yaml", Definition("  - {name: back, kind: subworkflow, on_error: fail, config: "
                                    "{workflow_name: Caller}}\n")}},
               user_.Auth());
  ASSERT_EQ(cycle.status, 400) << cycle.body;
  EXPECT_NE(cycle.Json().value("message", "").find("circular sub-workflow reference"),
            std::string::npos);

  // Renaming re-validates and rewrites the first key; tags alone are stored as they come.
  HttpReply renamed = HttpJson("PATCH", Records(id), {{"name", "Digest"}}, user_.Auth());
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  // The leading comment is still there, so the two refused updates did not replace the stored
  // text.
  EXPECT_TRUE(renamed.Json().value("yaml", "").starts_with("# kept\nname: Digest\n"));
  // Caller was saved with a reference to Daily digest, a name the rename has just taken away, and
  // a save of tags alone must still pass.
  HttpReply tagged = HttpJson("PATCH", Records(caller_id), {{"tags", {"misc"}}}, user_.Auth());
  ASSERT_EQ(tagged.status, 200) << tagged.body;

  // The account stays.
  HttpReply moved = HttpJson("PATCH", Records(id), {{"account", "otheraccount123"}}, user_.Auth());
  // Any refusal status will do; the read that follows proves the stored account is unchanged.
  EXPECT_GE(moved.status, 400) << moved.body;
  HttpReply view = Http("GET", Records(id), user_.Auth());
  ASSERT_EQ(view.status, 200);
  EXPECT_EQ(view.Json().value("account", ""), account_);

  HttpReply facets = Http("GET", Api("/workflows/facets"), user_.Auth());
  ASSERT_EQ(facets.status, 200) << facets.body;
  // Daily and ops come from the first record and misc from Caller, merged in alphabetical order.
  // Caller has no category and adds no empty entry to the list.
  EXPECT_EQ(facets.body, R"({"categories":["Reports"],"tags":["daily","misc","ops"]})");
  EXPECT_EQ(Http("GET", Api("/workflows/facets")).status, 401);
}

}  // namespace
}  // namespace tallowfen::e2e
