// The operations every language-model provider implements, and their narrow views.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "llm/prompt.h"
#include "llm/types.h"

namespace tallowfen::llm {

// Set (to true) on the context of a ListModels call that wants the provider's own answer: a
// provider that lists its configured model when the server cannot be reached returns the
// failure instead (a connection test must not report success for a server that is not there).
inline const base::ContextKey<bool>& ListModelsWithoutFallback() {
  static const base::ContextKey<bool> key("llm_list_models_without_fallback");
  return key;
}

class LLMStreamingSession;

class ChatCompleter {
 public:
  virtual ~ChatCompleter() = default;
  virtual base::Result<ChatResponse> CompleteChat(const base::Context& ctx,
                                                  const ChatRequest& request) = 0;
};

class EmbeddingGenerator {
 public:
  virtual ~EmbeddingGenerator() = default;
  virtual base::Result<EmbeddingResponse> GenerateEmbeddings(const base::Context& ctx,
                                                             const EmbeddingRequest& request) = 0;
  // Checks that the embedding model yields vectors of `width` values.
  virtual base::Status ValidateEmbeddingDimensions(const base::Context& ctx, int width) = 0;
};

class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  virtual base::Result<ModelInfo> GetModel(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx) = 0;
};

class PromptTemplateFormatter {
 public:
  virtual ~PromptTemplateFormatter() = default;
  virtual base::Result<std::string> FormatEmbeddingTemplate(const PromptTemplate& tmpl,
                                                            const nlohmann::json& variables) = 0;
};

class QueryIntentRecognizer {
 public:
  virtual ~QueryIntentRecognizer() = default;
  // The intent together with an error where a service cannot recognise one.
  virtual std::pair<std::string, std::optional<base::Error>> RecognizeQueryIntent(
      std::string_view query, const base::Context& ctx) = 0;
};

class StreamingSessionHandler {
 public:
  virtual ~StreamingSessionHandler() = default;
  // Runs the whole turn loop of the session and returns when it ends.
  virtual base::Status StartStreamingSession(const base::Context& ctx,
                                             LLMStreamingSession* session) = 0;
};

class LLMService : public ChatCompleter,
                   public EmbeddingGenerator,
                   public ModelProvider,
                   public PromptTemplateFormatter,
                   public QueryIntentRecognizer,
                   public StreamingSessionHandler {};

// Names the concrete service in usage records.
class ProviderIdentity {
 public:
  virtual ~ProviderIdentity() = default;
  virtual std::string GetProviderARN() const = 0;
};

// Releases what a service holds.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Status Close() = 0;
};

class Provider : public LLMService, public ProviderIdentity, public Closer {};

}  // namespace tallowfen::llm
