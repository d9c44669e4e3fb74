// The schema loader beyond the findings of the golden corpus: what a loaded definition holds,
// the texts of findings and error values, and the metadata injection on save.
#include "workflow/schema_loader.h"

#include <gtest/gtest.h>

#include "workflow/decode.h"

namespace tallowfen::workflow {
namespace {

constexpr const char* kMinimal = R"(version: 1.0.0
scope: account
trigger: {kind: manual, contexts: [manual]}
error_handling: {mode: fail}
unknown_top_level_key: {anything: [1, 2]}
steps:
  - name: a
    kind: tool
    on_error: fail
    config: {tool_name: t}
    inputs:
      - {name: x, type: string}
)";

TEST(SchemaLoaderTest, LoadedDefinitionIsNormalised) {
  auto loader = NewSchemaLoader();
  auto def = loader->LoadWorkflow(kMinimal);
  ASSERT_TRUE(def) << def.error().Text();
  EXPECT_FALSE(def->enabled);  // absent means disabled
  ASSERT_EQ(def->steps.size(), 1u);
  EXPECT_EQ(def->steps[0]->inputs[0]->value_source, "provided");
  EXPECT_TRUE(def->workflow_inputs.empty());
  EXPECT_TRUE(def->tags.empty());
  EXPECT_EQ(def->steps[0]->config, (Value{{"tool_name", "t"}}));

  // ValidateWorkflow normalises a definition built in code, too.
  WorkflowDefinition built = *def;
  built.steps[0]->config = nullptr;
  built.steps[0]->kind = "human_approval";
  built.steps[0]->inputs[0]->value_source.clear();
  EXPECT_FALSE(loader->ValidateWorkflow(built).HasErrors());
  EXPECT_TRUE(built.steps[0]->config.is_object());
  EXPECT_EQ(built.steps[0]->inputs[0]->value_source, "provided");
}

TEST(SchemaLoaderTest, ScheduleWithoutTimezoneRunsInUtcAndVersionNeedsThreeParts) {
  auto loader = NewSchemaLoader();
  std::string scheduled = std::string(kMinimal);
  scheduled.replace(scheduled.find("kind: manual"), 12,
                    "kind: scheduled, schedule: {cron_expression: '@daily'}");
  EXPECT_TRUE(loader->LoadWorkflow(scheduled)) << scheduled;
  std::string long_parts = std::string(kMinimal);
  long_parts.replace(0, 14, "version: 10.200.3000");
  EXPECT_TRUE(loader->LoadWorkflow(long_parts));
  std::string two_parts = std::string(kMinimal);
  two_parts.replace(0, 14, "version: 1.0");  // a YAML number, read as the text "1.0"
  auto failed = loader->LoadWorkflow(two_parts);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().errors.front().path, "/Version/pattern");
}

TEST(SchemaLoaderTest, OverlongTextIsRefusedBeforeParsing) {
  auto loader = NewSchemaLoader();
  std::string text = std::string(kMinimal) + "# " + std::string(kMaxDefinitionChars, 'x') + "\n";
  auto failed = loader->LoadWorkflow(text);
  ASSERT_FALSE(failed);
  ASSERT_EQ(failed.error().errors.size(), 1u);
  EXPECT_EQ(failed.error().errors[0].Text(),
            "root: failed to parse YAML: yaml: the document is longer than 120000 characters");
}

TEST(DefinitionTextsTest, FindingsAndErrorValues) {
  ValidationErrors errors;
  EXPECT_EQ(errors.Text(), "no validation errors");
  errors.Add("steps[0].name", "bad");
  errors.Add("root", "worse: really");
  EXPECT_EQ(errors.Text(), "validation errors: steps[0].name: bad; root: worse: really");
  EXPECT_EQ(
      errors.ToJson().dump(),
      R"([{"path":"steps[0].name","message":"bad"},{"path":"root","message":"worse: really"}])");

  EXPECT_EQ(ToError(WorkflowValidationError{"Daily", errors}).Text(),
            "workflow 'Daily' validation failed: validation errors: steps[0].name: bad; root: "
            "worse: really");
  EXPECT_EQ(ToError(SubworkflowNotFoundError{"abc", "Daily"}).Text(),
            "sub-workflow with id \"abc\" not found");
  EXPECT_EQ(ToError(SubworkflowNotFoundError{"", "Da\"ily"}).Text(),
            "sub-workflow with name \"Da\\\"ily\" not found");
  EXPECT_EQ(ToError(SubworkflowDisabledError{"abc", "Daily"}).Text(),
            "sub-workflow \"Daily\" is disabled");
  EXPECT_EQ(ToError(SubworkflowCycleError{"abc", {"abc", "def", "abc"}}).Text(),
            "circular sub-workflow reference involving workflow \"abc\"");
  EXPECT_EQ(ToError(ExecutionMismatchError{"e", "w", "x"}).Text(),
            "execution 'e' does not belong to workflow 'w' (belongs to 'x')");
  EXPECT_EQ(ToError(InvalidStepStateTransitionError{"s", "running", "success"}).Text(),
            "cannot transition step 's' from 'running' to 'success'");
  EXPECT_EQ(ToError(InsufficientPermissionsError{"trigger", "workflow"}).Text(),
            "insufficient permissions to trigger workflow");
  auto err = ToError(SubworkflowDisabledError{"abc", "Daily"});
  ASSERT_NE(base::As<SubworkflowDisabledError>(base::Wrap("outer", err)), nullptr);
}

