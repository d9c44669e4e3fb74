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

  // The record API's URL of `collection`, or of its record `id`.
  std::string Records(std::string_view collection, std::string_view id = "") const {
    std::string url = server_->Url("/api/collections/" + std::string(collection) + "/records");
    return id.empty() ? url : url + "/" + std::string(id);
  }

  // A call of the application API (`path` follows "/api/tallowfen/v1") as `who`, with `body` as
  // its JSON content unless it is null.
  HttpReply CallApi(std::string_view method, std::string_view path, const nlohmann::json& body,
                    const Session& who) const {
    std::string url = server_->Url("/api/tallowfen/v1" + std::string(path));
    return body.is_null() ? Http(method, url, who.Auth()) : HttpJson(method, url, body, who.Auth());
  }

  // A verified user `email` moved into `account` by the superuser `admin`, signed in; on failure
  // the token is empty and the record holds the reply that failed.
  Session AddAccountMember(const Session& admin, const std::string& account,
                           const std::string& email, const std::string& password) const {
    const std::string users = Records("users");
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

  // For tests of who may reach what, after StartWithOwner(): the superuser made with the first
  // user (its email and password), a second user "bob@example.com" of the owner's account and
  // "eve@example.com" in an account "Other" of her own, each made by that superuser and signed in.
  void SignInAdminMemberAndStranger(Session* admin, Session* member, Session* stranger) const {
    *admin = SignIn(*server_, "_superusers", kOwnerEmail, kOwnerPassword);
    ASSERT_FALSE(admin->token.empty()) << admin->record.dump();
    *member = AddAccountMember(*admin, owner_.record.value("account", ""), "bob@example.com",
                               kOwnerPassword);
    ASSERT_FALSE(member->token.empty()) << member->record.dump();
    *stranger = AddUserInNewAccount(*server_, *admin, "eve@example.com", kOwnerPassword, "Other");
    ASSERT_FALSE(stranger->token.empty()) << stranger->record.dump();
  }

  Standin convert_;
  std::unique_ptr<Server> server_;
  Session owner_;
};

}  // namespace tallowfen::e2e
