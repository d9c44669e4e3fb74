// What streamed chat sends cost the real binary up to their caps and beyond: with the shipped
// defaults (agent.max_streams_per_user 8, agent.max_streams 256), users of one account open
// streamed sends against a fake OpenAI-compatible server that holds every stream open; the
// figures are the server's threads (/proc/PID/status Threads), open descriptors (/proc/PID/fd)
// and resident memory idle, at the cap and after a flood of sends beyond it, the answers beyond
// the cap (429 and their messages), and the latency of another account's plain requests idle and
// at the cap. Plain timed program, run on demand from the build directory:
//   bench/stream_cap_bench [users, default 32] [per user, default 8] [flood, default 1000]
// With users x per user above agent.max_streams the sends beyond it are answered 429 too.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "fakes/openai_fake.h"

namespace {

using namespace tallowfen;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kKey[] = "sk-bench-streams";
constexpr char kPassword[] = "password123";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "stream_cap_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Footprint {
  long threads = -1, descriptors = 0, rss_kb = -1;
  std::string Text() const {
    return fmt::format("threads {:5}  descriptors {:5}  RSS {:7} kB", threads, descriptors, rss_kb);
  }
};

Footprint FootprintOf(pid_t pid) {
  Footprint f;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) f.rss_kb = std::stol(line.substr(6));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++f.descriptors;
  return f;
}

// Milliseconds of each of `n` requests made one after another.
struct Latency {
  double median = 0, max = 0;
  std::string Text() const { return fmt::format("median {:.1f} ms, max {:.1f} ms", median, max); }
};

