/*
 * Builds block-style YAML by appending to one string, so the output follows the order of the
 * calls. A public call that takes a key first goes through Key, which writes the key and its
 * colon; what comes next supplies its own leading space or line feed. WriteText picks the plain,
 * literal or quoted form of a text, and WriteValue recurses through JSON and hands its texts to
 * WriteText. The calls share the depth in indent_, so BeginMapping and BeginList must be closed in
 * nested order.
 */
#include "pack/yaml_writer.h"

#include <array>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"

namespace tallowfen::pack {

namespace {

std::string Spaces(size_t n) { return std::string(n, ' '); }

// Colon, "#", quotes, brackets and non-ASCII bytes are left out, so a text containing them is
// never written plain.
bool IsPlainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '_' || c == '.' || c == '/' || c == '@' || c == '+' || c == '-';
}

// Texts that a YAML reader would take for something other than a text (any schema).
bool IsReservedWord(std::string_view text) {
  // Numbers need no entry: PlainSafe asks only after it has seen a letter, "_" or "/" in front.
  static constexpr std::array<std::string_view, 10> kWords = {
      "true", "false", "yes", "no", "on", "off", "y", "n", "null", "nan"};
  std::string lower = base::AsciiLower(text);
  for (std::string_view w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

// A text that reads back as itself when written without quotes.
bool PlainSafe(std::string_view text) {
  // An empty plain value would read back as null, so it is quoted.
  if (text.empty() || text.size() > 200) return false;
  char first = text.front();
  // Refuses texts such as "3.10", "-1" or "- a", which would read as numbers or a list entry.
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_' ||
        first == '/'))
    return false;
  if (text.back() == ' ') return false;
  for (char c : text) {
    if (!IsPlainChar(c)) return false;
  }
  return !IsReservedWord(text);
}

// A text that a literal block with an explicit indentation holds exactly: it spans lines, is
// valid UTF-8, has no line that is only blanks, and every code point other than the line feed
// and the tab is printable (so no carriage return and none of the other YAML line breaks).
bool LiteralSafe(std::string_view text) {
  if (text.find('\n') == std::string_view::npos || !base::ValidUtf8(text)) return false;
  if (base::TrimSpace(text).empty()) return false;
  size_t line_start = 0;
  bool blank_line = true;
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune r = base::DecodeRune(text.substr(i));
    if (r.rune == '\n') {
      // An empty line passes, a line of blanks does not: "a\n\nb" is accepted, "a\n \nb" is
      // refused.
      if (blank_line && i > line_start) return false;
      line_start = i + 1;
      blank_line = true;
    } else {
      if (r.rune != '\t' && !base::IsPrint(r.rune)) return false;
      if (r.rune != ' ' && r.rune != '\t') blank_line = false;
    }
    i += r.size;
  }
  // The loop judges a line at its line feed, so a last line without one is judged here.
  return !(blank_line && line_start < text.size());
}

// A key has to stay on one line, so the literal form is not considered.
std::string KeyText(std::string_view key) {
  return PlainSafe(key) ? std::string(key) : QuoteYAML(key);
}

}  // namespace

std::string QuoteYAML(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune r = base::DecodeRune(text.substr(i));
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      i += 1;
      continue;
    }
    char32_t c = r.rune;
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (base::IsPrint(c)) {
      out.append(text.substr(i, r.size));
    } else if (c <= 0xffff) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
    i += r.size;
  }
  out += '"';
  return out;
}

void YAMLWriter::Key(std::string_view key) {
  // BeginListItem has already written the indentation and "- ", so the first key of an item adds
  // none.
  if (item_open_) {
    item_open_ = false;
  } else {
    out_ += Spaces(indent_);
  }
  out_ += KeyText(key);
  out_ += ':';
}

