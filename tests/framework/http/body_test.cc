/*
 * Posts JSON, form and multipart bodies to a running test server and checks what the router
 * decodes, binds or refuses. AddEchoRoutes installs a middleware that reads the body ahead of the
 * handler, so the handler's own read is a second one, and /echo returns both results side by side.
 * PostJson makes the round trip and hands back the parsed reply, which for a refused request is
 * the error object. Two tests need no server: one drives an Event's value store directly, the
 * other gives the multipart parser hand-written bytes.
 */
#include <gtest/gtest.h>

#include <utility>

#include "framework/http/body.h"
#include "framework/http/middleware.h"
#include "testing/test_server.h"
#include "testing/wire_client.h"

namespace tallowfen::framework::http {
namespace {

struct Note {
  std::string title;
  int count = 0;
};
// nlohmann::json finds this by argument-dependent lookup when a body is bound to a Note. at()
// throws when title is missing, which /note answers with a 400, while a missing count becomes 0.
void from_json(const nlohmann::json& j, Note& n) {
  j.at("title").get_to(n.title);
  n.count = j.value("count", 0);
}

// Echoes what the body decoded to: the body map seen by a middleware before the handler, the map
// and a typed binding in the handler, and the uploaded files.
void AddEchoRoutes(Router& r) {
  // Static, so the lambdas below can name the key without capturing it and it outlives this call.
  static const base::ContextKey<nlohmann::json> kEarly("early");
  r.Use([](Event& e, const Next& next) -> base::Status {
    // A decoding failure is not reported here: the chain goes on, and the handler's own read
    // returns the error to the client. Without a value under kEarly, the reply has no "early"
    // member.
    auto data = e.BodyData();
    if (data) e.Set(kEarly, **data);
    return next();
  });
  r.POST("/echo", [](Event& e) -> base::Status {
    auto data = e.BodyData();
    if (!data) return base::Fail(data.error());
    // json::array() keeps "files" an array, not null, when nothing was uploaded.
    nlohmann::json out = {{"data", **data}, {"files", nlohmann::json::array()}};
    if (auto* early = e.Get(kEarly)) out["early"] = *early;
    for (const auto& f : e.FormFiles("doc"))
      out["files"].push_back({{"field", f.field},
                              {"filename", f.filename},
                              {"type", f.content_type},
                              {"bytes", std::string(f.bytes())}});
    return e.JSON(200, out);
  });
  r.POST("/note", [](Event& e) -> base::Status {
    Note n;
    if (auto st = e.BindBody(n); !st) return st;
    return e.JSON(200, nlohmann::json{{"title", n.title}, {"count", n.count}});
  });
}

nlohmann::json PostJson(uint16_t port, std::string_view path, std::string_view content_type,
                        std::string_view body, int want_status = 200) {
  auto res = testing::Fetch(
      port, "POST", path, body,
      content_type.empty() ? std::string() : "Content-Type: " + std::string(content_type) + "\r\n");
  EXPECT_TRUE(res);
  // A function that returns a value cannot use ASSERT_*, so a missing reply is recorded by EXPECT
  // and ends here with a null value. A wrong status is recorded too, but the body is still
  // returned.
  if (!res) return nullptr;
  EXPECT_EQ(res->status, want_status) << res->body;
  // With exceptions off, a reply that is not JSON gives a discarded value instead of throwing out
  // of the test.
  return nlohmann::json::parse(res->body, nullptr, false);
}

// A value read from the event's store stays where it is while other keys are set and erased,
// and setting a key again replaces its value.
TEST(EventStoreTest, ValuesStayPutWhileOtherKeysComeAndGo) {
  static const base::ContextKey<std::string> kFirst("first");
  static const base::ContextKey<int> kOther[] = {
      base::ContextKey<int>("a"), base::ContextKey<int>("b"), base::ContextKey<int>("c"),
      base::ContextKey<int>("d"), base::ContextKey<int>("e")};
  Event e(Request("GET", "/", {}, nullptr, "127.0.0.1:1"), base::Context::Background());
  e.Set(kFirst, std::string("kept"));
  const std::string* first = e.Get(kFirst);
  ASSERT_NE(first, nullptr);
  // Five more values give the store reason to grow and the erase gives it reason to shift. The
  // address comparison below fails if either one moves the first value.
  for (int i = 0; i < 5; ++i) e.Set(kOther[i], i);
  e.Erase(kOther[2]);
  EXPECT_EQ(first, e.Get(kFirst));
  EXPECT_EQ(*first, "kept");
  EXPECT_EQ(e.Get(kOther[2]), nullptr);
  ASSERT_NE(e.Get(kOther[4]), nullptr);
  EXPECT_EQ(*e.Get(kOther[4]), 4);
  e.Set(kOther[4], 40);
  EXPECT_EQ(*e.Get(kOther[4]), 40);
  EXPECT_NE(std::as_const(e).Get(kOther[1]), nullptr);
}

TEST(BodyTest, DecodesJsonFormAndMultipart) {
  Router r;
  AddEchoRoutes(r);
  TestServer server(r);
  ASSERT_TRUE(server.ok());

  auto json = PostJson(server.port(), "/echo", "application/json; charset=utf-8",
                       R"({"title":"a","extra":{"k":[1,2]}})");
  EXPECT_EQ(json["data"], nlohmann::json::parse(R"({"title":"a","extra":{"k":[1,2]}})"));
  EXPECT_EQ(json["early"], json["data"]);  // read before the handler, read again in it

  auto form = PostJson(server.port(), "/echo", "application/x-www-form-urlencoded",
                       "title=a+b%21&tag=x&tag=y&empty=");
  // Plus and %21 decode to a space and "!", a repeated key becomes an array in sending order, and
  // a key with no value stays as an empty string.
  EXPECT_EQ(form["data"], nlohmann::json::parse(R"({"title":"a b!","tag":["x","y"],"empty":""})"));

  MultipartWriter mp;
  mp.AddField("title", "report");
  mp.AddField("tag", "x");
  mp.AddField("tag", "y");
  // The length is explicit because the content holds a NUL, where a plain literal would end.
  // Eleven counts the ten bytes written and the literal's own terminator. CRLF followed by two
  // dashes looks like the start of a delimiter, yet has to come back as content.
  mp.AddFile("doc", "r\xC3\xA9sum\xC3\xA9.pdf", "application/pdf",
             std::string("%PDF\0\r\n--x", 11));
  mp.AddFile("doc", "b.txt", "text/plain", "");
  auto multi = PostJson(server.port(), "/echo", mp.ContentType(), mp.Finish());
  // Uploads appear only under "files", not among the decoded fields.
  EXPECT_EQ(multi["data"], nlohmann::json::parse(R"({"title":"report","tag":["x","y"]})"));
  ASSERT_EQ(multi["files"].size(), 2u);
  EXPECT_EQ(multi["files"][0]["filename"], "r\xC3\xA9sum\xC3\xA9.pdf");
  EXPECT_EQ(multi["files"][0]["type"], "application/pdf");
  EXPECT_EQ(multi["files"][0]["bytes"], std::string("%PDF\0\r\n--x", 11));
  EXPECT_EQ(multi["files"][1]["bytes"], "");

  // Content length 0 is no body, whatever the type says.
  auto empty = PostJson(server.port(), "/echo", "application/json", "");
  EXPECT_EQ(empty["data"], nlohmann::json::object());

  auto bound = PostJson(server.port(), "/note", "application/json", R"({"title":"t","count":3})");
  EXPECT_EQ(bound, nlohmann::json::parse(R"({"title":"t","count":3})"));
}

// {"a":{"a":...{"a":1}...}} nested `depth` objects deep.
std::string Nested(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "{\"a\":";
  out += "1";
  out.append(static_cast<size_t>(depth), '}');
  return out;
}

TEST(BodyTest, JsonUpToTheDepthLimitIsAccepted) {
  Router r;
  AddEchoRoutes(r);
  TestServer server(r);
  ASSERT_TRUE(server.ok());
  auto json = PostJson(server.port(), "/echo", "application/json", Nested(kMaxJsonDepth));
  const nlohmann::json* at = &json["data"];
  int depth = 0;
  // The contains() check comes first because operator[] on a const object requires the key to
  // exist. The walk stops at the innermost 1, so two nested objects would count as 2.
  while (at->is_object() && at->contains("a")) {
    at = &(*at)["a"];
    ++depth;
  }
  EXPECT_EQ(depth, kMaxJsonDepth);
}

TEST(BodyTest, UndecodableBodiesAreClearBadRequests) {
  Router r;
  AddEchoRoutes(r);
  TestServer server(r);
  ASSERT_TRUE(server.ok());
  struct Case {
    std::string path, content_type, body, message;
  };
  // Less obvious inputs: a request with no Content-Type is reported as "none", a multipart type
  // lacks its boundary, a form breaks off inside its last delimiter, and \xC3 is followed by a
  // byte that cannot continue a UTF-8 sequence.
  const std::vector<Case> cases = {
      {"/echo", "application/json", R"({"title": )", "Failed to parse the JSON body."},
      {"/echo", "text/csv", "a,b", "Unsupported request Content-Type \"text/csv\"."},
      {"/echo", "", "title=x", "Unsupported request Content-Type \"none\"."},
      {"/echo", "application/x-www-form-urlencoded", "a=%zz", "Failed to parse the form body."},
      {"/echo", "multipart/form-data", "--x\r\n\r\nv\r\n--x--\r\n", "Invalid multipart form."},
      {"/echo", "multipart/form-data; boundary=zzz",
       "--zzz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--zz",
       "Invalid multipart form."},
      {"/note", "application/json", R"({"count":1})", "Failed to bind the request body."},
      // Nesting past the limit is refused before anything is built, brackets or objects alike.
      {"/echo", "application/json", std::string(100'000, '['), "Failed to parse the JSON body."},
      {"/note", "application/json", Nested(kMaxJsonDepth + 1), "Failed to parse the JSON body."},
      {"/echo", "application/json; charset=utf-8", "{\"t\": \"\xC3\x28\"}",
       "Failed to parse the JSON body."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.content_type + " " + tc.body);
    auto body = PostJson(server.port(), tc.path, tc.content_type, tc.body, 400);
    EXPECT_EQ(body["status"], 400);
    EXPECT_EQ(body["message"], tc.message);
    EXPECT_EQ(body["data"], nlohmann::json::object());
  }
}

TEST(MultipartTest, ParsesEdgeCasesAndRefusesBrokenForms) {
  auto parse = [](std::string body, size_t cap = kMultipartMemory) {
    return ParseMultipart(std::make_shared<const std::string>(std::move(body)), "b", cap);
  };
  // A preamble, LF-only line ends, a quoted boundary-like line inside a value, a part without a
  // name (skipped), transport padding after a delimiter, an epilogue.
  auto form = parse(
      "preamble\r\n--b\nContent-Disposition: form-data; name=\"a\"\n\nline1\n--bx not a "
      "delimiter\n--b  \r\nContent-Disposition: form-data\r\n\r\nskipped\r\n--b\r\n"
      "Content-Disposition: form-data; name=\"f\"; filename=\"x\\\"y.txt\"\r\n\r\n\r\n--b--\r\n"
      "epilogue");
  ASSERT_TRUE(form) << form.error().Text();
  // The line break before a delimiter belongs to the delimiter, so the value has none at its end.
  // "--bx" begins like the delimiter but goes on with another letter, so it stays in the value.
  EXPECT_EQ(form->values["a"], std::vector<std::string>{"line1\n--bx not a delimiter"});
  ASSERT_EQ(form->files["f"].size(), 1u);
  EXPECT_EQ(form->files["f"][0].filename, "x\"y.txt");
  // The part declares no type of its own, so the parser supplies this default.
  EXPECT_EQ(form->files["f"][0].content_type, "application/octet-stream");
  EXPECT_EQ(form->files["f"][0].bytes(), "");
  EXPECT_EQ(form->values.count(""), 0u);

  const std::string part =
      "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n0123456789\r\n";
  EXPECT_FALSE(parse("no delimiter at all"));
  EXPECT_FALSE(parse(part));  // no closing delimiter
  EXPECT_FALSE(parse("--b\r\nContent-Disposition form-data\r\n\r\nx\r\n--b--"));  // bad header
  // The cap is inclusive and is not charged for headers: the ten-byte value passes at 10 and fails
  // at 9, though the whole part is much longer.
  EXPECT_TRUE(parse(part + "--b--", 10));
  auto big = parse(part + "--b--", 9);
  ASSERT_FALSE(big);
  // Exceeding the cap has its own error, so a caller can tell it from a malformed form.
  EXPECT_TRUE(base::Is(big.error(), ErrMultipartTooLarge()));

  // The quotes are removed and the space inside them is kept.
  EXPECT_EQ(*MultipartBoundary("multipart/form-data; boundary=\"a b\""), "a b");
  EXPECT_FALSE(MultipartBoundary("multipart/form-data"));
  EXPECT_FALSE(MultipartBoundary("application/json; boundary=x"));
}

}  // namespace
}  // namespace tallowfen::framework::http
