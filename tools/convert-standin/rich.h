// Conversion of the formats the stand-in does not read in its own process: PDF and PPTX by the
// convert-standin program's --extract mode, DOCX, ODT, EPUB and RTF by pandoc. Every conversion
// is one child process confined by RunConfined (deadline, address space, output cap), so a
// hostile file costs at most one child. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "convert-standin/convert.h"

namespace tallowfen::convert_standin {

struct ConverterOptions {
  // The convert-standin program (its --extract mode reads PDF and PPTX); empty: those formats
  // are refused with a message.
  std::filesystem::path helper;
  // pandoc (DOCX, ODT, EPUB, RTF): a path, or a name looked up on PATH.
  std::string pandoc = "pandoc";
  std::chrono::milliseconds timeout{120'000};
  // Memory one conversion may use.
  uint64_t memory_mb = 1024;
};

class RichConverter {
 public:
  explicit RichConverter(ConverterOptions options);
  // Removes the private directory it made.
  ~RichConverter();
  RichConverter(const RichConverter&) = delete;
  RichConverter& operator=(const RichConverter&) = delete;

  const ConverterOptions& options() const { return options_; }

  // The document's Markdown. `format` is not plain and the file passed DetectFormat and
  // CheckArchive. Fails with a message for the user that names the file and the cause
  // ("Conversion of x.pdf failed: the PDF is password-protected …"). `stop`, once true, ends a
  // conversion in progress.
  base::Result<std::string> Convert(Format format, std::string_view filename,
                                    std::string_view bytes,
                                    const std::atomic<bool>* stop = nullptr);

  // Whether pandoc can be run (looked up once).
  bool HavePandoc();

 private:
  base::Result<std::string> WithPandoc(Format format, std::string_view filename,
                                       std::string_view bytes, const std::atomic<bool>* stop);
  base::Result<std::string> WithHelper(Format format, std::string_view filename,
                                       std::string_view bytes, const std::atomic<bool>* stop);
  // The private directory (pandoc's home and its filter), made on first use.
  base::Result<std::filesystem::path> PrivateDir();

  ConverterOptions options_;
  std::mutex mu_;
  std::filesystem::path dir_;
  bool looked_up_pandoc_ = false;
  std::string pandoc_path_;
};

// The program's --extract mode: reads the document from standard input and writes its Markdown
// to standard output (exit 0), or a reason to standard error (exit 2; 3 when out of memory).
int RunExtractMode(std::string_view format, uint64_t max_member_mb);

}  // namespace tallowfen::convert_standin
