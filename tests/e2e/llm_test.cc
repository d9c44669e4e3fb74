// The language-model layer of the real binary: the provider test route and the provider service
// cache with records made through the record API as a deployment makes them (a superuser from
// the `superuser create` command), and the start-up check of the embedding width against the
// fake OpenAI-compatible server. No API key ever reaches the server's output.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <sstream>

#include "app/llm/provider_route_checks.h"
#include "e2e/harness.h"
#include "fakes/openai_fake.h"

namespace tallowfen::e2e {
namespace {

using app::testing::EnvAccount;
using app::testing::EnvReply;
using nlohmann::json;

constexpr const char* kKey = "sk-e2e-provider-secret-2718";
constexpr const char* kHeaderValue = "hdr-e2e-secret-3141";
constexpr const char* kConfigKey = "sk-e2e-config-secret-1618";
constexpr const char* kRootEmail = "root@example.com";
constexpr const char* kRootPassword = "root-pass-123456";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A served binary with a superuser made before the first start; records are written through
// the record API with the superuser's token.
class BinaryEnv : public app::testing::ServerEnv {
 public:
  BinaryEnv() : server_(Options()) {}

  // False (with the reason in `why`) when the server could not be prepared.
  bool Start(std::string& why) {
    if (!convert_.ok()) {
      why = "conversion stand-in did not start";
      return false;
    }
    RunResult made = server_.RunCommand({"superuser", "create", kRootEmail, kRootPassword});
    if (made.exit_code != 0) {
      why = "superuser create: " + made.err;
      return false;
    }
    if (!server_.Start()) {
      why = "serve: " + server_.Stderr();
      return false;
    }
    EnvReply auth = Request("POST", "/api/collections/_superusers/auth-with-password",
                            {{"identity", kRootEmail}, {"password", kRootPassword}}, "");
    root_token_ = auth.body.is_object() ? auth.body.value("token", "") : "";
    if (auth.status != 200 || root_token_.empty()) {
      why = "superuser sign-in: " + auth.body.dump();
      return false;
    }
    return true;
  }

  EnvAccount NewAccount(const std::string& email, const std::string& password) override {
    EnvAccount ids;
    ids.user = Create("users", {{"email", email},
                                {"password", password},
                                {"passwordConfirm", password},
                                {"verified", true}});
    ids.account = Create("accounts", {{"name", email}, {"owner", ids.user}});
    EnvReply linked = Request("PATCH", "/api/collections/users/records/" + ids.user,
                              {{"account", ids.account}}, root_token_);
    EXPECT_EQ(linked.status, 200) << linked.body.dump();
    return ids;
  }
  using ServerEnv::NewProvider;
  std::string NewProvider(const std::string& account, const json& config, const std::string& name,
                          const std::string& type) override {
    return Create(
        "llm_providers",
        {{"name", name}, {"account", account}, {"provider_type", type}, {"config", config}});
  }
  std::string SuperuserToken() override { return root_token_; }
  void UpdateProvider(const std::string& id, const json& fields) override {
    EnvReply r =
        Request("PATCH", "/api/collections/llm_providers/records/" + id, fields, root_token_);
    EXPECT_EQ(r.status, 200) << r.body.dump();
  }
  void DeleteProvider(const std::string& id) override {
    EnvReply r =
        Request("DELETE", "/api/collections/llm_providers/records/" + id, nullptr, root_token_);
    EXPECT_EQ(r.status, 204) << r.body.dump();
  }
  // Standard error (the log) and standard output.
  std::vector<std::string> LogLines() const override {
    std::vector<std::string> lines = Lines(server_.Stderr());
    for (std::string& line : Lines(server_.Stdout())) lines.push_back(std::move(line));
    return lines;
  }
  EnvReply Request(std::string_view method, const std::string& path, const json& body,
                   const std::string& token) override {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    HttpReply r = body.is_null() ? Http(method, server_.Url(path), headers)
                                 : HttpJson(method, server_.Url(path), body, headers);
    return {r.status, json::parse(r.body, nullptr, false)};
  }

  Server& server() { return server_; }

