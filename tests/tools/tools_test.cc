// The registry, the access guard, the name rules and the argument helpers over a fixture
// authorizer that owns a fixed set of resources per account.
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "errors/app_error.h"
#include "tools/guard.h"
#include "tools/input.h"
#include "tools/names.h"
#include "tools/registry.h"

namespace tallowfen::tools {
namespace {

using nlohmann::json;

// An error that is no AppError gives "", which no expected code equals, so such a comparison fails
// instead of reading through a null pointer.
std::string Code(const base::Error& e) {
  const errors::AppError* app = base::As<errors::AppError>(e);
  return app ? app->code : "";
}
// Plain errors fall back to their own text, so a failed expectation still shows what went wrong.
std::string Message(const base::Error& e) {
  const errors::AppError* app = base::As<errors::AppError>(e);
  return app ? app->message : e.Text();
}

// Owner account per "kind:id"; records every assertion.
class FixtureAuthorizer : public auth::ResourceAuthorizer {
 public:
  std::map<std::string, std::string> owners;
  // Guards asserted only. owners is read without it, so a test fills owners before it makes calls.
  mutable std::mutex mu;
  // Keeps call order and repeats, so a test can tell one assertion of an id from two. It is
  // mutable because the overrides that record here are const.
  mutable std::vector<std::string> asserted;

  // Each Assert override ends here with its kind. The caller is judged first, then whether the
  // resource exists, then who owns it. With "document:d2" owned by acc-b, a caller of acc-a gets
  // resource_access_denied, while an id absent from owners gets resource_not_found.
  base::Status Check(std::string_view kind, const auth::CallerInfo* caller,
                     std::string_view id) const {
    {
      std::lock_guard<std::mutex> g(mu);
      // Recorded before any check, so refused calls show up too and an empty list proves that the
      // authorizer was not reached.
      asserted.push_back(std::string(kind) + ":" + std::string(id));
    }
    // Only an exactly empty account is refused here; one made of blanks would pass on to the
    // lookup.
    if (!caller || caller->account_id.empty() || id.empty())
      return base::Fail(
          errors::NewAppError("invalid_caller", "Valid caller context with account is required"));
    auto it = owners.find(std::string(kind) + ":" + std::string(id));
    if (it == owners.end())
      return base::Fail(errors::NewAppError("resource_not_found", "Resource not found"));
    if (it->second != caller->account_id)
      return base::Fail(errors::NewAppError("resource_access_denied", "Access denied"));
    return base::Ok();
  }
  base::Status AssertAgentAccessible(const base::Context&, const auth::CallerInfo* c,
                                     std::string_view id) const override {
    return Check("agent", c, id);
  }
  // The collection name serves as the kind, so an owners key for this path has to start with that
  // same name.
  base::Status AssertBelongsToAccount(const base::Context&, const auth::CallerInfo* c,
                                      std::string_view collection,
                                      std::string_view id) const override {
    return Check(collection, c, id);
  }
  base::Status AssertDocumentAccessible(const base::Context&, const auth::CallerInfo* c,
                                        std::string_view id) const override {
    return Check("document", c, id);
  }
  base::Status AssertLLMProviderAccessible(const base::Context&, const auth::CallerInfo* c,
                                           std::string_view id) const override {
    return Check("llm_provider", c, id);
  }
  base::Status AssertMCPServerAccessible(const base::Context&, const auth::CallerInfo* c,
                                         std::string_view id) const override {
    return Check("mcp_server", c, id);
  }
  base::Status AssertWorkflowAccessible(const base::Context&, const auth::CallerInfo* c,
                                        std::string_view id) const override {
    return Check("workflow", c, id);
  }
  base::Status AssertWorkspaceAccessible(const base::Context&, const auth::CallerInfo* c,
                                         std::string_view id) const override {
    return Check("workspace", c, id);
  }
};

// A tool that meets the registry's demand for an AccountAccessPolicy. Its run counter tells a test
// whether a guarded call reached the tool or was stopped before it.
class FakeTool : public Tool, public AccountAccessPolicy {
 public:
  // Without bindings the tool names no resources, so tests that only care about ids and names can
  // leave out the last three arguments.
  FakeTool(std::string id, std::string name, std::string ns = "user", std::string pkg = "edit",
           std::vector<ResourceBinding> bindings = {})
      : id_(std::move(id)),
        name_(std::move(name)),
        ns_(std::move(ns)),
        pkg_(std::move(pkg)),
        bindings_(std::move(bindings)) {}
  std::string Description() const override { return "d"; }
  base::Result<ToolResult> Execute(const base::Context&, const json&, const auth::CallerInfo*,
                                   const std::vector<Reference>&) const override {
    // Counted in a const method, hence the mutable field. The counter is a plain int, so one
    // instance must not be executed from several threads at once.
    ++runs;
    ToolResult r;
    r.text = "ran " + id_;
    r.succeeded = true;
    return r;
  }
  std::string ID() const override { return id_; }
  json InputSchema() const override { return json::object(); }
  std::string Name() const override { return name_; }
  std::string Namespace() const override { return ns_; }
  std::string Package() const override { return pkg_; }
  std::string Title() const override { return "t"; }
  // The guard reads this: a null caller or one with a blank account is refused before Execute
  // runs.
  CallerRequirement RequiredCaller() const override { return CallerRequirement::kAccount; }
  std::vector<ResourceBinding> ResourceBindings() const override { return bindings_; }
  mutable int runs = 0;

