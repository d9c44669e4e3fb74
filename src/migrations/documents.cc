// Workspaces, documents, files, chunks, metadata, processing tasks, stage results, the
// full-text tables and the metadata-keys view.
#include <fmt/format.h>

#include "framework/store/store.h"
#include "migrations/internal.h"

namespace tallowfen::migrations::internal {

namespace {

// Builds the database migrations for workspaces and the documents stored in them, from uploaded
// files to chunks, processing records, search tables and a view of metadata keys. The constants
// hold JSON templates, access rules and SQL; AddDocumentMigrations pairs them with an up step and
// a down step and appends the results to the caller's list. Tables are first created from a
// template and then altered by later entries, so the final shape of a table is its template plus
// every later change to it. Entries lean on earlier ones, since relations, rules, triggers and the
// view name collections and columns that must already be there.
constexpr std::string_view kWorkspaceMetadata = R"~({
  "id": "tfc_{{.WorkspaceMetadata}}", "name": "{{.WorkspaceMetadata}}", "type": "base", "system": false,
  "fields": [
    {"id": "key_column", "name": "key", "type": "text", "required": true, "min": 1, "max": 100},
    {"id": "value_column", "name": "value", "type": "text", "required": true, "max": 1000},
    {"id": "value_type_column", "name": "value_type", "type": "select", "required": true,
     "values": ["string", "integer", "boolean", "array", "json", "utc_timestamp"], "maxSelect": 1},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": ["CREATE INDEX `idx_vq_workspace_metadata_key` ON `{{.WorkspaceMetadata}}` (`key`)"],
  "listRule": null, "viewRule": null, "createRule": null, "updateRule": null, "deleteRule": null
})~";

// A collection's id is its name with tfc_ in front, and relations in the other templates point at
// that id, so id and name have to change together. Deleting an account deletes its workspaces,
// while deleting an agent or an LLM provider leaves the workspace in place. The update rule also
// looks at the account in the request body: it must compare equal to null or to the stored
// account, so that an update can't hand a workspace to another account.
constexpr std::string_view kWorkspaces = R"~({
  "id": "tfc_{{.Workspaces}}", "name": "{{.Workspaces}}", "type": "base", "system": false,
  "fields": [
    {"id": "name_column", "name": "name", "type": "text", "required": true, "min": 1, "max": 255},
    {"id": "description_column", "name": "description", "type": "text", "max": 1000},
    {"id": "account_column", "name": "account", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "recommended_agents_column", "name": "recommended_agents", "type": "relation",
     "collectionId": "tfc_{{.Agents}}", "cascadeDelete": false},
    {"id": "only_recommended_agents_column", "name": "only_recommended_agents", "type": "bool"},
    {"id": "llm_provider_column", "name": "llm_provider", "type": "relation",
     "collectionId": "tfc_{{.LLMProviders}}", "cascadeDelete": false, "maxSelect": 1},
    {"id": "contains_private_data_column", "name": "contains_private_data", "type": "bool"},
    {"id": "pinned_column", "name": "pinned", "type": "bool"},
    {"id": "pin_order_column", "name": "pin_order", "type": "number", "min": 0, "onlyInt": true},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [],
  "listRule": "@request.auth.id != '' && @request.auth.account = account",
  "viewRule": "@request.auth.id != '' && @request.auth.account = account",
  "createRule": "@request.auth.id != '' && @request.auth.account = account",
  "updateRule": "@request.auth.id != '' && @request.auth.account = account && (@request.body.account = null || @request.body.account = account)",
  "deleteRule": "@request.auth.id != '' && @request.auth.account = account"
})~";

// The unique index on checksum and workspace means the same bytes can be stored once per
// workspace, yet again in a second workspace. The checksum must be exactly 64 lowercase hex digits
// (64 × 4 = 256 bits); uppercase hex fails the pattern. file_data is capped at 52428800 bytes,
// which is 50 × 1024 × 1024. The row goes with its workspace through the cascade; the account
// relation doesn't cascade.
constexpr std::string_view kDocumentFiles = R"~({
  "id": "tfc_{{.DocumentFiles}}", "name": "{{.DocumentFiles}}", "type": "base", "system": false,
  "fields": [
    {"id": "workspace_id_column", "name": "workspace_id", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Workspaces}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "account_column", "name": "account", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": false, "maxSelect": 1},
    {"id": "file_data_column", "name": "file_data", "type": "file", "maxSelect": 1,
     "maxSize": 52428800, "mimeTypes": [], "protected": true, "thumbs": []},
    {"id": "original_filename_column", "name": "original_filename", "type": "text", "required": true, "min": 1, "max": 2048},
    {"id": "binary_checksum_column", "name": "binary_checksum", "type": "text", "required": true,
     "min": 64, "max": 64, "pattern": "^[a-f0-9]{64}$"},
    {"id": "size_column", "name": "size", "type": "number", "min": 0},
    {"id": "mimetype_column", "name": "mimetype", "type": "text", "max": 255},
    {"id": "file_created_column", "name": "file_created", "type": "date"},
    {"id": "file_updated_column", "name": "file_updated", "type": "date"},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [
    "CREATE INDEX `idx_document_files_workspace_id` ON `{{.DocumentFiles}}` (`workspace_id`)",
    "CREATE INDEX `idx_document_files_binary_checksum` ON `{{.DocumentFiles}}` (`binary_checksum`)",
    "CREATE UNIQUE INDEX `idx_document_files_binary_workspace_unique` ON `{{.DocumentFiles}}` (`binary_checksum`, `workspace_id`)"
  ],
  "listRule": "@request.auth.id != '' && @request.auth.account = account",
  "viewRule": "@request.auth.id != '' && @request.auth.account = account",
  "createRule": "@request.auth.id != '' && @request.auth.account = account",
  "updateRule": "@request.auth.id != '' && @request.auth.account = account && (@request.body.account = null || @request.body.account = account)",
  "deleteRule": "@request.auth.id != '' && @request.auth.account = account"
})~";

