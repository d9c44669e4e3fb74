// The usage-tracking decorator every reachable language-model service is wrapped in, the
// composite service that joins a separate embedding and chat service, and CloseService.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "llm/service.h"
#include "llm/types.h"
#include "llm/usage.h"

namespace tallowfen::llm {

// The tracker the decorator hands its records to.
using UsageTracker = UsageRecorder;

// Forwards every operation to the wrapped service and writes one usage record for each
// successful chat completion ("batch"), embedding call ("embedding") and streaming session
// ("chat"). Failed calls write nothing; a failed write never changes a call's result. The record
// is written on the caller's thread before the call returns.
class TrackedLLMService final : public LLMService, public ProviderIdentity {
 public:
  TrackedLLMService(std::shared_ptr<LLMService> wrapped, std::shared_ptr<UsageTracker> tracker);

  base::Result<ChatResponse> CompleteChat(const base::Context& ctx,
                                          const ChatRequest& request) override;
  base::Result<EmbeddingResponse> GenerateEmbeddings(const base::Context& ctx,
                                                     const EmbeddingRequest& request) override;
  base::Status StartStreamingSession(const base::Context& ctx,
                                     LLMStreamingSession* session) override;

  base::Status ValidateEmbeddingDimensions(const base::Context& ctx, int width) override;
  base::Result<ModelInfo> GetModel(const base::Context& ctx, std::string_view id) override;
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx) override;
  base::Result<std::string> FormatEmbeddingTemplate(const PromptTemplate& tmpl,
                                                    const nlohmann::json& variables) override;
  std::pair<std::string, std::optional<base::Error>> RecognizeQueryIntent(
      std::string_view query, const base::Context& ctx) override;

  // The wrapped service's identity, or "unknown" when it offers none.
  std::string GetProviderARN() const override;

  const std::shared_ptr<LLMService>& Wrapped() const { return wrapped_; }

 private:
  void Record(const base::Context& ctx, const std::optional<auth::CallerInfo>& caller,
              std::string_view action, std::string model, const Usage& usage,
              base::Duration elapsed) const;

  std::shared_ptr<LLMService> wrapped_;
  std::shared_ptr<UsageTracker> tracker_;
};

std::shared_ptr<LLMService> NewTrackedLLMService(std::shared_ptr<LLMService> wrapped,
                                                 std::shared_ptr<UsageTracker> tracker);

// The usage record's duration: whole milliseconds of `elapsed`, truncated, and at least 1 (the
// record's duration is required, so a zero would be refused and the record lost).
int64_t UsageDurationMillis(base::Duration elapsed);

// Unwraps tracking decorators down to the innermost service and closes it when it offers Close.
base::Status CloseService(const std::shared_ptr<LLMService>& service);

// Embeddings (and the width check) go to `embedding`, completions and sessions to `chat`; model
// listing, template formatting and intent recognition to whichever of the two offers them, the
// chat service first. Immutable after construction.
std::shared_ptr<LLMService> NewCompositeLLMService(std::shared_ptr<EmbeddingGenerator> embedding,
                                                   std::shared_ptr<ChatCompleter> chat);

}  // namespace tallowfen::llm
