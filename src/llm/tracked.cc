/*
 * Times calls to a wrapped language-model service, turns the successful ones into usage records,
 * and builds a service that splits its work between an embedding and a chat backend. The tracked
 * calls run the wrapped call first, return a failure untouched, and otherwise pass the model and
 * usage to Record, which resolves the account, fills in the context's identifiers and hands the
 * result to the tracker. The composite looks up its optional abilities once, at construction, and
 * answers with a fixed error where neither backend has one. Closing steps through the tracking
 * layers first, because they offer no Close of their own.
 */
#include "llm/tracked.h"

#include <chrono>

#include <fmt/format.h>

#include "auth/caller.h"
#include "base/monotonic.h"
#include "llm/session.h"
#include "log/log.h"

namespace tallowfen::llm {
namespace {

// The account a record is written for: the call's own caller, else the caller of the context.
std::string AccountOf(const base::Context& ctx, const std::optional<auth::CallerInfo>& caller) {
  // A caller with an empty account ID counts as no caller, so the context is still tried.
  if (caller && !caller->account_id.empty()) return caller->account_id;
  if (const auth::CallerInfo* from_ctx = auth::CallerFromContext(ctx);
      from_ctx && !from_ctx->account_id.empty())
    return from_ctx->account_id;
  // The empty string tells Record to write nothing.
  return "";
}

// A missing key and an empty value both give "", so a record cannot tell them apart.
std::string TextValue(const base::Context& ctx, const log::LogContextKey& key) {
  const std::string* v = ctx.Value(key);
  return v ? *v : std::string();
}

std::string ProviderOf(const LLMService& service) {
  // A nested tracking decorator also offers ProviderIdentity, so the question passes down through
  // the layers to the real service.
  if (const auto* identity = dynamic_cast<const ProviderIdentity*>(&service))
    return identity->GetProviderARN();
  return "unknown";
}

}  // namespace

int64_t UsageDurationMillis(base::Duration elapsed) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // 1,999 microseconds give 1, 2,000 give 2, and 300 are cut to 0 and raised to 1. A negative
  // duration is raised to 1 too.
  return ms < 1 ? 1 : ms;
}

TrackedLLMService::TrackedLLMService(std::shared_ptr<LLMService> wrapped,
                                     std::shared_ptr<UsageTracker> tracker)
    : wrapped_(std::move(wrapped)), tracker_(std::move(tracker)) {}

std::shared_ptr<LLMService> NewTrackedLLMService(std::shared_ptr<LLMService> wrapped,
                                                 std::shared_ptr<UsageTracker> tracker) {
  return std::make_shared<TrackedLLMService>(std::move(wrapped), std::move(tracker));
}

base::Result<ChatResponse> TrackedLLMService::CompleteChat(const base::Context& ctx,
                                                           const ChatRequest& request) {
  const auto start = base::SteadyNow();
  auto resp = wrapped_->CompleteChat(ctx, request);
  // Taken before Record runs, so the time spent writing the record is not counted as model time.
  const auto elapsed = base::SteadyNow() - start;
  // Must come before Record: a failed result has no model or usage to read.
  if (!resp) return resp;
  // The model is copied into the by-value parameter, so the response returned below stays whole.
  Record(ctx, request.caller, kUsageActionBatch, resp->model, resp->usage, elapsed);
  return resp;
}

base::Result<EmbeddingResponse> TrackedLLMService::GenerateEmbeddings(
    const base::Context& ctx, const EmbeddingRequest& request) {
  const auto start = base::SteadyNow();
  auto resp = wrapped_->GenerateEmbeddings(ctx, request);
  const auto elapsed = base::SteadyNow() - start;
  if (!resp) return resp;
  Record(ctx, request.caller, kUsageActionEmbedding, resp->model, resp->usage, elapsed);
  return resp;
}

base::Status TrackedLLMService::StartStreamingSession(const base::Context& ctx,
                                                      LLMStreamingSession* session) {
  const auto start = base::SteadyNow();
  auto st = wrapped_->StartStreamingSession(ctx, session);
  // Spans the whole session until the wrapped call returns; with the turn loop that includes
  // waiting for tool results.
  const auto elapsed = base::SteadyNow() - start;
  // With a null session the wrapped service's own status stands, and nothing below may read the
  // session.
  if (!st || session == nullptr) return st;
  // The session total holds every report of every turn exactly once.
  std::optional<Usage> usage = session->GetAccumulatedUsage();
  // A session that never reported usage gets no record, even though it succeeded.
  if (!usage) return st;
  std::string model = session->GetConfig().model;
  // The config may leave the model empty to mean the service's default, whose name is not known
  // here.
  if (model.empty()) model = "unknown";
  Record(ctx, session->caller, kUsageActionChat, std::move(model), *usage, elapsed);
  return st;
}

