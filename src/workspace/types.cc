/*
 * Turns workspace values into JSON and reads requests back from it, through to_json and from_json
 * overloads that nlohmann's library finds by argument type. Writing goes to ordered_json, which
 * keeps keys in the order they are assigned, so the order of statements is the order of the
 * output. Nested values pass through the same overloads: a find result reaches WorkspaceInfo,
 * which in turn reaches itself and the path items. Local helpers decide what is left out on
 * writing and what is kept as it was on reading.
 */
#include "workspace/types.h"

#include <time.h>

#include <cstdlib>

#include <fmt/format.h>

#include "metadata/metadata.h"

namespace tallowfen::workspace {

using nlohmann::ordered_json;

std::string FormatLocalRFC3339(base::Time t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  // localtime_r fills the caller's struct rather than a shared one, and gives the offset in force
  // at `t`, so summer and winter times of one zone can differ.
  localtime_r(&secs, &local);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is taken before labs, as the divisions below need a positive value: -12600 seconds
  // gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30, so "-03:30".
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

namespace {

void PutIfNotEmpty(ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

}  // namespace

void to_json(ordered_json& j, const WorkspacePathItem& v) {
  j = ordered_json{{"id", v.id}, {"name", v.name}};
}

void to_json(ordered_json& j, const WorkspaceInfo& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  PutIfNotEmpty(j, "description", v.description);
  PutIfNotEmpty(j, "path", v.path);
  PutIfNotEmpty(j, "parent_id", v.parent_id);
  PutIfNotEmpty(j, "parent_name", v.parent_name);
  // Set to an array before the loop so that a workspace without children writes [] and not null;
  // each child comes back through this function, to the depth of the tree.
  j["sub_workspaces"] = ordered_json::array();
  for (const auto& child : v.sub_workspaces) j["sub_workspaces"].push_back(child);
  if (!v.workspace_path.empty()) j["workspace_path"] = v.workspace_path;
}

void to_json(ordered_json& j, const WorkspaceDocumentSummary& v) {
  j = ordered_json{{"id", v.id}, {"name", v.name}};
}

void to_json(ordered_json& j, const WorkspaceSummary& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["description"] = v.description;
  if (v.llm_provider_id && !v.llm_provider_id->empty()) j["llm_provider_id"] = *v.llm_provider_id;
  if (v.llm_provider_name && !v.llm_provider_name->empty())
    j["llm_provider_name"] = *v.llm_provider_name;
  j["contains_private_data"] = v.contains_private_data;
  j["total_docs"] = v.total_docs;
  j["total_size"] = v.total_size;
  j["created"] = v.created;
  j["updated"] = v.updated;
}

void to_json(ordered_json& j, const WorkspaceStats& v) {
  j = ordered_json{{"DocCount", v.doc_count}, {"TotalSize", v.total_size}};
}

void to_json(ordered_json& j, const WorkspaceFindWhere& v) {
  j = ordered_json{{"field", v.field}, {"match", v.match}, {"value", v.value}};
}

void to_json(ordered_json& j, const WorkspaceFindRequest& v) {
  j = ordered_json::object();
  PutIfNotEmpty(j, "parent_workspace_id", v.parent_workspace_id);
  j["where"] = v.where;
  j["limit"] = v.limit;
}

void to_json(ordered_json& j, const WorkspaceFindResult& v) {
  j = ordered_json::object();
  j["workspaces"] = ordered_json::array();
  for (const auto& w : v.workspaces) j["workspaces"].push_back(w);
  // Copied as set, not counted from the array above.
  j["found_count"] = v.found_count;
  j["resolved_as"] = v.resolved_as;
}

void to_json(ordered_json& j, const CreateWorkspaceRequest& v) {
  j = ordered_json{{"name", v.name}};
  PutIfNotEmpty(j, "description", v.description);
  PutIfNotEmpty(j, "parent_ref", v.parent_ref);
}

void to_json(ordered_json& j, const CreateWorkspaceResult& v) {
  j = ordered_json{
      {"workspace", v.workspace}, {"created", v.created}, {"already_exist", v.already_exists}};
}

void to_json(ordered_json& j, const DocProcessingStatus& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["document_id"] = v.document_id;
  j["status"] = v.status;
  j["progress"] = v.progress;
  PutIfNotEmpty(j, "message", v.message);
  // An absent start is written as the epoch in local time, e.g. "1970-01-01T00:00:00Z" on a UTC
  // server, so this key is present even then; an absent completion drops its key.
  j["started_at"] = FormatLocalRFC3339(v.started_at.value_or(base::Time{}));
  if (v.completed_at) j["completed_at"] = FormatLocalRFC3339(*v.completed_at);
  PutIfNotEmpty(j, "error", v.error);
}

// Rebuilds the start answer key by key, because ordered_json appends a new key at the end and
// "stage" has to follow "status". "stage" is written even when empty.
ordered_json ProcessingStatusJson(const DocProcessingStatus& v) {
  const ordered_json plain = v;
  ordered_json j = ordered_json::object();
  for (auto it = plain.begin(); it != plain.end(); ++it) {
    j[it.key()] = it.value();
    if (it.key() == "status") j["stage"] = v.stage;
  }
  return j;
}

// Fields at their defaults are dropped; from_json keeps the default for a missing key, so nothing
// is lost on the way back.
void to_json(ordered_json& j, const ProcessOpts& v) {
  j = ordered_json::object();
  if (v.force_reprocess) j["force_reprocess"] = true;
  PutIfNotEmpty(j, "embedding_model", v.embedding_model);
  if (v.chunk_size != 0) j["chunk_size"] = v.chunk_size;
  if (v.chunk_overlap != 0) j["chunk_overlap"] = v.chunk_overlap;
}

void to_json(ordered_json& j, const ReprocessStatusResponse& v) {
  j = ordered_json::object();
  j["status"] = v.status;
  j["started_at"] = FormatLocalRFC3339(v.started_at);
  if (v.completed_at) j["completed_at"] = FormatLocalRFC3339(*v.completed_at);
  j["documents_count"] = v.documents_count;
  j["queued_count"] = v.queued_count;
  PutIfNotEmpty(j, "error", v.error);
}

void to_json(ordered_json& j, const WorkspaceMetadataEntry& v) {
  j = ordered_json{{"key", v.key},
                   {"value", v.value},
                   {"value_type", v.value_type},
                   {"created", metadata::FormatRFC3339(v.created)},
                   {"updated", metadata::FormatRFC3339(v.updated)}};
}

void to_json(ordered_json& j, const ListWorkspaceMetadataOptions& v) {
  j = ordered_json::object();
  PutIfNotEmpty(j, "key_prefix", v.key_prefix);
  if (v.limit != 0) j["limit"] = v.limit;
}

namespace {

// Leaves `out` untouched when the key is missing or null, or when `j` is not an object, as find()
// then returns end(). A value of the wrong type throws from get, with the fields read before it
// already assigned.
template <class T>
void ReadIf(const nlohmann::json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}

}  // namespace

void from_json(const nlohmann::json& j, WorkspaceFindWhere& v) {
  ReadIf(j, "field", v.field);
  ReadIf(j, "match", v.match);
  ReadIf(j, "value", v.value);
}

void from_json(const nlohmann::json& j, WorkspaceFindRequest& v) {
  ReadIf(j, "parent_workspace_id", v.parent_workspace_id);
  // Built as a new WorkspaceFindWhere and then assigned, so keys missing inside "where" get that
  // type's defaults.
  ReadIf(j, "where", v.where);
  ReadIf(j, "limit", v.limit);
}

void from_json(const nlohmann::json& j, CreateWorkspaceRequest& v) {
  ReadIf(j, "name", v.name);
  ReadIf(j, "description", v.description);
  ReadIf(j, "parent_ref", v.parent_ref);
}

void from_json(const nlohmann::json& j, ProcessOpts& v) {
  ReadIf(j, "force_reprocess", v.force_reprocess);
  ReadIf(j, "embedding_model", v.embedding_model);
  ReadIf(j, "chunk_size", v.chunk_size);
  ReadIf(j, "chunk_overlap", v.chunk_overlap);
}

void from_json(const nlohmann::json& j, ListWorkspaceMetadataOptions& v) {
  ReadIf(j, "key_prefix", v.key_prefix);
  ReadIf(j, "limit", v.limit);
}

}  // namespace tallowfen::workspace
