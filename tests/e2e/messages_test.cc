// What a user is told on the real binary when the setup is not complete: a model server that
// does not answer (the start-up warning, the status route, a search that names the cause while
// keyword search goes on), provider and MCP settings that cannot work, an unknown search type,
// an overlong mention query, and mail that is off; the application's name, and a password
// change that ends the other sessions.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "e2e/owner_fixture.h"
#include "fakes/ollama_fake.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The harness's model server: nothing listens there.
constexpr char kDeadModel[] = "http://127.0.0.1:1";
constexpr char kDeadModelStatus[] =
    "The model server at http://127.0.0.1:1 does not answer (connection refused); check llm.url "
    "in the configuration or start the server.";

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

class MessagesE2ETest : public OwnerServerTest {
 protected:
  void Start(ServerOptions o = {}, std::string_view overlay = {}) {
    o.config.extra_yaml = std::string(kQuickPipelineYaml);
    StartWithOwner(std::move(o), overlay);
    account_ = owner_.record.value("account", "");
  }
  std::string Api(std::string_view path) const {
    return server_->Url(fmt::format("/api/tallowfen/v1{}", path));
  }
  HttpReply Post(std::string_view route, const json& body) {
    return HttpJson("POST", Api(route), body, owner_.Auth());
  }
  HttpReply Create(std::string_view collection, json body) {
    body["account"] = account_;
    return HttpJson("POST", Records(collection), body, owner_.Auth());
  }
  json Status() { return Http("GET", Api("/system/status"), owner_.Auth()).Json(); }
  int CountLog(std::string_view message) {
    int n = 0;
    for (const json& e : LogEntries(server_->Stderr())) n += e.value("message", "") == message;
    return n;
  }

  std::string account_;
};

TEST_F(MessagesE2ETest, AModelServerThatDoesNotAnswerIsNamedWhereItMatters) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // One warning at start, with the address and what to change.
  ASSERT_TRUE(Eventually([&] { return CountLog(kDeadModelStatus) == 1; })) << server_->Stderr();
  auto warning = FindLogEntry(server_->Stderr(), {{"message", kDeadModelStatus}});
  ASSERT_TRUE(warning);
  EXPECT_EQ((*warning)["level"], "warn");
  EXPECT_EQ((*warning)["url"], kDeadModel);

  EXPECT_EQ(Http("GET", Api("/system/status")).status, 401);
  json status = Status();
  EXPECT_EQ(
      status,
      (json{{"llm", {{"reachable", false}, {"url", kDeadModel}, {"message", kDeadModelStatus}}},
            {"mail", {{"enabled", false}}}}))
      << status.dump();

  std::string ws = Create("vq_workspaces", {{"name", "Notes"}}).Json().value("id", "");
  ASSERT_FALSE(ws.empty());
  // A document reaches its chunks (and the full-text index) before it fails at embedding.
  UploadedDocument up =
      UploadDocumentFile(*server_, owner_,
                         {.workspace_id = ws,
                          .account = account_,
                          .filename = "owls.md",
                          .bytes = "# Owls\n\nBarn owls hunt voles over the meadow at dusk.\n",
                          .checksum = std::string(64, '7')});
  ASSERT_EQ(up.file.status, 200) << up.file.body;
  ASSERT_EQ(up.Count(), 1) << up.documents.dump();
  std::string doc = up.DocumentId();
  ASSERT_EQ(StartDocumentProcessing(*server_, owner_, ws, doc).status, 200);

  // Keyword search goes on and finds the sentence.
  json keyword;
  ASSERT_TRUE(Eventually(
      [&] {
        HttpReply r = Post(
            "/search", {{"query", "voles"}, {"workspace_ids", {ws}}, {"search_type", "keyword"}});
        keyword = r.Json();
        return r.status == 200 && keyword.value("total", 0) >= 1;
      },
      60s))
      << keyword.dump() << server_->Stderr();
  // The vector half names the server; hybrid search answers with its keyword half.
  const std::string dead_embedding =
      "The embedding model server at http://127.0.0.1:1 does not answer (connection refused); "
      "check llm.url or start it.";
  for (const char* route : {"/search", "/search/stream"}) {
    HttpReply vector = Post(route, {{"query", "voles"}, {"search_type", "vector"}});
    EXPECT_EQ(vector.status, 503) << route << vector.body;
    EXPECT_EQ(vector.Json().value("message", ""), dead_embedding) << route;
  }
  HttpReply hybrid = Post("/search", {{"query", "voles"}, {"search_type", "hybrid"}});
  EXPECT_EQ(hybrid.status, 200) << hybrid.body;
  EXPECT_GE(hybrid.Json().value("total", 0), 1) << hybrid.body;

  // An unknown search type is the caller's mistake: 400 with the allowed values, no server
  // error in the log; the stream route takes no default.
  const int errors_before = CountLog("Search failed") + CountLog("Search failed during streaming");
  for (const auto& [route, type] : std::vector<std::pair<std::string, std::string>>{
           {"/search", "semantic"}, {"/search/stream", "semantic"}, {"/search/stream", ""}}) {
    HttpReply r = Post(route, {{"query", "voles"}, {"search_type", type}});
    EXPECT_EQ(r.status, 400) << route << " " << type << r.body;
    EXPECT_EQ(r.Json().value("message", ""),
              "Invalid search_type: it must be one of vector, keyword, hybrid.");
  }
  EXPECT_EQ(CountLog("Search failed") + CountLog("Search failed during streaming"), errors_before);
}

