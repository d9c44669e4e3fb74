/*
 * Turns a raw request target into a path, a query list and a body, decodes that body on demand,
 * and builds a single reply. Event ties the two sides together: its body readers cache what they
 * decode from the Request, and its reply methods set headers on the Response and then hand over to
 * Response::Write. Write accepts one reply per event, so headers have to be in place before it. A
 * streamed reply goes through the exchange instead and takes the same single slot through
 * MarkStreamed. The free functions at the end supply the header values that file replies need.
 */
#include "framework/http/event.h"

#include "base/strings.h"
#include "framework/http/exchange.h"

namespace tallowfen::framework::http {
namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The replace handler matters: by default nlohmann's dump throws on a string that is not valid
// UTF-8, while here the bad bytes become U+FFFD and the reply still goes out.
std::string Dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Form values as a JSON object: a text per name, or a list when the name repeats.
void AddFormValue(nlohmann::json& obj, const std::string& name, const std::string& value) {
  // For a=1&a=2&a=3 the entry goes from "1" to ["1","2"] to ["1","2","3"]. Only strings are stored
  // here, so an array can only mean that the name was seen before.
  auto it = obj.find(name);
  if (it == obj.end()) {
    obj[name] = value;
  } else if (it->is_array()) {
    it->push_back(value);
  } else {
    *it = nlohmann::json::array({*it, value});
  }
}

// ETag list matching (RFC 9110 8.8.3.2): weak comparison unless `strong`.
bool ETagListMatches(std::string_view list, std::string_view etag, bool strong) {
  auto opaque = [](std::string_view t) {
    if (t.substr(0, 2) == "W/") t.remove_prefix(2);
    return t;
  };
  bool etag_weak = etag.substr(0, 2) == "W/";
  while (!list.empty()) {
    // Without a comma, substr(0, npos) takes the rest of the list and the next line empties it,
    // which ends the loop.
    size_t comma = list.find(',');
    std::string_view item = TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Tested before the weak check, so "*" matches a weak tag even under strong comparison.
    if (item == "*") return true;
    // One weak side is enough to rule out a strong match. The loop goes on because a later item
    // may be "*" or, when `etag` is strong, an equal strong tag.
    if (strong && (etag_weak || item.substr(0, 2) == "W/")) continue;
    if (opaque(item) == opaque(etag)) return true;
  }
  return false;
}

// HTTP dates carry whole seconds. A file changed at 10.7 s is sent as 10 s; without the floor it
// would look newer than the date the client sends back.
base::Time Seconds(base::Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

// After kOne, length is at least 1 and start + length is at most the content size.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};
// ServeContent answers kNone with the whole content, kOne with 206 and kUnsatisfiable with 416.
// ParseRange fills its `out` only for kOne.
enum class RangeResult { kNone, kOne, kUnsatisfiable };

// A single "bytes=" range. Malformed or multiple ranges are ignored (the whole content is sent).
RangeResult ParseRange(std::string_view header, uint64_t size, ByteRange& out) {
  // With a size of 1000, "bytes=0-99" gives {0, 100}, "bytes=900-" and "bytes=-100" both give
  // {900, 100}, and "bytes=1000-" is unsatisfiable.
  header = TrimSpace(header);
  if (header.substr(0, 6) != "bytes=") return RangeResult::kNone;
  std::string_view spec = TrimSpace(header.substr(6));
  if (spec.empty() || spec.find(',') != std::string_view::npos) return RangeResult::kNone;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::kNone;
  auto number = [](std::string_view s, uint64_t& v) {
    s = TrimSpace(s);
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum in the
    // loop cannot overflow.
    if (s.empty() || s.size() > 19) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + uint64_t(c - '0');
    }
    return true;
  };
  std::string_view first = TrimSpace(spec.substr(0, dash));
  std::string_view last = TrimSpace(spec.substr(dash + 1));
  if (first.empty()) {  // suffix: the last N bytes
    uint64_t n;
    if (!number(last, n)) return RangeResult::kNone;
    if (n == 0 || size == 0) return RangeResult::kUnsatisfiable;
    // A suffix longer than the content means all of it: "bytes=-500" on 200 bytes gives {0, 200}.
    // The clamp also keeps size - n from wrapping.
    n = std::min(n, size);
    out = {size - n, n};
    return RangeResult::kOne;
  }
  uint64_t start, end = 0;
  if (!number(first, start)) return RangeResult::kNone;
  bool open = last.empty();
  if (!open && !number(last, end)) return RangeResult::kNone;
  // A reversed range counts as malformed, not unsatisfiable, and is tested before the size:
  // "bytes=9-5" on 3 bytes yields the whole content, not a 416.
  if (!open && end < start) return RangeResult::kNone;
  // This also catches empty content, since any start is >= 0, so size - 1 below cannot wrap.
  if (start >= size) return RangeResult::kUnsatisfiable;
  if (open || end >= size) end = size - 1;
  out = {start, end - start + 1};
  return RangeResult::kOne;
}

}  // namespace

