// Sign-up, e-mail confirmation and invites on the real binary: the installation keeps one
// account, invited people join it once they confirm their address, and OAuth2 sign-in is
// refused. Verification mail goes to an SMTP sink named in the server's configuration.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "e2e/owner_fixture.h"
#include "fakes/smtp_sink.h"
#include "framework/security/crypto.h"
#include "testing/accounts.h"
#include "testing/wait.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;

constexpr char kPassword[] = "password123";

class AccountsTest : public OwnerServerTest {
 protected:
  void SetUp() override {
    OwnerServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_GT(sink_.port(), 0);
    ServerOptions o;
    o.config.extra_yaml = SmtpYaml(sink_.port()) + R"(features:
  auto_send_verification_email: true
)";
    ASSERT_NO_FATAL_FAILURE(StartWithOwner(std::move(o)));
    account_ = owner_.record.value("account", "");
    ASSERT_FALSE(account_.empty());
    // The initialisation made the same person the administrator, who hands out invites
    // (account_invites is closed to everyone else).
    admin_ = SignIn(*server_, "_superusers", kOwnerEmail, kPassword);
    ASSERT_FALSE(admin_.token.empty()) << admin_.record.dump();
  }

  json AdminGet(std::string_view collection, std::string_view id) const {
    HttpReply r = Http("GET", Records(collection, id), admin_.Auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json();
  }

  // Signs up through the record API and waits for the verification mail; returns the reply
  // and the token of the mail's confirmation link.
  struct SignUpResult {
    HttpReply reply;
    std::string token;
  };
  SignUpResult SignUp(const std::string& email, json extra = json::object()) {
    size_t before = sink_.messages().size();
    SignUpResult result{
        HttpJson("POST", Records("users"), testing::SignUpBody(email, kPassword, extra)), ""};
    if (result.reply.status != 200) return result;
    EXPECT_TRUE(testing::WaitFor([&] { return sink_.messages().size() > before; },
                                 std::chrono::seconds(15)))
        << "no verification mail for " << email;
    std::vector<fakes::SmtpReceived> mails = sink_.messages();
    if (mails.size() <= before) return result;
    EXPECT_EQ(mails.back().rcpt_to, std::vector<std::string>{email});
    result.token = testing::MailLinkToken(mails.back().data);
    EXPECT_FALSE(result.token.empty()) << mails.back().data;
    return result;
  }
  HttpReply Confirm(const std::string& token) {
    return HttpJson("POST", server_->Url("/api/collections/users/confirm-verification"),
                    {{"token", token}});
  }

  fakes::SmtpSink sink_;
  Session admin_;
  std::string account_;
};

TEST_F(AccountsTest, OneAccountPerInstallationAndInvitesJoinIt) {
  // Nobody picks an account at sign-up.
  HttpReply chosen = HttpJson("POST", Records("users"),
                              {{"email", "mallory@example.com"},
                               {"password", kPassword},
                               {"passwordConfirm", kPassword},
                               {"account", account_}});
  EXPECT_EQ(chosen.status, 400) << chosen.body;

  // Without an invite: the sign-up is stored, its confirmation is refused, and no account
  // comes of it.
  SignUpResult eve = SignUp("eve@example.com");
  ASSERT_EQ(eve.reply.status, 200) << eve.reply.body;
  ASSERT_FALSE(eve.token.empty());
  HttpReply refused = Confirm(eve.token);
  EXPECT_EQ(refused.status, 400) << refused.body;
  json eve_record = AdminGet("users", eve.reply.Json().value("id", ""));
  EXPECT_FALSE(eve_record.value("verified", true));
  EXPECT_EQ(eve_record.value("account", "?"), "");
  HttpReply accounts = Http("GET", Records("accounts"), admin_.Auth());
  EXPECT_EQ(accounts.Json().value("totalItems", -1), 1) << accounts.body;
  HttpReply users = Http("GET", Records("users"), admin_.Auth());
  EXPECT_EQ(users.Json().value("totalItems", -1), 2) << "ada and eve only: " << users.body;

  // An invite from the administrator; the sign-up carries the raw token, which never comes
  // back in a reply.
  const std::string token = "e2e-invite-token-0001";
  HttpReply invite = HttpJson("POST", Records("account_invites"),
                              {{"account", account_},
                               {"invited_email", "Bob@Example.com"},
                               {"token_hash", framework::security::Sha256Hex(token)},
                               {"status", "pending"},
                               {"expires", "2099-01-01 00:00:00.000Z"},
                               {"created_by", owner_.Id()}},
                              admin_.Auth());
  ASSERT_EQ(invite.status, 200) << invite.body;
  std::string invite_id = invite.Json().value("id", "");
  // The account's owner cannot make invites through the record API.
  HttpReply by_owner = HttpJson("POST", Records("account_invites"),
                                {{"account", account_},
                                 {"invited_email", "x@example.com"},
                                 {"token_hash", framework::security::Sha256Hex("other")},
                                 {"status", "pending"},
                                 {"expires", "2099-01-01 00:00:00.000Z"},
                                 {"created_by", owner_.Id()}},
                                owner_.Auth());
  EXPECT_EQ(by_owner.status, 403) << by_owner.body;

  SignUpResult bob = SignUp("bob@example.com", {{"pending_account_invite", " " + token + " "}});
  ASSERT_EQ(bob.reply.status, 200) << bob.reply.body;
  EXPECT_FALSE(bob.reply.Json().contains("pending_account_invite")) << bob.reply.body;
  EXPECT_EQ(bob.reply.Json().value("account", "?"), "");
  HttpReply confirmed = Confirm(bob.token);
  ASSERT_EQ(confirmed.status, 204) << confirmed.body;

  Session member = SignIn(*server_, "users", "bob@example.com", kPassword);
  ASSERT_FALSE(member.token.empty()) << member.record.dump();
  EXPECT_TRUE(member.record.value("verified", false));
  EXPECT_EQ(member.record.value("account", ""), account_);
  // As a member the account is visible to them.
  HttpReply shared = Http("GET", Records("accounts", account_), member.Auth());
  EXPECT_EQ(shared.status, 200) << shared.body;
  json accepted = AdminGet("account_invites", invite_id);
  EXPECT_EQ(accepted.value("status", ""), "accepted");
  EXPECT_EQ(accepted.value("accepted_user", ""), member.Id());
  EXPECT_FALSE(accepted.value("accepted_at", "").empty());
  // Still the one account.
  accounts = Http("GET", Records("accounts"), admin_.Auth());
  EXPECT_EQ(accounts.Json().value("totalItems", -1), 1) << accounts.body;
}

TEST_F(AccountsTest, OAuth2SignInIsRefused) {
  HttpReply users_before = Http("GET", Records("users"), admin_.Auth());
  for (const char* provider : {"google", "github", "no-such-provider"}) {
    HttpReply r =
        HttpJson("POST", server_->Url("/api/collections/users/auth-with-oauth2"),
                 {{"provider", provider}, {"code", "abc"}, {"redirectURL", "http://127.0.0.1/cb"}});
    EXPECT_EQ(r.status, 400) << provider << ": " << r.body;
    EXPECT_EQ(r.Json().value("message", ""), "OAuth sign-in is not available.") << r.body;
  }
  HttpReply users_after = Http("GET", Records("users"), admin_.Auth());
  EXPECT_EQ(users_after.Json().value("totalItems", -1),
            users_before.Json().value("totalItems", -2));
}

}  // namespace
}  // namespace tallowfen::e2e
