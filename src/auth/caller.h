// Who acts, and the narrow authorizer that matches a caller against the account of a record.
// Every system package that acts for a caller reads it from here.
//
// The caller travels in request contexts under log::CallerInfoKey<auth::CallerInfo>() (the key
// "caller_info"), stored by value.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tallowfen::auth {

struct CallerInfo {
  std::string account_id;
  std::string user_id;
  bool system = false;  // system code acting for an account without a signed-in user

  // A system caller needs an account; any other caller an account and a user. No trimming.
  bool Valid() const {
    if (system) return !account_id.empty();
    return !account_id.empty() && !user_id.empty();
  }
};

// The caller stored in `ctx` under "caller_info", or nullptr.
const CallerInfo* CallerFromContext(const base::Context& ctx);
base::Context WithCaller(const base::Context& ctx, CallerInfo caller);

// Asserts that a record belongs to the caller's account. Every operation returns the
// authorization errors as they are ("invalid_caller", "resource_not_found",
// "resource_access_denied").
class ResourceAuthorizer {
 public:
  virtual ~ResourceAuthorizer() = default;
  virtual base::Status AssertAgentAccessible(const base::Context& ctx, const CallerInfo* caller,
                                             std::string_view id) const = 0;
  virtual base::Status AssertBelongsToAccount(const base::Context& ctx, const CallerInfo* caller,
                                              std::string_view collection,
                                              std::string_view id) const = 0;
  virtual base::Status AssertDocumentAccessible(const base::Context& ctx, const CallerInfo* caller,
                                                std::string_view id) const = 0;
  virtual base::Status AssertLLMProviderAccessible(const base::Context& ctx,
                                                   const CallerInfo* caller,
                                                   std::string_view id) const = 0;
  virtual base::Status AssertMCPServerAccessible(const base::Context& ctx, const CallerInfo* caller,
                                                 std::string_view id) const = 0;
  virtual base::Status AssertWorkflowAccessible(const base::Context& ctx, const CallerInfo* caller,
                                                std::string_view id) const = 0;
  virtual base::Status AssertWorkspaceAccessible(const base::Context& ctx, const CallerInfo* caller,
                                                 std::string_view id) const = 0;
};

}  // namespace tallowfen::auth
