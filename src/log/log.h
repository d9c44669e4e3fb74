// The system's logging: the general logger (base/log/log.h) plus the fields that this system's
// requests carry. Every package of the system includes this header; the framework and base use
// base/log/log.h directly.
//
// Trace ids travel in request contexts under the keys below:
//   ctx.WithValue(log::RequestIdKey(), id)
// Once RegisterTraceFields has run (at start-up, from the application core), every event bound
// to such a context carries them, in the order of TraceKeys(), before the fields of extractors
// registered later (the caller's account and user).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log/log.h"

namespace tallowfen::log {

// Request-scoped ids, each a text under its own key object: a value under another key with the
// same name is never found.
const LogContextKey& RequestIdKey();            // "request_id"
const LogContextKey& ChatSessionIdKey();        // "chat_session_id"
const LogContextKey& AgentIdKey();              // "agent_id"
const LogContextKey& MessageIdKey();            // "message_id"
const LogContextKey& WorkflowExecutionIdKey();  // "workflow_execution_id"
const LogContextKey& WorkflowStepIdKey();       // "workflow_step_id"
const LogContextKey& WorkflowStepNameKey();     // "workflow_step_name"
const LogContextKey& ToolCallIdKey();           // "tool_call_id"
const LogContextKey& SectionKey();              // "section"

// The trace keys, in the order their fields are added to an event.
std::span<const LogContextKey* const> TraceKeys();

// Registers the extractor of the trace keys (an empty text adds no field). Safe to call more
// than once and from any thread: the extractor is registered only the first time.
void RegisterTraceFields();

// The key "caller_info", typed by the package that defines the caller's identity:
//   ctx.WithValue(log::CallerInfoKey<auth::CallerInfo>(), info)
// There is one key object per type in the whole process.
template <class T>
const base::ContextKey<T>& CallerInfoKey() {
  static const base::ContextKey<T> key("caller_info");
  return key;
}

// What the log may keep of a text a user typed (a search or mention query, a chat message): at
// most kUserTextPreviewBytes bytes, cut on a character boundary, followed by "…" when cut.
// Log such texts only through it, next to their length in bytes:
//   .Str("query", log::UserTextPreview(q)).Uint64("query_bytes", q.size())
inline constexpr size_t kUserTextPreviewBytes = 48;
std::string UserTextPreview(std::string_view text);

// Start-up: level from VQ_LOG_LEVEL (default "info"), colour from VQ_LOG_COLOR, forwarding from
// VQ_LOG_FRAMEWORK ("1", "on", "yes", "true", any case), console output off.
void Setup();

}  // namespace tallowfen::log
