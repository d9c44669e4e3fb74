// Validation, import and installation of pack archives.
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "document/document.h"
#include "framework/app.h"
#include "framework/files/filesystem.h"
#include "log/log.h"
#include "pack/errors.h"
#include "pack/service.h"
#include "pack/service_internal.h"
#include "workflow/definition_loader.h"
#include "workflow/resource_validator.h"
#include "workflow/save_checks.h"
#include "workflow/schema_loader.h"

namespace tallowfen::pack {

namespace store = framework::store;

namespace {

// The display name of an item's file: an agent's or a workflow's "name", a document's
// front-matter title, else its name.
std::string DisplayNameFromArchiveFile(std::string_view kind, std::string_view bytes) {
  // A payload that does not parse gives an empty name and no error, and so does a kind not listed
  // here; the caller then leaves the item as it was.
  if (kind == kKindAgent) {
    auto payload = ParseAgentPayload(bytes);
    return payload ? payload->name : std::string();
  }
  if (kind == kKindDocument) {
    DocumentItem doc = ParseDocumentMarkdown(bytes);
    return !doc.title.empty() ? doc.title : doc.name;
  }
  if (kind == kKindWorkflow) return YAMLDocumentName(bytes);
  return {};
}

// Fills in only names that are blank after trimming, so a name the manifest gives is kept even if
// the file holds another. A missing file or an empty result leaves the item unnamed.
void EnrichManifestItemNames(Manifest& manifest, const Archive& archive) {
  for (ManifestItem& item : manifest.items) {
    if (!base::TrimSpace(item.name).empty()) continue;
    const std::string* bytes = archive.Find(item.path);
    if (bytes == nullptr) continue;
    std::string name = DisplayNameFromArchiveFile(item.kind, *bytes);
    if (!name.empty()) item.name = std::move(name);
  }
}

// Builds a new response, so whatever the caller had gathered is dropped and the report carries
// this one error.
ValidateArchiveResponse Invalid(std::string error) {
  ValidateArchiveResponse r;
  r.errors.push_back(std::move(error));
  return r;
}

base::Error InstallFailed(std::string message, std::optional<base::Error> cause = std::nullopt) {
  return PackError(kCodeInstallFailed, std::move(message), std::move(cause));
}

// Refuses placeholders the installation could not resolve.
base::Status CheckNoUnresolvedRefs(std::string_view text) {
  // Has to run on text that ApplyRefMap has already treated, or placeholders that can be resolved
  // would count as left over. All of them are named in one message.
  std::vector<std::string> left = FindUnresolvedRefs(text);
  if (left.empty()) return base::Ok();
  return base::Fail(
      InstallFailed(fmt::format("unresolved pack refs: [{}]", base::Join(left, " "))));
}

// Occurrences that still name a record: not an id this installation created, not one `allowed`
// holds, and (for bare words) one that names an existing record.
OccurrenceFilter Unresolved(const InstallationMap& installed, KnownRecords& known,
                            std::set<std::string, std::less<>> allowed = {}) {
  // Ids created by this installation and ids the caller has checked end up in one set. An id in it
  // counts as resolved, whatever the existing-record test would say.
  for (const auto& [ref, id] : installed) allowed.insert(id);
  OccurrenceFilter existing = known.ExistingOnly();
  return [allowed = std::move(allowed), existing](const ids::IDOccurrence& o) {
    return !allowed.contains(o.id) && existing(o);
  };
}

// The slug is taken when the account has a pack with it (a failed lookup counts as free).
std::function<bool(std::string_view)> SlugTakenIn(store::Store* s, std::string account_id) {
  // The account id is moved into the closure, but the store is held by bare pointer and must
  // outlive the returned function. Without a store no slug counts as taken, so ImportLibrary can
  // build its slug before it tests for the store.
  return [s, account_id = std::move(account_id)](std::string_view slug) {
    if (s == nullptr || account_id.empty() || slug.empty()) return false;
    auto row = s->QueryOne(
        "SELECT 1 FROM `packs` WHERE account = {:account} AND slug = {:slug} "
        "LIMIT 1",
        {{"account", account_id}, {"slug", std::string(slug)}});
    return row.has_value();
  };
}

// The name a workflow item gets: its definition's name, else the manifest's, after the prefix.
std::string WorkflowItemName(const ManifestItem& item, const Archive& archive,
                             std::string_view name_prefix) {
  // Has to give the name InstallWorkflow will save, or the conflict check would look for the wrong
  // one. With the prefix "Copy of " and a definition named "Daily" the result is "Copy of Daily".
  const std::string* bytes = archive.Find(item.path);
  std::string name = bytes != nullptr ? YAMLDocumentName(*bytes) : std::string();
  if (name.empty()) name = item.name;
  return std::string(name_prefix) + name;
}

std::string QuotedNames(const std::vector<NameConflict>& conflicts) {
  std::vector<std::string> names;
  for (const NameConflict& c : conflicts) names.push_back(fmt::format("\"{}\"", c.name));
  return base::Join(names, ", ");
}

std::string NameConflictMessage(const std::vector<NameConflict>& conflicts, std::string_view prefix,
                                const std::string& suggested) {
  std::string what =
      conflicts.size() == 1
          ? fmt::format("a workflow named {} already exists in your account",
                        QuotedNames(conflicts))
          : fmt::format("workflows named {} already exist in your account", QuotedNames(conflicts));
  if (!prefix.empty()) what += fmt::format(" (with the name prefix \"{}\")", prefix);
  // No suggestion means that none of the prefixes tried is free of conflicts. That happens when
  // two workflows of the pack share a name: a prefix goes on both alike, so only renaming helps.
  if (suggested.empty()) {
    return fmt::format(
        "nothing was installed: {}; rename those workflows (or the pack's own, which repeat a "
        "name) and install again",
        what);
  }
  return fmt::format(
      "nothing was installed: {}; install with the name prefix \"{}\" so that the pack's "
      "agents and workflows get new names",
      what, suggested);
}

// For a report with failed items: what was installed, what was not, and what to do next. Only
// steps the server accepts are offered: after a success the pack counts as installed.
std::string InstallOutcomeMessage(
    const InstallResponse& response,
    const std::map<std::string, const ManifestItem*, std::less<>>& by_ref) {
  std::vector<std::string> done, failed;
  for (const InstallItemResult& r : response.items) {
    auto it = by_ref.find(r.ref);
    std::string label =
        fmt::format("{} \"{}\"", r.kind,
                    it != by_ref.end() && !it->second->name.empty() ? it->second->name : r.ref);
    // A skipped item goes in neither list, so a report of successes and skips alone leaves failed
    // empty and gets no message.
    if (r.status == kItemSuccess) {
      done.push_back(std::move(label));
    } else if (r.status == kItemFailed) {
      failed.push_back(fmt::format("{} ({})", label, r.error));
    }
  }
  if (failed.empty()) return {};
  // With no success Install leaves installed_at unset, so trying again is possible here. After a
  // single success it would be refused, hence the other text below.
  if (done.empty()) {
    return fmt::format(
        "Nothing was installed. Failed: {}. Mend the causes and install the pack again.",
        base::Join(failed, "; "));
  }
  return fmt::format(
      "Installed: {}. Not installed: {}. The installed items stay and the pack now counts as "
      "installed, so it cannot be installed again; add the missing items by hand.",
      base::Join(done, ", "), base::Join(failed, "; "));
}

// The collection of the records an item kind creates.
std::optional<std::string_view> CreatedItemCollection(std::string_view kind) {
  // Decides which kinds can be installed: Install skips a kind that has no collection here, and
  // UndoInstall uses the same mapping to find what to delete. A kind added here also needs its own
  // branch in Install, whose last branch treats whatever is left as a workflow.
  if (kind == kKindAgent) return "agents";
  if (kind == kKindDocument) return "vq_documents";
  if (kind == kKindWorkflow) return workflow::kDefinitionsCollection;
  return std::nullopt;
}

constexpr std::string_view kProgressInstalling = "installing";

// True from the first progress write until the closing step of Install or a complete undo sets the
// field to null. It tells that an installation began, not that one is running now; the claim taken
// in Install tells those apart.
bool InstallIsRecorded(const store::Record& pack) {
  const nlohmann::json& progress = pack.Get(kInstallProgressField);
  return progress.is_object() && progress.value("state", "") == kProgressInstalling;
}

// Changes the pack's progress on the record as it is now, inside `tx`.
base::Status SaveInstallProgress(store::Store& tx, std::string_view pack_id,
                                 const std::function<void(nlohmann::json&)>& change) {
  // The record is loaded anew through tx, since saving a copy the caller loaded earlier would put
  // its other fields back to their old values. If the load fails, change is not called.
  auto current = tx.FindRecordById(kPacksCollection, pack_id);
  if (!current) return base::Fail(current.error());
  nlohmann::json progress = current->Get(kInstallProgressField);
  change(progress);
  current->Set(kInstallProgressField, std::move(progress));
  return tx.Save(*current);
}

base::Error InstallInProgress() {
  return PackError(kCodePackInstallInProgress,
                   "this pack is being installed right now; wait until that installation has "
                   "finished, then look at the pack again");
}

}  // namespace

// Lists the workflows whose final name is used in the account already or by an earlier item of the
// same pack. If the pack holds "Daily" twice and the account has none, only the second is listed.
// Without a store just such repeats are found, and a lookup that fails counts as no conflict.
std::vector<NameConflict> PackServiceImpl::Impl::WorkflowNameConflicts(
    std::string_view account_id, const Manifest& manifest, const Archive& archive,
    std::string_view name_prefix) const {
  std::vector<NameConflict> out;
  store::Store* s = Store();
  std::set<std::string, std::less<>> seen;
  for (const ManifestItem& item : manifest.items) {
    if (item.kind != kKindWorkflow) continue;
    std::string name = WorkflowItemName(item, archive, name_prefix);
    if (name.empty()) continue;  // the item fails on its own, with its reason
    bool taken = !seen.insert(name).second;
    if (!taken && s != nullptr) {
      taken = s->FindFirstRecordByFilter(workflow::kDefinitionsCollection,
                                         "account = {:account} && name = {:name}",
                                         {{"account", std::string(account_id)}, {"name", name}})
                  .has_value();
    }
    if (taken) out.push_back(NameConflict{item.ref, item.kind, std::move(name)});
  }
  return out;
}

std::string PackServiceImpl::Impl::SuggestNamePrefix(std::string_view account_id,
                                                     const Manifest& manifest,
                                                     const Archive& archive) const {
  // Tries "Copy of ", then "Copy 2 of " and so on up to "Copy 20 of ", and returns the first under
  // which no workflow collides. If all twenty collide the result is empty, which
  // NameConflictMessage answers with the advice to rename.
  for (int n = 1; n <= 20; ++n) {
    std::string prefix = n == 1 ? std::string("Copy of ") : fmt::format("Copy {} of ", n);
    if (WorkflowNameConflicts(account_id, manifest, archive, prefix).empty()) return prefix;
  }
  return {};
}

void from_json(const nlohmann::json& j, InstallRequest& request) {
  // Starts from a fresh request, so fields that are absent or null in j end at their defaults and
  // not at what request held before. A null body counts as an empty request; another non-object
  // throws, and so does a field of the wrong type.
  request = InstallRequest{};
  if (j.is_null()) return;
  if (!j.is_object())
    throw nlohmann::json::type_error::create(302, "install request must be an object", &j);
  if (auto it = j.find("workspace_by_ref"); it != j.end() && !it->is_null())
    request.workspace_by_ref = it->get<std::map<std::string, std::string>>();
  if (auto it = j.find("name_prefix"); it != j.end() && !it->is_null())
    request.name_prefix = it->get<std::string>();
}

nlohmann::ordered_json ToJson(const ValidateArchiveResponse& response) {
  // Only valid is written every time. The other keys are left out when empty, so a client has to
  // read a missing key as "none".
  nlohmann::ordered_json out = {{"valid", response.valid}};
  if (response.manifest) out["manifest"] = ManifestToJson(*response.manifest);
  if (!response.readme.empty()) out["readme"] = response.readme;
  if (!response.errors.empty()) out["errors"] = response.errors;
  if (!response.name_conflicts.empty()) {
    nlohmann::ordered_json conflicts = nlohmann::ordered_json::array();
    for (const NameConflict& c : response.name_conflicts)
      conflicts.push_back({{"ref", c.ref}, {"kind", c.kind}, {"name", c.name}});
    out["name_conflicts"] = std::move(conflicts);
  }
  if (!response.suggested_prefix.empty()) out["suggested_prefix"] = response.suggested_prefix;
  return out;
}

nlohmann::ordered_json ToJson(const InstallResponse& response) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const InstallItemResult& r : response.items) {
    nlohmann::ordered_json item = {{"ref", r.ref}, {"kind", r.kind}, {"status", r.status}};
    // Both keys depend on the outcome: Install sets new_id for a success and error for a failed or
    // skipped item.
    if (!r.new_id.empty()) item["new_id"] = r.new_id;
    if (!r.error.empty()) item["error"] = r.error;
    items.push_back(std::move(item));
  }
  nlohmann::ordered_json out = {{"items", std::move(items)}};
  if (!response.message.empty()) out["message"] = response.message;
  return out;
}

