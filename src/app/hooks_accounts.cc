/*
 * Carries a user from sign-up to membership of an account. The create request reduces an invite
 * token to its hash, and the confirmation of the e-mail address later finds the invite by that
 * hash. The confirmation then works in one transaction: AssignUserAccount picks the account and
 * sets it on the in-memory user, which is saved here for a user verified earlier and is otherwise
 * left to `next()`. The handlers share one AccountHooks object, kept alive by the lambdas bound on
 * the app.
 */
#include "app/hooks_accounts.h"

#include <memory>
#include <optional>

#include "base/strings.h"
#include "errors/app_error.h"
#include "framework/app.h"
#include "framework/auth/routes.h"
#include "framework/http/api_error.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "invites/invites.h"
#include "log/log.h"

namespace tallowfen::app {

namespace store = framework::store;

// The cut is at the first "@". A text that starts with "@" gives an empty result, and an account
// named after it would be called just "'s account".
std::string EmailLocalPart(std::string_view email) {
  size_t at = email.find('@');
  return std::string(at == std::string_view::npos ? email : email.substr(0, at));
}

namespace {

constexpr std::string_view kUsers = "users";
constexpr std::string_view kAccounts = "accounts";
constexpr std::string_view kPendingInvite = "pending_account_invite";

class AccountHooks {
 public:
  AccountHooks(framework::App& app, AccountHookOptions options)
      : app_(app),
        options_(options),
        invites_(app, options.clock ? *options.clock : base::Clock::Real()) {}

  base::Status OnUserCreateRequest(framework::api::RecordRequestEvent& e, const store::Next& next) {
    const nlohmann::json& body = e.Body();
    // The field is touched when the body names it, even with a null or a number; a sign-up without
    // the key leaves the record as it is.
    if (body.is_object() && body.contains(kPendingInvite) && e.record) {
      // Whatever the body sent, the record keeps only the token's hash (or nothing).
      const nlohmann::json& v = body[std::string(kPendingInvite)];
      // A value that is not a string counts as no token, as does one made of blanks, and both
      // store an empty text. The view points into the request body, which outlives its use here.
      std::string_view token =
          v.is_string() ? base::TrimSpace(v.get_ref<const std::string&>()) : std::string_view();
      e.record->Set(kPendingInvite,
                    token.empty() ? std::string() : invites::HashInviteToken(token));
    }
    return next();
  }

  base::Status OnUserAfterCreate(store::RecordEvent& e, const store::Next& next) {
    if (options_.auto_send_verification_email) {
      // The background context keeps the sending apart from the request's own context.
      auto sent = app_.Auth().SendVerificationMail(base::Context::Background(), *e.record);
      if (!sent) {
        log::Error()
            .Err(sent.error())
            .Str("id", e.record->Id())
            .Msg("Failed to send verification email");
        // A mail that could not be sent ends the chain with its error: `next()` is not called.
        return sent;
      }
      log::Info().Str("email", e.record->Email()).Msg("Verification email sent automatically");
    }
    return next();
  }

  base::Status OnUserConfirmVerification(framework::auth::ConfirmVerificationEvent& e,
                                         const store::Next& next) {
    store::Record& user = *e.record;
    const bool verified_before = e.verified_before;
    log::Info()
        .Str("id", user.Id())
        .Bool("verified_before", verified_before)
        .Msg("Processing email verification");
    // An invite is resolved first (an expired one is marked so, whatever follows); then the
    // invite's acceptance, a new account and the user's account relation are saved together or
    // not at all.
    auto resolved = ResolveInvite(user);
    // Returning here means that no transaction is opened and `next()` does not run, so a user
    // whose invite cannot be resolved does not fall back to an account of their own.
    if (!resolved) return LogAssignFailure(user, resolved.error());
    return e.store->RunInTransaction([&](store::Store& tx) -> base::Status {
      auto account = AssignUserAccount(tx, user, *resolved);
      if (!account) return LogAssignFailure(user, account.error());
      // For a user who was verified before, the new relation is written explicitly. Otherwise
      // `user` goes on to `next()` with the account already set on it.
      if (verified_before) {
        if (auto st = tx.Save(user); !st) {
          log::Error()
              .Err(st.error())
              .Str("id", user.Id())
              .Str("account", *account)
              .Msg("Failed to update user record with account relation");
          return st;
        }
        log::Info()
            .Str("id", user.Id())
            .Str("account", *account)
            .Msg("Updated already-verified user with account relation");
      }
      log::Info()
          .Str("id", user.Id())
          .Str("account", *account)
          .Bool("was_verified", verified_before)
          .Msg("Completed email verification");
      // `next()` runs inside the transaction, so its failure also undoes the account and the
      // invite's acceptance.
      return next();
    });
  }

