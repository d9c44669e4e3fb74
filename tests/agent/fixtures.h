// Test doubles shared by the agent tests: scripted tools, a fixed registry, a recording feedback
// persister and an authorizer that admits every caller with an account.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/chat_store.h"
#include "errors/app_error.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace tallowfen::agent::testing {

using nlohmann::json;

// Doubles that let agent tests run without real tools, storage or access rules. A test hands
// FakeTool or FakeMCPTool objects to a FakeRegistry, and code under test gets the same shared
// objects back, so the test can still set titles and read call counts. Tool naming rests on ID(),
// which joins name and server; Name() and Description() follow from it. RecordingFeedback keeps
// what it is passed under a lock, while AdmitAllAuthorizer sends its access questions through one
// caller check.
class FakeTool : public tools::Tool, public tools::AccountAccessPolicy {
 public:
  using Fn = std::function<base::Result<tools::ToolResult>(const json&)>;
  // The default schema is JSON null, which is enough until a policy has to narrow it; pass
  // EnumSchema() for that. An empty server makes a built-in tool.
  FakeTool(std::string name, json schema = nullptr, std::string server = "", Fn fn = {})
      : name_(std::move(name)),
        schema_(std::move(schema)),
        server_(std::move(server)),
        fn_(std::move(fn)) {}

  std::string Description() const override { return ID() + " does things"; }
  base::Result<tools::ToolResult> Execute(const base::Context&, const json& arguments,
                                          const auth::CallerInfo*,
                                          const std::vector<tools::Reference>&) const override {
    // Counted before the script runs, so a call whose script returns an error counts too.
    ++calls;
    // Calling an empty std::function throws std::bad_function_call, so a tool without a script
    // falls through to the fixed success below.
    if (fn_) return fn_(arguments);
    tools::ToolResult r;
    r.text = "ran " + name_;
    r.has_result = true;
    r.succeeded = true;
    return r;
  }
  // Name "ping" on server "srv1" gives "ping__srv1"; without a server it stays "ping".
  std::string ID() const override { return server_.empty() ? name_ : name_ + "__" + server_; }
  json InputSchema() const override { return schema_; }
  std::string Name() const override { return ID(); }
  std::string Namespace() const override { return server_.empty() ? "user" : "mcp"; }
  std::string Package() const override { return "test"; }
  std::string Title() const override { return title; }
  tools::CallerRequirement RequiredCaller() const override {
    return tools::CallerRequirement::kAccount;
  }
  std::vector<tools::ResourceBinding> ResourceBindings() const override { return {}; }
  std::string title;
  // Mutable because Execute() is const, atomic so that parallel calls lose no count.
  mutable std::atomic<int> calls{0};

 protected:
  std::string name_;
  json schema_;
  std::string server_;
  Fn fn_;
};

// A tool of an MCP server: its id and name are the remote name, "__" and the server id.
class FakeMCPTool : public FakeTool, public tools::MCPToolIdentity {
 public:
  FakeMCPTool(std::string remote, std::string server)
      : FakeTool(std::move(remote), nullptr, std::move(server)) {}
  std::string MCPServerRecordID() const override { return server_; }
  // The bare name, without the server part that Name() appends.
  std::string RemoteToolName() const override { return name_; }
};

