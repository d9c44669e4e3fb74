// The agent routes on an in-process server: a framework App with every migration on a free
// loopback port, the real agent service over the real record store and tool registry, language
// models served by the fake OpenAI-compatible server, and clients for requests and realtime
// streams.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/fixtures.h"
#include "agent/record_hooks.h"
#include "agent/routes.h"
#include "agent/service.h"
#include "agent/sessions.h"
#include "app/llm_factory.h"
#include "auth/auth.h"
#include "fakes/openai_fake.h"
#include "framework/app.h"
#include "framework/http/router.h"
#include "llm/openai/openai.h"
#include "llm/store_fixture.h"
#include "migrations/migrations.h"
#include "realtime/realtime.h"
#include "testing/wire_client.h"
#include "tools/registry.h"

namespace tallowfen::agent::testing {

namespace http = framework::http;
using framework::http::testing::Fetch;
using framework::http::testing::WireClient;

inline constexpr const char* kApiKey = "sk-agent-test";
inline constexpr std::string_view kPrefix = "/api/tallowfen/v1";

// `status` stays 0 when the exchange itself failed; a body that is not JSON comes as a discarded
// value, so check is_discarded() before reading it.
struct Reply {
  int status = 0;
  json body;
  std::string request_id;
};

struct EnvOptions {
  PendingToolOptions pending{std::chrono::minutes(30), std::chrono::milliseconds(20),
                             std::chrono::minutes(30)};
  // Replaces the real agent service behind the routes.
  std::shared_ptr<AgentService> service;
  StreamLimits limits;
};

// Builds the services from the bottom up, binds the routes to the serve event, starts the server
// on a thread and waits until it listens, so that a test can send requests as soon as the
// constructor returns. Tests reach the same store the server works on.
class AgentEnv {
 public:
  explicit AgentEnv(fakes::OpenAIFake& fake, EnvOptions options = {}) : app_(Options()) {
    migrations::Register(app_.Migrations());
    framework::App* app = &app_;
    // Asks the app for its store at each call, since the services below are built before the
    // server runs.
    source_ = [app] { return app->StorePtr(); };
    llm::Config config;
    config.provider = "openai";
    config.url = fake.base_url();
    config.api_key = kApiKey;
    config.model = "gpt-test";
    config.timeout = 10;
    auto provider = llm::openai::NewOpenAIService(config);
    EXPECT_TRUE(provider) << provider.error().Text();
    std::shared_ptr<llm::LLMService> base = std::move(*provider);
    layer_ = app::BuildLLMLayer(source_, base, config, 0);
    authorizer_ = std::make_shared<auth::ResourceAuthorizerImpl>(app_);
    registry_ = tools::NewToolRegistry(authorizer_);
    echo_ = std::make_shared<FakeTool>("echo_tool", json{{"type", "object"}});
    // Registered just like echo_tool; the demand for approval comes from the agent's policy that
    // NewAgent writes, not from the tool.
    approval_ = std::make_shared<FakeTool>("approval_tool", json{{"type", "object"}});
    EXPECT_TRUE(registry_->RegisterTool(echo_));
    EXPECT_TRUE(registry_->RegisterTool(approval_));
    sessions_ = std::make_shared<StreamingSessionManager>(
        options.limits, std::make_shared<PendingToolStore>(source_));
    publisher_ = std::make_shared<realtime::FrameworkPublisher>(app_.Realtime());
    AgentServiceBundle bundle;
    bundle.locator = layer_.locator;
    bundle.authorizer = authorizer_;
    bundle.publisher = publisher_;
    bundle.pending = options.pending;
    // A replacement is taken as it is: the bundle, the registry and sessions_ are not handed to
    // it.
    service_ = options.service ? options.service
                               : NewAgentServiceWithDependencies(
                                     source_, layer_.default_service, registry_, sessions_,
                                     layer_.resolver, layer_.factory, std::move(bundle));
    authz_ = std::make_shared<auth::AuthorizationService>(app_);
    SetupAgentRecordHooks(app_);
    auto service = service_;
    auto authz = authz_;
    auto source = source_;
    // Bound before the serving thread starts, as the routes are mounted when the serve event
    // fires; next() passes the event on to the handlers after this one.
    app_.OnServe().Bind(
        [service, authz, source](framework::ServeEvent& e, const framework::store::Next& next) {
          Setup(*e.router, source, kPrefix, service, authz);
          return next();
        });
    // Port 0 has the system pick a free port, so that test runs side by side do not collide.
    // Serve's result is dropped; a failure to start shows in the wait below.
    serve_ = std::thread([this] { (void)app_.Serve("127.0.0.1:0"); });
    auto addr = app_.WaitListening(std::chrono::seconds(20));
    // gtest's ASSERT macros cannot be used in a constructor, so a failure is recorded and
    // construction goes on with port_ at 0.
    EXPECT_TRUE(addr) << "not listening";
    // Takes what follows the last colon: an address ending in ":49152" gives 49152.
    if (addr) port_ = static_cast<uint16_t>(std::stoi(addr->substr(addr->rfind(':') + 1)));
    records_.Bind(app_.StorePtr());
  }
  // The sessions are stopped first, while the app and its store still exist. Terminate comes
  // before join, which waits for Serve to return; a std::thread destroyed while joinable would end
  // the process.
  ~AgentEnv() {
    (void)sessions_->Stop(base::Context::Background());
    app_.Terminate();
    serve_.join();
  }