// --- Request

Request::Request(std::string method, std::string_view target, Headers headers,
                 std::shared_ptr<const std::string> body, std::string remote_addr, int version)
    : method_(std::move(method)),
      headers_(std::move(headers)),
      body_(std::move(body)),
      remote_addr_(std::move(remote_addr)),
      version_(version) {
  // Absolute form ("http://host/path?q"): keep the path and query.
  if (!target.empty() && target[0] != '/') {
    size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      size_t end = target.find_first_of("/?", scheme + 3);
      target = end == std::string_view::npos ? std::string_view() : target.substr(end);
    }
  }
  size_t q = target.find('?');
  raw_path_ = std::string(target.substr(0, q));
  if (raw_path_.empty()) raw_path_ = "/";
  if (q != std::string_view::npos) raw_query_ = std::string(target.substr(q + 1));
  // A path with a broken escape is kept as sent instead of being refused, so path_ can still hold
  // a "%".
  path_ = PercentDecode(raw_path_).value_or(raw_path_);
  // `rest` is a view into raw_query_, so the member must be filled before this loop and left alone
  // during it.
  std::string_view rest = raw_query_;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits: "a=b=c" gives the value "b=c". A pair without one, such as
    // "flag", is kept with an empty value.
    size_t eq = pair.find('=');
    auto name = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (name && value) query_.emplace_back(std::move(*name), std::move(*value));
  }
}

// A missing parameter and one sent empty both read as "" here; HasQuery tells them apart.
std::string Request::Query(std::string_view name) const {
  return FindValue(query_, name).value_or("");
}

std::vector<std::string> Request::QueryAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : query_)
    if (n == name) out.push_back(v);
  return out;
}

bool Request::HasQuery(std::string_view name) const { return FindValue(query_, name).has_value(); }

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [n, v] : path_values_)
    if (n == name) return v;
  return {};
}

// Overwriting in place keeps each name unique in path_values_, so the first match in PathValue is
// the only one.
void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [n, v] : path_values_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

// --- Response

std::string_view Response::body() const {
  // body_ is null before a reply is written, for a reply without a body and for a streamed one.
  if (!body_) return {};
  return std::string_view(*body_).substr(offset_, size_);
}

base::Status Response::Write(int status, std::shared_ptr<const std::string> body, size_t offset,
                             size_t size) {
  // Both checks come before any member changes, so a refused call leaves an earlier reply intact,
  // and an invalid status still lets the caller write another.
  if (written_) return base::Fail("http: the reply was already written");
  if (status < 100 || status > 999) return base::Failf("http: invalid status {}", status);
  written_ = true;
  status_ = status;
  body_ = std::move(body);
  // The offset is clamped first because the size is then limited to what follows it. For a 10-byte
  // body, offset 4 and size 100 give 6 bytes, and offset 12 gives none. This keeps substr in
  // body() within bounds.
  offset_ = body_ ? std::min(offset, body_->size()) : 0;
  size_ = body_ ? std::min(size, body_->size() - offset_) : 0;
  return base::Ok();
}