// A document may exist without a stored file: document_file_id isn't required, and deleting the
// file row doesn't cascade to the document. Deleting the workspace or the account does.
// text_content allows up to 209715200 (200 × 1024 × 1024), and it is the column that the full-text
// table added later indexes, so renaming it would break those triggers. Names and paths aren't
// unique here; the index on name only speeds up lookups.
constexpr std::string_view kDocuments = R"~({
  "id": "tfc_{{.Documents}}", "name": "{{.Documents}}", "type": "base", "system": false,
  "fields": [
    {"id": "workspace_id_column", "name": "workspace_id", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Workspaces}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "name_column", "name": "name", "type": "text", "required": true, "min": 1, "max": 2048},
    {"id": "title_column", "name": "title", "type": "text", "max": 2048},
    {"id": "path_column", "name": "path", "type": "text", "required": true, "min": 1, "max": 2048},
    {"id": "text_content_column", "name": "text_content", "type": "text", "max": 209715200},
    {"id": "document_file_id_column", "name": "document_file_id", "type": "relation",
     "collectionId": "tfc_{{.DocumentFiles}}", "cascadeDelete": false, "maxSelect": 1},
    {"id": "status_column", "name": "status", "type": "select", "required": true,
     "values": ["pending", "processing", "processed", "failed"], "maxSelect": 1},
    {"id": "last_processed_column", "name": "last_processed", "type": "date"},
    {"id": "account_column", "name": "account", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [
    "CREATE INDEX `idx_documents_workspace_id` ON `{{.Documents}}` (`workspace_id`)",
    "CREATE INDEX `idx_documents_document_file_id` ON `{{.Documents}}` (`document_file_id`)",
    "CREATE INDEX `idx_documents_name` ON `{{.Documents}}` (`name`)"
  ],
  "listRule": "@request.auth.id != '' && @request.auth.account = account",
  "viewRule": "@request.auth.id != '' && @request.auth.account = account",
  "createRule": "@request.auth.id != '' && @request.auth.account = account",
  "updateRule": "@request.auth.id != '' && @request.auth.account = account && (@request.body.account = null || @request.body.account = account)",
  "deleteRule": "@request.auth.id != '' && @request.auth.account = account"
})~";

// Neither error field is required, so documents that exist when the fields are added stay valid
// without a value. The down step removes the fields by the ids given here.
constexpr std::string_view kProcessingErrorField = R"~({
  "id": "processing_error_column", "name": "processing_error", "type": "text", "max": 10000
})~";
constexpr std::string_view kProcessingErrorKindField = R"~({
  "id": "processing_error_kind_column", "name": "processing_error_kind", "type": "text", "max": 50
})~";

// The target collection is written out as tfc_vq_workspaces because this text goes straight to
// InsertFieldJson, without the {{.Workspaces}} placeholder that the collection templates use. The
// cascade removes a workspace's metadata along with the workspace.
constexpr std::string_view kWorkspaceIdField = R"~({
  "id": "workspace_id_column", "name": "workspace_id", "type": "relation", "required": true,
  "collectionId": "tfc_vq_workspaces", "cascadeDelete": true, "maxSelect": 1
})~";
// Workspace metadata has no account column, so the rule follows the workspace_id relation to the
// workspace and compares that row's account with the caller's.
constexpr const char* kWorkspaceMetadataRule =
    "@request.auth.id != '' && @request.auth.account = workspace_id.account";
// The extra clause ties a row to its workspace. An update that sends only a new value passes
// because workspace_id isn't set in the body; one that sends workspace_id passes only if it equals
// the stored id.
constexpr const char* kWorkspaceMetadataUpdateRule =
    "@request.auth.id != '' && @request.auth.account = workspace_id.account && "
    "(@request.body.workspace_id:isset = false || @request.body.workspace_id = workspace_id)";

// The rules that migration 44 replaces (they also admit a record whose document belongs to
// another account); kept for its down.
constexpr const char* kDocumentMetadataOldRule =
    "@request.auth.id != '' && @collection.vq_documents.id ?= document_id && @request.auth.account "
    "= @collection.vq_documents.account";
// This text matches the updateRule in the kDocumentMetadata template word for word, as the plain
// old rule matches the other four, so going down restores what the template first set up.
constexpr const char* kDocumentMetadataOldUpdateRule =
    "@request.auth.id != '' && @collection.vq_documents.id ?= document_id && @request.auth.account "
    "= @collection.vq_documents.account && (@request.body.document_id:isset = false || "
    "@request.body.document_id = document_id)";
// The account is reached through the record's own document_id relation, so the one compared is
// that of the very document the row belongs to, not of some row found by searching the documents
// collection.
constexpr const char* kDocumentMetadataRule =
    "@request.auth.id != '' && @request.auth.account = document_id.account";
// As with workspace metadata, the body may leave document_id out or repeat the stored value, but
// may not point the row at another document.
constexpr const char* kDocumentMetadataUpdateRule =
    "@request.auth.id != '' && @request.auth.account = document_id.account && "
    "(@request.body.document_id:isset = false || @request.body.document_id = document_id)";

