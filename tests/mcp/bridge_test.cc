// Remote tools as registry tools, and call results as tool results.
#include "mcp/bridge.h"

#include <gtest/gtest.h>

namespace tallowfen::mcp {
namespace {

using nlohmann::json;

// A text item has no raw JSON, while an image has raw JSON and no text, so the two differ in what
// a conversion can read from them.
ContentItem Text(std::string t) { return {"text", std::move(t), json()}; }
ContentItem Image() { return {"image", "", {{"type", "image"}, {"data", "AAAA"}}}; }

// The name becomes the suffix of the generated test, so it must be unique and hold only letters,
// digits and underscores. The input lists content, the structured flag, the structured value and
// the error flag, in that order.
struct ConversionCase {
  const char* name;
  CallToolResult in;
  bool has_result, succeeded;
  std::string text, error;
  json data;
};

class ConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTest, Converts) {
  const ConversionCase& c = GetParam();
  tools::ToolResult r = CallToolResultToToolResult(c.in);
  EXPECT_EQ(r.has_result, c.has_result);
  EXPECT_EQ(r.succeeded, c.succeeded);
  EXPECT_EQ(r.text, c.text);
  EXPECT_EQ(r.error, c.error);
  EXPECT_EQ(r.data, c.data);
}

// Texts are joined by line breaks and land in text on success or in error on failure, not in both.
// An image adds nothing: "a", image, "b" gives "a\nb", and an error holding only an image gets a
// stock message and no result. A structured list is wrapped in an object under
// "structuredContent", while a structured object is passed on as it is. An empty reply succeeds
// without a result.
INSTANTIATE_TEST_SUITE_P(
    Results, ConversionTest,
    ::testing::Values(ConversionCase{"texts_around_an_image",
                                     {{Text("a"), Image(), Text("b")}},
                                     true,
                                     true,
                                     "a\nb",
                                     "",
                                     json()},
                      ConversionCase{"error_without_text",
                                     {{Image()}, false, json(), true},
                                     false,
                                     false,
                                     "",
                                     "tool reported error",
                                     json()},
                      ConversionCase{"error_with_text",
                                     {{Text("bad"), Text("worse")}, false, json(), true},
                                     true,
                                     false,
                                     "",
                                     "bad\nworse",
                                     json()},
                      ConversionCase{"structured_list",
                                     {{}, true, json::array({1, 2}), false},
                                     true,
                                     true,
                                     "",
                                     "",
                                     json{{"structuredContent", {1, 2}}}},
                      ConversionCase{"structured_object",
                                     {{Text("t")}, true, json{{"n", 1}}, false},
                                     true,
                                     true,
                                     "t",
                                     "",
                                     json{{"n", 1}}},
                      ConversionCase{"nothing", {}, false, true, "", "", json()}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AdapterTest, IdentityNamesAndCalls) {
  ToolAdapterImpl adapter;
  // There are two titles here, and "Search" from the nested JSON must win over "Top".
  RemoteTool remote{"search",
                    "Top",
                    "Finds",
                    {{"title", "Search"}},
                    {{"type", "object"},
                     {"properties", {{"q", {{"type", "string"}}}}},
                     {"required", {"q"}},
                     {"additionalProperties", false}},
                    json()};
  RemoteToolInfo info = DescribeTool(remote);
  EXPECT_EQ(info.title, "Search");
  // Of the schema, "additionalProperties" is dropped while "required" survives as a list.
  EXPECT_FALSE(info.input_schema.contains("additionalProperties"));
  EXPECT_EQ(info.input_schema["required"], json::array({"q"}));

  // Records what the invoker was given, to compare with the name the registry sees.
  json seen;
  auto tool = adapter.Adapt("search", info, "srv123", "docs",
                            [&](const base::Context&, std::string_view name,
                                const json& args) -> base::Result<CallToolResult> {
                              seen = {{"name", name}, {"args", args}};
                              return CallToolResult{{Text("found")}};
                            });
  ASSERT_TRUE(tool);
  // The registry name joins the remote name and the server's record id with two underscores, so
  // "search" on "srv123" becomes "search__srv123". The same tool name on another server then gives
  // another id.
  EXPECT_EQ((*tool)->ID(), "search__srv123");
  EXPECT_EQ((*tool)->Name(), "search__srv123");
  EXPECT_EQ((*tool)->Namespace(), "mcp");
  EXPECT_EQ((*tool)->Package(), "srv123");
  // The identity interface returns both parts, so a caller need not split the joined name.
  auto* identity = dynamic_cast<tools::MCPToolIdentity*>(tool->get());
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(identity->RemoteToolName(), "search");
  EXPECT_EQ(identity->MCPServerRecordID(), "srv123");

  auto r = (*tool)->Execute(base::Context::Background(), {{"q", "x"}}, nullptr, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "found");
  // The server must be called by its own name, "search", and not by the joined one.
  EXPECT_EQ(seen, (json{{"name", "search"}, {"args", {{"q", "x"}}}}));
  // Null arguments are reported inside a tool result: the call itself succeeds and carries an
  // error text. An empty object is a different case and gets past this check, as the last call
  // shows.
  auto missing = (*tool)->Execute(base::Context::Background(), json(), nullptr, {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error, "invalid input: arguments are required");

  // A dot in the tool name or a blank in the server id is refused when adapting. The null invoker
  // is not the cause, since the next adaptation accepts one.
  EXPECT_FALSE(adapter.Adapt("with.dot", info, "srv123", "docs", nullptr));
  EXPECT_FALSE(adapter.Adapt("ok", info, "bad id", "docs", nullptr));
  auto uninitialised = adapter.Adapt("ok", info, "srv123", "docs", nullptr);
  ASSERT_TRUE(uninitialised);
  // Without an invoker the tool can be built but not run, and here the call fails as an error
  // instead of returning a tool result.
  auto failed = (*uninitialised)->Execute(base::Context::Background(), json::object(), nullptr, {});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("mcp tool invoker not initialized"), std::string::npos);
}

}  // namespace
}  // namespace tallowfen::mcp
