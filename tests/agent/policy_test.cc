// Tool policy resolution over a registry of built-in and MCP tools, and the catalog helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/fixtures.h"
#include "agent/policy.h"
#include "agent/toolcatalog/catalog.h"

namespace tallowfen::agent {
namespace {

using nlohmann::json;
using testing::EnumSchema;
using testing::FakeRegistry;
using testing::FakeTool;

// Pins down how an agent's tool configuration becomes the set of tools offered to the model.
// Registry() builds a mix of built-in and MCP tools, ResolveToolsForAgent() applies a
// configuration to it, and the outcome is checked from two sides: the for_llm list with its
// schemas and descriptions, and the answers of the policy's Mode(). The rules sit as rows in one
// table run by a single loop; smaller tests cover identity, absent input and failure. The last
// tests check the toolcatalog helpers. The order of kDocActions matters, as the expected enums and
// suffixes are derived from it.
const std::vector<std::string> kDocActions = {"read",   "info",    "locate", "find",   "insert",
                                              "append", "replace", "delete", "rename", "create"};

// Built anew for each test. The MCP tools are offered as ping__srv1, pong__srv1 and echo__srv2,
// giving one server with two tools and one with a single tool. The tool calc has a null schema,
// which does no harm because it has no sub-actions to narrow.
std::unique_ptr<FakeRegistry> Registry() {
  std::vector<std::shared_ptr<tools::Tool>> list = {
      std::make_shared<FakeTool>("document_tool", EnumSchema("action", kDocActions)),
      std::make_shared<FakeTool>(
          "search_tool", EnumSchema("scope", {"current_document", "current_workspace",
                                              "selected_documents", "multiple_workspaces"})),
      // A compound tool whose schema has no enum under its axis.
      std::make_shared<FakeTool>(
          "metadata_tool",
          json{{"type", "object"}, {"properties", {{"action", {{"type", "string"}}}}}}),
      std::make_shared<FakeTool>("calc"),
      std::make_shared<testing::FakeMCPTool>("ping", "srv1"),
      std::make_shared<testing::FakeMCPTool>("pong", "srv1"),
      std::make_shared<testing::FakeMCPTool>("echo", "srv2"),
  };
  return std::make_unique<FakeRegistry>(std::move(list));
}

// One row of the table. The offered list must match exactly, while modes and enums are checked
// just for the keys a row gives. A tool missing from suffix is checked too: its description must
// be unchanged.
struct PolicyCase {
  std::string name;
  std::optional<json> config;  // nullopt: an agent without a tool configuration
  std::vector<std::string> offered;
  std::vector<std::pair<std::string, std::string>> modes;  // "tool" or "tool:sub" -> mode
  std::map<std::string, std::vector<std::string>> enums;   // offered tool -> enum
  std::map<std::string, std::string> suffix;               // offered tool -> description suffix
};

// Cuts at the first colon: "document_tool:delete" gives {"document_tool", "delete"}, and "calc"
// gives {"calc", ""}, where the empty part asks for the mode of the tool as a whole.
std::pair<std::string, std::string> Split(const std::string& key) {
  auto pos = key.find(':');
  if (pos == std::string::npos) return {key, ""};
  return {key.substr(0, pos), key.substr(pos + 1)};
}

// Uses the helper that is itself tested further down, so the table checks which values are
// excluded and in what order, while the exact wording is pinned in one place.
std::string Suffix(std::string_view label, const std::vector<std::string>& values) {
  return toolcatalog::PolicyExclusionSuffix(label, values);
}

TEST(ToolPolicy, ResolutionTable) {
  const std::vector<std::string> builtins = {"calc", "document_tool", "metadata_tool",
                                             "search_tool"};
  std::vector<std::string> all = builtins;
  all.insert(all.end(), {"echo__srv2", "ping__srv1", "pong__srv1"});
  std::sort(all.begin(), all.end());
  // What is lost when an entry names delete as excluded and replace as requires_approval without
  // allow_all: delete by its own mode, the other eight because the entry does not name them. They
  // stay in kDocActions order because the suffix lists them that way.
  std::vector<std::string> nine_others;
  for (const auto& a : kDocActions)
    if (a != "replace") nine_others.push_back(a);
  // With allow_all the same entry loses just delete. Actions it does not name stay, and replace
  // stays as well, since requires_approval still counts as offered.
  std::vector<std::string> without_delete;
  for (const auto& a : kDocActions)
    if (a != "delete") without_delete.push_back(a);

  // The two flags act on different things. With default_for_unlisted "deny", a tool without an
  // entry is withheld even under allow_all. With "allow", allow_all false still withholds MCP
  // tools without an entry, and the actions that an entry leaves unnamed. An entry with no actions
  // or tools opens the whole tool or server. Without default_for_unlisted, rows under allow_all
  // keep their unlisted tools.
  const PolicyCase cases[] = {
      {"no configuration allows everything",
       std::nullopt,
       all,
       {{"calc", "whitelisted"},
        {"document_tool:delete", "whitelisted"},
        {"echo__srv2", "whitelisted"}},
       {{"document_tool", kDocActions}},
       {}},
      {"allow_all with deny and no entries",
       json{{"allow_all", true}, {"default_for_unlisted", "deny"}},
       {},
       {{"calc", "excluded"}, {"never_set", "excluded"}},
       {},
       {}},
      {"deny with the search tool listed",
       json{{"allow_all", true},
            {"default_for_unlisted", "deny"},
            {"entries", {{{"kind", "internal"}, {"tool_name", "search_tool"}}}}},
       {"search_tool"},
       {{"search_tool:current_workspace", "whitelisted"}},
       {{"search_tool",
         {"current_document", "current_workspace", "selected_documents", "multiple_workspaces"}}},
       {}},
      {"allow_all false with allow keeps built-ins, withholds MCP tools",
       json{{"allow_all", false}, {"default_for_unlisted", "allow"}},
       builtins,
       {{"ping__srv1", "excluded"}},
       {},
       {}},
      {"allow_all false with deny",
       json{{"allow_all", false}, {"default_for_unlisted", "deny"}},
       {},
       {},
       {},
       {}},
      {"document actions narrowed under allow_all",
       json{{"allow_all", true},
            {"entries",
             {{{"kind", "internal"},
               {"tool_name", "document_tool"},
               {"actions",
                {{{"name", "delete"}, {"mode", "excluded"}},
                 {{"name", "replace"}, {"mode", "requires_approval"}}}}}}}},
       all,
       {{"document_tool:replace", "requires_approval"}, {"document_tool:delete", "excluded"}},
       {{"document_tool", without_delete}},
       {{"document_tool", Suffix("action", {"delete"})}}},
      {"the same entry without allow_all leaves only replace",
       json{{"allow_all", false},
            {"default_for_unlisted", "allow"},
            {"entries",
             {{{"kind", "internal"},
               {"tool_name", "document_tool"},
               {"actions",
                {{{"name", "delete"}, {"mode", "excluded"}},
                 {{"name", "replace"}, {"mode", "requires_approval"}}}}}}}},
       builtins,
       {{"document_tool:read", "excluded"}, {"calc", "whitelisted"}},
       {{"document_tool", {"replace"}}},
       {{"document_tool", Suffix("action", nine_others)}}},
      {"every action excluded drops the tool",
       json{{"allow_all", true},
            {"entries",
             {{{"kind", "internal"},
               {"tool_name", "search_tool"},
               {"actions",
                {{{"name", "current_document"}, {"mode", "excluded"}},
                 {{"name", "current_workspace"}, {"mode", "excluded"}},
                 {{"name", "selected_documents"}, {"mode", "excluded"}},
                 {{"name", "multiple_workspaces"}, {"mode", "excluded"}}}}}}}},
       [&] {
         // With its four scopes excluded the tool would have nothing left to choose from, so it is
         // withheld altogether: seven tools become six.
         std::vector<std::string> v;
         for (const auto& n : all)
           if (n != "search_tool") v.push_back(n);
         return v;
       }(),
       {},
       {},
       {}},
      {"modes in other letter case or empty count as whitelisted",
       json{{"allow_all", true},
            {"default_for_unlisted", "deny"},
            {"entries",
             {{{"kind", "internal"},
               {"tool_name", "calc"},
               {"actions", {{{"name", ""}, {"mode", "Excluded"}}}}},
              {{"kind", "internal"},
               {"tool_name", "document_tool"},
               {"actions", {{{"name", "read"}, {"mode", ""}}}}}}}},
       {"calc", "document_tool"},
       {{"calc", "whitelisted"}, {"document_tool:read", "whitelisted"}},
       {{"document_tool", {"read"}}},
       {{"document_tool",
         Suffix("action", std::vector<std::string>(kDocActions.begin() + 1, kDocActions.end()))}}},
      {"an MCP entry without tools allows its whole server",
       json{{"allow_all", false},
            {"default_for_unlisted", "deny"},
            {"entries", {{{"kind", "mcp"}, {"server_id", "srv1"}}}}},
       {"ping__srv1", "pong__srv1"},
       {{"echo__srv2", "excluded"}},
       {},
       {}},
      {"an MCP entry naming one remote tool (and one the server lacks)",
       json{{"allow_all", false},
            {"default_for_unlisted", "allow"},
            {"entries",
             {{{"kind", " MCP "},
               {"server_id", " srv1 "},
               {"tools",
                {{{"name", "ping"}, {"mode", "requires_approval"}},
                 {{"name", "nothere"}, {"mode", "whitelisted"}}}}}}}},
       [&] {
         // Built-ins stay through the "allow" default. From srv1 just ping is added, because the
         // entry names its tools and leaves out pong; srv2 has no entry. The name "nothere"
         // matches no registered tool and is passed over without an error. Letter case in kind,
         // and blanks around kind and server_id, make no difference.
         std::vector<std::string> v = builtins;
         v.push_back("ping__srv1");
         std::sort(v.begin(), v.end());
         return v;
       }(),
       {{"ping__srv1", "requires_approval"}, {"pong__srv1", "excluded"}},
       {},
       {}},
      {"a later entry wins for the keys it sets",
       json{{"allow_all", true},
            {"entries",
             {{{"kind", "internal"},
               {"tool_name", "calc"},
               {"actions", {{{"name", ""}, {"mode", "excluded"}}}}},
              {{"kind", "Internal"},
               {"tool_name", "calc"},
               {"actions", {{{"name", ""}, {"mode", "requires_approval"}}}}}}}},
       all,
       {{"calc", "requires_approval"}},
       {},
       {}},
      {"a compound tool without an enum keeps its schema and gets the suffix",
       json{{"allow_all", true},
            {"entries",
             {{{"kind", "internal"},
               {"tool_name", "metadata_tool"},
               {"actions", {{{"name", "remove"}, {"mode", "excluded"}}}}}}}},
       all,
       {{"metadata_tool:remove", "excluded"}},
       {},
       {{"metadata_tool", Suffix("action", {"remove"})}}},
  };

  // One registry serves the whole table, which works because resolving leaves the registered tools
  // unchanged; the next test checks that.
  auto registry = Registry();
  for (const PolicyCase& c : cases) {
    // The rows share the assertions below, so a failure message would not tell which row it
    // belongs to without this.
    SCOPED_TRACE(c.name);
    Agent agent;
    agent.id = "agent1";
    // The conversion from JSON runs here, so the rows cover the reading of a configuration as well
    // as its effect. A row with nullopt leaves tool_config unset.
    if (c.config) agent.tool_config = c.config->get<AgentToolConfig>();
    auto set = ResolveToolsForAgent(base::Context::Background(), &agent, registry.get(), nullptr);
    // Returns from the test, so a row that fails to resolve also ends the rows after it.
    ASSERT_TRUE(set) << set.error().Text();
    std::vector<std::string> offered;
    for (const auto& t : set->for_llm) offered.push_back(t->Name());
    // Order in for_llm is not part of the check, but a tool offered twice would still show, as the
    // lists are compared whole.
    std::sort(offered.begin(), offered.end());
    std::vector<std::string> want = c.offered;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(offered, want);
    for (const auto& [key, mode] : c.modes) {
      auto [tool, sub] = Split(key);
      // Asked for withheld tools too, and for a name the registry does not have: "never_set" is
      // excluded under "deny".
      EXPECT_EQ(set->policy->Mode(tool, sub), mode) << key;
    }
    for (const auto& t : set->for_llm) {
      if (auto it = c.enums.find(t->Name()); it != c.enums.end()) {
        // The axis is the schema property that holds the sub-actions: scope for search_tool,
        // action for the other tools whose enums are checked.
        std::string axis = t->Name() == "search_tool" ? "scope" : "action";
        // Compared as vectors, so a narrowed enum must also keep the order of the full one.
        EXPECT_EQ(t->InputSchema()["properties"][axis]["enum"].get<std::vector<std::string>>(),
                  it->second);
      }
      // What FakeTool::Description() returns for this name; a policy may add to its end but not
      // change it.
      std::string base = t->Name() + " does things";
      if (auto it = c.suffix.find(t->Name()); it != c.suffix.end()) {
        EXPECT_EQ(t->Description(), base + it->second);
      } else {
        // Catches a suffix added to a tool from which nothing was excluded.
        EXPECT_EQ(t->Description(), base);
      }
    }
  }
}

// Excluding "remove" has to change the description the model sees. Since the registry shares its
// tool objects, the change must be made on a separate object, or it would show up for other agents
// using the same registry.
TEST(ToolPolicy, FilteredToolKeepsItsIdentityAndTheRegistryToolIsUnchanged) {
  auto registry = Registry();
  Agent agent;
  agent.tool_config = json{{"allow_all", true},
                           {"entries",
                            {{{"kind", "internal"},
                              {"tool_name", "metadata_tool"},
                              {"actions", {{{"name", "remove"}, {"mode", "excluded"}}}}}}}}
                          .get<AgentToolConfig>();
  auto set = ResolveToolsForAgent(base::Context::Background(), &agent, registry.get(), nullptr);
  ASSERT_TRUE(set);
  auto it = std::find_if(set->for_llm.begin(), set->for_llm.end(),
                         [](const auto& t) { return t->Name() == "metadata_tool"; });
  // Ends the test before an end iterator is dereferenced.
  ASSERT_NE(it, set->for_llm.end());
  EXPECT_EQ((*it)->ID(), "metadata_tool");
  // This schema has no enum to cut down, so it must come through equal; the exclusion is told
  // through the description alone.
  EXPECT_EQ((*it)->InputSchema(), registry->GetTool("metadata_tool").value()->InputSchema());
  EXPECT_EQ(registry->GetTool("metadata_tool").value()->Description(), "metadata_tool does things");
}

// A null agent and a null registry are valid input: the result is an empty list with a usable
// policy, not an error. With no configuration, names nobody registered count as whitelisted too.
TEST(ToolPolicy, NoRegistryAndAbsentPolicy) {
  auto set = ResolveToolsForAgent(base::Context::Background(), nullptr, nullptr, nullptr);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->for_llm.empty());
  EXPECT_EQ(set->policy->Mode("anything", ""), "whitelisted");
  // A null policy is accepted and answers like an absent configuration.
  EXPECT_EQ(PolicyMode(nullptr, "anything", "x"), "whitelisted");
}

TEST(ToolPolicy, ACompoundToolWithoutSchemaFailsTheResolution) {
  // No schema is passed, so InputSchema() returns JSON null. Excluding "read" calls for cutting it
  // from the action enum, and with no schema to cut, the whole resolution fails instead of
  // offering the tool with its full set of actions.
  FakeRegistry registry({std::make_shared<FakeTool>("document_tool")});
  Agent agent;
  agent.tool_config = json{{"allow_all", true},
                           {"entries",
                            {{{"kind", "internal"},
                              {"tool_name", "document_tool"},
                              {"actions", {{{"name", "read"}, {"mode", "excluded"}}}}}}}}
                          .get<AgentToolConfig>();
  auto set = ResolveToolsForAgent(base::Context::Background(), &agent, &registry, nullptr);
  // Checked first, so that error() is read from a failed result.
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "narrow schema: nil schema");
}