base::Status Response::Write(int status, std::string body) {
  // Taken before the call because the string is moved from within the argument list, where the
  // order of evaluation is not fixed.
  size_t n = body.size();
  return Write(status, std::make_shared<const std::string>(std::move(body)), 0, n);
}

base::Status Response::MarkStreamed(int status) {
  if (written_) return base::Fail("http: the reply was already written");
  written_ = true;
  streamed_ = true;
  status_ = status;
  return base::Ok();
}

// --- Event

Event::Event(Request request, base::Context ctx, std::shared_ptr<internal::Exchange> exchange)
    : request_(std::move(request)), ctx_(std::move(ctx)), exchange_(std::move(exchange)) {}

Event::~Event() = default;

// Lets the BindBody template in the header turn an exception's text into a 400 without building
// the error there.
base::Error Event::BindError(std::string_view what) {
  return NewBadRequestError("Failed to bind the request body", nullptr,
                            base::Error(std::string(what)));
}

namespace {

// Form values are text: a value (or a name) that is not UTF-8 is refused with its field.
base::Status CheckFormText(const std::string& name, const std::string& value) {
  if (base::ValidUtf8(name) && base::ValidUtf8(value)) return base::Ok();
  // The name becomes a key in the error reply and may itself be the invalid part, so it is cleaned
  // first.
  std::string field = base::SanitizeUtf8(name);
  return base::Fail(NewBadRequestError(
      "Invalid UTF-8 text.",
      {{field, {{"code", "validation_invalid_utf8"}, {"message", "Must be valid UTF-8 text."}}}}));
}

base::Result<nlohmann::json> DecodeJsonBody(std::string_view body) {
  auto value = ParseJsonBody(body);
  if (!value)
    return base::Fail(NewBadRequestError("Failed to parse the JSON body", nullptr, value.error()));
  return value;
}

}  // namespace

base::Result<const nlohmann::json*> Event::BodyData() {
  // An empty optional means not tried yet. Failures are cached too, so a broken body gives the
  // same error on each call, and a SetBody after the first call has no effect on the result.
  // Middleware that replaces the body must do so before anything reads it.
  if (!body_data_) {
    body_data_ = [&]() -> base::Result<nlohmann::json> {
      // A form parsed on arrival leaves the body empty, so it has to be excluded here or its
      // values would be lost.
      if (request_.body().empty() && !request_.streamed_form()) return nlohmann::json::object();
      std::string media = MediaType(request_.Header("Content-Type"));
      // Structured suffixes such as "application/problem+json" count as JSON. The length test asks
      // for something before "+json" and keeps the subtraction from wrapping.
      if (media == "application/json" ||
          (media.size() > 5 && media.compare(media.size() - 5, 5, "+json") == 0)) {
        return DecodeJsonBody(request_.body());
      }
      if (media == "application/x-www-form-urlencoded") {
        auto values = ParseQuery(request_.body());
        if (!values)
          return base::Fail(
              NewBadRequestError("Failed to parse the form body", nullptr, values.error()));
        nlohmann::json obj = nlohmann::json::object();
        for (const auto& [name, value] : *values) {
          if (auto st = CheckFormText(name, value); !st) return base::Fail(st.error());
          AddFormValue(obj, name, value);
        }
        return obj;
      }
      if (media == "multipart/form-data") {
        // Multipart() has already checked the text for UTF-8, so it isn't checked again. Only the
        // values go into the object; files are reached through FormFiles or Multipart.
        auto form = Multipart();
        if (!form) return base::Fail(form.error());
        nlohmann::json obj = nlohmann::json::object();
        for (const auto& [name, values] : (*form)->values)
          for (const auto& v : values) AddFormValue(obj, name, v);
        return obj;
      }
      return base::Fail(NewBadRequestError(
          fmt::format("Unsupported request Content-Type {:?}", media.empty() ? "none" : media)));
    }();
  }
  if (!*body_data_) return base::Fail(body_data_->error());
  // Points into the cached member, which is assigned once, and Event cannot be copied, so the
  // address holds for the event's life.
  return &**body_data_;
}