// ---- Validation and import -------------------------------------------------------------------

ValidateArchiveResponse PackServiceImpl::ValidateArchiveBytes(std::string_view bytes) {
  // Problems end up as text in the report and not as a failed result, so callers must look at
  // valid before they use the manifest. The checks stop at the first problem.
  auto archive = ReadArchive(bytes);
  if (!archive) return Invalid(PackErrorMessage(archive.error()));
  // Find is dereferenced without a test because ReadArchive succeeds only when the manifest is
  // there.
  auto manifest = ParseManifest(*archive->Find(kManifestPath));
  if (!manifest) return Invalid("invalid pack manifest");
  ValidateArchiveResponse response;
  if (const std::string* readme = archive->Find(kReadmePath)) response.readme = *readme;
  for (const ManifestItem& item : manifest->items) {
    // The first missing file ends the check, and the report then no longer has the readme set
    // above.
    if (archive->Find(item.path) == nullptr)
      return Invalid(fmt::format("missing item file: {}", item.path));
  }
  EnrichManifestItemNames(*manifest, *archive);
  response.valid = true;
  response.manifest = std::move(*manifest);
  return response;
}

base::Result<ValidateArchiveResponse> PackServiceImpl::PreviewInstall(const base::Context& ctx,
                                                                      std::string_view pack_id,
                                                                      std::string_view account_id) {
  // The call fails only when the pack record or its file cannot be loaded. A bad archive is a
  // successful result whose report says that it is not valid.
  auto record = impl_->LoadPackRecord(pack_id, account_id);
  if (!record) return base::Fail(record.error());
  auto bytes = impl_->ReadPackFileBytes(ctx, *record);
  if (!bytes) return base::Fail(bytes.error());
  ValidateArchiveResponse report = ValidateArchiveBytes(*bytes);
  if (!report.valid || !report.manifest) return report;
  // Names that would collide are known now, before anything is written.
  auto archive = ReadArchive(*bytes);
  if (!archive) return report;
  // The empty prefix shows what a plain installation would run into; a prefix is looked for only
  // if there is something to avoid.
  report.name_conflicts = impl_->WorkflowNameConflicts(account_id, *report.manifest, *archive, "");
  if (!report.name_conflicts.empty())
    report.suggested_prefix = impl_->SuggestNamePrefix(account_id, *report.manifest, *archive);
  return report;
}

