/*
 * Runs the service client against a fake HTTP service and checks its retries, its errors and what
 * it logs. The fixture swaps in its own sleeper and random source, so delays are recorded instead
 * of slept and come out the same on each run. Failures are queued in the fake before a call, and
 * the number of requests it saw then tells how many attempts were made. Error parsing is tested
 * directly, without a server.
 */
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "fakes/aws_fake.h"
#include "framework/s3/client.h"

namespace tallowfen::framework::s3 {
namespace {

class ClientTest : public ::testing::Test {
 protected:
  // The lowest level lets through as much as the client can log, which gives the checks for leaked
  // secrets the most to look at. Level and logger are process-wide, so TearDown must reset them
  // for other tests.
  void SetUp() override {
    log::SetGlobalLevel(log::Level::kTrace);
    log::SetProcessLogger(log::ProcessLogger().Output(lines_));
  }
  void TearDown() override { log::ResetForTesting(); }

  ClientConfig Config(int attempts) {
    ClientConfig c;
    c.endpoint = fake_.url();
    c.region = "us-east-1";
    c.signing_name = "bedrock";
    c.service_label = "Bedrock Runtime";
    c.credentials = StaticCredentials(fakes::kTestAccessKey, fakes::kTestSecret);
    c.retry.max_attempts = attempts;
    c.retry.base_delay = std::chrono::milliseconds(100);
    // Returning true tells the client that the wait ran its full length. The lambda holds the
    // fixture's pointer, so a client built from this config must not outlive the test.
    c.sleeper = [this](const base::Context&, base::Duration d) {
      delays_.push_back(d);
      return true;
    };
    c.random = [] { return 0.5; };
    c.debug_logging = true;
    return c;
  }

  ServiceRequest Converse() {
    ServiceRequest r;
    r.operation = "Converse";
    // The colon of the model id is already escaped as %3A, and the logged path is expected to keep
    // exactly this form.
    r.path = "/model/amazon.nova-lite-v1%3A0/converse";
    r.headers.Set("Content-Type", "application/json");
    // The phrase "private words" is a marker that the log check searches for.
    r.body = R"({"messages":[{"role":"user","content":[{"text":"private words"}]}]})";
    return r;
  }

  fakes::BedrockFake fake_;
  std::vector<base::Duration> delays_;
  std::shared_ptr<log::CaptureWriter> lines_ = std::make_shared<log::CaptureWriter>();
};

TEST_F(ClientTest, ThrottledCallsAreRetriedWithGrowingDelays) {
  // Two failures with three attempts allowed: the third call succeeds, which leaves three requests
  // and two delays.
  fake_.FailNext("/model/", 429, "ThrottlingException", 2);
  ServiceClient client(Config(3));
  auto r = client.Call(base::Context::Background(), Converse());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(fake_.RequestsTo("/model/").size(), 3u);
  // Full jitter (0.5 here) over 100 ms, 200 ms.
  EXPECT_EQ(delays_, (std::vector<base::Duration>{std::chrono::milliseconds(50),
                                                  std::chrono::milliseconds(100)}));
  // An empty auth_error on each request shows that the retries were signed acceptably too, not
  // just the first attempt.
  for (const auto& req : fake_.Requests()) EXPECT_EQ(req.auth_error, "");

  // Debug lines show the call, never credentials, signatures or bodies.
  bool seen = false;
  for (const std::string& line : lines_->Lines()) {
    EXPECT_EQ(line.find(fakes::kTestSecret), std::string::npos) << line;
    EXPECT_EQ(line.find("Signature"), std::string::npos) << line;
    EXPECT_EQ(line.find("private words"), std::string::npos) << line;
    if (line.find("\"AWS request\"") != std::string::npos &&
        line.find("/model/amazon.nova-lite-v1%3A0/converse") != std::string::npos)
      seen = true;
  }
  // Without this, the checks for absent text would also pass on an empty log.
  EXPECT_TRUE(seen);
}

TEST_F(ClientTest, FailuresCarryTheServiceErrorAndStopRetryingWhenTheyShould) {
  struct Case {
    int status;
    const char* type;
    int attempts;
    size_t calls;
  } cases[] = {
      {400, "ValidationException", 5, 1},
      {429, "ThrottlingException", 3, 3},
      {503, "ServiceUnavailableException", 2, 2},
  };
  // A 400 ends after one call although five are allowed, while 429 and 503 use up their three and
  // two attempts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A new fake for each case keeps the request counts and the leftover failures apart.
    fakes::BedrockFake fake;
    // Ten queued failures are more than any case has attempts, so no call can end in success.
    fake.FailNext("/model/", c.status, c.type, 10);
    ClientConfig cfg = Config(c.attempts);
    cfg.endpoint = fake.url();
    auto r = ServiceClient(cfg).Call(base::Context::Background(), Converse());
    ASSERT_FALSE(r);
    EXPECT_EQ(fake.RequestsTo("/model/").size(), c.calls);
    const ServiceError* se = base::As<ServiceError>(r.error());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->status, c.status);
    EXPECT_EQ(se->code, c.type);
    EXPECT_EQ(se->request_id, "req-injected");
    EXPECT_NE(r.error().Text().find("operation error Bedrock Runtime: Converse, https response "
                                    "error StatusCode: " +
                                    std::to_string(c.status)),
              std::string::npos)
        << r.error().Text();
  }

  // A sleep cut short by the context ends the call with the context's error.
  fake_.FailNext("/model/", 429, "ThrottlingException", 1);
  ClientConfig cfg = Config(3);
  cfg.sleeper = [](const base::Context&, base::Duration) { return false; };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = ServiceClient(cfg).Call(ctx, Converse());
  ASSERT_FALSE(r);
}

TEST_F(ClientTest, ParsesErrorBodiesOfEachProtocol) {
  framework::httpclient::Headers none;
  // The part of the type up to the "#" is cut off, leaving the bare error code.
  auto json_err = ParseServiceError(400, none, R"({"__type":"com.amazon#ValidationException",
                                                    "message":"bad model"})");
  EXPECT_EQ(json_err.code, "ValidationException");
  EXPECT_EQ(json_err.message, "bad model");
  // The XML form nests the code and message in Error but has the request id beside it, and "&amp;"
  // must come out as "&".
  auto xml_err = ParseServiceError(
      403, none,
      "<ErrorResponse><Error><Code>AccessDenied</Code><Message>no &amp; never</Message>"
      "</Error><RequestId>r1</RequestId></ErrorResponse>");
  EXPECT_EQ(xml_err.code, "AccessDenied");
  EXPECT_EQ(xml_err.message, "no & never");
  EXPECT_EQ(xml_err.request_id, "r1");
  // With an empty body the code is derived from the status.
  EXPECT_EQ(ParseServiceError(404, none, "").code, "NotFound");
}

}  // namespace
}  // namespace tallowfen::framework::s3
