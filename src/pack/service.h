// The pack package: packs, the archives by which an account's agents, documents and workflow
// definitions travel to another account or installation.
//
// The main types:
//   PackRoutes       (routes.h)     the HTTP routes: composition preview, export, download,
//                                   validate, import, install preview, install
//   PackService      (this file)    the operations behind them; PackServiceImpl implements them
//                                   (export in service.cc, validation, import, install in
//                                   install.cc)
//   archive.h, manifest.h           the ZIP archive and its manifest and item files (pure data)
//   refs.h                          record ids in item texts and their "<<ref>>" placeholders
//   yaml_writer.h                   the YAML of exported items
//
// Where a caller starts: PackServiceImpl over PackServiceDeps (see app/application.cc), then
// Export or ImportLibrary, PreviewInstall and Install; PackRoutes serves them over HTTP.
//
// The pack service: the one object through which the pack routes act on records.
//
// A pack is a `packs` record of an account. Its composition lists agents, documents and workflow
// definitions of that account; export turns them into an archive (ids of the pack's own items
// become "<<ref>>" placeholders, any other id stops the export) stored on the record; import
// stores an uploaded archive as a new pack; installation creates the archive's items in the
// caller's account in dependency order, replacing the placeholders with the new ids.
//
// Records are saved directly through the record store (validating save): request hooks and
// access rules of the record API do not run, after-success hooks do (an installed scheduled
// definition gets its cron job). The service checks the caller's account itself: a pack of
// another account is "pack not found".
//
// A bare 15-character word in an item text counts as a record id only when the caller's account
// has a record with that id in one of the referenceable collections (agents, documents, workflow
// definitions, workspaces, MCP servers, LLM providers); ids found under a known key always count.
//
// Export and installation change only the fields they own on the pack record (the archive,
// format version, status and export time; the installation time), inside one transaction that
// reads the record as it is then, so edits made meanwhile are kept.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/caller.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "pack/archive.h"
#include "pack/manifest.h"
#include "pack/refs.h"

namespace tallowfen::framework {
class App;
}
namespace tallowfen::document {
class DocumentEditor;
}
namespace tallowfen::agent {
class AgentProvider;
}
namespace tallowfen::workflow {
class WorkflowSchemaLoader;
class WorkflowResourceValidator;
class WorkflowDefinitionLoader;
}  // namespace tallowfen::workflow

namespace tallowfen::pack {

inline constexpr std::string_view kPacksCollection = "packs";
// The pack's installation in progress, kept by the server alone: {"state": "installing",
// "items": [{"ref", "kind", "id"}...]} (the records created so far), null otherwise.
inline constexpr std::string_view kInstallProgressField = "install_progress";

struct PreviewCompositionResponse {
  std::vector<IDOccurrence> occurrences;
  std::map<std::string, std::string> suggestions;
  std::vector<MissingDependency> missing_dependencies;
};
// {"occurrences": [...] or null, "suggestions": {...}, "missing_dependencies"?: [...]}
nlohmann::json ToJson(const PreviewCompositionResponse& response);

// An archive and the file name it is offered under (slug + ".qlmr").
struct ArchiveFile {
  std::string bytes;
  std::string file_name;
};

// A workflow item whose name (with the name prefix) the account already uses, or another item
// of the same pack takes: installing it as it is would fail.
struct NameConflict {
  std::string ref;
  std::string kind;
  std::string name;  // the name the item would get
};

struct ValidateArchiveResponse {
  bool valid = false;
  std::optional<Manifest> manifest;
  std::string readme;
  std::vector<std::string> errors;
  // Filled by PreviewInstall only: the names that collide without a prefix, and a prefix under
  // which none does.
  std::vector<NameConflict> name_conflicts;
  std::string suggested_prefix;
};
// {"valid", "manifest"?, "readme"?, "errors"?,
//  "name_conflicts"?: [{"ref", "kind", "name"}], "suggested_prefix"?}
nlohmann::ordered_json ToJson(const ValidateArchiveResponse& response);

struct ImportLibraryRequest {
  std::string title;
  std::string short_description;
  std::string long_description;
  std::string category;
  std::vector<std::string> tags;
  std::string author_name;
};

struct InstallRequest {
  // Document ref to workspace id; "_default" for documents without an entry.
  std::map<std::string, std::string> workspace_by_ref;
  std::string name_prefix;
};
inline constexpr std::string_view kDefaultWorkspaceKey = "_default";
// Throws nlohmann's type errors for values of the wrong type.
void from_json(const nlohmann::json& j, InstallRequest& request);

inline constexpr std::string_view kItemSuccess = "success";
inline constexpr std::string_view kItemFailed = "failed";
inline constexpr std::string_view kItemSkipped = "skipped";

struct InstallItemResult {
  std::string ref;
  std::string kind;
  std::string status;
  std::string new_id;  // omitted when empty
  std::string error;   // omitted when empty
};
struct InstallResponse {
  std::vector<InstallItemResult> items;
  // When an item failed: what was installed, what was not, and what the user can do next.
  std::string message;
};
// {"items": [{"ref", "kind", "status", "new_id"?, "error"?}, ...], "message"?}
nlohmann::ordered_json ToJson(const InstallResponse& response);

// Implementations are thread-safe.
class PackService {
 public:
  virtual ~PackService() = default;