// Returns nothing by design of its callers: whatever happens here, they hand back the wrapped
// call's result.
void TrackedLLMService::Record(const base::Context& ctx,
                               const std::optional<auth::CallerInfo>& caller,
                               std::string_view action, std::string model, const Usage& usage,
                               base::Duration elapsed) const {
  std::string account = AccountOf(ctx, caller);
  if (account.empty()) {
    log::Debug().Msg("Skipping usage tracking: no account ID");
    return;
  }
  // A null tracker is allowed and turns the decorator into plain forwarding.
  if (!tracker_) return;
  UsageRecord record;
  record.account_id = std::move(account);
  record.input_tokens = usage.input_tokens;
  record.output_tokens = usage.output_tokens;
  record.cache_read_input_tokens = usage.cache_read_input_tokens;
  record.cache_write_input_tokens = usage.cache_write_input_tokens;
  // The time measured around the call, not usage.duration, which is the provider's own figure.
  record.duration = elapsed;
  record.model = std::move(model);
  record.provider = ProviderOf(*wrapped_);
  record.action = std::string(action);
  record.section = TextValue(ctx, log::SectionKey());
  record.agent_id = TextValue(ctx, log::AgentIdKey());
  record.session_id = TextValue(ctx, log::ChatSessionIdKey());
  record.request_id = TextValue(ctx, log::RequestIdKey());
  // account and model have been moved from by now, so the log entry has to read them from the
  // record.
  if (auto st = tracker_->TrackUsage(ctx, record); !st) {
    log::Error()
        .Err(st.error())
        .Str("account_id", record.account_id)
        .Str("action", record.action)
        .Str("model", record.model)
        .Msg("Failed to track LLM usage");
  }
}

base::Status TrackedLLMService::ValidateEmbeddingDimensions(const base::Context& ctx, int width) {
  return wrapped_->ValidateEmbeddingDimensions(ctx, width);
}

base::Result<ModelInfo> TrackedLLMService::GetModel(const base::Context& ctx, std::string_view id) {
  return wrapped_->GetModel(ctx, id);
}

base::Result<std::vector<ModelInfo>> TrackedLLMService::ListModels(const base::Context& ctx) {
  return wrapped_->ListModels(ctx);
}

base::Result<std::string> TrackedLLMService::FormatEmbeddingTemplate(
    const PromptTemplate& tmpl, const nlohmann::json& variables) {
  return wrapped_->FormatEmbeddingTemplate(tmpl, variables);
}

std::pair<std::string, std::optional<base::Error>> TrackedLLMService::RecognizeQueryIntent(
    std::string_view query, const base::Context& ctx) {
  return wrapped_->RecognizeQueryIntent(query, ctx);
}

std::string TrackedLLMService::GetProviderARN() const { return ProviderOf(*wrapped_); }

base::Status CloseService(const std::shared_ptr<LLMService>& service) {
  // Raw pointers are enough, since `service` keeps the whole chain alive. A null service passes
  // through both casts as null and ends in Ok. For a decorator around a decorator around X, the
  // loop stops at X; casting the outer decorator to Closer would give null and leave X open.
  LLMService* inner = service.get();
  while (auto* tracked = dynamic_cast<TrackedLLMService*>(inner)) inner = tracked->Wrapped().get();
  if (auto* closer = dynamic_cast<Closer*>(inner)) return closer->Close();
  return base::Ok();
}

// ---- Composite -------------------------------------------------------------------------------

namespace {

// Built on first use and kept for the rest of the program, so the returned reference stays valid;
// the three below work alike.
const base::Error& ErrNoStreaming() {
  static const base::Error e("streaming session handler not available");
  return e;
}
const base::Error& ErrNoModelProvider() {
  static const base::Error e("model provider not available");
  return e;
}
const base::Error& ErrNoTemplateFormatter() {
  static const base::Error e("template formatter not available");
  return e;
}
const base::Error& ErrNoIntentRecognizer() {
  static const base::Error e("query intent recognizer not available");
  return e;
}

// `primary` cast to T when it offers it, else `secondary` cast to T, else nullptr.
template <class T, class A, class B>
std::shared_ptr<T> FirstOffering(const std::shared_ptr<A>& primary,
                                 const std::shared_ptr<B>& secondary) {
  // The cast pointer shares ownership with its source, so the ability cannot outlive its service.
  // A null `primary` simply falls through to `secondary`.
  if (auto p = std::dynamic_pointer_cast<T>(primary)) return p;
  return std::dynamic_pointer_cast<T>(secondary);
}

// Both backends must be non-null, as calls go straight through them; the three looked-up abilities
// may be null and are tested before use. Both backends may be the same object, which Close allows
// for.
class CompositeLLMService final : public LLMService, public ProviderIdentity, public Closer {
 public:
  // The parameters are moved from by the first two initialisers, so the lookups read the members
  // instead.
  CompositeLLMService(std::shared_ptr<EmbeddingGenerator> embedding,
                      std::shared_ptr<ChatCompleter> chat)
      : embedding_(std::move(embedding)),
        chat_(std::move(chat)),
        models_(FirstOffering<ModelProvider>(chat_, embedding_)),
        formatter_(FirstOffering<PromptTemplateFormatter>(chat_, embedding_)),
        intent_(FirstOffering<QueryIntentRecognizer>(chat_, embedding_)) {}

