/*
 * Checks how errors that handlers return or throw become JSON replies and log lines. The fixture
 * registers one route for each way of failing, starts a server on them and collects what the
 * server's log callback receives, so a test fetches a path and then compares the reply with the
 * lines it added. The callback and the tests share that collection under one mutex. Other tests
 * call the message and error conversions directly, with no server.
 */
#include <gtest/gtest.h>

#include "framework/http/api_error.h"
#include "framework/http/middleware.h"
#include "testing/test_server.h"
#include "testing/wire_client.h"

namespace tallowfen::framework::http {
namespace {

TEST(ApiErrorTest, NormalizesMessages) {
  // Outer whitespace goes, the first letter is capitalized and a dot is added unless the text
  // already ends in '.', '!' or '?'. A leading digit stays as it is, and an empty message stays
  // empty instead of becoming a lone dot.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  invalid body \n", "Invalid body."}, {"Done!", "Done!"},          {"really?", "Really?"},
      {"ends with dot.", "Ends with dot."},   {"123 items", "123 items."}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeMessage(in), want) << in;
}

struct LogLine {
  LogLevel level;
  std::string message;
  nlohmann::json fields;
};

class ErrorReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.GET("/api-error", [](Event&) -> base::Status {
      // The message goes in unpolished; the reply must carry "Field is invalid.".
      return base::Fail(NewApiError(422, "  field is invalid", {{"title", {{"code", "x"}}}}));
    });
    r_.GET("/wrapped-not-found", [](Event&) -> base::Status {
      // Two wrappers hide the not-found error, so the 404 depends on a search through the whole
      // chain, while the log must show both prefixes.
      return base::Fail(base::Wrap("loading chat c1", base::Wrap("query", base::ErrNotFound())));
    });
    r_.GET("/plain",
           [](Event&) -> base::Status { return base::Fail("secret detail: db password wrong"); });
    r_.GET("/with-cause", [](Event&) -> base::Status {
      return base::Fail(
          NewBadRequestError("Invalid request body", nullptr, base::Error("json: unexpected end")));
    });
    r_.GET("/unauthorized",
           [](Event&) -> base::Status { return base::Fail(NewUnauthorizedError()); });
    r_.GET("/throws", [](Event&) -> base::Status { throw std::runtime_error("boom"); });
    // Recover() sits on this route alone. "/throws" has no such middleware, and both must end in
    // the same 500 and a "panic: " log text.
    r_.GET("/recovered", [](Event&) -> base::Status {
        throw std::runtime_error("bang");
      }).Use(Recover());
    // The reply exists by the time the handler fails, so the error has nowhere to go but the log.
    r_.GET("/after-write", [](Event& e) -> base::Status {
      (void)e.String(200, "partial");
      return base::Fail("late failure");
    });
    ServerOptions opts;
    opts.log = [this](LogLevel level, std::string_view msg, const nlohmann::json& fields) {
      // The text is copied under the lock, as a string_view need not outlive the call.
      std::lock_guard<std::mutex> g(mu_);
      logs_.push_back({level, std::string(msg), fields});
    };
    server_ = std::make_unique<TestServer>(r_, opts);
    ASSERT_TRUE(server_->ok());
  }

  std::optional<testing::WireResponse> Get(std::string_view path) {
    return testing::Fetch(server_->port(), "GET", path);
  }
  // Returns a copy, so callers can iterate it without holding the lock.
  std::vector<LogLine> Logs() {
    std::lock_guard<std::mutex> g(mu_);
    return logs_;
  }

  Router r_;
  std::unique_ptr<TestServer> server_;
  std::mutex mu_;
  std::vector<LogLine> logs_;
};

TEST_F(ErrorReplyTest, RepliesHaveTheErrorShape) {
  struct Case {
    std::string path;
    int status;
    std::string body;
    // Whether the request adds exactly one log line. The two cases without one are ApiErrors that
    // carry no cause, so their replies hide nothing.
    bool logged;
  };
  const std::vector<Case> cases = {
      {"/api-error", 422,
       R"({"status":422,"message":"Field is invalid.","data":{"title":{"code":"x"}}})", false},
      {"/wrapped-not-found", 404,
       R"({"status":404,"message":"The requested resource wasn't found.","data":{}})", true},
      {"/plain", 400,
       R"({"status":400,"message":"Something went wrong while processing your request.","data":{}})",
       true},
      {"/with-cause", 400, R"({"status":400,"message":"Invalid request body.","data":{}})", true},
      {"/unauthorized", 401,
       R"({"status":401,"message":"The request requires valid record authorization token.","data":{}})",
       false},
      {"/throws", 500,
       R"({"status":500,"message":"Something went wrong while processing your request.","data":{}})",
       true},
      {"/recovered", 500,
       R"({"status":500,"message":"Something went wrong while processing your request.","data":{}})",
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    size_t logs_before = Logs().size();
    auto res = Get(tc.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->headers.Get("Content-Type"), "application/json");
    // Both sides are parsed, so key order and spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(res->body), nlohmann::json::parse(tc.body));
    // Nothing waits here: the line has to be logged before the client has its reply.
    EXPECT_EQ(Logs().size(), logs_before + (tc.logged ? 1 : 0));
  }
  // The hidden texts reach the log only; the server kept serving after the exceptions.
  auto logs = Logs();
  // The default "" lets lines without an "error" field count as no match instead of throwing.
  auto logged = [&](std::string_view text) {
    return std::any_of(logs.begin(), logs.end(), [&](const LogLine& l) {
      return l.fields.value("error", "").find(text) != std::string::npos;
    });
  };
  EXPECT_TRUE(logged("loading chat c1: query: sql: no rows in result set"));
  EXPECT_TRUE(logged("secret detail: db password wrong"));
  EXPECT_TRUE(logged("Invalid request body: json: unexpected end"));
  EXPECT_TRUE(logged("panic: boom"));
  EXPECT_TRUE(logged("panic: bang"));
  for (const auto& l : logs)
    if (l.fields.value("status", 0) == 500) {
      EXPECT_EQ(l.level, LogLevel::kError);
    }
}

TEST_F(ErrorReplyTest, ErrorAfterTheReplyWasWrittenKeepsTheReply) {
  auto res = Get("/after-write");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "partial");
  auto logs = Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().fields["error"], "late failure");
}

TEST(ApiErrorTest, ToApiErrorFindsThePayloadThroughWrappers) {
  // The empty message makes the 403 fall back to its standard text, while the status and data come
  // through the wrapper.
  base::Error err = base::Wrap("outer", NewForbiddenError("", {{"k", 1}}));
  ApiError api = ToApiError(err);
  EXPECT_EQ(api.status, 403);
  EXPECT_EQ(api.message, "You are not allowed to perform this request.");
  EXPECT_EQ(api.data, nlohmann::json({{"k", 1}}));
  // A cause given to an ApiError stays reachable for base::Is.
  base::Error with_cause = NewNotFoundError("Chat not found", nullptr, base::ErrNotFound());
  EXPECT_TRUE(base::Is(with_cause, base::ErrNotFound()));
  EXPECT_EQ(ToApiError(with_cause).message, "Chat not found.");
  EXPECT_EQ(ToApiError(NewTooManyRequestsError()).status, 429);
}

}  // namespace
}  // namespace tallowfen::framework::http
