// The stage-result cache: the JSON result of each stage of each task, as a file in the
// framework's file storage indexed by a `vq_stage_results` record (one per task and stage).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace tallowfen::framework {
class App;
namespace files {
class Filesystem;
}
}  // namespace tallowfen::framework

namespace tallowfen::pipeline {

// The largest result file (the file field's default limit).
inline constexpr size_t kMaxResultFileBytes = 5 * 1024 * 1024;

// Payload of the error of a result above the limit, so the orchestrator fails the stage rather
// than running it again.
struct ResultTooLarge {
  size_t bytes = 0;
};

// Thread-safe; one writer per task and stage at a time (the poller of that stage).
class StageResultCache {
 public:
  virtual ~StageResultCache() = default;
  // Stores (or replaces) the result of the task's stage.
  virtual base::Status SetResult(const base::Context& ctx, std::string_view task_id,
                                 std::string_view stage, const nlohmann::json& result) = 0;
  // The stored result; "no stage result found for task %s stage %s" when there is none.
  virtual base::Result<nlohmann::json> GetResult(const base::Context& ctx, std::string_view task_id,
                                                 std::string_view stage) = 0;
  // Removes every stored result of the task.
  virtual base::Status DeleteResults(const base::Context& ctx, std::string_view task_id) = 0;
};

// Over the framework's record store and `files` (which must outlive the cache).
std::shared_ptr<StageResultCache> NewStageResultCache(framework::App& app,
                                                      framework::files::Filesystem& files);

}  // namespace tallowfen::pipeline
