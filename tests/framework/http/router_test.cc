/*
 * Checks which handler a request reaches and what it meets on the way: path values, status, Allow
 * header and middleware order. Most tests register patterns on a Router, start a server on it and
 * send requests whose handlers answer with their own name, so the reply shows which pattern won.
 * The precedence they pin down is literal before parameter before catch-all, and an exact method
 * before any method. Faulty patterns are checked without a server, through Compile.
 */
#include <gtest/gtest.h>

#include "framework/http/router.h"
#include "testing/test_server.h"
#include "testing/wire_client.h"

namespace tallowfen::framework::http {
namespace {

using testing::WireClient;

// Every route answers its own name and the path values it saw.
Handler Named(std::string name) {
  // The name is captured by copy, since the handler outlives this call.
  return [name](Event& e) -> base::Status {
    // Starts as an object, so a route without parameters reports {} and not null.
    nlohmann::json values = nlohmann::json::object();
    for (const auto& [k, v] : e.request().path_values()) values[k] = v;
    return e.JSON(200, nlohmann::json{{"route", name}, {"values", values}});
  };
}

// What a request of `method` for `target` is answered: the status, with the route that answered
// (200) or the Allow header (405).
struct Answer {
  std::string method, target;
  int status;
  std::string route_or_allow;  // the route that answered, or the Allow header of a 405
};

// A missing reply ends this helper at the failed ASSERT and skips the remaining cases, but the
// calling test goes on.
void ExpectAnswers(int port, const std::vector<Answer>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto res = testing::Fetch(port, tc.method, tc.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status) << res->body;
    if (tc.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(res->body)["route"], tc.route_or_allow);
    } else if (tc.status == 405) {
      EXPECT_EQ(res->headers.Get("Allow"), tc.route_or_allow);
    } else {
      // An Allow header on a 404 would claim that the path exists under some other method.
      EXPECT_FALSE(res->headers.Has("Allow"));
    }
  }
}

TEST(RouterTest, MostSpecificRouteWins) {
  Router r;
  // The broadest pattern is registered first, so a router that took the first match would fail
  // nearly every case below.
  r.GET("/{path...}", Named("catch-all"));
  r.GET("/workspaces/roots", Named("roots"));
  r.GET("/workspaces/{id}", Named("workspace"));
  r.GET("/workspaces/{id}/children", Named("children"));
  r.POST("/workspaces/{id}/documents/{docId}/start-processing", Named("start"));
  r.GET("/a/{x}/c", Named("param-first"));
  r.GET("/a/b/{y}", Named("literal-first"));
  r.GET("/files/{rest...}", Named("files"));
  r.GET("/dir/", Named("dir-slash"));
  // Any() and PUT share one pattern, so the method alone decides between them.
  r.Any("/any/{id}", Named("any"));
  r.PUT("/any/{id}", Named("put-any"));
  TestServer server(r);
  ASSERT_TRUE(server.ok()) << server.status().error().Text();

  struct Case {
    std::string method, target, route;
    nlohmann::json values;
  };
  // Values arrive decoded: "w%201" gives "w 1", and in a catch-all an escaped slash reads like a
  // real one. A trailing slash matters: "/files/" matches "/files/{rest...}" with an empty rest,
  // while "/files" lacks that segment and falls to the root catch-all, as "/dir" does beside
  // "/dir/".
  const std::vector<Case> cases = {
      {"GET", "/workspaces/roots", "roots", nlohmann::json::object()},
      {"GET", "/workspaces/w1", "workspace", {{"id", "w1"}}},
      {"GET", "/workspaces/w%201", "workspace", {{"id", "w 1"}}},  // decoded
      {"GET", "/workspaces/w1/children", "children", {{"id", "w1"}}},
      {"POST",
       "/workspaces/w1/documents/d2/start-processing",
       "start",
       {{"id", "w1"}, {"docId", "d2"}}},
      {"GET", "/workspaces/", "catch-all", {{"path", "workspaces/"}}},  // {id} needs a segment
      {"GET", "/a/b/c", "literal-first", {{"y", "c"}}},
      {"GET", "/a/z/c", "param-first", {{"x", "z"}}},
      {"GET", "/files/x/y%2Fz.txt", "files", {{"rest", "x/y/z.txt"}}},
      {"GET", "/files/", "files", {{"rest", ""}}},
      {"GET", "/files", "catch-all", {{"path", "files"}}},
      {"GET", "/dir/", "dir-slash", nlohmann::json::object()},
      {"GET", "/dir", "catch-all", {{"path", "dir"}}},
      {"GET", "/", "catch-all", {{"path", ""}}},
      {"GET", "/kw/x/y?q=1", "catch-all", {{"path", "kw/x/y"}}},
      // Longer than every pattern: only catch-alls reach it.
      {"GET", "/files/a/b/c/d/e/f", "files", {{"rest", "a/b/c/d/e/f"}}},
      {"GET",
       "/workspaces/w1/documents/d2/start-processing/x",
       "catch-all",
       {{"path", "workspaces/w1/documents/d2/start-processing/x"}}},
      {"DELETE", "/any/7", "any", {{"id", "7"}}},
      {"PUT", "/any/7", "put-any", {{"id", "7"}}},  // the exact method beats any method
  };
  WireClient c(server.port());  // all on one keep-alive connection
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    ASSERT_TRUE(c.Send(testing::MakeRequest(tc.method, tc.target)));
    auto res = c.Read();
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    auto body = nlohmann::json::parse(res->body);
    EXPECT_EQ(body["route"], tc.route);
    EXPECT_EQ(body["values"], tc.values);
  }
}

