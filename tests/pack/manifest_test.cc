// The manifest, the item file forms, the installation order and the slugs.
#include "pack/manifest.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "pack/yaml_writer.h"

namespace tallowfen::pack {
namespace {

// The values are picked to break a careless writer: a title with a colon and quotes, an empty
// description, and the tags "1" and "yes", which plain YAML may read as a number and a boolean. No
// web card is set, and the second item depends on the first by ref.
Manifest Sample() {
  Manifest m;
  m.format_version = "1";
  m.pack.id = "crm-starter";
  m.pack.title = "CRM starter: \"quoted\"";
  m.pack.short_description = "";
  m.pack.category = "Sales";
  m.pack.tags = {"crm", "1", "yes", "with space"};
  m.pack.author_name = "Ada";
  m.pack.exported_at = "2024-05-01T12:00:00Z";
  m.pack.exporter = {"Quillmere", "dev", "personal"};
  // Positions are ref, kind, name, path, depends_on and role. The second item has no name and the
  // first no dependencies, so both empty forms pass through the writer.
  m.items = {{"research", "agent", "Researcher", "items/agents/research.yaml", {}, ""},
             {"daily", "workflow", "", "items/workflows/daily.yaml", {"research"}, "entry"}};
  return m;
}

TEST(ManifestTest, WritesAndReadsBack) {
  Manifest m = Sample();
  std::string yaml = WriteManifest(m);
  // The version must be quoted to stay text, while a plain word like the id needs no quotes. The
  // check also pins the key order at the top of the output.
  EXPECT_TRUE(yaml.starts_with("format_version: \"1\"\npack:\n  id: crm-starter\n")) << yaml;
  // An unset web card leaves its key out altogether instead of writing a null.
  EXPECT_EQ(yaml.find("web_card"), std::string::npos);
  auto read = ParseManifest(yaml);
  // A failed parse has to stop the test here, because the lines below dereference the result. The
  // same holds for the other ASSERT checks on results.
  ASSERT_TRUE(read) << read.error().Text() << "\n" << yaml;
  EXPECT_EQ(read->pack.title, m.pack.title);
  EXPECT_EQ(read->pack.short_description, "");
  EXPECT_EQ(read->pack.tags, m.pack.tags);
  EXPECT_EQ(read->pack.exported_at, m.pack.exported_at);
  EXPECT_EQ(read->pack.exporter.edition, "personal");
  ASSERT_EQ(read->items.size(), 2u);
  EXPECT_EQ(read->items[1].depends_on, std::vector<std::string>{"research"});
  EXPECT_EQ(read->items[1].role, "entry");
  // The first item has no dependencies, and its JSON form drops the key instead of showing an
  // empty list.
  EXPECT_EQ(ManifestToJson(*read)["items"][0].contains("depends_on"), false);
}

// Unquoted 1, 7 and yes arrive as the text that was written, not as a number or a boolean. The
// unknown key is ignored, and the kind "gadget" passes: parsing does not limit kinds, the service
// refuses or skips them later.
TEST(ManifestTest, ReadsScalarsAsTextAndKeepsTheWebCard) {
  auto m = ParseManifest(
      "format_version: 1\nunknown: [1, 2]\npack: {id: 7, title: yes}\n"
      "items:\n  - {ref: a, kind: gadget, path: items/a}\n"
      "web_card: {og_image: img.png}\n");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->pack.id, "7");
  EXPECT_EQ(m->pack.title, "yes");
  EXPECT_EQ(m->items[0].kind, "gadget");
  ASSERT_TRUE(m->web_card);
  EXPECT_EQ(m->web_card->og_image, "img.png");
}

TEST(ManifestTest, RefusesInvalidManifests) {
  // A valid head, so that the cases built on it can fail only through their items. Those items
  // carry no kind, which shows that a missing kind is no parse error.
  const std::string head = "format_version: '1'\npack: {id: p, title: T}\n";
  const std::pair<std::string, std::string> cases[] = {
      {"format_version: '2'\npack: {id: p, title: T}\nitems: [{ref: a, path: x}]",
       "unsupported format_version \"2\" (expected 1)"},
      {"", "unsupported format_version \"\" (expected 1)"},
      {"format_version: '1'\npack: {title: T}\nitems: [{ref: a, path: x}]", "pack.id is required"},
      {"format_version: '1'\npack: {id: p, title: ''}\nitems: [{ref: a, path: x}]",
       "pack.title is required"},
      {head + "items: []", "manifest must include at least one item"},
      {head + "items: [{path: x}]", "item ref is required"},
      {head + "items: [{ref: a}]", "item a: path is required"},
      {head + "items: [{ref: a, path: x}, {ref: a, path: y}]", "duplicate ref a"},
      {head + "items: [{ref: a, path: x, depends_on: [b]}]", "item a depends on unknown ref b"},
      {head + "items: [{ref: a, path: x, depends_on: [a]}]",
       "cyclic dependencies in manifest items"},
      {head + "items: [{ref: a, path: x, depends_on: [b]}, {ref: b, path: y, depends_on: [a]}]",
       "cyclic dependencies in manifest items"},
  };
  // Messages are compared in full. The empty text lacks the pack and the items too, yet the
  // version is what gets reported, so the version check comes first. An item depending on itself
  // counts as a cycle just like a and b depending on each other.
  for (const auto& [yaml, want] : cases) {
    auto m = ParseManifest(yaml);
    ASSERT_FALSE(m) << yaml;
    EXPECT_EQ(m.error().Text(), want) << yaml;
  }
  // A null manifest gives an error result and is not dereferenced.
  EXPECT_EQ(ValidateManifest(nullptr).error().Text(), "manifest is nil");
  // The first text is broken YAML; the second is well-formed but has a word where the list of
  // items belongs. Both must surface as parse errors with the same prefix, not as validation
  // messages.
  for (const std::string& broken : {std::string("pack: [unclosed"), head + "items: nope"}) {
    auto m = ParseManifest(broken);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Text().starts_with("parse manifest: yaml: ")) << m.error().Text();
  }
}

