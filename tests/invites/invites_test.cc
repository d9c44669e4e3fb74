/*
 * Runs account invites through their life against a migrated app and a clock moved by hand: an
 * invite is issued, resolved by token and address, then accepted, revoked or left to expire. The
 * tests keep the plain token that Issue hands back, because the stored row holds only its hash.
 * Status reads the row straight from the store, so a change of state is checked in the database as
 * well as in the service's answer. The last test goes below the service, to the repository's own
 * lookups and saves.
 */
#include "invites/invites.h"

#include <gtest/gtest.h>

#include "app/migrated_app.h"
#include "framework/store/store.h"

namespace tallowfen::invites {
namespace {

using std::chrono::seconds;

class InvitesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed start makes every expiry a plain sum: with the default 60 s, an invite issued now
    // runs out at 1'800'000'060.
    clock_.Set(base::Time(seconds(1'800'000'000)));
    owner_ = t_.User("owner@example.com").Id();
    account_ = t_.Account("Home", owner_).Id();
    user_ = t_.User("guest@example.com");
  }

  IssuedInvite Issue(const std::string& email, base::Duration ttl = seconds(60)) {
    auto issued = service_.CreateInvite(base::Context::Background(), account_, email, owner_, ttl);
    EXPECT_TRUE(issued) << issued.error().Text();
    return *issued;
  }
  std::string Status(const std::string& id) {
    return t_.Get("account_invites", id).GetString("status");
  }

  // The declaration order matters: service_ takes the app and the clock, and user_ needs the
  // store, so t_ and clock_ must be built before them.
  testing::MigratedApp t_;
  base::FakeClock clock_;
  InviteService service_{t_.app(), clock_};
  std::string owner_, account_;
  // Starts as a blank record of the users collection; SetUp then assigns the guest, whose id must
  // later appear in accepted_user.
  framework::store::Record user_{*t_.store().FindCollection("users")};
};

TEST(HashInviteTokenTest, IsTheSha256OfTheTrimmedToken) {
  // The expected value is the well-known SHA-256 test vector for "abc" in lower-case hex, so the
  // algorithm and the encoding are checked against something outside this code.
  EXPECT_EQ(HashInviteToken("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashInviteToken(" \tabc\n"), HashInviteToken("abc"));
}

TEST_F(InvitesTest, CreatedInviteKeepsOnlyTheHashAndResolvesForTheInvitedAddress) {
  IssuedInvite issued = Issue("Guest@Example.com");
  ASSERT_FALSE(issued.token.empty());
  auto stored = t_.Get("account_invites", issued.invite.id);
  EXPECT_EQ(stored.GetString("token_hash"), HashInviteToken(issued.token));
  // Comparing with HashInviteToken alone would not notice a hash that carries the plain token
  // inside it, for example as a prefix.
  EXPECT_EQ(stored.GetString("token_hash").find(issued.token), std::string::npos);
  EXPECT_EQ(stored.GetString("status"), "pending");
  EXPECT_EQ(stored.GetString("created_by"), owner_);

  // Surrounding blanks and letter case do not matter.
  auto resolved = service_.ResolvePendingInvite("  " + issued.token + " ", " guest@EXAMPLE.com ");
  ASSERT_TRUE(resolved) << resolved.error().Text();
  EXPECT_EQ(resolved->account_id, account_);
  ASSERT_TRUE(resolved->record);
  EXPECT_EQ(resolved->record->Id(), issued.invite.id);
  auto by_hash =
      service_.ResolvePendingInviteByHash(HashInviteToken(issued.token), "guest@example.com");
  ASSERT_TRUE(by_hash);
  EXPECT_EQ(by_hash->account_id, account_);

  // Nothing to resolve: no account, no record, no error.
  for (auto [token, email] : {std::pair{std::string("  "), std::string("guest@example.com")},
                              std::pair{issued.token, std::string(" ")}}) {
    // A successful result can lack a record, so callers have to test record before they
    // dereference it.
    auto none = service_.ResolvePendingInvite(token, email);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->account_id.empty());
    EXPECT_FALSE(none->record);
  }
  auto unknown = service_.ResolvePendingInvite("not-a-token", "guest@example.com");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrUnknownInvite()));
  // The token is right and only the address is wrong, which gives a different error from an
  // unknown token. The failed try must not use up the invite, hence the status check below.
  auto other = service_.ResolvePendingInvite(issued.token, "someone@example.com");
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrEmailMismatch()));
  EXPECT_EQ(Status(issued.invite.id), "pending");
}

