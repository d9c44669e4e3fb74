// The vocabulary of search: requests, hits, the replies of the three search modes, generated
// answers with their citations, and the chunks of a streamed answer.
//
// Every type here is a plain value (copyable, no shared state); the JSON helpers are pure
// functions, safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "llm/types.h"

namespace tallowfen::search {

inline constexpr std::string_view kSearchTypeVector = "vector";
inline constexpr std::string_view kSearchTypeKeyword = "keyword";
inline constexpr std::string_view kSearchTypeHybrid = "hybrid";

// Results per search side when a request asks for 0 or less.
inline constexpr int kDefaultLimit = 10;
// Results per search side at most (the vector store caps its candidates the same way).
inline constexpr int kMaxLimit = 500;
// Minimum vector score that Search applies when the request sets none.
inline constexpr float kDefaultScoreThreshold = 0.3f;

// Options of the vector side; only `score_threshold` is acted on.
struct VectorSearchData {
  int64_t limit = 0;
  float score_threshold = 0;
  nlohmann::json filters;  // object or null
  bool with_payload = false;
  bool with_vector = false;
};

// Accepted for compatibility; has no effect.
struct RAGResponseData {
  std::string model;
  float temperature = 0;
  int64_t max_tokens = 0;
  std::string conversation_id;
  std::vector<llm::Message> context_messages;
};

// The body of the search routes; also built by the agent's search tool.
struct SearchRequest {
  std::string query;
  std::vector<std::string> workspace_ids;  // empty: every workspace of the account
  std::string search_type;                 // "vector", "keyword" or "hybrid"
  bool generate_response = false;
  int64_t limit = 0;  // per search side; 0 or less means 10
  // Vector side only: every key must be in a hit's metadata with an equal text form.
  nlohmann::json filters;  // object or null
  std::string model;       // embedding model of the query and chat model of the answer
  float temperature = 0;
  int64_t max_tokens = 0;
  std::vector<llm::Message> context_messages;  // role and content are used
  std::string session_id;                      // set by the routes
  VectorSearchData vector_search_data;
  // No effect.
  double vector_weight = 0;
  double text_weight = 0;
  std::string conversation_id;
  std::optional<RAGResponseData> rag_response_data;
};

// One chunk hit.
struct SearchResult {
  std::string id;  // chunk id (keyword) or vector id (vector)
  std::string chunk_id;
  float score = 0;
  float vector_score = 0;
  float text_score = 0;
  int rank = 0;  // 1..n
  std::string content;
  nlohmann::json metadata;  // object, or null when there is none
  std::string document_id;
  std::string document_name;
  int64_t chunk_index = 0;
  std::string headings;
  std::string workspace_id;
};

struct SearchResultsResponse {
  std::vector<SearchResult> results;
  int64_t total = 0;
  int64_t time = 0;  // milliseconds
};

struct HybridSearchResponse {
  std::vector<SearchResult> results;
  int64_t total = 0;
  int64_t time = 0;
  int64_t vector_time = 0;
  int64_t text_time = 0;
  int64_t fusion_time = 0;
};

// The query vector search of SearchVectors.
struct VectorSearchRequest {
  std::vector<float> query_vector;
  std::vector<std::string> workspace_ids;  // empty: the account's whole collection
  std::string vector_kind;                 // empty means "chunk"
  int64_t limit = 0;
  float score_threshold = 0;  // 0: none
  nlohmann::json filters;     // object or null
  bool with_payload = false;
  bool with_vector = false;
};

// One entry of a reciprocal rank fusion; ranks are 0 where the chunk is absent from a list.
struct RRFResult {
  std::string chunk_id;
  float rrf_score = 0;
  int vector_rank = 0;
  int text_rank = 0;
  int combined_rank = 0;
};

// A source that an answer cites, taken from the cited result.
struct Citation {
  std::string document_id;
  std::string document_name;
  int64_t chunk_index = 0;
  float score = 0;
  std::string text;
};

struct RAGRequest {
  std::string query;
  std::vector<SearchResult> search_results;  // source block N is result N
  std::string model;                         // empty: the provider's default
  float temperature = 0;
  int64_t max_tokens = 0;  // 0 or less means 1000
  std::string conversation_id;
  std::vector<llm::Message> context_messages;
  bool include_citations = false;
};

inline constexpr std::string_view kRAGStatusCompleted = "completed";
inline constexpr std::string_view kRAGStatusFailed = "failed";

// A generated answer (the `ai_response` of a search reply).
struct RAGResponse {
  std::string id;  // "ai_resp_<unix nanoseconds>", "no_results" or "ai_resp_failed"
  std::string content;
  std::string model;
  llm::Usage usage;
  std::vector<Citation> citations;
  std::string status;                      // "completed" or "failed"
  std::optional<base::Time> created_at;    // absent: written as the zero timestamp
  std::optional<base::Time> completed_at;  // absent: left out
  std::string error;
};

// The reply of Search and SearchWithoutAIResponse.
struct SearchResponse {
  std::string query;
  std::string search_type;
  std::vector<SearchResult> results;
  int64_t total = 0;
  int64_t time = 0;  // milliseconds since the service call began
  std::optional<RAGResponse> ai_response;
  std::vector<std::string> workspace_ids;  // as the service received them
};

// The payload of every realtime message of a streamed answer.
struct RAGResponseChunk {
  std::string content;
  bool is_last = false;
  std::optional<llm::Usage> usage;
  std::string error;       // the user-facing sentence of an error chunk
  std::string error_code;  // "S_SRCH_E_<type>"
  std::string request_id;
  std::vector<Citation> citations;  // only in the last chunk of a successful answer
};

// The stream route's reply.
struct StreamingSearchResponse {
  std::string session_id;
  std::string topic;
  SearchResponse search_response;
};

// RFC 3339 in UTC with the fraction of a second when it is not zero; absent is
// "0001-01-01T00:00:00Z".
std::string FormatAnswerTime(const std::optional<base::Time>& t);

// JSON in the documented key order; optional members left out as documented.
void to_json(nlohmann::ordered_json& j, const SearchResult& v);
void to_json(nlohmann::ordered_json& j, const SearchResultsResponse& v);
void to_json(nlohmann::ordered_json& j, const HybridSearchResponse& v);
void to_json(nlohmann::ordered_json& j, const RRFResult& v);
void to_json(nlohmann::ordered_json& j, const Citation& v);
void to_json(nlohmann::ordered_json& j, const RAGResponse& v);
void to_json(nlohmann::ordered_json& j, const SearchResponse& v);
void to_json(nlohmann::ordered_json& j, const RAGResponseChunk& v);
void to_json(nlohmann::ordered_json& j, const StreamingSearchResponse& v);
void to_json(nlohmann::json& j, const RAGResponseChunk& v);

// Reads a request body. Absent and null members keep their defaults; a member of the wrong
// type (or a number out of range) fails with a text naming the member.
base::Result<SearchRequest> ParseSearchRequest(const nlohmann::json& body);

}  // namespace tallowfen::search