base::Result<std::string> PackServiceImpl::ImportLibrary(const base::Context& ctx,
                                                         std::string_view account_id,
                                                         std::string_view bytes,
                                                         const ImportLibraryRequest& request,
                                                         std::string_view attribution) {
  (void)ctx;
  // Whatever code the reader gave, such as archive_too_large, the import answers with
  // invalid_archive and the text, because the report holds messages and no codes.
  ValidateArchiveResponse report = ValidateArchiveBytes(bytes);
  if (!report.valid)
    return base::Fail(PackError(kCodeInvalidArchive, base::Join(report.errors, "; ")));
  const Manifest& m = *report.manifest;
  store::Store* s = impl_->Store();
  // The archive's pack id is outside input: it becomes a slug (and a file name) only once
  // sanitised.
  std::string slug = UniqueSlug(SanitizeSlug(m.pack.id), SlugTakenIn(s, std::string(account_id)));
  if (s == nullptr)
    return base::Fail(PackError(kCodeImportFailed, "load packs collection",
                                base::Error("record store is not open")));
  auto record = s->NewRecord(kPacksCollection);
  if (!record)
    return base::Fail(PackError(kCodeImportFailed, "load packs collection", record.error()));
  // What the request gives wins over the manifest, field by field. The long description falls back
  // to the README text instead.
  auto or_else = [](const std::string& a, const std::string& b) { return a.empty() ? b : a; };
  record->Set("account", std::string(account_id));
  record->Set("title", or_else(request.title, m.pack.title));
  record->Set("slug", slug);
  record->Set("short_description", or_else(request.short_description, m.pack.short_description));
  record->Set("long_description", or_else(request.long_description, report.readme));
  record->Set("category", or_else(request.category, m.pack.category));
  record->Set("tags", request.tags.empty() ? m.pack.tags : request.tags);
  record->Set("author_name", or_else(request.author_name, m.pack.author_name));
  record->Set("attribution_note", std::string(attribution));
  record->Set("format_version", m.format_version);
  record->Set("status", "imported");
  // The bytes are stored as they came and are not rebuilt. PreviewInstall and Install read the
  // stored archive and check it again.
  auto file = framework::files::NewFileFromBytes(ArchiveFileName(slug), std::string(bytes));
  if (!file) return base::Fail(PackError(kCodeImportFailed, "create pack file", file.error()));
  record->SetFile("file", std::move(*file));
  if (auto st = s->Save(*record); !st)
    return base::Fail(PackError(kCodeImportFailed, "save pack record", st.error()));
  log::Info()
      .Str("pack_id", record->Id())
      .Str("account", account_id)
      .Msg("pack imported to library");
  return record->Id();
}

