// Conventions shared by the built-in tools: the result forms of a call, reading the loose values
// of a tool's arguments, shortening names for progress titles, classifying service errors by
// their code or text, and the pieces of the document "find" that two tools share.
//
// Free functions over values; all are pure and safe to call from any thread (the workspace
// check calls the given provider, which must itself be thread-safe).
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/caller.h"
#include "base/context.h"
#include "base/error.h"
#include "document/document.h"
#include "tools/tool.h"

namespace tallowfen::workspace {
class WorkspaceQueryProvider;
}

namespace tallowfen::tools::common {

// ---- Result forms

// A failure the model can correct: a short title and an instruction, both flags false.
ToolResult Correctable(std::string title, std::string instruction);
// A success with its summary, data object and post-execute actions (has_result true).
ToolResult Success(std::string text, nlohmann::json data,
                   std::initializer_list<std::string_view> actions = {});

// ---- Loose argument values

// One property of an input schema: {"type": type, "description": description}.
nlohmann::json SchemaProperty(std::string_view type, std::string_view description);

// The text under `key` when it is a string, else empty.
std::string StringOr(const nlohmann::json& object, std::string_view key);
// The value under `key` when it is an integer or a double (fraction cut off), else 0.
int64_t NumberOr(const nlohmann::json& object, std::string_view key);

// ---- Titles

// The text cut to `max_bytes`: when longer, its first `max_bytes` - 3 bytes (never ending inside
// a code point) followed by "...".
std::string Shorten(std::string_view text, size_t max_bytes);
// Names and previews in titles: at most 30 bytes.
inline std::string ShortName(std::string_view text) { return Shorten(text, 30); }

// ---- Error classes

// The tools decide by the kind and the code an error was made with, never by its text.

// True when any application error along the chain has one of the codes.
bool HasAppErrorCode(const base::Error& err, std::initializer_list<std::string_view> codes);

// A missing record: "document_not_found" anywhere along the chain, or an error of kind kNotFound
// (base::KindOf: the store's "no rows" through any wrapper that leaves the kind to its cause).
bool IsNotFoundError(const base::Error& err);
// The same, for a document.
inline bool IsDocumentNotFoundError(const base::Error& err) { return IsNotFoundError(err); }
// A refusal: "resource_access_denied" or "workspace_access_denied" anywhere along the chain, or
// an error of kind kRefused.
bool IsAccessDeniedError(const base::Error& err);

// ---- Document references

// A non-empty id unchanged; otherwise the one non-empty "document_id" reference (trimmed), an
// empty id without one, and an error when there are several.
base::Result<std::string> ResolveDocumentIDFromReferences(std::string_view document_id,
                                                          const std::vector<Reference>& references);

// ---- Document find

struct FindWhere {
  std::string field;
  std::string match;
  std::string value;
};
// The "where" object's three texts (other types read as empty); nullopt when it is no object.
std::optional<FindWhere> ReadWhere(const nlohmann::json& arguments);

// The request of a document find from its arguments, checked in this order: "workspace_ids" (the
// ids, trimmed, at least one), "where" (an object whose field and match are not blank,
// both trimmed) and the optional "limit" (held to -1 ... 1000000; 0 when absent). The request,
// or the correctable result that says what is wrong.
std::expected<document::DocumentFindRequest, ToolResult> ReadFindRequest(
    const nlohmann::json& arguments);

// One object per document: "document_id", "workspace_id", "name", "path", "status".
nlohmann::json DocumentsPayload(const std::vector<document::Document>& documents);

// The ids among `workspace_ids` that the provider reports missing (GetWorkspaceInfo failing with
// an error of IsNotFoundError). Other failures are logged as the warning `warning` when it
// is not empty, and the id is not counted.
std::vector<std::string> MissingWorkspaces(const base::Context& ctx,
                                           ::tallowfen::workspace::WorkspaceQueryProvider& provider,
                                           std::string_view account_id,
                                           const std::vector<std::string>& workspace_ids,
                                           std::string_view warning);

}  // namespace tallowfen::tools::common
