// Shared set-up of the store tests: a store over a database in a fresh temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "framework/db/database.h"
#include "framework/store/store.h"
#include "testing/temp_dir.h"

namespace tallowfen::framework::store::testing {

using tallowfen::testing::TempDir;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void Reopen() {
    store_.reset();
    db_.reset();
    auto db = db::Database::OpenDataDir(dir_.path());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    StoreOptions options = options_;
    options.clock = &clock_;
    auto store = Store::Open(*db_, options);
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
  }
  // Saves a collection given as JSON; fails the test on error.
  std::shared_ptr<const Collection> Create(const std::string& json) {
    auto c = Collection::FromJson(json);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return nullptr;
    auto st = store_->SaveCollection(*c);
    EXPECT_TRUE(st) << st.error().Text();
    auto found = store_->FindCollection(c->name);
    return found ? *found : nullptr;
  }
  Record New(const std::string& collection, const nlohmann::json& values) {
    auto r = store_->NewRecord(collection);
    EXPECT_TRUE(r) << r.error().Text();
    for (auto it = values.begin(); it != values.end(); ++it) r->Set(it.key(), it.value());
    return *r;
  }
  // Creates and saves a record; fails the test on error.
  Record Put(const std::string& collection, const nlohmann::json& values) {
    Record r = New(collection, values);
    auto st = store_->Save(r);
    EXPECT_TRUE(st) << st.error().Text();
    return r;
  }
  int64_t Count(const std::string& collection) {
    auto n = store_->CountRecords(collection);
    EXPECT_TRUE(n) << n.error().Text();
    return n ? *n : -1;
  }

  TempDir dir_;
  base::FakeClock clock_;
  StoreOptions options_;  // what Reopen opens the store with (its clock is clock_)
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<Store> store_;
};

}  // namespace tallowfen::framework::store::testing