  // The ids in the items' texts, suggested refs, and the ids the pack would not carry.
  // Errors: "unsupported_item_kind", "composition_item_not_found", "composition_item_forbidden".
  virtual base::Result<PreviewCompositionResponse> PreviewComposition(
      const base::Context& ctx, std::string_view account_id,
      const std::vector<CompositionItem>& items) = 0;
  // Builds the archive, stores it on the pack record (status "exported") and returns it.
  virtual base::Result<ArchiveFile> Export(const base::Context& ctx, std::string_view pack_id,
                                           std::string_view account_id,
                                           std::string_view app_version,
                                           std::string_view edition) = 0;
  virtual base::Result<ArchiveFile> DownloadStoredArchive(const base::Context& ctx,
                                                          std::string_view pack_id,
                                                          std::string_view account_id) = 0;
  // Never fails: every problem is reported in the response.
  virtual ValidateArchiveResponse ValidateArchiveBytes(std::string_view bytes) = 0;
  virtual base::Result<ValidateArchiveResponse> PreviewInstall(const base::Context& ctx,
                                                               std::string_view pack_id,
                                                               std::string_view account_id) = 0;
  // The new pack record's id.
  virtual base::Result<std::string> ImportLibrary(const base::Context& ctx,
                                                  std::string_view account_id,
                                                  std::string_view bytes,
                                                  const ImportLibraryRequest& request,
                                                  std::string_view attribution) = 0;
  virtual base::Result<InstallResponse> Install(const base::Context& ctx, std::string_view pack_id,
                                                std::string_view account_id,
                                                const InstallRequest& request) = 0;
};

struct PackServiceDeps {
  framework::App* app = nullptr;                        // record store and file storage; required
  std::shared_ptr<document::DocumentEditor> documents;  // required
  std::shared_ptr<const workflow::WorkflowSchemaLoader> schema_loader;  // required
  // Optional: the resource check and the sub-workflow reference check of installed
  // definitions (each skipped when absent).
  std::shared_ptr<const workflow::WorkflowResourceValidator> resource_validator;
  std::shared_ptr<const workflow::WorkflowDefinitionLoader> definition_loader;
  // Required: account checks of composition items and of the providers and MCP servers that
  // installed agents name.
  std::shared_ptr<const auth::ResourceAuthorizer> authorizer;
  std::shared_ptr<agent::AgentProvider> agents;  // required
  const base::Clock* clock = nullptr;            // default: the real clock
  // Tests only: after this many items an installation holds until its context ends, so that a
  // test can stop the server in the middle of it (negative: never).
  int hold_install_after_items = -1;
};

// Installations of one pack run one at a time: each claims the pack before its first item
// and re-checks `installed_at` once it holds the claim; a second one is refused while the first
// runs. Thread-safe.
class InstallClaims {
 public:
  // Held while an installation runs; releases the pack when destroyed. Not copyable.
  class Claim {
   public:
    Claim(InstallClaims* owner, std::string pack_id)
        : owner_(owner), pack_id_(std::move(pack_id)) {}
    Claim(Claim&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), pack_id_(std::move(other.pack_id_)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Claim& operator=(Claim&&) = delete;
    ~Claim();

   private:
    InstallClaims* owner_;
    std::string pack_id_;
  };

  // The claim of `pack_id`; nullopt while another claim holds it.
  std::optional<Claim> TryAcquire(std::string_view pack_id);

 private:
  void Release(const std::string& pack_id);

  std::mutex mu_;
  std::set<std::string, std::less<>> held_;
};

// Thread-safe: the collaborators are thread-safe and the only state is the install claims.
class PackServiceImpl final : public PackService {
 public:
  explicit PackServiceImpl(PackServiceDeps deps);

  base::Result<PreviewCompositionResponse> PreviewComposition(
      const base::Context& ctx, std::string_view account_id,
      const std::vector<CompositionItem>& items) override;
  base::Result<ArchiveFile> Export(const base::Context& ctx, std::string_view pack_id,
                                   std::string_view account_id, std::string_view app_version,
                                   std::string_view edition) override;
  base::Result<ArchiveFile> DownloadStoredArchive(const base::Context& ctx,
                                                  std::string_view pack_id,
                                                  std::string_view account_id) override;
  ValidateArchiveResponse ValidateArchiveBytes(std::string_view bytes) override;
  base::Result<ValidateArchiveResponse> PreviewInstall(const base::Context& ctx,
                                                       std::string_view pack_id,
                                                       std::string_view account_id) override;
  base::Result<std::string> ImportLibrary(const base::Context& ctx, std::string_view account_id,
                                          std::string_view bytes,
                                          const ImportLibraryRequest& request,
                                          std::string_view attribution) override;
  base::Result<InstallResponse> Install(const base::Context& ctx, std::string_view pack_id,
                                        std::string_view account_id,
                                        const InstallRequest& request) override;

  // Removes what installations cut short (the process ended during them) created, so that
  // their packs read as before and can be installed again. Run once at start-up, before any
  // installation: every pack still marked as installing is then an interrupted one.
  base::Status UndoInterruptedInstalls(const base::Context& ctx);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The archive's file name for a slug: the slug made safe for a header and a path
// (SanitizeSlug) followed by ".qlmr".
std::string ArchiveFileName(std::string_view slug);

}  // namespace tallowfen::pack
