// Migrations that meet existing data or schema: the MCP auth-type back-fill (52), the workspace
// metadata index test by substring (43), an existing `llm_providers` (1), and the chat
// migrations' tolerance of an unexpected `user` field (30).
#include <algorithm>

#include "fixture.h"
#include "framework/store/record.h"

namespace tallowfen::migrations::testing {
namespace {

using nlohmann::json;

// Checks migrations whose result depends on what they find in the database. ExtractHeadersField is
// tried alone first, as a table of JSON values and expected maps. The fixture tests share one
// pattern: run the list up to just before the migration in question, plant a record or change a
// collection, run on and look at the outcome. Planting has to happen between the two runs, since
// the second one starts with the migration under test.
TEST(ExtractHeadersFieldTest, Cases) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    json value;
    // No value means the input held no object; an empty map means it was an object without text
    // values.
    std::optional<Map> want;
  };
  // nlohmann::json turns a braced list of pairs that start with a string into an object, so the
  // list row calls json::array. The rows built from a quoted string are JSON strings, whose
  // content has to be parsed in turn.
  const Case cases[] = {
      {"null", nullptr, std::nullopt},
      {"string map", json{{"A", "1"}}, Map{{"A", "1"}}},
      {"mixed map keeps texts", json{{"A", "1"}, {"B", 2}, {"C", nullptr}}, Map{{"A", "1"}}},
      {"empty object", json::object(), Map{}},
      {"json text", json("{\"A\":\"1\",\"B\":true}"), Map{{"A", "1"}}},
      {"empty text", json(""), std::nullopt},
      {"text that is no json", json("A: 1"), std::nullopt},
      {"json text of a list", json("[\"A\"]"), std::nullopt},
      {"list", json::array({"A"}), std::nullopt},
      {"number", json(3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractHeadersField(c.value), c.want) << c.name;
}

class SpecialTest : public MigrationTest {};

TEST_F(SpecialTest, BackfillSetsAuthTypeFromHeaders) {
  Up(ListUntil("1771600000_mcp_servers_oauth"));
  std::string account = Put("accounts", {{"name", "A"}}).Id();
  struct Case {
    const char* name;
    json headers;
    const char* want;
  };
  // At least one text value decides: X-Num 5 with X-Key "k" still leaves one header, X-Num 5 with
  // X-Flag true leaves none.
  const Case cases[] = {
      {"one header", json{{"Authorization", "Bearer t"}}, "headers"},
      {"one text among others", json{{"X-Num", 5}, {"X-Key", "k"}}, "headers"},
      {"only non-texts", json{{"X-Num", 5}, {"X-Flag", true}}, "none"},
      {"empty object", json::object(), "none"},
      {"no headers", nullptr, "none"},
      {"a list", json::array({"a"}), "none"},
      {"json text holding a header", json("{\"A\":\"b\"}"), "headers"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    store::Record r = New("mcp_servers", {{"name", c.name},
                                          {"url", "http://127.0.0.1:1/mcp"},
                                          {"transport", "streamablehttp"},
                                          {"account", account}});
    r.Set("headers", c.headers);
    // Save validates, so url, transport and account are filled in; the next test shows how the
    // back-fill stops at a record that would be refused.
    auto st = store_->Save(r);
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    ids.push_back(r.Id());
  }
  UpAll();
  for (size_t i = 0; i < ids.size(); ++i) {
    auto r = store_->FindRecordById("mcp_servers", ids[i]);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->GetString("auth_type"), cases[i].want) << cases[i].name;
  }
  // The OAuth secrets stay out of the record API's view of the record.
  auto r = store_->FindRecordById("mcp_servers", ids[0]);
  ASSERT_TRUE(r);
  json visible = r->ToJson();
  EXPECT_FALSE(visible.contains("oauth_client_secret"));
  EXPECT_FALSE(visible.contains("oauth_token"));
  EXPECT_TRUE(visible.contains("oauth_client_id"));
}

TEST_F(SpecialTest, BackfillStopsAtTheFirstRefusedSave) {
  Up(ListUntil("1771600000_mcp_servers_oauth"));
  std::string account = Put("accounts", {{"name", "A"}}).Id();
  // Written without validation: no transport, which a validating save refuses.
  Put("mcp_servers", {{"name", "bad"}, {"url", "http://127.0.0.1:1"}, {"account", account}});
  store::MigrationRunner runner(*store_, all_);
  auto applied = runner.Up();
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().Text().find("1771600000_mcp_servers_oauth"), std::string::npos)
      << applied.error().Text();
  // The text names the migration, yet the validation error underneath is still recognisable
  // through the wrapping.
  EXPECT_TRUE(base::Is(applied.error(), store::ErrValidation())) << applied.error().Text();
  auto mcp = store_->FindCollection("mcp_servers");
  ASSERT_TRUE(mcp);
  EXPECT_EQ((*mcp)->FieldByName("auth_type"), nullptr) << "the run is rolled back";
}

TEST_F(SpecialTest, WorkspaceMetadataIndexesTestBySubstring) {
  const std::string kUnique =
      "CREATE UNIQUE INDEX `uidx_vq_workspace_metadata_workspace_id_key` ON "
      "`vq_workspace_metadata` (`workspace_id`, `key`)";
  Up(ListUntil("1770200000_workspace_metadata_indexes"));
  {
    auto c = store_->FindCollection("vq_workspace_metadata");
    ASSERT_TRUE(c);
    store::Collection copy = **c;
    copy.indexes.push_back(kUnique);
    ASSERT_TRUE(store_->SaveCollection(copy));
  }
  UpAll();
  auto c = store_->FindCollection("vq_workspace_metadata");
  ASSERT_TRUE(c);
  // The planted index keeps the migration from adding either of its own, so two entries remain
  // where the second half ends with three. A substring search finds shorter names too:
  // `idx_vq_workspace_metadata_workspace_id` is contained in the name of kUnique.
  EXPECT_EQ((*c)->indexes,
            (std::vector<std::string>{
                "CREATE INDEX `idx_vq_workspace_metadata_key` ON `vq_workspace_metadata` (`key`)",
                kUnique}));

  // On a fresh database both are added; the down removes both.
  store::MigrationRunner runner(*store_, all_);
  // Down to just before the index migration, however many came after it.
  const auto& names = All();
  // Names are sorted and Down starts at the newest, so the number of names from this one on is the
  // number of steps. At index 43 of 57 that is 14.
  const size_t from_it =
      static_cast<size_t>(std::count_if(names.begin(), names.end(), [](const auto& m) {
        return m.name >= "1770200000_workspace_metadata_indexes";
      }));
  ASSERT_TRUE(runner.Down(static_cast<int>(from_it)));
  c = store_->FindCollection("vq_workspace_metadata");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->indexes.size(), 1u);
  // The down has removed the planted index as well, so this up meets the same indexes as on a
  // fresh database.
  ASSERT_TRUE(runner.Up());
  c = store_->FindCollection("vq_workspace_metadata");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->indexes.size(), 3u);
}

