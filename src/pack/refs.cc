/*
 * Finds 15-character resource ids in item text, swaps ids for "<<ref>>" placeholders and back, and
 * checks that a composition includes what its texts refer to. For export, BuildIDRefMap turns the
 * items into an id-to-ref map and ReplaceIDsInContent writes placeholders from it. In the other
 * direction, ApplyRefMap fills placeholders from a map keyed by ref, and FindUnresolvedRefs lists
 * the placeholder names still in a text. ValidateCompositionReady joins the scan of loaded item
 * texts with FindMissingDependencies. Scanning and placeholder matching share one set of patterns,
 * built on first use.
 */
#include "pack/refs.h"

#include <memory>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "pack/errors.h"
#include "pack/manifest.h"

namespace tallowfen::pack {

namespace {

constexpr size_t kMaxSnippetBytes = 120;

struct Patterns {
  std::vector<std::pair<std::string_view, std::unique_ptr<RE2>>> keyed;
  std::unique_ptr<RE2> bare;
  std::unique_ptr<RE2> placeholder;
};

// Built once, on the first call; initialization of a function-local static is thread-safe. The
// object is never deleted, so the patterns stay usable while other statics are destroyed at exit.
const Patterns& GetPatterns() {
  static const Patterns* patterns = [] {
    auto* p = new Patterns;
    for (std::string_view key : PackScanKeys()) {
      // Group 1 is the key and group 2 the id; ScanText depends on these positions. Both quotes
      // are optional, so the id may stand bare or quoted after the colon.
      std::string pattern = "(" + RE2::QuoteMeta(key) + R"()\s*:\s*['"]?([a-z0-9]{15})['"]?)";
      p->keyed.emplace_back(key, std::make_unique<RE2>(pattern));
    }
    // The word boundaries reject a piece of a longer run: 16 letters in a row give no match. A
    // plain 15-letter word such as "congratulations" does match.
    p->bare = std::make_unique<RE2>(R"(\b([a-z0-9]{15})\b)");
    p->placeholder = std::make_unique<RE2>(R"(<<\s*([a-zA-Z_][a-zA-Z0-9_]*)\s*>>)");
    return p;
  }();
  return *patterns;
}

// Calls fn(groups) for each match, left to right, without overlap: groups[0] is the whole
// match, then the capturing groups. The search keeps the text around each position, so word
// boundaries see the real neighbours.
template <class Fn>
void ForEachMatch(const RE2& re, std::string_view text, Fn&& fn) {
  re2::StringPiece input(text.data(), text.size());
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  std::vector<std::string_view> views(static_cast<size_t>(n));
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    for (int i = 0; i < n; ++i) views[i] = std::string_view(groups[i].data(), groups[i].size());
    fn(views);
    size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    // An empty match at pos would leave end equal to pos and loop forever, so the search then
    // moves on by one byte.
    pos = end > pos ? end : pos + 1;
  }
}

std::string Snippet(std::string_view match) {
  if (match.size() <= kMaxSnippetBytes) return std::string(match);
  return std::string(base::ValidPrefix(match, kMaxSnippetBytes)) + "...";
}

}  // namespace

void to_json(nlohmann::json& j, const CompositionItem& item) {
  j = nlohmann::json{{"ref", item.ref}, {"kind", item.kind}, {"source_id", item.source_id}};
  if (!item.name.empty()) j["name"] = item.name;
  if (!item.role.empty()) j["role"] = item.role;
  if (!item.depends_on.empty()) j["depends_on"] = item.depends_on;
}

// Starts from a fresh item, so a reused object keeps no old values. A missing key and an explicit
// null both leave the default, while a value of the wrong type makes get throw.
void from_json(const nlohmann::json& j, CompositionItem& item) {
  item = CompositionItem{};
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "item must be an object", &j);
  auto text = [&j](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) out = it->get<std::string>();
  };
  text("ref", item.ref);
  text("kind", item.kind);
  text("source_id", item.source_id);
  text("name", item.name);
  text("role", item.role);
  if (auto it = j.find("depends_on"); it != j.end() && !it->is_null())
    item.depends_on = it->get<std::vector<std::string>>();
}

void from_json(const nlohmann::json& j, Composition& c) {
  c = Composition{};
  // A null composition reads as the default one, unlike a null item, which throws.
  if (j.is_null()) return;
  if (!j.is_object())
    throw nlohmann::json::type_error::create(302, "composition must be an object", &j);
  if (auto it = j.find("version"); it != j.end() && !it->is_null()) c.version = it->get<int64_t>();
  if (auto it = j.find("items"); it != j.end() && !it->is_null())
    c.items = it->get<std::vector<CompositionItem>>();
}

