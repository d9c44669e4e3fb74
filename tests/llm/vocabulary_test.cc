// Normalisation, JSON forms, dimensions, templates and query intent.
#include <gtest/gtest.h>

#include "base/json.h"
#include "errors/app_error.h"
#include "llm/dimensions.h"
#include "llm/intent.h"
#include "llm/normalize.h"
#include "llm/prompt.h"
#include "llm/types.h"

namespace tallowfen::llm {
namespace {

// The content and reasoning are filled in on purpose: a merged assistant message must come out
// with both empty, which shows only if they started with text. Each id becomes one call with the
// tool name "t". The metadata is passed in as a value, so the arrow on the next line has something
// to point at.
Message Assistant(std::vector<std::string> ids) {
  Message m{"assistant", "thinking aloud", "why", MessageMetadata{}};
  for (auto& id : ids) m.metadata->tool_calls.push_back({"t", "t", nullptr, id, ""});
  return m;
}
// A result's content is "r" plus its id, so id "a" gives "ra". The message's own content is
// "ignored", which lets a test tell text built from the results from text that was merely carried
// over.
Message Tool(std::vector<std::string> ids, std::string ui = "") {
  Message m{"tool", "ignored", "", MessageMetadata{}};
  for (auto& id : ids) m.metadata->tool_results.push_back({id, "r" + id, false});
  m.metadata->ui_outcome = std::move(ui);
  return m;
}

// Six messages become four: the user's question, one assistant message with calls a, b and c, one
// tool message with their three results, and the final answer. Both ends must come through
// unchanged.
TEST(NormalizeTest, InterleavedToolRoundsMergeIntoOne) {
  Message user{"user", "q", "", std::nullopt};
  Message answer{"assistant", "final", "", std::nullopt};
  std::vector<Message> in = {
      user,  Assistant({"a", "b"}), Tool({"a", "b"}), Assistant({"c"}), Tool({"c"}, "approved"),
      answer};
  std::vector<Message> out = NormalizeInterleavedAssistantToolMessages(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], user);
  EXPECT_EQ(out[1].content, "");
  EXPECT_EQ(out[1].reasoning_content, "");
  ASSERT_EQ(out[1].metadata->tool_calls.size(), 3u);
  EXPECT_EQ(out[1].metadata->tool_calls[2].id, "c");
  // The merged content is built from the results in call order, with a line of dashes between two
  // of them. The outcome "approved" comes from the second tool message, the first having an empty
  // one.
  EXPECT_EQ(out[2].content, "ra\n---\nrb\n---\nrc");
  EXPECT_EQ(out[2].metadata->tool_results.size(), 3u);
  EXPECT_EQ(out[2].metadata->ui_outcome, "approved");
  EXPECT_EQ(out[3], answer);

  // Without the last tool message the run is abandoned and the list stays as it was.
  std::vector<Message> broken = {user, Assistant({"a", "b"}), Tool({"a", "b"}), Assistant({"c"}),
                                 answer};
  // Call "c" has no result here. The complete first round is not merged either, so the whole list
  // has to compare equal to the input.
  EXPECT_EQ(NormalizeInterleavedAssistantToolMessages(broken), broken);
}

TEST(NormalizeTest, ToolCallNames) {
  // With no known names, the repair keeps the usable start of the name: "search docs!" is cut at
  // the blank to "search". Name and tool are both set to it, and the raw text is kept in
  // original_name.
  ToolCall bad{"", "search docs!", nullptr, "1", ""};
  ToolCall fixed = NormalizeToolCall(bad, {});
  EXPECT_EQ(fixed.name, "search");
  EXPECT_EQ(fixed.tool, "search");
  EXPECT_EQ(fixed.original_name, "search docs!");

  // A call that was repaired before already holds its first raw name. A second repair must not
  // overwrite it with "search docs!".
  ToolCall repaired_before{"x", "search docs!", nullptr, "1", "first name"};
  EXPECT_EQ(NormalizeToolCall(repaired_before, {}).original_name, "first name");

  ToolCall valid{"other", "search", nullptr, "1", ""};  // Tool is preferred over Name
  EXPECT_EQ(NormalizeToolCall(valid, {}).name, "search");
  EXPECT_EQ(OutboundToolName(valid), "other");  // the opposite preference

  // With known names the repair lands only on a known tool; otherwise the call stays unknown.
  EXPECT_EQ(
      NormalizeToolCall({"", "search_documents(", nullptr, "1", ""}, {"search_documents", "search"})
          .name,
      "search_documents");
  // "zz(" leads to no known name, so the call is compared as a whole: even original_name must stay
  // empty.
  ToolCall unknown{"", "zz(", nullptr, "1", ""};
  EXPECT_EQ(NormalizeToolCall(unknown, {"search"}), unknown);
}

TEST(JsonFormTest, StoredKeys) {
  // A default call still writes all five keys. The ordered JSON type keeps keys as they were
  // inserted, so these text comparisons pin the key order as well as the values.
  EXPECT_EQ(base::DumpJson(nlohmann::ordered_json(ToolCall{})),
            R"({"name":"","tool":"","arguments":null,"id":"","original_name":""})");
  EXPECT_EQ(base::DumpJson(nlohmann::ordered_json(Message{"user", "", "", std::nullopt})),
            R"({"role":"user","content":""})");
  Message m = Tool({"a"});
  // An error set to the empty string is still written, while the empty ui_outcome and the empty
  // list of calls do not appear in the text.
  m.metadata->error = "";
  m.metadata->tool_results[0].is_error = true;
  std::string text = base::DumpJson(nlohmann::ordered_json(m));
  EXPECT_EQ(
      text,
      R"({"role":"tool","content":"ignored","metadata":{"tool_results":[{"tool_use_id":"a","content":"ra","is_error":true}],"error":""}})");
  // Reading the text back must restore an equal message, including the fields that were left out.
  EXPECT_EQ(base::ParseJson(text)->get<Message>(), m);
  // The two zero counts, third and fifth, are dropped, while the input and output counts are
  // written.
  EXPECT_EQ(base::DumpJson(nlohmann::ordered_json(Usage{1, 2, 0, 3, 0})),
            R"({"input_tokens":1,"output_tokens":2,"cache_write_input_tokens":3})");
}

// Hands back whatever schema it was built with, so a test can feed the conversion malformed input.
// Title, namespace and package are fixed values that do not show up in the converted form.
class FakeTool : public tools::Tool {
 public:
  explicit FakeTool(nlohmann::json schema) : schema_(std::move(schema)) {}
  std::string Description() const override { return "finds things"; }
  base::Result<tools::ToolResult> Execute(const base::Context&, const nlohmann::json&,
                                          const auth::CallerInfo*,
                                          const std::vector<tools::Reference>&) const override {
    return tools::ToolResult{};
  }
  std::string ID() const override { return "find"; }
  nlohmann::json InputSchema() const override { return schema_; }
  std::string Name() const override { return "find"; }
  std::string Namespace() const override { return "user"; }
  std::string Package() const override { return "search"; }
  std::string Title() const override { return "Find"; }

