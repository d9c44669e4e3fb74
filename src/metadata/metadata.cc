/*
 * Stores typed key/value metadata for documents and workspaces, and carries creation details
 * through a context. The public repository methods pick a scope, which names the collection, the
 * parent column and the noun for errors, and hand over to shared private methods that work the
 * same way for both kinds. Single-key reads, writes and deletes go through one lookup that takes
 * the newest row of a parent and key, so they agree on which row counts. The context helpers stand
 * apart from the repository: they only attach or read values and store nothing.
 */
#include "metadata/metadata.h"

#include <time.h>

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/db/timestamp.h"
#include "framework/store/record.h"
#include "framework/store/store.h"

namespace tallowfen::metadata {

namespace store = framework::store;
using nlohmann::json;

// The two ids are written even when empty. A chunk index of 0 and an empty chunk id are left out,
// so a reader of the JSON cannot tell an index of 0 from one that was never set.
void to_json(json& j, const CoreMetadata& m) {
  j = json{{"doc_id", m.doc_id}, {"workspace_id", m.workspace_id}};
  if (m.chunk_index != 0) j["chunk_index"] = m.chunk_index;
  if (!m.chunk_id.empty()) j["chunk_id"] = m.chunk_id;
}

// Null means no metadata at all and gives nullopt; any other non-object gives a default
// CoreMetadata. A field that is missing or has the wrong type keeps its default and raises no
// error, so callers must check the ids themselves if they need them.
std::optional<CoreMetadata> FromMap(const json& map) {
  if (map.is_null()) return std::nullopt;
  CoreMetadata m;
  if (!map.is_object()) return m;
  auto text = [&](std::string_view key, std::string& out) {
    auto it = map.find(key);
    if (it != map.end() && it->is_string()) out = it->get<std::string>();
  };
  text(kKeyDocID, m.doc_id);
  text(kKeyWorkspaceID, m.workspace_id);
  text(kKeyChunkID, m.chunk_id);
  if (auto it = map.find(kKeyChunkIndex); it != map.end()) {
    if (it->is_number_integer()) {
      m.chunk_index = it->get<int64_t>();
    } else if (it->is_number_float()) {
      // A fractional index is cut toward zero, so 2.9 becomes 2. NaN and infinity have no integer
      // value and leave the default in place.
      double d = it->get<double>();
      if (std::isfinite(d)) m.chunk_index = static_cast<int64_t>(std::trunc(d));
    }
  }
  return m;
}

namespace {

// The setter and the getter share this one key object. It is built on first use, and C++
// guarantees that this happens once even when several threads arrive together.
const base::ContextKey<CreateProvenance>& ProvenanceKey() {
  static const base::ContextKey<CreateProvenance> key("create_provenance");
  return key;
}
const base::ContextKey<bool>& DirectToolCallKey() {
  static const base::ContextKey<bool> key("workflow_direct_tool_call");
  return key;
}

}  // namespace

base::Context WithCreateProvenance(const base::Context& ctx, std::string created_by,
                                   std::string creator_id) {
  // An incomplete pair leaves the context as it was, so a provenance attached further out stays
  // visible and is not hidden by a half-filled one.
  if (created_by.empty() || creator_id.empty()) return ctx;
  return ctx.WithValue(ProvenanceKey(),
                       CreateProvenance{std::move(created_by), std::move(creator_id)});
}

std::optional<CreateProvenance> CreateProvenanceFromContext(const base::Context& ctx) {
  const CreateProvenance* p = ctx.Value(ProvenanceKey());
  if (!p || p->created_by.empty() || p->creator_id.empty()) return std::nullopt;
  return *p;
}

// Gives an empty string when no id is attached, so callers test for empty and need not handle a
// null pointer.
std::string WorkflowExecutionIDFromContext(const base::Context& ctx) {
  const std::string* v = ctx.Value(log::WorkflowExecutionIdKey());
  return v ? *v : std::string();
}

base::Context WithWorkflowDirectToolCall(const base::Context& ctx) {
  return ctx.WithValue(DirectToolCallKey(), true);
}

// A context without the mark counts as false.
bool IsWorkflowDirectToolCall(const base::Context& ctx) {
  const bool* v = ctx.Value(DirectToolCallKey());
  return v && *v;
}

std::string FormatRFC3339(base::Time t) {
  // Rounds down, not toward zero, which matters before 1970: half a second before the epoch
  // becomes second -1 and prints as 1969-12-31T23:59:59Z, where cutting toward zero would print
  // 1970-01-01T00:00:00Z.
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  // gmtime_r fills the local struct, whereas gmtime would use a static buffer shared between
  // threads.
  gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so March 2024 is held as 124 and 2 and prints as
  // 2024-03.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ---------------------------------------------------------------------------------------------

struct MetadataRepository::Scope {
  std::string_view collection;
  // This name is formatted straight into query text, not bound as a value, so it must remain a
  // fixed column name and never come from input.
  std::string_view parent_field;
  std::string_view noun;  // "document" or "workspace", for query error texts
};

namespace {

const std::string_view kDocCollection = "vq_document_metadata";
const std::string_view kWsCollection = "vq_workspace_metadata";

MetadataEntry ToEntry(const store::Record& r) {
  MetadataEntry e;
  e.key = r.GetString("key");
  e.value = r.GetString("value");
  e.value_type = r.GetString("value_type");
  // A row without a readable timestamp gets the default base::Time, so that value in an entry
  // means unknown.
  e.created = r.GetDateTime("created").value_or(base::Time{});
  e.updated = r.GetDateTime("updated").value_or(base::Time{});
  return e;
}

// The newest row of (parent, key); nullopt when there is none.
base::Result<std::optional<store::Record>> Newest(store::Store& s, std::string_view collection,
                                                  std::string_view parent_field,
                                                  std::string_view parent_id,
                                                  std::string_view key) {
  // The doubled braces survive fmt as single ones: for documents the condition reads t.document_id
  // = {:parent} AND t."key" = {:key}, and both values are bound. Rows with the same updated time
  // are ordered by rowid, highest first, so the choice stays definite when timestamps tie.
  auto row = s.RecordQuery(collection)
                 .AndWhere(fmt::format("t.{} = {{:parent}} AND t.\"key\" = {{:key}}", parent_field),
                           {{"parent", std::string(parent_id)}, {"key", std::string(key)}})
                 .OrderBy("t.updated DESC, t.rowid DESC")
                 .One();
  if (!row) {
    // A missing row is a normal answer here, not an error. Callers can therefore tell "not there"
    // from a query that failed, and Upsert relies on this to decide whether to create a row.
    if (base::Is(row.error(), base::ErrNotFound())) return std::optional<store::Record>();
    return base::Fail(row.error());
  }
  return std::optional<store::Record>(std::move(*row));
}

}  // namespace

// Writes by looking up first: the newest row for the key is changed in place, or a new one is
// created. An empty parent id, key or value type is refused before any query, while an empty value
// is accepted and stored.
base::Status MetadataRepository::Upsert(const Scope& scope, std::string_view parent_id,
                                        std::string_view key, std::string_view value,
                                        std::string_view value_type) const {
  store::Store* s = app_ ? app_->StorePtr() : nullptr;
  if (!s) return base::Fail("app is required");
  if (parent_id.empty()) return base::Failf("{} is required", scope.parent_field);
  if (key.empty()) return base::Fail("metadata key is required");
  if (value_type.empty()) return base::Fail("metadata value_type is required");
  auto collection = s->FindCollection(scope.collection);
  if (!collection) return base::Fail(base::Wrap("find metadata collection", collection.error()));
  auto existing = Newest(*s, scope.collection, scope.parent_field, parent_id, key);
  if (!existing) return base::Fail(base::Wrap("query metadata row", existing.error()));
  // The collection is needed only to build a new record, but it is looked up before the row query,
  // so a missing collection is reported as such.
  store::Record row = existing->has_value() ? std::move(**existing) : store::Record(*collection);
  // An existing row was found by this very parent and key, so only a new one needs them set.
  if (row.IsNew()) {
    row.Set(scope.parent_field, std::string(parent_id));
    row.Set("key", std::string(key));
  }
  row.Set("value", std::string(value));
  row.Set("value_type", std::string(value_type));
  if (auto st = s->Save(row); !st) return base::Fail(base::Wrap("save metadata row", st.error()));
  return base::Ok();
}

// There are three outcomes: an error, an empty optional when the key has no row, or the entry.
base::Result<std::optional<MetadataEntry>> MetadataRepository::Get(const Scope& scope,
                                                                   std::string_view parent_id,
                                                                   std::string_view key) const {
  store::Store* s = app_ ? app_->StorePtr() : nullptr;
  if (!s) return base::Fail("metadata repository: app is required");
  if (parent_id.empty())
    return base::Failf("metadata repository: {} is required", scope.parent_field);
  auto row = Newest(*s, scope.collection, scope.parent_field, parent_id, key);
  if (!row) {
    return base::Fail(
        base::Wrapf(row.error(), "metadata repository: query {} metadata", scope.noun));
  }
  if (!row->has_value()) return std::optional<MetadataEntry>();
  return std::optional<MetadataEntry>(ToEntry(**row));
}

// Returns rows as stored, without merging those that share a key. An unknown parent gives an empty
// list, not an error.
base::Result<std::vector<MetadataEntry>> MetadataRepository::List(
    const Scope& scope, std::string_view parent_id, const ListMetadataFilter& filter) const {
  store::Store* s = app_ ? app_->StorePtr() : nullptr;
  if (!s) return base::Fail("metadata repository: app is required");
  if (parent_id.empty())
    return base::Failf("metadata repository: {} is required", scope.parent_field);
  int64_t limit = filter.limit;
  // A limit of 0 or less means 50, and larger ones are cut to 200: 0 gives 50, 120 stays 120, 500
  // gives 200.
  if (limit <= 0) limit = 50;
  if (limit > 200) limit = 200;
  std::string expr = fmt::format("{} = {{:parent}}", scope.parent_field);
  framework::db::Params params{{"parent", std::string(parent_id)}};
  if (!filter.key_prefix.empty()) {
    // This piece is appended without passing through fmt, so its braces are single, unlike those
    // in the line that starts the expression. The prefix itself is bound as a parameter.
    expr += " && key ~ {:prefix}";
    params["prefix"] = filter.key_prefix;
  }
  auto rows = s->FindRecordsByFilter(scope.collection, expr, "-updated", limit, 0, params);
  if (!rows) return base::Fail(base::Wrap("metadata repository: list metadata", rows.error()));
  std::vector<MetadataEntry> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(ToEntry(r));
  return out;
}

base::Status MetadataRepository::Delete(const Scope& scope, std::string_view parent_id,
                                        std::string_view key) const {
  store::Store* s = app_ ? app_->StorePtr() : nullptr;
  if (!s) return base::Fail("metadata repository: app is required");
  if (parent_id.empty())
    return base::Failf("metadata repository: {} is required", scope.parent_field);
  if (key.empty()) return base::Fail("metadata repository: metadata key is required");
  auto row = Newest(*s, scope.collection, scope.parent_field, parent_id, key);
  if (!row) return base::Fail(base::Wrap("metadata repository: query metadata row", row.error()));
  // Deleting a key that has no row succeeds, so callers need not look it up first.
  if (!row->has_value()) return base::Ok();
  if (auto st = s->Delete(**row); !st)
    return base::Fail(base::Wrap("metadata repository: delete metadata row", st.error()));
  return base::Ok();
}

// The first recorded origin wins. If a created_by row exists, the call returns Ok and writes
// nothing, so a later call with other values changes neither row. Both values must be given,
// because each goes into a row of its own.
base::Status MetadataRepository::SetProvenance(const Scope& scope, std::string_view parent_id,
                                               std::string_view created_by,
                                               std::string_view creator_id) const {
  if (parent_id.empty()) return base::Failf("{} is required", scope.parent_field);
  if (created_by.empty() || creator_id.empty())
    return base::Fail("created_by and creator_id are required");
  store::Store* s = app_ ? app_->StorePtr() : nullptr;
  if (!s) return base::Fail("app is required");
  auto existing = Newest(*s, scope.collection, scope.parent_field, parent_id, kKeyCreatedBy);
  if (!existing) return base::Fail(base::Wrap("query metadata", existing.error()));
  if (existing->has_value()) return base::Ok();
  if (auto st = Upsert(scope, parent_id, kKeyCreatedBy, created_by, kValueTypeString); !st)
    return st;
  return Upsert(scope, parent_id, kKeyCreatorID, creator_id, kValueTypeString);
}

// Scope holds views only. These point at string literals, which live as long as the program, so
// returning the scope by value leaves nothing dangling.
MetadataRepository::Scope MetadataRepository::DocScope() {
  return Scope{kDocCollection, "document_id", "document"};
}
MetadataRepository::Scope MetadataRepository::WsScope() {
  return Scope{kWsCollection, "workspace_id", "workspace"};
}

base::Status MetadataRepository::DeleteDocumentMetadata(const base::Context&,
                                                        std::string_view document_id,
                                                        std::string_view key) const {
  return Delete(DocScope(), document_id, key);
}
base::Status MetadataRepository::DeleteWorkspaceMetadata(const base::Context&,
                                                         std::string_view workspace_id,
                                                         std::string_view key) const {
  return Delete(WsScope(), workspace_id, key);
}
base::Result<std::optional<MetadataEntry>> MetadataRepository::GetDocumentMetadata(
    const base::Context&, std::string_view document_id, std::string_view key) const {
  return Get(DocScope(), document_id, key);
}
// Keeps a missing key (nullopt) apart from a key stored with an empty value (an empty string).
base::Result<std::optional<std::string>> MetadataRepository::GetDocumentMetadataValue(
    const base::Context& ctx, std::string_view document_id, std::string_view key) const {
  auto entry = GetDocumentMetadata(ctx, document_id, key);
  if (!entry) return base::Fail(entry.error());
  if (!entry->has_value()) return std::optional<std::string>();
  return std::optional<std::string>((*entry)->value);
}
base::Result<std::optional<MetadataEntry>> MetadataRepository::GetWorkspaceMetadata(
    const base::Context&, std::string_view workspace_id, std::string_view key) const {
  return Get(WsScope(), workspace_id, key);
}
base::Result<std::vector<MetadataEntry>> MetadataRepository::ListDocumentMetadata(
    const base::Context&, std::string_view document_id, const ListMetadataFilter& filter) const {
  return List(DocScope(), document_id, filter);
}
base::Result<std::vector<MetadataEntry>> MetadataRepository::ListWorkspaceMetadata(
    const base::Context&, std::string_view workspace_id, const ListMetadataFilter& filter) const {
  return List(WsScope(), workspace_id, filter);
}

// Writes each given time as its own row. The created time goes first, and a failure there ends the
// call before the updated time is tried.
base::Status MetadataRepository::SetDocumentFileTimestamps(
    const base::Context&, std::string_view document_id, std::optional<base::Time> created,
    std::optional<base::Time> updated) const {
  const std::pair<std::string_view, std::optional<base::Time>> times[] = {
      {kKeyFileCreated, created}, {kKeyFileUpdated, updated}};
  for (const auto& [key, t] : times) {
    // An absent or default time is skipped, not written as a blank, so a value stored earlier
    // stays.
    if (!t || *t == base::Time{}) continue;
    if (auto st = Upsert(DocScope(), document_id, key, FormatRFC3339(*t), kValueTypeUTCTimestamp);
        !st)
      return st;
  }
  return base::Ok();
}

base::Status MetadataRepository::SetDocumentFileTimestampsFromRequest(const base::Context& ctx,
                                                                      std::string_view document_id,
                                                                      const json& body) const {
  // With no document or no fields there is nothing to record. Returning here makes an empty id a
  // success, where Upsert would report it as an error.
  if (document_id.empty() || !body.is_object() || body.empty()) return base::Ok();
  // Yields nullopt for a missing field, a non-string, an empty text or one that does not parse. An
  // unreadable date is thus passed over silently and does not fail the request.
  auto parse = [&](std::string_view key) -> std::optional<base::Time> {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    const std::string& text = it->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    auto t = framework::db::ParseTimestamp(text);
    if (!t) return std::nullopt;
    return *t;
  };
  return SetDocumentFileTimestamps(ctx, document_id, parse(kKeyFileCreated),
                                   parse(kKeyFileUpdated));
}

base::Status MetadataRepository::SetDocumentLineCount(const base::Context&,
                                                      std::string_view document_id,
                                                      int64_t count) const {
  // The count is stored as decimal text, so 120 becomes "120", and the value type tells readers to
  // treat it as an integer.
  return Upsert(DocScope(), document_id, kKeyFileLineCount, std::to_string(count),
                kValueTypeInteger);
}

// The context is not consulted: a caller that attached an origin with WithCreateProvenance must
// read it back and pass both values in.
base::Status MetadataRepository::SetDocumentProvenance(const base::Context&,
                                                       std::string_view document_id,
                                                       std::string_view created_by,
                                                       std::string_view creator_id) const {
  return SetProvenance(DocScope(), document_id, created_by, creator_id);
}
base::Status MetadataRepository::SetWorkspaceProvenance(const base::Context&,
                                                        std::string_view workspace_id,
                                                        std::string_view created_by,
                                                        std::string_view creator_id) const {
  return SetProvenance(WsScope(), workspace_id, created_by, creator_id);
}
base::Status MetadataRepository::UpsertDocumentMetadata(const base::Context&,
                                                        std::string_view document_id,
                                                        std::string_view key,
                                                        std::string_view value,
                                                        std::string_view value_type) const {
  return Upsert(DocScope(), document_id, key, value, value_type);
}
// Differs from the document variant only in its scope, so an empty id is reported as "workspace_id
// is required".
base::Status MetadataRepository::UpsertWorkspaceMetadata(const base::Context&,
                                                         std::string_view workspace_id,
                                                         std::string_view key,
                                                         std::string_view value,
                                                         std::string_view value_type) const {
  return Upsert(WsScope(), workspace_id, key, value, value_type);
}

}  // namespace tallowfen::metadata