  base::Result<EmbeddingResponse> GenerateEmbeddings(const base::Context& ctx,
                                                     const EmbeddingRequest& request) override {
    return embedding_->GenerateEmbeddings(ctx, request);
  }
  base::Status ValidateEmbeddingDimensions(const base::Context& ctx, int width) override {
    return embedding_->ValidateEmbeddingDimensions(ctx, width);
  }
  base::Result<ChatResponse> CompleteChat(const base::Context& ctx,
                                          const ChatRequest& request) override {
    return chat_->CompleteChat(ctx, request);
  }
  base::Status StartStreamingSession(const base::Context& ctx,
                                     LLMStreamingSession* session) override {
    // Only the chat backend is asked; an embedding backend that can stream is not used as a
    // substitute.
    auto* handler = dynamic_cast<StreamingSessionHandler*>(chat_.get());
    if (!handler) return base::Fail(ErrNoStreaming());
    return handler->StartStreamingSession(ctx, session);
  }
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx) override {
    if (!models_) return base::Fail(ErrNoModelProvider());
    return models_->ListModels(ctx);
  }
  base::Result<ModelInfo> GetModel(const base::Context& ctx, std::string_view id) override {
    if (!models_) return base::Fail(ErrNoModelProvider());
    return models_->GetModel(ctx, id);
  }
  base::Result<std::string> FormatEmbeddingTemplate(const PromptTemplate& tmpl,
                                                    const nlohmann::json& variables) override {
    if (!formatter_) return base::Fail(ErrNoTemplateFormatter());
    return formatter_->FormatEmbeddingTemplate(tmpl, variables);
  }
  std::pair<std::string, std::optional<base::Error>> RecognizeQueryIntent(
      std::string_view query, const base::Context& ctx) override {
    // The error comes with a usable intent, so a caller that ignores it falls back to search.
    if (!intent_) return {std::string(kIntentSearch), ErrNoIntentRecognizer()};
    return intent_->RecognizeQueryIntent(query, ctx);
  }
  std::string GetProviderARN() const override {
    // When both backends have an identity the chat one wins, so embedding records made through a
    // tracked composite carry the chat provider too.
    if (auto* id = dynamic_cast<const ProviderIdentity*>(chat_.get())) return id->GetProviderARN();
    if (auto* id = dynamic_cast<const ProviderIdentity*>(embedding_.get()))
      return id->GetProviderARN();
    return "composite:unknown";
  }

  base::Status Close() override {
    std::vector<Closer*> closers;
    auto add = [&](Closer* c) {
      if (!c) return;
      // Casting to void* gives the address of the complete object, so one service used for both
      // roles is recognised and closed once, whichever base the pointer came through.
      for (Closer* seen : closers)
        if (dynamic_cast<void*>(seen) == dynamic_cast<void*>(c)) return;
      closers.push_back(c);
    };
    // Chat is closed before embedding; a backend without Close yields null, which add ignores.
    add(dynamic_cast<Closer*>(chat_.get()));
    add(dynamic_cast<Closer*>(embedding_.get()));
    std::vector<base::Error> failures;
    // A failure is collected rather than returned, so the second backend is still closed.
    for (Closer* c : closers) {
      if (auto st = c->Close(); !st)
        failures.push_back(base::Wrap("service close error", st.error()));
    }
    if (failures.empty()) return base::Ok();
    std::string list;
    for (const base::Error& f : failures) {
      if (!list.empty()) list += ' ';
      list += f.Text();
    }
    // Failures with texts A and B give "composite service close errors: [A B]", and the first one
    // is passed along as the underlying error.
    return base::Fail(
        base::Error(fmt::format("composite service close errors: [{}]", list), failures.front()));
  }

 private:
  // These two must stay declared before the three below: members are initialised in declaration
  // order, and the lookups cast from them.
  std::shared_ptr<EmbeddingGenerator> embedding_;
  std::shared_ptr<ChatCompleter> chat_;
  std::shared_ptr<ModelProvider> models_;
  std::shared_ptr<PromptTemplateFormatter> formatter_;
  std::shared_ptr<QueryIntentRecognizer> intent_;
};

}  // namespace

// The result does no tracking itself; calls through it are recorded only once it is wrapped by
// NewTrackedLLMService.
std::shared_ptr<LLMService> NewCompositeLLMService(std::shared_ptr<EmbeddingGenerator> embedding,
                                                   std::shared_ptr<ChatCompleter> chat) {
  return std::make_shared<CompositeLLMService>(std::move(embedding), std::move(chat));
}

}  // namespace tallowfen::llm
