/*
 * Reads, writes and searches document records in the framework's store and keeps their metadata
 * through a repository. Methods that take a caller first check the id, then ask the authorizer,
 * and only then touch the store or the metadata. Raw records leave as Document values through one
 * conversion function, and store failures are logged and wrapped in a shared query error with a
 * label. Status changes, including failures, go through one private path that calls the free
 * function for the status fields. That function and the alignment of last_processed below it work
 * on a record in memory and leave saving to others.
 */
#include "document/service.h"

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "auth/caller.h"
#include "base/strings.h"
#include "errors/app_error.h"
#include "framework/app.h"
#include "framework/db/timestamp.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "log/log.h"
#include "metadata/metadata.h"

namespace tallowfen::document {

namespace store = framework::store;
using errors::AppError;
using errors::NewAppError;

namespace {

constexpr std::string_view kDocuments = "vq_documents";
constexpr std::string_view kWorkspaces = "vq_workspaces";
// Caps both fetches by id. With 1200 ids that all exist, the 1000 most recently created documents
// come back.
constexpr int kFetchLimit = 1000;
constexpr int kDefaultFilterLimit = 100;
constexpr int kDefaultFindLimit = 25;
constexpr int kMaxFindLimit = 200;
// The accepted values for a status update, also printed in this order in the message that rejects
// another value.
constexpr std::array<std::string_view, 4> kStatuses = {kStatusPending, kStatusProcessing,
                                                       kStatusProcessed, kStatusFailed};
// An entry here becomes SQL text in FindDocuments, so it must be a real column of the documents
// table. It also takes precedence over a metadata key of the same name, which is then reachable
// only with the "meta." prefix.
constexpr std::array<std::string_view, 4> kFindColumns = {"name", "path", "title", "status"};

AppError InvalidDocumentID() {
  return NewAppError(std::string(kCodeInvalidDocumentID), "invalid document ID: empty document ID");
}
AppError InvalidWorkspaceID() {
  return NewAppError(std::string(kCodeInvalidWorkspaceID),
                     "invalid workspace ID: empty workspace ID");
}
// One code covers every store or metadata failure wrapped here, so the label is what tells them
// apart in the message. CreateDocument also uses it when the workspace belongs to another account.
AppError QueryFailed(std::string_view label, const base::Error& cause) {
  return NewAppError(std::string(kCodeDocumentQueryFailed),
                     fmt::format("document query failed for '{}'", label), cause);
}
// Used for more than document text: empty account ids, bad names, and missing metadata keys or
// value types share this code.
AppError InvalidContent(std::string message) {
  return NewAppError(std::string(kCodeInvalidContent), std::move(message));
}
AppError FindInvalid(std::string message) {
  return NewAppError(std::string(kCodeInvalidFindRequest), std::move(message));
}
AppError MetadataNotFound(std::string_view document_id, std::string_view key) {
  return NewAppError(
      std::string(kCodeMetadataNotFound),
      fmt::format("document metadata not found: document={} key={}", document_id, key));
}

// A LIKE pattern that matches `value` literally (with ESCAPE '\').
std::string EscapeLike(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// "t.id IN ({:<prefix>0}, ...)" with the values bound in `params`.
std::string InList(std::string_view column, std::string_view prefix,
                   const std::vector<std::string>& values, framework::db::Params& params) {
  // With the prefix "doc" and two values this gives "t.id IN ({:doc0}, {:doc1})". An empty list
  // would give "IN ()", so callers return early or fail before they get here. The prefix must not
  // produce a name that is already in use in `params`, since the assignment below would overwrite
  // that value.
  std::string sql = std::string(column) + " IN (";
  for (size_t i = 0; i < values.size(); ++i) {
    std::string name = fmt::format("{}{}", prefix, i);
    if (i) sql += ", ";
    sql += "{:" + name + "}";
    params[name] = values[i];
  }
  return sql + ")";
}

// The predicate of a find on the text column `column`; the value goes into params["find_value"].
std::string MatchPredicate(std::string_view column, std::string_view match, std::string_view value,
                           framework::db::Params& params) {
  // An exact match compares the raw value, without escaping: there the wildcard characters have no
  // special meaning, and an added backslash would make the comparison miss.
  if (match == kMatchExact) {
    params["find_value"] = std::string(value);
    return std::string(column) + " = {:find_value}";
  }
  // The closing % is added after escaping so that it stays a wildcard. The value 50% becomes 50\%%
  // for a prefix match and %50\%% for a contains match. Any match other than exact or contains is
  // treated as a prefix match, so the caller must have validated it.
  std::string pattern = EscapeLike(value) + "%";
  if (match == kMatchContains) pattern = "%" + pattern;
  params["find_value"] = std::move(pattern);
  return std::string(column) + " LIKE {:find_value} ESCAPE '\\'";
}

// The fields are filled by position, so this order has to follow the field order of
// DocumentMetadataEntry.
DocumentMetadataEntry EntryFrom(const metadata::MetadataEntry& e) {
  return {e.key, e.value, e.value_type, e.created, e.updated};
}

// Keeps the order of the records, so the sort order of a query carries through to the caller.
std::vector<Document> DocumentsFrom(const std::vector<store::Record>& records) {
  std::vector<Document> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(DocumentFromRecord(r));
  return out;
}

// Holds no mutable state of its own: each call works from its arguments, the store and the two
// shared collaborators. Updates read the whole record, change fields and save it.
class DocumentServiceImpl final : public DocumentService {
 public:
  DocumentServiceImpl(framework::App& app,
                      std::shared_ptr<const metadata::MetadataRepository> metadata,
                      std::shared_ptr<const auth::ResourceAuthorizer> authorizer)
      : app_(app), metadata_(std::move(metadata)), authorizer_(std::move(authorizer)) {}

  // ---- Reading

  base::Result<Document> GetDocument(const base::Context& ctx, const CallerInfo& caller,
                                     std::string_view document_id) override {
    // An empty id is refused before the access check, so the authorizer is not asked about an
    // empty id. The other methods that take a caller begin the same way.
    if (document_id.empty()) return base::Fail(InvalidDocumentID());
    if (auto st = Access(ctx, caller, document_id); !st) return base::Fail(st.error());
    auto record = app_.Store().FindRecordById(kDocuments, document_id);
    if (!record) {
      log::Error()
          .Err(record.error())
          .Str("document_id", document_id)
          .Msg("Failed to fetch document from database");
      return base::Fail(QueryFailed("fetch document", record.error()));
    }
    log::Trace().Str("document_id", document_id).Msg("Retrieved document");
    return DocumentFromRecord(*record);
  }

  base::Result<std::vector<Document>> FetchDocuments(
      const base::Context& ctx, const std::vector<std::string>& document_ids) override {
    (void)ctx;
    // No ids is a valid request with an empty answer, and returning here also keeps an empty list
    // away from InList.
    if (document_ids.empty()) return std::vector<Document>{};
    // A single empty id fails the whole request instead of being skipped.
    for (const auto& id : document_ids)
      if (id.empty()) return base::Fail(InvalidDocumentID());
    framework::db::Params params;
    // InList fills `params` as well as returning the text, so it has to run before the query is
    // given `params`.
    std::string in = InList("t.id", "doc", document_ids, params);
    auto records = app_.Store()
                       .RecordQuery(kDocuments)
                       .AndWhere(in, params)
                       .OrderBy("t.created DESC")
                       .Limit(kFetchLimit)
                       .All();
    if (!records) {
      log::Error()
          .Err(records.error())
          .Strs("document_ids", document_ids)
          .Msg("Failed to fetch documents from database");
      return base::Fail(QueryFailed("fetch documents", records.error()));
    }
    // Ids without a record are not an error. They are simply absent from the result, and the gap
    // between these two numbers is the only trace of them. The result is ordered by creation time,
    // not by the order of the request, and an id given twice yields one document.
    log::Debug()
        .Int("requested", static_cast<int>(document_ids.size()))
        .Int("found", static_cast<int>(records->size()))
        .Msg("Fetched documents");
    return DocumentsFrom(*records);
  }

  base::Result<std::vector<Document>> FetchDocumentsByWorkspace(
      const base::Context& ctx, std::string_view workspace_id,
      const std::vector<std::string>& document_ids) override {
    (void)ctx;
    if (workspace_id.empty()) return base::Fail(InvalidWorkspaceID());
    if (document_ids.empty()) return std::vector<Document>{};
    for (const auto& id : document_ids)
      if (id.empty()) return base::Fail(InvalidDocumentID());
    // The name "workspace" cannot collide with the names that InList generates, which are doc0,
    // doc1 and so on.
    framework::db::Params params{{"workspace", std::string(workspace_id)}};
    std::string in = InList("t.id", "doc", document_ids, params);
    // Both conditions must hold, so an id that exists in a different workspace is left out of the
    // result just like an unknown id.
    auto records = app_.Store()
                       .RecordQuery(kDocuments)
                       .AndWhere("t.workspace_id = {:workspace}", params)
                       .AndWhere(in, params)
                       .OrderBy("t.created DESC")
                       .Limit(kFetchLimit)
                       .All();
    if (!records) {
      log::Error()
          .Err(records.error())
          .Str("workspace_id", workspace_id)
          .Strs("document_ids", document_ids)
          .Msg("Failed to fetch documents from database");
      return base::Fail(QueryFailed("fetch documents by workspace", records.error()));
    }
    log::Debug()
        .Str("workspace_id", workspace_id)
        .Int("requested", static_cast<int>(document_ids.size()))
        .Int("found", static_cast<int>(records->size()))
        .Msg("Fetched documents by workspace");
    return DocumentsFrom(*records);
  }

  base::Result<std::vector<Document>> SearchDocumentsByFilter(const base::Context& ctx,
                                                              std::string_view filter,
                                                              int limit) override {
    (void)ctx;
    if (filter.empty())
      return base::Fail(NewAppError(std::string(kCodeInvalidFilter), "filter is required"));
    // Zero and negative limits mean the default of 100; a positive limit is passed on as given.
    if (limit <= 0) limit = kDefaultFilterLimit;
    auto records = app_.Store().FindRecordsByFilter(kDocuments, filter, "-updated", limit, 0);
    if (!records) {
      log::Error()
          .Err(records.error())
          .Str("filter", filter)
          .Msg("Failed to search documents with filter");
      return base::Fail(QueryFailed("search documents with filter", records.error()));
    }
    log::Debug()
        .Str("filter", filter)
        .Int("found", static_cast<int>(records->size()))
        .Msg("Searched documents with filter");
    return DocumentsFrom(*records);
  }

  // ---- Writing

  base::Result<Document> CreateDocument(const base::Context& ctx, std::string_view workspace_id,
                                        std::string_view account_id, std::string_view name,
                                        std::string_view path, std::string_view content) override {
    // The arguments are checked before the first store access, so a bad request costs no query and
    // writes nothing.
    if (workspace_id.empty()) return base::Fail(InvalidWorkspaceID());
    if (account_id.empty()) return base::Fail(InvalidContent("empty account ID"));
    if (auto st = CheckName(name); !st) return base::Fail(st.error());
    // An explicit path is kept as given; only an empty one is derived from the name.
    std::string doc_path = path.empty() ? PathFromName(name) : std::string(path);
    store::Store& s = app_.Store();
    auto workspace = s.FindRecordById(kWorkspaces, workspace_id);
    if (!workspace) {
      log::Error()
          .Err(workspace.error())
          .Str("workspace_id", workspace_id)
          .Msg("Failed to find workspace");
      return base::Fail(QueryFailed("find workspace", workspace.error()));
    }
    std::string workspace_account = workspace->GetString("account");
    // Tested before the comparison below so that a workspace without an account is reported as
    // such and not as a mismatch between accounts.
    if (workspace_account.empty()) {
      log::Error().Str("workspace_id", workspace_id).Msg("Workspace has no associated account");
      return base::Fail(
          QueryFailed("workspace has no account",
                      base::Error(fmt::format("workspace {} has no account", workspace_id))));
    }
    // The document is stored under the caller's account, so the workspace must belong to the same
    // one. Otherwise FindDocuments, which requires both the account and the workspace to match,
    // would not find the document for the owner of the workspace. The cause is marked kRefused,
    // which sets it apart from the store failures around it.
    if (workspace_account != account_id) {
      log::Warn()
          .Str("caller_account_id", account_id)
          .Str("workspace_account_id", workspace_account)
          .Str("workspace_id", workspace_id)
          .Msg("User attempted to create document in workspace from different account");
      return base::Fail(
          QueryFailed("workspace access denied",
                      base::Error(fmt::format("account {} does not have access to workspace {}",
                                              account_id, workspace_id),
                                  base::ErrorKind::kRefused)));
    }
    auto collection = s.FindCollection(kDocuments);
    if (!collection) {
      log::Error().Err(collection.error()).Msg("Failed to find documents collection");
      return base::Fail(QueryFailed("find documents collection", collection.error()));
    }
    store::Record record(*collection);
    record.Set("workspace_id", std::string(workspace_id));
    record.Set("account", std::string(account_id));
    // Name and title start out equal, and UpdateDocumentName keeps them so by writing both.
    record.Set("name", std::string(name));
    record.Set("title", std::string(name));
    record.Set("path", doc_path);
    record.Set("status", std::string(kStatusPending));
    // Without content the field is left unset. DocumentFromRecord reads an empty text as no text,
    // so the returned document has no text_content in that case.
    if (!content.empty()) record.Set("text_content", std::string(content));
    if (auto st = s.Save(record); !st) {
      log::Error()
          .Err(st.error())
          .Str("workspace_id", workspace_id)
          .Str("name", name)
          .Msg("Failed to create document");
      return base::Fail(QueryFailed("create document", st.error()));
    }
    log::Info()
        .Str("document_id", record.Id())
        .Str("workspace_id", workspace_id)
        .Str("name", name)
        .Str("path", doc_path)
        .Msg("Created document");
    // Provenance is recorded after the save because it needs the id of the stored document. By
    // then the document exists, so a failure here is only logged: returning an error would suggest
    // that nothing was created and invite a second attempt. When the context yields no provenance,
    // the step is skipped.
    if (auto provenance = metadata::CreateProvenanceFromContext(ctx)) {
      if (auto st = metadata_->SetDocumentProvenance(ctx, record.Id(), provenance->created_by,
                                                     provenance->creator_id);
          !st) {
        log::Warn()
            .Err(st.error())
            .Str("document_id", record.Id())
            .Msg("Failed to upsert document creator provenance");
      }
    }
    return DocumentFromRecord(record);
  }

  base::Status UpdateDocumentContent(const base::Context& ctx, const CallerInfo& caller,
                                     std::string_view document_id,
                                     std::string_view content) override {
    if (document_id.empty()) return base::Fail(InvalidDocumentID());
    if (auto st = Access(ctx, caller, document_id); !st) return st;
    // Text cannot be cleared through this method. An empty value is refused before the record is
    // read.
    if (content.empty()) return base::Fail(InvalidContent("content cannot be empty"));
    store::Store& s = app_.Store();
    auto record = s.FindRecordById(kDocuments, document_id);
    if (!record) {
      log::Error()
          .Err(record.error())
          .Str("document_id", document_id)
          .Msg("Failed to fetch document for content update");
      return base::Fail(QueryFailed("fetch document for content update", record.error()));
    }
    // A document with an uploaded file is not editable. The finder of edited documents applies the
    // same rule and looks only at documents without a file.
    if (!record->GetString("document_file_id").empty()) {
      return base::Fail(NewAppError(
          std::string(kCodeNotEditable),
          fmt::format("document {} has document_file_id and is not editable", document_id)));
    }
    // Status and last_processed stay as they are. The edit is noticed because the save moves
    // `updated` past last_processed, which is what the finder of edited documents looks for; the
    // text is then processed once the document has been idle long enough.
    record->Set("text_content", std::string(content));
    if (auto st = s.Save(*record); !st) {
      log::Error()
          .Err(st.error())
          .Str("document_id", document_id)
          .Msg("Failed to update document content");
      return base::Fail(QueryFailed("update document content", st.error()));
    }
    log::Info()
        .Str("document_id", document_id)
        .Int64("content_length", static_cast<int64_t>(content.size()))
        .Msg("Updated document content");
    return base::Ok();
  }

  base::Status UpdateDocumentName(const base::Context& ctx, const CallerInfo& caller,
                                  std::string_view document_id, std::string_view name) override {
    if (document_id.empty()) return base::Fail(InvalidDocumentID());
    if (auto st = Access(ctx, caller, document_id); !st) return st;
    if (auto st = CheckName(name); !st) return st;
    store::Store& s = app_.Store();
    auto record = s.FindRecordById(kDocuments, document_id);
    if (!record) {
      log::Error()
          .Err(record.error())
          .Str("document_id", document_id)
          .Msg("Failed to fetch document for name update");
      return base::Fail(QueryFailed("fetch document for name update", record.error()));
    }
    // Only name and title change. The path stays, even if it was derived from the old name when
    // the document was created.
    record->Set("name", std::string(name));
    record->Set("title", std::string(name));
    if (auto st = s.Save(*record); !st) {
      log::Error()
          .Err(st.error())
          .Str("document_id", document_id)
          .Msg("Failed to update document name");
      return base::Fail(QueryFailed("update document name", st.error()));
    }
    log::Info().Str("document_id", document_id).Str("new_name", name).Msg("Updated document name");
    return base::Ok();
  }

  base::Status UpdateDocumentStatus(const base::Context& ctx, const CallerInfo& caller,
                                    std::string_view document_id,
                                    std::string_view status) override {
    // No failure details are passed, so setting the failed status this way stores the general
    // internal failure text. MarkDocumentFailed is the way to record a specific reason.
    return SaveStatus(ctx, caller, document_id, status, nullptr);
  }

  base::Status MarkDocumentFailed(const base::Context& ctx, const CallerInfo& caller,
                                  std::string_view document_id,
                                  const ProcessingFailure& failure) override {
    return SaveStatus(ctx, caller, document_id, kStatusFailed, &failure);
  }

  base::Result<int64_t> GetDocumentLineCount(const base::Context& ctx, const CallerInfo& caller,
                                             std::string_view document_id) override {
    if (document_id.empty()) return base::Fail(InvalidDocumentID());
    if (auto st = Access(ctx, caller, document_id); !st) return base::Fail(st.error());
    // The stored count is tried first because it avoids loading the text. There are three ways on
    // to the fallback below: the query fails, no value is stored, or the value is not a whole
    // number. None of them is returned as an error.
    auto value = metadata_->GetDocumentMetadataValue(ctx, document_id, metadata::kKeyFileLineCount);
    if (!value) {
      log::Error()
          .Err(value.error())
          .Str("document_id", document_id)
          .Msg("Failed to query line count metadata");
    } else if (*value) {
      int64_t n = 0;
      const std::string& text = **value;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // The number must use up the entire text. For "12 lines" the parser stops at the space, so
      // the value is rejected and not read as 12. A number too large for 64 bits sets the error
      // code and is rejected too.
      if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
        log::Trace()
            .Str("document_id", document_id)
            .Int64("line_count", n)
            .Msg("Retrieved line count from metadata");
        return n;
      }
      log::Warn()
          .Str("document_id", document_id)
          .Str("value", text)
          .Msg("Failed to parse line count from metadata");
    }
    // Goes through GetDocument, so the id and access checks run a second time here. Unlike the
    // failures above, one at this point ends the call, since there is no other source for the
    // count.
    auto doc = GetDocument(ctx, caller, document_id);
    if (!doc) {
      log::Error()
          .Err(doc.error())
          .Str("document_id", document_id)
          .Msg("Failed to fetch document for line count fallback");
      return base::Fail(doc.error());
    }
    // A document without text counts as 0 lines.
    int64_t n = doc->text_content ? CountLines(*doc->text_content) : 0;
    log::Trace()
        .Str("document_id", document_id)
        .Int64("line_count", n)
        .Msg("Calculated line count from content");
    return n;
  }

  // ---- Find

  base::Result<DocumentFindResult> FindDocuments(const base::Context& ctx,
                                                 std::string_view account_id,
                                                 const DocumentFindRequest* request) override {
    (void)ctx;
    if (account_id.empty()) return base::Fail(FindInvalid("account ID is required"));
    if (request == nullptr) return base::Fail(FindInvalid("request is required"));
    if (request->workspace_ids.empty())
      return base::Fail(FindInvalid("at least one workspace_id is required"));
    std::vector<std::string> workspaces;
    // The trimmed ids are what gets bound: with the surrounding spaces kept, " ws1 " would match
    // no workspace. An entry that is blank after trimming fails the request instead of narrowing
    // it silently.
    for (const auto& id : request->workspace_ids) {
      std::string_view trimmed = base::TrimSpace(id);
      if (trimmed.empty())
        return base::Fail(FindInvalid("workspace_ids must not contain empty entries"));
      workspaces.emplace_back(trimmed);
    }
    std::string_view field = base::TrimSpace(request->where.field);
    if (field.empty()) return base::Fail(FindInvalid("where.field is required"));
    const std::string& match = request->where.match;
    // MatchPredicate treats unknown values as a prefix match, so they have to be stopped here.
    if (match != kMatchExact && match != kMatchContains && match != kMatchBeginsWith)
      return base::Fail(FindInvalid("where.match must be one of: exact, contains, begins_with"));

    // A column, when the field (without "doc.") names one; otherwise a metadata key.
    std::optional<std::string_view> column;
    // `rest` is used only to look for a column, while `field` stays untouched for the metadata
    // case. "title" and "doc.title" both select the column. "doc.color" names no column and
    // becomes the metadata key "doc.color", prefix included.
    std::string_view rest = field;
    if (rest.starts_with("doc.")) rest = base::TrimSpace(rest.substr(4));
    if (std::find(kFindColumns.begin(), kFindColumns.end(), rest) != kFindColumns.end())
      column = rest;
    std::string key;
    if (!column) {
      std::string_view k = field;
      // The prefix forces a metadata lookup for a key that shares its name with a column:
      // "meta.title" is not in the column list, so it ends up here as the key "title". A bare
      // "meta." leaves nothing and is refused.
      if (k.starts_with("meta.")) k = k.substr(5);
      key = std::string(base::TrimSpace(k));
      if (key.empty())
        return base::Fail(FindInvalid("where.field must name a document column or metadata key"));
    }
    int limit = request->limit;
    // A limit of 0 becomes 25 and a limit of 500 becomes 200.
    if (limit <= 0) limit = kDefaultFindLimit;
    if (limit > kMaxFindLimit) limit = kMaxFindLimit;

    // One query, scoped by account and workspaces; every value bound.
    framework::db::Params params{{"find_account", std::string(account_id)}};
    std::string in = InList("t.workspace_id", "find_ws", workspaces, params);
    auto query = app_.Store().RecordQuery(kDocuments);
    // Account and workspace conditions apply together, so naming a workspace of another account
    // adds no results from it.
    query.AndWhere("t.account = {:find_account}", params).AndWhere(in, params);
    DocumentFindResult result;
    if (column) {
      // The column name comes from the fixed list above, never from the request.
      std::string predicate =
          MatchPredicate("t." + std::string(*column), match, request->where.value, params);
      query.AndWhere(predicate, params).OrderBy("t.updated DESC");
      result.resolved_as = std::string(kResolvedDocumentColumn);
    } else {
      params["find_key"] = key;
      std::string predicate = MatchPredicate("m.value", match, request->where.value, params);
      // This fragment is used twice, once to filter and once to sort, so that both look at exactly
      // the same metadata rows. It refers to t.id of the outer query and therefore works only
      // inside a subquery.
      std::string rows =
          "FROM vq_document_metadata m WHERE m.document_id = t.id AND m.key = {:find_key} AND " +
          predicate;
      // EXISTS keeps each document to one row however many metadata rows match, where a join would
      // repeat it. Documents come in the order of their most recently updated matching entry, and
      // the document's own update time decides ties.
      query.AndWhere("EXISTS (SELECT 1 " + rows + ")", params)
          .OrderBy("(SELECT MAX(m.updated) " + rows + ") DESC, t.updated DESC");
      result.resolved_as = std::string(kResolvedMetadata);
    }
    auto records = query.Limit(limit).All();
    if (!records) {
      if (column) {
        log::Error()
            .Err(records.error())
            .Str("filter", "find by " + std::string(*column))
            .Msg("Failed to search documents with filter");
        return base::Fail(QueryFailed("search documents with filter", records.error()));
      }
      log::Error()
          .Err(records.error())
          .Str("filter", "key = " + key)
          .Msg("Failed to query document metadata for find");
      return base::Fail(QueryFailed("find metadata for document lookup", records.error()));
    }
    result.documents = DocumentsFrom(*records);
    // Counts the documents returned, after the limit. With 300 matches and a limit of 25 it is 25,
    // so it cannot serve as a total.
    result.found_count = static_cast<int>(result.documents.size());
    return result;
  }

  // ---- Metadata

  base::Status UpsertDocumentMetadata(const base::Context& ctx, std::string_view document_id,
                                      std::string_view key, std::string_view value,
                                      std::string_view value_type) override {
    if (document_id.empty()) return base::Fail(InvalidDocumentID());
    if (key.empty()) return base::Fail(InvalidContent("metadata key is required"));
    // Key and type are required, but an empty value is accepted and passed on.
    if (value_type.empty()) return base::Fail(InvalidContent("metadata value_type is required"));
    if (auto st = metadata_->UpsertDocumentMetadata(ctx, document_id, key, value, value_type); !st)
      return base::Fail(QueryFailed("upsert document metadata", st.error()));
    return base::Ok();
  }

  base::Status SetDocumentProvenance(const base::Context& ctx, std::string_view document_id,
                                     std::string_view created_by,
                                     std::string_view creator_id) override {
    if (document_id.empty()) return base::Fail(InvalidDocumentID());
    if (auto st = metadata_->SetDocumentProvenance(ctx, document_id, created_by, creator_id); !st)
      return base::Fail(QueryFailed("set document provenance", st.error()));
    return base::Ok();
  }

  base::Result<DocumentMetadataEntry> GetDocumentMetadata(const base::Context& ctx,
                                                          const CallerInfo& caller,
                                                          std::string_view document_id,
                                                          std::string_view key) override {
    if (document_id.empty()) return base::Fail(InvalidDocumentID());
    if (key.empty()) return base::Fail(InvalidContent("metadata key is required"));
    if (auto st = Access(ctx, caller, document_id); !st) return base::Fail(st.error());
    auto entry = metadata_->GetDocumentMetadata(ctx, document_id, key);
    if (!entry) return base::Fail(QueryFailed("get document metadata", entry.error()));
    // The outer result says whether the query worked, the inner one whether an entry exists.
    // Keeping them apart lets a missing key have its own error code instead of the query failure.
    if (!*entry) return base::Fail(MetadataNotFound(document_id, key));
    return EntryFrom(**entry);
  }

  base::Result<std::vector<DocumentMetadataEntry>> ListDocumentMetadata(
      const base::Context& ctx, const CallerInfo& caller, std::string_view document_id,
      const ListDocumentMetadataOptions& options) override {
    if (document_id.empty()) return base::Fail(InvalidDocumentID());
    if (auto st = Access(ctx, caller, document_id); !st) return base::Fail(st.error());
    // Prefix and limit go to the repository as given; no default or cap is applied here.
    auto rows =
        metadata_->ListDocumentMetadata(ctx, document_id, {options.key_prefix, options.limit});
    if (!rows) return base::Fail(QueryFailed("list document metadata", rows.error()));
    std::vector<DocumentMetadataEntry> out;
    out.reserve(rows->size());
    for (const auto& e : *rows) out.push_back(EntryFrom(e));
    return out;
  }

  base::Status DeleteDocumentMetadata(const base::Context& ctx, const CallerInfo& caller,
                                      std::string_view document_id, std::string_view key) override {
    if (document_id.empty()) return base::Fail(InvalidDocumentID());
    if (key.empty()) return base::Fail(InvalidContent("metadata key is required"));
    if (auto st = Access(ctx, caller, document_id); !st) return st;
    // The entry is read first so that deleting a key that does not exist is reported as not found.
    auto entry = metadata_->GetDocumentMetadata(ctx, document_id, key);
    if (!entry)
      return base::Fail(QueryFailed("get document metadata before delete", entry.error()));
    if (!*entry) return base::Fail(MetadataNotFound(document_id, key));
    if (auto st = metadata_->DeleteDocumentMetadata(ctx, document_id, key); !st)
      return base::Fail(QueryFailed("delete document metadata", st.error()));
    return base::Ok();
  }

 private:
  // The shared path of UpdateDocumentStatus and MarkDocumentFailed. `failure` may be null and has
  // an effect only with the failed status. The status is checked against the known values, but not
  // against the document's current status, so any change between known values is accepted.
  base::Status SaveStatus(const base::Context& ctx, const CallerInfo& caller,
                          std::string_view document_id, std::string_view status,
                          const ProcessingFailure* failure) {
    if (document_id.empty()) return base::Fail(InvalidDocumentID());
    if (auto st = Access(ctx, caller, document_id); !st) return st;
    if (status.empty())
      return base::Fail(NewAppError(std::string(kCodeInvalidStatus), "empty status"));
    if (std::find(kStatuses.begin(), kStatuses.end(), status) == kStatuses.end()) {
      return base::Fail(NewAppError(std::string(kCodeInvalidStatus),
                                    fmt::format("invalid status: {}, must be one of: [{}]", status,
                                                fmt::join(kStatuses, " "))));
    }
    store::Store& s = app_.Store();
    auto record = s.FindRecordById(kDocuments, document_id);
    if (!record) {
      log::Error()
          .Err(record.error())
          .Str("document_id", document_id)
          .Msg("Failed to fetch document for status update");
      return base::Fail(QueryFailed("fetch document for status update", record.error()));
    }
    // The update-execute hook gives `last_processed` the save's own `updated` time.
    SetProcessingStatus(*record, status, failure, base::Clock::Real().Now());
    if (auto st = s.Save(*record); !st) {
      log::Error()
          .Err(st.error())
          .Str("document_id", document_id)
          .Str("status", status)
          .Msg("Failed to update document status");
      return base::Fail(QueryFailed("update document status", st.error()));
    }
    // The event is held in a variable so that a field can be added only for failures. The kind is
    // read back from the record, not from `failure`, because SetProcessingStatus may have filled
    // in a default.
    log::Event e = log::Info();
    e.Str("document_id", document_id).Str("status", status);
    if (status == kStatusFailed)
      e.Str("processing_error_kind", record->GetString("processing_error_kind"));
    e.Msg("Updated document status");
    return base::Ok();
  }

  base::Status Access(const base::Context& ctx, const CallerInfo& caller,
                      std::string_view document_id) const {
    // The authorizer's error is returned unchanged, not wrapped as a query failure, so callers see
    // its own code.
    return authorizer_->AssertDocumentAccessible(ctx, &caller, document_id);
  }

  static base::Status CheckName(std::string_view name) {
    if (name.empty()) return base::Fail(InvalidContent("name cannot be empty"));
    // size() counts bytes, so a name with multi-byte characters reaches the limit with fewer
    // characters.
    if (name.size() > kMaxNameBytes) {
      return base::Fail(InvalidContent(
          fmt::format("name exceeds maximum length of {} characters", kMaxNameBytes)));
    }
    return base::Ok();
  }

  // Held by reference: the app must outlive the service.
  framework::App& app_;
  std::shared_ptr<const metadata::MetadataRepository> metadata_;
  std::shared_ptr<const auth::ResourceAuthorizer> authorizer_;
};

}  // namespace

Document DocumentFromRecord(const store::Record& record) {
  Document d;
  d.id = record.Id();
  d.workspace_id = record.GetString("workspace_id");
  d.name = record.GetString("name");
  d.path = record.GetString("path");
  // Empty and missing text both become an unset text_content, so readers have one case to test.
  if (std::string text = record.GetString("text_content"); !text.empty())
    d.text_content = std::move(text);
  d.document_file_id = record.GetString("document_file_id");
  d.status = record.GetString("status");
  d.last_processed = record.GetDateTime("last_processed");
  d.account = record.GetString("account");
  // An unset creation or update time becomes the default time value, whereas last_processed above
  // is taken over as read, so that "never processed" can be told apart.
  d.created = record.GetDateTime("created").value_or(base::Time{});
  d.updated = record.GetDateTime("updated").value_or(base::Time{});
  return d;
}

ProcessingFailure InternalProcessingFailure() {
  return ProcessingFailure{"internal",
                           "Processing of this document failed because of an internal error. "
                           "Process it again; if it keeps failing, ask an administrator to look "
                           "at the server log."};
}

// Changes the record in memory only; the caller saves it. It does not validate the status, which
// SaveStatus has done before calling.
void SetProcessingStatus(store::Record& record, std::string_view status,
                         const ProcessingFailure* failure, base::Time now) {
  record.Set("status", std::string(status));
  if (status == kStatusFailed) {
    // Without a reason the whole failure is replaced, kind included: a failure that has only a
    // kind is stored with the kind "internal" and the general text. With a reason but no kind, the
    // reason is kept and the kind is filled in below. `f` is a copy, so the caller's failure is
    // not changed.
    ProcessingFailure f =
        failure != nullptr && !failure->reason.empty() ? *failure : InternalProcessingFailure();
    if (f.kind.empty()) f.kind = "internal";
    record.Set(std::string(kFieldProcessingError), f.reason);
    record.Set(std::string(kFieldProcessingErrorKind), f.kind);
  } else {
    // Clearing both fields keeps the error of an earlier run from staying on a document that has
    // since moved to another status.
    record.Set(std::string(kFieldProcessingError), std::string());
    record.Set(std::string(kFieldProcessingErrorKind), std::string());
  }
  // Only the two end states count as processed. A failure is included because the finder of edited
  // documents would otherwise keep selecting the failed document and start it again at each
  // interval, although its text had not changed.
  if (status == kStatusProcessed || status == kStatusFailed)
    record.SetDateTime("last_processed", now);
}

// Makes last_processed equal to the time of the save that sets it. A clock reading taken just
// before the save is slightly earlier than `updated`: with 10:00:00.000 against 10:00:00.004 the
// document would look edited after processing and be picked up again. Equal times do not qualify.
// `updated` must already hold the time of the current save when this runs.
void AlignLastProcessed(store::Record& record) {
  // A save that leaves last_processed alone, such as a content edit, must not move it, or the edit
  // would count as already processed. New records are left as they are.
  if (record.IsNew() || !record.Changed("last_processed")) return;
  // An emptied value stays empty, since unset means never processed and makes the document
  // eligible for processing again.
  if (record.GetString("last_processed").empty()) return;
  record.Set("last_processed", record.Get("updated"));
}

std::shared_ptr<DocumentService> NewDocumentService(
    framework::App& app, std::shared_ptr<const metadata::MetadataRepository> metadata,
    std::shared_ptr<const auth::ResourceAuthorizer> authorizer) {
  // Access uses the authorizer without testing for null, so its absence is caught when the service
  // is built and not at the first request.
  if (!authorizer) log::Fatal().Msg("ResourceAuthorizer is required for DocumentService");
  return std::make_shared<DocumentServiceImpl>(app, std::move(metadata), std::move(authorizer));
}

}  // namespace tallowfen::document
