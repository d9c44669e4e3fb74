/*
 * Turns raw request bodies and header values into JSON values, multipart forms and parameters, and
 * builds multipart bodies. MultipartBoundary takes the boundary from the Content-Type;
 * ParseMultipart then walks the body delimiter by delimiter, handing the Content-Disposition of a
 * part to ParsePartDisposition, which relies on HeaderParam. Parsed files hold offsets into the
 * shared body string, while plain values are copied out. Malformed input comes back as a failed
 * Result.
 */
#include "framework/http/body.h"

#include "base/json.h"
#include "framework/http/multipart.h"

namespace tallowfen::framework::http {
namespace {

using internal::IsBlank;
using internal::TrimBlanks;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// After a delimiter at `pos` (pointing just past "--boundary"): the position after its line
// break, 0 with `last` set for the closing delimiter, or npos when it is not a delimiter line.
size_t AfterDelimiter(std::string_view body, size_t pos, bool& last) {
  last = false;
  if (body.substr(pos, 2) == "--") {
    last = true;
    // The closing delimiter yields a real position too, so callers can test for npos alone and
    // read `last` afterwards.
    return pos + 2;
  }
  while (pos < body.size() && IsBlank(body[pos])) ++pos;
  if (body.substr(pos, 2) == "\r\n") return pos + 2;
  if (body.substr(pos, 1) == "\n") return pos + 1;
  // Other text after the boundary means a longer word: with boundary "ab", the line "--abc" is
  // content.
  return std::string_view::npos;
}

}  // namespace

// One shared instance, which callers recognise with base::Is to tell the size cap from a broken
// form.
const base::Error& ErrMultipartTooLarge() {
  static const base::Error e("multipart form too large");
  return e;
}

base::Result<nlohmann::json> ParseJsonBody(std::string_view text, int max_depth) {
  if (base::JsonNestsDeeperThan(text, max_depth))
    return base::Failf("JSON nested more than {} levels deep", max_depth);
  try {
    // The parser throws on malformed text; the catch keeps that exception from reaching the
    // caller.
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

std::string MediaType(std::string_view content_type) {
  return Lower(TrimBlanks(content_type.substr(0, content_type.find(';'))));
}

// Keys are lower-cased before the comparison, so `name` must be given in lower case. The first
// match wins.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view name) {
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && IsBlank(value[i])) ++i;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = Lower(TrimBlanks(value.substr(i, eq - i)));
    i = eq + 1;
    while (i < value.size() && IsBlank(value[i])) ++i;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        // A backslash makes the next character literal, so "a\"b" in quotes yields a"b and does
        // not end at the inner quote.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v.push_back(value[i++]);
      }
      if (i < value.size()) ++i;  // closing quote
      // Searching from behind the closing quote keeps a ';' inside the quotes from splitting the
      // value.
      i = value.find(';', i);
    } else {
      size_t end = value.find(';', i);
      v = std::string(TrimBlanks(value.substr(i, end == std::string_view::npos ? end : end - i)));
      // Without a further ';' this is npos, which ends the loop after the key is compared.
      i = end;
    }
    if (key == name) return v;
  }
  return std::nullopt;
}

base::Result<std::string> MultipartBoundary(std::string_view content_type) {
  if (MediaType(content_type).rfind("multipart/", 0) != 0)
    return base::Fail("request Content-Type isn't multipart");
  auto boundary = HeaderParam(content_type, "boundary");
  // An empty boundary would reduce the delimiter to "--", which ordinary content may contain.
  if (!boundary || boundary->empty() || boundary->size() > 200)
    return base::Fail("multipart boundary is missing or invalid");
  return *boundary;
}

