/*
 * Checks, scans and exports the items of a pack, hands out stored archives, and keeps the claims
 * that let one holder at a time work on a pack id. Preview and export both verify the account's
 * access to an item before its text is loaded, then look for record ids in that text. Export goes
 * on to map source ids to refs, rewrite each text with placeholders, build the archive from the
 * texts, a manifest and a readme, and finally save it on the pack record. KnownRecords remembers
 * id lookups for the length of one call, and InstallClaims guards its set of held ids with a
 * mutex.
 */
#include "pack/service.h"

#include <array>

#include <fmt/format.h>

#include "agent/agent_provider.h"
#include "base/json.h"
#include "base/strings.h"
#include "framework/app.h"
#include "framework/files/filesystem.h"
#include "log/log.h"
#include "metadata/metadata.h"
#include "pack/errors.h"
#include "pack/service_internal.h"
#include "workflow/schema_loader.h"

namespace tallowfen::pack {

namespace store = framework::store;

namespace {

struct KindCollection {
  std::string_view kind;
  std::string_view collection;
};

// The collections of the kinds a pack carries.
constexpr std::array<KindCollection, 3> kItemCollections{{
    {kKindAgent, "agents"},
    {kKindDocument, "vq_documents"},
    {kKindWorkflow, "wf_workflow_definitions"},
}};

// The collections whose record ids item texts may name. The names are fixed here; they are
// the only text that goes into the lookup's SQL besides bound values.
constexpr std::array<KindCollection, 6> kReferenceableCollections{{
    {"agent", "agents"},
    {"document", "vq_documents"},
    {"workflow", "wf_workflow_definitions"},
    {"workspace", "vq_workspaces"},
    {"mcp_server", "mcp_servers"},
    {"llm_provider", "llm_providers"},
}};

// Searches only the kinds a pack can carry. A workspace may be named inside a text, yet gives
// nullopt here, and callers then refuse it as an item.
std::optional<std::string_view> CollectionOf(std::string_view kind) {
  for (const KindCollection& k : kItemCollections) {
    if (k.kind == kind) return k.collection;
  }
  return std::nullopt;
}

base::Error UnsupportedKind(std::string_view kind) {
  return PackError(kCodeUnsupportedItemKind, fmt::format("unsupported item kind {}", kind));
}

// Looks at the first AppError of the chain only; an error without one matches no code.
bool IsCode(const base::Error& err, std::initializer_list<std::string_view> codes) {
  const errors::AppError* app = FirstAppError(err);
  if (app == nullptr) return false;
  for (std::string_view c : codes) {
    if (app->code == c) return true;
  }
  return false;
}

// The tool configuration of an agent record, when it is a JSON object.
std::optional<nlohmann::json> ToolConfigOf(const store::Record& agent) {
  // Null, an array or any other non-object counts as no configuration. The result is a copy, so
  // rewriting it during an export leaves the record untouched.
  const nlohmann::json& value = agent.Get("tool_config");
  if (!value.is_object()) return std::nullopt;
  return value;
}

// Entries that are not strings are skipped without an error: ["a", 3, "b"] gives "a" and "b", and
// a value that is no array gives an empty list.
std::vector<std::string> TextEntries(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const nlohmann::json& v : value) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Rewrites a text for export. A mapped id whose ref cannot be written as a placeholder, and that
// the text holds, is reported in `unusable_ref` (the text would carry a reference that no
// installation can resolve).
std::string RewriteForExport(std::string_view text, const ReferenceMap& refs,
                             std::string* unusable_ref) {
  // The search has to run on the original text, since the ids are gone after the replacement. A
  // ref such as "my-agent" is unusable because "-" is not allowed in a placeholder name. Only the
  // first such ref is kept, also across several calls that share the same string.
  for (const auto& [id, ref] : refs) {
    if (!IsPlaceholderName(ref) && text.find(id) != std::string_view::npos && unusable_ref->empty())
      *unusable_ref = ref;
  }
  return ReplaceIDsInContent(text, refs);
}

}  // namespace

// ---- KnownRecords -------------------------------------------------------------------------

const std::string& KnownRecords::KindOf(std::string_view id) {
  // Answers are remembered, including the empty kind for an id without a record, so a word that
  // recurs in many texts is looked up once.
  if (auto it = kinds_.find(id); it != kinds_.end()) return it->second;
  std::string kind;
  // Without a store or an account every id counts as unknown and no query is run.
  if (store_ != nullptr && !account_id_.empty()) {
    // Every referenceable collection keeps its records' account in `account`, and its access
    // rules let a user read exactly the records of the user's account.
    for (const KindCollection& c : kReferenceableCollections) {
      // fmt turns "{{:id}}" into "{:id}", the marker of a bound value, and puts the collection
      // name into "{}". Id and account are bound, never formatted into the SQL. The first
      // collection with a match decides the kind.
      auto row = store_->QueryOne(
          fmt::format("SELECT 1 FROM `{}` WHERE id = {{:id}} AND account = {{:account}} LIMIT 1",
                      c.collection),
          {{"id", std::string(id)}, {"account", account_id_}});
      if (row) {
        kind = std::string(c.kind);
        break;
      }
    }
  }
  return kinds_.emplace(std::string(id), std::move(kind)).first->second;
}

OccurrenceFilter KnownRecords::ExistingOnly() {
  // An id found under a key is accepted without a lookup, so a reference to a deleted record is
  // still reported; a bare word counts only when the account has such a record. The filter holds
  // `this`, so the KnownRecords object must outlive it.
  return [this](const ids::IDOccurrence& o) { return !o.field.empty() || !KindOf(o.id).empty(); };
}

// ---- JSON forms ---------------------------------------------------------------------------

nlohmann::json ToJson(const PreviewCompositionResponse& response) {
  nlohmann::json out = nlohmann::json::object();
  // The key is present even without findings, but then holds null and not an empty array.
  // Suggestions are an object in either case, and missing dependencies are left out when there are
  // none.
  out["occurrences"] =
      response.occurrences.empty() ? nlohmann::json(nullptr) : nlohmann::json(response.occurrences);
  out["suggestions"] = nlohmann::json::object();
  for (const auto& [id, ref] : response.suggestions) out["suggestions"][id] = ref;
  if (!response.missing_dependencies.empty())
    out["missing_dependencies"] = response.missing_dependencies;
  return out;
}

// Used for the file stored by an export as well as for the download name, so both follow the same
// sanitising.
std::string ArchiveFileName(std::string_view slug) {
  return SanitizeSlug(slug) + std::string(kArchiveExtension);
}

// ---- InstallClaims ------------------------------------------------------------------------

InstallClaims::Claim::~Claim() {
  // Giving the claim up happens in the destructor, so an early return or an exception in the
  // holder still frees the pack id. A claim without an owner has nothing to release.
  if (owner_ != nullptr) owner_->Release(pack_id_);
}

std::optional<InstallClaims::Claim> InstallClaims::TryAcquire(std::string_view pack_id) {
  std::lock_guard<std::mutex> lock(mu_);
  // A pack id that is already held gives nullopt at once; there is no waiting for the other
  // holder.
  if (!held_.emplace(pack_id).second) return std::nullopt;
  // The claim is built directly inside the returned optional. A temporary one destroyed here would
  // call Release, which locks the same non-recursive mutex that is still held.
  return std::optional<Claim>(std::in_place, this, std::string(pack_id));
}

void InstallClaims::Release(const std::string& pack_id) {
  std::lock_guard<std::mutex> g(mu_);
  held_.erase(pack_id);
}

// ---- Shared steps -------------------------------------------------------------------------

store::Store* PackServiceImpl::Impl::Store() const {
  // Asked for anew at each use and possibly null, so each caller has to handle a store that is not
  // open.
  return deps.app != nullptr ? deps.app->StorePtr() : nullptr;
}

base::Time PackServiceImpl::Impl::Now() const {
  return deps.clock != nullptr ? deps.clock->Now() : base::Clock::Real().Now();
}

auth::CallerInfo PackServiceImpl::Impl::CallerFor(std::string_view account_id) {
  return auth::CallerInfo{std::string(account_id), "", true};
}

base::Result<store::Record> PackServiceImpl::Impl::LoadPackRecord(
    std::string_view pack_id, std::string_view account_id) const {
  store::Store* s = Store();
  // A closed store, an unknown id and a pack of another account all get this same answer, so a
  // caller does not learn that someone else's pack exists.
  auto not_found = [&] {
    return base::Fail(PackError(kCodePackNotFound, fmt::format("pack not found: {}", pack_id)));
  };
  if (s == nullptr) return not_found();
  auto record = s->FindRecordById(kPacksCollection, pack_id);
  // The test for an empty account matters because a record with an empty `account` would otherwise
  // equal an empty account id and be handed out.
  if (!record || record->GetString("account") != account_id || account_id.empty())
    return not_found();
  return record;
}

base::Result<std::vector<CompositionItem>> PackServiceImpl::Impl::CompositionFromRecord(
    const store::Record& pack) {
  Composition composition;
  try {
    composition = pack.Get("composition").get<Composition>();
  } catch (const std::exception& e) {
    return base::Fail(
        PackError(kCodeInvalidComposition, "invalid pack composition", base::Error(e.what())));
  }
  // A composition that decodes but has no items gets its own code, apart from one that cannot be
  // decoded.
  if (composition.items.empty())
    return base::Fail(PackError(kCodeCompositionEmpty, "pack has no composition items"));
  return composition.items;
}

base::Status PackServiceImpl::Impl::VerifyItemOwnership(const base::Context& ctx,
                                                        std::string_view account_id,
                                                        const CompositionItem& item) const {
  // The kind has to be checked first: the last branch below takes everything that is neither agent
  // nor document for a workflow.
  if (!CollectionOf(item.kind)) return base::Fail(UnsupportedKind(item.kind));
  auth::CallerInfo caller = CallerFor(account_id);
  base::Status st;
  if (item.kind == kKindAgent) {
    auto agent = deps.agents->GetAgent(ctx, item.source_id, &caller);
    if (!agent) st = base::Fail(agent.error());
  } else if (item.kind == kKindDocument) {
    st = deps.authorizer->AssertDocumentAccessible(ctx, &caller, item.source_id);
  } else {
    st = deps.authorizer->AssertWorkflowAccessible(ctx, &caller, item.source_id);
  }
  if (st) return st;
  // Only these two codes mean a refusal. Any other failure, whatever its cause, is reported as an
  // item that was not found, and the original error is not wrapped.
  if (IsCode(st.error(), {"resource_access_denied", "agent_access_denied"})) {
    return base::Fail(PackError(kCodeCompositionItemForbidden,
                                fmt::format("access denied for {} {}", item.kind, item.source_id)));
  }
  return base::Fail(PackError(kCodeCompositionItemNotFound,
                              fmt::format("{} {} not found", item.kind, item.source_id)));
}

// Makes no account check of its own, so VerifyItemOwnership must have passed for the item. For an
// agent the text is the whole payload, which brings ids in the name, the prompt and the tool
// configuration before the scanner.
base::Result<std::string> PackServiceImpl::Impl::LoadItemText(const CompositionItem& item) const {
  auto collection = CollectionOf(item.kind);
  if (!collection) return base::Fail(UnsupportedKind(item.kind));
  store::Store* s = Store();
  if (s == nullptr) return base::Fail("record store is not open");
  auto record = s->FindRecordById(*collection, item.source_id);
  if (!record) return base::Fail(record.error());
  if (item.kind == kKindAgent) {
    AgentPayload payload;
    payload.name = record->GetString("name");
    payload.system_prompt = record->GetString("system_prompt");
    payload.tool_config = ToolConfigOf(*record);
    return WriteAgentPayload(payload);
  }
  if (item.kind == kKindDocument) return record->GetString("text_content");
  return record->GetString("yaml");
}

base::Result<std::pair<std::string, std::string>> PackServiceImpl::Impl::ExportItem(
    const CompositionItem& item, const ReferenceMap& refs) const {
  auto collection = CollectionOf(item.kind);
  if (!collection) return base::Fail(UnsupportedKind(item.kind));
  store::Store* s = Store();
  if (s == nullptr) return base::Fail("record store is not open");
  auto record = s->FindRecordById(*collection, item.source_id);
  if (!record) return base::Fail(record.error());
  std::string unusable;
  // Turns the ref collected by the rewrites into an error. Each branch must call it after its last
  // rewrite and before it returns a file.
  auto unusable_ref = [&unusable]() -> base::Status {
    if (unusable.empty()) return base::Ok();
    return base::Failf(
        "ref {} of a referenced item cannot be written as a placeholder (use letters, digits and "
        "\"_\", not starting with a digit)",
        base::Quote(unusable));
  };
  std::string path = ItemPath(item.kind, item.ref);

  if (item.kind == kKindAgent) {
    AgentPayload payload;
    payload.name = record->GetString("name");
    payload.system_prompt = RewriteForExport(record->GetString("system_prompt"), refs, &unusable);
    payload.tool_config = ToolConfigOf(*record);
    if (payload.tool_config) {
      // Rewriting the dumped JSON reaches ids at any depth without walking the tree. A valid
      // placeholder name cannot break a JSON string. A ref that could, for instance one with a
      // quote in it, may make the parsing fail and leave the configuration as it was, but
      // unusable_ref then fails the item.
      std::string rewritten =
          RewriteForExport(base::DumpJson(*payload.tool_config), refs, &unusable);
      if (auto decoded = base::ParseJson(rewritten); decoded && decoded->is_object()) {
        for (auto it = decoded->begin(); it != decoded->end(); ++it)
          (*payload.tool_config)[it.key()] = it.value();
      }
    }
    if (auto st = unusable_ref(); !st) return base::Fail(st.error());
    return std::make_pair(path, WriteAgentPayload(payload));
  }
  if (item.kind == kKindDocument) {
    std::string body = RewriteForExport(record->GetString("text_content"), refs, &unusable);
    if (auto st = unusable_ref(); !st) return base::Fail(st.error());
    return std::make_pair(path, WriteDocumentMarkdown(record->GetString("title"),
                                                      record->GetString("name"), item.role, body));
  }
  std::string text = RewriteForExport(record->GetString("yaml"), refs, &unusable);
  if (auto st = unusable_ref(); !st) return base::Fail(st.error());
  // Validation runs on the rewritten text because that is what the archive will hold, so the
  // loader has to accept placeholders where ids stood. The loaded workflow itself is not used.
  auto loaded = deps.schema_loader->LoadWorkflow(text);
  if (!loaded) {
    return base::Fail(PackError(kCodeWorkflowValidationFailed, "workflow validation failed",
                                base::Error(loaded.error().Text())));
  }
  return std::make_pair(path, text);
}

base::Result<std::string> PackServiceImpl::Impl::ReadPackFileBytes(
    const base::Context& ctx, const store::Record& pack) const {
  std::string name = pack.GetString("file");
  if (name.empty()) return base::Fail(PackError(kCodePackNoFile, "pack has no archive file"));
  if (deps.app == nullptr) return base::Fail("file storage is not open");
  auto reader = deps.app->Files().Open(ctx, pack.BaseFilesPath() + "/" + name);
  if (!reader) return base::Fail(reader.error());
  std::string bytes;
  char buf[64 * 1024];
  std::optional<base::Error> failure;
  while (bytes.size() < kMaxArchiveBytes) {
    // The smaller of the two sizes keeps the total within kMaxArchiveBytes: with 10 bytes left, 10
    // are requested and not 65,536. A read of zero bytes marks the end of the file.
    auto n = (*reader)->Read(buf, std::min(sizeof buf, kMaxArchiveBytes - bytes.size()));
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    bytes.append(buf, *n);
  }
  // The reader is closed on the failure path too, before anything is returned. A read error takes
  // precedence over an error from closing.
  auto closed = (*reader)->Close();
  if (failure) return base::Fail(*failure);
  if (!closed) return base::Fail(closed.error());
  return bytes;
}

// ---- PackServiceImpl: preview, export, download ---------------------------------------------

PackServiceImpl::PackServiceImpl(PackServiceDeps deps)
    : impl_(std::make_shared<Impl>(std::move(deps))) {}

base::Result<PreviewCompositionResponse> PackServiceImpl::PreviewComposition(
    const base::Context& ctx, std::string_view account_id,
    const std::vector<CompositionItem>& items) {
  KnownRecords known(impl_->Store(), std::string(account_id));
  PreviewCompositionResponse response;
  std::vector<ids::IDOccurrence> shared;
  for (const CompositionItem& item : items) {
    if (auto st = impl_->VerifyItemOwnership(ctx, account_id, item); !st)
      return base::Fail(st.error());
    auto text = impl_->LoadItemText(item);
    if (!text) return base::Fail(text.error());
    for (IDOccurrence& o : ScanText(fmt::format("{}:{}", item.kind, item.source_id), *text)) {
      // A bare 15-character word may be an id or plain prose: "recommendations" has exactly 15
      // letters. Only a matching record of the account makes it an occurrence, and that record
      // also supplies the kind. Under a key, the key decides the kind.
      if (o.field.empty()) {
        o.kind = known.KindOf(o.id);
        if (o.kind.empty()) continue;  // an ordinary word
      } else {
        o.kind = std::string(ids::KindForField(o.field));
      }
      // This copy has to be made before the move below empties the strings. It is in the shared
      // scanner's type, which FindMissingDependencies takes.
      shared.push_back(ids::IDOccurrence{o.id, o.field, o.snippet, o.source});
      response.occurrences.push_back(std::move(o));
    }
  }
  response.suggestions = BuildSuggestions(items, response.occurrences);
  response.missing_dependencies = FindMissingDependencies(items, shared);
  return response;
}

base::Result<ArchiveFile> PackServiceImpl::Export(const base::Context& ctx,
                                                  std::string_view pack_id,
                                                  std::string_view account_id,
                                                  std::string_view app_version,
                                                  std::string_view edition) {
  auto record = impl_->LoadPackRecord(pack_id, account_id);
  if (!record) return base::Fail(record.error());
  auto items = Impl::CompositionFromRecord(*record);
  if (!items) return base::Fail(items.error());
  // All items are verified before the first text is loaded, so one forbidden item ends the export
  // before any content is read.
  for (const CompositionItem& item : *items) {
    if (auto st = impl_->VerifyItemOwnership(ctx, account_id, item); !st)
      return base::Fail(st.error());
  }
  // Declared ahead of the filter that points to it, and shared by the composition check and the
  // later scan of each exported text, so the remembered lookups serve both.
  KnownRecords known(impl_->Store(), std::string(account_id));
  OccurrenceFilter existing = known.ExistingOnly();
  auto check = ValidateCompositionReady(
      *items, [this](const CompositionItem& item) { return impl_->LoadItemText(item); }, existing);
  // Two different failures: here a text could not be loaded, while the next line handles a
  // finished scan that found ids outside the pack.
  if (!check) return base::Fail(check.error());
  if (check->error) return base::Fail(*check->error);
  auto refs = BuildIDRefMap(*items);
  if (!refs) return base::Fail(refs.error());

  std::string slug = record->GetString("slug");
  std::map<std::string, std::string> files;
  Manifest manifest;
  manifest.format_version = std::string(kFormatVersion);
  std::map<std::string, std::string> ref_by_path;
  for (const CompositionItem& item : *items) {
    // Two items whose refs make one entry path would overwrite each other's file.
    std::string path = ItemPath(item.kind, item.ref);
    // Runs as a separate pass, so a clash is reported before any item is exported, and the message
    // can name both refs.
    if (auto [it, fresh] = ref_by_path.emplace(path, item.ref); !fresh) {
      return base::Fail(PackError(
          kCodeExportFailed,
          fmt::format("items {} and {} would both be stored as {} in the archive; give each "
                      "item a ref of its own",
                      base::Quote(it->second), base::Quote(item.ref), path)));
    }
  }
  for (const CompositionItem& item : *items) {
    auto exported = impl_->ExportItem(item, *refs);
    if (!exported) {
      return base::Fail(
          PackError(kCodeExportFailed, fmt::format("export item {}", item.ref), exported.error()));
    }
    // Scans the finished file, not the source text. This catches ids that the rewriting did not
    // touch, such as one in an agent's name or a document's title, which ExportItem copies as they
    // are.
    if (HasUnresolvedRawIDs(exported->second, existing)) {
      return base::Fail(PackError(
          kCodeExportFailed,
          fmt::format("export item {} still contains unresolved resource ids", item.ref)));
    }
    manifest.items.push_back(
        ManifestItem{item.ref, item.kind, item.name, exported->first, item.depends_on, item.role});
    // The text is moved away here, so the scan above must come first. The path is only copied, and
    // the manifest entry carries the same one.
    files[exported->first] = std::move(exported->second);
  }

  ManifestPack& p = manifest.pack;
  // The manifest identifies the pack by its slug; the record id is not written to it.
  p.id = slug;
  p.title = record->GetString("title");
  p.short_description = record->GetString("short_description");
  p.category = record->GetString("category");
  p.tags = TextEntries(record->Get("tags"));
  p.author_name = record->GetString("author_name");
  // Read once, so that the manifest and the pack record carry the same export time.
  base::Time now = impl_->Now();
  p.exported_at = metadata::FormatRFC3339(now);
  p.exporter =
      Exporter{std::string(kExporterProduct), std::string(app_version), std::string(edition)};
  files[std::string(kManifestPath)] = WriteManifest(manifest);
  std::string readme = record->GetString("long_description");
  // A pack without a long description gets a readme made of its title as a heading, a blank line
  // and the short description.
  if (readme.empty()) readme = fmt::format("# {}\n\n{}", p.title, p.short_description);
  files[std::string(kReadmePath)] = std::move(readme);

  auto archive = BuildArchive(files);
  if (!archive) return base::Fail(archive.error());
  std::string file_name = ArchiveFileName(slug);
  auto file = framework::files::NewFileFromBytes(file_name, *archive);
  if (!file) return base::Fail(file.error());
  store::Store* s = impl_->Store();
  if (s == nullptr)
    return base::Fail(
        PackError(kCodeExportFailed, "save pack record", base::Error("record store is not open")));
  // Only the fields of the export change, on the record as it is now: an edit of the title or
  // the composition made while the archive was built stays.
  base::Status saved = s->RunInTransaction([&](store::Store& tx) -> base::Status {
    auto current = tx.FindRecordById(kPacksCollection, record->Id());
    if (!current) return base::Fail(current.error());
    current->SetFile("file", std::move(*file));
    current->Set("format_version", std::string(kFormatVersion));
    current->Set("status", "exported");
    current->SetDateTime("exported_at", now);
    return tx.Save(*current);
  });
  // The archive is returned only after the record was saved. If the transaction fails, the caller
  // gets the error and not a file that the pack does not know about.
  if (!saved) return base::Fail(PackError(kCodeExportFailed, "save pack record", saved.error()));
  log::Info().Str("pack_id", pack_id).Str("account", account_id).Msg("pack exported");
  // The bytes can be moved out only now, since the stored file was made from the same string.
  return ArchiveFile{std::move(*archive), std::move(file_name)};
}

base::Result<ArchiveFile> PackServiceImpl::DownloadStoredArchive(const base::Context& ctx,
                                                                 std::string_view pack_id,
                                                                 std::string_view account_id) {
  auto record = impl_->LoadPackRecord(pack_id, account_id);
  if (!record) return base::Fail(record.error());
  auto bytes = impl_->ReadPackFileBytes(ctx, *record);
  if (!bytes) return base::Fail(bytes.error());
  // The bytes are those of the last stored archive, with nothing rebuilt, but the name comes from
  // the current slug and so may differ from the stored file's name.
  return ArchiveFile{std::move(*bytes), ArchiveFileName(record->GetString("slug"))};
}

}  // namespace tallowfen::pack
