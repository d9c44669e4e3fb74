// Where the usage of tracked model calls goes. The usage-tracking decorator builds one record
// per successful completion, embedding call and streaming session and hands it to a recorder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tallowfen::llm {

inline constexpr std::string_view kUsageActionEmbedding = "embedding";
inline constexpr std::string_view kUsageActionBatch = "batch";
inline constexpr std::string_view kUsageActionChat = "chat";

struct UsageRecord {
  std::string account_id;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_write_input_tokens = 0;
  base::Duration duration{};  // wall-clock time of the whole call
  std::string model;
  std::string provider;
  std::string action;   // "embedding", "batch", "chat"
  std::string section;  // "agent", "search", "embedding"
  std::string agent_id;
  std::string session_id;
  std::string request_id;
};

class UsageRecorder {
 public:
  virtual ~UsageRecorder() = default;
  virtual base::Status TrackUsage(const base::Context& ctx, const UsageRecord& record) = 0;
};

}  // namespace tallowfen::llm