// ---- Metadata injection

struct InjectCase {
  std::string label;
  std::string text;
  std::string name;
  std::string description;
  std::string want;  // the rewritten text, or the error
  bool fails = false;
};

TEST(InjectMetadataTest, RewritesTheTopOfTheDocumentOnly) {
  const InjectCase cases[] = {
      {"keys reordered, comments and styles kept",
       "# Header comment\nversion: 1.0.0 # inline\nscope: account\ndescription: |\n  old\n  "
       "text\n# about steps\nsteps:\n  - name: 'a'   # quoted\nname: Old name\n"
       "trigger: {kind: manual}\n",
       "  New name ", "",
       "# Header comment\nname: New name\nversion: 1.0.0 # inline\nscope: account\n"
       "# about steps\nsteps:\n  - name: 'a'   # quoted\ntrigger: {kind: manual}\n"},
      {"description as a literal block", "name: x\nsteps: []\n", "Daily",
       "  First line\n\n  indented line\nlast  ",
       "name: Daily\ndescription: |-\n    First line\n\n      indented line\n    last\nsteps: "
       "[]\n"},
      {"a name that reads as another type stays text", "steps: []\n", "123", "",
       "name: \"123\"\nsteps: []\n"},
      {"names needing quotes", "steps: []\n", "a: b # c", "yes",
       "name: \"a: b # c\"\ndescription: |-\n    yes\nsteps: []\n"},
      {"a nested name key is not touched", "steps:\n  - name: inner\n    description: keep\n",
       "Top", "", "name: Top\nsteps:\n  - name: inner\n    description: keep\n"},
      {"a block value under the removed key goes with it",
       "description:\n  nested: map\n  more: values\n# trailing comment\nsteps: []\n", "New", "",
       "name: New\n# trailing comment\nsteps: []\n"},
      {"a flow root becomes a block mapping", "{steps: [a, b], name: old, version: \"1.0.0\"}\n",
       "New", "d", "name: New\ndescription: |-\n    d\nsteps: [a, b]\nversion: \"1.0.0\"\n"},
      {"an empty flow root", "{}\n", "New", "", "name: New\n"},
      {"a one-letter name that once read as a boolean is quoted", "{}\n", "N", "", "name: \"N\"\n"},
      {"list root", "- a\n- b\n", "N", "", "inject workflow metadata: expected mapping root", true},
      {"scalar root", "~\n", "N", "", "inject workflow metadata: expected mapping root", true},
      {"empty text", "", "N", "", "inject workflow metadata: expected document root", true},
      {"comments only", "# nothing\n", "N", "", "inject workflow metadata: expected document root",
       true},
      {"blank name", "a: 1\n", "  ", "", "inject workflow metadata: name is required", true},
      {"not YAML", "a: 'open\n", "N", "",
       "inject workflow metadata: yaml: line 2: found unexpected end of stream (while scanning a "
       "quoted scalar)",
       true},
  };
  for (const InjectCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto out = InjectDefinitionMetadataIntoYAML(c.text, c.name, c.description);
    if (c.fails) {
      ASSERT_FALSE(out) << *out;
      EXPECT_EQ(out.error().Text(), c.want);
    } else {
      ASSERT_TRUE(out) << out.error().Text();
      EXPECT_EQ(*out, c.want);
    }
  }
}

TEST(InjectMetadataTest, InjectedDocumentStillLoadsWithTheNewMetadata) {
  auto loader = NewSchemaLoader();
  std::string text = std::string(kMinimal) + "name: stale\n";
  auto out = InjectDefinitionMetadataIntoYAML(text, "Fresh: name", "Line one\nLine \"two\"");
  ASSERT_TRUE(out) << out.error().Text();
  auto def = DecodeDefinition(*out);
  ASSERT_TRUE(def) << def.error().Text();
  EXPECT_EQ(def->name, "Fresh: name");
  EXPECT_EQ(def->description, "Line one\nLine \"two\"");
  EXPECT_TRUE(loader->LoadWorkflow(*out));
  // Injecting again replaces in place.
  auto again = InjectDefinitionMetadataIntoYAML(*out, "Fresh: name", "Line one\nLine \"two\"");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *out);
}

}  // namespace
}  // namespace tallowfen::workflow
