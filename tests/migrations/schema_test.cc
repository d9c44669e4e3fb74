// The whole list on a fresh database: the schema and collections match the committed golden
// files; all downs return to the framework's own schema; up again gives the same schema.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "golden.h"

namespace tallowfen::migrations::testing {
namespace {

// Runs the complete migration list through a MigrationRunner and compares what the store then
// holds with fixed expectations. SchemaDump and CollectionsDump turn the state into text, so whole
// schemas are compared as strings at several points of a run. Other tests look closer at view
// queries, at the users collection and at a run that has to fail. The order of calls matters: the
// base dumps must be taken before the first Up, and Down works back from the newest migration.
class SchemaTest : public MigrationTest {};

TEST_F(SchemaTest, NamesAreSortedUniqueAndComplete) {
  const auto& all = All();
  ASSERT_EQ(all.size(), 57u);
  EXPECT_EQ(all.front().name, "1746341001_created_accounts");
  EXPECT_EQ(all.back().name, "1772200001_mcp_servers_sealed_headers");
  // The two migrations sharing a timestamp keep the view first.
  EXPECT_EQ(all[51].name, "1771600000_created_metadata_keys_view");
  // Strict less-than between neighbours covers order and uniqueness at once, since a repeated name
  // fails just as a misplaced one does.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].name, all[i].name);
  for (const auto& m : all) {
    EXPECT_TRUE(m.up) << m.name;
    EXPECT_TRUE(m.down) << m.name;
  }
  store::MigrationList registered;
  Register(registered);
  EXPECT_EQ(registered.size(), 57u);
}

TEST_F(SchemaTest, UpDownUpMatchesGoldenFiles) {
  // Taken before the first Up, because this is the state that reverting everything has to reach
  // again.
  std::string base_schema = SchemaDump(*store_);
  std::string base_collections = CollectionsDump(*store_);

  store::MigrationRunner runner(*store_, all_);
  auto applied = runner.Up();
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(applied->size(), 57u);
  std::string schema = SchemaDump(*store_);
  std::string collections = CollectionsDump(*store_);
  ExpectGolden("schema.sql", schema);
  ExpectGolden("collections.json", collections);

  // An up-to-date database changes nothing.
  auto again = runner.Up();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->empty());

  // One step per run, so a failing down is reported with its index. With 57 migrations, i = 0 must
  // revert entry 56 and i = 56 entry 0.
  for (size_t i = 0; i < All().size(); ++i) {
    auto reverted = runner.Down(1);
    ASSERT_TRUE(reverted) << "down " << i << ": " << reverted.error().Text();
    ASSERT_EQ(reverted->size(), 1u);
    EXPECT_EQ((*reverted)[0], All()[All().size() - 1 - i].name);
  }
  EXPECT_EQ(SchemaDump(*store_), base_schema);
  EXPECT_EQ(CollectionsDump(*store_), base_collections);

  // The second pass is held against the dumps of the first, so leftovers of a down that the next
  // up would build on show here.
  auto reapplied = runner.Up();
  ASSERT_TRUE(reapplied) << reapplied.error().Text();
  EXPECT_EQ(reapplied->size(), 57u);
  EXPECT_EQ(SchemaDump(*store_), schema);
  EXPECT_EQ(CollectionsDump(*store_), collections);
}

TEST_F(SchemaTest, StoredViewQueriesAreTheRenderedSql) {
  UpAll();
  auto catalog = store_->FindCollection("wf_workflow_definition_catalog");
  ASSERT_TRUE(catalog);
  auto query = BuildWorkflowDefinitionCatalogViewQuery();
  ASSERT_TRUE(query) << query.error().Text();
  EXPECT_EQ((*catalog)->view_query, *query);
  EXPECT_NE(query->find("strftime('%Y-%m-%d %H:%M', wd.created)"), std::string::npos);
  EXPECT_NE(query->find("\nFROM wf_workflow_definitions wd\n"), std::string::npos);

  auto summary = store_->FindCollection("wf_execution_summary");
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)->view_query.substr(0, 16), "SELECT \n    we.i");
  EXPECT_NE((*summary)->view_query.find("LEFT JOIN wf_trigger_instances wti"), std::string::npos);
}

TEST_F(SchemaTest, UsersCollectionAfterAllMigrations) {
  UpAll();
  auto users = store_->FindCollection("users");
  ASSERT_TRUE(users);
  const auto& c = **users;
  std::vector<std::string> names;
  for (const auto& f : c.fields) names.push_back(f.name);
  // Vectors compare in order, so a field that moved fails this check as well as a missing one.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "email", "emailVisibility", "verified",
                                             "password", "tokenKey", "avatar", "lastName",
                                             "firstName", "lastSeen", "billing_address", "account",
                                             "pending_account_invite", "created", "updated"}));
  EXPECT_EQ(c.FieldByName("avatar")->id, "file376926767");
  EXPECT_TRUE(c.FieldByName("pending_account_invite")->hidden);
  // Only the avatar mapping survives: the users collection has no `name` field.
  EXPECT_TRUE(c.auth.oauth2_enabled);
  EXPECT_EQ(c.auth.oauth2_map_avatar_url, "avatar");
  EXPECT_EQ(c.auth.oauth2_map_name, "");
  // Styled bodies, subjects kept.
  EXPECT_NE(c.auth.verification_template.body.find("background-color: #007BFF"), std::string::npos);
  EXPECT_NE(c.auth.verification_template.body.find(">Verify Email</a>"), std::string::npos);
  EXPECT_NE(c.auth.reset_password_template.body.find("{APP_URL}/confirm-password-reset?t={TOKEN}"),
            std::string::npos);
  EXPECT_FALSE(c.auth.verification_template.subject.empty());
}

TEST_F(SchemaTest, FailingMigrationRollsBackTheWholeRun) {
  // A users collection without `account` makes migration 35 fail; nothing of the run stays.
  std::string before = SchemaDump(*store_);
  // ListUntil stops before the named migration, which is why migration 35 is registered by hand
  // below.
  store::MigrationList list = ListUntil("1768983571_updated_users_pending_account_invite");
  const auto& m35 = All()[35];
  ASSERT_EQ(m35.name, "1768983571_updated_users_pending_account_invite");
  list.Register(m35.name, m35.up, m35.down);
  // Registered after migration 35 but run before it: the expected error needs the field to be gone
  // already, so names decide the order, and 1768983570 sorts before 1768983571.
  list.Register("1768983570_zz_drop_users_account", [](store::Store& tx) {
    auto users = tx.FindCollection("users");
    if (!users) return base::Status(base::Fail(users.error()));
    store::Collection c = **users;
    c.RemoveField("account_column");
    // After these three lines neither an index nor one of the two rules set here refers to the
    // removed field.
    c.indexes.clear();
    c.create_rule = "";
    c.update_rule = "id = @request.auth.id";
    return tx.SaveCollection(c);
  });
  store::MigrationRunner runner(*store_, list);
  auto applied = runner.Up();
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().Text().find("users collection: account field not found"),
            std::string::npos)
      << applied.error().Text();
  EXPECT_NE(applied.error().Text().find("1768983571_updated_users_pending_account_invite"),
            std::string::npos);
  EXPECT_EQ(SchemaDump(*store_), before);
  // The accounts migration comes first in the list and had succeeded by then; its absence shows
  // one rollback for the run, not one per migration.
  EXPECT_FALSE(store_->FindCollection("accounts"));
}

}  // namespace
}  // namespace tallowfen::migrations::testing
