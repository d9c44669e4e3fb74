/*
 * Runs migrations against the fixture's store and checks which ones took effect. A test fills a
 * MigrationList with up and down functions, gives it to a MigrationRunner and compares the
 * returned names with the collections that can be found afterwards. The cases cover the
 * framework's own migration across a reopen, the order of applying and reverting, and a run that
 * fails halfway.
 */
#include "framework/store/migrations.h"

#include <gtest/gtest.h>

#include "framework/store/fixture.h"

namespace tallowfen::framework::store {
namespace {

using testing::StoreTest;

// The name is captured by value because the returned function runs long after this call. It is
// spliced into the JSON as it stands, so it must need no escaping.
MigrationFunc CreateCollection(std::string name) {
  return [name](Store& tx) -> base::Status {
    return tx.SaveCollectionJson(R"J({"name": ")J" + name +
                                 R"J(", "fields": [{"name": "x", "type": "text"}]})J");
  };
}
MigrationFunc DeleteCollection(std::string name) {
  return [name](Store& tx) { return tx.DeleteCollection(name); };
}

TEST_F(StoreTest, SystemMigrationsMakeTheFrameworkCollections) {
  auto users = store_->FindCollection("users");
  ASSERT_TRUE(users);
  EXPECT_TRUE((*users)->IsAuth());
  EXPECT_EQ((*users)->id, "tfc_users");
  auto su = store_->FindCollection("_superusers");
  ASSERT_TRUE(su);
  EXPECT_TRUE((*su)->system);
  EXPECT_FALSE((*su)->list_rule.has_value());
  // The insert also shows that the _params table exists, since it would fail without it.
  EXPECT_TRUE(store_->Exec("INSERT INTO _params (id, value) VALUES ('settings', '{}')"));
  // Opening again applies nothing twice.
  Reopen();
  // One row is the framework's own migration; a second run on reopening must not add another.
  EXPECT_EQ(*store_->QueryInt("SELECT COUNT(*) FROM _migrations"), 1);
  Record admin = *store_->NewRecord("_superusers");
  admin.Set("email", "admin@example.com");
  admin.SetPassword("a long password");
  EXPECT_TRUE(store_->Save(admin));
}

TEST_F(StoreTest, MigrationsApplyInNameOrderAndRevertInReverse) {
  MigrationList list;
  std::vector<std::string> order;
  // Wraps a migration so that its tag is noted before it runs. The tag and function are copied
  // into the wrapper, while order is shared by reference and must outlive the list.
  auto track = [&](std::string tag, MigrationFunc fn) {
    return [&order, tag, fn](Store& tx) {
      order.push_back(tag);
      return fn(tx);
    };
  };
  // Registered as 2_b, 1_a, 2_a, so a runner that kept the order of registration would fail the
  // checks below.
  list.Register("1700000002_b", track("up b", CreateCollection("b")),
                track("down b", DeleteCollection("b")));
  list.Register("1700000001_a", track("up a", CreateCollection("a")),
                track("down a", DeleteCollection("a")));
  // Equal prefixes: plain byte order of the whole name decides.
  list.Register("1700000002_a", track("up a2", CreateCollection("a2")),
                track("down a2", DeleteCollection("a2")));
  MigrationRunner runner(*store_, list);
  auto applied = runner.Up();
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(*applied, (std::vector<std::string>{"1700000001_a", "1700000002_a", "1700000002_b"}));
  EXPECT_EQ(order, (std::vector<std::string>{"up a", "up a2", "up b"}));
  EXPECT_TRUE(runner.Up()->empty());  // nothing pending

  order.clear();
  auto reverted = runner.Down(2);
  ASSERT_TRUE(reverted) << reverted.error().Text();
  EXPECT_EQ(*reverted, (std::vector<std::string>{"1700000002_b", "1700000002_a"}));
  EXPECT_EQ(order, (std::vector<std::string>{"down b", "down a2"}));
  EXPECT_FALSE(store_->FindCollection("b"));
  EXPECT_TRUE(store_->FindCollection("a"));
  // Reverted migrations become pending again and are listed in the order Up would apply them.
  EXPECT_EQ(*runner.Pending(), (std::vector<std::string>{"1700000002_a", "1700000002_b"}));
  // The framework's own migration is not reverted by an app list.
  EXPECT_EQ(*runner.Down(5), (std::vector<std::string>{"1700000001_a"}));
  EXPECT_TRUE(store_->FindCollection("users"));
}

TEST_F(StoreTest, AFailingMigrationLeavesNothingApplied) {
  MigrationList list;
  list.Register("1_ok", CreateCollection("first"), nullptr);
  list.Register(
      "2_broken",
      [](Store& tx) -> base::Status {
        // This save succeeds first, so the failure after it has work of its own migration to undo.
        auto c = tx.SaveCollectionJson(R"J({"name": "second"})J");
        if (!c) return c;
        // Rules that do not compile make the save fail.
        auto broken = Collection::FromJson(R"J({"name": "third", "listRule": "nope = 1"})J");
        return tx.SaveCollection(*broken);
      },
      nullptr);
  list.Register("3_never", CreateCollection("fourth"), nullptr);
  MigrationRunner runner(*store_, list);
  auto applied = runner.Up();
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().Text().find("failed to apply migration 2_broken"), std::string::npos)
      << applied.error().Text();
  // Looks for the collection and for its table, because a rollback has to remove both.
  for (const char* name : {"first", "second", "third", "fourth"}) {
    EXPECT_FALSE(store_->FindCollection(name)) << name;
    EXPECT_FALSE(store_->Query(std::string("SELECT * FROM ") + name)) << name;
  }
  EXPECT_TRUE(runner.Applied()->empty());
  // 1_ok ran without an error and is pending all the same: the run is undone as a whole.
  EXPECT_EQ(runner.Pending()->size(), 3u);
}

}  // namespace
}  // namespace tallowfen::framework::store
