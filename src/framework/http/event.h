// One request in flight: the request, its reply, its context and a typed per-request store.
#pragma once

#include <any>
#include <forward_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/http/api_error.h"
#include "framework/http/body.h"
#include "framework/http/headers.h"
#include "framework/http/stream.h"
#include "framework/http/url.h"

namespace tallowfen::framework::http {

namespace internal {
class Exchange;
}

class Request {
 public:
  Request() = default;
  // `target` is the request target as sent ("/a%20b?x=1"); the path is decoded from it.
  Request(std::string method, std::string_view target, Headers headers,
          std::shared_ptr<const std::string> body, std::string remote_addr, int version = 11);

  const std::string& method() const { return method_; }
  // The decoded path. Handlers may rewrite it (SetPath) before passing the request on.
  const std::string& path() const { return path_; }
  void SetPath(std::string path) { path_ = std::move(path); }
  // The path as sent (still escaped) and the query after "?" (empty when none).
  const std::string& raw_path() const { return raw_path_; }
  const std::string& raw_query() const { return raw_query_; }
  // Query values in order (broken escapes are dropped).
  const QueryValues& query() const { return query_; }
  // The first value of a query parameter, or the empty text.
  std::string Query(std::string_view name) const;
  std::vector<std::string> QueryAll(std::string_view name) const;
  bool HasQuery(std::string_view name) const;

  const Headers& headers() const { return headers_; }
  std::string Header(std::string_view name) const { return headers_.Get(name); }
  std::string host() const { return headers_.Get("Host"); }
  // "ip:port" of the peer ("[::1]:port" for IPv6).
  const std::string& remote_addr() const { return remote_addr_; }
  // 11 for HTTP/1.1, 10 for HTTP/1.0.
  int version() const { return version_; }

  std::string_view body() const { return body_ ? std::string_view(*body_) : std::string_view(); }
  const std::shared_ptr<const std::string>& body_storage() const { return body_; }
  void SetBody(std::shared_ptr<const std::string> body) { body_ = std::move(body); }
  // A multipart form the server parsed while the body arrived (its files spooled to temporary
  // files), or its failure; the body itself is then empty. Null for other requests.
  using StreamedForm = std::shared_ptr<const base::Result<MultipartForm>>;
  const StreamedForm& streamed_form() const { return streamed_form_; }
  void SetStreamedForm(StreamedForm form) { streamed_form_ = std::move(form); }

  // Values of the route's {name} and {name...} segments, decoded.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& path_values() const {
    return path_values_;
  }
  // The pattern of the route that matched ("/api/items/{id}"), empty when none did.
  const std::string& pattern() const { return pattern_; }
  void SetPattern(std::string pattern) { pattern_ = std::move(pattern); }

 private:
  std::string method_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  QueryValues query_;
  Headers headers_;
  std::shared_ptr<const std::string> body_;
  StreamedForm streamed_form_;
  std::string remote_addr_;
  int version_ = 11;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::string pattern_;
};

// The reply being built. Set headers first, then write it once through one of Event's reply
// methods (or Write).
class Response {
 public:
  int status() const { return status_; }
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  // True once a reply was written (or a stream opened).
  bool written() const { return written_; }
  bool streamed() const { return streamed_; }
  std::string_view body() const;
  const std::shared_ptr<const std::string>& body_storage() const { return body_; }
  size_t body_offset() const { return offset_; }
  // Ask for the connection to be closed after this reply.
  void SetClose() { close_ = true; }
  bool close() const { return close_; }

  // Writes the reply: `size` bytes of `body` from `offset`. Fails when one was written already.
  base::Status Write(int status, std::shared_ptr<const std::string> body, size_t offset,
                     size_t size);
  base::Status Write(int status, std::string body);
  // Marks the reply as streamed (used by Event::OpenStream).
  base::Status MarkStreamed(int status);

 private:
  int status_ = 200;
  Headers headers_;
  bool written_ = false;
  bool streamed_ = false;
  bool close_ = false;
  std::shared_ptr<const std::string> body_;
  size_t offset_ = 0;
  size_t size_ = 0;
};

class Event {
 public:
  Event(Request request, base::Context ctx, std::shared_ptr<internal::Exchange> exchange = nullptr);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  Response& response() { return response_; }
  const Response& response() const { return response_; }