base::Result<const nlohmann::json*> Event::JsonBody() {
  // This cache is separate from body_data_: a JSON request read through both methods is parsed
  // twice and held twice.
  if (!json_body_) {
    json_body_ = request_.body().empty() ? base::Result<nlohmann::json>(nlohmann::json::object())
                                         : DecodeJsonBody(request_.body());
  }
  if (!*json_body_) return base::Fail(json_body_->error());
  return &**json_body_;
}

base::Result<const MultipartForm*> Event::Multipart() {
  if (!multipart_) {
    multipart_ = [&]() -> base::Result<MultipartForm> {
      std::string content_type = request_.Header("Content-Type");
      base::Result<MultipartForm> form = MultipartForm{};
      // The streamed result is shared and const, so it is copied. It skips the type and boundary
      // checks but still passes the error mapping and the text check below.
      if (const auto& streamed = request_.streamed_form()) {
        form = *streamed;
      } else {
        // An empty multipart body is an empty form, and this must come before the boundary is read
        // or a missing boundary would turn it into a 400.
        if (request_.body().empty() && MediaType(content_type) == "multipart/form-data")
          return MultipartForm{};
        if (MediaType(content_type) != "multipart/form-data")
          return base::Fail(NewBadRequestError("The request body isn't a multipart form"));
        auto boundary = MultipartBoundary(content_type);
        if (!boundary)
          return base::Fail(
              NewBadRequestError("Invalid multipart form", nullptr, boundary.error()));
        // The body is known to be non-empty here, so body_storage() is not null.
        form = ParseMultipart(request_.body_storage(), *boundary);
      }
      if (!form) {
        if (base::Is(form.error(), ErrMultipartTooLarge()))
          return base::Fail(NewApiError(413, "Request body too large", nullptr, form.error()));
        return base::Fail(NewBadRequestError("Invalid multipart form", nullptr, form.error()));
      }
      for (const auto& [name, values] : form->values)
        for (const auto& v : values)
          if (auto st = CheckFormText(name, v); !st) return base::Fail(st.error());
      return std::move(*form);
    }();
  }
  if (!*multipart_) return base::Fail(multipart_->error());
  return &**multipart_;
}

std::vector<FormFile> Event::FormFiles(std::string_view field) {
  // Asking for files on another kind of request gives an empty list. So does a form that fails to
  // parse; a caller that must tell the cases apart should call Multipart().
  if (MediaType(request_.Header("Content-Type")) != "multipart/form-data") return {};
  auto form = Multipart();
  if (!form) return {};
  auto it = (*form)->files.find(std::string(field));
  return it == (*form)->files.end() ? std::vector<FormFile>{} : it->second;
}

base::Status Event::JSON(int status, const nlohmann::json& body) {
  // The header is touched only while no reply is written; otherwise a second, refused reply would
  // still change the Content-Type of the first. The other text replies follow the same rule.
  if (!response_.written()) response_.headers().Set("Content-Type", "application/json");
  return response_.Write(status, Dump(body));
}

base::Status Event::JSON(int status, const nlohmann::ordered_json& body) {
  if (!response_.written()) response_.headers().Set("Content-Type", "application/json");
  return response_.Write(status, Dump(body));
}

base::Status Event::String(int status, std::string_view text) {
  if (!response_.written()) response_.headers().Set("Content-Type", "text/plain; charset=utf-8");
  return response_.Write(status, std::string(text));
}

base::Status Event::HTML(int status, std::string_view html) {
  if (!response_.written()) response_.headers().Set("Content-Type", "text/html; charset=utf-8");
  return response_.Write(status, std::string(html));
}

base::Status Event::Blob(int status, std::string_view content_type, std::string bytes) {
  // An empty content_type leaves whatever Content-Type the handler set before.
  if (!response_.written() && !content_type.empty())
    response_.headers().Set("Content-Type", content_type);
  return response_.Write(status, std::move(bytes));
}