void to_json(nlohmann::json& j, const IDOccurrence& o) {
  j = nlohmann::json{{"id", o.id}};
  if (!o.kind.empty()) j["kind"] = o.kind;
  if (!o.field.empty()) j["field"] = o.field;
  if (!o.snippet.empty()) j["snippet"] = o.snippet;
  j["source"] = o.source;
}

void to_json(nlohmann::json& j, const MissingDependency& m) {
  j = nlohmann::json{{"id", m.id}};
  if (!m.field.empty()) j["field"] = m.field;
  j["referenced_from"] = m.referenced_from;
}

// The order of the keys matters: ScanText tries them in turn and the first hit for an id sets its
// field. If one id follows both "agent_id:" and "scope_id:", the field is agent_id wherever the
// two stand in the text. The views refer to string literals, so GetPatterns can keep them without
// copying.
const std::vector<std::string_view>& PackScanKeys() {
  static const std::vector<std::string_view> kKeys = {"agent_id",
                                                      "workspace_id",
                                                      "document_id",
                                                      "mcp_server_id",
                                                      "workflow_id",
                                                      "skills_workspace_id",
                                                      "memory_workspace_id",
                                                      "memory_doc_id",
                                                      "memory_log_doc_id",
                                                      "scope_id",
                                                      "provider_id",
                                                      "llm_provider_id",
                                                      "workspace_ids"};
  return kKeys;
}

// Reports each id once per text. The result is grouped by key, with bare ids last, so it does not
// follow the order of the text.
std::vector<IDOccurrence> ScanText(std::string_view source, std::string_view text) {
  const Patterns& patterns = GetPatterns();
  std::vector<IDOccurrence> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& [key, re] : patterns.keyed) {
    ForEachMatch(*re, text, [&](const std::vector<std::string_view>& g) {
      std::string id(g[2]);  // g[1] is the key
      if (!seen.insert(id).second) return;
      out.push_back(IDOccurrence{id, "", std::string(key), Snippet(g[0]), std::string(source)});
    });
  }
  // Must run after the keyed passes. The bare pattern also hits ids found under a key, and seen
  // drops those, which keeps the entry that carries the field.
  ForEachMatch(*patterns.bare, text, [&](const std::vector<std::string_view>& g) {
    std::string_view id = g[1];
    if (!seen.emplace(id).second) return;
    out.push_back(IDOccurrence{std::string(id), "", "", std::string(id), std::string(source)});
  });
  return out;
}

// With field "agent_id" the slug is "agent-id" and the base becomes "agent_id"; index 2 gives
// "agent_id_2" and index 0 gives "agent_id".
std::string SuggestRef(std::string_view kind, std::string_view field, int index) {
  std::string base(kind);
  std::string slug = SanitizeSlug(field);
  // SanitizeSlug answers "pack" when nothing usable is left, and then the kind stays as the base.
  // The local string named base does not hide the namespace, because lookup before "::" ignores
  // variables.
  if (slug != "pack") base = base::ReplaceAll(slug, "-", "_");
  if (index <= 0) return base;
  return fmt::format("{}_{}", base, index);
}

std::map<std::string, std::string> BuildSuggestions(const std::vector<CompositionItem>& items,
                                                    const std::vector<IDOccurrence>& occurrences) {
  std::map<std::string, std::string> by_source;
  for (const CompositionItem& item : items) {
    // When two items share a source_id, the later item's ref wins.
    if (!item.source_id.empty() && !item.ref.empty()) by_source[item.source_id] = item.ref;
  }
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < occurrences.size(); ++i) {
    const IDOccurrence& o = occurrences[i];
    if (auto it = by_source.find(o.id); it != by_source.end()) {
      out[o.id] = it->second;
    } else if (!out.contains(o.id)) {
      // The index is the position in occurrences, not a count of suggestions, so numbers can have
      // gaps. A repeated id keeps its first suggestion.
      out[o.id] = SuggestRef(o.kind, o.field, static_cast<int>(i));
    }
  }
  return out;
}

// Stops at the first bad item. Trimming serves only the emptiness tests: refs and ids are stored
// as given, so "a" and "a " are different refs. Refs must be unique, but a repeated source_id is
// accepted and takes the later ref.
base::Result<ReferenceMap> BuildIDRefMap(const std::vector<CompositionItem>& items) {
  auto invalid = [](std::string message) {
    return base::Fail(
        PackError(kCodeInvalidComposition, "invalid pack composition", base::Error(message)));
  };
  ReferenceMap out;
  std::set<std::string, std::less<>> refs;
  for (const CompositionItem& item : items) {
    if (base::TrimSpace(item.ref).empty())
      return invalid(
          fmt::format("composition item {} is missing ref", base::Quote(item.source_id)));
    if (base::TrimSpace(item.source_id).empty())
      return invalid(
          fmt::format("composition item {} is missing source_id", base::Quote(item.ref)));
    if (!refs.insert(item.ref).second)
      return invalid(fmt::format("duplicate ref {} in composition", base::Quote(item.ref)));
    out[item.source_id] = item.ref;
  }
  return out;
}