  // Neither parameter is used: `next` is not called, so every OAuth2 sign-in of a user ends here
  // with a 400.
  base::Status OnUserAuthWithOAuth2Request(framework::auth::OAuth2RequestEvent&,
                                           const store::Next&) {
    errors::AppError refusal = errors::NewAppError(base::ErrorKind::kRefused, "oauth_not_available",
                                                   std::string(kOAuthNotAvailableMessage));
    return base::Fail(
        framework::http::NewApiError(400, kOAuthNotAvailableMessage, nullptr, refusal.ToError()));
  }

 private:
  // Hands back the error it logged, so that a caller can log and return in one statement. The
  // entry carries the local part of the address, not the whole of it.
  static base::Status LogAssignFailure(const store::Record& user, const base::Error& err) {
    log::Error()
        .Err(err)
        .Str("id", user.Id())
        .Str("username", EmailLocalPart(user.Email()))
        .Msg("Failed to create account for verified user");
    return base::Fail(err);
  }

  // The invite of a user who has no account yet and signed up with one; nullopt otherwise.
  base::Result<std::optional<invites::ResolvedInvite>> ResolveInvite(const store::Record& user) {
    // An account the user already has comes first: a pending hash is then ignored and the invite
    // stays as it is.
    if (!base::TrimSpace(user.GetString("account")).empty())
      return std::optional<invites::ResolvedInvite>();
    std::string pending(base::TrimSpace(user.GetString(kPendingInvite)));
    if (pending.empty()) return std::optional<invites::ResolvedInvite>();
    log::Info().Str("id", user.Id()).Msg("Resolving pending account invite");
    // `pending` is already the hash stored by OnUserCreateRequest, so it is looked up as it
    // stands; hashing it again would match nothing.
    auto resolved = invites_.ResolvePendingInviteByHash(pending, user.Email());
    if (!resolved) return base::Fail(resolved.error());
    // Nothing resolved (a user without an e-mail address): the invite cannot be taken up.
    if (resolved->account_id.empty() || !resolved->record)
      return base::Fail(invites::ErrInvalidInvite());
    return std::optional<invites::ResolvedInvite>(std::move(*resolved));
  }

  // Picks the account in a fixed order: the one the user has, the invite's, then one the user owns
  // or a new one. It changes `user` in memory without saving it, which is up to the caller.
  base::Result<std::string> AssignUserAccount(store::Store& tx, store::Record& user,
                                              std::optional<invites::ResolvedInvite>& invite) {
    if (std::string_view account = base::TrimSpace(user.GetString("account")); !account.empty())
      return std::string(account);
    if (invite) {
      // Read again inside the transaction: a token is taken up once, even by racing requests.
      auto current = tx.FindRecordById(invites::kCollection, invite->record->Id());
      if (!current) return base::Fail(current.error());
      if (current->GetString("status") != invites::kStatusPending)
        return base::Fail(invites::ErrUnknownInvite());
      // The user is complete before the invite is marked, since MarkInviteAccepted is handed this
      // record. It also gets `current`, the copy read in the transaction, and not the older one in
      // `invite`.
      user.Set("account", invite->account_id);
      user.Set(kPendingInvite, std::string());
      if (auto st = invites_.MarkInviteAccepted(*current, user); !st) return base::Fail(st.error());
      return invite->account_id;
    }
    auto account = CreateUserAccount(tx, user, EmailLocalPart(user.Email()));
    if (!account) return base::Fail(account.error());
    user.Set("account", *account);
    // The count sees stored users, and this user's relation is not saved yet. With one stored
    // member the user becomes the second and passes; with two already there the result is
    // kUserCapMessage.
    if (auto st = EnforcePersonalAccountUserCap(tx, *account); !st) return base::Fail(st.error());
    return account;
  }

