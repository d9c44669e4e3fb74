// The workflow definitions people copy from: the worked examples of the documentation page and
// the built-in step snippets the editor offers when an account has no step templates. Each must
// pass the schema loader (structure and semantics), and together they must show every step kind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "workflow/schema_loader.h"

namespace tallowfen::workflow {
namespace {

namespace fs = std::filesystem;

const std::set<std::string> kKinds = {"tool",        "agent", "mcp_tool",      "condition",
                                      "subworkflow", "loop",  "human_approval"};

std::string ReadSource(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string UnescapeHtml(std::string s) {
  for (auto [from, to] : {std::pair{"&lt;", "<"},
                          {"&gt;", ">"},
                          {"&quot;", "\""},
                          {"&#x27;", "'"},
                          {"&#39;", "'"},
                          {"&amp;", "&"}}) {
    s = base::ReplaceAll(s, from, to);
  }
  return s;
}

std::string FindingsOf(const ValidationErrors& errors) { return errors.Text(); }

TEST(PublishedExamplesTest, EveryExampleOfTheWorkflowsPageValidates) {
  std::string page = ReadSource(fs::path(TALLOWFEN_SOURCE_DIR) / "ui/docs/features/workflows.html");
  ASSERT_FALSE(page.empty());
  RE2 block(
      R"re((?s)<code class="language-yaml" data-workflow-example="([a-z_]+)">(.*?)</code>)re");
  re2::StringPiece input(page);
  std::string kind, body;
  std::set<std::string> shown;
  auto loader = NewSchemaLoader();
  while (RE2::FindAndConsume(&input, block, &kind, &body)) {
    std::string yaml = UnescapeHtml(body);
    auto def = loader->LoadWorkflow(yaml);
    ASSERT_TRUE(def) << kind << ":\n" << yaml << "\n" << FindingsOf(def.error());
    bool has_kind = false;
    for (const auto& s : def->steps) has_kind = has_kind || (s && s->kind == kind);
    EXPECT_TRUE(has_kind) << "the example for " << kind << " has no step of that kind";
    shown.insert(kind);
  }
  EXPECT_EQ(shown, kKinds);
}

TEST(PublishedExamplesTest, EveryBuiltInSnippetValidatesInAStarterDefinition) {
  std::string text =
      ReadSource(fs::path(TALLOWFEN_SOURCE_DIR) / "ui/src/app/workflows/snippets.json");
  auto snippets = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(snippets.is_array()) << text;
  std::set<std::string> kinds;
  auto loader = NewSchemaLoader();
  for (const auto& s : snippets) {
    std::string kind = s.at("kind");
    kinds.insert(kind);
    nlohmann::json step = s.at("step_definition");
    EXPECT_EQ(step.at("kind"), kind);
    // As the editor inserts it: after the starter's step, which a condition jumps to.
    std::string step_text = base::ReplaceAll(step.dump(), "\"<<next_step>>\"", "\"review\"");
    nlohmann::json def = {
        {"version", "1.0.0"},
        {"scope", "account"},
        {"enabled", true},
        {"trigger", {{"kind", "manual"}, {"contexts", {"manual"}}}},
        {"error_handling", {{"mode", "fail"}}},
        {"steps",
         {{{"name", "review"}, {"kind", "human_approval"}, {"on_error", "fail"}},
          nlohmann::json::parse(step_text)}},
    };
    auto loaded = loader->LoadWorkflow(def.dump(2));  // JSON is YAML
    EXPECT_TRUE(loaded) << kind << ": " << (loaded ? "" : FindingsOf(loaded.error()));
  }
  EXPECT_EQ(kinds, kKinds);
}

}  // namespace
}  // namespace tallowfen::workflow