 private:
  std::string id_, name_, ns_, pkg_;
  std::vector<ResourceBinding> bindings_;
};

// Id and name are both the remote name joined to the server id, so "fetch" on "srv1" becomes
// "fetch__srv1"; with an empty server id just the remote name is left. The namespace is "mcp" and
// the package is the server name, the pair that RemoveBy is given.
class FakeMCPTool : public FakeTool, public MCPToolIdentity {
 public:
  FakeMCPTool(std::string remote, std::string server_id, std::string server_name)
      : FakeTool(remote + (server_id.empty() ? "" : "__" + server_id),
                 remote + (server_id.empty() ? "" : "__" + server_id), "mcp", server_name),
        remote_(std::move(remote)),
        server_(std::move(server_id)) {}
  std::string MCPServerRecordID() const override { return server_; }
  std::string RemoteToolName() const override { return remote_; }

 private:
  std::string remote_, server_;
};

// Its id and name are valid, so the missing access policy is the one thing left for registration
// to reject.
class NoPolicyTool : public Tool {
 public:
  std::string Description() const override { return ""; }
  base::Result<ToolResult> Execute(const base::Context&, const json&, const auth::CallerInfo*,
                                   const std::vector<Reference>&) const override {
    return ToolResult{};
  }
  std::string ID() const override { return "bare"; }
  json InputSchema() const override { return nullptr; }
  std::string Name() const override { return "bare"; }
  std::string Namespace() const override { return "user"; }
  std::string Package() const override { return "edit"; }
  std::string Title() const override { return ""; }
};

class RegistryTest : public ::testing::Test {
 protected:
  // Shared with the registry, so a test can change owners or clear asserted after the registry is
  // built. It must stay declared above reg_, whose initialiser uses it.
  std::shared_ptr<FixtureAuthorizer> auth_ = std::make_shared<FixtureAuthorizer>();
  std::unique_ptr<ToolRegistry> reg_ = NewToolRegistry(auth_);
  // Two callers in different accounts, so one registry can be asked the same question from both
  // sides.
  auth::CallerInfo alice_{"acc-a", "user-a", false};
  auth::CallerInfo bob_{"acc-b", "user-b", false};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(RegistryTest, RegistrationChecks) {
  // Must come first: the duplicate cases below collide with this entry.
  ASSERT_TRUE(reg_->RegisterTool(std::make_shared<FakeTool>("t1", "edit_doc")));
  struct Case {
    std::shared_ptr<Tool> tool;
    const char* message;
  };
  // The case that repeats both "t1" and "edit_doc" expects the id message, so the id has to be
  // compared before the name. "t2" then reuses only the name and reaches the second message.
  for (const Case& c : {
           Case{nullptr, "invalid tool input for tool: tool cannot be nil"},
           Case{std::make_shared<FakeTool>("", "x"),
                "invalid tool input for tool: tool id cannot be empty"},
           Case{std::make_shared<FakeTool>("t1", "edit_doc"),
                "invalid tool input for tool: duplicate tool id: t1"},
           Case{std::make_shared<FakeTool>("t2", "edit_doc"),
                "invalid tool input for tool: duplicate tool name \"edit_doc\" for different tool "
                "ids"},
           Case{std::make_shared<FakeTool>("t3", "edit.doc"),
                "invalid tool input for name: tool name \"edit.doc\" must match pattern "
                "[a-zA-Z0-9_-]+"},
           Case{std::make_shared<FakeTool>("t4", "edit doc"),
                "invalid tool input for name: tool name \"edit doc\" must match pattern "
                "[a-zA-Z0-9_-]+"},
           Case{
               std::make_shared<FakeTool>("t 5", "ok"),
               "invalid tool input for tool_id: tool id \"t 5\" must match pattern [a-zA-Z0-9_-]+"},
           Case{std::make_shared<NoPolicyTool>(),
                "invalid tool input for tool: tool must implement AccountAccessPolicy"},
       }) {
    auto st = reg_->RegisterTool(c.tool);
    ASSERT_FALSE(st);
    EXPECT_EQ(Message(st.error()), c.message);
  }
  // Just the first tool is listed, so a refused registration leaves nothing behind.
  EXPECT_EQ(reg_->ListTools(ctx_, &alice_).size(), 1u);
  EXPECT_EQ(Code(reg_->GetTool("missing").error()), "tool_not_found");
  // An empty name is bad input and not a failed lookup, so it gets a message of its own.
  EXPECT_EQ(Message(reg_->GetTool("").error()),
            "invalid tool input for name: tool name cannot be empty");
}

TEST_F(RegistryTest, BareRemoteNamesAndListingFollowTheCallersServers) {
  // The two servers belong to different accounts; the per-caller results below rest on this split.
  auth_->owners = {{"mcp_server:srv1", "acc-a"}, {"mcp_server:srv2", "acc-b"}};
  ASSERT_TRUE(reg_->RegisterTool(std::make_shared<FakeTool>("edit", "edit")));
  ASSERT_TRUE(reg_->RegisterTool(std::make_shared<FakeMCPTool>("fetch", "srv1", "web")));

  // While one server offers "fetch", the bare remote name is enough to find the tool registered as
  // "fetch__srv1".
  auto t = reg_->GetTool("fetch");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->ID(), "fetch__srv1");

