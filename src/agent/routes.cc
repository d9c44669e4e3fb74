/*
 * Serves the agent chat over HTTP: sending a message, stopping a stream, reading history, listing
 * the tool catalog and deciding pending tool calls. Setup binds the paths to one shared
 * AgentRoutes, each behind RequireAuth. The chat handlers keep one order: request id, checks of
 * the path and body, caller, authorization, chat ownership, and only then the service or history
 * loader. Refusals by the access checks become 404s, so that a foreign record looks like a missing
 * one. Failures of the later step go through a status table that picks the client's answer and
 * keeps the cause.
 */
#include "agent/routes.h"

#include "agent/chat_store.h"
#include "agent/errors.h"
#include "agent/toolcatalog/catalog.h"
#include "base/strings.h"
#include "errors/status_table.h"
#include "framework/auth/auth.h"
#include "framework/http/api_error.h"
#include "framework/http/event.h"
#include "framework/http/router.h"
#include "framework/store/store.h"
#include "ids/ids.h"
#include "log/log.h"

namespace tallowfen::agent {

namespace http = framework::http;

namespace {

// The request id of the reply, set before anything else so that error replies carry it.
std::string RequestIdFor(http::Event& e) {
  // The client's own id is kept if sanitizing leaves anything of it; otherwise one is generated.
  // Should that fail too, the fixed "req_fallback" is used, so the header is set in every case,
  // though that id is not unique to one request.
  std::string id = ids::SanitizeRequestID(e.request().Header("X-Request-ID"));
  if (id.empty()) {
    auto generated = ids::GenerateRequestID();
    if (generated) {
      id = *generated;
    } else {
      log::Error().Err(generated.error()).Msg("Failed to generate request ID with nanoid");
      id = "req_fallback";
    }
  }
  e.response().headers().Set("X-Request-ID", id);
  return id;
}

// Puts the request id under the log's key and, when there is one, the caller into a context
// derived from the event's. The chat handlers pass this context, not e.context(), to the
// authorization checks and the service.
base::Context RequestContext(http::Event& e, const std::string& request_id,
                             const std::optional<CallerInfo>& caller) {
  base::Context ctx = e.context().WithValue(log::RequestIdKey(), request_id);
  if (caller) ctx = auth::WithCaller(ctx, *caller);
  return ctx;
}

base::Error Reply(int status, std::string_view message) {
  return http::NewApiError(status, message);
}

// An access check's refusal answered with the route's own 404, the same whether the record is
// missing or another account's (another user's, for pending calls); any other failure of the
// check (no account, a failed lookup) is left to the framework.
base::Status Refused(base::Status st, std::string_view not_found) {
  // Success passes through unchanged, so a handler can wrap a check in this function and test the
  // result once. A refusal stays attached to the 404 as its cause.
  if (st || !auth::IsAccessRefusal(st.error())) return st;
  return base::Fail(http::NewApiError(404, not_found, nullptr, st.error()));
}

// Used both by Refused and by CheckChatOwner, so the client cannot tell from the text which of the
// two checks refused the chat.
constexpr std::string_view kChatNotFound = "Chat not found";
constexpr std::string_view kPendingNotFound = "Pending tool call not found";

// The answers to the failures of the agent service, one table per route, each reading the code
// of the service's error itself (a wrapped error is answered with the default). Every answer
// keeps the service's error as its cause, for the log.
constexpr errors::StatusTable::Options kOwnCode{.source = errors::CodeSource::kOwn};

// Built once, on the first failure, and shared by all requests after that. A chat the service does
// not find is a 400 here, as a bad id in the path, while a session it does not find is a 404. A
// code without a row gets "Failed to send message".
const errors::StatusTable& SendAnswers() {  // both send routes
  static const errors::StatusTable table(
      {
          {{kCodeChatNotFound, kCodeInvalidChatID}, 400, "Invalid chat ID"},
          {{kCodeSessionNotFound}, 404, "Session not found"},
          {{kCodeValidationFailed}, 400, "Validation failed"},
          {{kCodeInvalidAccountID}, 400, "Invalid account"},
          {{kCodeChatValidationFailed}, 400, "Invalid chat ID"},
          errors::LimitRow(),
      },
      "Failed to send message", kOwnCode);
  return table;
}

const errors::StatusTable& StopAnswers() {
  // Another user's stream of the account reads as one that does not exist.
  static const errors::StatusTable table(
      {
          {{kCodeChatNotFound, kCodeInvalidChatID}, 400, "Invalid chat ID"},
          {{kCodeSessionNotFound, kCodeChatAccessDenied}, 404, "Session not found"},
          {{kCodeInvalidAccountID}, 400, "Invalid account"},
      },
      "Failed to stop session", kOwnCode);
  return table;
}

// Unlike the send and stop tables, a chat that is not found is a 404 here. The 403 row applies
// only when the loader itself refuses, after both access checks of HandleHistory have passed.
const errors::StatusTable& HistoryAnswers() {
  static const errors::StatusTable table(
      {
          {{kCodeChatNotFound, kCodeInvalidChatID}, 404, "Chat not found"},
          {{kCodeChatAccessDenied}, 403, "Access denied"},
      },
      "Failed to load chat history", kOwnCode);
  return table;
}

// The log entry of a failure answered with `answer`: a warning for a refusal the client caused
// (answered below 500: a cap, a chat or session that is not there), else the server's error.
log::Event FailureLog(const base::Error& answer, std::source_location loc) {
  // The level follows the answer the client gets, not the service's error: a failure mapped to 404
  // is a warning with its status, one mapped to 500 is an error.
  const int status = http::ToApiError(answer).status;
  if (status >= 500) return log::Error(loc);
  log::Event event = log::Warn(loc);
  event.Int("status", status);
  return event;
}

// The default for `loc` is evaluated at the call, so the log entry points at the handler's line
// and not at this helper. The log receives the service's error, the client only the mapped answer.
base::Error SendFailure(const base::Error& err, std::string_view log_message,
                        std::source_location loc = std::source_location::current()) {
  base::Error answer = SendAnswers().Reply(err);
  FailureLog(answer, loc).Err(err).Msg(log_message);
  return answer;
}

}  // namespace

// `store` is copied, not moved, because the history loader and the pending store are built from it
// as well; moving it into one of them could leave the others without a source. The pending store
// runs with its default options and the real clock.
AgentRoutes::AgentRoutes(framework::store::StoreSource store, std::shared_ptr<AgentService> service,
                         std::shared_ptr<const auth::AuthorizationService> authz)
    : store_(store),
      service_(std::move(service)),
      authz_(std::move(authz)),
      history_(std::make_shared<ChatHistoryLoader>(store)),
      pending_(std::make_shared<PendingToolStore>(store)) {}

// Narrows the authorization service's check to callers who may see this particular chat. Ok means
// only that nothing was refused, not that the chat exists.
base::Status AgentRoutes::CheckChatOwner(std::string_view chat_id, const CallerInfo& caller) const {
  framework::store::Store* s = store_ ? store_() : nullptr;
  if (s == nullptr) return base::Ok();  // the route's own step reports it
  const std::string_view id = base::TrimSpace(chat_id);
  auto chat = s->FindRecordById("agent_chats", id);
  // A chat that cannot be read passes, so that the step after this one reports the failure with
  // its own answer.
  if (!chat || CallerMaySeeChat(*chat, caller)) return base::Ok();
  // The client reads the same 404 as for a missing chat; the access error underneath tells the log
  // what really happened.
  return base::Fail(http::NewApiError(404, kChatNotFound, nullptr,
                                      base::Error(ErrChatAccessDenied(id, caller.account_id))));
}

base::Status AgentRoutes::HandleSend(http::Event& e, bool streamed) const {
  const std::string request_id = RequestIdFor(e);
  const std::string path_chat = e.request().PathValue("chatId");
  if (path_chat.empty()) return base::Fail(Reply(400, "Chat ID is required"));
  SendAgentRequest request;
  if (auto st = e.BindBody(request); !st) return base::Fail(Reply(400, "Invalid request body"));
  // Leaving the field out is fine; sending it empty is refused.
  if (request.edited_message_id && request.edited_message_id->empty())
    return base::Fail(Reply(400, "edited_message_id cannot be empty"));
  // The word "new" in the path stands for a chat still to be opened, which the request expresses
  // as an empty chat id. `path_chat` keeps the word, because the authorization call below is given
  // the path's own value.
  request.chat_id = path_chat == "new" ? "" : path_chat;
  auto caller = authz_->ExtractCallerInfo(e);
  if (!caller) return base::Fail(caller.error());
  base::Context ctx = RequestContext(e, request_id, *caller);

  // The options are copied into the authorization service's own input types. Without options the
  // scope stays unset and the references and agent id stay empty; null references are skipped.
  std::optional<auth::AgentChatScopeInput> scope;
  std::vector<auth::AgentReferenceInput> refs;
  std::string agent_id;
  if (request.options) {
    if (request.options->scope)
      scope = auth::AgentChatScopeInput{request.options->scope->type, request.options->scope->id};
    for (const auto& r : request.options->references)
      if (r) refs.push_back({r->type, r->value});
    agent_id = request.options->agent_id;
  }
  if (auto st = authz_->AuthorizedToSendAgentMessage(ctx, e, path_chat, scope, refs, agent_id);
      !st) {
    // The chat of the path, or a record the new chat's options name (agent, scope, reference).
    const std::string code = errors::OwnCodeOf(st.error());
    // The code decides which 404 text applies, and it has to be read before `st` is moved into
    // Refused on the next line.
    const bool chat = code == auth::kCodeChatNotFound || code == auth::kCodeChatAccessDenied;
    return Refused(std::move(st), chat ? kChatNotFound : "Referenced record not found");
  }
  // A chat that is yet to be opened has no owner to compare with, so the check is left out for it.
  if (!request.chat_id.empty())
    if (auto st = CheckChatOwner(request.chat_id, *caller); !st) return st;
  // References are checked on every send, not only when a chat is opened.
  if (!request.chat_id.empty()) {
    // Values are trimmed first, so one made only of spaces counts as no reference. The first
    // refusal ends the send before the service has been called.
    for (const auto& r : refs) {
      std::string_view value = base::TrimSpace(r.value);
      if (value.empty()) continue;
      base::Status st = base::Ok();
      if (r.type == kReferenceDocumentID)
        st = authz_->AuthorizedToAccessDocument(ctx, e, value);
      else if (r.type == kReferenceWorkspaceID)
        st = authz_->AuthorizedToGetWorkspaceSummary(ctx, e, value);
      if (!st) return Refused(std::move(st), "Referenced record not found");
    }
  }
  if (streamed) {
    // This response does not carry the stream itself: it returns the result of SendMessageStream
    // as plain JSON as soon as that call returns.
    auto result = service_->SendMessageStream(ctx, request, &*caller);
    if (!result) return base::Fail(SendFailure(result.error(), "Failed to send message stream"));
    nlohmann::ordered_json body = *result;
    return e.JSON(200, body);
  }
  // A synchronous send holds its place, as a streamed one does, until it has answered.
  auto slot = service_->ReserveSend(*caller);
  // `slot` is not read again, but it has to remain a named local: it is destroyed only when the
  // function returns, after e.JSON has run. Dropping the variable would give the place back before
  // the message is sent.
  if (!slot) return base::Fail(SendFailure(slot.error(), "Failed to send message"));
  auto result = service_->SendMessage(ctx, request, &*caller);
  if (!result) return base::Fail(SendFailure(result.error(), "Failed to send message"));
  nlohmann::ordered_json body = *result;
  return e.JSON(200, body);
}

base::Status AgentRoutes::HandleStop(http::Event& e) const {
  const std::string request_id = RequestIdFor(e);
  const std::string chat_id = e.request().PathValue("chatId");
  const std::string session_id = e.request().PathValue("sessionId");
  if (chat_id.empty()) return base::Fail(Reply(400, "Chat ID is required"));
  if (session_id.empty()) return base::Fail(Reply(400, "Session ID is required"));
  auto caller = authz_->ExtractCallerInfo(e);
  if (!caller) return base::Fail(caller.error());
  base::Context ctx = RequestContext(e, request_id, *caller);
  // A stream always belongs to a chat that exists.
  if (base::TrimSpace(chat_id) == "new") return base::Fail(Reply(400, "Invalid chat ID"));
  // Authorization comes first, then the narrower owner check. Both answer "Chat not found", and
  // StopSession is reached only when neither refuses.
  if (auto st = Refused(authz_->AuthorizedToAccessAgentChat(ctx, e, chat_id), kChatNotFound); !st)
    return st;
  if (auto st = CheckChatOwner(chat_id, *caller); !st) return st;
  if (auto st = service_->StopSession(ctx, chat_id, session_id, &*caller); !st) {
    // The client gets the text from the table, while the log gets the service's error together
    // with both ids.
    base::Error answer = StopAnswers().Reply(st.error());
    FailureLog(answer, std::source_location::current())
        .Err(st.error())
        .Str("session_id", session_id)
        .Str("chat_id", chat_id)
        .Msg("Failed to stop message stream session");
    return base::Fail(answer);
  }
  return e.JSON(200, nlohmann::json{{"status", "stopped"}, {"session_id", session_id}});
}

base::Status AgentRoutes::HandleHistory(http::Event& e) const {
  const std::string request_id = RequestIdFor(e);
  const std::string chat_id = e.request().PathValue("chatId");
  // "new" names a chat that does not exist yet, so it has no history to load.
  if (chat_id.empty() || chat_id == "new")
    return base::Fail(Reply(400, "Valid chat ID is required"));
  auto caller = authz_->ExtractCallerInfo(e);
  if (!caller) return base::Fail(caller.error());
  base::Context ctx = RequestContext(e, request_id, *caller);
  if (auto st = Refused(authz_->AuthorizedToAccessAgentChat(ctx, e, chat_id), kChatNotFound); !st)
    return st;
  if (auto st = CheckChatOwner(chat_id, *caller); !st) return st;
  auto history = history_->LoadChatTimeline(ctx, chat_id, &*caller);
  if (!history) {
    // Nothing is logged here, unlike in send and stop; the loader's error travels on as the cause
    // of the answer.
    return base::Fail(HistoryAnswers().Reply(history.error()));
  }
  nlohmann::ordered_json body = *history;
  return e.JSON(200, body);
}

// The caller is extracted only to turn away requests without one. InternalCatalog takes no caller,
// so the list does not depend on who asks.
base::Status AgentRoutes::HandleToolCatalog(http::Event& e) const {
  auto caller = authz_->ExtractCallerInfo(e);
  if (!caller) return base::Fail(caller.error());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& item : toolcatalog::InternalCatalog()) items.push_back(item);
  return e.JSON(200, nlohmann::ordered_json{{"internal", std::move(items)}});
}