// A registry over a fixed list, in list order.
class FakeRegistry : public tools::ToolRegistry {
 public:
  explicit FakeRegistry(std::vector<std::shared_ptr<tools::Tool>> tools)
      : tools_(std::move(tools)) {}
  // Compares the full Name(), server part included. With two tools of one name the first in the
  // list wins, since RegisterTool() does not look for duplicates.
  base::Result<std::shared_ptr<tools::Tool>> GetTool(std::string_view name) const override {
    for (const auto& t : tools_)
      if (t->Name() == name) return t;
    return base::Fail(tools::ErrToolNotFound(name));
  }
  base::Result<std::shared_ptr<tools::Tool>> GetTool(const base::Context&, std::string_view name,
                                                     const auth::CallerInfo*) const override {
    return GetTool(name);
  }
  std::vector<std::shared_ptr<tools::Tool>> ListTools(const base::Context&,
                                                      const auth::CallerInfo*) const override {
    // The vector is a copy but its pointers are shared: later registrations do not show up in it,
    // changes to a tool do.
    return tools_;
  }
  base::Status RegisterTool(std::shared_ptr<tools::Tool> tool) override {
    tools_.push_back(std::move(tool));
    return base::Ok();
  }
  // Removal is not modelled: both methods leave the list as it is and report that nothing was
  // removed.
  size_t RemoveBy(std::string_view, std::string_view) override { return 0; }
  bool RemoveTool(std::string_view) override { return false; }

 private:
  std::vector<std::shared_ptr<tools::Tool>> tools_;
};

class RecordingFeedback : public FeedbackPersister {
 public:
  struct Entry {
    Feedback feedback;
    std::string pre, post;
  };
  base::Status PersistFeedback(const base::Context&, const Feedback& f, std::string_view pre,
                               std::string_view post, const CallerInfo*) override {
    // A test that reads entries while calls may still be running must hold mu as well.
    std::lock_guard<std::mutex> g(mu);
    // The titles arrive as views, so they are copied to outlive the call.
    entries.push_back({f, std::string(pre), std::string(post)});
    return base::Ok();
  }
  // Reports success and leaves the entries alone, so Entry::post stays the title given to
  // PersistFeedback().
  base::Status UpdateFeedbackWithPostExecutionTitle(const base::Context&, std::string_view,
                                                    std::string_view, std::string_view,
                                                    std::string_view) override {
    return base::Ok();
  }
  std::mutex mu;
  std::vector<Entry> entries;
};

class AdmitAllAuthorizer : public auth::ResourceAuthorizer {
 public:
  base::Status Check(const auth::CallerInfo* c) const {
    // The user id is not looked at: an account id alone is enough to pass.
    if (c == nullptr || c->account_id.empty())
      return base::Fail(
          errors::NewAppError("invalid_caller", "Valid caller context with account is required"));
    return base::Ok();
  }
  // Like the other Assert methods, ignores the id asked about, so this double cannot show that a
  // resource belongs to someone else.
  base::Status AssertAgentAccessible(const base::Context&, const auth::CallerInfo* c,
                                     std::string_view) const override {
    return Check(c);
  }
  base::Status AssertBelongsToAccount(const base::Context&, const auth::CallerInfo* c,
                                      std::string_view, std::string_view) const override {
    return Check(c);
  }
  base::Status AssertDocumentAccessible(const base::Context&, const auth::CallerInfo* c,
                                        std::string_view) const override {
    return Check(c);
  }
  base::Status AssertLLMProviderAccessible(const base::Context&, const auth::CallerInfo* c,
                                           std::string_view) const override {
    return Check(c);
  }
  base::Status AssertMCPServerAccessible(const base::Context&, const auth::CallerInfo* c,
                                         std::string_view) const override {
    return Check(c);
  }
  base::Status AssertWorkflowAccessible(const base::Context&, const auth::CallerInfo* c,
                                        std::string_view) const override {
    return Check(c);
  }
  base::Status AssertWorkspaceAccessible(const base::Context&, const auth::CallerInfo* c,
                                         std::string_view) const override {
    return Check(c);
  }
};

// Axis "scope" with the value "a" gives
// {"type":"object","properties":{"scope":{"type":"string","enum":["a"]}}}. The doubled braces
// around the axis make nlohmann build an object instead of a two-element array.
inline json EnumSchema(const std::string& axis, const std::vector<std::string>& values) {
  return {{"type", "object"}, {"properties", {{axis, {{"type", "string"}, {"enum", values}}}}}};
}

}  // namespace tallowfen::agent::testing
