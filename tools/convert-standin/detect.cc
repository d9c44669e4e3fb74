/*
 * Decides which format an upload is converted as, and refuses it with a message for the user when
 * name and content disagree. DetectFormat goes by the file extension first: a plain format is
 * accepted unless the bytes look binary, PDF and RTF need their signature, and the zip-based
 * formats are told apart by the archive's members. ByContent takes over when the extension is
 * unknown or a text name covers binary content. CheckArchive expects the format found that way and
 * then tests the archive's parts and declared sizes. Calls share one state, the libmagic handle in
 * SniffMimeType.
 */
#include "convert-standin/detect.h"

#include <magic.h>
#include <zip.h>

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"

namespace tallowfen::convert_standin {

namespace {

// libmagic handles are not safe for concurrent use: one, loaded once, behind a lock.
class Magic {
 public:
  Magic() {
    cookie_ = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR | MAGIC_NO_CHECK_COMPRESS);
    // A null path loads libmagic's default database. When that fails the handle is dropped and
    // stays null, so Detect answers with an empty string and SniffMimeType reports
    // application/octet-stream; the signature checks below go on working without it.
    if (cookie_ && magic_load(cookie_, nullptr) != 0) {
      magic_close(cookie_);
      cookie_ = nullptr;
    }
  }
  ~Magic() {
    if (cookie_) magic_close(cookie_);
  }
  std::string Detect(std::string_view head) {
    std::lock_guard<std::mutex> g(mu_);
    if (!cookie_ || head.empty()) return {};
    // The returned text belongs to the handle and the next call overwrites it, so it is copied
    // while the lock is still held.
    const char* t = magic_buffer(cookie_, head.data(), head.size());
    return t ? std::string(t) : std::string();
  }

 private:
  std::mutex mu_;
  magic_t cookie_ = nullptr;
};

// libmagic looks at the start of a file; a megabyte is plenty for every type it knows.
constexpr size_t kSniffBytes = 1 << 20;
constexpr size_t kTextProbeBytes = 8192;

bool IsPdf(std::string_view bytes) {
  // Readers accept a header anywhere in the first kilobyte.
  return bytes.substr(0, 1024).find("%PDF-") != std::string_view::npos;
}

bool IsZip(std::string_view bytes) { return bytes.starts_with("PK\x03\x04"); }

// Content that is not text whatever its name says.
bool LooksBinary(std::string_view bytes) {
  // A NUL within the first 8192 bytes marks content as binary. The PDF signature counts only at
  // the very start here, unlike in IsPdf, so a text file that mentions %PDF- further down keeps
  // its text format.
  return bytes.substr(0, kTextProbeBytes).find('\0') != std::string_view::npos ||
         bytes.starts_with("%PDF-") || IsZip(bytes);
}

bool IsRtf(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  size_t start = bytes.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && bytes.substr(start).starts_with("{\\rtf");
}

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

// The archive over `bytes` (which must outlive it), or why it does not open.
base::Result<ZipHandle> OpenZip(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return base::Fail(text);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    // The message text lives inside `error`, so it is copied before zip_error_fini. The source
    // passes to the archive only when opening succeeds; on this path it is still ours to free.
    std::string text = base::AsciiLower(zip_error_strerror(&error));
    zip_source_free(source);
    zip_error_fini(&error);
    return base::Fail(text);
  }
  zip_error_fini(&error);
  return ZipHandle(archive);
}

bool HasMember(zip_t* archive, const char* name) { return zip_name_locate(archive, name, 0) >= 0; }

