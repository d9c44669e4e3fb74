/*
 * Runs one tool call requested by the model and prepares the text that goes back to the model and
 * the user. A call passes through name repair, lookup in the registry, the policy and approval
 * check, execution, and a feedback record; an early failure returns a coded error and skips the
 * rest. Other functions sort those errors into ones the model can react to and word them for it.
 * The notification builders give the titles shown before and after a call. The caller, the policy,
 * approval grants and the pre-execution title are read from the context.
 */
#include "agent/executor.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "agent/approval.h"
#include "agent/errors.h"
#include "agent/policy.h"
#include "agent/toolcatalog/catalog.h"
#include "base/strings.h"
#include "llm/normalize.h"
#include "log/log.h"
#include "tools/names.h"

namespace tallowfen::agent {

namespace {

// The setter and the getter below share this one key object, built on first use; static
// initialization of a local is thread-safe.
const base::ContextKey<std::string>& PreTitleKey() {
  static const base::ContextKey<std::string> key("pre_execution_notification_title");
  return key;
}

// Codes the model can react to. tool_execution_failed is absent because it is a wrapper, judged by
// its cause. BuildRecoverableErrorMessage has a branch for each code here; a code added only here
// would get its general closing text.
const std::set<std::string_view>& RecoverableCodes() {
  static const std::set<std::string_view> kCodes = {"tool_not_found",
                                                    "invalid_reference",
                                                    "missing_reference",
                                                    "resource_not_found",
                                                    "document_not_found",
                                                    "workspace_not_found",
                                                    "tool_access_denied",
                                                    "invalid_tool_input",
                                                    "resource_access_denied",
                                                    "workspace_access_denied",
                                                    "tool_approval_expired",
                                                    "tool_approval_timed_out",
                                                    "tool_call_rejected_by_user"};
  return kCodes;
}

// ASCII only and independent of the locale. A hyphen, a bracket or a space counts as the end of a
// name in the prefix search of NormalizeToolCallForLLM.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A null registry gives an empty list, and null or unnamed tools are skipped, so the prefix search
// never meets an empty name, which would match any request.
std::vector<std::string> RegisteredToolNames(const base::Context& ctx,
                                             const tools::ToolRegistry* registry,
                                             const CallerInfo* caller) {
  std::vector<std::string> names;
  if (registry == nullptr) return names;
  for (const auto& t : registry->ListTools(ctx, caller))
    if (t && !t->Name().empty()) names.push_back(t->Name());
  return names;
}

// Expects an object, because it.key() throws on other JSON types; FormatToolResult checks this
// first. {"count": 2} becomes "**count:** 2".
std::string MarkdownOfData(const nlohmann::json& data) {
  std::vector<std::string> lines;
  for (auto it = data.begin(); it != data.end(); ++it)
    lines.push_back(fmt::format("**{}:** {}", it.key(), FormatValueAsMarkdown(*it)));
  return base::Join(lines, "\n");
}

}  // namespace

base::Context WithPreExecutionTitle(const base::Context& ctx, std::string title) {
  return ctx.WithValue(PreTitleKey(), std::move(title));
}

// A title that was never set and one set to empty look the same to the caller: both give "".
std::string PreExecutionTitleFromContext(const base::Context& ctx) {
  const std::string* t = ctx.Value(PreTitleKey());
  return t ? *t : std::string();
}

// ---- Name repair

llm::ToolCall NormalizeToolCallForLLM(const base::Context& ctx, const llm::ToolCall& call,
                                      const tools::ToolRegistry* registry,
                                      const CallerInfo* caller) {
  // The tool field wins over name when both are set; with neither there is nothing to repair and
  // the call returns unchanged.
  std::string requested = !call.tool.empty() ? call.tool : call.name;
  if (requested.empty()) return call;
  // A well-formed name is kept without asking the registry, so an unknown but valid name fails
  // later, at the lookup in ExecuteToolCall.
  if (tools::IsValidToolName(requested)) {
    llm::ToolCall out = call;
    out.name = requested;
    out.tool = requested;
    return out;
  }
  if (registry == nullptr) return llm::NormalizeToolCall(call, {});
  std::vector<std::string> names = RegisteredToolNames(ctx, registry, caller);
  // Looks for registered names that the request starts with and that end at a non-name character.
  // For "read_file<x", "read_file" matches because '<' follows it, while "read" does not because
  // '_' follows it.
  std::string candidate;
  int candidates = 0;
  for (const std::string& n : names) {
    // Skipping names as long as the request or longer also keeps the index requested[n.size()] on
    // the next line within the string.
    if (n.size() >= requested.size() || requested.compare(0, n.size(), n) != 0) continue;
    if (IsNameChar(requested[n.size()])) continue;
    // A name listed twice in a row counts once, so the repetition does not make the match
    // ambiguous.
    if (candidates == 0 || n != candidate) {
      candidate = n;
      ++candidates;
    }
  }
  // Only a single match is taken as the meant tool. With none, or with several, the choice is left
  // to llm::NormalizeToolCall below. An original name already on the call is kept.
  if (candidates == 1) {
    llm::ToolCall out = call;
    out.name = candidate;
    out.tool = candidate;
    if (out.original_name.empty() && candidate != requested) out.original_name = requested;
    log::Warn()
        .Str("requested_tool", requested)
        .Str("resolved_tool", candidate)
        .Msg("Normalized mangled tool name for LLM history");
    return out;
  }
  llm::ToolCall out = llm::NormalizeToolCall(call, names);
  if (!out.original_name.empty() && out.original_name != out.tool)
    log::Warn()
        .Str("original_name", out.original_name)
        .Str("sanitized_name", out.tool)
        .Msg("Sanitized invalid tool name for LLM history");
  return out;
}

// ---- Recoverable errors

bool IsRecoverableToolError(const base::Error& err) {
  // An error with no AppError in it has no code to judge and counts as not recoverable.
  const errors::AppError* app = errors::As(err);
  if (app == nullptr) return false;
  if (RecoverableCodes().contains(app->code)) return true;
  // Looks through the wrapper that ExecuteToolCall puts around a tool's own error:
  // tool_execution_failed caused by invalid_reference is recoverable, while the same code without
  // a cause is not.
  if (app->code == kCodeToolExecutionFailed && app->cause)
    return IsRecoverableToolError(*app->cause);
  return false;
}

// Words an error as an instruction to the model, chosen by code. first_name is the name before
// repair; when it is empty or equals tool_name, the "sanitized from" wording is left out.
std::string BuildRecoverableErrorMessage(const base::Context& ctx,
                                         const std::optional<base::Error>& err,
                                         std::string_view tool_name,
                                         const tools::ToolRegistry* registry,
                                         const CallerInfo* caller, std::string_view first_name) {
  if (!err) return "Tool execution failed. Please try again.";
  const errors::AppError* app = errors::As(*err);
  if (app == nullptr)
    return fmt::format(
        "Tool execution failed: {}. Please check the tool name and arguments and try again.",
        err->Text());
  const std::string& code = app->code;
  bool same = first_name.empty() || first_name == tool_name;
  if (code == kCodeToolNotFound) {
    // The list comes from the registry for this caller, so the model is offered the names that
    // ListTools returns for it. An empty list falls through to the texts without one.
    std::vector<std::string> names = RegisteredToolNames(ctx, registry, caller);
    if (!names.empty()) {
      std::string list = base::Join(names, ", ");
      if (same)
        return fmt::format(
            "Error: Tool '{}' not found. Available tools: {}. Please use the exact tool name from "
            "the available tools list.",
            tool_name, list);
      return fmt::format(
          "Error: Tool '{}' (sanitized from '{}') not found. Available tools: {}. Please use the "
          "exact tool name from the available tools list.",
          tool_name, first_name, list);
    }
    if (same)
      return fmt::format("Error: Tool '{}' not found. Please check the tool name and try again.",
                         tool_name);
    return fmt::format(
        "Error: Tool '{}' (sanitized from '{}') not found. Please check the tool name and try "
        "again with the correct tool name.",
        tool_name, first_name);
  }
  if (code == "invalid_reference")
    return fmt::format(
        "Error: Invalid reference for tool '{}': {}. Please check the reference and try again.",
        tool_name, app->message);
  if (code == "missing_reference")
    return fmt::format(
        "Error: Missing required reference for tool '{}': {}. Please provide the required "
        "reference and try again.",
        tool_name, app->message);
  // These codes share one text, and app->message is not passed on, unlike in the two reference
  // cases above.
  if (code == "resource_not_found" || code == "document_not_found" || code == "workspace_not_found")
    return fmt::format(
        "Error: The resource requested by tool '{}' could not be found. Check your reference and "
        "try again.",
        tool_name);
  if (code == kCodeToolAccessDenied)
    return fmt::format("Error: Tool '{}' is not allowed for this agent. Use only permitted tools.",
                       tool_name);
  if (code == "invalid_tool_input")
    return fmt::format(
        "Error: Invalid tool input for '{}': {}. Please check the tool arguments and try again "
        "with correct parameters.",
        tool_name, app->message);
  if (code == "resource_access_denied" || code == "workspace_access_denied")
    return fmt::format(
        "Error: You don't have access to the resource requested by tool '{}'. Use a resource "
        "from your workspace.",
        tool_name);
  if (code == kCodeToolApprovalExpired)
    return fmt::format(
        "The approval request for tool '{}' expired before a decision. Continue without running "
        "it unless the user asks again.",
        tool_name);
  if (code == kCodeToolApprovalTimedOut)
    return fmt::format(
        "Tool '{}' was not approved in time. Ask the user if they still want this action, or "
        "continue without it.",
        tool_name);
  if (code == kCodeToolCallRejectedByUser)
    return fmt::format(
        "The user declined to authorize tool '{}'. Do not retry this tool unless they ask you to. "
        "Acknowledge briefly and continue helping without it.",
        tool_name);
  // A recoverable cause is worded in place of its wrapper, so the model reads about the invalid
  // reference and not just a failed execution. Otherwise the wrapper's own message is used and the
  // cause's text stays out.
  if (code == kCodeToolExecutionFailed) {
    if (app->cause && IsRecoverableToolError(*app->cause))
      return BuildRecoverableErrorMessage(ctx, app->cause, tool_name, registry, caller, first_name);
    return fmt::format(
        "Error: Tool '{}' execution failed: {}. Please check the tool arguments and try again.",
        tool_name, app->message);
  }
  return fmt::format(
      "Error: Tool execution failed: {}. Please check the tool name and arguments and try again.",
      app->message);
}

// Maps the three approval outcomes to short values for the UI; "" means no special outcome. It
// does not look into app->cause, so an approval code wrapped in tool_execution_failed also gives
// "".
std::string RecoverableToolFailureUIOutcome(const base::Error& err) {
  const errors::AppError* app = errors::As(err);
  if (app == nullptr) return "";
  if (app->code == kCodeToolApprovalTimedOut) return "approval_timeout";
  if (app->code == kCodeToolCallRejectedByUser) return "rejected_by_user";
  if (app->code == kCodeToolApprovalExpired) return "approval_expired";
  return "";
}

// ---- Result text

std::string FormatValueAsMarkdown(const nlohmann::json& value) {
  // Strings are written without quotes at any depth, so ["a", 1, null] becomes "[a, 1, <nil>]".
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "<nil>";
  if (value.is_array()) {
    if (value.empty()) return "[]";
    std::vector<std::string> items;
    for (const auto& v : value) items.push_back(FormatValueAsMarkdown(v));
    return "[" + base::Join(items, ", ") + "]";
  }
  // Nested objects keep the one-line form: {"a": [1, 2]} becomes "{a: [1, 2]}". nlohmann::json
  // sorts its keys by default, so equal data gives equal text.
  if (value.is_object()) {
    if (value.empty()) return "{}";
    std::vector<std::string> items;
    for (auto it = value.begin(); it != value.end(); ++it)
      items.push_back(it.key() + ": " + FormatValueAsMarkdown(*it));
    return "{" + base::Join(items, ", ") + "}";
  }
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Joins the parts with blank lines. The status and success lines are added in every case, so even
// an empty result gives the model some text.
std::string FormatToolResult(const tools::ToolResult& result) {
  std::vector<std::string> parts;
  if (!result.text.empty()) parts.push_back(result.text);
  // Data that is not an object, such as a bare array, does not enter the text; ExecuteToolCall
  // still returns it in tool_result.
  if (result.data.is_object() && !result.data.empty()) parts.push_back(MarkdownOfData(result.data));
  if (!result.error.empty()) parts.push_back("**Error:** " + result.error);
  // has_result and succeeded are independent: a call can fail and still carry results.
  parts.push_back(result.has_result ? "**Status:** Tool executed with results"
                                    : "**Status:** Tool executed without results");
  parts.push_back(result.succeeded ? "**Success:** Yes" : "**Success:** No");
  return base::Join(parts, "\n\n");
}

// ---- Executor

base::Result<ToolExecution> ToolExecutorImpl::ExecuteToolCall(const base::Context& in_ctx,
                                                              std::string_view chat_id,
                                                              const CallerInfo* given,
                                                              const llm::ToolCall& raw_call,
                                                              const std::vector<Reference>& refs) {
  base::Context ctx = in_ctx;
  std::optional<CallerInfo> caller;
  // An explicit caller wins over the one in the context. It is copied, so that `who` points at
  // this local and stays valid when ctx is replaced below.
  if (given != nullptr) {
    caller = *given;
  } else if (const CallerInfo* c = auth::CallerFromContext(ctx)) {
    caller = *c;
  }
  if (caller) ctx = auth::WithCaller(ctx, *caller);
  const CallerInfo* who = caller ? &*caller : nullptr;

  // The repaired call is used from here on: lookup, approval demand, arguments and feedback all
  // see it and not raw_call.
  llm::ToolCall call = NormalizeToolCallForLLM(ctx, raw_call, registry_.get(), who);
  if (!registry_) return base::Fail(ErrToolNotFound(call.tool));
  // A lookup error and a null tool are both reported as not found; the registry's own error is not
  // attached.
  auto tool = registry_->GetTool(ctx, call.tool, who);
  if (!tool || !*tool) return base::Fail(ErrToolNotFound(call.tool));
  const std::string name = (*tool)->Name();

  const ToolCallPolicy* policy = ToolPolicyFromContext(ctx);
  // Without a policy in the context no mode is checked. A grant is tied to the call id, so running
  // the same call again with its grant goes straight to Execute.
  if (policy != nullptr && !HasToolApprovalGrant(ctx, call.id)) {
    // The mode can differ by sub-action within one tool, so it is derived from the arguments and
    // looked up together with the tool's ID, not its name.
    std::string sub = toolcatalog::ExtractToolSubAction(name, call.arguments);
    ToolAccessMode mode = policy->Mode((*tool)->ID(), sub);
    if (mode == kModeExcluded) return base::Fail(ErrToolAccessDenied(name));
    // A system caller runs such a tool without approval; a call with no caller at all still needs
    // it.
    if (mode == kModeRequiresApproval && (who == nullptr || !who->system)) {
      // The demand leaves as an error before the tool has run, and carries the repaired call with
      // its id and the chat.
      ToolRequiresApprovalError demand;
      demand.chat_id = std::string(chat_id);
      if (const std::string* rid = ctx.Value(log::RequestIdKey())) demand.request_id = *rid;
      demand.tool_call = call;
      return base::Fail(demand.ToError());
    }
  }

  // A tool error returns here as the cause, so its code stays visible to IsRecoverableToolError,
  // and no feedback is written. A result with succeeded false is no error in this sense and is
  // recorded below.
  auto result = (*tool)->Execute(ctx, call.arguments, who, refs);
  if (!result)
    return base::Fail(ErrToolExecutionFailed(name, "tool execution failed", result.error()));

  // The record's account and user come from the caller, so a call without one leaves no feedback.
  if (who != nullptr && feedback_) {
    nlohmann::json metadata = {
        {"tool", name},
        {"arguments", call.arguments.is_object() ? call.arguments : nlohmann::json::object()},
        {"result", nlohmann::json(*result)},
        {"id", call.id}};
    std::string pre = PreExecutionTitleFromContext(ctx);
    if (!pre.empty()) metadata["pre_notification_title"] = pre;
    Feedback fb;
    const base::Time now = clock_.Now();
    // The id and the created time come from the same clock reading; a tick count of 17 gives
    // "feedback_17".
    fb.id = fmt::format("feedback_{}", now.time_since_epoch().count());
    fb.account = who->account_id;
    fb.user = who->user_id;
    fb.chat_id = std::string(chat_id);
    if (const std::string* mid = ctx.Value(log::MessageIdKey())) fb.message_id = *mid;
    fb.feedback_type = std::string(kFeedbackToolCall);
    fb.content = "Executed tool " + name;
    fb.metadata = std::move(metadata);
    fb.created = now;
    // The post title is empty because no result notification has been built yet. A failed write is
    // only logged: the tool has already run, and its result must still reach the model.
    if (auto st = feedback_->PersistFeedback(ctx, fb, pre, "", who); !st)
      log::Warn().Err(st.error()).Str("tool", name).Msg("Failed to persist tool feedback");
  }

  ToolExecution out;
  out.call_result.tool = name;
  out.call_result.has_result = result->has_result;
  out.call_result.call_succeeded = result->succeeded;
  out.call_result.error_message = result->error;
  out.call_result.content = FormatToolResult(*result);
  // The move comes last, since the fields above are read from *result.
  out.tool_result = std::move(*result);
  return out;
}

// ---- Notifications

std::string GetToolTitle(std::string_view name, const tools::Tool* tool) {
  // The tool's own title comes first, then one made from the name. BuildToolResultNotification
  // takes the "Using ..." form apart again, so the two must change together.
  if (tool != nullptr) {
    std::string title = tool->Title();
    if (!title.empty()) return title;
  }
  if (name.empty()) return "Processing...";
  return "Using " + ToolDisplayName(name) + "...";
}

tools::ToolCallNotificationResponse ToolCallNotificationBuilder::BuildNotification(
    const tools::ToolCallNotificationRequest* request) const {
  if (request == nullptr) return {"Processing...", ""};
  std::string details = SummarizeArguments(request->arguments);
  // dynamic_cast on a null tool gives null, so a missing tool, one without its own builder and one
  // whose builder returns "" all end at GetToolTitle.
  if (auto* b = dynamic_cast<const tools::ToolNotificationBuilder*>(request->tool.get())) {
    std::string title = b->BuildPreExecutionNotification(*request);
    if (!title.empty()) return {title, details};
  }
  return {GetToolTitle(request->tool_name, request->tool.get()), details};
}

tools::ToolCallNotificationResponse ToolCallNotificationBuilder::BuildToolResultNotification(
    const tools::ToolCallResult* result, const tools::ToolResult* tool_result,
    const tools::Tool* tool, const tools::ToolCallNotificationRequest* request) const {
  if (result == nullptr || result->tool.empty()) return {"Checking results...", ""};
  // The builder takes the result and the request by reference, so all three pointers must be set
  // before it is used.
  if (tool != nullptr && request != nullptr && tool_result != nullptr) {
    if (auto* b = dynamic_cast<const tools::ToolNotificationBuilder*>(tool)) {
      std::string title = b->BuildPostExecutionNotification(*tool_result, *request);
      if (!title.empty()) return {title, result->error_message};
    }
  }
  std::string title = GetToolTitle(result->tool, tool);
  // Strips the 6 characters of "Using " and the 3 dots: "Using web search..." becomes "web
  // search", then "Checking web search result...". A title in another form is kept whole.
  if (title.starts_with("Using ")) {
    title = title.substr(6);
    if (title.ends_with("...")) title.resize(title.size() - 3);
  }
  // The error message decides here, not call_succeeded; a failed call with no message is still
  // announced as "Checking".
  if (!result->error_message.empty()) return {"Error in " + title, result->error_message};
  return {"Checking " + title + " result...", ""};
}

}  // namespace tallowfen::agent
