// The usage tracker over the record store: one "llm_usage" record per tracked call.
#pragma once

#include <memory>

#include "framework/store/source.h"
#include "llm/tracked.h"
#include "llm/usage.h"

namespace tallowfen::llm {

class StoreUsageTracker final : public UsageTracker {
 public:
  explicit StoreUsageTracker(framework::store::StoreSource store);
  // Validating save; the cache token counts only when above 0, the texts of the context only
  // when not empty. Failures are logged and returned.
  base::Status TrackUsage(const base::Context& ctx, const UsageRecord& record) override;

 private:
  framework::store::StoreSource store_;
};

std::shared_ptr<UsageTracker> NewUsageTracker(framework::store::StoreSource store);

}  // namespace tallowfen::llm
