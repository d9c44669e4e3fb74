/*
 * Looks up elements by plain substring search, without building a tree or checking that the
 * document is well formed. A lookup finds an opening tag, pairs it with the next matching closing
 * tag and returns views into the caller's document, which must outlive them. Text takes the first
 * such view and decodes its entities into an owned string. Escape is the reverse step, for five
 * special characters.
 */
#include "framework/s3/xml.h"

#include <cstdlib>

#include "base/strings.h"

namespace tallowfen::framework::s3::xml {
namespace {

// Finds "<tag>" or "<tag attr...>" from `from`; returns the offset after '>' and sets `open`.
size_t FindOpen(std::string_view doc, std::string_view tag, size_t from, size_t* open) {
  std::string needle = "<" + std::string(tag);
  while (true) {
    size_t p = doc.find(needle, from);
    if (p == std::string_view::npos) return std::string_view::npos;
    size_t after = p + needle.size();
    // The character after the name must end it, so a search for "Key" passes over "<KeyId>".
    if (after < doc.size() && (doc[after] == '>' || doc[after] == ' ' || doc[after] == '/')) {
      size_t close = doc.find('>', after);
      if (close == std::string_view::npos) return std::string_view::npos;
      *open = p;
      if (doc[close - 1] == '/') {  // <tag/>: empty
        return close + 1;
      }
      return close + 1;
    }
    from = after;
  }
}

}  // namespace

std::vector<std::string_view> Elements(std::string_view doc, std::string_view tag) {
  std::vector<std::string_view> out;
  std::string close_tag = "</" + std::string(tag) + ">";
  size_t from = 0;
  while (true) {
    size_t open = 0;
    size_t start = FindOpen(doc, tag, from, &open);
    if (start == std::string_view::npos) break;
    // `start` lies just past '>', so two back is the character before it: in "<a/>" start is 4 and
    // doc[2] is '/'. Such an element has no closing tag to search for.
    if (doc[start - 2] == '/') {
      out.push_back(std::string_view());
      from = start;
      continue;
    }
    size_t end = doc.find(close_tag, start);
    if (end == std::string_view::npos) break;
    out.push_back(doc.substr(start, end - start));
    // In "<a>1</a><a>2</a>" the first match has start 3 and end 4, and the search resumes at 8.
    from = end + close_tag.size();
  }
  return out;
}

std::optional<std::string> Text(std::string_view doc, std::string_view tag) {
  auto all = Elements(doc, tag);
  // An absent element gives nullopt, while "<tag/>" gives an empty string.
  if (all.empty()) return std::nullopt;
  return Unescape(all.front());
}

// Makes one pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and not "<".
std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    size_t semi = text.find(';', i);
    if (semi == std::string_view::npos) {
      out.push_back('&');
      continue;
    }
    std::string_view ent = text.substr(i + 1, semi - i - 1);
    if (ent == "amp") {
      out.push_back('&');
    } else if (ent == "lt") {
      out.push_back('<');
    } else if (ent == "gt") {
      out.push_back('>');
    } else if (ent == "quot") {
      out.push_back('"');
    } else if (ent == "apos") {
      out.push_back('\'');
    } else if (ent.size() > 1 && ent[0] == '#') {
      // "&#65;" and "&#x41;" both give 65. Digits that are missing parse as 0, which the range
      // check below leaves as literal text.
      long cp = ent[1] == 'x' ? std::strtol(std::string(ent.substr(2)).c_str(), nullptr, 16)
                              : std::strtol(std::string(ent.substr(1)).c_str(), nullptr, 10);
      if (cp <= 0 || cp > 0x10FFFF) {
        out.append(text.substr(i, semi - i + 1));
      } else {
        base::AppendRune(out, static_cast<char32_t>(cp));
      }
    } else {
      out.append(text.substr(i, semi - i + 1));
    }
    i = semi;
  }
  return out;
}

std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace tallowfen::framework::s3::xml
