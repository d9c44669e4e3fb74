// Who is asking: authenticating requests by their token, the identity kept on the request
// event, and the middleware that loads and requires it.
//
// Typical set-up: router.Use(LoadAuth(store, tokens)) once, then RequireAuth() /
// RequireSuperuser() on the routes or groups that need a signed-in caller.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "framework/auth/token.h"
#include "framework/http/router.h"
#include "framework/store/store.h"

namespace tallowfen::framework::auth {

inline constexpr std::string_view kSuperusersCollection = "_superusers";

// The record for an "Authorization" header value ("<token>" or "Bearer <token>"): a valid,
// unexpired auth token of a stored record of an auth collection (users, _superusers or any
// other). Every refusal wraps ErrInvalidToken().
base::Result<store::Record> Authenticate(store::Store& store, const TokenService& tokens,
                                         std::string_view header_value);

// The identity of one request.
struct Identity {
  std::shared_ptr<const store::Record> record;
  // The record with every field (hidden ones too) and "collectionId"/"collectionName", as the
  // rule language reads @request.auth.
  nlohmann::json rule_json;
  bool superuser = false;
};

// The identity kept on the event; nullptr when nobody is signed in.
const Identity* GetIdentity(const http::Event& e);
// The signed-in record, or nullptr.
const store::Record* AuthRecord(const http::Event& e);
// True when the caller is a record of _superusers.
bool IsSuperuser(const http::Event& e);
// Sets (or with nullopt clears) the identity of the request.
void SetAuthRecord(http::Event& e, std::optional<store::Record> record);
// The auth part of the rule data for this request: the identity's rule_json, or nullptr.
const nlohmann::json* AuthRuleJson(const http::Event& e);
// superuser and request.auth filled from the identity (body and query are left for the
// caller, who owns their JSON).
store::Access AccessFor(const http::Event& e);

// Reads the Authorization header and, when it holds a valid auth token, sets the identity.
// A missing or refused token leaves the request anonymous (routes that need a caller refuse
// it with RequireAuth); a token whose record could not be read for a failed storage fails the
// request with that error. The store and token service must outlive the router.
http::MiddlewareFunc LoadAuth(store::Store& store, const TokenService& tokens);

// 401 "The request requires valid record authorization token." without an identity; 403
// "The authorized record is not allowed to perform this action." when `collections` (names or
// ids) is not empty and the caller's collection is not among them.
http::MiddlewareFunc RequireAuth(std::vector<std::string> collections = {});

// 401 "The request requires valid superuser authorization token." unless a superuser asks.
http::MiddlewareFunc RequireSuperuser();

// 401 without an identity; 403 unless the caller is a record of the collection named by the
// path value `collection_param` ("collection" by default).
http::MiddlewareFunc RequireSameCollectionAuth(std::string collection_param = "collection");

}  // namespace tallowfen::framework::auth
