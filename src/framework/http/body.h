// Request bodies: URL-encoded forms and multipart forms.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "framework/http/headers.h"
#include "framework/http/url.h"

namespace tallowfen::framework::http {

namespace internal {
// Space and tab: the blanks of header lines.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// `s` without its leading blanks and its trailing blanks and carriage returns.
inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
}  // namespace internal

// JSON request bodies (and JSON text inside forms) nested deeper than this are refused.
inline constexpr int kMaxJsonDepth = 512;

// Multipart forms larger than this (sum of all parts) are refused.
inline constexpr size_t kMultipartMemory = 110'100'480;

class SpooledFile;

// An uploaded file. Its bytes are a slice of the request body, which it keeps alive, or, for a
// form read as it arrived, a temporary file (removed with the last copy of the FormFile).
struct FormFile {
  std::string field;         // the form field's name
  std::string filename;      // as sent by the client
  std::string content_type;  // "application/octet-stream" when the part had none
  Headers headers;           // the part's own headers
  std::shared_ptr<const std::string> storage;
  size_t offset = 0;
  size_t size = 0;
  std::shared_ptr<const SpooledFile> spool;  // set instead of `storage` for a spooled file

  // The content; a spooled file is read into memory on first use.
  std::string_view bytes() const;
};

struct MultipartForm {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::vector<FormFile>> files;
  // The names of the value parts in the order they came (a name once per part).
  std::vector<std::string> value_order;
};

// The boundary parameter of a multipart Content-Type, or an error.
base::Result<std::string> MultipartBoundary(std::string_view content_type);

// Parses a multipart/form-data body. Parts with a filename are files, the others values.
// Fails on a broken structure, a missing final boundary, or more than `max_memory` bytes of parts.
base::Result<MultipartForm> ParseMultipart(std::shared_ptr<const std::string> body,
                                           std::string_view boundary,
                                           size_t max_memory = kMultipartMemory);

// The error ParseMultipart returns when the parts exceed the memory cap.
const base::Error& ErrMultipartTooLarge();  // "multipart form too large"

// The form field's name and the file name (filename*, RFC 5987, before filename) of a part's
// Content-Disposition; empty when absent.
struct PartDisposition {
  std::string name;
  std::string filename;
};
PartDisposition ParsePartDisposition(std::string_view content_disposition);

// Builds a multipart/form-data body (for clients and tests).
class MultipartWriter {
 public:
  explicit MultipartWriter(std::string boundary = "tallowfenformboundary7d1c");
  void AddField(std::string_view name, std::string_view value);
  void AddFile(std::string_view name, std::string_view filename, std::string_view content_type,
               std::string_view bytes);
  // The Content-Type header value, with the boundary.
  std::string ContentType() const;
  // The complete body, with the final boundary.
  std::string Finish() const;

 private:
  std::string boundary_;
  std::string body_;
};

// Decodes a JSON request body: one value, nested at most `max_depth` deep (checked before
// anything is built), strict UTF-8. The error is the parser's text.
base::Result<nlohmann::json> ParseJsonBody(std::string_view text, int max_depth = kMaxJsonDepth);

// The media type of a Content-Type value, lower-cased and without parameters.
std::string MediaType(std::string_view content_type);
// A parameter of a header value such as `form-data; name="a"; filename="b"`, unquoted.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view name);

}  // namespace tallowfen::framework::http