// A key occurs at most once per document, which the unique index on document_id and key enforces;
// the same key on two documents is fine. Values may reach 5242880 (5 × 1024 × 1024), against 1000
// for workspace metadata, while keys share the limit of 100. The rules in this template hold only
// until a later migration replaces them, so a change to access belongs in kDocumentMetadataRule
// and its update variant.
constexpr std::string_view kDocumentMetadata = R"~({
  "id": "tfc_{{.DocumentMetadata}}", "name": "{{.DocumentMetadata}}", "type": "base", "system": false,
  "fields": [
    {"id": "document_id_column", "name": "document_id", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Documents}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "key_column", "name": "key", "type": "text", "required": true, "min": 1, "max": 100},
    {"id": "value_column", "name": "value", "type": "text", "required": true, "max": 5242880},
    {"id": "value_type_column", "name": "value_type", "type": "select", "required": true,
     "values": ["string", "integer", "boolean", "array", "json", "utc_timestamp"], "maxSelect": 1},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [
    "CREATE INDEX `idx_vq_document_metadata_key` ON `{{.DocumentMetadata}}` (`key`)",
    "CREATE INDEX `idx_vq_document_metadata_document_id` ON `{{.DocumentMetadata}}` (`document_id`)",
    "CREATE UNIQUE INDEX `uidx_vq_document_metadata_document_id_key` ON `{{.DocumentMetadata}}` (`document_id`, `key`)"
  ],
  "listRule": "@request.auth.id != '' && @collection.vq_documents.id ?= document_id && @request.auth.account = @collection.vq_documents.account",
  "viewRule": "@request.auth.id != '' && @collection.vq_documents.id ?= document_id && @request.auth.account = @collection.vq_documents.account",
  "createRule": "@request.auth.id != '' && @collection.vq_documents.id ?= document_id && @request.auth.account = @collection.vq_documents.account",
  "updateRule": "@request.auth.id != '' && @collection.vq_documents.id ?= document_id && @request.auth.account = @collection.vq_documents.account && (@request.body.document_id:isset = false || @request.body.document_id = document_id)",
  "deleteRule": "@request.auth.id != '' && @collection.vq_documents.id ?= document_id && @request.auth.account = @collection.vq_documents.account"
})~";

// Chunk rows are written by the pipeline with SQL; clients only read them.
constexpr std::string_view kChunks = R"~({
  "id": "tfc_{{.Chunks}}", "name": "{{.Chunks}}", "type": "base", "system": false,
  "fields": [
    {"id": "workspace_column", "name": "workspace", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Workspaces}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "document_column", "name": "document", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Documents}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "chunk_index_column", "name": "chunk_index", "type": "number", "required": true, "min": 0},
    {"id": "text_content_column", "name": "text_content", "type": "text", "required": true, "max": 5242880},
    {"id": "headings_column", "name": "headings", "type": "text", "max": 2048},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [
    "CREATE INDEX `idx_chunks_document` ON `{{.Chunks}}` (`document`)",
    "CREATE INDEX `idx_chunks_workspace` ON `{{.Chunks}}` (`workspace`)",
    "CREATE UNIQUE INDEX `idx_chunks_document_chunk_unique` ON `{{.Chunks}}` (`document`, `chunk_index`)"
  ],
  "listRule": "@request.auth.id != '' && @request.auth.account = workspace.account",
  "viewRule": "@request.auth.id != '' && @request.auth.account = workspace.account",
  "createRule": null,
  "updateRule": null,
  "deleteRule": null
})~";

// Each image row carries its own account beside document_id, which lets the rules compare accounts
// without following the relation. Only the document relation cascades, so images disappear with
// their document. There is no checksum and no unique index, so one document may hold the same
// image, or the same filename, several times.
constexpr std::string_view kDocumentImages = R"~({
  "id": "tfc_{{.DocumentImages}}", "name": "{{.DocumentImages}}", "type": "base", "system": false,
  "fields": [
    {"id": "document_id_column", "name": "document_id", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Documents}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "account_column", "name": "account", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": false, "maxSelect": 1},
    {"id": "image_data_column", "name": "image_data", "type": "file", "maxSelect": 1,
     "maxSize": 52428800, "mimeTypes": [], "protected": false, "thumbs": []},
    {"id": "original_filename_column", "name": "original_filename", "type": "text", "required": true, "min": 1, "max": 2048},
    {"id": "mimetype_column", "name": "mimetype", "type": "text", "max": 255},
    {"id": "size_column", "name": "size", "type": "number", "min": 0},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [
    "CREATE INDEX `idx_document_images_document_id` ON `{{.DocumentImages}}` (`document_id`)"
  ],
  "listRule": "@request.auth.id != '' && @request.auth.account = account",
  "viewRule": "@request.auth.id != '' && @request.auth.account = account",
  "createRule": "@request.auth.id != '' && @request.auth.account = account",
  "updateRule": "@request.auth.id != '' && @request.auth.account = account && (@request.body.account = null || @request.body.account = account)",
  "deleteRule": "@request.auth.id != '' && @request.auth.account = account"
})~";

