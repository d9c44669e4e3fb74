// The manifest of a pack archive, the three item file forms (agent, document, workflow), the
// installation order of items, and the slugs that name packs and their archive files.
//
// Pure data handling: nothing here touches a record or the network.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tallowfen::pack {

inline constexpr std::string_view kFormatVersion = "1";
inline constexpr std::string_view kExporterProduct = "Quillmere";
inline constexpr std::string_view kArchiveExtension = ".qlmr";

inline constexpr std::string_view kKindAgent = "agent";
inline constexpr std::string_view kKindDocument = "document";
inline constexpr std::string_view kKindWorkflow = "workflow";

struct Exporter {
  std::string product;
  std::string app_version;  // written when not empty
  std::string edition;      // written when not empty
};

struct ManifestPack {
  std::string id;  // the pack's slug on export
  std::string title;
  std::string short_description;  // always written
  std::string category;           // written when not empty
  std::vector<std::string> tags;  // written when not empty
  std::string author_name;        // written when not empty
  std::string exported_at;        // RFC 3339 in UTC
  Exporter exporter;
};

struct WebCard {
  std::string og_image;
  std::string canonical_url;
};

struct ManifestItem {
  std::string ref;
  std::string kind;  // "agent", "document", "workflow"; others are kept and skipped on install
  std::string name;  // written when not empty
  std::string path;
  std::vector<std::string> depends_on;  // written when not empty
  std::string role;                     // written when not empty
};

struct Manifest {
  std::string format_version;
  ManifestPack pack;
  std::vector<ManifestItem> items;
  std::optional<WebCard> web_card;  // kept when read, never written by an export
};

// Reads and validates a manifest. Unknown keys are ignored; a scalar of any kind reads as its
// text. Errors: "parse manifest: <yaml error>", then those of ValidateManifest unchanged.
base::Result<Manifest> ParseManifest(std::string_view bytes);

// First failure wins: "manifest is nil", "unsupported format_version \"<v>\" (expected 1)",
// "pack.id is required", "pack.title is required", "manifest must include at least one item",
// per item "item ref is required", "item <ref>: path is required", "duplicate ref <ref>", then
// ValidateDependsOn.
base::Status ValidateManifest(const Manifest* manifest);

// Every depends_on entry names an item ("item <ref> depends on unknown ref <entry>"), and the
// items can be ordered (TopologicalSort's error).
base::Status ValidateDependsOn(const std::vector<ManifestItem>& items);

// The refs in installation order: Kahn's algorithm, always taking the smallest ready ref
// (byte order). A cycle fails with "cyclic dependencies in manifest items". The depends_on
// entries must name items (ValidateDependsOn checks that).
base::Result<std::vector<std::string>> TopologicalSort(const std::vector<ManifestItem>& items);

// The manifest as YAML, keys in the order of the struct, optional keys left out when empty.
std::string WriteManifest(const Manifest& manifest);
// The same keys as JSON (for the validation report).
nlohmann::ordered_json ManifestToJson(const Manifest& manifest);

// "items/agents/<ref>.yaml", "items/documents/<ref>.md", "items/workflows/<ref>.yaml", cleaned;
// other kinds go to "items/<kind>s/<ref>".
std::string ItemPath(std::string_view kind, std::string_view ref);

// ---- Agent items -----------------------------------------------------------------------------

struct AgentPayload {
  std::string name;
  std::string system_prompt;
  std::string llm_provider;                   // written when not empty
  std::string llm_model;                      // written when not empty
  std::optional<nlohmann::json> tool_config;  // an object, written when present
};

std::string WriteAgentPayload(const AgentPayload& payload);
// Errors read "yaml: ..." (a non-mapping document or tool_config, or broken YAML).
base::Result<AgentPayload> ParseAgentPayload(std::string_view text);

// ---- Document items --------------------------------------------------------------------------

struct DocumentItem {
  std::string title;
  std::string name;
  std::string role;
  std::string body;
};

// "---\ntitle: \"..\"\nname: \"..\"\n[role: \"..\"\n]---\n\n<text>". The values are quoted with
// QuoteYAML; a value that holds "---" has its dashes escaped (\x2d), so that the front matter
// never holds the marker that ends it.
std::string WriteDocumentMarkdown(std::string_view title, std::string_view name,
                                  std::string_view role, std::string_view text);

// A text that begins with "---" is split at the first two "---" into at most three parts; with
// three, the middle one is read as YAML for title, name and role (a YAML error leaves them
// empty) and the body is the third part trimmed of white space. Otherwise the whole text is the
// body, untrimmed.
DocumentItem ParseDocumentMarkdown(std::string_view text);

// The top-level "name" of a YAML mapping (a workflow definition), or empty.
std::string YAMLDocumentName(std::string_view text);

// ---- Slugs -------------------------------------------------------------------------------------

// Lower-case "a"-"z" and "0"-"9" runs joined by single "-" ("Hello, World!" -> "hello-world");
// "pack" when nothing is left.
std::string SanitizeSlug(std::string_view text);

// True for "^[a-z0-9]+(-[a-z0-9]+)*$".
bool IsValidSlug(std::string_view slug);

// The base when `taken` answers false for it, else the first free "<base>-N" for N = 2..999,
// else "<base>-<last path element of base>" (not tested again).
std::string UniqueSlug(std::string_view base, const std::function<bool(std::string_view)>& taken);

}  // namespace tallowfen::pack
