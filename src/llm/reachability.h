// Whether the configuration's model server answers, as signed-in users and the log learn it:
// one probe at start, then at most one every `max_age` while someone asks, each on a task of its
// own, so that asking never waits on the network.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"

namespace tallowfen::llm {

struct ModelServerStatus {
  std::optional<bool> reachable;  // nullopt: not known yet (or not checked for this provider)
  std::string url;                // without user info, query and fragment
  std::string message;            // one plain sentence when it does not answer, else ""
};

// Thread-safe. Owns its probe tasks: Close (and the destructor) cancels and joins them.
class ModelServerMonitor {
 public:
  // Ok when the server answered (whatever it answered); else why it did not, as the HTTP
  // client reports it.
  using Probe = std::function<base::Status(const base::Context&)>;

  // `url` as configured (it is redacted here); an empty url or no probe: nothing is checked and
  // the status stays unknown.
  ModelServerMonitor(std::string url, Probe probe, const base::Clock* clock = nullptr,
                     base::Duration max_age = std::chrono::seconds(30));
  ~ModelServerMonitor();
  ModelServerMonitor(const ModelServerMonitor&) = delete;
  ModelServerMonitor& operator=(const ModelServerMonitor&) = delete;

  // Starts the first probe. When it finds the server silent, a warning is logged with the
  // address and what to change; later changes are logged once each (warning when it stops
  // answering, info when it answers again).
  void Start();
  // The last result; starts a probe in the background when the result is older than `max_age`
  // and none is running.
  ModelServerStatus Status();
  // Probes now and waits for the result (for tests and start-up).
  ModelServerStatus Refresh(const base::Context& ctx);
  // Waits until the first result is known and logged, at most `timeout` or until `ctx` ends;
  // at once when nothing is checked. True when a result is known.
  bool WaitForFirstResult(const base::Context& ctx, base::Duration timeout);
  void Close();

  const std::string& url() const { return url_; }

  // "The embedding model server at <url> does not answer; check llm.url or start it." with the
  // cause where the error shows one, for a search or a stage whose model call failed on the
  // transport (nullopt when `err` is no such failure).
  std::optional<std::string> EmbeddingUnavailableMessage(const base::Error& err) const;

 private:
  void Launch();
  // Stores a probe's answer, dated when the probe began.
  void Record(const base::Status& result, base::Time started_at);

  const std::string url_;
  const Probe probe_;
  const base::Clock& clock_;
  const base::Duration max_age_;
  base::TaskGroup tasks_;

  mutable std::mutex mu_;
  std::optional<bool> reachable_;
  std::string message_;
  base::Time checked_{};
  bool running_ = false;
  bool first_logged_ = false;
  std::condition_variable first_cv_;
};

// The sentence a status carries for a server that did not answer: "The model server at <url>
// <what happened>; check llm.url in the configuration or start the server." ("" for success).
std::string ModelServerMessage(std::string_view url, const base::Status& result);

}  // namespace tallowfen::llm