TEST_F(InvitesTest, ExpiryIsExactToTheSecond) {
  IssuedInvite issued = Issue("guest@example.com", seconds(60));
  clock_.Advance(seconds(60));  // the expiry time itself: still valid
  ASSERT_TRUE(service_.ResolvePendingInvite(issued.token, "guest@example.com"));

  // Issued at second 60 with 10 s to live, this invite runs out at second 70. It is still valid at
  // second 61 and well overdue at second 91, after the later step of 30 s.
  IssuedInvite mismatch = Issue("guest2@example.com", seconds(10));
  clock_.Advance(seconds(1));  // one second past the first invite's expiry
  auto expired = service_.ResolvePendingInvite(issued.token, "guest@example.com");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(base::Is(expired.error(), ErrInviteExpired()));
  EXPECT_EQ(expired.error().Text(), "this account invite has expired");
  // The failed resolve is what writes the expired status; time alone does not, as the second
  // invite shows below. The same call right afterwards finds no pending row and so answers unknown
  // instead of expired.
  EXPECT_EQ(Status(issued.invite.id), "expired");
  auto again = service_.ResolvePendingInvite(issued.token, "guest@example.com");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrUnknownInvite()));

  // An expired invite for another address reports the mismatch and stays pending.
  clock_.Advance(seconds(30));
  auto wrong = service_.ResolvePendingInvite(mismatch.token, "guest@example.com");
  ASSERT_FALSE(wrong);
  // At second 91 both the address and the expiry are wrong. The address is judged first, so the
  // row is left alone.
  EXPECT_TRUE(base::Is(wrong.error(), ErrEmailMismatch()));
  EXPECT_EQ(Status(mismatch.invite.id), "pending");
}

TEST_F(InvitesTest, AcceptedAndRevokedInvitesCannotBeUsedAgain) {
  IssuedInvite accepted = Issue("guest@example.com");
  auto resolved = service_.ResolvePendingInvite(accepted.token, "guest@example.com");
  ASSERT_TRUE(resolved);
  // Accepting takes the record that resolving returned, so the two calls belong in this order.
  ASSERT_TRUE(service_.MarkInviteAccepted(*resolved->record, user_));
  auto stored = t_.Get("account_invites", accepted.invite.id);
  EXPECT_EQ(stored.GetString("status"), "accepted");
  EXPECT_EQ(stored.GetString("accepted_user"), user_.Id());
  EXPECT_EQ(stored.GetDateTime("accepted_at"), clock_.Now());
  auto reuse = service_.ResolvePendingInvite(accepted.token, "guest@example.com");
  ASSERT_FALSE(reuse);
  EXPECT_TRUE(base::Is(reuse.error(), ErrUnknownInvite()));

  IssuedInvite revoked = Issue("guest@example.com");
  ASSERT_TRUE(service_.Revoke(base::Context::Background(), revoked.invite.id));
  EXPECT_EQ(Status(revoked.invite.id), "revoked");
  auto after = service_.ResolvePendingInvite(revoked.token, "guest@example.com");
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrUnknownInvite()));
  // Revoking is not idempotent: the second call is refused with an error instead of passing
  // quietly.
  auto twice = service_.Revoke(base::Context::Background(), revoked.invite.id);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(base::Is(twice.error(), ErrInvalidInvite()));
}

TEST_F(InvitesTest, RepositoryFindsPendingInvitesAndSavesEveryField) {
  const auto ctx = base::Context::Background();
  const AccountInviteRepository& repo = service_.Repository();
  IssuedInvite older = Issue("guest@example.com");
  // Sets the two invites a second apart, so that "newest" has one clear answer.
  clock_.Advance(seconds(1));
  IssuedInvite newer = Issue("guest@example.com");
  auto found = repo.FindFirstPendingByAccountAndEmail(ctx, account_, "guest@example.com");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  // Newest first by creation; the e-mail is compared exactly.
  EXPECT_EQ((*found)->id, newer.invite.id);
  // Letter case is levelled above this layer, as the first invite test shows, so code that calls
  // the repository directly must pass the address in its stored form.
  auto none = repo.FindFirstPendingByAccountAndEmail(ctx, account_, "GUEST@example.com");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  AccountInvite invite = *repo.GetByID(ctx, older.invite.id);
  invite.status = std::string(kStatusRevoked);
  invite.revoked_at = clock_.Now();
  // Five seconds away from revoked_at, so two swapped columns would show up in the comparison.
  invite.sent_at = clock_.Now() - seconds(5);
  ASSERT_TRUE(repo.Save(ctx, &invite));
  AccountInvite back = *repo.GetByID(ctx, older.invite.id);
  EXPECT_EQ(back.status, "revoked");
  EXPECT_EQ(back.revoked_at, clock_.Now());
  EXPECT_EQ(back.sent_at, clock_.Now() - seconds(5));
  // A time that was not set must come back as absent and not as some zero date.
  EXPECT_FALSE(back.accepted_at);
  // The hash still matches the row, but the saved status hides it. Finding nothing is a success
  // with an empty optional, not an error.
  auto by_hash = repo.FindFirstPendingByTokenHash(ctx, HashInviteToken(older.token));
  ASSERT_TRUE(by_hash);
  EXPECT_FALSE(by_hash->has_value());

  EXPECT_TRUE(base::Is(repo.Create(ctx, nullptr).error(), ErrInvalidInvite()));
  AccountInvite no_id;
  EXPECT_TRUE(base::Is(repo.Save(ctx, &no_id).error(), ErrInvalidInvite()));
  // The framework's validation applies: an invite needs its required fields.
  AccountInvite incomplete;
  incomplete.account = account_;
  EXPECT_FALSE(repo.Create(ctx, &incomplete));
}

}  // namespace
}  // namespace tallowfen::invites