TEST(ToolCatalog, SubActionsLabelsAndFreshCopies) {
  // Blanks around the value are trimmed, so a padded argument meets the same policy key as a clean
  // one.
  EXPECT_EQ(
      toolcatalog::ExtractToolSubAction("search_tool", json{{"scope", "  current_workspace "}}),
      "current_workspace");
  // A value that is not a string counts as no sub-action and does not throw.
  EXPECT_EQ(toolcatalog::ExtractToolSubAction("search_tool", json{{"scope", 3}}), "");
  EXPECT_EQ(toolcatalog::ExtractToolSubAction("document_tool", json{{"action", "read"}}), "read");
  // An MCP tool may have an argument called "action" of its own; it is not taken for a policy
  // sub-action.
  EXPECT_EQ(toolcatalog::ExtractToolSubAction("ping__srv1", json{{"action", "read"}}), "");
  EXPECT_EQ(toolcatalog::ExtractToolSubAction("document_tool", nullptr), "");
  // The label picks the noun: "action" gives "actions", while a label such as "mode" below falls
  // back to "options". An empty label gives no suffix at all.
  EXPECT_EQ(
      toolcatalog::PolicyExclusionSuffix("action", {"delete", "rename"}),
      "\n\nUser Policy: The following actions are EXCLUDED and MUST NOT be used: delete, rename");
  EXPECT_EQ(toolcatalog::PolicyExclusionSuffix("mode", {"x"}),
            "\n\nUser Policy: The following options are EXCLUDED and MUST NOT be used: x");
  EXPECT_EQ(toolcatalog::PolicyExclusionSuffix("", {"x"}), "");
  auto catalog = toolcatalog::InternalCatalog();
  // Stops the test if the size differs, since entries are picked by position below.
  ASSERT_EQ(catalog.size(), 6u);
  // Empties the local copy. The next call must still show ten values, which proves that
  // InternalCatalog() does not hand out shared data.
  catalog[0].values.clear();
  EXPECT_EQ(toolcatalog::InternalCatalog()[0].values.size(), 10u);
  nlohmann::ordered_json email = toolcatalog::InternalCatalog()[1];
  // This tool has no sub-actions, and its JSON form leaves the axis key out instead of writing an
  // empty one.
  EXPECT_FALSE(email.contains("axis"));
  EXPECT_TRUE(email.contains("description"));
}