TEST(ManifestTest, OrdersItemsByDependenciesThenRef) {
  // Sorting depends on the ref and the dependencies, so the other fields get fixed values.
  auto item = [](std::string ref, std::vector<std::string> deps = {}) {
    return ManifestItem{ref, "agent", "", "p", std::move(deps), ""};
  };
  const struct {
    std::vector<ManifestItem> items;
    std::vector<std::string> want;
  } cases[] = {
      {{item("b"), item("a")}, {"a", "b"}},
      {{item("c", {"a"}), item("b"), item("a")}, {"a", "b", "c"}},
      {{item("a", {"z"}), item("z"), item("m")}, {"m", "z", "a"}},
      {{item("d", {"b", "c"}), item("c", {"a"}), item("b", {"a"}), item("a")},
       {"a", "b", "c", "d"}},
      {{item("b", {"a", "a"}), item("a")}, {"a", "b"}},
  };
  // An item is placed once its dependencies are, and among those ready the smallest ref goes
  // first. In the third case m and z are ready, m wins, then z frees a, giving m, z, a. In the
  // last case b names a twice and must still come out once, after a.
  for (const auto& c : cases) {
    auto order = TopologicalSort(c.items);
    ASSERT_TRUE(order);
    EXPECT_EQ(*order, c.want);
  }
}

TEST(DocumentMarkdownTest, WritesTheFrontMatterByteForByte) {
  // An empty role writes no role line. One blank line separates the closing marker from the body,
  // and the body follows unchanged.
  EXPECT_EQ(WriteDocumentMarkdown("T", "n.md", "", "Body\n"),
            "---\ntitle: \"T\"\nname: \"n.md\"\n---\n\nBody\n");
  // Quotes and backslashes get a backslash, tab and newline their short escapes, and the byte 1
  // becomes \x01. The body "x" gains no final newline.
  EXPECT_EQ(WriteDocumentMarkdown("Say \"hi\"\\", "a\tb\nc\x01", "guide", "x"),
            "---\ntitle: \"Say \\\"hi\\\"\\\\\"\nname: \"a\\tb\\nc\\x01\"\nrole: \"guide\"\n"
            "---\n\nx");
  // A printable letter outside ASCII stays as it is, an invalid byte is written as \xff, and the
  // invisible U+200B is written as an escape.
  EXPECT_EQ(QuoteYAML("Über \xff \u200b"), "\"Über \\xff \\u200b\"");
}