TEST_F(MessagesE2ETest, SettingsThatCannotWorkAreRefusedOrExplained) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Providers: an address that is no http(s) URL, an OpenAI-compatible server elsewhere without
  // a key; one on this machine may go without.
  struct Refusal {
    json config;
    std::string code;
  };
  for (const Refusal& c :
       {Refusal{{{"url", "localhost:11434"}}, "validation_invalid_url"},
        Refusal{{{"url", "https://api.example.com/v1"}}, "validation_required"}}) {
    HttpReply r =
        Create("llm_providers", {{"name", "p"}, {"provider_type", "openai"}, {"config", c.config}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.Json()["data"]["config"]["code"], c.code) << r.body;
  }
  HttpReply local =
      Create("llm_providers", {{"name", "local"},
                               {"provider_type", "openai"},
                               {"config", {{"url", "http://127.0.0.1:1/v1"}, {"max_retries", 0}}}});
  ASSERT_EQ(local.status, 200) << local.body;
  HttpReply tested =
      Post("/llm-providers/" + local.Json().value("id", "") + "/test", json::object());
  EXPECT_EQ(tested.status, 502);
  EXPECT_EQ(tested.Json().value("message", ""),
            "Failed to test provider connection: the provider at http://127.0.0.1:1/v1 refused "
            "the connection; check the address and that the server is running.");

  // MCP servers: the same for the address; a test names why it could not connect.
  HttpReply bad = Create("mcp_servers", {{"name", "bad"}, {"url", "not a url"}});
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.Json()["data"]["url"]["code"], "validation_invalid_url");
  HttpReply gone = Create("mcp_servers", {{"name", "gone"},
                                          {"url", "http://127.0.0.1:1/mcp"},
                                          {"auth_type", "headers"},
                                          {"headers", {{"Authorization", "tok-very-secret"}}}});
  ASSERT_EQ(gone.status, 200) << gone.body;
  HttpReply mcp = Post("/mcp-servers/" + gone.Json().value("id", "") + "/test", json::object());
  EXPECT_EQ(mcp.status, 502);
  EXPECT_EQ(mcp.Json().value("message", ""),
            "Failed to connect to MCP server: the server at http://127.0.0.1:1/mcp refused the "
            "connection; check the address and that the server is running.");
  EXPECT_EQ(server_->Stderr().find("tok-very-secret"), std::string::npos);
}

// A mention query longer than any name is refused before it reaches the database, and no
// user's query reaches the log beyond a short prefix.
TEST_F(MessagesE2ETest, OverlongQueriesAreRefusedAndNeverLogged) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Create("vq_workspaces", {{"name", "Reports"}});
  const std::string huge(100 * 1024, 'q');
  HttpReply refused = Post("/mentions/search", {{"query", huge}});
  EXPECT_EQ(refused.status, 400) << refused.body.substr(0, 200);
  EXPECT_EQ(refused.Json().value("message", ""),
            "Query is too long: a mention query has at most 2048 characters.");
  HttpReply longest = Post("/mentions/search", {{"query", std::string(2048, '%')}});
  EXPECT_EQ(longest.status, 200) << longest.body;
  EXPECT_EQ(Post("/mentions/search", {{"query", "Rep"}}).Json().value("total", 0), 1);
  // A search with the same text (its vector half fails on the model server) logs none of it.
  for (const char* type : {"vector", "keyword", "hybrid"})
    (void)Post("/search", {{"query", huge}, {"search_type", type}});
  EXPECT_EQ(server_->Stderr().find(std::string(64, 'q')), std::string::npos);
}