// An agent editor starts what changes data at "ask first": every catalog value that edits,
// deletes or creates data, or sends mail, is marked, and nothing that only reads is.
TEST(ToolCatalogTest, MarksEveryToolAndActionThatChangesData) {
  std::map<std::string, std::vector<std::string>> changing;
  // Holds tools marked as a whole through changes_data. Tools with sub-actions mark single values
  // in changing_values instead, so that document_tool can be read freely while its "delete" asks
  // first.
  std::set<std::string> plain_changing;
  for (const toolcatalog::CatalogItem& item : toolcatalog::InternalCatalog()) {
    EXPECT_FALSE(item.summary.empty()) << item.tool_name;
    // A marked value must be one the tool lists; a misspelt one would match no action and leave
    // the real one unmarked.
    for (const std::string& v : item.changing_values)
      EXPECT_NE(std::find(item.values.begin(), item.values.end(), v), item.values.end())
          << item.tool_name << " " << v;
    changing[item.tool_name] = item.changing_values;
    if (item.changes_data) plain_changing.insert(item.tool_name);
  }
  // Of the ten document actions, read, info, locate and find are left out because they change
  // nothing. The order of the list is compared too.
  EXPECT_EQ(changing["document_tool"], (std::vector<std::string>{"insert", "append", "replace",
                                                                 "delete", "rename", "create"}));
  EXPECT_EQ(changing["metadata_tool"], (std::vector<std::string>{"add", "remove"}));
  EXPECT_EQ(changing["workspace_tool"], (std::vector<std::string>{"create"}));
  EXPECT_TRUE(changing["search_tool"].empty());
  EXPECT_TRUE(changing["workflow_tool"].empty());
  // Compared as a whole set, so marking a further tool by mistake fails as surely as missing this
  // one.
  EXPECT_EQ(plain_changing, (std::set<std::string>{"email_sender_tool"}));
  nlohmann::ordered_json email = toolcatalog::InternalCatalog()[1];
  EXPECT_EQ(email["changes_data"], true);
  nlohmann::ordered_json search = toolcatalog::InternalCatalog()[3];
  // Keys with nothing to say are left out of the JSON: no empty list, no false. A reader has to
  // take a missing key as "changes nothing".
  EXPECT_FALSE(search.contains("changing_values"));
  EXPECT_FALSE(search.contains("changes_data"));
}

}  // namespace
}  // namespace tallowfen::agent
