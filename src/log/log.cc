/*
 * Shortens user text for logging, supplies the context keys whose values are traced into events,
 * and reads the logging settings from the environment. TraceKeys gathers the key objects and
 * RegisterTraceFields gives that list to one extractor. Setup does not register the trace fields,
 * so start-up needs both calls.
 */
#include "log/log.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace tallowfen::log {

std::string UserTextPreview(std::string_view text) {
  if (text.size() <= kUserTextPreviewBytes) return base::SanitizeUtf8(text);
  // The limit counts input bytes, before the ellipsis: of 60 ASCII bytes 48 are kept, and the
  // ellipsis adds 3 more in UTF-8.
  std::string out = base::SanitizeUtf8(base::ValidPrefix(text, kUserTextPreviewBytes));
  out += "\u2026";
  return out;
}

namespace {

// The casts to unsigned char are needed because std::isspace and std::tolower are undefined for
// negative values other than EOF.
std::string TrimLower(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string out(text.substr(b, e - b));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An unset variable and any word outside the list both give false: " Yes " is true, "2" is false.
bool EnvBool(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string t = TrimLower(v);
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

}  // namespace

// Each function-local static is built on first use, so a key is ready even when another file asks
// for it during static initialisation.
#define TALLOWFEN_LOG_KEY(fn, name)       \
  const LogContextKey& fn() {             \
    static const LogContextKey key(name); \
    return key;                           \
  }
TALLOWFEN_LOG_KEY(RequestIdKey, "request_id")
TALLOWFEN_LOG_KEY(ChatSessionIdKey, "chat_session_id")
TALLOWFEN_LOG_KEY(AgentIdKey, "agent_id")
TALLOWFEN_LOG_KEY(MessageIdKey, "message_id")
TALLOWFEN_LOG_KEY(WorkflowExecutionIdKey, "workflow_execution_id")
TALLOWFEN_LOG_KEY(WorkflowStepIdKey, "workflow_step_id")
TALLOWFEN_LOG_KEY(WorkflowStepNameKey, "workflow_step_name")
TALLOWFEN_LOG_KEY(ToolCallIdKey, "tool_call_id")
TALLOWFEN_LOG_KEY(SectionKey, "section")
#undef TALLOWFEN_LOG_KEY

std::span<const LogContextKey* const> TraceKeys() {
  // The array is static because the returned span points into it. A new key has to be added here
  // as well, or its value reaches no event.
  static const LogContextKey* const keys[] = {
      &RequestIdKey(),        &ChatSessionIdKey(),       &AgentIdKey(),
      &MessageIdKey(),        &WorkflowExecutionIdKey(), &WorkflowStepIdKey(),
      &WorkflowStepNameKey(), &ToolCallIdKey(),          &SectionKey(),
  };
  return keys;
}

void RegisterTraceFields() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::span<const LogContextKey* const> keys = TraceKeys();
    RegisterCtxExtractor(ContextKeysExtractor({keys.begin(), keys.end()}));
  });
}

void Setup() {
  const char* level = std::getenv("VQ_LOG_LEVEL");
  std::string text = TrimLower(level ? level : "");
  // Tested after trimming, so a variable holding only blanks also falls back to the default.
  if (text.empty()) text = "info";
  SetupFromSettings(text, EnvBool("VQ_LOG_COLOR"), EnvBool("VQ_LOG_FRAMEWORK"), false);
}

}  // namespace tallowfen::log
