// The error codes of packs and the helpers that make and read them.
//
// Every pack operation that answers a route fails with an errors::AppError carrying one of the
// codes below; the routes map the code to a status (see routes.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "errors/app_error.h"

namespace tallowfen::pack {

inline constexpr std::string_view kCodePackNotFound = "pack_not_found";
inline constexpr std::string_view kCodePackNoFile = "pack_no_file";
inline constexpr std::string_view kCodeCompositionItemNotFound = "composition_item_not_found";
inline constexpr std::string_view kCodeCompositionItemForbidden = "composition_item_forbidden";
inline constexpr std::string_view kCodeUnsupportedItemKind = "unsupported_item_kind";
inline constexpr std::string_view kCodeMissingManifest = "missing_manifest";
inline constexpr std::string_view kCodeInvalidArchive = "invalid_archive";
inline constexpr std::string_view kCodeArchiveEntryInvalid = "archive_entry_invalid";
inline constexpr std::string_view kCodeArchiveTooLarge = "archive_too_large";
inline constexpr std::string_view kCodeInvalidComposition = "invalid_composition";
inline constexpr std::string_view kCodeCompositionEmpty = "composition_empty";
inline constexpr std::string_view kCodeCompositionUnresolvedRefs = "composition_unresolved_refs";
inline constexpr std::string_view kCodeExportFailed = "export_failed";
inline constexpr std::string_view kCodeWorkflowValidationFailed = "workflow_validation_failed";
inline constexpr std::string_view kCodeInvalidManifest = "invalid_manifest";
inline constexpr std::string_view kCodeImportFailed = "import_failed";
inline constexpr std::string_view kCodePackAlreadyInstalled = "pack_already_installed";
inline constexpr std::string_view kCodeInstallFailed = "install_failed";
inline constexpr std::string_view kCodePackInstallInProgress = "pack_install_in_progress";
inline constexpr std::string_view kCodeInstallNoWorkspace = "install_no_workspace";
inline constexpr std::string_view kCodeInstallNameConflict = "install_name_conflict";
inline constexpr std::string_view kCodeUploadInvalid = "upload_invalid";

// A base::Error carrying the AppError {code, message, cause}.
base::Error PackError(std::string_view code, std::string message,
                      std::optional<base::Error> cause = std::nullopt);

// The code and message of the first AppError along the chain, or nullptr.
const errors::AppError* FirstAppError(const base::Error& err);

// The message of the first AppError along the chain, else "operation failed".
std::string PackErrorMessage(const base::Error& err);

}  // namespace tallowfen::pack