// Accepts the same names as the placeholder pattern in GetPatterns, so the two must change
// together. "my_ref2" passes; "2ref" and "my-ref" fail.
bool IsPlaceholderName(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string ReplaceIDsInContent(std::string_view text, const ReferenceMap& refs) {
  std::string out(text);
  for (const auto& [id, ref] : refs) {
    // An empty ref would produce "<<>>", which the placeholder pattern cannot match, so nothing
    // could fill it later.
    if (id.empty() || ref.empty()) continue;
    // Works on the output of the previous round and matches plain substrings, without a
    // word-boundary test.
    out = base::ReplaceAll(out, id, "<<" + ref + ">>");
  }
  return out;
}

// Makes a single pass, so inserted values are not searched for placeholders. With x mapped to
// "id1", "a <<x>> b" matches at 2, copied moves to 7, and the result is "a id1 b".
std::string ApplyRefMap(std::string_view text, const InstallationMap& installed) {
  std::string out;
  size_t copied = 0;
  ForEachMatch(*GetPatterns().placeholder, text, [&](const std::vector<std::string_view>& g) {
    std::string_view whole = g[0];
    auto it = installed.find(g[1]);
    // Returning without moving copied leaves an unknown placeholder in the text, since the next
    // append or the final one copies it unchanged.
    if (it == installed.end() || it->second.empty()) return;
    size_t at = static_cast<size_t>(whole.data() - text.data());
    out.append(text.substr(copied, at - copied));
    out += it->second;
    copied = at + whole.size();
  });
  out.append(text.substr(copied));
  return out;
}

std::vector<std::string> FindUnresolvedRefs(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  ForEachMatch(*GetPatterns().placeholder, text, [&](const std::vector<std::string_view>& g) {
    if (seen.emplace(g[1]).second) out.emplace_back(g[1]);
  });
  return out;
}

// The first loader error ends the scan and discards what was found so far. An empty filter keeps
// every occurrence.
base::Result<std::vector<ids::IDOccurrence>> ScanCompositionItems(
    const std::vector<CompositionItem>& items, const ItemTextLoader& loader,
    const OccurrenceFilter& filter) {
  std::vector<ids::IDOccurrence> out;
  for (const CompositionItem& item : items) {
    auto text = loader(item);
    if (!text) return base::Fail(text.error());
    for (ids::IDOccurrence& o :
         ids::ScanText(fmt::format("{}:{}", item.kind, item.source_id), *text)) {
      if (!filter || filter(o)) out.push_back(std::move(o));
    }
  }
  return out;
}

std::vector<MissingDependency> FindMissingDependencies(
    const std::vector<CompositionItem>& items, const std::vector<ids::IDOccurrence>& occurrences) {
  std::set<std::string, std::less<>> sources;
  for (const CompositionItem& item : items) {
    if (!item.source_id.empty()) sources.insert(item.source_id);
  }
  std::vector<MissingDependency> out;
  std::set<std::pair<std::string, std::string>> reported;
  for (const ids::IDOccurrence& o : occurrences) {
    if (sources.contains(o.id)) continue;
    // Repeats are dropped per id and source, so an id missing from two items is reported once for
    // each.
    if (!reported.emplace(o.id, o.source).second) continue;
    out.push_back(MissingDependency{o.id, o.field, o.source});
  }
  return out;
}

// The Result fails only when the scan does. Missing dependencies come back in a successful Result
// with check.error set, so callers must test both.
base::Result<CompositionCheck> ValidateCompositionReady(const std::vector<CompositionItem>& items,
                                                        const ItemTextLoader& loader,
                                                        const OccurrenceFilter& filter) {
  auto occurrences = ScanCompositionItems(items, loader, filter);
  if (!occurrences) return base::Fail(occurrences.error());
  CompositionCheck check;
  check.missing = FindMissingDependencies(items, *occurrences);
  if (!check.missing.empty()) {
    check.error = PackError(
        kCodeCompositionUnresolvedRefs,
        fmt::format("composition references {} resource id(s) that are not included in the pack",
                    check.missing.size()));
  }
  return check;
}

bool HasUnresolvedRawIDs(std::string_view text, const OccurrenceFilter& filter) {
  // "export" is just the source label that the filter sees. The first accepted occurrence settles
  // the answer.
  for (const ids::IDOccurrence& o : ids::ScanText("export", text)) {
    if (!filter || filter(o)) return true;
  }
  return false;
}

}  // namespace tallowfen::pack
