/*
 * Keeps tool calls that wait for a user's decision as records in "agent_pending_tool_calls" and
 * moves them between states. CreatePending writes a record and returns its id, WaitForApproval
 * polls that record, and Approve or Reject, called from elsewhere, changes the state the poll
 * reads. The record is the only link between the two sides. Approve, Reject and the expiry methods
 * change only records that are still pending, so the first decision or expiry stands.
 */
#include "agent/pending.h"

#include "agent/errors.h"
#include "framework/store/store.h"
#include "log/log.h"

namespace tallowfen::agent {

namespace store = framework::store;

namespace {

// Shares its code with ErrPendingToolNotAllowed, so only the text tells the two apart.
const base::Error& ErrNoLongerPending() {
  static const base::Error e =
      NewError(kCodeValidationFailed, "pending tool call is no longer pending");
  return e;
}

// Whether `caller` decides on `pending`: server code of the record's account, or the user who
// owns its chat (a chat is its owner's, so is what waits in it).
bool MayDecide(store::Store& tx, const store::Record& pending, const CallerInfo& caller) {
  // Two empty account ids would compare equal, so an empty one is refused explicitly.
  if (pending.GetString("account") != caller.account_id || caller.account_id.empty()) return false;
  if (caller.system) return true;
  if (caller.user_id.empty()) return false;
  // Ownership is read from the chat, not from the record's own "user" field; if the chat is gone,
  // no user can decide.
  auto chat = tx.FindRecordById("agent_chats", pending.GetString("chat_id"));
  if (!chat) return false;
  return chat->GetString("account") == caller.account_id &&
         chat->GetString("user") == caller.user_id;
}

}  // namespace

const base::Error& ErrPendingToolNotAllowed() {
  static const base::Error e =
      NewError(kCodeValidationFailed, "not allowed to modify this pending tool call");
  return e;
}

// Returns the new record's id, which WaitForApproval, Approve and Reject take.
base::Result<std::string> PendingToolStore::CreatePending(
    const base::Context&, const CallerInfo* caller, std::string_view chat_id,
    std::string_view message_id, std::string_view session_id, std::string_view request_id,
    const llm::ToolCall* call) {
  store::Store* s = store_ ? store_() : nullptr;
  if (s == nullptr || caller == nullptr || call == nullptr)
    return base::Fail(NewError(kCodeValidationFailed, "pending tool: missing dependencies"));
  auto collection = s->FindCollection("agent_pending_tool_calls");
  if (!collection) return base::Fail(collection.error());
  store::Record r(*collection);
  r.Set("account", caller->account_id);
  // Optional ids are left unset when empty, so the record holds no blank values for them.
  if (!caller->user_id.empty()) r.Set("user", caller->user_id);
  r.Set("chat_id", std::string(chat_id));
  if (!message_id.empty()) r.Set("message_id", std::string(message_id));
  r.Set("tool_use_id", call->id);
  r.Set("tool_name", call->tool);
  // A call without arguments is stored as an empty object, never as JSON null.
  r.Set("arguments", call->arguments.is_null() ? nlohmann::json::object() : call->arguments);
  if (!session_id.empty()) r.Set("session_id", std::string(session_id));
  if (!request_id.empty()) r.Set("request_id", std::string(request_id));
  r.Set("state", std::string(kPendingStatePending));
  // WaitForApproval does not read this field; it counts its own deadline from wait_timeout.
  r.SetDateTime("expires_at", clock_.Now() + options_.record_lifetime);
  if (auto st = s->Save(r); !st) return base::Fail(st.error());
  return r.Id();
}

// True only if this call made the change, false if the record had already left the pending state.
// Checking and saving in one transaction keeps an expiry from overwriting a decision. A missing
// record is an error.
base::Result<bool> PendingToolStore::ExpireIfPending(std::string_view pending_id) {
  store::Store* s = store_ ? store_() : nullptr;
  if (s == nullptr) return base::Fail("record store is not open");
  bool changed = false;
  auto st = s->RunInTransaction([&](store::Store& tx) -> base::Status {
    auto r = tx.FindRecordById("agent_pending_tool_calls", pending_id);
    if (!r) return base::Fail(r.error());
    if (r->GetString("state") != kPendingStatePending) return base::Ok();
    r->Set("state", std::string(kPendingStateExpired));
    if (auto saved = tx.Save(*r); !saved) return saved;
    changed = true;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return changed;
}

// Selects by state alone, whatever a record's age, so running it while a send is waiting would
// expire that send's call too.
base::Result<int64_t> PendingToolStore::ExpireAbandoned() {
  store::Store* s = store_ ? store_() : nullptr;
  if (s == nullptr) return base::Fail("record store is not open");
  int64_t expired = 0;
  // In batches, each its own short transaction on the single writer.
  constexpr int64_t kBatch = 200;
  while (true) {
    int64_t in_batch = 0;
    auto st = s->RunInTransaction([&](store::Store& tx) -> base::Status {
      // The offset stays 0 because saved rows no longer match the filter. With 450 pending records
      // the batches are 200, 200 and 50, and the short one ends the loop; with 400, a third, empty
      // batch does.
      auto rows = tx.FindRecordsByFilter("agent_pending_tool_calls", "state = {:state}", "", kBatch,
                                         0, {{"state", std::string(kPendingStatePending)}});
      if (!rows) return base::Fail(rows.error());
      for (store::Record& r : *rows) {
        r.Set("state", std::string(kPendingStateExpired));
        if (auto saved = tx.Save(r); !saved) return saved;
        ++in_batch;
      }
      return base::Ok();
    });
    // Batches already committed stay expired, though their count is not returned.
    if (!st) return base::Fail(st.error());
    expired += in_batch;
    if (in_batch < kBatch) break;
  }
  if (expired > 0)
    log::Info()
        .Int64("count", expired)
        .Msg("Expired pending tool calls whose send ended with an earlier run");
  return expired;
}

// Blocks the calling thread until a decision, the deadline or the end of the context. The value is
// true whenever there is one; a rejection, expiry or time-out comes back as an error with its own
// code.
base::Result<bool> PendingToolStore::WaitForApproval(const base::Context& ctx,
                                                     std::string_view pending_id) {
  const base::Time deadline = clock_.Now() + options_.wait_timeout;
  // However the wait ends without a decision, the record stops being pending (best effort: the
  // waiting context may be gone, the store is written without it).
  auto expire = [&] {
    if (auto r = ExpireIfPending(pending_id); !r)
      log::Warn()
          .Err(r.error())
          .Str("pending_id", pending_id)
          .Msg("Failed to expire pending tool call");
  };
  store::Store* s = store_ ? store_() : nullptr;
  if (s == nullptr) return base::Fail("record store is not open");
  while (true) {
    // Checked before the deadline and the record, so an ended context wins even over an approval
    // already stored.
    if (auto err = ctx.Err()) {
      expire();
      return base::Fail(*err);
    }
    if (clock_.Now() >= deadline) break;
    auto r = s->FindRecordById("agent_pending_tool_calls", pending_id);
    if (!r) {
      expire();
      return base::Fail(r.error());
    }
    std::string state = r->GetString("state");
    if (state == kPendingStateExpired)
      return base::Fail(NewError(kCodeToolApprovalExpired, "tool approval expired"));
    if (state == kPendingStateApproved) return true;
    if (state == kPendingStateRejected)
      return base::Fail(NewError(kCodeToolCallRejectedByUser, "tool call rejected by user"));
    auto left = deadline - clock_.Now();
    // The sleep is cut to the time left: with a 1 s interval and 300 ms to go, it lasts 300 ms. A
    // false return means the sleep was interrupted.
    if (!clock_.Sleep(ctx, std::min<base::Duration>(options_.poll_interval, left))) {
      expire();
      return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
    }
  }
  // Expiring first settles the race: once the record is expired, a late Approve fails instead of
  // seeming to succeed.
  auto changed = ExpireIfPending(pending_id);
  if (changed && !*changed) {
    // A decision landed between the last poll and the deadline: honour it.
    if (auto r = s->FindRecordById("agent_pending_tool_calls", pending_id); r) {
      std::string state = r->GetString("state");
      if (state == kPendingStateApproved) return true;
      if (state == kPendingStateRejected)
        return base::Fail(NewError(kCodeToolCallRejectedByUser, "tool call rejected by user"));
    }
  }
  return base::Fail(NewError(kCodeToolApprovalTimedOut, "tool approval timed out"));
}

// Permission is checked before state, so a caller without it gets the same refusal whether or not
// the call is still pending. Of two competing decisions, the second finds the state changed and
// gets ErrNoLongerPending.
base::Status PendingToolStore::Transition(std::string_view pending_id, const CallerInfo* caller,
                                          std::string_view state) {
  store::Store* s = store_ ? store_() : nullptr;
  if (s == nullptr) return base::Fail("record store is not open");
  return s->RunInTransaction([&](store::Store& tx) -> base::Status {
    auto r = tx.FindRecordById("agent_pending_tool_calls", pending_id);
    if (!r) return base::Fail(r.error());
    if (caller == nullptr || !MayDecide(tx, *r, *caller)) {
      log::Warn().Str("pending_id", pending_id).Msg("pending tool approval denied");
      return base::Fail(ErrPendingToolNotAllowed());
    }
    if (r->GetString("state") != kPendingStatePending) return base::Fail(ErrNoLongerPending());
    r->Set("state", std::string(state));
    return tx.Save(*r);
  });
}

base::Status PendingToolStore::Approve(const base::Context&, std::string_view pending_id,
                                       const CallerInfo* caller) {
  return Transition(pending_id, caller, kPendingStateApproved);
}

base::Status PendingToolStore::Reject(const base::Context&, std::string_view pending_id,
                                      const CallerInfo* caller) {
  return Transition(pending_id, caller, kPendingStateRejected);
}

}  // namespace tallowfen::agent
