// The pack archive: a ZIP file that holds "manifest.yaml", an optional "README.md" and the item
// files under "items/". Reading treats the archive as hostile input: every limit below is
// checked against the ZIP directory before any entry is decompressed, and again while it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallowfen::pack {

// The whole archive handed to the reader.
inline constexpr size_t kMaxArchiveBytes = 110'100'480;
// Entries in the ZIP directory, directory entries included.
inline constexpr size_t kMaxArchiveEntries = 50;
// Uncompressed size of one entry (declared and read).
inline constexpr uint64_t kMaxEntryBytes = 10'485'760;
// Sum of the declared uncompressed sizes of the entries.
inline constexpr uint64_t kMaxTotalEntryBytes = 104'857'600;
// A deflated entry larger than kRatioCheckFloor may claim to expand at most this many times:
// Deflate cannot exceed about 1032:1, so an entry that claims more lies about its size.
inline constexpr uint64_t kMaxCompressionRatio = 1100;
inline constexpr uint64_t kRatioCheckFloor = 1 << 20;

inline constexpr std::string_view kManifestPath = "manifest.yaml";
inline constexpr std::string_view kReadmePath = "README.md";
inline constexpr std::string_view kItemsPrefix = "items/";

// The files of an archive by cleaned entry path; directories are not kept. After a successful
// read it always holds "manifest.yaml".
struct Archive {
  std::map<std::string, std::string, std::less<>> files;

  // The entry's bytes, or nullptr.
  const std::string* Find(std::string_view path) const;
};

// Backslashes become "/", then the path is cleaned lexically: repeated slashes collapse, "."
// elements go, an element followed by ".." goes with it, a trailing slash goes; an empty result
// is ".".
std::string CleanEntryName(std::string_view name);

// True for a cleaned name that is "manifest.yaml", "README.md" or begins with "items/", does not
// begin with "/" and holds no "..".
bool AllowedEntryName(std::string_view cleaned);

// Reads a whole archive. Errors (errors::AppError):
//   "archive_too_large"     "archive exceeds maximum allowed size": the archive, one entry's
//                           declared or real size, the sum of declared sizes, or a deflated entry
//                           that expands more than kMaxCompressionRatio times
//   "invalid_archive"       "invalid zip archive" (wrapping the cause), "archive has too many
//                           entries (max 50)"
//   "archive_entry_invalid" "disallowed archive entry: <name as stored>" (a name that is not
//                           allowed, holds a NUL or ".."), "duplicate archive entry: <name>"
//                           (two entries with one cleaned name), "open entry <name>" (also a
//                           method other than stored or deflate, or an encrypted entry), "read
//                           entry <name>" (CRC or size mismatch, read or close failure)
//   "missing_manifest"      "missing manifest.yaml"
// Nothing is returned unless the whole archive was read.
base::Result<Archive> ReadArchive(std::string_view data);

// A ZIP archive (Deflate, no modification times, entries in path order) of `files`, whose paths
// are cleaned first. A path that is not allowed, or two paths with one cleaned form, fail with
// "archive_entry_invalid" "disallowed entry: <cleaned path>".
base::Result<std::string> BuildArchive(const std::map<std::string, std::string>& files);

}  // namespace tallowfen::pack
