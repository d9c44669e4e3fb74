// A fake Ollama server on 127.0.0.1 (port chosen by the system): chat (one JSON object per line
// when streamed, with thinking and tool calls as scripted), embed, tags and show. It can fail or
// delay requests and records what it received.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallowfen::fakes {

struct OllamaRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  nlohmann::json body;
};

class OllamaFake {
 public:
  OllamaFake();
  ~OllamaFake();
  OllamaFake(const OllamaFake&) = delete;
  OllamaFake& operator=(const OllamaFake&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;

  // The response objects of the next chat call (streamed: one line each; otherwise the last
  // one). Without a queued script the fake answers one final object with the text "ok".
  void PushChat(std::vector<nlohmann::json> objects);
  void SetEmbeddingWidth(int width);
  // The embed request with this 1-based number (counted from now) fails with 500.
  void FailEmbedNumber(int n);
  // Models listed by tags and known to show.
  void SetModels(std::vector<std::string> names);
  void FailNext(int status, int times);
  void SetDelay(std::chrono::milliseconds delay);
  // Pause between streamed lines (for the benchmark).
  void SetLineInterval(std::chrono::microseconds interval);

  std::vector<OllamaRequest> Requests() const;
  size_t CountRequests(const std::string& path) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace tallowfen::fakes
