// The search service: keyword, vector and hybrid search over the chunks of the caller's
// workspaces, and answers written by a chat model that cite the results they use.
//
// The caller is read from the context value "caller_info" (auth::CallerInfo, stored with
// auth::WithCaller); every caller of the service puts it there. Every failure is an
// errors::AppError unless a method says otherwise.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "search/types.h"

namespace tallowfen::search {

// The narrow view the agent's search tool uses. Implementations are thread-safe.
class BasicSearchExecutor {
 public:
  virtual ~BasicSearchExecutor() = default;
  // Runs the request's `search_type` exactly as given (no defaults: an empty type fails with
  // "invalid_search_type", a threshold of 0 applies none) and never generates an answer.
  virtual base::Result<SearchResponse> SearchWithoutAIResponse(const base::Context& ctx,
                                                               const SearchRequest& request) = 0;
};

// Receives each chunk of a streamed answer; an error ends the stream. Called from the model
// session's task, so it must be safe to call from any thread.
using RAGResponseStreamHandler = std::function<base::Status(const RAGResponseChunk& chunk)>;

// Implementations are thread-safe: one instance serves every request handler and task.
class SearchService : public BasicSearchExecutor {
 public:
  // A complete answer over the request's results, with citations when asked for.
  virtual base::Result<RAGResponse> GenerateRAGResponse(const base::Context& ctx,
                                                        const RAGRequest& request) = 0;
  // Applies the defaults (type "vector", limit 10, score threshold 0.3), searches and, with
  // `generate_response`, adds an answer; a failed answer never fails the search.
  virtual base::Result<SearchResponse> Search(const base::Context& ctx,
                                              const SearchRequest& request) = 0;
  // Keyword and vector search side by side, fused by reciprocal rank fusion.
  virtual base::Result<HybridSearchResponse> SearchHybrid(const base::Context& ctx,
                                                          const SearchRequest& request) = 0;
  virtual base::Result<SearchResultsResponse> SearchKeywords(const base::Context& ctx,
                                                             const SearchRequest& request) = 0;
  virtual base::Result<SearchResultsResponse> SearchVectors(const base::Context& ctx,
                                                            const VectorSearchRequest& request) = 0;
  // Streams an answer to `handler`: one chunk per piece of the model's stream, then exactly one
  // last chunk {content "", is_last true, citations}. Returns after the last chunk was handed
  // over, or with the failure (after which the caller publishes its own error chunk).
  virtual base::Status StreamRAGResponse(const base::Context& ctx, const RAGRequest& request,
                                         const RAGResponseStreamHandler& handler) = 0;
};

}  // namespace tallowfen::search
