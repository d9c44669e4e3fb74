#include "convert-standin/rich.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <new>

#include <fmt/format.h>

#include "base/strings.h"
#include "convert-standin/confine.h"
#include "convert-standin/detect.h"
#include "convert-standin/extract.h"

namespace tallowfen::convert_standin {

namespace {

namespace fs = std::filesystem;

// Markdown for a knowledge base from pandoc's reading of a document: images are dropped (their
// text stays where the document has it), every table cell becomes one line of text so that
// each table can be written as a Markdown table, and the document's title (which the readers
// take out of the text) comes back as its first heading.
constexpr std::string_view kLuaFilter = R"lua(
local function flatten(blocks, out)
  for _, b in ipairs(blocks) do
    if b.t == 'BulletList' or b.t == 'OrderedList' then
      for i, item in ipairs(b.content) do
        flatten(item, out)
        if i < #b.content then out:insert(pandoc.Str(';')) end
      end
    elseif b.t == 'Plain' or b.t == 'Para' or b.t == 'Header' then
      if #out > 0 then out:insert(pandoc.Space()) end
      out:extend(b.content)
    else
      local text = pandoc.utils.stringify(b)
      if text ~= '' then
        if #out > 0 then out:insert(pandoc.Space()) end
        out:insert(pandoc.Str(text))
      end
    end
  end
  return out
end

local function one_line(blocks)
  local inlines = flatten(blocks, pandoc.List())
  for i, x in ipairs(inlines) do
    if x.t == 'LineBreak' or x.t == 'SoftBreak' then inlines[i] = pandoc.Space() end
  end
  return {pandoc.Plain(inlines)}
end

function Image(img) return {} end

-- Anchors (empty spans with an id), sections' divisions and underlining say nothing in
-- Markdown, which would otherwise get them as HTML.
function Span(s) if #s.content == 0 then return {} end end
function Div(d) return d.content end
function Underline(u) return u.content end

function Table(t)
  local function fix(rows)
    for _, row in ipairs(rows) do
      for _, cell in ipairs(row.cells) do cell.contents = one_line(cell.contents) end
    end
  end
  fix(t.head.rows)
  for _, body in ipairs(t.bodies) do fix(body.head); fix(body.body) end
  fix(t.foot.rows)
  for i, spec in ipairs(t.colspecs) do t.colspecs[i] = {spec[1], pandoc.ColWidthDefault} end
  return t
end

function Pandoc(doc)
  local title = doc.meta.title and pandoc.utils.stringify(doc.meta.title) or ''
  if title ~= '' then
    local first = doc.blocks[1]
    if not (first and first.t == 'Header' and pandoc.utils.stringify(first) == title) then
      doc.blocks:insert(1, pandoc.Header(1, title))
    end
  end
  return doc
end
)lua";

// Address space pandoc's runtime needs beyond its heap.
constexpr uint64_t kPandocRuntimeBytes = 1ull << 30;

std::string_view PandocReader(Format format) {
  switch (format) {
    case Format::kDocx:
      return "docx";
    case Format::kOdt:
      return "odt";
    case Format::kEpub:
      return "epub";
    case Format::kRtf:
      return "rtf";
    default:
      return "";
  }
}

std::string LookUp(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  for (std::string_view dir : base::Split(path ? path : "/usr/local/bin:/usr/bin:/bin", ":")) {
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The last lines of a converter's error output that say something (pandoc's warnings and blank
// lines left out), on one line.
std::string Reason(std::string_view err) {
  std::vector<std::string> kept;
  for (std::string_view line : base::Split(err, "\n")) {
    line = base::TrimSpace(line);
    if (line.empty() || line.starts_with("[WARNING]") || line.starts_with("data file ")) continue;
    kept.emplace_back(line);
  }
  std::string out;
  for (size_t i = kept.size() > 3 ? kept.size() - 3 : 0; i < kept.size(); ++i) {
    if (!out.empty()) out += " ";
    out += kept[i];
  }
  out = std::string(base::ValidPrefix(base::SanitizeUtf8(out), 500));
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

bool OutOfMemory(std::string_view err) {
  return err.find("Heap exhausted") != std::string_view::npos ||
         err.find("out of memory") != std::string_view::npos ||
         err.find("Cannot allocate memory") != std::string_view::npos;
}

base::Error Failed(std::string_view filename, std::string_view why) {
  return base::Error(fmt::format("Conversion of {} failed: {}.", ShownName(filename), why));
}

// Line ends normalised, blanks at either end dropped.
std::string Tidy(std::string text) {
  text = base::ReplaceAll(text, "\r\n", "\n");
  return std::string(base::TrimSpace(text));
}

}  // namespace

RichConverter::RichConverter(ConverterOptions options) : options_(std::move(options)) {}

RichConverter::~RichConverter() {
  std::lock_guard<std::mutex> g(mu_);
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

base::Result<fs::path> RichConverter::PrivateDir() {
  std::lock_guard<std::mutex> g(mu_);
  if (!dir_.empty()) return dir_;
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "convert-standin-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return base::Failf("cannot make a private directory in {}", base.string());
  fs::path dir = pattern;
  std::ofstream filter(dir / "markdown.lua", std::ios::binary);
  filter << kLuaFilter;
  if (!filter.flush()) return base::Fail("cannot write the pandoc filter");
  dir_ = dir;
  return dir_;
}

bool RichConverter::HavePandoc() {
  std::lock_guard<std::mutex> g(mu_);
  if (!looked_up_pandoc_) {
    pandoc_path_ = LookUp(options_.pandoc);
    looked_up_pandoc_ = true;
  }
  return !pandoc_path_.empty();
}

base::Result<std::string> RichConverter::Convert(Format format, std::string_view filename,
                                                 std::string_view bytes,
                                                 const std::atomic<bool>* stop) {
  if (!PandocReader(format).empty()) return WithPandoc(format, filename, bytes, stop);
  if (format == Format::kPdf || format == Format::kPptx)
    return WithHelper(format, filename, bytes, stop);
  return base::Failf("{} is not converted by a child process", FormatName(format));
}

base::Result<std::string> RichConverter::WithPandoc(Format format, std::string_view filename,
                                                    std::string_view bytes,
                                                    const std::atomic<bool>* stop) {
  if (!HavePandoc()) {
    return base::Failf(
        "{} files cannot be converted here: they need pandoc, which is not installed where the "
        "conversion stand-in runs (Debian package \"pandoc\").",
        FormatName(format));
  }
  auto dir = PrivateDir();
  if (!dir) return base::Fail(Failed(filename, dir.error().Text()));
  std::vector<std::string> argv = {pandoc_path_,   "--sandbox",
                                   "--lua-filter", (*dir / "markdown.lua").string(),
                                   "-f",           std::string(PandocReader(format)),
                                   "-t",           "gfm",
                                   "--wrap=none"};
  const char* path = std::getenv("PATH");
  // The heap limit goes through the environment: a pandoc built without run-time options
  // ignores it with a warning instead of refusing to run.
  std::vector<std::string> env = {std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                                  "HOME=" + dir->string(), "LANG=C.UTF-8",
                                  fmt::format("GHCRTS=-M{}m", options_.memory_mb)};
  ConfineLimits limits;
  limits.deadline = options_.timeout;
  limits.address_space_bytes = (options_.memory_mb << 20) + kPandocRuntimeBytes;
  auto run = RunConfined(argv, env, bytes, limits, stop);
  if (!run)
    return base::Fail(Failed(filename, "pandoc could not be started: " + run.error().Text()));
  switch (run->end) {
    case ConfinedRun::End::kExited:
      break;
    case ConfinedRun::End::kTimedOut:
      return base::Fail(Failed(filename, fmt::format("it took longer than {:g} s and was stopped",
                                                     options_.timeout.count() / 1000.0)));
    case ConfinedRun::End::kOutputTooLarge:
      return base::Fail(Failed(
          filename, fmt::format("its text is larger than {} MB", limits.max_output_bytes >> 20)));
    case ConfinedRun::End::kStopped:
      return base::Fail(Failed(filename, "the conversion service is stopping"));
    case ConfinedRun::End::kSignalled:
      if (run->signal == SIGKILL || OutOfMemory(run->err)) {
        return base::Fail(Failed(filename, fmt::format("it needed more than {} MB of memory and "
                                                       "was stopped",
                                                       options_.memory_mb)));
      }
      return base::Fail(Failed(filename, fmt::format("pandoc ended with signal {}", run->signal)));
  }
  if (run->exit_code != 0) {
    if (OutOfMemory(run->err) || run->exit_code == 251) {
      return base::Fail(Failed(
          filename,
          fmt::format("it needed more than {} MB of memory and was stopped", options_.memory_mb)));
    }
    std::string reason = Reason(run->err);
    return base::Fail(
        Failed(filename, reason.empty() ? fmt::format("pandoc ended with status {}", run->exit_code)
                                        : fmt::format("pandoc could not read it as {}: {}",
                                                      FormatName(format), reason)));
  }
  std::string markdown = Tidy(base::SanitizeUtf8(run->out));
  if (markdown.empty()) return base::Fail(Failed(filename, "the document has no text"));
  return markdown;
}

base::Result<std::string> RichConverter::WithHelper(Format format, std::string_view filename,
                                                    std::string_view bytes,
                                                    const std::atomic<bool>* stop) {
  if (options_.helper.empty()) {
    return base::Failf(
        "{} files cannot be converted here: this conversion stand-in runs without its "
        "convert-standin program.",
        FormatName(format));
  }
  std::vector<std::string> argv = {options_.helper.string(), "--extract",
                                   format == Format::kPdf ? "pdf" : "pptx", "--max-member-mb",
                                   std::to_string(options_.memory_mb / 4)};
  std::vector<std::string> env = {"LANG=C.UTF-8"};
  // A sanitizer build's reader takes the sanitizers' settings along.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  ConfineLimits limits;
  limits.deadline = options_.timeout;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory needs an address space without bounds.
  limits.address_space_bytes = options_.memory_mb << 20;
#endif
  auto run = RunConfined(argv, env, bytes, limits, stop);
  if (!run) {
    return base::Fail(
        Failed(filename, "the converter could not be started: " + run.error().Text()));
  }
  switch (run->end) {
    case ConfinedRun::End::kExited:
      break;
    case ConfinedRun::End::kTimedOut:
      return base::Fail(Failed(filename, fmt::format("it took longer than {:g} s and was stopped",
                                                     options_.timeout.count() / 1000.0)));
    case ConfinedRun::End::kOutputTooLarge:
      return base::Fail(Failed(
          filename, fmt::format("its text is larger than {} MB", limits.max_output_bytes >> 20)));
    case ConfinedRun::End::kStopped:
      return base::Fail(Failed(filename, "the conversion service is stopping"));
    case ConfinedRun::End::kSignalled:
      return base::Fail(
          Failed(filename, run->signal == SIGKILL
                               ? fmt::format("it needed more than {} MB of memory and was stopped",
                                             options_.memory_mb)
                               : fmt::format("the {} reader crashed on it (signal {})",
                                             FormatName(format), run->signal)));
  }
  if (run->exit_code == 3) {
    return base::Fail(Failed(
        filename,
        fmt::format("it needed more than {} MB of memory and was stopped", options_.memory_mb)));
  }
  if (run->exit_code != 0) {
    std::string reason = Reason(run->err);
    return base::Fail(Failed(filename, reason.empty()
                                           ? fmt::format("the {} reader ended with status {}",
                                                         FormatName(format), run->exit_code)
                                           : reason));
  }
  std::string markdown = Tidy(base::SanitizeUtf8(run->out));
  if (markdown.empty()) return base::Fail(Failed(filename, "the document has no text"));
  return markdown;
}

int RunExtractMode(std::string_view format, uint64_t max_member_mb) {
  try {
    std::string bytes{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    base::Result<std::string> markdown = base::Fail("unknown format");
    if (format == "pdf") {
      markdown = PdfToMarkdown(bytes);
    } else if (format == "pptx") {
      markdown = PptxToMarkdown(bytes, max_member_mb << 20);
    } else {
      std::cerr << "unknown format " << base::Quote(format) << "\n";
      return 2;
    }
    if (!markdown) {
      std::cerr << markdown.error().Text() << "\n";
      return 2;
    }
    std::cout << *markdown;
    std::cout.flush();
    return std::cout ? 0 : 2;
  } catch (const std::bad_alloc&) {
    std::cerr << "out of memory\n";
    return 3;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
}

}  // namespace tallowfen::convert_standin
