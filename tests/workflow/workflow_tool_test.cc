// workflow_tool through the tool registry (with its access guard) and on its own.
#include <gtest/gtest.h>

#include "tools/workflow/workflow_tool.h"
#include "workflow/engine_fixture.h"

namespace tallowfen::tools::workflow {
namespace {

using nlohmann::json;
using tallowfen::workflow::testing::Definition;
using tallowfen::workflow::testing::Engine;

base::Context ToolBg() { return base::Context::Background(); }

// Keeps two handles on the same tool: `guarded_` comes back from the registry with the access
// guard in front, and `tool_` is the bare tool, used to reach checks that the guard would
// otherwise answer first.
class WorkflowToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tool = std::make_shared<WorkflowTool>(
        std::make_shared<StoreWorkflowToolApp>([this] { return &db_.store(); }),
        tallowfen::workflow::NewSchemaLoader());
    tool_ = tool;
    ASSERT_TRUE(engine_.registry->RegisterTool(tool));
    // Fetched by name after registering, because the registry's handle carries the guard and the
    // pointer passed in does not.
    auto found = engine_.registry->GetTool("workflow_tool");
    ASSERT_TRUE(found);
    guarded_ = *found;
    yaml_ = Definition("  - {name: ok, kind: human_approval, on_error: fail}\n");
    mine_ = engine_.Put("Mine", yaml_);
    // Same YAML under another account, so a refusal can only be due to ownership.
    theirs_ = engine_.Put("Theirs", yaml_, engine_.other_account);
  }
  base::Result<ToolResult> Call(const json& args, auth::CallerInfo caller) {
    return guarded_->Execute(ToolBg(), args, &caller, {});
  }
  auth::CallerInfo Me() const { return {engine_.account, "user00000000001", false}; }

  tallowfen::testing::MigratedApp db_;
  Engine engine_{db_};
  std::shared_ptr<WorkflowTool> tool_;
  std::shared_ptr<Tool> guarded_;
  std::string yaml_, mine_, theirs_;
};

TEST_F(WorkflowToolTest, TheThreeActionsThroughTheRegistry) {
  // The id is padded with blanks on purpose: both the guard and the tool must trim it, and the
  // answer carries the trimmed id.
  auto read = Call({{"action", "read_definition"}, {"workflow_id", " " + mine_ + " "}}, Me());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(read->succeeded);
  EXPECT_EQ(read->text, "Workflow definition YAML loaded");
  EXPECT_EQ(read->data["workflow_id"], mine_);
  EXPECT_EQ(read->data["yaml"], yaml_);

  auto info = Call({{"action", "info"}, {"workflow_id", mine_}}, Me());
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_TRUE(info->succeeded);
  // Pins the exact number of fields, so adding or removing one in the tool means changing this
  // too.
  EXPECT_EQ(info->data.size(), 17u);
  EXPECT_EQ(info->data["name"], "Mine");
  EXPECT_EQ(info->data["latest_execution"], "");  // never ran
  EXPECT_EQ(info->data["latest_execution_state"], "");

  auto valid = Call({{"action", "validate_yaml"}, {"yaml", yaml_}}, Me());
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->data, json({{"action", "validate_yaml"}, {"valid", true}}));
  // Broken YAML is a successful call whose answer is `valid: false`, with the problem listed under
  // "errors" against the path "root".
  auto invalid = Call({{"action", "validate_yaml"}, {"yaml", "steps: ["}}, Me());
  ASSERT_TRUE(invalid);
  EXPECT_TRUE(invalid->succeeded);
  EXPECT_EQ(invalid->data["valid"], false);
  ASSERT_EQ(invalid->data["errors"].size(), 1u);
  EXPECT_EQ(invalid->data["errors"][0]["path"], "root");

  // The guard refuses another account's definition before the tool runs.
  auto foreign = Call({{"action", "read_definition"}, {"workflow_id", theirs_}}, Me());
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().Text().find("resource_access_denied"), std::string::npos);
  // An unknown id gets its own error, distinct from the refusal for another account's definition.
  auto missing = Call({{"action", "info"}, {"workflow_id", "nosuchrecord123"}}, Me());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("resource_not_found"), std::string::npos);
}

TEST_F(WorkflowToolTest, CorrectableFailuresOfTheToolItself) {
  struct Case {
    json args;
    auth::CallerInfo caller;
    std::string title;
    std::string error;  // prefix of the instruction
  };
  // The cases also fix the order of the checks. `info` with neither caller nor id reports the
  // missing account, so that check precedes the one for the id. Action names are case-sensitive,
  // hence the refusal of "Info". The foreign id shows that the tool checks ownership itself, even
  // without the guard.
  const Case cases[] = {
      {json::object(), Me(), "Input validation failed", "invalid_tool_input: "},
      {{{"action", "Info"}},
       Me(),
       "Invalid action parameter",
       "action 'Info' is not recognized. Use one of: read_definition, info, validate_yaml"},
      {{{"action", "info"}}, {}, "Missing account", "caller account ID is required"},
      {{{"action", "info"}}, Me(), "Missing workflow_id", "workflow_id is required for info"},
      {{{"action", "info"}, {"workflow_id", "   "}},
       Me(),
       "Workflow not found",
       "Workflow not found: workflow_id '' does not exist."},
      {{{"action", "info"}, {"workflow_id", theirs_}},
       Me(),
       "Insufficient permissions",
       "Workflow '" + theirs_ + "' does not belong to the current account."},
      {{{"action", "validate_yaml"}}, {}, "Missing yaml", "yaml is required for validate_yaml"},
  };
  for (const Case& c : cases) {
    auto r = tool_->Execute(ToolBg(), c.args, &c.caller, {});
    // These failures come back as a normal result with `succeeded` false and an instruction in
    // `error`, so the caller can correct the call. The error side of the result is not used for
    // them.
    ASSERT_TRUE(r) << c.args << ": " << r.error().Text();
    EXPECT_FALSE(r->succeeded);
    EXPECT_FALSE(r->has_result);
    EXPECT_EQ(r->text, c.title) << c.args;
    EXPECT_TRUE(r->error.starts_with(c.error)) << r->error;
  }
  // validate_yaml needs no account; read_definition of blanks is the one error return.
  auth::CallerInfo nobody;
  auto valid =
      tool_->Execute(ToolBg(), {{"action", "validate_yaml"}, {"yaml", yaml_}}, &nobody, {});
  ASSERT_TRUE(valid);
  EXPECT_TRUE(valid->succeeded);
  auto blank =
      tool_->Execute(ToolBg(), {{"action", "read_definition"}, {"workflow_id", "  "}}, &nobody, {});
  // With no account the same call yields an ordinary failed result, since the account is checked
  // before the id.
  ASSERT_TRUE(blank);  // no account comes first
  auth::CallerInfo me = Me();
  auto err =
      tool_->Execute(ToolBg(), {{"action", "read_definition"}, {"workflow_id", "  "}}, &me, {});
  // Here blanks give a real error, whereas `info` with a blank id above gives a "Workflow not
  // found" result.
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "workflow_id cannot be empty");

  // Built without its store and schema loader. The call also lacks a caller and an id, yet the
  // answer is "unavailable", so that check comes before the others.
  WorkflowTool unavailable(nullptr, nullptr);
  auto none = unavailable.Execute(ToolBg(), {{"action", "info"}}, nullptr, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text, "Workflow tool unavailable");
}

}  // namespace
}  // namespace tallowfen::tools::workflow
