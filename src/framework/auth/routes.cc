/*
 * Serves the sign-in, token refresh, verification, password reset, e-mail change and OAuth2 routes
 * of auth collections, and sends the mails that carry their tokens. Apart from the refresh, each
 * handler starts with BeginRequest, which applies the address limit, finds the collection and
 * checks the body before the handler touches a record. The flows by mail come in two halves: a
 * request route makes a token and mails it, and the confirm route finds the record by that token
 * and saves the change. Confirm routes also compare the token's collection with the one in the
 * path. The rate limits, mailer and mail settings come in through AuthDeps and may be left out.
 */
#include "framework/auth/routes.h"

#include <cctype>

#include "framework/auth/auth.h"
#include "framework/http/api_error.h"
#include "framework/http/event.h"
#include "framework/security/password.h"

namespace tallowfen::framework::auth {

namespace {

using nlohmann::json;

// One entry of the error data, placed under the field's name, as in {"token": {"code":
// "validation_invalid_token", "message": "Invalid or expired token."}}.
json FieldError(std::string_view code, std::string_view message) {
  return {{"code", code}, {"message", message}};
}

// A missing key and a value of another type both read as "". So {"password": 123} counts as blank
// in RequireValues, and handlers need no type checks of their own.
std::string StringValue(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The body as an object, or the 400 a handler returns.
base::Result<const json*> BodyObject(http::Event& e) {
  auto body = e.BodyData();
  if (!body) return base::Fail(body.error());
  if (!(*body)->is_object())
    return base::Fail(http::NewBadRequestError("The request body must be a JSON object."));
  // Hands on the event's pointer, not a copy, so the body must not be used after the event.
  return *body;
}

// A 400 listing the blank ones of `keys`, or success when none is blank.
base::Status RequireValues(const json& body, std::initializer_list<const char*> keys) {
  // Collects every blank key before answering, so a client sees all of them in one reply. Values
  // are not trimmed: " " counts as given.
  json data = json::object();
  for (const char* k : keys) {
    if (StringValue(body, k).empty())
      data[k] = FieldError("validation_required", "Cannot be blank.");
  }
  if (data.empty()) return base::Ok();
  return base::Fail(
      http::NewBadRequestError("An error occurred while validating the submitted data.", data));
}

// "1.2.3.4" of "1.2.3.4:5678", "[::1]" of "[::1]:5678".
std::string ClientHost(const std::string& remote_addr) {
  // Cuts at the last colon because an IPv6 host has colons of its own. A closing bracket at the
  // end means there is no port, and the value is returned whole.
  auto pos = remote_addr.rfind(':');
  if (pos == std::string::npos || remote_addr.back() == ']') return remote_addr;
  return remote_addr.substr(0, pos);
}

// bcrypt of a password nobody knows, so a sign-in with an unknown identity costs as much time
// as one with a wrong password.
const std::string& DummyHash() {
  // Hashed once, on first use, and kept for the life of the process; initialising a static local
  // is thread-safe. The first call takes longer as it also pays for the hashing.
  static const std::string hash = [] {
    auto h = security::HashPassword("tallowfen-no-such-user-password");
    return h ? *h : std::string();
  }();
  return hash;
}

// Compares ids rather than names. The confirm handlers use it to refuse a token that is valid but
// belongs to a record of another collection than the one in the path.
bool SameCollection(const store::Record& r, const store::Collection& c) {
  return r.collection().id == c.id;
}

}  // namespace

// Makes a 400 of a failed validation, with one entry for each failing field and the original error
// as its cause. Any other error, such as a failed storage, is returned unchanged so that it is not
// blamed on the client's input. A validation error without field details gives an empty data
// object.
base::Error ToRequestError(const base::Error& err, std::string_view message) {
  if (!base::Is(err, store::ErrValidation())) return err;
  json data = json::object();
  if (const auto* v = base::As<store::ValidationErrors>(err)) {
    for (const auto& [name, fe] : v->fields) data[name] = FieldError(fe.code, fe.message);
  }
  return http::NewBadRequestError(message, data, err);
}

AuthApi::AuthApi(AuthDeps deps) : deps_(std::move(deps)) {}

// The handlers capture `this`, so the AuthApi must outlive the router. The refresh and the e-mail
// change request need a signed-in caller and rely on LoadAuth having run earlier; the confirm
// routes do not, as the token in the body stands for the caller.
void AuthApi::RegisterRoutes(http::RouterGroup& router) {
  auto& g = router.Group("/api/collections/{collection}");
  g.POST("/auth-with-password", [this](http::Event& e) { return AuthWithPassword(e); });
  g.POST("/auth-refresh", [this](http::Event& e) {
     return AuthRefresh(e);
   }).Use(RequireSameCollectionAuth("collection"));
  g.POST("/request-verification", [this](http::Event& e) { return RequestVerification(e); });
  g.POST("/confirm-verification", [this](http::Event& e) { return ConfirmVerification(e); });
  g.POST("/request-password-reset", [this](http::Event& e) { return RequestPasswordReset(e); });
  g.POST("/confirm-password-reset", [this](http::Event& e) { return ConfirmPasswordReset(e); });
  g.POST("/auth-with-oauth2", [this](http::Event& e) { return AuthWithOAuth2(e); });
  g.POST("/request-email-change", [this](http::Event& e) {
     return RequestEmailChange(e);
   }).Use(RequireSameCollectionAuth("collection"));
  g.POST("/confirm-email-change", [this](http::Event& e) { return ConfirmEmailChange(e); });
}

// A lookup error is passed on as it is. A collection that exists but holds no auth records answers
// 404, so no handler works on a record without auth fields.
base::Result<std::shared_ptr<const store::Collection>> AuthApi::AuthCollection(http::Event& e) {
  auto c = deps_.store->FindCollection(e.request().PathValue("collection"));
  if (!c) return base::Fail(c.error());
  if (!(*c)->IsAuth())
    return base::Fail(http::NewNotFoundError("Missing or invalid auth collection."));
  return *c;
}

base::Status AuthApi::CheckRate(http::Event& e, std::string_view action) {
  if (!deps_.rate_limit) return base::Ok();
  // Collection names ignore case, so the key does too.
  std::string collection = e.request().PathValue("collection");
  for (char& ch : collection) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The fallback drops the port: a client's connections come from changing ports, and each would
  // otherwise get a count of its own.
  std::string address =
      deps_.client_address ? deps_.client_address(e) : ClientHost(e.request().remote_addr());
  std::string key = std::string(action) + ":" + collection + ":" + address;
  auto wait = deps_.rate_limit(key);
  if (!wait) return base::Ok();
  // At least 1, so a wait that rounds down to 0 seconds does not tell the client to retry at once.
  int64_t secs = std::max<int64_t>(1, wait->count());
  e.response().headers().Set("Retry-After", std::to_string(secs));
  return base::Fail(http::NewTooManyRequestsError());
}

// Built from the stored collection name, not the path, so a request by id and one by name share a
// count. The identity is lowercased: "Ann" and "ANN" in users both give
// "auth-with-password:users:ann".
std::string AuthApi::IdentityKey(std::string_view action, const store::Collection& collection,
                                 std::string_view identity) const {
  std::string key = std::string(action) + ":" + collection.name + ":";
  for (char ch : identity)
    key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  return key;
}

// Limits by the identity asked for, whatever address the requests come from. With `count` true the
// attempt is counted here, as the mail requests do; sign-in passes false and counts only its
// failures later. An empty identity is let through, since it names nobody.
base::Status AuthApi::CheckIdentity(http::Event& e, std::string_view action,
                                    const store::Collection& collection, std::string_view identity,
                                    bool count) {
  if (!deps_.identity_blocked || identity.empty()) return base::Ok();
  std::string key = IdentityKey(action, collection, identity);
  // A refused request returns before the counting below, so it does not add to the count.
  if (auto wait = deps_.identity_blocked(key)) {
    e.response().headers().Set("Retry-After", std::to_string(std::max<int64_t>(1, wait->count())));
    return base::Fail(http::NewTooManyRequestsError());
  }
  if (count && deps_.identity_count) deps_.identity_count(key);
  return base::Ok();
}

// The steps common to the handlers, in order of cost: the address limit first, so that a refused
// client causes no collection lookup and no body parsing, and requests for unknown collections or
// with bad bodies count as well. The result shares ownership of the collection but only points at
// the event's body.
base::Result<AuthApi::AuthRequest> AuthApi::BeginRequest(
    http::Event& e, std::string_view action, std::initializer_list<const char*> required) {
  if (auto st = CheckRate(e, action); !st) return base::Fail(st.error());
  auto collection = AuthCollection(e);
  if (!collection) return base::Fail(collection.error());
  auto body = BodyObject(e);
  if (!body) return base::Fail(body.error());
  if (auto st = RequireValues(**body, required); !st) return base::Fail(st.error());
  return AuthRequest{std::move(*collection), *body};
}

// Shared by sign-in and refresh. Hidden fields are left out of the record because this JSON goes
// to the client, unlike the rule JSON of an Identity. The ordered type keeps "token" ahead of
// "record" in the reply.
base::Status AuthApi::AuthReply(http::Event& e, const store::Record& record) {
  auto token = deps_.tokens->NewAuthToken(record);
  if (!token)
    return base::Fail(
        http::NewInternalServerError("Failed to create the auth token.", nullptr, token.error()));
  nlohmann::ordered_json reply;
  reply["token"] = *token;
  reply["record"] = record.ToOrderedJson(/*include_hidden=*/false);
  return e.JSON(200, reply);
}

// Signs in by e-mail address and password. The order matters: the identity limit comes before the
// lookup, the password before the verified check, and the token is made only when all have passed.
base::Status AuthApi::AuthWithPassword(http::Event& e) {
  auto req = BeginRequest(e, "auth-with-password", {"identity", "password"});
  if (!req) return base::Fail(req.error());
  const auto& collection = req->collection;
  const json& body = *req->body;
  std::string identity = StringValue(body, "identity");
  std::string password = StringValue(body, "password");

  // One error for both an unknown identity and a wrong password, so the reply does not tell which
  // of them it was.
  const base::Error failed = http::NewBadRequestError("Failed to authenticate.");
  // Too many wrong passwords for this identity lately: refused before the password is looked
  // at, so that guessing on cannot find the right one.
  if (auto st = CheckIdentity(e, "auth-with-password", *collection, identity, false); !st)
    return st;
  // Uses the same action and key as the check above; with a different key the failures would be
  // counted where nobody looks. A successful sign-in adds nothing.
  auto count_failure = [&] {
    if (deps_.identity_count)
      deps_.identity_count(IdentityKey("auth-with-password", *collection, identity));
  };
  auto record = deps_.store->FindAuthRecordByEmail(collection->name, identity);
  if (!record) {
    // A lookup that failed for another reason is not a wrong guess: it keeps the error as its
    // cause and does not count against the identity.
    if (!base::Is(record.error(), base::ErrNotFound()))
      return base::Fail(
          http::NewBadRequestError("Failed to authenticate.", nullptr, record.error()));
    // Only spends the time a real check takes, so an unknown identity answers as slowly as a
    // wrong password; its result means nothing.
    (void)security::CheckPassword(DummyHash(), password);
    count_failure();
    return base::Fail(failed);
  }
  if (!record->ValidatePassword(password)) {
    count_failure();
    return base::Fail(failed);
  }
  // Checked after the password, so only someone who knows it learns that the address is
  // unverified. The list is matched by collection name in any letter case, not by id, and this
  // refusal is not counted as a failed sign-in.
  for (const auto& name : deps_.only_verified_collections) {
    if (http::EqualsIgnoreCase(name, collection->name) && !record->Verified())
      return base::Fail(http::NewForbiddenError("Please verify your email first."));
  }
  return AuthReply(e, *record);
}

// Issues a new token for the record LoadAuth put on the event, without reading the body or saving
// anything. It does not go through BeginRequest, so CheckRate does not apply. The null check
// repeats what the route's middleware ensures, in case the handler is ever registered without it.
base::Status AuthApi::AuthRefresh(http::Event& e) {
  const store::Record* r = AuthRecord(e);
  if (!r) return base::Fail(http::NewUnauthorizedError(http::kUnauthorizedMessage));
  return AuthReply(e, *r);
}

base::Status AuthApi::RequestVerification(http::Event& e) {
  auto req = BeginRequest(e, "request-verification", {"email"});
  if (!req) return base::Fail(req.error());
  const auto& collection = req->collection;
  const json& body = *req->body;
  // Counts each request for the address, found or not, and does so before the lookup; this bounds
  // how many mails one address can be sent.
  if (auto st =
          CheckIdentity(e, "request-verification", *collection, StringValue(body, "email"), true);
      !st)
    return st;
  auto record = deps_.store->FindAuthRecordByEmail(collection->name, StringValue(body, "email"));
  // Unknown and verified addresses answer the same as known ones: nothing tells them apart.
  if (!record) {
    if (base::Is(record.error(), base::ErrNotFound())) return e.NoContent(204);
    return base::Fail(record.error());
  }
  if (record->Verified()) return e.NoContent(204);
  // SendMail reports success when no mailer is set, so the 204 below does not prove that a mail
  // went out.
  if (auto st = SendVerificationMail(e.context(), *record); !st)
    return base::Fail(http::NewInternalServerError("Failed to send the verification email.",
                                                   nullptr, st.error()));
  return e.NoContent(204);
}

base::Status AuthApi::ConfirmVerification(http::Event& e) {
  auto req = BeginRequest(e, "confirm-verification", {"token"});
  if (!req) return base::Fail(req.error());
  const auto& collection = req->collection;
  const json& body = *req->body;
  auto record = deps_.tokens->FindRecordByToken(*deps_.store, StringValue(body, "token"),
                                                TokenType::kVerification);
  // The token may be good and still belong to a record of another collection, which gets the same
  // reply. The lookup error is attached as the cause only when there is one.
  if (!record || !SameCollection(*record, *collection)) {
    return base::Fail(http::NewBadRequestError(
        "Invalid or expired verification token.",
        {{"token", FieldError("validation_invalid_token", "Invalid or expired token.")}},
        record ? std::nullopt : std::optional<base::Error>(record.error())));
  }
  ConfirmVerificationEvent ev;
  ev.http = &e;
  ev.store = deps_.store;
  // Points at the local record, so hook handlers must not keep the event's pointers after they
  // return.
  ev.record = &*record;
  // Taken before the hooks run. If a handler sets "verified" on the record and then calls next,
  // the final step still sees the old value and saves.
  ev.verified_before = record->Verified();
  const auto& c = *collection;
  // Tagged with both name and id, so handlers bound to either run. The save is the final step: a
  // handler can change the record before calling next and act on the stored result after it. A
  // record that was already verified is not saved again and still answers 204.
  return confirm_hook_.Trigger(
      ev, {c.name, c.id}, [](ConfirmVerificationEvent& event) -> base::Status {
        if (!event.verified_before) {
          event.record->Set("verified", true);
          if (auto st = event.store->Save(*event.record); !st)
            return base::Fail(ToRequestError(st.error(), "Failed to confirm the verification."));
        }
        return event.http->NoContent(204);
      });
}

// Follows the same path as RequestVerification, but sends the mail whether or not the address is
// verified. An unknown address gets the 204 of a known one.
base::Status AuthApi::RequestPasswordReset(http::Event& e) {
  auto req = BeginRequest(e, "request-password-reset", {"email"});
  if (!req) return base::Fail(req.error());
  const auto& collection = req->collection;
  const json& body = *req->body;
  if (auto st =
          CheckIdentity(e, "request-password-reset", *collection, StringValue(body, "email"), true);
      !st)
    return st;
  auto record = deps_.store->FindAuthRecordByEmail(collection->name, StringValue(body, "email"));
  if (!record) {
    if (base::Is(record.error(), base::ErrNotFound())) return e.NoContent(204);
    return base::Fail(record.error());
  }
  if (auto st = SendPasswordResetMail(e.context(), *record); !st)
    return base::Fail(http::NewInternalServerError("Failed to send the password reset email.",
                                                   nullptr, st.error()));
  return e.NoContent(204);
}

base::Status AuthApi::ConfirmPasswordReset(http::Event& e) {
  auto req = BeginRequest(e, "confirm-password-reset", {"token", "password", "passwordConfirm"});
  if (!req) return base::Fail(req.error());
  const auto& collection = req->collection;
  const json& body = *req->body;
  std::string password = StringValue(body, "password");
  // Compared before the token is looked up, so a mistyped repetition costs no lookup and changes
  // nothing; the client can send the same token again.
  if (password != StringValue(body, "passwordConfirm")) {
    return base::Fail(http::NewBadRequestError(
        "An error occurred while validating the submitted data.",
        {{"passwordConfirm", FieldError("validation_values_mismatch", "Values don't match.")}}));
  }
  auto record = deps_.tokens->FindRecordByToken(*deps_.store, StringValue(body, "token"),
                                                TokenType::kPasswordReset);
  if (!record || !SameCollection(*record, *collection)) {
    return base::Fail(http::NewBadRequestError(
        "Invalid or expired password reset token.",
        {{"token", FieldError("validation_invalid_token", "Invalid or expired token.")}},
        record ? std::nullopt : std::optional<base::Error>(record.error())));
  }
  // Saving the new password renews the token key: the reset token and every auth token of
  // the record end with it.
  record->SetPassword(password);
  // Rules of the password field show up here as validation errors and reach the client by field.
  // The 204 carries no token, so the user signs in with the new password afterwards.
  if (auto st = deps_.store->Save(*record); !st)
    return base::Fail(ToRequestError(st.error(), "Failed to set the new password."));
  return e.NoContent(204);
}

// First half of an e-mail change: checks the new address and mails a token to it. The record is
// not changed and the address is not reserved; the change itself happens in ConfirmEmailChange.
base::Status AuthApi::RequestEmailChange(http::Event& e) {
  auto req = BeginRequest(e, "request-email-change", {"newEmail"});
  if (!req) return base::Fail(req.error());
  const store::Record* me = AuthRecord(e);
  if (!me || !SameCollection(*me, *req->collection))
    return base::Fail(http::NewUnauthorizedError(http::kUnauthorizedMessage));
  // Reads the record again instead of using the one on the event, which is shared and const and
  // may have been loaded before a recent change.
  auto record = deps_.store->FindRecordById(req->collection->id, me->Id());
  if (!record) return base::Fail(record.error());
  const std::string new_email = StringValue(*req->body, "newEmail");
  auto invalid = [](std::string_view code, std::string_view message) {
    return base::Fail(
        http::NewBadRequestError("An error occurred while validating the submitted data.",
                                 {{"newEmail", FieldError(code, message)}}));
  };
  // The address as the collection's e-mail field takes it (format, domains); other fields of
  // the record do not matter here.
  store::Record probe = *record;
  probe.Set("email", new_email);
  if (auto st = deps_.store->Validate(probe); !st) {
    const auto* errs = base::As<store::ValidationErrors>(st.error());
    if (!base::Is(st.error(), store::ErrValidation())) return base::Fail(st.error());
    // Only an error on "email" stops the request. A record that fails on some other field, say one
    // made required after it was stored, can still ask for the change.
    if (errs) {
      if (auto it = errs->fields.find("email"); it != errs->fields.end())
        return invalid(it->second.code, it->second.message);
    }
  }
  // Here a found record is the refusal and "not found" is the good case. The caller's own current
  // address is found as well, and so is reported as in use.
  auto taken = deps_.store->FindAuthRecordByEmail(req->collection->name, new_email);
  if (taken) return invalid("validation_email_in_use", "The email address is already in use.");
  if (!base::Is(taken.error(), base::ErrNotFound())) return base::Fail(taken.error());
  if (auto st = SendEmailChangeMail(e.context(), *record, new_email); !st)
    return base::Fail(http::NewInternalServerError("Failed to send the email change email.",
                                                   nullptr, st.error()));
  return e.NoContent(204);
}

// Second half of the change. It asks for the current password besides the token, so holding the
// mailed link alone is not enough to move the account to another address.
base::Status AuthApi::ConfirmEmailChange(http::Event& e) {
  auto req = BeginRequest(e, "confirm-email-change", {"token", "password"});
  if (!req) return base::Fail(req.error());
  const json& body = *req->body;
  // The new address comes out of the token, not out of the body, so the client cannot confirm a
  // different address from the one the mail was sent to.
  auto change = deps_.tokens->FindEmailChange(*deps_.store, StringValue(body, "token"));
  if (!change || !SameCollection(change->record, *req->collection)) {
    return base::Fail(http::NewBadRequestError(
        "Invalid or expired token.",
        {{"token", FieldError("validation_invalid_token", "Invalid or expired token.")}},
        change ? std::nullopt : std::optional<base::Error>(change.error())));
  }
  // Refers into `change`, which has to stay alive until the record is saved.
  store::Record& record = change->record;
  if (!record.ValidatePassword(StringValue(body, "password"))) {
    return base::Fail(http::NewBadRequestError(
        "An error occurred while validating the submitted data.",
        {{"password", FieldError("validation_invalid_password", "Invalid password.")}}));
  }
  // The token reached the new address, which proves it; a new token key ends every token
  // issued for the record until now, this one included.
  record.Set("email", change->new_email);
  record.Set("verified", true);
  record.RefreshTokenKey();
  if (auto st = deps_.store->Save(record); !st)
    return base::Fail(ToRequestError(st.error(), "Failed to confirm the email change."));
  return e.NoContent(204);
}

// Hands the sign-in to the OAuth2 hook. No key is required in the body, so `provider` may be empty
// and handlers have to check it.
base::Status AuthApi::AuthWithOAuth2(http::Event& e) {
  auto req = BeginRequest(e, "auth-with-oauth2", {});
  if (!req) return base::Fail(req.error());
  const auto& collection = req->collection;
  const json& body = *req->body;
  OAuth2RequestEvent ev;
  ev.http = &e;
  ev.store = deps_.store;
  ev.collection = collection;
  ev.provider = StringValue(body, "provider");
  ev.body = body;
  const auto& c = *collection;
  // Both ends of the final step are a 400, so a sign-in can only succeed through a handler bound
  // to the hook; one that returns the result of next returns that refusal. The enabled check sits
  // in this last step too, so handlers run for collections with OAuth2 switched off and must look
  // at the option themselves.
  return oauth2_hook_.Trigger(ev, {c.name, c.id}, [](OAuth2RequestEvent& event) -> base::Status {
    if (!event.collection->auth.oauth2_enabled)
      return base::Fail(http::NewBadRequestError(
          "The collection is not configured to allow OAuth2 authentication."));
    return base::Fail(http::NewBadRequestError("The OAuth2 provider is not available."));
  });
}

// Can be called outside the routes as well. It neither applies the limits nor looks at whether the
// record is verified already; RequestVerification does both before calling it.
base::Status AuthApi::SendVerificationMail(const base::Context& ctx, const store::Record& record) {
  return SendMail(ctx, record, TokenType::kVerification);
}

base::Status AuthApi::SendPasswordResetMail(const base::Context& ctx, const store::Record& record) {
  return SendMail(ctx, record, TokenType::kPasswordReset);
}

base::Status AuthApi::SendEmailChangeMail(const base::Context& ctx, const store::Record& record,
                                          std::string_view new_email) {
  // For SendMail an empty `to` means the record's own address, so without this check the mail
  // meant to prove a new address would go to the old one.
  if (new_email.empty()) return base::Fail("auth: no new e-mail address");
  return SendMail(ctx, record, TokenType::kEmailChange, new_email);
}

// Picks the template by token type, makes the token, fills in the texts and sends. Types other
// than verification and e-mail change fall to the password reset template, so a new mail type
// needs its own branch here.
base::Status AuthApi::SendMail(const base::Context& ctx, const store::Record& record,
                               TokenType type, std::string_view to) {
  // Without a mailer this is a success, decided before the record and the template are looked at,
  // so neither of their errors appears then.
  if (!deps_.mailer) return base::Ok();
  // Holds for an e-mail change too, although that mail goes to `to`: a record without a current
  // address cannot start one.
  if (record.Email().empty()) return base::Fail("auth: the record has no e-mail address");
  const store::AuthOptions& o = record.collection().auth;
  const store::MailTemplate& tpl = type == TokenType::kVerification ? o.verification_template
                                   : type == TokenType::kEmailChange
                                       ? o.confirm_email_change_template
                                       : o.reset_password_template;
  // Checked before a token is made. Only the body is required; an empty subject is sent as it is.
  if (tpl.body.empty())
    return base::Failf("auth: the collection {} has no {} mail template", record.CollectionName(),
                       TokenTypeName(type));
  // The e-mail change token also carries `to`, which ConfirmEmailChange reads back as `new_email`.
  auto token = type == TokenType::kEmailChange ? deps_.tokens->NewEmailChangeToken(record, to)
                                               : deps_.tokens->NewToken(record, type);
  if (!token) return base::Fail(token.error());
  // Asked for with each mail, so changed settings apply from the next one on.
  MailSettings settings = deps_.settings ? deps_.settings() : MailSettings{};
  // Filled by position: the application's URL, the token, then its name. Subject and body use the
  // same values.
  mail::TemplateValues values{settings.app_url, *token, settings.app_name};
  mail::Message m;
  m.from = settings.sender;
  m.to.push_back({"", to.empty() ? record.Email() : std::string(to)});
  m.subject = mail::FillTemplate(tpl.subject, values);
  m.html = mail::FillTemplate(tpl.body, values);
  return deps_.mailer->Send(ctx, m);
}

}  // namespace tallowfen::framework::auth
