// Outgoing HTTP over libcurl: one easy handle per call, a deadline on every call, cancellation
// with the caller's context, and canonical texts for transport failures.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tallowfen::framework::httpclient {

// Header fields in the order given; names compare case-insensitively (ASCII).
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields);

  // Appends a field (a name may occur several times).
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one field.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);

  // The first value of `name`.
  std::optional<std::string> Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Limit of the whole call; zero: the context's deadline or else the client's default. The
  // earlier of the context's deadline and this one applies.
  std::chrono::milliseconds timeout{0};
  // A body larger than this fails the call (ErrResponseTooLarge).
  std::optional<size_t> max_response_bytes;
  bool follow_redirects = false;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

// Classes of transport failures; attached as a payload to the error (base::As<TransportError>).
struct TransportError {
  enum class Kind {
    kConnectionRefused,   // "connection refused"
    kTimeout,             // "i/o timeout"
    kNoSuchHost,          // "no such host"
    kConnectionReset,     // "connection reset by peer"
    kBrokenPipe,          // "broken pipe"
    kNetworkUnreachable,  // "network is unreachable"
    kHostUnreachable,     // "no route to host"
    kEof,                 // the peer closed the connection early: "EOF", "unexpected EOF"
    kTls,                 // handshake or certificate failure: "tls: ..."
    kOther,
  };
  Kind kind = Kind::kOther;
};

// The response body exceeded Request::max_response_bytes.
const base::Error& ErrResponseTooLarge();  // "response body too large"

struct ClientOptions {
  // Deadline of a call when neither the context nor the request has one.
  std::chrono::milliseconds default_timeout{std::chrono::minutes(2)};
  // The same for streamed calls (long generations).
  std::chrono::milliseconds default_stream_timeout{std::chrono::minutes(30)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Extra trusted certificates (PEM) in place of the system's bundle; empty: the system's.
  std::string ca_file;
  std::string user_agent = "tallowfen";
  // Connections to the addresses of DeniedDestinations() are refused unless this is set (for
  // calls to a fixed, trusted endpoint of the server's own that lives on such an address).
  bool any_destination = false;
};

// The error a refused destination gives, wrapped in the call's text; a TransportError of kind
// kOther.
const base::Error& ErrDestinationDenied();  // "destination address not allowed"

// Called once with the status and headers (empty body) before the first chunk; false stops.
using HeadersCallback = std::function<bool(const Response& head)>;
// Called with each piece of the body as it arrives; false stops the transfer.
using ChunkCallback = std::function<bool(std::string_view chunk)>;

// Stateless apart from its options; safe for concurrent use.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Any HTTP status is a response; only transport failures, the deadline, cancellation and the
  // size limit are errors. Error texts read like
  //   Post "https://host/path": dial tcp host:443: connection refused
  // with the URL stripped of user info and query; header values and bodies never appear.
  base::Result<Response> Do(const base::Context& ctx, const Request& request) const;

  // Streams the body through `on_chunk`. A callback that returns false ends the call
  // successfully. An exception thrown by a callback ends the transfer and is rethrown.
  base::Status DoStream(const base::Context& ctx, const Request& request,
                        const HeadersCallback& on_response_headers,
                        const ChunkCallback& on_chunk) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

// The same through a process-wide client with default options.
base::Result<Response> Do(const base::Context& ctx, const Request& request);
base::Status DoStream(const base::Context& ctx, const Request& request,
                      const HeadersCallback& on_response_headers, const ChunkCallback& on_chunk);

// The URL without user info, query and fragment, for logs and error texts.
std::string RedactUrl(std::string_view url);

}  // namespace tallowfen::framework::httpclient
