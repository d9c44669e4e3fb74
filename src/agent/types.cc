/*
 * Turns the agent chat's values into JSON and reads two of them back: the stored tool policy and a
 * send request. Writing goes to ordered JSON, so members come out in the order they are assigned,
 * and nested values are converted by assignment through the to_json overload of their own type.
 * Reading has two styles: the tool policy is read leniently, with ToolConfigProblem as its strict
 * counterpart for values about to be stored, while a send request throws on members of the wrong
 * type. A few text helpers for times, titles and argument summaries sit beside the conversions.
 */
#include "agent/types.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "framework/db/timestamp.h"

namespace tallowfen::agent {

using ojson = nlohmann::ordered_json;

namespace {

std::string Str(const nlohmann::json& j, std::string_view key) {
  return base::StringFieldOr(j, key, "");
}

// Lenient: a missing or non-array list gives an empty vector, and elements that are not objects
// are skipped, so positions may differ from those in the JSON. An object without a name is still
// kept, with an empty one.
std::vector<AgentToolActionEntry> ActionsOf(const nlohmann::json& j, std::string_view key) {
  std::vector<AgentToolActionEntry> out;
  const nlohmann::json* list = base::FindField(j, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const nlohmann::json& e : *list) {
    if (!e.is_object()) continue;
    out.push_back({Str(e, "name"), Str(e, "mode")});
  }
  return out;
}

ojson ActionsJson(const std::vector<AgentToolActionEntry>& actions) {
  ojson out = ojson::array();
  // The inner braces are two-element lists starting with a string, which nlohmann turns into an
  // object. An empty mode is written too.
  for (const auto& a : actions) out.push_back({{"name", a.name}, {"mode", a.mode}});
  return out;
}

}  // namespace

std::string FormatRFC3339(base::Time t) {
  std::string s = framework::db::FormatTimestamp(t);
  // The date takes indexes 0 to 9 ("2024-05-01"), so index 10 is the separator before the time.
  // Text of ten characters or fewer passes unchanged.
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  return s;
}

// The insertion order is lost: plain nlohmann::json keeps its keys sorted.
nlohmann::json ToPlain(const ojson& j) { return nlohmann::json(j); }

std::string CutUtf8(std::string_view text, size_t max_bytes) {
  return std::string(base::ValidPrefix(text, max_bytes));
}

std::string ToolDisplayName(std::string_view name) {
  std::string out = base::ReplaceAll(name, "_", " ");
  // ASCII letters only; 32 is the distance from 'a' to 'A'. A name starting with "_" now starts
  // with a blank, so "_run" becomes " run" with no capital.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

std::string TimestampedChatTitle(base::Time now) {
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // localtime_r fills the caller's own struct, so concurrent calls do not share a buffer as they
  // would with localtime.
  localtime_r(&tt, &local);
  // tm_year counts from 1900 and tm_mon from 0: 124 and 4 give "2024-05".
  return fmt::format("chat-{:04d}-{:02d}-{:02d}-{:02d}-{:02d}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
}

std::string SummarizeArguments(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return "";
  std::vector<std::string> items;
  // Plain JSON iterates in key order, so the two items are the first two usable ones by key.
  // Numbers, lists, nested objects and empty texts are passed over without using up a place.
  for (auto it = arguments.begin(); it != arguments.end() && items.size() < 2; ++it) {
    if (!it->is_string()) continue;
    const std::string& value = it->get_ref<const std::string&>();
    if (value.empty()) continue;
    std::string key = it.key();
    if (!key.empty() && key[0] >= 'a' && key[0] <= 'z') key[0] = static_cast<char>(key[0] - 32);
    // A value of exactly 30 bytes stays whole; one of 31 becomes at most 27 + 3 = 30 bytes, or
    // fewer when byte 27 falls inside a character.
    std::string shown = value.size() > 30 ? CutUtf8(value, 27) + "..." : value;
    items.push_back(key + ": " + shown);
  }
  // Capitalising can change the order: "Zeta" comes before "alpha" in the object, but "Alpha: ..."
  // sorts before "Zeta: ...".
  std::sort(items.begin(), items.end());
  return base::Join(items, ", ");
}

// ---- Tool policy

void to_json(ojson& j, const AgentToolConfig& c) {
  j = ojson::object();
  j["allow_all"] = c.allow_all;
  if (!c.default_for_unlisted.empty()) j["default_for_unlisted"] = c.default_for_unlisted;
  // Without entries the key is left out altogether; from_json reads a missing list as empty, so
  // the result is the same.
  if (c.entries.empty()) return;
  ojson entries = ojson::array();
  for (const auto& e : c.entries) {
    ojson o = ojson::object();
    // The kind is written even when empty, whereas the other members appear only when they hold
    // something.
    o["kind"] = e.kind;
    if (!e.tool_name.empty()) o["tool_name"] = e.tool_name;
    if (!e.actions.empty()) o["actions"] = ActionsJson(e.actions);
    if (!e.server_id.empty()) o["server_id"] = e.server_id;
    if (!e.tools.empty()) o["tools"] = ActionsJson(e.tools);
    entries.push_back(std::move(o));
  }
  j["entries"] = std::move(entries);
}

void from_json(const nlohmann::json& j, AgentToolConfig& c) {
  // Reset first, so that nothing of the target's earlier content survives an early return. Null
  // therefore reads as the default policy: allow_all false and no entries.
  c = AgentToolConfig{};
  if (j.is_null()) return;
  if (!j.is_object())
    throw nlohmann::json::type_error::create(302, "tool config not an object", &j);
  c.allow_all = base::BoolField(j, "allow_all").value_or(false);
  c.default_for_unlisted = Str(j, "default_for_unlisted");
  const nlohmann::json* entries = base::FindField(j, "entries");
  if (entries == nullptr || !entries->is_array()) return;
  // Values are taken as they stand: an unknown kind or mode is kept as text here, and refusing
  // unknown modes is left to ToolConfigProblem.
  for (const nlohmann::json& e : *entries) {
    if (!e.is_object()) continue;
    AgentToolConfigEntry entry;
    entry.kind = Str(e, "kind");
    entry.tool_name = Str(e, "tool_name");
    entry.actions = ActionsOf(e, "actions");
    entry.server_id = Str(e, "server_id");
    entry.tools = ActionsOf(e, "tools");
    c.entries.push_back(std::move(entry));
  }
}

namespace {

// The first member of `object` under `key` that is present (not null) and fails `ok`, reported
// as "<path>.<key> must be <what>".
struct ConfigCheck {
  std::string problem;  // empty while everything holds

  // Keeps the first problem and ignores later ones. The constant false lets a check end with
  // "return Fail(...)" and lets callers chain checks with &&.
  bool Fail(std::string_view path, std::string_view what) {
    if (problem.empty()) problem = fmt::format("{} must be {}", path, what);
    return false;
  }
  // True when the member is absent, null or an accepted string. An empty `allowed` accepts any
  // string; to accept the empty string beside fixed values, "" must be listed itself.
  bool Text(const nlohmann::json& object, std::string_view path, std::string_view key,
            std::initializer_list<std::string_view> allowed = {}) {
    const nlohmann::json* v = base::FindField(object, key);
    if (v == nullptr || v->is_null()) return true;
    std::string where = fmt::format("{}.{}", path, key);
    if (!v->is_string()) return Fail(where, "a string");
    if (allowed.size() == 0) return true;
    const std::string& text = v->get_ref<const std::string&>();
    if (std::find(allowed.begin(), allowed.end(), text) != allowed.end()) return true;
    std::vector<std::string> quoted;
    // An empty choice would be invisible in the message, so it is spelled out as the word "empty".
    for (std::string_view a : allowed) quoted.push_back(a.empty() ? "empty" : base::Quote(a));
    return Fail(where, "one of " + base::Join(quoted, ", "));
  }
  // Checks a list of name and mode objects, stopping at the first bad element. Paths grow on the
  // way down, as in "tool_config.entries[0].actions[2].mode".
  bool Actions(const nlohmann::json& entry, std::string_view path, std::string_view key) {
    const nlohmann::json* list = base::FindField(entry, key);
    if (list == nullptr || list->is_null()) return true;
    std::string where = fmt::format("{}.{}", path, key);
    if (!list->is_array()) return Fail(where, "a list");
    for (size_t i = 0; i < list->size(); ++i) {
      const nlohmann::json& action = (*list)[i];
      std::string item = fmt::format("{}[{}]", where, i);
      if (!action.is_object()) return Fail(item, "an object");
      if (!Text(action, item, "name")) return false;
      // The name may be any string, but the mode must be a known one or empty.
      if (!Text(action, item, "mode", {"", kModeWhitelisted, kModeRequiresApproval, kModeExcluded}))
        return false;
    }
    return true;
  }
};

}  // namespace

std::string ToolConfigProblem(const nlohmann::json& value) {
  if (value.is_null()) return "";
  constexpr std::string_view kPath = "tool_config";
  ConfigCheck check;
  if (!value.is_object()) {
    check.Fail(kPath, "an object");
  } else {
    // This check and the next both run; if both fail, the allow_all problem is the one reported,
    // because Fail keeps the first.
    const nlohmann::json* allow_all = base::FindField(value, "allow_all");
    if (allow_all != nullptr && !allow_all->is_null() && !allow_all->is_boolean())
      check.Fail("tool_config.allow_all", "true or false");
    check.Text(value, kPath, "default_for_unlisted", {"", kDefaultAllow, kDefaultDeny});
    const nlohmann::json* entries = base::FindField(value, "entries");
    if (entries != nullptr && !entries->is_null()) {
      if (!entries->is_array()) check.Fail("tool_config.entries", "a list");
      // The loop is also reached when `entries` is not a list, so the condition tests the type
      // again before indexing by number. It ends at the first problem, including one found above.
      for (size_t i = 0; entries->is_array() && i < entries->size() && check.problem.empty(); ++i) {
        const nlohmann::json& e = (*entries)[i];
        std::string item = fmt::format("tool_config.entries[{}]", i);
        if (!e.is_object()) {
          check.Fail(item, "an object");
          break;
        }
        (void)(check.Text(e, item, "kind") && check.Text(e, item, "tool_name") &&
               check.Text(e, item, "server_id") && check.Actions(e, item, "actions") &&
               check.Actions(e, item, "tools"));
      }
    }
  }
  return check.problem;
}

void to_json(ojson& j, const Agent& a) {
  j = ojson::object();
  j["id"] = a.id;
  j["account"] = a.account;
  j["name"] = a.name;
  j["system_prompt"] = a.system_prompt;
  // The key is "llm_provider", without the "_id" of the field it carries.
  if (!a.llm_provider_id.empty()) j["llm_provider"] = a.llm_provider_id;
  if (!a.llm_model.empty()) j["llm_model"] = a.llm_model;
  if (a.tool_config) j["tool_config"] = *a.tool_config;
  j["created"] = FormatRFC3339(a.created);
  j["updated"] = FormatRFC3339(a.updated);
}

// ---- Sends

namespace {

// Strict counterpart of Str: missing or null gives "", but any other non-string makes get throw a
// type_error. On a value that is not an object, find returns end and the result would be "", so
// callers check for an object first.
std::string TextMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->get<std::string>();
}

ChatScope ScopeOf(const nlohmann::json& j) {
  ChatScope s;
  // Without this check a scope such as 5 would read as a scope with empty type and id instead of
  // being refused.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "scope must be an object", &j);
  s.type = TextMember(j, "type");
  s.id = TextMember(j, "id");
  return s;
}

}  // namespace

void from_json(const nlohmann::json& j, SendAgentRequest& r) {
  r = SendAgentRequest{};
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "body must be an object", &j);
  r.chat_id = TextMember(j, "chat_id");
  r.content = TextMember(j, "content");
  // Null counts as absent and leaves the default of false.
  if (auto it = j.find("stream"); it != j.end() && !it->is_null()) r.stream = it->get<bool>();
  // An optional rather than "" for absence: a present but empty id stays distinguishable from a
  // missing one.
  if (auto it = j.find("edited_message_id"); it != j.end() && !it->is_null())
    r.edited_message_id = it->get<std::string>();
  auto opts = j.find("options");
  if (opts == j.end() || opts->is_null()) return;
  if (!opts->is_object())
    throw nlohmann::json::type_error::create(302, "options must be an object", &*opts);
  // Filled as a local and moved into the request at the end, so a throw on a bad option leaves
  // r.options unset.
  AgentRequestOptions o;
  o.agent_id = TextMember(*opts, "agent_id");
  o.system_prompt = TextMember(*opts, "system_prompt");
  o.llm_provider_id = TextMember(*opts, "provider_id");
  o.llm_model = TextMember(*opts, "llm_model");
  // Null means no scope, while {} gives a present scope with empty members.
  if (auto s = opts->find("scope"); s != opts->end() && !s->is_null()) o.scope = ScopeOf(*s);
  if (auto refs = opts->find("references"); refs != opts->end() && !refs->is_null()) {
    if (!refs->is_array())
      throw nlohmann::json::type_error::create(302, "references must be a list", &*refs);
    for (const nlohmann::json& ref : *refs) {
      // A null reference keeps its place as an empty optional, so later references keep their
      // positions.
      if (ref.is_null()) {
        o.references.push_back(std::nullopt);
        continue;
      }
      if (!ref.is_object())
        throw nlohmann::json::type_error::create(302, "reference must be an object", &ref);
      o.references.push_back(Reference{TextMember(ref, "type"), TextMember(ref, "value")});
    }
  }
  r.options = std::move(o);
}

void to_json(ojson& j, const SendAgentRequest& r) {
  j = ojson::object();
  j["chat_id"] = r.chat_id;
  j["content"] = r.content;
  // Options that are present but empty are written as {}, which from_json reads back as present.
  if (r.options) {
    const AgentRequestOptions& o = *r.options;
    ojson opts = ojson::object();
    if (!o.agent_id.empty()) opts["agent_id"] = o.agent_id;
    if (!o.system_prompt.empty()) opts["system_prompt"] = o.system_prompt;
    if (!o.llm_provider_id.empty()) opts["provider_id"] = o.llm_provider_id;
    if (!o.llm_model.empty()) opts["llm_model"] = o.llm_model;
    if (!o.references.empty()) {
      ojson refs = ojson::array();
      for (const auto& ref : o.references) {
        if (!ref) {
          // Mirrors the reader, which turns null back into an absent entry.
          refs.push_back(nullptr);
          continue;
        }
        refs.push_back({{"type", ref->type}, {"value", ref->value}});
      }
      opts["references"] = std::move(refs);
    }
    if (o.scope) {
      // A scope with empty members is still written, as {}, so that its presence survives reading
      // back.
      ojson s = ojson::object();
      if (!o.scope->type.empty()) s["type"] = o.scope->type;
      if (!o.scope->id.empty()) s["id"] = o.scope->id;
      opts["scope"] = std::move(s);
    }
    j["options"] = std::move(opts);
  }
  // False is left out, since the reader defaults to it.
  if (r.stream) j["stream"] = true;
  if (r.edited_message_id) j["edited_message_id"] = *r.edited_message_id;
}

// ---- Stored values

void to_json(ojson& j, const Chat& c) {
  j = ojson::object();
  j["id"] = c.id;
  j["account"] = c.account;
  j["user"] = c.user;
  // Tests whether the optional is set, not its value: an explicit false is written.
  if (c.system) j["system"] = *c.system;
  if (!c.title.empty()) j["title"] = c.title;
  j["status"] = c.status;
  if (!c.scope_type.empty()) j["scope_type"] = c.scope_type;
  if (!c.scope_id.empty()) j["scope_id"] = c.scope_id;
  // Null and {} are both left out, so a client sees no difference between them. The explicit ojson
  // conversion is needed because the stored value is plain JSON; its members come out sorted by
  // key.
  if (c.context.is_object() && !c.context.empty()) j["context"] = ojson(c.context);
  j["created"] = FormatRFC3339(c.created);
  j["updated"] = FormatRFC3339(c.updated);
}

void to_json(ojson& j, const ChatMessage& m) {
  j = ojson::object();
  j["id"] = m.id;
  j["chat_id"] = m.chat_id;
  j["user"] = m.user;
  if (m.system) j["system"] = *m.system;
  j["role"] = m.role;
  j["content"] = m.content;
  if (m.metadata) j["metadata"] = *m.metadata;
  j["status"] = m.status;
  if (m.model) j["model"] = *m.model;
  // The usage figures are tested for presence, so a count of 0 is written and a missing key means
  // it was not recorded.
  if (m.usage_input_tokens) j["usage_input_tokens"] = *m.usage_input_tokens;
  if (m.usage_output_tokens) j["usage_output_tokens"] = *m.usage_output_tokens;
  // The value is in milliseconds, though the key does not carry the unit.
  if (m.usage_duration_ms) j["usage_duration"] = *m.usage_duration_ms;
  j["created"] = FormatRFC3339(m.created);
  j["updated"] = FormatRFC3339(m.updated);
}

void to_json(ojson& j, const MessageResponse& r) {
  j = ojson::object();
  j["chat_id"] = r.chat_id;
  j["message"] = r.message;
}

void to_json(ojson& j, const StreamingMessageResponse& r) {
  j = ojson::object();
  j["session_id"] = r.session_id;
  j["topic"] = r.topic;
  j["chat_id"] = r.chat_id;
}

// ---- Timeline and notifications

void to_json(ojson& j, const FollowUpAction& a) {
  j = ojson::object();
  j["name"] = a.name;
  if (a.action_data.is_object() && !a.action_data.empty()) j["action_data"] = ojson(a.action_data);
}

void to_json(ojson& j, const ToolResultNotification& n) {
  j = ojson::object();
  j["title"] = n.title;
  j["tool_name"] = n.tool_name;
  if (!n.details.empty()) j["details"] = n.details;
  // Written only on failure; a missing "error" means the tool did not report one.
  if (n.error) j["error"] = true;
  if (!n.ui_outcome.empty()) j["ui_outcome"] = n.ui_outcome;
}

void to_json(ojson& j, const ToolExecutionEvent& e) {
  j = ojson::object();
  j["title"] = e.title;
  j["tool_name"] = e.tool_name;
  if (e.arguments.is_object() && !e.arguments.empty()) j["arguments"] = ojson(e.arguments);
  if (!e.details.empty()) j["details"] = e.details;
  if (e.result) j["result"] = *e.result;
  j["status"] = e.status;
  if (!e.follow_up_actions.empty()) j["follow_up_actions"] = e.follow_up_actions;
  if (!e.ui_outcome.empty()) j["ui_outcome"] = e.ui_outcome;
}

void to_json(ojson& j, const ChatEvent& e) {
  j = ojson::object();
  j["type"] = e.type;
  j["timestamp"] = FormatRFC3339(e.timestamp);
  // Type and payload are written independently: nothing here checks that a "message" event carries
  // a message, so whoever builds the event must keep them matched.
  if (e.message) j["message"] = *e.message;
  if (e.tool_execution) j["tool_execution"] = *e.tool_execution;
}

void to_json(ojson& j, const ChatHistory& h) {
  j = ojson::object();
  j["chat_id"] = h.chat_id;
  // Set before the loop, so that a chat without events answers [] rather than lacking the key.
  j["events"] = ojson::array();
  for (const ChatEvent& e : h.events) j["events"].push_back(e);
}

void to_json(ojson& j, const MessageChunk& c) {
  j = ojson::object();
  // Content and is_last are present even in a chunk with no text, such as one that carries just an
  // error or the end mark.
  j["content"] = c.content;
  if (!c.reasoning_content.empty()) j["reasoning_content"] = c.reasoning_content;
  j["is_last"] = c.is_last;
  if (!c.error.empty()) j["error"] = c.error;
  if (!c.error_code.empty()) j["error_code"] = c.error_code;
  if (!c.request_id.empty()) j["request_id"] = c.request_id;
}

void to_json(ojson& j, const ToolCallDetails& d) {
  j = ojson::object();
  j["title"] = d.title;
  j["tool_name"] = d.tool_name;
  // Wider than the rule for ToolExecutionEvent: here a non-empty object, a list (even []) or a
  // plain value is written, and just null and {} are left out.
  if (!d.arguments.is_null() && !(d.arguments.is_object() && d.arguments.empty()))
    j["arguments"] = ojson(d.arguments);
  if (!d.details.empty()) j["details"] = d.details;
}

void to_json(ojson& j, const PendingToolApprovalPayload& p) {
  j = ojson::object();
  j["pending_id"] = p.pending_id;
  j["chat_id"] = p.chat_id;
  j["tool_name"] = p.tool_name;
  j["tool_use_id"] = p.tool_use_id;
  // Same rule as in ToolCallDetails, so both forms show a call's arguments alike.
  if (!p.arguments.is_null() && !(p.arguments.is_object() && p.arguments.empty()))
    j["arguments"] = ojson(p.arguments);
  if (!p.session_id.empty()) j["session_id"] = p.session_id;
  if (!p.request_id.empty()) j["request_id"] = p.request_id;
}

void to_json(ojson& j, const AgentNotification& n) {
  j = ojson::object();
  j["type"] = n.type;
  // Each payload has its own key and is written if set, whatever the type says. The tool result's
  // key is "tool_result_notification", while the type constant for it is "tool_result".
  if (n.message_chunk) j["message_chunk"] = *n.message_chunk;
  if (n.tool_call_details) j["tool_call_details"] = *n.tool_call_details;
  if (n.tool_result_notification) j["tool_result_notification"] = *n.tool_result_notification;
  if (n.user_message) j["user_message"] = *n.user_message;
  if (n.pending_tool_approval) j["pending_tool_approval"] = *n.pending_tool_approval;
  if (!n.follow_up_actions.empty()) j["follow_up_actions"] = n.follow_up_actions;
  if (!n.request_id.empty()) j["request_id"] = n.request_id;
  j["timestamp"] = FormatRFC3339(n.timestamp);
}

}  // namespace tallowfen::agent
