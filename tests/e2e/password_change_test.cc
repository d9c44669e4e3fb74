// A user's password change on the real binary: the fields it takes are texts, wrong old
// passwords are limited like failed sign-ins, and the change ends the user's open realtime
// streams along with their tokens.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "e2e/owner_fixture.h"
#include "framework/realtime/sse_client.h"

namespace tallowfen::e2e {
namespace {

using framework::realtime::testing::SseClient;
using nlohmann::json;

constexpr char kNewPassword[] = "n3w-passw0rd";

class PasswordChangeTest : public OwnerServerTest {
 protected:
  void SetUp() override {
    OwnerServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartWithOwner();
    account_ = owner_.record.value("account", "");
  }
  HttpReply ChangePassword(const Session& who, const json& old_password) {
    return HttpJson("PATCH", Records("users", who.Id()),
                    {{"oldPassword", old_password},
                     {"password", kNewPassword},
                     {"passwordConfirm", kNewPassword}},
                    who.Auth());
  }
  uint16_t Port() const {
    std::string url = server_->Url();
    return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  HttpReply NewWorkspace(const Session& who, std::string_view name) {
    return HttpJson("POST", Records("vq_workspaces"), {{"name", name}, {"account", account_}},
                    who.Auth());
  }

  std::string account_;
};

TEST_F(PasswordChangeTest, WrongOldPasswordsAreLimitedLikeSignIns) {
  int refused_at = -1;
  for (int i = 0; i < 30 && refused_at < 0; ++i) {
    HttpReply r = ChangePassword(owner_, "not-the-password");
    if (r.status == 429) {
      refused_at = i;
      EXPECT_FALSE(r.Header("Retry-After").empty());
    } else {
      ASSERT_EQ(r.status, 400) << r.body;
      ASSERT_TRUE(r.Json()["data"].contains("oldPassword")) << r.body;
    }
  }
  ASSERT_GT(refused_at, 0) << "old-password guesses were never limited";
  // As with sign-in, the right one does not get through while the guesses are blocked.
  HttpReply right = ChangePassword(owner_, kOwnerPassword);
  EXPECT_EQ(right.status, 429) << right.body;
  EXPECT_FALSE(right.Header("Retry-After").empty());
  // Nothing changed: the old password still signs in and the token still works.
  EXPECT_FALSE(SignIn(*server_, "users", kOwnerEmail, kOwnerPassword).token.empty());
  EXPECT_EQ(Http("POST", server_->Url("/api/collections/users/auth-refresh"), owner_.Auth()).status,
            200);
}

TEST_F(PasswordChangeTest, PasswordFieldsOfAnotherTypeAreRefusedOnTheField) {
  struct Case {
    const char* name;
    json body;
    const char* field;
  };
  const Case update_cases[] = {
      {"password list", {{"password", {"x"}}}, "password"},
      {"password number",
       {{"oldPassword", kOwnerPassword}, {"password", 12345678}, {"passwordConfirm", 12345678}},
       "password"},
      {"confirm number",
       {{"oldPassword", kOwnerPassword}, {"password", kNewPassword}, {"passwordConfirm", 1}},
       "passwordConfirm"},
      {"old password object",
       {{"oldPassword", json::object()},
        {"password", kNewPassword},
        {"passwordConfirm", kNewPassword}},
       "oldPassword"},
  };
  for (const Case& c : update_cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = HttpJson("PATCH", Records("users", owner_.Id()), c.body, owner_.Auth());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(r.Json()["data"].contains(c.field)) << r.body;
  }
  // The password is as it was.
  EXPECT_FALSE(SignIn(*server_, "users", kOwnerEmail, kOwnerPassword).token.empty());

  const Case create_cases[] = {
      {"password list", {{"password", {"x"}}, {"passwordConfirm", "x"}}, "password"},
      {"password number", {{"password", 12345678}, {"passwordConfirm", 12345678}}, "password"},
      {"confirm list",
       {{"password", kNewPassword}, {"passwordConfirm", {kNewPassword}}},
       "passwordConfirm"},
  };
  for (const Case& c : create_cases) {
    SCOPED_TRACE(c.name);
    json body = c.body;
    body["email"] = "newcomer@example.org";
    HttpReply r = HttpJson("POST", Records("users"), body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(r.Json()["data"].contains(c.field)) << r.body;
  }
  EXPECT_TRUE(SignIn(*server_, "users", "newcomer@example.org", kNewPassword).token.empty());
}

TEST_F(PasswordChangeTest, ChangingThePasswordEndsTheUsersRealtimeStreams) {
  // The stream opens as a guest, as a browser's does; its subscription carries the user's auth.
  SseClient stream(Port());
  auto hello = stream.Next();
  ASSERT_TRUE(hello && hello->event == "connect");
  const std::string client_id = json::parse(hello->data).value("clientId", "");
  const json subscribe = {{"clientId", client_id}, {"subscriptions", {"vq_workspaces/*"}}};
  HttpReply sub = HttpJson("POST", server_->Url("/api/realtime"), subscribe, owner_.Auth());
  ASSERT_EQ(sub.status, 204) << sub.body;
  ASSERT_EQ(NewWorkspace(owner_, "before").status, 200);
  auto seen = stream.Next(std::chrono::seconds(30));
  ASSERT_TRUE(seen) << "the stream works before the change";
  EXPECT_EQ(seen->event, "vq_workspaces/*");

  ASSERT_EQ(ChangePassword(owner_, kOwnerPassword).status, 200);
  Session renewed = SignIn(*server_, "users", kOwnerEmail, kNewPassword);
  ASSERT_FALSE(renewed.token.empty());
  ASSERT_EQ(NewWorkspace(renewed, "after").status, 200);
  // The old stream gets nothing more of the account: what was queued before the change may
  // still come, then it ends.
  int events_after_close = 0;
  while (auto ev = stream.Next(std::chrono::seconds(30))) {
    ASSERT_LT(++events_after_close, 10) << "the stream did not end";
    EXPECT_EQ(json::parse(ev->data)["record"].value("name", ""), "before") << ev->data;
  }
  EXPECT_TRUE(stream.Ended());
  // Its client is gone: neither the old token nor the new one subscribes it again.
  EXPECT_NE(HttpJson("POST", server_->Url("/api/realtime"), subscribe, owner_.Auth()).status, 204);
  EXPECT_NE(HttpJson("POST", server_->Url("/api/realtime"), subscribe, renewed.Auth()).status, 204);

  // A new stream of the new token is served as before.
  SseClient again(Port());
  auto again_hello = again.Next();
  ASSERT_TRUE(again_hello && again_hello->event == "connect");
  HttpReply resub = HttpJson("POST", server_->Url("/api/realtime"),
                             {{"clientId", json::parse(again_hello->data).value("clientId", "")},
                              {"subscriptions", {"vq_workspaces/*"}}},
                             renewed.Auth());
  ASSERT_EQ(resub.status, 204) << resub.body;
  ASSERT_EQ(NewWorkspace(renewed, "later").status, 200);
  auto later = again.Next(std::chrono::seconds(30));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->event, "vq_workspaces/*");
}

}  // namespace
}  // namespace tallowfen::e2e
