// The formats beyond plain text: what a file is taken for, the archive checks, the PDF and PPTX
// readers, the confined child process and the conversions through it (pandoc, the helper
// program), with hostile files among them.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "convert-standin/confine.h"
#include "convert-standin/convert.h"
#include "convert-standin/detect.h"
#include "convert-standin/extract.h"
#include "convert-standin/rich.h"
#include "fakes/documents.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace tallowfen::convert_standin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using fakes::PdfOutlineItem;
using fakes::PdfSpec;

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A document with headings, a table and a list, as the office fixtures carry it.
constexpr std::string_view kGuide = R"(# Install guide

The quartz lantern needs a steady hand.

## Requirements

| Name  | Version |
|-------|---------|
| gcc   | 12      |
| cmake | 3.25    |

- first item
- second item
)";

// Office files written by pandoc, once per format.
const std::string& Office(const std::string& format) {
  // Each format is written once per process. References into a std::map stay valid when entries
  // are added, so a caller may hold one result while asking for another format.
  static std::map<std::string, std::string> made;
  auto it = made.find(format);
  if (it == made.end()) {
    std::string error;
    auto bytes = fakes::PandocWrite(kGuide, format, &error);
    // The failure is recorded without leaving the function, which has to return a reference. An
    // empty string is then stored for the format, so later calls get that and do not run pandoc
    // again.
    if (!bytes) ADD_FAILURE() << "pandoc could not write " << format << ": " << error;
    it = made.emplace(format, bytes.value_or("")).first;
  }
  return it->second;
}

PdfSpec ThreePagePdf() {
  // Each inner list is a page and each string a line on it. The outline counts pages from 1, and
  // its titles repeat lines of the page they point to, which is how they can be found in the text.
  // "Operations Handbook" is left out of the outline on purpose of the heading tests: it has to
  // stay plain text. "Cleaning" is nested below "Safety" and so becomes a second-level heading.
  PdfSpec spec;
  spec.pages = {{"Operations Handbook", "Introduction", "The night shift checks every valve.",
                 "Keep the log book closed."},
                {"Safety", "Gloves are worn near the boiler.", "Cleaning",
                 "The brass fittings are polished on Fridays."},
                {"Appendix", "The radio code is amber seven."}};
  spec.outline = {
      {"Introduction", 1, {}}, {"Safety", 2, {{"Cleaning", 2, {}}}}, {"Appendix", 3, {}}};
  return spec;
}

fs::path HelperProgram() {
  // The variable names the build directory and takes precedence. Otherwise the path is derived
  // from the running test: for /b/tests/convert_standin/formats_test, three steps up lead to /b,
  // and the helper is /b/convert-standin. Whether that file exists is not checked here.
  if (const char* dir = std::getenv("TALLOWFEN_BINARY_DIR"))
    return fs::path(dir) / "convert-standin";
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() /
         "convert-standin";
}

