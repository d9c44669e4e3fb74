/*
 * Turns stored chat rows into two views: a timeline of events for display and a list of messages
 * that can be sent back to a model. Both loaders pass the same access check first and then query
 * by chat and by the caller's account. The timeline converts row by row and skips those that fail,
 * while the replay widens its window and trims both ends so that tool calls and their results stay
 * together. The message builder places that replay between the system prompt and the new user
 * text. Title generation is separate and falls back to a timestamped title when no model reply can
 * be had.
 */
#include "agent/history.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/chat_store.h"
#include "agent/errors.h"
#include "base/json.h"
#include "base/strings.h"
#include "framework/db/timestamp.h"
#include "framework/store/store.h"
#include "llm/normalize.h"
#include "log/log.h"

namespace tallowfen::agent {

namespace store = framework::store;
using nlohmann::json;

namespace {

// Used when a caller asks for a window of 0 or less, and passed explicitly by BuildLLMMessages.
constexpr int kDefaultWindow = 10;
// Caps the widening in LoadChatReplayMessages, not the request itself: a window of 500 is queried
// as 500 and is simply never widened.
constexpr int kMaxWindow = 200;

// One query over both tables, ordered by time and then by insertion order within each table.
constexpr std::string_view kTimelineSql = R"sql(
SELECT * FROM (
  SELECT 'message' AS event_type, m.id AS id, m.created AS timestamp, m.role AS role,
         m.content AS content, m.metadata AS message_metadata, NULL AS feedback_type,
         NULL AS feedback_metadata, m.model AS model, m.status AS status, m.system AS system,
         0 AS branch, m.rowid AS seq
  FROM agent_messages m
  WHERE m.chat_id = {:chat_id} AND m.account = {:account}
  UNION ALL
  SELECT 'feedback', f.id, f.created, NULL, f.content, NULL, f.feedback_type, f.metadata, NULL,
         NULL, NULL, 1, f.rowid
  FROM agent_feedbacks f
  WHERE f.chat_id = {:chat_id} AND f.account = {:account} AND f.feedback_type = 'tool_call'
) ORDER BY timestamp ASC, branch ASC, seq ASC)sql";

// Serves the log lines that name dropped messages. A message without metadata yields an empty
// list.
std::vector<std::string> CallIds(const llm::Message& m) {
  std::vector<std::string> ids;
  if (m.metadata)
    for (const auto& c : m.metadata->tool_calls) ids.push_back(c.id);
  return ids;
}

std::vector<std::string> ResultIds(const llm::Message& m) {
  std::vector<std::string> ids;
  if (m.metadata)
    for (const auto& r : m.metadata->tool_results) ids.push_back(r.tool_use_id);
  return ids;
}

// Has three outcomes: an error when the timestamp cannot be parsed, an empty optional when the row
// is left out on purpose, and an event otherwise. The caller logs the first and passes silently
// over the second.
base::Result<std::optional<ChatEvent>> MessageRowToEvent(const framework::db::Row& row) {
  // Tool runs reach the timeline through the feedback half of the query, so showing the tool
  // message as well would list the same run twice.
  if (row.Text("role") == llm::kRoleTool) return std::optional<ChatEvent>();
  std::optional<llm::MessageMetadata> metadata;
  std::string raw = row.Text("message_metadata");
  if (!raw.empty()) {
    auto parsed = base::ParseJson(raw);
    try {
      // Throwing here sends a parse failure to the same handler as a failed conversion. In both
      // cases the message stays in the timeline and just loses its metadata.
      if (!parsed) throw std::runtime_error(parsed.error().Text());
      // A JSON null gives metadata that is present but empty, unlike the failure path below, which
      // leaves none at all.
      metadata = parsed->is_null() ? llm::MessageMetadata{} : parsed->get<llm::MessageMetadata>();
    } catch (const std::exception&) {
      log::Warn().Str("message_id", row.Text("id")).Msg("Failed to unmarshal message metadata");
      metadata.reset();
    }
  }
  std::string role = row.Text("role");
  std::string content = row.Text("content");
  if (role == llm::kRoleAssistant && metadata) {
    // The call is shown by its feedback row, so the assistant message that requested it is hidden,
    // together with any text it carries.
    if (!metadata->tool_calls.empty()) return std::optional<ChatEvent>();
    // Both the recorded error and the wording must match. "Error: Tool 'x' not found" is hidden
    // when the metadata holds an error, but an ordinary reply with the same words and no recorded
    // error stays visible.
    if (metadata->error && !metadata->error->empty() &&
        (content.starts_with("Error executing tool ") ||
         (content.starts_with("Error: Tool '") && content.find("not found") != std::string::npos)))
      return std::optional<ChatEvent>();
  }
  // Parsed after the filters above, so a hidden row with a bad timestamp causes no warning.
  auto ts = framework::db::ParseTimestamp(row.Text("timestamp"));
  if (!ts)
    return base::Fail(NewError(kCodeInvalidMetadata, "failed to parse timestamp", ts.error()));
  ChatMessage m;
  m.id = row.Text("id");
  m.role = role;
  m.content = content;
  m.status = row.Text("status");
  m.system = row.IsNull("system") ? false : row.Bool("system");
  m.model = row.Text("model");
  m.metadata = metadata;
  m.created = *ts;
  // The query selects just the creation time, so it stands in for the update time too.
  m.updated = *ts;
  ChatEvent e;
  e.type = std::string(kEventMessage);
  e.timestamp = *ts;
  e.message = std::move(m);
  return std::optional<ChatEvent>(std::move(e));
}

// The "result" field decides the state: no result object means pending, a result with a non-empty
// "error" means failed, and any other result object means completed. `metadata` must already be a
// JSON object; the caller checks that.
base::Result<ChatEvent> FeedbackRowToEvent(const framework::db::Row& row, const json& metadata) {
  std::optional<std::string> tool = base::StringField(metadata, "tool");
  if (!tool || tool->empty())
    return base::Fail(NewError(kCodeValidationFailed, "missing tool name in metadata"));
  const std::string display = ToolDisplayName(*tool);
  ToolExecutionEvent te;
  te.tool_name = *tool;
  // Arguments of another JSON type are ignored, and the summary is then made from the default
  // value of `te.arguments`.
  if (const json* args = base::FindField(metadata, "arguments"); args && args->is_object())
    te.arguments = *args;
  te.details = SummarizeArguments(te.arguments);
  auto ts = framework::db::ParseTimestamp(row.Text("timestamp"));
  if (!ts)
    return base::Fail(NewError(kCodeInvalidMetadata, "failed to parse timestamp", ts.error()));
  // The title shown before the run is used just for pending calls, the one shown after it just for
  // finished ones.
  std::string pre = base::StringFieldOr(metadata, "pre_notification_title", "");
  std::string post = base::StringFieldOr(metadata, "post_notification_title", "");
  const json* result = base::FindField(metadata, "result");
  if (result && result->is_object()) {
    std::string err = base::StringFieldOr(*result, "error", "");
    ToolResultNotification n;
    n.tool_name = *tool;
    // A failed call gets two titles. With display name "Search", error "timeout" and no stored
    // post title, the event says "Used Search", while its notification says "Error in Search" with
    // "timeout" as details.
    if (!err.empty()) {
      te.status = std::string(kToolStatusError);
      te.title = !post.empty() ? post : "Used " + display;
      n.error = true;
      n.title = "Error in " + display;
      n.details = err;
    } else {
      te.status = std::string(kToolStatusCompleted);
      if (post.empty()) {
        log::Warn()
            .Str("tool_name", *tool)
            .Any("metadata", metadata)
            .Msg("No post-execution title found, using generic");
        post = "Used " + display;
      }
      te.title = post;
      n.title = post;
    }
    // Read for failed and completed results alike, since this follows both branches.
    if (const json* actions = base::FindField(*result, "post_execute_actions");
        actions && actions->is_array()) {
      for (const json& a : *actions) {
        // Entries that are not objects are skipped, but an object without a name is kept with an
        // empty one.
        if (!a.is_object()) continue;
        FollowUpAction f;
        f.name = base::StringFieldOr(a, "name", "");
        if (const json* d = base::FindField(a, "action_data"); d && d->is_object())
          f.action_data = *d;
        te.follow_up_actions.push_back(std::move(f));
      }
    }
    te.result = std::move(n);
  } else {
    te.status = std::string(kToolStatusPending);
    te.title = !pre.empty() ? pre : "Using " + display + "...";
  }
  // Must come after `te.result` is set, because a finished call carries the outcome on the event
  // and on the notification. A pending call has no notification and carries it on the event alone.
  if (std::string ui = base::StringFieldOr(metadata, "ui_outcome", ""); !ui.empty()) {
    te.ui_outcome = ui;
    if (te.result) te.result->ui_outcome = ui;
  }
  ChatEvent e;
  e.type = std::string(kEventToolExecution);
  e.timestamp = *ts;
  e.tool_execution = std::move(te);
  return e;
}

}  // namespace

