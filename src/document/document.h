// Documents: the view of one `vq_documents` record, the document service that reads and changes
// documents and their metadata, and the narrow views of it that other packages hold.
//
// Every operation returns an errors::AppError on failure (codes below). Operations that take a
// caller assert, before reading the document, that the document belongs to the caller's account
// (the resource authorizer's errors pass through unchanged).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "auth/caller.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tallowfen::document {

using auth::CallerInfo;

// ---- Statuses ------------------------------------------------------------------------------

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusProcessing = "processing";
inline constexpr std::string_view kStatusProcessed = "processed";
inline constexpr std::string_view kStatusFailed = "failed";

// ---- Processing failures -------------------------------------------------------------------

// The two fields of `vq_documents` that keep why the last processing failed: the sentence its
// owner reads and the kind ("unsupported_format", "conversion_failed", "conversion_unreachable",
// "model_unreachable", "embedding_failed", "chunking_failed", "cancelled", "timeout",
// "internal"). Both are empty unless the document is "failed"; only the server writes them.
inline constexpr std::string_view kFieldProcessingError = "processing_error";
inline constexpr std::string_view kFieldProcessingErrorKind = "processing_error_kind";

struct ProcessingFailure {
  std::string kind;
  std::string reason;  // a sentence for the document's owner
};

// ---- Error codes ---------------------------------------------------------------------------

inline constexpr std::string_view kCodeInvalidDocumentID = "invalid_document_id";
inline constexpr std::string_view kCodeInvalidWorkspaceID = "invalid_workspace_id";
inline constexpr std::string_view kCodeDocumentQueryFailed = "document_query_failed";
inline constexpr std::string_view kCodeMetadataNotFound = "document_metadata_not_found";
inline constexpr std::string_view kCodeInvalidContent = "invalid_content";
inline constexpr std::string_view kCodeInvalidStatus = "invalid_status";
inline constexpr std::string_view kCodeNotEditable = "document_not_editable";
inline constexpr std::string_view kCodeInvalidFilter = "invalid_filter";
inline constexpr std::string_view kCodeInvalidFindRequest = "invalid_find_request";

// Longest document name, in bytes.
inline constexpr size_t kMaxNameBytes = 255;

// ---- Values --------------------------------------------------------------------------------

// One `vq_documents` record. JSON keys as the field names; the optional ones are left out when
// absent. `text_content` is present only when the stored text is not empty; `document_file_id`
// is always present (empty for an editable document, which has no uploaded file).
struct Document {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::optional<std::string> title;  // never filled from the record
  std::string path;
  std::optional<std::string> mime_type;  // never filled from the record
  std::optional<std::string> text_content;
  std::optional<std::string> document_file_id;
  std::string status;
  std::optional<base::Time> last_processed;
  std::string account;
  base::Time created{};
  base::Time updated{};

  // True when the document came from an uploaded file.
  bool HasFile() const { return document_file_id && !document_file_id->empty(); }
};
// Times as RFC 3339 in UTC, with the fraction of a second when it is not zero.
void to_json(nlohmann::json& j, const Document& d);

// One metadata row of a document.
struct DocumentMetadataEntry {
  std::string key;
  std::string value;
  std::string value_type;  // "string", "integer", "boolean", "array", "json", "utc_timestamp"
  base::Time created{};
  base::Time updated{};
};
void to_json(nlohmann::json& j, const DocumentMetadataEntry& e);

struct ListDocumentMetadataOptions {
  std::string key_prefix;  // "key_prefix", left out when empty
  int limit = 0;           // "limit", left out when 0; the repository's default 50, cap 200
};

// ---- Find ----------------------------------------------------------------------------------

inline constexpr std::string_view kMatchExact = "exact";
inline constexpr std::string_view kMatchContains = "contains";
inline constexpr std::string_view kMatchBeginsWith = "begins_with";
inline constexpr std::string_view kResolvedDocumentColumn = "document_column";
inline constexpr std::string_view kResolvedMetadata = "metadata";

struct DocumentFindWhere {
  std::string field;  // a column ("name", "path", "title", "status", optionally "doc."-prefixed)
                      // or a metadata key (optionally "meta."-prefixed)
  std::string match;  // "exact", "contains" or "begins_with"
  std::string value;  // may be empty
};

struct DocumentFindRequest {
  std::vector<std::string> workspace_ids;  // at least one
  DocumentFindWhere where;
  int limit = 0;  // <= 0: 25; above 200: 200
};
void from_json(const nlohmann::json& j, DocumentFindRequest& r);

struct DocumentFindResult {
  std::vector<Document> documents;
  int found_count = 0;
  std::string resolved_as;  // "document_column" or "metadata"
};
void to_json(nlohmann::json& j, const DocumentFindResult& r);

// ---- The narrow views ------------------------------------------------------------------------
//
// Implementations are safe for concurrent use.

class DocumentProvider {
 public:
  virtual ~DocumentProvider() = default;
  virtual base::Result<Document> GetDocument(const base::Context& ctx, const CallerInfo& caller,
                                             std::string_view document_id) = 0;
};

class DocumentStatusUpdater {
 public:
  virtual ~DocumentStatusUpdater() = default;
  // "processed" and "failed" also set `last_processed`, to the same time as the save's `updated`.
  // Any status but "failed" clears the processing failure; "failed" without a reason records an
  // internal one.
  virtual base::Status UpdateDocumentStatus(const base::Context& ctx, const CallerInfo& caller,
                                            std::string_view document_id,
                                            std::string_view status) = 0;
  // "failed", with why.
  virtual base::Status MarkDocumentFailed(const base::Context& ctx, const CallerInfo& caller,
                                          std::string_view document_id,
                                          const ProcessingFailure& failure) = 0;
};

