// The checks of the provider test route and of the provider service cache, written against a
// running server seen from outside: the in-process application of the route tests and the real
// binary of the end-to-end tests run the same flows through their own ServerEnv.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/openai_fake.h"

namespace tallowfen::app::testing {

inline constexpr std::string_view kProviderApiPrefix = "/api/tallowfen/v1";
inline constexpr std::string_view kServiceBuiltLog = "Created and cached LLM service";
inline constexpr std::string_view kServiceInvalidatedLog = "Invalidated LLM service cache entry";

struct EnvReply {
  int status = 0;
  nlohmann::json body;  // discarded when the body is not JSON
};

struct EnvAccount {
  std::string account;
  std::string user;
};

// What the checks need of a running server.
class ServerEnv {
 public:
  virtual ~ServerEnv() = default;
  // A verified user who signs in with `password` and owns a new account.
  virtual EnvAccount NewAccount(const std::string& email, const std::string& password) = 0;
  // A provider record of `account` ("openai" unless `type` says otherwise).
  virtual std::string NewProvider(const std::string& account, const nlohmann::json& config,
                                  const std::string& name, const std::string& type) = 0;
  std::string NewProvider(const std::string& account, const nlohmann::json& config,
                          const std::string& name) {
    return NewProvider(account, config, name, "openai");
  }
  // A superuser's token, or "" where the server has none.
  virtual std::string SuperuserToken() { return ""; }
  // Changes fields of the record the way an operator would (its hooks run before this returns).
  virtual void UpdateProvider(const std::string& id, const nlohmann::json& fields) = 0;
  virtual void DeleteProvider(const std::string& id) = 0;
  // Every line the server has logged so far.
  virtual std::vector<std::string> LogLines() const = 0;
  // One request; an empty `token` sends no Authorization header, a null body sends none.
  virtual EnvReply Request(std::string_view method, const std::string& path,
                           const nlohmann::json& body, const std::string& token) = 0;

  int CountLog(std::string_view message) const {
    int n = 0;
    for (const std::string& line : LogLines())
      if (line.find(message) != std::string::npos) ++n;
    return n;
  }
  std::string Login(const std::string& email, const std::string& password) {
    EnvReply r = Request("POST", "/api/collections/users/auth-with-password",
                         {{"identity", email}, {"password", password}}, "");
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body.is_object() ? r.body.value("token", "") : "";
  }
  EnvReply TestProvider(const std::string& id, const std::string& token) {
    return Request("POST", std::string(kProviderApiPrefix) + "/llm-providers/" + id + "/test",
                   nullptr, token);
  }
};

// A provider configuration pointed at `fake`, with a key and a header value that must never
// reach the log.
inline nlohmann::json ProviderConfigFor(const fakes::OpenAIFake& fake, std::string_view key,
                                        std::string_view header_value) {
  return {{"url", fake.base_url()},
          {"api_key", key},
          {"timeout", 10},
          {"max_retries", 0},
          {"headers", {{"X-Org", header_value}}}};
}

// The route answers with the sorted models of the caller's provider, refuses other accounts,
// unknown ids and anonymous callers, reports an empty list and a failing server, and never logs
// the key or a header value. `fake` must accept `key`.
inline void CheckTestRouteAnswersAndChecksTheCaller(ServerEnv& env, fakes::OpenAIFake& fake,
                                                    std::string_view key,
                                                    std::string_view header_value) {
  fake.SetModels({"zeta-chat", "alpha-embed", "mid-chat"}, 2);
  EnvAccount a = env.NewAccount("a@example.com", "pass-a-123456");
  EnvAccount b = env.NewAccount("b@example.com", "pass-b-123456");
  const nlohmann::json config = ProviderConfigFor(fake, key, header_value);
  const std::string mine = env.NewProvider(a.account, config, "Mine");
  const std::string theirs = env.NewProvider(b.account, config, "Theirs");
  const std::string token = env.Login("a@example.com", "pass-a-123456");
  ASSERT_FALSE(token.empty());

  EnvReply ok = env.TestProvider(mine, token);
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body["success"], true);
  EXPECT_EQ(ok.body["message"], "Provider connection successful");
  ASSERT_EQ(ok.body["models"].size(), 3u) << ok.body.dump();
  EXPECT_EQ(ok.body["models"][0]["id"], "alpha-embed");
  EXPECT_EQ(ok.body["models"][2]["id"], "zeta-chat");
  EXPECT_EQ(fake.Requests().back().authorization, "Bearer " + std::string(key));

