// InjectDefinitionMetadataIntoYAML edits the text rather than re-writing a parsed tree, so that
// everything it does not touch (comments, key order, quoting and block styles, blank lines) stays
// exactly as the user wrote it:
//  - the document is parsed into a tree with the position of every node;
//  - in a block-style top-level mapping, the lines of the first "name" entry and of the first
//    "description" entry are cut out (from the key's line to the last line of its value; comment
//    lines after the value stay, they belong to what follows);
//  - the new entries are written where the first top-level entry began, at its indentation;
//  - a flow-style top-level mapping ("{...}") is written out as a block mapping whose entries
//    keep their own text;
//  - the result is parsed again and must begin with the new name.
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "workflow/schema_loader.h"
#include "workflow/yaml_document.h"

namespace tallowfen::workflow {
namespace {

constexpr std::string_view kPrefix = "inject workflow metadata: ";
constexpr size_t kDescriptionIndent = 4;

base::Error Failure(std::string_view text) {
  return base::Error(fmt::format("{}{}", kPrefix, text));
}

// True when a plain scalar of this text reads back as the same text.
bool PlainSafe(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos)
    return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
    if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return false;
  }
  if (!base::ValidUtf8(s)) return false;
  for (const base::RuneAt& r : base::Runes(s)) {
    if (r.rune >= 0x80 && !base::IsPrint(r.rune)) return false;
  }
  std::string lower = base::AsciiLower(s);
  static const std::set<std::string> kYaml11 = {"y", "n", "yes", "no", "on", "off", "<<", "="};
  if (kYaml11.contains(lower)) return false;
  yaml::Node probe;
  probe.value = std::string(s);
  auto v = yaml::ScalarValue(probe);
  return v && v->is_string();
}

std::string DoubleQuoted(std::string_view raw) {
  std::string s = base::SanitizeUtf8(raw);
  std::string out = "\"";
  for (const base::RuneAt& r : base::Runes(s)) {
    char32_t c = r.rune;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && !base::IsPrint(c) && c != 0xA0)) {
          out += c <= 0xFF     ? fmt::format("\\x{:02X}", static_cast<unsigned>(c))
                 : c <= 0xFFFF ? fmt::format("\\u{:04X}", static_cast<unsigned>(c))
                               : fmt::format("\\U{:08X}", static_cast<unsigned>(c));
        } else {
          out.append(s, r.offset, r.size);
        }
    }
  }
  out += "\"";
  return out;
}

std::string TextScalar(std::string_view s) {
  return PlainSafe(s) ? std::string(s) : DoubleQuoted(s);
}

// Whether a text can be written as a literal block (printable text, tabs and line feeds only).
bool LiteralSafe(std::string_view s) {
  if (!base::ValidUtf8(s)) return false;
  for (const base::RuneAt& r : base::Runes(s)) {
    char32_t c = r.rune;
    if (c == '\n' || c == '\t') continue;
    if (c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && !base::IsPrint(c) && c != 0xA0)) return false;
  }
  return true;
}

std::string MetadataBlock(std::string_view name, std::string_view description, size_t indent) {
  std::string pad(indent, ' ');
  std::string out = fmt::format("{}name: {}\n", pad, TextScalar(name));
  if (description.empty()) return out;
  if (!LiteralSafe(description)) {
    out += fmt::format("{}description: {}\n", pad, DoubleQuoted(description));
    return out;
  }
  out += pad + "description: |-\n";
  std::string content_pad(indent + kDescriptionIndent, ' ');
  for (std::string_view line : base::Split(description, "\n")) {
    if (line.empty()) {
      out += "\n";
    } else {
      out += content_pad;
      out += line;
      out += "\n";
    }
  }
  return out;
}

size_t LineStart(std::string_view text, size_t index) {
  size_t nl = text.rfind('\n', index == 0 ? 0 : index - 1);
  if (index == 0) return 0;
  return nl == std::string_view::npos ? 0 : nl + 1;
}

