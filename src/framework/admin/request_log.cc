#include "framework/admin/request_log.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "framework/auth/auth.h"
#include "framework/http/api_error.h"
#include "framework/logstore/logstore.h"

namespace tallowfen::framework::admin {

namespace {

// The entry's data as the log store writes it from its attributes, written member by member (in
// key order); nullopt when a value is one the store writes through its JSON form.
std::optional<std::string> EntryText(const http::Request& req, int status, double ms,
                                     const RequestLogPolicy& policy, const store::Record* who,
                                     const std::string* error) {
  static const std::string kGuest = "guest";
  logstore::AttrsText out;
  if (!out.String("auth", who ? who->CollectionName() : kGuest)) return std::nullopt;
  if (policy.log_auth_id && who && !out.String("authId", who->Id())) return std::nullopt;
  if (error && !out.String("error", *error)) return std::nullopt;
  if (!out.Float64("execTime", ms)) return std::nullopt;
  if (!out.String("method", req.method())) return std::nullopt;
  if (!policy.client_ip.empty() && !out.String("remoteIP", policy.client_ip)) return std::nullopt;
  out.Int64("status", status);
  out.String(logstore::kTypeKey, logstore::kRequestType);
  if (!out.String("url", req.raw_path())) return std::nullopt;
  if (!out.String("userAgent", req.headers().Get("User-Agent"))) return std::nullopt;
  return std::move(out).Take();
}

}  // namespace

http::Middleware RequestLog(RequestLogOptions options) {
  auto o = std::make_shared<const RequestLogOptions>(std::move(options));
  return {
      [o](http::Event& e, const http::Next& next) -> base::Status {
        auto start = std::chrono::steady_clock::now();
        base::Status result = next();
        try {
          std::shared_ptr<logstore::LogStore> logs = o->logs ? o->logs() : nullptr;
          if (!logs) return result;
          const http::Request& req = e.request();
          int status = 200;
          if (e.response().written()) {
            status = e.response().status();
          } else if (!result) {
            status = http::ToApiError(result.error()).status;
          }
          double ms =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count();
          int level = status >= 500 ? logstore::kErrorLevel : (status >= 400 ? 4 : 0);
          if (!logs->Takes(level)) return result;
          RequestLogPolicy policy = o->policy ? o->policy(req) : RequestLogPolicy{};
          const store::Record* who = auth::AuthRecord(e);
          std::string error;
          if (!result) error = result.error().Text();
          const std::string* error_text = result ? nullptr : &error;
          std::string message;
          message.reserve(req.method().size() + 1 + req.raw_path().size());
          message += req.method();
          message += ' ';
          message += req.raw_path();
          if (auto text = EntryText(req, status, ms, policy, who, error_text)) {
            logs->LogText(level, std::move(message), std::move(*text));
            return result;
          }
          std::vector<log::Attr> attrs = {
              log::StringAttr(std::string(logstore::kTypeKey), std::string(logstore::kRequestType)),
              log::StringAttr("method", req.method()),
              log::StringAttr("url", req.raw_path()),
              log::Int64Attr("status", status),
              log::Float64Attr("execTime", ms),
              log::StringAttr("userAgent", req.Header("User-Agent")),
              log::StringAttr("auth", who ? who->CollectionName() : std::string("guest")),
          };
          if (!policy.client_ip.empty()) {
            attrs.push_back(log::StringAttr("remoteIP", policy.client_ip));
          }
          if (policy.log_auth_id && who) attrs.push_back(log::StringAttr("authId", who->Id()));
          if (error_text) attrs.push_back(log::StringAttr("error", *error_text));
          logs->Log(e.context(), level, message, attrs);
        } catch (...) {
          // Logging never changes the reply.
        }
        return result;
      },
      {}};
}

}  // namespace tallowfen::framework::admin
