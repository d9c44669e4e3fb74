// Construction of the search service over its collaborators.
#pragma once

#include <memory>

#include "base/clock.h"
#include "search/fusion.h"
#include "search/keyword.h"
#include "search/service.h"

namespace tallowfen::vector {
class VectorSearcher;
}
namespace tallowfen::llm {
class LLMServiceLocator;
class ProviderResolver;
}  // namespace tallowfen::llm
namespace tallowfen::document {
class DocumentFetcher;
}
namespace tallowfen::chunking {
class ChunkFetcher;
}
namespace tallowfen::workspace {
class WorkspaceScopeResolver;
}

namespace tallowfen::search {

// The `search` section of the configuration.
struct SearchConfig {
  int rag_context_limit = 3;  // results that feed the answer of Search; 0 or less means 3
  int rrf_constant = 60;      // k of the fusion; 0 or less means 60
};

// The model used for answers when neither the request nor the provider names one.
inline constexpr std::string_view kFallbackAnswerModel = "qwen3:4b-instruct-2507-q4_K_M";
// Tokens an answer may use when the request sets none.
inline constexpr int kDefaultAnswerMaxTokens = 1000;

struct SearchServiceDeps {
  std::shared_ptr<vector::VectorSearcher> vector_searcher;
  std::shared_ptr<llm::LLMServiceLocator> llm_locator;
  std::shared_ptr<llm::ProviderResolver> provider_resolver;
  std::shared_ptr<document::DocumentFetcher> document_fetcher;
  std::shared_ptr<chunking::ChunkFetcher> chunk_fetcher;
  std::shared_ptr<KeywordSearcher> keyword_searcher;
  std::shared_ptr<const RRFusion> fusion;  // default: RRFFusion
  std::shared_ptr<workspace::WorkspaceScopeResolver> scope_resolver;
  SearchConfig config;
  const base::Clock* clock = nullptr;  // dates the answers; default: the real clock
};

// The service; every collaborator except `fusion` (and `clock`) is required: a missing one
// fails as "search service: <collaborator> is required". Holds no mutable state, so the result
// is thread-safe.
base::Result<std::shared_ptr<SearchService>> NewSearchService(SearchServiceDeps deps);

}  // namespace tallowfen::search
