/*
 * Pins how application errors are built, sorted and shown to users. Constructors give an AppError
 * a code, a message and sometimes a cause; it then travels as the payload of a base::Error, so
 * wrappers can be put round it and later calls still find it by walking the chain.
 * ClassifyUpstreamError turns a provider's raw text into such an error, UserFacingErrorFrom
 * reduces a chain to a public code and sentence, and KindOf and KindOfCode give the broad kind.
 * Most tests are tables whose rows state the expected result, so a changed rule shows up as a
 * named row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "errors/app_error.h"
#include "errors/user_facing.h"

namespace tallowfen::errors {
namespace {

// Built once, on the first call, and returned by reference, so the error stored as a cause and the
// one later handed to base::Is are the same object.
const base::Error& ErrRoot() {
  static const base::Error e("dial tcp 127.0.0.1:11434: connect: connection refused");
  return e;
}

TEST(AppErrorTest, TextJsonAndChain) {
  // The third argument is the cause. Text() puts it in parentheses after the message, while
  // ToJson() leaves it out, so a JSON reply does not carry "boom".
  AppError with_cause = NewAppError("unauthorized", "bad key", base::Error("boom"));
  EXPECT_EQ(with_cause.Text(), "unauthorized: bad key (boom)");
  EXPECT_EQ(ErrInvalidRequest("empty query").Text(), "invalid_request: empty query");

  // No details: exactly "code" and "message", in that order; the cause is never written.
  EXPECT_EQ(with_cause.ToJson().dump(), R"({"code":"unauthorized","message":"bad key"})");
  // The constructor leaves details unset; once filled in, it becomes the third JSON key, after
  // code and message.
  AppError detailed = ErrForbidden("no");
  detailed.details = "account a1";
  EXPECT_EQ(detailed.ToJson().dump(),
            R"({"code":"forbidden","message":"no","details":"account a1"})");
  // This assignment reaches JSON without naming ToJson(), so it checks separately that the
  // conversion carries details as well.
  nlohmann::json j = detailed;
  EXPECT_EQ(j["details"], "account a1");

  // Carried as a payload: found through wrappers, its cause stays reachable.
  base::Error err = ErrConnectionFailed("ollama", ErrRoot());
  EXPECT_EQ(err.Text(),
            "connection_failed: connection to ollama failed "
            "(dial tcp 127.0.0.1:11434: connect: connection refused)");
  // Two plain wrappers now stand above the application error, so a lookup has to take two steps
  // down before it meets the payload.
  base::Error wrapped = base::Wrap("embedding failed", base::Wrap("chunk 3", err));
  const AppError* found = base::As<AppError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, "connection_failed");
  // The search goes on past the payload into its cause: embedding failed, chunk 3,
  // connection_failed, then the root error.
  EXPECT_TRUE(base::Is(wrapped, ErrRoot()));
  EXPECT_EQ(As(wrapped), nullptr);  // As looks at the error itself only
  EXPECT_NE(As(err), nullptr);

  // Passing an application error through base::Fail keeps its full text, with the code in front,
  // when it is read back from the Result.
  base::Result<int> r = base::Fail(ErrServiceUnavailable("docling", "not ready"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "service_unavailable: docling service unavailable: not ready");
}

TEST(AppErrorTest, Constructors) {
  struct Case {
    AppError err;
    std::string code, message;
    bool has_cause;
  };
  // Covers NewAppError with and without a cause, then the named constructors. ErrConnectionFailed
  // and ErrServiceUnavailable build their message from the service name: "svc" and "down" give
  // "svc service unavailable: down".
  const std::vector<Case> cases = {
      {NewAppError("x_code", "m", std::nullopt), "x_code", "m", false},
      {NewAppError("x_code", "m", base::Error("c")), "x_code", "m", true},
      {ErrInvalidRequest("m"), "invalid_request", "m", false},
      {ErrForbidden("m"), "forbidden", "m", false},
      {ErrUnauthorized("m"), "unauthorized", "m", false},
      {ErrConnectionFailed("svc", base::Error("c")), "connection_failed",
       "connection to svc failed", true},
      {ErrServiceUnavailable("svc", "down"), "service_unavailable", "svc service unavailable: down",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.err.code, c.code);
    EXPECT_EQ(c.err.message, c.message);
    EXPECT_EQ(c.err.cause.has_value(), c.has_cause);
    // Converting to base::Error must hand the cause on as well; if it were dropped there, Is and
    // As could not get past the application error.
    EXPECT_EQ(c.err.ToError().Cause().has_value(), c.has_cause);
  }
}

TEST(ClassifyUpstreamErrorTest, Groups) {
  struct Case {
    std::string name;
    // Optional because the classifier also accepts "no error", for which it gives the fallback
    // code and message without a cause.
    std::optional<base::Error> err;
    std::string code, message;
    bool keeps_cause;
  };
  // The caller's default message. Many groups return it unchanged, service_unavailable appends it
  // after the service name, and the credential and connection groups replace it with a text of
  // their own.
  const std::string dm = "failed to generate chat response";
  // Patterns match anywhere in the text, so "request id 314290" counts as a rate limit because it
  // contains 429. When two patterns match, order decides: "401 after timeout" is unauthorized and
  // "429 timeout" is rate_limit_exceeded, so the timeout test has to come after both. The
  // unauthorized and service_unavailable rows drop the cause; the other rows that start from an
  // error keep it.
  const std::vector<Case> cases = {
      {"no error", std::nullopt, "chat_failed", dm, false},
      {"unmatched", base::Error("weird failure"), "chat_failed", dm, true},
      {"budget", base::Error("Budget has been exceeded for key"), "insufficient_quota", dm, true},
      {"budget underscore", base::Error("BUDGET_EXCEEDED"), "insufficient_quota", dm, true},
      {"429 status", base::Error("status 429"), "rate_limit_exceeded", dm, true},
      {"429 inside a number", base::Error("request id 314290"), "rate_limit_exceeded", dm, true},
      {"bedrock throttling", base::Error("ThrottlingException: slow down"), "rate_limit_exceeded",
       dm, true},
      {"401", base::Error("HTTP 401"), "unauthorized", "upstream API rejected credentials", false},
      {"401 beats timeout", base::Error("401 after timeout"), "unauthorized",
       "upstream API rejected credentials", false},
      {"access denied", base::Error("AccessDeniedException"), "unauthorized",
       "upstream API rejected credentials", false},
      {"bad request", base::Error("400 Bad Request: invalid model"), "invalid_request", dm, true},
      {"validation", base::Error("ValidationException: too long"), "invalid_request", dm, true},
      {"refused", base::Error("connect: connection refused"), "connection_failed",
       "connection to ollama failed", true},
      {"no such host", base::Error("lookup x: no such host"), "connection_failed",
       "connection to ollama failed", true},
      {"timeout", base::Error("i/o timeout"), "timeout", dm, true},
      {"deadline", base::Error("context deadline exceeded"), "timeout", dm, true},
      {"503", base::Error("HTTP 503"), "service_unavailable", "ollama service unavailable: " + dm,
       false},
      {"bedrock internal", base::Error("InternalServerException"), "service_unavailable",
       "ollama service unavailable: " + dm, false},
      // Only the cause holds the pattern: the whole chain is searched.
      {"pattern in cause", base::Error("provider call failed", base::Error("rate_limit hit")),
       "rate_limit_exceeded", dm, true},
      {"429 beats timeout", base::Error("429 timeout"), "rate_limit_exceeded", dm, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "chat_failed" is the fallback code, which comes back when there is no error or no pattern
    // matches.
    AppError got = ClassifyUpstreamError("ollama", "chat_failed", dm, c.err);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.message, c.message);
    // An ASSERT rather than an EXPECT, because the next step dereferences the cause and must not
    // run when it is absent. Rows that keep a cause also have an input error, so *c.err is valid
    // there.
    ASSERT_EQ(got.cause.has_value(), c.keeps_cause);
    if (c.keeps_cause) {
      // The kept cause must be the very error passed in, not a new one made from its text.
      EXPECT_TRUE(got.cause->SameAs(*c.err));
    }
  }
}

TEST(UserFacingErrorTest, PriorityTable) {
  struct Case {
    std::string code, type;
  };
  // Several codes share one public type: timeout, connection_failed and service_unavailable all
  // become UNAVAILABLE. A code the table does not know, such as chat_failed, falls back to
  // STREAM_FAILED.
  const std::vector<Case> cases = {
      {"insufficient_quota", "INSUFFICIENT_QUOTA"},
      {"resource_exhausted", "INSUFFICIENT_QUOTA"},
      {"rate_limit_exceeded", "RATE_LIMIT"},
      {"service_unavailable", "UNAVAILABLE"},
      {"connection_failed", "UNAVAILABLE"},
      {"timeout", "UNAVAILABLE"},
      {"invalid_request", "INVALID_REQUEST"},
      {"resource_access_denied", "ACCESS_DENIED"},
      {"workspace_access_denied", "ACCESS_DENIED"},
      {"resource_not_found", "NOT_FOUND"},
      {"document_not_found", "NOT_FOUND"},
      {"workspace_not_found", "NOT_FOUND"},
      {"tool_execution_failed", "TOOL_FAILED"},
      {"stream_failed", "STREAM_FAILED"},
      {"processing_failed", "STREAM_FAILED"},
      {"operation_failed", "STREAM_FAILED"},
      {"chat_failed", "STREAM_FAILED"},  // not in the table
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Wrapped twice, so the code is found along the chain.
    base::Error err = base::Wrap("search", base::Wrap("answer", NewAppError(c.code, "internal")));
    UserFacingError ufe = UserFacingErrorFrom(err, "SRCH", "req-1");
    // The public code is "S_", the area, "_E_" and the type, so SRCH with RATE_LIMIT gives
    // S_SRCH_E_RATE_LIMIT.
    EXPECT_EQ(ufe.code, "S_SRCH_E_" + c.type);
    EXPECT_EQ(ufe.message, UserFacingMessage(c.type));
    EXPECT_EQ(ufe.request_id, "req-1");
    // "internal" is the message given to the application error above and appears in none of the
    // public sentences, so finding it here would mean that internal text had reached the user.
    EXPECT_EQ(ufe.message.find("internal"), std::string::npos);
  }
}

TEST(UserFacingErrorTest, MessagesAndSpecialCases) {
  // The exact sentences are fixed here, since the priority test compares only against
  // UserFacingMessage itself. A type without an entry, such as ANYTHING, gets the same sentence as
  // UNKNOWN.
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"NOT_FOUND", "That resource could not be found."},
      {"RATE_LIMIT", "Too many requests. Please wait a moment and try again."},
      {"TOOL_FAILED", "A tool failed to run. Please try again."},
      {"UNAVAILABLE", "AI service is temporarily unavailable. Please try again."},
      {"ACCESS_DENIED", "You don't have access to that resource."},
      {"STREAM_FAILED", "Something went wrong while generating a response. Please try again."},
      {"INVALID_REQUEST",
       "The AI request was rejected. Check your model settings or contact your administrator."},
      {"INSUFFICIENT_QUOTA",
       "You've reached your AI usage limit. Try again later or contact your administrator."},
      {"UNKNOWN", "Something went wrong. Please try again."},
      {"ANYTHING", "Something went wrong. Please try again."},
  };
  for (const auto& [type, message] : messages) EXPECT_EQ(UserFacingMessage(type), message) << type;

  // No error at all gives UNKNOWN, whereas an error that carries no code, as in the next check,
  // gives STREAM_FAILED.
  EXPECT_EQ(UserFacingErrorFrom(std::nullopt, "SRCH", "R"),
            (UserFacingError{"S_SRCH_E_UNKNOWN", "Something went wrong. Please try again.", "R"}));
  EXPECT_EQ(UserFacingErrorFrom(base::Error("plain"), "ORCH", "").code, "S_ORCH_E_STREAM_FAILED");

  // Priority decides, not position: the outer code ranks lower than the inner one.
  base::Error inner = NewAppError("rate_limit_exceeded", "slow", base::Error("429"));
  base::Error outer = NewAppError("stream_failed", "stream broke", base::Wrap("turn 2", inner));
  // Codes are listed from the outside in. The "turn 2" wrapper and the plain "429" at the bottom
  // carry no application error, so they add nothing to the list.
  EXPECT_EQ(CollectAppErrorCodes(outer),
            (std::vector<std::string>{"stream_failed", "rate_limit_exceeded"}));
  EXPECT_EQ(UserFacingErrorFrom(outer, "ORCH", "r").code, "S_ORCH_E_RATE_LIMIT");

  // Here the caller names the type directly, so no error chain is consulted.
  EXPECT_EQ(
      UserFacingErrorWithType("ORCH", "TOOL_FAILED", "r"),
      (UserFacingError{"S_ORCH_E_TOOL_FAILED", "A tool failed to run. Please try again.", "r"}));
  EXPECT_EQ(BuildUserFacingCode("SRCH", "NOT_FOUND"), "S_SRCH_E_NOT_FOUND");
}

TEST(ErrorKindTest, KindOfIsTheOutermostKindSetAlongTheChain) {
  using base::ErrorKind;
  const base::Error limit = ErrLimitReached("stream_limit_reached", "too many");
  // The rows walk the chain from the outside and stop at the first kind that is set. kUnset means
  // "ask the cause": an application error left unset over ErrNotFound gives kNotFound, while one
  // marked kRefused over the same cause gives kRefused.
  const struct {
    const char* name;
    base::Error err;
    ErrorKind want;
  } cases[] = {
      {"a plain error", base::Error("plain"), ErrorKind::kUnset},
      {"a plain error of a kind", base::Error("gone", ErrorKind::kNotFound), ErrorKind::kNotFound},
      {"the store's missing row", base::ErrNotFound(), ErrorKind::kNotFound},
      {"through wrappers", base::Wrap("a", base::Wrap("b", base::ErrNotFound())),
       ErrorKind::kNotFound},
      {"a wrapper of its own kind", base::Wrap("a", base::ErrNotFound(), ErrorKind::kInternal),
       ErrorKind::kInternal},
      {"a cap", base::Wrap("send", limit), ErrorKind::kLimit},
      {"a context that ended", base::Wrap("wait", base::ErrDeadlineExceeded()),
       ErrorKind::kCanceled},
      {"an application error that leaves the kind to its cause",
       base::Error(
           NewAppError(ErrorKind::kUnset, "document_query_failed", "q", base::ErrNotFound())),
       ErrorKind::kNotFound},
      {"an application error of its own kind over its cause's",
       base::Error(NewAppError(ErrorKind::kRefused, "forbidden", "no", base::ErrNotFound())),
       ErrorKind::kRefused},
      {"a kind below an unset application error and a wrapper",
       base::Wrap("outer", base::Error(NewAppError(ErrorKind::kUnset, "x_failed", "m",
                                                   base::Error("down", ErrorKind::kUnavailable)))),
       ErrorKind::kUnavailable},
  };
  for (const auto& c : cases) EXPECT_EQ(base::KindOf(c.err), c.want) << c.name;
  // A kind changes neither the text nor the identity of an error.
  EXPECT_EQ(base::ErrNotFound().Text(), "sql: no rows in result set");
  // The wrapper adds no kind of its own, and the capped error below it is still recognised as the
  // same one.
  EXPECT_TRUE(base::Is(base::Wrap("a", limit), limit));
  EXPECT_EQ(base::Wrap("a", base::ErrNotFound(), ErrorKind::kInternal).Text(),
            "a: sql: no rows in result set");
}

TEST(ErrorKindTest, ConstructorsSetTheKindTheirCodesName) {
  using base::ErrorKind;
  const struct {
    base::Error err;
    ErrorKind want;
  } made[] = {
      {ErrInvalidRequest("x"), ErrorKind::kInvalid},
      {ErrForbidden("x"), ErrorKind::kRefused},
      {ErrUnauthorized("x"), ErrorKind::kUnauthenticated},
      {ErrConnectionFailed("s", base::Error("refused")), ErrorKind::kUnavailable},
      {ErrServiceUnavailable("s", "m"), ErrorKind::kUnavailable},
      {ErrLimitReached("c", "m"), ErrorKind::kLimit},
      {ErrInvalidConfig("url", "m"), ErrorKind::kInvalid},
      {NewCodedError(ErrorKind::kConflict, "busy", "busy text"), ErrorKind::kConflict},
  };
  // Kind() is asked of the error itself, without KindOf's walk. ErrConnectionFailed is given a
  // cause of no kind here, so its kUnavailable must come from the constructor.
  for (const auto& c : made) EXPECT_EQ(c.err.Kind(), c.want) << c.err.Text();
  // The coded form keeps the bare text; the code is found as for any application error.
  const base::Error coded = NewCodedError(ErrorKind::kConflict, "busy", "busy text");
  // NewAppError would put the code in front, as in "unauthorized: bad key". NewCodedError shows
  // the message alone, so its text can be given out as it stands.
  EXPECT_EQ(coded.Text(), "busy text");
  ASSERT_NE(As(coded), nullptr);
  EXPECT_EQ(As(coded)->code, "busy");
  // The first argument, the name of the setting, ends up in details.
  EXPECT_EQ(ErrInvalidConfig("api_key", "m").details, "api_key");

  // KindOfCode works from the code's wording and from whether a cause exists. "chunking_failed"
  // with a cause stays kUnset, so that KindOf can go on to the cause; without one there is nothing
  // further to ask and it becomes kInternal. "timeout" names a kind by itself and keeps it even
  // over a cause.
  const struct {
    const char* code;
    bool has_cause;
    ErrorKind want;
  } codes[] = {
      {"workspace_not_found", false, ErrorKind::kNotFound},
      {"invalid_chat_id", false, ErrorKind::kInvalid},
      {"document_id_required", false, ErrorKind::kInvalid},
      {"validation_failed", false, ErrorKind::kInvalid},
      {"resource_access_denied", false, ErrorKind::kRefused},
      {"forbidden", false, ErrorKind::kRefused},
      {"unauthorized", false, ErrorKind::kUnauthenticated},
      {"authentication_required", false, ErrorKind::kUnauthenticated},
      {"stream_limit_reached", false, ErrorKind::kLimit},
      {"rate_limit_exceeded", false, ErrorKind::kUnavailable},  // the provider's, not ours
      {"timeout", true, ErrorKind::kUnavailable},
      {"chunking_failed", true, ErrorKind::kUnset},  // the cause says what it was
      {"chunking_failed", false, ErrorKind::kInternal},
      {"template_format_failed", false, ErrorKind::kInternal},
  };
  // has_cause is printed as well, because chunking_failed appears twice and the code alone would
  // not tell the rows apart.
  for (const auto& c : codes)
    EXPECT_EQ(KindOfCode(c.code, c.has_cause), c.want) << c.code << " " << c.has_cause;
}

}  // namespace
}  // namespace tallowfen::errors
