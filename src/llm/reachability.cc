/*
 * Tracks whether a model server answers by running a probe callback and caching its outcome.
 * Background probes go through Launch, which lets one run at a time, and Refresh probes on the
 * caller's thread; both hand the outcome to Record, which stores it and logs changes of state.
 * Status reads the cached outcome and may start the next background probe. The mutex guards the
 * cached result and the flags, and is released while probing and logging. Two helpers turn
 * transport errors into sentences for users.
 */
#include "llm/reachability.h"

#include <fmt/format.h>

#include "framework/httpclient/describe.h"
#include "framework/httpclient/httpclient.h"
#include "log/log.h"

namespace tallowfen::llm {

namespace httpclient = framework::httpclient;

namespace {

std::string ProbeFailureReason(const base::Error& err) {
  return httpclient::FailureReason(err).value_or("no answer");
}

}  // namespace

std::string ModelServerMessage(std::string_view url, const base::Status& result) {
  if (result) return "";
  return fmt::format(
      "The model server at {} does not answer ({}); check llm.url in the configuration or start "
      "the server.",
      url, ProbeFailureReason(result.error()));
}

// With an empty url the probe is dropped, and an empty probe_ is what makes Launch, Refresh and
// WaitForFirstResult do nothing. The clock is kept by reference, so one passed in must outlive the
// monitor.
ModelServerMonitor::ModelServerMonitor(std::string url, Probe probe, const base::Clock* clock,
                                       base::Duration max_age)
    : url_(url.empty() ? std::string() : httpclient::RedactUrl(url)),
      probe_(url.empty() ? Probe() : std::move(probe)),
      clock_(clock ? *clock : base::Clock::Real()),
      max_age_(max_age) {}

// Tasks capture `this` and use the mutex, which is declared after tasks_ and so destroyed before
// it; they must be joined while all members still exist.
ModelServerMonitor::~ModelServerMonitor() { Close(); }

void ModelServerMonitor::Close() { tasks_.Close(); }

void ModelServerMonitor::Start() { Launch(); }

void ModelServerMonitor::Launch() {
  if (!probe_) return;
  {
    // Testing and setting running_ under one lock keeps two callers from both starting a probe.
    std::lock_guard<std::mutex> g(mu_);
    if (running_) return;
    running_ = true;
  }
  const bool started = tasks_.Go("model server probe", [this](const base::Context& ctx) {
    const base::Time started_at = clock_.Now();
    base::Status result = probe_(ctx);
    if (ctx.Done()) {  // shutting down: the result says nothing about the server
      std::lock_guard<std::mutex> g(mu_);
      running_ = false;
      return;
    }
    Record(result, started_at);
  });
  if (!started) {
    // No task will reach Record, so the flag is cleared here; left set, it would block every later
    // Launch.
    std::lock_guard<std::mutex> g(mu_);
    running_ = false;
  }
}

void ModelServerMonitor::Record(const base::Status& result, base::Time started_at) {
  const bool ok = static_cast<bool>(result);
  std::optional<bool> before;
  {
    std::lock_guard<std::mutex> g(mu_);
    before = reachable_;
    reachable_ = ok;
    message_ = ModelServerMessage(url_, result);
    checked_ = started_at;  // the answer tells of the server as it was when the probe began
    running_ = false;
  }
  // Once when it is found silent (at start, or after it answered), not at every probe.
  if (!ok && before != false) {
    log::Warn()
        .Str("url", url_)
        .Str("reason", ProbeFailureReason(result.error()))
        .Msg(ModelServerMessage(url_, result));
  } else if (ok && before == false) {
    log::Info().Str("url", url_).Msg("The model server answers again");
  }
  {
    // Set only after logging, so that a woken waiter finds the log line already written.
    std::lock_guard<std::mutex> g(mu_);
    first_logged_ = true;
  }
  first_cv_.notify_all();
}

bool ModelServerMonitor::WaitForFirstResult(const base::Context& ctx, base::Duration timeout) {
  if (!probe_) return false;
  // Woken in short steps, counted rather than timed, so that a cancelled context ends the wait
  // soon and no clock is read.
  constexpr base::Duration kStep = std::chrono::milliseconds(50);
  // 120 ms gives two steps; a timeout under 50 ms still gives one. An early wake-up uses up a step
  // too.
  int64_t steps = std::max<int64_t>(1, timeout / kStep);
  std::unique_lock<std::mutex> lock(mu_);
  while (!first_logged_ && !ctx.Done() && steps-- > 0) first_cv_.wait_for(lock, kStep);
  return first_logged_;
}

ModelServerStatus ModelServerMonitor::Status() {
  bool stale = false;
  ModelServerStatus out;
  {
    std::lock_guard<std::mutex> g(mu_);
    out.reachable = reachable_;
    out.url = url_;
    out.message = message_;
    // A result dated 12:00:00 with a max_age of 30 s is stale from 12:00:30.
    stale = !running_ && (!reachable_ || clock_.Now() - checked_ >= max_age_);
  }
  // Launch takes the mutex itself, so it is called after the block; the caller gets the earlier
  // result.
  if (stale) Launch();
  return out;
}

ModelServerStatus ModelServerMonitor::Refresh(const base::Context& ctx) {
  if (probe_) {
    const base::Time started_at = clock_.Now();
    Record(probe_(ctx), started_at);
  }
  std::lock_guard<std::mutex> g(mu_);
  return {reachable_, url_, message_};
}

std::optional<std::string> ModelServerMonitor::EmbeddingUnavailableMessage(
    const base::Error& err) const {
  // Tested first because here the server did answer, so the advice concerns the model and not the
  // address.
  if (base::As<httpclient::StatusFailure>(err)) {
    return fmt::format(
        "The embedding model server at {} answered with an error ({}); check "
        "llm.embedding_model and the server's log.",
        url_.empty() ? std::string("(not configured)") : url_, ProbeFailureReason(err));
  }
  if (!httpclient::FailureReason(err)) return std::nullopt;
  return fmt::format(
      "The embedding model server at {} does not answer ({}); check llm.url or start it.",
      url_.empty() ? std::string("(not configured)") : url_, ProbeFailureReason(err));
}

}  // namespace tallowfen::llm