// Processing tasks are written by the pipeline only; clients read them.
constexpr std::string_view kProcessingTasks = R"~({
  "id": "tfc_{{.DocumentProcessingTasks}}", "name": "{{.DocumentProcessingTasks}}", "type": "base", "system": false,
  "fields": [
    {"id": "document_id_column", "name": "document_id", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Documents}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "stage_column", "name": "stage", "type": "text", "required": true},
    {"id": "global_state_column", "name": "global_state", "type": "select", "required": true,
     "values": ["pending", "running", "completed", "failed", "cancelled"], "maxSelect": 1},
    {"id": "account_id_column", "name": "account_id", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true},
    {"id": "content_extraction_state_column", "name": "content_extraction_state", "type": "select",
     "values": ["pending", "running", "completed", "failed", "cancelled"], "maxSelect": 1},
    {"id": "content_extraction_duration_column", "name": "content_extraction_duration", "type": "number"},
    {"id": "preprocessing_state_column", "name": "preprocessing_state", "type": "select",
     "values": ["pending", "running", "completed", "failed", "cancelled"], "maxSelect": 1},
    {"id": "preprocessing_duration_column", "name": "preprocessing_duration", "type": "number"},
    {"id": "chunking_state_column", "name": "chunking_state", "type": "select",
     "values": ["pending", "running", "completed", "failed", "cancelled"], "maxSelect": 1},
    {"id": "chunking_duration_column", "name": "chunking_duration", "type": "number"},
    {"id": "metadata_enrichment_state_column", "name": "metadata_enrichment_state", "type": "select",
     "values": ["pending", "running", "completed", "failed", "cancelled"], "maxSelect": 1},
    {"id": "metadata_enrichment_duration_column", "name": "metadata_enrichment_duration", "type": "number"},
    {"id": "embedding_generation_state_column", "name": "embedding_generation_state", "type": "select",
     "values": ["pending", "running", "completed", "failed", "cancelled"], "maxSelect": 1},
    {"id": "embedding_generation_duration_column", "name": "embedding_generation_duration", "type": "number"},
    {"id": "vector_storage_state_column", "name": "vector_storage_state", "type": "select",
     "values": ["pending", "running", "completed", "failed", "cancelled"], "maxSelect": 1},
    {"id": "vector_storage_duration_column", "name": "vector_storage_duration", "type": "number"},
    {"id": "indexing_state_column", "name": "indexing_state", "type": "select",
     "values": ["pending", "running", "completed", "failed", "cancelled"], "maxSelect": 1},
    {"id": "indexing_duration_column", "name": "indexing_duration", "type": "number"},
    {"id": "quality_validation_state_column", "name": "quality_validation_state", "type": "select",
     "values": ["pending", "running", "completed", "failed", "cancelled"], "maxSelect": 1},
    {"id": "quality_validation_duration_column", "name": "quality_validation_duration", "type": "number"}
  ],
  "indexes": [
    "CREATE INDEX `idx_document_processing_tasks_document_id` ON `{{.DocumentProcessingTasks}}` (`document_id`)",
    "CREATE INDEX `idx_document_processing_tasks_account` ON `{{.DocumentProcessingTasks}}` (`account_id`)",
    "CREATE INDEX `idx_document_processing_tasks_global_state` ON `{{.DocumentProcessingTasks}}` (`global_state`)",
    "CREATE INDEX `idx_document_processing_tasks_stage` ON `{{.DocumentProcessingTasks}}` (`stage`)",
    "CREATE INDEX `idx_document_processing_tasks_content_extraction_state` ON `{{.DocumentProcessingTasks}}` (`content_extraction_state`)",
    "CREATE INDEX `idx_document_processing_tasks_preprocessing_state` ON `{{.DocumentProcessingTasks}}` (`preprocessing_state`)",
    "CREATE INDEX `idx_document_processing_tasks_chunking_state` ON `{{.DocumentProcessingTasks}}` (`chunking_state`)",
    "CREATE INDEX `idx_document_processing_tasks_metadata_enrichment_state` ON `{{.DocumentProcessingTasks}}` (`metadata_enrichment_state`)",
    "CREATE INDEX `idx_document_processing_tasks_embedding_generation_state` ON `{{.DocumentProcessingTasks}}` (`embedding_generation_state`)",
    "CREATE INDEX `idx_document_processing_tasks_vector_storage_state` ON `{{.DocumentProcessingTasks}}` (`vector_storage_state`)",
    "CREATE INDEX `idx_document_processing_tasks_indexing_state` ON `{{.DocumentProcessingTasks}}` (`indexing_state`)",
    "CREATE INDEX `idx_document_processing_tasks_quality_validation_state` ON `{{.DocumentProcessingTasks}}` (`quality_validation_state`)"
  ],
  "listRule": "@request.auth.id != '' && @request.auth.account = account_id",
  "viewRule": "@request.auth.id != '' && @request.auth.account = account_id",
  "createRule": null,
  "updateRule": null,
  "deleteRule": null
})~";

// task_id is plain text of exactly 15 lowercase letters or digits, not a relation, so the schema
// neither checks that the task exists nor deletes results when a task goes away. The index on
// task_id and stage isn't unique, so several results for the same stage of one task can coexist
// and a reader has to choose among them. All five rules are null, which keeps clients out
// altogether.
constexpr std::string_view kStageResults = R"~({
  "id": "tfc_{{.StageResults}}", "name": "{{.StageResults}}", "type": "base", "system": false,
  "fields": [
    {"id": "task_id_column", "name": "task_id", "type": "text", "required": true,
     "min": 15, "max": 15, "pattern": "^[a-z0-9]+$"},
    {"id": "stage_column", "name": "stage", "type": "text", "required": true, "min": 1, "max": 50},
    {"id": "result_file_column", "name": "result_file", "type": "file", "required": true},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [
    "CREATE INDEX `idx_stage_results_task_id` ON `{{.StageResults}}` (`task_id`)",
    "CREATE INDEX `idx_stage_results_stage` ON `{{.StageResults}}` (`stage`)",
    "CREATE INDEX `idx_stage_results_task_id_stage` ON `{{.StageResults}}` (`task_id`, `stage`)",
    "CREATE INDEX `idx_stage_results_created` ON `{{.StageResults}}` (`created`)"
  ],
  "listRule": null, "viewRule": null, "createRule": null, "updateRule": null, "deleteRule": null
})~";

