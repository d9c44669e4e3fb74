// What an uploaded file is: its format from its name and its content (libmagic, the members of
// a zip archive), and the checks that refuse a file at once, before any converter runs: a name
// that does not match the content, an archive without the parts of its format, an archive that
// would expand beyond a limit. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "convert-standin/convert.h"

namespace tallowfen::convert_standin {

// A file name fit for a message: without control characters, at most 200 bytes.
std::string ShownName(std::string_view filename);

// The MIME type libmagic gives the content ("application/pdf", "text/plain", …);
// "application/octet-stream" when it says nothing.
std::string SniffMimeType(std::string_view bytes);

// The format to convert `bytes` (named `filename`) as. A known extension decides when the
// content agrees with it (a ".txt" of binary content and a ".pdf" of anything but a PDF do
// not); a file without a known extension is taken by its content. Fails with a message for the
// user that names what the file is: "Unsupported file format: application/zip (x.bin).
// Supported: …", "scan.pdf is not a PDF file: its content is text/plain.", …
base::Result<Format> DetectFormat(std::string_view filename, std::string_view bytes);

// The member the archive of a zip-based format (DOCX, ODT, PPTX, EPUB) cannot do without
// ("word/document.xml", …); nullptr for the other formats.
const char* RequiredMember(Format format);

struct ArchiveLimits {
  // Sum of the members' sizes when unpacked.
  uint64_t max_expanded_bytes = 512ull << 20;
  uint64_t max_members = 20'000;
};

// For the zip-based formats (DOCX, ODT, PPTX, EPUB): the archive opens, holds the part its format
// needs, and declares no more than the limits when unpacked. Other formats pass. Reads only the
// archive's directory; a member that lies about its size is caught by the converter's memory
// limit.
base::Status CheckArchive(Format format, std::string_view filename, std::string_view bytes,
                          const ArchiveLimits& limits = {});

}  // namespace tallowfen::convert_standin