// The content of a small member (at most `max` bytes), or nothing.
std::optional<std::string> SmallMember(zip_t* archive, const char* name, size_t max) {
  zip_stat_t st;
  zip_stat_init(&st);
  // The declared size is only a first filter. The read below is capped at `max` as well, so a
  // member larger than it declares gives at most `max` bytes, and `out` is then cut to what was
  // read.
  if (zip_stat(archive, name, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || st.size > max)
    return std::nullopt;
  zip_file_t* f = zip_fopen(archive, name, 0);
  if (!f) return std::nullopt;
  std::string out(max, '\0');
  zip_int64_t n = zip_fread(f, out.data(), max);
  zip_fclose(f);
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

// The office format of an archive by its members; nothing for any other archive.
std::optional<Format> ZipFormat(zip_t* archive) {
  if (HasMember(archive, "word/document.xml")) return Format::kDocx;
  if (HasMember(archive, "ppt/presentation.xml")) return Format::kPptx;
  // A readable mimetype member settles the question: an archive that declares, say, a spreadsheet
  // is turned down here even if it holds META-INF/container.xml. That member is consulted only
  // when mimetype is absent, unreadable or longer than 200 bytes.
  if (auto mimetype = SmallMember(archive, "mimetype", 200)) {
    std::string_view m = base::TrimSpace(*mimetype);
    if (m == "application/vnd.oasis.opendocument.text") return Format::kOdt;
    if (m == "application/epub+zip") return Format::kEpub;
    return std::nullopt;
  }
  if (HasMember(archive, "META-INF/container.xml")) return Format::kEpub;
  return std::nullopt;
}

base::Error Unsupported(std::string_view filename, std::string_view mime) {
  return base::Error(fmt::format("Unsupported file format: {} ({}). Supported: {}.",
                                 mime.empty() ? "unknown" : mime, ShownName(filename),
                                 SupportedFormatsText()));
}

base::Error NotA(Format format, std::string_view filename, std::string_view why) {
  std::string_view name = FormatName(format);
  // "an ODT", "an RTF", "an EPUB", "an HTML"; "a PDF", "a DOCX".
  bool an = name.starts_with("O") || name.starts_with("R") || name.starts_with("E") ||
            name.starts_with("H");
  return base::Error(
      fmt::format("{} is not {} {} file: {}.", ShownName(filename), an ? "an" : "a", name, why));
}

// Why an archive is not of the format its name says: what it is instead, when it says so.
std::string NotThatArchive(zip_t* archive, Format format, std::string_view bytes) {
  if (auto mimetype = SmallMember(archive, "mimetype", 200)) {
    std::string_view m = base::TrimSpace(*mimetype);
    if (!m.empty()) return fmt::format("its content is {}", m);
  }
  std::string mime = SniffMimeType(bytes);
  if (mime != "application/zip" && mime != "application/octet-stream")
    return "its content is " + mime;
  // `format` must be zip-based here, since RequiredMember gives nullptr for the others and fmt
  // cannot print a null string.
  return fmt::format("the archive holds no {}", RequiredMember(format));
}

bool IsZipFormat(Format f) {
  return f == Format::kDocx || f == Format::kOdt || f == Format::kPptx || f == Format::kEpub;
}

// The format by content alone.
base::Result<Format> ByContent(std::string_view filename, std::string_view bytes) {
  if (IsPdf(bytes)) return Format::kPdf;
  if (IsRtf(bytes)) return Format::kRtf;
  std::string mime = SniffMimeType(bytes);
  if (IsZip(bytes)) {
    auto archive = OpenZip(bytes);
    if (archive) {
      if (auto f = ZipFormat(archive->get())) return *f;
    }
    return base::Fail(Unsupported(filename, mime));
  }
  if (LooksBinary(bytes)) return base::Fail(Unsupported(filename, mime));
  if (mime == "text/html" || mime == "application/xhtml+xml") return Format::kHtml;
  if (mime == "text/csv") return Format::kCsv;
  if (mime == "application/json") return Format::kJson;
  // Other text types, such as XML or source code, are read as plain text. So is content for which
  // libmagic gives no text type, provided its start is valid UTF-8.
  if (mime.starts_with("text/") || base::ValidUtf8(base::ValidPrefix(bytes, kSniffBytes)))
    return Format::kText;
  return base::Fail(Unsupported(filename, mime));
}

}  // namespace

std::string ShownName(std::string_view filename) {
  std::string out;
  for (char c : base::ValidPrefix(filename, 200)) {
    // The cast keeps the bytes of non-ASCII characters: as signed chars they would be negative and
    // dropped as control characters. A name made of "a", a line break and "b.pdf" is shown as
    // "ab.pdf".
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  }
  return out.empty() ? std::string("the file") : out;
}

std::string SniffMimeType(std::string_view bytes) {
  // Built on the first call, which bears the cost of loading the database; C++ makes sure that
  // threads arriving together build it once.
  static Magic magic;
  std::string mime = magic.Detect(bytes.substr(0, kSniffBytes));
  return mime.empty() ? std::string("application/octet-stream") : mime;
}

const char* RequiredMember(Format format) {
  switch (format) {
    case Format::kDocx:
      return "word/document.xml";
    case Format::kPptx:
      return "ppt/presentation.xml";
    case Format::kOdt:
      return "content.xml";
    case Format::kEpub:
      return "META-INF/container.xml";
    default:
      return nullptr;
  }
}

base::Result<Format> DetectFormat(std::string_view filename, std::string_view bytes) {
  if (bytes.empty()) return base::Failf("{} is empty.", ShownName(filename));
  std::optional<Format> by_name = FormatOfName(filename);
  if (!by_name) return ByContent(filename, bytes);
  Format f = *by_name;
  if (IsPlain(f)) {
    // A text name over binary content: the content decides.
    if (!LooksBinary(bytes)) return f;
    return ByContent(filename, bytes);
  }
  if (f == Format::kPdf) {
    if (IsPdf(bytes)) return f;
    return base::Fail(NotA(f, filename, "its content is " + SniffMimeType(bytes)));
  }
  if (f == Format::kRtf) {
    if (IsRtf(bytes)) return f;
    return base::Fail(NotA(f, filename, "its content is " + SniffMimeType(bytes)));
  }
  // The zip-based formats: the archive's members decide between them.
  if (!IsZip(bytes)) return base::Fail(NotA(f, filename, "its content is " + SniffMimeType(bytes)));
  auto archive = OpenZip(bytes);
  if (!archive) {
    return base::Fail(
        NotA(f, filename, fmt::format("the archive cannot be read ({})", archive.error().Text())));
  }
  // The members win over the extension: a presentation named x.docx comes back as kPptx without an
  // error. From here on `f` serves only for the messages.
  if (auto by_members = ZipFormat(archive->get())) return *by_members;
  return base::Fail(NotA(f, filename, NotThatArchive(archive->get(), f, bytes)));
}

base::Status CheckArchive(Format format, std::string_view filename, std::string_view bytes,
                          const ArchiveLimits& limits) {
  if (!IsZipFormat(format)) return base::Ok();
  auto archive = OpenZip(bytes);
  if (!archive) {
    return base::Fail(NotA(format, filename,
                           fmt::format("the archive cannot be read ({})", archive.error().Text())));
  }
  zip_t* z = archive->get();
  const char* required = RequiredMember(format);
  // DetectFormat can accept an ODT or EPUB on its mimetype member alone, so the part the format
  // needs is tested separately here.
  if (!HasMember(z, required))
    return base::Fail(NotA(format, filename, fmt::format("the archive holds no {}", required)));
  // Testing the count before the sizes bounds the loop below to limits.max_members steps.
  zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0 || static_cast<uint64_t>(count) > limits.max_members) {
    return base::Failf("{} holds {} files, more than the {} a document may have.",
                       ShownName(filename), count, limits.max_members);
  }
  uint64_t expanded = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
        (st.valid & ZIP_STAT_SIZE)) {
      // Declared sizes are outside input: their sum must not wrap around to a small one.
      expanded = st.size > UINT64_MAX - expanded ? UINT64_MAX : expanded + st.size;
    }
  }
  if (expanded > limits.max_expanded_bytes) {
    return base::Failf(
        "{} expands to {} MB when unpacked, more than the {} MB a document may have; it is "
        "refused as a possible zip bomb.",
        ShownName(filename), expanded >> 20, limits.max_expanded_bytes >> 20);
  }
  return base::Ok();
}

}  // namespace tallowfen::convert_standin
