// The stand-in's own readers of PDF (poppler) and PPTX (libzip and libxml2). They parse files
// from anyone, so the stand-in runs them only in a confined child process (see rich.h: the
// program's --extract mode); tests call them directly on fixtures of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallowfen::convert_standin {

// A PDF's text as Markdown: each page starts with a page marker (PageMarker), its lines in
// reading order, and the lines that carry the title of an outline entry become headings of the
// entry's depth. Fails, with a reason for the user, on a damaged file, a password-protected one
// and one without any text (a scan).
base::Result<std::string> PdfToMarkdown(std::string_view bytes);

// A presentation's slides as Markdown: one heading per slide (its title, else "Slide N"), the
// text of its shapes as paragraphs and bullet lists, tables as Markdown tables. A member of the
// archive that unpacks to more than `max_member_bytes` fails the conversion.
base::Result<std::string> PptxToMarkdown(std::string_view bytes,
                                         uint64_t max_member_bytes = 64ull << 20);

}  // namespace tallowfen::convert_standin
