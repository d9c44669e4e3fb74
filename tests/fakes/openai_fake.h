// A fake OpenAI-compatible server on 127.0.0.1 (port chosen by the system): chat completions
// (plain and streamed as server-sent events), embeddings, a paginated model list and single
// models. It checks the bearer key, can fail or delay the next requests, and records what it
// received.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallowfen::fakes {

struct OpenAIRequest {
  std::string method;
  std::string path;  // with the query
  std::string authorization;
  std::vector<std::pair<std::string, std::string>> headers;
  nlohmann::json body;  // null without a JSON body
};

class OpenAIFake {
 public:
  explicit OpenAIFake(std::string api_key = "sk-test");
  ~OpenAIFake();
  OpenAIFake(const OpenAIFake&) = delete;
  OpenAIFake& operator=(const OpenAIFake&) = delete;

  // "http://127.0.0.1:PORT/v1"
  std::string base_url() const;

  // The body of the next plain completions.
  void SetChatReply(nlohmann::json reply);
  // A body for one plain completion; queued bodies are used, in order, before the reply of
  // SetChatReply.
  void PushChatReply(nlohmann::json reply);
  // A plain completion body whose assistant message calls one tool (arguments as JSON).
  static nlohmann::json ToolCallReply(const std::string& call_id, const std::string& tool,
                                      const nlohmann::json& arguments);
  // A plain completion body that answers with `text`.
  static nlohmann::json TextReply(const std::string& text);
  // Stream payloads of one turn: a delta that calls one tool, then the finish reason.
  static std::vector<std::string> ToolCallStream(const std::string& call_id,
                                                 const std::string& tool,
                                                 const nlohmann::json& arguments);
  // Stream payloads of one turn that answers with the pieces, then stops.
  static std::vector<std::string> TextStream(const std::vector<std::string>& pieces);
  // The events of streamed completions: each payload is sent as one "data:" event, written in
  // two pieces split inside the event; "[DONE]" follows. Between events the fake waits
  // `interval`.
  void SetStreamEvents(std::vector<std::string> payloads,
                       std::chrono::microseconds interval = std::chrono::microseconds(0));
  // A script for one streamed completion; queued scripts are used, in order, before the events
  // of SetStreamEvents.
  void PushStreamEvents(std::vector<std::string> payloads);
  // Vectors of this many values, one per input text.
  void SetEmbeddingWidth(int width);
  // The model ids, served in pages of `page_size`.
  void SetModels(std::vector<std::string> ids, size_t page_size);
  // The next `times` requests are answered with `status` and an OpenAI error body.
  void FailNext(int status, int times);
  // Every answer is delayed by this much.
  void SetDelay(std::chrono::milliseconds delay);
  // Embedding requests with an input text that contains `needle` wait, before they are
  // answered, until ReleaseEmbeddings (or until their client gives up); an empty needle holds
  // none. HeldEmbeddings counts the requests that began to wait.
  void HoldEmbeddings(std::string needle);
  void ReleaseEmbeddings();
  size_t HeldEmbeddings() const;
  // While held, every chat completion (plain or streamed) waits, before it is answered, until
  // ReleaseChats (or until its client gives up). HeldChats counts the completions that began to
  // wait, AbandonedChats those whose client gave up while they waited.
  void HoldChats();
  void ReleaseChats();
  size_t HeldChats() const;
  size_t AbandonedChats() const;
  // Embedding requests with an input text that contains `needle` are answered with `status` and
  // an error body; an empty needle fails none.
  void FailEmbeddings(std::string needle, int status);

  std::vector<OpenAIRequest> Requests() const;
  size_t CountRequests(const std::string& path_prefix) const;
  // When each stream event's last byte was handed to the server (for the benchmark).
  std::vector<std::chrono::steady_clock::time_point> StreamSendTimes() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace tallowfen::fakes
