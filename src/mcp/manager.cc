/*
 * Keeps live connections to MCP servers in a table keyed by server id and turns the tools each
 * server lists into registry tools. A session connects its client, lists the remote tools and
 * registers them, and only a session that started is stored in the table by the manager.
 * Registered tools hold a server id rather than a session, so each call looks the table up again
 * and reaches whatever session is there. Starting and stopping happen with the table unlocked, so
 * two starts for one server can overlap; the first to insert its session wins and the other is
 * stopped. Direct calls pass the access check and, for OAuth servers, a token check before a
 * session is looked up or started.
 */
#include "mcp/manager.h"

#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/task.h"
#include "log/log.h"
#include "mcp/headers.h"

namespace tallowfen::mcp {

using nlohmann::json;

base::Error NewServerError(std::string_view server_name, const base::Error& cause) {
  return base::Wrap(fmt::format("mcp server {}", server_name), cause);
}

TransportOptions BuildStreamableHTTPTransport(
    std::shared_ptr<McpOAuthTokenService> tokens, const ServerConfig& config,
    std::shared_ptr<const framework::httpclient::Client> http) {
  TransportOptions o;
  o.url = config.base_url;
  // Zero and negative both count as unset: 5 seconds stays 5 seconds, while 0 becomes 30.
  o.timeout = config.timeout.count() > 0 ? config.timeout : std::chrono::seconds(30);
  o.http = std::move(http);
  if (config.IsOAuth()) {
    OAuthClientConfig oc;
    oc.client_id = config.oauth_client_id;
    oc.client_secret = config.oauth_client_secret;
    oc.scopes = config.oauth_scopes;
    oc.base_url = config.base_url;
    // The HTTP client is read from o.http because the parameter was moved into it above and is now
    // null. The clock goes in as a raw pointer obtained from the token service, so it must stay
    // valid for as long as the handler and the token source use it.
    auto handler = std::make_shared<OAuthHandler>(
        std::move(oc), NewServiceTokenStore(tokens, config.id), o.http, &tokens->clock());
    o.tokens = std::make_shared<OAuthTokenSource>(std::move(handler),
                                                  tokens->RefreshLock(config.id), &tokens->clock());
    return o;
  }
  for (const auto& [name, value] : NormalizeHeaders(config.headers))
    o.headers.push_back({name, value});
  return o;
}

// Differs from the handler built for a transport in that it carries a redirect URI and refuses an
// empty client id up front. The id is tested only for emptiness, so one made of blanks passes
// here.
base::Result<std::shared_ptr<OAuthHandler>> NewOAuthHandlerForServer(
    std::shared_ptr<McpOAuthTokenService> tokens, const ServerConfig* config,
    std::string redirect_uri, std::shared_ptr<const framework::httpclient::Client> http) {
  if (!config) return base::Fail("mcp oauth: nil server config");
  if (config->oauth_client_id.empty()) return base::Fail("mcp oauth: client id is required");
  OAuthClientConfig oc;
  oc.client_id = config->oauth_client_id;
  oc.client_secret = config->oauth_client_secret;
  oc.scopes = config->oauth_scopes;
  oc.redirect_uri = std::move(redirect_uri);
  oc.base_url = config->base_url;
  const base::Clock* clock = &tokens->clock();
  return std::make_shared<OAuthHandler>(std::move(oc), NewServiceTokenStore(tokens, config->id),
                                        std::move(http), clock);
}

// ---- Session

namespace {

// client_ is set only between a successful Start and the next Stop, and null means "not started".
// mu_ guards just that pointer: each method copies or takes it under the lock and does its network
// work unlocked, so a slow call holds up neither other calls nor a Stop.
class SessionImpl final : public Session {
 public:
  SessionImpl(const ServerConfig& config, std::shared_ptr<McpOAuthTokenService> tokens,
              std::shared_ptr<tools::ToolRegistry> registry,
              std::shared_ptr<const ToolAdapter> adapter, SessionResolver resolver,
              SessionOptions options)
      : id_(config.id),
        name_(config.name),
        tokens_(std::move(tokens)),
        registry_(std::move(registry)),
        adapter_(std::move(adapter)),
        resolver_(std::move(resolver)),
        options_(std::move(options)) {}

  std::string GetName() const override { return name_; }
  std::string GetID() const override { return id_; }

