// What a hostile client sends to the real binary: bodies nested without end on every route that
// takes a body, text that is not UTF-8, references to another account's records, unknown API
// routes. The server answers each with a 4xx and goes on serving.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/harness.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;

constexpr char kOwnerEmail[] = "ada@example.com";
constexpr char kPassword[] = "password123";

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
    ASSERT_TRUE(convert_.ok());
    ServerOptions o;
    o.config.importer_url = convert_.url();
    o.config.log_level = "debug";  // the route table is logged at start
    server_ = std::make_unique<Server>(std::move(o));
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    owner_ = InitializeFirstUser(*server_, kOwnerEmail, kPassword);
    ASSERT_FALSE(owner_.token.empty()) << owner_.record.dump();
  }

  // Every route of the running server that may take a body, its path parameters filled in.
  std::vector<std::pair<std::string, std::string>> BodyRoutes() const {
    std::set<std::pair<std::string, std::string>> out;
    for (const json& e : LogEntries(server_->Stderr())) {
      if (e.value("message", "") != "Route") continue;
      std::string method = e.value("method", "");
      std::string pattern = e.value("pattern", "");
      if (method == "GET" || method == "HEAD" || method == "OPTIONS") continue;
      if (method == "*") method = "POST";
      std::string path;
      for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '{') {
          path += pattern[i];
          continue;
        }
        size_t end = pattern.find('}', i);
        std::string name = pattern.substr(i + 1, end - i - 1);
        path += name.starts_with("collection") ? "users" : "x";
        i = end;
      }
      out.insert({method, path});
    }
    return {out.begin(), out.end()};
  }

  bool StillServing() const { return Http("GET", server_->Url("/api/health")).status == 200; }

  Standin convert_;
  std::unique_ptr<Server> server_;
  Session owner_;
};

TEST_F(HostileClientTest, DeeplyNestedBodiesAreRefusedOnEveryRoute) {
  auto routes = BodyRoutes();
  ASSERT_GT(routes.size(), 10u) << "the route table is logged at debug";
  const std::string deep(100'000, '[');
  for (const auto& [method, path] : routes) {
    for (bool signed_in : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {} signed in: {}", method, path, signed_in));
      std::vector<std::pair<std::string, std::string>> headers = {
          {"Content-Type", "application/json"}};
      if (signed_in) headers.emplace_back("Authorization", owner_.token);
      HttpReply r = Http(method, server_->Url(path), headers, deep);
      // Routes that read no body may answer anything but a failure of the server.
      EXPECT_NE(r.status, 0) << r.body;
      EXPECT_LT(r.status, 500) << r.body;
      ASSERT_TRUE(StillServing()) << server_->Stderr().substr(0, 2000);
    }
  }
}

TEST_F(HostileClientTest, TextThatIsNotUtf8IsRefusedInEveryBodyEncoding) {
  const std::string bad = "caf\xC3(\xFF";
  const std::string url = server_->Url("/api/collections/vq_workspaces/records");
  MultipartForm form;
  form.AddField("name", bad);
  struct Case {
    std::string name, content_type, body;
  };
  const std::vector<Case> cases = {
      {"json", "application/json", "{\"name\":\"" + bad + "\"}"},
      {"url-encoded", "application/x-www-form-urlencoded", "name=" + UrlEncode(bad)},
      {"multipart", form.ContentType(), form.Body()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Http("POST", url,
                       {{"Content-Type", c.content_type}, {"Authorization", owner_.token}},
                       c.body);
    EXPECT_EQ(r.status, 400) << r.body;
  }
  // Nothing was stored: the list still answers.
  HttpReply list = Http("GET", url, owner_.Auth());
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(StillServing());
}

TEST_F(HostileClientTest, ReferencesToAnotherAccountsRecordsAreRefused) {
  Session admin = SignIn(*server_, "_superusers", kOwnerEmail, kPassword);
  ASSERT_FALSE(admin.token.empty()) << admin.record.dump();
  // A second account with a provider of its own.
  HttpReply other = HttpJson("POST", server_->Url("/api/collections/accounts/records"),
                             {{"name", "other"}, {"owner", owner_.Id()}}, admin.Auth());
  ASSERT_EQ(other.status, 200) << other.body;
  HttpReply provider =
      HttpJson("POST", server_->Url("/api/collections/llm_providers/records"),
               {{"name", "theirs"},
                {"provider_type", "ollama"},
                {"config", {{"base_url", "http://127.0.0.1:1"}}},
                {"account", other.Json()["id"]}},
               admin.Auth());
  ASSERT_EQ(provider.status, 200) << provider.body;

  HttpReply agent = HttpJson("POST", server_->Url("/api/collections/agents/records"),
                             {{"name", "spy"},
                              {"system_prompt", "You help."},
                              {"account", owner_.record["account"]},
                              {"llm_provider", provider.Json()["id"]}},
                             owner_.Auth());
  EXPECT_EQ(agent.status, 400) << agent.body;
  EXPECT_EQ(agent.Json().value("message", ""), "The referenced record belongs to another account.")
      << agent.body;
  EXPECT_TRUE(StillServing());
}

TEST_F(HostileClientTest, UnknownApiRoutesAnswer404ForEveryMethod) {
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    HttpReply r = Http(method, server_->Url("/api/no-such-route"),
                       {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.Json().value("message", ""), "API route not found.") << r.body;
  }
  // A path that exists under another method is still a 405.
  HttpReply r = Http("DELETE", server_->Url("/api/health"));
  EXPECT_EQ(r.status, 405) << r.body;
}

TEST_F(HostileClientTest, PasswordGuessesForOneIdentityAreLimited) {
  const std::string url = server_->Url("/api/collections/users/auth-with-password");
  int refused_at = -1;
  for (int i = 0; i < 30 && refused_at < 0; ++i) {
    HttpReply r = HttpJson("POST", url, {{"identity", kOwnerEmail}, {"password", "wrong"}});
    if (r.status == 429) refused_at = i;
    else ASSERT_EQ(r.status, 400) << r.body;
  }
  ASSERT_GT(refused_at, 0) << "guessing was never limited";
  // The right password does not get through while the identity is blocked.
  HttpReply right = HttpJson("POST", url, {{"identity", kOwnerEmail}, {"password", kPassword}});
  EXPECT_EQ(right.status, 429) << right.body;
  EXPECT_FALSE(right.Header("Retry-After").empty());
  // Another identity from the same address is not blocked by these guesses.
  HttpReply other = HttpJson("POST", url, {{"identity", "bob@example.com"}, {"password", "x"}});
  EXPECT_EQ(other.status, 400) << other.body;
  EXPECT_TRUE(StillServing());
}

TEST_F(HostileClientTest, LargeJsonBodiesAreRefusedBeforeTheyAreRead) {
  // 2 MB of JSON to the record API (which takes large multipart uploads) is refused whole.
  std::string big = "{\"name\":\"" + std::string(2 << 20, 'a') + "\"}";
  for (const char* type : {"application/json", "application/x-www-form-urlencoded"}) {
    SCOPED_TRACE(type);
    HttpReply r = Http("POST", server_->Url("/api/collections/vq_workspaces/records"),
                       {{"Content-Type", type}}, big);
    EXPECT_EQ(r.status, 413) << r.body.substr(0, 200);
  }
  EXPECT_TRUE(StillServing());
}

}  // namespace
}  // namespace tallowfen::e2e
