// What a streamed session adds between the bytes of the fake OpenAI-compatible server and the
// session's stream callbacks: per chunk, and to the first token, beside the fake's own send
// times. Plain timed program: llm_stream_bench [sessions] [chunks] [interval_us]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/openai_fake.h"
#include "llm/openai/openai.h"
#include "llm/session.h"
#include "log/log.h"

namespace {

using namespace tallowfen;
using Clock = std::chrono::steady_clock;

// Runs one scripted stream through several sessions in turn and pairs, by position, the time the
// fake sent each event with the time the session's chunk callback ran. The fake's list of send
// times grows across sessions, so main notes its length before a session and afterwards drops that
// many entries. The differences are gathered in microseconds over the sessions after the first and
// reduced to percentiles at the end.
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Summary {
  double p50, p90, p99, max, mean;
};

// Takes a copy because it sorts, so the caller's samples keep their order. v must not be empty:
// v.size() - 1 would wrap around and v.back() would have nothing to return.
Summary Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // The index is q times the size, cut to a whole number and held to the last element. With 29
  // samples p50 is index 14, the middle one, and p99 is index 28, the same value as max.
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  double sum = 0;
  for (double x : v) sum += x;
  return {at(0.5), at(0.9), at(0.99), v.back(), sum / v.size()};
}

void Print(const char* label, const Summary& s) {
  std::printf("%-44s p50 %8.1f  p90 %8.1f  p99 %8.1f  max %8.1f  mean %8.1f  (us)\n", label, s.p50,
              s.p90, s.p99, s.max, s.mean);
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 30;
  const int chunks = argc > 2 ? std::atoi(argv[2]) : 200;
  const int interval_us = argc > 3 ? std::atoi(argv[3]) : 200;
  log::SetGlobalLevel(log::Level::kError);

  fakes::OpenAIFake fake("sk-bench");
  std::vector<std::string> payloads;
  for (int i = 0; i < chunks; ++i) {
    payloads.push_back(nlohmann::json{{"id", "c"},
                                      {"object", "chat.completion.chunk"},
                                      {"model", "bench"},
                                      {"choices",
                                       {{{"index", 0},
                                         {"delta", {{"content", "tok" + std::to_string(i) + " "}}},
                                         {"finish_reason", nullptr}}}}}
                           .dump());
  }
  // Two closing events follow the text chunks, one with the finish reason and one with the usage
  // and no choices. They are timed like the others, which is why the report prints chunks + 2.
  payloads.push_back(
      R"({"id":"c","model":"bench","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
  payloads.push_back(
      R"({"id":"c","model":"bench","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":200}})");
  fake.SetStreamEvents(payloads, std::chrono::microseconds(interval_us));

  llm::Config config;
  config.url = fake.base_url();
  config.api_key = "sk-bench";
  config.model = "bench";
  config.timeout = 30;
  auto service = llm::openai::NewOpenAIService(config);
  if (!service) {
    std::fprintf(stderr, "service: %s\n", service.error().Text().c_str());
    return 1;
  }

  std::vector<double> per_chunk, first_token, first_from_call, send_gaps;
  for (int s = 0; s < sessions; ++s) {
    const size_t sent_before = fake.StreamSendTimes().size();
    std::vector<Clock::time_point> received;
    // Room for one entry per event, so that the callback does not spend timed microseconds on
    // growing the vector.
    received.reserve(payloads.size());
    llm::LLMStreamingSession session(
        "bench", "chat", std::nullopt, {llm::Message{"user", "go", "", std::nullopt}},
        llm::StreamingSessionConfig{"bench", 0, 0}, {}, nullptr,
        [&](const base::Context&, const llm::StreamChunk&) {
          received.push_back(Clock::now());
          return base::Status();
        },
        nullptr, nullptr);
    const Clock::time_point called = Clock::now();
    // The vectors are read right after this returns, with no further wait, so the measurement
    // relies on the call lasting until the stream has ended.
    auto st = (*service)->StartStreamingSession(base::Context::Background(), &session);
    if (!st) {
      std::fprintf(stderr, "session: %s\n", st.error().Text().c_str());
      return 1;
    }
    std::vector<Clock::time_point> sent = fake.StreamSendTimes();
    sent.erase(sent.begin(), sent.begin() + static_cast<long>(sent_before));
    // One callback per event before "[DONE]".
    const size_t n = std::min(received.size(), sent.size());
    if (n == 0) continue;
    // With the default 30 sessions 29 are measured; with a single session nothing is, and the
    // program ends with "no samples".
    if (s == 0) continue;  // warm-up: connection set-up, first allocations
    for (size_t i = 0; i < n; ++i) per_chunk.push_back(Micros(received[i] - sent[i]));
    for (size_t i = 1; i < n; ++i) send_gaps.push_back(Micros(sent[i] - sent[i - 1]));
    first_token.push_back(Micros(received[0] - sent[0]));
    first_from_call.push_back(Micros(received[0] - called));
  }
  if (per_chunk.empty()) {
    std::fprintf(stderr, "no samples\n");
    return 1;
  }
  std::printf("sessions %d (1 warm-up), chunks per session %d, fake interval %d us\n", sessions,
              chunks + 2, interval_us);
  // The pace the fake really kept, to be read beside the interval asked for: a session of 202
  // paired events gives 201 gaps.
  Print("fake: gap between its sends", Summarise(send_gaps));
  Print("overhead per chunk (send -> callback)", Summarise(per_chunk));
  Print("overhead to first token (send -> callback)", Summarise(first_token));
  Print("first token from the call", Summarise(first_from_call));
  return 0;
}