 private:
  nlohmann::json schema_;
};

// The schema mixes good and malformed parts, and the bad ones are dropped without failing the
// tool: the number 3 in "required", the numeric description of "kind", the nested "properties" of
// "query", and "junk", which is no object. A list of types, an enum and array items pass through
// as they are.
TEST(NormalizeTest, ToolsInOllamaFormat) {
  auto schema = nlohmann::json::parse(R"({
    "type": "object", "required": ["query", 3],
    "properties": {
      "query": {"type": "string", "description": "what", "properties": {"x": {}}},
      "kind": {"type": ["string", "null"], "enum": ["a", "b"], "description": 5},
      "ids": {"type": "array", "items": {"type": "string"}},
      "junk": 7
    }})");
  nlohmann::json out = ConvertToolsToOllamaAPI({std::make_shared<FakeTool>(schema)});
  EXPECT_EQ(out, nlohmann::json::parse(R"([{"type": "function", "function": {
    "name": "find", "description": "finds things",
    "parameters": {"type": "object", "required": ["query"], "properties": {
      "query": {"type": "string", "description": "what"},
      "kind": {"type": ["string", "null"], "enum": ["a", "b"]},
      "ids": {"type": "array", "items": {"type": "string"}}}}}}])"));
  EXPECT_TRUE(ConvertToolsToOllamaAPI({}).empty());
}

TEST(DimensionsTest, Registry) {
  EXPECT_EQ(GetSupportedDimensions("amazon.titan-embed-text-v2:0"),
            (std::vector<int>{256, 512, 1024}));
  // Lookup ignores case, so the upper-case id finds the same sizes.
  EXPECT_EQ(GetSupportedDimensions("AMAZON.TITAN-EMBED-TEXT-V2:0"),
            (std::vector<int>{256, 512, 1024}));
  // The vectors are compared in order, and the order differs by model: descending here, ascending
  // for the one above.
  EXPECT_EQ(GetSupportedDimensions("amazon.nova-2-multimodal-embeddings-v1:0"),
            (std::vector<int>{3072, 1024, 384, 256}));
  EXPECT_FALSE(GetSupportedDimensions("text-embedding-3-small"));
  EXPECT_FALSE(GetSupportedDimensions(""));
  // Both literal parts of the pattern need their own dash. Once "amazon.nova-" is matched,
  // "embeddings-" is left, which has no dash in front for "-embeddings-".
  EXPECT_FALSE(MatchDimensionPattern("amazon.nova-embeddings-", "amazon.nova-*-embeddings-*"));
  EXPECT_EQ(FormatSupportedDimensions({}), "none");
}

