// The agent chat's HTTP routes under the API prefix: sends (synchronous and streamed), stop,
// history, the tool catalog and the approval decisions. The handlers share only read-only
// collaborators; any number run at once.
#pragma once

#include <memory>
#include <string_view>

#include "agent/history.h"
#include "agent/pending.h"
#include "agent/service.h"
#include "auth/auth.h"
#include "framework/store/source.h"

namespace tallowfen::framework::http {
class RouterGroup;
class Event;
}  // namespace tallowfen::framework::http

namespace tallowfen::agent {

class AgentRoutes {
 public:
  AgentRoutes(framework::store::StoreSource store, std::shared_ptr<AgentService> service,
              std::shared_ptr<const auth::AuthorizationService> authz);

  base::Status HandleSend(framework::http::Event& e, bool streamed) const;
  base::Status HandleStop(framework::http::Event& e) const;
  base::Status HandleHistory(framework::http::Event& e) const;
  base::Status HandleToolCatalog(framework::http::Event& e) const;
  base::Status HandleDecision(framework::http::Event& e, bool approve) const;

 private:
  // Another user's chat of the account is answered as another account's is: 404 "Chat not
  // found" on every chat route, before the route's own work.
  base::Status CheckChatOwner(std::string_view chat_id, const CallerInfo& caller) const;

  framework::store::StoreSource store_;
  std::shared_ptr<AgentService> service_;
  std::shared_ptr<const auth::AuthorizationService> authz_;
  std::shared_ptr<ChatHistoryLoader> history_;
  std::shared_ptr<PendingToolStore> pending_;
};

// Registers the seven routes behind the framework's require-auth middleware.
void Setup(framework::http::RouterGroup& router, framework::store::StoreSource store,
           std::string_view api_prefix, std::shared_ptr<AgentService> service,
           std::shared_ptr<const auth::AuthorizationService> authz);

}  // namespace tallowfen::agent