// A workspace points at another row of the same collection. The field isn't required, so a
// workspace with no parent is a top-level one, and rows from before the change stay valid. Because
// of the cascade, deleting a parent deletes its children, their children and so on down the tree.
constexpr std::string_view kParentField = R"~({
  "id": "parent_column", "name": "parent", "type": "relation",
  "collectionId": "tfc_vq_workspaces", "cascadeDelete": true, "maxSelect": 1
})~";
// The path may be empty and isn't required, so workspaces that existed before the column was added
// remain valid without one.
constexpr std::string_view kPathField = R"~({
  "id": "path_column", "name": "path", "type": "text", "min": 0, "max": 10000
})~";
// The up and down steps both loop over this array, and the down step passes the same full
// statement to RemoveIndex, so an edit here changes what both of them do. The index ending in pin
// starts with account and parent and then adds pinned and pin_order, so the children of one parent
// can be read in pin order straight from the index.
constexpr const char* kWorkspaceTreeIndexes[] = {
    "CREATE INDEX `idx_workspaces_parent` ON `vq_workspaces` (`parent`)",
    "CREATE INDEX `idx_workspaces_account_parent` ON `vq_workspaces` (`account`, `parent`)",
    "CREATE INDEX `idx_workspaces_account_parent_pin` ON `vq_workspaces` (`account`, `parent`, "
    "`pinned`, `pin_order`)",
    "CREATE INDEX `idx_workspaces_path` ON `vq_workspaces` (`path`)",
};

// This name is contained in the next one: put a u before it and _key after it and you have the
// name of the unique index. Any search for it by substring therefore finds the unique index as
// well, which the migration that uses both names has to allow for.
constexpr const char* kIdxMetadataWorkspace = "idx_vq_workspace_metadata_workspace_id";
constexpr const char* kUidxMetadataWorkspaceKey = "uidx_vq_workspace_metadata_workspace_id_key";

// One index to add to a table that already exists: the collection, the name of the index and the
// column it covers.
struct AccountIndexSpec {
  const char* collection;
  const char* index_name;
  const char* column;
};
// The up step and the down step read the same rows, so each index is removed under the name it was
// created with. To cover another collection in a new migration, use a separate table; a row added
// here would not reach databases that have already run this one.
constexpr AccountIndexSpec kAccountIndexes[] = {
    {"vq_document_files", "idx_document_files_account", "account"},
    {"vq_document_images", "idx_document_images_account", "account"},
    {"mcp_servers", "idx_mcp_servers_account", "account"},
};

// One row per account, workspace, key, value type and scope. The id joins the account, the
// workspace, the key's bytes in hex, the value type and the scope, so that keys that differ only
// in case or punctuation keep their own rows and ids.
constexpr std::string_view kMetadataKeysQuery = R"~(SELECT
    id,
    scope,
    account,
    workspace_id,
    key,
    value_type,
    updated
FROM (
    SELECT
        d.account || d.workspace_id || LOWER(HEX(dm.key)) || '_' || dm.value_type || '_document' as id,
        'document' as scope,
        d.account as account,
        d.workspace_id as workspace_id,
        dm.key as key,
        dm.value_type as value_type,
        MAX(dm.updated) as updated
    FROM {{.DocumentMetadata}} dm
    INNER JOIN {{.Documents}} d ON dm.document_id = d.id
    GROUP BY d.account, d.workspace_id, dm.key, dm.value_type
    UNION ALL
    SELECT
        w.account || w.id || LOWER(HEX(wm.key)) || '_' || wm.value_type || '_workspace' as id,
        'workspace' as scope,
        w.account as account,
        w.id as workspace_id,
        wm.key as key,
        wm.value_type as value_type,
        MAX(wm.updated) as updated
    FROM {{.WorkspaceMetadata}} wm
    INNER JOIN {{.Workspaces}} w ON wm.workspace_id = w.id
    GROUP BY w.account, w.id, wm.key, wm.value_type
))~";

// The declared fields have to line up with the columns that the view's query selects: id, scope,
// account, workspace_id, key, value_type and updated. The account column is there for the rules
// too, since list and view compare it with the caller's account. Create, update and delete rules
// are null because the rows are computed from the metadata tables and can't be written here.
constexpr std::string_view kMetadataKeys = R"~({
  "id": "tfc_vq_metadata_keys", "name": "vq_metadata_keys", "type": "view", "system": false,
  "fields": [
    {"id": "id_column", "name": "id", "type": "text", "primaryKey": true, "required": true, "system": true},
    {"id": "scope_column", "name": "scope", "type": "text", "max": 20},
    {"id": "account_column", "name": "account", "type": "relation",
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": false, "maxSelect": 1},
    {"id": "workspace_id_column", "name": "workspace_id", "type": "relation",
     "collectionId": "tfc_{{.Workspaces}}", "cascadeDelete": false, "maxSelect": 1},
    {"id": "key_column", "name": "key", "type": "text", "max": 100},
    {"id": "value_type_column", "name": "value_type", "type": "select",
     "values": ["string", "integer", "boolean", "array", "json", "utc_timestamp"], "maxSelect": 1},
    {"id": "updated_column", "name": "updated", "type": "date"}
  ],
  "indexes": [],
  "listRule": "@request.auth.id != '' && @request.auth.account = account",
  "viewRule": "@request.auth.id != '' && @request.auth.account = account",
  "createRule": null,
  "updateRule": null,
  "deleteRule": null,
  "viewQuery": "{{.ViewQuery}}"
})~";

