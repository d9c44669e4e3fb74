// Changing a user's e-mail address on the real binary: a plain update of the address is
// refused; the change request mails a link to the new address, and confirming it with the
// password moves the account there, verified, and ends the sessions of the old address.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "e2e/owner_fixture.h"
#include "fakes/smtp_sink.h"
#include "testing/accounts.h"
#include "testing/wait.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;

// Drives one address change over HTTP, with the server's mail caught by an SMTP sink inside the
// test. The fixture passes the sink's port to the server's configuration, and the test reads the
// confirmation token out of the caught mail. The steps form one sequence and can't be reordered:
// each relies on the account, token or session state that the one before left behind.
constexpr char kNewEmail[] = "ada.lovelace@example.com";
constexpr char kPassword[] = "password123";

class AccountEmailTest : public OwnerServerTest {
 protected:
  void SetUp() override {
    OwnerServerTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before a server is started.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_GT(sink_.port(), 0);
    ServerOptions o;
    o.config.extra_yaml = SmtpYaml(sink_.port());
    StartWithOwner(std::move(o));
  }

  std::string Auth(std::string_view route) const {
    return server_->Url(fmt::format("/api/collections/users/{}", route));
  }

  fakes::SmtpSink sink_;
};

TEST_F(AccountEmailTest, TheAddressMovesOnlyThroughTheConfirmedRequest) {
  const std::string me = server_->Url("/api/collections/users/records/" + owner_.Id());
  HttpReply patched = HttpJson("PATCH", me, {{"email", kNewEmail}}, owner_.Auth());
  EXPECT_EQ(patched.status, 400) << patched.body;
  EXPECT_TRUE(patched.Json()["data"].contains("email")) << patched.body;

  HttpReply bad =
      HttpJson("POST", Auth("request-email-change"), {{"newEmail", "nope"}}, owner_.Auth());
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.Json()["data"]["newEmail"]["code"], "validation_is_email") << bad.body;

  // Counted just before the request, so that mail sent earlier can't satisfy the wait below.
  const size_t before = sink_.messages().size();
  HttpReply requested =
      HttpJson("POST", Auth("request-email-change"), {{"newEmail", kNewEmail}}, owner_.Auth());
  ASSERT_EQ(requested.status, 204) << requested.body;
  ASSERT_TRUE(
      testing::WaitFor([&] { return sink_.messages().size() > before; }, std::chrono::seconds(30)));
  const fakes::SmtpReceived mail = sink_.messages().back();
  EXPECT_EQ(mail.rcpt_to, std::vector<std::string>{kNewEmail});
  const std::string token = testing::MailLinkToken(mail.data, "/auth/confirm-email-change/");
  ASSERT_FALSE(token.empty()) << mail.data;

  // A wrong password is reported under its own field and doesn't use up the token, which the next
  // request sends again.
  HttpReply wrong = HttpJson("POST", Auth("confirm-email-change"),
                             {{"token", token}, {"password", "not-the-password"}});
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_TRUE(wrong.Json()["data"].contains("password")) << wrong.body;

  HttpReply confirmed =
      HttpJson("POST", Auth("confirm-email-change"), {{"token", token}, {"password", kPassword}});
  ASSERT_EQ(confirmed.status, 204) << confirmed.body;
  // This session was issued before the change, so its token no longer refreshes.
  EXPECT_EQ(Http("POST", Auth("auth-refresh"), owner_.Auth()).status, 401);
  // The password is still right; only the old address makes this sign-in fail.
  EXPECT_TRUE(SignIn(*server_, "users", kOwnerEmail, kPassword).token.empty());
  Session moved = SignIn(*server_, "users", kNewEmail, kPassword);
  ASSERT_FALSE(moved.token.empty()) << moved.record.dump();
  EXPECT_EQ(moved.record.value("email", ""), kNewEmail);
  EXPECT_TRUE(moved.record.value("verified", false));
  // The same body that was accepted above now fails, because a token confirms only one change.
  HttpReply again =
      HttpJson("POST", Auth("confirm-email-change"), {{"token", token}, {"password", kPassword}});
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(again.Json().value("message", ""), "Invalid or expired token.");
}

}  // namespace
}  // namespace tallowfen::e2e