base::Status AgentRoutes::HandleDecision(http::Event& e, bool approve) const {
  const std::string pending_id = e.request().PathValue("pendingId");
  if (pending_id.empty()) return base::Fail(Reply(400, "pending id is required"));
  auto caller = authz_->ExtractCallerInfo(e);
  if (!caller) return base::Fail(caller.error());
  // This check runs before the decision and the store applies its own owner check during it; a
  // refusal by either becomes the same 404.
  if (auto st = Refused(authz_->AuthorizedToModifyPendingToolCall(e.context(), e, pending_id),
                        kPendingNotFound);
      !st)
    return st;
  base::Status st = approve ? pending_->Approve(e.context(), pending_id, &*caller)
                            : pending_->Reject(e.context(), pending_id, &*caller);
  // Only the chat's owner decides; to anyone else the call does not exist.
  if (!st && (base::Is(st.error(), ErrPendingToolNotAllowed()) ||
              base::Is(st.error(), base::ErrNotFound())))
    return base::Fail(http::NewApiError(404, kPendingNotFound, nullptr, st.error()));
  if (!st) {
    // What is left, such as a decision on a call that is no longer pending, is a 400 that tells
    // the client why: an AppError as "code: message", another error as its text, and the general
    // bad-request message if that text is empty.
    const errors::AppError* app = errors::As(st.error());
    std::string text = app ? app->code + ": " + app->message : st.error().Text();
    if (text.empty()) text = std::string(http::kBadRequestMessage);
    return base::Fail(http::NewApiError(400, text, nullptr, st.error()));
  }
  return e.JSON(200, nlohmann::json{{"status", approve ? "approved" : "rejected"}});
}

