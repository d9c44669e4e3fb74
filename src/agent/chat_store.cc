/*
 * Stores chats, messages and feedback as records, and cuts a chat's history when a user message is
 * edited. Each operation asks the source for the store, finds the collection or record it needs,
 * changes it and saves it; failures come back as errors with a code for the operation. Reading and
 * updating a chat share one loading step that also checks access, whereas persisting messages and
 * feedback takes the caller as given. The cut relies on creation time together with SQLite's rowid
 * to put messages of the same millisecond in order.
 */
#include "agent/chat_store.h"

#include "agent/errors.h"
#include "base/json.h"
#include "framework/store/store.h"
#include "log/log.h"

namespace tallowfen::agent {

namespace store = framework::store;

namespace {

// Turns both an empty source and a source without a store into an error, so callers can use the
// pointer after one check.
base::Result<store::Store*> Open(const framework::store::StoreSource& source) {
  store::Store* s = source ? source() : nullptr;
  if (s == nullptr) return base::Fail("record store is not open");
  return s;
}

base::Time TimeOf(const store::Record& r, std::string_view field) {
  return r.GetDateTime(field).value_or(base::Time{});
}

// Metadata that is null or does not fit the type reads as none, so one odd record does not make
// the message unreadable.
std::optional<llm::MessageMetadata> MetadataOf(const store::Record& r) {
  const nlohmann::json& raw = r.Get("metadata");
  if (raw.is_null()) return std::nullopt;
  try {
    return raw.get<llm::MessageMetadata>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ChatMessage MessageFromRecord(const store::Record& r) {
  ChatMessage m;
  m.id = r.Id();
  m.chat_id = r.GetString("chat_id");
  m.user = r.GetString("user");
  m.system = r.GetBool("system");
  m.role = r.GetString("role");
  m.content = r.GetString("content");
  m.metadata = MetadataOf(r);
  m.status = r.GetString("status");
  // An empty model column means that no model was recorded, so the member stays absent instead of
  // holding an empty string.
  if (std::string model = r.GetString("model"); !model.empty()) m.model = model;
  m.created = TimeOf(r, "created");
  m.updated = TimeOf(r, "updated");
  return m;
}

}  // namespace

// The rowid orders records created in the same millisecond. The result is 0 both when no row has
// the id and when the query fails. The table name goes into the SQL text itself, since a table
// cannot be a bound parameter; the id is bound.
int64_t RowIdOf(store::Store& s, std::string_view table, std::string_view id) {
  auto v = s.QueryInt("SELECT rowid FROM `" + std::string(table) + "` WHERE id = {:id}",
                      {{"id", std::string(id)}});
  return v ? *v : 0;
}

// The account must match first. Within it a system caller sees only system chats, while a user
// sees the system chats and their own. User u1 is thus refused a chat of u2 in the same account,
// unless it is a system chat.
bool CallerMaySeeChat(const store::Record& chat, const CallerInfo& caller) {
  if (chat.GetString("account") != caller.account_id) return false;
  bool system_chat = chat.GetBool("system");
  if (caller.system) return system_chat;
  // Without the test for an empty user id, a caller with no user would match a chat that has no
  // user either.
  return system_chat || (!caller.user_id.empty() && chat.GetString("user") == caller.user_id);
}

Chat ChatFromRecord(const store::Record& r) {
  Chat c;
  c.id = r.Id();
  c.account = r.GetString("account");
  c.user = r.GetString("user");
  c.system = r.GetBool("system");
  c.title = r.GetString("title");
  c.status = r.GetString("status");
  c.scope_type = r.GetString("scope_type");
  c.scope_id = r.GetString("scope_id");
  c.context = r.Get("context");
  c.created = TimeOf(r, "created");
  c.updated = TimeOf(r, "updated");
  return c;
}

// ---- Chat manager

base::Result<Chat> StoreChatManager::CreateChat(const base::Context&,
                                                const CreateChatRequest& request,
                                                const CallerInfo* caller) {
  if (caller == nullptr || !caller->Valid())
    return base::Fail(ErrInvalidAccountID("valid caller info is required"));
  auto s = Open(store_);
  if (!s)
    return base::Fail(
        NewError(kCodeChatCreationFailed, "failed to find agent_chats collection", s.error()));
  auto collection = (*s)->FindCollection("agent_chats");
  if (!collection)
    return base::Fail(NewError(kCodeChatCreationFailed, "failed to find agent_chats collection",
                               collection.error()));
  store::Record r(*collection);
  r.Set("account", caller->account_id);
  r.Set("system", caller->system);
  // A caller without a user, such as a system caller, leaves the field unset.
  if (!caller->user_id.empty()) r.Set("user", caller->user_id);
  r.Set("title", request.title);
  r.Set("status", std::string(kChatActive));
  // A missing context is stored as an empty object, so a new chat's context is not null.
  r.Set("context", request.context.is_null() ? nlohmann::json::object() : request.context);
  if (request.scope) {
    r.Set("scope_type", request.scope->type);
    r.Set("scope_id", request.scope->id);
  }
  if (auto st = (*s)->Save(r); !st)
    return base::Fail(NewError(kCodeChatCreationFailed, "failed to save chat record", st.error()));
  // Built from the saved record, so the result carries what the record holds after the save.
  return ChatFromRecord(r);
}

// The common entry for reading and updating a chat: it checks the caller, fetches the record and
// then tests access. A store that is not open and a failed read are both reported as "chat not
// found", with the cause attached.
base::Result<store::Record> StoreChatManager::Load(std::string_view chat_id,
                                                   const CallerInfo* caller) {
  if (caller == nullptr || !caller->Valid())
    return base::Fail(ErrInvalidAccountID("valid caller info is required"));
  auto s = Open(store_);
  if (!s) return base::Fail(ErrChatNotFound(chat_id, s.error()));
  auto r = (*s)->FindRecordById("agent_chats", chat_id);
  if (!r) return base::Fail(ErrChatNotFound(chat_id, r.error()));
  // The record has to be read first, because the decision depends on its account, user and system
  // fields.
  if (!CallerMaySeeChat(*r, *caller))
    return base::Fail(ErrChatAccessDenied(chat_id, caller->account_id));
  return r;
}

base::Result<Chat> StoreChatManager::GetChat(const base::Context&, std::string_view chat_id,
                                             const CallerInfo* caller) {
  auto r = Load(chat_id, caller);
  if (!r) return base::Fail(r.error());
  return ChatFromRecord(*r);
}

base::Status StoreChatManager::UpdateChat(const base::Context&, std::string_view chat_id,
                                          const ChatUpdate& update, const CallerInfo* caller) {
  auto r = Load(chat_id, caller);
  if (!r) return base::Fail(r.error());
  // Only members that are given are written. An update with just a title keeps the old status and
  // context.
  if (update.title) r->Set("title", *update.title);
  if (update.status) r->Set("status", *update.status);
  // A null context means no change, so this method cannot clear one to null; an object replaces
  // the stored context as a whole and is not merged into it.
  if (!update.context.is_null()) r->Set("context", update.context);
  auto s = Open(store_);
  if (!s) return base::Fail(s.error());
  if (auto st = (*s)->Save(*r); !st)
    return base::Fail(NewError(kCodeChatUpdateFailed, "failed to save chat record", st.error()));
  return base::Ok();
}

// ---- Message persister

base::Result<ChatMessage> StoreMessagePersister::PersistMessage(
    const base::Context&, std::string_view chat_id, std::string_view role, std::string_view content,
    const std::optional<llm::MessageMetadata>& metadata, const std::optional<llm::Usage>& usage,
    std::string_view model, const CallerInfo* caller) {
  auto s = Open(store_);
  if (!s)
    return base::Fail(
        NewError(kCodeMessageSendFailed, "failed to find agent_messages collection", s.error()));
  auto collection = (*s)->FindCollection("agent_messages");
  if (!collection)
    return base::Fail(NewError(kCodeMessageSendFailed, "failed to find agent_messages collection",
                               collection.error()));
  // Without a caller the message is still stored, with an empty account and no user.
  CallerInfo who = caller ? *caller : CallerInfo{};
  store::Record r(*collection);
  r.Set("chat_id", std::string(chat_id));
  r.Set("account", who.account_id);
  r.Set("system", who.system);
  if (!who.user_id.empty()) r.Set("user", who.user_id);
  r.Set("role", std::string(role));
  r.Set("content", std::string(content));
  r.Set("status", std::string(kStatusCompleted));
  if (metadata) {
    nlohmann::ordered_json m = *metadata;
    r.Set("metadata", ToPlain(m));
  } else {
    // No metadata is written as an explicit JSON null, which MetadataOf reads back as absent.
    r.SetJsonNull("metadata");
  }
  if (!model.empty()) r.Set("model", std::string(model));
  // Stays unset unless a positive duration was reported, so the returned message can tell "not
  // measured" from 0 ms.
  std::optional<int64_t> duration_ms;
  if (usage) {
    r.Set("usage_input_tokens", usage->input_tokens);
    r.Set("usage_output_tokens", usage->output_tokens);
    if (usage->duration > 0) {
      // Whole division by a million: 2,500,000 becomes 2, and 400,000 becomes 0, which is still
      // stored because the test above looks at the undivided value.
      duration_ms = usage->duration / 1'000'000;
      r.Set("usage_duration", *duration_ms);
    }
  }
  if (auto st = (*s)->Save(r); !st)
    return base::Fail(NewError(kCodeMessageSendFailed, "failed to save message", st.error()));
  // The texts come from the arguments, while the id, user, system flag and times are read back
  // from the record after the save.
  ChatMessage out;
  out.id = r.Id();
  out.chat_id = std::string(chat_id);
  out.role = std::string(role);
  out.content = std::string(content);
  out.metadata = metadata;
  out.user = r.GetString("user");
  out.system = r.GetBool("system");
  out.status = std::string(kStatusCompleted);
  out.created = TimeOf(r, "created");
  out.updated = TimeOf(r, "updated");
  if (!model.empty()) out.model = std::string(model);
  if (usage) {
    out.usage_input_tokens = usage->input_tokens;
    out.usage_output_tokens = usage->output_tokens;
    out.usage_duration_ms = duration_ms;
  }
  return out;
}

// ---- Feedback persister

base::Status StoreFeedbackPersister::PersistFeedback(const base::Context&, const Feedback& feedback,
                                                     std::string_view pre_title,
                                                     std::string_view post_title,
                                                     const CallerInfo* caller) {
  // Metadata that is not an object is replaced by an empty one, because the titles below are added
  // as members.
  nlohmann::json metadata =
      feedback.metadata.is_object() ? feedback.metadata : nlohmann::json::object();
  // An empty title adds no member. UpdateFeedbackWithPostExecutionTitle later looks for the first
  // title under this same name.
  if (!pre_title.empty()) metadata["pre_notification_title"] = std::string(pre_title);
  if (!post_title.empty()) metadata["post_notification_title"] = std::string(post_title);
  auto s = Open(store_);
  if (!s)
    return base::Fail(NewError(kCodeFeedbackPublishFailed,
                               "failed to find agent_feedbacks collection", s.error()));
  auto collection = (*s)->FindCollection("agent_feedbacks");
  if (!collection)
    return base::Fail(NewError(kCodeFeedbackPublishFailed,
                               "failed to find agent_feedbacks collection", collection.error()));
  store::Record r(*collection);
  CallerInfo who = caller ? *caller : CallerInfo{};
  r.Set("account", who.account_id);
  if (!who.user_id.empty()) r.Set("user", who.user_id);
  r.Set("chat_id", feedback.chat_id);
  // The message and the task are optional; fields left unset here stay out of the record. The edit
  // below treats a feedback without a message id as part of the cut turn when the times are equal.
  if (!feedback.message_id.empty()) r.Set("message_id", feedback.message_id);
  if (!feedback.task_id.empty()) r.Set("task_id", feedback.task_id);
  r.Set("feedback_type", feedback.feedback_type);
  r.Set("content", feedback.content);
  r.Set("metadata", metadata);
  if (auto st = (*s)->Save(r); !st)
    return base::Fail(NewError(kCodeFeedbackPublishFailed, "failed to save feedback", st.error()));
  return base::Ok();
}

// Adds the title shown after a tool call to the feedback stored for that call. The record is found
// by chat, by the tool-call type and by the call id inside its metadata, and narrowed to one
// message when `message_id` is given.
base::Status StoreFeedbackPersister::UpdateFeedbackWithPostExecutionTitle(
    const base::Context&, std::string_view chat_id, std::string_view tool_call_id,
    std::string_view post_title, std::string_view message_id) {
  // An empty call id could not single out a record, and an empty title would leave nothing to add.
  if (tool_call_id.empty() || post_title.empty())
    return base::Fail(NewError(kCodeValidationFailed, "tool_call_id and post_title are required"));
  auto s = Open(store_);
  if (!s)
    return base::Fail(
        NewError(kCodeFeedbackPublishFailed, "failed to query feedback records", s.error()));
  auto query = (*s)->RecordQuery("agent_feedbacks");
  query.AndWhere("chat_id = {:chat_id}", {{"chat_id", std::string(chat_id)}})
      .AndWhere("feedback_type = {:feedback_type}",
                {{"feedback_type", std::string(kFeedbackToolCall)}})
      .AndWhere("json_extract(metadata, '$.id') = {:tool_call_id}",
                {{"tool_call_id", std::string(tool_call_id)}});
  if (!message_id.empty())
    query.AndWhere("message_id = {:message_id}", {{"message_id", std::string(message_id)}});
  // The newest record: repeated call ids (models reuse them across turns) never touch an older
  // one.
  query.OrderBy("t.created DESC, t.rowid DESC").Limit(1);
  auto rows = query.All();
  if (!rows) {
    log::Warn()
        .Err(rows.error())
        .Str("tool_call_id", tool_call_id)
        .Msg("Failed to query feedback records");
    return base::Fail(
        NewError(kCodeFeedbackPublishFailed, "failed to query feedback records", rows.error()));
  }
  // No match is an error: this method only completes an existing feedback and never creates one.
  if (rows->empty()) {
    log::Warn().Str("tool_call_id", tool_call_id).Msg("Feedback record not found");
    return base::Fail(
        NewError(kCodeFeedbackPublishFailed,
                 "feedback record not found for tool_call_id: " + std::string(tool_call_id)));
  }
  store::Record& r = rows->front();
  // Works on a copy of the stored metadata, so the other members are kept when it is written back.
  nlohmann::json metadata = r.Get("metadata");
  // Only a value that is neither an object nor null is worth a warning. Null becomes an empty
  // object quietly below, so that a member can be set on it.
  if (!metadata.is_object() && !metadata.is_null()) {
    log::Warn()
        .Str("tool_call_id", tool_call_id)
        .Msg("Failed to unmarshal metadata, creating new metadata map");
    metadata = nlohmann::json::object();
  }
  if (metadata.is_null()) metadata = nlohmann::json::object();
  // This branch only chooses the log line; the title is added whether or not the first one is
  // there.
  if (auto pre = base::StringField(metadata, "pre_notification_title")) {
    log::Debug()
        .Str("pre_title", *pre)
        .Str("post_title", post_title)
        .Msg("Verified: pre-execution title present, adding post-execution title to metadata");
  } else {
    log::Warn()
        .Str("tool_call_id", tool_call_id)
        .Msg("Pre-execution title missing from metadata when updating with post-execution title");
  }
  // Replaces a title set by an earlier call, so repeating the update leaves one value, the latest.
  metadata["post_notification_title"] = std::string(post_title);
  r.Set("metadata", metadata);
  if (auto st = (*s)->Save(r); !st) {
    log::Warn()
        .Err(st.error())
        .Str("tool_call_id", tool_call_id)
        .Msg("Failed to update feedback with post-execution title");
    return base::Fail(NewError(kCodeFeedbackPublishFailed,
                               "failed to update feedback with post-execution title", st.error()));
  }
  log::Debug()
      .Str("tool_call_id", tool_call_id)
      .Msg("Successfully updated feedback with post-execution title");
  return base::Ok();
}

// ---- Message editor

base::Result<ChatMessage> StoreMessageEditor::EditAndTruncateHistory(
    const base::Context&, std::string_view chat_id,
    const std::optional<std::string>& edited_message_id, std::string_view content,
    const CallerInfo* caller) {
  // A missing id and an empty id are both refused, but with different messages.
  if (!edited_message_id)
    return base::Fail(NewError(kCodeValidationFailed, "edited_message_id is required"));
  if (edited_message_id->empty())
    return base::Fail(NewError(kCodeValidationFailed, "edited_message_id cannot be empty"));
  const std::string& id = *edited_message_id;
  auto s = Open(store_);
  if (!s) return base::Fail(NewError(kCodeMessageSendFailed, "failed to load message", s.error()));
  // The chat id is part of the condition, so the id of a message in another chat is reported as
  // not found.
  auto found = (*s)->RecordQuery("agent_messages")
                   .AndWhere("id = {:id}", {{"id", id}})
                   .AndWhere("chat_id = {:chat_id}", {{"chat_id", std::string(chat_id)}})
                   .Limit(1)
                   .All();
  if (!found)
    return base::Fail(NewError(kCodeMessageSendFailed, "failed to load message", found.error()));
  if (found->empty()) return base::Fail(ErrMessageNotFound(id, chat_id));
  store::Record r = std::move(found->front());
  // Only the user's own turns can be rewritten; replies and other roles are refused before
  // anything is changed.
  if (r.GetString("role") != llm::kRoleUser)
    return base::Fail(NewError(kCodeValidationFailed, "can only edit user messages"));
  CallerInfo who = caller ? *caller : CallerInfo{};
  // The account must match in any case. A system caller may then edit any user message of the
  // account, another caller only one with their own user id.
  bool owner = r.GetString("account") == who.account_id &&
               (who.system || r.GetString("user") == who.user_id);
  // The null test is needed besides `owner`: a missing caller is compared as empty ids, which
  // would match a record whose account and user are empty.
  if (caller == nullptr || !owner) return base::Fail(ErrChatAccessDenied(chat_id, who.account_id));

  // Time and rowid are taken before the save, so the cut starts from the message's original place
  // in the history.
  const std::string created_text = r.GetString("created");
  const base::Time created = TimeOf(r, "created");
  const int64_t rowid = RowIdOf(**s, "agent_messages", id);
  // The new content is saved first, and a failure here returns before anything is deleted. The
  // edited message itself then falls within the cut below, and its new text lives on in the
  // returned value.
  r.Set("content", std::string(content));
  if (auto st = (*s)->Save(r); !st)
    return base::Fail(NewError(kCodeMessageSendFailed, "failed to update message", st.error()));

  // The edited message and everything stored after it: later by time, or in the same
  // millisecond and inserted after it. Messages stored before it in the same millisecond stay.
  std::vector<std::string> deleted_ids;
  // Suppose the edited message has rowid 7 and time T. Rowids 7 and 8 at time T are cut and rowid
  // 5 at time T stays, while a message later than T is cut whatever its rowid.
  auto later =
      (*s)->RecordQuery("agent_messages")
          .AndWhere("chat_id = {:chat_id}", {{"chat_id", std::string(chat_id)}})
          .AndWhere("(t.created > {:created} OR (t.created = {:created} AND t.rowid >= {:rowid}))",
                    {{"created", created_text}, {"rowid", rowid}})
          .OrderBy("t.created, t.rowid")
          .All();
  // From here on problems are logged and do not fail the edit; the feedback is still handled when
  // this query fails.
  if (!later) {
    log::Warn()
        .Err(base::Wrap("failed to find subsequent messages", later.error()))
        .Msg("Failed to delete some subsequent messages");
  } else {
    int deleted = 0;
    for (store::Record& m : *later) {
      // A message that cannot be deleted is skipped and the rest are still tried. Its id stays out
      // of `deleted_ids`, so it counts as a message that remains.
      if (auto st = (*s)->Delete(m); !st) {
        log::Warn()
            .Err(st.error())
            .Str("message_id", m.Id())
            .Msg("Failed to delete message during edit truncation");
        continue;
      }
      deleted_ids.push_back(m.Id());
      ++deleted;
    }
    if (deleted > 0)
      log::Info()
          .Int("deleted_count", deleted)
          .Str("chat_id", chat_id)
          .Msg("Deleted subsequent messages after edit");
  }
  // Tool-call feedback of the cut history. A feedback of the same millisecond belongs to the cut
  // turn unless it names a message that stays.
  auto feedbacks =
      (*s)->RecordQuery("agent_feedbacks")
          .AndWhere("chat_id = {:chat_id}", {{"chat_id", std::string(chat_id)}})
          .AndWhere("feedback_type = {:type}", {{"type", std::string(kFeedbackToolCall)}})
          .AndWhere("t.created >= {:created}", {{"created", created_text}})
          .OrderBy("t.created, t.rowid")
          .All();
  // The query takes feedback from the edited message's time onwards; the loop below sorts out the
  // records of exactly that time.
  if (!feedbacks) {
    log::Warn()
        .Err(base::Wrap("failed to find subsequent feedbacks", feedbacks.error()))
        .Msg("Failed to delete some subsequent feedbacks");
  } else {
    int deleted = 0;
    for (store::Record& f : *feedbacks) {
      // Feedback with a later time is deleted without this check. At the equal time the message id
      // decides, since the time alone cannot tell the cut turn from the one before it.
      if (f.GetString("created") == created_text) {
        std::string mid = f.GetString("message_id");
        // Naming a message that was not deleted keeps the feedback; an empty message id or a
        // deleted message lets it go.
        if (!mid.empty() &&
            std::find(deleted_ids.begin(), deleted_ids.end(), mid) == deleted_ids.end())
          continue;
      }
      if (auto st = (*s)->Delete(f); !st) {
        log::Warn()
            .Err(st.error())
            .Str("feedback_id", f.Id())
            .Msg("Failed to delete feedback during edit truncation");
        continue;
      }
      ++deleted;
    }
    if (deleted > 0)
      log::Info()
          .Int("deleted_count", deleted)
          .Str("chat_id", chat_id)
          .Msg("Deleted subsequent feedbacks after edit");
  }
  // The record in memory still holds the edited message after its row is deleted, so the result
  // can be built from it.
  ChatMessage out = MessageFromRecord(r);
  out.chat_id = std::string(chat_id);
  out.content = std::string(content);
  // The time read before the save is returned, so the caller sees the message at its original
  // time.
  out.created = created;
  out.metadata.reset();
  out.metadata = MetadataOf(r);
  return out;
}

}  // namespace tallowfen::agent
