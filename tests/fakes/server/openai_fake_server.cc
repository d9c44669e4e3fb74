// The fake OpenAI-compatible server as a program, for tests that run outside a gtest binary (the
// browser journeys): chat completions, streamed completions from a script, embeddings and models.
//
//   openai-fake-server [--key KEY] [--dimensions N] [--script FILE]
//
// It prints "listening on <base url>" once it serves and runs until SIGTERM or SIGINT. The script
// is a JSON object: "models" (list of ids), "chat_reply" (the body of plain completions),
// "streams" (a list of scripted streamed completions, used in order, each a list of event
// payloads given as JSON values) and "default_stream" (the events once the scripts are used up).
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/openai_fake.h"

namespace {

std::vector<std::string> Payloads(const nlohmann::json& events) {
  std::vector<std::string> out;
  if (!events.is_array()) return out;
  for (const auto& e : events) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  return out;
}

int Usage() {
  std::cerr << "usage: openai-fake-server [--key KEY] [--dimensions N] [--script FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string key = "sk-test";
  int dimensions = 768;
  std::string script_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--key") {
      key = argv[++i];
    } else if (arg == "--dimensions") {
      dimensions = std::atoi(argv[++i]);
      if (dimensions <= 0) return Usage();
    } else if (arg == "--script") {
      script_path = argv[++i];
    } else {
      return Usage();
    }
  }
  nlohmann::json script = nlohmann::json::object();
  if (!script_path.empty()) {
    std::ifstream in(script_path);
    std::stringstream text;
    text << in.rdbuf();
    script = nlohmann::json::parse(text.str(), nullptr, false);
    if (!in || !script.is_object()) {
      std::cerr << "openai-fake-server: " << script_path << " is not a JSON object\n";
      return 1;
    }
  }

  // Block the stop signals before any thread starts, so that sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tallowfen::fakes::OpenAIFake fake(key);
  fake.SetEmbeddingWidth(dimensions);
  if (script.contains("models") && script["models"].is_array()) {
    std::vector<std::string> ids;
    for (const auto& m : script["models"]) {
      if (m.is_string()) ids.push_back(m.get<std::string>());
    }
    fake.SetModels(ids, 100);
  }
  if (script.contains("chat_reply")) fake.SetChatReply(script["chat_reply"]);
  if (script.contains("streams") && script["streams"].is_array()) {
    for (const auto& s : script["streams"]) fake.PushStreamEvents(Payloads(s));
  }
  if (script.contains("default_stream")) {
    fake.SetStreamEvents(Payloads(script["default_stream"]), std::chrono::milliseconds(20));
  }

  std::cout << "listening on " << fake.base_url() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
