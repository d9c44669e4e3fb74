/*
 * Pins how a StatusTable turns an error into an HTTP status and a text. A table is a list of rows
 * plus a default text; a row matches by code or by kind, and Answer tries codes before kinds and
 * falls back to the default when nothing fits. Options change where the code is read from and what
 * is answered for unmapped or missing codes. Reply and LimitReply carry the same answer on to the
 * web framework's error.
 */
#include "errors/status_table.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "errors/app_error.h"
#include "framework/http/api_error.h"

namespace tallowfen::errors {
namespace {

// Makes an application error without a cause and returns it as a base::Error, the form in which
// Answer receives it.
base::Error App(std::string code, std::string message) {
  return NewAppError(std::move(code), std::move(message));
}

TEST(StatusTableTest, RowsAndTheSameDefaultsForEveryTable) {
  // A row holds its codes, a status and a text. Several codes may share one row, and LimitRow() is
  // the ready-made row for caps, which answers 429 with the error's own message.
  const StatusTable table(
      {
          {{"chat_not_found", "invalid_chat_id"}, 400, "Invalid chat ID"},
          {{"chat_validation_failed"}, 400, "Invalid chat ID"},
          LimitRow(),
      },
      "Failed to send message");
  const base::Error wrapped = base::Wrap("send", App("invalid_chat_id", "bad"));
  // Errors that match no row get 500 and the table's default text, whether they carry an unmapped
  // code or none at all, so the storage error's own words stay out of the answer.
  const struct {
    const char* name;
    base::Error err;
    StatusAnswer want;
  } cases[] = {
      {"first code of a row", App("chat_not_found", "x"), {400, "Invalid chat ID"}},
      {"second code of a row", App("invalid_chat_id", "x"), {400, "Invalid chat ID"}},
      {"a code of its own", App("chat_validation_failed", "m"), {400, "Invalid chat ID"}},
      {"a cap: the error's message",
       ErrLimitReached("stream_limit_reached", "too many"),
       {429, "too many"}},
      {"unmapped code", App("validation_failed", "x"), {500, "Failed to send message"}},
      {"no application error (storage)",
       base::Error("disk I/O error"),
       {500, "Failed to send message"}},
      {"code found along the chain", wrapped, {400, "Invalid chat ID"}},
  };
  for (const auto& c : cases) EXPECT_EQ(table.Answer(c.err), c.want) << c.name;
}

TEST(StatusTableTest, OptionsSayWhereATableDeparts) {
  const base::Error wrapped = base::Wrap("send", App("gone", "pack not found: p1"));
  // With CodeSource::kOwn the chain is not searched: the bare error matches its row and is
  // answered with its own message, while the same error under a wrapper falls through to the
  // default.
  const StatusTable own({{{"gone"}, 404, ""}}, "Failed", {.source = CodeSource::kOwn});
  EXPECT_EQ(own.Answer(App("gone", "pack not found: p1")),
            (StatusAnswer{404, "pack not found: p1"}));
  EXPECT_EQ(own.Answer(wrapped), (StatusAnswer{500, "Failed"}));  // the wrapper is no app error

  // unmapped_status applies to errors that have a code but no row. Those are answered with their
  // own message, so "invalid_archive" gives 400 and "invalid zip archive". An error without a code
  // still gets 500 and the default text.
  const StatusTable client({{{"gone"}, 404, ""}}, "pack operation failed",
                           {.unmapped_status = 400});
  EXPECT_EQ(client.Answer(App("invalid_archive", "invalid zip archive")),
            (StatusAnswer{400, "invalid zip archive"}));
  EXPECT_EQ(client.Answer(base::Error("disk I/O error")),
            (StatusAnswer{500, "pack operation failed"}));
}

TEST(StatusTableTest, KindRowsMatchTheOutermostKindAlongTheChain) {
  static const base::Error kGone =
      NewCodedError(base::ErrorKind::kNotFound, "document_not_found", "document not found");
  static const base::Error kBusy("document is already being processed", base::ErrorKind::kConflict);
  // The first two rows name no code and match on kind. The 409 row has no text, so it answers with
  // the text of the error that carries the kind, without the "start" prefix that the wrapper adds.
  const StatusTable table(
      {
          {.status = 404, .text = "Document not found", .kind = base::ErrorKind::kNotFound},
          {.status = 409, .kind = base::ErrorKind::kConflict},
          {{"chat_not_found"}, 400, "Invalid chat ID"},
      },
      "Failed to start");
  // Two orders matter here. Code rows are tried before kind rows wherever they stand in the list,
  // so chat_not_found with kind kNotFound gives 400 although the 404 row comes first. Along the
  // chain the outermost kind counts: kInternal set on a wrapper hides the kNotFound below it, and
  // the answer is 500.
  const struct {
    const char* name;
    base::Error err;
    StatusAnswer want;
  } cases[] = {
      {"the value", kGone, {404, "Document not found"}},
      {"the value wrapped", base::Wrap("start", kGone), {404, "Document not found"}},
      {"no text: the text of the error of that kind",
       base::Wrap("start", kBusy),
       {409, "document is already being processed"}},
      {"an equal text without a kind is another error",
       base::Error("document not found"),
       {500, "Failed to start"}},
      {"the store's missing row",
       base::Wrap("load", base::ErrNotFound()),
       {404, "Document not found"}},
      {"a wrapper's own kind decides over its cause's",
       base::Wrap("load", base::ErrNotFound(), base::ErrorKind::kInternal),
       {500, "Failed to start"}},
      {"a code row wins over a kind row before it",
       base::Error(NewAppError(base::ErrorKind::kNotFound, "chat_not_found", "x")),
       {400, "Invalid chat ID"}},
      {"a kind row answers an unmapped code of its kind",
       base::Error(NewAppError(base::ErrorKind::kConflict, "reprocess_in_progress", "busy")),
       {409, "busy"}},
  };
  for (const auto& c : cases) EXPECT_EQ(table.Answer(c.err), c.want) << c.name;

  // With the code read from the error itself, so is its kind.
  const StatusTable own({{.status = 404, .kind = base::ErrorKind::kNotFound}}, "Failed",
                        {.source = CodeSource::kOwn});
  EXPECT_EQ(own.Answer(kGone), (StatusAnswer{404, "document not found"}));
  // The wrapper has no kind of its own, and with kOwn its cause is not asked, so the 404 row does
  // not match.
  EXPECT_EQ(own.Answer(base::Wrap("start", kGone)), (StatusAnswer{500, "Failed"}));
}

// A payload that is not an AppError, so it has no code: the limit row can recognise it only by its
// kind.
struct LimitPayload {
  int limit = 0;
  std::string Text() const { return "run limit of " + std::to_string(limit) + " reached"; }
};

TEST(StatusTableTest, EveryCapIsAnsweredByTheOneLimitRow) {
  const StatusTable table({LimitRow(), {{"chat_not_found"}, 400, "Invalid chat ID"}},
                          "Failed to trigger");
  const LimitPayload payload{3};
  // The text is passed separately from the payload. With limit 3 it reads "run limit of 3
  // reached", which is what the 429 answer must show.
  const base::Error typed =
      base::Error::WithPayload(payload.Text(), payload, base::ErrorKind::kLimit);
  const base::Error app = ErrLimitReached("stream_limit_reached", "too many at once");
  EXPECT_EQ(table.Answer(typed), (StatusAnswer{429, "run limit of 3 reached"}));
  EXPECT_EQ(table.Answer(base::Wrap("trigger", typed)),
            (StatusAnswer{429, "run limit of 3 reached"}));
  // The answer is the cap's bare message: neither the "send" prefix nor the code
  // "stream_limit_reached" appears in it.
  EXPECT_EQ(table.Answer(base::Wrap("send", app)), (StatusAnswer{429, "too many at once"}));
  // An outside service's rate limit is no cap of ours.
  EXPECT_EQ(table.Answer(App("rate_limit_exceeded", "slow down")),
            (StatusAnswer{500, "Failed to trigger"}));
  EXPECT_EQ(table.Answer(base::Error("other")), (StatusAnswer{500, "Failed to trigger"}));

  // A route that meets a cap before any service runs answers it the same way.
  const framework::http::ApiError reply = framework::http::ToApiError(LimitReply(app));
  EXPECT_EQ(reply.status, 429);
  // Answer gives the raw text "too many at once"; on the way to the ApiError it gains a capital
  // letter and a full stop. Compare the two forms with that in mind.
  EXPECT_EQ(reply.message, "Too many at once.");
  const framework::http::ApiError answered =
      framework::http::ToApiError(table.Reply(base::Wrap("trigger", typed)));
  EXPECT_EQ(answered.status, 429);
  EXPECT_EQ(answered.message, "Run limit of 3 reached.");
}

TEST(StatusTableTest, AnErrorWithoutCodeMayTakeItsOwnAnswer) {
  // no_code_status and no_code_text replace the 500 for errors without a code. An error with an
  // unmapped code, such as decrypt_failed, still gets 500 and the default text, so a real failure
  // is not reported as a missing provider.
  const StatusTable table({{{"provider_access_denied"}, 403, "Access denied"}},
                          "Failed to fetch provider",
                          {.no_code_status = 404, .no_code_text = "Provider not found"});
  EXPECT_EQ(table.Answer(base::Error("no rows")), (StatusAnswer{404, "Provider not found"}));
  EXPECT_EQ(table.Answer(App("provider_access_denied", "x")), (StatusAnswer{403, "Access denied"}));
  EXPECT_EQ(table.Answer(App("decrypt_failed", "x")),
            (StatusAnswer{500, "Failed to fetch provider"}));
}

TEST(StatusTableTest, CodeOfReadsTheChainAndOwnCodeOfTheErrorItself) {
  const base::Error wrapped = base::Wrap("load", App("chat_not_found", "x"));
  EXPECT_EQ(CodeOf(wrapped), "chat_not_found");
  // The code sits one level down, under the "load" wrapper, where OwnCodeOf does not look.
  EXPECT_EQ(OwnCodeOf(wrapped), "");
  EXPECT_EQ(OwnCodeOf(App("chat_not_found", "x")), "chat_not_found");
  EXPECT_EQ(CodeOf(base::Error("plain")), "");
}

}  // namespace
}  // namespace tallowfen::errors
