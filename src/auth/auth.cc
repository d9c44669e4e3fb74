/*
 * Decides whether a caller may touch a stored record by comparing the caller's account with the
 * record's "account" field. The event-based checks get the account from UserAccount, then load the
 * target row and compare; a document is judged through its workspace, and a pending tool call by
 * its own account and then its chat's. The CallerInfo-based checks end in AssertBelongsToAccount,
 * which takes the account as given. Each outcome has its own error code, and IsAccessRefusal later
 * sorts errors by code and cause, so a new code or a changed cause has to be matched there.
 */
#include "auth/auth.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "errors/app_error.h"
#include "framework/app.h"
#include "framework/auth/auth.h"
#include "framework/http/event.h"
#include "framework/store/record.h"
#include "framework/store/store.h"

namespace tallowfen::auth {

namespace store = framework::store;
using errors::NewAppError;

namespace {

// The workspace, chat and pending tool call names also appear as resource_type in the denial log,
// so changing one alters the log as well as the lookup.
constexpr std::string_view kUsers = "users";
constexpr std::string_view kWorkspaces = "vq_workspaces";
constexpr std::string_view kDocuments = "vq_documents";
constexpr std::string_view kChats = "agent_chats";
constexpr std::string_view kPendingToolCalls = "agent_pending_tool_calls";

// The cause stays attached to the coded error because IsAccessRefusal looks through it for
// ErrNotFound to tell a missing row from a lookup that failed.
base::Error AppErr(std::string_view code, std::string message,
                   std::optional<base::Error> cause = std::nullopt) {
  return NewAppError(std::string(code), std::move(message), std::move(cause)).ToError();
}

base::Error AuthenticationRequired() {
  return AppErr(kCodeAuthenticationRequired, "Authentication required");
}

// A store that is not open gives a plain failure here, not a not-found one, so the coded errors
// built on it do not pass for a missing record.
base::Result<store::Record> Find(framework::App& app, std::string_view collection,
                                 std::string_view id) {
  store::Store* s = app.StorePtr();
  if (!s) return base::Fail("the record store is not open");
  return s->FindRecordById(collection, id);
}

// Returns an owned copy of the trimmed text, so it can be called on a temporary, as is done with
// the chat_id of a pending tool call.
std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

void LogAccessDenied(const base::Context& ctx, const AccessDenial& d) {
  log::Event e = log::Ctx(ctx).Warn();
  e.Str("event", "access_denied").Str("operation", d.operation.empty() ? "unknown" : d.operation);
  // The array points at the strings of `d` instead of copying them, and its order is the order in
  // the log line. A field added to AccessDenial is not logged until it gets a row here.
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"caller_user_id", &d.caller_user_id},
      {"caller_account_id", &d.caller_account_id},
      {"resource_type", &d.resource_type},
      {"resource_id", &d.resource_id},
      {"owner_account_id", &d.owner_account_id},
      {"request_path", &d.request_path},
      {"detail", &d.detail}};
  for (const auto& [key, value] : fields) {
    if (!value->empty()) e.Str(key, *value);
  }
  e.Msg("Access denied");
}

std::vector<log::Attr> LogCtxExtractor(const base::Context& ctx) {
  std::vector<log::Attr> out;
  const CallerInfo* caller = auth::CallerFromContext(ctx);
  // A context without a caller adds no attributes to the log line.
  if (!caller) return out;
  if (!caller->account_id.empty()) out.push_back(log::StringAttr("account_id", caller->account_id));
  if (!caller->user_id.empty()) out.push_back(log::StringAttr("user_id", caller->user_id));
  return out;
}

bool IsAccessRefusal(const base::Error& err) {
  const errors::AppError* app = errors::As(err);
  if (app == nullptr) return false;
  // These codes are shared by two cases: the row is missing, or the lookup itself failed. The code
  // alone cannot settle it, so the loop below also looks at the cause.
  static constexpr std::string_view kMissing[] = {
      kCodeWorkspaceNotFound, kCodeDocumentNotFound,    kCodeResourceNotFound,
      kCodeChatNotFound,      kCodePendingToolNotFound,
  };
  // These codes mean a refusal whatever their cause, because they are given after the record was
  // found or after a search came back with none of the requested workspaces.
  static constexpr std::string_view kRefused[] = {
      kCodeWorkspaceAccountNotFound,
      kCodeDocumentNoWorkspace,
      kCodeWorkspaceAccessDenied,
      kCodeResourceAccessDenied,
      kCodeChatAccessDenied,
      kCodePendingToolAccessDenied,
      kCodeForbidden,
  };
  for (std::string_view code : kRefused)
    if (app->code == code) return true;
  // Without a cause the check itself decided that there is nothing to show, as for the chat id
  // "new". With a cause, only ErrNotFound counts: chat_not_found caused by a store that is not
  // open returns false, so an outage is not presented as a missing chat.
  for (std::string_view code : kMissing)
    if (app->code == code) return !app->cause || base::Is(err, base::ErrNotFound());
  // Codes about the caller or the lookup machinery end up here, such as authentication_required,
  // user_not_found, workspace_validation_failed and invalid_caller; they say nothing about the
  // named record.
  return false;
}