  // A second server with the same remote name registers without conflict, because the full names
  // differ by server id.
  ASSERT_TRUE(reg_->RegisterTool(std::make_shared<FakeMCPTool>("fetch", "srv2", "web2")));
  EXPECT_EQ(Code(reg_->GetTool("fetch").error()), "tool_not_found");  // ambiguous
  // For a caller, only the servers of its account count.
  EXPECT_EQ((*reg_->GetTool(ctx_, "fetch", &alice_))->ID(), "fetch__srv1");
  // The same bare name gives Bob a different tool, since srv2 is the server his account owns.
  EXPECT_EQ((*reg_->GetTool(ctx_, "fetch", &bob_))->ID(), "fetch__srv2");

  // Collecting into a set keeps the comparisons independent of the order in which tools are
  // listed.
  auto names = [&](const auth::CallerInfo* c) {
    std::set<std::string> out;
    for (const auto& tool : reg_->ListTools(ctx_, c)) out.insert(tool->Name());
    return out;
  };
  EXPECT_EQ(names(&alice_), (std::set<std::string>{"edit", "fetch__srv1"}));
  EXPECT_EQ(names(&bob_), (std::set<std::string>{"edit", "fetch__srv2"}));
  // With no caller there is no account to own a server, so the MCP tools drop out and the user
  // tool stays.
  EXPECT_EQ(names(nullptr), (std::set<std::string>{"edit"}));

