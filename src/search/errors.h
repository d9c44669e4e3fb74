// Error codes of search and the caller's account as search reads it from the context.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "errors/app_error.h"
#include "errors/status_table.h"

namespace tallowfen::search {

inline constexpr std::string_view kCodeInvalidRequest = "invalid_request";
inline constexpr std::string_view kCodeInvalidSearchType = "invalid_search_type";
inline constexpr std::string_view kCodeVectorSearchFailed = "vector_search_failed";
inline constexpr std::string_view kCodeEmbeddingFailed = "embedding_failed";
inline constexpr std::string_view kCodeInvalidWorkspaceID = "invalid_workspace_id";
inline constexpr std::string_view kCodeAIResponseFailed = "ai_response_failed";
inline constexpr std::string_view kCodeStreamingFailed = "streaming_failed";

// An AppError with the code, the message and (when given) the cause.
base::Error SearchError(std::string_view code, std::string message);
base::Error SearchError(std::string_view code, std::string message, const base::Error& cause);

// "invalid_search_type" "invalid search type: <type>".
base::Error ErrInvalidSearchType(std::string_view type);

// The account of the caller under "caller_info"; "invalid_request" "authenticated account is
// required" without a caller or with an empty account id.
base::Result<std::string> AccountIDFromContext(const base::Context& ctx);

// The code of the first AppError along the chain, or "" (errors::CodeOf).
using errors::CodeOf;

}  // namespace tallowfen::search