  // A user of a new account, signed in.
  struct User {
    std::string account, user, token;
  };
  // With no account given, makes a new account and its user; otherwise adds a user to the given
  // account. Both paths set the same password, which the login below depends on. Signing in goes
  // over HTTP, so the token is one the running server issued.
  User NewUser(const std::string& email, const std::string& account = "") {
    User u;
    if (account.empty()) {
      auto ids = records_.NewAccount(email, "secret-pass-1");
      u.account = ids.account;
      u.user = ids.user;
    } else {
      auto r = app_.Store().NewRecord("users");
      r->Set("email", email);
      r->Set("verified", true);
      r->Set("account", account);
      r->SetPassword("secret-pass-1");
      EXPECT_TRUE(app_.Store().SaveNoValidate(*r));
      u.account = account;
      u.user = r->Id();
    }
    auto login = Request("POST", "/api/collections/users/auth-with-password",
                         json{{"identity", email}, {"password", "secret-pass-1"}}, "");
    EXPECT_EQ(login.status, 200) << login.body.dump();
    u.token = login.body.value("token", "");
    return u;
  }
  // An agent of the account whose policy asks approval for approval_tool.
  std::string NewAgent(const std::string& account) {
    // The extra braces around the entry and around its action make each a JSON array of one
    // object. echo_tool has no entry of its own.
    return records_.Put("agents",
                        {{"account", account},
                         {"name", "helper"},
                         {"system_prompt", "You help."},
                         {"tool_config",
                          {{"allow_all", true},
                           {"entries",
                            {{{"kind", "internal"},
                              {"tool_name", "approval_tool"},
                              {"actions", {{{"name", ""}, {"mode", "requires_approval"}}}}}}}}}});
  }

  Reply Request(std::string_view method, const std::string& path, const json& body,
                const std::string& token, const std::string& extra_headers = "") {
    std::string headers = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
    // A null body sends no content and no content type; pass json::object() to send "{}".
    if (!body.is_null()) headers += "Content-Type: application/json\r\n";
    // Appended as they are: each extra header needs its own ending "\r\n".
    headers += extra_headers;
    auto r = Fetch(port_, std::string(method), path, body.is_null() ? "" : body.dump(), headers);
    EXPECT_TRUE(r) << method << " " << path;
    if (!r) return {};
    return {r->status, json::parse(r->body, nullptr, false), r->headers.Get("X-Request-ID")};
  }
  Reply Api(std::string_view method, const std::string& path, const json& body,
            const std::string& token, const std::string& extra_headers = "") {
    return Request(method, std::string(kPrefix) + path, body, token, extra_headers);
  }

