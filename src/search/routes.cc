/*
 * Answers the two search endpoints and, for the streaming one, generates the answer in the
 * background and publishes it in chunks on a realtime topic. Both handlers start with the same
 * preparation, which checks the body, identifies the caller, opens a session and narrows the
 * workspaces to the authorized ones. The streaming handler then reserves an answer slot, searches,
 * replies with the results and the topic, and launches the answer last. The job carries its slot
 * into the background task, which waits a limited time for a subscriber, streams the chunks and
 * gives the slot back.
 */
#include "search/routes.h"

#include <fmt/format.h>

#include "auth/auth.h"
#include "errors/status_table.h"
#include "errors/user_facing.h"
#include "framework/auth/auth.h"
#include "framework/http/api_error.h"
#include "framework/http/event.h"
#include "framework/http/router.h"
#include "framework/httpclient/describe.h"
#include "ids/ids.h"
#include "log/log.h"
#include "realtime/realtime.h"
#include "search/errors.h"

namespace tallowfen::search {

namespace http = framework::http;

// ---- The answer streamer

AnswerStreamer::AnswerStreamer(std::shared_ptr<SearchService> search,
                               std::shared_ptr<realtime::RealtimePublisher> publisher,
                               AnswerStreamerOptions options)
    : search_(std::move(search)),
      publisher_(std::move(publisher)),
      options_(options),
      slots_({options.max_streams_per_user, options.max_streams, options.max_streams_per_account}) {
}

// The tasks capture a bare `this`, so the group is closed before the members they use are
// destroyed. After a Stop this is a second Close.
AnswerStreamer::~AnswerStreamer() { tasks_.Close(); }

base::Status AnswerStreamer::Start(const base::Context&) { return base::Ok(); }

base::Status AnswerStreamer::Stop(const base::Context&) {
  tasks_.Close();
  return base::Ok();
}

// Takes a place for one live answer, or fails with the limit reply. The slot is returned in a
// shared_ptr so that it can travel through the handler and the job into the background task.
base::Result<std::shared_ptr<base::SlotLimiter::Slot>> AnswerStreamer::Reserve(
    const auth::CallerInfo& caller) {
  using Refusal = base::SlotLimiter::Refusal;
  // A caller without a user id is counted by account: account "a1" gives the key "account:a1", so
  // such callers of one account share a single per-user allowance. The prefix keeps that key apart
  // from a user whose id is "a1".
  const std::string key = !caller.user_id.empty() ? caller.user_id : "account:" + caller.account_id;
  Refusal why = Refusal::kNone;
  base::SlotLimiter::Slot slot = slots_.TryAcquire(key, caller.account_id, &why);
  if (slot.held()) return std::make_shared<base::SlotLimiter::Slot>(std::move(slot));
  // Pick takes its choices in the order user, account, total, while the limiter's constructor
  // above is given user, total, account. Keep the two orders apart when changing limits.
  const std::string_view text = base::SlotLimiter::Pick(
      why, kTooManyUserAnswersMessage, kTooManyAccountAnswersMessage, kTooManyAnswersMessage);
  log::Warn()
      .Str("user", key)
      .Str("account", caller.account_id)
      .Int64("live_answers", static_cast<int64_t>(slots_.InUse()))
      .Str("limit", base::SlotLimiter::Pick(why, "per_user", "per_account", "total"))
      .Msg("Streamed answer refused: too many live answers");
  return base::Fail(errors::LimitReply(
      errors::ErrLimitReached(std::string(kCodeAnswerLimitReached), std::string(text))));
}

// Returns false when the task group does not take the job.
bool AnswerStreamer::Launch(Job job) {
  // A context of its own (a client that leaves does not end the answer), ended by the deadline
  // and by Stop.
  base::Context ctx = base::Context::Background()
                          .WithValue(log::RequestIdKey(), job.request_id)
                          .WithValue(log::ChatSessionIdKey(), job.session_id);
  ctx = auth::WithCaller(ctx, job.caller);
  // The context values are read from `job` above because this line moves it away; from here on
  // only `shared` may be used. Sharing one const copy also keeps the task closure copyable.
  auto shared = std::make_shared<const Job>(std::move(job));
  const base::Duration timeout = options_.answer_timeout;
  return tasks_.GoWith(ctx, "search answer " + shared->topic,
                       [this, shared, timeout](const base::Context& task_ctx) {
                         // The deadline starts when the task runs, not when it is launched.
                         auto [answer_ctx, cancel] = base::WithTimeout(task_ctx, timeout);
                         Run(answer_ctx, *shared);
                         cancel();
                         // Released as soon as the answer ends, without waiting for the closure
                         // and its last reference to the job to be destroyed.
                         if (shared->slot) shared->slot->Release();
                       });
}

// Stamps a copy of the chunk with the request id and publishes it for the job's user. A failure is
// logged here and also returned, so the streaming callback can pass it on.
base::Status AnswerStreamer::Publish(const Job& job, const RAGResponseChunk& chunk) {
  RAGResponseChunk stamped = chunk;
  stamped.request_id = job.request_id;
  base::Status st = publisher_->PublishValue(job.topic, job.caller.user_id, stamped);
  if (!st) {
    log::Error()
        .Err(st.error())
        .Str("topic", job.topic)
        .Str("account_id", job.caller.account_id)
        .Str("request_id", job.request_id)
        .Msg("Failed to publish chunk");
  }
  return st;
}

// Ends the answer with a last chunk that carries the user-facing text and code in place of the raw
// error. It takes no context, so it can still be tried after the answer's deadline has passed.
void AnswerStreamer::PublishError(const Job& job, const base::Error& err) {
  errors::UserFacingError user = errors::UserFacingErrorFrom(err, "SRCH", job.request_id);
  log::Info().Str("topic", job.topic).Str("error_code", user.code).Msg("Publishing error chunk");
  RAGResponseChunk chunk;
  chunk.is_last = true;
  chunk.error = user.message;
  chunk.error_code = user.code;
  if (!Publish(job, chunk)) {
    log::Error().Str("topic", job.topic).Msg("Failed to publish error chunk");
  }
}

void AnswerStreamer::Run(const base::Context& ctx, const Job& job) {
  // The wait uses the answer's own context, so the time it takes comes out of the answer's
  // deadline.
  if (!publisher_->WaitForSubscriber(ctx, job.topic, job.caller.user_id,
                                     options_.subscribe_timeout)) {
    log::Ctx(ctx)
        .Debug()
        .Str("topic", job.topic)
        .Msg("No subscriber on the answer topic yet; starting the answer anyway");
  }
  // With no sources the model is not asked; a single empty last chunk tells the subscriber that
  // nothing more will come.
  if (job.results.empty()) {
    RAGResponseChunk empty;
    empty.is_last = true;
    if (!Publish(job, empty)) {
      log::Ctx(ctx).Error().Str("topic", job.topic).Msg("Failed to publish empty response chunk");
    }
    return;
  }
  RAGRequest rag;
  rag.query = job.request.query;
  // The answer is built from the first kStreamedAnswerResults results at most, though the HTTP
  // reply listed them all. The min keeps the end iterator inside a shorter list.
  rag.search_results.assign(
      job.results.begin(),
      job.results.begin() + std::min(job.results.size(), kStreamedAnswerResults));
  rag.model = job.request.model;
  rag.temperature = job.request.temperature;
  rag.max_tokens = job.request.max_tokens;
  rag.context_messages = job.request.context_messages;
  rag.include_citations = true;
  // The callback refers to `job`, so it must not be called once Run has returned.
  base::Status st = search_->StreamRAGResponse(
      ctx, rag, [this, &job](const RAGResponseChunk& chunk) { return Publish(job, chunk); });
  // Chunks may already have been published; the error chunk then follows them as the last one.
  if (!st) {
    log::Ctx(ctx)
        .Error()
        .Err(st.error())
        .Str("topic", job.topic)
        .Str("account_id", job.caller.account_id)
        .Str("request_id", job.request_id)
        .Msg("RAG streaming failed");
    PublishError(job, st.error());
  }
  // Reached after a failed stream too, so this log line does not mean success.
  log::Ctx(ctx).Debug().Str("topic", job.topic).Msg("streamAIResponse method completed");
}

// ---- The routes

namespace {

// Whether an AppError with `code` is anywhere along the chain.
bool HasCode(const base::Error& err, std::string_view code) {
  // An AppError with another code does not stop the walk, so a code wrapped inside a more general
  // error is still found.
  for (std::optional<base::Error> e = err; e; e = e->Cause()) {
    if (const errors::AppError* app = e->Payload<errors::AppError>(); app && app->code == code)
      return true;
  }
  return false;
}

bool KnownSearchType(std::string_view type) {
  return type == kSearchTypeVector || type == kSearchTypeKeyword || type == kSearchTypeHybrid;
}

// Keeps the client's id if anything is left of it after sanitizing, otherwise generates one. If
// that fails as well, a fixed id lets the search go on; requests served this way share it, so it
// does not identify one of them.
std::string RequestIdFor(http::Event& e) {
  std::string id = ids::SanitizeRequestID(e.request().Header("X-Request-ID"));
  if (!id.empty()) return id;
  auto made = ids::GenerateRequestID();
  if (made) return *made;
  log::Error().Err(made.error()).Msg("Failed to generate request ID with nanoid");
  return "req_fallback";
}

}  // namespace

SearchRoutes::SearchRoutes(std::shared_ptr<SearchService> search,
                           std::shared_ptr<const auth::AuthorizationService> authorization,
                           std::shared_ptr<AnswerStreamer> streamer)
    : search_(std::move(search)),
      authorization_(std::move(authorization)),
      streamer_(std::move(streamer)) {}

// Gathers what both handlers need, or returns the first refusal. Body checks come before the
// authorization calls, and the session is created only for an identified caller.
base::Result<SearchRoutes::Prepared> SearchRoutes::Prepare(http::Event& e, bool stream) const {
  Prepared p;
  p.request_id = RequestIdFor(e);
  // Set before any check can return, so refusals have the id on the response as well.
  e.response().headers().Set("X-Request-ID", p.request_id);

  auto body = e.BodyData();
  if (!body)
    return base::Fail(http::NewBadRequestError("Invalid request body", nullptr, body.error()));
  auto request = ParseSearchRequest(**body);
  if (!request) {
    return base::Fail(http::NewBadRequestError("Invalid request body", nullptr, request.error()));
  }
  p.request = std::move(*request);
  // Together with the next check this accepts 0 up to and including kMaxAnswerTokens.
  if (p.request.max_tokens < 0) {
    return base::Fail(http::NewBadRequestError(
        fmt::format("max_tokens must be non-negative, got {}", p.request.max_tokens)));
  }
  if (p.request.max_tokens > kMaxAnswerTokens) {
    return base::Fail(http::NewBadRequestError(
        fmt::format("max_tokens exceeds maximum value ({})", kMaxAnswerTokens)));
  }
  if (p.request.query.empty()) return base::Fail(http::NewBadRequestError("Query is required"));
  // The plain route searches "vector" when none is named; the stream route takes no default.
  const std::string& type = p.request.search_type;
  // An empty type passes on the plain route and is refused on the stream route; an unknown one
  // such as "foo" is refused on both.
  if ((stream || !type.empty()) && !KnownSearchType(type)) {
    return base::Fail(http::NewBadRequestError(
        "Invalid search_type: it must be one of vector, keyword, hybrid",
        nlohmann::json{{"search_type",
                        {{"code", "validation_invalid_value"},
                         {"message", "Must be one of vector, keyword, hybrid."}}}}));
  }

  auto caller = authorization_->ExtractCallerInfo(e);
  if (!caller) return base::Fail(caller.error());
  p.caller = *caller;

  auto session = realtime::CreateSession(kSearchStreamPrefix);
  if (!session) {
    log::Error().Err(session.error()).Msg("Failed to create search session");
    return base::Fail(http::NewInternalServerError("Search failed", nullptr, session.error()));
  }
  p.session_id = session->session_id;
  p.topic = session->topic;
  p.request.session_id = p.session_id;

  p.ctx = auth::WithCaller(e.context()
                               .WithValue(log::RequestIdKey(), p.request_id)
                               .WithValue(log::ChatSessionIdKey(), p.session_id),
                           p.caller);
  // Kept because the authorized list replaces the request's own below; HandleSearch compares the
  // two.
  p.requested_ids = p.request.workspace_ids;
  auto authorized = authorization_->AuthorizedToSearchWorkspace(p.ctx, e, p.request.workspace_ids);
  if (!authorized) {
    // None of the requested workspaces is the caller's (missing or another account's alike).
    if (auth::IsAccessRefusal(authorized.error()))
      return base::Fail(http::NewForbiddenError("No access to the requested workspaces", nullptr,
                                                authorized.error()));
    return base::Fail(authorized.error());
  }
  // From here on the request names only authorized workspaces, and both handlers search with this
  // request.
  p.request.workspace_ids = std::move(*authorized);
  return p;
}

// Logs a failed search and turns it into the HTTP error to return. Without an explainer, or when
// it has no sentence for the error, even an embedding failure gets the general reply.
base::Error SearchRoutes::SearchFailure(const Prepared& p, const base::Error& err,
                                        std::string_view log_message) const {
  // The embedding model server did not answer: the user learns which server, and the log has
  // a warning (nothing is wrong with this server).
  if (explain_ && HasCode(err, kCodeEmbeddingFailed)) {
    if (std::optional<std::string> sentence = explain_(err)) {
      log::Ctx(p.ctx)
          .Warn()
          .Err(err)
          .Str("topic", p.topic)
          .Msg("Search failed: the embedding model server did not answer");
      // 502 when a StatusFailure is found in the error, 503 otherwise.
      const int status = base::As<framework::httpclient::StatusFailure>(err) ? 502 : 503;
      return http::NewApiError(status, *sentence, nullptr, err);
    }
  }
  log::Ctx(p.ctx)
      .Error()
      .Err(err)
      .Strs("workspace_ids", p.request.workspace_ids)
      .Str("topic", p.topic)
      .Msg(log_message);
  // Every other failure is answered as the server's, whatever its code.
  static const errors::StatusTable table({}, "Search failed");
  return table.Reply(err);
}

base::Status SearchRoutes::HandleSearch(http::Event& e) const {
  auto p = Prepare(e, false);
  if (!p) return base::Fail(p.error());
  // Partial access does not fail the search: with 3 workspaces requested and 2 authorized, the 2
  // are searched and a warning is logged. A request that named none is not compared.
  if (!p->requested_ids.empty() && p->request.workspace_ids.size() < p->requested_ids.size()) {
    log::Ctx(p->ctx)
        .Warn()
        .Strs("requested", p->requested_ids)
        .Strs("authorized", p->request.workspace_ids)
        .Msg("User doesn't have access to all requested workspaces");
  }
  auto response = search_->Search(p->ctx, p->request);
  if (!response) return base::Fail(SearchFailure(*p, response.error(), "Search failed"));
  return e.JSON(200, nlohmann::ordered_json(*response));
}

base::Status SearchRoutes::HandleStreamSearch(http::Event& e) const {
  auto p = Prepare(e, true);
  if (!p) return base::Fail(p.error());
  std::shared_ptr<base::SlotLimiter::Slot> slot;
  // Reserved before searching, so a caller over the limit gets the limit error as the HTTP reply
  // and no search is run.
  if (p->request.generate_response) {
    auto reserved = streamer_->Reserve(p->caller);
    if (!reserved) return base::Fail(reserved.error());
    slot = std::move(*reserved);
  }
  auto response = search_->SearchWithoutAIResponse(p->ctx, p->request);
  if (!response)
    return base::Fail(SearchFailure(*p, response.error(), "Search failed during streaming"));
  // The reply takes a copy of the response, which is what allows the results to be moved into the
  // job below.
  StreamingSearchResponse reply{p->session_id, p->topic, *response};
  // The client must have the topic before the answer starts; if the reply cannot be written, no
  // answer is launched.
  if (auto st = e.JSON(200, nlohmann::ordered_json(reply)); !st) return st;
  if (p->request.generate_response) {
    log::Ctx(p->ctx)
        .Debug()
        .Str("topic", p->topic)
        .Str("session_id", p->session_id)
        .Msg("Starting background AI streaming");
    // Initialized by position, so the values must follow the order of Job's fields.
    AnswerStreamer::Job job{p->topic,       p->session_id, p->request_id,
                            p->caller,      p->request,    std::move(response->results),
                            std::move(slot)};
    // The 200 reply is already written, so a refused launch can only be logged.
    if (!streamer_->Launch(std::move(job))) {
      log::Ctx(p->ctx)
          .Warn()
          .Str("topic", p->topic)
          .Msg("Answer not started: the server is shutting down");
    }
  }
  return base::Ok();
}

// Each handler holds its own shared_ptr to the routes, which keeps them alive as long as the
// handlers exist. A prefix of "/api" gives "/api/search" and "/api/search/stream", both requiring
// authentication.
void SetupSearchRoutes(http::RouterGroup& router, std::string_view api_prefix,
                       std::shared_ptr<SearchRoutes> routes) {
  const std::string prefix(api_prefix);
  router.POST(prefix + "/search", [routes](http::Event& e) { return routes->HandleSearch(e); })
      .Use(framework::auth::RequireAuth());
  router
      .POST(prefix + "/search/stream",
            [routes](http::Event& e) { return routes->HandleStreamSearch(e); })
      .Use(framework::auth::RequireAuth());
  log::Info().Msg("Search API endpoints registered");
}

}  // namespace tallowfen::search
