// The contract of one stage's work and the token bucket that limits how fast a poller starts
// tasks.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "pipeline/task.h"

namespace tallowfen::pipeline {

// One stage's work for one task, generic over its input and result types. ProcessTask does the
// whole work (its writes included) and returns an error for any failure; the context is the
// poller's service context, cancelled when the poller stops. Implementations are called by
// several tasks of a poller at once (never two of them for one document).
template <class In, class Out>
class StageService {
 public:
  using Input = In;
  using Output = Out;
  virtual ~StageService() = default;
  virtual std::string GetStage() const = 0;
  virtual base::Result<Out> ProcessTask(const base::Context& ctx, const TaskPtr& task,
                                        const In& input) = 0;
};

// Takes one token when one is there; never waits. Thread-safe.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  virtual bool Allow() = 0;
};

// A token bucket: `rate` tokens per second up to `burst`, starting full.
class TokenBucket : public RateLimiter {
 public:
  TokenBucket(double rate, int burst, const base::Clock* clock = nullptr);
  bool Allow() override;

 private:
  const base::Clock& clock_;
  double rate_;
  double burst_;
  std::mutex mu_;
  double tokens_;
  base::Time last_;
};

}  // namespace tallowfen::pipeline
