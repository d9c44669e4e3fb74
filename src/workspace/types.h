// Value types of the workspace package: workspaces as the tools and the listings see them, the
// requests of creation and find, the answers of document processing and reprocess status, and
// workspace metadata entries. Each has a JSON form with the keys its comment names; a key
// "omitted when empty" is left out when its value is empty or absent.
//
// Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace tallowfen::workspace {

// One crumb of a breadcrumb: {"id", "name"}.
struct WorkspacePathItem {
  std::string id;
  std::string name;
};

// One workspace as the tools see it: "id", "name", "description", "path", "parent_id",
// "parent_name" (each omitted when empty), "sub_workspaces" (always written) and
// "workspace_path" (omitted when empty).
struct WorkspaceInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string path;
  std::string parent_id;
  std::string parent_name;  // filled only by GetWorkspaceInfo
  std::vector<WorkspaceInfo> sub_workspaces;
  std::vector<WorkspacePathItem> workspace_path;  // root first
};

// {"id", "name"} of a document.
struct WorkspaceDocumentSummary {
  std::string id;
  std::string name;
};

// One workspace as the listings see it: "id", "name", "description" (always), "llm_provider_id"
// and "llm_provider_name" (omitted when absent), "contains_private_data", "total_docs",
// "total_size", "created", "updated".
struct WorkspaceSummary {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> llm_provider_id;
  std::optional<std::string> llm_provider_name;
  bool contains_private_data = false;
  int64_t total_docs = 0;
  int64_t total_size = 0;
  std::string created;
  std::string updated;
};

// Documents of a workspace and the bytes of their uploaded files. As JSON: {"DocCount",
// "TotalSize"}.
struct WorkspaceStats {
  int64_t doc_count = 0;
  int64_t total_size = 0;
};

// {"field", "match", "value"}: field "name" (or empty), match "exact", "contains" or
// "begins_with".
struct WorkspaceFindWhere {
  std::string field;
  std::string match;
  std::string value;
};

// {"parent_workspace_id" (omitted when empty), "where", "limit"}.
struct WorkspaceFindRequest {
  std::string parent_workspace_id;
  WorkspaceFindWhere where;
  int limit = 0;
};

// {"workspaces", "found_count", "resolved_as"}.
struct WorkspaceFindResult {
  std::vector<WorkspaceInfo> workspaces;
  int found_count = 0;
  std::string resolved_as = "workspace_name";
};

// {"name", "description" (omitted when empty), "parent_ref" (omitted when empty: the id or the
// name of the parent)}.
struct CreateWorkspaceRequest {
  std::string name;
  std::string description;
  std::string parent_ref;
};

// {"workspace", "created", "already_exist"}.
struct CreateWorkspaceResult {
  WorkspaceInfo workspace;
  bool created = false;
  bool already_exists = false;
};

// The answer of the document-processing operations. `status` is "pending", "processing",
// "processed" or "failed"; `stage` the current or last stage ("" when none); `error` the
// document's processing failure, in words for its owner.
//
// As the start of processing answers it (to_json): "id", "document_id", "status", "progress",
// "message" (omitted when empty), "started_at", "completed_at" (omitted when absent), "error"
// (omitted when empty); times RFC 3339 with the server's local offset.
struct DocProcessingStatus {
  std::string id;
  std::string document_id;
  std::string status;
  std::string stage;
  int progress = 0;
  std::string message;
  std::optional<base::Time> started_at;
  std::optional<base::Time> completed_at;
  std::string error;
};

// As the status and cancel routes answer it: the form of the start answer (to_json, RFC 3339
// times, "message", "completed_at" and "error" left out when empty), with the processing's
// "stage" after "status".
nlohmann::ordered_json ProcessingStatusJson(const DocProcessingStatus& v);

// Options of a processing start; accepted and not used. {"force_reprocess", "embedding_model",
// "chunk_size", "chunk_overlap"}, each omitted when empty.
struct ProcessOpts {
  bool force_reprocess = false;
  std::string embedding_model;
  int chunk_size = 0;
  int chunk_overlap = 0;
};

// A reprocess operation as the status route shows it: "status", "started_at", "completed_at"
// (omitted when absent), "documents_count", "queued_count", "error" (omitted when empty).
struct ReprocessStatusResponse {
  std::string status;
  base::Time started_at{};
  std::optional<base::Time> completed_at;
  int documents_count = 0;
  int queued_count = 0;
  std::string error;
};

// One metadata entry of a workspace: "key", "value", "value_type", "created", "updated" (RFC
// 3339 in UTC).
struct WorkspaceMetadataEntry {
  std::string key;
  std::string value;
  std::string value_type;
  base::Time created{};
  base::Time updated{};
};

// {"key_prefix" (omitted when empty), "limit" (omitted when 0)}.
struct ListWorkspaceMetadataOptions {
  std::string key_prefix;
  int limit = 0;
};

// RFC 3339 with whole seconds and the server's local offset ("Z" when it is UTC).
std::string FormatLocalRFC3339(base::Time t);

void to_json(nlohmann::ordered_json& j, const WorkspacePathItem& v);
void to_json(nlohmann::ordered_json& j, const WorkspaceInfo& v);
void to_json(nlohmann::ordered_json& j, const WorkspaceDocumentSummary& v);
void to_json(nlohmann::ordered_json& j, const WorkspaceSummary& v);
void to_json(nlohmann::ordered_json& j, const WorkspaceStats& v);
void to_json(nlohmann::ordered_json& j, const WorkspaceFindWhere& v);
void to_json(nlohmann::ordered_json& j, const WorkspaceFindRequest& v);
void to_json(nlohmann::ordered_json& j, const WorkspaceFindResult& v);
void to_json(nlohmann::ordered_json& j, const CreateWorkspaceRequest& v);
void to_json(nlohmann::ordered_json& j, const CreateWorkspaceResult& v);
void to_json(nlohmann::ordered_json& j, const DocProcessingStatus& v);
void to_json(nlohmann::ordered_json& j, const ProcessOpts& v);
void to_json(nlohmann::ordered_json& j, const ReprocessStatusResponse& v);
void to_json(nlohmann::ordered_json& j, const WorkspaceMetadataEntry& v);
void to_json(nlohmann::ordered_json& j, const ListWorkspaceMetadataOptions& v);

// Requests read from JSON (tool arguments); missing keys keep their defaults, a key of the wrong
// type throws nlohmann's type error (catch it where the JSON is read).
void from_json(const nlohmann::json& j, WorkspaceFindWhere& v);
void from_json(const nlohmann::json& j, WorkspaceFindRequest& v);
void from_json(const nlohmann::json& j, CreateWorkspaceRequest& v);
void from_json(const nlohmann::json& j, ProcessOpts& v);
void from_json(const nlohmann::json& j, ListWorkspaceMetadataOptions& v);

}  // namespace tallowfen::workspace
