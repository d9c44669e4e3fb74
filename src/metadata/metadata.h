// Free key/value metadata of documents and workspaces, and the small shared types that travel
// with it: value types, the creation provenance carried in a context, and the core metadata of
// a vector search hit.
//
// Rows live in `vq_document_metadata` (parent field `document_id`) and `vq_workspace_metadata`
// (parent field `workspace_id`). Wherever one row of (parent, key) is needed, the most recently
// updated one wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "log/log.h"

namespace tallowfen::framework {
class App;
}

namespace tallowfen::metadata {

using LogContextKey = log::LogContextKey;

// The text type of metadata keys (rows and stored vectors).
using MetadataKey = std::string;
inline constexpr std::string_view kKeyDocID = "doc_id";
inline constexpr std::string_view kKeyWorkspaceID = "ws_id";
inline constexpr std::string_view kKeyChunkIndex = "chnk_idx";
inline constexpr std::string_view kKeyChunkID = "chnk_id";

// One of the value types below; the repository requires one but does not check the value.
using ValueType = std::string;
inline constexpr std::string_view kValueTypeString = "string";
inline constexpr std::string_view kValueTypeInteger = "integer";
inline constexpr std::string_view kValueTypeBoolean = "boolean";
inline constexpr std::string_view kValueTypeArray = "array";
inline constexpr std::string_view kValueTypeJSON = "json";
inline constexpr std::string_view kValueTypeUTCTimestamp = "utc_timestamp";

// Reserved keys written by the repository's own operations.
inline constexpr std::string_view kKeyFileLineCount = "file_line_count";
inline constexpr std::string_view kKeyFileCreated = "file_created";
inline constexpr std::string_view kKeyFileUpdated = "file_updated";
inline constexpr std::string_view kKeyCreatedBy = "meta.created_by";
inline constexpr std::string_view kKeyCreatorID = "meta.creator_id";

struct MetadataEntry {
  std::string key;
  std::string value;
  ValueType value_type;
  base::Time created{};
  base::Time updated{};
};

struct ListMetadataFilter {
  std::string key_prefix;  // empty: every key; otherwise a case-insensitive contains match
  int limit = 0;           // <= 0: 50; above 200: 200
};

// The core fields of one vector search hit.
struct CoreMetadata {
  std::string doc_id;        // "doc_id"
  std::string workspace_id;  // "workspace_id"
  int64_t chunk_index = 0;   // "chunk_index", omitted when 0
  std::string chunk_id;      // "chunk_id", omitted when empty
};
void to_json(nlohmann::json& j, const CoreMetadata& m);

// From a map of metadata keys to values ("doc_id", "ws_id", "chnk_idx", "chnk_id"); nullopt
// when `map` is null (absent). Values of another kind leave their field empty.
std::optional<CoreMetadata> FromMap(const nlohmann::json& map);

// Who creates a document or workspace, carried in a context.
struct CreateProvenance {
  std::string created_by;
  std::string creator_id;
};
// `ctx` unchanged when either text is empty.
base::Context WithCreateProvenance(const base::Context& ctx, std::string created_by,
                                   std::string creator_id);
// nullopt unless the context carries a provenance with both texts non-empty.
std::optional<CreateProvenance> CreateProvenanceFromContext(const base::Context& ctx);

// The text under log::WorkflowExecutionIdKey() ("workflow_execution_id"); "" when absent.
std::string WorkflowExecutionIDFromContext(const base::Context& ctx);

// Marks a tool call that a workflow step makes directly.
base::Context WithWorkflowDirectToolCall(const base::Context& ctx);
bool IsWorkflowDirectToolCall(const base::Context& ctx);

// RFC 3339 with whole seconds in UTC ("2024-03-05T14:30:00Z").
std::string FormatRFC3339(base::Time t);

// The one access path to the metadata rows. Holds only the application; no cache, no state.
// Every operation takes a context first and does not consult it.
class MetadataRepository {
 public:
  explicit MetadataRepository(framework::App& app) : app_(&app) {}
  // A repository without an application: every operation reports "app is required".
  MetadataRepository() = default;

  base::Status DeleteDocumentMetadata(const base::Context& ctx, std::string_view document_id,
                                      std::string_view key) const;
  base::Status DeleteWorkspaceMetadata(const base::Context& ctx, std::string_view workspace_id,
                                       std::string_view key) const;
  // nullopt when no row has the key.
  base::Result<std::optional<MetadataEntry>> GetDocumentMetadata(const base::Context& ctx,
                                                                 std::string_view document_id,
                                                                 std::string_view key) const;
  base::Result<std::optional<std::string>> GetDocumentMetadataValue(const base::Context& ctx,
                                                                    std::string_view document_id,
                                                                    std::string_view key) const;
  base::Result<std::optional<MetadataEntry>> GetWorkspaceMetadata(const base::Context& ctx,
                                                                  std::string_view workspace_id,
                                                                  std::string_view key) const;
  base::Result<std::vector<MetadataEntry>> ListDocumentMetadata(
      const base::Context& ctx, std::string_view document_id,
      const ListMetadataFilter& filter) const;
  base::Result<std::vector<MetadataEntry>> ListWorkspaceMetadata(
      const base::Context& ctx, std::string_view workspace_id,
      const ListMetadataFilter& filter) const;
  // Writes each time that is given and not the zero time; the first failure stops.
  base::Status SetDocumentFileTimestamps(const base::Context& ctx, std::string_view document_id,
                                         std::optional<base::Time> created,
                                         std::optional<base::Time> updated) const;
  // Stores the body's "file_created" and "file_updated" texts that parse as dates.
  base::Status SetDocumentFileTimestampsFromRequest(const base::Context& ctx,
                                                    std::string_view document_id,
                                                    const nlohmann::json& body) const;
  base::Status SetDocumentLineCount(const base::Context& ctx, std::string_view document_id,
                                    int64_t count) const;
  // Written once: a later call with another creator leaves the first in place.
  base::Status SetDocumentProvenance(const base::Context& ctx, std::string_view document_id,
                                     std::string_view created_by,
                                     std::string_view creator_id) const;
  base::Status SetWorkspaceProvenance(const base::Context& ctx, std::string_view workspace_id,
                                      std::string_view created_by,
                                      std::string_view creator_id) const;
  base::Status UpsertDocumentMetadata(const base::Context& ctx, std::string_view document_id,
                                      std::string_view key, std::string_view value,
                                      std::string_view value_type) const;
  base::Status UpsertWorkspaceMetadata(const base::Context& ctx, std::string_view workspace_id,
                                       std::string_view key, std::string_view value,
                                       std::string_view value_type) const;

 private:
  struct Scope;
  static Scope DocScope();
  static Scope WsScope();
  base::Status Upsert(const Scope& scope, std::string_view parent_id, std::string_view key,
                      std::string_view value, std::string_view value_type) const;
  base::Result<std::optional<MetadataEntry>> Get(const Scope& scope, std::string_view parent_id,
                                                 std::string_view key) const;
  base::Result<std::vector<MetadataEntry>> List(const Scope& scope, std::string_view parent_id,
                                                const ListMetadataFilter& filter) const;
  base::Status Delete(const Scope& scope, std::string_view parent_id, std::string_view key) const;
  base::Status SetProvenance(const Scope& scope, std::string_view parent_id,
                             std::string_view created_by, std::string_view creator_id) const;

  framework::App* app_ = nullptr;
};

}  // namespace tallowfen::metadata