// With a model server that answers, a configured name, and mail off (the default).
TEST_F(MessagesE2ETest, HealthNamesTheAppAndMailAndPasswordsChangeWithTheOldOne) {
  fakes::OllamaFake model;
  ServerOptions o;
  o.config.llm_url = model.url();
  ASSERT_NO_FATAL_FAILURE(Start(o, "app:\n  name: \"Fenwick KB\"\n"));
  HttpReply health = Http("GET", server_->Url("/api/health"));
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(health.Json(), (json{{"status", 200},
                                 {"message", "API is healthy."},
                                 {"data", {{"appName", "Fenwick KB"}, {"mailEnabled", false}}}}));
  json status;
  ASSERT_TRUE(Eventually([&] {
    status = Status();
    return status["llm"]["reachable"].is_boolean();
  }));
  EXPECT_EQ(status, (json{{"llm", {{"reachable", true}, {"url", model.url()}, {"message", ""}}},
                          {"mail", {{"enabled", false}}}}));
  EXPECT_FALSE(HasLogMessage(server_->Stderr(), kDeadModelStatus));

  // A mail that SMTP off drops is logged, with the recipient's domain only.
  EXPECT_EQ(HttpJson("POST", server_->Url("/api/collections/users/request-password-reset"),
                     {{"email", kOwnerEmail}})
                .status,
            204);
  ASSERT_TRUE(Eventually([&] { return CountLog("Mail not sent: SMTP is switched off") == 1; }));
  auto dropped =
      FindLogEntry(server_->Stderr(), {{"message", "Mail not sent: SMTP is switched off"}});
  EXPECT_EQ((*dropped)["level"], "warn");
  EXPECT_EQ((*dropped)["recipient_domains"], json{"example.com"});
  EXPECT_EQ(dropped->dump().find("ada"), std::string::npos);
  // So is the confirmation mail a sign-up asks for.
  HttpReply signup = HttpJson("POST", Records("users"),
                              {{"email", "newcomer@Example.org"},
                               {"password", "newcomer-pw1"},
                               {"passwordConfirm", "newcomer-pw1"}});
  ASSERT_EQ(signup.status, 200) << signup.body;
  EXPECT_EQ(HttpJson("POST", server_->Url("/api/collections/users/request-verification"),
                     {{"email", "newcomer@Example.org"}})
                .status,
            204);
  ASSERT_TRUE(Eventually([&] { return CountLog("Mail not sent: SMTP is switched off") == 2; }))
      << server_->Stderr();
  std::vector<json> drops;
  for (const json& e : LogEntries(server_->Stderr()))
    if (e.value("message", "") == "Mail not sent: SMTP is switched off") drops.push_back(e);
  EXPECT_EQ(drops.back()["level"], "warn");
  EXPECT_EQ(drops.back()["recipient_domains"], json{"example.org"});
  EXPECT_EQ(drops.back().dump().find("newcomer"), std::string::npos);

  // The owner changes the password with the old one; every session ends, the new password
  // signs in.
  Session other = SignIn(*server_, "users", kOwnerEmail, kOwnerPassword);
  ASSERT_FALSE(other.token.empty());
  const std::string me = Records("users", owner_.Id());
  const std::string refresh = server_->Url("/api/collections/users/auth-refresh");
  HttpReply wrong = HttpJson("PATCH", me,
                             {{"oldPassword", "not-the-password"},
                              {"password", "n3w-passw0rd"},
                              {"passwordConfirm", "n3w-passw0rd"}},
                             owner_.Auth());
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_TRUE(wrong.Json()["data"].contains("oldPassword")) << wrong.body;
  EXPECT_EQ(Http("POST", refresh, other.Auth()).status, 200);
  HttpReply changed = HttpJson("PATCH", me,
                               {{"oldPassword", kOwnerPassword},
                                {"password", "n3w-passw0rd"},
                                {"passwordConfirm", "n3w-passw0rd"}},
                               owner_.Auth());
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Http("POST", refresh, other.Auth()).status, 401);
  EXPECT_EQ(Http("POST", refresh, owner_.Auth()).status, 401);
  EXPECT_TRUE(SignIn(*server_, "users", kOwnerEmail, kOwnerPassword).token.empty());
  EXPECT_FALSE(SignIn(*server_, "users", kOwnerEmail, "n3w-passw0rd").token.empty());
}

}  // namespace
}  // namespace tallowfen::e2e