TEST(DetectFormatTest, TakesNameAndContentTogether) {
  const std::string pdf = fakes::MakePdf(ThreePagePdf());
  const std::string zip = fakes::MakeZip({{"notes/a.txt", "hello"}});
  // The explicit length of 16 is needed because the literal contains NUL bytes; without it the
  // string would end at the first of them, after eight bytes.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(64, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Format> want;
    // Read only for rows without a wanted format; the others leave it at its default.
    const char* error_part = "";
  };
  // A name without a known suffix is decided by its content, and PDF content wins over ".txt". A
  // suffix that promises a rich format must be borne out by the content, otherwise the file is
  // refused with both named. In the last row the literal is split after "\x7f" because the E that
  // follows is a hex digit and would be read as part of the escape; the message drops the control
  // character from the name.
  const Case cases[] = {
      {"notes.txt", "plain words\n", Format::kText},
      {"README", "Project readme\n\nIt explains things.\n", Format::kText},
      {"changelog.Debian", "pkg (1.0) unstable; urgency=low\n", Format::kText},
      {"page", "<!DOCTYPE html><html><body><p>Hi</p></body></html>", Format::kHtml},
      {"scan.pdf", pdf, Format::kPdf},
      {"scan", pdf, Format::kPdf},
      {"scan.txt", pdf, Format::kPdf},  // binary under a text name: the content decides
      {"guide.docx", Office("docx"), Format::kDocx},
      {"guide", Office("docx"), Format::kDocx},
      {"guide.odt", Office("odt"), Format::kOdt},
      {"guide.epub", Office("epub"), Format::kEpub},
      {"deck", Office("pptx"), Format::kPptx},
      {"letter.rtf", Office("rtf"), Format::kRtf},
      {"letter", Office("rtf"), Format::kRtf},
      {"fake.pdf", "just words, no PDF\n", std::nullopt,
       "fake.pdf is not a PDF file: its content is text/plain."},
      {"report.docx", zip, std::nullopt,
       "report.docx is not a DOCX file: the archive holds no word/document.xml."},
      {"report.docx", "PK\x03\x04 torn", std::nullopt,
       "report.docx is not a DOCX file: the archive "
       "cannot be read"},
      {"letter.rtf", pdf, std::nullopt,
       "letter.rtf is not an RTF file: its content is application/pdf."},
      {"sheet.odt",
       fakes::MakeZip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                       {"content.xml", "<office:document-content/>"}}),
       std::nullopt,
       "sheet.odt is not an ODT file: its content is "
       "application/vnd.oasis.opendocument.spreadsheet."},
      {"archive.zip", zip, std::nullopt,
       "Unsupported file format: application/zip (archive.zip). Supported: PDF, DOCX, ODT, PPTX, "
       "EPUB, RTF, HTML, Markdown, plain text, CSV, JSON."},
      {"photo.png", png, std::nullopt, "Unsupported file format: image/png (photo.png)."},
      {"empty.txt", "", std::nullopt, "empty.txt is empty."},
      {"bad\x01name.bin",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7) +
           std::string(100, '\0'),
       std::nullopt, "(badname.bin)"},
  };
  for (const Case& c : cases) {
    auto got = DetectFormat(c.name, c.bytes);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      // The message may read the result because it is built only when the assertion fails, that is
      // when a format did come back.
      ASSERT_FALSE(got) << c.name << " taken as " << FormatName(*got);
      EXPECT_TRUE(Has(got.error().Text(), c.error_part)) << c.name << ": " << got.error().Text();
    }
  }
}