TEST(DocumentMarkdownTest, ReadsBackWhatItWrites) {
  // Two titles contain the front matter marker itself and the body below has a marker line as
  // well. Text written by the module must come back whole in spite of them, unlike the foreign
  // text in the next test.
  const std::string titles[] = {"Plain", "Über: \"uns\" #1", "a --- b", "---", "tab\tand\nline"};
  for (const std::string& title : titles) {
    DocumentItem doc = ParseDocumentMarkdown(
        WriteDocumentMarkdown(title, "name-" + title, "r", "Text\n---\nmore"));
    EXPECT_EQ(doc.title, title);
    EXPECT_EQ(doc.name, "name-" + title);
    EXPECT_EQ(doc.role, "r");
    EXPECT_EQ(doc.body, "Text\n---\nmore");
  }
}

TEST(DocumentMarkdownTest, SplitsOtherTextsAtTheFirstTwoMarkers) {
  // A front matter written by another tool that holds the marker is cut there.
  DocumentItem cut = ParseDocumentMarkdown("---\ntitle: a---b\n---\nbody");
  EXPECT_EQ(cut.title, "a");
  EXPECT_EQ(cut.body, "b\n---\nbody");
  // Without a marker the whole text is the body, and its outer blanks are kept.
  DocumentItem plain = ParseDocumentMarkdown("  no front matter  ");
  EXPECT_EQ(plain.body, "  no front matter  ");
  // One marker is not enough for a front matter: nothing is parsed and the marker stays in the
  // body.
  DocumentItem one_marker = ParseDocumentMarkdown("---\ntitle: x");
  EXPECT_EQ(one_marker.title, "");
  EXPECT_EQ(one_marker.body, "---\ntitle: x");
  // Unreadable YAML between two markers is no error. The fields stay empty, the broken part is
  // dropped, and the body is trimmed of blanks and newlines at both ends.
  DocumentItem bad_yaml = ParseDocumentMarkdown("---\ntitle: [x\n---\n\n  body  \n");
  EXPECT_EQ(bad_yaml.title, "");
  EXPECT_EQ(bad_yaml.body, "body");
}

TEST(AgentPayloadTest, TextsRoundTripInEveryForm) {
  // Each prompt strains the YAML text forms in its own way: the number of final newlines, leading
  // or trailing blanks, lines of blanks only, carriage returns, text that looks like a comment,
  // list, map, boolean or null, and special line separators. A change in one character would alter
  // the prompt an agent runs with.
  const std::string prompts[] = {
      "plain words",
      "two\nlines",
      "ends with one newline\n",
      "ends with two\n\n",
      "  leading blanks\n\tand a tab\n\nand a blank line",
      "\n\nleading newlines",
      "line with trailing blanks   \nnext",
      "blank-only line\n   \nnext",
      "carriage\r\nreturn",
      "# not a comment\n- not a list\nkey: not a map",
      "true",
      "123",
      "null",
      "",
      "'quoted' \"double\" \\ back",
      "control \x07 and invalid \xc3",
      "nel \u0085 line separator \u2028",
      "<<research>> and agent_id: <<writer>>",
  };
  for (const std::string& prompt : prompts) {
    // Positions are name, system prompt, provider, model and tool config. The name holds a colon
    // and quotes, so it needs quoting in every round.
    AgentPayload in{"Agent: \"X\"", prompt, "", "gpt-4", std::nullopt};
    std::string yaml = WriteAgentPayload(in);
    auto out = ParseAgentPayload(yaml);
    ASSERT_TRUE(out) << out.error().Text() << "\n" << yaml;
    // YAML holds code points, so an invalid byte comes back as its \x escape's code point.
    if (base::ValidUtf8(prompt)) {
      EXPECT_EQ(out->system_prompt, prompt) << yaml;
    }
    EXPECT_EQ(out->name, in.name);
    EXPECT_EQ(out->llm_model, "gpt-4");
    // The empty provider is left out of the output, not written as an empty value.
    EXPECT_EQ(yaml.find("llm_provider"), std::string::npos);
  }
}

