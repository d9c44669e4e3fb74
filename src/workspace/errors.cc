/*
 * Builds the errors the workspace code answers with, in two forms. Errors about a particular
 * workspace, reference or operation are made anew on each call, with the caller's values formatted
 * into the message. Errors about document processing carry no such values, so each is one constant
 * object handed out by reference. Callers compare those by identity, so they must keep coming from
 * these functions and not be rebuilt elsewhere.
 */
#include "workspace/errors.h"

#include <fmt/format.h>

#include "document/editable_processor.h"

namespace tallowfen::workspace {

errors::AppError ErrWorkspaceNotFound(std::string_view id) {
  return errors::NewAppError(std::string(kCodeWorkspaceNotFound),
                             fmt::format("workspace not found: {}", id));
}

errors::AppError ErrParentWorkspaceNotFound(std::string_view ref) {
  return errors::NewAppError(std::string(kCodeParentWorkspaceNotFound),
                             fmt::format("parent workspace not found: {}", ref));
}

errors::AppError ErrAmbiguousWorkspaceReference(std::string_view ref) {
  return errors::NewAppError(std::string(kCodeAmbiguousWorkspaceReference),
                             fmt::format("ambiguous workspace reference: {}", ref));
}

// The text is used as it is, with no prefix added, so the caller must pass the complete message.
errors::AppError ErrInvalidWorkspaceName(std::string_view message) {
  return errors::NewAppError(std::string(kCodeInvalidWorkspaceName), std::string(message));
}

// The message names only the operation; the underlying reason travels in `cause`.
errors::AppError ErrWorkspaceCreateFailed(std::string_view operation, const base::Error& cause) {
  return errors::NewAppError(std::string(kCodeWorkspaceCreateFailed),
                             fmt::format("workspace create failed: {}", operation), cause);
}

errors::AppError ErrWorkspaceMetadataNotFound(std::string_view workspace_id, std::string_view key) {
  return errors::NewAppError(
      std::string(kCodeWorkspaceMetadataNotFound),
      fmt::format("workspace metadata not found: workspace={} key={}", workspace_id, key));
}

errors::AppError ErrWorkspaceMetadataQueryFailed(std::string_view operation,
                                                 const base::Error& cause) {
  return errors::NewAppError(std::string(kCodeWorkspaceMetadataQueryFailed),
                             fmt::format("workspace metadata query failed: {}", operation), cause);
}

// The function-local static is built on the first call, which C++ makes thread-safe, and every
// later call returns the same object. Returning by value or dropping `static` would break
// comparison by identity. The other fixed errors below that hold a static work the same way.
const base::Error& ErrDocIDRequired() {
  static const base::Error e = errors::NewCodedError(
      base::ErrorKind::kInvalid, std::string(kCodeDocumentIDRequired), "document ID is required");
  return e;
}
const base::Error& ErrDocNotFound() {
  static const base::Error e = errors::NewCodedError(
      base::ErrorKind::kNotFound, std::string(kCodeDocumentNotFound), "document not found");
  return e;
}
// The editable-documents processor recognises this refusal by its code.
static_assert(kCodeDocumentAlreadyProcessing == document::kCodeAlreadyProcessing);
// Passes on the document package's own value instead of building a second one, so both packages
// share one identity and one text for this refusal.
const base::Error& ErrDocAlreadyProcessing() { return document::ErrAlreadyProcessing(); }
const base::Error& ErrProcessingNotFound() {
  static const base::Error e = errors::NewCodedError(
      base::ErrorKind::kNotFound, std::string(kCodeProcessingNotFound), "processing not found");
  return e;
}
const base::Error& ErrProcessingEnded() {
  static const base::Error e =
      errors::NewCodedError(base::ErrorKind::kConflict, std::string(kCodeProcessingAlreadyEnded),
                            "processing has already ended");
  return e;
}
const base::Error& ErrReprocessInProgress() {
  static const base::Error e =
      errors::NewCodedError(base::ErrorKind::kConflict, std::string(kCodeReprocessInProgress),
                            "reprocess already in progress");
  return e;
}
const base::Error& ErrInvalidReprocessRequest() {
  static const base::Error e =
      errors::NewCodedError(base::ErrorKind::kInvalid, std::string(kCodeInvalidReprocessRequest),
                            "invalid reprocess request");
  return e;
}

}  // namespace tallowfen::workspace