// ---- AuthorizationService ----------------------------------------------------------------------

void AuthorizationService::Deny(const base::Context& ctx, Event& event,
                                std::string_view caller_account, AccessDenial denial) const {
  // The checks fill in the operation, the resource and the owner; the caller and the path are set
  // here from the event, replacing anything the denial held for them.
  if (const store::Record* auth = framework::auth::AuthRecord(event)) {
    denial.caller_user_id = auth->Id();
  }
  denial.caller_account_id = std::string(caller_account);
  denial.request_path = event.request().path();
  LogAccessDenied(ctx, denial);
}

// Takes just the id from the auth record and reads the account from the user row. A success
// carries a non-empty account, and the checks below rely on that: a record with an empty owner can
// then never compare equal to the caller.
base::Result<std::string> AuthorizationService::UserAccount(const base::Context& ctx,
                                                            Event& event) const {
  const store::Record* auth = framework::auth::AuthRecord(event);
  if (!auth) return base::Fail(AuthenticationRequired());
  std::string user_id = auth->Id();
  auto user = Find(app_, kUsers, user_id);
  // Every lookup failure gets the code user_not_found, so the real reason is found in the attached
  // cause and in the log line.
  if (!user) {
    log::Ctx(ctx).Error().Err(user.error()).Str("user_id", user_id).Msg("Failed to find user");
    return base::Fail(AppErr(kCodeUserNotFound, "User not found: " + user_id, user.error()));
  }
  std::string account = user->GetString("account");
  if (account.empty()) {
    log::Ctx(ctx).Error().Str("user_id", user_id).Msg("User has no associated account");
    return base::Fail(
        AppErr(kCodeUserAccountNotFound, "User account not found for user: " + user_id));
  }
  return account;
}

base::Result<std::string> AuthorizationService::ExtractAccountID(Event& event) const {
  return UserAccount(event.context(), event);
}

base::Result<CallerInfo> AuthorizationService::ExtractCallerInfo(Event& event) const {
  const store::Record* auth = framework::auth::AuthRecord(event);
  if (!auth) return base::Fail(AuthenticationRequired());
  auto account = UserAccount(event.context(), event);
  if (!account) return base::Fail(account.error());
  // The values are positional, account before user id. Both are strings, so swapping them would
  // still compile and would make later ownership checks compare accounts with a user id.
  return CallerInfo{*account, auth->Id(), false};
}

// Settles the caller before the workspace, so a request without a usable account fails before any
// workspace is looked up. The document check, the workspace operations and the workspace
// references of a new chat all come through here.
base::Status AuthorizationService::CheckWorkspaceAccess(const base::Context& ctx, Event& event,
                                                        std::string_view workspace_id) const {
  if (!framework::auth::AuthRecord(event)) return base::Fail(AuthenticationRequired());
  auto account = UserAccount(ctx, event);
  if (!account) return base::Fail(account.error());
  auto ws = Find(app_, kWorkspaces, workspace_id);
  if (!ws) {
    log::Ctx(ctx)
        .Error()
        .Err(ws.error())
        .Str("workspace_id", workspace_id)
        .Msg("Failed to find workspace");
    return base::Fail(AppErr(kCodeWorkspaceNotFound,
                             fmt::format("Workspace not found: {}", workspace_id), ws.error()));
  }
  std::string owner = ws->GetString("account");
  // The comparison below would also reject an empty owner, but as a foreign account. The separate
  // branch records it as a data error with its own code, which IsAccessRefusal still counts as a
  // refusal.
  if (owner.empty()) {
    log::Ctx(ctx)
        .Error()
        .Str("workspace_id", workspace_id)
        .Msg("Workspace has no associated account");
    return base::Fail(
        AppErr(kCodeWorkspaceAccountNotFound,
               fmt::format("Workspace account not found for workspace: {}", workspace_id)));
  }
  // Ownership is exact string equality, with no trimming or case folding on either side.
  if (owner == *account) return base::Ok();
  // Designated initialisers must follow the declaration order of AccessDenial. The caller fields
  // are left out because Deny supplies them.
  Deny(ctx, event, *account,
       {.operation = "workspace_access",
        .resource_type = std::string(kWorkspaces),
        .resource_id = std::string(workspace_id),
        .owner_account_id = owner});
  return base::Fail(AppErr(kCodeWorkspaceAccessDenied,
                           fmt::format("Access denied. User account {} does not have permission "
                                       "to access workspace from account {}",
                                       *account, owner)));
}