// ---- Installation ----------------------------------------------------------------------------

base::Result<InstallResponse> PackServiceImpl::Install(const base::Context& ctx,
                                                       std::string_view pack_id,
                                                       std::string_view account_id,
                                                       const InstallRequest& request) {
  auto already_installed = [] {
    return base::Fail(
        PackError(kCodePackAlreadyInstalled, "this pack has already been added to your account"));
  };
  // Up to the first progress write, a problem fails the whole call and no item has been created by
  // it. After that, a problem with one item goes into the response and the run continues with the
  // next.
  auto record = impl_->LoadPackRecord(pack_id, account_id);
  if (!record) return base::Fail(record.error());
  if (record->GetDateTime("installed_at")) return already_installed();
  // One installation of a pack at a time: another one is refused while it runs.
  auto claim = impl_->claims.TryAcquire(record->Id());
  if (!claim) return base::Fail(InstallInProgress());
  // Loaded again under the claim: another installation may have finished between the first look
  // and the claim, and the older copy would not show its installed_at.
  record = impl_->LoadPackRecord(pack_id, account_id);
  if (!record) return base::Fail(record.error());
  if (record->GetDateTime("installed_at")) return already_installed();
  // An installation recorded as running that holds no claim was cut short (and not undone at
  // start-up): what it created goes before this one starts afresh.
  if (InstallIsRecorded(*record)) {
    // This has to succeed before the progress is overwritten below, since the list of what the
    // earlier run created stands only there.
    if (auto st = impl_->UndoInstall(ctx, *record); !st) {
      return base::Fail(InstallFailed(
          "an earlier installation of this pack was interrupted and what it created could not "
          "be removed; try again later",
          st.error()));
    }
  }

  auto bytes = impl_->ReadPackFileBytes(ctx, *record);
  if (!bytes) return base::Fail(bytes.error());
  auto archive = ReadArchive(*bytes);
  if (!archive) return base::Fail(archive.error());
  auto manifest = ParseManifest(*archive->Find(kManifestPath));
  if (!manifest)
    return base::Fail(PackError(kCodeInvalidManifest, "invalid pack manifest", manifest.error()));
  // Placeholders are filled from the items installed so far, so an item has to come after those it
  // refers to. If no such order is found, the manifest is refused before anything is created.
  auto order = TopologicalSort(manifest->items);
  if (!order)
    return base::Fail(PackError(kCodeInvalidManifest, "invalid pack manifest", order.error()));

  // A name the account already uses would fail that item after the others were created, and the
  // pack could then not be installed again: nothing is written, and the answer says which
  // prefix to use.
  if (auto conflicts =
          impl_->WorkflowNameConflicts(account_id, *manifest, *archive, request.name_prefix);
      !conflicts.empty()) {
    return base::Fail(
        PackError(kCodeInstallNameConflict,
                  NameConflictMessage(conflicts, request.name_prefix,
                                      impl_->SuggestNamePrefix(account_id, *manifest, *archive))));
  }

  EnrichManifestItemNames(*manifest, *archive);  // for the names the report gives
  std::map<std::string, const ManifestItem*, std::less<>> by_ref;
  // The map points into manifest->items, so that list must not grow or be reordered from here on.
  for (const ManifestItem& item : manifest->items) by_ref[item.ref] = &item;
  KnownRecords known(impl_->Store(), std::string(account_id));
  InstallationMap installed;
  InstallResponse response;
  bool any_success = false;
  store::Store* s = impl_->Store();
  if (s == nullptr) return base::Fail(InstallFailed("record store is not open"));
  // From here on the pack records what this installation has created, each item in the same
  // transaction as its record: should the process end before the last step, start-up removes
  // exactly those records, and the pack can be installed again.
  if (auto st = s->RunInTransaction([&](store::Store& tx) {
        return SaveInstallProgress(tx, record->Id(), [](nlohmann::json& progress) {
          // Replaces the whole value, so nothing of an earlier run carries over. The empty array
          // has to be there, because each item's transaction appends to it.
          progress = {{"state", kProgressInstalling}, {"items", nlohmann::json::array()}};
        });
      });
      !st) {
    return base::Fail(InstallFailed("record pack install", st.error()));
  }
  int items_done = 0;
  for (const std::string& ref : *order) {
    // The counter is compared before it goes up, so a value of 2 holds the run before the third
    // item, with two handled. The wait ends when SleepFor returns false, and the run then goes on
    // with that item. A negative value never matches.
    if (items_done++ == impl_->deps.hold_install_after_items) {
      log::Warn().Str("pack_id", pack_id).Int("items", items_done - 1).Msg("pack install held");
      while (ctx.SleepFor(std::chrono::milliseconds(50))) {
      }
    }
    const ManifestItem& item = *by_ref.at(ref);
    const std::string* found = archive->Find(item.path);
    std::string_view payload = found != nullptr ? std::string_view(*found) : std::string_view();
    InstallItemResult result{item.ref, item.kind, "", "", ""};
    if (!CreatedItemCollection(item.kind)) {
      result.status = std::string(kItemSkipped);
      result.error = "unsupported kind";
      response.items.push_back(std::move(result));
      continue;
    }
    // Declared outside the lambda so that the id or the error can be read after the transaction.
    // It starts as a failure, so a transaction that ends before an installer has run cannot pass
    // for a success.
    base::Result<std::string> created = base::Fail("unsupported kind");
    auto st = s->RunInTransaction([&](store::Store& tx) -> base::Status {
      if (item.kind == kKindAgent) {
        created = impl_->InstallAgent(ctx, account_id, payload, installed, request.name_prefix,
                                      item, known);
      } else if (item.kind == kKindDocument) {
        created = impl_->InstallDocument(ctx, account_id, payload, request.workspace_by_ref,
                                         installed, item);
      } else {
        created = impl_->InstallWorkflow(ctx, account_id, payload, installed, request.name_prefix,
                                         item, known);
      }
      // Handing the failure to the transaction returns before the progress is touched, so an item
      // that was not created is never listed there.
      if (!created) return base::Fail(created.error());
      // UndoInstall needs the kind to find the collection and the id to find the record, so both
      // go into the entry.
      return SaveInstallProgress(tx, record->Id(), [&](nlohmann::json& progress) {
        progress["items"].push_back({{"ref", item.ref}, {"kind", item.kind}, {"id", *created}});
      });
    });
    // The item's record and its place in the progress are committed together or not at all.
    // (A hook that runs after the commit may still fail the save: the record then stays and
    // the item counts as failed, as without the transaction.)
    if (!st && created) {
      bool stored = s->FindRecordById(*CreatedItemCollection(item.kind), *created).has_value();
      created = stored ? base::Fail(st.error())
                       : base::Fail(InstallFailed("record install progress", st.error()));
    }
    if (created) {
      result.status = std::string(kItemSuccess);
      result.new_id = *created;
      // From now on later items get this id in place of the ref. A failed or skipped item is
      // missing from the map, so an agent or workflow that refers to it fails too, while unrelated
      // items go on.
      installed[item.ref] = *created;
      any_success = true;
    } else {
      result.status = std::string(kItemFailed);
      // The report gets only the message of the first AppError. An error without one reads
      // "operation failed" there, and the log line below has the full error.
      result.error = PackErrorMessage(created.error());
      log::Warn()
          .Err(created.error())
          .Str("pack_id", pack_id)
          .Str("ref", item.ref)
          .Str("kind", item.kind)
          .Msg("pack item install failed");
    }
    response.items.push_back(std::move(result));
  }

  response.message = InstallOutcomeMessage(response, by_ref);
  // Only `installed_at` and the progress change, on the record as it is now: edits made while
  // the items were installed stay. Until this commits the installation counts as interrupted.
  base::Time now = impl_->Now();
  auto st = s->RunInTransaction([&](store::Store& tx) -> base::Status {
    auto current = tx.FindRecordById(kPacksCollection, record->Id());
    if (!current) return base::Fail(current.error());
    // One success is enough for the pack to count as installed, even beside failures. With none,
    // installed_at stays unset and the cleared progress leaves the pack free for another try. Both
    // fields go in one save, so neither can change without the other.
    if (any_success) current->SetDateTime("installed_at", now);
    current->SetJsonNull(kInstallProgressField);
    return tx.Save(*current);
  });
  // If the step did not commit, the progress still says "installing" and lists the items just
  // created, so the next Install call removes them before it starts.
  if (!st) return base::Fail(InstallFailed("record pack install", st.error()));
  log::Info()
      .Str("pack_id", pack_id)
      .Str("account", account_id)
      .Int("items", static_cast<int>(response.items.size()))
      .Msg("pack install completed");
  return response;
}