void Setup(http::RouterGroup& router, framework::store::StoreSource store,
           std::string_view api_prefix, std::shared_ptr<AgentService> service,
           std::shared_ptr<const auth::AuthorizationService> authz) {
  // Each handler below captures this shared_ptr by copy, so the routes live as long as any
  // registered handler does. The object is const because requests may use it at the same time.
  auto routes =
      std::make_shared<const AgentRoutes>(std::move(store), std::move(service), std::move(authz));
  // The prefix is joined as it stands, so it should not end in a slash: "/api" gives
  // "/api/agent/tool-catalog".
  const std::string p(api_prefix);
  // RequireAuth is attached to each route by itself, so a route added here needs its own Use call.
  // The two send routes share HandleSend and differ only in the flag.
  router
      .POST(p + "/agent/chats/{chatId}/messages",
            [routes](http::Event& e) { return routes->HandleSend(e, false); })
      .Use(framework::auth::RequireAuth());
  router
      .POST(p + "/agent/chats/{chatId}/messages/stream",
            [routes](http::Event& e) { return routes->HandleSend(e, true); })
      .Use(framework::auth::RequireAuth());
  router
      .POST(p + "/agent/chats/{chatId}/messages/stream/{sessionId}/stop",
            [routes](http::Event& e) { return routes->HandleStop(e); })
      .Use(framework::auth::RequireAuth());
  router
      .GET(p + "/agent/chats/{chatId}/history",
           [routes](http::Event& e) { return routes->HandleHistory(e); })
      .Use(framework::auth::RequireAuth());
  router
      .GET(p + "/agent/tool-catalog",
           [routes](http::Event& e) { return routes->HandleToolCatalog(e); })
      .Use(framework::auth::RequireAuth());
  // Approve and reject share HandleDecision, so access checks and error answers are the same for
  // both; the flag picks the store call and the status in the reply.
  router
      .POST(p + "/agent/pending-tool-calls/{pendingId}/approve",
            [routes](http::Event& e) { return routes->HandleDecision(e, true); })
      .Use(framework::auth::RequireAuth());
  router
      .POST(p + "/agent/pending-tool-calls/{pendingId}/reject",
            [routes](http::Event& e) { return routes->HandleDecision(e, false); })
      .Use(framework::auth::RequireAuth());
  log::Info().Msg("Agent API endpoints registered");
}

}  // namespace tallowfen::agent
