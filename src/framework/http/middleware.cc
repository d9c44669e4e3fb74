/*
 * Builds middleware values that hold a function to run around the rest of the chain, or just a
 * body limit with no function, which route compilation folds into the route's limit. Recover and
 * RequestLogger act on what next() gives back, so their order matters: a logger outside Recover
 * sees an exception as a failed result, while one inside it is skipped by the exception and logs
 * nothing.
 */
#include "framework/http/middleware.h"

#include <exception>

namespace tallowfen::framework::http {

Middleware Recover() {
  return Middleware{[](Event& e, const Next& next) -> base::Status {
                      try {
                        return next();
                      } catch (const std::exception& ex) {
                        return base::Fail(NewInternalServerError(
                            {}, nullptr, base::Error(fmt::format("panic: {}", ex.what()))));
                      } catch (...) {
                        return base::Fail(NewInternalServerError(
                            {}, nullptr, base::Error("panic: unknown exception")));
                      }
                    },
                    std::nullopt};
}

Middleware BodyLimit(size_t bytes) { return Middleware{nullptr, bytes}; }

Middleware RequestLogger(std::function<void(const RequestLogEntry&)> sink) {
  return Middleware{[sink = std::move(sink)](Event& e, const Next& next) -> base::Status {
                      // A steady clock keeps changes of the system time out of the duration.
                      auto start = std::chrono::steady_clock::now();
                      base::Status result = next();
                      RequestLogEntry entry;
                      const Request& r = e.request();
                      entry.method = r.method();
                      entry.path = r.raw_path();
                      entry.pattern = r.pattern();
                      entry.remote_addr = r.remote_addr();
                      entry.user_agent = r.Header("User-Agent");
                      entry.duration = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start);
                      if (result) {
                        // Success with nothing written counts as 200.
                        entry.status = e.response().written() ? e.response().status() : 200;
                      } else {
                        entry.error = result.error().Text();
                        // A status already written wins over the error's: a handler that wrote 200
                        // and then failed is logged as 200 with its error text.
                        entry.status = e.response().written() ? e.response().status()
                                                              : ToApiError(result.error()).status;
                      }
                      try {
                        // What the sink throws is dropped, so logging cannot change the request's
                        // result.
                        sink(entry);
                      } catch (...) {
                      }
                      return result;
                    },
                    std::nullopt};
}

}  // namespace tallowfen::framework::http