// A path whose segment leads both to a literal and to a parameter is matched along both: a
// literal that leads nowhere further gives way to the parameter, and every method of either
// branch is allowed.
TEST(RouterTest, EveryBranchASegmentLeadsToIsTried) {
  Router r;
  r.GET("/workspaces/roots", Named("roots"));
  r.GET("/workspaces/{id}/children", Named("children"));
  // The segment "b" fits three patterns here: the literal, {x}, and the prefix of the catch-all.
  r.POST("/a/b/c/d", Named("literal"));
  r.GET("/a/{x}/c/{y}", Named("params"));
  r.PUT("/a/b/{z...}", Named("rest"));
  TestServer server(r);
  ASSERT_TRUE(server.ok()) << server.status().error().Text();

  // For GET /a/b/c/d the literal branch has just POST, so {x}=b and {y}=d answer. PUT on that path
  // matches the catch-all, but the POST route is more specific, which makes it a 405 that lists
  // POST alone. DELETE matches nothing, so its Allow joins both branches, with HEAD implied by
  // GET. GET /a/b/c is a 404, since a PUT catch-all does not make the path exist.
  ExpectAnswers(server.port(),
                {
                    {"GET", "/workspaces/roots/children", 200, "children"},
                    {"GET", "/workspaces/roots", 200, "roots"},
                    {"GET", "/a/b/c/d", 200, "params"},
                    {"POST", "/a/b/c/d", 200, "literal"},
                    {"PUT", "/a/b/x/y", 200, "rest"},
                    // The catch-all gives way to a more specific route of another method.
                    {"PUT", "/a/b/c/d", 405, "POST"},
                    {"DELETE", "/a/b/c/d", 405, "GET, HEAD, POST"},
                    {"DELETE", "/a/q/c/d", 405, "GET, HEAD"},
                    {"GET", "/a/b/c", 404, ""},
                    {"GET", "/workspaces//children", 404, ""},  // a parameter needs a segment
                });
}