  // Works in the order connect, list, register, publish the client. The manager stores the session
  // only after this returns, so a tool invoked between its registration and that point finds no
  // session for a new server and gets the "not started" error.
  base::Status Start(const base::Context& ctx, const ServerConfig& config) override {
    log::Trace().Str("mcp_server", name_).Msg("Starting MCP session");
    auto client =
        std::make_shared<Client>(BuildStreamableHTTPTransport(tokens_, config, options_.http));
    // One deadline over the whole start, so that no save or stop waits on a slow server.
    auto [start_ctx, cancel] = base::WithTimeout(ctx, options_.start_timeout);
    // Cancels the deadline context on every way out of Start, including the early returns.
    struct CancelOnExit {
      base::CancelFunc f;
      ~CancelOnExit() { f(); }
    } cancel_on_exit{cancel};
    // Best effort: a failed start is reported by its first error, not by the close after it.
    if (auto st = client->Initialize(start_ctx); !st) {
      (void)client->Close(base::Context::Background());
      return base::Fail(NewServerError(name_, st.error()));
    }
    // Uses what is left of the same deadline: with the default 60 seconds, an Initialize that took
    // 50 leaves 10 for all pages of the list.
    auto listed = client->ListTools(start_ctx, options_.list_limits);
    // The close after a failure gets a background context, since start_ctx may be the very thing
    // that expired.
    if (!listed) {
      (void)client->Close(base::Context::Background());  // best effort, as above
      return base::Fail(NewServerError(name_, listed.error()));
    }
    log::Info()
        .Int("num_tools", static_cast<int>(listed->size()))
        .Str("mcp_server", name_)
        .Msg("MCP tools discovered");
    // One bad tool does not fail the start: it is logged and skipped, and Start succeeds even if
    // no tool could be registered.
    for (const RemoteTool& remote : *listed) {
      // Copies for the lambda, which must not capture `this`: the adapted tool goes to the
      // registry and can be called after this session is gone.
      SessionResolver resolver = resolver_;
      std::string id = id_, name = name_;
      InvokeToolFunc invoke = [resolver, id, name](
                                  const base::Context& c, std::string_view tool,
                                  const json& args) -> base::Result<CallToolResult> {
        // Looked up at call time, so after a session is replaced the same tool reaches the new
        // one. Holding the shared pointer keeps that session alive until the call returns, even if
        // it is removed from the table meanwhile.
        std::shared_ptr<Session> live = resolver ? resolver(id) : nullptr;
        if (!live) return base::Fail(NewServerError(name, base::Error("mcp session not started")));
        return live->CallTool(c, tool, args);
      };
      auto tool = adapter_->Adapt(remote.name, DescribeTool(remote), id_, name_, std::move(invoke));
      if (!tool) {
        log::Warn()
            .Str("tool", remote.name)
            .Err(NewServerError(name_, tool.error()))
            .Msg("Failed to adapt MCP tool");
        continue;
      }
      if (auto st = registry_->RegisterTool(*tool); !st) {
        log::Debug()
            .Str("tool", remote.name)
            .Str("mcp_server", name_)
            .Err(st.error())
            .Msg("Failed to register MCP tool");
        continue;
      }
      log::Trace().Str("tool", remote.name).Str("mcp_server", name_).Msg("MCP tool registered");
    }
    {
      // Published last, so a failed start leaves client_ null and a later Stop has nothing to
      // close.
      std::lock_guard<std::mutex> g(mu_);
      client_ = std::move(client);
    }
    // The count is of the tools the server listed, including those skipped above.
    log::Info()
        .Str("mcp_server", name_)
        .Int("num_tools", static_cast<int>(listed->size()))
        .Msg("MCP session initialized");
    return base::Ok();
  }

  // Taking the pointer out under the lock means that two concurrent stops close the client once,
  // and that stopping a session that never started succeeds. The client is given up even when
  // Close fails, so a second Stop does not try again. Registered tools stay in the registry.
  base::Status Stop(const base::Context& ctx) override {
    std::shared_ptr<Client> client;
    {
      std::lock_guard<std::mutex> g(mu_);
      client = std::move(client_);
    }
    if (client) {
      if (auto st = client->Close(ctx); !st) return st;
    }
    log::Info().Str("mcp_server", name_).Msg("MCP session stopped");
    return base::Ok();
  }

