// A framework App on a fresh temporary data directory with every migration of the system
// applied, optionally served on a free loopback port. Shared by the tests of the packages that
// work on the system's collections.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/store/migrations.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "migrations/migrations.h"
#include "testing/temp_dir.h"

namespace tallowfen::testing {

class MigratedApp {
 public:
  // `setup` runs before bootstrap (bind hooks there).
  explicit MigratedApp(const std::function<void(framework::App&)>& setup = {}) {
    framework::AppOptions o;
    o.data_dir = dir_ / "data";
    o.default_http = "127.0.0.1:0";
    o.out = &out_;
    app_ = std::make_unique<framework::App>(o);
    migrations::Register(app_->Migrations());
    if (setup) setup(*app_);
    auto st = app_->Bootstrap();
    EXPECT_TRUE(st) << st.error().Text();
    framework::store::MigrationRunner runner(app_->Store(), app_->Migrations());
    auto up = runner.Up();
    EXPECT_TRUE(up) << up.error().Text();
  }
  ~MigratedApp() {
    if (serving_.joinable()) {
      app_->StopServer();
      serving_.join();
    }
    app_->Terminate();
    app_.reset();
  }

  framework::App& app() { return *app_; }
  framework::store::Store& store() { return app_->Store(); }
  const std::filesystem::path& dir() const { return tmp_.path(); }

  // Serves on 127.0.0.1 with a free port until destruction; returns the port (0 on failure).
  uint16_t Serve() {
    serving_ = std::thread([this] { (void)app_->Execute({"serve"}); });
    auto addr = app_->WaitListening(std::chrono::seconds(10));
    if (!addr) return 0;
    port_ = static_cast<uint16_t>(std::stoi(addr->substr(addr->rfind(':') + 1)));
    return port_;
  }
  uint16_t port() const { return port_; }

  // A record saved without validation (hooks still run).
  framework::store::Record Put(const std::string& collection, const nlohmann::json& values) {
    auto r = store().NewRecord(collection);
    EXPECT_TRUE(r) << r.error().Text();
    for (auto it = values.begin(); it != values.end(); ++it) {
      EXPECT_TRUE(r->Set(it.key(), it.value())) << collection << "." << it.key();
    }
    auto st = store().SaveNoValidate(*r);
    EXPECT_TRUE(st) << collection << ": " << st.error().Text();
    return *r;
  }
  // A verified user with the password "password123".
  framework::store::Record User(const std::string& email, const std::string& account = "") {
    auto r = store().NewRecord("users");
    EXPECT_TRUE(r);
    r->Set("email", email);
    r->Set("verified", true);
    r->Set("account", account);
    r->SetPassword("password123");
    auto st = store().SaveNoValidate(*r);
    EXPECT_TRUE(st) << st.error().Text();
    return *r;
  }
  // An account owned by `owner` (an id; may be a placeholder for tests that need none).
  framework::store::Record Account(const std::string& name, const std::string& owner) {
    return Put("accounts", {{"name", name}, {"owner", owner}});
  }
  framework::store::Record Get(const std::string& collection, const std::string& id) {
    auto r = store().FindRecordById(collection, id);
    EXPECT_TRUE(r) << collection << "/" << id << ": " << (r ? "" : r.error().Text());
    return r ? *r : framework::store::Record(*store().FindCollection(collection));
  }

 private:
  TempDir tmp_{"tf_migrated"};
  const std::filesystem::path& dir_ = tmp_.path();
  std::ostringstream out_;
  std::unique_ptr<framework::App> app_;
  std::thread serving_;
  uint16_t port_ = 0;
};

}  // namespace tallowfen::testing