// A zip archive whose directory declares each stored member's unpacked size through a zip64
// field (the data is the member's text; the checksums are not filled in).
std::string Zip64Declaring(const std::vector<std::pair<std::string, std::string>>& members,
                           uint64_t declared) {
  // Appends the lowest bytes of the value, least significant first, as zip stores its numbers:
  // 0x04034b50 in four bytes comes out as 50 4b 03 04, which starts with "PK".
  auto put = [](std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  std::string files, directory;
  for (const auto& [name, data] : members) {
    std::string extra;
    put(extra, 1, 2);  // the zip64 field: unpacked, then packed size
    // The length of the field's content: two sizes of 8 bytes each. Only the unpacked size is the
    // caller's claim; the packed size is the true one, so the member's data can still be located.
    put(extra, 16, 2);
    put(extra, declared, 8);
    put(extra, data.size(), 8);
    const uint32_t crc = 0;  // not read from the directory
    // Taken before the member's local header is appended, because the directory entry has to point
    // at where that header starts.
    const uint64_t offset = files.size();
    put(files, 0x04034b50, 4);
    // Version needed (4.5, the first with zip64), flags, method 0 for stored, time and date.
    for (uint64_t v : {45, 0, 0, 0, 0}) put(files, v, 2);
    put(files, crc, 4);
    // All bits set in the 32-bit packed and unpacked sizes tells a reader to take the real values
    // from the zip64 field.
    put(files, 0xffffffff, 4);
    put(files, 0xffffffff, 4);
    put(files, name.size(), 2);
    put(files, extra.size(), 2);
    files += name + extra + data;
    put(directory, 0x02014b50, 4);
    // As in the local header, but with the version that made the archive in front.
    for (uint64_t v : {45, 45, 0, 0, 0, 0}) put(directory, v, 2);
    put(directory, crc, 4);
    put(directory, 0xffffffff, 4);
    put(directory, 0xffffffff, 4);
    put(directory, name.size(), 2);
    put(directory, extra.size(), 2);
    for (int i = 0; i < 3; ++i) put(directory, 0, 2);  // comment, disk, internal attributes
    put(directory, 0, 4);
    put(directory, offset, 4);
    directory += name + extra;
  }
  std::string end;
  // The end record: disk numbers, the member count for this disk and in total, then the
  // directory's size and its offset. The offset equals the length of the file part because the
  // directory follows it directly.
  put(end, 0x06054b50, 4);
  for (uint64_t v : {0, 0}) put(end, v, 2);
  put(end, members.size(), 2);
  put(end, members.size(), 2);
  put(end, directory.size(), 4);
  put(end, files.size(), 4);
  put(end, 0, 2);
  return files + directory + end;
}

TEST(CheckArchiveTest, RefusesBombsAndArchivesWithoutTheirParts) {
  // A gigabyte of paragraphs in two megabytes: refused from the archive's directory alone.
  std::string unit;
  // One unit is about a megabyte: 1000 paragraphs of 1000 letters plus their tags. The bomb
  // repeats it 1000 times.
  for (int i = 0; i < 1000; ++i)
    unit += "<w:p><w:r><w:t>" + std::string(1000, 'a') + "</w:t></w:r></w:p>";
  fakes::ZipBomb bomb{fakes::DocxSkeleton(),
                      "word/document.xml",
                      fakes::DocxDocumentOpen(),
                      unit,
                      fakes::DocxDocumentClose(),
                      1000,
                      std::nullopt};
  const std::string bytes = fakes::MakeZipBomb(bomb);
  // Checks the fixture itself: the archive has to be small, or its refusal would say nothing about
  // what it expands to.
  ASSERT_LT(bytes.size(), 8u << 20);
  auto started = Clock::now();
  auto detected = DetectFormat("bomb.docx", bytes);
  // Detection accepts the bomb as a DOCX file, since its parts are in place. The size limit is
  // enforced only by CheckArchive, so that call has to come before anything unpacks the file.
  ASSERT_TRUE(detected) << detected.error().Text();
  auto checked = CheckArchive(*detected, "bomb.docx", bytes);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(checked);
  EXPECT_TRUE(Has(checked.error().Text(), "bomb.docx expands to ")) << checked.error().Text();
  EXPECT_TRUE(Has(checked.error().Text(),
                  " MB when unpacked, more than the 512 MB a document may "
                  "have; it is refused as a possible zip bomb."))
      << checked.error().Text();

  EXPECT_TRUE(CheckArchive(Format::kDocx, "guide.docx", Office("docx")));
  // PDF is no zip format, so the check passes whatever the bytes are.
  EXPECT_TRUE(CheckArchive(Format::kPdf, "any.pdf", "not looked at"));
  auto missing = CheckArchive(Format::kPptx, "deck.pptx", Office("docx"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Has(missing.error().Text(), "the archive holds no ppt/presentation.xml"));
  // Thirty parts and the required document make 31 members against a limit of 20. With
  // word/document.xml present, the count alone is what gets the archive refused.
  std::vector<fakes::ZipMember> many(30, {"", "x"});
  for (size_t i = 0; i < many.size(); ++i) many[i].name = "word/part" + std::to_string(i);
  many.push_back({"word/document.xml", "<w:document/>"});
  auto crowded =
      CheckArchive(Format::kDocx, "many.docx", fakes::MakeZip(many), {.max_members = 20});
  ASSERT_FALSE(crowded);
  EXPECT_TRUE(Has(crowded.error().Text(), "holds 31 files, more than the 20"));

  // Declared sizes whose sum passes 2^64 do not wrap around to a small one.
  const std::string wrapping =
      Zip64Declaring({{"word/document.xml", "x"}, {"b", "y"}}, uint64_t{1} << 63);
  // Two members of 2^63 bytes add up to exactly 2^64, which a plain 64-bit sum would hold as 0 and
  // let through.
  auto huge = DetectFormat("huge.docx", wrapping);
  ASSERT_TRUE(huge) << huge.error().Text();
  auto refused = CheckArchive(*huge, "huge.docx", wrapping);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Has(refused.error().Text(), "it is refused as a possible zip bomb."))
      << refused.error().Text();
}

TEST(PdfToMarkdownTest, PagesAndOutlineHeadings) {
  auto md = PdfToMarkdown(fakes::MakePdf(ThreePagePdf()));
  ASSERT_TRUE(md) << md.error().Text();
  // A line that matches an outline entry on its page becomes a heading at the entry's depth, so
  // "Cleaning" gets two marks. Other neighbouring lines stay together as one paragraph.
  EXPECT_EQ(*md,
            "<!-- page 1 -->\n\n"
            "Operations Handbook\n\n"
            "# Introduction\n\n"
            "The night shift checks every valve.\n"
            "Keep the log book closed.\n\n"
            "<!-- page 2 -->\n\n"
            "# Safety\n\n"
            "Gloves are worn near the boiler.\n\n"
            "## Cleaning\n\n"
            "The brass fittings are polished on Fridays.\n\n"
            "<!-- page 3 -->\n\n"
            "# Appendix\n\n"
            "The radio code is amber seven.");
  // The page markers written by the PDF reader are what ChunkMarkdown turns into page numbers, so
  // the two have to agree on their form.
  auto chunks = ChunkMarkdown(*md);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back().headings, std::vector<std::string>{"Appendix"});
  EXPECT_EQ(chunks.back().page_numbers, std::vector<int>{3});

  // Outlines often leave out the section numbers the text shows; a contents page's line with
  // its dot leaders is not the heading.
  PdfSpec numbered;
  numbered.pages = {{"Contents", "2.1 Scope . . . . 2"}, {"2.1 Scope", "What it covers."}};
  numbered.outline = {{"Scope", 2, {}}};
  auto with_numbers = PdfToMarkdown(fakes::MakePdf(numbered));
  ASSERT_TRUE(with_numbers) << with_numbers.error().Text();
  // The heading takes the wording of the page, "2.1 Scope", and not the shorter title of the
  // outline.
  EXPECT_TRUE(Has(*with_numbers, "<!-- page 2 -->\n\n# 2.1 Scope\n\nWhat it covers."))
      << *with_numbers;
  EXPECT_TRUE(Has(*with_numbers, "Contents\n2.1 Scope . . . . 2")) << *with_numbers;

  // Without an outline: the text and its pages; text that would read as Markdown structure is
  // escaped.
  PdfSpec plain;
  plain.pages = {{"# not a heading", "<!-- page 9 -->"}, {"second"}};
  auto text = PdfToMarkdown(fakes::MakePdf(plain));
  ASSERT_TRUE(text) << text.error().Text();
  // Without the backslash, the second line would pass for a page marker when the text is cut into
  // chunks and give them a page 9 that does not exist.
  EXPECT_EQ(*text,
            "<!-- page 1 -->\n\n\\# not a heading\n\\<!-- page 9 -->\n\n<!-- page 2 -->\n\nsecond");
}

