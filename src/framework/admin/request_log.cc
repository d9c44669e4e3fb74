#include "framework/admin/request_log.h"

#include <chrono>
#include <vector>

#include "base/log/log.h"
#include "framework/auth/auth.h"
#include "framework/http/api_error.h"
#include "framework/logstore/logstore.h"

namespace tallowfen::framework::admin {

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
          RequestLogPolicy policy = o->policy ? o->policy(req) : RequestLogPolicy{};
          const store::Record* who = auth::AuthRecord(e);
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
          if (!result) attrs.push_back(log::StringAttr("error", result.error().Text()));
          int level = status >= 500 ? logstore::kErrorLevel : (status >= 400 ? 4 : 0);
          logs->Log(e.context(), level, req.method() + " " + req.raw_path(), attrs);
        } catch (...) {
          // Logging never changes the reply.
        }
        return result;
      },
      {}};
}

}  // namespace tallowfen::framework::admin