// Gate for both loaders, run before they query messages. Arguments are checked first, then the
// chat must be found, and last the caller must be allowed to see it, so `caller` can be
// dereferenced once this succeeds.
base::Status ChatHistoryLoader::CheckAccess(std::string_view chat_id, const CallerInfo* caller) {
  // "new" is refused like an empty id, before the store is asked.
  if (chat_id.empty() || chat_id == "new")
    return base::Fail(ErrInvalidChatID("chat ID is required"));
  if (caller == nullptr)
    return base::Fail(NewError(kCodeValidationFailed, "caller info is required"));
  store::Store* s = store_ ? store_() : nullptr;
  // A store that is not open is turned into a failed lookup, so it takes the same path as a
  // missing chat. The Result type is spelled out because both branches of the conditional need a
  // common type.
  auto chat = s ? s->FindRecordById("agent_chats", chat_id)
                : base::Result<store::Record>(base::Fail("record store is not open"));
  if (!chat) {
    log::Error().Err(chat.error()).Str("chat_id", chat_id).Msg("Failed to find chat");
    // Every lookup failure is reported as "chat not found", with the underlying error passed along
    // as the cause.
    return base::Fail(ErrChatNotFound(chat_id, chat.error()));
  }
  if (!CallerMaySeeChat(*chat, *caller)) {
    log::Warn()
        .Str("chat_id", chat_id)
        .Str("caller_account", caller->account_id)
        .Str("chat_account", chat->GetString("account"))
        .Msg("User attempted to access chat from different account");
    // The chat's own account goes to the log above but is not handed to the returned error.
    return base::Fail(ErrChatAccessDenied(chat_id, caller->account_id));
  }
  return base::Ok();
}

