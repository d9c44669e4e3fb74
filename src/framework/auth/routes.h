// The auth routes of auth collections, their request hooks and the auth mails.
//
//   POST /api/collections/{collection}/auth-with-password   {"identity", "password"}
//   POST /api/collections/{collection}/auth-refresh         (a token of that collection)
//   POST /api/collections/{collection}/request-verification {"email"}            -> 204
//   POST /api/collections/{collection}/confirm-verification {"token"}            -> 204
//   POST /api/collections/{collection}/request-password-reset {"email"}          -> 204
//   POST /api/collections/{collection}/confirm-password-reset
//        {"token", "password", "passwordConfirm"}                               -> 204
//   POST /api/collections/{collection}/request-email-change {"newEmail"}         -> 204
//        (signed in as a record of that collection; the token goes to the new address)
//   POST /api/collections/{collection}/confirm-email-change {"token", "password"} -> 204
//   POST /api/collections/{collection}/auth-with-oauth2     (hook chain only; no providers)
//
// The sign-in routes answer {"token", "record"}; the record holds its visible fields.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/auth/token.h"
#include "framework/http/router.h"
#include "framework/mail/mail.h"
#include "framework/store/hook.h"
#include "framework/store/store.h"

namespace tallowfen::framework::auth {

// What the mails need of the settings; read at every send, so changed settings apply at once.
struct MailSettings {
  std::string app_name;  // {APP_NAME}
  std::string app_url;   // {APP_URL}, without a final "/"
  mail::Address sender;
};

// Asks whether one more attempt under `key` may go ahead now: nullopt when it may, else how
// long the caller should wait (answered 429 with Retry-After).
using RateLimitFunc = std::function<std::optional<std::chrono::seconds>(const std::string& key)>;

struct AuthDeps {
  store::Store* store = nullptr;           // required
  const TokenService* tokens = nullptr;    // required
  mail::Mailer* mailer = nullptr;          // nullptr: mail off (nothing is sent, requests answer)
  std::function<MailSettings()> settings;  // nullptr: empty values
  // When set, every auth route is limited per client address and route.
  RateLimitFunc rate_limit;
  // When set, guesses are limited per identity: failed password sign-ins count against the
  // collection and identity (a sign-in that would exceed the limit is refused before the
  // password is checked, also when it is right), and so does every request for a verification
  // or password-reset mail against the address it names. Keys are "<action>:<collection>:<lower
  // case identity>".
  RateLimitFunc identity_blocked;  // would one more attempt exceed the limit? (counts nothing)
  std::function<void(const std::string& key)> identity_count;  // counts one attempt
  // The client address of a request (trusted proxy headers applied); default: the peer's.
  std::function<std::string(const http::Event&)> client_address;
  // Auth collections (names) whose unverified records may not sign in with a password; by
  // default every collection lets them.
  std::vector<std::string> only_verified_collections;
};

// The confirm-verification request, once its token was accepted.
struct ConfirmVerificationEvent {
  http::Event* http = nullptr;
  store::Store* store = nullptr;    // the event's handle for lookups and saves
  store::Record* record = nullptr;  // the record being confirmed (handlers may change it)
  bool verified_before = false;
};

// The auth-with-oauth2 request.
struct OAuth2RequestEvent {
  http::Event* http = nullptr;
  store::Store* store = nullptr;
  std::shared_ptr<const store::Collection> collection;
  std::string provider;
  nlohmann::json body;  // the request body as sent (an object)
};

class AuthApi {
 public:
  explicit AuthApi(AuthDeps deps);
  AuthApi(const AuthApi&) = delete;
  AuthApi& operator=(const AuthApi&) = delete;

  // Adds the routes above to `router` (the root group: the paths are absolute). The AuthApi
  // must outlive the router. The router must run LoadAuth first.
  void RegisterRoutes(http::RouterGroup& router);

  // Handlers run in priority order, tagged by collection name or id. The chain's end marks the
  // record verified, saves it when it was not verified before, and answers 204; a handler that
  // returns an error refuses the confirmation (a plain error: the generic 400 reply).
  store::Hook<ConfirmVerificationEvent>& OnConfirmVerificationRequest() { return confirm_hook_; }
  // The chain's end refuses with 400 (there are no OAuth2 providers).
  store::Hook<OAuth2RequestEvent>& OnAuthWithOAuth2Request() { return oauth2_hook_; }

  // Sends the collection's verification / password-reset mail with a fresh token to the
  // record's e-mail. Every failure is returned; with mail off nothing is sent.
  base::Status SendVerificationMail(const base::Context& ctx, const store::Record& record);
  base::Status SendPasswordResetMail(const base::Context& ctx, const store::Record& record);
  // Sends the collection's e-mail change mail with a fresh token to `new_email`.
  base::Status SendEmailChangeMail(const base::Context& ctx, const store::Record& record,
                                   std::string_view new_email);

 private:
  base::Status AuthWithPassword(http::Event& e);
  base::Status AuthRefresh(http::Event& e);
  base::Status RequestVerification(http::Event& e);
  base::Status ConfirmVerification(http::Event& e);
  base::Status RequestPasswordReset(http::Event& e);
  base::Status ConfirmPasswordReset(http::Event& e);
  base::Status RequestEmailChange(http::Event& e);
  base::Status ConfirmEmailChange(http::Event& e);
  base::Status AuthWithOAuth2(http::Event& e);

  base::Result<std::shared_ptr<const store::Collection>> AuthCollection(http::Event& e);
  base::Status CheckRate(http::Event& e, std::string_view action);
  // Refuses (429) an attempt for `identity` when its limit is reached; `count` counts this one.
  base::Status CheckIdentity(http::Event& e, std::string_view action,
                             const store::Collection& collection, std::string_view identity,
                             bool count);
  std::string IdentityKey(std::string_view action, const store::Collection& collection,
                          std::string_view identity) const;
  // What every auth route starts with: the rate limit, the auth collection of the path and the
  // JSON body with its required keys.
  struct AuthRequest {
    std::shared_ptr<const store::Collection> collection;
    const nlohmann::json* body;  // owned by the request's event
  };
  base::Result<AuthRequest> BeginRequest(http::Event& e, std::string_view action,
                                         std::initializer_list<const char*> required);
  base::Status AuthReply(http::Event& e, const store::Record& record);
  // Mails a fresh token of `type` to `to` (the record's e-mail when empty).
  base::Status SendMail(const base::Context& ctx, const store::Record& record, TokenType type,
                        std::string_view to = {});

  AuthDeps deps_;
  store::Hook<ConfirmVerificationEvent> confirm_hook_;
  store::Hook<OAuth2RequestEvent> oauth2_hook_;
};

// The error reply for a store error: a validation failure becomes 400 `message` with the field
// errors as data ({"field": {"code", "message"}}); other errors pass through unchanged.
base::Error ToRequestError(const base::Error& err, std::string_view message);

}  // namespace tallowfen::framework::auth