  base::Result<std::string> CreateUserAccount(store::Store& tx, const store::Record& user,
                                              const std::string& local) {
    if (std::string_view account = base::TrimSpace(user.GetString("account")); !account.empty())
      return std::string(account);
    // An account the user owns is reused before the installation limit is looked at. Without this,
    // an owner whose `account` relation is empty would be refused because of their own account.
    auto owned = tx.FindFirstRecordByFilter(kAccounts, "owner = {:owner}", {{"owner", user.Id()}});
    if (owned) return owned->Id();
    // Not found is the one error that lets creation go on. Any other lookup failure is returned,
    // as it says nothing about whether an account exists.
    if (!base::Is(owned.error(), base::ErrNotFound())) return base::Fail(owned.error());
    // One account per installation: further people join it through invites.
    auto existing = tx.CountRecords(kAccounts);
    // The count covers all accounts, whoever owns them: 0 lets this user create one, 1 or more
    // ends with kOneAccountMessage.
    if (!existing) return base::Fail(existing.error());
    if (*existing > 0) return base::Fail(std::string(kOneAccountMessage));
    auto collection = tx.FindCollection(kAccounts);
    if (!collection) {
      log::Error().Err(collection.error()).Msg("Failed to find accounts collection");
      return base::Fail(collection.error());
    }
    store::Record account(*collection);
    account.Set("name", local + "'s account");
    // The owner is what the lookup above searches by, so a later confirmation by the same user
    // finds this account again.
    account.Set("owner", user.Id());
    if (auto st = tx.Save(account); !st) {
      log::Error()
          .Err(st.error())
          .Str("id", user.Id())
          .Msg("Failed to create account for verified user");
      return base::Fail(st.error());
    }
    log::Info()
        .Str("id", user.Id())
        .Str("account", account.Id())
        .Msg("Created account for verified user");
    return account.Id();
  }

  base::Status EnforcePersonalAccountUserCap(store::Store& tx, const std::string& account_id) {
    auto members = tx.CountRecords(kUsers, "account = {:account}", {{"account", account_id}});
    if (!members) return base::Fail(members.error());
    if (*members >= 2) return base::Fail(std::string(kUserCapMessage));
    return base::Ok();
  }

  framework::App& app_;
  AccountHookOptions options_;
  invites::InviteService invites_;
};

}  // namespace

// The object is created once and captured by value in four lambdas, so it lives as long as the
// longest-kept binding. `tags` limits each handler to the users collection.
void RegisterAccountHooks(framework::App& app, AccountHookOptions options) {
  auto hooks = std::make_shared<AccountHooks>(app, options);
  std::vector<std::string> tags{std::string(kUsers)};
  app.OnRecordCreateRequest().Bind(
      [hooks](framework::api::RecordRequestEvent& e, const store::Next& next) {
        return hooks->OnUserCreateRequest(e, next);
      },
      tags);
  app.OnRecordAfterCreateSuccess().Bind(
      [hooks](store::RecordEvent& e, const store::Next& next) {
        return hooks->OnUserAfterCreate(e, next);
      },
      tags);
  app.OnRecordConfirmVerificationRequest().Bind(
      [hooks](framework::auth::ConfirmVerificationEvent& e, const store::Next& next) {
        return hooks->OnUserConfirmVerification(e, next);
      },
      tags);
  app.OnRecordAuthWithOAuth2Request().Bind(
      [hooks](framework::auth::OAuth2RequestEvent& e, const store::Next& next) {
        return hooks->OnUserAuthWithOAuth2Request(e, next);
      },
      tags);
}

}  // namespace tallowfen::app
