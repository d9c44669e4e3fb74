/*
 * Runs HTTP calls synchronously on libcurl. Client::Do and Client::DoStream both go through
 * Perform, which validates the request, settles the deadline, configures a fresh easy handle and
 * runs it. Meanwhile curl calls OnOpenSocket, OnHeader and OnWrite, which share one Transfer:
 * headers gather there until the first body bytes or the end of the call deliver them, and chunks
 * then go to the caller's callback. The callbacks record in the Transfer why they stopped, and
 * Perform reads those fields in a fixed order before it falls back on curl's result code.
 */
#include "framework/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>

#include <curl/curl.h>

#include "framework/httpclient/destinations.h"

#include "framework/httpclient/curl_transfer.h"

namespace tallowfen::framework::httpclient {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The token characters of HTTP methods and header names: visible ASCII without separators.
// Excluding ':' and ';' keeps the "Name: value" and "Name;" lines built in Perform unambiguous.
bool IsTokenChar(unsigned char c) {
  if (c <= 32 || c >= 127) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Header lines go to curl as C strings: CR or LF would start another header line and NUL would cut
// the value short.
bool IsValidHeaderValue(std::string_view v) {
  for (char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// "GET" -> "Get", as error texts name the operation.
std::string OperationName(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) out += i == 0 ? method[i] : Lower(method[i]);
  return out;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

// State of one call, reached from the curl callbacks.
struct Transfer {
  const HeadersCallback* on_headers = nullptr;
  const ChunkCallback* on_chunk = nullptr;
  std::optional<size_t> max_bytes;

  Response head;
  std::vector<std::pair<std::string, std::string>> fields;
  bool delivered = false;
  size_t received = 0;
  bool stopped = false;
  bool too_large = false;
  // An exception from a callback, kept here because it must not unwind through curl's C frames;
  // Perform rethrows it.
  std::exception_ptr exception;
  // Refused destinations and the first address refused.
  std::shared_ptr<const DestinationPolicy> policy;
  std::string denied;

  // Hands the final status and headers to the caller once; false stops.
  bool Deliver() {
    if (delivered) return !stopped;
    // Set before the callback runs, so one that throws is not called a second time.
    delivered = true;
    for (auto& [name, value] : fields) head.headers.Add(std::move(name), std::move(value));
    fields.clear();
    if (on_headers && *on_headers && !(*on_headers)(head)) stopped = true;
    return !stopped;
  }
};

void HeaderLine(Transfer* t, std::string_view line);

// Perform takes a non-empty `denied` as the sign of a refusal. IPv4 and IPv6 are the two families
// Denied can refuse, so a refused address does give a text.
std::string AddressText(const sockaddr* a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, buf, sizeof(buf));
  if (a->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, buf, sizeof(buf));
  return buf;
}

// Every connection of a call passes here with its resolved address.
curl_socket_t OnOpenSocket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->policy && t->policy->Denied(&address->addr)) {
    if (t->denied.empty()) t->denied = AddressText(&address->addr);
    // To curl this is a failed connection attempt, and it may go on to the host's next address;
    // hence only the first refusal is kept.
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->delivered) return len;  // trailers
  try {
    HeaderLine(t, std::string_view(data, len));
  } catch (...) {
    t->exception = std::current_exception();
    return 0;
  }
  return len;
}

void HeaderLine(Transfer* t, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new header block (after 1xx or a followed redirect) replaces the last.
    t->fields.clear();
    t->head.status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int status = 0;
      // "HTTP/1.1 404 Not Found" gives 4, 40, 404; without digits the status stays 0 and Perform
      // asks curl for the code.
      for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
        status = status * 10 + (rest[i] - '0');
      t->head.status = status;
    }
    return;
  }
  std::string_view trimmed = Trim(line);
  if (trimmed.empty()) return;
  if ((line.front() == ' ' || line.front() == '\t') && !t->fields.empty()) {
    // Obsolete line folding: continues the previous value.
    t->fields.back().second += " ";
    t->fields.back().second += trimmed;
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  t->fields.emplace_back(std::string(Trim(line.substr(0, colon))),
                         std::string(Trim(line.substr(colon + 1))));
  return;
}

