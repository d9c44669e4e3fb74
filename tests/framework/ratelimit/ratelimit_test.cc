/*
 * Tests rate limiting from the single token bucket up to the limiter that picks a rule for each
 * request. A Rule is validated on its way into SetRules; Check then finds the most specific rule
 * for a request and takes a token from a bucket kept per client and rule. Time comes from a
 * FakeClock that moves only through Advance, so refills can be computed exactly. The order of hits
 * and advances within a test matters, since each check builds on the tokens left by the earlier
 * ones.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "framework/ratelimit/bucket.h"
#include "framework/ratelimit/limiter.h"

namespace tallowfen::framework::ratelimit {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucketTest, StartsFullRefusesAfterTheBurstAndRefills) {
  base::FakeClock clock;
  TokenBucket bucket(2.0, 3, clock);  // 2 tokens per second, burst 3
  EXPECT_EQ(bucket.RetryAfter(), base::Duration::zero());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Allow()) << i;
  EXPECT_FALSE(bucket.Allow());
  EXPECT_FALSE(bucket.Allow());  // a refusal takes nothing
  // At 2 tokens per second an empty bucket needs 500 ms for the next one. The margin of 1 ms on
  // either side allows for rounding.
  EXPECT_GT(bucket.RetryAfter(), 499ms);
  EXPECT_LE(bucket.RetryAfter(), 501ms);

  // 499 ms bring 0.998 of a token, which is not enough. The refused call must leave that fraction
  // in place, or the single millisecond after it could not complete the token.
  clock.Advance(499ms);
  EXPECT_FALSE(bucket.Allow());
  clock.Advance(1ms);
  EXPECT_TRUE(bucket.Allow());
  EXPECT_FALSE(bucket.Allow());

  // A long pause refills up to the burst only.
  clock.Advance(1h);
  // An hour at 2 tokens per second would bring 7200, but the bucket holds no more than 3.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Allow()) << i;
  EXPECT_FALSE(bucket.Allow());
}

TEST(TokenBucketTest, WaitBlocksUntilATokenOrTheContextEnds) {
  base::FakeClock clock;
  TokenBucket bucket(1.0, 1, clock);
  ASSERT_TRUE(bucket.Wait(base::Context::Background()));  // the first token is there

  std::atomic<bool> got{false};
  base::TaskGroup tasks;
  tasks.Go("waiter", [&](const base::Context& ctx) { got = bucket.Wait(ctx).has_value(); });
  // Waits until the task really sleeps on the clock. If time moved earlier, the token could
  // already be there when Wait is called, and the blocking path would go untested.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_FALSE(got);
  // One second brings exactly one token, which the waiter takes. The bucket is therefore empty
  // again for the cancelled wait below.
  clock.Advance(1s);
  tasks.Wait();
  EXPECT_TRUE(got);

  // Empty bucket: a cancelled context ends the wait with its error.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The optional tells a task that never stored anything from one that stored a status, which is
  // why has_value is checked on two levels below.
  std::optional<base::Status> result;
  // The init capture gives the task its own copy of ctx. The context passed in by the group is
  // ignored, and the clock stands still, so only cancel() can end this wait.
  tasks.Go("cancelled", [&, c = ctx](const base::Context&) { result = bucket.Wait(c); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  cancel();
  tasks.Wait();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(base::Is(result->error(), base::ErrCanceled()));

  // A bucket that never refills waits for the context alone.
  TokenBucket never(0.0, 0, clock);
  EXPECT_FALSE(never.Allow());
  // This timeout is not tied to the fake clock, which nobody advances here, so it still expires
  // and ends a wait that no refill could end.
  auto [short_ctx, cancel_short] = base::WithTimeout(base::Context::Background(), 1ms);
  auto st = never.Wait(short_ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded()));
}

TEST(TokenBucketTest, ConcurrentCallersNeverGetMoreThanTheBurst) {
  base::FakeClock clock;
  TokenBucket bucket(1.0, 50, clock);
  std::atomic<int> allowed{0};
  {
    // Eight tasks make 800 calls for 50 tokens while the clock stands still. The block ends the
    // life of the group, and the count after it relies on all tasks being done by then.
    base::TaskGroup tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.Go("caller", [&](const base::Context&) {
        for (int i = 0; i < 100; ++i) allowed += bucket.Allow() ? 1 : 0;
      });
    }
  }
  EXPECT_EQ(allowed, 50);
}

TEST(RuleTest, Validation) {
  // Each row pairs a rule with its expected error, or with nullptr if it is valid. A label is a
  // path starting with '/', such a path after an upper-case method, or a name and a tag joined by
  // a colon. "*" may replace the name but not the tag.
  const std::pair<Rule, const char*> kCases[] = {
      {{"/api/collections/users/auth-with-password", 2, 3s, ""}, nullptr},
      {{"POST /api/collections/users/records", 5, 60s, "@guest"}, nullptr},
      {{"/api/", 300, 10s, "@auth"}, nullptr},
      {{"*:auth", 10, 3s, ""}, nullptr},
      {{"users:auth", 10, 3s, ""}, nullptr},
      {{"", 1, 1s, ""}, "invalid rate limit label \"\""},
      {{"api/x", 1, 1s, ""}, "invalid rate limit label \"api/x\""},
      {{"post /x", 1, 1s, ""}, "invalid rate limit label \"post /x\""},
      {{"users:", 1, 1s, ""}, "invalid rate limit label \"users:\""},
      {{"users:*", 1, 1s, ""}, "invalid rate limit label \"users:*\""},
      {{"/x", 1, 1s, "@admin"},
       "invalid rate limit audience \"@admin\" (expected \"\", \"@guest\" or \"@auth\")"},
      {{"/x", 0, 1s, ""}, "rate limit \"/x\": max requests must be at least 1"},
      {{"/x", 1, 0s, ""}, "rate limit \"/x\": duration must be at least 1 second"},
  };
  for (const auto& [rule, error] : kCases) {
    auto st = rule.Validate();
    if (error == nullptr) {
      EXPECT_TRUE(st.has_value()) << rule.label << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value()) << rule.label;
      EXPECT_EQ(st.error().Text(), error);
    }
  }
  Limiter limiter;
  ASSERT_TRUE(limiter.SetRules({{"/a", 1, 1s, ""}}));
  // "/b" is valid, but the bad label next to it makes the whole call fail. The rules are replaced
  // together or not at all, so "/a" is still in force.
  EXPECT_FALSE(limiter.SetRules({{"/b", 1, 1s, ""}, {"bad", 1, 1s, ""}}).has_value());
  ASSERT_EQ(limiter.Rules().size(), 1u);
  EXPECT_EQ(limiter.Rules()[0].label, "/a");
}

class LimiterTest : public ::testing::Test {
 protected:
  // Sends one request through the limiter, by default as a guest without tags. An allowed hit on a
  // limited path uses up a token, so the calls in a test are not independent.
  Decision Hit(std::string_view client, std::string_view method, std::string_view path,
               std::vector<std::string> tags = {}, bool auth = false) {
    return limiter_.Check(Request{client, method, path, std::move(tags), auth});
  }
  // Must stay above limiter_: members are initialised in the order of declaration, and limiter_ is
  // constructed with this clock.
  base::FakeClock clock_;
  Limiter limiter_{clock_};
};

TEST_F(LimiterTest, RefusesAfterTheLimitAndRecoversAfterTheWindow) {
  ASSERT_TRUE(limiter_.SetRules({{"/api/collections/users/auth-with-password", 2, 10s, ""}}));
  const std::string_view kLogin = "/api/collections/users/auth-with-password";
  EXPECT_TRUE(Hit("10.0.0.1", "POST", kLogin).allowed);
  EXPECT_TRUE(Hit("10.0.0.1", "POST", kLogin).allowed);
  Decision refused = Hit("10.0.0.1", "POST", kLogin);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.label, kLogin);
  EXPECT_EQ(refused.retry_after, 5s);  // one request per 5 s comes back
  // Another client has its own bucket; other paths are not limited.
  EXPECT_TRUE(Hit("10.0.0.2", "POST", kLogin).allowed);
  Decision free = Hit("10.0.0.1", "GET", "/api/health");
  EXPECT_TRUE(free.allowed);
  EXPECT_EQ(free.label, "");

  clock_.Advance(4s);
  // The refused hits cost nothing: 4 of the 5 seconds for the next token have passed, so 1 s is
  // left.
  EXPECT_EQ(Hit("10.0.0.1", "POST", kLogin).retry_after, 1s);
  clock_.Advance(1s);
  EXPECT_TRUE(Hit("10.0.0.1", "POST", kLogin).allowed);
  EXPECT_FALSE(Hit("10.0.0.1", "POST", kLogin).allowed);
  // After a whole window the full allowance is back.
  clock_.Advance(10s);
  EXPECT_TRUE(Hit("10.0.0.1", "POST", kLogin).allowed);
  EXPECT_TRUE(Hit("10.0.0.1", "POST", kLogin).allowed);
  EXPECT_FALSE(Hit("10.0.0.1", "POST", kLogin).allowed);
}

TEST_F(LimiterTest, PicksTheMostSpecificRule) {
  // The broad rules stand first, so taking the first match would give "/api/" nearly everywhere. A
  // longer path beats a shorter one, a method beats none on the same path, and a matching tag
  // beats the path rules, with "users:auth" ahead of "*:auth".
  ASSERT_TRUE(limiter_.SetRules({
      {"/api/", 100, 60s, ""},
      {"/api/collections/", 50, 60s, ""},
      {"POST /api/collections/", 40, 60s, ""},
      {"/api/collections/notes/records", 30, 60s, ""},
      {"POST /api/collections/notes/records", 20, 60s, ""},
      {"*:auth", 10, 60s, ""},
      {"users:auth", 5, 60s, ""},
      {"/api/files/", 7, 60s, "@guest"},
      {"/api/files/", 70, 60s, ""},
  }));
  struct Case {
    std::string_view method;
    std::string_view path;
    std::vector<std::string> tags;
    bool auth;
    std::string_view label;
  };
  const Case kCases[] = {
      {"GET", "/api/health", {}, false, "/api/"},
      {"GET", "/api/collections/tasks/records", {}, false, "/api/collections/"},
      {"POST", "/api/collections/tasks/records", {}, false, "POST /api/collections/"},
      {"GET", "/api/collections/notes/records", {}, false, "/api/collections/notes/records"},
      {"POST", "/api/collections/notes/records", {}, false, "POST /api/collections/notes/records"},
      {"POST", "/api/collections/users/auth-with-password", {"users:auth"}, false, "users:auth"},
      {"POST",
       "/api/collections/_superusers/auth-with-password",
       {"_superusers:auth"},
       false,
       "*:auth"},
      {"GET", "/api/files/a/b/c.png", {}, false, "/api/files/"},
      {"GET", "/apix", {}, false, ""},
  };
  for (const Case& c : kCases) {
    // The label alone cannot tell the two "/api/files/" rules apart, so they are told apart by
    // counting below. That part uses client "g", because "c" has already spent one guest hit here.
    EXPECT_EQ(Hit("c", c.method, c.path, c.tags, c.auth).label, c.label) << c.path;
  }
  // The guest rule and the general rule of "/api/files/" count separately: a guest meets the
  // limit of 7, a signed-in client that of 70.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(Hit("g", "GET", "/api/files/x").allowed);
  EXPECT_FALSE(Hit("g", "GET", "/api/files/x").allowed);
  // Eight hits pass for the same client once it is signed in, one more than the guest limit, so
  // they are drawn from the other rule's bucket.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(Hit("g", "GET", "/api/files/x", {}, true).allowed);
}

TEST_F(LimiterTest, PrunesBucketsThatRefilled) {
  ASSERT_TRUE(limiter_.SetRules({{"/api/", 2, 10s, ""}}));
  // Long enough that no check prunes by itself, which leaves the explicit Prune as the only cause
  // of the drop in the count.
  limiter_.SetPruneInterval(1h);
  EXPECT_TRUE(Hit("a", "GET", "/api/x").allowed);
  EXPECT_TRUE(Hit("b", "GET", "/api/x").allowed);
  EXPECT_TRUE(Hit("b", "GET", "/api/x").allowed);
  EXPECT_EQ(limiter_.BucketCount(), 2u);
  // Tokens return every 5 s. "a" used one and is back at 2, while "b" used both and has 1. A full
  // bucket behaves like a new one, so dropping it loses nothing.
  clock_.Advance(5s);  // "a" is full again, "b" is not
  limiter_.Prune();
  EXPECT_EQ(limiter_.BucketCount(), 1u);
  // The surviving bucket keeps its state.
  EXPECT_TRUE(Hit("b", "GET", "/api/x").allowed);
  // "b" had one token left. Had its bucket been dropped and made anew, this second hit would pass.
  EXPECT_FALSE(Hit("b", "GET", "/api/x").allowed);

  // Pruning also happens during checks once the interval has passed.
  limiter_.SetPruneInterval(1min);
  clock_.Advance(2min);
  EXPECT_TRUE(Hit("c", "GET", "/api/x").allowed);
  // Two minutes refill "b", and the hit by "c" comes after the interval, so it drops that bucket.
  // The bucket of "c" has just lost a token and stays.
  EXPECT_EQ(limiter_.BucketCount(), 1u);  // only "c"
}

}  // namespace
}  // namespace tallowfen::framework::ratelimit