base::Status Event::NoContent(int status) { return response_.Write(status, nullptr, 0, 0); }

base::Status Event::Redirect(int status, std::string_view location) {
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
    return base::Failf("http: {} is not a redirect status", status);
  if (response_.written()) return base::Fail("http: the reply was already written");
  response_.headers().Set("Location", location);
  return response_.Write(status, nullptr, 0, 0);
}

base::Status Event::Attachment(std::string_view filename, std::string_view content_type,
                               std::string bytes, bool inline_disposition) {
  // Blob would refuse a second reply too, but only after Content-Disposition had been changed on
  // the first.
  if (response_.written()) return base::Fail("http: the reply was already written");
  response_.headers().Set(
      "Content-Disposition",
      ContentDisposition(inline_disposition ? "inline" : "attachment", filename));
  return Blob(200, content_type.empty() ? "application/octet-stream" : content_type,
              std::move(bytes));
}

base::Status Event::Error(const base::Error& err) {
  ApiError api = ToApiError(err);
  return JSON(api.status, api.ToJson());
}

// The checks run in a fixed order: If-Match or else If-Unmodified-Since, then If-None-Match or
// else If-Modified-Since, and Range last. A tag header that is present switches off the date
// header paired with it, even when the tag does not match.
base::Status Event::ServeContent(std::string_view name, base::Time mod_time,
                                 std::shared_ptr<const std::string> content,
                                 std::string_view etag) {
  if (response_.written()) return base::Fail("http: the reply was already written");
  if (!content) content = std::make_shared<const std::string>();
  const uint64_t size = content->size();
  Headers& h = response_.headers();
  std::string tag;
  // Without an `etag` the whole content is hashed on each call, so callers with large files gain
  // from passing one. A bare abc is sent as "abc" in quotes, while a quoted or W/ value is used as
  // it is.
  if (etag.empty()) {
    tag = MakeETag(*content);
  } else if (etag.front() == '"' || etag.substr(0, 2) == "W/") {
    tag = std::string(etag);
  } else {
    tag = fmt::format("\"{}\"", etag);
  }
  const bool has_time = mod_time.time_since_epoch().count() > 0;
  mod_time = Seconds(mod_time);
  // Set before the conditions are evaluated so that 304 and 412 replies carry the validators as
  // well.
  h.Set("ETag", tag);
  if (has_time) h.Set("Last-Modified", FormatHttpDate(mod_time));
  const std::string& method = request_.method();
  const bool get_or_head = method == "GET" || method == "HEAD";

  auto precondition_failed = [&] {
    h.Del("Content-Type");
    return response_.Write(412, nullptr, 0, 0);
  };
  auto not_modified = [&] {
    h.Del("Content-Type");
    h.Del("Content-Length");
    return response_.Write(304, nullptr, 0, 0);
  };

  std::string if_match = request_.Header("If-Match");
  if (!if_match.empty()) {
    // The comparison is strong, so a weak tag passes only when the client sent "*".
    if (!ETagListMatches(if_match, tag, true)) return precondition_failed();
  } else if (has_time) {
    if (auto since = ParseHttpDate(request_.Header("If-Unmodified-Since")))
      if (mod_time > *since) return precondition_failed();
  }
  std::string if_none_match = request_.Header("If-None-Match");
  if (!if_none_match.empty()) {
    // A match means the client already has this content: reads get a 304, while other methods
    // asked to act only if it did not match and get a 412.
    if (ETagListMatches(if_none_match, tag, false))
      return get_or_head ? not_modified() : precondition_failed();
  } else if (get_or_head && has_time) {
    if (auto since = ParseHttpDate(request_.Header("If-Modified-Since")))
      if (mod_time <= *since) return not_modified();
  }

  if (!h.Has("Content-Type")) h.Set("Content-Type", MimeTypeByExtension(name));
  h.Set("Accept-Ranges", "bytes");
  std::string range = request_.Header("Range");
  if (method == "GET" && !range.empty()) {
    bool use_range = true;
    std::string if_range = std::string(TrimSpace(request_.Header("If-Range")));
    if (!if_range.empty()) {
      if (if_range.front() == '"' || if_range.substr(0, 2) == "W/") {
        // A part is sent only if it surely belongs to the version the client holds, so weak tags
        // on either side fall back to the full 200.
        use_range = if_range.substr(0, 2) != "W/" && tag.substr(0, 2) != "W/" && if_range == tag;
      } else {
        auto date = ParseHttpDate(if_range);
        // The date must be equal, not merely later, and mod_time was already cut to whole seconds
        // for this.
        use_range = has_time && date && *date == mod_time;
      }
    }
    if (use_range) {
      ByteRange r;
      switch (ParseRange(range, size, r)) {
        case RangeResult::kNone:
          break;
        case RangeResult::kUnsatisfiable:
          h.Set("Content-Range", fmt::format("bytes */{}", size));
          // The body is now a short message, so the type of the file no longer applies.
          h.Set("Content-Type", "text/plain; charset=utf-8");
          return response_.Write(416, "requested range not satisfiable");
        case RangeResult::kOne:
          // Content-Range names the last byte inclusively: start 0 and length 100 of 1000 give
          // "bytes 0-99/1000".
          h.Set("Content-Range",
                fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
          // The reply shares the content buffer and records the window, so the range is not
          // copied.
          return response_.Write(206, std::move(content), r.start, r.length);
      }
    }
  }
  return response_.Write(200, std::move(content), 0, size);
}

base::Result<std::shared_ptr<Stream>> Event::OpenStream(int status, StreamOptions options) {
  if (!exchange_) return base::Fail("http: this request cannot stream its reply");
  if (response_.written()) return base::Fail("http: the reply was already written");
  // The exchange is opened before the reply is marked, so when this fails the response is still
  // unwritten and the handler can send an ordinary error.
  auto core = exchange_->OpenStream(status, response_.headers(), options);
  if (!core) return base::Fail(core.error());
  if (auto st = response_.MarkStreamed(status); !st) return base::Fail(st.error());
  stream_ = std::make_shared<Stream>(std::move(*core));
  return stream_;
}

// --- helpers

std::string MakeETag(std::string_view content) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  // Unsigned bytes keep values above 0x7f from being sign-extended into the hash. The
  // multiplication is meant to wrap at 64 bits.
  for (unsigned char c : content) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // The size is in hexadecimal too: 1000 bytes give a tag starting with 3e8, followed by the hash
  // padded to 16 digits.
  return fmt::format("\"{:x}-{:016x}\"", content.size(), h);
}

std::string MimeTypeByExtension(std::string_view name) {
  // Keys need the dot and lower case, because the extension is lowered before the lookup; an entry
  // with a capital letter would never match.
  static const std::unordered_map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".xml", "application/xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
  };
  // The directory part goes first, so the dot in "v1.2/readme" is not read as an extension. Only
  // the last dot of the name counts: "app.tar.gz" is looked up as ".gz".
  size_t slash = name.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(base.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::string ContentDisposition(std::string_view disposition, std::string_view filename) {
  std::string ascii;
  bool plain = true;
  for (unsigned char c : filename) {
    // A quote or backslash would disturb the quoted string and a control character the header
    // line. Replacement is per byte, so a two-byte UTF-8 letter becomes "__".
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      plain = false;
      ascii.push_back('_');
    } else {
      ascii.push_back(char(c));
    }
  }
  std::string out = fmt::format("{}; filename=\"{}\"", disposition, ascii);
  // Added only when something was replaced. It carries the full name for clients that understand
  // it, while others use the plain one, and its label requires `filename` to be UTF-8.
  if (!plain) out += "; filename*=UTF-8''" + PercentEncode(filename);
  return out;
}

}  // namespace tallowfen::framework::http