TEST(AgentPayloadTest, ToolConfigRoundTrips) {
  // Types must survive as well as values: false, 1.5 and null keep their kind, and an empty object
  // stays distinct from an empty list. Lists directly inside lists, a multi-line text as list
  // element and a key with a colon and a hash test the nesting and quoting.
  nlohmann::json config = nlohmann::json::parse(R"({
    "allow_all": false, "default_for_unlisted": "ask", "empty": {}, "none": [], "n": 1.5,
    "nothing": null,
    "entries": [
      {"kind": "mcp", "server_id": "<<crm>>", "tools": [{"name": "a", "policy": "allow"}]},
      {"kind": "internal", "tool_name": "search_tool", "actions": []},
      [["nested", "list"]], "text\nwith lines"
    ],
    "odd key: #1": "v"})");
  auto out = ParseAgentPayload(WriteAgentPayload({"a", "p", "", "", config}));
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_TRUE(out->tool_config);
  EXPECT_EQ(*out->tool_config, config) << WriteAgentPayload({"a", "p", "", "", config});

  // A tool config must be a map, and so must the whole payload. Empty text is accepted and gives
  // empty fields, which the installation relies on for items without a file.
  EXPECT_FALSE(ParseAgentPayload("name: a\ntool_config: [1]\n"));
  EXPECT_FALSE(ParseAgentPayload("- a\n"));
  auto empty = ParseAgentPayload("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->system_prompt, "");
}

TEST(SlugTest, SanitizesValidatesAndFindsAFreeOne) {
  // Runs of other characters shrink to one dash, and dashes at the ends go: "CRM 2.0" becomes
  // crm-2-0. The non-ASCII letter is not transliterated, and when nothing is left the slug is
  // "pack".
  const std::pair<std::string, std::string> sanitized[] = {
      {"  Hello, World!  ", "hello-world"},
      {"Über uns", "ber-uns"},
      {"!!!", "pack"},
      {"", "pack"},
      {"--a--b--", "a-b"},
      {"CRM 2.0", "crm-2-0"},
      {"../../etc", "etc"},
  };
  for (const auto& [in, want] : sanitized) EXPECT_EQ(SanitizeSlug(in), want) << in;

  for (const char* ok : {"a", "my-pack", "a1-b2-c3"}) EXPECT_TRUE(IsValidSlug(ok)) << ok;
  // A valid slug is groups of lower-case ASCII letters or digits joined by single dashes. Empty
  // text, outer or double dashes and other characters fail.
  for (const char* bad : {"", "-a", "a-", "a--b", "My-Pack", "a b", "a/b", "a\"b", "ü"})
    EXPECT_FALSE(IsValidSlug(bad)) << bad;

  // The transparent comparator lets contains take a string_view without building a string first.
  std::set<std::string, std::less<>> taken = {"my-pack", "my-pack-2"};
  auto is_taken = [&taken](std::string_view s) { return taken.contains(s); };
  EXPECT_EQ(UniqueSlug("other", is_taken), "other");
  // The plain name and "-2" are taken, so the count goes on to 3.
  EXPECT_EQ(UniqueSlug("my-pack", is_taken), "my-pack-3");
  // A predicate that calls every name taken must not loop forever: the search ends with a fallback
  // suffix. The slash stays, so this function does not sanitise, and callers have to do that
  // first.
  EXPECT_EQ(UniqueSlug("a/b", [](std::string_view) { return true; }), "a/b-b");
}

}  // namespace
}  // namespace tallowfen::pack
