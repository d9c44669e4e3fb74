// The agent chat on the real binary: the agent routes are registered at start-up, a chat send is
// answered by the configured model (the fake OpenAI-compatible server), and the history route
// reads the exchange back.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "fakes/openai_fake.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;

// The fake model server is built with this key and the server under test is configured with the
// same one. The last check searches the server's stderr for it, so the text must stay distinctive
// enough not to turn up there by chance.
constexpr const char* kKey = "sk-e2e-agent-key";
constexpr const char* kRootEmail = "root@example.com";
constexpr const char* kRootPassword = "root-pass-123456";

TEST(AgentBinary, SendAnswersAndTheHistoryShowsTheExchange) {
  if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
  Standin convert;
  ASSERT_TRUE(convert.ok());
  fakes::OpenAIFake fake(kKey);
  fake.SetEmbeddingWidth(768);
  ServerOptions o;
  o.config.importer_url = convert.url();
  o.config.llm_provider = "openai";
  o.config.llm_url = fake.base_url();
  o.config.llm_api_key = kKey;
  o.config.embedding_model = "embeddinggemma:latest";
  // Declared after the two fakes whose URLs it is given, so it is destroyed before them and they
  // outlive it even when an ASSERT returns early.
  Server server(o);
  // Run as a command before the server starts; the first login below depends on this record.
  ASSERT_EQ(server.RunCommand({"superuser", "create", kRootEmail, kRootPassword}).exit_code, 0);
  ASSERT_TRUE(server.Start()) << server.Stderr();

  // A null body is sent as a plain request, any other as JSON, and an empty token leaves out the
  // Authorization header, as both logins need.
  auto call = [&](std::string_view method, const std::string& path, const json& body,
                  const std::string& token) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    HttpReply r = body.is_null() ? Http(method, server.Url(path), headers)
                                 : HttpJson(method, server.Url(path), body, headers);
    // With exceptions off, a body that is not JSON becomes a discarded value instead of throwing,
    // so the status check that follows can still report the failure.
    return std::make_pair(r.status, json::parse(r.body, nullptr, false));
  };
  auto root = call("POST", "/api/collections/_superusers/auth-with-password",
                   {{"identity", kRootEmail}, {"password", kRootPassword}}, "");
  ASSERT_EQ(root.first, 200) << root.second.dump();
  std::string root_token = root.second["token"];
  auto user = call("POST", "/api/collections/users/records",
                   {{"email", "u@example.com"},
                    {"password", "user-pass-1234"},
                    {"passwordConfirm", "user-pass-1234"},
                    {"verified", true}},
                   root_token);
  ASSERT_EQ(user.first, 200) << user.second.dump();
  // User and account refer to each other: the account needs its owner's id, so the user is created
  // first and pointed at the account by the PATCH afterwards.
  auto account = call("POST", "/api/collections/accounts/records",
                      {{"name", "acme"}, {"owner", user.second["id"]}}, root_token);
  ASSERT_EQ(account.first, 200) << account.second.dump();
  ASSERT_EQ(call("PATCH", "/api/collections/users/records/" + user.second["id"].get<std::string>(),
                 {{"account", account.second["id"]}}, root_token)
                .first,
            200);
  auto login = call("POST", "/api/collections/users/auth-with-password",
                    {{"identity", "u@example.com"}, {"password", "user-pass-1234"}}, "");
  ASSERT_EQ(login.first, 200) << login.second.dump();
  std::string token = login.second["token"];

  // The send below must return the first of these two texts, so their order matters.
  fake.PushChatReply(fakes::OpenAIFake::TextReply("Hello from the agent."));
  fake.PushChatReply(fakes::OpenAIFake::TextReply("Greeting"));
  auto sent =
      call("POST", "/api/tallowfen/v1/agent/chats/new/messages", {{"content", "hello"}}, token);
  ASSERT_EQ(sent.first, 200) << sent.second.dump() << server.Stderr();
  EXPECT_EQ(sent.second["message"]["content"], "Hello from the agent.");
  std::string chat = sent.second["chat_id"];
  auto history = call("GET", "/api/tallowfen/v1/agent/chats/" + chat + "/history", nullptr, token);
  ASSERT_EQ(history.first, 200) << history.second.dump();
  // One send leaves two events, the user's own text first; the "Greeting" reply must not add a
  // third.
  ASSERT_EQ(history.second["events"].size(), 2u);
  EXPECT_EQ(history.second["events"][0]["message"]["content"], "hello");
  auto catalog = call("GET", "/api/tallowfen/v1/agent/tool-catalog", nullptr, token);
  EXPECT_EQ(catalog.first, 200);
  // Only the acceptance is checked here: the body is a single JSON object naming the same chat,
  // and no answer text is awaited.
  auto streamed = call("POST", "/api/tallowfen/v1/agent/chats/" + chat + "/messages/stream",
                       {{"content", "again"}}, token);
  ASSERT_EQ(streamed.first, 200) << streamed.second.dump();
  EXPECT_EQ(streamed.second["chat_id"], chat);
  // Stopped before the key search, so that the output searched includes the shutdown.
  EXPECT_EQ(server.Stop(), 0) << server.Stderr();
  EXPECT_EQ(server.Stderr().find(kKey), std::string::npos);
}

}  // namespace
}  // namespace tallowfen::e2e
