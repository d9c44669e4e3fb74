/*
 * Turns PDF and PPTX bytes into Markdown, or into an error message fit for the user. PdfToMarkdown
 * works on one list of lines: it collects the text of all pages, marks the lines that match
 * outline titles as headings, and then writes page markers, headings and paragraphs.
 * PptxToMarkdown opens the zip archive, asks SlideParts for the slides in presentation order, and
 * lets ShapeTree gather each slide's title and blocks from its XML before writing them below a
 * level-one heading. Ordinary paragraphs of both go through EscapeLine, so that a leading "#" in
 * the text does not start a heading.
 */
#include "convert-standin/extract.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <poppler-toc.h>
#include <re2/re2.h>
#include <zip.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "convert-standin/convert.h"

namespace tallowfen::convert_standin {

namespace {

// ---- Text lines -------------------------------------------------------------------------------

// Blanks collapsed, ends trimmed, ASCII lower case: how outline titles and lines are compared.
std::string MatchKey(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : base::TrimSpace(text)) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') {
      blank = true;
      continue;
    }
    // A run of blanks is only remembered, and written as one blank when the next character
    // arrives, so nothing trails: "2.1", two blanks and "Naming" give "2.1 naming".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return base::AsciiLower(out);
}

// The key without a leading section number ("2.1 naming" -> "naming"; "a.3 notes" -> "notes"):
// outlines often leave out the numbers the text shows.
std::string_view WithoutNumber(std::string_view key) {
  size_t space = key.find(' ');
  // Expects a key from MatchKey: lower case with single blanks. The first word is dropped when it
  // holds a digit or is one character and a dot, and consists of digits, lower-case letters and
  // dots alone. "(1) naming" therefore stays as it is, while "3d models" becomes "models"; the
  // caller compares the whole key as well, so such a title still matches.
  if (space == std::string_view::npos || space > 12) return key;
  std::string_view number = key.substr(0, space);
  bool digit = number.find_first_of("0123456789") != std::string_view::npos;
  bool letter_dot = number.size() == 2 && number[1] == '.';
  if (!(digit || letter_dot) ||
      number.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz.") != std::string_view::npos)
    return key;
  return key.substr(space + 1);
}

// A line of extracted text as Markdown text: what would read as a heading or a page marker is
// escaped.
std::string EscapeLine(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.starts_with("#") || t.starts_with("<!--")) return "\\" + std::string(t);
  return std::string(t);
}

// ---- PDF --------------------------------------------------------------------------------------

void IgnorePopplerMessage(const std::string&, void*) {}

std::string Utf8(const poppler::ustring& text) {
  poppler::byte_array bytes = text.to_utf8();
  return base::SanitizeUtf8(std::string_view(bytes.data(), bytes.size()));
}

struct OutlineEntry {
  std::string key;
  int level = 1;
};

void FlattenOutline(const poppler::toc_item* item, int depth, std::vector<OutlineEntry>& out) {
  // A parent is added before its children, which keeps document order; the search in PdfToMarkdown
  // relies on it. Levels below the sixth are written as 6, the deepest Markdown heading. An entry
  // with an empty title is left out but its children are still visited, and once 10,000 entries
  // are held no deeper level is entered.
  for (const poppler::toc_item* child : item->children()) {
    std::string key = MatchKey(Utf8(child->title()));
    if (!key.empty()) out.push_back({std::move(key), std::min(depth, 6)});
    if (out.size() < 10'000) FlattenOutline(child, depth + 1, out);
  }
}

struct PdfLine {
  int page = 0;
  std::string text;
  int heading = 0;  // the heading level, 0 for body text
};

}  // namespace