  struct Case {
    std::string id;
    std::string token;
    int status;
    std::string message;
  } refusals[] = {
      {theirs, token, 403, "Access denied."},
      {"nosuchprovider1", token, 404, "Provider not found."},
      {mine, "", 401, ""},
  };
  for (const Case& c : refusals) {
    EnvReply r = env.TestProvider(c.id, c.token);
    EXPECT_EQ(r.status, c.status) << c.id << " " << r.body.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(r.body["message"], c.message);
    }
  }

  // A server without models answers, but the test is not a success.
  fakes::OpenAIFake empty{std::string(key)};
  empty.SetModels({}, 10);
  const std::string bare =
      env.NewProvider(a.account, ProviderConfigFor(empty, key, header_value), "Bare");
  EnvReply none = env.TestProvider(bare, token);
  ASSERT_EQ(none.status, 200) << none.body.dump();
  EXPECT_EQ(none.body["success"], false);
  EXPECT_EQ(none.body["models"], nlohmann::json::array());
  EXPECT_EQ(none.body["message"], "No models available from provider");

  // A server that fails is a failed test, and so is one that is not there, also for a kind of
  // provider that lists its configured model when its server cannot be reached.
  fake.FailNext(500, 1);
  EXPECT_EQ(env.TestProvider(mine, token).status, 502);
  for (const std::string type : {"openai", "ollama"}) {
    const std::string gone = env.NewProvider(
        a.account,
        {{"url", "http://127.0.0.1:1"}, {"api_key", key}, {"timeout", 5}, {"max_retries", 0}},
        "Gone " + type, type);
    EnvReply failed = env.TestProvider(gone, token);
    EXPECT_EQ(failed.status, 502) << type << " " << failed.body.dump();
    EXPECT_TRUE(
        failed.body.value("message", "").starts_with("Failed to test provider connection: "))
        << failed.body.dump();
  }
  // An administrator has no account and so no providers: told so, not a server error.
  if (std::string root = env.SuperuserToken(); !root.empty()) {
    EnvReply admin = env.TestProvider(mine, root);
    EXPECT_EQ(admin.status, 403) << admin.body.dump();
  }

  // Neither the key nor a header value reaches the log.
  for (const std::string& line : env.LogLines()) {
    EXPECT_EQ(line.find(key), std::string::npos) << line;
    EXPECT_EQ(line.find(header_value), std::string::npos) << line;
  }
}

// A provider's service is built once and reused; a rename keeps it, a config change drops it
// and the next test builds a new one at the new address; a delete drops it as well. `fake` and
// `other` must accept `key`.
inline void CheckConfigChangeRebuildsTheService(ServerEnv& env, fakes::OpenAIFake& fake,
                                                fakes::OpenAIFake& other, std::string_view key) {
  fake.SetModels({"m1"}, 10);
  other.SetModels({"m2"}, 10);
  EnvAccount a = env.NewAccount("a@example.com", "pass-a-123456");
  const std::string id = env.NewProvider(a.account, ProviderConfigFor(fake, key, "h"), "Mine");
  const std::string token = env.Login("a@example.com", "pass-a-123456");
  const int built = env.CountLog(kServiceBuiltLog);

  ASSERT_EQ(env.TestProvider(id, token).status, 200);
  ASSERT_EQ(env.TestProvider(id, token).status, 200);
  EXPECT_EQ(env.CountLog(kServiceBuiltLog), built + 1);

  env.UpdateProvider(id, {{"name", "Renamed"}});
  EnvReply renamed = env.TestProvider(id, token);
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.body["models"][0]["id"], "m1");
  EXPECT_EQ(env.CountLog(kServiceBuiltLog), built + 1);
  EXPECT_EQ(env.CountLog(kServiceInvalidatedLog), 0);

  env.UpdateProvider(id, {{"config", ProviderConfigFor(other, key, "h")}});
  EXPECT_EQ(env.CountLog(kServiceInvalidatedLog), 1);
  EnvReply moved = env.TestProvider(id, token);
  ASSERT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body["models"][0]["id"], "m2");
  EXPECT_EQ(env.CountLog(kServiceBuiltLog), built + 2);

  env.DeleteProvider(id);
  EXPECT_EQ(env.CountLog(kServiceInvalidatedLog), 2);
  EXPECT_EQ(env.TestProvider(id, token).status, 404);
}

// The value of the header `name` (any case) of a request the fake received; "" when absent.
inline std::string FakeRequestHeader(const fakes::OpenAIRequest& request, std::string_view name) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  for (const auto& [n, v] : request.headers)
    if (lower(n) == lower(name)) return v;
  return "";
}

