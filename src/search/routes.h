// The search routes: POST <prefix>/search answers with the results and, on request, a cited
// answer; POST <prefix>/search/stream answers with the results and a realtime topic, then
// streams the cited answer on that topic (to the asking user's clients only) from a task of the
// answer streamer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/caller.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/lifecycle.h"
#include "base/slots.h"
#include "base/task.h"
#include "search/service.h"

namespace tallowfen::framework::http {
class Event;
class RouterGroup;
}  // namespace tallowfen::framework::http
namespace tallowfen::auth {
class AuthorizationService;
}
namespace tallowfen::realtime {
class RealtimePublisher;
}

namespace tallowfen::search {

// The largest accepted `max_tokens`.
inline constexpr int64_t kMaxAnswerTokens = 2147483647;
// Results a streamed answer is built from at most.
inline constexpr size_t kStreamedAnswerResults = 10;
inline constexpr std::string_view kSearchStreamPrefix = "search_stream";

struct AnswerStreamerOptions {
  // How long an answer may run.
  base::Duration answer_timeout = std::chrono::seconds(300);
  // How long an answer waits for the asking user to subscribe to its topic before it starts
  // anyway (what is published before then is kept in the broker's short replay buffer).
  base::Duration subscribe_timeout = std::chrono::seconds(10);
  // Answers streaming at once, per user, per account and in all (0: no limit); each holds a
  // task.
  size_t max_streams_per_user = 8;
  size_t max_streams = 256;
  size_t max_streams_per_account = 128;
};

// What a client is told beyond the limits (errors::ErrLimitReached with this code, 429).
inline constexpr std::string_view kCodeAnswerLimitReached = "answer_limit_reached";
inline constexpr std::string_view kTooManyUserAnswersMessage =
    "You have too many search answers streaming at once; wait for one to finish, then try again.";
inline constexpr std::string_view kTooManyAccountAnswersMessage =
    "Your account has too many search answers streaming at once; wait for one to finish, then "
    "try again.";
inline constexpr std::string_view kTooManyAnswersMessage =
    "The server is streaming too many search answers right now; try again in a moment.";

// Streams answers on realtime topics, each on a task of its own group, within a cap of answers
// per user, per account and in all; Stop cancels and joins them (a lifecycle service). Thread-safe.
class AnswerStreamer : public base::ServiceLifecycleManager {
 public:
  AnswerStreamer(std::shared_ptr<SearchService> search,
                 std::shared_ptr<realtime::RealtimePublisher> publisher,
                 AnswerStreamerOptions options = {});
  ~AnswerStreamer() override;

  base::Status Start(const base::Context& ctx) override;
  // Cancels the running answers and waits for them; later Launch calls are refused.
  base::Status Stop(const base::Context& ctx) override;

  // What one answer needs: the topic and its owner, the ids for the context and the chunks,
  // the request and the results of its search.
  struct Job {
    std::string topic;
    std::string session_id;
    std::string request_id;
    auth::CallerInfo caller;  // the topic's owner is caller.user_id
    SearchRequest request;
    std::vector<SearchResult> results;
    // The answer's place under the cap (from Reserve), given back when the answer ends.
    std::shared_ptr<base::SlotLimiter::Slot> slot;
  };
  // A place for one more answer of the caller, or a 429 error with one of the messages above.
  // Taken before the search runs, so that nothing is spent on a request beyond the cap.
  base::Result<std::shared_ptr<base::SlotLimiter::Slot>> Reserve(const auth::CallerInfo& caller);
  // Starts the answer on a task; false once stopped.
  bool Launch(Job job);
  // Runs one answer on the calling thread (the body of a launched task): waits for the owner's
  // subscription, then publishes the pieces and one last chunk, or one error chunk, or (without
  // results) one empty last chunk. Every chunk carries the request id.
  void Run(const base::Context& ctx, const Job& job);

  // Number of answers running (for tests and diagnostics).
  size_t Running() const { return tasks_.Running(); }

 private:
  base::Status Publish(const Job& job, const RAGResponseChunk& chunk);
  void PublishError(const Job& job, const base::Error& err);

  std::shared_ptr<SearchService> search_;
  std::shared_ptr<realtime::RealtimePublisher> publisher_;
  AnswerStreamerOptions options_;
  base::SlotLimiter slots_;
  base::TaskGroup tasks_;
};

// The route handlers. Stateless apart from their collaborators; thread-safe.
class SearchRoutes {
 public:
  SearchRoutes(std::shared_ptr<SearchService> search,
               std::shared_ptr<const auth::AuthorizationService> authorization,
               std::shared_ptr<AnswerStreamer> streamer);

  // The sentence for a search that failed because the embedding model server did not answer
  // (or answered with an error), nullopt for any other failure. Set once, before serving.
  using ModelFailureExplainer = std::function<std::optional<std::string>(const base::Error&)>;
  void SetModelFailureExplainer(ModelFailureExplainer explain) { explain_ = std::move(explain); }

  // Besides the Part's replies: 400 for a search_type other than "vector", "keyword" or
  // "hybrid" (an empty one searches "vector" on the plain route), and, when the vector half
  // fails on the embedding model server, 503 (no answer) or 502 (an error reply) with the
  // explainer's sentence.
  base::Status HandleSearch(framework::http::Event& e) const;
  base::Status HandleStreamSearch(framework::http::Event& e) const;

 private:
  struct Prepared {
    std::string request_id;
    std::string session_id;
    std::string topic;
    auth::CallerInfo caller;
    base::Context ctx;
    SearchRequest request;
    std::vector<std::string> requested_ids;
  };
  base::Result<Prepared> Prepare(framework::http::Event& e, bool stream) const;
  // The reply error of a failed search.
  base::Error SearchFailure(const Prepared& p, const base::Error& err,
                            std::string_view log_message) const;

  std::shared_ptr<SearchService> search_;
  std::shared_ptr<const auth::AuthorizationService> authorization_;
  std::shared_ptr<AnswerStreamer> streamer_;
  ModelFailureExplainer explain_;
};

// Registers POST `api_prefix` + "/search" and "/search/stream" behind the framework's
// require-auth guard.
void SetupSearchRoutes(framework::http::RouterGroup& router, std::string_view api_prefix,
                       std::shared_ptr<SearchRoutes> routes);

}  // namespace tallowfen::search