base::Result<std::string> PdfToMarkdown(std::string_view bytes) {
  poppler::set_debug_error_function(IgnorePopplerMessage, nullptr);
  // poppler does not copy the data, so `bytes` must stay valid as long as `doc`.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return base::Fail("the file is damaged or not a PDF");
  if (doc->is_locked()) {
    return base::Fail("the PDF is password-protected (remove the password and upload it again)");
  }
  int pages = doc->pages();
  if (pages <= 0) return base::Fail("the PDF has no pages");

  std::vector<PdfLine> lines;
  bool any_text = false;
  for (int p = 0; p < pages; ++p) {
    std::unique_ptr<poppler::page> page(doc->create_page(p));
    if (!page) continue;
    std::string text = base::ReplaceAll(
        Utf8(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout)), "\r", "");
    for (std::string_view line : base::Split(text, "\n")) {
      line = base::TrimSpace(line);
      if (!line.empty()) any_text = true;
      // Empty lines are kept, as they become the paragraph breaks of the output. Pages count from
      // 0 in poppler and from 1 here.
      lines.push_back({p + 1, std::string(line), 0});
    }
  }
  if (!any_text) {
    return base::Fail("the PDF has no text layer (a scanned document?); the stand-in does no OCR");
  }

  // Outline entries become headings where their title stands on a line of its own, searched
  // in document order.
  std::vector<OutlineEntry> outline;
  if (std::unique_ptr<poppler::toc> toc(doc->create_toc()); toc && toc->root()) {
    FlattenOutline(toc->root(), 1, outline);
  }
  std::vector<std::string> keys;
  if (!outline.empty()) {
    keys.reserve(lines.size());
    for (const PdfLine& line : lines) keys.push_back(MatchKey(line.text));
  }
  size_t cursor = 0;
  for (const OutlineEntry& entry : outline) {
    for (size_t i = cursor; i < lines.size(); ++i) {
      if (keys[i].empty()) continue;
      if (keys[i] == entry.key || WithoutNumber(keys[i]) == entry.key) {
        lines[i].heading = entry.level;
        cursor = i + 1;
        break;
      }
    }
  }

  std::string out;
  int page = 0;
  bool blank = true;  // the output ends in a blank line (or is empty)
  auto paragraph_break = [&] {
    if (!blank) out += "\n\n";
    blank = true;
  };
  for (const PdfLine& line : lines) {
    // `page` starts at 0 and lines count pages from 1, so the first line writes a marker too. A
    // paragraph that runs across two pages is split at the marker.
    if (line.page != page) {
      paragraph_break();
      page = line.page;
      out += PageMarker(page) + "\n\n";
    }
    if (line.text.empty()) {
      paragraph_break();
      continue;
    }
    if (line.heading > 0) {
      paragraph_break();
      out += std::string(line.heading, '#') + " " + line.text + "\n\n";
      continue;
    }
    if (!blank) out += "\n";
    out += EscapeLine(line.text);
    blank = false;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

namespace {

// ---- PPTX -------------------------------------------------------------------------------------

constexpr const char* kRelationshipsNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

struct PptxZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
// Frees the whole tree, so no xmlNode pointer may be used after its XmlDoc is gone.
struct XmlDocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// A member's content, read in pieces so that one that lies about its size stops at the limit.
base::Result<std::string> ReadMember(zip_t* archive, const std::string& name, uint64_t max) {
  zip_file_t* f = zip_fopen(archive, name.c_str(), 0);
  if (!f) return base::Failf("the presentation has no {}", name);
  std::string out;
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      zip_fclose(f);
      return base::Failf("{} cannot be unpacked", name);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max) {
      zip_fclose(f);
      return base::Failf("{} unpacks to more than {} MB", name, max >> 20);
    }
  }
  zip_fclose(f);
  return out;
}

base::Result<XmlDoc> ParseXml(const std::string& text, const std::string& name) {
  // XML_PARSE_NONET keeps libxml2 from fetching anything over the network. XML_PARSE_HUGE is not
  // set, so the parser's own limit on nesting depth applies, and with it a bound on the recursion
  // in Descendant.
  xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), name.c_str(), nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return base::Failf("{} is not well-formed XML", name);
  return XmlDoc(doc);
}

std::string_view LocalName(const xmlNode* n) {
  // libxml2 keeps the prefix apart from the name: both p:txBody and a:txBody compare as "txBody".
  return n && n->name ? std::string_view(reinterpret_cast<const char*>(n->name)) : "";
}

bool IsElement(const xmlNode* n, std::string_view local) {
  return n && n->type == XML_ELEMENT_NODE && LocalName(n) == local;
}

