// The resource check: which ids it finds in a definition, under which key it checks them, and
// where it reports a refusal.
#include "workflow/resource_validator.h"

#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "workflow/schema_loader.h"

namespace tallowfen::workflow {
namespace {

// Refuses every id that starts with "x"; records every check as "kind:id".
class FakeAuthorizer : public auth::ResourceAuthorizer {
 public:
  base::Status AssertAgentAccessible(const base::Context&, const auth::CallerInfo* c,
                                     std::string_view id) const override {
    return Record("agent", c, id);
  }
  // Recorded under "any" and not under a resource kind, so a test that compares the call list
  // exactly would show an id checked through this general method instead of the one for its kind.
  base::Status AssertBelongsToAccount(const base::Context&, const auth::CallerInfo* c,
                                      std::string_view, std::string_view id) const override {
    return Record("any", c, id);
  }
  base::Status AssertDocumentAccessible(const base::Context&, const auth::CallerInfo* c,
                                        std::string_view id) const override {
    return Record("document", c, id);
  }
  base::Status AssertLLMProviderAccessible(const base::Context&, const auth::CallerInfo* c,
                                           std::string_view id) const override {
    return Record("llm_provider", c, id);
  }
  base::Status AssertMCPServerAccessible(const base::Context&, const auth::CallerInfo* c,
                                         std::string_view id) const override {
    return Record("mcp_server", c, id);
  }
  base::Status AssertWorkflowAccessible(const base::Context&, const auth::CallerInfo* c,
                                        std::string_view id) const override {
    return Record("workflow", c, id);
  }
  base::Status AssertWorkspaceAccessible(const base::Context&, const auth::CallerInfo* c,
                                         std::string_view id) const override {
    return Record("workspace", c, id);
  }

  // Returns a copy made under the lock, so the caller's list does not change if further checks are
  // recorded.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }

 private:
  // Every override ends here. The id is recorded first and the outcome then follows from its first
  // letter: "x" is kNotFound, "y" is kRefused, "z" is an error given by its text alone, and
  // anything else passes. Test ids therefore need their first letter chosen with care; the "ok..."
  // ids are the accepted ones.
  base::Status Record(std::string_view kind, const auth::CallerInfo* c, std::string_view id) const {
    {
      // The inner block releases the lock before the expectation and the error formatting run.
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back(fmt::format("{}:{}", kind, id));
    }
    // Validate passes the account as " acct " by default, so this also checks that the blanks are
    // trimmed before the authorizer is asked. The caller must be a system caller without a user.
    EXPECT_TRUE(c != nullptr && c->system && c->account_id == "acct" && c->user_id.empty());
    // The refusals come with the kinds the authorizer's codes name; their texts decide nothing.
    if (id.starts_with("x")) {
      // This text says "document/..." and carries an sql detail, while the expected findings say
      // "vq_documents/..." without it. A validator that merely passed the text on would fail the
      // tests.
      return base::Fail(base::Error(
          fmt::format("resource_not_found: Resource not found: {}/{} (sql: no rows)", kind, id),
          base::ErrorKind::kNotFound));
    }
    if (id.starts_with("y")) {
      return base::Fail(base::Error(
          fmt::format("resource_access_denied: Access denied: account acct cannot access {} {}",
                      kind, id),
          base::ErrorKind::kRefused));
    }
    if (id.starts_with("z")) return base::Fail("database is locked");
    return base::Ok();
  }
  // Both members are mutable because the overridden checks are const and still have to record.
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
};

constexpr const char* kForeignAgent = "xagent000000001";

class ResourceValidatorTest : public ::testing::Test {
 protected:
  // Loads a definition around the given steps and runs the resource check on it. The steps text
  // must be list items indented by two spaces; a non-empty inputs text must bring its own
  // "workflow_inputs:" key and end with a line break. The account is set after loading, since it
  // is a field of the definition and not part of this YAML.
  ValidationErrors Validate(const std::string& steps, const std::string& inputs = "",
                            const std::string& account = " acct ") {
    // Doubled braces become single ones in this format string. The steps and inputs arrive as
    // arguments, so their own braces pass through unchanged.
    std::string yaml = fmt::format(
        "version: 1.0.0\nscope: account\ntrigger: {{kind: manual, contexts: [m]}}\n"
        "error_handling: {{mode: fail}}\n{}steps:\n{}",
        inputs, steps);
    auto def = loader_->LoadWorkflow(yaml);
    EXPECT_TRUE(def) << def.error().Text() << "\n" << yaml;
    // The expectation above has already failed the test by now, so the empty result cannot hide a
    // definition that did not load.
    if (!def) return {};
    def->account_id = account;
    return validator_.ValidateDefinition(base::Context::Background(), *def);
  }
  // Text() renders a finding as "path: message", so comparing these lists covers path, message and
  // order together.
  static std::vector<std::string> Texts(const ValidationErrors& e) {
    std::vector<std::string> out;
    for (const ValidationError& v : e.errors) out.push_back(v.Text());
    return out;
  }