class DocumentFetcher {
 public:
  virtual ~DocumentFetcher() = default;
  // Newest created first, at most 1000; ids without a record are left out.
  virtual base::Result<std::vector<Document>> FetchDocuments(
      const base::Context& ctx, const std::vector<std::string>& document_ids) = 0;
  virtual base::Result<std::vector<Document>> FetchDocumentsByWorkspace(
      const base::Context& ctx, std::string_view workspace_id,
      const std::vector<std::string>& document_ids) = 0;
  virtual base::Result<Document> GetDocument(const base::Context& ctx, const CallerInfo& caller,
                                             std::string_view document_id) = 0;
  // A filter of the record store's language over `vq_documents`, newest updated first; a limit
  // of 0 or less means 100.
  virtual base::Result<std::vector<Document>> SearchDocumentsByFilter(const base::Context& ctx,
                                                                      std::string_view filter,
                                                                      int limit) = 0;
};

class DocumentEditor {
 public:
  virtual ~DocumentEditor() = default;
  // An editable document in the workspace, which must belong to `account_id`.
  virtual base::Result<Document> CreateDocument(const base::Context& ctx,
                                                std::string_view workspace_id,
                                                std::string_view account_id, std::string_view name,
                                                std::string_view path,
                                                std::string_view content) = 0;
  virtual base::Result<Document> GetDocument(const base::Context& ctx, const CallerInfo& caller,
                                             std::string_view document_id) = 0;
  virtual base::Status UpdateDocumentContent(const base::Context& ctx, const CallerInfo& caller,
                                             std::string_view document_id,
                                             std::string_view content) = 0;
  virtual base::Status UpdateDocumentName(const base::Context& ctx, const CallerInfo& caller,
                                          std::string_view document_id, std::string_view name) = 0;
  virtual base::Status UpdateDocumentStatus(const base::Context& ctx, const CallerInfo& caller,
                                            std::string_view document_id,
                                            std::string_view status) = 0;
};

class DocumentFinder {
 public:
  virtual ~DocumentFinder() = default;
  // The account's documents in the request's workspaces whose column or metadata value matches.
  // `request` may be null ("request is required").
  virtual base::Result<DocumentFindResult> FindDocuments(const base::Context& ctx,
                                                         std::string_view account_id,
                                                         const DocumentFindRequest* request) = 0;
};

class DocumentMetadataProvider {
 public:
  virtual ~DocumentMetadataProvider() = default;
  virtual base::Result<int64_t> GetDocumentLineCount(const base::Context& ctx,
                                                     const CallerInfo& caller,
                                                     std::string_view document_id) = 0;
};

class DocumentMetadataReader {
 public:
  virtual ~DocumentMetadataReader() = default;
  virtual base::Result<DocumentMetadataEntry> GetDocumentMetadata(const base::Context& ctx,
                                                                  const CallerInfo& caller,
                                                                  std::string_view document_id,
                                                                  std::string_view key) = 0;
  virtual base::Result<std::vector<DocumentMetadataEntry>> ListDocumentMetadata(
      const base::Context& ctx, const CallerInfo& caller, std::string_view document_id,
      const ListDocumentMetadataOptions& options) = 0;
};

class DocumentMetadataWriter {
 public:
  virtual ~DocumentMetadataWriter() = default;
  virtual base::Status SetDocumentProvenance(const base::Context& ctx, std::string_view document_id,
                                             std::string_view created_by,
                                             std::string_view creator_id) = 0;
  virtual base::Status UpsertDocumentMetadata(const base::Context& ctx,
                                              std::string_view document_id, std::string_view key,
                                              std::string_view value,
                                              std::string_view value_type) = 0;
};

class DocumentMetadataDeleter {
 public:
  virtual ~DocumentMetadataDeleter() = default;
  virtual base::Status DeleteDocumentMetadata(const base::Context& ctx, const CallerInfo& caller,
                                              std::string_view document_id,
                                              std::string_view key) = 0;
};

// The whole service: every view above. Operations shared by several views are declared once
// more here, so that calls through a DocumentService are not ambiguous.
class DocumentService : public DocumentProvider,
                        public DocumentStatusUpdater,
                        public DocumentFetcher,
                        public DocumentEditor,
                        public DocumentFinder,
                        public DocumentMetadataProvider,
                        public DocumentMetadataReader,
                        public DocumentMetadataWriter,
                        public DocumentMetadataDeleter {
 public:
  base::Result<Document> GetDocument(const base::Context& ctx, const CallerInfo& caller,
                                     std::string_view document_id) override = 0;
  base::Status UpdateDocumentStatus(const base::Context& ctx, const CallerInfo& caller,
                                    std::string_view document_id,
                                    std::string_view status) override = 0;
};

// ---- Helpers -------------------------------------------------------------------------------

// The path of an editable document made from its name: lower-cased, blanks to "-", only
// [a-z0-9_-] kept, runs of "-" collapsed and trimmed, "document" when nothing is left, ".md"
// appended ("Quarterly Report 2024.pdf" gives "quarterly-report-2024pdf.md").
std::string PathFromName(std::string_view name);

// Line feeds plus one; an empty text has no lines.
int64_t CountLines(std::string_view text);

}  // namespace tallowfen::document