std::optional<std::string> Attr(const xmlNode* n, const char* name, const char* ns = nullptr) {
  // Without `ns` only an attribute in no namespace is found. The difference counts on sldId, which
  // carries both a plain id and an id in the relationships namespace. The value is allocated by
  // libxml2 and has to be freed with xmlFree.
  xmlChar* v = ns ? xmlGetNsProp(n, reinterpret_cast<const xmlChar*>(name),
                                 reinterpret_cast<const xmlChar*>(ns))
                  : xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
  if (!v) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

const xmlNode* Child(const xmlNode* n, std::string_view local) {
  for (const xmlNode* c = n ? n->children : nullptr; c; c = c->next) {
    if (IsElement(c, local)) return c;
  }
  return nullptr;
}

// The first element named `local` at any depth below `n`.
const xmlNode* Descendant(const xmlNode* n, std::string_view local) {
  for (const xmlNode* c = n ? n->children : nullptr; c; c = c->next) {
    if (IsElement(c, local)) return c;
    if (const xmlNode* d = Descendant(c, local)) return d;
  }
  return nullptr;
}

std::string NodeText(const xmlNode* n) {
  xmlChar* v = xmlNodeGetContent(n);
  if (!v) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

// A paragraph's text: its runs, fields and breaks.
std::string ParagraphText(const xmlNode* p) {
  std::string out;
  for (const xmlNode* c = p->children; c; c = c->next) {
    if (IsElement(c, "r") || IsElement(c, "fld")) {
      if (const xmlNode* t = Child(c, "t")) out += NodeText(t);
    } else if (IsElement(c, "br")) {
      out += ' ';
    }
  }
  return MatchKey(out).empty() ? std::string() : std::string(base::TrimSpace(out));
}

struct SlideText {
  std::string title;
  std::vector<std::string> blocks;
};

// The paragraphs of a text body; bulleted ones as list items.
std::string TextBody(const xmlNode* body, bool bullets_by_default) {
  std::string out;
  for (const xmlNode* p = body->children; p; p = p->next) {
    if (!IsElement(p, "p")) continue;
    std::string text = ParagraphText(p);
    if (text.empty()) continue;
    const xmlNode* ppr = Child(p, "pPr");
    bool bullet = bullets_by_default;
    // The paragraph's own setting overrides the default: buNone turns the bullet off, buChar and
    // buAutoNum turn it on. Numbered items are written with a dash as well.
    if (Child(ppr, "buNone")) bullet = false;
    if (Child(ppr, "buChar") || Child(ppr, "buAutoNum")) bullet = true;
    int level = 0;
    // Two blanks of indent for each level: lvl 2 gives four. Text that is no number counts as 0.
    if (auto lvl = ppr ? Attr(ppr, "lvl") : std::nullopt)
      level = std::clamp(std::atoi(lvl->c_str()), 0, 8);
    if (!out.empty()) out += "\n";
    if (bullet) {
      out += std::string(2 * level, ' ') + "- " + EscapeLine(text);
    } else {
      out += EscapeLine(text);
    }
  }
  return out;
}

std::string Table(const xmlNode* tbl) {
  std::vector<std::vector<std::string>> rows;
  for (const xmlNode* tr = tbl->children; tr; tr = tr->next) {
    if (!IsElement(tr, "tr")) continue;
    std::vector<std::string> row;
    for (const xmlNode* tc = tr->children; tc; tc = tc->next) {
      if (!IsElement(tc, "tc")) continue;
      std::string cell;
      if (const xmlNode* body = Child(tc, "txBody")) {
        for (const xmlNode* p = body->children; p; p = p->next) {
          if (!IsElement(p, "p")) continue;
          std::string text = ParagraphText(p);
          if (text.empty()) continue;
          if (!cell.empty()) cell += ' ';
          cell += text;
        }
      }
      // An empty cell is kept, or the cells after it would slip one column to the left.
      row.push_back(std::move(cell));
    }
    rows.push_back(std::move(row));
  }
  return MarkdownTable(rows);
}

void ShapeTree(const xmlNode* tree, SlideText& slide, int depth) {
  for (const xmlNode* n = tree->children; n; n = n->next) {
    if (IsElement(n, "grpSp")) {
      // Groups are flattened into the slide's blocks; those nested more than 32 deep are left out.
      if (depth < 32) ShapeTree(n, slide, depth + 1);
    } else if (IsElement(n, "sp")) {
      const xmlNode* ph = Child(Child(Child(n, "nvSpPr"), "nvPr"), "ph");
      // A placeholder that names no type counts as a body and gets bullets by default; a shape
      // that is no placeholder has an empty type and gets plain paragraphs.
      std::string type = ph ? Attr(ph, "type").value_or("body") : "";
      if (type == "dt" || type == "ftr" || type == "sldNum" || type == "hdr") continue;
      const xmlNode* body = Child(n, "txBody");
      if (!body) continue;
      // Only the first title with text becomes the heading; a later one is treated as an ordinary
      // block. The paragraphs are joined by blanks, as a Markdown heading has to fit on one line.
      if ((type == "title" || type == "ctrTitle") && slide.title.empty()) {
        std::string title;
        for (const xmlNode* p = body->children; p; p = p->next) {
          if (!IsElement(p, "p")) continue;
          std::string text = ParagraphText(p);
          if (text.empty()) continue;
          if (!title.empty()) title += ' ';
          title += text;
        }
        slide.title = title;
        continue;
      }
      bool bullets = ph && (type == "body" || type == "obj");
      if (std::string text = TextBody(body, bullets); !text.empty())
        slide.blocks.push_back(std::move(text));
    } else if (IsElement(n, "graphicFrame")) {
      if (const xmlNode* tbl = Descendant(n, "tbl")) {
        if (std::string table = Table(tbl); !table.empty()) slide.blocks.push_back(table);
      }
    }
  }
}

// The slides' part names in presentation order.
base::Result<std::vector<std::string>> SlideParts(zip_t* archive, uint64_t max) {
  // The order comes from two parts: the presentation lists relationship ids, and the relationships
  // part maps each to a file. Only the first has to be readable; without the second `targets`
  // stays empty and the fallback by number is used.
  auto presentation = ReadMember(archive, "ppt/presentation.xml", max);
  if (!presentation) return base::Fail(presentation.error());
  auto pres_doc = ParseXml(*presentation, "ppt/presentation.xml");
  if (!pres_doc) return base::Fail(pres_doc.error());
  std::map<std::string, std::string> targets;
  if (auto rels = ReadMember(archive, "ppt/_rels/presentation.xml.rels", max)) {
    if (auto rels_doc = ParseXml(*rels, "ppt/_rels/presentation.xml.rels")) {
      for (const xmlNode* r = xmlDocGetRootElement(rels_doc->get())->children; r; r = r->next) {
        if (!IsElement(r, "Relationship")) continue;
        auto id = Attr(r, "Id");
        auto target = Attr(r, "Target");
        if (id && target) targets[*id] = *target;
      }
    }
  }
  std::vector<std::string> parts;
  const xmlNode* list = Child(xmlDocGetRootElement(pres_doc->get()), "sldIdLst");
  for (const xmlNode* s = list ? list->children : nullptr; s; s = s->next) {
    if (!IsElement(s, "sldId")) continue;
    auto rid = Attr(s, "id", kRelationshipsNs);
    auto it = rid ? targets.find(*rid) : targets.end();
    if (it == targets.end()) continue;
    // Targets are relative to ppt/ unless they start with a slash, and member names have no
    // leading slash: "slides/slide1.xml" and "/ppt/slides/slide1.xml" both give
    // "ppt/slides/slide1.xml".
    std::string target = it->second;
    parts.push_back(target.starts_with("/") ? target.substr(1) : "ppt/" + target);
  }
  if (!parts.empty()) return parts;
  // Without a usable slide list: the slide parts by their number.
  static const RE2 kSlide(R"(ppt/slides/slide(\d+)\.xml)");
  std::vector<std::pair<int, std::string>> numbered;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    int n = 0;
    if (name && RE2::FullMatch(name, kSlide, &n)) numbered.emplace_back(n, name);
  }
  // Sorted as numbers, slide2 comes before slide10; by name it would come after.
  std::sort(numbered.begin(), numbered.end());
  for (auto& [n, name] : numbered) parts.push_back(std::move(name));
  return parts;
}

}  // namespace