// This method and the four after it apply the same workspace check under one name per operation. A
// denial is logged as "workspace_access" for all five, so the log does not show which operation
// was tried.
base::Status AuthorizationService::AuthorizedToGetWorkspaceSummary(const base::Context& ctx,
                                                                   Event& event,
                                                                   std::string_view id) const {
  return CheckWorkspaceAccess(ctx, event, id);
}
base::Status AuthorizationService::AuthorizedToStartDocProcessing(const base::Context& ctx,
                                                                  Event& event,
                                                                  std::string_view id) const {
  return CheckWorkspaceAccess(ctx, event, id);
}
base::Status AuthorizationService::AuthorizedToCancelDocProcessing(const base::Context& ctx,
                                                                   Event& event,
                                                                   std::string_view id) const {
  return CheckWorkspaceAccess(ctx, event, id);
}
base::Status AuthorizationService::AuthorizedToGetDocProcessingStatus(const base::Context& ctx,
                                                                      Event& event,
                                                                      std::string_view id) const {
  return CheckWorkspaceAccess(ctx, event, id);
}
base::Status AuthorizationService::AuthorizedToReprocessDocuments(const base::Context& ctx,
                                                                  Event& event,
                                                                  std::string_view id) const {
  return CheckWorkspaceAccess(ctx, event, id);
}

base::Status AuthorizationService::AuthorizedToAccessDocument(const base::Context& ctx,
                                                              Event& event,
                                                              std::string_view document_id) const {
  // The sign-in test has to come before the document lookup, not be left to CheckWorkspaceAccess;
  // otherwise a signed-out request could tell existing ids from missing ones by the error code.
  if (!framework::auth::AuthRecord(event)) return base::Fail(AuthenticationRequired());
  auto doc = Find(app_, kDocuments, document_id);
  if (!doc) {
    log::Ctx(ctx)
        .Error()
        .Err(doc.error())
        .Str("document_id", document_id)
        .Msg("Failed to find document");
    return base::Fail(AppErr(kCodeDocumentNotFound,
                             fmt::format("Document not found: {}", document_id), doc.error()));
  }
  // Access follows the document's workspace, and the document's own "account" field is not read
  // here. Without a workspace there is nothing to compare, so the document is refused.
  std::string workspace_id = doc->GetString("workspace_id");
  if (workspace_id.empty()) {
    return base::Fail(AppErr(kCodeDocumentNoWorkspace,
                             fmt::format("Document has no associated workspace: {}", document_id)));
  }
  // From here on the errors and the log are about the workspace: a document in a foreign workspace
  // gives workspace_access_denied, and the denial names the workspace id.
  return CheckWorkspaceAccess(ctx, event, workspace_id);
}

