/*
 * Drives RunTurnLoop through scripted and hanging model calls and checks which messages, usage
 * totals and errors it leaves in the session. ScriptedProvider supplies the model side: its
 * function records the messages it was given, streams a chunk through the session's callback and
 * returns the next scripted reply. Tool calls come back to the test through the session's tool
 * callback, which either answers with SendToolResult or leaves the loop waiting. The waiting tests
 * run the loop in a task group, end the session or the caller's context from the test thread, and
 * read the result only after the group has been waited for.
 */
#include "llm/turn_loop.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/task.h"
#include "errors/app_error.h"
#include "llm/session.h"

namespace tallowfen::llm {
namespace {

Message UserMessage(std::string text) { return Message{"user", std::move(text), "", std::nullopt}; }

// The id doubles as the "q" argument, so two calls to the same tool would still differ in their
// arguments.
ToolCall Call(std::string id, std::string name) {
  return ToolCall{name, name, nlohmann::json{{"q", id}}, id, ""};
}

// A provider stand-in: each pass pops the next scripted reply and streams one chunk with it.
struct ScriptedProvider {
  struct Turn {
    TurnReply reply;
    std::optional<Usage> streamed_usage;
  };
  std::vector<Turn> script;
  std::vector<std::vector<Message>> seen;  // the messages of each model call

