// Routes: method + pattern, groups with a prefix, middleware.
//
// Patterns are paths whose segments are literals, "{name}" (one non-empty segment) or, as the
// last segment, "{name...}" (the rest of the path, possibly empty). The most specific route wins:
// comparing segments from the left, a literal beats a parameter, which beats a catch-all. A GET
// route also answers HEAD. Middleware runs outermost first: the router's own, then each group's
// from the outside in, then the route's, each in the order added.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "framework/http/event.h"

namespace tallowfen::framework::http {

using Handler = std::function<base::Status(Event&)>;
using Next = std::function<base::Status()>;
using MiddlewareFunc = std::function<base::Status(Event&, const Next&)>;

struct Middleware {
  MiddlewareFunc fn;
  // When set, the largest request body the routes below accept (the innermost setting wins).
  std::optional<size_t> body_limit;
};

class Route {
 public:
  Route(std::string method, std::string pattern, Handler handler);
  Route& Use(MiddlewareFunc fn);
  Route& Use(Middleware middleware);
  // Shorthand for Use(BodyLimit(bytes)).
  Route& SetBodyLimit(size_t bytes);
  // The handler (with its middleware) is short and does not wait for anything but the
  // database's readers: the server runs it on the I/O thread that read the request, without a
  // hand-off to a worker. One that runs long all the same only delays that thread's other
  // connections until the server adds a thread for them (ServerOptions::inline_stall_time).
  Route& RunInline();

  const std::string& method() const { return method_; }
  const std::string& pattern() const { return pattern_; }

 private:
  friend class Router;
  std::string method_;
  std::string pattern_;
  Handler handler_;
  std::vector<Middleware> middleware_;
  bool run_inline_ = false;
};

class RouterGroup {
 public:
  explicit RouterGroup(std::string prefix = {});
  virtual ~RouterGroup();
  RouterGroup(const RouterGroup&) = delete;
  RouterGroup& operator=(const RouterGroup&) = delete;

  // A group below this one; its prefix is appended to this group's. The reference stays valid
  // for the router's life.
  RouterGroup& Group(std::string_view prefix);
  RouterGroup& Use(MiddlewareFunc fn);
  RouterGroup& Use(Middleware middleware);
  RouterGroup& SetBodyLimit(size_t bytes);

  // An empty method matches every method.
  Route& Add(std::string_view method, std::string_view pattern, Handler handler);
  Route& GET(std::string_view pattern, Handler handler) { return Add("GET", pattern, handler); }
  Route& POST(std::string_view pattern, Handler handler) { return Add("POST", pattern, handler); }
  Route& PUT(std::string_view pattern, Handler handler) { return Add("PUT", pattern, handler); }
  Route& PATCH(std::string_view pattern, Handler handler) { return Add("PATCH", pattern, handler); }
  Route& DELETE(std::string_view pattern, Handler handler) {
    return Add("DELETE", pattern, handler);
  }
  Route& OPTIONS(std::string_view pattern, Handler handler) {
    return Add("OPTIONS", pattern, handler);
  }
  Route& Any(std::string_view pattern, Handler handler) { return Add("", pattern, handler); }

  const std::string& prefix() const { return prefix_; }
  // The routes added to this group and the groups below it.
  size_t RouteCount() const;

 private:
  friend class Router;
  std::string prefix_;
  std::vector<Middleware> middleware_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<std::unique_ptr<RouterGroup>> groups_;
};

// What a compiled router gives for one request.
struct RouteMatch {
  enum class Kind { kFound, kNotFound, kMethodNotAllowed, kBadPath };
  Kind kind = Kind::kNotFound;
  std::string pattern;
  std::vector<std::pair<std::string, std::string>> values;  // decoded path values
  std::string allow;                                        // for kMethodNotAllowed
  std::optional<size_t> body_limit;
  bool run_inline = false;  // see Route::RunInline
  // Middleware and handler to run; otherwise than for kFound, the router's own middleware and a
  // handler that returns the error (404, 405 or 400).
  const std::vector<MiddlewareFunc>* chain = nullptr;
  const Handler* handler = nullptr;
};

class CompiledRoutes;

class Router : public RouterGroup {
 public:
  Router();
  ~Router() override;

  // Checks every pattern and freezes the routes registered so far into a table for the server.
  base::Result<std::shared_ptr<const CompiledRoutes>> Compile() const;
};

class CompiledRoutes {
 public:
  // `raw_path` is the escaped path of the request target.
  RouteMatch Match(std::string_view method, std::string_view raw_path) const;

  struct RouteInfo {
    std::string method;  // empty for a route of every method
    std::string pattern;
  };
  // Every route of the table, in registration order.
  std::vector<RouteInfo> Routes() const;

  struct Entry;
  struct Node;
  ~CompiledRoutes();

 private:
  friend class Router;
  std::vector<Entry> entries_;
  // The patterns as a tree of their segments, built once: nodes_[0] is the root, each node's
  // children follow a literal segment or a parameter, so that matching a path looks at the
  // routes its segments lead to, not at every route.
  std::vector<Node> nodes_;
  std::vector<MiddlewareFunc> global_;
  Handler not_found_;
  Handler method_not_allowed_;
  Handler bad_path_;
};

// Runs `chain` then `handler` for the event.
base::Status RunChain(Event& e, const std::vector<MiddlewareFunc>& chain, const Handler& handler);

// Splits an escaped path into decoded segments. Fails on a broken escape, a NUL, or a ".."
// segment (also inside an escaped "/" or "\").
base::Result<std::vector<std::string>> SplitRequestPath(std::string_view raw_path);

// The error for request paths SplitRequestPath refuses: 400 "Invalid request path.".
base::Error InvalidPathError();

}  // namespace tallowfen::framework::http
