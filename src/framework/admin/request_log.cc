/*
 * Wraps the handler chain in a middleware that times it and then turns the outcome into one
 * log-store entry. The chain runs first; then status and level are worked out, and the store is
 * asked whether it takes that level before the policy is called or a text is built. One template
 * lists the entry's members. It runs against a text writer, and when that refuses a value it runs
 * again from the start against a plain attribute list. The middleware hands back the chain's own
 * result on each path through the logging.
 */
#include "framework/admin/request_log.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "framework/auth/auth.h"
#include "framework/http/api_error.h"
#include "framework/logstore/logstore.h"

namespace tallowfen::framework::admin {

namespace {

// The entry's data, member by member in key order, to `out`: logstore::AttrsText, which refuses
// a value the log store writes through its JSON form (false), or AttrList.
template <class Out>
bool WriteEntry(Out& out, const http::Request& req, int status, double ms,
                const RequestLogPolicy& policy, const store::Record* who,
                const std::string* error) {
  static const std::string kGuest = "guest";
  // The calls stand in alphabetical order of their keys, so a new member goes in at its place, not
  // at the end. A false stops the walk at once and leaves `out` half filled, so the caller must
  // not use it.
  if (!out.String("auth", who ? who->CollectionName() : kGuest)) return false;
  if (policy.log_auth_id && who && !out.String("authId", who->Id())) return false;
  if (error && !out.String("error", *error)) return false;
  if (!out.Float64("execTime", ms)) return false;
  if (!out.String("method", req.method())) return false;
  if (!policy.client_ip.empty() && !out.String("remoteIP", policy.client_ip)) return false;
  out.Int64("status", status);
  if (!out.String(logstore::kTypeKey, logstore::kRequestType)) return false;
  if (!out.String("url", req.raw_path())) return false;
  return out.String("userAgent", req.headers().Find("User-Agent"));
}

// The same members as attributes, for the log store's own writing.
struct AttrList {
  std::vector<log::Attr> attrs;
  bool String(std::string_view key, std::string_view value) {
    attrs.push_back(log::StringAttr(std::string(key), std::string(value)));
    return true;
  }
  void Int64(std::string_view key, int64_t value) {
    attrs.push_back(log::Int64Attr(std::string(key), value));
  }
  bool Float64(std::string_view key, double value) {
    attrs.push_back(log::Float64Attr(std::string(key), value));
    return true;
  }
};

}  // namespace

http::Middleware RequestLog(RequestLogOptions options) {
  auto o = std::make_shared<const RequestLogOptions>(std::move(options));
  return {[o](http::Event& e, const http::Next& next) -> base::Status {
            auto start = std::chrono::steady_clock::now();
            // Outside the try block, so an exception thrown by the chain passes through and is not
            // swallowed with the logging errors.
            base::Status result = next();
            try {
              std::shared_ptr<logstore::LogStore> logs = o->logs ? o->logs() : nullptr;
              if (!logs) return result;
              const http::Request& req = e.request();
              // A written status wins over an error in `result`, since it is what went to the
              // client. With nothing written, an error is mapped to its API status and success
              // counts as 200.
              int status = 200;
              if (e.response().written()) {
                status = e.response().status();
              } else if (!result) {
                status = http::ToApiError(result.error()).status;
              }
              double ms = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - start)
                              .count();
              // For example 503 gives the error level, 404 gives 4 and 302 gives 0.
              int level = status >= 500 ? logstore::kErrorLevel : (status >= 400 ? 4 : 0);
              if (!logs->Takes(level)) return result;
              RequestLogPolicy policy = o->policy ? o->policy(req) : RequestLogPolicy{};
              const store::Record* who = auth::AuthRecord(e);
              const std::string* error_text = result ? nullptr : &result.error().Text();
              // The texts are written in buffers each thread keeps (the store copies them).
              thread_local std::string message;
              thread_local std::string data;
              message.clear();
              message += req.method();
              message += ' ';
              message += req.raw_path();
              logstore::AttrsText text(std::move(data));
              const bool written = WriteEntry(text, req, status, ms, policy, who, error_text);
              // Taken back before the outcome is looked at, so that the thread gets its buffer
              // again after a refusal too.
              data = std::move(text).Take();
              if (written) {
                logs->LogText(level, message, data);
                return result;
              }
              AttrList list;
              // The return value needs no check: the String and Float64 of AttrList return true in
              // each case.
              WriteEntry(list, req, status, ms, policy, who, error_text);
              logs->Log(e.context(), level, message, list.attrs);
            } catch (...) {
              // Logging never changes the reply.
            }
            return result;
          },
          {}};
}

}  // namespace tallowfen::framework::admin