TEST(PdfToMarkdownTest, EncryptionAndFilesWithoutText) {
  // Protected only by an owner password: opens like any PDF.
  PdfSpec owner_only = ThreePagePdf();
  owner_only.user_password = "";
  auto opened = PdfToMarkdown(fakes::MakePdf(owner_only));
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE(Has(*opened, "## Cleaning\n\nThe brass fittings are polished on Fridays."));

  PdfSpec locked = ThreePagePdf();
  locked.user_password = "s3cret";
  PdfSpec blank;
  // Two pages without a single line make a readable PDF that has no text. That is reported as an
  // error, not returned as Markdown made of page markers alone.
  blank.pages = {{}, {}};
  struct Case {
    const char* label;
    std::string bytes;
    const char* error_part;
  };
  const Case cases[] = {
      {"password", fakes::MakePdf(locked), "the PDF is password-protected"},
      {"scan", fakes::MakePdf(blank), "the PDF has no text layer (a scanned document?)"},
      {"damaged", "%PDF-1.4\n1 0 obj garbage\n%%EOF\n", "the file is damaged or not a PDF"},
  };
  for (const Case& c : cases) {
    auto got = PdfToMarkdown(c.bytes);
    ASSERT_FALSE(got) << c.label << ": " << *got;
    EXPECT_TRUE(Has(got.error().Text(), c.error_part)) << c.label << ": " << got.error().Text();
  }
}

TEST(PptxToMarkdownTest, SlidesBecomeSectionsWithListsAndTables) {
  const std::string deck = fakes::PandocWrite(R"(# Quarterly review

- revenue grew
- costs fell

# Numbers

| Region | Sales |
|--------|-------|
| North  | 12    |
)",
                                              "pptx")
                               .value_or("");
  // A failed pandoc run was turned into an empty string above, so it shows up here and not as a
  // puzzling reader error.
  ASSERT_FALSE(deck.empty());
  auto md = PptxToMarkdown(deck);
  ASSERT_TRUE(md) << md.error().Text();
  EXPECT_TRUE(Has(*md, "# Quarterly review\n\n- revenue grew\n- costs fell")) << *md;
  // Cells are written without padding, in the same table style as the CSV conversion.
  EXPECT_TRUE(Has(*md, "# Numbers\n\n| Region | Sales |\n| --- | --- |\n| North | 12 |")) << *md;

  // A slide part that unpacks beyond the limit stops the reading.
  auto small = PptxToMarkdown(deck, 100);
  // The second argument caps the unpacked size, here at 100 bytes, which a slide part exceeds.
  ASSERT_FALSE(small);
  EXPECT_TRUE(Has(small.error().Text(), "unpacks to more than")) << small.error().Text();
  // The right signature with no archive behind it has to end in an error as well.
  EXPECT_FALSE(PptxToMarkdown("PK\x03\x04 not really"));
}

