// Multipart forms read as they arrive: file parts go to temporary files, so a request holds only
// a small buffer whatever the size of its uploads.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "framework/http/body.h"

namespace tallowfen::framework::http {

// Text values of a streamed form are held in memory; together they may not exceed this.
inline constexpr size_t kMultipartValueMemory = 16 << 20;
// A part's headers larger than this make the form invalid.
inline constexpr size_t kMultipartPartHeaderBytes = 16 << 10;
// More file parts than this make the form invalid (each is a temporary file).
inline constexpr size_t kMultipartMaxFiles = 1000;

// A temporary file (mode 0600) holding one uploaded part; removed when the last reference goes.
// Thread-safe.
class SpooledFile {
 public:
  // Creates the file in `dir` (the system's temporary directory when empty); the descriptor is
  // the caller's to write and close.
  static base::Result<std::pair<std::shared_ptr<SpooledFile>, int>> Create(
      const std::filesystem::path& dir);
  ~SpooledFile();
  SpooledFile(const SpooledFile&) = delete;
  SpooledFile& operator=(const SpooledFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The whole content, read into memory on first use (empty when it cannot be read).
  std::string_view Bytes() const;

 private:
  explicit SpooledFile(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  mutable std::once_flag loaded_;
  mutable std::string bytes_;
};

struct MultipartStreamOptions {
  size_t max_bytes = kMultipartMemory;  // the contents of all parts together
  size_t max_value_bytes = kMultipartValueMemory;
  size_t max_files = kMultipartMaxFiles;
  std::filesystem::path temp_dir;  // empty: the system's temporary directory
};

// Parses a multipart/form-data body fed in pieces of any size, with the rules of ParseMultipart.
// File parts (those with a file name) are written to SpooledFiles; text values stay in memory.
// Not thread-safe.
class MultipartStreamParser {
 public:
  MultipartStreamParser(std::string_view boundary, MultipartStreamOptions options = {});
  ~MultipartStreamParser();
  MultipartStreamParser(const MultipartStreamParser&) = delete;
  MultipartStreamParser& operator=(const MultipartStreamParser&) = delete;

  // The next bytes of the body. After the first failure (a broken form, a temporary file that
  // cannot be written, or ErrMultipartTooLarge) every later call returns it and input is ignored;
  // input after the closing delimiter is ignored too.
  base::Status Feed(std::string_view data);
  // The body ended: the form, or the failure (a missing closing delimiter among them).
  base::Result<MultipartForm> Finish();
  // The bytes fed so far.
  size_t fed() const { return fed_; }

 private:
  enum class State { kPreamble, kHeaders, kContent, kDone, kFailed };
  enum class PartKind { kSkipped, kValue, kFile };

  base::Status Process(bool at_end);
  base::Status ScanForDelimiter(bool at_end, bool& found);
  base::Status ReadHeaderLines(bool at_end, bool& complete);
  base::Status BeginPart();
  base::Status Emit(std::string_view bytes);
  base::Status EndPart();
  base::Status Failed(base::Error error);
  void CloseFile();

  const std::string delim_;  // "--" + boundary
  const MultipartStreamOptions options_;
  State state_ = State::kPreamble;
  std::string buf_;            // input not yet consumed
  bool at_line_start_ = true;  // buf_[0] begins a line (a delimiter there counts)
  size_t total_ = 0;
  size_t value_total_ = 0;
  size_t header_bytes_ = 0;
  std::optional<base::Error> error_;
  MultipartForm form_;
  size_t files_ = 0;
  size_t fed_ = 0;

  // The part being read.
  Headers headers_;
  PartKind kind_ = PartKind::kSkipped;
  std::string name_;
  std::string value_;
  FormFile file_;
  int fd_ = -1;
};

}  // namespace tallowfen::framework::http
