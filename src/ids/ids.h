// Identifiers: deterministic prefixed ids, request ids and the record-id scanner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tallowfen::ids {

// ---- Deterministic ids --------------------------------------------------------------------

// Kinds of the prefix table.
inline constexpr std::string_view kKindWorkspace = "workspace";
inline constexpr std::string_view kKindDocument = "document";
inline constexpr std::string_view kKindVector = "vector";
inline constexpr std::string_view kKindChunk = "chunk";
inline constexpr std::string_view kKindEmbedding = "embedding";
inline constexpr std::string_view kKindCollection = "collection";
inline constexpr std::string_view kKindTask = "task";
inline constexpr std::string_view kKindSession = "session";
inline constexpr std::string_view kKindWorkflow = "workflow";

// The id prefix of a kind ("workspace" -> "ws", "vector" -> "vec", ...); a kind missing from
// the table is its own prefix.
std::string_view PrefixFor(std::string_view kind);

// The name-based UUID (version 5, SHA-1) of `name` in the RFC 4122 URL namespace
// 6ba7b811-9dad-11d1-80b4-00c04fd430c8, in the 36-character lower-case form.
std::string NameBasedUUID(std::string_view name);

// PrefixFor(kind) + "_" + NameBasedUUID(name).
std::string GeneratePrefixedID(std::string_view kind, std::string_view name);

// "vec_" + the UUID of "<document id>:<workspace id>:<chunk index>".
std::string GenerateVectorID(std::string_view document_id, std::string_view workspace_id,
                             int64_t chunk_index);
// "task_" + the UUID of "<first>:<second>".
std::string GenerateTaskID(std::string_view first, std::string_view second);

// The part before the first "_", when the id holds a "_" and that part is not empty.
std::optional<std::string> GetPrefix(std::string_view id);
// The part after the first "_" (which may hold further "_"), when it is not empty.
std::optional<std::string> GetUUIDPart(std::string_view id);

// Collection names carry no workspace id: always empty, which callers read as "no workspace".
std::string ExtractWorkspaceIDFromCollection(std::string_view collection_name);

// "<account id>_chunks": the account's chunk collection in the vector store.
std::string AccountChunksCollectionName(std::string_view account_id);

// ---- Request ids --------------------------------------------------------------------------

inline constexpr size_t kMaxRequestIDLength = 128;

// Why a client's request id was refused, with what to log about it.
struct RequestIDRejection {
  enum class Reason { kTooLong, kInvalidCharacters };
  Reason reason;
  // "Request ID exceeds maximum length, will generate new one" or
  // "Request ID contains invalid characters, will generate new one".
  std::string_view message;
  // The trimmed value, cut to kMaxRequestIDLength bytes (on a code-point boundary) so that an
  // oversized header never reaches the log whole.
  std::string request_id;
  size_t length = 0;  // bytes of the trimmed value
};

struct RequestIDCheck {
  std::string id;  // the id to use; empty when a new one must be generated
  std::optional<RequestIDRejection> rejection;
};

// The decision on a client-supplied "X-Request-ID": the trimmed value when it is 1 to 128
// ASCII letters, digits, "_" and "-"; otherwise empty, with the rejection when the value was not
// blank.
RequestIDCheck CheckRequestID(std::string_view raw);

// The request id to use, or empty when a new one must be generated. A refused id is logged at
// warn level: "request_id" (cut to 128 bytes), and for an oversized one "length" and
// "max_length".
std::string SanitizeRequestID(std::string_view raw);

// 16 characters of A-Z, a-z, 0-9, "_" and "-" from the cryptographic random source. Fails only
// when that source fails; there is no fallback to a weaker source.
base::Result<std::string> GenerateRequestID();

// ---- Record-id scanner --------------------------------------------------------------------

inline constexpr size_t kRecordIDLength = 15;
inline constexpr size_t kMaxSnippetLength = 120;

// One record id found in a text.
struct IDOccurrence {
  std::string id;
  std::string field;    // the key it stood under; empty for a bare id
  std::string snippet;  // the matched text (the id itself for a bare id)
  std::string source;   // the caller's label for where the text came from

  bool operator==(const IDOccurrence&) const = default;
};

// {"id", "field", "snippet", "source"}, empty ones left out.
nlohmann::json ToJson(const IDOccurrence& occurrence);

// The keys under which record ids stand, in scanning order.
const std::vector<std::string_view>& KnownIDKeys();

// Finds record ids (15 lower-case ASCII letters or digits) in a text: first under the known
// keys ("key", optional blanks, ":", optional blanks, an optional quote, the id), key by key in
// KnownIDKeys() order and left to right; then bare ids between word boundaries, left to right,
// skipping every id that the text anywhere writes as "<<id" or "id>>". Each id is reported once,
// at its first finding in that order. The snippet of a keyed match is the matched text, cut to
// 120 bytes followed by "..." when longer.
std::vector<IDOccurrence> ScanText(std::string_view source, std::string_view text);

// True when the trimmed value begins with "<<" and ends with ">>" ("<<>>" is the shortest).
bool IsRefPlaceholder(std::string_view value);

// "<prefix>.<field>", or "<prefix>.<fallback>" when the field is empty.
std::string FormatValidationPath(std::string_view prefix, std::string_view field,
                                 std::string_view fallback);

// The kind of record a key refers to ("agent", "workspace", "document", "mcp_server",
// "workflow", "llm_provider"), or empty.
std::string_view KindForField(std::string_view key);

}  // namespace tallowfen::ids