base::Result<ChatHistory> ChatHistoryLoader::LoadChatTimeline(const base::Context&,
                                                              std::string_view chat_id,
                                                              const CallerInfo* caller) {
  if (auto st = CheckAccess(chat_id, caller); !st) return base::Fail(st.error());
  store::Store* s = store_();
  // Rows are filtered by the caller's account as well as by chat, so passing the access check does
  // not by itself bring in rows stored under another account.
  auto rows =
      s->Query(kTimelineSql, {{"chat_id", std::string(chat_id)}, {"account", caller->account_id}});
  if (!rows) {
    log::Error().Err(rows.error()).Str("chat_id", chat_id).Msg("Failed to load chat history");
    return base::Fail(
        NewError(kCodeChatHistoryLoadFailed, "failed to load chat history", rows.error()));
  }
  ChatHistory h;
  h.chat_id = std::string(chat_id);
  for (const auto& row : *rows) {
    std::string type = row.Text("event_type");
    if (type == "message") {
      auto e = MessageRowToEvent(row);
      // A row that cannot be converted costs just itself; the rest of the timeline still loads.
      if (!e) {
        log::Warn()
            .Err(e.error())
            .Str("row_id", row.Text("id"))
            .Msg("Failed to convert message row to chat event, skipping");
        continue;
      }
      // The Result holds an optional: the first `*` reaches the optional, the second the event. An
      // empty optional is a row hidden on purpose.
      if (*e) h.events.push_back(std::move(**e));
    } else if (type == "feedback" && row.Text("feedback_type") == kFeedbackToolCall &&
               !row.IsNull("feedback_metadata")) {
      auto metadata = base::ParseJson(row.Text("feedback_metadata"));
      // Valid JSON that is not an object, such as an array, is rejected here because
      // FeedbackRowToEvent looks up fields by name.
      if (!metadata || !metadata->is_object()) {
        log::Warn()
            .Str("row_id", row.Text("id"))
            .Msg("Failed to unmarshal tool call metadata, skipping");
        continue;
      }
      auto e = FeedbackRowToEvent(row, *metadata);
      if (!e) {
        log::Warn()
            .Err(e.error())
            .Str("row_id", row.Text("id"))
            .Msg("Failed to convert tool call feedback to execution event, skipping");
        continue;
      }
      h.events.push_back(std::move(*e));
    }
  }
  // The query order already breaks ties deterministically; keep it among equal timestamps.
  std::stable_sort(h.events.begin(), h.events.end(), [](const ChatEvent& a, const ChatEvent& b) {
    // Compares the parsed times, whereas the query ordered by the stored column values.
    return a.timestamp < b.timestamp;
  });
  return h;
}