  // The local shared pointer keeps the client alive if Stop takes client_ while the request is
  // running.
  base::Result<CallToolResult> CallTool(const base::Context& ctx, std::string_view remote_name,
                                        const json& arguments) override {
    std::shared_ptr<Client> client;
    {
      std::lock_guard<std::mutex> g(mu_);
      client = client_;
    }
    if (!client) return base::Fail(NewServerError(name_, base::Error("mcp session not started")));
    return client->CallTool(ctx, remote_name, arguments);
  }

 private:
  std::string id_, name_;
  std::shared_ptr<McpOAuthTokenService> tokens_;
  std::shared_ptr<tools::ToolRegistry> registry_;
  std::shared_ptr<const ToolAdapter> adapter_;
  SessionResolver resolver_;
  SessionOptions options_;
  std::mutex mu_;
  std::shared_ptr<Client> client_;
};

}  // namespace

std::shared_ptr<Session> NewSession(const ServerConfig& config,
                                    std::shared_ptr<McpOAuthTokenService> tokens,
                                    std::shared_ptr<tools::ToolRegistry> registry,
                                    std::shared_ptr<const ToolAdapter> adapter,
                                    SessionResolver resolver, SessionOptions options) {
  return std::make_shared<SessionImpl>(config, std::move(tokens), std::move(registry),
                                       std::move(adapter), std::move(resolver), std::move(options));
}

// ---- Manager

MCPClientManager::MCPClientManager(std::shared_ptr<const MCPServerConfigProvider> provider,
                                   std::shared_ptr<const ToolAdapter> adapter,
                                   std::shared_ptr<tools::ToolRegistry> registry,
                                   std::shared_ptr<const auth::ResourceAuthorizer> authorizer,
                                   std::shared_ptr<McpOAuthTokenService> tokens,
                                   SessionOptions options)
    : provider_(std::move(provider)),
      adapter_(std::move(adapter)),
      registry_(std::move(registry)),
      authorizer_(std::move(authorizer)),
      tokens_(std::move(tokens)),
      options_(std::move(options)) {
  // Checked at construction because ExecuteTool uses the authorizer without a null test.
  if (!authorizer_) log::Fatal().Msg("ResourceAuthorizer is required for MCPClientManager");
  // Weak on purpose: the table owns the sessions and each session holds a resolver, so a strong
  // pointer would form a cycle that keeps them all alive. Once the manager is gone, the lock
  // yields null and the call reports that no session is started.
  std::weak_ptr<Table> weak = table_;
  // Captures `this`, so this default factory must not be run after the manager is destroyed. The
  // resolver it hands out does not depend on the manager.
  factory_ = [this, weak](const ServerConfig& config) {
    SessionResolver resolver = [weak](std::string_view id) -> std::shared_ptr<Session> {
      auto table = weak.lock();
      if (!table) return nullptr;
      std::shared_lock lock(table->mu);
      auto it = table->sessions.find(id);
      return it == table->sessions.end() ? nullptr : it->second;
    };
    return NewSession(config, tokens_, registry_, adapter_, std::move(resolver), options_);
  };
}

MCPClientManager::~MCPClientManager() = default;

void MCPClientManager::SetSessionFactory(SessionFactory factory) {
  std::lock_guard<std::mutex> g(factory_mu_);
  factory_ = std::move(factory);
}

// Runs a copy of the factory with the lock released, so a slow factory blocks nobody and may
// itself call SetSessionFactory.
std::shared_ptr<Session> MCPClientManager::MakeSession(const ServerConfig& config) {
  SessionFactory f;
  {
    std::lock_guard<std::mutex> g(factory_mu_);
    f = factory_;
  }
  return f(config);
}

// Does not call Start, so the session has to be started by the caller.
void MCPClientManager::AddSession(const base::Context& ctx, std::string_view server_id,
                                  std::shared_ptr<Session> session) {
  std::shared_ptr<Session> replaced;
  {
    std::unique_lock lock(table_->mu);
    // For a new id, operator[] creates a null slot, so `replaced` stays null and nothing is
    // stopped.
    auto& slot = table_->sessions[std::string(server_id)];
    replaced = std::move(slot);
    slot = std::move(session);
  }
  // The bridged tools find the new session from now on; the old one ends.
  if (replaced) {
    if (auto st = replaced->Stop(ctx); !st)
      log::Warn()
          .Str("server_id", std::string(server_id))
          .Err(st.error())
          .Msg("Failed to stop replaced MCP session");
  }
}

std::shared_ptr<Session> MCPClientManager::GetSession(std::string_view server_id) const {
  std::shared_lock lock(table_->mu);
  auto it = table_->sessions.find(server_id);
  return it == table_->sessions.end() ? nullptr : it->second;
}

// An unknown id is a no-op. The entry is erased before the stop, so new lookups cannot find a
// session that is closing, and it stays erased if the stop fails.
void MCPClientManager::RemoveSession(const base::Context& ctx, std::string_view server_id) {
  std::shared_ptr<Session> removed;
  {
    std::unique_lock lock(table_->mu);
    auto it = table_->sessions.find(server_id);
    if (it == table_->sessions.end()) return;
    removed = std::move(it->second);
    table_->sessions.erase(it);
  }
  if (auto st = removed->Stop(ctx); !st)
    log::Error()
        .Str("server_id", std::string(server_id))
        .Err(NewServerError(removed->GetName(), st.error()))
        .Msg("Failed to stop MCP session in RemoveSession");
}

// Starts first and stores only on success, so the table does not receive a session whose start
// failed.
base::Status MCPClientManager::StartSession(const base::Context& ctx, const ServerConfig& config) {
  std::shared_ptr<Session> session = MakeSession(config);
  if (auto st = session->Start(ctx, config); !st) {
    log::Error()
        .Str("mcp_server", config.name)
        .Str("server_id", config.id)
        .Err(st.error())
        .Msg("Failed to start MCP session");
    return st;
  }
  bool duplicate = false;
  {
    std::unique_lock lock(table_->mu);
    // Does not overwrite: if EnsureSession stored a session for this id while ours was starting,
    // that one stays, ours is stopped below, and the result is still Ok because the server has a
    // session.
    auto [it, inserted] = table_->sessions.try_emplace(config.id, session);
    duplicate = !inserted;
  }
  if (duplicate) {
    if (auto st = session->Stop(ctx); !st)
      log::Warn()
          .Str("mcp_server", config.name)
          .Err(NewServerError(config.name, st.error()))
          .Msg("Failed to stop duplicate MCP session");
  }
  return base::Ok();
}

// Fails only when the configurations cannot be listed. Servers that already have a session are
// skipped, so calling it again starts just the ones without.
base::Status MCPClientManager::Start(const base::Context& ctx) {
  std::lock_guard<std::mutex> g(start_mu_);
  auto configs = provider_->List(ctx);
  if (!configs) return base::Fail(configs.error());
  std::set<std::string> started;
  base::TaskGroup group(ctx);
  for (const ServerConfig& config : *configs) {
    if (!config.enabled) continue;
    if (config.transport != kTransportStreamableHTTP) {
      log::Warn()
          .Str("mcp_server", config.name)
          .Str("transport", config.transport)
          .Msg("Unsupported MCP transport; skipping");
      continue;
    }
    // GetSession alone would miss a repeat within one list, because the first start may still be
    // running and not yet stored. For ids a, b, a this gives two starts.
    if (started.contains(config.id)) {
      log::Warn()
          .Str("mcp_server", config.name)
          .Msg("Duplicate MCP server config during startup; skipping duplicate");
      continue;
    }
    if (GetSession(config.id)) {
      log::Debug().Str("mcp_server", config.name).Msg("MCP session already started; skipping");
      continue;
    }
    // Not lost for good: ExecuteTool starts the session on demand once this check passes.
    if (ShouldDeferOAuthSessionStart(ctx, &config, *tokens_)) {
      log::Info()
          .Str("mcp_server", config.name)
          .Msg("OAuth not connected; deferring MCP session start");
      continue;
    }
    started.insert(config.id);
    // StartSession logs a failure; one server that does not start leaves the others running.
    group.Go("mcp_start_" + config.id,
             [this, config](const base::Context& c) { (void)StartSession(c, config); });
  }
  // Waits while start_mu_ is still held, so a concurrent Stop begins only after these starts have
  // ended and their sessions are in the table.
  group.Wait();
  return base::Ok();
}

base::Status MCPClientManager::Stop(const base::Context& ctx) {
  std::lock_guard<std::mutex> g(start_mu_);
  std::map<std::string, std::shared_ptr<Session>, std::less<>> taken;
  {
    std::unique_lock lock(table_->mu);
    // Empties the table in one step, so lookups find nothing from here on, while the slow stops
    // run unlocked. A failed stop is logged and the remaining sessions are still stopped.
    taken.swap(table_->sessions);
  }
  for (auto& [id, session] : taken) {
    if (auto st = session->Stop(ctx); !st)
      log::Error()
          .Str("server_id", id)
          .Err(NewServerError(session->GetName(), st.error()))
          .Msg("Failed to stop MCP session");
  }
  return base::Ok();
}

// Returns the live session or starts one on demand. The cases that Start merely skips become
// errors here, since a caller is waiting for an answer.
base::Result<std::shared_ptr<Session>> MCPClientManager::EnsureSession(const base::Context& ctx,
                                                                       const ServerConfig* config) {
  if (!config) return base::Fail("missing server config");
  // Comes before the checks on the configuration, so those apply only when a new session has to be
  // started.
  if (auto live = GetSession(config->id)) return live;
  if (!config->enabled)
    return base::Fail(fmt::format("server {} is disabled", base::Quote(config->name)));
  if (config->transport != kTransportStreamableHTTP)
    return base::Fail(
        fmt::format("unsupported transport for server {}", base::Quote(config->name)));
  if (ShouldDeferOAuthSessionStart(ctx, config, *tokens_)) {
    return base::Fail(fmt::format(
        "OAuth not connected for server {} \u2014 complete Connect in MCP server settings",
        base::Quote(config->name)));
  }
  std::shared_ptr<Session> session = MakeSession(*config);
  if (auto st = session->Start(ctx, *config); !st) {
    return base::Fail(
        base::Wrap(fmt::format("MCP session unavailable for server {}", base::Quote(config->name)),
                   st.error()));
  }
  std::shared_ptr<Session> stored;
  {
    std::unique_lock lock(table_->mu);
    // Two callers may both get here for one id. If the first stored S1, the second's insert
    // changes nothing, `stored` is S1, its own S2 is stopped below, and both callers use S1.
    auto [it, inserted] = table_->sessions.try_emplace(config->id, session);
    stored = it->second;
  }
  if (stored != session) {
    if (auto st = session->Stop(ctx); !st)
      log::Warn()
          .Str("mcp_server", config->name)
          .Err(st.error())
          .Msg("Failed to stop duplicate MCP session during ensure");
  }
  return stored;
}

base::Result<tools::ToolResult> MCPClientManager::ExecuteTool(const base::Context& ctx,
                                                              const auth::CallerInfo* caller,
                                                              std::string_view server_id,
                                                              std::string_view remote_name,
                                                              const json& arguments) {
  // Access is checked before the configuration is read, so a refused caller causes no lookup and
  // no connection.
  if (auto st = authorizer_->AssertMCPServerAccessible(ctx, caller, server_id); !st)
    return base::Fail(base::Wrap("mcp execute tool", st.error()));
  auto config = provider_->GetServerByID(ctx, server_id);
  if (!config) return base::Fail(base::Wrap("mcp execute tool", config.error()));
  if (config->IsOAuth()) {
    // Tells the caller the reason before any session is started or request sent.
    Usability u = tokens_->CheckUsable(ctx, server_id);
    if (!u.usable) return base::Failf("mcp execute tool: {}", u.reason);
  }
  auto session = EnsureSession(ctx, &*config);
  if (!session) return base::Fail(base::Wrap("mcp execute tool", session.error()));
  auto result = (*session)->CallTool(ctx, remote_name, arguments);
  if (!result) {
    // Marks the server so that its OAuth connection has to be renewed. Other errors leave the
    // token state alone, and a failure to mark is only logged, so the caller gets the error of the
    // call itself either way.
    if (config->IsOAuth() && IsAuthFailure(result.error())) {
      if (auto st = tokens_->MarkReauthRequired(ctx, server_id); !st)
        log::Warn()
            .Str("server_id", std::string(server_id))
            .Err(st.error())
            .Msg("Failed to mark MCP OAuth reauth required");
    }
    return base::Fail(base::Wrap("mcp execute tool", result.error()));
  }
  return CallToolResultToToolResult(*result);
}

}  // namespace tallowfen::mcp