  // Ends when the client leaves, the reply is done or the server stops.
  const base::Context& context() const { return ctx_; }
  // Replaces the context (for values added by middleware); keep it derived from context().
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }

  // Typed per-request store; keys compare by identity.
  template <class T>
  void Set(const base::ContextKey<T>& key, T value) {
    if (std::any* slot = Slot(&key)) {
      *slot = std::any(std::move(value));
    } else {
      store_.emplace_front(&key, std::any(std::move(value)));
    }
  }
  template <class T>
  T* Get(const base::ContextKey<T>& key) {
    std::any* slot = Slot(&key);
    return slot ? std::any_cast<T>(slot) : nullptr;
  }
  template <class T>
  const T* Get(const base::ContextKey<T>& key) const {
    const std::any* slot = Slot(&key);
    return slot ? std::any_cast<T>(slot) : nullptr;
  }
  template <class T>
  void Erase(const base::ContextKey<T>& key) {
    store_.remove_if([&](const auto& entry) { return entry.first == &key; });
  }

  // --- Request body. Each decodes once and may be called again (by middleware, then the
  // handler). No body (length 0) reads as an empty object.

  // The body by Content-Type: JSON (any JSON value), URL-encoded or multipart forms (an object of
  // the text values: one text, or a list for a repeated name). Another type is a 400, and so is
  // JSON nested more than kMaxJsonDepth deep. The value stays owned by the event (it is never
  // copied): the pointer is valid for the event's life.
  base::Result<const nlohmann::json*> BodyData();
  // The body decoded as JSON whatever its Content-Type (for routes that take only JSON); no
  // body reads as an empty object. The same limits and errors as BodyData.
  base::Result<const nlohmann::json*> JsonBody();
  // The multipart form (values and files); 400 for other types or a broken form, 413 above
  // kMultipartMemory.
  base::Result<const MultipartForm*> Multipart();
  // The files sent under `field` (none when the body is not multipart).
  std::vector<FormFile> FormFiles(std::string_view field);
  // BodyData converted to T with nlohmann's from_json; 400 when it does not fit.
  template <class T>
  base::Status BindBody(T& out) {
    auto data = BodyData();
    if (!data) return base::Fail(data.error());
    try {
      out = (*data)->template get<T>();
    } catch (const std::exception& e) {
      return base::Fail(BindError(e.what()));
    }
    return base::Ok();
  }

  // --- Replies. Each fails when a reply was already written.
  base::Status JSON(int status, const nlohmann::json& body);
  // For replies whose key order is fixed.
  base::Status JSON(int status, const nlohmann::ordered_json& body);
  // Brace lists ("e.JSON(200, {{"k", v}})") build a plain json object.
  base::Status JSON(int status, nlohmann::json::initializer_list_t body) {
    return JSON(status, nlohmann::json(body));
  }
  base::Status String(int status, std::string_view text);  // text/plain; charset=utf-8
  base::Status HTML(int status, std::string_view html);    // text/html; charset=utf-8
  base::Status Blob(int status, std::string_view content_type, std::string bytes);
  base::Status NoContent(int status = 204);
  // 301, 302, 303, 307 or 308 with Location and no body.
  base::Status Redirect(int status, std::string_view location);
  // 200 with Content-Disposition: attachment (or inline) and the file name.
  base::Status Attachment(std::string_view filename, std::string_view content_type,
                          std::string bytes, bool inline_disposition = false);
  // The error reply for `err` (see ToApiError).
  base::Status Error(const base::Error& err);
  // Serves `content` as the file `name`: Content-Type by extension unless set, Last-Modified,
  // ETag (`etag` quoted, or one made from the content), Accept-Ranges; answers 304/412 for
  // conditional requests and 206/416 for a single byte range. A zero mod_time sends none.
  base::Status ServeContent(std::string_view name, base::Time mod_time,
                            std::shared_ptr<const std::string> content, std::string_view etag = {});
  // Sends the reply head (status and the response headers set so far) and returns the stream
  // for the body. The handler may return at once; the stream outlives it.
  base::Result<std::shared_ptr<Stream>> OpenStream(int status, StreamOptions options = {});
  // The stream opened by OpenStream, or nullptr.
  const std::shared_ptr<Stream>& stream() const { return stream_; }

 private:
  static base::Error BindError(std::string_view what);
  std::any* Slot(const base::ContextKeyBase* key) {
    for (auto& [k, value] : store_)
      if (k == key) return &value;
    return nullptr;
  }
  const std::any* Slot(const base::ContextKeyBase* key) const {
    for (const auto& [k, value] : store_)
      if (k == key) return &value;
    return nullptr;
  }

  Request request_;
  Response response_;
  base::Context ctx_;
  std::shared_ptr<internal::Exchange> exchange_;
  // A request holds a few values: looked through in order, not hashed. A value stays where it
  // is while others come and go (Get's pointers stay valid, as in a hash table).
  std::forward_list<std::pair<const base::ContextKeyBase*, std::any>> store_;
  std::optional<base::Result<nlohmann::json>> body_data_;
  std::optional<base::Result<nlohmann::json>> json_body_;
  std::optional<base::Result<MultipartForm>> multipart_;
  std::shared_ptr<Stream> stream_;
};

// A strong ETag for `content` ("\"<size>-<hash>\"").
std::string MakeETag(std::string_view content);
// The Content-Type for a file name's extension; "application/octet-stream" when unknown.
std::string MimeTypeByExtension(std::string_view name);
// A Content-Disposition value with the file name quoted (and RFC 5987 encoded when not ASCII).
std::string ContentDisposition(std::string_view disposition, std::string_view filename);

}  // namespace tallowfen::framework::http