// Deletes the records listed in the pack's progress, then cuts the list down to those that could
// not be deleted. With three entries, of which one is deleted, one is already gone and one fails,
// removed is 1 and left holds 1. The state stays "installing", so a later call tries that one
// again.
base::Status PackServiceImpl::Impl::UndoInstall(const base::Context& ctx,
                                                const store::Record& pack) const {
  (void)ctx;
  store::Store* s = Store();
  if (s == nullptr) return base::Fail("record store is not open");
  const std::string account = pack.GetString("account");
  const nlohmann::json& progress = pack.Get(kInstallProgressField);
  nlohmann::json left = nlohmann::json::array();
  std::optional<base::Error> first_error;
  int removed = 0;
  if (progress.is_object() && progress.contains("items") && progress["items"].is_array()) {
    for (const nlohmann::json& entry : progress["items"]) {
      if (!entry.is_object()) continue;
      auto collection = CreatedItemCollection(entry.value("kind", ""));
      std::string id = entry.value("id", "");
      // An entry with an unknown kind or no id is passed over and not put in left, so it cannot
      // keep the pack marked as interrupted.
      if (!collection || id.empty()) continue;
      auto created = s->FindRecordById(*collection, id);
      // Gone already, or (never by the server's own writing) not of the pack's account.
      if (!created || created->GetString("account") != account) continue;
      if (auto st = s->Delete(*created); !st) {
        // A failed delete does not stop the others. The first error is kept for the answer, and
        // the entry is kept for the next attempt.
        if (!first_error) first_error = st.error();
        left.push_back(entry);
        continue;
      }
      ++removed;
    }
  }
  auto st = s->RunInTransaction([&](store::Store& tx) {
    return SaveInstallProgress(tx, pack.Id(), [&](nlohmann::json& p) {
      // Null ends the interrupted state. Otherwise just the items are replaced, so the state
      // beside them still says "installing".
      if (left.empty()) {
        p = nullptr;
      } else {
        p["items"] = left;
      }
    });
  });
  log::Warn()
      .Str("pack_id", pack.Id())
      .Str("account", account)
      .Int("removed", removed)
      .Int("left", static_cast<int>(left.size()))
      .Msg("interrupted pack install undone");
  // An error from a delete comes before one from saving the progress; st is the answer only when
  // no delete failed.
  if (first_error) return base::Fail(*first_error);
  return st;
}

