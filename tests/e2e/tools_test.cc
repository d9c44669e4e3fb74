// The built-in tools on the real binary: an agent whose model calls document_tool to append a
// line ends with the document changed and marked "pending", after which the re-processor of
// edited documents runs it through the pipeline again, so the new line is found in its chunks.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "fakes/openai_fake.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kKey[] = "sk-e2e-tools";
constexpr int kDims = 8;

template <class F>
bool WaitFor(F probe, std::chrono::seconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return probe();
}

TEST(ToolsBinary, AnAgentAppendsALineAndTheDocumentIsProcessedAgain) {
  if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
  Standin convert;
  ASSERT_TRUE(convert.ok());
  fakes::OpenAIFake fake(kKey);
  fake.SetEmbeddingWidth(kDims);
  fake.SetChatReply(fakes::OpenAIFake::TextReply("Harbour notes"));
  ServerOptions o;
  o.config.importer_url = convert.url();
  o.config.llm_provider = "openai";
  o.config.llm_url = fake.base_url();
  o.config.llm_api_key = kKey;
  o.config.embedding_model = "house-embedder";
  o.config.vector_dimensions = kDims;
  o.config.log_level = "debug";
  // Continues the importer section; then a quick pipeline and a re-processor that takes edited
  // documents once they have been left alone for a second.
  o.config.extra_yaml = std::string(kQuickPipelineYaml) +
                        "  edited_document_interval_ms: 200\n  edited_document_idle_ms: 1000\n";
  Server server(std::move(o));
  ASSERT_TRUE(server.Start()) << server.Stderr();
  // Registered at start-up, so the agents can call it.
  EXPECT_TRUE(FindLogEntry(server.Stderr(),
                           {{"message", "Tool registered"}, {"tool_name", "document_tool"}}))
      << server.Stderr();
  Session user = InitializeFirstUser(server, "ada@example.com", "password123");
  ASSERT_FALSE(user.token.empty()) << user.record.dump();
  const std::string account = user.record.value("account", "");
  auto records = [&](std::string_view collection, std::string_view id = "") {
    std::string path = fmt::format("/api/collections/{}/records", collection);
    if (!id.empty()) path += "/" + std::string(id);
    return server.Url(path);
  };
  HttpReply ws = HttpJson("POST", records("vq_workspaces"),
                          {{"name", "Harbour"}, {"account", account}}, user.Auth());
  ASSERT_EQ(ws.status, 200) << ws.body;
  HttpReply created = HttpJson("POST", records("vq_documents"),
                               {{"workspace_id", ws.Json()["id"]},
                                {"account", account},
                                {"name", "notes.md"},
                                {"title", "notes.md"},
                                {"path", "notes.md"},
                                {"status", "pending"},
                                {"text_content", "The harbour opens at dawn."}},
                               user.Auth());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string doc = created.Json().value("id", "");
  auto document = [&] { return Http("GET", records("vq_documents", doc), user.Auth()).Json(); };
  auto chunks_hold = [&](std::string_view text) {
    json list =
        Http("GET",
             records("vq_chunks") + "?perPage=50&filter=" + UrlEncode("document = '" + doc + "'"),
             user.Auth())
            .Json();
    for (const json& c : list.value("items", json::array())) {
      if (c.value("text_content", "").find(text) != std::string::npos) return true;
    }
    return false;
  };
  // The re-processor sends the new document through the pipeline once.
  ASSERT_TRUE(WaitFor([&] { return document().value("status", "") == "processed"; },
                      std::chrono::seconds(60)))
      << document().dump() << server.Stderr();

  fake.PushChatReply(fakes::OpenAIFake::ToolCallReply(
      "call_1", "document_tool",
      {{"action", "append"}, {"document_id", doc}, {"content", "The harbour closes at dusk."}}));
  fake.PushChatReply(fakes::OpenAIFake::TextReply("I added the closing time."));
  HttpReply sent = HttpJson("POST", server.Url("/api/tallowfen/v1/agent/chats/new/messages"),
                            {{"content", "Add when the harbour closes."}}, user.Auth());
  ASSERT_EQ(sent.status, 200) << sent.body << server.Stderr();
  EXPECT_EQ(sent.Json()["message"]["content"], "I added the closing time.");

  json edited = document();
  EXPECT_EQ(edited.value("text_content", ""),
            "The harbour opens at dawn.\nThe harbour closes at dusk.");
  EXPECT_EQ(edited.value("status", ""), "pending");
  // The model saw the tool's result.
  bool fed_back = false;
  for (const auto& r : fake.Requests()) {
    if (r.body.is_object() &&
        r.body.dump().find("Content appended at end of document") != std::string::npos)
      fed_back = true;
  }
  EXPECT_TRUE(fed_back);

  // Queued for re-processing: processed again, and the new line is in the chunks.
  ASSERT_TRUE(WaitFor(
      [&] {
        return document().value("status", "") == "processed" && chunks_hold("closes at dusk");
      },
      std::chrono::seconds(60)))
      << document().dump() << server.Stderr();
  EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

}  // namespace
}  // namespace tallowfen::e2e
