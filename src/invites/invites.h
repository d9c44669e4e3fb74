// Account invites: the in-memory form of `account_invites` records, their repository, the token
// hash and the rules that resolve an invite when the invited person confirms the e-mail address.
//
// Only the SHA-256 hash of an invite token is ever stored: on the invite (`token_hash`) and, from
// sign-up until confirmation, on the user (`pending_account_invite`). The raw token reaches the
// invited person outside the system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/store/record.h"

namespace tallowfen::framework {
class App;
}

namespace tallowfen::invites {

inline constexpr std::string_view kCollection = "account_invites";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusAccepted = "accepted";
inline constexpr std::string_view kStatusRevoked = "revoked";
inline constexpr std::string_view kStatusExpired = "expired";

// No pending invite has the token's hash.
const base::Error& ErrUnknownInvite();  // "unknown or expired account invite"
// The invite was made out to another address.
const base::Error& ErrEmailMismatch();  // "account invite email does not match this signup address"
const base::Error& ErrInviteExpired();  // "this account invite has expired"
// An invite is missing where one is required, or a resolved invite lacks expiry or account.
const base::Error& ErrInvalidInvite();  // "invalid account invite"

struct AccountInvite {
  std::string id;
  std::string account;
  std::string invited_email;
  std::string token_hash;
  std::string status;
  std::optional<base::Time> expires;
  std::optional<base::Time> sent_at;
  std::optional<base::Time> last_sent_at;
  std::optional<base::Time> accepted_at;
  std::string accepted_user;
  std::string created_by;
  std::optional<base::Time> revoked_at;
};

AccountInvite InviteFromRecord(const framework::store::Record& record);

// SHA-256 of the token without surrounding white space, as 64 lower-case hex digits.
std::string HashInviteToken(std::string_view raw_token);

class AccountInviteRepository {
 public:
  explicit AccountInviteRepository(framework::App& app) : app_(app) {}

  // Saves a new record with every field of `invite` (validating save) and sets invite->id.
  base::Status Create(const base::Context& ctx, AccountInvite* invite) const;
  // The newest pending invite of the account for exactly this e-mail; nullopt when none.
  base::Result<std::optional<AccountInvite>> FindFirstPendingByAccountAndEmail(
      const base::Context& ctx, std::string_view account_id, std::string_view email) const;
  base::Result<std::optional<AccountInvite>> FindFirstPendingByTokenHash(
      const base::Context& ctx, std::string_view token_hash) const;
  base::Result<AccountInvite> GetByID(const base::Context& ctx, std::string_view id) const;
  // Overwrites every field of the stored record from `invite`.
  base::Status Save(const base::Context& ctx, const AccountInvite* invite) const;

 private:
  framework::App& app_;
};

// What a resolution gives: the invite's account and its record; both empty when there was
// nothing to resolve (blank token or blank e-mail).
struct ResolvedInvite {
  std::string account_id;
  std::optional<framework::store::Record> record;
};

// A newly issued invite: the raw token (shown once, never stored) and the stored invite.
struct IssuedInvite {
  std::string token;
  AccountInvite invite;
};

class InviteService {
 public:
  explicit InviteService(framework::App& app, const base::Clock& clock = base::Clock::Real())
      : app_(app), clock_(clock), repository_(app) {}

  const AccountInviteRepository& Repository() const { return repository_; }

  // A pending invite of `account_id` for `email`, valid for `ttl`, with a fresh random token.
  base::Result<IssuedInvite> CreateInvite(const base::Context& ctx, std::string_view account_id,
                                          std::string_view email, std::string_view created_by,
                                          base::Duration ttl) const;
  // Resolution of a raw token for the user whose address `email` is being verified.
  base::Result<ResolvedInvite> ResolvePendingInvite(std::string_view raw_token,
                                                    std::string_view email) const;
  // The same from a stored token hash.
  base::Result<ResolvedInvite> ResolvePendingInviteByHash(std::string_view token_hash,
                                                          std::string_view email) const;
  // Marks the invite record accepted by `user` now and saves it.
  base::Status MarkInviteAccepted(framework::store::Record& invite,
                                  const framework::store::Record& user) const;
  // Revokes a pending invite; an invite in any other state is refused with ErrInvalidInvite.
  base::Status Revoke(const base::Context& ctx, std::string_view invite_id) const;

 private:
  framework::App& app_;
  const base::Clock& clock_;
  AccountInviteRepository repository_;
};

}  // namespace tallowfen::invites
