/*
 * Sends a request to an AWS service as a loop of attempts and turns failing replies into errors
 * that carry a ServiceError. Each attempt goes through Build, which fetches credentials and signs
 * a fresh copy of the request, then through the HTTP client; ParseServiceError and
 * MakeServiceError shape a non-2xx reply, IsRetryable judges the error and Backoff waits before
 * the next round. The plain call collects the whole reply, while the streamed one passes chunks on
 * and so stops retrying once a 2xx head has come. The constructor fills the gaps in the
 * configuration, which is only read afterwards, so const calls can run side by side.
 */
#include "framework/s3/client.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log/log.h"
#include "base/strings.h"
#include "framework/s3/xml.h"

namespace tallowfen::framework::s3 {
namespace {

namespace hc = framework::httpclient;

// Keeps what follows the last '#', so "ns#SlowDown" gives "SlowDown"; text without a '#' comes
// back whole. IsThrottlingCode compares exact names, so a prefix left in place would hide a
// throttling reply.
std::string AfterHash(std::string_view s) {
  if (size_t h = s.rfind('#'); h != std::string_view::npos) s = s.substr(h + 1);
  return std::string(s);
}

const ServiceError* AsServiceError(const base::Error& err) { return base::As<ServiceError>(err); }

}  // namespace

Sleeper ContextSleeper() {
  return [](const base::Context& ctx, base::Duration d) { return ctx.SleepFor(d); };
}

RandomSource DefaultRandom() {
  return [] {
    // The statics are shared by all sources made here, so the engine is seeded once per process.
    // The engine changes its state on each draw, hence the lock around it.
    static std::mutex mu;
    static std::mt19937_64 rng(std::random_device{}());
    std::lock_guard<std::mutex> g(mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  };
}

// Sources are tried in a fixed order: the error type header wins over the body for the code, and
// the body is read as JSON or XML by its first non-blank character. Fields that are not found stay
// empty, except the code, which gets a fallback from the status.
ServiceError ParseServiceError(int status, const hc::Headers& headers, std::string_view body) {
  ServiceError e;
  e.status = status;
  e.request_id =
      headers.Get("x-amzn-RequestId").value_or(headers.Get("x-amz-request-id").value_or(""));
  if (auto t = headers.Get("x-amzn-ErrorType")) {
    std::string_view v = *t;
    // The header may carry more text after a colon: "SlowDown:extra" gives "SlowDown". Without a
    // colon find returns npos and substr keeps the whole value.
    e.code = std::string(v.substr(0, v.find(':')));
  }
  std::string_view trimmed = base::TrimSpace(body);
  if (!trimmed.empty() && trimmed.front() == '{') {
    if (auto j = base::ParseJson(trimmed); j && j->is_object()) {
      if (e.code.empty()) {
        std::string type = base::StringFieldOr(*j, "__type", base::StringFieldOr(*j, "code", ""));
        e.code = AfterHash(type);
      }
      e.message = base::StringFieldOr(*j, "message", base::StringFieldOr(*j, "Message", ""));
    }
  } else if (!trimmed.empty() && trimmed.front() == '<') {
    if (e.code.empty()) e.code = xml::Text(trimmed, "Code").value_or("");
    e.message = xml::Text(trimmed, "Message").value_or("");
    if (e.request_id.empty()) e.request_id = xml::Text(trimmed, "RequestId").value_or("");
  }
  // Reached for replies with no usable body, such as those to HEAD. The names matter to callers:
  // "TooManyRequestsException" is in the list of IsThrottlingCode, and another status, say 418,
  // becomes "StatusCode418".
  if (e.code.empty()) {
    switch (status) {
      case 404:
        e.code = "NotFound";
        break;
      case 429:
        e.code = "TooManyRequestsException";
        break;
      default:
        e.code = fmt::format("StatusCode{}", status);
    }
  }
  return e;
}

base::Error MakeServiceError(std::string_view service, std::string_view operation,
                             ServiceError err) {
  std::string text = fmt::format(
      "operation error {}: {}, https response error StatusCode: {}, RequestID: {}, {}: {}", service,
      operation, err.status, err.request_id, err.code, err.message);
  // The text is formatted before err is moved into the payload, which lets AsServiceError find the
  // status and code later without parsing the message.
  return base::Error::WithPayload(std::move(text), std::move(err));
}

// An exact, case-sensitive match. The code is looked at apart from the status because a throttled
// request can be answered with 400, which the status list in IsRetryable does not hold.
bool IsThrottlingCode(std::string_view code) {
  static const char* const kCodes[] = {"Throttling",
                                       "ThrottlingException",
                                       "ThrottledException",
                                       "RequestThrottledException",
                                       "TooManyRequestsException",
                                       "ProvisionedThroughputExceededException",
                                       "TransactionInProgressException",
                                       "RequestLimitExceeded",
                                       "BandwidthLimitExceeded",
                                       "LimitExceededException",
                                       "RequestThrottled",
                                       "SlowDown",
                                       "PriorRequestNotComplete",
                                       "EC2ThrottledException"};
  for (const char* c : kCodes)
    if (code == c) return true;
  return false;
}

bool IsRetryable(const base::Error& err) {
  // Checked before the payloads, so an ended context is final even when the error would otherwise
  // count as a transient failure.
  if (base::Is(err, base::ErrCanceled()) || base::Is(err, base::ErrDeadlineExceeded()))
    return false;
  if (const ServiceError* se = AsServiceError(err)) {
    if (IsThrottlingCode(se->code)) return true;
    return se->status == 429 || se->status == 500 || se->status == 502 || se->status == 503 ||
           se->status == 504;
  }
  // Only the listed kinds count as transient. Errors with neither payload, such as a wrapped
  // credentials failure, fall through to false.
  if (const hc::TransportError* te = base::As<hc::TransportError>(err)) {
    using K = hc::TransportError::Kind;
    return te->kind == K::kConnectionRefused || te->kind == K::kConnectionReset ||
           te->kind == K::kBrokenPipe || te->kind == K::kEof || te->kind == K::kTimeout;
  }
  return false;
}

ServiceClient::ServiceClient(ClientConfig config) : config_(std::move(config)) {
  if (!config_.sleeper) config_.sleeper = ContextSleeper();
  if (!config_.random) config_.random = DefaultRandom();
  // The clock is a plain pointer that the client does not own; one given by the caller must
  // outlive the client.
  if (!config_.clock) config_.clock = &base::Clock::Real();
  if (!config_.http) config_.http = std::make_shared<hc::Client>();
  // The loops would stop after one call for zero or a negative number anyway; raising it to 1
  // makes config() report what really happens.
  if (config_.retry.max_attempts < 1) config_.retry.max_attempts = 1;
  while (!config_.endpoint.empty() && config_.endpoint.back() == '/') config_.endpoint.pop_back();
}

// Runs once per attempt rather than once per call, so a retry after a long wait carries a current
// signing time and whatever keys the provider returns by then. Its failures end the call at once,
// without a retry.
base::Result<hc::Request> ServiceClient::Build(const base::Context& ctx,
                                               const ServiceRequest& request, bool stream) const {
  if (!config_.credentials) return base::Fail("no AWS credentials provider");
  auto creds = config_.credentials->Retrieve(ctx);
  if (!creds) return base::Fail(base::Wrap("failed to retrieve AWS credentials", creds.error()));
  hc::Request out;
  out.method = request.method;
  // A request's own endpoint replaces the configured one. It has not been through the
  // constructor's trimming, so slashes are cut here too; otherwise joining with a path that starts
  // with "/" would double them.
  std::string endpoint = request.endpoint.empty() ? config_.endpoint : request.endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  out.url = endpoint + (request.path.empty() ? "/" : request.path);
  if (!request.query.empty()) out.url += "?" + request.query;
  out.headers = request.headers;
  out.body = request.body;
  out.timeout = stream ? config_.stream_timeout : config_.timeout;
  SigningParams params{config_.region, config_.signing_name, config_.clock->Now(), config_.s3};
  // Signing comes last because the signature covers the method, URL, body and some headers. It
  // adds headers to out itself, so changing any signed part after this line would make the service
  // refuse the request.
  auto signed_req = SignRequest(out, *creds, params);
  if (!signed_req) return base::Fail(signed_req.error());
  return out;
}

bool ServiceClient::Backoff(const base::Context& ctx, int attempt) const {
  // Full jitter over an exponentially growing ceiling.
  double ceiling = std::min<double>(
      static_cast<double>(config_.retry.max_delay.count()),
      static_cast<double>(config_.retry.base_delay.count()) * std::pow(2.0, attempt));
  // The random factor scales the whole ceiling, so the wait may be close to zero: 0.5 at attempt 1
  // gives 100 ms out of 200 ms.
  auto d = base::Duration(static_cast<int64_t>(ceiling * config_.random()));
  return config_.sleeper(ctx, d);
}

base::Result<hc::Response> ServiceClient::Call(const base::Context& ctx,
                                               ServiceRequest request) const {
  // The loop has no end condition of its own; it leaves by a return on success, on a final error,
  // or when the wait is cut short.
  for (int attempt = 0;; ++attempt) {
    auto start = std::chrono::steady_clock::now();
    auto built = Build(ctx, request, false);
    if (!built) return base::Fail(built.error());
    base::Result<hc::Response> resp = config_.http->Do(ctx, *built);
    // Stays empty only for a 2xx reply. A reply outside that range is a success for the HTTP
    // client, so it is turned into an error here.
    std::optional<base::Error> err;
    if (!resp) {
      err = base::Wrapf(resp.error(), "operation error {}: {}", config_.service_label,
                        request.operation);
    } else if (resp->status < 200 || resp->status > 299) {
      err = MakeServiceError(config_.service_label, request.operation,
                             ParseServiceError(resp->status, resp->headers, resp->body));
    }
    if (config_.debug_logging) {
      log::Debug()
          .Str("operation", request.operation)
          .Str("method", request.method)
          .Str("path", request.path)
          .Int("status", resp ? resp->status : 0)
          .Uint64("request_bytes", request.body.size())
          .Uint64("response_bytes", resp ? resp->body.size() : 0)
          .Int("attempt", attempt + 1)
          .Dur("elapsed", std::chrono::steady_clock::now() - start)
          .Msg("AWS request");
    }
    if (!err) return resp;
    // attempt counts from 0, so with three attempts the check stops the loop at attempt 2, after
    // at most two waits. A context that is already done skips the wait and returns the error of
    // the call.
    if (attempt + 1 >= config_.retry.max_attempts || !IsRetryable(*err) || ctx.Done())
      return base::Fail(*err);
    // A wait that was cut short reports why the context ended, falling back to the last call's
    // error if the context gives no reason.
    if (!Backoff(ctx, attempt)) return base::Fail(ctx.Err().value_or(*err));
  }
}

base::Status ServiceClient::CallStream(const base::Context& ctx, ServiceRequest request,
                                       const std::function<bool(std::string_view)>& on_chunk,
                                       bool* opened) const {
  if (opened) *opened = false;
  for (int attempt = 0;; ++attempt) {
    auto built = Build(ctx, request, true);
    if (!built) return base::Fail(built.error());
    // Zero means that no reply head has arrived. This and the variables below are declared inside
    // the loop so that a retry starts without the status or error text of the attempt before.
    int status = 0;
    hc::Headers head_headers;
    std::string error_body;
    size_t received = 0;
    auto st = config_.http->DoStream(
        ctx, *built,
        [&](const hc::Response& head) {
          status = head.status;
          head_headers = head.headers;
          // Set as soon as the head arrives, before any chunk is passed on, and left true if the
          // stream breaks later.
          if (status >= 200 && status <= 299 && opened) *opened = true;
          return true;
        },
        [&](std::string_view chunk) {
          received += chunk.size();
          if (status >= 200 && status <= 299) return on_chunk(chunk);
          // Bodies of failing replies go to the error and not to on_chunk. The size is tested
          // before appending, so the text can pass 64 KiB by part of one chunk; later chunks are
          // read and dropped.
          if (error_body.size() < 64 * 1024) error_body.append(chunk);
          return true;
        });
    if (config_.debug_logging) {
      log::Debug()
          .Str("operation", request.operation)
          .Str("method", request.method)
          .Str("path", request.path)
          .Int("status", status)
          .Uint64("request_bytes", request.body.size())
          .Uint64("response_bytes", received)
          .Int("attempt", attempt + 1)
          .Msg("AWS streamed request");
    }
    std::optional<base::Error> err;
    // After a 2xx head the outcome is final either way. on_chunk may already have consumed data,
    // and a new attempt would deliver the start of the body a second time.
    if (status >= 200 && status <= 299) {
      if (!st)
        return base::Fail(base::Wrapf(st.error(), "operation error {}: {}", config_.service_label,
                                      request.operation));
      return base::Ok();
    }
    // A transport failure takes precedence over a failing status, since the error body may then be
    // cut off in the middle.
    if (!st) {
      err = base::Wrapf(st.error(), "operation error {}: {}", config_.service_label,
                        request.operation);
    } else {
      err = MakeServiceError(config_.service_label, request.operation,
                             ParseServiceError(status, head_headers, error_body));
    }
    if (attempt + 1 >= config_.retry.max_attempts || !IsRetryable(*err) || ctx.Done())
      return base::Fail(*err);
    if (!Backoff(ctx, attempt)) return base::Fail(ctx.Err().value_or(*err));
  }
}

}  // namespace tallowfen::framework::s3