TEST(RouterTest, NotFoundMethodNotAllowedAndHead) {
  Router r;
  r.GET("/items/{id}",
        [](Event& e) { return e.String(200, "item " + e.request().PathValue("id")); });
  r.DELETE("/items/{id}", [](Event& e) { return e.NoContent(); });
  TestServer server(r);
  ASSERT_TRUE(server.ok());

  auto missing = testing::Fetch(server.port(), "GET", "/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // No handler ran, so this body is the framework's own and has the same shape as a handler's
  // error.
  EXPECT_EQ(nlohmann::json::parse(missing->body),
            nlohmann::json::parse(
                R"({"status":404,"message":"The requested resource wasn't found.","data":{}})"));

  auto wrong = testing::Fetch(server.port(), "POST", "/items/1");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 405);
  // The methods are sorted rather than in registration order, and HEAD is there because GET is.
  EXPECT_EQ(wrong->headers.Get("Allow"), "DELETE, GET, HEAD");
  EXPECT_EQ(nlohmann::json::parse(wrong->body)["message"], "Method not allowed.");

  // No HEAD route is registered: the GET handler answers it. The length is that of the body GET
  // would send, "item 1" with 6 bytes, but the body itself is withheld.
  auto head = testing::Fetch(server.port(), "HEAD", "/items/1");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Length"), "6");
  EXPECT_TRUE(head->body.empty());

  auto deleted = testing::Fetch(server.port(), "DELETE", "/items/1");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  // HTTP forbids a Content-Length on a 204, so even a zero would be wrong here.
  EXPECT_FALSE(deleted->headers.Has("Content-Length"));
}

// Refused paths answer 400; the segments of one request never leak into the next one's match.
TEST(RouterTest, PathsAreSplitAndRefusedPerRequest) {
  Router r;
  r.GET("/items/{id}",
        [](Event& e) { return e.String(200, "item " + e.request().PathValue("id")); });
  TestServer server(r);
  ASSERT_TRUE(server.ok());
  // The longest path comes first, so segments left over from it would spoil the shorter matches
  // after it. Dot-dot is looked for after decoding: "a%2F.." becomes "a/.." and is refused, just
  // as "%2e%2e" is. "%zz" is no valid escape, and "%00" would put a NUL into the path.
  struct Case {
    std::string target;
    int status;
    std::string body;  // for 200
  } cases[] = {
      {"/items/a/b/c/d/e", 404, ""}, {"/items/a%zz", 400, ""},          {"/items/%2e%2e", 400, ""},
      {"/items/a%00b", 400, ""},     {"/items/a%2F..", 400, ""},        {"/items/7", 200, "item 7"},
      {"/items/", 404, ""},          {"/items/x%20y", 200, "item x y"},
  };
  WireClient c(server.port());  // one connection: one I/O thread for every request
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    ASSERT_TRUE(c.Send(testing::MakeRequest("GET", tc.target)));
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status) << res->body;
    if (tc.status == 200) {
      EXPECT_EQ(res->body, tc.body);
    }
  }
  auto split = SplitRequestPath("/a/b%20c/");
  ASSERT_TRUE(split);
  // The trailing slash gives an empty last segment, so "/a/b c" and "/a/b c/" stay distinct.
  EXPECT_EQ(*split, (std::vector<std::string>{"a", "b c", ""}));
  // A path has to begin with a slash; it is not added for the caller.
  EXPECT_FALSE(SplitRequestPath("a/b"));
  EXPECT_FALSE(SplitRequestPath("/a/%2e%2e/b"));
}

// A catch-all is a fallback: it makes no path exist for other methods, and a route that names
// the path under another method is a 405 even where the catch-all would take the method.
TEST(RouterTest, CatchAllsNeitherClaimPathsNorHideOtherMethods) {
  Router r;
  r.GET("/{path...}", Named("pages"));
  r.Any("/api/{path...}", Named("api-fallback"));
  r.POST("/api/search", Named("search"));
  r.GET("/api/items/{id}", Named("item"));
  r.PATCH("/api/items/{id}", Named("item-update"));
  r.GET("/files/{rest...}", Named("files"));
  TestServer server(r);
  ASSERT_TRUE(server.ok());

  // GET /api/search could go to either catch-all, yet the POST route names that path, so the
  // answer is 405. POST /login is covered by the GET catch-all alone, so it is a 404 and not a
  // 405.
  ExpectAnswers(server.port(), {
                                   {"POST", "/api/search", 200, "search"},
                                   {"GET", "/api/search", 405, "POST"},
                                   {"DELETE", "/api/items/1", 405, "GET, HEAD, PATCH"},
                                   {"POST", "/api/nothing/here", 200, "api-fallback"},
                                   {"GET", "/api/nothing", 200, "api-fallback"},
                                   {"GET", "/login", 200, "pages"},
                                   {"POST", "/login", 404, ""},
                                   {"PUT", "/files/a/b", 404, ""},
                               });
}

