// The shared state and steps of PackServiceImpl (service.cc: preview, export, download;
// install.cc: validation, import, installation). Not for use outside the package.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "pack/archive.h"
#include "pack/service.h"

namespace tallowfen::pack {

// The kinds of the records an id may name, found by id in the referenceable collections among
// the records of one account (the caller's: a record it may not read counts as an ordinary word,
// so that no answer tells whether another account has such a record). One instance per
// operation; it remembers what it looked up. Not thread-safe.
class KnownRecords {
 public:
  KnownRecords(framework::store::Store* store, std::string account_id)
      : store_(store), account_id_(std::move(account_id)) {}
  // "agent", "document", "workflow", "workspace", "mcp_server", "llm_provider", or empty.
  const std::string& KindOf(std::string_view id);
  // Takes keyed occurrences, and bare ones whose id names a record.
  OccurrenceFilter ExistingOnly();

 private:
  framework::store::Store* store_;
  std::string account_id_;
  std::map<std::string, std::string, std::less<>> kinds_;
};

struct PackServiceImpl::Impl {
  explicit Impl(PackServiceDeps d) : deps(std::move(d)) {}

  framework::store::Store* Store() const;
  base::Time Now() const;
  // The system caller acting for `account_id`.
  static auth::CallerInfo CallerFor(std::string_view account_id);

  // "pack_not_found" "pack not found: <id>" also for a pack of another account.
  base::Result<framework::store::Record> LoadPackRecord(std::string_view pack_id,
                                                        std::string_view account_id) const;
  // "invalid_composition" (wrapping the decoding error), "composition_empty".
  static base::Result<std::vector<CompositionItem>> CompositionFromRecord(
      const framework::store::Record& pack);
  // "unsupported_item_kind", "composition_item_not_found", "composition_item_forbidden".
  base::Status VerifyItemOwnership(const base::Context& ctx, std::string_view account_id,
                                   const CompositionItem& item) const;
  // The text that is scanned for ids.
  base::Result<std::string> LoadItemText(const CompositionItem& item) const;
  // The entry path and bytes of an item.
  base::Result<std::pair<std::string, std::string>> ExportItem(const CompositionItem& item,
                                                               const ReferenceMap& refs) const;
  // The stored archive of a pack ("pack_no_file" without one).
  base::Result<std::string> ReadPackFileBytes(const base::Context& ctx,
                                              const framework::store::Record& pack) const;

  // The workflow items of `manifest` whose names, with `name_prefix`, the account already uses
  // or an earlier item of the pack takes.
  std::vector<NameConflict> WorkflowNameConflicts(std::string_view account_id,
                                                  const Manifest& manifest, const Archive& archive,
                                                  std::string_view name_prefix) const;
  // A prefix ("Copy of ", "Copy 2 of ", ...) under which no workflow name collides; empty when
  // none of the first few does.
  std::string SuggestNamePrefix(std::string_view account_id, const Manifest& manifest,
                                const Archive& archive) const;

  // Deletes the records the pack's recorded installation created and clears the record; entries
  // whose record could not be deleted stay recorded (and the first such error is returned).
  base::Status UndoInstall(const base::Context& ctx, const framework::store::Record& pack) const;

  // Installation steps; each returns the new record's id.
  base::Result<std::string> InstallAgent(const base::Context& ctx, std::string_view account_id,
                                         std::string_view payload, const InstallationMap& installed,
                                         std::string_view name_prefix, const ManifestItem& item,
                                         KnownRecords& known) const;
  base::Result<std::string> InstallDocument(const base::Context& ctx, std::string_view account_id,
                                            std::string_view payload,
                                            const std::map<std::string, std::string>& workspaces,
                                            const InstallationMap& installed,
                                            const ManifestItem& item) const;
  base::Result<std::string> InstallWorkflow(const base::Context& ctx, std::string_view account_id,
                                            std::string_view payload,
                                            const InstallationMap& installed,
                                            std::string_view name_prefix, const ManifestItem& item,
                                            KnownRecords& known) const;

  PackServiceDeps deps;
  InstallClaims claims;
};

}  // namespace tallowfen::pack