// Takes no claim, so it must run while no installation is under way: a live one has the same
// "installing" state and would lose its records. A pack that fails does not stop the others, and
// the first error is returned at the end.
base::Status PackServiceImpl::UndoInterruptedInstalls(const base::Context& ctx) {
  store::Store* s = impl_->Store();
  if (s == nullptr) return base::Fail("record store is not open");
  // json_valid is asked first because json_extract raises an error on text that is not JSON, which
  // would fail the whole query. For such a row the CASE has no ELSE and gives NULL, which equals
  // nothing. The doubled braces come out of fmt as {:state}, the store's parameter.
  auto rows = s->Query(
      fmt::format(
          "SELECT id FROM `{}` WHERE CASE WHEN json_valid(`{}`) THEN json_extract(`{}`, '$.state') "
          "END = {{:state}}",
          kPacksCollection, kInstallProgressField, kInstallProgressField),
      {{"state", std::string(kProgressInstalling)}});
  if (!rows) return base::Fail(rows.error());
  std::optional<base::Error> first_error;
  for (const auto& row : *rows) {
    auto pack = s->FindRecordById(kPacksCollection, row.Text(size_t{0}));
    // The query gives only ids, so the record is loaded and its state tested once more. A record
    // that cannot be loaded is passed over without an error.
    if (!pack || !InstallIsRecorded(*pack)) continue;
    if (auto st = impl_->UndoInstall(ctx, *pack); !st && !first_error) first_error = st.error();
  }
  if (first_error) return base::Fail(*first_error);
  return base::Ok();
}

