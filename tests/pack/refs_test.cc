// Finding record ids in item texts and rewriting them into placeholders and back.
#include "pack/refs.h"

#include <gtest/gtest.h>

#include "pack/errors.h"

namespace tallowfen::pack {
namespace {

// Both ids are exactly 15 lower-case letters and digits, ten and five, which is the shape the bare
// scan looks for.
const std::string kA = "abcdefghij12345";
const std::string kB = "zyxwvutsrq98765";

// Writes a keyed find as "field=id" and a bare one as the id alone, so one list comparison covers
// the ids, their keys and their order.
std::vector<std::string> Ids(const std::vector<IDOccurrence>& found) {
  std::vector<std::string> out;
  for (const IDOccurrence& o : found) out.push_back(o.field.empty() ? o.id : o.field + "=" + o.id);
  return out;
}

// ScanText looks for known keys followed by a colon and an id, then for bare 15-character words.
// An id already found by its key is not repeated as a bare one, and keyed finds come first even
// when they stand later in the text.
TEST(ScanTextTest, FindsKeyedThenBareIds) {
  const struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"agent_id: " + kA, {"agent_id=" + kA}},
      {"agent_id :\n  \"" + kA + "\"", {"agent_id=" + kA}},
      // A key must be followed by the colon: a JSON key's closing quote leaves a bare id.
      {"{\"document_id\":\"" + kA + "\"}", {kA}},
      // 17 id characters: the keyed scan takes the first 15, the bare scan sees no 15-word.
      {"agent_id: " + kA + "xy", {"agent_id=" + kA}},
      // A key inside a longer key is found first in list order.
      {"skills_workspace_id: " + kA, {"workspace_id=" + kA}},
      {"llm_provider_id: " + kA, {"provider_id=" + kA}},
      {"my_agent_id: " + kA, {"agent_id=" + kA}},
      // Keyed and bare once each; keyed first whatever the position.
      {kB + " then workflow_id: " + kA + " and " + kA, {"workflow_id=" + kA, kB}},
      // Words of exactly 15 lower-case letters or digits between word boundaries.
      {"see troubleshooting now", {"troubleshooting"}},
      {"Troubleshooting troubleshootings troubleshootin", {}},
      {"snake_" + kA + " " + kA + "_x " + kA + "-dash", {kA}},
      // Unlike the shared scanner, ids next to placeholders are reported.
      {"<<" + kA + ">>", {kA}},
      {"document_ids: [" + kA + "]", {kA}},
  };
  // An underscore belongs to a word and a dash ends one, so of the three forms in the snake_ case
  // only the id before "-dash" counts. The refused words have a capital letter, 16 letters or 14.
  // The key document_ids is not document_id followed by a colon, so its id is found bare.
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(ScanText("doc:x", c.text)), c.want) << c.text;
  }
  std::vector<IDOccurrence> found = ScanText("agent:a1", "agent_id: '" + kA + "'");
  ASSERT_EQ(found.size(), 1u);
  // The snippet is the matched text from the key to the closing quote, and the source is the label
  // passed in.
  EXPECT_EQ(found[0].snippet, "agent_id: '" + kA + "'");
  EXPECT_EQ(found[0].source, "agent:a1");
  // The match is 9 + 150 + 15 = 174 bytes long, so the snippet is cut after 120 and marked with
  // dots. The cut falls inside the blanks, and the id itself does not show.
  std::string padded = "agent_id:" + std::string(150, ' ') + kA;
  EXPECT_EQ(ScanText("s", padded)[0].snippet, padded.substr(0, 120) + "...");
}

TEST(SuggestionsTest, PreferItemRefsThenKeysThenKinds) {
  // The key beats the kind, and a number is added only above zero. With neither key nor kind the
  // suggestion is empty.
  EXPECT_EQ(SuggestRef("agent", "agent_id", 0), "agent_id");
  EXPECT_EQ(SuggestRef("agent", "agent_id", 3), "agent_id_3");
  EXPECT_EQ(SuggestRef("document", "", 2), "document_2");
  EXPECT_EQ(SuggestRef("", "", 0), "");

  std::vector<CompositionItem> items = {{"research", "agent", kA, "", "", {}}};
  // Positions are id, kind, field, snippet and source. kB appears twice, first with a kind and no
  // key, later with a key.
  std::vector<IDOccurrence> found = {
      {kB, "document", "", kB, "workflow:w"},
      {kA, "", "agent_id", "", "workflow:w"},
      {kB, "", "document_id", "", "agent:a"},
  };
  std::map<std::string, std::string> want = {{kA, "research"}, {kB, "document"}};
  // kA belongs to an item, so its ref "research" wins over the key agent_id. For kB the first find
  // decides: it gives "document", and the later document_id does not replace it.
  EXPECT_EQ(BuildSuggestions(items, found), want);
  // Items alone suggest nothing; there must be a find for the id.
  EXPECT_TRUE(BuildSuggestions(items, {}).empty());
}