// Works in stages whose order matters: fetch the newest completed messages, widen the window if it
// cuts a tool exchange, normalise, then trim unmatched calls from the front and the back. The
// result may therefore hold more or fewer messages than `window`.
base::Result<std::vector<llm::Message>> ChatHistoryLoader::LoadChatReplayMessages(
    const base::Context&, std::string_view chat_id, int window, const CallerInfo* caller) {
  if (auto st = CheckAccess(chat_id, caller); !st) return base::Fail(st.error());
  store::Store* s = store_();
  if (auto c = s->FindCollection("agent_messages"); !c) return base::Fail(c.error());
  int n = window <= 0 ? kDefaultWindow : window;
  std::vector<llm::Message> messages;
  // Each pass queries again with a larger limit and rebuilds the list. Starting from 10, the
  // limits are 10, 20, 40, 80, 160 and 200.
  while (true) {
    // Newest first, so that the limit cuts off the oldest messages; rowid settles the order of
    // messages created at the same time.
    auto records = s->RecordQuery("agent_messages")
                       .AndWhere("chat_id = {:chat_id}", {{"chat_id", std::string(chat_id)}})
                       .AndWhere("account = {:account}", {{"account", caller->account_id}})
                       .AndWhere("status = {:status}", {{"status", std::string(kStatusCompleted)}})
                       .OrderBy("t.created DESC, t.rowid DESC")
                       .Limit(n)
                       .All();
    if (!records) return base::Fail(records.error());
    messages.clear();
    // Walks the records backwards to restore oldest-first order.
    for (auto it = records->rbegin(); it != records->rend(); ++it) {
      llm::Message m;
      m.role = it->GetString("role");
      m.content = it->GetString("content");
      const json& raw = it->Get("metadata");
      if (!raw.is_null()) {
        // Metadata that does not convert is logged and left unset; the message keeps its place
        // with role and content.
        try {
          m.metadata = raw.get<llm::MessageMetadata>();
        } catch (const std::exception&) {
          log::Error()
              .Str("message_id", it->Id())
              .Str("chat_id", chat_id)
              .Msg("Failed to unmarshal metadata JSON field");
        }
      }
      messages.push_back(std::move(m));
    }
    bool leading_tool = !messages.empty() && messages.front().role == llm::kRoleTool;
    // A tool result in front means its call is older than the window. Widening helps only if the
    // page came back full, since fewer than `n` records means there is nothing older to fetch.
    if (leading_tool && static_cast<int>(records->size()) == n && n < kMaxWindow) {
      n = std::min(2 * n, kMaxWindow);
      continue;
    }
    break;
  }
  // Reached with a tool result in front when the older rows or the cap ran out, so the call it
  // answers cannot be supplied.
  if (!messages.empty() && messages.front().role == llm::kRoleTool) {
    log::Warn()
        .Str("chat_id", chat_id)
        .Strs("orphan_tool_use_ids", ResultIds(messages.front()))
        .Msg(
            "Dropping leading structural-orphan tool result from replay history (no older "
            "assistant "
            "tool_use in DB after expansion)");
    messages.erase(messages.begin());
  }
  // Normalising comes before the trims below because they judge messages by position: the first,
  // the one right after it, and the last.
  messages = llm::NormalizeInterleavedAssistantToolMessages(messages);
  llm::NormalizeMessagesToolCalls(messages, {});
  // A leading call is kept only if a tool message with results directly follows. For example, a
  // call followed by a user message is dropped, and the loop then stops at the user message. The
  // size test guards `messages[1]` and also makes a lone call count as unmatched.
  while (!messages.empty() && messages.front().role == llm::kRoleAssistant &&
         messages.front().HasToolCalls() &&
         !(messages.size() > 1 && messages[1].role == llm::kRoleTool &&
           messages[1].HasToolResults())) {
    log::Warn()
        .Str("chat_id", chat_id)
        .Strs("orphan_tool_use_ids", CallIds(messages.front()))
        .Msg(
            "Dropping leading orphan assistant tool_use from replay history (no matching tool "
            "result "
            "in window)");
    messages.erase(messages.begin());
  }
  // BuildLLMMessages appends the new user message right after this history, so a call left at the
  // end would be followed by user text instead of its result. The loop handles several in a row:
  // user, call, call is cut back to user.
  while (!messages.empty() && messages.back().role == llm::kRoleAssistant &&
         messages.back().HasToolCalls()) {
    log::Warn()
        .Str("chat_id", chat_id)
        .Strs("orphan_tool_use_ids", CallIds(messages.back()))
        .Msg(
            "Dropping trailing orphan assistant tool_use from replay history (cancelled mid-tool: "
            "tool result was never persisted)");
    messages.pop_back();
  }
  return messages;
}

