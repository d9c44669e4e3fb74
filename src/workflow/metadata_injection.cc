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
//  - positions are byte offsets of the UTF-8 text, line breaks those of YAML (CR LF, LF, CR, NEL,
//    LS, PS), and the new entries end their lines as the text's first line does;
//  - the result is parsed again and compared key by key with what was meant (VerifyRewrite).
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

std::string MetadataBlock(std::string_view name, std::string_view description, size_t indent,
                          std::string_view eol = "\n") {
  std::string pad(indent, ' ');
  std::string out = fmt::format("{}name: {}{}", pad, TextScalar(name), eol);
  if (description.empty()) return out;
  if (!LiteralSafe(description)) {
    out += fmt::format("{}description: {}{}", pad, DoubleQuoted(description), eol);
    return out;
  }
  out += fmt::format("{}description: |-{}", pad, eol);
  std::string content_pad(indent + kDescriptionIndent, ' ');
  for (std::string_view line : base::Split(description, "\n")) {
    if (!line.empty()) {
      out += content_pad;
      out += line;
    }
    out += eol;
  }
  return out;
}

// Line breaks as the YAML reader knows them: CR LF, LF, CR, NEL, LS and PS.
size_t BreakLengthAt(std::string_view text, size_t i) {
  if (i >= text.size()) return 0;
  if (text[i] == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
  if (text[i] == '\n') return 1;
  std::string_view rest = text.substr(i);
  if (rest.starts_with("\xC2\x85")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

// True when a line break ends exactly at byte `end`.
bool BreakEndsAt(std::string_view text, size_t end) {
  if (end == 0 || end > text.size()) return false;
  char last = text[end - 1];
  if (last == '\n') return true;
  if (last == '\r') return end == text.size() || text[end] != '\n';
  std::string_view before = text.substr(0, end);
  return before.ends_with("\xC2\x85") || before.ends_with("\xE2\x80\xA8") ||
         before.ends_with("\xE2\x80\xA9");
}

// Where the line that holds byte `index` begins (the first line after a byte-order mark).
size_t LineStart(std::string_view text, size_t index) {
  for (size_t i = std::min(index, text.size()); i > 0; --i) {
    if (BreakEndsAt(text, i)) return i;
  }
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  return text.starts_with(kBom) && index >= kBom.size() ? kBom.size() : 0;
}

// Past the line break that ends the line holding byte `index` (the end of the text without one).
size_t NextLineStart(std::string_view text, size_t index) {
  for (size_t i = index; i < text.size(); ++i) {
    if (size_t n = BreakLengthAt(text, i)) return i + n;
  }
  return text.size();
}

// Past the line on which the text before byte `end` finishes.
size_t EndOfLineBefore(std::string_view text, size_t end) {
  return BreakEndsAt(text, end) ? end : NextLineStart(text, end);
}

// The line break the text uses: CR LF when its first line ends so, else LF.
std::string_view LineEnding(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (size_t n = BreakLengthAt(text, i)) return n == 2 && text[i] == '\r' ? "\r\n" : "\n";
  }
  return "\n";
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
  size_t first = entries.front().key->start.index;
  size_t indent = first - LineStart(text, first);
  for (const yaml::Entry& e : entries) {
    size_t key = e.key->start.index;
    size_t start = LineStart(text, key);
    std::string_view before = text.substr(start, key - start);
    if (before.size() != indent || before.find_first_not_of(' ') != std::string_view::npos) {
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
    size_t end = std::max(EndOfLineBefore(text, ContentEnd(*e.value, e.value_end)),
                          NextLineStart(text, e.key->start.index));
    removed.push_back(Range{begin, end});
  }
  size_t insert_at = LineStart(text, first);
  std::string out(text.substr(0, insert_at));
  out += MetadataBlock(name, description, indent, LineEnding(text));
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
  size_t after = EndOfLineBefore(text, root.end.index);
  if (after < text.size()) out.append(text.substr(after));
  return out;
}

// The rewritten text is read again and compared key by key with what was meant: the new name
// first, then the description when there is one, then every other top-level key of the
// original with the same value, in the same order; further documents unchanged. Anything else
// (an edit that cut into a neighbouring value, an anchor that went with a removed key) is
// refused rather than stored.
base::Status VerifyRewrite(const yaml::Stream& original, std::string_view rewritten,
                           std::string_view name, std::string_view description) {
  auto changed = [](std::string_view what) {
    return base::Fail(Failure(fmt::format("rewriting the document would change {}", what)));
  };
  auto reread = yaml::Stream::Parse(rewritten, original.limits());
  if (!reread) return base::Fail(base::Wrap("inject workflow metadata", reread.error()));
  const auto& before_docs = original.Documents();
  const auto& after_docs = reread->Documents();
  if (before_docs.size() != after_docs.size() || after_docs.empty() ||
      after_docs.front()->kind != yaml::Kind::kMapping) {
    return changed("its structure");
  }
  yaml::Budget before_budget(original.limits());
  yaml::Budget after_budget(original.limits());
  auto before_fields = yaml::MappingFields(*before_docs.front(), before_budget);
  auto after_fields = yaml::MappingFields(*after_docs.front(), after_budget);
  if (!before_fields || !after_fields) return changed("its structure");

  std::vector<std::pair<std::string, nlohmann::json>> want;
  want.emplace_back("name", nlohmann::json(std::string(name)));
  if (!description.empty()) want.emplace_back("description", std::string(description));
  for (const auto& [key, node] : *before_fields) {
    if (key == "name" || key == "description") continue;
    auto v = yaml::ToValue(*node, before_budget);
    if (!v) return base::Fail(base::Wrap("inject workflow metadata", v.error()));
    want.emplace_back(key, std::move(*v));
  }
  if (after_fields->size() != want.size()) return changed("its top-level keys");
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& [key, node] = (*after_fields)[i];
    if (key != want[i].first) return changed("the order of its top-level keys");
    auto v = yaml::ToValue(*node, after_budget);
    if (!v || *v != want[i].second) return changed(fmt::format("the key {}", base::Quote(key)));
  }
  for (size_t d = 1; d < before_docs.size(); ++d) {
    auto a = yaml::ToValue(*before_docs[d], before_budget);
    auto b = yaml::ToValue(*after_docs[d], after_budget);
    if (!a || !b || *a != *b) return changed("a later document");
  }
  return base::Ok();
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

  if (auto st = VerifyRewrite(*stream, *out, trimmed_name, trimmed_description); !st) {
    return base::Fail(st.error());
  }
  return out;
}

}  // namespace tallowfen::workflow
