// Middleware provided by the HTTP layer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "framework/http/router.h"

namespace tallowfen::framework::http {

// Turns an exception thrown below it into a 500 error reply; the exception's text becomes the
// error's cause (for the log), never the reply.
Middleware Recover();

// Sets the largest request body the routes below accept. It is applied while the request is
// read, before any middleware runs: a larger body is answered 413 without reaching the chain.
Middleware BodyLimit(size_t bytes);

struct RequestLogEntry {
  std::string method;
  std::string path;  // the escaped path, without the query
  std::string pattern;
  int status = 0;
  std::chrono::microseconds duration{0};
  std::string remote_addr;
  std::string user_agent;
  std::optional<std::string> error;  // the handler's error text, when it failed
};

// Calls `sink` once per request after the chain below it returned. For a failed request the
// status is the one its error reply will have.
Middleware RequestLogger(std::function<void(const RequestLogEntry&)> sink);

}  // namespace tallowfen::framework::http