 private:
  ServerOptions Options() {
    ServerOptions o;
    o.config.importer_url = convert_.url();
    o.config.log_level = "info";  // the factory's build and invalidate entries
    return o;
  }
  std::string Create(const std::string& collection, const json& fields) {
    EnvReply r =
        Request("POST", "/api/collections/" + collection + "/records", fields, root_token_);
    EXPECT_EQ(r.status, 200) << collection << ": " << r.body.dump();
    return r.body.is_object() ? r.body.value("id", "") : "";
  }

  Standin convert_;  // before the server: its address goes into the configuration
  Server server_;
  std::string root_token_;
};

class LlmProviderRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
    std::string why;
    ASSERT_TRUE(env_.Start(why)) << why;
  }
  void TearDown() override {
    if (!env_.server().process()) return;
    EXPECT_EQ(env_.server().Stop(), 0) << env_.server().Stderr();
    for (const std::string& line : env_.LogLines()) {
      EXPECT_EQ(line.find(kKey), std::string::npos) << line;
      EXPECT_EQ(line.find(kHeaderValue), std::string::npos) << line;
    }
  }

  fakes::OpenAIFake fake_{kKey};
  BinaryEnv env_;
};

TEST_F(LlmProviderRouteTest, TestRouteAnswersWithTheModelsAndChecksTheCaller) {
  app::testing::CheckTestRouteAnswersAndChecksTheCaller(env_, fake_, kKey, kHeaderValue);
}

TEST_F(LlmProviderRouteTest, AConfigChangeRebuildsTheServiceAndARenameDoesNot) {
  fakes::OpenAIFake other(kKey);
  app::testing::CheckConfigChangeRebuildsTheService(env_, fake_, other, kKey);
}

// An address typed or pasted with blanks around it is kept without them, on a save and on an
// update, so that the service built from it reaches the server.
TEST_F(LlmProviderRouteTest, AnAddressWithBlanksAroundItIsStoredTrimmed) {
  fake_.SetModels({"house-chat"}, 10);
  app::testing::EnvAccount a = env_.NewAccount("blank@example.com", "pass-blank-1234");
  json config = app::testing::ProviderConfigFor(fake_, kKey, kHeaderValue);
  config["url"] = "  " + fake_.base_url() + " \t";
  const std::string id = env_.NewProvider(a.account, config, "Padded");
  const std::string token = env_.Login("blank@example.com", "pass-blank-1234");
  ASSERT_FALSE(token.empty());
  app::testing::EnvReply tested = env_.TestProvider(id, token);
  ASSERT_EQ(tested.status, 200) << tested.body.dump();
  EXPECT_EQ(tested.body["success"], true) << tested.body.dump();

  fakes::OpenAIFake other(kKey);
  other.SetModels({"other-chat"}, 10);
  // The key goes with the new address (a changed address does not keep credentials meant for
  // another server).
  env_.UpdateProvider(id,
                      {{"config", {{"url", " " + other.base_url() + "  "}, {"api_key", kKey}}}});
  tested = env_.TestProvider(id, token);
  ASSERT_EQ(tested.status, 200) << tested.body.dump();
  ASSERT_EQ(tested.body["models"].size(), 1u) << tested.body.dump();
  EXPECT_EQ(tested.body["models"][0]["id"], "other-chat");
}

TEST_F(LlmProviderRouteTest, AnUpdateKeepsTheStoredSettingsItDoesNotReplace) {
  fakes::OpenAIFake other(kKey);
  app::testing::CheckUpdateKeepsTheStoredSettings(env_, fake_, other, kKey, kHeaderValue);
}

// Every column of the provider row as the database file holds it, read through a separate
// read-only connection.
std::string RawProviderRow(const std::filesystem::path& data_dir, const std::string& id) {
  sqlite3* raw_db = nullptr;
  int rc = sqlite3_open_v2((data_dir / "data.db").c_str(), &raw_db, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw_db, sqlite3_close);
  EXPECT_EQ(rc, SQLITE_OK);
  if (rc != SQLITE_OK) return "";
  sqlite3_stmt* raw_stmt = nullptr;
  rc = sqlite3_prepare_v2(db.get(), "SELECT * FROM llm_providers WHERE id = ?", -1, &raw_stmt,
                          nullptr);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw_stmt, sqlite3_finalize);
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db.get());
  if (rc != SQLITE_OK) return "";
  sqlite3_bind_text(stmt.get(), 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(stmt.get()), SQLITE_ROW) << id;
  std::string row;
  for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
    const unsigned char* text = sqlite3_column_text(stmt.get(), i);
    if (text) row += reinterpret_cast<const char*>(text);
    row += '\n';
  }
  return row;
}