// The order matters: SetAllRules fills in every rule, the update rule included, and the second
// line then puts the stricter update rule in its place. Swapped, the general rule would overwrite
// it and updates could move a row to another owner.
void SetRules(Collection& c, const char* rule, const char* update_rule) {
  c.SetAllRules(rule);
  c.update_rule = update_rule;
}

}  // namespace

// Appends to the list and leaves what is already in it alone. Each entry has a name, an up step
// and a down step, and a step reports failure through the status it returns. The names identify
// migrations, so one that has been applied should keep its name, and a schema change should come
// as a new entry rather than as an edit to an old one.
void AddDocumentMigrations(std::vector<Migration>& out) {
  // Workspace metadata is created before workspaces, so its template has no link to them; the
  // relation is added once both collections are there.
  out.push_back(Creates("1746341031_created_workspace_metadata", "vq_workspace_metadata",
                        "collection", kWorkspaceMetadata));
  out.push_back(
      Creates("1746341033_created_workspaces", "vq_workspaces", "collection", kWorkspaces));
  // Files come before documents because a document's document_file_id relation refers to the files
  // collection.
  out.push_back(Creates("1746341034_created_document_files", "vq_document_files", "collection",
                        kDocumentFiles));
  out.push_back(Creates("1746341035_created_documents", "vq_documents", "collection", kDocuments));

  // Connects workspace metadata to its workspace and opens it to clients. Until this step runs its
  // rules are null, as there is no column through which an owner could be found.
  out.push_back({"1746341036_updated_workspace_metadata",
                 [](Store& tx) {
                   return Update(tx, "vq_workspace_metadata", [](Collection& c) -> base::Status {
                     // The field goes in before the rules because they read workspace_id.account.
                     // If the insert fails, the status is returned at once and the rules stay
                     // closed.
                     if (auto st = c.InsertFieldJson(kWorkspaceIdField, 4); !st) return st;
                     SetRules(c, kWorkspaceMetadataRule, kWorkspaceMetadataUpdateRule);
                     return base::Ok();
                   });
                 },
                 [](Store& tx) {
                   return Update(tx, "vq_workspace_metadata", [](Collection& c) {
                     c.RemoveField("workspace_id_column");
                     // Without workspace_id the owner rules would refer to a column that is gone,
                     // so all rules return to null, the state the template left them in.
                     c.SetAllRules(std::nullopt);
                     return base::Ok();
                   });
                 }});

  out.push_back(Creates("1746341037_created_document_metadata", "vq_document_metadata",
                        "collection", kDocumentMetadata));

  out.push_back({"1746341038_created_chunks",
                 [](Store& tx) { return CreateFromTemplate(tx, "collection", kChunks); },
                 [](Store& tx) -> base::Status {
                   // Going down tolerates a collection that is already gone: it reports success
                   // instead of trying to delete something that isn't there.
                   if (!tx.FindCollection("vq_chunks")) return base::Ok();
                   return DeleteCollection(tx, "vq_chunks");
                 }});

  // Sets up full-text search over chunks as an FTS5 external-content table: it stores only the
  // search index and reads the text from vq_chunks, matching rows by rowid. SQLite doesn't keep
  // such an index in step by itself, so the three triggers do that for each insert, update and
  // delete.
  out.push_back(
      {"1746341039_add_chunks_fts5",
       [](Store& tx) {
         // The 'delete' command needs the old text, because the index keeps no copy and must be
         // told which terms to take out; different text would leave the index inconsistent. An
         // update is thus a removal followed by an insert: if row 7 changes from "red fox" to
         // "blue fox", red and fox are removed for row 7, then blue and fox are added. The final
         // 'rebuild' indexes chunks stored before the triggers existed, which would otherwise
         // never turn up in a search.
         return ExecAll(
             tx,
             {"CREATE VIRTUAL TABLE vq_chunks_fts USING fts5(text_content, content='vq_chunks', "
              "content_rowid='rowid')",
              "CREATE TRIGGER vq_chunks_fts_insert AFTER INSERT ON vq_chunks BEGIN\n"
              "  INSERT INTO vq_chunks_fts(rowid, text_content) VALUES (new.rowid, "
              "new.text_content);\nEND",
              "CREATE TRIGGER vq_chunks_fts_update AFTER UPDATE ON vq_chunks BEGIN\n"
              "  INSERT INTO vq_chunks_fts(vq_chunks_fts, rowid, text_content) VALUES ('delete', "
              "old.rowid, old.text_content);\n"
              "  INSERT INTO vq_chunks_fts(rowid, text_content) VALUES (new.rowid, "
              "new.text_content);\nEND",
              "CREATE TRIGGER vq_chunks_fts_delete AFTER DELETE ON vq_chunks BEGIN\n"
              "  INSERT INTO vq_chunks_fts(vq_chunks_fts, rowid, text_content) VALUES ('delete', "
              "old.rowid, old.text_content);\nEND",
              "INSERT INTO vq_chunks_fts(vq_chunks_fts) VALUES ('rebuild')"});
       },
       [](Store& tx) {
         // Triggers go first and the table last: a trigger left behind without its table would
         // make every write to vq_chunks that fires it fail. IF EXISTS lets the step pass when
         // some of these are already gone. The chunks themselves aren't touched.
         return ExecAll(tx, {"DROP TRIGGER IF EXISTS vq_chunks_fts_insert",
                             "DROP TRIGGER IF EXISTS vq_chunks_fts_update",
                             "DROP TRIGGER IF EXISTS vq_chunks_fts_delete",
                             "DROP TABLE IF EXISTS vq_chunks_fts"});
       }});

  out.push_back({"1746341041_add_workspace_parent",
                 [](Store& tx) {
                   return Update(tx, "vq_workspaces", [](Collection& c) -> base::Status {
                     // Parent is inserted at position 4 and path at 5, so path lands directly
                     // after parent. Inserting them the other way round with these numbers would
                     // change the column order.
                     if (auto st = c.InsertFieldJson(kParentField, 4); !st) return st;
                     if (auto st = c.InsertFieldJson(kPathField, 5); !st) return st;
                     // The indexes name parent and path, so they are added only after both fields
                     // went in without an error.
                     for (const char* idx : kWorkspaceTreeIndexes) c.indexes.push_back(idx);
                     return base::Ok();
                   });
                 },
                 [](Store& tx) {
                   // The indexes leave together with the two columns they cover; keeping one would
                   // leave the collection with an index on a column it no longer has.
                   return Update(tx, "vq_workspaces", [](Collection& c) {
                     c.RemoveField("parent_column");
                     c.RemoveField("path_column");
                     for (const char* idx : kWorkspaceTreeIndexes) c.RemoveIndex(idx);
                     return base::Ok();
                   });
                 }});

  out.push_back(Creates("1746341042_created_document_images", "vq_document_images", "collection",
                        kDocumentImages));

  out.push_back(
      {"1746341100_add_fts5_support",
       [](Store& tx) {
         // Same scheme as for chunks, but over the whole text of a document, so the two searches
         // are independent and each has its own triggers. The update trigger names no columns, so
         // it runs on any change to a document row, a new status included, and indexes the text
         // again. As before, 'rebuild' has to come last to pick up the documents already stored.
         return ExecAll(
             tx, {"CREATE VIRTUAL TABLE vq_documents_fts USING fts5(text_content, "
                  "content='vq_documents', content_rowid='rowid')",
                  "CREATE TRIGGER vq_documents_fts_insert AFTER INSERT ON vq_documents BEGIN\n"
                  "  INSERT INTO vq_documents_fts(rowid, text_content) VALUES (new.rowid, "
                  "new.text_content);\nEND",
                  "CREATE TRIGGER vq_documents_fts_update AFTER UPDATE ON vq_documents BEGIN\n"
                  "  INSERT INTO vq_documents_fts(vq_documents_fts, rowid, text_content) VALUES "
                  "('delete', old.rowid, old.text_content);\n"
                  "  INSERT INTO vq_documents_fts(rowid, text_content) VALUES (new.rowid, "
                  "new.text_content);\nEND",
                  "CREATE TRIGGER vq_documents_fts_delete AFTER DELETE ON vq_documents BEGIN\n"
                  "  INSERT INTO vq_documents_fts(vq_documents_fts, rowid, text_content) VALUES "
                  "('delete', old.rowid, old.text_content);\nEND",
                  "INSERT INTO vq_documents_fts(vq_documents_fts) VALUES ('rebuild')"});
       },
       [](Store& tx) {
         // As with chunks, the triggers must be gone before the table they write to, or later
         // writes to vq_documents would fail.
         return ExecAll(tx, {"DROP TRIGGER IF EXISTS vq_documents_fts_insert",
                             "DROP TRIGGER IF EXISTS vq_documents_fts_update",
                             "DROP TRIGGER IF EXISTS vq_documents_fts_delete",
                             "DROP TABLE IF EXISTS vq_documents_fts"});
       }});

  // A task row has one required global_state and, for each of eight stages, an optional state and
  // duration. The states share the same five values as global_state. A new stage therefore needs
  // two more columns, and an index on its state if it is to be searched like the others.
  out.push_back(Creates("1746341101_created_document_processing_tasks",
                        "vq_document_processing_tasks", "collection", kProcessingTasks));
  out.push_back(
      Creates("1746341102_created_stage_results", "vq_stage_results", "collection", kStageResults));

  // These indexes put account first and name second, so a lookup within one account can also match
  // or sort by name from the index alone.
  out.push_back({"1746341206_updated_mention_search_indexes",
                 [](Store& tx) {
                   // They are made with plain SQL rather than through the collections' index
                   // lists, so the collection definitions don't mention them. IF NOT EXISTS makes
                   // the step harmless where an index of that name is already present.
                   return ExecAll(tx, {"CREATE INDEX IF NOT EXISTS idx_documents_account_name ON "
                                       "vq_documents (account, name)",
                                       "CREATE INDEX IF NOT EXISTS idx_workspaces_account_name ON "
                                       "vq_workspaces (account, name)"});
                 },
                 [](Store& tx) {
                   return ExecAll(tx, {"DROP INDEX IF EXISTS idx_documents_account_name",
                                       "DROP INDEX IF EXISTS idx_workspaces_account_name"});
                 }});

  // Gives workspace metadata the two indexes it lacked, and with the unique one the rule that
  // document metadata has had from the start: a key occurs once per owner.
  out.push_back({"1770200000_workspace_metadata_indexes",
                 [](Store& tx) {
                   return Update(tx, "vq_workspace_metadata", [](Collection& c) {
                     // Substring tests: an existing unique index also counts as the plain one.
                     bool has_plain = c.HasIndexContaining(kIdxMetadataWorkspace);
                     // Both checks are made before anything is added. Were the unique index added
                     // before the check for the plain one, the plain name would match inside it
                     // and the plain index would be skipped. The reverse can't happen, as the
                     // unique name is longer than the plain one.
                     bool has_unique = c.HasIndexContaining(kUidxMetadataWorkspaceKey);
                     // With neither index present, both are added. With only the plain one, the
                     // unique one is added. With only the unique one, nothing is added, and
                     // lookups by workspace_id can still use it because workspace_id is its first
                     // column.
                     if (!has_plain) {
                       c.indexes.push_back(
                           fmt::format("CREATE INDEX `{}` ON `vq_workspace_metadata` "
                                       "(`workspace_id`)",
                                       kIdxMetadataWorkspace));
                     }
                     // Building a unique index fails if the table already holds duplicates, so no
                     // workspace may have two rows with the same key when this runs.
                     if (!has_unique) {
                       c.indexes.push_back(
                           fmt::format("CREATE UNIQUE INDEX `{}` ON `vq_workspace_metadata` "
                                       "(`workspace_id`, `key`)",
                                       kUidxMetadataWorkspaceKey));
                     }
                     return base::Ok();
                   });
                 },
                 [](Store& tx) {
                   return Update(tx, "vq_workspace_metadata", [](Collection& c) {
                     // Because of the shared substring this call takes out the unique index as
                     // well, and the next one then finds nothing left to remove. The second call
                     // matters as soon as the names stop overlapping.
                     c.RemoveIndexesContaining(kIdxMetadataWorkspace);
                     c.RemoveIndexesContaining(kUidxMetadataWorkspaceKey);
                     return base::Ok();
                   });
                 }});

  out.push_back({"1770300000_fix_document_metadata_access_rules",
                 [](Store& tx) {
                   return Update(tx, "vq_document_metadata", [](Collection& c) {
                     // Only the rules change; fields, indexes and rows stay as they are. The new
                     // rules reach the account through document_id, which is a required relation,
                     // so each row has a document to check against.
                     SetRules(c, kDocumentMetadataRule, kDocumentMetadataUpdateRule);
                     return base::Ok();
                   });
                 },
                 [](Store& tx) {
                   return Update(tx, "vq_document_metadata", [](Collection& c) {
                     // Going down brings back the earlier, wider rules, so access changes as soon
                     // as this step has run.
                     SetRules(c, kDocumentMetadataOldRule, kDocumentMetadataOldUpdateRule);
                     return base::Ok();
                   });
                 }});

  out.push_back(
      {"1770510000_add_missing_account_indexes",
       [](Store& tx) -> base::Status {
         // Stops at the first index that can't be ensured and returns its status; the entries
         // after it aren't tried. The entries don't depend on one another, so their order in the
         // table is free.
         for (const auto& s : kAccountIndexes) {
           if (auto st = EnsureAccountIndex(tx, s.collection, s.index_name, s.column); !st) {
             return st;
           }
         }
         return base::Ok();
       },
       [](Store& tx) -> base::Status {
         // Walks the table in the same direction as the up step, which is fine because no index
         // depends on another. Here too the first failure ends the loop and is passed on.
         for (const auto& s : kAccountIndexes) {
           if (auto st = RemoveAccountIndex(tx, s.collection, s.index_name, s.column); !st) {
             return st;
           }
         }
         return base::Ok();
       }});

  // Why the last processing of a document failed: the sentence its owner reads and its kind.
  // Only the server writes them (the record hooks ignore clients' values).
  out.push_back({"1772100000_add_document_processing_error",
                 [](Store& tx) {
                   return Update(tx, "vq_documents", [](Collection& c) -> base::Status {
                     // The kind is added only if the message field went in. The status of the
                     // second call becomes the result, so a failure of either one reaches the
                     // caller.
                     if (auto st = c.AddFieldJson(kProcessingErrorField); !st) return st;
                     return c.AddFieldJson(kProcessingErrorKindField);
                   });
                 },
                 [](Store& tx) {
                   return Update(tx, "vq_documents", [](Collection& c) {
                     // RemoveField is given the field ids, which end in _column, not the names
                     // that clients see.
                     c.RemoveField("processing_error_column");
                     c.RemoveField("processing_error_kind_column");
                     return base::Ok();
                   });
                 }});

  // The query reads document metadata, documents, workspace metadata and workspaces, and joins on
  // wm.workspace_id, so it needs that column to have been added first. Deleting the view loses no
  // data, since its rows are worked out from those tables on each read.
  out.push_back({"1771600000_created_metadata_keys_view",
                 [](Store& tx) {
                   // The first template is the query, the second the collection that takes it in
                   // through {{.ViewQuery}}. For account a1, workspace w1 and the string key Tag
                   // on documents, the id is a1w1546167_string_document; the key tag gives
                   // a1w1746167_string_document instead. If ten documents share a key and type,
                   // they form one row whose updated is the latest of the ten. The same key on the
                   // workspace itself makes a second row ending in _workspace, so UNION ALL can't
                   // produce the same id twice from the two halves.
                   return CreateView(tx, "query", kMetadataKeysQuery, "collection", kMetadataKeys);
                 },
                 [](Store& tx) { return DeleteCollection(tx, "vq_metadata_keys"); }});
}

}  // namespace tallowfen::migrations::internal