TEST(RefMapTest, BuildsOrRefusesTheComposition) {
  // The map leads from source id to ref, the direction an export needs to turn ids into
  // placeholders.
  auto map = BuildIDRefMap({{"a", "agent", kA, "", "", {}}, {"b", "document", kB, "", "", {}}});
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at(kA), "a");
  // A ref or source id of blanks counts as missing. The cause names the item by whichever of the
  // two it still has.
  const std::pair<std::vector<CompositionItem>, std::string> refusals[] = {
      {{{"  ", "agent", kA, "", "", {}}}, "composition item \"" + kA + "\" is missing ref"},
      {{{"a", "agent", " ", "", "", {}}}, "composition item \"a\" is missing source_id"},
      {{{"a", "agent", kA, "", "", {}}, {"a", "document", kB, "", "", {}}},
       "duplicate ref \"a\" in composition"},
  };
  for (const auto& [items, cause] : refusals) {
    auto refused = BuildIDRefMap(items);
    ASSERT_FALSE(refused);
    // The code and message are the same for every refusal here; the detail sits in the wrapped
    // cause, so it is looked up in the full text.
    const errors::AppError* app = FirstAppError(refused.error());
    EXPECT_EQ(app->code, "invalid_composition");
    EXPECT_EQ(app->message, "invalid pack composition");
    EXPECT_NE(refused.error().Text().find(cause), std::string::npos) << refused.error().Text();
  }
}

TEST(RewriteTest, ReplacesIdsAndPlaceholders) {
  ReferenceMap refs = {{kA, "research"}, {kB, ""}};
  // Replacement works on plain substrings, so the id inside x...y changes too, although ScanText
  // would not report it there. kB maps to an empty ref and stays as it is.
  EXPECT_EQ(ReplaceIDsInContent("agent_id: " + kA + ", x" + kA + "y, " + kB, refs),
            "agent_id: <<research>>, x<<research>>y, " + kB);

  InstallationMap installed = {{"research", "newagent0000001"}, {"empty", ""}};
  // Blanks inside the markers are allowed. A name that is unknown, or known with an empty id,
  // leaves the placeholder untouched, blanks included. With doubled markers the inner pair is
  // replaced and the outer pair remains.
  const std::pair<std::string, std::string> cases[] = {
      {"agent_id: <<research>>", "agent_id: newagent0000001"},
      {"<< research >> <<research>>", "newagent0000001 newagent0000001"},
      {"<<unknown>> << empty >>", "<<unknown>> << empty >>"},
      {"<<my-agent>>", "<<my-agent>>"},
      {"<<<<research>>>>", "<<newagent0000001>>"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ApplyRefMap(text, installed), want) << text;

  // Each name is listed once, in order of first appearance. The names with a dash or a leading
  // digit are no placeholders, so they are not reported as unresolved either.
  EXPECT_EQ(FindUnresolvedRefs("<<b>> << a >> <<b>> <<my-agent>> <<1x>>"),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(FindUnresolvedRefs("no placeholders").empty());
  EXPECT_TRUE(IsPlaceholderName("_a1"));
  EXPECT_FALSE(IsPlaceholderName("my-agent"));
  EXPECT_FALSE(IsPlaceholderName("1a"));
}

TEST(CompositionCheckTest, ReportsIdsThatThePackWouldNotCarry) {
  std::vector<CompositionItem> items = {{"a", "agent", kA, "", "", {}},
                                        {"w", "workflow", "wf0000000000001", "", "", {}}};
  // Texts are keyed by source id, as the loader looks them up. The first refers twice to kB, which
  // no item carries; the second refers to kA, which is in the composition and so is not missing.
  std::map<std::string, std::string> texts = {
      {kA, "workspace_id: " + kB + " and again " + kB},
      {"wf0000000000001", "agent_id: " + kA + "\nnote: <<" + kB + ">> troubleshooting"}};
  ItemTextLoader loader = [&texts](const CompositionItem& item) -> base::Result<std::string> {
    return texts.at(item.source_id);
  };
  // There are two levels of failure: the outer result fails when a text cannot be loaded, while
  // ids that are not included come back as data, with a ready error beside the list. kB is
  // reported once although it appears twice.
  auto check = ValidateCompositionReady(items, loader);
  ASSERT_TRUE(check);
  // The workflow's kB stands next to a placeholder marker: the shared scanner skips it.
  std::vector<MissingDependency> want = {{kB, "workspace_id", "agent:" + kA},
                                         {"troubleshooting", "", "workflow:wf0000000000001"}};
  EXPECT_EQ(check->missing, want);
  ASSERT_TRUE(check->error);
  EXPECT_EQ(FirstAppError(*check->error)->message,
            "composition references 2 resource id(s) that are not included in the pack");

  // A filter that keeps keyed ids only: ordinary words no longer count.
  OccurrenceFilter keyed = [](const ids::IDOccurrence& o) { return !o.field.empty(); };
  check = ValidateCompositionReady(items, loader, keyed);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->missing.size(), 1u);

  // A loader error ends the check and is passed on unchanged.
  ItemTextLoader failing = [](const CompositionItem&) -> base::Result<std::string> {
    return base::Fail("lookup failed");
  };
  auto failed = ValidateCompositionReady(items, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "lookup failed");

  // Placeholders leave no raw id behind. With the keyed filter the 15-letter word no longer
  // counts.
  EXPECT_TRUE(HasUnresolvedRawIDs("title: " + kA));
  EXPECT_FALSE(HasUnresolvedRawIDs("agent_id: <<a>>"));
  EXPECT_FALSE(HasUnresolvedRawIDs("troubleshooting", keyed));
}

}  // namespace
}  // namespace tallowfen::pack
