/*
 * Reads and writes the text formats of a pack: its manifest, agent payloads and Markdown documents
 * with front matter, plus the entry paths and slugs that go with them. Reading goes from text to a
 * YAML stream, then to the first document's root, and ReadMapping hands each key to a lambda that
 * fills a struct. ParseManifest decodes first and then validates, and validation ends with a
 * dependency sort that fails on cycles. The writers emit fields in a fixed order, leave out most
 * empty optional ones, and do no validation themselves. No state outlives a call; a parse creates
 * one budget from the stream's limits and passes it through its nested reads.
 */
#include "pack/manifest.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "pack/archive.h"
#include "pack/yaml_writer.h"
#include "workflow/yaml_document.h"

namespace tallowfen::pack {

namespace yaml = workflow::yaml;

namespace {

// ---- Reading YAML into the structs -----------------------------------------------------------

// The first document's root, or nullptr for a text without documents.
base::Result<const yaml::Node*> Root(const yaml::Stream& stream) {
  // An empty text is a success with a null root, not an error, so callers must cope with nullptr;
  // ReadMapping does so by treating it as an empty mapping.
  if (stream.Documents().empty()) return nullptr;
  return stream.Documents().front();
}

// Names what was found for error messages: a scalar gives its own tag, so a message can tell a
// number from a string, while collections give a fixed tag.
std::string KindName(const yaml::Node& node) {
  switch (node.kind) {
    case yaml::Kind::kScalar:
      return node.ShortTag();
    case yaml::Kind::kSequence:
      return "!!seq";
    case yaml::Kind::kMapping:
      return "!!map";
  }
  // Reached only if kind holds a value outside the three enumerators; it gives the function a
  // defined result in that case.
  return "!!unknown";
}

// Turns a node into text. A missing node and a null one both give an empty string, so callers
// cannot tell them apart, and any other scalar gives its value whatever its tag. Sequences and
// mappings are errors that carry the node's position.
base::Result<std::string> ReadText(const yaml::Node* node) {
  if (node == nullptr || node->IsNull()) return std::string();
  if (!node->IsScalar())
    return base::Fail(yaml::ErrorAt(*node, fmt::format("cannot read {} as text", KindName(*node))));
  return node->value;
}

// Reads a sequence of scalars. Null or missing gives an empty list, but a lone scalar is an error
// and is not treated as a one-element list. A null element becomes an empty string, and the first
// unreadable element fails the whole list.
base::Result<std::vector<std::string>> ReadTextList(const yaml::Node* node) {
  std::vector<std::string> out;
  if (node == nullptr || node->IsNull()) return out;
  if (node->kind != yaml::Kind::kSequence)
    return base::Fail(
        yaml::ErrorAt(*node, fmt::format("cannot read {} as a list", KindName(*node))));
  for (const yaml::Node* item : node->items) {
    auto text = ReadText(item);
    if (!text) return base::Fail(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

using FieldReader = std::function<base::Status(std::string_view key, const yaml::Node& value)>;

// Calls `read` for every key of a mapping (merge keys applied); null reads as an empty mapping.
base::Status ReadMapping(const yaml::Node* node, yaml::Budget& budget, const FieldReader& read) {
  if (node == nullptr || node->IsNull()) return base::Ok();
  if (node->kind != yaml::Kind::kMapping) {
    return base::Fail(
        yaml::ErrorAt(*node, fmt::format("cannot read {} as a mapping", KindName(*node))));
  }
  auto fields = yaml::MappingFields(*node, budget);
  if (!fields) return base::Fail(fields.error());
  for (const auto& [key, value] : *fields) {
    // Stops at the first field that fails, so whatever earlier calls stored stays in the caller's
    // struct. Callers choose whether to drop or keep that partial result.
    if (auto st = read(key, *value); !st) return st;
  }
  return base::Ok();
}

// Stores into out only after the read succeeded, so a bad node leaves the old value in place. A
// null node does succeed and clears out.
base::Status Assign(std::string& out, const yaml::Node& node) {
  auto text = ReadText(&node);
  if (!text) return base::Fail(text.error());
  out = std::move(*text);
  return base::Ok();
}

base::Status AssignList(std::vector<std::string>& out, const yaml::Node& node) {
  auto list = ReadTextList(&node);
  if (!list) return base::Fail(list.error());
  out = std::move(*list);
  return base::Ok();
}

// Decodes structure only: missing keys leave their fields at the defaults, and the required ones
// are checked later by ValidateManifest. The lambdas capture m and budget by reference and are
// built from the inside out, since read_pack calls read_exporter and read_items calls read_item.
base::Result<Manifest> DecodeManifest(std::string_view bytes) {
  auto stream = yaml::Stream::Parse(bytes);
  if (!stream) return base::Fail(stream.error());
  auto root = Root(*stream);
  if (!root) return base::Fail(root.error());
  // One budget serves the whole document, so nested mappings and items draw on the same allowance
  // instead of each starting afresh.
  yaml::Budget budget(stream->limits());
  Manifest m;
  auto read_exporter = [&](const yaml::Node& node) {
    return ReadMapping(&node, budget, [&](std::string_view key, const yaml::Node& v) {
      if (key == "product") return Assign(m.pack.exporter.product, v);
      if (key == "app_version") return Assign(m.pack.exporter.app_version, v);
      if (key == "edition") return Assign(m.pack.exporter.edition, v);
      // Unknown keys are accepted and ignored, here and in the other readers. The explicit Status
      // matters because a lambda without a declared return type needs the same type from every
      // return, and Assign returns Status.
      return base::Status(base::Ok());
    });
  };
  auto read_pack = [&](const yaml::Node& node) {
    return ReadMapping(&node, budget, [&](std::string_view key, const yaml::Node& v) {
      if (key == "id") return Assign(m.pack.id, v);
      if (key == "title") return Assign(m.pack.title, v);
      if (key == "short_description") return Assign(m.pack.short_description, v);
      if (key == "category") return Assign(m.pack.category, v);
      if (key == "tags") return AssignList(m.pack.tags, v);
      if (key == "author_name") return Assign(m.pack.author_name, v);
      if (key == "exported_at") return Assign(m.pack.exported_at, v);
      if (key == "exporter") return read_exporter(v);
      return base::Status(base::Ok());
    });
  };
  auto read_item = [&](const yaml::Node& node, ManifestItem& item) {
    return ReadMapping(&node, budget, [&](std::string_view key, const yaml::Node& v) {
      if (key == "ref") return Assign(item.ref, v);
      if (key == "kind") return Assign(item.kind, v);
      if (key == "name") return Assign(item.name, v);
      if (key == "path") return Assign(item.path, v);
      if (key == "depends_on") return AssignList(item.depends_on, v);
      if (key == "role") return Assign(item.role, v);
      return base::Status(base::Ok());
    });
  };
  auto read_items = [&](const yaml::Node& node) -> base::Status {
    if (node.IsNull()) return base::Ok();
    if (node.kind != yaml::Kind::kSequence) {
      return base::Fail(
          yaml::ErrorAt(node, fmt::format("cannot read {} as a list", KindName(node))));
    }
    for (const yaml::Node* entry : node.items) {
      // Charged per entry before the entry is read, so a long list uses up the budget even if its
      // entries are empty.
      if (auto st = budget.Visit(); !st) return st;
      ManifestItem item;
      // A null entry reads as an empty mapping and yields an item with no ref, which
      // ValidateManifest then rejects.
      if (auto st = read_item(*entry, item); !st) return st;
      m.items.push_back(std::move(item));
    }
    return base::Ok();
  };
  auto read_web_card = [&](const yaml::Node& node) -> base::Status {
    // Null leaves web_card unset, while an empty mapping sets it to a card with empty fields. The
    // writers test for the card's presence, so the two cases give different output.
    if (node.IsNull()) return base::Ok();
    WebCard card;
    auto st = ReadMapping(&node, budget, [&](std::string_view key, const yaml::Node& v) {
      if (key == "og_image") return Assign(card.og_image, v);
      if (key == "canonical_url") return Assign(card.canonical_url, v);
      return base::Status(base::Ok());
    });
    if (!st) return st;
    // Assigned only after the whole mapping was read, so m never holds a half-filled card.
    m.web_card = std::move(card);
    return base::Ok();
  };
  auto st = ReadMapping(*root, budget, [&](std::string_view key, const yaml::Node& v) {
    if (key == "format_version") return Assign(m.format_version, v);
    if (key == "pack") return read_pack(v);
    if (key == "items") return read_items(v);
    if (key == "web_card") return read_web_card(v);
    return base::Status(base::Ok());
  });
  if (!st) return base::Fail(st.error());
  return m;
}

// Kahn's algorithm over the items; the ready list is kept sorted (smallest ref first).
base::Result<std::vector<std::string>> SortItems(const std::vector<ManifestItem>& items) {
  // Counts the unplaced dependencies of each ref. Keying by ref merges items that share one, which
  // is why ValidateManifest rejects duplicates before sorting.
  std::map<std::string, int, std::less<>> in_degree;
  std::map<std::string, std::vector<std::string>, std::less<>> dependants;
  for (const ManifestItem& item : items) in_degree.emplace(item.ref, 0);
  for (const ManifestItem& item : items) {
    for (const std::string& dep : item.depends_on) {
      // A dependency listed twice adds two to the count and two entries to dependants, so the
      // later decrements still bring it to exactly zero.
      ++in_degree[item.ref];
      dependants[dep].push_back(item.ref);
    }
  }
  std::vector<std::string> ready;
  for (const auto& [ref, degree] : in_degree) {
    if (degree == 0) ready.push_back(ref);
  }
  std::sort(ready.begin(), ready.end());
  std::vector<std::string> order;
  while (!ready.empty()) {
    // Copied, not referenced, because the erase below would invalidate a reference to the front
    // element.
    std::string ref = ready.front();
    ready.erase(ready.begin());
    order.push_back(ref);
    if (auto it = dependants.find(ref); it != dependants.end()) {
      for (const std::string& next : it->second) {
        // An item becomes ready when its last dependency is placed. If b needs a, and c needs a
        // and b, the counts start as a 0, b 1, c 2; placing a gives b 0, c 1, placing b gives c 0,
        // and the order is a, b, c.
        if (--in_degree[next] == 0) ready.push_back(next);
      }
    }
    // Sorting again after each step makes the result depend on the refs and their dependencies
    // alone, not on the order in which items were listed.
    std::sort(ready.begin(), ready.end());
  }
  // Items on a cycle, or behind one, never reach zero and so are missing from order. A dependency
  // on an unknown ref has the same effect, so ValidateDependsOn looks for those first to give a
  // more exact message.
  if (order.size() < in_degree.size()) return base::Fail("cyclic dependencies in manifest items");
  return order;
}

// Writes ref, kind and path even when empty; name, depends_on and role appear only when set.
// ManifestToJson follows the same order and the same omissions, so a change here usually belongs
// there too.
void WriteItem(YAMLWriter& w, const ManifestItem& item) {
  w.BeginListItem();
  w.Text("ref", item.ref);
  w.Text("kind", item.kind);
  if (!item.name.empty()) w.Text("name", item.name);
  w.Text("path", item.path);
  if (!item.depends_on.empty()) w.TextList("depends_on", item.depends_on);
  if (!item.role.empty()) w.Text("role", item.role);
}

// A quoted front-matter value; runs of three dashes are escaped.
std::string FrontMatterValue(std::string_view text) {
  std::string quoted = QuoteYAML(text);
  if (quoted.find("---") == std::string::npos) return quoted;
  // Replaces every dash in the value, not just those in the run. The YAML hex escape reads back as
  // a dash, but only within double quotes.
  return base::ReplaceAll(quoted, "-", "\\x2d");
}

}  // namespace

// Decoding errors get the "parse manifest" prefix, while validation errors are passed on as they
// are.
base::Result<Manifest> ParseManifest(std::string_view bytes) {
  auto m = DecodeManifest(bytes);
  if (!m) return base::Fail(base::Wrap("parse manifest", m.error()));
  if (auto st = ValidateManifest(&*m); !st) return base::Fail(st.error());
  return m;
}

// Checks run from the manifest down to its items and stop at the first failure, so only one
// problem is reported at a time. The dependency check comes last because it relies on refs being
// present and distinct.
base::Status ValidateManifest(const Manifest* manifest) {
  if (manifest == nullptr) return base::Fail("manifest is nil");
  if (manifest->format_version != kFormatVersion) {
    return base::Failf("unsupported format_version {} (expected {})",
                       base::Quote(manifest->format_version), kFormatVersion);
  }
  if (manifest->pack.id.empty()) return base::Fail("pack.id is required");
  if (manifest->pack.title.empty()) return base::Fail("pack.title is required");
  if (manifest->items.empty()) return base::Fail("manifest must include at least one item");
  std::set<std::string, std::less<>> refs;
  for (const ManifestItem& item : manifest->items) {
    if (item.ref.empty()) return base::Fail("item ref is required");
    if (item.path.empty()) return base::Failf("item {}: path is required", item.ref);
    if (!refs.insert(item.ref).second) return base::Failf("duplicate ref {}", item.ref);
  }
  return ValidateDependsOn(manifest->items);
}

base::Status ValidateDependsOn(const std::vector<ManifestItem>& items) {
  // The views point into the strings of items, so items must not change while this set is in use.
  std::set<std::string_view> refs;
  for (const ManifestItem& item : items) refs.insert(item.ref);
  for (const ManifestItem& item : items) {
    for (const std::string& dep : item.depends_on) {
      if (!refs.contains(dep))
        return base::Failf("item {} depends on unknown ref {}", item.ref, dep);
    }
  }
  auto order = TopologicalSort(items);
  if (!order) return base::Fail(order.error());
  return base::Ok();
}

base::Result<std::vector<std::string>> TopologicalSort(const std::vector<ManifestItem>& items) {
  return SortItems(items);
}

std::string WriteManifest(const Manifest& manifest) {
  YAMLWriter w;
  w.Text("format_version", manifest.format_version);
  w.BeginMapping("pack");
  const ManifestPack& p = manifest.pack;
  w.Text("id", p.id);
  w.Text("title", p.title);
  w.Text("short_description", p.short_description);
  if (!p.category.empty()) w.Text("category", p.category);
  if (!p.tags.empty()) w.TextList("tags", p.tags);
  if (!p.author_name.empty()) w.Text("author_name", p.author_name);
  w.Text("exported_at", p.exported_at);
  w.BeginMapping("exporter");
  w.Text("product", p.exporter.product);
  if (!p.exporter.app_version.empty()) w.Text("app_version", p.exporter.app_version);
  if (!p.exporter.edition.empty()) w.Text("edition", p.exporter.edition);
  // Closes exporter; the next call closes pack. The exporter block has to stay nested, since the
  // reader looks for it only under pack.
  w.EndMapping();
  w.EndMapping();
  w.BeginList("items");
  for (const ManifestItem& item : manifest.items) WriteItem(w, item);
  w.EndList();
  if (manifest.web_card) {
    w.BeginMapping("web_card");
    if (!manifest.web_card->og_image.empty()) w.Text("og_image", manifest.web_card->og_image);
    if (!manifest.web_card->canonical_url.empty())
      w.Text("canonical_url", manifest.web_card->canonical_url);
    w.EndMapping();
  }
  return w.str();
}

// Builds the same layout as WriteManifest. ordered_json keeps insertion order, so the sequence of
// these assignments is the key order of the output.
nlohmann::ordered_json ManifestToJson(const Manifest& manifest) {
  using nlohmann::ordered_json;
  const ManifestPack& p = manifest.pack;
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
  // an array.
  ordered_json exporter = {{"product", p.exporter.product}};
  if (!p.exporter.app_version.empty()) exporter["app_version"] = p.exporter.app_version;
  if (!p.exporter.edition.empty()) exporter["edition"] = p.exporter.edition;
  ordered_json pack = {
      {"id", p.id}, {"title", p.title}, {"short_description", p.short_description}};
  if (!p.category.empty()) pack["category"] = p.category;
  if (!p.tags.empty()) pack["tags"] = p.tags;
  if (!p.author_name.empty()) pack["author_name"] = p.author_name;
  pack["exported_at"] = p.exported_at;
  pack["exporter"] = std::move(exporter);
  // Created as an array explicitly, because a default-constructed value would come out as null,
  // not [], when there are no items.
  ordered_json items = ordered_json::array();
  for (const ManifestItem& item : manifest.items) {
    ordered_json i = {{"ref", item.ref}, {"kind", item.kind}};
    if (!item.name.empty()) i["name"] = item.name;
    i["path"] = item.path;
    if (!item.depends_on.empty()) i["depends_on"] = item.depends_on;
    if (!item.role.empty()) i["role"] = item.role;
    items.push_back(std::move(i));
  }
  ordered_json out = {
      {"format_version", manifest.format_version}, {"pack", std::move(pack)}, {"items", items}};
  if (manifest.web_card) {
    // Created as an object so that a card with both fields empty is written as {} and not null.
    ordered_json card = ordered_json::object();
    if (!manifest.web_card->og_image.empty()) card["og_image"] = manifest.web_card->og_image;
    if (!manifest.web_card->canonical_url.empty())
      card["canonical_url"] = manifest.web_card->canonical_url;
    out["web_card"] = std::move(card);
  }
  return out;
}

std::string ItemPath(std::string_view kind, std::string_view ref) {
  std::string folder;
  std::string extension;
  if (kind == kKindAgent) {
    folder = "agents";
    extension = ".yaml";
  } else if (kind == kKindDocument) {
    folder = "documents";
    extension = ".md";
  } else if (kind == kKindWorkflow) {
    folder = "workflows";
    extension = ".yaml";
  } else {
    // Any other kind gets a plain "s" and no extension: kind "note" with ref "a" gives
    // items/notes/a before the name is cleaned.
    folder = std::string(kind) + "s";
  }
  return CleanEntryName(fmt::format("items/{}/{}{}", folder, ref, extension));
}

// ---- Agent items -----------------------------------------------------------------------------

std::string WriteAgentPayload(const AgentPayload& payload) {
  YAMLWriter w;
  w.Text("name", payload.name);
  w.Text("system_prompt", payload.system_prompt);
  if (!payload.llm_provider.empty()) w.Text("llm_provider", payload.llm_provider);
  if (!payload.llm_model.empty()) w.Text("llm_model", payload.llm_model);
  if (payload.tool_config) {
    // Goes through JSON text to rebuild the configuration as an ordered_json; the keys keep the
    // order in which dump emits them.
    w.Value("tool_config", nlohmann::ordered_json::parse(payload.tool_config->dump()));
  }
  return w.str();
}

// Fails on malformed YAML or a field of the wrong shape, but not on missing keys, which leave
// their fields at the defaults.
base::Result<AgentPayload> ParseAgentPayload(std::string_view text) {
  auto stream = yaml::Stream::Parse(text);
  if (!stream) return base::Fail(stream.error());
  auto root = Root(*stream);
  if (!root) return base::Fail(root.error());
  yaml::Budget budget(stream->limits());
  AgentPayload p;
  auto st = ReadMapping(*root, budget, [&](std::string_view key, const yaml::Node& v) {
    if (key == "name") return Assign(p.name, v);
    if (key == "system_prompt") return Assign(p.system_prompt, v);
    if (key == "llm_provider") return Assign(p.llm_provider, v);
    if (key == "llm_model") return Assign(p.llm_model, v);
    if (key == "tool_config") {
      // A null tool_config leaves the field unset, so WriteAgentPayload will omit it. Anything
      // else must be a mapping, as scalars and lists are refused.
      if (v.IsNull()) return base::Status(base::Ok());
      if (v.kind != yaml::Kind::kMapping) {
        return base::Status(
            base::Fail(yaml::ErrorAt(v, fmt::format("cannot read {} as a mapping", KindName(v)))));
      }
      auto value = yaml::ToValue(v, budget);
      if (!value) return base::Status(base::Fail(value.error()));
      p.tool_config = std::move(*value);
    }
    return base::Status(base::Ok());
  });
  if (!st) return base::Fail(st.error());
  return p;
}

// ---- Document items --------------------------------------------------------------------------

std::string WriteDocumentMarkdown(std::string_view title, std::string_view name,
                                  std::string_view role, std::string_view text) {
  std::string out = "---\n";
  out += "title: " + FrontMatterValue(title) + "\n";
  out += "name: " + FrontMatterValue(name) + "\n";
  if (!role.empty()) out += "role: " + FrontMatterValue(role) + "\n";
  // The blank line after the closing dashes separates the body visually; ParseDocumentMarkdown
  // trims it away again, along with any other white space around the body.
  out += "---\n\n";
  out += text;
  return out;
}

// Never fails: text without a complete front-matter block becomes the body unchanged, dashes
// included. If the block is there but is not valid YAML, the body is still split off and the other
// fields stay at their defaults.
DocumentItem ParseDocumentMarkdown(std::string_view text) {
  DocumentItem doc;
  if (!text.starts_with("---")) {
    doc.body = std::string(text);
    return doc;
  }
  size_t first = 0;
  // The search starts after the opening dashes so that it cannot match them. The first match
  // closes the block, so later runs of dashes stay in the body.
  size_t second = text.find("---", first + 3);
  if (second == std::string_view::npos) {
    doc.body = std::string(text);
    return doc;
  }
  // For "---\ntitle: x\n---\n\nHi" the second marker is at 13, so front is the 10 characters from
  // 3 on, and the trimmed body is "Hi".
  std::string_view front = text.substr(first + 3, second - first - 3);
  doc.body = std::string(base::TrimSpace(text.substr(second + 3)));
  auto stream = yaml::Stream::Parse(front);
  if (!stream) return doc;
  auto root = Root(*stream);
  if (!root) return doc;
  yaml::Budget budget(stream->limits());
  DocumentItem read;
  auto st = ReadMapping(*root, budget, [&](std::string_view key, const yaml::Node& v) {
    if (key == "title") return Assign(read.title, v);
    if (key == "name") return Assign(read.name, v);
    if (key == "role") return Assign(read.role, v);
    return base::Status(base::Ok());
  });
  (void)st;  // what was read before a bad value is kept
  doc.title = std::move(read.title);
  doc.name = std::move(read.name);
  doc.role = std::move(read.role);
  return doc;
}

// Gives the top-level name of a YAML text, or an empty string when the text does not parse, has no
// document, has no name, or holds a list or mapping there. Callers cannot tell these cases apart.
std::string YAMLDocumentName(std::string_view text) {
  auto stream = yaml::Stream::Parse(text);
  if (!stream) return {};
  auto root = Root(*stream);
  if (!root || *root == nullptr) return {};
  yaml::Budget budget(stream->limits());
  std::string name;
  auto st = ReadMapping(*root, budget, [&](std::string_view key, const yaml::Node& v) {
    if (key == "name") return Assign(name, v);
    return base::Status(base::Ok());
  });
  if (!st) return {};
  return name;
}

// ---- Slugs -------------------------------------------------------------------------------------

std::string SanitizeSlug(std::string_view text) {
  std::string lower = base::ToLower(base::TrimSpace(text));
  std::string out;
  bool gap = false;
  for (char c : lower) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      // Only notes that a separator is due; the dash is written when the next kept character
      // arrives. That drops leading and trailing separators and collapses runs, so "Hello, World!"
      // becomes "hello-world".
      gap = !out.empty();
      continue;
    }
    if (gap) out += '-';
    gap = false;
    out += c;
  }
  return out.empty() ? "pack" : out;
}

// Accepts lower-case ASCII letters and digits with single dashes between them: "a-1" passes, while
// "a--b", "-a", "A" and an empty string do not.
bool IsValidSlug(std::string_view slug) {
  if (slug.empty() || slug.front() == '-' || slug.back() == '-') return false;
  char previous = 0;
  for (char c : slug) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-') return false;
    if (c == '-' && previous == '-') return false;
    previous = c;
  }
  return true;
}

// Returns base itself if it is free, otherwise the first free name from base-2 up to base-999. It
// calls taken once per candidate, so up to 999 times.
std::string UniqueSlug(std::string_view base, const std::function<bool(std::string_view)>& taken) {
  if (!taken(base)) return std::string(base);
  for (int i = 2; i <= 999; ++i) {
    std::string candidate = fmt::format("{}-{}", base, i);
    if (!taken(candidate)) return candidate;
  }
  // With every numbered name taken, the part after the last slash is appended once more:
  // "team/flow" gives "team/flow-flow", and "flow" without a slash gives "flow-flow".
  size_t slash = base.rfind('/');
  std::string_view last = slash == std::string_view::npos ? base : base.substr(slash + 1);
  return fmt::format("{}-{}", base, last);
}

}  // namespace tallowfen::pack
