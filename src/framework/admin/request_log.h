// The request log: one log-store entry per served request, so that the console's log page shows
// the traffic and its failures.
//
// An entry's message is "<METHOD> <path>" and its data holds "type": "request", "method", "url"
// (the path as sent, never the query, which may carry tokens), "status", "execTime"
// (milliseconds), "userAgent", "auth" (the signed-in record's collection, or "guest"), and, when
// the policy allows them, "remoteIP" and "authId"; a failed request adds its error text under
// "error". Its level is info below 400, warn for 4xx and error for 5xx.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "framework/http/router.h"

namespace tallowfen::framework::logstore {
class LogStore;
}

namespace tallowfen::framework::admin {

// What an entry may hold, asked once per request.
struct RequestLogPolicy {
  std::string client_ip;  // empty: the address is not logged
  bool log_auth_id = false;
};

struct RequestLogOptions {
  // The store written to; nullptr drops the entry.
  std::function<std::shared_ptr<logstore::LogStore>()> logs;
  std::function<RequestLogPolicy(const http::Request&)> policy;
};

// Logs every request after the chain below it returned. Put it outermost, so that it sees the
// identity set by the auth middleware and every refusal of the middleware below it.
http::Middleware RequestLog(RequestLogOptions options);

}  // namespace tallowfen::framework::admin
