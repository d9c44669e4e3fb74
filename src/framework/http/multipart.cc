/*
 * Splits a multipart body arriving in pieces of any size into text values in memory and files on
 * disk. Feed appends to buf_, and Process runs the states: the preamble up to the first delimiter,
 * then headers and content in turn until the closing one. ReadHeaderLines opens a part through
 * BeginPart; ScanForDelimiter passes its content to Emit and closes it through EndPart. Errors in
 * the form or its files go through Failed, which drops all that was gathered and keeps the error
 * for later calls. Finish comes after the last Feed and gives the form out once.
 */
#include "framework/http/multipart.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <system_error>

namespace tallowfen::framework::http {
namespace {

namespace fs = std::filesystem;

using internal::IsBlank;
using internal::TrimBlanks;

// Transport padding after a delimiter longer than this is not waited for: the line is no
// delimiter.
constexpr size_t kMaxPadding = 256;

// kNeedMore means the bytes end before the line can be judged; kInvalid means the match is
// ordinary content.
enum class Tail { kNeedMore, kInvalid, kNext, kLast };

// What follows a delimiter whose end is at `pos` of `s`; `next` is set to the position after the
// delimiter line (for kNext and kLast).
Tail DelimiterTail(std::string_view s, size_t pos, size_t& next) {
  if (pos >= s.size()) return Tail::kNeedMore;
  // One '-' at the end of the bytes may be half of the closing "--", so it has to wait. A '-'
  // followed by something else falls through and is refused below as neither blank nor line break.
  if (s[pos] == '-') {
    if (pos + 1 >= s.size()) return Tail::kNeedMore;
    if (s[pos + 1] == '-') {
      next = pos + 2;
      return Tail::kLast;
    }
  }
  size_t i = pos;
  while (i < s.size() && IsBlank(s[i])) {
    if (++i - pos > kMaxPadding) return Tail::kInvalid;
  }
  if (i >= s.size()) return Tail::kNeedMore;
  // A bare "\n" ends the line as well as "\r\n" does; a '\r' alone does not.
  if (s[i] == '\n') {
    next = i + 1;
    return Tail::kNext;
  }
  if (s[i] != '\r') return Tail::kInvalid;
  if (i + 1 >= s.size()) return Tail::kNeedMore;
  if (s[i + 1] != '\n') return Tail::kInvalid;
  next = i + 2;
  return Tail::kNext;
}

std::string SysText(std::string_view what, int err) {
  return fmt::format("{}: {}", what, std::generic_category().message(err));
}

}  // namespace

// --- SpooledFile

base::Result<std::pair<std::shared_ptr<SpooledFile>, int>> SpooledFile::Create(
    const fs::path& dir) {
  fs::path base = dir;
  if (base.empty()) {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  // The call below overwrites the X's in this string, so afterwards it holds the real path.
  std::string name = (base / "tallowfen-upload-XXXXXX").string();
  // mkstemp creates the file with mode 0600.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(SysText("create upload file in " + base.string(), errno));
  // The constructor is private, which rules out make_shared.
  return std::make_pair(std::shared_ptr<SpooledFile>(new SpooledFile(fs::path(name))), fd);
}

// Unlinking removes only the name, so it also works while the parser still has the descriptor
// open.
SpooledFile::~SpooledFile() { ::unlink(path_.c_str()); }

std::string_view SpooledFile::Bytes() const {
  // Concurrent first callers wait for a single load. The view returned points into this object and
  // lives no longer than it.
  std::call_once(loaded_, [this] {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char chunk[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      // A read interrupted by a signal is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes_.append(chunk, size_t(n));
    }
    ::close(fd);
  });
  return bytes_;
}

// --- MultipartStreamParser

MultipartStreamParser::MultipartStreamParser(std::string_view boundary,
                                             MultipartStreamOptions options)
    : delim_("--" + std::string(boundary)), options_(std::move(options)) {}

MultipartStreamParser::~MultipartStreamParser() { CloseFile(); }

void MultipartStreamParser::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 keeps a second call from closing a number the system has since given to another file.
  fd_ = -1;
}

// Callers must return at once with the result: the buffer is emptied here, so views into it no
// longer hold.
base::Status MultipartStreamParser::Failed(base::Error error) {
  CloseFile();
  state_ = State::kFailed;
  error_ = std::move(error);
  buf_.clear();
  buf_.shrink_to_fit();
  form_ = MultipartForm{};  // removes the files written so far
  file_ = FormFile{};
  value_.clear();
  return base::Fail(*error_);
}

base::Status MultipartStreamParser::Feed(std::string_view data) {
  // Counted before the state is looked at, so fed() includes input that is then ignored.
  fed_ += data.size();
  if (state_ == State::kFailed) return base::Fail(*error_);
  if (state_ == State::kDone) return base::Ok();
  buf_.append(data);
  return Process(false);
}

base::Result<MultipartForm> MultipartStreamParser::Finish() {
  if (state_ != State::kFailed && state_ != State::kDone) {
    if (auto st = Process(true); !st) return base::Fail(st.error());
    // Only the preamble and content states get here; a body that ends within part headers has
    // already failed in ReadHeaderLines.
    if (state_ != State::kDone) {
      (void)Failed(base::Error(state_ == State::kPreamble ? "multipart: no boundary found"
                                                          : "multipart: missing closing boundary"));
    }
  }
  if (state_ == State::kFailed) return base::Fail(*error_);
  // The form is moved out below, so the parser is marked failed and a second Finish reports that
  // instead of giving an empty form.
  state_ = State::kFailed;
  error_ = base::Error("multipart: the form was already taken");
  return std::move(form_);
}

base::Status MultipartStreamParser::Process(bool at_end) {
  // Each round handles one delimiter or one block of headers; the breaks leave only the switch,
  // and the loop goes on in the new state until input runs out or the form ends.
  for (;;) {
    switch (state_) {
      case State::kPreamble:
      case State::kContent: {
        bool found = false;
        if (auto st = ScanForDelimiter(at_end, found); !st) return st;
        if (!found) return base::Ok();
        break;
      }
      case State::kHeaders: {
        bool complete = false;
        if (auto st = ReadHeaderLines(at_end, complete); !st) return st;
        if (!complete) return base::Ok();
        break;
      }
      case State::kDone:
      case State::kFailed:
        return base::Ok();
    }
  }
}

// Looks for the next delimiter line. Content before it goes to the part (or is dropped in the
// preamble); without one, all but the bytes that may begin a delimiter are passed on.
base::Status MultipartStreamParser::ScanForDelimiter(bool at_end, bool& found) {
  const bool content = state_ == State::kContent;
  std::string_view s = buf_;
  for (size_t at = s.find(delim_); at != std::string_view::npos; at = s.find(delim_, at + 1)) {
    // A delimiter counts only at the start of a line. At position 0 the byte before it is gone, so
    // at_line_start_ answers for it.
    if (at == 0 ? !at_line_start_ : s[at - 1] != '\n') continue;
    size_t next = 0;
    Tail tail = DelimiterTail(s, at + delim_.size(), next);
    // Nothing is consumed, so the next Feed finds the same match again with more bytes behind it.
    if (tail == Tail::kNeedMore && !at_end) return base::Ok();  // decided by what follows
    if (tail == Tail::kNeedMore || tail == Tail::kInvalid) continue;
    // The line break before the delimiter belongs to it.
    size_t end = at;
    // With "abc\r\n--b" the match is at 5 and end goes to 4, then 3, leaving "abc". At 0 there is
    // no line break to take off, as in an empty part.
    if (end > 0) {
      --end;
      if (end > 0 && s[end - 1] == '\r') --end;
    }
    if (content) {
      if (auto st = Emit(s.substr(0, end)); !st) return st;
      if (auto st = EndPart(); !st) return st;
    }
    found = true;
    if (tail == Tail::kLast) {
      state_ = State::kDone;
      buf_.clear();
      buf_.shrink_to_fit();
      return base::Ok();
    }
    buf_.erase(0, next);
    state_ = State::kHeaders;
    headers_ = Headers();
    header_bytes_ = 0;
    return base::Ok();
  }
  if (at_end) return base::Ok();
  // "\r\n" + delimiter may straddle this piece and the next.
  size_t hold = delim_.size() + 2;
  // For the delimiter "--b" five bytes are held: of 12 buffered, 7 pass on. A delimiter beginning
  // in those 7 would be whole in the buffer and was judged above.
  if (buf_.size() <= hold) return base::Ok();
  size_t pass = buf_.size() - hold;
  if (content) {
    if (auto st = Emit(std::string_view(buf_).substr(0, pass)); !st) return st;
    // The held bytes exceed the delimiter by two, so one at their very start was already judged
    // too and need not count again.
    at_line_start_ = false;
  } else {
    at_line_start_ = buf_[pass - 1] == '\n';
  }
  buf_.erase(0, pass);
  return base::Ok();
}

base::Status MultipartStreamParser::ReadHeaderLines(bool at_end, bool& complete) {
  for (;;) {
    size_t eol = buf_.find('\n');
    if (eol == std::string::npos) {
      // Finished lines and the unfinished one count together, so a line that never ends cannot
      // grow the buffer without bound.
      if (header_bytes_ + buf_.size() > kMultipartPartHeaderBytes)
        return Failed(base::Error("multipart: part headers too large"));
      if (at_end) return Failed(base::Error("multipart: unexpected end of part"));
      return base::Ok();
    }
    header_bytes_ += eol + 1;
    if (header_bytes_ > kMultipartPartHeaderBytes)
      return Failed(base::Error("multipart: part headers too large"));
    std::string_view line = std::string_view(buf_).substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      buf_.erase(0, eol + 1);
      if (auto st = BeginPart(); !st) return st;
      state_ = State::kContent;
      // A delimiter right after the blank line closes an empty part.
      at_line_start_ = true;
      complete = true;
      return base::Ok();
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return Failed(base::Error("multipart: malformed part header"));
    // Add copies the text, and must do so before the erase below, since line is a view into buf_.
    headers_.Add(TrimBlanks(line.substr(0, colon)), TrimBlanks(line.substr(colon + 1)));
    buf_.erase(0, eol + 1);
  }
}

base::Status MultipartStreamParser::BeginPart() {
  PartDisposition d = ParsePartDisposition(headers_.Get("Content-Disposition"));
  value_.clear();
  file_ = FormFile{};
  name_ = std::move(d.name);
  // A part without a name is read through and dropped, though its bytes still count towards
  // max_bytes.
  if (name_.empty()) {
    kind_ = PartKind::kSkipped;
    return base::Ok();
  }
  // An empty file name is treated like none, so the part becomes a text value.
  if (d.filename.empty()) {
    kind_ = PartKind::kValue;
    return base::Ok();
  }
  kind_ = PartKind::kFile;
  if (++files_ > options_.max_files) return Failed(base::Error("multipart: too many files"));
  auto spool = SpooledFile::Create(options_.temp_dir);
  if (!spool) return Failed(spool.error());
  file_.spool = std::move(spool->first);
  // The parser owns the descriptor from here: EndPart closes it, or CloseFile on failure or
  // destruction.
  fd_ = spool->second;
  file_.field = name_;
  file_.filename = std::move(d.filename);
  file_.content_type = headers_.Get("Content-Type");
  if (file_.content_type.empty()) file_.content_type = "application/octet-stream";
  file_.headers = std::move(headers_);
  headers_ = Headers();
  return base::Ok();
}

base::Status MultipartStreamParser::Emit(std::string_view bytes) {
  if (bytes.empty()) return base::Ok();
  // The sum runs over all parts, and is checked before anything is stored, so a piece that passes
  // the limit is not written even in part.
  total_ += bytes.size();
  if (total_ > options_.max_bytes) return Failed(ErrMultipartTooLarge());
  switch (kind_) {
    case PartKind::kSkipped:
      return base::Ok();
    case PartKind::kValue:
      value_total_ += bytes.size();
      if (value_total_ > options_.max_value_bytes) return Failed(ErrMultipartTooLarge());
      value_.append(bytes);
      return base::Ok();
    case PartKind::kFile:
      while (!bytes.empty()) {
        // A write may take fewer bytes than offered; the loop goes on with the rest. A result of 0
        // is reported as EIO, so the loop cannot spin.
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Failed(base::Error(SysText("write upload file", n < 0 ? errno : EIO)));
        bytes.remove_prefix(size_t(n));
        file_.size += size_t(n);
      }
      return base::Ok();
  }
  return base::Ok();
}

base::Status MultipartStreamParser::EndPart() {
  switch (kind_) {
    case PartKind::kSkipped:
      break;
    case PartKind::kValue:
      form_.values[name_].push_back(std::move(value_));
      // One entry per value, so a repeated name appears once for each time it arrived.
      form_.value_order.push_back(name_);
      value_.clear();
      break;
    case PartKind::kFile:
      // Closing can report a write error that was delayed until then, so the file joins the form
      // only after it succeeds. On failure fd_ is reset first, or Failed would close it twice.
      if (::close(fd_) != 0) {
        fd_ = -1;
        return Failed(base::Error(SysText("close upload file", errno)));
      }
      fd_ = -1;
      form_.files[name_].push_back(std::move(file_));
      file_ = FormFile{};
      break;
  }
  kind_ = PartKind::kSkipped;
  return base::Ok();
}

}  // namespace tallowfen::framework::http
