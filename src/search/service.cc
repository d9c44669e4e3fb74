/*
 * Runs keyword, vector and hybrid searches and has a language model write answers over the
 * results, whole or in pieces. ExecuteSearch picks the path by search_type. The vector path embeds
 * the query, resolves the account's workspaces and ends in SearchVectors, which fills in chunk
 * text and document details and drops hits whose source is gone. The hybrid path runs both
 * searches at once and fuses their lists. Search can add an answer once the results are in, and a
 * failed answer does not fail the search. The caller's identity travels in the context.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "auth/caller.h"
#include "base/monotonic.h"
#include "base/task.h"
#include "chunking/chunk_fetcher.h"
#include "document/document.h"
#include "errors/user_facing.h"
#include "llm/prompt.h"
#include "llm/provider.h"
#include "llm/session.h"
#include "log/log.h"
#include "metadata/metadata.h"
#include "realtime/realtime.h"
#include "search/answer.h"
#include "search/errors.h"
#include "search/service_impl.h"
#include "vector/service.h"
#include "workspace/scope.h"

namespace tallowfen::search {

namespace {

using nlohmann::json;

// Measured on the steady clock, so a change of the wall clock cannot distort it. Partial
// milliseconds are cut off: 1999 microseconds count as 1.
int64_t MillisSince(base::SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::SteadyNow() - start).count();
}

int64_t UnixNanos(base::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The text form a vector filter compares with ("3" for the number 3).
std::string FilterText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) {
    // A whole number stored as a float must read like the integer, so 3.0 becomes "3" while 2.5
    // stays "2.5". The finiteness test and the 1e15 bound keep the cast to int64_t defined and
    // exact; NaN, infinities and larger values take the general format below.
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::abs(d) < 1e15) {
      return std::to_string(static_cast<int64_t>(d));
    }
    return fmt::format("{}", d);
  }
  // Null, arrays and objects are compared by their JSON text, so null becomes "null".
  return v.dump();
}

const auth::CallerInfo* Caller(const base::Context& ctx) { return auth::CallerFromContext(ctx); }

// Empty when the context has no caller. PerformVectorSearch rejects an empty account, while
// ServiceAndModel passes it on to the locator.
std::string AccountOf(const base::Context& ctx) {
  const auth::CallerInfo* c = Caller(ctx);
  return c ? c->account_id : std::string();
}

// The context of the model calls: section "search" and the caller (when known).
base::Context ModelContext(const base::Context& ctx) {
  base::Context out = ctx.WithValue(log::SectionKey(), std::string("search"));
  if (const auth::CallerInfo* c = Caller(ctx)) out = auth::WithCaller(out, *c);
  return out;
}

std::string RequestIdOf(const base::Context& ctx) {
  const std::string* id = ctx.Value(log::RequestIdKey());
  return id ? *id : std::string();
}

// An intent that matches neither comparison gets the search template, so a new or unexpected
// intent still yields a usable query text.
const llm::PromptTemplate& QueryTemplateFor(std::string_view intent) {
  if (intent == llm::kIntentQuestion) return llm::QuestionQueryTemplate();
  if (intent == llm::kIntentFactChecking) return llm::FactCheckingQueryTemplate();
  return llm::SearchQueryTemplate();
}

// An answer made without a model reply: citations, model, usage and both timestamps stay at their
// defaults.
RAGResponse CannedAnswer(std::string id, std::string content, std::string_view status,
                         std::string error = "") {
  RAGResponse r;
  r.id = std::move(id);
  r.content = std::move(content);
  r.status = std::string(status);
  r.error = std::move(error);
  return r;
}

// What one streamed answer shares between the session's callbacks and the caller. Held by
// shared pointer: a provider may still call back after StreamRAGResponse returned.
struct StreamState {
  // Guards `text` and `last_sent`, which the piece and turn-end callbacks and the fallback in
  // StreamRAGResponse touch. The other fields are set before the callbacks are created and only
  // read afterwards.
  std::mutex mu;
  std::string text;
  bool last_sent = false;
  bool include_citations = false;
  std::vector<SearchResult> results;
  RAGResponseStreamHandler handler;

  // Hands over the last chunk once; the caller holds `mu`.
  base::Status SendLastLocked(bool fallback) {
    // Set before the handler runs, so a handler that fails on the last chunk is not given it a
    // second time by the fallback.
    last_sent = true;
    RAGResponseChunk last;
    last.is_last = true;
    // Citations need the whole answer, so they are worked out from the text gathered so far and
    // travel only on the last chunk.
    if (include_citations) last.citations = GenerateCitations(results, text);
    log::Debug()
        .Int64("citations", static_cast<int64_t>(last.citations.size()))
        .Msg(fallback ? "Sending final chunk with citations (fallback)"
                      : "Sending final chunk with citations");
    // Runs with `mu` still held, and the mutex is not recursive: a handler that waits for another
    // callback of the same stream to take the lock would block for good.
    return handler(last);
  }
};

// Fields are set up in the constructor and not changed by the methods; what one call needs lives
// in its locals or in a StreamState. Concurrent calls therefore share only the collaborators in
// `d_`.
class SearchServiceImpl final : public SearchService {
 public:
  // `d_` is declared before `clock_` and so is built first. The clock has to be read from `d_`,
  // because `deps` has already been moved from.
  explicit SearchServiceImpl(SearchServiceDeps deps)
      : d_(std::move(deps)), clock_(d_.clock ? *d_.clock : base::Clock::Real()) {
    // Hybrid calls the fusion without a null check, so the default has to be in place from here
    // on.
    if (!d_.fusion) d_.fusion = std::make_shared<RRFFusion>();
  }

  base::Result<SearchResponse> Search(const base::Context& ctx,
                                      const SearchRequest& request) override {
    if (request.query.empty())
      return base::Fail(SearchError(kCodeInvalidRequest, "query is required"));
    // Defaults are filled in on a copy, and the response reports that copy: an empty search type
    // comes back as the vector type. A threshold of 0 or less means the default, so this method
    // cannot be asked for an unfiltered vector search.
    SearchRequest req = request;
    if (req.search_type.empty()) req.search_type = std::string(kSearchTypeVector);
    if (req.limit <= 0) req.limit = kDefaultLimit;
    if (req.vector_search_data.score_threshold <= 0) {
      req.vector_search_data.score_threshold = kDefaultScoreThreshold;
    }
    const auto start = base::SteadyNow();
    log::Ctx(ctx)
        .Debug()
        .Str("query", log::UserTextPreview(req.query))
        .Uint64("query_bytes", req.query.size())
        .Str("search_type", req.search_type)
        .Int64("limit", req.limit)
        .Strs("workspace_ids", req.workspace_ids)
        .Msg("Search request");

    auto found = ExecuteSearch(ctx, req);
    if (!found) {
      // Whatever failed, even an unknown search type, is reported under this one code with the
      // original error as its cause. SearchWithoutAIResponse hands the original error on
      // unwrapped.
      return base::Fail(
          SearchError(kCodeVectorSearchFailed, "failed to perform search", found.error()));
    }
    std::optional<RAGResponse> answer;
    // Has to come before the results are moved into the response. BuildResponse reads the clock
    // afterwards, so the reported time includes the writing of the answer.
    if (req.generate_response) answer = AnswerStep(ctx, req, found->results);
    return BuildResponse(req, std::move(*found), start, std::move(answer));
  }

  // Applies none of the defaults of Search: the request goes on as given, and an empty search type
  // is refused by ExecuteSearch.
  base::Result<SearchResponse> SearchWithoutAIResponse(const base::Context& ctx,
                                                       const SearchRequest& request) override {
    if (request.query.empty())
      return base::Fail(SearchError(kCodeInvalidRequest, "query is required"));
    const auto start = base::SteadyNow();
    auto found = ExecuteSearch(ctx, request);
    if (!found) return base::Fail(found.error());
    return BuildResponse(request, std::move(*found), start, std::nullopt);
  }

  base::Result<SearchResultsResponse> SearchKeywords(const base::Context& ctx,
                                                     const SearchRequest& request) override {
    return d_.keyword_searcher->SearchKeywords(ctx, request);
  }

  // Searches with a ready-made vector, then turns raw hits into results in three steps: ids from
  // the hit's metadata, text and document details from the two fetchers, and removal of hits whose
  // source no longer exists. Ranks and total are settled only after the removal.
  base::Result<SearchResultsResponse> SearchVectors(const base::Context& ctx,
                                                    const VectorSearchRequest& request) override {
    if (request.query_vector.empty()) {
      return base::Fail(SearchError(kCodeInvalidRequest, "query vector is required"));
    }
    // The account comes from the context, not from the request, and the vector searcher receives
    // it apart from the workspace ids.
    auto account = AccountIDFromContext(ctx);
    if (!account) return base::Fail(account.error());

    vector::SearchRequest vreq;
    vreq.workspace_ids = request.workspace_ids;
    vreq.vector_kind =
        request.vector_kind.empty() ? std::string(vector::kVectorKindChunk) : request.vector_kind;
    vreq.query_vector = request.query_vector;
    // A limit of 0 or less means the default, and a larger one is capped before it is narrowed to
    // int below.
    const int64_t limit =
        request.limit <= 0 ? kDefaultLimit : std::min<int64_t>(request.limit, kMaxLimit);
    vreq.limit = static_cast<int>(limit);
    vreq.offset = 0;
    vreq.score_threshold = request.score_threshold;
    // Filters that are not a JSON object are ignored rather than refused. Values are compared as
    // text, so {"page": 3} filters on "3".
    if (request.filters.is_object()) {
      for (auto it = request.filters.begin(); it != request.filters.end(); ++it) {
        vreq.filter[it.key()] = FilterText(it.value());
      }
    }
    vreq.with_payload = request.with_payload;
    vreq.with_vector = request.with_vector;

    auto hits = d_.vector_searcher->Search(ctx, *account, vreq);
    if (!hits) {
      return base::Fail(
          SearchError(kCodeVectorSearchFailed, "failed to search vectors", hits.error()));
    }

    SearchResultsResponse reply;
    reply.total = hits->total;
    reply.time = hits->time;
    std::vector<std::string> chunk_ids;
    for (size_t i = 0; i < hits->results.size(); ++i) {
      const vector::SearchResult& hit = hits->results[i];
      SearchResult r;
      r.id = hit.id;
      r.score = hit.score;
      r.vector_score = hit.score;
      r.rank = static_cast<int>(i + 1);
      // A hit without metadata, or with metadata that cannot be parsed, keeps empty ids. It gets
      // no text or document details, but the removal below also leaves it in, since it tests
      // non-empty ids only.
      if (!hit.metadata.empty()) {
        r.metadata = json::object();
        for (const auto& [k, v] : hit.metadata) r.metadata[k] = v;
        if (auto core = metadata::FromMap(r.metadata)) {
          r.document_id = core->doc_id;
          r.workspace_id = core->workspace_id;
          r.chunk_index = core->chunk_index;
          r.chunk_id = core->chunk_id;
        }
        if (!r.chunk_id.empty()) chunk_ids.push_back(r.chunk_id);
      }
      reply.results.push_back(std::move(r));
    }
    auto chunks_found = FillChunkContent(ctx, chunk_ids, reply.results);
    auto documents_found = EnrichWithDocuments(ctx, reply.results);
    // A hit whose chunk or document is gone has no text to show: a document deleted meanwhile,
    // or chunks replaced by a processing whose vectors are not yet published (or never were).
    std::erase_if(reply.results, [&](const SearchResult& r) {
      // The sets are nullopt when a fetch failed, and then that test is skipped: an outage of the
      // chunk or document store gives results without text or details instead of an empty list.
      return (chunks_found && !r.chunk_id.empty() && !chunks_found->contains(r.chunk_id)) ||
             (documents_found && !r.document_id.empty() &&
              !documents_found->contains(r.document_id));
    });
    // Closes the gaps left by the removal. With three hits of which the second is dropped, ranks 1
    // and 3 become 1 and 2, and the total below becomes 2 whatever the vector searcher reported.
    for (size_t i = 0; i < reply.results.size(); ++i)
      reply.results[i].rank = static_cast<int>(i + 1);
    reply.total = static_cast<int64_t>(reply.results.size());
    return reply;
  }

  // Runs both searches for the same query and hands them to Hybrid. The two sides are not equal: a
  // failed vector search is logged and replaced by an empty list, while a failed keyword search
  // fails the whole call.
  base::Result<HybridSearchResponse> SearchHybrid(const base::Context& ctx,
                                                  const SearchRequest& request) override {
    if (request.query.empty())
      return base::Fail(SearchError(kCodeInvalidRequest, "query is required"));
    const int64_t limit = request.limit <= 0 ? kDefaultLimit : request.limit;
    const int k = d_.config.rrf_constant <= 0 ? kDefaultRRFConstant : d_.config.rrf_constant;
    const auto start = base::SteadyNow();

    SearchRequest vector_req;
    vector_req.query = request.query;
    vector_req.workspace_ids = request.workspace_ids;
    vector_req.search_type = std::string(kSearchTypeVector);
    // Each side is asked for the full limit, not half of it, so that either can fill the reply
    // alone when the other finds nothing.
    vector_req.limit = limit;
    vector_req.filters = request.filters;
    vector_req.model = request.model;
    vector_req.temperature = request.temperature;
    vector_req.max_tokens = request.max_tokens;
    vector_req.context_messages = request.context_messages;
    vector_req.vector_search_data = request.vector_search_data;
    SearchRequest text_req;
    text_req.query = request.query;
    text_req.workspace_ids = request.workspace_ids;
    text_req.search_type = std::string(kSearchTypeKeyword);
    text_req.limit = limit;
    text_req.filters = request.filters;

    // The keyword side on a task of its own, the vector side here; both end with `ctx`.
    base::Result<SearchResultsResponse> text = base::Fail("keyword search did not run");
    {
      // `text` is declared outside this block because the task writes to it by reference and must
      // not outlive it.
      base::TaskGroup sides(ctx);
      if (!sides.Go("hybrid keyword search", [&](const base::Context& task_ctx) {
            text = d_.keyword_searcher->SearchKeywords(task_ctx, text_req);
          })) {
        // The group refused the task, so the keyword search runs here first and the two sides
        // simply take their turns.
        text = d_.keyword_searcher->SearchKeywords(ctx, text_req);
      }
      auto vec = PerformVectorSearch(ctx, vector_req);
      // The task may still be writing `text` until this returns, so nothing may read or move it
      // earlier, not even when the vector side has failed.
      sides.Wait();
      if (!vec) {
        log::Ctx(ctx)
            .Warn()
            .Err(vec.error())
            .Msg("Vector search failed, continuing with text search only");
        // With an empty vector side, Hybrid returns the keyword results as they are, without
        // fusion.
        vec = SearchResultsResponse{};
      }
      return Hybrid(ctx, *vec, std::move(text), k, start);
    }
  }

  // Sends one chat request and waits for the whole reply. The model and service come from
  // ServiceAndModel, and the citations are worked out from the finished text. Unlike
  // StreamRAGResponse, it refuses an empty query and an empty result list.
  base::Result<RAGResponse> GenerateRAGResponse(const base::Context& ctx,
                                                const RAGRequest& request) override {
    if (request.query.empty())
      return base::Fail(SearchError(kCodeInvalidRequest, "query is required"));
    if (request.search_results.empty()) {
      return base::Fail(SearchError(kCodeInvalidRequest, "search results are required"));
    }
    const auto start = base::SteadyNow();
    auto model = ServiceAndModel(ctx, request, kCodeAIResponseFailed);
    if (!model) return base::Fail(model.error());
    auto& [service, model_name] = *model;

    llm::ChatRequest chat;
    chat.messages = BuildMessages(request.query, request.search_results, request.context_messages);
    LogMessages(ctx, chat.messages);
    chat.model = model_name;
    chat.temperature = static_cast<double>(request.temperature);
    chat.max_tokens = MaxTokens(request.max_tokens);
    if (const auth::CallerInfo* c = Caller(ctx)) chat.caller = *c;
    auto reply = service->CompleteChat(ModelContext(ctx), chat);
    if (!reply) {
      return base::Fail(
          SearchError(kCodeAIResponseFailed, "failed to generate AI response", reply.error()));
    }
    // One reading of the clock, taken after the reply, serves the id and both timestamps.
    // `created_at` is therefore the moment the answer was complete, not the moment it was asked
    // for.
    const base::Time now = clock_.Now();
    RAGResponse out;
    out.id = fmt::format("ai_resp_{}", UnixNanos(now));
    // A reply without choices is not an error: the answer is completed with empty content.
    if (!reply->choices.empty()) out.content = reply->choices.front().message.content;
    if (request.include_citations) {
      out.citations = GenerateCitations(request.search_results, out.content);
    }
    out.model = reply->model;
    out.usage = reply->usage;
    out.status = std::string(kRAGStatusCompleted);
    out.created_at = now;
    out.completed_at = now;
    log::Ctx(ctx)
        .Debug()
        .Str("query", log::UserTextPreview(request.query))
        .Str("model", out.model)
        .Int64("input_tokens", out.usage.input_tokens)
        .Int64("output_tokens", out.usage.output_tokens)
        .Dur("elapsed", base::SteadyNow() - start)
        .Msg("Generated AI response");
    return out;
  }

  // Passes each piece to the handler as it arrives, then one last chunk with the citations if they
  // were asked for. That chunk comes from the turn-end callback or, if this never ran, from the
  // fallback at the end. When the session fails, the error is returned and the fallback is not
  // used.
  base::Status StreamRAGResponse(const base::Context& ctx, const RAGRequest& request,
                                 const RAGResponseStreamHandler& handler) override {
    if (!handler) return base::Fail(SearchError(kCodeInvalidRequest, "stream handler is required"));
    auto model = ServiceAndModel(ctx, request, kCodeStreamingFailed);
    if (!model) return base::Fail(model.error());
    auto& [service, model_name] = *model;
    const base::Context model_ctx = ModelContext(ctx);

    std::vector<llm::Message> messages =
        BuildMessages(request.query, request.search_results, request.context_messages);
    LogMessages(ctx, messages);

    auto session_id = realtime::CreateSession("");
    if (!session_id) {
      return base::Fail(
          SearchError(kCodeStreamingFailed, "failed to stream AI response", session_id.error()));
    }
    // The results and the handler are copied in, because a late callback can outlive the request
    // and handler references of this call. The callbacks capture only this pointer for the same
    // reason.
    auto state = std::make_shared<StreamState>();
    state->include_citations = request.include_citations;
    state->results = request.search_results;
    state->handler = handler;

    llm::StreamFunc on_piece = [state](const base::Context&, const llm::StreamChunk& piece) {
      RAGResponseChunk chunk;
      if (!piece.choices.empty()) chunk.content = piece.choices.front().delta.content;
      if (!chunk.content.empty()) {
        // The lock covers just the append. It is released before the handler is called, so a slow
        // handler does not hold up the other users of the state.
        std::lock_guard<std::mutex> g(state->mu);
        state->text += chunk.content;
      }
      // A piece without choices or text is still handed over, as an empty chunk. The handler's
      // status goes back to the session.
      return state->handler(chunk);
    };
    llm::TurnEndFunc on_turn_end = [state](const base::Context&) -> base::Status {
      std::lock_guard<std::mutex> g(state->mu);
      // A repeated turn end is accepted quietly, so the handler sees a single last chunk.
      if (state->last_sent) return base::Ok();
      return state->SendLastLocked(false);
    };
    std::optional<auth::CallerInfo> caller;
    if (const auth::CallerInfo* c = Caller(ctx)) caller = *c;
    llm::StreamingSessionConfig config{model_name, static_cast<double>(request.temperature),
                                       MaxTokens(request.max_tokens)};
    auto session = llm::NewLLMStreamingSession(
        session_id->session_id, "", caller, std::move(messages), config, {}, nullptr,
        std::move(on_piece), nullptr, std::move(on_turn_end));
    base::Status run = service->StartStreamingSession(model_ctx, session.get());
    // Stopped before the outcome is looked at, so that the failure path stops the session too.
    session->Stop();
    if (!run) {
      return base::Fail(
          SearchError(kCodeStreamingFailed, "failed to stream AI response", run.error()));
    }
    // The lock is needed even after Stop, since a provider may still call back and would race for
    // `last_sent`.
    std::lock_guard<std::mutex> g(state->mu);
    if (!state->last_sent) {
      // By now the pieces have been delivered, so a handler that fails here is only logged and the
      // call still succeeds.
      if (auto st = state->SendLastLocked(true); !st) {
        log::Ctx(ctx).Error().Err(st.error()).Msg("Failed to send final chunk (fallback)");
      }
    }
    return base::Ok();
  }

 private:
  struct ServiceModel {
    std::shared_ptr<llm::LLMService> service;
    std::string model;
  };

  // Zero or less means the default. Larger requests are capped before the cast, so 5000000000
  // becomes 2147483647 instead of wrapping around.
  static int MaxTokens(int64_t requested) {
    if (requested <= 0) return kDefaultAnswerMaxTokens;
    return static_cast<int>(std::min<int64_t>(requested, std::numeric_limits<int32_t>::max()));
  }

  static void LogMessages(const base::Context& ctx, const std::vector<llm::Message>& messages) {
    auto event = log::Ctx(ctx).Trace();
    // Leaves before the list is built, so the previews cost nothing when trace logging is off.
    if (!event.Enabled()) return;
    // The user's text only as a preview, like every query in the log.
    json list = json::array();
    for (const auto& m : messages) {
      list.push_back({{"role", m.role},
                      {"content", log::UserTextPreview(m.content)},
                      {"content_bytes", m.content.size()}});
    }
    event.Any("messages", list).Msg("RAG messages");
  }

  // Picks the service by the workspace of the first result, or by an empty workspace when there
  // are no results, together with the caller's account. The model is the request's own, else the
  // provider's default agent model, else the fallback. `failure_code` lets the whole and the
  // streamed answer report failures under their own codes.
  base::Result<ServiceModel> ServiceAndModel(const base::Context& ctx, const RAGRequest& request,
                                             std::string_view failure_code) {
    std::string workspace;
    if (!request.search_results.empty()) workspace = request.search_results.front().workspace_id;
    const std::string account = AccountOf(ctx);
    auto service = d_.llm_locator->GetLLMService(ctx, workspace, account);
    if (!service) {
      return base::Fail(
          SearchError(failure_code, "failed to resolve LLM service", service.error()));
    }
    // The locator can succeed and still return a null service, and the callers use the pointer
    // without checking it.
    if (!*service) {
      return base::Fail(SearchError(failure_code, "failed to resolve LLM service"));
    }
    std::string model = request.model;
    if (model.empty() && d_.provider_resolver) {
      auto provider = d_.provider_resolver->ResolveProvider(ctx, workspace, account);
      // A provider that cannot be resolved is not an error here; the fallback model is used
      // instead.
      if (provider && !provider->default_agent_model.empty()) model = provider->default_agent_model;
    }
    if (model.empty()) model = std::string(kFallbackAnswerModel);
    return ServiceModel{*service, std::move(model)};
  }

  // The answer of Search: over the first `rag_context_limit` results; a canned answer when there
  // are none or when the model fails (its cause is logged; the reply carries only the
  // user-facing sentence).
  RAGResponse AnswerStep(const base::Context& ctx, const SearchRequest& req,
                         const std::vector<SearchResult>& results) {
    // An unset limit means 3, so five results give the model the first three. Taking the smaller
    // of size and limit keeps the range inside the vector when there are fewer results.
    const int limit = d_.config.rag_context_limit <= 0 ? 3 : d_.config.rag_context_limit;
    std::vector<SearchResult> used(results.begin(),
                                   results.begin() + std::min<size_t>(results.size(), limit));
    // Without results the model is not called at all. The status is completed, not failed, because
    // finding nothing is a valid outcome.
    if (used.empty()) {
      log::Ctx(ctx)
          .Warn()
          .Str("query", log::UserTextPreview(req.query))
          .Msg("No search results found for RAG response generation");
      return CannedAnswer("no_results",
                          "I couldn't find any relevant information to answer your query. Please "
                          "try rephrasing your question or check if the information exists in "
                          "the knowledge base.",
                          kRAGStatusCompleted);
    }
    RAGRequest rag;
    rag.query = req.query;
    rag.search_results = std::move(used);
    rag.model = req.model;
    rag.temperature = req.temperature;
    rag.max_tokens = req.max_tokens;
    rag.context_messages = req.context_messages;
    rag.include_citations = true;
    auto answer = GenerateRAGResponse(ctx, rag);
    if (answer) return std::move(*answer);
    log::Ctx(ctx).Error().Err(answer.error()).Msg("Failed to generate AI response");
    // The request id goes into the user-facing error, while the detailed cause stays in the log
    // line above.
    errors::UserFacingError user =
        errors::UserFacingErrorFrom(answer.error(), "SRCH", RequestIdOf(ctx));
    return CannedAnswer("ai_resp_failed", "AI response generation failed", kRAGStatusFailed,
                        user.message);
  }

  base::Result<SearchResultsResponse> ExecuteSearch(const base::Context& ctx,
                                                    const SearchRequest& req) {
    if (req.search_type == kSearchTypeHybrid) {
      auto hybrid = SearchHybrid(ctx, req);
      if (!hybrid) return base::Fail(hybrid.error());
      // Only the list, total and overall time are kept; the separate vector, text and fusion times
      // of the hybrid search are dropped here.
      return SearchResultsResponse{std::move(hybrid->results), hybrid->total, hybrid->time};
    }
    if (req.search_type == kSearchTypeVector) return PerformVectorSearch(ctx, req);
    if (req.search_type == kSearchTypeKeyword) return d_.keyword_searcher->SearchKeywords(ctx, req);
    return base::Fail(ErrInvalidSearchType(req.search_type));
  }

  static SearchResponse BuildResponse(const SearchRequest& req, SearchResultsResponse found,
                                      base::SteadyTime start, std::optional<RAGResponse> answer) {
    SearchResponse out;
    out.query = req.query;
    out.search_type = req.search_type;
    out.results = std::move(found.results);
    out.total = found.total;
    // Replaces the time reported by the search itself with the time since `start`, which also
    // covers the embedding and any answer.
    out.time = MillisSince(start);
    out.ai_response = std::move(answer);
    out.workspace_ids = req.workspace_ids;
    return out;
  }

  // Turns the query text into a vector and hands it to SearchVectors. In order: recognize the
  // intent, wrap the query in the template for it, embed the text, resolve the workspaces, search.
  // Apart from the intent, a failing step ends the search with an error.
  base::Result<SearchResultsResponse> PerformVectorSearch(const base::Context& ctx,
                                                          const SearchRequest& req) {
    const auth::CallerInfo* caller = Caller(ctx);
    const std::string account = caller ? caller->account_id : std::string();
    std::shared_ptr<llm::LLMService> embedder = d_.llm_locator->GetEmbeddingService(ctx, account);
    if (!embedder)
      return base::Fail(SearchError(kCodeEmbeddingFailed, "failed to resolve LLM service"));

    auto [intent, intent_err] = embedder->RecognizeQueryIntent(req.query, ctx);
    if (intent_err) {
      log::Ctx(ctx)
          .Warn()
          .Err(*intent_err)
          .Msg("Failed to recognize query intent, using default search prompt");
      // The intent only chooses the wording of the template, so the search goes on with the
      // default one.
      intent = std::string(llm::kIntentSearch);
    }
    auto text =
        embedder->FormatEmbeddingTemplate(QueryTemplateFor(intent), json{{"content", req.query}});
    if (!text) {
      return base::Fail(
          SearchError(kCodeEmbeddingFailed, "failed to format query template", text.error()));
    }
    llm::EmbeddingRequest embed;
    // Exactly one text is sent, so the first embedding in the reply is the query's. An empty reply
    // is refused below before that element is read.
    embed.texts = {std::move(*text)};
    embed.model = req.model;
    embed.batch_size = 1;
    if (caller) embed.caller = *caller;
    auto embedded = embedder->GenerateEmbeddings(ModelContext(ctx), embed);
    if (!embedded) {
      return base::Fail(SearchError(kCodeEmbeddingFailed, "failed to generate query embedding",
                                    embedded.error()));
    }
    if (embedded->embeddings.empty()) {
      return base::Fail(SearchError(kCodeEmbeddingFailed, "no embeddings generated"));
    }
    if (account.empty()) {
      return base::Fail(
          SearchError(kCodeInvalidWorkspaceID, "account ID is required for vector search"));
    }
    // The search uses the ids the resolver returns for this account, not the ones in the request.
    auto scope = d_.scope_resolver->ResolveWorkspaceIDs(ctx, account, req.workspace_ids);
    if (!scope) {
      return base::Fail(
          SearchError(kCodeVectorSearchFailed, "failed to resolve workspace scope", scope.error()));
    }
    VectorSearchRequest vreq;
    vreq.query_vector = std::move(embedded->embeddings.front());
    vreq.workspace_ids = std::move(*scope);
    vreq.vector_kind = std::string(vector::kVectorKindChunk);
    // Passed on unchecked, as SearchVectors applies the default and the cap.
    vreq.limit = req.limit;
    vreq.score_threshold = req.vector_search_data.score_threshold;
    vreq.filters = req.filters;
    vreq.with_payload = true;
    vreq.with_vector = false;
    return SearchVectors(ctx, vreq);
  }

  // The ids of the chunks found, nullopt when none were asked for or the fetch failed.
  std::optional<std::set<std::string, std::less<>>> FillChunkContent(
      const base::Context& ctx, const std::vector<std::string>& chunk_ids,
      std::vector<SearchResult>& results) {
    // Nullopt rather than an empty set: an empty set would tell SearchVectors that every chunk is
    // gone.
    if (chunk_ids.empty()) return std::nullopt;
    auto chunks = d_.chunk_fetcher->FetchChunks(ctx, chunk_ids);
    if (!chunks) {
      log::Ctx(ctx).Error().Err(chunks.error()).Msg("Failed to fetch chunk content");
      return std::nullopt;
    }
    // The pointers refer into `chunks`, which must stay alive and unchanged until the loop below
    // is done. The returned set holds copies of the ids and has no such tie.
    std::map<std::string, const chunking::ChunkRecord*, std::less<>> by_id;
    std::set<std::string, std::less<>> found;
    for (const auto& c : *chunks) {
      by_id[c.id] = &c;
      found.insert(c.id);
    }
    for (SearchResult& r : results) {
      auto it = by_id.find(r.chunk_id);
      // A result without a matching chunk is left as it is; whether to drop it is decided by
      // SearchVectors.
      if (it == by_id.end()) continue;
      r.content = it->second->text_content;
      r.headings = it->second->headings;
    }
    return found;
  }

  // The ids of the documents found, nullopt when none were asked for or the fetch failed.
  std::optional<std::set<std::string, std::less<>>> EnrichWithDocuments(
      const base::Context& ctx, std::vector<SearchResult>& results) {
    // Each document is asked for once, in order of first appearance: hits from documents a, b, a
    // give the ids a, b.
    std::vector<std::string> ids;
    std::set<std::string, std::less<>> seen;
    for (const SearchResult& r : results) {
      if (!r.document_id.empty() && seen.insert(r.document_id).second) ids.push_back(r.document_id);
    }
    if (ids.empty()) return std::nullopt;
    auto docs = d_.document_fetcher->FetchDocuments(ctx, ids);
    if (!docs) {
      log::Ctx(ctx)
          .Error()
          .Err(docs.error())
          .Msg("Failed to enrich search results with document details");
      return std::nullopt;
    }
    std::map<std::string, const document::Document*, std::less<>> by_id;
    std::set<std::string, std::less<>> found;
    for (const auto& d : *docs) {
      by_id[d.id] = &d;
      found.insert(d.id);
    }
    for (SearchResult& r : results) {
      auto it = by_id.find(r.document_id);
      if (it == by_id.end()) continue;
      const document::Document& doc = *it->second;
      if (r.document_name.empty()) r.document_name = doc.name;
      // Setting a key on JSON that is neither an object nor null throws, so anything but an object
      // is replaced first. Keys already there are kept, except the four written below.
      if (!r.metadata.is_object()) r.metadata = json::object();
      r.metadata["document_path"] = doc.path;
      r.metadata["document_status"] = doc.status;
      r.metadata["document_created"] = FormatAnswerTime(doc.created);
      r.metadata["document_updated"] = FormatAnswerTime(doc.updated);
    }
    return found;
  }

  // Combines the two sides according to which of them found something. Fusion runs only when both
  // did; otherwise the one non-empty list is returned with its own order and scores. With no
  // vector hits and four keyword hits, the reply is those four, unfused.
  base::Result<HybridSearchResponse> Hybrid(const base::Context& ctx,
                                            const SearchResultsResponse& vec,
                                            base::Result<SearchResultsResponse> text, int k,
                                            base::SteadyTime start) {
    if (!text) {
      return base::Fail(
          SearchError(kCodeVectorSearchFailed, "failed to perform text search", text.error()));
    }
    HybridSearchResponse out;
    out.vector_time = vec.time;
    out.text_time = text->time;
    if (vec.results.empty() && text->results.empty()) {
      log::Ctx(ctx).Debug().Msg("Both searches returned no results");
    } else if (vec.results.empty()) {
      out.results = std::move(text->results);
    } else if (text->results.empty()) {
      out.results = vec.results;
    } else {
      const auto fusion_start = base::SteadyNow();
      out.results = d_.fusion->FuseResults(vec.results, text->results, k).first;
      out.fusion_time = MillisSince(fusion_start);
    }
    // Counts the results returned, not the sum of both sides' totals.
    out.total = static_cast<int64_t>(out.results.size());
    // `start` was taken before both searches began. As they normally overlap, this can be less
    // than the vector and text times added together.
    out.time = MillisSince(start);
    return out;
  }

  // Must stay ahead of `clock_`, whose initializer reads it.
  SearchServiceDeps d_;
  const base::Clock& clock_;
};

}  // namespace

// Fails on the first missing collaborator and names it, so the methods can use those listed
// without null checks. The fusion and the clock are not listed because the constructor supplies
// defaults for them.
base::Result<std::shared_ptr<SearchService>> NewSearchService(SearchServiceDeps deps) {
  const std::pair<bool, std::string_view> required[] = {
      {deps.vector_searcher != nullptr, "vector searcher"},
      {deps.llm_locator != nullptr, "LLM service locator"},
      {deps.provider_resolver != nullptr, "provider resolver"},
      {deps.document_fetcher != nullptr, "document fetcher"},
      {deps.chunk_fetcher != nullptr, "chunk fetcher"},
      {deps.keyword_searcher != nullptr, "keyword searcher"},
      {deps.scope_resolver != nullptr, "workspace scope resolver"},
  };
  for (const auto& [present, name] : required) {
    if (!present) return base::Failf("search service: {} is required", name);
  }
  return std::shared_ptr<SearchService>(std::make_shared<SearchServiceImpl>(std::move(deps)));
}

}  // namespace tallowfen::search
