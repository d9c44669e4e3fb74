// Why a document's processing failed, in the words its owner reads: a kind for programs and a
// sentence that names the cause and, where the user can act, what to do. The sentence never
// carries the raw cause of an internal failure (which may hold addresses of internal services,
// credentials or tokens); the log keeps that.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "document/document.h"

namespace tallowfen::pipeline {

inline constexpr std::string_view kFailureUnsupportedFormat = "unsupported_format";
inline constexpr std::string_view kFailureConversionFailed = "conversion_failed";
inline constexpr std::string_view kFailureConversionUnreachable = "conversion_unreachable";
inline constexpr std::string_view kFailureModelUnreachable = "model_unreachable";
inline constexpr std::string_view kFailureEmbeddingFailed = "embedding_failed";
inline constexpr std::string_view kFailureChunkingFailed = "chunking_failed";
inline constexpr std::string_view kFailureCancelled = "cancelled";
inline constexpr std::string_view kFailureTimeout = "timeout";
inline constexpr std::string_view kFailureInternal = "internal";
inline constexpr std::string_view kFailureTooLarge = "too_large";

// What the sentences may name beside the failure itself.
struct FailureSettings {
  // The embedding model server as the user may see it ("http://127.0.0.1:11434", without user
  // information or query), or a description such as "AWS Bedrock (eu-west-1)".
  std::string embedding_server;
};

// The failure of `stage` with `err`, for the document named `document_name` (may be empty).
document::ProcessingFailure DescribeStageFailure(std::string_view stage, const base::Error& err,
                                                 std::string_view document_name,
                                                 const FailureSettings& settings);

// The failure of a processing that its owner cancelled.
document::ProcessingFailure CancelledFailure();

}  // namespace tallowfen::pipeline