// Delivers the headers ahead of the first chunk, then counts the chunk before passing it on, so a
// chunk that crosses the limit does not reach the caller. With a limit of 10 and chunks of 6 and 5
// bytes, the first is passed on and the second, at 11, ends the call as too large. Returning less
// than `len` is what makes curl abort.
size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  try {
    if (!t->Deliver()) return 0;
    if (len == 0) return 0;
    t->received += len;
    if (t->max_bytes && t->received > *t->max_bytes) {
      t->too_large = true;
      return 0;
    }
    if (t->on_chunk && *t->on_chunk && !(*t->on_chunk)(std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
  } catch (...) {
    t->exception = std::current_exception();
    return 0;
  }
  return len;
}

// A value for CURLOPT_NOPROXY: the environment's list plus the loopback addresses, which are
// never sent through a proxy.
std::string NoProxyList() {
  std::string list;
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list = v;
      break;
    }
  }
  // curl takes "*" as a wildcard for all hosts only when it is the entire list, so nothing may be
  // appended.
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

// Wraps the errors Perform returns. The URL is redacted here, so a cause must not carry the raw
// URL.
base::Error CallError(const Request& request, const base::Error& cause) {
  return base::Wrap(fmt::format("{} \"{}\"", OperationName(request.method), RedactUrl(request.url)),
                    cause);
}

// Runs before a handle exists, so a bad request opens no connection. The message names the field
// but not its value, as header values can hold credentials.
base::Status Validate(const Request& request) {
  if (request.url.empty()) return base::Fail("http: missing URL");
  if (!IsToken(request.method)) return base::Fail("net/http: invalid method");
  for (const auto& [name, value] : request.headers.fields()) {
    if (!IsToken(name)) return base::Failf("net/http: invalid header field name \"{}\"", name);
    if (!IsValidHeaderValue(value))
      return base::Failf("net/http: invalid header field value for \"{}\"", name);
  }
  return base::Ok();
}

// Blocks until the call ends. The callback pointers and `head_out` may be null; `head_out` is left
// untouched on an error or when a callback cuts the transfer short.
base::Status Perform(const ClientOptions& options, const base::Context& parent,
                     const Request& request, std::chrono::milliseconds default_timeout,
                     const HeadersCallback* on_headers, const ChunkCallback* on_chunk,
                     Response* head_out) {
  if (auto st = Validate(request); !st) return base::Fail(CallError(request, st.error()));
  internal::EnsureCurlGlobalInit();

  // The call's deadline: the earlier of the context's and the request's; a default when neither.
  base::Context ctx = parent;
  base::CancelFunc cancel;
  std::chrono::milliseconds limit = request.timeout;
  // Zero or negative counts as unset. With default options and no deadline on either side, Do gets
  // 2 minutes and DoStream 30; a parent deadline alone adds no timeout here.
  if (limit.count() <= 0 && !parent.Deadline()) limit = default_timeout;
  if (limit.count() > 0) std::tie(ctx, cancel) = base::WithTimeout(parent, limit);
  // Releases the derived context on each return path and on a rethrown exception; `cancel` stays
  // empty when no timeout was added.
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() {
      if (f) f();
    }
  } cancel_on_exit{cancel};

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return base::Fail(CallError(request, base::Error("curl: out of memory")));
  CURL* e = easy.get();

  Transfer transfer;
  transfer.on_headers = on_headers;
  transfer.on_chunk = on_chunk;
  transfer.max_bytes = request.max_response_bytes;

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Zero would select curl's built-in connect timeout, hence at least 1 ms.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(1, options.connect_timeout.count())));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
  std::string no_proxy = NoProxyList();
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  if (!options.user_agent.empty())
    curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  // Lets curl refuse early when the announced length is over the limit; OnWrite counts the bytes
  // for replies that announce none.
  if (request.max_response_bytes)
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(*request.max_response_bytes));

  // Method and body.
  const std::string& method = request.method;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // The explicit size lets the body hold NUL bytes. curl does not copy the body, so `request`
    // must stay alive until RunEasy returns.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    // POSTFIELDS implies POST; this changes only the verb, and also serves a GET with a body.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Headers: an empty value is sent as "Name;"; curl's own Expect and form Content-Type are
  // suppressed unless the caller set them.
  std::unique_ptr<curl_slist, SlistDeleter> list;
  bool list_ok = true;
  auto append = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (!head) {
      list_ok = false;
    } else if (!list) {
      list.reset(head);
    }
  };
  for (const auto& [name, value] : request.headers.fields()) {
    // In curl's syntax "Name:" removes a header, so an empty value needs the semicolon form.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!request.headers.Has("Expect")) append("Expect:");
  if (!request.headers.Has("Content-Type")) append("Content-Type:");
  if (!list_ok) return base::Fail(CallError(request, base::Error("curl: out of memory")));
  // curl does not copy the list, so it has to outlive RunEasy.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  if (!options.any_destination) {
    // Fetched once, so a later SetDeniedDestinations does not affect this call.
    transfer.policy = DeniedDestinations();
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &transfer);
  }

  internal::CurlOutcome out = internal::RunEasy(ctx, e);
  // A refusal is tested first and fails the call even if a further address of the host was
  // reached.
  if (!transfer.denied.empty()) {
    return base::Fail(CallError(
        request, base::Error::WithPayload(
                     fmt::format("dial tcp {}: {}", transfer.denied, ErrDestinationDenied().Text()),
                     TransportError{TransportError::Kind::kOther}, ErrDestinationDenied(),
                     base::ErrorKind::kUnavailable)));
  }
  // A callback that cuts the transfer short shows up in curl's result as a mere write error, so
  // the causes recorded in `transfer` have to be handled before out.code.
  if (transfer.exception) std::rethrow_exception(transfer.exception);
  if (transfer.stopped) return base::Ok();
  if (transfer.too_large || out.code == CURLE_FILESIZE_EXCEEDED) {
    size_t cap = request.max_response_bytes.value_or(0);
    return base::Fail(CallError(
        request,
        base::Error(fmt::format("response body exceeds {} bytes", cap), ErrResponseTooLarge())));
  }
  if (out.context_error) return base::Fail(CallError(request, *out.context_error));
  if (out.code != CURLE_OK) return base::Fail(CallError(request, internal::TransportFailure(out)));

  if (transfer.head.status == 0) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    transfer.head.status = static_cast<int>(code);
  }
  // Replies without a body, such as those to HEAD, never reached OnWrite, so their headers are
  // delivered here. At this point a false from the callback changes nothing, and an exception goes
  // straight to the caller.
  transfer.Deliver();
  if (transfer.exception) std::rethrow_exception(transfer.exception);
  if (head_out) *head_out = std::move(transfer.head);
  return base::Ok();
}