template <class F>
Latency Measure(int n, F request) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    request();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int users = argc > 1 ? std::atoi(argv[1]) : 32;
  const int per_user = argc > 2 ? std::atoi(argv[2]) : 8;
  const int flood = argc > 3 ? std::atoi(argv[3]) : 1000;
  if (users < 1 || per_user < 1) Die("users and per user must be positive");

  fakes::OpenAIFake fake(kKey);
  fake.SetEmbeddingWidth(768);
  fake.SetChatReply(fakes::OpenAIFake::TextReply("A chat"));
  // Each streamed reply takes 10 minutes: every send stays live while it is measured.
  fake.SetStreamEvents(fakes::OpenAIFake::TextStream(std::vector<std::string>(600, "word ")),
                       std::chrono::seconds(1));
  e2e::Standin convert;  // the conversion service the server needs at start
  if (!convert.ok()) Die("stand-in: " + convert.status().error().Text());
  e2e::ServerOptions o;
  o.config.importer_url = convert.url();
  o.config.llm_provider = "openai";
  o.config.llm_url = fake.base_url();
  o.config.llm_api_key = kKey;
  e2e::Server server(std::move(o));
  if (!server.Start()) Die("server did not start:\n" + server.Stderr());
  auto records = [&](std::string_view collection, std::string_view id = "") {
    std::string path = fmt::format("/api/collections/{}/records", collection);
    if (!id.empty()) path += fmt::format("/{}", id);
    return server.Url(path);
  };
  e2e::Session owner = e2e::InitializeFirstUser(server, "owner@example.com", kPassword);
  if (owner.token.empty()) Die("first user: " + owner.record.dump());
  const std::string account = owner.record.value("account", "");
  e2e::Session admin = e2e::SignIn(server, "_superusers", "owner@example.com", kPassword);
  if (admin.token.empty()) Die("superuser: " + admin.record.dump());
  e2e::HttpReply agent =
      e2e::HttpJson("POST", records("agents"),
                    {{"account", account},
                     {"name", "helper"},
                     {"system_prompt", "You help."},
                     {"tool_config", {{"allow_all", true}, {"default_for_unlisted", "allow"}}}},
                    owner.Auth());
  if (agent.status != 200) Die("agent: " + agent.body);
  const std::string agent_id = agent.Json().value("id", "");

  // The users of the owner's account that send; the first is the owner.
  std::vector<e2e::Session> senders = {owner};
  for (int i = 1; i < users; ++i) {
    const std::string email = fmt::format("user{}@example.com", i);
    e2e::HttpReply u = e2e::HttpJson("POST", records("users"),
                                     {{"email", email},
                                      {"password", kPassword},
                                      {"passwordConfirm", kPassword},
                                      {"verified", true}},
                                     admin.Auth());
    if (u.status != 200) Die("user: " + u.body);
    e2e::HttpReply joined = e2e::HttpJson("PATCH", records("users", u.Json().value("id", "")),
                                          {{"account", account}}, admin.Auth());
    if (joined.status != 200) Die("account of user: " + joined.body);
    senders.push_back(e2e::SignIn(server, "users", email, kPassword));
    if (senders.back().token.empty()) Die("sign-in: " + senders.back().record.dump());
  }
  e2e::Session stranger =
      e2e::AddUserInNewAccount(server, admin, "other@example.com", kPassword, "Other");
  if (stranger.token.empty()) Die("other account: " + stranger.record.dump());

  // The other account sends with no agent: the owner's is not its own.
  auto send = [&](const e2e::Session& who) {
    json options = json::object();
    if (&who != &stranger) options["agent_id"] = agent_id;
    return e2e::HttpJson("POST", server.Url("/api/tallowfen/v1/agent/chats/new/messages/stream"),
                         {{"content", "Tell me a long story."}, {"options", options}}, who.Auth());
  };
  auto others_request = [&] {
    e2e::HttpReply r = e2e::Http("GET", records("vq_workspaces"), stranger.Auth());
    if (r.status != 200) Die(fmt::format("another account's request: {} {}", r.status, r.body));
  };
  const pid_t pid = server.process()->pid();
  const Footprint idle = FootprintOf(pid);
  const Latency idle_latency = Measure(50, others_request);

  // Up to the caps.
  int accepted = 0;
  std::map<int, int> refused;
  std::map<std::string, int> messages;
  auto start = Clock::now();
  for (const e2e::Session& who : senders) {
    for (int i = 0; i < per_user; ++i) {
      e2e::HttpReply r = send(who);
      if (r.status == 200) {
        ++accepted;
      } else {
        ++refused[r.status];
        ++messages[r.Json().value("message", r.body)];
      }
    }
  }
  const double open_s = std::chrono::duration<double>(Clock::now() - start).count();
  // Each live send asks for its chat's title and then streams.
  for (auto until = Clock::now() + std::chrono::seconds(60);
       Clock::now() < until &&
       fake.CountRequests("/v1/chat/completions") < static_cast<size_t>(2 * accepted);)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Footprint at_cap = FootprintOf(pid);
  const size_t model_calls = fake.CountRequests("/v1/chat/completions");
  const Latency cap_latency = Measure(50, others_request);

  // Beyond them: one more of the owner, one of the other account, then a flood.
  e2e::HttpReply over_user = send(owner);
  e2e::HttpReply over_all = send(stranger);
  std::map<int, int> flood_answers;
  start = Clock::now();
  for (int i = 0; i < flood; ++i) ++flood_answers[send(senders[i % senders.size()]).status];
  const double flood_s = std::chrono::duration<double>(Clock::now() - start).count();
  const Footprint after = FootprintOf(pid);
  const Latency flood_latency = Measure(50, others_request);
  const size_t model_calls_after = fake.CountRequests("/v1/chat/completions");

  std::printf(
      "streamed sends: %d users x %d (agent.max_streams_per_user 8, agent.max_streams 256 "
      "by default)\n",
      users, per_user);
  std::printf("  accepted %d in %.2f s; refused:", accepted, open_s);
  for (const auto& [status, n] : refused) std::printf(" %d x %d", n, status);
  std::printf("\n");
  for (const auto& [m, n] : messages) std::printf("    %d x \"%s\"\n", n, m.c_str());
  std::printf("server idle:             %s\n", idle.Text().c_str());
  std::printf("server at the cap:       %s  (%zu model calls: titles and streams)\n",
              at_cap.Text().c_str(), model_calls);
  std::printf("after %d sends beyond:  %s  (%zu model calls, %.2f s for the flood:", flood,
              after.Text().c_str(), model_calls_after, flood_s);
  for (const auto& [status, n] : flood_answers) std::printf(" %d x %d", n, status);
  std::printf(")\n");
  std::printf("one more of a user at the cap: %d \"%s\"\n", over_user.status,
              over_user.Json().value("message", over_user.body).c_str());
  std::printf("another account's send at the cap: %d \"%s\"\n", over_all.status,
              over_all.Json().value("message", over_all.body).c_str());
  std::printf(
      "another account's GET of its workspaces (50 each): idle %s; at the cap %s; after "
      "the flood %s\n",
      idle_latency.Text().c_str(), cap_latency.Text().c_str(), flood_latency.Text().c_str());
  return 0;
}