base::Result<std::string> PptxToMarkdown(std::string_view bytes, uint64_t max_member_bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  // The archive takes over the source only when opening succeeds, so on failure the source must be
  // freed here. `bytes` is not copied and must outlive `archive`.
  zip_t* raw = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!raw) {
    if (source) zip_source_free(source);
    zip_error_fini(&error);
    return base::Fail("the file is damaged or not a PPTX presentation");
  }
  zip_error_fini(&error);
  std::unique_ptr<zip_t, PptxZipDiscard> archive(raw);

  auto parts = SlideParts(archive.get(), max_member_bytes);
  if (!parts) return base::Fail(parts.error());
  if (parts->empty()) return base::Fail("the presentation has no slides");
  std::string out;
  int number = 0;
  for (const std::string& part : *parts) {
    ++number;
    // The limit holds for each member by itself, not for their sum. One slide that cannot be read
    // or parsed fails the whole conversion instead of going missing from the result.
    auto xml = ReadMember(archive.get(), part, max_member_bytes);
    if (!xml) return base::Fail(xml.error());
    auto doc = ParseXml(*xml, part);
    if (!doc) return base::Fail(doc.error());
    SlideText slide;
    if (const xmlNode* tree = Descendant(xmlDocGetRootElement(doc->get()), "spTree"))
      ShapeTree(tree, slide, 0);
    if (!out.empty()) out += "\n\n";
    // The number is the slide's place in the list and counts titled slides too: an untitled third
    // slide is "Slide 3" whatever its file name.
    out += "# " + (slide.title.empty() ? fmt::format("Slide {}", number) : slide.title);
    for (const std::string& block : slide.blocks) out += "\n\n" + block;
  }
  return out;
}

}  // namespace tallowfen::convert_standin