TEST(RouterTest, GroupsAndMiddlewareRunOutsideIn) {
  // Static, so the lambdas below can use the key without capturing it, and all of them share the
  // same one.
  static const base::ContextKey<std::vector<std::string>> kTrace("trace");
  auto mark = [](std::string name) {
    return [name](Event& e, const Next& next) -> base::Status {
      // Whichever marker runs first creates the trace, so none depends on being the outermost.
      auto* trace = e.Get(kTrace);
      if (!trace) {
        e.Set(kTrace, std::vector<std::string>{});
        trace = e.Get(kTrace);
      }
      trace->push_back(name + ">");
      base::Status st = next();
      // Looked up again instead of kept across next(), which runs code that could set the key
      // anew.
      e.Get(kTrace)->push_back("<" + name);
      return st;
    };
  };
  // Writes no reply of its own; the outermost middleware turns success into a 204.
  auto handler = [](Event& e) -> base::Status {
    e.Get(kTrace)->push_back("handler");
    return base::Ok();
  };
  std::vector<std::string> seen;
  std::mutex mu;
  Router r;
  // The outermost middleware reports the finished trace.
  r.Use([&](Event& e, const Next& next) -> base::Status {
    // By the time next() returns, the inner layers have added their closing marks. An error is
    // passed on unchanged, so the 403 and 404 below keep their status.
    base::Status st = next();
    std::lock_guard<std::mutex> g(mu);
    if (auto* t = e.Get(kTrace)) seen = *t;
    if (st) return e.NoContent();
    return st;
  });
  r.Use(mark("global"));
  RouterGroup& api = r.Group("/api");
  RouterGroup& v1 = api.Group("/v1");
  v1.GET("/x", handler).Use(mark("route"));
  v1.Use(mark("v1"));  // added after the route: still applies
  api.Use(mark("api"));
  // This middleware returns without calling next(), so the handler does not run, while the layers
  // around it still finish their second half.
  api.Group("/closed")
      .Use([](Event&, const Next&) -> base::Status { return base::Fail(NewForbiddenError()); })
      .GET("/y", handler);
  TestServer server(r);
  ASSERT_TRUE(server.ok());

  auto res = testing::Fetch(server.port(), "GET", "/api/v1/x");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  // The order follows the nesting of router, group, inner group and route, and not the order of
  // the Use calls: "api" was added last but runs second.
  EXPECT_EQ(seen, (std::vector<std::string>{"global>", "api>", "v1>", "route>", "handler", "<route",
                                            "<v1", "<api", "<global"}));

  auto closed = testing::Fetch(server.port(), "GET", "/api/closed/y");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 403);
  EXPECT_EQ(seen, (std::vector<std::string>{"global>", "api>", "<api", "<global"}));

  // The router's own middleware also runs for paths no route matches.
  seen.clear();
  auto missing = testing::Fetch(server.port(), "GET", "/api/v2/x");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // "/api/v2/x" lies under the prefix of the "/api" group, but without a matching route the
  // group's middleware does not run.
  EXPECT_EQ(seen, (std::vector<std::string>{"global>", "<global"}));
}

TEST(RouterTest, CompileRefusesBadPatterns) {
  // Each pattern is paired with a part of the error text it must produce.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"/a/{rest...}/b", "must be the last segment"},
      {"/a/{id}/{id}", "repeats"},
      {"/a/{1x}", "bad parameter name"},
      {"/a/x{id}", "bad segment"},
      {"no-slash", "must begin with"},
  };
  for (const auto& [pattern, text] : bad) {
    // A new router for each pattern, so the error can come from this one alone.
    Router r;
    r.GET(pattern, [](Event& e) { return e.NoContent(); });
    // Registering a bad pattern reports nothing at the call; the failure appears here.
    auto compiled = r.Compile();
    ASSERT_FALSE(compiled) << pattern;
    EXPECT_NE(compiled.error().Text().find(text), std::string::npos) << compiled.error().Text();
  }
  Router dup;
  // The group prefix is joined before comparing, and parameter names do not tell patterns apart:
  // both routes match /api/items/7, so the second is a duplicate.
  dup.Group("/api").GET("/items/{id}", [](Event& e) { return e.NoContent(); });
  dup.GET("/api/items/{other}", [](Event& e) { return e.NoContent(); });
  auto compiled = dup.Compile();
  ASSERT_FALSE(compiled);
  EXPECT_NE(compiled.error().Text().find("duplicate route GET"), std::string::npos);
}

}  // namespace
}  // namespace tallowfen::framework::http