base::Result<std::string> PackServiceImpl::Impl::InstallAgent(
    const base::Context& ctx, std::string_view account_id, std::string_view payload,
    const InstallationMap& installed, std::string_view name_prefix, const ManifestItem& item,
    KnownRecords& known) const {
  // Ids are put into the raw text before it is parsed, so a placeholder is resolved in whichever
  // field it stands, and the checks below see the values that will be saved.
  std::string text = ApplyRefMap(payload, installed);
  if (auto st = CheckNoUnresolvedRefs(text); !st) return base::Fail(st.error());
  auto agent = ParseAgentPayload(text);
  if (!agent) return base::Fail(InstallFailed("parse agent yaml", agent.error()));

  // The provider and the MCP servers an agent names must be the account's own; others are
  // dropped, the rest of the agent is kept.
  auth::CallerInfo caller = CallerFor(account_id);
  // Ids the authorizer has accepted. The scan for raw ids further down would otherwise refuse
  // them, since they name existing records that this installation did not create.
  std::set<std::string, std::less<>> checked;
  if (!agent->llm_provider.empty()) {
    // A failed answer drops the provider, whatever the reason for it. The cleared field is then
    // not set on the record, but llm_model is kept.
    if (deps.authorizer->AssertLLMProviderAccessible(ctx, &caller, agent->llm_provider)) {
      checked.insert(agent->llm_provider);
    } else {
      log::Warn()
          .Str("ref", item.ref)
          .Str("account", account_id)
          .Msg("pack agent provider dropped: not a provider of the account");
      agent->llm_provider.clear();
    }
  }
  std::string tool_config_text;
  if (agent->tool_config) {
    auto entries = agent->tool_config->find("entries");
    if (entries != agent->tool_config->end() && entries->is_array()) {
      nlohmann::json kept = nlohmann::json::array();
      for (nlohmann::json& entry : *entries) {
        // An entry without a server_id, or with one that is not a non-empty string, names no
        // server to check and is kept as it is.
        const nlohmann::json* server =
            entry.is_object() ? base::FindField(entry, "server_id") : nullptr;
        if (server != nullptr && server->is_string() && !server->get<std::string>().empty()) {
          std::string id = server->get<std::string>();
          if (!deps.authorizer->AssertMCPServerAccessible(ctx, &caller, id)) {
            log::Warn()
                .Str("ref", item.ref)
                .Str("account", account_id)
                .Msg("pack agent tool entry dropped: not an MCP server of the account");
            continue;
          }
          checked.insert(std::move(id));
        }
        // Entries that stay are moved into a new array, so nothing is erased from the array while
        // the loop walks it.
        kept.push_back(std::move(entry));
      }
      *entries = std::move(kept);
    }
    // Dumped after the filter, so that the ids of dropped entries no longer count in the scan
    // below.
    tool_config_text = base::DumpJson(*agent->tool_config);
  }
  OccurrenceFilter unresolved = Unresolved(installed, known, checked);
  // Catches ids written out in the pack instead of placeholders. They would tie the new agent to
  // records that this installation neither created nor checked.
  if (HasUnresolvedRawIDs(agent->system_prompt, unresolved) ||
      HasUnresolvedRawIDs(tool_config_text, unresolved)) {
    return base::Fail(
        InstallFailed("agent contains unresolved resource ids after ref substitution"));
  }

  std::string name = name_prefix.empty() ? agent->name : std::string(name_prefix) + agent->name;
  if (name.empty()) name = item.name;
  store::Store* s = Store();
  if (s == nullptr) return base::Fail("record store is not open");
  auto record = s->NewRecord("agents");
  if (!record) return base::Fail(record.error());
  record->Set("account", std::string(account_id));
  record->Set("name", name);
  record->Set("system_prompt", agent->system_prompt);
  // Optional fields are set only when the agent has them; for the others the record stays as
  // NewRecord made it.
  if (!agent->llm_provider.empty()) record->Set("llm_provider", agent->llm_provider);
  if (!agent->llm_model.empty()) record->Set("llm_model", agent->llm_model);
  if (agent->tool_config) record->Set("tool_config", *agent->tool_config);
  if (auto st = s->Save(*record); !st) return base::Fail(st.error());
  return record->Id();
}