void YAMLWriter::WriteText(std::string_view value, size_t indent) {
  if (PlainSafe(value)) {
    out_ += ' ';
    out_ += value;
    out_ += '\n';
    return;
  }
  if (!LiteralSafe(value)) {
    out_ += ' ';
    out_ += QuoteYAML(value);
    out_ += '\n';
    return;
  }
  // The trailing line feeds choose the ending: "a\nb" gets "-" (strip), "a\nb\n" gets no sign
  // (keep one), "a\nb\n\n" gets "+" (keep all). The explicit 2 keeps a first line's own leading
  // spaces from being taken as indentation.
  size_t trailing = 0;
  while (trailing < value.size() && value[value.size() - 1 - trailing] == '\n') ++trailing;
  std::string_view body = value.substr(0, value.size() - trailing);
  out_ += trailing == 0 ? " |2-\n" : trailing == 1 ? " |2\n" : " |2+\n";
  for (std::string_view line : base::Split(body, "\n")) {
    if (!line.empty()) {
      out_ += Spaces(indent + 2);
      out_ += line;
    }
    out_ += '\n';
  }
  // The loop above already ended the last body line, so one line feed fewer is added.
  for (size_t i = 1; i < trailing; ++i) out_ += '\n';
}

void YAMLWriter::WriteValue(const nlohmann::ordered_json& value, size_t indent) {
  if (value.is_string()) {
    WriteText(value.get_ref<const std::string&>(), indent);
    return;
  }
  if (value.is_object() && !value.empty()) {
    out_ += '\n';
    for (auto it = value.begin(); it != value.end(); ++it) {
      out_ += Spaces(indent + 2);
      out_ += KeyText(it.key());
      out_ += ':';
      WriteValue(it.value(), indent + 2);
    }
    return;
  }
  if (value.is_array() && !value.empty()) {
    out_ += '\n';
    for (const auto& item : value) {
      out_ += Spaces(indent + 2);
      out_ += '-';
      // The first key shares the dash's line; later ones are indented by 4 to line up behind "- ".
      if (item.is_object() && !item.empty()) {
        bool first = true;
        for (auto it = item.begin(); it != item.end(); ++it) {
          if (first) {
            out_ += ' ';
            first = false;
          } else {
            out_ += Spaces(indent + 4);
          }
          out_ += KeyText(it.key());
          out_ += ':';
          WriteValue(it.value(), indent + 4);
        }
      } else {
        WriteValue(item, indent + 2);
      }
    }
    return;
  }
  out_ += ' ';
  if (value.is_object()) {
    out_ += "{}";
  } else if (value.is_array()) {
    out_ += "[]";
  } else {
    // Numbers, booleans and null are written the same way in JSON and YAML.
    out_ += base::DumpJson(value);
  }
  out_ += '\n';
}

void YAMLWriter::Text(std::string_view key, std::string_view value) {
  Key(key);
  WriteText(value, indent_);
}

void YAMLWriter::Value(std::string_view key, const nlohmann::ordered_json& value) {
  Key(key);
  WriteValue(value, indent_);
}

void YAMLWriter::TextList(std::string_view key, const std::vector<std::string>& values) {
  Key(key);
  if (values.empty()) {
    // A bare "key:" would read as null, not as an empty list.
    out_ += " []\n";
    return;
  }
  out_ += '\n';
  for (const std::string& v : values) {
    out_ += Spaces(indent_ + 2);
    out_ += '-';
    WriteText(v, indent_ + 2);
  }
}

void YAMLWriter::BeginMapping(std::string_view key) {
  Key(key);
  out_ += '\n';
  indent_ += 2;
}

void YAMLWriter::EndMapping() { indent_ -= 2; }

void YAMLWriter::BeginList(std::string_view key) {
  Key(key);
  out_ += '\n';
  // From depth 0 the keys of an item go to column 4 and its dash to column 2, hence the
  // subtraction in BeginListItem.
  indent_ += 4;
}

void YAMLWriter::BeginListItem() {
  out_ += Spaces(indent_ - 2);
  out_ += "- ";
  item_open_ = true;
}

void YAMLWriter::EndList() { indent_ -= 4; }

}  // namespace tallowfen::pack
