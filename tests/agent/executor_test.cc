// Tool execution: name repair, the policy and approval demands, the result text for the model,
// recoverable errors and progress titles.
#include <gtest/gtest.h>

#include "agent/approval.h"
#include "agent/errors.h"
#include "agent/executor.h"
#include "agent/fixtures.h"
#include "agent/policy.h"
#include "log/log.h"

namespace tallowfen::agent {
namespace {

using nlohmann::json;
using testing::FakeRegistry;
using testing::FakeTool;
using testing::RecordingFeedback;

// gtest builds a new fixture for each test, so call counts and recorded feedback start from
// nothing. The executor shares the registry, tools and feedback with the test, which checks
// effects there.
class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    search_ = std::make_shared<FakeTool>("search_tool");
    // The argument "kind" selects the failure: "document" gives an application error with a code,
    // anything else a plain error. Both returns name the Result type because a lambda must have
    // one return type.
    failing_ = std::make_shared<FakeTool>("failing_tool", nullptr, "", [](const json& args) {
      if (args.value("kind", "") == "document")
        return base::Result<tools::ToolResult>(
            base::Fail(errors::NewAppError("document_not_found", "document not found: d1")));
      return base::Result<tools::ToolResult>(base::Fail("disk on fire"));
    });
    // alpha is a prefix of alpha-beta, which the ambiguous case of name repair needs. The order
    // here is the order in the expected "Available tools" text.
    registry_ = std::make_shared<FakeRegistry>(std::vector<std::shared_ptr<tools::Tool>>{
        search_, failing_, std::make_shared<FakeTool>("alpha"),
        std::make_shared<FakeTool>("alpha-beta")});
    feedback_ = std::make_shared<RecordingFeedback>();
    executor_ = std::make_shared<ToolExecutorImpl>(registry_, feedback_);
  }

  // Puts a policy with one mode for each named tool in a fresh background context, so other
  // context values have to be added to the result.
  base::Context WithModes(std::vector<std::pair<std::string, std::string>> modes) {
    auto policy = std::make_shared<ToolCallPolicy>();
    for (auto& [k, m] : modes) policy->SetToolDefault(k, m);
    return WithToolPolicy(base::Context::Background(), policy);
  }

  llm::ToolCall Call(std::string tool, json args = json::object(), std::string id = "c1") {
    return llm::ToolCall{tool, tool, std::move(args), std::move(id), ""};
  }

  // The two callers differ in the user id and the last flag; the executor asks user_ for approval
  // and lets system_ through.
  CallerInfo user_{"acc1", "user1", false};
  CallerInfo system_{"acc1", "", true};
  std::shared_ptr<FakeTool> search_, failing_;
  std::shared_ptr<FakeRegistry> registry_;
  std::shared_ptr<RecordingFeedback> feedback_;
  std::shared_ptr<ToolExecutorImpl> executor_;
};

TEST_F(ExecutorTest, MangledNamesAreRepairedOrLeftToTheSanitiser) {
  auto ctx = base::Context::Background();
  // search_tool is the one registered name that "search_tool.run" begins with, so the suffix is
  // cut; tool and name both change, and the spelling that came in is kept in original_name.
  llm::ToolCall dotted =
      NormalizeToolCallForLLM(ctx, Call("search_tool.run"), registry_.get(), &user_);
  EXPECT_EQ(dotted.tool, "search_tool");
  EXPECT_EQ(dotted.name, "search_tool");
  EXPECT_EQ(dotted.original_name, "search_tool.run");
  llm::ToolCall piped =
      NormalizeToolCallForLLM(ctx, Call("search_tool|{json}"), registry_.get(), &user_);
  EXPECT_EQ(piped.tool, "search_tool");
  // Two registered prefixes: not a mangled name; the sanitiser decides.
  llm::ToolCall two = NormalizeToolCallForLLM(ctx, Call("alpha-beta.x"), registry_.get(), &user_);
  EXPECT_NE(two.tool, "alpha");
  EXPECT_EQ(two.original_name, "alpha-beta.x");
  // A valid name stays as it was, whether or not such a tool exists.
  llm::ToolCall misspelt =
      NormalizeToolCallForLLM(ctx, Call("serch_tool"), registry_.get(), &user_);
  EXPECT_EQ(misspelt.tool, "serch_tool");
  // An empty original_name marks a name that was not changed.
  EXPECT_EQ(misspelt.original_name, "");

  // The executor repairs names itself, so a mangled call handed straight to it still runs. The
  // count of one also shows that the repairs above ran no tool.
  auto ran = executor_->ExecuteToolCall(ctx, "chat1", &user_, Call("search_tool.run"), {});
  ASSERT_TRUE(ran) << ran.error().Text();
  EXPECT_EQ(ran->call_result.tool, "search_tool");
  EXPECT_EQ(search_->calls.load(), 1);
}