TEST(RunConfinedTest, EveryWayAChildEnds) {
  // Only the case about the deadline has a short one; the others end on their own long before
  // theirs, however loaded the machine.
  ConfineLimits quick;
  quick.deadline = std::chrono::milliseconds(500);
  quick.max_output_bytes = 1 << 20;
  // A copy, so the output cap of 1 MB holds here too: `yes` has to be ended by the cap, long
  // before the 60 seconds are over.
  ConfineLimits roomy = quick;
  roomy.deadline = std::chrono::seconds(60);
  struct Case {
    const char* script;
    std::string input;
    ConfinedRun::End end;
    // The exit code for kExited and the signal number for kSignalled; not looked at for the other
    // endings.
    int code_or_signal;
    std::string out;
    const ConfineLimits& limits;
  };
  // The first row checks input, environment, output and exit code at once. In the last, the write
  // exceeds the permitted file size, and SIGXFSZ kills the shell itself, so "wrote" is never
  // printed.
  const Case cases[] = {
      {"cat; echo \"$FOO\"; exit 3", "piped in\n", ConfinedRun::End::kExited, 3, "piped in\nbar\n",
       roomy},
      {"kill -SEGV $$", "", ConfinedRun::End::kSignalled, SIGSEGV, "", roomy},
      {"sleep 30", "", ConfinedRun::End::kTimedOut, 0, "", quick},
      {"yes", "", ConfinedRun::End::kOutputTooLarge, 0, "", roomy},
      // No file may be written.
      {"echo x > \"$TMPDIR/f\" 2>/dev/null && echo wrote", "", ConfinedRun::End::kSignalled,
       SIGXFSZ, "", roomy},
  };
  // A real directory, so that the write in the last case fails because of the limit and not for
  // want of a place to write to.
  testing::TempDir dir("tf_confine");
  for (const Case& c : cases) {
    auto started = Clock::now();
    auto run = RunConfined({"/bin/sh", "-c", c.script},
                           {"FOO=bar", "PATH=/usr/bin:/bin", "TMPDIR=" + dir.path().string()},
                           c.input, c.limits);
    ASSERT_TRUE(run) << c.script << ": " << run.error().Text();
    // Well short of the 30 s that `sleep 30` would take without its deadline.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20)) << c.script;
    EXPECT_EQ(run->end, c.end) << c.script << " err: " << run->err;
    if (c.end == ConfinedRun::End::kExited) {
      EXPECT_EQ(run->exit_code, c.code_or_signal) << c.script;
    }
    if (c.end == ConfinedRun::End::kSignalled) {
      EXPECT_EQ(run->signal, c.code_or_signal) << c.script;
    }
    // An empty text means the output is not compared: how much `yes` printed before it was stopped
    // is not fixed.
    if (!c.out.empty()) {
      EXPECT_EQ(run->out, c.out) << c.script;
    }
  }

  // What the child started goes with it at the deadline.
  auto run =
      RunConfined({"/bin/sh", "-c", "sleep 60 & echo $!; wait"}, {"PATH=/usr/bin:/bin"}, "", quick);
  // The shell prints the process id of its background `sleep` and then waits for it, so both are
  // running when the deadline comes.
  ASSERT_TRUE(run);
  EXPECT_EQ(run->end, ConfinedRun::End::kTimedOut);
  // Output read before the deadline is still returned with a timed-out run; the process id is
  // taken from it.
  pid_t grandchild = std::stoi(run->out);
  // Gone, or a zombie waiting for whoever reaps orphans.
  auto gone = [&] {
    // The file starts with the process id, the name in parentheses and the state letter. "(sleep)"
    // has no space, so reading word by word finds the state. If the process is gone the file
    // cannot be opened, the reads fail, and that counts as gone.
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  };
  // Polled, because the kernel may need a moment after the kill until the process has disappeared.
  EXPECT_TRUE(tallowfen::testing::WaitFor(gone, std::chrono::seconds(30)))
      << "process " << grandchild << " outlived its group";

  // A caller's stop ends it early.
  std::atomic<bool> stop{true};
  ConfineLimits slow;
  slow.deadline = std::chrono::seconds(30);
  // The flag is set before the start, so the child is ended without any wait for the 30 seconds. A
  // stop is reported as a way the run ended, not as an error.
  auto stopped = RunConfined({"/bin/sh", "-c", "sleep 30"}, {}, "", slow, &stop);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->end, ConfinedRun::End::kStopped);
  // An empty command has nothing to start and gives an error instead of a run.
  EXPECT_FALSE(RunConfined({}, {}, "", slow));
}

