// The live streaming sessions of the process, by session id, so that a user or shut-down can stop
// them, the task group that runs every streamed send, and the cap on sends per user, per account
// and in all (a streamed send holds a task of its own while it runs, a synchronous one its
// request's thread). Safe for concurrent use: the table is
// guarded by a reader-writer lock, and sessions are stopped outside it.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/lifecycle.h"
#include "base/slots.h"
#include "base/task.h"
#include "llm/session.h"

namespace tallowfen::agent {

class PendingToolStore;

// Live sends at once, streamed and synchronous together, per user, per account and in all (0: no
// limit).
struct StreamLimits {
  size_t per_user = 8;
  size_t total = 256;
  size_t per_account = 128;
};

// What a client is told beyond the limits (429).
inline constexpr std::string_view kTooManyUserStreamsMessage =
    "You have too many replies streaming at once; wait for one to finish or stop it, then try "
    "again.";
inline constexpr std::string_view kTooManyAccountStreamsMessage =
    "Your account has too many replies streaming at once; wait for one to finish or stop it, then "
    "try again.";
inline constexpr std::string_view kTooManyStreamsMessage =
    "The server is streaming too many replies right now; try again in a moment.";

class StreamingSessionManager final : public base::ServiceLifecycleManager {
 public:
  // `pending`, when given, is the store whose calls left waiting by an earlier run Start expires.
  explicit StreamingSessionManager(StreamLimits limits = {},
                                   std::shared_ptr<PendingToolStore> pending = nullptr);
  ~StreamingSessionManager() override;

  // A place for one more send of the caller (counted for its user, or for its account when no
  // user acts, and within its account's share), held by a streamed send until its task ends and
  // by a synchronous one until it answers; "stream_limit_reached" with one of the messages above
  // beyond the limits.
  base::Result<base::SlotLimiter::Slot> ReserveSend(const auth::CallerInfo& caller);
  size_t ReservedStreams() const { return slots_.InUse(); }

  base::Status RegisterSession(std::shared_ptr<llm::LLMStreamingSession> session);
  base::Result<std::shared_ptr<llm::LLMStreamingSession>> GetSession(std::string_view id) const;
  // Stops the session and removes it; "session_not_found" for an id not in the table.
  base::Status StopSession(std::string_view id);
  base::Status StopAllSessions(const base::Context& ctx);
  size_t Count() const;

  // The group every streamed send runs on; closed (cancelled and joined) by Stop.
  base::TaskGroup& Tasks() { return tasks_; }

  // Expires the pending tool calls of sends that ended with an earlier run of the process (no
  // session of this run exists yet); a failure is logged, and start-up goes on.
  base::Status Start(const base::Context& ctx) override;
  // Stops every session, cancels the running sends and waits for them.
  base::Status Stop(const base::Context& ctx) override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<llm::LLMStreamingSession>, std::less<>> sessions_;
  base::TaskGroup tasks_;
  base::SlotLimiter slots_;
  std::shared_ptr<PendingToolStore> pending_;
};

}  // namespace tallowfen::agent