  // The returned function keeps a pointer to this provider and a reference to the session, so both
  // must outlive the loop that calls it.
  TurnFunc AsTurnFunc(LLMStreamingSession& session) {
    return [this, &session](const base::Context& ctx,
                            const std::vector<Message>& messages) -> base::Result<TurnReply> {
      // Recorded before the script is checked, so a call beyond the script's end is counted too.
      // After the push the size is the 1-based number of this call, which makes size minus one the
      // script index: the first call reads entry 0.
      seen.push_back(messages);
      if (seen.size() > script.size()) return base::Fail("script exhausted");
      Turn& t = script[seen.size() - 1];
      StreamChunk chunk;
      chunk.choices.push_back({0, Message{"assistant", t.reply.content, "", std::nullopt}, "", {}});
      chunk.usage = t.streamed_usage;
      // Several tests pass nullptr for the callbacks, so the chunk is sent only when one is set.
      // An error from the callback ends the model call with that error.
      if (session.on_stream) {
        if (auto st = session.on_stream(ctx, chunk); !st) return base::Fail(st.error());
      }
      if (t.streamed_usage) {
        if (auto st = ReportUsage(ctx, session, *t.streamed_usage); !st)
          return base::Fail(st.error());
      }
      return t.reply;
    };
  }
};

// Yields an empty string when the error holds no AppError, so a comparison with an expected code
// fails cleanly instead of dereferencing null.
std::string ErrorCode(const base::Error& e) {
  const errors::AppError* app = base::As<errors::AppError>(e);
  return app ? app->code : "";
}

TEST(TurnLoopTest, TwoToolCallsInOneTurnThenAnswerWithUsageSummedOnce) {
  ScriptedProvider provider;
  provider.script = {
      {TurnReply{"looking", {Call("c1", "search"), Call("c2", "read")}, std::nullopt},
       Usage{10, 5, 0, 0, 0}},
      {TurnReply{"done", {}, std::nullopt}, Usage{3, 2, 1, 0, 0}},
  };
  std::vector<std::string> tool_calls;
  std::vector<Usage> usage_reports;
  int chunks = 0;
  int turn_ends = 0;
  // The tool callback has to answer through the session it is being passed to, which does not
  // exist yet. It captures this pointer by reference, and the pointer is filled in after
  // construction and before the loop starts.
  LLMStreamingSession* self = nullptr;
  LLMStreamingSession session(
      "s1", "chat1", std::nullopt, {UserMessage("hi")}, {}, {},
      [&](const base::Context&, const ToolCall& call) -> base::Status {
        tool_calls.push_back(call.id);
        // The hand-over is refused while an earlier result is still in the slot, so this also
        // proves that the first result was taken before the second call was handed out.
        tools::ToolCallResult r{call.name, true, call.id == "c1", "", "result of " + call.id};
        return self->SendToolResult(r);
      },
      [&](const base::Context&, const StreamChunk&) -> base::Status {
        ++chunks;
        return base::Ok();
      },
      [&](const base::Context&, const Usage& u) -> base::Status {
        usage_reports.push_back(u);
        return base::Ok();
      },
      [&](const base::Context&) -> base::Status {
        ++turn_ends;
        return base::Ok();
      });
  self = &session;

  ASSERT_TRUE(RunTurnLoop(base::Context::Background(), &session, provider.AsTurnFunc(session)));

  EXPECT_EQ(tool_calls, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(chunks, 2);
  // The turn-end callback fires once for the whole loop, not once for each of the two model calls.
  EXPECT_EQ(turn_ends, 1);
  ASSERT_EQ(usage_reports.size(), 2u);
  // Field by field sum of the two reports: 10 + 3 input, 5 + 2 output and 0 + 1 in the third
  // field.
  EXPECT_EQ(session.GetAccumulatedUsage(), (Usage{13, 7, 1, 0, 0}));

  std::vector<Message> m = session.GetMessages();
  // One user message, the assistant message with its calls, a single tool message for both
  // results, and the final answer.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[1].role, "assistant");
  EXPECT_EQ(m[1].content, "looking");
  ASSERT_TRUE(m[1].HasToolCalls());
  EXPECT_EQ(m[1].metadata->tool_calls.size(), 2u);
  EXPECT_EQ(m[2].role, "tool");
  EXPECT_EQ(m[2].content, "result of c1\n---\nresult of c2");
  // Each entry carries the id of its call, although the result sent back held only the tool's
  // name. The last field is the inverse of the success flag: c1 succeeded and gives false, c2
  // failed and gives true.
  EXPECT_EQ(
      m[2].metadata->tool_results,
      (std::vector<ToolResultEntry>{{"c1", "result of c1", false}, {"c2", "result of c2", true}}));
  EXPECT_EQ(m[3], (Message{"assistant", "done", "", std::nullopt}));
  // The second model call saw the tool round.
  ASSERT_EQ(provider.seen.size(), 2u);
  EXPECT_EQ(provider.seen[1].size(), 3u);
}

// Lets a test thread block until the loop has handed out a tool call. The flag is never cleared,
// so each run needs a fresh instance.
struct WaitFixture {
  std::mutex mu;
  std::condition_variable cv;
  bool tool_call_seen = false;

  ToolCallFunc OnToolCall() {
    // Reports success without sending a result, which leaves the loop waiting on the session.
    return [this](const base::Context&, const ToolCall&) -> base::Status {
      std::lock_guard<std::mutex> g(mu);
      tool_call_seen = true;
      cv.notify_all();
      return base::Ok();
    };
  }
  void WaitToolCall() {
    std::unique_lock<std::mutex> lock(mu);
    // The flag is the wait predicate, so a call that arrived before the wait began is still
    // noticed. A failed ASSERT here returns from this helper only; the calling test goes on.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return tool_call_seen; }));
  }
};

TEST(TurnLoopTest, StopWhileWaitingForToolResultEndsWithoutAnotherModelCall) {
  ScriptedProvider provider;
  provider.script = {
      {TurnReply{"", {Call("c1", "search"), Call("c2", "read")}, std::nullopt}, std::nullopt}};
  WaitFixture f;
  LLMStreamingSession session("s", "c", std::nullopt, {UserMessage("hi")}, {}, {}, f.OnToolCall(),
                              nullptr, nullptr, nullptr);
  std::optional<base::Status> result;
  {
    base::TaskGroup tasks;
    tasks.Go("loop", [&](const base::Context&) {
      result = RunTurnLoop(base::Context::Background(), &session, provider.AsTurnFunc(session));
    });
    f.WaitToolCall();
    session.Stop();
    tasks.Wait();
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << result->error().Text();
  // Stopping counts as a normal end, yet the script is entered once only: the unanswered calls do
  // not lead to a second model call.
  EXPECT_EQ(provider.seen.size(), 1u);
  EXPECT_TRUE(session.IsStopped());
  EXPECT_EQ(session.SendToolResult({}).error().Text(), "session is stopped");
  EXPECT_EQ(session.SendMessage("x").error().Text(), "session is stopped");
}

TEST(TurnLoopTest, WaitEndsWithTheContextThatEnded) {
  struct Case {
    const char* name;
    bool caller_times_out;
    const base::Error* want;
  };
  // Exactly one limit can strike in each case. With a 50 ms session lifetime the caller's context
  // is left alone, and with a 10 minute lifetime the caller cancels first. The error therefore
  // tells which context ended the wait.
  for (const Case& c : {Case{"session lifetime", false, &base::ErrDeadlineExceeded()},
                        Case{"caller cancelled", true, &base::ErrCanceled()}}) {
    SCOPED_TRACE(c.name);
    ScriptedProvider provider;
    provider.script = {{TurnReply{"", {Call("c1", "search")}, std::nullopt}, std::nullopt}};
    WaitFixture f;
    LLMStreamingSession session(
        "s", "c", std::nullopt, {UserMessage("hi")}, {}, {}, f.OnToolCall(), nullptr, nullptr,
        nullptr, c.caller_times_out ? std::chrono::minutes(10) : std::chrono::milliseconds(50));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::optional<base::Status> result;
    {
      base::TaskGroup tasks;
      tasks.Go("loop", [&](const base::Context&) {
        result = RunTurnLoop(ctx, &session, provider.AsTurnFunc(session));
      });
      f.WaitToolCall();
      // Cancelled only after the tool call was seen, so the model call has already returned and it
      // is the wait for the result that gets interrupted.
      if (c.caller_times_out) cancel();
      tasks.Wait();
    }
    ASSERT_TRUE(result && !result->has_value());
    EXPECT_TRUE(base::Is(result->error(), *c.want)) << result->error().Text();
  }
}

// A model call that does not answer ends as soon as the session is stopped (the loop then
// succeeds) or its own context ends, as well as with the caller's context.
TEST(TurnLoopTest, AHungModelCallEndsWithTheSessionOrTheCaller) {
  enum class End { kStop, kLifetime, kCaller };
  struct Case {
    const char* name;
    End end;
    const base::Error* want;  // nullptr: success
  };
  for (const Case& c : {Case{"stop", End::kStop, nullptr},
                        Case{"session lifetime", End::kLifetime, &base::ErrDeadlineExceeded()},
                        Case{"caller cancelled", End::kCaller, &base::ErrCanceled()}}) {
    SCOPED_TRACE(c.name);
    LLMStreamingSession session(
        "s", "c", std::nullopt, {UserMessage("hi")}, {}, {}, nullptr, nullptr, nullptr, nullptr,
        c.end == End::kLifetime ? std::chrono::milliseconds(50) : std::chrono::minutes(10));
    std::atomic<bool> calling{false};
    std::atomic<bool> answered{false};
    // Waits for its context for up to a minute, then answers (a call that was never ended).
    TurnFunc hung = [&](const base::Context& ctx,
                        const std::vector<Message>&) -> base::Result<TurnReply> {
      std::mutex mu;
      std::condition_variable cv;
      std::unique_lock<std::mutex> lock(mu);
      // Set just before the wait, so the test ends the session or the caller while a model call is
      // in progress and not before it starts.
      calling = true;
      // The predicate is never true, so the wait finishes through the context or the one-minute
      // limit. Only in the latter case is Err() empty and the late answer given.
      ctx.Wait(
          lock, cv, [] { return false; },
          std::chrono::steady_clock::now() + std::chrono::minutes(1));
      if (auto err = ctx.Err()) return base::Fail(*err);
      answered = true;
      return TurnReply{"late", {}, std::nullopt};
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::optional<base::Status> result;
    {
      base::TaskGroup tasks;
      tasks.Go("loop", [&](const base::Context&) { result = RunTurnLoop(ctx, &session, hung); });
      while (!calling) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (c.end == End::kStop) {
        // Stopping twice must be harmless.
        session.Stop();
        session.Stop();
      }
      if (c.end == End::kCaller) cancel();
      tasks.Wait();
    }
    // Shows that the call ended through its context and did not run out its minute.
    EXPECT_FALSE(answered);
    ASSERT_TRUE(result.has_value());
    if (c.want == nullptr) {
      EXPECT_TRUE(result->has_value()) << result->error().Text();
    } else {
      ASSERT_FALSE(result->has_value());
      EXPECT_TRUE(base::Is(result->error(), *c.want)) << result->error().Text();
    }
  }
}

// One provider serves all the sessions here. Its single scripted turn must remain unused by the
// empty and stopped sessions, because the last session needs it to reach the turn end.
TEST(TurnLoopTest, LoopErrorsAndEarlyEnds) {
  ScriptedProvider provider;
  provider.script = {{TurnReply{"answer", {}, std::nullopt}, std::nullopt}};

  LLMStreamingSession empty("s", "c", std::nullopt, {}, {}, {}, nullptr, nullptr, nullptr, nullptr);
  auto st = RunTurnLoop(base::Context::Background(), &empty, provider.AsTurnFunc(empty));
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrorCode(st.error()), "empty_messages");
  EXPECT_TRUE(provider.seen.empty());

  // The turn function is empty as well, so the null session has to be rejected before anything is
  // called.
  EXPECT_EQ(ErrorCode(RunTurnLoop(base::Context::Background(), nullptr, {}).error()),
            "invalid_session");

  LLMStreamingSession stopped("s", "c", std::nullopt, {UserMessage("x")}, {}, {}, nullptr, nullptr,
                              nullptr, nullptr);
  stopped.Stop();
  stopped.Stop();
  EXPECT_TRUE(RunTurnLoop(base::Context::Background(), &stopped, provider.AsTurnFunc(stopped)));
  EXPECT_TRUE(provider.seen.empty());

  const base::Error turn_end_error("turn end refused");
  LLMStreamingSession refusing(
      "s", "c", std::nullopt, {UserMessage("x")}, {}, {}, nullptr, nullptr, nullptr,
      [&](const base::Context&) { return base::Status(base::Fail(turn_end_error)); });
  st = RunTurnLoop(base::Context::Background(), &refusing, provider.AsTurnFunc(refusing));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), turn_end_error));
  // The answer was stored before the turn-end callback refused, and the refusal does not take it
  // back.
  EXPECT_EQ(refusing.GetMessages().back().content, "answer");
}

// Tool results and user messages have separate slots of one entry each: a full result slot does
// not block the first message. A second send is refused at once instead of waiting for room.
TEST(SessionTest, ToolResultSlotHoldsOne) {
  LLMStreamingSession s("s", "c", std::nullopt, {}, {}, {}, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(s.SendToolResult({"t", true, true, "", "one"}));
  EXPECT_EQ(s.SendToolResult({"t", true, true, "", "two"}).error().Text(),
            "tool result channel is full");
  ASSERT_TRUE(s.SendMessage("a"));
  EXPECT_EQ(s.SendMessage("b").error().Text(), "message channel is full");
  EXPECT_FALSE(s.GetAccumulatedUsage().has_value());
  // Adding an absent usage keeps the total absent, so "nothing reported" stays distinct from a
  // total of zero.
  s.AccumulateUsage(std::nullopt);
  EXPECT_FALSE(s.GetAccumulatedUsage().has_value());
}

}  // namespace
}  // namespace tallowfen::llm