TEST(RichConverterTest, OfficeFormatsThroughPandoc) {
  RichConverter converter({.helper = HelperProgram()});
  ASSERT_TRUE(converter.HavePandoc()) << "pandoc is installed by scripts/setup";
  for (const char* format : {"docx", "odt", "epub", "rtf"}) {
    auto detected = DetectFormat(std::string("guide.") + format, Office(format));
    ASSERT_TRUE(detected) << format << ": " << detected.error().Text();
    auto md = converter.Convert(*detected, "guide", Office(format));
    ASSERT_TRUE(md) << format << ": " << md.error().Text();
    EXPECT_TRUE(Has(*md, "The quartz lantern needs a steady hand.")) << format << ":\n" << *md;
    // Only the text of a cell is checked in this loop, for all four formats; the layout of the
    // table is checked for DOCX below.
    EXPECT_TRUE(Has(*md, "gcc")) << format << ":\n" << *md;
    if (std::string_view(format) != "rtf") {  // pandoc's RTF writer keeps no heading styles
      EXPECT_TRUE(Has(*md, "# Install guide")) << format << ":\n" << *md;
      EXPECT_TRUE(Has(*md, "## Requirements")) << format << ":\n" << *md;
    }
  }
  // A Word table comes out as a Markdown table, also when a cell holds a list and paragraphs.
  auto docx = converter.Convert(Format::kDocx, "guide.docx", Office("docx"));
  ASSERT_TRUE(docx) << docx.error().Text();
  // A table of simple cells keeps pandoc's padded columns, unlike the tables from CSV and PPTX
  // files.
  EXPECT_TRUE(Has(*docx, "| Name  | Version |\n|-------|---------|\n| gcc   | 12      |")) << *docx;
  const auto complex = fakes::PandocWrite(R"(---
title: The Handbook
---

+-------+-------------------+
| Key   | Value             |
+=======+===================+
| one   | first para        |
|       |                   |
|       | second para       |
+-------+-------------------+
| two   | - bullet a        |
|       | - bullet b        |
+-------+-------------------+
)",
                                          "docx");
  ASSERT_TRUE(complex);
  auto flattened = converter.Convert(Format::kDocx, "handbook.docx", *complex);
  ASSERT_TRUE(flattened) << flattened.error().Text();
  EXPECT_TRUE(Has(*flattened, "# The Handbook")) << *flattened;
  // A Markdown table row is a single line, so the paragraphs of a cell are joined by a space and
  // its list items by "; ".
  EXPECT_TRUE(Has(*flattened, "| one | first para second para |")) << *flattened;
  EXPECT_TRUE(Has(*flattened, "| two | bullet a; bullet b")) << *flattened;
  // Pandoc can fall back to HTML for tables that Markdown cannot express; none of that may be left
  // in the result.
  EXPECT_FALSE(Has(*flattened, "<table")) << *flattened;

  // A zip file has its directory at the end, so the first 600 bytes are an archive that cannot be
  // opened.
  auto broken = converter.Convert(Format::kOdt, "torn.odt", Office("odt").substr(0, 600));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(Has(broken.error().Text(),
                  "Conversion of torn.odt failed: pandoc could not read it "
                  "as ODT"))
      << broken.error().Text();
}