// Filters instead of demanding that every id matches: if a, b and c are requested and only b
// belongs to the account, the result is just b. Foreign and unknown ids drop out silently as long
// as one is left. The result is in row order, not request order, and an id requested twice comes
// back once.
base::Result<std::vector<std::string>> AuthorizationService::AuthorizedToSearchWorkspace(
    const base::Context& ctx, Event& event, const std::vector<std::string>& workspace_ids) const {
  if (!framework::auth::AuthRecord(event)) return base::Fail(AuthenticationRequired());
  auto account = UserAccount(ctx, event);
  if (!account) return base::Fail(account.error());
  store::Store* s = app_.StorePtr();
  // Wrapping the query in a lambda gives the closed store and a failing query the same result
  // type, so one error branch below handles both.
  auto query = [&]() -> base::Result<std::vector<store::Record>> {
    if (!s) return base::Fail("the record store is not open");
    auto q = s->RecordQuery(kWorkspaces);
    q.AndWhere("t.account = {:account}", {{"account", *account}});
    // With no ids requested the IN clause is left out and the account condition alone selects all
    // of its workspaces.
    if (!workspace_ids.empty()) {
      std::string in;
      framework::db::Params params;
      // Builds one named placeholder per id: two ids give "{:ws0}, {:ws1}" with ws0 and ws1 bound
      // to them. The ids travel as parameters and do not become part of the SQL text.
      for (size_t i = 0; i < workspace_ids.size(); ++i) {
        std::string name = fmt::format("ws{}", i);
        in += (i ? ", {:" : "{:") + name + "}";
        params[name] = workspace_ids[i];
      }
      q.AndWhere("t.id IN (" + in + ")", params);
    }
    q.OrderBy("t.rowid");
    return q.All();
  };
  auto rows = query();
  if (!rows) {
    // The log text tells the two uses apart; the returned code and message are the same for both.
    const char* msg = workspace_ids.empty() ? "Failed to list workspaces for account"
                                            : "Failed to validate workspace access";
    log::Ctx(ctx).Error().Err(rows.error()).Str("account_id", *account).Msg(msg);
    return base::Fail(AppErr(kCodeWorkspaceValidationFailed,
                             "Failed to validate workspace access for account: " + *account,
                             rows.error()));
  }
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const auto& r : *rows) ids.push_back(r.Id());
  // An empty result is an error only if ids were requested. An account without workspaces that
  // asks for all of them gets an empty list as a success.
  if (!workspace_ids.empty() && ids.empty()) {
    // No owner is given, since the query returns none of the foreign rows; all requested ids go
    // into one comma-separated resource_id.
    Deny(ctx, event, *account,
         {.operation = "search_workspace_access",
          .resource_type = std::string(kWorkspaces),
          .resource_id = base::Join(workspace_ids, ","),
          .detail = "no authorized workspaces for requested ids"});
    return base::Fail(AppErr(kCodeForbidden, "No access to any of the requested workspaces"));
  }
  return ids;
}

// Expects a trimmed, non-empty chat id, which both callers provide. The sign-in test is the one
// inside UserAccount.
base::Status AuthorizationService::CheckAgentChatAccount(const base::Context& ctx, Event& event,
                                                         std::string_view chat_id) const {
  auto account = UserAccount(ctx, event);
  if (!account) return base::Fail(account.error());
  auto chat = Find(app_, kChats, chat_id);
  if (!chat) {
    log::Ctx(ctx)
        .Error()
        .Err(chat.error())
        .Str("chat_id", chat_id)
        .Msg("Failed to find agent chat");
    return base::Fail(
        AppErr(kCodeChatNotFound, fmt::format("Chat not found: {}", chat_id), chat.error()));
  }
  std::string owner = chat->GetString("account");
  // An empty owner needs no branch of its own: the account is non-empty, so the chat is denied,
  // and the log line simply lacks owner_account_id.
  if (owner == *account) return base::Ok();
  Deny(ctx, event, *account,
       {.operation = "agent_chat_access",
        .resource_type = std::string(kChats),
        .resource_id = std::string(chat_id),
        .owner_account_id = owner});
  return base::Fail(AppErr(kCodeChatAccessDenied, "Access denied to chat"));
}

base::Status AuthorizationService::AuthorizedToAccessAgentChat(const base::Context& ctx,
                                                               Event& event,
                                                               std::string_view chat_id) const {
  if (!framework::auth::AuthRecord(event)) return base::Fail(AuthenticationRequired());
  std::string id = Trimmed(chat_id);
  // "new" stands for a chat that does not exist yet, so it is refused without a lookup. The error
  // has no cause, which makes IsAccessRefusal treat it as a missing chat.
  if (id.empty() || id == "new")
    return base::Fail(AppErr(kCodeChatNotFound, "Chat not found: " + id));
  return CheckAgentChatAccount(ctx, event, id);
}