TEST_F(ExecutorTest, UnknownAndExcludedToolsGiveTheRecoverableTexts) {
  auto ctx = WithModes({{"search_tool", "excluded"}});
  auto missing = executor_->ExecuteToolCall(ctx, "chat1", &user_, Call("serch_tool"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), "tool_not_found");
  EXPECT_TRUE(IsRecoverableToolError(missing.error()));
  // The list holds the registered tools in their order, search_tool too although this context
  // excludes it.
  EXPECT_EQ(
      BuildRecoverableErrorMessage(ctx, missing.error(), "serch_tool", registry_.get(), &user_, ""),
      "Error: Tool 'serch_tool' not found. Available tools: search_tool, failing_tool, alpha, "
      "alpha-beta. Please use the exact tool name from the available tools list.");
  // Without a registry there is no list to offer, so the text gives general advice. The last
  // argument is the name before sanitising; it is mentioned here and left out above, where it is
  // empty.
  EXPECT_EQ(BuildRecoverableErrorMessage(ctx, missing.error(), "x", nullptr, &user_, "x."),
            "Error: Tool 'x' (sanitized from 'x.') not found. Please check the tool name and try "
            "again with the correct tool name.");

  auto denied = executor_->ExecuteToolCall(ctx, "chat1", &user_, Call("search_tool"), {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Text(), "tool_access_denied: tool access denied: search_tool");
  EXPECT_EQ(
      BuildRecoverableErrorMessage(ctx, denied.error(), "search_tool", registry_.get(), &user_, ""),
      "Error: Tool 'search_tool' is not allowed for this agent. Use only permitted tools.");
  EXPECT_EQ(search_->calls.load(), 0);
}

TEST_F(ExecutorTest, ApprovalIsDemandedAndAGrantCoversExactlyOneCall) {
  auto ctx = WithModes({{"search_tool", "requires_approval"}})
                 .WithValue(log::RequestIdKey(), std::string("req-1"));
  auto demanded = executor_->ExecuteToolCall(ctx, "chat1", &user_, Call("search_tool"), {});
  ASSERT_FALSE(demanded);
  // The demand has to be found even under a wrapping error.
  base::Error wrapped = base::Wrap("tool call failed", demanded.error());
  const ToolRequiresApprovalError* demand = AsApprovalError(wrapped);
  ASSERT_NE(demand, nullptr);
  EXPECT_EQ(demand->chat_id, "chat1");
  EXPECT_EQ(demand->request_id, "req-1");
  EXPECT_EQ(demand->session_id, "");
  EXPECT_EQ(demand->tool_call.id, "c1");
  EXPECT_EQ(demanded.error().Text(), "tool requires approval: search_tool");
  // A demand is not to be turned into an error text for the model.
  EXPECT_FALSE(IsRecoverableToolError(demanded.error()));

  // The grant names one call id: in the same context c1 runs and c2 is still held back.
  base::Context granted = WithToolApprovalGrant(ctx, "c1");
  EXPECT_TRUE(executor_->ExecuteToolCall(granted, "chat1", &user_, Call("search_tool"), {}));
  EXPECT_FALSE(
      executor_->ExecuteToolCall(granted, "chat1", &user_, Call("search_tool", {}, "c2"), {}));
  EXPECT_FALSE(HasToolApprovalGrant(base::Context::Background(), "c1"));
  // A grant runs the call even when the policy would now exclude it.
  base::Context excluded = WithToolApprovalGrant(WithModes({{"search_tool", "excluded"}}), "c9");
  EXPECT_TRUE(
      executor_->ExecuteToolCall(excluded, "chat1", &user_, Call("search_tool", {}, "c9"), {}));
  // A system caller is never asked.
  EXPECT_TRUE(executor_->ExecuteToolCall(ctx, "chat1", &system_, Call("search_tool"), {}));
  // Three runs: c1 with its grant, c9 under the excluding policy and the system caller's; the
  // first demand and c2 did not reach the tool.
  EXPECT_EQ(search_->calls.load(), 3);
}

TEST_F(ExecutorTest, ToolFailuresAreRecoverableOnlyThroughARecoverableCause) {
  auto ctx = base::Context::Background();
  // The outer code says just that the tool failed; the cause beneath it, here document_not_found,
  // decides whether the error is recoverable and which text is built.
  auto doc = executor_->ExecuteToolCall(ctx, "chat1", &user_,
                                        Call("failing_tool", {{"kind", "document"}}), {});
  ASSERT_FALSE(doc);
  EXPECT_EQ(CodeOf(doc.error()), "tool_execution_failed");
  EXPECT_TRUE(IsRecoverableToolError(doc.error()));
  EXPECT_EQ(
      BuildRecoverableErrorMessage(ctx, doc.error(), "failing_tool", registry_.get(), &user_, ""),
      "Error: The resource requested by tool 'failing_tool' could not be found. Check your "
      "reference and try again.");
  auto plain = executor_->ExecuteToolCall(ctx, "chat1", &user_, Call("failing_tool"), {});
  ASSERT_FALSE(plain);
  EXPECT_FALSE(IsRecoverableToolError(plain.error()));
  // Wrapped, an application error is not looked into.
  EXPECT_FALSE(IsRecoverableToolError(base::Wrap("outer", base::Error(ErrToolNotFound("x")))));

  struct Outcome {
    std::string code, ui;
  };
  // The three approval failures have an outcome for the interface; tool_not_found is recoverable
  // too, but has none and gives an empty string.
  for (const Outcome& o :
       {Outcome{"tool_approval_timed_out", "approval_timeout"},
        Outcome{"tool_call_rejected_by_user", "rejected_by_user"},
        Outcome{"tool_approval_expired", "approval_expired"}, Outcome{"tool_not_found", ""}})
    EXPECT_EQ(RecoverableToolFailureUIOutcome(errors::NewAppError(o.code, "m")), o.ui) << o.code;
}

TEST_F(ExecutorTest, ResultTextAndFeedback) {
  tools::ToolResult ok;
  ok.text = "ok";
  ok.has_result = true;
  ok.succeeded = true;
  EXPECT_EQ(FormatToolResult(ok),
            "ok\n\n**Status:** Tool executed with results\n\n**Success:** Yes");
  // has_result and succeeded keep their defaults, so the status lines read "without results" and
  // "No" even though data is present: they follow the flags, not the content.
  tools::ToolResult data;
  data.data = {{"items", json::array()}, {"meta", json::object()}};
  data.error = "partial";
  EXPECT_EQ(FormatToolResult(data),
            "**items:** []\n**meta:** {}\n\n**Error:** partial\n\n**Status:** Tool executed "
            "without results\n\n**Success:** No");
  // Inside a list strings stand without quotes and null is written <nil>.
  EXPECT_EQ(FormatValueAsMarkdown(json{1, "a", true, nullptr}), "[1, a, true, <nil>]");

  auto ctx = WithPreExecutionTitle(base::Context::Background(), "Searching...")
                 .WithValue(log::MessageIdKey(), std::string("msg1"));
  auto ran =
      executor_->ExecuteToolCall(ctx, "chat1", &user_, Call("search_tool", {{"q", "x"}}), {});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->call_result.content,
            "ran search_tool\n\n**Status:** Tool executed with results\n\n**Success:** Yes");
  ASSERT_EQ(feedback_->entries.size(), 1u);
  const auto& fb = feedback_->entries[0];
  EXPECT_EQ(fb.feedback.content, "Executed tool search_tool");
  EXPECT_EQ(fb.feedback.message_id, "msg1");
  EXPECT_EQ(fb.feedback.feedback_type, "tool_call");
  EXPECT_EQ(fb.feedback.metadata["id"], "c1");
  EXPECT_EQ(fb.feedback.metadata["arguments"], json({{"q", "x"}}));
  EXPECT_EQ(fb.feedback.metadata["result"]["text"], "ran search_tool");
  EXPECT_EQ(fb.feedback.metadata["pre_notification_title"], "Searching...");
  EXPECT_EQ(fb.pre, "Searching...");
  // Without a caller the tool runs and nothing is recorded.
  ASSERT_TRUE(executor_->ExecuteToolCall(base::Context::Background(), "chat1", nullptr,
                                         Call("search_tool"), {}));
  EXPECT_EQ(feedback_->entries.size(), 1u);
}