TEST_F(SpecialTest, ExistingLLMProvidersIsLeftAlone) {
  Up(ListUntil("1746341019_created_llm_providers"));
  // It holds one foreign field, so finding `legacy` and no `provider_type` afterwards rules out
  // both replacing and merging.
  auto existing = store::Collection::FromJson(R"({"name": "llm_providers", "fields": [
      {"id": "legacy_column", "name": "legacy", "type": "text"}]})");
  ASSERT_TRUE(existing);
  ASSERT_TRUE(store_->SaveCollection(*existing));
  UpAll();
  auto c = store_->FindCollection("llm_providers");
  ASSERT_TRUE(c);
  EXPECT_NE((*c)->FieldByName("legacy"), nullptr);
  EXPECT_EQ((*c)->FieldByName("provider_type"), nullptr);
}

TEST_F(SpecialTest, ChatMigrationChangesNothingForAnUnexpectedUserField) {
  Up(ListUntil("1746341524_updated_agent_chats_make_user_optional"));
  {
    auto c = store_->FindCollection("agent_chats");
    ASSERT_TRUE(c);
    store::Collection copy = **c;
    copy.FieldByName("user")->type = store::FieldType::kText;
    ASSERT_TRUE(store_->SaveCollection(copy));
  }
  auto before = store_->FindCollection("agent_chats");
  ASSERT_TRUE(before);
  std::string before_json = (*before)->ToJson();
  // Stops at the messages migration, so that later ones cannot change agent_chats before the
  // comparison.
  Up(ListUntil("1746341525_updated_agent_messages_make_user_optional"));
  auto after = store_->FindCollection("agent_chats");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->ToJson(), before_json);
}

}  // namespace
}  // namespace tallowfen::migrations::testing
