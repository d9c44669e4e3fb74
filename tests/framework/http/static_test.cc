/*
 * Checks what HTTP clients receive for stored files, ranged and conditional requests, dates,
 * attachments, redirects and JSON. The StaticTest cases share one in-memory set of files: SetUp
 * mounts it on a catch-all route and starts a server, then tables of requests go through Get and
 * the replies are compared field by field. The date test calls the parser and formatter directly,
 * with no server. The last test builds its own router, because it exercises reply helpers on the
 * event rather than stored files.
 */
#include <gtest/gtest.h>

#include "framework/http/headers.h"
#include "framework/http/static.h"
#include "testing/test_server.h"
#include "testing/wire_client.h"

namespace tallowfen::framework::http {
namespace {

using testing::Fetch;

// Whole seconds, since HTTP dates carry no fraction. The Last-Modified and conditional dates below
// are this instant or one second before it, so they must change with it.
const base::Time kModTime = base::Time(std::chrono::seconds(1'700'000'000));  // 2023-11-14 22:13:20

// The tests rely on two details here: _app/ has no index.html, which gives the 404 for a
// directory, and each byte of blob.bin is the digit of its own offset, so a range's body shows
// which bytes were sent.
std::shared_ptr<FileSet> FrontEnd() {
  auto files = std::make_shared<FileSet>();
  files->Add("index.html", "<h1>home</h1>", kModTime);
  files->Add("_app/version.json", R"({"version":"v0.8.49"})", kModTime);
  files->Add("_app/immutable/entry.js", "console.log(1)", kModTime);
  files->Add("docs/features/index.html", "features", kModTime);
  files->Add("blob.bin", "0123456789", kModTime);
  return files;
}

class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.GET("/{path...}", StaticHandler(FrontEnd(), StaticOptions{.directory_index = true}));
    server_ = std::make_unique<TestServer>(router_);
    ASSERT_TRUE(server_->ok());
  }
  testing::WireResponse Get(std::string_view target, std::string_view headers = {}) {
    auto res = Fetch(server_->port(), "GET", target, "", headers);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. A failed fetch
    // yields a default response and the caller's checks carry on.
    EXPECT_TRUE(res);
    return res.value_or(testing::WireResponse{});
  }
  Router router_;
  // Declared after router_, so it is destroyed first and the router outlives the server.
  std::unique_ptr<TestServer> server_;
};

TEST_F(StaticTest, ServesFilesWithTypesAndRedirects) {
  struct Case {
    std::string target;
    int status;
    // The body for a 200, the Location for a 301, unused for a 404.
    std::string body_or_location;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/_app/version.json", 200, R"({"version":"v0.8.49"})", "application/json"},
      {"/_app/immutable/entry.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/docs/features/", 200, "features", "text/html; charset=utf-8"},
      {"/docs/features?x=1", 301, "/docs/features/?x=1", ""},
      {"/docs/features/index.html", 301, "/docs/features/", ""},
      {"/blob.bin/", 301, "/blob.bin", ""},
      {"/_app/", 404, "", ""},  // no listing, no index: not found
      {"/missing.txt", 404, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto res = Get(tc.target);
    EXPECT_EQ(res.status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(res.body, tc.body_or_location);
      EXPECT_EQ(res.headers.Get("Content-Type"), tc.type);
      EXPECT_EQ(res.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
      EXPECT_EQ(res.headers.Get("Accept-Ranges"), "bytes");
    } else if (tc.status == 301) {
      EXPECT_EQ(res.headers.Get("Location"), tc.body_or_location);
    } else {
      // parse throws on a body that is not JSON, which also fails the test.
      EXPECT_EQ(nlohmann::json::parse(res.body)["message"], "The requested resource wasn't found.");
    }
  }
}

TEST_F(StaticTest, RangesAndConditionalRequests) {
  // The tag is taken from a live reply, so the table does not depend on how it is computed.
  std::string etag = Get("/blob.bin").headers.Get("ETag");
  ASSERT_FALSE(etag.empty());
  struct Case {
    std::string headers;
    int status;
    std::string body;
    std::string content_range;
  };
  // Offsets are inclusive and the file has 10 bytes: 2-4 gives three bytes, -3 means the last
  // three (from 10 - 3 = 7), 5-100 is cut to 9, and 10- starts past the last byte, hence 416. An
  // If-Range that does not match drops the range and sends the whole file.
  const std::vector<Case> cases = {
      {"Range: bytes=2-4\r\n", 206, "234", "bytes 2-4/10"},
      {"Range: bytes=7-\r\n", 206, "789", "bytes 7-9/10"},
      {"Range: bytes=-3\r\n", 206, "789", "bytes 7-9/10"},
      {"Range: bytes=5-100\r\n", 206, "56789", "bytes 5-9/10"},
      {"Range: bytes=10-\r\n", 416, "", "bytes */10"},
      {"Range: bytes=0-1,4-5\r\n", 200, "0123456789", ""},  // several ranges: the whole file
      {"Range: lines=1-2\r\n", 200, "0123456789", ""},
      {"Range: bytes=2-4\r\nIf-Range: \"other\"\r\n", 200, "0123456789", ""},
      {"Range: bytes=2-4\r\nIf-Range: " + etag + "\r\n", 206, "234", "bytes 2-4/10"},
      {"If-None-Match: " + etag + "\r\n", 304, "", ""},
      {"If-None-Match: \"a\", W/" + etag + "\r\n", 304, "", ""},
      {"If-None-Match: \"other\"\r\n", 200, "0123456789", ""},
      {"If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n", 304, "", ""},
      {"If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 200, "0123456789", ""},
      // If-None-Match decides when both are present.
      {"If-None-Match: \"other\"\r\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n", 200,
       "0123456789", ""},
      {"If-Match: \"other\"\r\n", 412, "", ""},
      {"If-Unmodified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 412, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.headers);
    auto res = Get("/blob.bin", tc.headers);
    EXPECT_EQ(res.status, tc.status);
    // The empty body in the 416 row is a placeholder, not an expectation.
    if (tc.status != 416) {
      EXPECT_EQ(res.body, tc.body);
    }
    EXPECT_EQ(res.headers.Get("Content-Range"), tc.content_range);
    if (tc.status == 304) {
      EXPECT_EQ(res.headers.Get("ETag"), etag);
      EXPECT_FALSE(res.headers.Has("Content-Length"));
    }
  }
}

// HTTP dates read back as written; a date the clock cannot hold is no date (its conversion
// overflowed).
TEST(HttpDateTest, ParsesWhatItFormatsAndRefusesDatesBeyondTheClock) {
  auto date = ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(date);
  EXPECT_EQ(FormatHttpDate(*date), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(kModTime), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_TRUE(ParseHttpDate("Fri, 01 Jan 1800 00:00:00 GMT"));
  // The first three are well formed but out of range; the last is refused for its two-digit year.
  for (const char* text : {"Sun, 06 Nov 0334 08:49:37 GMT", "Fri, 31 Dec 9999 23:59:59 GMT",
                           "Mon, 01 Jan 1600 00:00:00 GMT", "Sun, 06 Nov 94 08:49:37 GMT"}) {
    EXPECT_FALSE(ParseHttpDate(text)) << text;
  }
}

TEST(ServeContentTest, AttachmentRedirectAndOrderedReplies) {
  Router r;
  // The quotes and the non-ASCII letter test both forms of the name. In the plain one each quote
  // becomes an underscore, and é becomes two, one for each UTF-8 byte; the extended one
  // percent-encodes them, é as %C3%A9.
  r.GET("/export",
        [](Event& e) { return e.Attachment("pack \"1\" é.zip", "application/zip", "PK.."); });
  r.GET("/old", [](Event& e) { return e.Redirect(301, "/new?a=1"); });
  r.GET("/bad-redirect", [](Event& e) { return e.Redirect(200, "/x"); });
  r.GET("/ordered", [](Event& e) {
    // Keeps insertion order; a plain nlohmann::json sorts its keys and would put a before z.
    nlohmann::ordered_json j;
    j["z"] = 1;
    j["a"] = 2;
    return e.JSON(200, j);
  });
  TestServer server(r);
  ASSERT_TRUE(server.ok());
  auto res = Fetch(server.port(), "GET", "/export");
  ASSERT_TRUE(res);
  EXPECT_EQ(
      res->headers.Get("Content-Disposition"),
      "attachment; filename=\"pack _1_ __.zip\"; filename*=UTF-8''pack%20%221%22%20%C3%A9.zip");
  EXPECT_EQ(res->headers.Get("Content-Type"), "application/zip");
  EXPECT_EQ(res->body, "PK..");
  auto moved = Fetch(server.port(), "GET", "/old");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->headers.Get("Location"), "/new?a=1");
  EXPECT_EQ(moved->headers.Get("Content-Length"), "0");
  auto ordered = Fetch(server.port(), "GET", "/ordered");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->body, R"({"z":1,"a":2})");
  // 200 is not a redirect status, so the client gets a 400 instead of a Location.
  auto bad = Fetch(server.port(), "GET", "/bad-redirect");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

}  // namespace
}  // namespace tallowfen::framework::http
