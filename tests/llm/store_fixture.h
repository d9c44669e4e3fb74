// A record store with every collection of the system in a fresh temporary directory, and
// helpers that create the accounts, users, providers and workspaces the language-model layer
// reads.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/db/database.h"
#include "framework/store/migrations.h"
#include "framework/store/store.h"
#include "migrations/migrations.h"
#include "testing/temp_dir.h"

namespace tallowfen::llm::testing {

namespace store = framework::store;

using tallowfen::testing::TempDir;

struct AccountIds {
  std::string account;
  std::string user;
};

// Record helpers over any open store (also the store of a running framework::App).
class Records {
 public:
  explicit Records(store::Store* s = nullptr) : store_(s) {}
  void Bind(store::Store* s) { store_ = s; }

  // Saved without validation unless `validate`; fails the test on error.
  std::string Put(const std::string& collection, const nlohmann::json& values,
                  bool validate = false) {
    auto r = store_->NewRecord(collection);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return "";
    for (auto it = values.begin(); it != values.end(); ++it)
      EXPECT_TRUE(r->Set(it.key(), it.value())) << collection << "." << it.key();
    auto st = validate ? store_->Save(*r) : store_->SaveNoValidate(*r);
    EXPECT_TRUE(st) << collection << ": " << st.error().Text();
    return r->Id();
  }
  // Changes fields of a stored record through a validating save (hooks fire).
  void Update(const std::string& collection, const std::string& id, const nlohmann::json& values) {
    auto r = store_->FindRecordById(collection, id);
    ASSERT_TRUE(r) << r.error().Text();
    for (auto it = values.begin(); it != values.end(); ++it) r->Set(it.key(), it.value());
    auto st = store_->Save(*r);
    ASSERT_TRUE(st) << st.error().Text();
  }
  void Delete(const std::string& collection, const std::string& id) {
    auto r = store_->FindRecordById(collection, id);
    ASSERT_TRUE(r) << r.error().Text();
    auto st = store_->Delete(*r);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // A verified user with `password` who owns a new account.
  AccountIds NewAccount(const std::string& email, const std::string& password = "secret-pass-1") {
    auto user = store_->NewRecord("users");
    EXPECT_TRUE(user);
    user->Set("email", email);
    user->Set("verified", true);
    user->SetPassword(password);
    auto st = store_->SaveNoValidate(*user);
    EXPECT_TRUE(st) << st.error().Text();
    AccountIds ids;
    ids.user = user->Id();
    ids.account = Put("accounts", {{"name", email}, {"owner", ids.user}});
    user->Set("account", ids.account);
    st = store_->SaveNoValidate(*user);
    EXPECT_TRUE(st) << st.error().Text();
    return ids;
  }

  std::string NewProvider(const std::string& account, const std::string& type,
                          const nlohmann::json& config, bool safe = false,
                          const std::string& name = "provider") {
    return Put("llm_providers", {{"name", name},
                                 {"account", account},
                                 {"provider_type", type},
                                 {"config", config},
                                 {"safe_for_private_data", safe}});
  }

  std::string NewWorkspace(const std::string& account, const std::string& provider,
                           bool is_private) {
    return Put("vq_workspaces", {{"name", "ws"},
                                 {"account", account},
                                 {"llm_provider", provider},
                                 {"contains_private_data", is_private}});
  }

  store::Store* store() const { return store_; }

 private:
  store::Store* store_;
};

// A store of its own with every migration applied.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = framework::db::Database::OpenDataDir(dir_.path());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    auto s = store::Store::Open(*db_);
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
    store::MigrationList list;
    migrations::Register(list);
    store::MigrationRunner runner(*store_, list);
    auto applied = runner.Up();
    ASSERT_TRUE(applied) << applied.error().Text();
    records_.Bind(store_.get());
  }

  TempDir dir_;
  std::unique_ptr<framework::db::Database> db_;
  std::unique_ptr<store::Store> store_;
  Records records_;
};

}  // namespace tallowfen::llm::testing
