// Small real documents made at test time, for the conversion tests: PDFs written object by
// object (pages of text, an outline, the standard security handler's RC4 encryption), zip
// archives whose declared sizes may lie (zip bombs), and office files written by pandoc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowfen::fakes {

struct PdfOutlineItem {
  std::string title;
  int page = 1;  // 1-based page the entry points at
  std::vector<PdfOutlineItem> children;
};

struct PdfSpec {
  // The lines of each page, top to bottom (ASCII; "(", ")" and "\" are escaped).
  std::vector<std::vector<std::string>> pages;
  std::vector<PdfOutlineItem> outline;
  // Encrypted with the standard security handler (40-bit RC4) when set: an empty user password
  // opens without one (only the owner's permissions are protected), any other needs it.
  std::optional<std::string> user_password;
};

// A PDF 1.4 file with Helvetica text.
std::string MakePdf(const PdfSpec& spec);

struct ZipMember {
  std::string name;
  std::string data;
};

// A zip archive (deflated members) of `members`, followed by a member whose content is `prefix`,
// `unit` repeated `repeat` times, then `suffix`, built without holding that content in memory.
// With `declare_size` the archive claims that member expands to that many bytes (a lie when it
// differs from the real size).
struct ZipBomb {
  std::vector<ZipMember> members;
  std::string name;
  std::string prefix, unit, suffix;
  uint64_t repeat = 0;
  std::optional<uint32_t> declare_size;
};
std::string MakeZip(const std::vector<ZipMember>& members);
std::string MakeZipBomb(const ZipBomb& bomb);

// The members a Word document needs besides word/document.xml, and a document.xml body's
// opening and closing around paragraphs (for bombs shaped as DOCX).
std::vector<ZipMember> DocxSkeleton();
std::string DocxDocumentOpen();
std::string DocxDocumentClose();

// `markdown` written by pandoc as `format` ("docx", "odt", "epub", "rtf", "pptx"); nullopt when
// pandoc is not installed or fails (the reason in `error`).
std::optional<std::string> PandocWrite(std::string_view markdown, std::string_view format,
                                       std::string* error = nullptr);

}  // namespace tallowfen::fakes