TEST(ToolNotifications, GenericTitlesAndDetails) {
  ToolCallNotificationBuilder b;
  EXPECT_EQ(b.BuildNotification(nullptr).title, "Processing...");
  std::string query(40, 'q');
  // The 40 letters are cut to 27 and "..." is added, 30 in all. "limit" does not appear in the
  // details.
  tools::ToolCallNotificationRequest req{
      "search_tool", {{"query", query}, {"limit", 5}}, nullptr, nullptr};
  auto pre = b.BuildNotification(&req);
  EXPECT_EQ(pre.title, "Using Search tool...");
  EXPECT_EQ(pre.details, "Query: " + std::string(27, 'q') + "...");
  // Cut on a code point: 26 bytes of text and a two-byte letter across the 27-byte mark.
  std::string accented = std::string(26, 'a') + "\xC3\xA9" + std::string(10, 'b');
  tools::ToolCallNotificationRequest utf{"t", {{"text", accented}}, nullptr, nullptr};
  EXPECT_EQ(b.BuildNotification(&utf).details, "Text: " + std::string(26, 'a') + "...");
  tools::ToolCallNotificationRequest two{
      "t", {{"action", "read"}, {"document_id", "abc"}}, nullptr, nullptr};
  // Parameters are joined with a comma; a key gets a capital first letter but keeps its
  // underscore, unlike the tool name in the title, where it becomes a space.
  EXPECT_EQ(b.BuildNotification(&two).details, "Action: read, Document_id: abc");

  tools::ToolCallResult failed{"search_tool", false, false, "boom", ""};
  auto post = b.BuildToolResultNotification(&failed, nullptr, nullptr, nullptr);
  EXPECT_EQ(post.title, "Error in Search tool");
  EXPECT_EQ(post.details, "boom");
  // A tool object supplies its own title, "Document Tool"; a title made from the name, in the
  // manner of "Search tool" above, would have a small t.
  auto doc = std::make_shared<testing::FakeTool>("document_tool");
  doc->title = "Document Tool";
  tools::ToolCallResult ok{"document_tool", true, true, "", "x"};
  EXPECT_EQ(b.BuildToolResultNotification(&ok, nullptr, doc.get(), nullptr).title,
            "Checking Document Tool result...");
  tools::ToolCallResult unnamed;
  EXPECT_EQ(b.BuildToolResultNotification(&unnamed, nullptr, nullptr, nullptr).title,
            "Checking results...");
}

}  // namespace
}  // namespace tallowfen::agent