  // Removal goes by namespace and package and returns the number of tools removed, so repeating it
  // gives 0.
  EXPECT_EQ(reg_->RemoveBy("mcp", "web2"), 1u);
  EXPECT_EQ(reg_->RemoveBy("mcp", "web2"), 0u);
  EXPECT_TRUE(reg_->GetTool("fetch"));  // unambiguous again
  // Returns whether something was removed: the second call and the empty id both give false.
  EXPECT_TRUE(reg_->RemoveTool("fetch__srv1"));
  EXPECT_FALSE(reg_->RemoveTool("fetch__srv1"));
  EXPECT_FALSE(reg_->RemoveTool(""));
  EXPECT_EQ(Code(reg_->GetTool("fetch__srv1").error()), "tool_not_found");
}

// A tool with progress titles of its own: the prefix of the action, and the count it found.
class TitledTool : public FakeTool, public ToolNotificationBuilder {
 public:
  TitledTool() : FakeTool("titled", "titled") {}
  std::string BuildPreExecutionNotification(
      const ToolCallNotificationRequest& request) const override {
    // The default covers a missing action, which would leave "Starting " alone. value() works on
    // JSON objects only and throws for other types.
    return "Starting " + request.arguments.value("action", "");
  }
  std::string BuildPostExecutionNotification(const ToolResult& result,
                                             const ToolCallNotificationRequest&) const override {
    // An empty result yields an empty title, not a bare "Done: ".
    return result.text.empty() ? "" : "Done: " + result.text;
  }
};

TEST_F(RegistryTest, TheRegisteredToolKeepsItsOwnProgressTitles) {
  ASSERT_TRUE(reg_->RegisterTool(std::make_shared<TitledTool>()));
  ASSERT_TRUE(reg_->RegisterTool(std::make_shared<FakeTool>("plain", "plain")));
  // The nested braces form one key and value pair, which the JSON library reads as the object
  // {"action": "read"}.
  ToolCallNotificationRequest request{"titled", {{"action", "read"}}, nullptr, &alice_};
  ToolResult result;
  result.text = "3 rows";

  auto titled = reg_->GetTool("titled");
  ASSERT_TRUE(titled);
  // The cast is made on what GetTool returns, not on the object registered, because callers see
  // the tool through its guard.
  const auto* titles = dynamic_cast<const ToolNotificationBuilder*>(titled->get());
  ASSERT_NE(titles, nullptr) << "the guard hides the tool's titles";
  EXPECT_EQ(titles->BuildPreExecutionNotification(request), "Starting read");
  EXPECT_EQ(titles->BuildPostExecutionNotification(result, request), "Done: 3 rows");

  // A tool without titles of its own offers empty ones, the cue for the generic titles.
  auto plain = reg_->GetTool("plain");
  ASSERT_TRUE(plain);
  const auto* none = dynamic_cast<const ToolNotificationBuilder*>(plain->get());
  // FakeTool itself is no ToolNotificationBuilder, so a non-null result shows that the guard
  // supplies the interface for each tool. Callers therefore have to test for empty titles, not for
  // a failed cast.
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->BuildPreExecutionNotification(request), "");
  EXPECT_EQ(none->BuildPostExecutionNotification(result, request), "");
}

TEST_F(RegistryTest, GuardChecksCallerThenEachResourceOnce) {
  auth_->owners = {{"document:d1", "acc-a"}, {"workspace:w1", "acc-a"}, {"document:d2", "acc-b"}};
  // The test keeps its own pointer to read runs later; calls go through the guarded tool from
  // GetTool. Each binding lists the argument keys, then the reference keys, then the resource
  // kind.
  auto inner = std::make_shared<FakeTool>(
      "edit", "edit", "user", "edit",
      std::vector<ResourceBinding>{{{"document_id", "document_ids"}, {"document_id"}, "document"},
                                   {{"workspace_id"}, {"workspace_id"}, "workspace"}});
  ASSERT_TRUE(reg_->RegisterTool(inner));
  std::shared_ptr<Tool> tool = *reg_->GetTool("edit");

  // The same document under two keys and as a reference is asserted once; blanks assert nothing.
  json args{{"document_id", " d1 "},
            {"document_ids", json::array({"d1", json::array({"d1", ""})})},
            {"workspace_id", "   "}};
  // " d1 " is trimmed to d1, the nested arrays are flattened to two more d1 and a blank that is
  // dropped, and the reference repeats d1. The workspace argument is blank, so w1 comes from the
  // reference alone.
  auto r = tool->Execute(ctx_, args, &alice_, {{"document_id", "d1"}, {"workspace_id", "w1"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->text, "ran edit");
  EXPECT_EQ(auth_->asserted, (std::vector<std::string>{"document:d1", "workspace:w1"}));

  // Another account's document: refused as the authorizer says, and the tool does not run.
  auth_->asserted.clear();
  r = tool->Execute(ctx_, json{{"document_id", "d2"}}, &alice_, {});
  EXPECT_EQ(Code(r.error()), "resource_access_denied");
  // Still 1 from the first call, so the refusal came before the tool was entered.
  EXPECT_EQ(inner->runs, 1);
  auth_->asserted.clear();

  // A caller without an account is refused before any argument is looked at.
  auth::CallerInfo no_account{"  ", "u", false};
  for (const auth::CallerInfo* c : std::vector<const auth::CallerInfo*>{nullptr, &no_account}) {
    r = tool->Execute(ctx_, json{{"document_id", "d1"}}, c, {});
    EXPECT_EQ(Code(r.error()), "invalid_caller");
  }
  EXPECT_TRUE(auth_->asserted.empty());

  // An MCP tool whose server record id is empty is refused on every call.
  ASSERT_TRUE(reg_->RegisterTool(std::make_shared<FakeMCPTool>("orphan", "", "x")));
  // Alice has a valid account, so the refusal is due to the tool's empty server record id,
  // although the code is the same as for a bad caller.
  EXPECT_EQ(Code((*reg_->GetTool("orphan"))->Execute(ctx_, json::object(), &alice_, {}).error()),
            "invalid_caller");
}

TEST(GuardTest, UnsupportedKindAndMissingPolicy) {
  FixtureAuthorizer auth;
  FakeTool policy("x", "x");
  auth::CallerInfo caller{"acc", "u", false};
  // The fixture owns nothing, yet the error names the kind and is not resource_not_found: an
  // unknown kind is rejected without a lookup.
  auto st = EnforceResourceAccess(base::Context::Background(), &auth, &caller, &policy,
                                  {{"planet", "p1"}});
  EXPECT_EQ(Message(st.error()),
            "invalid tool input for resource_kind: unsupported resource kind \"planet\"");
  // The resource list is empty here, so a missing authorizer is an error even when there is
  // nothing to check.
  EXPECT_EQ(EnforceResourceAccess(base::Context::Background(), nullptr, &caller, &policy, {})
                .error()
                .Text(),
            "resource authorizer is required");
  // "a" is taken, the number 5 is skipped and "b" is found inside the nested array. "n" holds a
  // number, so it yields no reference. Order follows the input.
  EXPECT_EQ(ExtractResourceRefs(json{{"ids", json::array({"a", 5, json::array({"b"})})}, {"n", 3}},
                                {}, {{{"ids", "n"}, {}, "document"}}),
            (std::vector<ResourceRef>{{"document", "a"}, {"document", "b"}}));
}

TEST(NamesTest, SanitizeToolName) {
  struct Case {
    const char* name;
    std::vector<std::string> known;
    const char* want;
    bool changed;
  };
  // With no known names, "search documents" is cut at its first blank, but a leading blank leaves
  // nothing before the cut, and " search documents" gets underscores instead. With known names,
  // the result is one of them or empty.
  for (const Case& c : {
           Case{"search", {}, "search", false},
           Case{"search_documents(", {"search_documents", "search"}, "search_documents", true},
           Case{".search", {"search"}, "search", true},
           Case{"search documents", {}, "search", true},
           Case{" search documents", {}, "_search_documents", true}, Case{"...", {}, "", true},
           Case{"sea(", {"search_documents"}, "search_documents", true},   // unique prefix
           Case{"se(", {"search_documents"}, "", true},                    // prefix too short
           Case{"search(", {"search_documents", "search_all"}, "", true},  // ambiguous
           Case{"delete(", {"search"}, "", true},                          // unknown tool
           Case{"reäd", {}, "re", true},                                   // non-ASCII is invalid
       }) {
    SanitizedToolName s = SanitizeToolName(c.name, c.known);
    EXPECT_EQ(s.name, c.want) << c.name;
    // changed is also true when the name ends up empty, so it alone does not mean that a usable
    // name was found.
    EXPECT_EQ(s.changed, c.changed) << c.name;
    EXPECT_EQ(s.original, c.name);
  }
  EXPECT_EQ(*MCPToolRegistryNameValidated("fetch", "srv1"), "fetch__srv1");
  // Without a server id the name stays bare, the same rule FakeMCPTool follows when it builds its
  // ids.
  EXPECT_EQ(*MCPToolRegistryNameValidated("fetch", ""), "fetch");
  EXPECT_EQ(Message(MCPToolRegistryNameValidated("fetch", "s/1").error()),
            "invalid tool input for mcp_server_id: server record id \"s/1\" must match pattern "
            "[a-zA-Z0-9_-]+");
}

TEST(InputTest, ArgumentHelpers) {
  // "big" is 2^64 - 1, which fits an unsigned 64-bit integer but no signed one. "bad" starts with
  // digits, to show that a numeric prefix is not enough.
  json args = json::parse(R"({"q":"'12'","neg":" -5 ","f":7.9,"bad":"12abc","map":{"a":1},
    "big":18446744073709551615,"null":null,"s":"","list":["a",1],"one":"x","strs":["a",""]})");
  // Strings count as numbers once surrounding quotes or blanks are removed.
  EXPECT_EQ(*GetIntFromInput(args, "q"), 12);
  EXPECT_EQ(*GetIntFromInput(args, "neg"), -5);
  // The fraction is dropped, not rounded: 7.9 gives 7.
  EXPECT_EQ(*GetIntFromInput(args, "f"), 7);
  // Missing and null both read as 0 without an error, so a caller that must tell them from a real
  // 0 has to check for the key first.
  EXPECT_EQ(*GetIntFromInput(args, "missing"), 0);
  EXPECT_EQ(*GetIntFromInput(args, "null"), 0);
  for (const char* key : {"bad", "map", "big"})
    EXPECT_EQ(
        Message(GetIntFromInput(args, key).error()),
        std::string("invalid tool input for ") + key + ": field " + key + " must be a number");

  // The message carries the index of the bad element, here the number 1 at position 1.
  EXPECT_EQ(Message(GetStringSliceFromInput(args, "list").error()),
            "invalid tool input for list: field list[1] must be a string");
  // A single string is accepted as a list of one.
  EXPECT_EQ(*GetStringSliceFromInput(args, "one"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(*GetStringSliceFromInput(args, "strs"), (std::vector<std::string>{"a", ""}));
  // A missing key is an empty list, but an empty string under the key is an error, as the next
  // check shows.
  EXPECT_TRUE(GetStringSliceFromInput(args, "missing")->empty());
  EXPECT_EQ(Message(GetStringSliceFromInput(args, "s").error()),
            "invalid tool input for s: field s must be a string array");

  // Returned with its blanks, unlike the integer helper, which ignores them for the same key.
  EXPECT_EQ(*GetStringFromInput(args, "neg"), " -5 ");
  EXPECT_EQ(Message(GetStringFromInput(args, "s").error()),
            "invalid tool input for s: field s cannot be empty");
  EXPECT_EQ(Message(GetStringFromInput(args, "null").error()),
            "invalid tool input for null: field null must be a string");
  EXPECT_EQ(Message(GetStringFromInput(args, "zz").error()),
            "invalid tool input for zz: field zz is required");

  // Only the presence of the key counts, so a null value satisfies the requirement.
  EXPECT_TRUE(ValidateToolInput(args, {"null", "q"}));
  // Both x and y are missing; the error names the first in the order of the list.
  EXPECT_EQ(Message(ValidateToolInput(args, {"q", "x", "y"}).error()),
            "invalid tool input for x: required field x is missing");
  // A null input fails even though no field is required.
  EXPECT_EQ(Message(ValidateToolInput(nullptr, {}).error()),
            "invalid tool input for input: input cannot be nil");
  EXPECT_EQ(TrimToolIDs({" a ", "b"}), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tallowfen::tools
