// The schema loader beyond the findings of the golden corpus: what a loaded definition holds,
// the texts of findings and error values, and the metadata injection on save.
#include "workflow/schema_loader.h"

#include <gtest/gtest.h>

#include "workflow/decode.h"
#include "workflow/yaml_document.h"

namespace tallowfen::workflow {
namespace {

// A small definition that loads, used as the base of several tests. It leaves out enabled, tags,
// workflow_inputs and the input's value_source to show what loading fills in, and its unknown
// top-level key must not stop it. Its first 14 characters, "version: 1.0.0", are replaced by
// position below, so the version has to stay first and of that length.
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
  // The text gives no value_source, so "provided" comes from the loader.
  EXPECT_EQ(def->steps[0]->inputs[0]->value_source, "provided");
  EXPECT_TRUE(def->workflow_inputs.empty());
  EXPECT_TRUE(def->tags.empty());
  EXPECT_EQ(def->steps[0]->config, (Value{{"tool_name", "t"}}));

  // ValidateWorkflow normalises a definition built in code, too.
  WorkflowDefinition built = *def;
  // Undoes what loading had filled in. ValidateWorkflow changes the definition it is given: the
  // null config becomes an object and the cleared value_source becomes "provided" again.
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
  // The 12 characters replaced are exactly "kind: manual", so the contexts key after them stays
  // within the same flow mapping. The cron text is quoted because a plain YAML scalar may not
  // begin with "@".
  scheduled.replace(scheduled.find("kind: manual"), 12,
                    "kind: scheduled, schedule: {cron_expression: '@daily'}");
  EXPECT_TRUE(loader->LoadWorkflow(scheduled)) << scheduled;
  std::string long_parts = std::string(kMinimal);
  // Each of the three parts may have more than one digit.
  long_parts.replace(0, 14, "version: 10.200.3000");
  EXPECT_TRUE(loader->LoadWorkflow(long_parts));
  std::string two_parts = std::string(kMinimal);
  two_parts.replace(0, 14, "version: 1.0");  // a YAML number, read as the text "1.0"
  auto failed = loader->LoadWorkflow(two_parts);
  ASSERT_FALSE(failed);
  // The path is the one from the structural schema: the property, then the keyword that failed.
  EXPECT_EQ(failed.error().errors.front().path, "/Version/pattern");
}

TEST(SchemaLoaderTest, OverlongTextIsRefusedBeforeParsing) {
  auto loader = NewSchemaLoader();
  // The excess is a single YAML comment, so the definition's data is still that of kMinimal and
  // length is the one reason left to refuse it. The finding sits at "root" because no key has been
  // read.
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
  // Findings are joined with "; " in the order they were added. The second message contains ": "
  // itself, which the text keeps as it is.
  errors.Add("steps[0].name", "bad");
  errors.Add("root", "worse: really");
  EXPECT_EQ(errors.Text(), "validation errors: steps[0].name: bad; root: worse: really");
  EXPECT_EQ(
      errors.ToJson().dump(),
      R"([{"path":"steps[0].name","message":"bad"},{"path":"root","message":"worse: really"}])");

  // A nested ValidationErrors value is written out in full after the workflow's name.
  EXPECT_EQ(ToError(WorkflowValidationError{"Daily", errors}).Text(),
            "workflow 'Daily' validation failed: validation errors: steps[0].name: bad; root: "
            "worse: really");
  // The id wins when both are given. With an empty id the name is used instead, and a quote inside
  // it is escaped, so Da"ily appears as "Da\"ily".
  EXPECT_EQ(ToError(SubworkflowNotFoundError{"abc", "Daily"}).Text(),
            "sub-workflow with id \"abc\" not found");
  EXPECT_EQ(ToError(SubworkflowNotFoundError{"", "Da\"ily"}).Text(),
            "sub-workflow with name \"Da\\\"ily\" not found");
  EXPECT_EQ(ToError(SubworkflowDisabledError{"abc", "Daily"}).Text(),
            "sub-workflow \"Daily\" is disabled");
  // The text names the workflow at which the cycle was found, but not the chain of ids held by the
  // error value.
  EXPECT_EQ(ToError(SubworkflowCycleError{"abc", {"abc", "def", "abc"}}).Text(),
            "circular sub-workflow reference involving workflow \"abc\"");
  EXPECT_EQ(ToError(ExecutionMismatchError{"e", "w", "x"}).Text(),
            "execution 'e' does not belong to workflow 'w' (belongs to 'x')");
  EXPECT_EQ(ToError(InvalidStepStateTransitionError{"s", "running", "success"}).Text(),
            "cannot transition step 's' from 'running' to 'success'");
  EXPECT_EQ(ToError(InsufficientPermissionsError{"trigger", "workflow"}).Text(),
            "insufficient permissions to trigger workflow");
  // The typed value must survive both ToError and a later Wrap, so that callers can tell errors
  // apart by type and need not read their text.
  auto err = ToError(SubworkflowDisabledError{"abc", "Daily"});
  ASSERT_NE(base::As<SubworkflowDisabledError>(base::Wrap("outer", err)), nullptr);
}

// ---- Metadata injection

struct InjectCase {
  std::string label;
  std::string text;
  // Surrounding blanks are trimmed; a name that is blank after that is an error.
  std::string name;
  // Empty means that the result has no description at all, even if the text had one.
  std::string description;
  std::string want;  // the rewritten text, or the error
  // Chooses whether want is compared with the error's text or with the rewritten document.
  bool fails = false;
};

TEST(InjectMetadataTest, RewritesTheTopOfTheDocumentOnly) {
  // New keys go above the first key but below a header comment, and a comment above another key
  // stays with that key. Descriptions become literal blocks: the sample is trimmed, then each
  // non-blank line is indented by four, so the line that already had two spaces ends up with six.
  // The "|-" keeps a final line break out of the value. Names are quoted where plain YAML would
  // read them differently, such as 123, while "yes" needs no quotes inside a literal block.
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
  // The trace carries the label, as many cases share the same expectation lines.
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
  // The old name stands last here, so the injection has to remove it at the end and write the new
  // one at the top.
  std::string text = std::string(kMinimal) + "name: stale\n";
  auto out = InjectDefinitionMetadataIntoYAML(text, "Fresh: name", "Line one\nLine \"two\"");
  ASSERT_TRUE(out) << out.error().Text();
  // Decoding gives back the name and description as a reader of the file would see them, which
  // shows that the quoting and the block style lose nothing. The name contains ": " and the
  // description has quotes and two lines.
  auto def = DecodeDefinition(*out);
  ASSERT_TRUE(def) << def.error().Text();
  EXPECT_EQ(def->name, "Fresh: name");
  EXPECT_EQ(def->description, "Line one\nLine \"two\"");
  EXPECT_TRUE(loader->LoadWorkflow(*out));
  // Injecting again replaces in place.
  auto again = InjectDefinitionMetadataIntoYAML(*out, "Fresh: name", "Line one\nLine \"two\"");
  ASSERT_TRUE(again);
  // Byte equality shows that repeated saves of the same metadata do not shift indentation or pile
  // up keys.
  EXPECT_EQ(*again, *out);
}


// The top-level keys of a text with their values, and the text's top-level key order.
std::pair<Value, std::vector<std::string>> TopLevel(const std::string& text) {
  auto stream = yaml::Stream::Parse(text);
  EXPECT_TRUE(stream) << stream.error().Text();
  // A text that cannot be read gives an empty key order, which the caller asserts against before
  // it looks at the first key.
  if (!stream || stream->Documents().empty()) return {};
  yaml::Budget budget(stream->limits());
  auto v = yaml::ToValue(*stream->Documents().front(), budget);
  EXPECT_TRUE(v) << v.error().Text();
  // The order is taken from the parsed entries and returned apart from the values, so position and
  // content can be checked separately.
  std::vector<std::string> order;
  for (const auto& e : stream->Documents().front()->entries) order.push_back(e.key->value);
  return {v ? *v : Value(), order};
}

// Multi-byte text anywhere in the document, and CR LF line ends: every rewrite (the create, an
// update, a rename) keeps every other key's value, and the definition still loads.
TEST(InjectMetadataTest, KeepsEveryKeyAroundMultiByteTextAndLineEnds) {
  // The rest of a loadable definition. It starts at the beginning of a line and ends with a line
  // break, so a case can put keys before or after it.
  const std::string tail =
      "trigger: {kind: manual, contexts: [manual]}\nerror_handling: {mode: fail}\nsteps:\n"
      "  - {name: a, kind: human_approval, on_error: fail}\n";
  struct Case {
    std::string label;
    std::string text;
  };
  // The multi-byte text stands before, between, inside and after the keys, because an offset
  // counted in characters would drift from the byte offset: "# é" and its line feed are four
  // characters but five bytes. The cases with a removed key at the end also check a cut that runs
  // to the end of the text.
  const Case cases[] = {
      {"accented comment at the top",
       "# Résumé des étapes: 第二\nversion: 1.0.0\nscope: account\nname: Résumé\n" + tail},
      {"between keys", "version: 1.0.0\n# 第二 comment\nname: x\n# ça\nscope: account\n" + tail},
      {"after a value", "version: 1.0.0 # é\nname: Old # 名前\nscope: account # ü\n" + tail},
      {"inside nested values",
       "version: 1.0.0\nscope: account\nworkflow_inputs:\n  - name: a\n    type: string\n"
       "    default: café\n    description: 第二行\nname: x\n" +
           tail},
      {"in the last key", "version: 1.0.0\nscope: account\n" + tail + "tags: [é, 第二, ü]\n"},
      {"a removed key last", "version: 1.0.0\nscope: account\n" + tail + "description: 第二行\n"},
      {"block scalars",
       "version: 1.0.0\ndescription: |\n  第二行 of the old text\n  更多 lines\nscope: account\n"
       "notes: >\n  é folded\n  ü text\n" +
           tail},
      {"a removed block scalar last", "version: 1.0.0\nscope: account\n" + tail +
                                          "description: |\n  第二行\n  第三行\n"},
      {"CR LF line ends",
       "# é\r\nversion: 1.0.0\r\nname: 旧\r\ndescription: |\r\n  第二\r\n  行\r\nscope: "
       "account\r\ntrigger: {kind: manual, contexts: [manual]}\r\nerror_handling: {mode: "
       "fail}\r\nsteps:\r\n  - {name: a, kind: human_approval, on_error: fail}\r\n"},
      {"a byte-order mark", "\xEF\xBB\xBFversion: 1.0.0\nname: é\nscope: account\n" + tail},
      {"a flow root", "{version: 1.0.0, name: é, scope: 第二, x: ü}\n"},
  };
  auto loader = NewSchemaLoader();
  // These run in turn, each on the previous result. The second save therefore replaces a literal
  // block that the first one wrote, and the third has to remove it completely.
  const std::pair<std::string, std::string> saves[] = {
      {"Résumé 第二 workflow", "Étape une\n第二行"},  // create
      {"Résumé 第二 workflow", "Mise à jour"},        // update
      {"Renamé 第三", ""},                            // rename, description cleared
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The reference is read once from the case's own text and not from the previous save, so small
    // losses that build up over the three saves would still show.
    auto [original, original_order] = TopLevel(c.text);
    std::string text = c.text;
    for (const auto& [name, description] : saves) {
      SCOPED_TRACE(name);
      auto out = InjectDefinitionMetadataIntoYAML(text, name, description);
      ASSERT_TRUE(out) << out.error().Text();
      auto [got, order] = TopLevel(*out);
      // Stops the test before front() and order[1] are used on an empty list.
      ASSERT_FALSE(order.empty());
      EXPECT_EQ(order.front(), "name");
      EXPECT_EQ(got["name"], name);
      if (description.empty()) {
        EXPECT_FALSE(got.contains("description"));
      } else {
        EXPECT_EQ(got["description"], description);
        EXPECT_EQ(order[1], "description");
      }
      // Looks up every original key except the two that are rewritten. A key that was added or
      // written twice would escape this loop; the order comparison below catches it.
      for (auto it = original.begin(); it != original.end(); ++it) {
        if (it.key() == "name" || it.key() == "description") continue;
        EXPECT_EQ(got[it.key()], it.value()) << "key " << it.key() << " in\n" << *out;
      }
      std::vector<std::string> rest;
      for (const auto& k : order) {
        if (k != "name" && k != "description") rest.push_back(k);
      }
      // Name and description are filtered out of both lists, since they move to the top. What
      // remains must match the original sequence exactly.
      std::vector<std::string> want_rest;
      for (const auto& k : original_order) {
        if (k != "name" && k != "description") want_rest.push_back(k);
      }
      EXPECT_EQ(rest, want_rest);
      // The flow-root case has no steps and is not a complete definition, so it is checked for its
      // keys but not loaded.
      if (original.contains("steps")) {
        auto def = loader->LoadWorkflow(*out);
        ASSERT_TRUE(def) << def.error().Text() << "\n" << *out;
      }
      // Feeds this result into the next save.
      text = *out;
    }
  }
}

// Where the new lines go in text with multi-byte characters and CR LF line ends, exactly.
TEST(InjectMetadataTest, WritesAtByteOffsetsInTheTextsOwnLineEnds) {
  auto crlf = InjectDefinitionMetadataIntoYAML(
      "# é\r\nversion: 1.0.0 # ü\r\nname: 旧\r\nscope: account\r\n", "新しい", "第二\n行");
  ASSERT_TRUE(crlf) << crlf.error().Text();
  // The new lines end in CR LF like the rest of the text, even though the description was passed
  // with a bare line feed. They follow the header comment, and the old name line disappears
  // together with its line end.
  EXPECT_EQ(*crlf,
            "# é\r\nname: 新しい\r\ndescription: |-\r\n    第二\r\n    行\r\nversion: 1.0.0 # "
            "ü\r\nscope: account\r\n");
  auto bom = InjectDefinitionMetadataIntoYAML("\xEF\xBB\xBFscope: x\nname: é\n", "Nm", "");
  ASSERT_TRUE(bom) << bom.error().Text();
  // The byte-order mark has to remain the first three bytes, so the name is written after it and
  // not at offset 0.
  EXPECT_EQ(*bom, "\xEF\xBB\xBFname: Nm\nscope: x\n");
  // An edit that would lose a value is refused, not stored: the alias below names an anchor
  // that goes with the removed name.
  auto alias = InjectDefinitionMetadataIntoYAML("name: &n é\nscope: *n\n", "N", "");
  ASSERT_FALSE(alias);
  // Only the prefix is compared, which leaves the wording of the cause open.
  EXPECT_TRUE(alias.error().Text().starts_with("inject workflow metadata: ")) << alias.error().Text();
}

}  // namespace
}  // namespace tallowfen::workflow
