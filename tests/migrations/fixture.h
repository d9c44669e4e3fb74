// Shared set-up of the migration tests: a store in a fresh temporary directory with the
// framework's own migrations applied, and helpers to apply ours (all or the first few).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "framework/db/database.h"
#include "framework/store/migrations.h"
#include "framework/store/store.h"
#include "migrations/migrations.h"
#include "testing/temp_dir.h"

namespace tallowfen::migrations::testing {

namespace store = framework::store;

using tallowfen::testing::TempDir;

// The migrations up to (excluding) the one named `stop`; all when `stop` is empty.
inline store::MigrationList ListUntil(std::string_view stop = "") {
  store::MigrationList list;
  for (const auto& m : All()) {
    if (!stop.empty() && m.name == stop) break;
    list.Register(m.name, m.up, m.down);
  }
  return list;
}

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = framework::db::Database::OpenDataDir(dir_.path());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    store::StoreOptions options;
    options.clock = &clock_;
    auto s = store::Store::Open(*db_, options);
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
  }

  // Applies the migrations of `list`; fails the test on error.
  void Up(const store::MigrationList& list) {
    store::MigrationRunner runner(*store_, list);
    auto applied = runner.Up();
    ASSERT_TRUE(applied) << applied.error().Text();
  }
  void UpAll() { Up(all_); }

  store::Record New(const std::string& collection, const nlohmann::json& values) {
    auto r = store_->NewRecord(collection);
    EXPECT_TRUE(r) << r.error().Text();
    for (auto it = values.begin(); it != values.end(); ++it) {
      EXPECT_TRUE(r->Set(it.key(), it.value())) << collection << "." << it.key();
    }
    return *r;
  }
  // Creates a record without validation; fails the test on error.
  store::Record Put(const std::string& collection, const nlohmann::json& values) {
    store::Record r = New(collection, values);
    auto st = store_->SaveNoValidate(r);
    EXPECT_TRUE(st) << collection << ": " << st.error().Text();
    return r;
  }
  std::string User(const std::string& email, const std::string& account = "") {
    store::Record u = New("users", {{"email", email}, {"account", account}});
    u.SetPassword("password123");
    auto st = store_->SaveNoValidate(u);
    EXPECT_TRUE(st) << st.error().Text();
    return u.Id();
  }

  TempDir dir_;
  base::FakeClock clock_;
  std::unique_ptr<framework::db::Database> db_;
  std::unique_ptr<store::Store> store_;
  store::MigrationList all_ = ListUntil();
};

}  // namespace tallowfen::migrations::testing