// ---- Prompts

std::string DefaultSystemMessageBuilder::BuildSystemMessage(const Agent* agent,
                                                            const CallerInfo*) const {
  std::string prompt;
  std::string name = "default";
  // An agent with an empty prompt is treated like no agent, so the log then names "default" rather
  // than the agent.
  if (agent != nullptr && !agent->system_prompt.empty()) {
    prompt = agent->system_prompt;
    name = agent->name;
  } else {
    prompt = "You are a helpful AI assistant.";
  }
  // Logs the length of the prompt, not its text.
  log::Info()
      .Str("agent_name", name)
      .Int("num_tools", 0)
      .Int64("system prompt length", static_cast<int64_t>(prompt.size()))
      .Msg("System prompt built");
  return prompt;
}

std::vector<llm::Message> LLMMessageBuilderImpl::BuildLLMMessages(
    const base::Context& ctx, const Agent* agent, std::string_view chat_id,
    std::string_view content, const std::optional<AgentRequestOptions>& options,
    const std::optional<std::string>&, const CallerInfo* caller) {
  std::vector<llm::Message> out;
  // Added even without a builder, with empty content, so the system message holds the first place
  // in every list.
  out.push_back(llm::Message{std::string(llm::kRoleSystem),
                             system_ ? system_->BuildSystemMessage(agent, caller) : "",
                             "",
                             {}});
  if (replay_) {
    // A failure is logged and the send goes on without history. With ChatHistoryLoader behind
    // this, a chat id of "new" takes that path, as its access check refuses it.
    auto history = replay_->LoadChatReplayMessages(ctx, chat_id, kDefaultWindow, caller);
    if (!history) {
      log::Warn()
          .Err(history.error())
          .Str("chat_id", chat_id)
          .Msg("Failed to get conversation history");
    } else {
      for (auto& m : *history) out.push_back(std::move(m));
    }
  }
  std::string text(content);
  if (options && !options->references.empty()) {
    // For the text "Sum up" and a document reference "d1", the message becomes "Sum up", a blank
    // line, "References:" and "- Document ID: d1". Null references and other types add no line.
    text += "\n\nReferences:\n";
    for (const auto& ref : options->references) {
      if (!ref) continue;
      if (ref->type == kReferenceDocumentID)
        text += "- Document ID: " + ref->value + "\n";
      else if (ref->type == kReferenceWorkspaceID)
        text += "- Workspace ID: " + ref->value + "\n";
      else if (ref->type == kReferenceSelectedText)
        text += "- Selected Text: " + ref->value + "\n";
    }
  }
  out.push_back(llm::Message{std::string(llm::kRoleUser), std::move(text), "", {}});
  return out;
}