base::Status AuthorizationService::CheckRecordAccount(const base::Context& ctx, Event& event,
                                                      std::string_view collection,
                                                      std::string_view id) const {
  if (!framework::auth::AuthRecord(event)) return base::Fail(AuthenticationRequired());
  auto account = UserAccount(ctx, event);
  if (!account) return base::Fail(account.error());
  auto record = Find(app_, collection, id);
  // Built before the lookup because a missing record and one without an owner give the same text.
  std::string not_found = fmt::format("Resource not found: {}/{}", collection, id);
  if (!record) {
    log::Ctx(ctx)
        .Error()
        .Err(record.error())
        .Str("collection", collection)
        .Str("record_id", id)
        .Msg("Failed to find resource for route authorization");
    return base::Fail(AppErr(kCodeResourceNotFound, not_found, record.error()));
  }
  std::string owner = record->GetString("account");
  // A record without an owner is answered like a missing one, so the reply does not reveal that it
  // exists. Leaving out the cause keeps it a refusal for IsAccessRefusal.
  if (owner.empty()) return base::Fail(AppErr(kCodeResourceNotFound, not_found));
  if (owner == *account) return base::Ok();
  Deny(ctx, event, *account,
       {.operation = "resource_route_access",
        .resource_type = std::string(collection),
        .resource_id = std::string(id),
        .owner_account_id = owner});
  return base::Fail(AppErr(
      kCodeResourceAccessDenied,
      fmt::format("Access denied: account {} cannot access {} {}", *account, collection, id)));
}

base::Status AuthorizationService::AuthorizedToSendAgentMessage(
    const base::Context& ctx, Event& event, std::string_view chat_id,
    const std::optional<AgentChatScopeInput>& scope,
    const std::vector<AgentReferenceInput>& references, std::string_view agent_id) const {
  std::string id = Trimmed(chat_id);
  // An existing chat is judged by its own account alone. An empty id or "new", also with spaces
  // around it, goes on to the checks for a chat that is about to be created.
  if (!id.empty() && id != "new") return AuthorizedToAccessAgentChat(ctx, event, id);
  if (std::string agent = Trimmed(agent_id); !agent.empty()) {
    if (auto st = CheckRecordAccount(ctx, event, "agents", agent); !st) return st;
  }
  if (scope) {
    std::string type = Trimmed(scope->type), scope_id = Trimmed(scope->id);
    // A blank scope id names no record, so there is nothing to check, whatever the type.
    if (!scope_id.empty()) {
      if (type == "document") {
        if (auto st = AuthorizedToAccessDocument(ctx, event, scope_id); !st) return st;
      } else if (type == "workflow") {
        if (auto st = CheckRecordAccount(ctx, event, "wf_workflow_definitions", scope_id); !st)
          return st;
      }
    }
  }
  // References are checked in order and the first refusal is returned unchanged. For a document d1
  // followed by a workspace w1, d1's workspace is checked first, and w1 is looked up only if that
  // passes.
  for (const AgentReferenceInput& ref : references) {
    std::string type = Trimmed(ref.type), value = Trimmed(ref.value);
    if (value.empty()) continue;
    if (type == "document_id") {
      if (auto st = AuthorizedToAccessDocument(ctx, event, value); !st) return st;
    } else if (type == "workspace_id") {
      if (auto st = CheckWorkspaceAccess(ctx, event, value); !st) return st;
    }
  }
  return base::Ok();
}

base::Status AuthorizationService::AuthorizedToModifyPendingToolCall(
    const base::Context& ctx, Event& event, std::string_view pending_id) const {
  if (!framework::auth::AuthRecord(event)) return base::Fail(AuthenticationRequired());
  std::string id = Trimmed(pending_id);
  if (id.empty())
    return base::Fail(AppErr(kCodePendingToolNotFound, "Pending tool call not found: " + id));
  auto account = UserAccount(ctx, event);
  if (!account) return base::Fail(account.error());
  auto pending = Find(app_, kPendingToolCalls, id);
  if (!pending) {
    log::Ctx(ctx)
        .Error()
        .Err(pending.error())
        .Str("pending_id", id)
        .Msg("Failed to find pending tool call");
    return base::Fail(
        AppErr(kCodePendingToolNotFound, "Pending tool call not found: " + id, pending.error()));
  }
  std::string owner = pending->GetString("account");
  // An empty owner also lands here, because UserAccount does not return an empty account.
  if (owner != *account) {
    Deny(ctx, event, *account,
         {.operation = "pending_tool_access",
          .resource_type = std::string(kPendingToolCalls),
          .resource_id = id,
          .owner_account_id = owner});
    return base::Fail(AppErr(kCodePendingToolAccessDenied, "Access denied to pending tool call"));
  }
  // A call linked to a chat must pass twice: its own account has matched above, and now the chat's
  // must match as well. A chat that has been deleted therefore blocks the call with
  // chat_not_found. A blank chat_id leaves the first match as the whole decision.
  if (std::string chat = Trimmed(pending->GetString("chat_id")); !chat.empty()) {
    return CheckAgentChatAccount(ctx, event, chat);
  }
  return base::Ok();
}

