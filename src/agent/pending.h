// Tool calls that wait for the user's decision (agent_pending_tool_calls). Every state change is
// a compare-and-set from "pending" inside one write transaction, so a decision and the waiting
// send's expiry never overwrite each other, and a decision on a call that is no longer pending
// is refused. Stateless over the record store; safe for concurrent use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "agent/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/store/source.h"
#include "llm/types.h"

namespace tallowfen::agent {

inline constexpr std::string_view kPendingStatePending = "pending";
inline constexpr std::string_view kPendingStateApproved = "approved";
inline constexpr std::string_view kPendingStateRejected = "rejected";
inline constexpr std::string_view kPendingStateExpired = "expired";

// "validation_failed" "not allowed to modify this pending tool call" (compare with base::Is).
const base::Error& ErrPendingToolNotAllowed();

struct PendingToolOptions {
  base::Duration wait_timeout = std::chrono::minutes(30);
  base::Duration poll_interval = std::chrono::milliseconds(300);
  base::Duration record_lifetime = std::chrono::minutes(30);  // expires_at, informative
};

class PendingToolStore {
 public:
  // `clock` (default: the real clock) dates the records and times the wait for a decision.
  explicit PendingToolStore(framework::store::StoreSource store, PendingToolOptions options = {},
                            const base::Clock* clock = nullptr)
      : store_(std::move(store)), options_(options), clock_(clock ? *clock : base::Clock::Real()) {}

  // The new record's id ("validation_failed" "pending tool: missing dependencies" without a
  // store, caller or call).
  base::Result<std::string> CreatePending(const base::Context& ctx, const CallerInfo* caller,
                                          std::string_view chat_id, std::string_view message_id,
                                          std::string_view session_id, std::string_view request_id,
                                          const llm::ToolCall* call);
  // True once approved; "tool_call_rejected_by_user", "tool_approval_expired",
  // "tool_approval_timed_out", the context's error or a read failure otherwise. However the wait
  // ends without approval, a record still pending becomes "expired".
  base::Result<bool> WaitForApproval(const base::Context& ctx, std::string_view pending_id);
  base::Status Approve(const base::Context& ctx, std::string_view pending_id,
                       const CallerInfo* caller);
  base::Status Reject(const base::Context& ctx, std::string_view pending_id,
                      const CallerInfo* caller);
  // Moves a record from "pending" to `state` for the owner of its chat (or server code of its
  // account); ErrPendingToolNotAllowed() for anyone else, checked before the state.
  base::Status Transition(std::string_view pending_id, const CallerInfo* caller,
                          std::string_view state);
  // "pending" -> "expired"; true when this call changed it.
  base::Result<bool> ExpireIfPending(std::string_view pending_id);
  // Every call still "pending" becomes "expired": for the start of the process, when no send
  // that waited for a decision (streamed or not) is left to run it. The number expired.
  base::Result<int64_t> ExpireAbandoned();

 private:
  framework::store::StoreSource store_;
  PendingToolOptions options_;
  const base::Clock& clock_;
};

}  // namespace tallowfen::agent