// ---- Titles

std::string CleanGeneratedTitle(std::string_view raw) {
  std::string t(raw);
  // The size test keeps a lone quote mark, which would otherwise count as both opening and
  // closing. Order matters: double quotes around single ones are both removed, but single quotes
  // around double ones lose just the single pair. Blanks go last, so a quote preceded by a space
  // is not seen as leading.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') t = t.substr(1, t.size() - 2);
  return std::string(base::TrimSpace(t));
}

std::string ChatTitleGeneratorImpl::GenerateTitle(const base::Context& ctx,
                                                  std::string_view content,
                                                  const CallerInfo* caller,
                                                  const AgentLLMConfig& config,
                                                  std::string_view workspace_id) {
  // The clock is read when the fallback is taken, not when generation starts.
  auto fallback = [&] { return TimestampedChatTitle(clock_.Now()); };
  if (!locator_) return fallback();
  auto service =
      locator_->GetLLMService(ctx, workspace_id, caller ? caller->account_id : std::string());
  // Covers both a failed lookup and a successful one that returned a null service.
  if (!service || !*service) {
    log::Warn().Msg("Failed to resolve LLM service for title generation, using fallback");
    return fallback();
  }
  llm::ChatRequest req;
  req.messages.push_back({std::string(llm::kRoleSystem),
                          "You are a helpful assistant that generates concise and novel titles for "
                          "chats and always following the user's request.",
                          "",
                          {}});
  req.messages.push_back(
      {std::string(llm::kRoleUser),
       fmt::format("Generate a short, concise title (3-7 words) for a chat that starts with the "
                   "following input. Respond with only the title, no quotes or extra text.\n"
                   "Input: {}",
                   content),
       "",
       {}});
  // A model configured for titles wins; otherwise the title comes from the chat's own model.
  req.model =
      !config.chat_title_generator_model.empty() ? config.chat_title_generator_model : config.model;
  // A low temperature makes the wording less random.
  req.temperature = 0.3;
  req.max_tokens = 300;
  if (caller) req.caller = *caller;
  // The log section is set on a derived context, so it applies to this call and leaves the
  // caller's context as it was.
  base::Context call_ctx = ctx.WithValue(log::SectionKey(), std::string("agent"));
  auto reply = (*service)->CompleteChat(call_ctx, req);
  if (!reply) {
    log::Warn().Err(reply.error()).Msg("Failed to generate title with LLM");
    return fallback();
  }
  // Checked before `front()`, which is undefined on an empty list.
  if (reply->choices.empty()) {
    log::Warn().Msg("No response from LLM for title generation");
    return fallback();
  }
  if (reply->choices.front().message.content.empty()) {
    log::Warn().Msg("Empty title generated by LLM");
    return fallback();
  }
  // The prompt asks for no quotes, but a model may add them anyway, so the reply is cleaned as
  // well.
  std::string title = CleanGeneratedTitle(reply->choices.front().message.content);
  log::Debug().Str("generated_title", title).Msg("Generated chat title");
  return title;
}

}  // namespace tallowfen::agent