  std::shared_ptr<SchemaLoader> loader_ = NewSchemaLoader();
  std::shared_ptr<FakeAuthorizer> authorizer_ = std::make_shared<FakeAuthorizer>();
  // Built from authorizer_, which must stay declared above it because members are initialised in
  // declaration order.
  ResourceValidator validator_{authorizer_};
};

TEST_F(ResourceValidatorTest, ForeignAgentIsReportedAtItsKey) {
  auto errors = Validate(fmt::format(
      "  - name: a\n    kind: agent\n    on_error: fail\n    config:\n      agent_id: {}\n"
      "      prompt: \"Ask {} about it\"\n",
      kForeignAgent, kForeignAgent));
  // The finding names the collection "agents", whereas the authorizer recorded the kind "agent".
  EXPECT_EQ(Texts(errors), (std::vector<std::string>{fmt::format(
                               "steps[0].config.agent_id: resource_not_found: Resource not found: "
                               "agents/{}",
                               kForeignAgent)}));
  // The bare id in the prompt is not a second check.
  EXPECT_EQ(authorizer_->calls(),
            (std::vector<std::string>{fmt::format("agent:{}", kForeignAgent)}));
}

TEST_F(ResourceValidatorTest, PlaceholdersAndBlankAccountsAreNotChecked) {
  // The first definition holds a template placeholder where the id would be. It goes through the
  // schema loader like any other text, and the resource check skips it.
  auto errors = Validate(
      "  - name: a\n    kind: agent\n    on_error: fail\n    config: {agent_id: "
      "\"<<agent_1>>\", prompt: p}\n");
  EXPECT_FALSE(errors.HasErrors());
  // The id used here would be refused if it were checked, so a result without errors shows that a
  // blank account skips the check. The call list at the end covers both definitions, as they share
  // one authorizer.
  errors = Validate(fmt::format("  - name: a\n    kind: agent\n    on_error: fail\n    config: "
                                "{{agent_id: {}, prompt: p}}\n",
                                kForeignAgent),
                    "", "  ");
  EXPECT_FALSE(errors.HasErrors());
  EXPECT_TRUE(authorizer_->calls().empty());
}

TEST_F(ResourceValidatorTest, ListsAndNestedKeysAreWalked) {
  // Covers ids in a list, in a list inside that list, under nested maps, in the defaults of step
  // and workflow inputs, and as "mcp_server_id: ..." within running text. The ids that begin with
  // "ok" pass and must leave no finding.
  auto errors = Validate(R"(  - name: search
    kind: tool
    on_error: fail
    config:
      tool_name: search_tool
      document_ids:
        - okdoc0000000001
        - xdoc00000000002
        - [xdoc00000000003]
      options:
        scope:
          workspace_ids: [okws00000000001, xws000000000002]
        llm_provider_id: xprov0000000001
      instructions: "Use mcp_server_id: xmcp00000000001 for this"
      note: okdoc0000000001
    inputs:
      - name: target
        type: object
        default: {workflow_id: xflow0000000001}
)",
                         "workflow_inputs:\n  - name: pick\n    type: object\n    default:\n"
                         "      memory_doc_id: xmem00000000001\n");
  // The order is part of the expectation: workflow inputs come before steps, config before the
  // step's inputs, and keys within a map in alphabetical order. So llm_provider_id precedes scope
  // although the text has them the other way round. An id found in prose is reported at the text's
  // path plus the key, here "instructions.mcp_server_id".
  EXPECT_EQ(Texts(errors), (std::vector<std::string>{
                               "workflow_inputs[0].default.memory_doc_id: resource_not_found: "
                               "Resource not found: vq_documents/xmem00000000001",
                               "steps[0].config.document_ids[1]: resource_not_found: Resource not "
                               "found: vq_documents/xdoc00000000002",
                               "steps[0].config.document_ids[2][0]: resource_not_found: Resource "
                               "not found: vq_documents/xdoc00000000003",
                               "steps[0].config.instructions.mcp_server_id: resource_not_found: "
                               "Resource not found: mcp_servers/xmcp00000000001",
                               "steps[0].config.options.llm_provider_id: resource_not_found: "
                               "Resource not found: llm_providers/xprov0000000001",
                               "steps[0].config.options.scope.workspace_ids[1]: "
                               "resource_not_found: Resource not found: "
                               "vq_workspaces/xws000000000002",
                               "steps[0].inputs[0].default.workflow_id: resource_not_found: "
                               "Resource not found: wf_workflow_definitions/xflow0000000001",
                           }));
}

// Another account's record and one that does not exist give the same finding, word for word;
// any other failure of the check keeps its own text.
TEST_F(ResourceValidatorTest, ARefusalReadsLikeAMissingRecord) {
  // Three steps that differ in the first letter of the id, one for each kind of failure the fake
  // authorizer can give.
  auto errors = Validate(
      "  - name: a\n    kind: tool\n    on_error: fail\n    config:\n      tool_name: t\n"
      "      document_id: xdoc00000000001\n"
      "  - name: b\n    kind: tool\n    on_error: fail\n    config:\n      tool_name: t\n"
      "      document_id: ydoc00000000001\n"
      "  - name: c\n    kind: tool\n    on_error: fail\n    config:\n      tool_name: t\n"
      "      document_id: zdoc00000000001\n");
  EXPECT_EQ(Texts(errors),
            (std::vector<std::string>{
                "steps[0].config.document_id: resource_not_found: Resource not found: "
                "vq_documents/xdoc00000000001",
                "steps[1].config.document_id: resource_not_found: Resource not found: "
                "vq_documents/ydoc00000000001",
                "steps[2].config.document_id: database is locked",
            }));
}

}  // namespace
}  // namespace tallowfen::workflow