base::Result<std::string> PackServiceImpl::Impl::InstallDocument(
    const base::Context& ctx, std::string_view account_id, std::string_view payload,
    const std::map<std::string, std::string>& workspaces, const InstallationMap& installed,
    const ManifestItem& item) const {
  // The entry for the item's own ref goes first, then the one under kDefaultWorkspaceKey. An empty
  // value counts as absent, so a ref mapped to "" still gets the default. With neither, this
  // document fails and the other items go on.
  std::string workspace;
  if (auto it = workspaces.find(item.ref); it != workspaces.end()) workspace = it->second;
  if (workspace.empty()) {
    if (auto it = workspaces.find(std::string(kDefaultWorkspaceKey)); it != workspaces.end())
      workspace = it->second;
  }
  if (workspace.empty()) {
    return base::Fail(PackError(kCodeInstallNoWorkspace,
                                fmt::format("no target workspace for document {}", item.ref)));
  }
  DocumentItem doc = ParseDocumentMarkdown(payload);
  // Ids are put into the body alone; the name and title are used as they were parsed.
  std::string body = ApplyRefMap(doc.body, installed);
  // The first non-empty one of name, title, manifest name and ref is used. A document with the
  // title "Notes" and no name becomes "Notes".
  std::string name = doc.name;
  if (name.empty()) name = doc.title;
  if (name.empty()) name = item.name;
  if (name.empty()) name = item.ref;
  auto created = deps.documents->CreateDocument(ctx, workspace, account_id, name, "", body);
  if (!created) return base::Fail(created.error());
  return created->id;
}

base::Result<std::string> PackServiceImpl::Impl::InstallWorkflow(
    const base::Context& ctx, std::string_view account_id, std::string_view payload,
    const InstallationMap& installed, std::string_view name_prefix, const ManifestItem& item,
    KnownRecords& known) const {
  std::string text = ApplyRefMap(payload, installed);
  if (auto st = CheckNoUnresolvedRefs(text); !st) return base::Fail(st.error());
  // The whole text is scanned, and only ids created by this installation are excused. InstallAgent
  // also passes the ids it has checked; here there are none.
  if (HasUnresolvedRawIDs(text, Unresolved(installed, known))) {
    return base::Fail(
        InstallFailed("workflow contains unresolved resource ids after ref substitution"));
  }
  // Loaded from the text with ids filled in, so the schema and resource checks see real ids and
  // not placeholders.
  auto definition = deps.schema_loader->LoadWorkflow(text);
  if (!definition) {
    return base::Fail(PackError(kCodeWorkflowValidationFailed, "workflow validation failed",
                                base::Error(definition.error().Text())));
  }
  // Has to be set before the checks, because ValidateDefinitionForSave gets no account as an
  // argument of its own.
  definition->account_id = std::string(account_id);
  workflow::ValidationErrors problems = workflow::ValidateDefinitionForSave(
      ctx, *definition, deps.resource_validator.get(), deps.definition_loader.get());
  if (problems.HasErrors())
    return base::Fail(InstallFailed("workflow resource validation: " + problems.Text()));

  // The same rule as in WorkflowItemName, which the conflict check relies on. If one changes
  // without the other, a collision shows up only at the save, when earlier items have already been
  // created.
  std::string name = definition->name.empty() ? item.name : definition->name;
  if (!name_prefix.empty()) name = std::string(name_prefix) + name;
  store::Store* s = Store();
  if (s == nullptr) return base::Fail("record store is not open");
  auto record = s->NewRecord(workflow::kDefinitionsCollection);
  if (!record) return base::Fail(record.error());
  record->Set("account", std::string(account_id));
  record->Set("name", name);
  record->Set("description", definition->description);
  if (!definition->tags.empty()) record->Set("tags", definition->tags);
  // The substituted text is stored, not the loaded definition. A prefix goes into the name field
  // alone; the name inside the yaml stays as the pack has it.
  record->Set("yaml", text);
  // A save can fail for other reasons, so the name is looked up before the error is called a
  // collision. One can still happen here if a workflow of that name was added after the check in
  // Install.
  if (auto st = s->Save(*record); !st) {
    // Workflow names are unique within an account: say so, and how to install anyway.
    if (s->FindFirstRecordByFilter(workflow::kDefinitionsCollection,
                                   "account = {:account} && name = {:name}",
                                   {{"account", std::string(account_id)}, {"name", name}})) {
      return base::Fail(InstallFailed(
          fmt::format("a workflow named \"{}\" already exists in your account", name)));
    }
    return base::Fail(st.error());
  }
  return record->Id();
}

}  // namespace tallowfen::pack
