// Errors of the workspace package.
//
// Creation and the metadata operations answer with application errors (errors::AppError) made
// by the constructors below. The fixed values of processing are errors with a code of their own,
// whose texts are the bare messages; callers recognise them by identity (base::Is) or by code, and
// they are always returned unwrapped.
#pragma once

#include <string_view>

#include "base/error.h"
#include "errors/app_error.h"

namespace tallowfen::workspace {

inline constexpr std::string_view kCodeWorkspaceNotFound = "workspace_not_found";
inline constexpr std::string_view kCodeParentWorkspaceNotFound = "parent_workspace_not_found";
inline constexpr std::string_view kCodeAmbiguousWorkspaceReference =
    "ambiguous_workspace_reference";
inline constexpr std::string_view kCodeInvalidWorkspaceName = "invalid_workspace_name";
inline constexpr std::string_view kCodeWorkspaceCreateFailed = "workspace_create_failed";
inline constexpr std::string_view kCodeWorkspaceMetadataNotFound = "workspace_metadata_not_found";
inline constexpr std::string_view kCodeWorkspaceMetadataQueryFailed =
    "workspace_metadata_query_failed";

// "workspace not found: <id>"
errors::AppError ErrWorkspaceNotFound(std::string_view id);
// "parent workspace not found: <ref>"
errors::AppError ErrParentWorkspaceNotFound(std::string_view ref);
// "ambiguous workspace reference: <ref>"
errors::AppError ErrAmbiguousWorkspaceReference(std::string_view ref);
// The given message.
errors::AppError ErrInvalidWorkspaceName(std::string_view message);
// "workspace create failed: <operation>", wrapping `cause`.
errors::AppError ErrWorkspaceCreateFailed(std::string_view operation, const base::Error& cause);
// "workspace metadata not found: workspace=<id> key=<key>"
errors::AppError ErrWorkspaceMetadataNotFound(std::string_view workspace_id, std::string_view key);
// "workspace metadata query failed: <operation>", wrapping `cause`.
errors::AppError ErrWorkspaceMetadataQueryFailed(std::string_view operation,
                                                 const base::Error& cause);

inline constexpr std::string_view kCodeDocumentIDRequired = "document_id_required";
inline constexpr std::string_view kCodeDocumentNotFound = "document_not_found";
inline constexpr std::string_view kCodeDocumentAlreadyProcessing = "document_already_processing";
inline constexpr std::string_view kCodeReprocessInProgress = "reprocess_in_progress";
inline constexpr std::string_view kCodeInvalidReprocessRequest = "invalid_reprocess_request";
inline constexpr std::string_view kCodeProcessingNotFound = "processing_not_found";
inline constexpr std::string_view kCodeProcessingAlreadyEnded = "processing_already_ended";

const base::Error& ErrDocIDRequired();            // "document ID is required"
const base::Error& ErrDocNotFound();              // "document not found"
const base::Error& ErrDocAlreadyProcessing();     // "document is already being processed"
const base::Error& ErrReprocessInProgress();      // "reprocess already in progress"
const base::Error& ErrInvalidReprocessRequest();  // "invalid reprocess request"
// The processing id names no processing of the document.
const base::Error& ErrProcessingNotFound();  // "processing not found"
// Cancel of a processing that has already ended.
const base::Error& ErrProcessingEnded();  // "processing has already ended"

}  // namespace tallowfen::workspace
