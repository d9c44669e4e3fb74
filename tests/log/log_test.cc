/*
 * Checks the log's process-wide state: the fields drawn from a context into a line, and the
 * settings read from the environment. Extractors, level and process logger outlive a single test,
 * so a fixture resets them on both sides of each one. The first test registers extractors, runs
 * the setup, swaps in a capturing writer and parses the captured line with its key order intact.
 * The second sets environment variables, runs the setup and reads the resulting switches back.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace tallowfen::log {
namespace {

using Json = nlohmann::ordered_json;

class SystemLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }
};

// The order is meaningful only because Json is the ordered type; plain nlohmann::json would return
// the keys sorted by name.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST_F(SystemLogTest, TraceFieldsInOrderBeforeLaterExtractorsAndRegisteredOnce) {
  RegisterTraceFields();
  RegisterTraceFields();  // no second copy of every field
  // Being static, the key can be used in the extractor without a capture and lives as long as the
  // extractor stays registered.
  static const base::ContextKey<std::string> kAccount("account");
  RegisterCtxExtractor([](const base::Context& ctx) -> std::vector<Attr> {
    const std::string* account = ctx.Value(kAccount);
    if (account == nullptr) return {};
    return {StringAttr("account_id", *account)};
  });
  SetupFromSettings("info", false, false, true);
  auto out = std::make_shared<CaptureWriter>();
  SetProcessLogger(ProcessLogger().Output(out));

  // The values go in reverse to the order expected in the line, so the order checked below must
  // come from the registration and not from the context.
  base::Context ctx = base::Context::Background()
                          .WithValue(kAccount, std::string("acc-1"))
                          .WithValue(SectionKey(), std::string("agent"))
                          .WithValue(ToolCallIdKey(), std::string("call-1"))
                          .WithValue(WorkflowStepNameKey(), std::string("review"))
                          .WithValue(WorkflowExecutionIdKey(), std::string("exec-1"))
                          .WithValue(AgentIdKey(), std::string(""))  // empty: no field
                          .WithValue(ChatSessionIdKey(), std::string("chat-9"))
                          .WithValue(RequestIdKey(), std::string("req-1"));
  Ctx(ctx).Info().Str("topic", "t").Msg("Done");

  ASSERT_EQ(out->Lines().size(), 1u);
  const std::string line = out->Lines()[0];
  Json j = Json::parse(line);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"level", "request_id", "chat_session_id",
                                               "workflow_execution_id", "workflow_step_name",
                                               "tool_call_id", "section", "account_id", "topic",
                                               "time", "caller", "message"}));
  EXPECT_EQ(j["request_id"], "req-1");
  // Parsing would hide a repeated key, so the raw text is searched: the first and last occurrence
  // must be the same one.
  EXPECT_EQ(line.find("\"request_id\""), line.rfind("\"request_id\""));

  // A value under another key object of the same name is not a trace id.
  static const base::ContextKey<std::string> kLookalike("request_id");
  out->Clear();
  Ctx(base::Context::Background().WithValue(kLookalike, std::string("x"))).Info().Send();
  ASSERT_EQ(out->Lines().size(), 1u);
  EXPECT_FALSE(Json::parse(out->Lines()[0]).contains("request_id"));
}

TEST_F(SystemLogTest, SetupReadsEnvironment) {
  // Blanks around a value and its letter case do not matter: "  error " and " ON " are both
  // understood.
  setenv("VQ_LOG_LEVEL", "  error ", 1);
  setenv("VQ_LOG_COLOR", "Yes", 1);
  setenv("VQ_LOG_FRAMEWORK", " ON ", 1);
  log::Setup();
  EXPECT_EQ(GlobalLevel(), Level::kError);
  EXPECT_TRUE(ForwardEnabled());
  EXPECT_FALSE(ConsoleOutputEnabled());

  // An empty level falls back to info.
  setenv("VQ_LOG_LEVEL", "", 1);
  setenv("VQ_LOG_FRAMEWORK", "enabled", 1);  // not one of the true words
  log::Setup();
  EXPECT_EQ(GlobalLevel(), Level::kInfo);
  EXPECT_FALSE(ForwardEnabled());
  // The environment belongs to the whole process, so these values would otherwise reach later
  // tests.
  unsetenv("VQ_LOG_LEVEL");
  unsetenv("VQ_LOG_COLOR");
  unsetenv("VQ_LOG_FRAMEWORK");
}

}  // namespace
}  // namespace tallowfen::log
