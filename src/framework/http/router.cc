/*
 * Flattens a tree of route groups into a read-only table and finds the route for a request in it.
 * Router::Compile joins prefixes, middleware and body limits into one entry per route, refuses bad
 * or duplicate patterns, and indexes the entries in a tree with one level per path segment.
 * CompiledRoutes::Match splits the path, gathers the entries that fit and picks one, or a built-in
 * handler when none will do. RunChain then runs the chosen middleware and handler. A match points
 * into the table, which must outlive it; routes added after Compile do not reach a finished table.
 */
#include "framework/http/router.h"

#include <algorithm>
#include <set>
#include <span>

namespace tallowfen::framework::http {
namespace {

// The numbers are the ranking: CompareSpecificity subtracts them, so a literal beats a parameter
// and a parameter beats a catch-all.
enum class SegmentKind { kCatchAll = 0, kParam = 1, kLiteral = 2 };

struct Segment {
  SegmentKind kind;
  std::string text;  // the literal, or the parameter's name
};

// An ASCII letter or underscore comes first, and digits may follow: "id2" passes, "2id" and the
// empty name do not.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// "/users/{id}" gives the literal "users" and the parameter "id". A trailing slash gives a last,
// empty literal, so "/users" and "/users/" are different patterns, and "/" is one empty literal.
base::Result<std::vector<Segment>> ParsePattern(std::string_view pattern) {
  if (pattern.empty() || pattern[0] != '/')
    return base::Failf("pattern {:?} must begin with \"/\"", std::string(pattern));
  std::vector<Segment> out;
  std::set<std::string, std::less<>> names;
  std::string_view rest = pattern.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // Tested when a further segment begins, so "/{rest...}/" is refused too: its last slash starts
    // an empty one.
    if (!out.empty() && out.back().kind == SegmentKind::kCatchAll)
      return base::Failf("pattern {:?}: \"{{name...}}\" must be the last segment",
                         std::string(pattern));
    if (!seg.empty() && seg.front() == '{') {
      // A lone "{" fails here as well, so the segment has at least two characters when the braces
      // are cut off below.
      if (seg.back() != '}') return base::Failf("pattern {:?}: bad segment", std::string(pattern));
      std::string_view name = seg.substr(1, seg.size() - 2);
      SegmentKind kind = SegmentKind::kParam;
      // "{...}" has nothing before the dots, so it stays a parameter and its name is refused
      // below.
      if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
        name.remove_suffix(3);
        kind = SegmentKind::kCatchAll;
      }
      if (!ValidName(name))
        return base::Failf("pattern {:?}: bad parameter name", std::string(pattern));
      if (!names.insert(std::string(name)).second)
        return base::Failf("pattern {:?}: parameter {:?} repeats", std::string(pattern),
                           std::string(name));
      out.push_back({kind, std::string(name)});
    } else {
      // A parameter fills a whole segment; "a{id}" is refused.
      if (seg.find_first_of("{}") != std::string_view::npos)
        return base::Failf("pattern {:?}: bad segment", std::string(pattern));
      out.push_back({SegmentKind::kLiteral, std::string(seg)});
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

// Only a doubled slash is mended: "/api/" and "/users" give "/api/users", but "/api" and "users"
// give "/apiusers". Two empty texts give "/".
std::string JoinPath(std::string_view prefix, std::string_view pattern) {
  std::string p(prefix);
  if (!p.empty() && p.back() == '/' && !pattern.empty() && pattern.front() == '/') p.pop_back();
  p += pattern;
  if (p.empty()) p.push_back('/');
  return p;
}

// A decoded segment may itself hold slashes, from "%2F", so it is cut at both kinds of slash and
// each piece compared: "a/../b" is found, "a..b" is not. The loop runs one past the end to test
// the last piece.
bool HasDotDot(std::string_view seg) {
  if (seg.find("..") == std::string_view::npos) return false;
  size_t start = 0;
  for (size_t i = 0; i <= seg.size(); ++i) {
    if (i < seg.size() && seg[i] != '/' && seg[i] != '\\') continue;
    if (seg.substr(start, i - start) == "..") return true;
    start = i + 1;
  }
  return false;
}

}  // namespace

// One route with all it inherits already merged, so serving it needs no look at its groups.
struct CompiledRoutes::Entry {
  std::string method;
  std::string pattern;
  std::vector<Segment> segments;
  std::vector<MiddlewareFunc> chain;
  Handler handler;
  std::optional<size_t> body_limit;
  bool run_inline = false;
};

namespace {

// The order of a node's literal segments: by length, then by their bytes (most segments a path
// is looked up by differ in length from most literals, which the first test tells).
bool LiteralLess(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

// One position in the tree, reached after a number of segments. Nodes refer to each other by
// index, because the vector that holds them moves them as it grows.
struct CompiledRoutes::Node {
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // The node after each literal segment, by the segment, in LiteralLess order.
  std::vector<std::pair<std::string, size_t>> literals;
  size_t param = kNone;  // the node after a "{name}" segment
  // The routes (indexes into entries_) whose pattern ends here, and those whose catch-all is the
  // segment after this node's.
  std::vector<size_t> ends;
  std::vector<size_t> catch_alls;
};

// Defined after Entry and Node, whose complete types are needed to destroy the table's lists.
CompiledRoutes::~CompiledRoutes() = default;

// --- registration

Route::Route(std::string method, std::string pattern, Handler handler)
    : method_(std::move(method)), pattern_(std::move(pattern)), handler_(std::move(handler)) {}

Route& Route::Use(MiddlewareFunc fn) { return Use(Middleware{std::move(fn), std::nullopt}); }
Route& Route::Use(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  return *this;
}
// The limit travels as a middleware without a function. Compile reads the list in order, so the
// last limit set wins.
Route& Route::SetBodyLimit(size_t bytes) { return Use(Middleware{nullptr, bytes}); }
Route& Route::RunInline() {
  run_inline_ = true;
  return *this;
}

RouterGroup::RouterGroup(std::string prefix) : prefix_(std::move(prefix)) {}
RouterGroup::~RouterGroup() = default;

// Groups are held by pointer, so the reference returned stays valid as more are added; Add does
// the same for routes.
RouterGroup& RouterGroup::Group(std::string_view prefix) {
  groups_.push_back(std::make_unique<RouterGroup>(std::string(prefix)));
  return *groups_.back();
}
RouterGroup& RouterGroup::Use(MiddlewareFunc fn) {
  return Use(Middleware{std::move(fn), std::nullopt});
}
RouterGroup& RouterGroup::Use(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  return *this;
}
RouterGroup& RouterGroup::SetBodyLimit(size_t bytes) { return Use(Middleware{nullptr, bytes}); }

Route& RouterGroup::Add(std::string_view method, std::string_view pattern, Handler handler) {
  routes_.push_back(
      std::make_unique<Route>(std::string(method), std::string(pattern), std::move(handler)));
  return *routes_.back();
}

Router::Router() = default;
Router::~Router() = default;

base::Result<std::shared_ptr<const CompiledRoutes>> Router::Compile() const {
  auto table = std::shared_ptr<CompiledRoutes>(new CompiledRoutes());
  // Kept apart from the entries as well, because Match gives this chain to requests that no route
  // serves.
  for (const auto& m : middleware_)
    if (m.fn) table->global_.push_back(m.fn);
  std::optional<size_t> root_limit;
  for (const auto& m : middleware_)
    if (m.body_limit) root_limit = m.body_limit;

  struct Frame {
    std::string prefix;
    std::vector<MiddlewareFunc> chain;  // below the router's own
    std::optional<size_t> body_limit;
  };
  std::optional<base::Error> failure;
  // A std::function, so that the lambda can call itself for child groups. Each group works on its
  // own copy of the frame, and siblings do not see each other's prefix or middleware.
  std::function<void(const RouterGroup&, const Frame&)> walk = [&](const RouterGroup& g,
                                                                   const Frame& outer) {
    Frame f = outer;
    // The router's own functions and limit are already in global_ and root_limit; taking them
    // again would run each function twice.
    if (&g != this) {
      f.prefix = JoinPath(outer.prefix, g.prefix_);
      for (const auto& m : g.middleware_) {
        if (m.fn) f.chain.push_back(m.fn);
        if (m.body_limit) f.body_limit = m.body_limit;
      }
    }
    for (const auto& r : g.routes_) {
      CompiledRoutes::Entry e;
      e.method = r->method_;
      e.pattern = JoinPath(f.prefix, r->pattern_);
      auto segments = ParsePattern(e.pattern);
      if (!segments) {
        // The first failure is the one reported; the walk goes on but does not replace it.
        if (!failure) failure = segments.error();
        continue;
      }
      e.segments = std::move(*segments);
      // The order is the router's functions, then those of the groups from outer to inner, then
      // the route's own.
      e.chain = table->global_;
      e.chain.insert(e.chain.end(), f.chain.begin(), f.chain.end());
      e.body_limit = f.body_limit;
      // The innermost limit wins: with 10 on the router and 20 on the group, a route that sets
      // none gets 20.
      for (const auto& m : r->middleware_) {
        if (m.fn) e.chain.push_back(m.fn);
        if (m.body_limit) e.body_limit = m.body_limit;
      }
      e.handler = r->handler_;
      e.run_inline = r->run_inline_;
      if (!e.handler) {
        if (!failure)
          failure = base::Error(fmt::format("route {} {} has no handler", e.method, e.pattern));
        continue;
      }
      table->entries_.push_back(std::move(e));
    }
    for (const auto& child : g.groups_) walk(*child, f);
  };
  walk(*this, Frame{"", {}, root_limit});
  if (failure) return base::Fail(*failure);

  // Two routes with the same method and the same shape could never both be reached.
  for (size_t i = 0; i < table->entries_.size(); ++i) {
    for (size_t j = i + 1; j < table->entries_.size(); ++j) {
      const auto& a = table->entries_[i];
      const auto& b = table->entries_[j];
      if (a.method != b.method || a.segments.size() != b.segments.size()) continue;
      bool same = true;
      for (size_t k = 0; k < a.segments.size() && same; ++k) {
        // Parameter names do not count: "/users/{id}" and "/users/{name}" are duplicates under one
        // method. A route for any method beside one for GET is not a duplicate, since the methods
        // differ as texts.
        same = a.segments[k].kind == b.segments[k].kind &&
               (a.segments[k].kind != SegmentKind::kLiteral ||
                a.segments[k].text == b.segments[k].text);
      }
      if (same)
        return base::Failf("duplicate route {} {} (also {})", a.method.empty() ? "*" : a.method,
                           b.pattern, a.pattern);
    }
  }
  using Node = CompiledRoutes::Node;
  std::vector<Node>& nodes = table->nodes_;
  // Node 0 is the root, where Match begins.
  nodes.emplace_back();
  for (size_t i = 0; i < table->entries_.size(); ++i) {
    size_t at = 0;
    bool catch_all = false;
    for (const Segment& seg : table->entries_[i].segments) {
      if (seg.kind == SegmentKind::kCatchAll) {
        // A catch-all gets no node of its own; it is noted at the node before it and ends the
        // pattern.
        nodes[at].catch_alls.push_back(i);
        catch_all = true;
        break;
      }
      size_t next = Node::kNone;
      if (seg.kind == SegmentKind::kParam) {
        next = nodes[at].param;
        if (next == Node::kNone) nodes[at].param = next = nodes.size();
      } else {
        auto& literals = nodes[at].literals;
        // The insertion point keeps the list sorted. VisitMatches searches by the same order, so
        // the two must change together.
        auto it = std::lower_bound(
            literals.begin(), literals.end(), seg.text,
            [](const auto& l, const std::string& t) { return LiteralLess(l.first, t); });
        if (it != literals.end() && it->first == seg.text) {
          next = it->second;
        } else {
          next = nodes.size();
          literals.insert(it, {seg.text, next});
        }
      }
      // next equals the size only when a new node was numbered above. It is added here, after the
      // last use of the reference into the node list, because growing the list may move its nodes.
      if (next == nodes.size()) nodes.emplace_back();
      at = next;
    }
    if (!catch_all) nodes[at].ends.push_back(i);
  }
  // These handlers live in the table so that Match can point to them as it does to a route's.
  table->not_found_ = [](Event&) -> base::Status { return base::Fail(NewNotFoundError()); };
  table->method_not_allowed_ = [](Event&) -> base::Status {
    return base::Fail(NewApiError(405, "Method not allowed"));
  };
  table->bad_path_ = [](Event&) -> base::Status { return base::Fail(InvalidPathError()); };
  return std::shared_ptr<const CompiledRoutes>(std::move(table));
}

// --- matching

base::Error InvalidPathError() { return NewBadRequestError("Invalid request path"); }

namespace {

// SplitRequestPath into the first `count` strings of `out`, reusing the strings it holds (it
// grows as needed, never shrinks); the reason when the path is refused, else null.
const char* SplitInto(std::string_view raw_path, std::vector<std::string>& out, size_t& count) {
  count = 0;
  if (raw_path.empty() || raw_path[0] != '/') return "path must begin with \"/\"";
  std::string_view rest = raw_path.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    // Strings beyond count are left over from longer paths and must not be read.
    if (count == out.size()) out.emplace_back();
    std::string& seg = out[count++];
    // Splitting comes before decoding, so "/a%2Fb/c" gives the segments "a/b" and "c". The checks
    // below come after it, so they also see a ".." written as "%2e%2e".
    if (!PercentDecodeInto(rest.substr(0, slash), seg)) return "broken escape in path";
    if (seg.find('\0') != std::string::npos) return "NUL in path";
    if (HasDotDot(seg)) return "\"..\" in path";
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return nullptr;
}

}  // namespace

base::Result<std::vector<std::string>> SplitRequestPath(std::string_view raw_path) {
  std::vector<std::string> out;
  size_t count = 0;
  if (const char* refused = SplitInto(raw_path, out, count)) return base::Fail(refused);
  out.resize(count);
  return out;
}

namespace {

// Calls `visit` with every route of the tree below `node` (reached after `depth` segments) whose
// pattern matches the path.
template <class Visit>
void VisitMatches(const std::vector<CompiledRoutes::Node>& nodes, size_t node, size_t depth,
                  std::span<const std::string> path, Visit& visit) {
  const CompiledRoutes::Node& n = nodes[node];
  // A catch-all needs its own segment, possibly empty: "/files/{rest...}" matches "/files/" but
  // not "/files".
  if (depth < path.size()) {
    for (size_t e : n.catch_alls) visit(e);
  }
  if (depth == path.size()) {
    for (size_t e : n.ends) visit(e);
    return;
  }
  const std::string& seg = path[depth];
  auto it =
      std::lower_bound(n.literals.begin(), n.literals.end(), seg,
                       [](const auto& l, const std::string& s) { return LiteralLess(l.first, s); });
  // Both branches are followed, not just the first that fits: "/users/me" visits "/users/me" and
  // "/users/{id}", and Match needs each of them to compare methods and collect the allowed ones.
  if (it != n.literals.end() && it->first == seg)
    VisitMatches(nodes, it->second, depth + 1, path, visit);
  // A parameter does not take an empty segment, so "/users/{id}" does not match "/users/".
  if (n.param != CompiledRoutes::Node::kNone && !seg.empty())
    VisitMatches(nodes, n.param, depth + 1, path, visit);
}

// >0 when `a` is more specific than `b`.
int CompareSpecificity(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  size_t n = std::min(a.size(), b.size());
  // The first segment of a different kind decides, from the left: "/a/{x}" beats "/{y}/b" for the
  // path "/a/b". Length counts only when the shared segments are of the same kinds.
  for (size_t i = 0; i < n; ++i) {
    if (a[i].kind != b[i].kind) return int(a[i].kind) - int(b[i].kind);
  }
  return int(a.size()) - int(b.size());
}

bool IsCatchAll(const std::vector<Segment>& pattern) {
  return !pattern.empty() && pattern.back().kind == SegmentKind::kCatchAll;
}

// An exact method ranks 2, GET standing in for HEAD 1, and a route for any method 0; -1 means the
// route does not serve the method.
int MethodRank(std::string_view route_method, std::string_view method) {
  if (route_method == method) return 2;
  if (method == "HEAD" && route_method == "GET") return 1;
  if (route_method.empty()) return 0;
  return -1;
}

}  // namespace

RouteMatch CompiledRoutes::Match(std::string_view method, std::string_view raw_path) const {
  RouteMatch m;
  // Stands for every outcome but a found route, so the router's middleware also runs around the
  // error handlers.
  m.chain = &global_;
  // The path's segments, in strings each thread keeps for its next requests.
  thread_local std::vector<std::string> scratch;
  size_t count = 0;
  const bool refused = SplitInto(raw_path, scratch, count) != nullptr;
  // The span covers this path's segments only, not the leftovers behind them.
  const std::span<const std::string> path(scratch.data(), count);
  if (refused) {
    m.kind = RouteMatch::Kind::kBadPath;
    m.handler = &bad_path_;
    return m;
  }
  // The most specific route of the method wins. A route whose pattern ends in a catch-all is a
  // fallback: it does not make a path exist for other methods, and it gives way (405) to a route
  // without one that matches the path more specifically under another method.
  const Entry* best = nullptr;
  int best_rank = -1;
  // Routes of other methods that match the path, in a list each thread reuses.
  thread_local std::vector<const Entry*> other_methods;
  other_methods.clear();
  // (The order in which matching routes come makes no difference: two of them can be equally
  // specific only under different methods, whose ranks differ.)
  auto visit = [&](size_t index) {
    const Entry& e = entries_[index];
    int rank = MethodRank(e.method, method);
    if (rank < 0) {
      if (!IsCatchAll(e.segments)) other_methods.push_back(&e);
      return;
    }
    int cmp = best ? CompareSpecificity(e.segments, best->segments) : 1;
    // Specificity comes before the method: for GET "/users/me" a route for any method at
    // "/users/me" beats GET "/users/{id}". The rank settles only equal patterns.
    if (cmp > 0 || (cmp == 0 && rank > best_rank)) {
      best = &e;
      best_rank = rank;
    }
  };
  VisitMatches(nodes_, 0, 0, path, visit);
  std::set<std::string> allowed;
  for (const Entry* e : other_methods) {
    // With GET "/files/{rest...}" and POST "/files/a", a GET of "/files/a" is answered 405,
    // because the fallback gives way to the literal. With GET "/files/{name}" instead, the GET
    // route is served.
    if (best &&
        (!IsCatchAll(best->segments) || CompareSpecificity(e->segments, best->segments) <= 0))
      continue;
    // The set drops repeated methods and sorts them, so the list reads the same whatever the order
    // of the routes. HEAD is added because GET routes serve it.
    allowed.insert(e->method);
    if (e->method == "GET") allowed.insert("HEAD");
  }
  if (!allowed.empty()) {
    m.kind = RouteMatch::Kind::kMethodNotAllowed;
    m.handler = &method_not_allowed_;
    for (const auto& a : allowed) m.allow += (m.allow.empty() ? "" : ", ") + a;
    return m;
  }
  if (!best) {
    m.kind = RouteMatch::Kind::kNotFound;
    m.handler = &not_found_;
    return m;
  }
  m.kind = RouteMatch::Kind::kFound;
  m.pattern = best->pattern;
  m.chain = &best->chain;
  m.handler = &best->handler;
  m.body_limit = best->body_limit;
  m.run_inline = best->run_inline;
  // The chosen pattern matched, so its segment i lines up with path[i], up to a catch-all that
  // takes all the rest.
  for (size_t i = 0; i < best->segments.size(); ++i) {
    const Segment& s = best->segments[i];
    if (s.kind == SegmentKind::kParam) {
      m.values.emplace_back(s.text, path[i]);
    } else if (s.kind == SegmentKind::kCatchAll) {
      std::string rest;
      // For "/files/{rest...}" the path "/files/a/b" gives "a/b", and "/files/" gives the empty
      // text.
      for (size_t j = i; j < path.size(); ++j) {
        if (j > i) rest.push_back('/');
        rest += path[j];
      }
      m.values.emplace_back(s.text, std::move(rest));
    }
  }
  return m;
}

// Counts the registered routes of this group and those below it, whether or not they would
// compile.
size_t RouterGroup::RouteCount() const {
  size_t n = routes_.size();
  for (const auto& g : groups_) n += g->RouteCount();
  return n;
}

std::vector<CompiledRoutes::RouteInfo> CompiledRoutes::Routes() const {
  std::vector<RouteInfo> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back({e.method, e.pattern});
  return out;
}

namespace {

// One run through a chain; each middleware's Next (a pointer and an index, which a
// std::function holds without allocating) runs the rest.
struct ChainRun {
  Event& e;
  const std::vector<MiddlewareFunc>& chain;
  const Handler& handler;

  base::Status Step(size_t i) {
    // The handler runs when the index passes the last middleware, at once if the chain is empty.
    if (i == chain.size()) return handler(e);
    // The closure points to this run, which lives in RunChain's frame, so a middleware may call
    // next only before RunChain returns. One that returns without calling it ends the chain:
    // nothing further in runs, and its own result goes back outwards.
    Next next = [this, i] { return Step(i + 1); };
    return chain[i](e, next);
  }
};

}  // namespace

base::Status RunChain(Event& e, const std::vector<MiddlewareFunc>& chain, const Handler& handler) {
  ChainRun run{e, chain, handler};
  return run.Step(0);
}

}  // namespace tallowfen::framework::http
