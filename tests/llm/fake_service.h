// A scripted provider service: fixed replies, scripted streamed turns (each reporting its
// usage while streaming, as the providers do), and counters of the calls it received.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/service.h"
#include "llm/session.h"
#include "llm/turn_loop.h"

namespace tallowfen::llm::testing {

// Tests set the public reply fields and then read the counters. The counters are atomic and may be
// read while other threads call the service; the reply fields have no lock, so set them before
// concurrent calls start.
class FakeService : public Provider {
 public:
  explicit FakeService(std::string arn = "fake:arn") : arn_(std::move(arn)) {}

  // Replies.
  std::optional<base::Error> fail;  // every tracked operation fails with it
  ChatResponse chat_reply{{}, "chat-model", Usage{7, 3, 2, 0, 0}};
  EmbeddingResponse embedding_reply{{{0.5f}}, "embed-model", Usage{4, 0, 0, 0, 0}};
  // An empty entry is a call that reports no usage. With no entries at all there is still one
  // call, which answers "done".
  std::vector<std::optional<Usage>> turn_usage;  // one model call per entry
  std::vector<ModelInfo> models;
  std::function<base::Status()> on_close;

  // Calls seen.
  std::atomic<int> chats{0}, embeddings{0}, sessions{0}, validations{0}, listings{0}, closes{0};

  base::Result<ChatResponse> CompleteChat(const base::Context&, const ChatRequest&) override {
    // Counted before the failure check, so failed calls show up in the counter too.
    ++chats;
    if (fail) return base::Fail(*fail);
    return chat_reply;
  }
  base::Result<EmbeddingResponse> GenerateEmbeddings(const base::Context&,
                                                     const EmbeddingRequest&) override {
    ++embeddings;
    if (fail) return base::Fail(*fail);
    return embedding_reply;
  }
  base::Status ValidateEmbeddingDimensions(const base::Context&, int) override {
    // Accepts any width, and does so even while fail is set.
    ++validations;
    return base::Ok();
  }
  base::Status StartStreamingSession(const base::Context& ctx,
                                     LLMStreamingSession* session) override {
    ++sessions;
    if (fail) return base::Fail(*fail);
    // The lambda below holds this local by reference, so it must run only while this function is
    // active. Each session starts again from 0.
    size_t call = 0;
    return RunTurnLoop(
        ctx, session,
        [&](const base::Context& c, const std::vector<Message>&) -> base::Result<TurnReply> {
          TurnReply reply;
          // With three entries, calls 0 and 1 ask for a tool and call 2 finishes. Writing call + 1
          // avoids the wraparound that size() - 1 would have on an empty list.
          const bool last = call + 1 >= turn_usage.size();
          if (call < turn_usage.size() && turn_usage[call]) {
            // Usage is reported before the reply is built; if that fails, the turn ends with the
            // error.
            if (auto st = ReportUsage(c, *session, *turn_usage[call]); !st)
              return base::Fail(st.error());
          }
          // Every call but the last asks for a tool.
          if (!last) {
            reply.tool_calls.push_back(ToolCall{"lookup", "lookup", nlohmann::json::object(),
                                                "call-" + std::to_string(call), ""});
          }
          // Advanced only after the usage entry and the tool call id have used the old value.
          ++call;
          reply.content = last ? "done" : "";
          return reply;
        });
  }
  base::Result<ModelInfo> GetModel(const base::Context&, std::string_view id) override {
    ModelInfo m;
    // Echoes the id asked for, whether or not it is in models.
    m.id = std::string(id);
    return m;
  }
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context&) override {
    ++listings;
    return models;
  }
  base::Result<std::string> FormatEmbeddingTemplate(const PromptTemplate&,
                                                    const nlohmann::json&) override {
    return std::string("formatted by ") + arn_;
  }
  std::pair<std::string, std::optional<base::Error>> RecognizeQueryIntent(
      std::string_view, const base::Context&) override {
    return {"question", std::nullopt};
  }
  std::string GetProviderARN() const override { return arn_; }
  base::Status Close() override {
    // Counted before on_close runs, so the hook sees the new value and a failing close is counted
    // as well.
    ++closes;
    // Calling an empty std::function throws, hence the check.
    return on_close ? on_close() : base::Ok();
  }

 private:
  std::string arn_;
};

}  // namespace tallowfen::llm::testing
