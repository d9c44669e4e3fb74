// Reading and writing pack archives: hostile archives (written by a test writer that lies in
// its headers) are refused with their error before anything is extracted past the limits.
#include "pack/archive.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pack/errors.h"
#include "pack/zip_writer.h"

namespace tallowfen::pack {
namespace {

using testing::Stored;
using testing::WriteZip;
using testing::ZipEntry;

// Builds ZIP bytes in memory and checks what ReadArchive and BuildArchive make of them. WriteZip
// takes header fields from the ZipEntry, so a test can change crc, size, method or flags to
// contradict the data. RefusalOf reduces a result to code and message, which lets a table compare
// refusals. The limits on count and size are tried at the last accepted value and one step beyond
// it.
const std::string kManifest = "format_version: \"1\"\n";

struct Refusal {
  std::string code;
  std::string message;
};

// An accepted archive and an error without an AppError both leave the code empty, so neither
// matches an expected refusal, and the message tells which of the two it was.
Refusal RefusalOf(const base::Result<Archive>& r) {
  if (r) return {"", "accepted"};
  const errors::AppError* app = FirstAppError(r.error());
  if (app == nullptr) return {"", r.error().Text()};
  return {app->code, app->message};
}

TEST(CleanEntryNameTest, CleansLexically) {
  // Backslashes become slashes before the cleaning. A leading `..` stays because there is nothing
  // to cancel, except after the root, where it is dropped; an empty name becomes `.`.
  const std::pair<std::string, std::string> cases[] = {
      {"./manifest.yaml", "manifest.yaml"},
      {"items\\agents\\a.yaml", "items/agents/a.yaml"},
      {"items//agents/./a.yaml", "items/agents/a.yaml"},
      {"items/x/../a.md", "items/a.md"},
      {"items/", "items"},
      {"../a", "../a"},
      {"/../a", "/a"},
      {"", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanEntryName(in), want) << in;
}

TEST(ReadArchiveTest, ReadsAllowedEntriesUnderTheirCleanedNames) {
  std::string zip =
      WriteZip({Stored("./manifest.yaml", kManifest), Stored("README.md", "# R"),
                Stored("items/agents/", ""), Stored("items\\agents\\a.yaml", "name: a\n")});
  auto archive = ReadArchive(zip);
  ASSERT_TRUE(archive) << archive.error().Text();
  // Four entries but three files: a directory below items/ is accepted and not kept.
  ASSERT_EQ(archive->files.size(), 3u);
  EXPECT_EQ(*archive->Find("manifest.yaml"), kManifest);
  EXPECT_EQ(*archive->Find("README.md"), "# R");
  EXPECT_EQ(*archive->Find("items/agents/a.yaml"), "name: a\n");
}

TEST(ReadArchiveTest, RefusesHostileEntries) {
  const std::string big(16, 'x');
  // Puts an acceptable manifest first, so that a refusal comes from the entry under test and not
  // from a missing manifest.
  auto with_manifest = [&](std::vector<ZipEntry> rest) {
    rest.insert(rest.begin(), Stored("manifest.yaml", kManifest));
    return rest;
  };
  ZipEntry bad_crc = Stored("items/a.md", "hello");
  bad_crc.crc = 1234;
  ZipEntry short_header = Stored("items/a.md", "hello world");
  short_header.size = 5;  // stored: the data is 11 bytes
  ZipEntry long_header = Stored("items/a.md", "hello");
  long_header.size = 50;
  ZipEntry bzip2 = Stored("items/a.md", "BZh9");
  bzip2.method = 12;
  ZipEntry encrypted = Stored("items/a.md", "secret");
  encrypted.flags = 1;
  ZipEntry bomb = Stored("items/a.md", std::string(1000, 'x'));
  // Method 8 is deflate. 5 MiB from 1000 bytes is a ratio of about 5243 to 1, while the size
  // itself is below the limit for an entry. The data is no real deflate stream, so the expected
  // `archive_too_large` must come from the headers, before inflating.
  bomb.method = 8;
  bomb.size = 5 * 1024 * 1024;  // 5 MiB out of 1000 bytes
  ZipEntry over_one = Stored("items/a.md", "");
  over_one.size = kMaxEntryBytes + 1;

  const std::string invalid_entry = "archive_entry_invalid";
  // A refusal quotes the name as stored, not as cleaned. `items/x/../a.md` would clean to an
  // allowed name but is refused for its raw form, and `items/a..b.md` shows that two dots are
  // refused even inside a name. A method or flag that prevents opening gives `open entry`, data
  // that disagrees with its header `read entry`. The NUL name needs its explicit length, 10 + 1 +
  // 4 = 15, because a plain literal would end at the NUL.
  const struct {
    std::string label;
    std::vector<ZipEntry> entries;
    Refusal want;
  } cases[] = {
      {"directory items/",
       with_manifest({Stored("items/", "")}),
       {invalid_entry, "disallowed archive entry: items/"}},
      {"case",
       {Stored("Manifest.yaml", kManifest)},
       {invalid_entry, "disallowed archive entry: Manifest.yaml"}},
      {"absolute",
       with_manifest({Stored("/items/a.md", "")}),
       {invalid_entry, "disallowed archive entry: /items/a.md"}},
      {"outside items",
       with_manifest({Stored("docs/a.md", "")}),
       {invalid_entry, "disallowed archive entry: docs/a.md"}},
      {"dots in a name",
       with_manifest({Stored("items/a..b.md", "")}),
       {invalid_entry, "disallowed archive entry: items/a..b.md"}},
      {"parent",
       with_manifest({Stored("../manifest.yaml", "")}),
       {invalid_entry, "disallowed archive entry: ../manifest.yaml"}},
      {"parent that cleans away",
       with_manifest({Stored("items/x/../a.md", "")}),
       {invalid_entry, "disallowed archive entry: items/x/../a.md"}},
      {"backslash parent",
       with_manifest({Stored("items\\..\\..\\etc\\passwd", "")}),
       {invalid_entry, "disallowed archive entry: items\\..\\..\\etc\\passwd"}},
      {"backslash absolute",
       with_manifest({Stored("\\items\\a.md", "")}),
       {invalid_entry, "disallowed archive entry: \\items\\a.md"}},
      {"NUL",
       with_manifest({Stored(std::string("items/a.md\0.exe", 15), "")}),
       {invalid_entry, "disallowed archive entry: items/a.md\\x00.exe"}},
      {"duplicate after cleaning",
       {Stored("manifest.yaml", kManifest), Stored("./manifest.yaml", "other")},
       {invalid_entry, "duplicate archive entry: ./manifest.yaml"}},
      {"duplicate",
       with_manifest({Stored("items/a.md", "1"), Stored("items/a.md", "2")}),
       {invalid_entry, "duplicate archive entry: items/a.md"}},
      {"declared size over the limit",
       with_manifest({over_one}),
       {"archive_too_large", "archive exceeds maximum allowed size"}},
      {"compression ratio",
       with_manifest({bomb}),
       {"archive_too_large", "archive exceeds maximum allowed size"}},
      {"method", with_manifest({bzip2}), {invalid_entry, "open entry items/a.md"}},
      {"encrypted", with_manifest({encrypted}), {invalid_entry, "open entry items/a.md"}},
      {"crc", with_manifest({bad_crc}), {invalid_entry, "read entry items/a.md"}},
      {"declared smaller than the data",
       with_manifest({short_header}),
       {invalid_entry, "read entry items/a.md"}},
      {"declared larger than the data",
       with_manifest({long_header}),
       {invalid_entry, "read entry items/a.md"}},
      {"no manifest",
       {Stored("README.md", "r"), Stored("items/a.md", big)},
       {"missing_manifest", "missing manifest.yaml"}},
  };
  for (const auto& c : cases) {
    Refusal got = RefusalOf(ReadArchive(WriteZip(c.entries)));
    EXPECT_EQ(got.code, c.want.code) << c.label << ": " << got.message;
    EXPECT_EQ(got.message, c.want.message) << c.label;
  }
}

TEST(ReadArchiveTest, EnforcesCountAndSizeLimits) {
  // 50 directory entries count: with them there is no room for a 51st.
  std::vector<ZipEntry> entries = {Stored("manifest.yaml", kManifest)};
  // With the manifest this makes exactly 50 entries, the last accepted count.
  for (int i = 0; i < 49; ++i) entries.push_back(Stored(fmt::format("items/d{}/", i), ""));
  EXPECT_TRUE(ReadArchive(WriteZip(entries)));
  entries.push_back(Stored("items/one-more.md", ""));
  Refusal too_many = RefusalOf(ReadArchive(WriteZip(entries)));
  EXPECT_EQ(too_many.code, "invalid_archive");
  EXPECT_EQ(too_many.message, "archive has too many entries (max 50)");

  // The sum of declared sizes is checked before any entry is read: ten entries that claim
  // 10 MiB each are within it (and would then fail on their data), an eleventh is not.
  entries.clear();
  for (int i = 0; i < 11; ++i) {
    ZipEntry e = Stored(i == 0 ? "manifest.yaml" : fmt::format("items/{}.md", i), "");
    // The entries hold no data, so the size refusal rests on the claim in the headers.
    e.size = kMaxEntryBytes;
    entries.push_back(e);
  }
  Refusal sum = RefusalOf(ReadArchive(WriteZip(entries)));
  EXPECT_EQ(sum.code, "archive_too_large");
  // 10 x 10 MiB is within the sum of 100 MiB, so reading begins and fails at the first entry.
  entries.pop_back();
  EXPECT_EQ(RefusalOf(ReadArchive(WriteZip(entries))).message, "read entry manifest.yaml");

  // The whole archive: one byte over the limit is refused before it is opened; at the limit it
  // is opened (and is no ZIP).
  std::string junk(kMaxArchiveBytes + 1, 'z');
  EXPECT_EQ(RefusalOf(ReadArchive(junk)).code, "archive_too_large");
  junk.pop_back();
  Refusal opened = RefusalOf(ReadArchive(junk));
  EXPECT_EQ(opened.code, "invalid_archive");
  EXPECT_EQ(opened.message, "invalid zip archive");
}

TEST(ReadArchiveTest, AcceptsEntriesAtTheSizeLimits) {
  // Ten real entries of exactly 10 MiB: together exactly the limit of the sum.
  std::string ten_mib(kMaxEntryBytes, 'a');
  // The content is no YAML, so this also shows that ReadArchive requires the manifest's name and
  // does not look into it. Stored entries add up to 100 MiB plus headers, so the limit for the
  // whole archive has to be larger than the limit of the sum.
  std::vector<ZipEntry> entries = {Stored("manifest.yaml", ten_mib)};
  for (int i = 1; i < 10; ++i) entries.push_back(Stored(fmt::format("items/{}.md", i), ten_mib));
  auto archive = ReadArchive(WriteZip(entries));
  ASSERT_TRUE(archive) << archive.error().Text();
  EXPECT_EQ(archive->Find("items/9.md")->size(), kMaxEntryBytes);
}

TEST(ReadArchiveTest, RefusesWhatIsNoZip) {
  // The middle one is the signature of an end record with nothing after it, too short to be read
  // as one.
  for (const std::string& junk :
       {std::string(), std::string("PK\x05\x06"), std::string(100, 'x')}) {
    Refusal r = RefusalOf(ReadArchive(junk));
    EXPECT_EQ(r.code, "invalid_archive");
    EXPECT_EQ(r.message, "invalid zip archive");
  }
  // An end record that points at no directory.
  std::string zip = WriteZip({Stored("manifest.yaml", kManifest)});
  // An end record without a comment has 22 bytes, so this is its byte 16, the lowest byte of the
  // directory's offset.
  zip[zip.size() - 6] = 0x7f;
  EXPECT_EQ(RefusalOf(ReadArchive(zip)).code, "invalid_archive");
}

TEST(BuildArchiveTest, RoundTripsAndRefusesDisallowedPaths) {
  std::map<std::string, std::string> files = {
      {"manifest.yaml", kManifest},
      {"./README.md", "# Readme"},
      {"items/documents/d.md", std::string(3 * 1024 * 1024, 'q')},  // deflated, highly
  };
  auto bytes = BuildArchive(files);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  auto archive = ReadArchive(*bytes);
  ASSERT_TRUE(archive) << archive.error().Text();
  EXPECT_EQ(*archive->Find("README.md"), "# Readme");
  // 3 MiB of one letter must still pass the ratio check on reading: deflate reaches at most about
  // 1032 to 1, well under the 5243 refused above.
  EXPECT_EQ(archive->Find("items/documents/d.md")->size(), 3u * 1024 * 1024);

  for (std::string path : {"docs/x.md", "items/../../x", "/manifest.yaml"}) {
    auto refused = BuildArchive({{path, "x"}});
    ASSERT_FALSE(refused) << path;
    // Unlike in ReadArchive, the message carries the cleaned name: `items/../../x` is reported as
    // `../x`.
    EXPECT_EQ(FirstAppError(refused.error())->message, "disallowed entry: " + CleanEntryName(path));
  }
  // Two different keys in the map, but one name after cleaning; refusing avoids writing a
  // duplicate entry, which ReadArchive would not accept.
  EXPECT_FALSE(BuildArchive({{"README.md", "a"}, {"./README.md", "b"}}));
}

}  // namespace
}  // namespace tallowfen::pack
