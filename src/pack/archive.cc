/*
 * Turns ZIP bytes into a map of cleaned paths to file contents, and such a map back into ZIP
 * bytes, with libzip doing the compression. Reading goes in stages: the size cap, a scan of the
 * central directory for names, the entry count, one loop that checks names, sizes and methods and
 * builds a plan, then decompression in plan order under a second size check. The scan and libzip
 * are tied together by entry index, so their counts have to match before an index is used. Both
 * directions share one cleaning function and one allow rule for names.
 */
#include "pack/archive.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "pack/errors.h"

namespace tallowfen::pack {

namespace {

base::Error TooLarge() {
  return PackError(kCodeArchiveTooLarge, "archive exceeds maximum allowed size");
}

base::Error InvalidZip(base::Error cause) {
  return PackError(kCodeInvalidArchive, "invalid zip archive", std::move(cause));
}

// Returns a copy, because libzip keeps the text with the error object: callers have to take it
// before zip_error_fini or before the archive is discarded.
std::string ZipErrorText(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return text != nullptr ? text : "unknown zip error";
}

std::string ArchiveErrorText(zip_t* za) { return ZipErrorText(zip_get_error(za)); }

// An entry name as stored, with control bytes written as \xNN so that it can stand in a message.
std::string DisplayName(std::string_view name) {
  std::string out;
  // Unsigned, since a signed char would make UTF-8 bytes from 0x80 up negative and so count as
  // below 0x20. A newline becomes the four characters \x0a.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---- The central directory, read directly ------------------------------------------------
//
// libzip hands names out as C strings (an embedded NUL cannot be seen there), so the names are
// taken from the directory itself. Everything else comes from libzip.

uint16_t U16(std::string_view d, size_t at) {
  // ZIP stores numbers low byte first: the bytes 34 12 give 0x1234. Callers have to make sure that
  // at + 1 lies inside d.
  return static_cast<uint16_t>(static_cast<unsigned char>(d[at]) |
                               (static_cast<unsigned char>(d[at + 1]) << 8));
}
uint32_t U32(std::string_view d, size_t at) {
  return static_cast<uint32_t>(U16(d, at)) | (static_cast<uint32_t>(U16(d, at + 2)) << 16);
}
uint64_t U64(std::string_view d, size_t at) {
  return static_cast<uint64_t>(U32(d, at)) | (static_cast<uint64_t>(U32(d, at + 4)) << 32);
}

constexpr uint32_t kEndOfDirectory = 0x06054b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint32_t kZip64EndOfDirectory = 0x06064b50;
constexpr uint32_t kDirectoryHeader = 0x02014b50;
constexpr size_t kEndOfDirectorySize = 22;
constexpr size_t kDirectoryHeaderSize = 46;

// An oversized count is still reported, with names left empty, so that ReadArchive can answer with
// its entry limit and not with a broken directory.
struct Directory {
  uint64_t count = 0;
  std::vector<std::string> names;  // filled only when count <= kMaxArchiveEntries
};

// Searches backwards for the end-of-directory record, follows the zip64 record where the plain one
// overflows, then steps from header to header by their lengths. Offsets come from the input, so
// each is compared with the size of d before it is read from.
base::Result<Directory> ReadDirectoryNames(std::string_view d) {
  if (d.size() < kEndOfDirectorySize) return base::Fail("end of central directory not found");
  std::optional<size_t> eocd;
  // The record is 22 bytes plus a comment whose length is a 16-bit field, so it cannot begin more
  // than 65557 bytes before the end.
  size_t lowest =
      d.size() > kEndOfDirectorySize + 0xffff ? d.size() - kEndOfDirectorySize - 0xffff : 0;
  // The + 1 is undone by p-- in the test, so the first p tried is size - 22 and the last is
  // lowest. This also ends correctly when lowest is 0, although p is unsigned.
  for (size_t p = d.size() - kEndOfDirectorySize + 1; p-- > lowest;) {
    if (U32(d, p) == kEndOfDirectory && p + kEndOfDirectorySize + U16(d, p + 20) <= d.size()) {
      eocd = p;
      break;
    }
  }
  if (!eocd) return base::Fail("end of central directory not found");
  uint64_t count = U16(d, *eocd + 10);
  uint64_t offset = U32(d, *eocd + 16);
  // All ones in a field mean that the real value did not fit and stands in the zip64 record. A
  // count of exactly 65535 goes that way too.
  if (count == 0xffff || offset == 0xffffffff || U32(d, *eocd + 12) == 0xffffffff) {
    if (*eocd < 20 || U32(d, *eocd - 20) != kZip64Locator)
      return base::Fail("zip64 end of central directory locator not found");
    uint64_t at = U64(d, *eocd - 20 + 8);
    // Subtracting once at <= d.size() is known keeps the unsigned difference from wrapping, while
    // at + 56 could overflow for a huge at.
    if (at > d.size() || d.size() - at < 56 || U32(d, at) != kZip64EndOfDirectory)
      return base::Fail("zip64 end of central directory not found");
    count = U64(d, at + 32);
    offset = U64(d, at + 48);
  }
  Directory out;
  out.count = count;
  if (count > kMaxArchiveEntries) return out;
  uint64_t p = offset;
  for (uint64_t i = 0; i < count; ++i) {
    if (p > d.size() || d.size() - p < kDirectoryHeaderSize || U32(d, p) != kDirectoryHeader)
      return base::Fail("broken central directory");
    uint64_t name_len = U16(d, p + 28);
    uint64_t rest = name_len + U16(d, p + 30) + U16(d, p + 32);
    if (d.size() - p - kDirectoryHeaderSize < rest) return base::Fail("broken central directory");
    out.names.emplace_back(d.substr(p + kDirectoryHeaderSize, name_len));
    p += kDirectoryHeaderSize + rest;
  }
  return out;
}

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;

struct PlannedEntry {
  zip_uint64_t index = 0;
  std::string cleaned;
  uint64_t size = 0;
};

// Decompresses one planned entry in steps of at most 64 KiB. The declared size is a reservation
// hint and a final equality check; the loop itself is bounded by kMaxEntryBytes, whatever the
// header said.
base::Result<std::string> ReadEntry(zip_t* za, const PlannedEntry& entry) {
  zip_file_t* file = zip_fopen_index(za, entry.index, 0);
  if (file == nullptr) {
    return base::Fail(PackError(kCodeArchiveEntryInvalid,
                                fmt::format("open entry {}", entry.cleaned),
                                base::Error(ArchiveErrorText(za))));
  }
  std::string bytes;
  bytes.reserve(entry.size);
  std::optional<std::string> read_error;
  char buf[64 * 1024];
  while (bytes.size() <= kMaxEntryBytes) {
    // At most one byte more than the limit is read. With 10485760 bytes in hand want is 1: if a
    // byte arrives, the entry is too large, and if none does, it is exactly at the limit.
    size_t want = std::min<size_t>(sizeof buf, kMaxEntryBytes + 1 - bytes.size());
    zip_int64_t n = zip_fread(file, buf, want);
    if (n < 0) {
      read_error = ZipErrorText(zip_file_get_error(file));
      break;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  int closed = zip_fclose(file);
  auto read_failure = [&](std::string cause) {
    return base::Fail(PackError(kCodeArchiveEntryInvalid,
                                fmt::format("read entry {}", entry.cleaned),
                                base::Error(std::move(cause))));
  };
  if (read_error) return read_failure(*read_error);
  if (bytes.size() > kMaxEntryBytes) return base::Fail(TooLarge());
  if (closed != 0) {
    zip_error_t error;
    zip_error_init_with_code(&error, closed);
    std::string text = ZipErrorText(&error);
    zip_error_fini(&error);
    return read_failure(text);
  }
  if (bytes.size() != entry.size) return read_failure("entry size does not match its header");
  return bytes;
}

}  // namespace

const std::string* Archive::Find(std::string_view path) const {
  auto it = files.find(path);
  return it == files.end() ? nullptr : &it->second;
}

std::string CleanEntryName(std::string_view name) {
  std::string slashed(name);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  bool rooted = !slashed.empty() && slashed[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = slashed;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it unless that is itself a kept "..". With nothing to
      // remove, a relative path keeps it and a rooted one drops it: "a/../../b" gives "../b",
      // "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

// The ".." test looks at text and not at path elements, so "items/a..b.md" is refused as well.
bool AllowedEntryName(std::string_view cleaned) {
  if (cleaned.starts_with('/') || cleaned.find("..") != std::string_view::npos) return false;
  return cleaned == kManifestPath || cleaned == kReadmePath || cleaned.starts_with(kItemsPrefix);
}

base::Result<Archive> ReadArchive(std::string_view data) {
  if (data.size() > kMaxArchiveBytes) return base::Fail(TooLarge());
  auto directory = ReadDirectoryNames(data);
  if (!directory) return base::Fail(InvalidZip(directory.error()));

  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the bytes, and it does not copy them either, so data has to
  // outlive za.
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (source == nullptr) {
    std::string text = ZipErrorText(&error);
    zip_error_fini(&error);
    return base::Fail(InvalidZip(base::Error(text)));
  }
  ArchivePtr za(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!za) {
    // A successful open takes over the source, so it is freed by hand only when the open fails.
    zip_source_free(source);
    std::string text = ZipErrorText(&error);
    zip_error_fini(&error);
    return base::Fail(InvalidZip(base::Error(text)));
  }
  zip_error_fini(&error);

  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) return base::Fail(InvalidZip(base::Error(ArchiveErrorText(za.get()))));
  // This test goes before the comparison of counts, because an oversized directory count leaves
  // names empty and would otherwise be reported as a mismatch.
  if (static_cast<uint64_t>(count) > kMaxArchiveEntries || directory->count > kMaxArchiveEntries) {
    return base::Fail(PackError(kCodeInvalidArchive, fmt::format("archive has too many entries "
                                                                 "(max {})",
                                                                 kMaxArchiveEntries)));
  }
  if (directory->names.size() != static_cast<size_t>(count))
    return base::Fail(InvalidZip(base::Error("central directory entry count mismatch")));

  // Every entry is checked against the directory before anything is decompressed.
  std::vector<PlannedEntry> planned;
  std::set<std::string, std::less<>> seen;
  uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const std::string& stored = directory->names[i];
    auto disallowed = [&stored] {
      return base::Fail(
          PackError(kCodeArchiveEntryInvalid,
                    fmt::format("disallowed archive entry: {}", DisplayName(stored))));
    };
    std::string cleaned = CleanEntryName(stored);
    // The stored name is tested for ".." because cleaning can hide it:
    // "items/x/../../manifest.yaml" comes out as "manifest.yaml".
    if (stored.find('\0') != std::string::npos || stored.find("..") != std::string::npos ||
        !AllowedEntryName(cleaned))
      return disallowed();
    if (stored.ends_with('/') || stored.ends_with('\\')) continue;  // a directory
    // The cleaned form has to be unique: "items/a.md" and "items\a.md" are one path, and the map
    // filled later would keep just the first.
    if (!seen.insert(cleaned).second) {
      return base::Fail(PackError(kCodeArchiveEntryInvalid,
                                  fmt::format("duplicate archive entry: {}", DisplayName(stored))));
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), i, ZIP_FL_ENC_RAW, &st) != 0)
      return base::Fail(InvalidZip(base::Error(ArchiveErrorText(za.get()))));
    const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
    if ((st.valid & needed) != needed)
      return base::Fail(InvalidZip(base::Error("entry header is incomplete")));
    // total never exceeds the limit, so the subtraction cannot wrap, while total + st.size could
    // for a huge declared size.
    if (st.size > kMaxEntryBytes || st.size > kMaxTotalEntryBytes - total)
      return base::Fail(TooLarge());
    total += st.size;
    auto cannot_open = [&cleaned](std::string cause) {
      return base::Fail(PackError(kCodeArchiveEntryInvalid, fmt::format("open entry {}", cleaned),
                                  base::Error(std::move(cause))));
    };
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
      return cannot_open(fmt::format("unsupported compression method {}", st.comp_method));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE)
      return cannot_open("encrypted entries are not supported");
    // The division is in whole numbers: 2097152 bytes from 1900 give 1103 and are refused, from
    // 1906 they give 1100 and pass. The max keeps a compressed size of 0 from dividing by zero.
    if (st.comp_method == ZIP_CM_DEFLATE && st.size > kRatioCheckFloor &&
        st.size / std::max<zip_uint64_t>(st.comp_size, 1) > kMaxCompressionRatio)
      return base::Fail(TooLarge());
    planned.push_back(PlannedEntry{i, std::move(cleaned), st.size});
  }

