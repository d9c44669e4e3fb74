// Tests on one real server whose first user (the installation's administrator) is signed in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "e2e/harness.h"

namespace tallowfen::e2e {

class OwnerServerTest : public ::testing::Test {
 protected:
  static constexpr char kOwnerEmail[] = "ada@example.com";
  static constexpr char kOwnerPassword[] = "password123";

  void SetUp() override {
    if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
    ASSERT_TRUE(convert_.ok());
  }
  // Starts the server on `options`, the conversion stand-in as its importer and `overlay` (when
  // given) as its configuration overlay, and signs in its first user as owner_.
  void StartWithOwner(ServerOptions options = {}, std::string_view overlay = {}) {
    options.config.importer_url = convert_.url();
    server_ = std::make_unique<Server>(std::move(options));
    if (!overlay.empty()) WriteFile(server_->Dir() / "config.overlay.yaml", overlay);
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    owner_ = InitializeFirstUser(*server_, kOwnerEmail, kOwnerPassword);
    ASSERT_FALSE(owner_.token.empty()) << owner_.record.dump();
  }

  // A verified user `email` moved into `account` by the superuser `admin`, signed in; on failure
  // the token is empty and the record holds the reply that failed.
  Session AddAccountMember(const Session& admin, const std::string& account,
                           const std::string& email, const std::string& password) const {
    const std::string users = server_->Url("/api/collections/users/records");
    HttpReply user = HttpJson("POST", users,
                              {{"email", email},
                               {"password", password},
                               {"passwordConfirm", password},
                               {"verified", true}},
                              admin.Auth());
    if (user.status != 200) return Session{"", nlohmann::json(user.body)};
    HttpReply joined = HttpJson("PATCH", users + "/" + user.Json().value("id", ""),
                                {{"account", account}}, admin.Auth());
    if (joined.status != 200) return Session{"", nlohmann::json(joined.body)};
    return SignIn(*server_, "users", email, password);
  }

  Standin convert_;
  std::unique_ptr<Server> server_;
  Session owner_;
};

}  // namespace tallowfen::e2e