base::Result<MultipartForm> ParseMultipart(std::shared_ptr<const std::string> storage,
                                           std::string_view boundary, size_t max_memory) {
  std::string_view body = *storage;
  const std::string delim = "--" + std::string(boundary);
  MultipartForm form;
  size_t total = 0;

  // The first delimiter: at the start or at the start of a line (a preamble is skipped).
  size_t pos = 0;
  bool last = false;
  size_t next = std::string_view::npos;
  for (size_t at = body.find(delim); at != std::string_view::npos; at = body.find(delim, at + 1)) {
    // The boundary text counts only at the start of a line; elsewhere it is data.
    if (at != 0 && body[at - 1] != '\n') continue;
    next = AfterDelimiter(body, at + delim.size(), last);
    if (next != std::string_view::npos) break;
  }
  if (next == std::string_view::npos) return base::Fail("multipart: no boundary found");
  pos = next;

  while (!last) {
    // Part headers up to the empty line.
    Headers headers;
    for (;;) {
      size_t eol = body.find('\n', pos);
      if (eol == std::string_view::npos) return base::Fail("multipart: unexpected end of part");
      std::string_view line = body.substr(pos, eol - pos);
      // Lines may end in "\r\n" or a bare "\n".
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = eol + 1;
      // `pos` is already past the empty line here, at the first byte of the content.
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0)
        return base::Fail("multipart: malformed part header");
      headers.Add(TrimBlanks(line.substr(0, colon)), TrimBlanks(line.substr(colon + 1)));
    }
    // Content up to the next delimiter line.
    size_t content_end = std::string_view::npos;
    for (size_t at = body.find(delim, pos); at != std::string_view::npos;
         at = body.find(delim, at + 1)) {
      if (at < 1 || body[at - 1] != '\n') continue;
      next = AfterDelimiter(body, at + delim.size(), last);
      if (next == std::string_view::npos) continue;
      // The line break before a delimiter belongs to the delimiter. For "hi\r\n--b" with `pos` 0,
      // `at` is 4, so the end goes from 3 to 2 and the size is 2.
      content_end = at - 1;
      if (content_end > pos && body[content_end - 1] == '\r') --content_end;
      break;
    }
    if (content_end == std::string_view::npos)
      return base::Fail("multipart: missing closing boundary");
    // When the delimiter directly follows the headers, `at` equals `pos` and the end lands one or
    // two bytes before it; unclamped, the unsigned size would wrap.
    if (content_end < pos) content_end = pos;  // empty content
    size_t size = content_end - pos;
    total += size;
    // Checked before the name is looked at, so parts dropped for having no name count too. Exactly
    // `max_memory` bytes still pass.
    if (total > max_memory) return base::Fail(ErrMultipartTooLarge());

    PartDisposition disposition = ParsePartDisposition(headers.Get("Content-Disposition"));
    if (!disposition.name.empty()) {
      const std::string& name = disposition.name;
      // A part with an empty filename is stored as a value.
      if (!disposition.filename.empty()) {
        FormFile file;
        file.field = name;
        file.filename = std::move(disposition.filename);
        file.content_type = headers.Get("Content-Type");
        if (file.content_type.empty()) file.content_type = "application/octet-stream";
        // Moved only after the Content-Type was read from it.
        file.headers = std::move(headers);
        // Sharing ownership keeps the slice valid after the form and the request are gone.
        file.storage = storage;
        file.offset = pos;
        file.size = size;
        form.files[name].push_back(std::move(file));
      } else {
        form.values[name].emplace_back(body.substr(pos, size));
        form.value_order.push_back(name);
      }
    }
    pos = next;
  }
  return form;
}

PartDisposition ParsePartDisposition(std::string_view content_disposition) {
  PartDisposition out;
  if (auto name = HeaderParam(content_disposition, "name")) out.name = std::move(*name);
  auto filename = HeaderParam(content_disposition, "filename");
  if (auto ext = HeaderParam(content_disposition, "filename*")) {
    // RFC 5987: charset'lang'pct-encoded
    size_t q = ext->find('\'', ext->find('\'') + 1);
    // For UTF-8'en'a%20b, `q` is 8 and the text after it is decoded. Without an apostrophe npos +
    // 1 wraps to 0, the search fails again and the plain filename stays, as it does when decoding
    // fails.
    if (q != std::string::npos)
      if (auto decoded = PercentDecode(std::string_view(*ext).substr(q + 1))) filename = decoded;
  }
  if (filename) out.filename = std::move(*filename);
  return out;
}

std::string_view FormFile::bytes() const {
  // The view stays valid only while the spool or storage behind it lives.
  if (spool) return spool->Bytes();
  if (!storage) return {};
  return std::string_view(*storage).substr(offset, size);
}

MultipartWriter::MultipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}

void MultipartWriter::AddField(std::string_view name, std::string_view value) {
  body_ +=
      fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary_, name);
  body_ += value;
  body_ += "\r\n";
}

void MultipartWriter::AddFile(std::string_view name, std::string_view filename,
                              std::string_view content_type, std::string_view bytes) {
  // Escapes quotes and backslashes the way HeaderParam undoes them, and drops line breaks, which
  // would end the header line early.
  auto quote = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '"' || c == '\\') out.push_back('\\');
      if (c != '\r' && c != '\n') out.push_back(c);
    }
    return out;
  };
  body_ += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
      "Content-Type: {}\r\n\r\n",
      boundary_, quote(name), quote(filename), content_type);
  body_ += bytes;
  // Ends the content and puts the next delimiter at the start of a line, where ParseMultipart
  // requires it.
  body_ += "\r\n";
}

std::string MultipartWriter::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

// Leaves body_ untouched, so parts can still be added and Finish called again.
std::string MultipartWriter::Finish() const { return body_ + "--" + boundary_ + "--\r\n"; }

}  // namespace tallowfen::framework::http
