/*
 * Keeps the table of live streaming sessions, hands out places under the send caps and owns the
 * task group the streamed sends run on. A send reserves a slot, its session is registered under
 * its id, and a stop looks the session up, stops it and removes it. The table has its own
 * reader-writer lock, which is released before a session is stopped. Shutting down stops the
 * sessions first and then closes the task group.
 */
#include "agent/sessions.h"

#include <vector>

#include "agent/errors.h"
#include "agent/pending.h"
#include "log/log.h"

namespace tallowfen::agent {

// The limiter takes the limits in the order user, total, account; the defaults give {8, 256, 128}.
// The messages and log labels below are picked in another order: user, account, total.
StreamingSessionManager::StreamingSessionManager(StreamLimits limits,
                                                 std::shared_ptr<PendingToolStore> pending)
    : slots_({limits.per_user, limits.total, limits.per_account}), pending_(std::move(pending)) {}

base::Result<base::SlotLimiter::Slot> StreamingSessionManager::ReserveSend(
    const auth::CallerInfo& caller) {
  using Refusal = base::SlotLimiter::Refusal;
  // A caller without a user is counted under its account. The prefix keeps that count apart from a
  // user's: account "a1" becomes "account:a1", which doesn't collide with a user whose id is "a1".
  const std::string user_key =
      !caller.user_id.empty() ? caller.user_id : "account:" + caller.account_id;
  const std::string_view account_id = caller.account_id;
  Refusal why = Refusal::kNone;
  // On refusal the slot comes back not held and `why` names the limit that was hit, which selects
  // both the client's message and the logged label.
  base::SlotLimiter::Slot slot = slots_.TryAcquire(user_key, account_id, &why);
  if (slot.held()) return slot;
  const std::string_view text = base::SlotLimiter::Pick(
      why, kTooManyUserStreamsMessage, kTooManyAccountStreamsMessage, kTooManyStreamsMessage);
  log::Warn()
      .Str("user", user_key)
      .Str("account", account_id)
      .Int64("live_streams", static_cast<int64_t>(slots_.InUse()))
      .Str("limit", base::SlotLimiter::Pick(why, "per_user", "per_account", "total"))
      .Msg("Send refused: too many live sends");
  return base::Fail(
      errors::ErrLimitReached(std::string(kCodeStreamLimitReached), std::string(text)));
}

// Stop cannot fail; it stops the sessions and joins their tasks.
StreamingSessionManager::~StreamingSessionManager() { (void)Stop(base::Context::Background()); }

base::Status StreamingSessionManager::RegisterSession(
    std::shared_ptr<llm::LLMStreamingSession> session) {
  if (!session) return base::Fail(NewError(kCodeValidationFailed, "session is required"));
  if (session->id.empty())
    return base::Fail(NewError(kCodeValidationFailed, "session ID is required"));
  std::unique_lock lock(mu_);
  // Passes a copy of the pointer, so `session` is still usable below when the id is already taken.
  auto [it, inserted] = sessions_.try_emplace(session->id, session);
  if (!inserted) {
    log::Warn().Str("session_id", session->id).Msg("Session already registered, replacing");
    // The move comes after the log line, which still reads the id through `session`.
    it->second = std::move(session);
  }
  return base::Ok();
}

base::Result<std::shared_ptr<llm::LLMStreamingSession>> StreamingSessionManager::GetSession(
    std::string_view id) const {
  if (id.empty()) return base::Fail(NewError(kCodeValidationFailed, "session ID is required"));
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::Fail(ErrSessionNotFound(id));
  return it->second;
}

base::Status StreamingSessionManager::StopSession(std::string_view id) {
  std::shared_ptr<llm::LLMStreamingSession> session;
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return base::Fail(ErrSessionNotFound(id));
    // The copied pointer keeps the session alive after the lock is released, even if another
    // thread removes its entry.
    session = it->second;
  }
  session->Stop();
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    // The lock was free during the stop, so the id may have been removed or registered again by
    // now. Comparing pointers leaves a newer session under the same id in place.
    if (it != sessions_.end() && it->second == session) sessions_.erase(it);
  }
  log::Debug().Str("session_id", id).Msg("Stopped and removed streaming session");
  return base::Ok();
}

base::Status StreamingSessionManager::StopAllSessions(const base::Context&) {
  std::vector<std::shared_ptr<llm::LLMStreamingSession>> all;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  // Works on the copied pointers, so the table isn't locked while sessions stop.
  for (auto& s : all) s->Stop();
  {
    std::unique_lock lock(mu_);
    sessions_.clear();
  }
  log::Debug()
      .Int64("count", static_cast<int64_t>(all.size()))
      .Msg("Stopped all streaming sessions");
  return base::Ok();
}

size_t StreamingSessionManager::Count() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

base::Status StreamingSessionManager::Start(const base::Context&) {
  if (!pending_) return base::Ok();
  // A failed expiry is only logged, so it doesn't keep the process from starting.
  if (auto expired = pending_->ExpireAbandoned(); !expired)
    log::Error().Err(expired.error()).Msg("Failed to expire pending tool calls of an earlier run");
  return base::Ok();
}

// Runs from the destructor as well, so it can run a second time after an explicit stop. Closing
// the group waits for the running sends, which still use this object's members.
base::Status StreamingSessionManager::Stop(const base::Context& ctx) {
  (void)StopAllSessions(ctx);  // cannot fail
  tasks_.Close();
  return base::Ok();
}

}  // namespace tallowfen::agent