// The index just past the line that holds `index` (past its line feed).
size_t PastLine(std::string_view text, size_t index) {
  size_t nl = text.find('\n', index);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

// Where the last character of a value, as written, ends. Block collections end where the next
// token begins, so their last entry is followed instead.
size_t ContentEnd(const yaml::Node& node, const yaml::Mark& written_end) {
  if (node.style == yaml::Style::kBlock) {
    if (node.kind == yaml::Kind::kMapping && !node.entries.empty()) {
      const yaml::Entry& last = node.entries.back();
      return ContentEnd(*last.value, last.value_end);
    }
    if (node.kind == yaml::Kind::kSequence && !node.items.empty()) {
      return ContentEnd(*node.items.back(), node.item_ends.back());
    }
  }
  return written_end.index;
}

bool IsKey(const yaml::Entry& e, std::string_view name) {
  return e.key->IsScalar() && e.key->value == name;
}

base::Result<std::string> EditBlock(std::string_view text, const yaml::Node& root,
                                    std::string_view name, std::string_view description) {
  const std::vector<yaml::Entry>& entries = root.entries;
  size_t indent = entries.front().key->start.column;
  for (const yaml::Entry& e : entries) {
    size_t start = LineStart(text, e.key->start.index);
    std::string_view before = text.substr(start, e.key->start.index - start);
    if (e.key->start.column != indent || before.find_first_not_of(' ') != std::string_view::npos) {
      return base::Fail(Failure("unsupported layout of the top-level mapping"));
    }
  }
  struct Range {
    size_t begin, end;
  };
  std::vector<Range> removed;
  bool name_done = false, description_done = false;
  for (const yaml::Entry& e : entries) {
    bool is_name = !name_done && IsKey(e, "name");
    bool is_description = !description_done && IsKey(e, "description");
    if (!is_name && !is_description) continue;
    (is_name ? name_done : description_done) = true;
    size_t begin = LineStart(text, e.key->start.index);
    size_t last = ContentEnd(*e.value, e.value_end);
    size_t end = PastLine(text, last == 0 ? 0 : last - 1);
    if (end < PastLine(text, e.key->start.index)) end = PastLine(text, e.key->start.index);
    removed.push_back(Range{begin, end});
  }
  size_t insert_at = LineStart(text, entries.front().key->start.index);
  std::string out(text.substr(0, insert_at));
  out += MetadataBlock(name, description, indent);
  size_t pos = insert_at;
  for (const Range& r : removed) {
    if (r.begin > pos) out.append(text.substr(pos, r.begin - pos));
    pos = std::max(pos, r.end);
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// A flow mapping written out as a block mapping, entries keeping their text.
std::string RebuildFlow(std::string_view text, const yaml::Node& root, std::string_view name,
                        std::string_view description) {
  std::string out(text.substr(0, LineStart(text, root.start.index)));
  out += MetadataBlock(name, description, 0);
  bool name_done = false, description_done = false;
  for (const yaml::Entry& e : root.entries) {
    if (!name_done && IsKey(e, "name")) {
      name_done = true;
      continue;
    }
    if (!description_done && IsKey(e, "description")) {
      description_done = true;
      continue;
    }
    std::string key(text.substr(e.key->start.index, e.key->end.index - e.key->start.index));
    std::string value(text.substr(e.value_start.index, e.value_end.index - e.value_start.index));
    value = base::ReplaceAll(value, "\n", "\n    ");
    out += fmt::format("{}: {}\n", key, value);
  }
  size_t after = PastLine(text, root.end.index == 0 ? 0 : root.end.index - 1);
  if (after < text.size()) out.append(text.substr(after));
  return out;
}

}  // namespace

base::Result<std::string> InjectDefinitionMetadataIntoYAML(std::string_view text,
                                                           std::string_view name,
                                                           std::string_view description) {
  std::string_view trimmed_name = base::TrimSpace(name);
  if (trimmed_name.empty()) return base::Fail(Failure("name is required"));
  std::string_view trimmed_description = base::TrimSpace(description);

  auto stream = yaml::Stream::Parse(text);
  if (!stream) return base::Fail(base::Wrap("inject workflow metadata", stream.error()));
  if (stream->Documents().empty()) return base::Fail(Failure("expected document root"));
  const yaml::Node& root = *stream->Documents().front();
  if (root.IsScalar() && root.style == yaml::Style::kPlain && root.tag.empty() &&
      root.value.empty()) {
    return base::Fail(Failure("expected document root"));
  }
  if (root.kind != yaml::Kind::kMapping) return base::Fail(Failure("expected mapping root"));

  base::Result<std::string> out =
      root.style == yaml::Style::kFlow || root.entries.empty()
          ? base::Result<std::string>(RebuildFlow(text, root, trimmed_name, trimmed_description))
          : EditBlock(text, root, trimmed_name, trimmed_description);
  if (!out) return out;

  // The edit must leave a document that begins with the new name.
  auto check = yaml::Stream::Parse(*out);
  if (!check) return base::Fail(base::Wrap("inject workflow metadata", check.error()));
  const yaml::Node* first = check->Documents().empty() ? nullptr : check->Documents().front();
  bool ok = first != nullptr && first->kind == yaml::Kind::kMapping && !first->entries.empty() &&
            IsKey(first->entries.front(), "name") &&
            first->entries.front().value->value == trimmed_name;
  if (!ok) return base::Fail(Failure("the rewritten document does not begin with the name"));
  return out;
}

}  // namespace tallowfen::workflow
