// Caller identity and the account-scoped authorization checks.
//
// AuthorizationService serves the route handlers: it works on the request event, finds the
// signed-in user, resolves the user's account and checks that a named record belongs to it.
// ResourceAuthorizerImpl serves service code and the tool guard: it checks a CallerInfo that is
// already known (system callers get no exemption). Both are stateless over the application's
// record store. Every refusal because of a foreign account is logged once as the warning
// "Access denied" with the operation, the caller and the resource.
//
// Every refusal is an errors::AppError with one of the codes below. The caller itself, its place
// in a context and the ResourceAuthorizer interface are in auth/caller.h, which the packages that
// act for a caller include without the rest of this header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/caller.h"
#include "base/context.h"
#include "base/error.h"
#include "log/log.h"

namespace tallowfen::framework {
class App;
namespace http {
class Event;
}
namespace store {
class Record;
}
}  // namespace tallowfen::framework

namespace tallowfen::auth {

// Error codes.
inline constexpr std::string_view kCodeAuthenticationRequired = "authentication_required";
inline constexpr std::string_view kCodeUserNotFound = "user_not_found";
inline constexpr std::string_view kCodeUserAccountNotFound = "user_account_not_found";
inline constexpr std::string_view kCodeWorkspaceNotFound = "workspace_not_found";
inline constexpr std::string_view kCodeWorkspaceAccountNotFound = "workspace_account_not_found";
inline constexpr std::string_view kCodeDocumentNotFound = "document_not_found";
inline constexpr std::string_view kCodeDocumentNoWorkspace = "document_no_workspace";
inline constexpr std::string_view kCodeWorkspaceAccessDenied = "workspace_access_denied";
inline constexpr std::string_view kCodeWorkspaceValidationFailed = "workspace_validation_failed";
inline constexpr std::string_view kCodeResourceNotFound = "resource_not_found";
inline constexpr std::string_view kCodeResourceAccessDenied = "resource_access_denied";
inline constexpr std::string_view kCodeChatNotFound = "chat_not_found";
inline constexpr std::string_view kCodePendingToolNotFound = "pending_tool_not_found";
inline constexpr std::string_view kCodeChatAccessDenied = "chat_access_denied";
inline constexpr std::string_view kCodePendingToolAccessDenied = "pending_tool_access_denied";
inline constexpr std::string_view kCodeForbidden = "forbidden";
inline constexpr std::string_view kCodeInvalidCaller = "invalid_caller";

// The scope a new chat is opened with: "document" or "workflow" (other types are not checked).
struct AgentChatScopeInput {
  std::string type;
  std::string id;
};

// A reference attached to a new chat's first message: "document_id" or "workspace_id".
struct AgentReferenceInput {
  std::string type;
  std::string value;
};

// One refusal, as written to the log.
struct AccessDenial {
  std::string operation;
  std::string caller_user_id;
  std::string caller_account_id;
  std::string resource_type;
  std::string resource_id;
  std::string owner_account_id;
  std::string request_path;
  std::string detail;
};

// The warning "Access denied": "event" = "access_denied", "operation" ("unknown" when empty),
// then the non-empty ones of the other fields in declaration order.
void LogAccessDenied(const base::Context& ctx, const AccessDenial& denial);

// "account_id" and "user_id" of the CallerInfo under "caller_info" (each when non-empty);
// register it with log::RegisterCtxExtractor at start-up.
std::vector<log::Attr> LogCtxExtractor(const base::Context& ctx);

// True when `err` is the refusal of an access check below: the record it names does not exist
// (a missing row, not a failed lookup) or belongs to another account. Routes answer these with
// their own 404 (or 403), the same for both, instead of the framework's default reply.
bool IsAccessRefusal(const base::Error& err);

class AuthorizationService {
 public:
  using Event = framework::http::Event;

  explicit AuthorizationService(framework::App& app) : app_(app) {}

  base::Status AuthorizedToAccessAgentChat(const base::Context& ctx, Event& event,
                                           std::string_view chat_id) const;
  base::Status AuthorizedToAccessDocument(const base::Context& ctx, Event& event,
                                          std::string_view document_id) const;
  base::Status AuthorizedToCancelDocProcessing(const base::Context& ctx, Event& event,
                                               std::string_view workspace_id) const;
  base::Status AuthorizedToGetDocProcessingStatus(const base::Context& ctx, Event& event,
                                                  std::string_view workspace_id) const;
  base::Status AuthorizedToGetWorkspaceSummary(const base::Context& ctx, Event& event,
                                               std::string_view workspace_id) const;
  base::Status AuthorizedToModifyPendingToolCall(const base::Context& ctx, Event& event,
                                                 std::string_view pending_id) const;
  base::Status AuthorizedToReprocessDocuments(const base::Context& ctx, Event& event,
                                              std::string_view workspace_id) const;
  // The requested ids that belong to the caller's account (all of the account's workspaces
  // when none are requested).
  base::Result<std::vector<std::string>> AuthorizedToSearchWorkspace(
      const base::Context& ctx, Event& event, const std::vector<std::string>& workspace_ids) const;
  base::Status AuthorizedToSendAgentMessage(const base::Context& ctx, Event& event,
                                            std::string_view chat_id,
                                            const std::optional<AgentChatScopeInput>& scope,
                                            const std::vector<AgentReferenceInput>& references,
                                            std::string_view agent_id) const;
  base::Status AuthorizedToStartDocProcessing(const base::Context& ctx, Event& event,
                                              std::string_view workspace_id) const;
  base::Result<std::string> ExtractAccountID(Event& event) const;
  base::Result<CallerInfo> ExtractCallerInfo(Event& event) const;

 private:
  base::Result<std::string> UserAccount(const base::Context& ctx, Event& event) const;
  base::Status CheckWorkspaceAccess(const base::Context& ctx, Event& event,
                                    std::string_view workspace_id) const;
  base::Status CheckAgentChatAccount(const base::Context& ctx, Event& event,
                                     std::string_view chat_id) const;
  base::Status CheckRecordAccount(const base::Context& ctx, Event& event,
                                  std::string_view collection, std::string_view id) const;
  void Deny(const base::Context& ctx, Event& event, std::string_view caller_account,
            AccessDenial denial) const;

  framework::App& app_;
};

class ResourceAuthorizerImpl : public auth::ResourceAuthorizer {
 public:
  explicit ResourceAuthorizerImpl(framework::App& app) : app_(app) {}

  base::Status AssertAgentAccessible(const base::Context& ctx, const CallerInfo* caller,
                                     std::string_view id) const override;
  base::Status AssertBelongsToAccount(const base::Context& ctx, const CallerInfo* caller,
                                      std::string_view collection,
                                      std::string_view id) const override;
  base::Status AssertDocumentAccessible(const base::Context& ctx, const CallerInfo* caller,
                                        std::string_view id) const override;
  base::Status AssertLLMProviderAccessible(const base::Context& ctx, const CallerInfo* caller,
                                           std::string_view id) const override;
  base::Status AssertMCPServerAccessible(const base::Context& ctx, const CallerInfo* caller,
                                         std::string_view id) const override;
  base::Status AssertWorkflowAccessible(const base::Context& ctx, const CallerInfo* caller,
                                        std::string_view id) const override;
  base::Status AssertWorkspaceAccessible(const base::Context& ctx, const CallerInfo* caller,
                                         std::string_view id) const override;

 private:
  framework::App& app_;
};

}  // namespace tallowfen::auth
