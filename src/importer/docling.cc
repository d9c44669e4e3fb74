/*
 * Drives an asynchronous document service over HTTP: it uploads a file as a multipart form, asks
 * for the task's status, fetches the result and turns it into markdown or chunks. A request
 * builder and a response parser for each kind of job plug into a shared task service, which takes
 * a client from a provider and calls it. The client adds headers, sends through a common retry
 * loop, checks the status code, and checks JSON types before it reads fields. The provider holds
 * either one client made on first use or a pool with fallback addresses. The task id from a
 * submission is what the status and result calls need.
 */
#include "importer/docling.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"

namespace tallowfen::importer {

namespace hc = framework::httpclient;
using Json = nlohmann::json;

namespace {

constexpr auto kMaxRetryDelay = std::chrono::seconds(120);
constexpr auto kDefaultRetryDelay = std::chrono::seconds(2);
constexpr int kDefaultMaxRetries = 3;
constexpr auto kHealthCheckTimeout = std::chrono::seconds(5);

errors::AppError App(std::string code, std::string message,
                     std::optional<base::Error> cause = std::nullopt) {
  return errors::NewAppError(std::move(code), std::move(message), std::move(cause));
}

// Zero means the default of 3, not "no retries", so DoWithRetry always has at least two attempts
// at its disposal.
int EffectiveRetries(int max_retries) {
  return max_retries <= 0 ? kDefaultMaxRetries : max_retries;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// "x-api-key" -> "X-Api-Key": each letter after the start or a "-" upper-cased, others
// lower-cased. Names with a blank or another byte that cannot be in a field name stay as given.
std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    // The cast matters: passing a negative char to isalnum is undefined behaviour, and bytes above
    // 0x7F are negative where char is signed.
    bool token = std::isalnum(static_cast<unsigned char>(c)) ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// A task id from the service becomes one path segment: refused when it could leave the segment
// or climb the path, percent-encoded otherwise.
base::Result<std::string> TaskIDSegment(std::string_view id) {
  if (id.empty()) return base::Fail("task id is empty");
  // Dots are left as they are by the encoding below, so "." and ".." have to be refused here.
  if (id == "." || id == ".." || id.find_first_of("/?#") != std::string_view::npos) {
    return base::Failf("task id {} is not a valid path segment", base::Quote(id));
  }
  std::string out;
  for (unsigned char c : id) {
    // Letters, digits and these four marks need no encoding in a URL. Everything else is encoded,
    // "%" included: "a b" becomes "a%20b", and a literal "%2F" becomes "%252F", so it is not read
    // as a slash.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Checks the types of the listed keys of a JSON object: each must be absent, null or of the
// kind given.
enum class Kind { kString, kNumber, kInteger, kObject, kArray, kAny };

// Null counts as absent, so a reply may spell out an unset field. kInteger refuses 3.0, which JSON
// parsing stores as a floating-point number.
base::Status CheckField(const Json& object, std::string_view key, Kind kind) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null() || kind == Kind::kAny) return base::Ok();
  bool ok = false;
  switch (kind) {
    case Kind::kString:
      ok = it->is_string();
      break;
    case Kind::kNumber:
      ok = it->is_number();
      break;
    case Kind::kInteger:
      ok = it->is_number_integer();
      break;
    case Kind::kObject:
      ok = it->is_object();
      break;
    case Kind::kArray:
      ok = it->is_array();
      break;
    // Already handled by the early return above; the case keeps the switch complete.
    case Kind::kAny:
      ok = true;
      break;
  }
  if (ok) return base::Ok();
  return base::Failf("json: field {} has the wrong type ({})", key, it->type_name());
}

// Absent, null and wrongly typed values all come back as an empty string. Callers that must tell a
// wrong type apart run CheckField first.
std::string StringOf(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Result<Json> DecodeObject(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed) return base::Fail(parsed.error());
  // Calling find on a non-object gives end(), so without this test a reply such as [] would pass
  // for an object whose fields are all absent.
  if (!parsed->is_object()) {
    return base::Failf("json: cannot decode {} into an object", parsed->type_name());
  }
  return std::move(*parsed);
}

// Absent or null gives an empty list, while a single element that is not text fails the whole list
// rather than being dropped.
base::Result<std::vector<std::string>> Strings(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return out;
  if (!it->is_array()) return base::Failf("json: field {} is not an array", key);
  for (const Json& v : *it) {
    if (!v.is_string()) return base::Failf("json: field {} holds a non-text value", key);
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Scales to nanoseconds and truncates: 1.5 becomes 1500000000.
base::Duration SecondsToDuration(double seconds) {
  return base::Duration(static_cast<int64_t>(seconds * 1e9));
}

// A multipart/form-data body with a random boundary.
class FormWriter {
 public:
  FormWriter() {
    // Each thread has its own generator, seeded once, so writers on different threads share no
    // state and need no lock.
    static thread_local std::mt19937_64 rng(std::random_device{}());
    // Two 64-bit draws, zero-padded to 16 hex digits each, make a boundary of 32 characters.
    boundary_ = fmt::format("{:016x}{:016x}", rng(), rng());
  }

  // The boundary must not occur in any part; a new one is drawn until it does not.
  void AvoidIn(std::string_view bytes) {
    while (bytes.find(boundary_) != std::string_view::npos) {
      static thread_local std::mt19937_64 rng(std::random_device{}());
      boundary_ = fmt::format("{:016x}{:016x}", rng(), rng());
    }
  }

  void AddFile(std::string_view name, std::string_view filename, std::string_view bytes) {
    // Name and content are copied, so the caller's buffers need not outlive this call.
    parts_.push_back(Part{std::string(name), std::string(filename), true, std::string(bytes)});
  }
  void AddField(std::string_view name, std::string_view value) {
    parts_.push_back(Part{std::string(name), {}, false, std::string(value)});
  }

  // Settled only after Finish, which may replace the boundary.
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

  std::string Finish() {
    for (const Part& p : parts_) AvoidIn(p.content);
    std::string body;
    for (const Part& p : parts_) {
      // A delimiter line is "--" plus the boundary. The headers that follow end with an empty
      // line, which is why both formats below close with two line breaks.
      body += "--" + boundary_ + "\r\n";
      if (p.file) {
        body += fmt::format(
            "Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n",
            Escape(p.name), Escape(p.filename));
      } else {
        body += fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n\r\n", Escape(p.name));
      }
      body += p.content;
      // This line break belongs to the next delimiter, not to the content, so the receiver gets
      // the bytes unchanged.
      body += "\r\n";
    }
    // The trailing "--" marks the end of the form. With no parts added, this line is the entire
    // body.
    body += "--" + boundary_ + "--\r\n";
    return body;
  }

  // A quoted-string value: '"' and '\' escaped, line breaks dropped.
  static std::string Escape(std::string_view s) {
    std::string out;
    for (char c : s) {
      // A line break kept inside a file name would end the header line and let the rest of the
      // name be read as another header.
      if (c == '\r' || c == '\n') continue;
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }

 private:
  struct Part {
    std::string name;
    std::string filename;
    // Decides which headers Finish writes. An empty filename could not serve as the sign, since a
    // file may be added without a name.
    bool file = false;
    std::string content;
  };
  std::string boundary_;
  std::vector<Part> parts_;
};

// Leaves the URL unset; SubmitTask fills it in on its own copy.
hc::Request FormRequest(FormWriter& form) {
  hc::Request req;
  req.method = "POST";
  // Must come before ContentType is read: Finish can draw a new boundary, and the header has to
  // name the one used in the body.
  req.body = form.Finish();
  req.headers.Set("Content-Type", form.ContentType());
  return req;
}

std::string_view Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// ---- Settings and rules

std::string NormalizeBaseURL(std::string_view url) {
  if (url.empty()) return std::string(contract::kDefaultBaseURL);
  // Removes one trailing slash at most. The client joins this base to its paths by plain
  // concatenation, so the separator must come from the path.
  if (url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The refusals are tested first, so a text such as "timeout: connection refused" is not retried
// even though it also contains a retryable phrase.
bool IsRetryableError(std::string_view text) {
  for (std::string_view never :
       {"connection refused", "no route to host", "network is unreachable"}) {
    if (Contains(text, never)) return false;
  }
  for (std::string_view retry : {"timeout", "i/o timeout", "temporary failure", "broken pipe",
                                 "no such host", "connection reset"}) {
    if (Contains(text, retry)) return true;
  }
  return false;
}

bool IsConnectionError(std::string_view text) {
  // Lowered first so that the capitalisation of a message does not matter.
  std::string lower = base::AsciiLower(text);
  return Contains(lower, "connection refused") || Contains(lower, "no route to host") ||
         Contains(lower, "network is unreachable");
}

bool IsRetryableError(const base::Error& err) {
  const hc::TransportError* t = base::As<hc::TransportError>(err);
  // A specific transport kind decides on its own. The wording of the message is consulted only
  // when there is no transport error or its kind is kOther.
  if (!t || t->kind == hc::TransportError::Kind::kOther) return IsRetryableError(err.Text());
  using Kind = hc::TransportError::Kind;
  return t->kind == Kind::kTimeout || t->kind == Kind::kConnectionReset ||
         t->kind == Kind::kBrokenPipe || t->kind == Kind::kNoSuchHost;
}

bool IsConnectionError(const base::Error& err) {
  const hc::TransportError* t = base::As<hc::TransportError>(err);
  if (!t || t->kind == hc::TransportError::Kind::kOther) return IsConnectionError(err.Text());
  using Kind = hc::TransportError::Kind;
  // None of these kinds is in the retry list of IsRetryableError, so DoWithRetry gives up on them
  // at once and reports "connection_failed".
  return t->kind == Kind::kConnectionRefused || t->kind == Kind::kNetworkUnreachable ||
         t->kind == Kind::kHostUnreachable;
}

// Doubles the base k times, up to two minutes. With a base of 2 seconds, k = 0 gives 2, k = 1
// gives 4 and k = 5 gives 64, while k = 6 would be 128 and is cut to 120.
base::Duration RetryDelay(base::Duration base, int k) {
  if (base <= base::Duration::zero()) base = kDefaultRetryDelay;
  // Computed in floating point because an integer count could overflow for a large k before the
  // cap is applied.
  double ns = static_cast<double>(base.count()) * std::pow(2.0, k);
  double cap = static_cast<double>(base::Duration(kMaxRetryDelay).count());
  // The negated form sends infinity, and NaN as well, to the cap, so the conversion below only
  // sees values that fit.
  if (!(ns < cap)) return kMaxRetryDelay;
  return base::Duration(static_cast<int64_t>(ns));
}

// ---- Errors

errors::AppError ErrTaskSubmissionFailed(std::string_view task_type, base::Error cause) {
  return App("task_submission_failed", fmt::format("failed to submit {} task", task_type),
             std::move(cause));
}

errors::AppError ErrTaskStatusCheckFailed(std::string_view task_id, base::Error cause) {
  return App("task_status_check_failed", fmt::format("failed to check status for task {}", task_id),
             std::move(cause));
}

errors::AppError ErrTaskResultRetrievalFailed(std::string_view task_id, base::Error cause) {
  return App("task_result_retrieval_failed",
             fmt::format("failed to retrieve result for task {}", task_id), std::move(cause));
}

// Attaches no cause; ValidateResponse has already put the operation, redacted URL, status and body
// into the text.
errors::AppError ErrHTTPError(int status, std::string_view text) {
  return App("http_error", fmt::format("HTTP error {}: {}", status, text));
}

// ---- DoclingClient

DoclingClient::DoclingClient(std::string_view base_url, std::shared_ptr<const hc::Client> http,
                             Config config, ClientOptions options)
    : base_url_(NormalizeBaseURL(base_url)),
      http_(std::move(http)),
      config_(std::move(config)),
      options_(std::move(options)) {
  // A null client is replaced here, so DoWithRetry can use http_ without a check.
  if (!http_) http_ = std::make_shared<hc::Client>();
  // The sleeper must report false when the wait was cut short; DoWithRetry takes that as
  // cancellation and stops.
  if (!options_.sleeper) {
    options_.sleeper = [](const base::Context& ctx, base::Duration d) { return ctx.SleepFor(d); };
  }
}

void DoclingClient::AddHeaders(hc::Request& request) const {
  for (const auto& [name, value] : config_.headers) {
    request.headers.Set(CanonicalHeaderKey(name), value);
  }
  // An entry for this header in the configured headers takes precedence over api_key, and an empty
  // key adds no header.
  if (!config_.api_key.empty() && !config_.headers.contains(std::string(contract::kAPIKeyHeader))) {
    request.headers.Set(std::string(contract::kAPIKeyHeader), config_.api_key);
  }
}

// Sends the request up to retries + 1 times. With default settings that is 4 attempts with waits
// of 2, 4 and 8 seconds between them. A reply counts as success here whatever its status, and
// callers judge it with ValidateResponse; an error means that no reply was obtained or that the
// context ended.
base::Result<hc::Response> DoclingClient::DoWithRetry(const base::Context& ctx,
                                                      const hc::Request& request) const {
  const int retries = EffectiveRetries(config_.max_retries);
  const int attempts = retries + 1;
  // Log entries get the redacted form, while the request itself keeps the full URL.
  const std::string url = hc::RedactUrl(request.url);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const bool last = attempt == attempts - 1;
    base::Result<hc::Response> response = http_->Do(ctx, request);
    if (!response) {
      // Asked before the error is classified: once the context has ended, a failed request must be
      // reported as that, not retried or labelled a connection problem.
      if (auto done = ctx.Err()) return base::Fail(*done);
      const base::Error& err = response.error();
      // On the last attempt even a retryable error falls through to the reports below, without
      // another wait.
      if (!last && IsRetryableError(err)) {
        base::Duration delay = RetryDelay(config_.retry_delay, attempt);
        options_.logger.Warn()
            .Err(err)
            .Str("url", url)
            .Int("attempt", attempt + 1)
            .Int("max_retries", retries)
            .Dur("retry_delay", delay)
            .Msg("Network error during request, retrying");
        if (!options_.sleeper(ctx, delay)) {
          // The sleeper may stop without the context holding an error, so a plain cancellation
          // stands in for it.
          return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
        }
        continue;
      }
      // Gets a code of its own, so a caller can tell an unreachable service from a request that
      // failed in another way.
      if (IsConnectionError(err)) {
        return base::Fail(App("connection_failed", "connection failed", err));
      }
      return base::Fail(ErrTaskSubmissionFailed(
          "",
          base::Error(fmt::format("request failed after {} attempts: {}", attempt + 1, err.Text()),
                      err)));
    }
    // The final reply is returned even if it is a 503, so the caller reports the real status and
    // body instead of a generic retry failure.
    if (last) return response;
    const int status = response->status;
    // Only these statuses are worth repeating. Others, such as 400 or 404, go back to the caller
    // after the first attempt.
    if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504) {
      base::Duration delay = RetryDelay(config_.retry_delay, attempt);
      options_.logger.Warn()
          .Int("status_code", status)
          .Str("url", url)
          .Int("attempt", attempt + 1)
          .Int("max_retries", retries)
          .Dur("retry_delay", delay)
          .Msg("HTTP error during request, retrying");
      if (!options_.sleeper(ctx, delay)) {
        return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
      }
      continue;
    }
    return response;
  }
  return base::Fail("unreachable");  // every attempt returns above
}

namespace {

// Statuses 200, 201 and 202 pass; any other is an "http_error" with the reply's body.
base::Status ValidateResponse(const log::Logger& logger, const hc::Response& response,
                              std::string_view operation, std::string_view url) {
  if (response.status == 200 || response.status == 201 || response.status == 202) {
    return base::Ok();
  }
  std::string redacted = hc::RedactUrl(url);
  std::string text = fmt::format("{} failed for URL {} with status {}: {}", operation, redacted,
                                 response.status, response.body);
  logger.Error()
      .Str("url", redacted)
      .Int("status_code", response.status)
      .Str("response_body", response.body)
      .Str("operation", operation)
      .Msg("HTTP request failed");
  return base::Fail(ErrHTTPError(response.status, text));
}

}  // namespace

base::Result<std::string> DoclingClient::SubmitTask(const base::Context& ctx,
                                                    std::string_view endpoint,
                                                    const hc::Request& request) {
  // Works on a copy because the caller may hand the same request to a second client, which has to
  // add its own base URL and headers.
  hc::Request req = request;
  req.url = base_url_ + std::string(endpoint);
  AddHeaders(req);
  auto response = DoWithRetry(ctx, req);
  if (!response) return base::Fail(response.error());
  if (auto st = ValidateResponse(options_.logger, *response, "task submission", req.url); !st) {
    return base::Fail(st.error());
  }
  auto decoded = DecodeObject(response->body);
  // The checks are chained: each one runs only if the previous passed. So the first error is the
  // one kept, and *decoded is not touched when decoding failed.
  base::Status types = decoded ? CheckField(*decoded, contract::kTaskIDKey, Kind::kString)
                               : base::Status(base::Fail(decoded.error()));
  if (types) types = CheckField(*decoded, contract::kStatusKey, Kind::kString);
  if (types) types = CheckField(*decoded, contract::kTaskStatusKey, Kind::kString);
  if (!types) {
    options_.logger.Error()
        .Str("response_body", response->body)
        .Err(types.error())
        .Msg("Failed to decode task submission response");
    return base::Fail(ErrTaskSubmissionFailed(
        "", base::Wrap("failed to decode task submission response", types.error())));
  }
  std::string task_id = StringOf(*decoded, contract::kTaskIDKey);
  // An absent or null task_id passes the type check and ends up here as an empty string.
  if (task_id.empty()) {
    return base::Fail(
        ErrTaskSubmissionFailed("", base::Error("task submission did not return task_id")));
  }
  // Run only as a test, so that an unusable id fails at submission and not at the first status
  // call. The raw id is returned, because GetTaskStatus and GetTaskResult encode it themselves and
  // a second encoding would change it.
  if (auto segment = TaskIDSegment(task_id); !segment) {
    return base::Fail(ErrTaskSubmissionFailed(
        "", base::Wrap("task submission returned an unusable task_id", segment.error())));
  }
  options_.logger.Debug()
      .Str("task_id", task_id)
      .Str("status", StringOf(*decoded, contract::kStatusKey))
      .Msg("Docling task submitted successfully");
  return task_id;
}

base::Result<TaskStatusResponse> DoclingClient::GetTaskStatus(const base::Context& ctx,
                                                              std::string_view task_id) {
  // The id comes from the caller, so it is checked again, before any request is sent.
  auto segment = TaskIDSegment(task_id);
  if (!segment) return base::Fail(ErrTaskStatusCheckFailed(task_id, segment.error()));
  hc::Request req;
  req.method = "GET";
  req.url = base_url_ + std::string(contract::kStatusPathPrefix) + *segment;
  options_.logger.Debug()
      .Str("task_id", task_id)
      .Str("url", hc::RedactUrl(req.url))
      .Msg("Checking Docling task status");
  AddHeaders(req);
  auto response = DoWithRetry(ctx, req);
  if (!response) return base::Fail(ErrTaskStatusCheckFailed(task_id, response.error()));
  if (auto st = ValidateResponse(options_.logger, *response, "status check", req.url); !st) {
    // Passed on unwrapped, so the "http_error" code stays visible, whereas a transport failure
    // just above is wrapped as a failed status check.
    return base::Fail(st.error());
  }
  auto decoded = DecodeObject(response->body);
  base::Status types = decoded ? base::Status(base::Ok()) : base::Fail(decoded.error());
  for (std::string_view key : {contract::kTaskIDKey, contract::kTaskTypeKey,
                               contract::kTaskStatusKey, contract::kErrorKey}) {
    // Stops checking after the first failure, which also keeps *decoded from being used when the
    // body was not an object.
    if (types) types = CheckField(*decoded, key, Kind::kString);
  }
  if (!types) {
    options_.logger.Error()
        .Str("response_body", response->body)
        .Err(types.error())
        .Msg("Failed to decode task status response");
    return base::Fail(ErrTaskStatusCheckFailed(
        "", base::Wrap("failed to decode status response", types.error())));
  }
  TaskStatusResponse out;
  out.task_id = StringOf(*decoded, contract::kTaskIDKey);
  out.task_type = StringOf(*decoded, contract::kTaskTypeKey);
  out.task_status = StringOf(*decoded, contract::kTaskStatusKey);
  // Set only when the service sent a string, so an absent or null error stays distinct from an
  // empty one.
  if (auto it = decoded->find(contract::kErrorKey); it != decoded->end() && it->is_string()) {
    out.error = it->get<std::string>();
  }
  return out;
}

// Returns the reply undecoded. What the body means depends on the kind of job, so that is left to
// the response parser.
base::Result<hc::Response> DoclingClient::GetTaskResult(const base::Context& ctx,
                                                        std::string_view task_id) {
  auto segment = TaskIDSegment(task_id);
  if (!segment) return base::Fail(ErrTaskResultRetrievalFailed(task_id, segment.error()));
  hc::Request req;
  req.method = "GET";
  req.url = base_url_ + std::string(contract::kResultPathPrefix) + *segment;
  options_.logger.Debug()
      .Str("task_id", task_id)
      .Str("url", hc::RedactUrl(req.url))
      .Msg("Retrieving Docling task result");
  AddHeaders(req);
  auto response = DoWithRetry(ctx, req);
  if (!response) return base::Fail(ErrTaskResultRetrievalFailed(task_id, response.error()));
  if (auto st = ValidateResponse(options_.logger, *response, "result retrieval", req.url); !st) {
    return base::Fail(st.error());
  }
  return response;
}

// ---- Providers

SimpleAPIProvider::SimpleAPIProvider(fallback::ServiceFactory<DoclingAPI> factory)
    : factory_(std::move(factory)) {}

// The lock is held while the factory runs, so concurrent first callers end up sharing one client.
// A failed factory call is not remembered: the next call tries again.
base::Result<std::shared_ptr<DoclingAPI>> SimpleAPIProvider::GetService() {
  std::lock_guard<std::mutex> g(mu_);
  if (api_) return api_;
  auto made = factory_();
  if (!made) return base::Fail(made.error());
  api_ = *made;
  return api_;
}

// Hands back the same client as GetService, by which TaskServiceCore::Submit sees that there is no
// alternative and does not send the task again.
base::Result<std::shared_ptr<DoclingAPI>> SimpleAPIProvider::OnErrorService(const base::Error&) {
  return GetService();
}

base::Status SimpleAPIProvider::Close() { return base::Ok(); }

std::shared_ptr<APIProvider> NewAPIProvider(const Config& config,
                                            std::shared_ptr<const hc::Client> http,
                                            ClientOptions options) {
  // The returned factory holds its own copies of the URL, config and options and a share of the
  // HTTP client, so it may be called after this function has returned. The outer lambda captures
  // by reference and must stay local.
  auto factory_for = [&](std::string url) -> fallback::ServiceFactory<DoclingAPI> {
    return [url = std::move(url), http, config,
            options]() -> base::Result<std::shared_ptr<DoclingAPI>> {
      return std::shared_ptr<DoclingAPI>(
          std::make_shared<DoclingClient>(url, http, config, options));
    };
  };
  std::string primary = NormalizeBaseURL(config.url);
  // Without fallback addresses there is nothing to switch to, so no pool and no health checker are
  // set up.
  if (config.fallback_urls.empty()) {
    return std::make_shared<SimpleAPIProvider>(factory_for(primary));
  }
  std::vector<fallback::ServiceFactory<DoclingAPI>> factories;
  std::vector<std::string> fallbacks;
  for (const std::string& url : config.fallback_urls) {
    fallbacks.push_back(NormalizeBaseURL(url));
    // Both lists grow together, so the factory at a given index builds the client for the URL at
    // that index, in configured order.
    factories.push_back(factory_for(fallbacks.back()));
  }
  std::unique_ptr<APIProvider> pool =
      fallback::NewFallbackProvider<DoclingAPI>(factory_for(primary), std::move(factories))
          .WithURLs(primary, fallbacks)
          .WithHealthChecker(fallback::NewTCPHealthChecker(kHealthCheckTimeout))
          .WithStrategy(fallback::NewNonRetryableErrorStrategy(1))
          .WithCheckInterval(std::chrono::seconds(config.health_check_interval))
          .WithLogger(options.logger)
          .Build();
  // Ownership moves into a shared pointer, so callers handle the pool and the single provider
  // alike.
  return std::shared_ptr<APIProvider>(std::move(pool));
}

// ---- Task services

namespace internal {

// Takes the builder's result as it is, so a request that could not be built is reported as a
// failed submission before a provider is asked for a client.
base::Result<std::string> TaskServiceCore::Submit(const base::Context& ctx,
                                                  const base::Result<hc::Request>& built) {
  if (!built) return base::Fail(ErrTaskSubmissionFailed("", built.error()));
  auto api = provider_->GetService();
  if (!api) return base::Fail(ErrTaskSubmissionFailed("", api.error()));
  auto id = (*api)->SubmitTask(ctx, submit_endpoint_, *built);
  if (id) return id;
  // The provider sees the error and decides which service should come next.
  auto alternative = provider_->OnErrorService(id.error());
  if (!alternative) return base::Fail(ErrTaskSubmissionFailed("", alternative.error()));
  // The pointers are compared because a provider may offer the client that has just failed. A
  // different one gets a single try, and its outcome is final, so a submission reaches at most two
  // clients.
  if (*alternative && alternative->get() != api->get()) {
    return (*alternative)->SubmitTask(ctx, submit_endpoint_, *built);
  }
  return id;
}

// Unlike Submit, a failure here is returned without asking the provider for an alternative; the
// same holds for Fetch.
base::Result<TaskStatusResponse> TaskServiceCore::Status(const base::Context& ctx,
                                                         std::string_view task_id) {
  auto api = provider_->GetService();
  if (!api) return base::Fail(api.error());
  return (*api)->GetTaskStatus(ctx, task_id);
}

base::Result<hc::Response> TaskServiceCore::Fetch(const base::Context& ctx,
                                                  std::string_view task_id) {
  auto api = provider_->GetService();
  if (!api) return base::Fail(api.error());
  return (*api)->GetTaskResult(ctx, task_id);
}

}  // namespace internal

// ---- Builders

RequestBuilderFunc<ConversionRequest> NewDoclingConversionRequestBuilder() {
  return [](const base::Context&, const ConversionRequest& r) -> base::Result<hc::Request> {
    static constexpr std::string_view kOCRTypes[] = {"application/pdf", "image/jpeg", "image/png",
                                                     "image/gif", "image/webp"};
    // OCR is requested for PDFs and the listed image types only. The comparison is exact, so
    // "application/pdf" turns it on, while "text/html" or a type with parameters appended sends
    // "false".
    bool ocr =
        std::find(std::begin(kOCRTypes), std::end(kOCRTypes), r.mime_type) != std::end(kOCRTypes);
    FormWriter form;
    // An upload without a name is sent as "file", so the filename in the form is not empty.
    form.AddFile(contract::kFilesPart, r.file_name.empty() ? "file" : r.file_name, r.file_data);
    form.AddField(contract::kToFormatsPart, "md");
    form.AddField(contract::kDoOCRPart, Bool(ocr));
    return FormRequest(form);
  };
}

RequestBuilderFunc<ChunkingRequest> NewDoclingChunkingRequestBuilder() {
  return [](const base::Context&, const ChunkingRequest& r) -> base::Result<hc::Request> {
    FormWriter form;
    form.AddFile(contract::kFilesPart, r.filename, r.content);
    form.AddField(contract::kChunkingMaxTokensPart, std::to_string(r.max_tokens));
    form.AddField(contract::kChunkingTokenizerPart, r.tokenizer);
    form.AddField(contract::kChunkingMergePeersPart, Bool(r.merge_peers));
    form.AddField(contract::kChunkingIncludeRawTextPart, Bool(r.include_raw_text));
    form.AddField(contract::kChunkingUseMarkdownTablesPart, Bool(r.use_markdown_tables));
    form.AddField(contract::kIncludeConvertedDocPart, Bool(r.include_converted_doc));
    // The values from here on are the same for every request, while those above come from the
    // caller. In contrast to conversion, OCR is off whatever the content is.
    form.AddField(contract::kTargetTypePart, "inbody");
    form.AddField(contract::kConvertToFormatsPart, "md");
    form.AddField(contract::kConvertDoOCRPart, "false");
    form.AddField(contract::kConvertForceOCRPart, "false");
    form.AddField(contract::kConvertIncludeImagesPart, "true");
    return FormRequest(form);
  };
}

// ---- Results

nlohmann::ordered_json ChunkToJson(const Chunk& c) {
  // The ordered type writes keys in the order they are assigned here. Text, index and token count
  // appear even when empty or zero, while the optional fields are left out when empty.
  nlohmann::ordered_json j;
  j["filename"] = c.filename;
  j["chunk_index"] = c.chunk_index;
  j["text"] = c.text;
  if (!c.raw_text.empty()) j["raw_text"] = c.raw_text;
  j["num_tokens"] = c.num_tokens;
  if (!c.headings.empty()) j["headings"] = c.headings;
  if (!c.captions.empty()) j["captions"] = c.captions;
  if (!c.doc_items.empty()) j["doc_items"] = c.doc_items;
  if (!c.page_numbers.empty()) j["page_numbers"] = c.page_numbers;
  if (c.metadata.is_object() && !c.metadata.empty()) {
    // Going through text turns the plain JSON value into the ordered type.
    j["metadata"] = nlohmann::ordered_json::parse(c.metadata.dump());
  }
  return j;
}

nlohmann::ordered_json ChunkingResultToJson(const ChunkingResult& r) {
  nlohmann::ordered_json j;
  // Created up front so that a result without chunks shows an empty array, not a missing or null
  // key.
  j["chunks"] = nlohmann::ordered_json::array();
  for (const Chunk& c : r.chunks) j["chunks"].push_back(ChunkToJson(c));
  if (!r.documents.empty()) {
    j["documents"] = nlohmann::ordered_json::array();
    for (const Json& d : r.documents) {
      j["documents"].push_back(nlohmann::ordered_json::parse(d.dump()));
    }
  }
  // Written as the raw tick count, not as seconds. ChunkingResultFromJson must therefore be called
  // with seconds set to false to read it back.
  j["processing_time"] = r.processing_time.count();
  return j;
}

// Tolerates absent and null fields, which keep the defaults of Chunk, but refuses a field of the
// wrong type.
base::Result<Chunk> ChunkFromJson(const Json& j) {
  if (!j.is_object()) return base::Failf("json: chunk is {}, not an object", j.type_name());
  const std::pair<std::string_view, Kind> fields[] = {
      {contract::kFilenameKey, Kind::kString},   {contract::kChunkIndexKey, Kind::kInteger},
      {contract::kTextKey, Kind::kString},       {contract::kRawTextKey, Kind::kString},
      {contract::kNumTokensKey, Kind::kInteger}, {contract::kMetadataKey, Kind::kObject}};
  // All these types are checked before anything is read, because StringOf would silently turn a
  // wrongly typed text into an empty one.
  for (const auto& [key, kind] : fields) {
    if (auto st = CheckField(j, key, kind); !st) return base::Fail(st.error());
  }
  Chunk c;
  c.filename = StringOf(j, contract::kFilenameKey);
  c.text = StringOf(j, contract::kTextKey);
  c.raw_text = StringOf(j, contract::kRawTextKey);
  if (auto v = base::IntField(j, contract::kChunkIndexKey)) c.chunk_index = *v;
  if (auto v = base::IntField(j, contract::kNumTokensKey)) c.num_tokens = *v;
  // Each key is paired with the address of the member it fills, so one loop body serves the three
  // text lists.
  for (auto [key, into] : {std::pair{contract::kHeadingsKey, &c.headings},
                           std::pair{contract::kCaptionsKey, &c.captions},
                           std::pair{contract::kDocItemsKey, &c.doc_items}}) {
    auto list = Strings(j, key);
    if (!list) return base::Fail(list.error());
    *into = std::move(*list);
  }
  if (auto it = j.find(contract::kPageNumbersKey); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("json: field page_numbers is not an array");
    for (const Json& n : *it) {
      // A page given as 2.0 is refused as well, because it is stored as a floating-point number.
      if (!n.is_number_integer()) return base::Fail("json: field page_numbers holds a non-integer");
      c.page_numbers.push_back(n.get<int64_t>());
    }
  }
  if (auto it = j.find(contract::kMetadataKey); it != j.end() && it->is_object()) {
    c.metadata = *it;
  }
  return c;
}

// The flag states the unit of processing_time. True suits the service's replies, where 1.5 becomes
// 1500000000 ticks; false suits the output of ChunkingResultToJson, where the number already is
// the tick count.
base::Result<ChunkingResult> ChunkingResultFromJson(const Json& j, bool seconds) {
  if (!j.is_object()) return base::Failf("json: cannot decode {} into an object", j.type_name());
  // The status is checked for its type only; its value does not influence the result.
  for (const auto& [key, kind] : {std::pair{contract::kStatusKey, Kind::kString},
                                  std::pair{contract::kProcessingTimeKey, Kind::kNumber},
                                  std::pair{contract::kChunksKey, Kind::kArray},
                                  std::pair{contract::kDocumentsKey, Kind::kArray}}) {
    if (auto st = CheckField(j, key, kind); !st) return base::Fail(st.error());
  }
  ChunkingResult out;
  if (auto it = j.find(contract::kChunksKey); it != j.end() && it->is_array()) {
    for (const Json& c : *it) {
      auto chunk = ChunkFromJson(c);
      // One malformed chunk fails the whole result, so a caller does not receive a list with
      // silent gaps.
      if (!chunk) return base::Fail(chunk.error());
      out.chunks.push_back(std::move(*chunk));
    }
  }
  if (auto it = j.find(contract::kDocumentsKey); it != j.end() && it->is_array()) {
    // Documents are kept as raw JSON, with no check on the elements.
    out.documents.assign(it->begin(), it->end());
  }
  if (auto t = base::NumberField(j, contract::kProcessingTimeKey)) {
    out.processing_time =
        seconds ? SecondsToDuration(*t) : base::Duration(static_cast<int64_t>(*t));
  }
  return out;
}

ResponseParserFunc<ConversionResponse> NewDoclingConversionResponseParser() {
  return [](const hc::Response& response) -> base::Result<ConversionResponse> {
    // Gives decoding and type errors a common prefix. The two later failures, a missing document
    // and empty markdown, are returned without it.
    auto fail = [](const base::Error& err) {
      return base::Fail(base::Wrap("failed to decode conversion result", err));
    };
    auto decoded = DecodeObject(response.body);
    if (!decoded) return fail(decoded.error());
    for (const auto& [key, kind] : {std::pair{contract::kStatusKey, Kind::kString},
                                    std::pair{contract::kProcessingTimeKey, Kind::kNumber},
                                    std::pair{contract::kDocumentKey, Kind::kObject}}) {
      if (auto st = CheckField(*decoded, key, kind); !st) return fail(st.error());
    }
    auto doc = decoded->find(contract::kDocumentKey);
    if (doc != decoded->end() && doc->is_object()) {
      // Every listed field is checked, although only the markdown is read afterwards: a reply with
      // a wrongly typed HTML field is refused even if its markdown is fine.
      for (const auto& [key, kind] : {std::pair{contract::kFilenameKey, Kind::kString},
                                      std::pair{contract::kMarkdownKey, Kind::kString},
                                      std::pair{contract::kJSONContentKey, Kind::kAny},
                                      std::pair{contract::kHTMLContentKey, Kind::kString},
                                      std::pair{contract::kTextContentKey, Kind::kString},
                                      std::pair{contract::kDoctagsContentKey, Kind::kString}}) {
        if (auto st = CheckField(*doc, key, kind); !st) return fail(st.error());
      }
    }
    // Catches a null document too, which CheckField lets through as absent.
    if (doc == decoded->end() || !doc->is_object()) {
      return base::Fail("document not found in result response");
    }
    ConversionResponse out;
    out.markdown = StringOf(*doc, contract::kMarkdownKey);
    // Empty markdown is treated as a failure, so a successful response always carries some text.
    if (out.markdown.empty()) return base::Fail("failed to get markdown from result response");
    out.metadata = {{"provider", "docling"}};
    if (auto t = base::NumberField(*decoded, contract::kProcessingTimeKey)) {
      out.processing_time = SecondsToDuration(*t);
    }
    return out;
  };
}

ResponseParserFunc<ChunkingResult> NewDoclingChunkingResponseParser() {
  return [](const hc::Response& response) -> base::Result<ChunkingResult> {
    // Parsed without DecodeObject because ChunkingResultFromJson makes the object check itself.
    auto decoded = base::ParseJson(response.body);
    if (!decoded)
      return base::Fail(base::Wrap("failed to decode chunking result", decoded.error()));
    auto result = ChunkingResultFromJson(*decoded, /*seconds=*/true);
    if (!result) return base::Fail(base::Wrap("failed to decode chunking result", result.error()));
    return result;
  };
}

// ---- The two instances

std::unique_ptr<ConversionService> NewConversionService(const Config& config,
                                                        std::shared_ptr<const hc::Client> http,
                                                        ClientOptions options) {
  // Path, builder and parser belong together: the parser has to understand the reply to the form
  // that the builder sends to this path.
  return NewAsyncTaskService<ConversionRequest, ConversionResponse>(
      config, std::move(http), std::string(contract::kConvertPath),
      NewDoclingConversionRequestBuilder(), NewDoclingConversionResponseParser(),
      std::move(options));
}

std::unique_ptr<ChunkingService> NewChunkingService(const Config& config,
                                                    std::shared_ptr<const hc::Client> http,
                                                    ClientOptions options) {
  // Differs from the conversion service only in its types, path, builder and parser; submission,
  // status and fetching run through the same task service.
  return NewAsyncTaskService<ChunkingRequest, ChunkingResult>(
      config, std::move(http), std::string(contract::kChunkPath),
      NewDoclingChunkingRequestBuilder(), NewDoclingChunkingResponseParser(), std::move(options));
}

}  // namespace tallowfen::importer