TEST_F(LlmProviderRouteTest, ProviderCredentialsAreNotStoredInClear) {
  EnvAccount a = env_.NewAccount("sealed@example.com", "sealed-pass-123");
  const std::string id = env_.NewProvider(
      a.account, app::testing::ProviderConfigFor(fake_, kKey, kHeaderValue), "sealed");
  ASSERT_FALSE(id.empty());
  const std::string row = RawProviderRow(env_.server().DataDir(), id);
  EXPECT_NE(row.find("$sealed"), std::string::npos) << row;
  EXPECT_EQ(row.find(kKey), std::string::npos) << row;
  EXPECT_EQ(row.find(kHeaderValue), std::string::npos) << row;
}

// The configuration file's embedding model is one the width table does not know: the server
// asks the fake once for a vector and starts only when its length is the configured width.
TEST(LlmStartupTest, AnUnknownEmbeddingModelIsProbedOnceBeforeServing) {
  if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
  Standin convert;
  ASSERT_TRUE(convert.ok());
  const std::string kPrefix =
      "\ninitialize failed: embedding model dimension validation: embedding model dimension "
      "validation failed: ";
  struct Case {
    std::string name;
    int probe_width;
    int configured;
    std::string fake_key;
    std::string report;  // empty: the server starts and serves
  } cases[] = {
      {"matching width", 768, 768, kConfigKey, ""},
      {"width mismatch", 1024, 768, kConfigKey,
       kPrefix + "unsupported_dimensions: model house-embedder-v9 returned 1024 dimensions, but "
                 "configured dimensions is 768. "
                 "Please update VQ_VECTOR_DIMENSIONS to 1024 or add this model to the registry\n"},
      {"probe refused", 768, 768, "sk-another-key",
       kPrefix + "validation_failed: failed to probe embedding model house-embedder-v9 "
                 "(embedding_failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::OpenAIFake fake(c.fake_key);
    fake.SetEmbeddingWidth(c.probe_width);
    ServerOptions o;
    o.config.importer_url = convert.url();
    o.config.llm_provider = "openai";
    o.config.llm_url = fake.base_url();
    o.config.llm_api_key = kConfigKey;
    o.config.embedding_model = "house-embedder-v9";
    o.config.vector_dimensions = c.configured;
    Server server(o);
    if (c.report.empty()) {
      ASSERT_TRUE(server.Start()) << server.Stderr();
      EXPECT_EQ(Http("GET", server.Url("/api/health")).status, 200);
      EXPECT_EQ(server.Stop(), 0) << server.Stderr();
      EXPECT_TRUE(HasLogMessage(server.Stderr(), "Embedding model dimension validation successful"))
          << server.Stderr();
    } else {
      EXPECT_FALSE(server.Start());
      EXPECT_EQ(server.process()->Wait(), 2) << server.Stderr();
      EXPECT_NE(server.Stderr().find(c.report), std::string::npos) << server.Stderr();
      EXPECT_FALSE(HasLogMessage(server.Stderr(), "Server started"));
    }
    ASSERT_GE(fake.Requests().size(), 1u);
    EXPECT_EQ(fake.CountRequests("/v1/embeddings"), 1u);
    const fakes::OpenAIRequest probe = fake.Requests().front();
    EXPECT_EQ(probe.authorization, std::string("Bearer ") + kConfigKey);
    EXPECT_EQ(probe.body.value("model", ""), "house-embedder-v9") << probe.body.dump();
    for (const std::string& out : {server.Stdout(), server.Stderr()})
      EXPECT_EQ(out.find(kConfigKey), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace tallowfen::e2e
