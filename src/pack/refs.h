// Record ids inside item texts: the scanners that find them, the ref suggestions shown while a
// pack's composition is edited, the completeness checks, and the two rewriting directions
// (ids of pack items to "<<ref>>" placeholders on export, placeholders to new ids on install).
//
// Pure text handling; the pack service loads the texts and decides what a finding means.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ids/ids.h"

namespace tallowfen::pack {

struct CompositionItem {
  std::string ref;
  std::string kind;
  std::string source_id;
  std::string name;                     // omitted from JSON when empty
  std::string role;                     // omitted from JSON when empty
  std::vector<std::string> depends_on;  // omitted from JSON when empty
};
void to_json(nlohmann::json& j, const CompositionItem& item);
// Lenient about missing keys; a value of the wrong type throws (nlohmann's type_error).
void from_json(const nlohmann::json& j, CompositionItem& item);

struct Composition {
  int64_t version = 0;  // carried, not interpreted
  std::vector<CompositionItem> items;
};
void from_json(const nlohmann::json& j, Composition& c);

// An id found by ScanText. `source` labels the text: the item's kind, ":" and its source id.
struct IDOccurrence {
  std::string id;
  std::string kind;     // omitted from JSON when empty
  std::string field;    // the key the id stood under; omitted when empty
  std::string snippet;  // omitted when empty
  std::string source;

  bool operator==(const IDOccurrence&) const = default;
};
void to_json(nlohmann::json& j, const IDOccurrence& o);

struct MissingDependency {
  std::string id;
  std::string field;  // omitted from JSON when empty
  std::string referenced_from;

  bool operator==(const MissingDependency&) const = default;
};
void to_json(nlohmann::json& j, const MissingDependency& m);

// Record id to ref (export).
using ReferenceMap = std::map<std::string, std::string, std::less<>>;
// Ref to the id the installation created (install).
using InstallationMap = std::map<std::string, std::string, std::less<>>;

// Decides whether an occurrence of the shared scanner (ids::ScanText) is a reference to care
// about; an empty filter takes every occurrence.
using OccurrenceFilter = std::function<bool(const ids::IDOccurrence&)>;

// The keys of the keyed scan, in scanning order.
const std::vector<std::string_view>& PackScanKeys();

// The ids of a text: first under each key of PackScanKeys() in order (the key may stand inside
// a longer word; then blanks, ":", blanks, an optional quote and the first 15 id characters),
// then bare 15-character words between ASCII word boundaries. Each id once per call, at its
// first finding; `kind` is left empty. Unlike ids::ScanText, ids next to "<<" or ">>" are
// reported too.
std::vector<IDOccurrence> ScanText(std::string_view source, std::string_view text);

// "<base>" for index <= 0, else "<base>_<index>"; the base is the slug of `field` with "_" for
// "-" (so that the suggestion is a usable placeholder name), or `kind` when the field is empty.
std::string SuggestRef(std::string_view kind, std::string_view field, int index);

// Id to suggested ref: the ref of the composition item whose source id it is, else
// SuggestRef(kind, field, position) at its first occurrence.
std::map<std::string, std::string> BuildSuggestions(const std::vector<CompositionItem>& items,
                                                    const std::vector<IDOccurrence>& occurrences);

// Source id to ref. "invalid_composition" "invalid pack composition", wrapping "composition item
// \"<source id>\" is missing ref", "composition item \"<ref>\" is missing source_id" or
// "duplicate ref \"<ref>\" in composition".
base::Result<ReferenceMap> BuildIDRefMap(const std::vector<CompositionItem>& items);

// True for a name a placeholder can carry ("[a-zA-Z_][a-zA-Z0-9_]*").
bool IsPlaceholderName(std::string_view name);

// Every occurrence of each mapped id (also inside longer words) becomes "<<ref>>".
std::string ReplaceIDsInContent(std::string_view text, const ReferenceMap& refs);

// Each placeholder "<<\s*name\s*>>" whose name maps to a non-empty id becomes that id; others
// stay as written. Not rescanned.
std::string ApplyRefMap(std::string_view text, const InstallationMap& installed);

// The names of the placeholders of a text, each once, in order of first appearance.
std::vector<std::string> FindUnresolvedRefs(std::string_view text);

// The text of one composition item (its loader).
using ItemTextLoader = std::function<base::Result<std::string>(const CompositionItem&)>;

// The shared scanner over every item's text, labelled "<kind>:<source id>", filtered; a loader
// error ends the scan unchanged.
base::Result<std::vector<ids::IDOccurrence>> ScanCompositionItems(
    const std::vector<CompositionItem>& items, const ItemTextLoader& loader,
    const OccurrenceFilter& filter = {});

// The occurrences whose id is no item's source id, once per id and source.
std::vector<MissingDependency> FindMissingDependencies(
    const std::vector<CompositionItem>& items, const std::vector<ids::IDOccurrence>& occurrences);

// The missing dependencies; with any, also the error "composition_unresolved_refs"
// "composition references N resource id(s) that are not included in the pack".
struct CompositionCheck {
  std::vector<MissingDependency> missing;
  std::optional<base::Error> error;
};
base::Result<CompositionCheck> ValidateCompositionReady(const std::vector<CompositionItem>& items,
                                                        const ItemTextLoader& loader,
                                                        const OccurrenceFilter& filter = {});

// True when the shared scanner finds an occurrence (that the filter takes) in the text.
bool HasUnresolvedRawIDs(std::string_view text, const OccurrenceFilter& filter = {});

}  // namespace tallowfen::pack
