// The pack archive reader over hostile ZIP bytes: the central directory, the entries and every
// limit. An archive that reads holds the manifest, only allowed and cleaned names, and entries
// within the size limit; the files it holds (with names the writer takes),
// written as an archive again, read back the same. The
// manifest and item files it holds go through their own readers.
#include "base/strings.h"
#include "fuzz/fuzz.h"
#include "pack/archive.h"
#include "pack/manifest.h"

TALLOWFEN_FUZZ_TARGET(pack_archive) {
  using namespace tallowfen;
  using namespace tallowfen::pack;
  auto archive = ReadArchive(data);
  if (!archive) return;
  FUZZ_CHECK(archive->Find(kManifestPath) != nullptr, "an archive without a manifest was read");
  std::map<std::string, std::string> files;
  for (const auto& [name, bytes] : archive->files) {
    FUZZ_CHECK(AllowedEntryName(name) && CleanEntryName(name) == name,
               "entry name {} is not allowed or not clean", fuzz::Printable(name));
    FUZZ_CHECK(bytes.size() <= kMaxEntryBytes, "entry {} of {} bytes", fuzz::Printable(name),
               bytes.size());
    files.emplace(name, bytes);
    if (name.ends_with(".md")) (void)ParseDocumentMarkdown(bytes);
    if (name.starts_with("items/agents/")) (void)ParseAgentPayload(bytes);
    if (name.starts_with("items/workflows/")) (void)YAMLDocumentName(bytes);
  }
  (void)ParseManifest(*archive->Find(kManifestPath));
  // The writer takes UTF-8 names without control characters only; an archive from elsewhere
  // may hold others.
  for (const auto& [name, bytes] : files) {
    if (!base::ValidUtf8(name)) return;
    for (unsigned char c : name) {
      if (c < 0x20 || c == 0x7f) return;
    }
  }
  auto rebuilt = BuildArchive(files);
  FUZZ_CHECK(rebuilt.has_value(), "the files of a read archive cannot be written: {}",
             rebuilt.error().Text());
  auto again = ReadArchive(*rebuilt);
  FUZZ_CHECK(again.has_value(), "a rebuilt archive does not read: {}", again.error().Text());
  FUZZ_CHECK(again->files == archive->files, "a rebuilt archive reads differently");
}