// ---- ResourceAuthorizerImpl ------------------------------------------------------------------

base::Status ResourceAuthorizerImpl::AssertBelongsToAccount(const base::Context& ctx,
                                                            const CallerInfo* caller,
                                                            std::string_view collection,
                                                            std::string_view record_id) const {
  // One error covers a missing caller, a blank account and a blank record id. Its code is not
  // among those IsAccessRefusal accepts, so it is not taken for a refused record.
  auto invalid = [] {
    return AppErr(kCodeInvalidCaller, "Valid caller context with account is required");
  };
  // The null test must come first, since the second operand dereferences the caller.
  if (!caller || base::TrimSpace(caller->account_id).empty()) return base::Fail(invalid());
  std::string id = Trimmed(record_id);
  if (id.empty()) return base::Fail(invalid());
  std::string not_found = fmt::format("Resource not found: {}/{}", collection, id);
  auto record = Find(app_, collection, id);
  if (!record) {
    log::Ctx(ctx)
        .Error()
        .Err(record.error())
        .Str("collection", collection)
        .Str("record_id", id)
        .Msg("Failed to find resource for authorization");
    return base::Fail(AppErr(kCodeResourceNotFound, not_found, record.error()));
  }
  std::string owner = record->GetString("account");
  // Logged as an error for the operator, yet returned with the same code and text as a missing
  // record, so the caller cannot tell the two apart.
  if (owner.empty()) {
    log::Ctx(ctx)
        .Error()
        .Str("collection", collection)
        .Str("record_id", id)
        .Msg("Resource has no associated account");
    return base::Fail(AppErr(kCodeResourceNotFound, not_found));
  }
  // The trim above only tests for a blank account; the comparison uses account_id exactly as the
  // caller holds it.
  if (owner == caller->account_id) return base::Ok();
  // There is no request event at this level, so Deny cannot be used: the caller fields come from
  // CallerInfo and the log line has no request_path.
  LogAccessDenied(ctx, {.operation = "resource_ownership_assert",
                        .caller_user_id = caller->user_id,
                        .caller_account_id = caller->account_id,
                        .resource_type = std::string(collection),
                        .resource_id = id,
                        .owner_account_id = owner});
  return base::Fail(
      AppErr(kCodeResourceAccessDenied, fmt::format("Access denied: account {} cannot access {} {}",
                                                    caller->account_id, collection, id)));
}

// This and the wrappers below only fix the collection name; each collection used this way needs an
// "account" field, or its records are reported as not found.
base::Status ResourceAuthorizerImpl::AssertAgentAccessible(const base::Context& ctx,
                                                           const CallerInfo* caller,
                                                           std::string_view id) const {
  return AssertBelongsToAccount(ctx, caller, "agents", id);
}
// Compares the document's own "account" field, whereas AuthorizedToAccessDocument goes through the
// workspace, so the two read different data.
base::Status ResourceAuthorizerImpl::AssertDocumentAccessible(const base::Context& ctx,
                                                              const CallerInfo* caller,
                                                              std::string_view id) const {
  return AssertBelongsToAccount(ctx, caller, kDocuments, id);
}
base::Status ResourceAuthorizerImpl::AssertLLMProviderAccessible(const base::Context& ctx,
                                                                 const CallerInfo* caller,
                                                                 std::string_view id) const {
  return AssertBelongsToAccount(ctx, caller, "llm_providers", id);
}
base::Status ResourceAuthorizerImpl::AssertMCPServerAccessible(const base::Context& ctx,
                                                               const CallerInfo* caller,
                                                               std::string_view id) const {
  return AssertBelongsToAccount(ctx, caller, "mcp_servers", id);
}
base::Status ResourceAuthorizerImpl::AssertWorkflowAccessible(const base::Context& ctx,
                                                              const CallerInfo* caller,
                                                              std::string_view id) const {
  return AssertBelongsToAccount(ctx, caller, "wf_workflow_definitions", id);
}
// A missing workspace gives resource_not_found here, not the workspace_not_found of
// CheckWorkspaceAccess, which matters to code that branches on the code.
base::Status ResourceAuthorizerImpl::AssertWorkspaceAccessible(const base::Context& ctx,
                                                               const CallerInfo* caller,
                                                               std::string_view id) const {
  return AssertBelongsToAccount(ctx, caller, kWorkspaces, id);
}

}  // namespace tallowfen::auth
