// The catch-all route over a small front end.
#include "app/frontend.h"

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "framework/http/static.h"

namespace tallowfen::app {
namespace {

using testing::Call;
using testing::Reply;

// Runs GET requests through the catch-all handler of a FrontEnd and checks which file, redirect or
// 404 comes back. Site() builds the file set, and each file holds its own name in angle brackets,
// so the reply body proves which file was chosen. The last test skips the handler and asks
// ResolveFilePath itself, because the lookup and the handler can answer differently for the same
// path.
std::shared_ptr<const framework::http::FileSet> Site() {
  auto files = std::make_shared<framework::http::FileSet>();
  for (const char* name :
       {"index.html", "app.html", "login.html", "install.html", "docs/index.html",
        "docs/features.html", "docs/features/search.html", "guides/index.html",
        "oauth/callback.html", "_app/version.json", "_app/immutable/entry.js",
        "_app/immutable/app.css", "robots.txt", "favicon.png"})
    files->Add(name, std::string("<") + name + ">");
  return files;
}

TEST(FrontEndTest, PathsToFilesAndRedirects) {
  FrontEnd site(Site());
  struct Case {
    std::string target;
    int status;
    std::string body_or_location;  // the file served, or the Location of a redirect
    std::string content_type;
    std::string host = "localhost:8090";
  };
  const Case cases[] = {
      {"/", 200, "<index.html>", "text/html"},
      {"/kw", 200, "<app.html>", "text/html"},
      {"/kw/chats/abc", 200, "<app.html>", "text/html"},
      {"/login", 200, "<login.html>", "text/html"},
      {"/install", 200, "<install.html>", "text/html"},
      {"/docs", 301, "/docs/index", ""},
      {"/docs/", 301, "/docs/index", ""},
      {"/docs/index", 200, "<docs/index.html>", "text/html"},
      // A folder with a page of its name and no index: the final "/" goes, the query stays.
      {"/docs/features/?tab=2", 301, "/docs/features?tab=2", ""},
      {"/docs/features", 200, "<docs/features.html>", "text/html"},
      {"/guides/", 200, "<guides/index.html>", "text/html"},
      {"/oauth/callback?code=1", 200, "<oauth/callback.html>", "text/html"},
      {"/_app/immutable/entry.js", 200, "<_app/immutable/entry.js>", "application/javascript"},
      {"/_app/immutable/app.css", 200, "<_app/immutable/app.css>", "text/css"},
      {"/_app/version.json", 200, "<_app/version.json>", "application/json"},
      {"/robots.txt", 200, "<robots.txt>", "text/plain"},
      {"/favicon.png", 200, "<favicon.png>", "image/png"},
      {"/page?x=1", 301, "https://example.org/page?x=1", "", "www.example.org"},
  };
  for (const Case& c : cases) {
    Reply r = Call([&](auto& e) { return site.HandleStaticFile(e); }, "GET", c.target,
                   {{"Host", c.host}});
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body.dump();
    // One column holds the Location for a 301 and the body for the other rows, so the expected
    // status decides which field of the reply it is compared with.
    if (c.status == 301) {
      EXPECT_EQ(r.location, c.body_or_location) << c.target;
    } else {
      EXPECT_EQ(r.raw, c.body_or_location) << c.target;
      // Only the start is compared, so a parameter after the media type, such as a charset, does
      // not fail the row.
      EXPECT_TRUE(r.content_type.starts_with(c.content_type)) << c.target << ": " << r.content_type;
    }
  }
}

TEST(FrontEndTest, NotFoundReplies) {
  FrontEnd site(Site());
  // The path prefix chooses the message. The last row lies below an existing page, which must not
  // answer for it the way app.html answers for /kw/chats/abc.
  const std::pair<std::string, std::string> cases[] = {
      {"/api/nothing", "API route not found."},
      {"/api/", "API route not found."},
      {"/missing", "File not found."},
      {"/docs/features/search/deeper", "File not found."},
  };
  for (const auto& [target, message] : cases) {
    Reply r = Call([&](auto& e) { return site.HandleStaticFile(e); }, "GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body["message"], message) << target;
  }
}

TEST(FrontEndTest, RedirectsStayOnTheSite) {
  // A path starting with "//" would make a protocol-relative Location.
  auto files = std::make_shared<framework::http::FileSet>();
  // This page has no index beside it, so a request for its name with a final slash is redirected
  // to the name without it. If the doubled slash were copied into the Location, the browser would
  // go to the host evil.example.
  files->Add("evil.example/x.html", "x");
  FrontEnd site(files);
  // Browsers read a backslash in this place as a slash, so both spellings can name a host.
  for (std::string target : {"//evil.example/x/", "/\\evil.example/x/"}) {
    Reply r = Call([&](auto& e) { return site.HandleStaticFile(e); }, "GET", target);
    EXPECT_FALSE(r.location.starts_with("//")) << target << " -> " << r.location;
    EXPECT_FALSE(r.location.starts_with("/\\")) << target << " -> " << r.location;
  }
  Reply www = Call([&](auto& e) { return site.HandleStaticFile(e); }, "GET", "//evil.example/a",
                   {{"Host", "www.example.org"}});
  EXPECT_EQ(www.location, "https://example.org/evil.example/a");
  // The leading run of slashes and backslashes shrinks to one slash, and an empty target becomes
  // the root.
  EXPECT_EQ(LocalRedirectTarget("/\\/a"), "/a");
  EXPECT_EQ(LocalRedirectTarget(""), "/");
}

TEST(FrontEndTest, ResolveIsAnExactNameLookup) {
  FrontEnd site(Site());
  EXPECT_EQ(*site.ResolveFilePath("/"), "index.html");
  EXPECT_EQ(*site.ResolveFilePath("/login"), "login.html");
  EXPECT_EQ(*site.ResolveFilePath("guides"), "guides");  // a directory counts
  // A folder of that name wins over the page; the catch-all then serves the page.
  EXPECT_EQ(*site.ResolveFilePath("/docs/features"), "docs/features");
  EXPECT_EQ(*site.ResolveFilePath("/docs/features/search"), "docs/features/search.html");
  // The explicit length 8 keeps the NUL and the x behind it; without it the string would end at
  // /login, which does resolve.
  for (std::string bad : {std::string("/docs/../index.html"), std::string("/.."),
                          std::string("/login\0x", 8), std::string("/missing.html")}) {
    auto r = site.ResolveFilePath(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "file not found: " + bad);
  }
}

}  // namespace
}  // namespace tallowfen::app