  // Polls `pred` for up to `limit`.
  template <class Pred>
  static bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, for a condition that came true during the final sleep; it also means a limit
    // of zero still checks once.
    return pred();
  }

  framework::store::Store& store() { return app_.Store(); }
  framework::App& app() { return app_; }
  llm::testing::Records& records() { return records_; }
  uint16_t port() const { return port_; }
  StreamingSessionManager& sessions() { return *sessions_; }
  realtime::RealtimePublisher& publisher() { return *publisher_; }
  FakeTool& echo() { return *echo_; }
  FakeTool& approval() { return *approval_; }
  framework::store::StoreSource source() const { return source_; }

 private:
  framework::AppOptions Options() {
    framework::AppOptions o;
    o.data_dir = dir_.path() / "data";
    o.default_http = "127.0.0.1:0";
    return o;
  }

  // Declared before app_ because Options() reads its path while app_ is being constructed, and
  // members are built in the order of declaration; destruction in reverse takes the app down
  // before the directory object.
  llm::testing::TempDir dir_;
  framework::App app_;
  framework::store::StoreSource source_;
  app::LLMLayer layer_;
  std::shared_ptr<auth::ResourceAuthorizerImpl> authorizer_;
  std::shared_ptr<tools::ToolRegistry> registry_;
  std::shared_ptr<FakeTool> echo_, approval_;
  std::shared_ptr<StreamingSessionManager> sessions_;
  std::shared_ptr<realtime::RealtimePublisher> publisher_;
  std::shared_ptr<AgentService> service_;
  std::shared_ptr<auth::AuthorizationService> authz_;
  llm::testing::Records records_;
  std::thread serve_;
  uint16_t port_ = 0;
};

// A realtime client: opens the event stream, learns its id, subscribes with a token and reads
// the events of its topics.
class RealtimeClient {
 public:
  RealtimeClient(uint16_t port, const std::string& token) : wire_(port) {
    EXPECT_TRUE(wire_.Send(framework::http::testing::MakeRequest(
        "GET", "/api/realtime", "", "Authorization: Bearer " + token + "\r\n")));
    // Reads just the status line and headers, as the body of an event stream stays open. The first
    // event then carries the client id.
    auto head = wire_.ReadHead();
    EXPECT_TRUE(head && head->status == 200);
    auto hello = Next();
    EXPECT_TRUE(hello);
    if (hello) client_id_ = hello->second.value("clientId", "");
  }
  const std::string& client_id() const { return client_id_; }

  // The next event as (name, data); nullopt on timeout.
  std::optional<std::pair<std::string, json>> Next(
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // A blank line ends an event. What lies beyond it stays in buf_ for the next call, so
      // several events in one chunk come out one at a time.
      size_t end = buf_.find("\n\n");
      if (end != std::string::npos) {
        std::string block = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        std::string name, data;
        size_t pos = 0;
        while (pos <= block.size()) {
          size_t nl = block.find('\n', pos);
          std::string line =
              block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
          if (line.starts_with("event:")) name = line.substr(6);
          if (line.starts_with("data:")) data += line.substr(5);
          if (nl == std::string::npos) break;
          pos = nl + 1;
        }
        if (data.empty()) continue;  // a comment or keep-alive
        return std::make_pair(name, json::parse(data, nullptr, false));
      }
      // The time left is worked out anew for each read, so keep-alives do not stretch the timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto chunk = wire_.ReadChunk(left);
      // A closed stream or failed read also ends in nullopt. Part of an event already read stays
      // in buf_.
      if (!chunk || chunk->empty()) return std::nullopt;
      buf_ += *chunk;
    }
  }

 private:
  WireClient wire_;
  std::string buf_;
  std::string client_id_;
};

}  // namespace tallowfen::agent::testing
