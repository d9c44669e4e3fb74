// The caps on live sends: which limit refuses a send, with which answer, and that the places come
// back.
#include "agent/sessions.h"

#include <gtest/gtest.h>

#include <vector>

#include "agent/errors.h"
#include "errors/app_error.h"

namespace tallowfen::agent {
namespace {

auth::CallerInfo SendCaller(std::string user, std::string account) {
  auth::CallerInfo c;
  c.user_id = std::move(user);
  c.account_id = std::move(account);
  return c;
}

TEST(SendCapsTest, EachLimitRefusesWithItsOwnAnswer) {
  // One place per user, two per account, three in all.
  StreamingSessionManager sessions(StreamLimits{.per_user = 1, .total = 3, .per_account = 2});
  const struct {
    auth::CallerInfo caller;
    std::string_view refusal;  // empty: a place is given
  } sends[] = {
      {SendCaller("a1", "A"), ""},
      {SendCaller("a1", "A"), kTooManyUserStreamsMessage},
      {SendCaller("a2", "A"), ""},
      {SendCaller("a3", "A"), kTooManyAccountStreamsMessage},
      {SendCaller("", "A"), kTooManyAccountStreamsMessage},  // server code of the account
      {SendCaller("", "B"), ""},
      {SendCaller("b1", "B"), kTooManyStreamsMessage},
  };
  std::vector<base::SlotLimiter::Slot> held;
  for (const auto& s : sends) {
    SCOPED_TRACE(s.caller.user_id + "@" + s.caller.account_id);
    auto slot = sessions.ReserveSend(s.caller);
    if (s.refusal.empty()) {
      ASSERT_TRUE(slot) << slot.error().Text();
      held.push_back(std::move(*slot));
      continue;
    }
    ASSERT_FALSE(slot);
    const errors::AppError* app = errors::As(slot.error());
    ASSERT_NE(app, nullptr) << slot.error().Text();
    EXPECT_EQ(app->code, kCodeStreamLimitReached);
    EXPECT_EQ(app->message, s.refusal);
  }
  EXPECT_EQ(sessions.ReservedStreams(), 3u);
  // A place given back is taken again by the account that gave it.
  held[1].Release();
  EXPECT_TRUE(sessions.ReserveSend(SendCaller("a3", "A")));
  held.clear();
  EXPECT_EQ(sessions.ReservedStreams(), 0u);
}

}  // namespace
}  // namespace tallowfen::agent
