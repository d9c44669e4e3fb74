#include "errors/status_table.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "errors/app_error.h"

namespace tallowfen::errors {
namespace {

base::Error App(std::string code, std::string message) {
  return NewAppError(std::move(code), std::move(message));
}

TEST(StatusTableTest, RowsAndTheSameDefaultsForEveryTable) {
  const StatusTable table(
      {
          {{"chat_not_found", "invalid_chat_id"}, 400, "Invalid chat ID"},
          {{"stream_limit_reached"}, 429, ""},
          {{"message_send_failed"}, 400, "Invalid chat ID", "invalid chat ID"},
      },
      "Failed to send message");
  const base::Error wrapped = base::Wrap("send", App("invalid_chat_id", "bad"));
  const struct {
    const char* name;
    base::Error err;
    StatusAnswer want;
  } cases[] = {
      {"first code of a row", App("chat_not_found", "x"), {400, "Invalid chat ID"}},
      {"second code of a row", App("invalid_chat_id", "x"), {400, "Invalid chat ID"}},
      {"empty text: the error's message",
       App("stream_limit_reached", "too many"),
       {429, "too many"}},
      {"row gated by the message",
       App("message_send_failed", "invalid chat ID"),
       {400, "Invalid chat ID"}},
      {"gated row, other message",
       App("message_send_failed", "model down"),
       {500, "Failed to send message"}},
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
  const StatusTable own({{{"gone"}, 404, ""}}, "Failed", {.source = CodeSource::kOwn});
  EXPECT_EQ(own.Answer(App("gone", "pack not found: p1")),
            (StatusAnswer{404, "pack not found: p1"}));
  EXPECT_EQ(own.Answer(wrapped), (StatusAnswer{500, "Failed"}));  // the wrapper is no app error

  const StatusTable client({{{"gone"}, 404, ""}}, "pack operation failed",
                           {.unmapped_status = 400});
  EXPECT_EQ(client.Answer(App("invalid_archive", "invalid zip archive")),
            (StatusAnswer{400, "invalid zip archive"}));
  EXPECT_EQ(client.Answer(base::Error("disk I/O error")),
            (StatusAnswer{500, "pack operation failed"}));
}

TEST(StatusTableTest, ErrorRowsMatchTheValueItselfThroughWrappers) {
  static const base::Error kGone("document not found");
  static const base::Error kBusy("document is already being processed");
  const StatusTable table(
      {
          {.status = 404, .text = "Document not found", .error = &kGone},
          {.status = 409, .error = &kBusy},
          {{"chat_not_found"}, 400, "Invalid chat ID"},
      },
      "Failed to start");
  const struct {
    const char* name;
    base::Error err;
    StatusAnswer want;
  } cases[] = {
      {"the value", kGone, {404, "Document not found"}},
      {"the value wrapped", base::Wrap("start", kGone), {404, "Document not found"}},
      {"no text: the value's own", kBusy, {409, "document is already being processed"}},
      {"an equal text is another error",
       base::Error("document not found"),
       {500, "Failed to start"}},
      {"code rows still answer", App("chat_not_found", "x"), {400, "Invalid chat ID"}},
  };
  for (const auto& c : cases) EXPECT_EQ(table.Answer(c.err), c.want) << c.name;
}

struct LimitReached {
  int limit = 0;
  std::string Text() const { return "run limit of " + std::to_string(limit) + " reached"; }
};

TEST(StatusTableTest, PayloadRowsAnswerWithThePayloadsText) {
  const StatusTable table({{.status = 429, .payload = &PayloadText<LimitReached>},
                           {{"chat_not_found"}, 400, "Invalid chat ID"}},
                          "Failed to trigger");
  const base::Error limited = base::Error::WithPayload("limited", LimitReached{3});
  EXPECT_EQ(table.Answer(limited), (StatusAnswer{429, "run limit of 3 reached"}));
  EXPECT_EQ(table.Answer(base::Wrap("trigger", limited)),
            (StatusAnswer{429, "run limit of 3 reached"}));
  EXPECT_EQ(table.Answer(base::Error("other")), (StatusAnswer{500, "Failed to trigger"}));
  const StatusTable fixed(
      {{.status = 429, .text = "Too many runs", .payload = &PayloadText<LimitReached>}},
      "Failed to trigger");
  EXPECT_EQ(fixed.Answer(limited), (StatusAnswer{429, "Too many runs"}));
}

TEST(StatusTableTest, AnErrorWithoutCodeMayTakeItsOwnAnswer) {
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
  EXPECT_EQ(OwnCodeOf(wrapped), "");
  EXPECT_EQ(OwnCodeOf(App("chat_not_found", "x")), "chat_not_found");
  EXPECT_EQ(CodeOf(base::Error("plain")), "");
}

}  // namespace
}  // namespace tallowfen::errors
