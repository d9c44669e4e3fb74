// The wire contract of the document-conversion service's asynchronous HTTP API: paths, multipart
// part names and JSON keys. The client and the stand-in service (tools/convert-standin) both
// use these names, so the two cannot drift apart.
#pragma once

#include <string_view>

namespace tallowfen::importer::contract {

// Base URL when none is configured.
inline constexpr std::string_view kDefaultBaseURL = "http://localhost:5001";

// ---- Paths (POST submissions; GET status and result followed by the task id)
inline constexpr std::string_view kConvertPath = "/v1/convert/file/async";
inline constexpr std::string_view kChunkPath = "/v1/chunk/hybrid/file/async";
inline constexpr std::string_view kStatusPathPrefix = "/v1/status/poll/";
inline constexpr std::string_view kResultPathPrefix = "/v1/result/";
inline constexpr std::string_view kHealthPath = "/health";

// Header carrying the API key on every request.
inline constexpr std::string_view kAPIKeyHeader = "X-Api-Key";

// ---- Multipart parts of a submission
inline constexpr std::string_view kFilesPart = "files";
// Conversion.
inline constexpr std::string_view kToFormatsPart = "to_formats";
inline constexpr std::string_view kDoOCRPart = "do_ocr";
// Chunking.
inline constexpr std::string_view kChunkingMaxTokensPart = "chunking_max_tokens";
inline constexpr std::string_view kChunkingTokenizerPart = "chunking_tokenizer";
inline constexpr std::string_view kChunkingMergePeersPart = "chunking_merge_peers";
inline constexpr std::string_view kChunkingIncludeRawTextPart = "chunking_include_raw_text";
inline constexpr std::string_view kChunkingUseMarkdownTablesPart = "chunking_use_markdown_tables";
inline constexpr std::string_view kIncludeConvertedDocPart = "include_converted_doc";
inline constexpr std::string_view kTargetTypePart = "target_type";
inline constexpr std::string_view kConvertToFormatsPart = "convert_to_formats";
inline constexpr std::string_view kConvertDoOCRPart = "convert_do_ocr";
inline constexpr std::string_view kConvertForceOCRPart = "convert_force_ocr";
inline constexpr std::string_view kConvertIncludeImagesPart = "convert_include_images";

// ---- Task states (status replies)
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusStarted = "started";
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusPartialSuccess = "partial_success";
inline constexpr std::string_view kStatusFailure = "failure";

// ---- JSON keys
// Submission and status replies.
inline constexpr std::string_view kTaskIDKey = "task_id";
inline constexpr std::string_view kTaskTypeKey = "task_type";
inline constexpr std::string_view kTaskStatusKey = "task_status";
inline constexpr std::string_view kStatusKey = "status";
inline constexpr std::string_view kErrorKey = "error";
// Result replies.
inline constexpr std::string_view kProcessingTimeKey = "processing_time";
inline constexpr std::string_view kDocumentKey = "document";
inline constexpr std::string_view kFilenameKey = "filename";
inline constexpr std::string_view kMarkdownKey = "md_content";
inline constexpr std::string_view kJSONContentKey = "json_content";
inline constexpr std::string_view kHTMLContentKey = "html_content";
inline constexpr std::string_view kTextContentKey = "text_content";
inline constexpr std::string_view kDoctagsContentKey = "doctags_content";
inline constexpr std::string_view kChunksKey = "chunks";
inline constexpr std::string_view kDocumentsKey = "documents";
// A chunk.
inline constexpr std::string_view kChunkIndexKey = "chunk_index";
inline constexpr std::string_view kTextKey = "text";
inline constexpr std::string_view kRawTextKey = "raw_text";
inline constexpr std::string_view kNumTokensKey = "num_tokens";
inline constexpr std::string_view kHeadingsKey = "headings";
inline constexpr std::string_view kCaptionsKey = "captions";
inline constexpr std::string_view kDocItemsKey = "doc_items";
inline constexpr std::string_view kPageNumbersKey = "page_numbers";
inline constexpr std::string_view kMetadataKey = "metadata";

}  // namespace tallowfen::importer::contract