  Archive archive;
  for (const PlannedEntry& entry : planned) {
    auto bytes = ReadEntry(za.get(), entry);
    if (!bytes) return base::Fail(bytes.error());
    archive.files.emplace(entry.cleaned, std::move(*bytes));
  }
  if (!archive.files.contains(kManifestPath)) {
    return base::Fail(PackError(kCodeMissingManifest, fmt::format("missing {}", kManifestPath)));
  }
  return archive;
}

// Checks all names first, then writes into a memory buffer and reads it back. A refused name
// carries a pack code; a libzip failure is returned as plain text without one.
base::Result<std::string> BuildArchive(const std::map<std::string, std::string>& files) {
  // Holds pointers into files, whose contents libzip reads in zip_close without a copy, so they
  // must not change before that. The map also sorts the entries by cleaned path.
  std::map<std::string, const std::string*> entries;
  for (const auto& [path, bytes] : files) {
    std::string cleaned = CleanEntryName(path);
    if (!AllowedEntryName(cleaned) || entries.contains(cleaned)) {
      return base::Fail(
          PackError(kCodeArchiveEntryInvalid, fmt::format("disallowed entry: {}", cleaned)));
    }
    entries.emplace(std::move(cleaned), &bytes);
  }

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) {
    std::string text = ZipErrorText(&error);
    zip_error_fini(&error);
    return base::Fail(text);
  }
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (za == nullptr) {
    zip_source_free(buffer);
    std::string text = ZipErrorText(&error);
    zip_error_fini(&error);
    return base::Fail(text);
  }
  zip_error_fini(&error);
  // The buffer outlives the archive: its bytes are read after zip_close.
  zip_source_keep(buffer);
  struct BufferReleaser {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
  };
  std::unique_ptr<zip_source_t, BufferReleaser> held(buffer);

  // For failures while za is open. A successful zip_close frees za, so the errors after it return
  // directly and must not come through here.
  auto fail = [za](std::string text) {
    zip_discard(za);
    return base::Fail(std::move(text));
  };
  // A DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day from bit 0,
  // which makes this 33. A fixed value keeps the build time out of the archive.
  constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01, the earliest
  for (const auto& [path, bytes] : entries) {
    zip_source_t* content = zip_source_buffer(za, bytes->data(), bytes->size(), 0);
    if (content == nullptr) return fail(ArchiveErrorText(za));
    zip_int64_t index = zip_file_add(za, path.c_str(), content, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(content);
      return fail(ArchiveErrorText(za));
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(za, i, 0, kDosDate, 0) != 0)
      return fail(ArchiveErrorText(za));
  }
  if (zip_close(za) != 0) return fail(ArchiveErrorText(za));

  if (zip_source_open(buffer) != 0) return base::Fail(ZipErrorText(zip_source_error(buffer)));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_source_read(buffer, buf, sizeof buf);
    if (n < 0) {
      std::string text = ZipErrorText(zip_source_error(buffer));
      zip_source_close(buffer);
      return base::Fail(text);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  zip_source_close(buffer);
  return out;
}

}  // namespace tallowfen::pack
