/*
 * Checks how provider names are parsed, how the errors for an unreachable importer read and
 * unwrap, and how the docling validator picks among several addresses. The validator tests make
 * real TCP connections on loopback: an open listener plays the address that answers, an unused
 * port the one that refuses. Where the order of tries or the timeout matters, a recorder wrapped
 * around the real check is passed to the validator, and its list is compared once Validate
 * returns.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "importer/provider.h"
#include "importer/validator.h"
#include "testing/loopback.h"

namespace tallowfen::importer {
namespace {

using namespace std::chrono_literals;

TEST(ProviderTest, ParseProvider) {
  // Empty or blank text means docling, and neither letter case nor surrounding whitespace counts,
  // so "Quillmere-SQS\n" parses like "quillmere-sqs".
  const std::pair<const char*, Provider> valid[] = {
      {"", Provider::kDocling},
      {"  \t", Provider::kDocling},
      {" DOCLING ", Provider::kDocling},
      {"docling", Provider::kDocling},
      {"quillmere-sqs", Provider::kQuillmereSqs},
      {"Quillmere-SQS\n", Provider::kQuillmereSqs},
  };
  for (const auto& [text, want] : valid) {
    base::Result<Provider> p = ParseProvider(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(*p, want) << text;
  }
  EXPECT_EQ(fmt::format("{}", Provider::kQuillmereSqs), "quillmere-sqs");

  // The message quotes the input untrimmed with the tab escaped as \t, while the error's `value`
  // keeps the raw tab.
  base::Result<Provider> bad = ParseProvider(" Tika\t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown importer provider: \" Tika\\t\"");
  ASSERT_NE(base::As<UnknownProviderError>(bad.error()), nullptr);
  EXPECT_EQ(base::As<UnknownProviderError>(bad.error())->value, " Tika\t");
}

TEST(ProviderTest, UnreachableTexts) {
  EXPECT_EQ(UnreachableText("docling", "http://h:1"), "docling importer unreachable: http://h:1");
  EXPECT_EQ(UnreachableText("docling", ""), "docling importer unreachable");
  EXPECT_EQ(UnreachableText("", "http://h:1"), "importer unreachable");

  // The text ends at the target and leaves the cause out, so a caller gets at the cause only by
  // unwrapping. Is and As must therefore see through both layers, the "phase 2" wrap and the
  // UnreachableError.
  static const base::Error cause("tried 1 url(s): refused");
  base::Error err = base::Wrap("phase 2", NewUnreachableError("docling", "http://h:1", cause));
  EXPECT_EQ(err.Text(), "phase 2: docling importer unreachable: http://h:1");
  EXPECT_TRUE(base::Is(err, cause));
  const UnreachableError* u = base::As<UnreachableError>(err);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->provider, "docling");
  EXPECT_EQ(u->target, "http://h:1");
  EXPECT_TRUE(u->err.SameAs(cause));
}

// A loopback TCP listener on a free port.
class Listener : public tallowfen::testing::LoopbackPort {
 public:
  // ASSERT_ macros return from the function and can't be used in a constructor, so a failed Listen
  // marks the test as failed but lets it run on.
  Listener() { EXPECT_TRUE(Listen()); }
};

// A port on which nothing listens.
int UnusedPort() { return tallowfen::testing::FreePort(); }

// Runs the real TCP check and records each address and timeout it was asked for.
struct RecordingCheck {
  struct Call {
    std::string address;
    base::Duration timeout;
  };
  // Shared with the function Fn returns: however often that function is copied, its calls land in
  // the list this struct reads.
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
  AddressCheck Fn() const {
    return [calls = calls](const base::Context& ctx, const std::string& address,
                           base::Duration timeout) {
      calls->push_back({address, timeout});
      return TcpCheck(ctx, address, timeout);
    };
  }
  std::vector<std::string> Addresses() const {
    std::vector<std::string> out;
    for (const Call& c : *calls) out.push_back(c.address);
    return out;
  }
};

TEST(DoclingValidatorTest, TriesAddressesInOrderUntilOneAnswers) {
  Listener open;
  const std::string up = "http://127.0.0.1:" + std::to_string(open.port());
  const std::string down1 = "http://127.0.0.1:" + std::to_string(UnusedPort());
  const std::string down2 = "127.0.0.1:" + std::to_string(UnusedPort());
  struct Case {
    const char* name;
    Endpoints endpoints;
    std::vector<std::string> tried;
  };
  // In the second case the empty primary is skipped, down1 refuses, up answers and down2 is never
  // tried, which leaves {down1, up}. Addresses are recorded as configured, with or without a
  // scheme.
  const Case cases[] = {
      {"primary answers, no fallback tried", {up, {down1, down2}}, {up}},
      {"only fallbacks, the first that answers wins", {"", {down1, up, down2}}, {down1, up}},
      {"primary down, fallback up", {down2, {up}}, {down2, up}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingCheck rec;
    base::Status st =
        DoclingValidator(c.endpoints, 1s, rec.Fn()).Validate(base::Context::Background());
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_EQ(rec.Addresses(), c.tried);
  }
}

TEST(DoclingValidatorTest, NoAddressAnswers) {
  const std::string a = "http://127.0.0.1:" + std::to_string(UnusedPort());
  const std::string b = "http://127.0.0.1:" + std::to_string(UnusedPort());
  const std::string c = "127.0.0.1:" + std::to_string(UnusedPort());

  struct Case {
    Endpoints endpoints;
    std::string target;
    std::string cause;  // the start of the cause; the last address's failure follows
  };
  const Case cases[] = {
      {{a, {b, c}},
       a + ", " + b + ", " + c,
       "tried 3 url(s): TCP connection to " + c + " failed: "},
      {{a, {}}, a, "tried 1 url(s): TCP connection to " + a.substr(7) + " failed: "},
  };
  for (const Case& cs : cases) {
    base::Status st = DoclingValidator(cs.endpoints).Validate(base::Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "docling importer unreachable: " + cs.target);
    const UnreachableError* u = base::As<UnreachableError>(st.error());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->provider, "docling");
    EXPECT_EQ(u->target, cs.target);
    EXPECT_TRUE(u->err.Text().starts_with(cs.cause)) << u->err.Text();
    EXPECT_NE(u->err.Text().find("connection refused"), std::string::npos) << u->err.Text();
    // The same failure is reachable in two ways, through the generic Cause() and through the typed
    // error's `err`.
    ASSERT_TRUE(st.error().Cause());
    EXPECT_EQ(st.error().Cause()->Text(), u->err.Text());
  }
}

TEST(DoclingValidatorTest, MisconfiguredAndTimeouts) {
  // With no address at all nothing was tried, so the error must not be an UnreachableError;
  // callers can tell a missing setting from a dead server.
  base::Status none = DoclingValidator(Endpoints{}).Validate(base::Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "docling importer misconfigured: VQ_IMPORTER_URL or VQ_IMPORTER_FALLBACK_URLS must be "
            "set");
  EXPECT_EQ(base::As<UnreachableError>(none.error()), nullptr);

  Listener open;
  const std::string up = "127.0.0.1:" + std::to_string(open.port());
  // Zero and negative timeouts fall back to 5s, and a positive one such as 250ms reaches the check
  // unchanged.
  const std::pair<base::Duration, base::Duration> cases[] = {
      {base::Duration::zero(), 5s}, {-1s, 5s}, {250ms, 250ms}};
  for (const auto& [given, used] : cases) {
    RecordingCheck rec;
    ASSERT_TRUE(DoclingValidator({up, {}}, given, rec.Fn()).Validate(base::Context::Background()));
    ASSERT_EQ(rec.calls->size(), 1u);
    EXPECT_EQ(rec.calls->front().timeout, used);
  }
}

}  // namespace
}  // namespace tallowfen::importer
