// The live streaming sessions of the process, by session id, so that a user or shut-down can stop
// them, and the task group that runs every streamed send. Safe for concurrent use: the table is
// guarded by a reader-writer lock, and sessions are stopped outside it.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/lifecycle.h"
#include "base/task.h"
#include "llm/session.h"

namespace tallowfen::agent {

class StreamingSessionManager final : public base::ServiceLifecycleManager {
 public:
  StreamingSessionManager();
  ~StreamingSessionManager() override;

  base::Status RegisterSession(std::shared_ptr<llm::LLMStreamingSession> session);
  base::Result<std::shared_ptr<llm::LLMStreamingSession>> GetSession(std::string_view id) const;
  // Stops the session and removes it; "session_not_found" for an id not in the table.
  base::Status StopSession(std::string_view id);
  base::Status StopAllSessions(const base::Context& ctx);
  size_t Count() const;

  // The group every streamed send runs on; closed (cancelled and joined) by Stop.
  base::TaskGroup& Tasks() { return tasks_; }

  // Nothing to start.
  base::Status Start(const base::Context& ctx) override;
  // Stops every session, cancels the running sends and waits for them.
  base::Status Stop(const base::Context& ctx) override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<llm::LLMStreamingSession>, std::less<>> sessions_;
  base::TaskGroup tasks_;
};

}  // namespace tallowfen::agent
