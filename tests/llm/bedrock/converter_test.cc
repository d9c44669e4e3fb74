/*
 * Checks how chat history becomes Bedrock message blocks and how a tool use block becomes an
 * internal call again. Small builders make messages with or without tool metadata, a converter is
 * built from a cache flag and a model id, and its output is compared. Most comparisons go through
 * a compact string per message, and single fields are then read from the JSON by index. The tests
 * share no state, so they may run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/bedrock/converter.h"

namespace tallowfen::llm::bedrock {
namespace {

using nlohmann::json;

// The metadata stays unset, so a "tool" message built here carries a bare text result with no call
// id. That is the legacy form in the pairing cases below.
Message Msg(std::string role, std::string content) {
  return Message{std::move(role), std::move(content), "", std::nullopt};
}
// The calls live in the metadata, beside the text. The metadata has to be created before
// tool_calls is assigned, because Msg leaves the optional empty.
Message Calls(std::vector<ToolCall> calls, std::string content = "") {
  Message m = Msg("assistant", std::move(content));
  m.metadata = MessageMetadata{};
  m.metadata->tool_calls = std::move(calls);
  return m;
}
// A batch of results is one message with empty text. Each entry holds the call id, the output and
// an error flag.
Message Results(std::vector<ToolResultEntry> results) {
  Message m = Msg("tool", "");
  m.metadata = MessageMetadata{};
  m.metadata->tool_results = std::move(results);
  return m;
}
// The one name fills both name fields, so it is copied twice and not moved. The default arguments
// are the object {"q": 1}.
ToolCall Call(std::string id, std::string name = "lookup", json args = {{"q", 1}}) {
  return ToolCall{name, name, std::move(args), std::move(id), ""};
}

Config Caching(bool on) {
  Config c;
  c.enable_prompt_cache = on;
  return c;
}

// The block kinds of each converted message: "user:text,cachePoint".
std::vector<std::string> Shape(const json& messages) {
  std::vector<std::string> out;
  for (const json& m : messages) {
    std::string s = m["role"].get<std::string>() + ":";
    // Only the first block follows the colon directly, later ones get a comma: "user:" becomes
    // "user:text" and then "user:text,cachePoint". The kind is the first key of the block object,
    // and a message with an empty content list would stay "user:".
    for (const json& b : m["content"]) s += (s.back() == ':' ? "" : ",") + b.begin().key();
    out.push_back(s);
  }
  return out;
}

// Results reach the converter either as one batch with ids or as separate legacy messages. Legacy
// results are held until their number matches the open tool uses: two for two are sent together,
// while two for three produce no message. Text beside tool calls is left out, so "thinking aloud"
// gives no text block.
TEST(ConverterTest, PairsToolResultsWithTheirToolUses) {
  struct Case {
    const char* name;
    std::vector<Message> in;
    std::vector<std::string> shape;
  } cases[] = {
      {"batched results after two calls",
       {Msg("user", "q"), Calls({Call("a"), Call("b")}, "thinking aloud"),
        Results({{"a", "one", false}, {"b", "two", true}})},
       {"user:text", "assistant:toolUse,toolUse", "user:toolResult,toolResult"}},
      {"a legacy result for a single use is sent at once",
       {Msg("user", "q"), Calls({Call("a")}), Msg("tool", "result a"), Msg("assistant", "ok")},
       {"user:text", "assistant:toolUse", "user:toolResult", "assistant:text"}},
      {"two legacy results for two uses go together at the next message",
       {Msg("user", "q"), Calls({Call("a"), Call("b")}), Msg("tool", "ra"), Msg("tool", "rb"),
        Msg("user", "next")},
       {"user:text", "assistant:toolUse,toolUse", "user:toolResult,toolResult", "user:text"}},
      {"two results for three uses are dropped",
       {Msg("user", "q"), Calls({Call("a"), Call("b"), Call("c")}), Msg("tool", "ra"),
        Msg("tool", "rb")},
       {"user:text", "assistant:toolUse,toolUse,toolUse"}},
      {"a tool message without a tool use before it is skipped",
       {Msg("user", "q"), Msg("tool", "orphan"), Msg("assistant", "a")},
       {"user:text", "assistant:text"}},
      {"an empty tool message adds nothing", {Msg("user", "q"), Msg("tool", "")}, {"user:text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Caching is off so that no cachePoint block appears among the expected kinds.
    auto out = MessageConverter(Caching(false), "amazon.nova-pro-v1:0").ConvertMessages(c.in);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(Shape(out->messages), c.shape);
  }

  // The shapes above hide ids and values, so the batched case is converted again to look inside
  // the blocks. Message 1 holds the two tool uses and message 2 their results.
  auto out = MessageConverter(Caching(false), "m")
                 .ConvertMessages({Msg("user", "q"), Calls({Call("a"), Call("b")}),
                                   Results({{"a", "one", false}, {"b", "two", true}})});
  ASSERT_TRUE(out);
  const json& results = out->messages[2]["content"];
  EXPECT_EQ(results[0]["toolResult"]["toolUseId"], "a");
  // The status follows the entry's error flag: false gives "success" and true gives "error".
  EXPECT_EQ(results[0]["toolResult"]["status"], "success");
  EXPECT_EQ(results[1]["toolResult"]["toolUseId"], "b");
  EXPECT_EQ(results[1]["toolResult"]["status"], "error");
  // The arguments must arrive as a JSON object, not as serialized text.
  EXPECT_EQ(out->messages[1]["content"][0]["toolUse"]["input"], json({{"q", 1}}));
}

// Only a non-empty JSON object is sent as a json block. An empty object, an array or plain prose
// stays text, character for character. The status is judged from the wording: "FAILED" in capitals
// and "**Error:**" both count as errors.
TEST(ConverterTest, ToolResultContentAndStatus) {
  struct Case {
    const char* text;
    json content;
    const char* status;
  } cases[] = {
      {"The lookup FAILED badly", {{"text", "The lookup FAILED badly"}}, "error"},
      {"**Error:** no access", {{"text", "**Error:** no access"}}, "error"},
      {R"({"hits": 3})", {{"json", {{"hits", 3}}}}, "success"},
      {"{}", {{"text", "{}"}}, "success"},
      {"[1, 2]", {{"text", "[1, 2]"}}, "success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CreateToolResultContent(c.text), c.content);
    EXPECT_EQ(DetermineToolResultStatus(c.text), c.status);
  }
}

TEST(ConverterTest, CachePointsStayWithinTheServiceLimit) {
  // Two system messages and two user texts give several places where a cache point could go. With
  // caching on, one is expected after the system text and one after "second", the last user text.
  // Neither "first" nor the tool result gets one, so the request carries two points.
  std::vector<Message> history = {Msg("system", "rules"),      Msg("system", "more rules"),
                                  Msg("user", "first"),        Msg("assistant", "a1"),
                                  Msg("user", "second"),       Calls({Call("t")}),
                                  Results({{"t", "r", false}})};
  struct Case {
    const char* name;
    bool enabled;
    const char* model;
    // How many cachePoint blocks the system list should hold, apart from those in the messages.
    size_t system_points;
    std::vector<std::string> shape;
  } cases[] = {
      {"claude with caching",
       true,
       "anthropic.claude-3-haiku-20240307-v1:0",
       1,
       {"user:text", "assistant:text", "user:text,cachePoint", "assistant:toolUse",
        "user:toolResult"}},
      {"nova with caching",
       true,
       "us.amazon.nova-lite-v1:0",
       1,
       {"user:text", "assistant:text", "user:text,cachePoint", "assistant:toolUse",
        "user:toolResult"}},
      {"caching off",
       false,
       "anthropic.claude-3-haiku-20240307-v1:0",
       0,
       {"user:text", "assistant:text", "user:text", "assistant:toolUse", "user:toolResult"}},
      {"model without prompt caching",
       true,
       "meta.llama3-8b-instruct-v1:0",
       0,
       {"user:text", "assistant:text", "user:text", "assistant:toolUse", "user:toolResult"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = MessageConverter(Caching(c.enabled), c.model).ConvertMessages(history);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(Shape(out->messages), c.shape);
    size_t points = 0;
    // contains returns a bool, which adds 1 for a cache point and 0 for a text block.
    for (const json& b : out->system) points += b.contains("cachePoint");
    EXPECT_EQ(points, c.system_points);
    // The two system messages stay separate blocks, so the list has 3 entries with caching and 2
    // without.
    EXPECT_EQ(out->system.size(), 2 + c.system_points);
    if (c.system_points) {
      // A cache point covers the content before it, so it has to come last to include both system
      // texts.
      EXPECT_TRUE(out->system.back().contains("cachePoint"));
    }
  }
}

TEST(ConverterTest, RolesAndInvalidNames) {
  // An unknown role fails the whole conversion; the message is not skipped.
  auto bad = MessageConverter(Caching(false), "m").ConvertMessages({Msg("critic", "x")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported role: critic");
  // System text goes to its own list, so a history of system messages alone leaves nothing to send
  // and is an error.
  auto none = MessageConverter(Caching(false), "m").ConvertMessages({Msg("system", "only")});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no valid messages after conversion");

  // A name with a blank is sent repaired; the caller's history stays as it was.
  const std::vector<Message> history = {Msg("user", "q"), Calls({Call("a", "web search!")})};
  const std::vector<Message> before = history;
  auto out = MessageConverter(Caching(false), "m").ConvertMessages(history);
  ASSERT_TRUE(out);
  // The repair cuts the name at the blank and does not replace characters: "web search!" becomes
  // "web".
  EXPECT_EQ(out->messages[1]["content"][0]["toolUse"]["name"], "web");
  EXPECT_EQ(history, before);
  EXPECT_EQ(out->messages[1]["content"][0]["toolUse"]["toolUseId"], "a");

  // Calls without an id produce no block; empty arguments become an empty object.
  auto partial =
      MessageConverter(Caching(false), "m")
          .ConvertMessages({Msg("user", "q"), Calls({Call("", "x"), Call("b", "y", nullptr)})});
  ASSERT_TRUE(partial);
  // The call with the empty id is gone, so index 0 is now call "b". The size is asserted first
  // because the next check indexes the array.
  ASSERT_EQ(partial->messages[1]["content"].size(), 1u);
  EXPECT_EQ(partial->messages[1]["content"][0]["toolUse"]["input"], json::object());
}

TEST(ConverterTest, ToolUseBlocksBackToCalls) {
  // This is the inner object, without the "toolUse" key that wraps it in a message.
  json block{{"toolUseId", "tu1"}, {"name", "search docs"}, {"input", {{"q", "x"}}}};
  auto call = ConvertBedrockToolUseToInternalWithInput(&block, nullptr, {});
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, "tu1");
  EXPECT_EQ(call->name, "search");
  EXPECT_EQ(call->tool, "search");
  // The name is cut as on the way out, but the full text is kept here, so the model's own spelling
  // is not lost.
  EXPECT_EQ(call->original_name, "search docs");
  EXPECT_EQ(call->arguments, json({{"q", "x"}}));
  json given{{"z", 2}};
  // Input passed separately replaces the block's own input and is not merged with it: the result
  // is {"z": 2}, without "q".
  EXPECT_EQ(ConvertBedrockToolUseToInternalWithInput(&block, &given, {})->arguments, given);
  json odd{{"toolUseId", "t"}, {"name", "n"}, {"input", "not an object"}};
  // Input that is not an object becomes an empty one, so arguments can be read by key.
  EXPECT_EQ(ConvertBedrockToolUseToInternalWithInput(&odd, nullptr, {})->arguments, json::object());
  EXPECT_FALSE(ConvertBedrockToolUseToInternalWithInput(nullptr, nullptr, {}));
  // The model id is matched without regard to case, but a Claude model counts only together with
  // the "bedrock" provider.
  EXPECT_TRUE(IsPromptCachingSupported("Anthropic.CLAUDE-x", "bedrock"));
  EXPECT_FALSE(IsPromptCachingSupported("anthropic.claude-x", "openai"));
}

}  // namespace
}  // namespace tallowfen::llm::bedrock