// A model in the registry is judged by its listed sizes alone; any other is probed once and judged
// by the length of the vector that comes back. The probe counter shows which way was taken.
TEST(DimensionsTest, StartUpCheck) {
  int probes = 0;
  // The size is captured by value because the returned probe outlives this call. The counter is
  // captured by reference, so all probes made here add to the same total.
  auto probe_returning = [&](size_t n) -> EmbeddingProbe {
    return [&probes, n](const base::Context&, const std::string&) {
      ++probes;
      return base::Result<std::vector<float>>(std::vector<float>(n, 0.5f));
    };
  };
  DimensionCheckLogs logs{"registry ok", "probing", "probe ok"};
  auto ctx = base::Context::Background();
  // Gives an empty string for success. A failure must hold an AppError, since the pointer is used
  // without a check.
  auto message = [](const base::Status& st) {
    return st ? std::string() : base::As<errors::AppError>(st.error())->message;
  };

  // The probe would return a single dimension, so success here, with the count still at 0 below,
  // shows that it was not asked.
  EXPECT_TRUE(
      CheckEmbeddingDimensions(ctx, "embeddinggemma:latest", 768, probe_returning(1), logs));
  EXPECT_EQ(message(CheckEmbeddingDimensions(ctx, "embeddinggemma:latest", 1024, probe_returning(1),
                                             logs)),
            "model embeddinggemma:latest does not support 1024 dimensions. Supported dimensions: "
            "768");
  EXPECT_EQ(probes, 0);

  EXPECT_EQ(message(CheckEmbeddingDimensions(ctx, "custom", 1024, probe_returning(1536), logs)),
            "model custom returned 1536 dimensions, but configured dimensions is 1024. Please "
            "update VQ_VECTOR_DIMENSIONS to 1536 or add this model to the registry");
  EXPECT_TRUE(CheckEmbeddingDimensions(ctx, "custom", 1536, probe_returning(1536), logs));
  EXPECT_EQ(message(CheckEmbeddingDimensions(ctx, "custom", 8, probe_returning(0), logs)),
            "empty embedding in probe response");
  // One probe for each of the three checks of "custom": 1536 against 1024, 1536 against 1536, and
  // an empty vector.
  EXPECT_EQ(probes, 3);

  // The probe itself fails here. The check reports a validation error with its own message, which
  // names the model and not the cause.
  auto failing = [](const base::Context&, const std::string&) {
    return base::Result<std::vector<float>>(base::Fail("connection refused"));
  };
  base::Status st = CheckEmbeddingDimensions(ctx, "custom", 8, failing, logs);
  EXPECT_EQ(base::As<errors::AppError>(st.error())->code, "validation_failed");
  EXPECT_EQ(message(st), "failed to probe embedding model custom");
}

TEST(PromptTest, BuiltInTemplates) {
  // An empty title is written as "none", so the text keeps its shape for untitled documents.
  EXPECT_EQ(*DocumentEmbeddingTemplate().Format({{"title", ""}, {"content", "body"}}),
            "title: none | text: body");
  EXPECT_EQ(*DocumentEmbeddingTemplate().Format({{"title", "T"}, {"content", "body"}}),
            "title: T | text: body");
  EXPECT_EQ(*QuestionQueryTemplate().Format({{"content", "why?"}}),
            "task: question answering | query: why?");
  // A variable missing from the input is no error; it is rendered as "<no value>".
  EXPECT_EQ(*SearchQueryTemplate().Format(nlohmann::json::object()),
            "task: search result | query: <no value>");
  EXPECT_EQ(DocumentEmbeddingTemplate().GetInputVariables(),
            (std::vector<std::string>{"title", "content"}));
  // A variable used only in a condition, such as "a", is not listed. "b" occurs twice, with and
  // without blanks, and is listed once, in order of first use.
  EXPECT_EQ(ExtractTemplateVariables("{{if .a}}{{ .b }}{{.b}}{{.c}}{{end}}"),
            (std::vector<std::string>{"b", "c"}));

  // The unclosed "if" does not stop the template from being built; the error comes out when it is
  // formatted.
  PromptTemplate broken = PromptTemplate::New("{{if .x}}open");
  auto r = broken.Format({{"x", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(base::As<errors::AppError>(r.error())->code, "template_format_failed");
}

TEST(IntentTest, Heuristics) {
  HeuristicQueryIntentRecognizer r;
  struct Case {
    const char* query;
    const char* want;
  };
  // The cases pin which rule wins. "the earth is flat false" also has a blank-separated "is", yet
  // counts as fact checking, so that test goes before the question test. A closing question mark
  // is enough for "release notes?", and a query that fits no rule ends as a search.
  for (const Case& c : {
           Case{"", "search"},
           Case{"what", "search"},  // one word is always a search
           Case{"Is it true that water boils at 100 degrees?", "fact_checking"},
           Case{"the earth is flat false", "fact_checking"},
           Case{"release notes?", "question"},
           Case{"How does indexing work", "question"},
           Case{"the build is green today", "question"},  // a blank-separated "is"
           Case{"please summarise invoices", "question"},
           Case{"quarterly invoices 2024", "search"},
       }) {
    EXPECT_EQ(r.RecognizeQueryIntent(c.query), c.want) << c.query;
  }
}

}  // namespace
}  // namespace tallowfen::llm
