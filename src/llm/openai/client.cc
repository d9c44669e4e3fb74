/*
 * Sends JSON requests to an OpenAI-compatible server and turns replies into parsed JSON or errors.
 * Get and Post share one retry loop in Call, while Stream has its own, since it must feed
 * server-sent events to a callback as bytes arrive. In both, Build prepares the request once,
 * RetryableStatus decides whether a failing status deserves another attempt, and WaitBeforeRetry
 * paces the attempts. Failures leave through TransportError when no usable reply came, or through
 * StatusError when the server answered with a failing status.
 */
#include "llm/openai/client.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "framework/httpclient/describe.h"
#include "framework/httpclient/sse.h"

namespace tallowfen::llm::openai {
namespace {

constexpr base::Duration kMaxRetryDelay = std::chrono::seconds(8);

// An unlisted status yields an empty string, and StatusError then leaves out the separating space
// as well, so 418 prints as "418" with nothing after it.
std::string_view Reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Transport failures carry the full URL in their outer text; its digits (ports) could be read as
// status codes by the upstream classification, so the text names the path only.
base::Error TransportError(std::string_view method, std::string_view path, const base::Error& e) {
  // Unwraps one level only: the cause replaces the outer text that holds the URL. An error without
  // a cause is used as it is.
  std::optional<base::Error> inner = e.Cause();
  const base::Error& cause = inner ? *inner : e;
  return base::Error(fmt::format("{} {}: {}", method, path, cause.Text()), cause);
}

}  // namespace

// These statuses may clear up on a later attempt. Other 4xx replies, such as 400 or 401, would
// fail the same way again and are returned at once.
bool RetryableStatus(int status) {
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

base::Error StatusError(std::string_view method, std::string_view path, int status,
                        std::string_view body) {
  std::string message;
  // The "error" field may be a plain string or an object with a "message". A body that is not
  // JSON, or has neither, adds nothing to the text.
  if (auto parsed = base::ParseJson(body)) {
    if (const nlohmann::json* err = base::FindField(*parsed, "error")) {
      message =
          err->is_string() ? err->get<std::string>() : base::StringFieldOr(*err, "message", "");
    }
  }
  std::string_view reason = Reason(status);
  std::string text =
      fmt::format("{} {}: {}{}{}", method, path, status, reason.empty() ? "" : " ", reason);
  if (!message.empty()) text += ": " + message;
  // The provider's refusal (a rate limit among them) is an outside service's, never our own cap.
  return base::Error::WithPayload(std::move(text), framework::httpclient::StatusFailure{status},
                                  base::ErrorKind::kUnavailable);
}

Client::Client(ClientSettings settings) : settings_(std::move(settings)) {
  // Build joins with its own "/", so a base ending in "/v1//" must first become "/v1". Paths are
  // therefore passed without a leading slash.
  while (!settings_.base_url.empty() && settings_.base_url.back() == '/')
    settings_.base_url.pop_back();
  if (settings_.max_retries < 0) settings_.max_retries = 0;
}

framework::httpclient::Request Client::Build(std::string_view method, std::string_view path,
                                             std::string body, bool stream) const {
  framework::httpclient::Request r;
  r.method = std::string(method);
  r.url = settings_.base_url + "/" + std::string(path);
  // A server on this machine may need no key (a provider without one is refused elsewhere).
  if (!settings_.api_key.empty()) r.headers.Set("Authorization", "Bearer " + settings_.api_key);
  r.headers.Set("Accept", stream ? "text/event-stream" : "application/json");
  // Get passes an empty body, so its requests carry no content type.
  if (!body.empty()) r.headers.Set("Content-Type", "application/json");
  for (const auto& [name, value] : settings_.headers) {
    if (!name.empty() && !value.empty()) r.headers.Set(name, value);
  }
  r.body = std::move(body);
  return r;
}

bool Client::WaitBeforeRetry(const base::Context& ctx, int attempt) const {
  base::Duration d = settings_.retry_base_delay;
  // With a base of 3 s the pauses are 3, 6, 8, 8: doubling stops once 12 passes the cap, and min
  // trims it. Stopping there also keeps a high attempt number from overflowing the duration.
  for (int i = 0; i < attempt && d < kMaxRetryDelay; ++i) d *= 2;
  return ctx.SleepFor(std::min(d, kMaxRetryDelay));
}

base::Result<nlohmann::json> Client::Call(const base::Context& ctx, std::string_view method,
                                          std::string_view path, std::string body) const {
  const framework::httpclient::Request request = Build(method, path, std::move(body), false);
  for (int attempt = 0;; ++attempt) {
    // The first try is attempt 0, so max_retries of 2 allows three requests in total.
    const bool last = attempt >= settings_.max_retries;
    auto response = http_.Do(ctx, request);
    if (!response) {
      if (last || ctx.Done()) return base::Fail(TransportError(method, path, response.error()));
    } else if (response->status >= 200 && response->status < 300) {
      // A successful status with an undecodable body is final; it is not retried.
      auto parsed = base::ParseJson(response->body);
      if (!parsed)
        return base::Fail(base::Wrapf(parsed.error(), "{} {}: decode reply", method, path));
      return parsed;
    } else if (last || !RetryableStatus(response->status)) {
      return base::Fail(StatusError(method, path, response->status, response->body));
    }
    // A false result means the pause was cut short, and the context's error is returned instead of
    // the last reply's.
    if (!WaitBeforeRetry(ctx, attempt)) return base::Fail(*ctx.Err());
  }
}

base::Result<nlohmann::json> Client::Get(const base::Context& ctx, std::string_view path) const {
  return Call(ctx, "GET", path, "");
}

base::Result<nlohmann::json> Client::Post(const base::Context& ctx, std::string_view path,
                                          const nlohmann::json& body) const {
  return Call(ctx, "POST", path, base::DumpJson(body));
}

base::Status Client::Stream(const base::Context& ctx, std::string_view path,
                            const nlohmann::json& body, const ChunkFunc& on_chunk) const {
  const framework::httpclient::Request request = Build("POST", path, base::DumpJson(body), true);
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt >= settings_.max_retries;
    // Declared inside the loop so that a retry starts with an empty parser and error body, without
    // leftovers of the failed attempt.
    int status = 0;
    std::string error_body;
    bool delivered = false;
    bool done = false;
    std::optional<base::Error> failure;
    framework::httpclient::SseParser parser;

    auto handle = [&](std::vector<framework::httpclient::SseEvent> events) -> bool {
      for (const auto& ev : events) {
        if (ev.data == "[DONE]") {
          done = true;
          return false;
        }
        auto chunk = base::ParseJson(ev.data);
        if (!chunk) {
          failure = base::Wrap("decode stream chunk", chunk.error());
          return false;
        }
        // Set before the callback runs, because from here on a retry would deliver the same chunks
        // to the caller twice.
        delivered = true;
        auto go_on = on_chunk(*chunk);
        if (!go_on) {
          failure = go_on.error();
          return false;
        }
        if (!*go_on) {
          done = true;
          return false;
        }
      }
      return true;
    };

    base::Status st = http_.DoStream(
        ctx, request,
        [&](const framework::httpclient::Response& head) {
          status = head.status;
          return true;
        },
        [&](std::string_view bytes) {
          // The body of a failing reply is kept as error text, not parsed as events. The limit is
          // tested before appending, so the text can pass 64 KiB by part of one piece.
          if (status < 200 || status >= 300) {
            if (error_body.size() < (1 << 16)) error_body.append(bytes);
            return true;
          }
          auto events = parser.Feed(bytes);
          if (!events) {
            failure = events.error();
            return false;
          }
          return handle(std::move(*events));
        });
    // Tested before the transport status, so that a decode or callback error is returned as it is
    // and never leads to a retry.
    if (failure) return base::Fail(*failure);
    if (!st) {
      if (last || delivered || ctx.Done())
        return base::Fail(TransportError("POST", path, st.error()));
    } else if (status >= 200 && status < 300) {
      // A body may end without "[DONE]"; Finish then hands over events the parser still holds.
      // After a deliberate end they must not reach the callback.
      if (!done) {
        if (auto events = parser.Finish(); events) handle(std::move(*events));
        if (failure) return base::Fail(*failure);
      }
      return base::Ok();
    } else if (last || !RetryableStatus(status)) {
      return base::Fail(StatusError("POST", path, status, error_body));
    }
    if (!WaitBeforeRetry(ctx, attempt)) return base::Fail(*ctx.Err());
  }
}

}  // namespace tallowfen::llm::openai