const Client& DefaultClient() {
  // Built on first use and not destroyed, so calls during static destruction still find it.
  static const Client* client = new Client();
  return *client;
}

}  // namespace

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> fields)
    : fields_(fields) {}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Remove comes first, as the next line moves from `name`. The field ends up last, whatever its
  // earlier position.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

// True for an empty value too, so a caller's empty Expect still keeps Perform from adding its own
// line.
bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

const base::Error& ErrDestinationDenied() {
  static const base::Error e("destination address not allowed");
  return e;
}

const base::Error& ErrResponseTooLarge() {
  static const base::Error e("response body too large");
  return e;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  internal::EnsureCurlGlobalInit();
}

base::Result<Response> Client::Do(const base::Context& ctx, const Request& request) const {
  std::string body;
  // Never returns false, so a successful Do holds the whole body; on failure the partial body is
  // dropped.
  ChunkCallback collect = [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  Response response;
  if (auto st =
          Perform(options_, ctx, request, options_.default_timeout, nullptr, &collect, &response);
      !st)
    return base::Fail(st.error());
  response.body = std::move(body);
  return response;
}

base::Status Client::DoStream(const base::Context& ctx, const Request& request,
                              const HeadersCallback& on_response_headers,
                              const ChunkCallback& on_chunk) const {
  // With a null `head_out` the status reaches the caller only through `on_response_headers`.
  return Perform(options_, ctx, request, options_.default_stream_timeout, &on_response_headers,
                 &on_chunk, nullptr);
}

base::Result<Response> Do(const base::Context& ctx, const Request& request) {
  return DefaultClient().Do(ctx, request);
}

base::Status DoStream(const base::Context& ctx, const Request& request,
                      const HeadersCallback& on_response_headers, const ChunkCallback& on_chunk) {
  return DefaultClient().DoStream(ctx, request, on_response_headers, on_chunk);
}

std::string RedactUrl(std::string_view url) {
  // Cut first, so that a '/', '@' or "://" in the query cannot be taken for part of the authority.
  size_t end = url.find_first_of("?#");
  if (end != std::string_view::npos) url = url.substr(0, end);
  size_t scheme = url.find("://");
  size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t path = url.find('/', authority);
  std::string_view host_part = url.substr(
      authority, path == std::string_view::npos ? std::string_view::npos : path - authority);
  size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out += host_part.substr(at + 1);
  if (path != std::string_view::npos) out += url.substr(path);
  return out;
}

}  // namespace tallowfen::framework::httpclient