// The record API's clients cannot read a stored config, so an update through it that sends part
// of one keeps the rest, as long as the provider's requests still go where they went: a change of
// the timeout, or the same address sent again, keeps the key and the headers. An update that
// sends them elsewhere (another address or type) keeps no stored credential: only those the same
// request gives. A key sent as null is removed. `fake` and `other` must accept `key`.
inline void CheckUpdateKeepsTheStoredSettings(ServerEnv& env, fakes::OpenAIFake& fake,
                                              fakes::OpenAIFake& other, std::string_view key,
                                              std::string_view header_value) {
  fake.SetModels({"kept-model"}, 10);
  other.SetModels({"moved-model"}, 10);
  EnvAccount a = env.NewAccount("keep@example.com", "keep-pass-123");
  const std::string id =
      env.NewProvider(a.account, ProviderConfigFor(fake, key, header_value), "kept");
  ASSERT_FALSE(id.empty());
  const std::string token = env.Login("keep@example.com", "keep-pass-123");
  const std::string record = "/api/collections/llm_providers/records/" + id;
  const std::string bearer = "Bearer " + std::string(key);
  auto patch = [&](const nlohmann::json& body) {
    return env.Request("PATCH", record, body, token);
  };

  // Not a move: the credentials stay.
  for (const nlohmann::json& body : {nlohmann::json{{"config", {{"timeout", 20}}}},
                                     nlohmann::json{{"config", {{"url", fake.base_url()}}}}}) {
    SCOPED_TRACE(body.dump());
    ASSERT_EQ(patch(body).status, 200);
    EnvReply tested = env.TestProvider(id, token);
    ASSERT_EQ(tested.status, 200) << tested.body.dump();
    EXPECT_EQ(tested.body["models"][0]["id"], "kept-model");
    EXPECT_EQ(fake.Requests().back().authorization, bearer);
    EXPECT_EQ(FakeRequestHeader(fake.Requests().back(), "X-Org"), header_value);
  }

  // A new address alone: the record saves (the server is on this machine, so it may go without
  // a key), and neither the key nor the header follows it.
  EnvReply moved = patch({{"config", {{"url", other.base_url()}}}});
  ASSERT_EQ(moved.status, 200) << moved.body.dump();
  EnvReply keyless = env.TestProvider(id, token);
  EXPECT_EQ(keyless.status, 502) << keyless.body.dump();
  ASSERT_FALSE(other.Requests().empty());
  EXPECT_EQ(other.Requests().back().authorization, "");
  EXPECT_EQ(FakeRequestHeader(other.Requests().back(), "X-Org"), "");

  // Back to the first address with the key given again: only the key is there.
  ASSERT_EQ(patch({{"config", {{"url", fake.base_url()}, {"api_key", key}}}}).status, 200);
  ASSERT_EQ(env.TestProvider(id, token).status, 200);
  EXPECT_EQ(fake.Requests().back().authorization, bearer);
  EXPECT_EQ(FakeRequestHeader(fake.Requests().back(), "X-Org"), "");

  // Another type is another destination too.
  ASSERT_EQ(patch({{"provider_type", "quillmere"}}).status, 200);
  EXPECT_EQ(env.TestProvider(id, token).status, 502);
  EXPECT_EQ(fake.Requests().back().authorization, "");

  // A server elsewhere needs the key: the update is refused on the field, saying the key must be
  // entered again, and the record keeps its address.
  ASSERT_EQ(patch({{"provider_type", "openai"}, {"config", {{"api_key", key}}}}).status, 200);
  EnvReply away = patch({{"config", {{"url", "https://api.example.com/v1"}}}});
  EXPECT_EQ(away.status, 400) << away.body.dump();
  EXPECT_EQ(away.body["data"]["config"]["message"],
            "config.api_key must be entered again: the stored key is not kept when the "
            "provider's address or type changes.")
      << away.body.dump();
  ASSERT_EQ(env.TestProvider(id, token).status, 200);
  EXPECT_EQ(fake.Requests().back().authorization, bearer);

  // A key sent as null is removed; the fake then refuses the call that carries none.
  EnvReply cleared = patch({{"config", {{"api_key", nullptr}}}});
  ASSERT_EQ(cleared.status, 200) << cleared.body.dump();
  EXPECT_EQ(env.TestProvider(id, token).status, 502);
  EXPECT_EQ(fake.Requests().back().authorization, "");
}

}  // namespace tallowfen::app::testing