TEST(RichConverterTest, PdfAndPptxThroughTheHelperProgram) {
  // The helper is a program of its own and must have been built; the failure message shows the
  // path that was tried.
  ASSERT_TRUE(fs::exists(HelperProgram())) << HelperProgram();
  RichConverter converter({.helper = HelperProgram()});
  auto pdf = converter.Convert(Format::kPdf, "handbook.pdf", fakes::MakePdf(ThreePagePdf()));
  ASSERT_TRUE(pdf) << pdf.error().Text();
  EXPECT_TRUE(Has(*pdf, "<!-- page 3 -->\n\n# Appendix\n\nThe radio code is amber seven.")) << *pdf;
  auto pptx = converter.Convert(Format::kPptx, "guide.pptx", Office("pptx"));
  ASSERT_TRUE(pptx) << pptx.error().Text();
  EXPECT_TRUE(Has(*pptx, "The quartz lantern needs a steady hand.")) << *pptx;

  PdfSpec locked = ThreePagePdf();
  locked.user_password = "s3cret";
  auto refused = converter.Convert(Format::kPdf, "locked.pdf", fakes::MakePdf(locked));
  ASSERT_FALSE(refused);
  // The reason found by the PDF reader in the helper process arrives whole, behind a prefix that
  // carries the name given to Convert.
  EXPECT_EQ(refused.error().Text(),
            "Conversion of locked.pdf failed: the PDF is password-protected (remove the password "
            "and upload it again).");

  // With no helper set, a PDF is refused even though PdfToMarkdown is linked into this very
  // process: Convert does not fall back to reading it here.
  RichConverter without({});
  auto missing = without.Convert(Format::kPdf, "a.pdf", fakes::MakePdf(ThreePagePdf()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Has(missing.error().Text(), "PDF files cannot be converted here"));
}

// A zip bomb whose directory lies about its size gets past the archive check; the converter's
// memory limit stops it.
TEST(RichConverterTest, LimitsStopHostileFiles) {
  std::string unit;
  for (int i = 0; i < 1000; ++i)
    unit += "<w:p><w:r><w:t>" + std::string(1000, 'a') + "</w:t></w:r></w:p>";
  fakes::ZipBomb bomb{fakes::DocxSkeleton(),
                      "word/document.xml",
                      fakes::DocxDocumentOpen(),
                      unit,
                      fakes::DocxDocumentClose(),
                      1000,
                      40'000};
  // The last field, 40'000, is the size the archive's directory declares in place of the real
  // gigabyte.
  const std::string bytes = fakes::MakeZipBomb(bomb);
  // The premise of this case: if the archive check refused the file, the memory limit would not be
  // put to the test.
  ASSERT_TRUE(CheckArchive(Format::kDocx, "liar.docx", bytes));
  RichConverter converter({.timeout = std::chrono::seconds(60), .memory_mb = 256});
  auto started = Clock::now();
  auto md = converter.Convert(Format::kDocx, "liar.docx", bytes);
  // The bound is half the converter's own timeout, so a pass means that the memory limit ended the
  // run and not the deadline.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
  ASSERT_FALSE(md);
  EXPECT_EQ(
      md.error().Text(),
      "Conversion of liar.docx failed: it needed more than 256 MB of memory and was stopped.");

  // A converter that hangs is stopped at the deadline, with whatever it started.
  testing::TempDir dir("tf_hang");
  // Stands in for pandoc and leaves a second `sleep` in the background. That one inherits the
  // script's output, so ending the script alone could leave the output open for a full minute.
  std::string hang = dir.Write("pandoc", "#!/bin/sh\nsleep 60 &\nsleep 60\n");
  // The script needs the execute permission to be started in pandoc's place.
  fs::permissions(hang, fs::perms::owner_all);
  RichConverter hanging({.pandoc = hang, .timeout = std::chrono::milliseconds(700)});
  started = Clock::now();
  auto late = hanging.Convert(Format::kDocx, "slow.docx", Office("docx"));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
  ASSERT_FALSE(late);
  // The time in the message comes from the configured timeout: 700 ms is shown as 0.7 s.
  EXPECT_EQ(late.error().Text(),
            "Conversion of slow.docx failed: it took longer than 0.7 s and was stopped.");

  // The constructor accepts a program that does not exist; the problem is reported by Convert, as
  // an error that names what is needed.
  RichConverter no_pandoc({.pandoc = "no-such-pandoc-here"});
  auto missing = no_pandoc.Convert(Format::kRtf, "a.rtf", Office("rtf"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Has(missing.error().Text(), "RTF files cannot be converted here: they need pandoc"));
}

}  // namespace
}  // namespace tallowfen::convert_standin
