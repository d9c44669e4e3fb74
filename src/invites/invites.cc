/*
 * Issues, resolves, accepts and revokes account invites kept as store records. The service holds
 * the rules and the clock, while the repository converts between records and plain structs. An
 * invite starts as pending and moves to accepted, revoked or expired; lookups match pending ones
 * only, so leaving that state also ends a token's use. Resolution returns the store record itself,
 * which the caller later passes to the accepting step.
 */
#include "invites/invites.h"

#include "base/strings.h"
#include "framework/app.h"
#include "framework/security/crypto.h"
#include "framework/security/random.h"
#include "framework/store/store.h"

namespace tallowfen::invites {

namespace store = framework::store;

// Built on the first call and shared afterwards, so the returned reference stays valid while the
// program runs. The three functions below work the same way.
const base::Error& ErrUnknownInvite() {
  static const base::Error e("unknown or expired account invite");
  return e;
}
const base::Error& ErrEmailMismatch() {
  static const base::Error e("account invite email does not match this signup address");
  return e;
}
const base::Error& ErrInviteExpired() {
  static const base::Error e("this account invite has expired");
  return e;
}
const base::Error& ErrInvalidInvite() {
  static const base::Error e("invalid account invite");
  return e;
}

namespace {

// An absent time and a default-constructed one both clear the field, so saving an invite without a
// time also removes a value stored earlier.
void SetTime(store::Record& r, std::string_view field, const std::optional<base::Time>& t) {
  if (t && *t != base::Time{}) {
    r.SetDateTime(field, *t);
  } else {
    r.Clear(field);
  }
}

// Writes every field except the id, which the store record owns. It must stay in step with
// InviteFromRecord: a field read there but not written here would be lost on saving.
void FillRecord(store::Record& r, const AccountInvite& i) {
  r.Set("account", i.account);
  r.Set("invited_email", i.invited_email);
  r.Set("token_hash", i.token_hash);
  r.Set("status", i.status);
  SetTime(r, "expires", i.expires);
  SetTime(r, "sent_at", i.sent_at);
  SetTime(r, "last_sent_at", i.last_sent_at);
  SetTime(r, "accepted_at", i.accepted_at);
  r.Set("accepted_user", i.accepted_user);
  r.Set("created_by", i.created_by);
  SetTime(r, "revoked_at", i.revoked_at);
}

std::string NormalizeEmail(std::string_view email) {
  return std::string(base::TrimSpace(base::ToLower(email)));
}

// Turns "not found" into a successful empty optional, so callers can tell a missing invite from a
// store failure, which is passed on as an error.
base::Result<std::optional<AccountInvite>> FirstOrNone(base::Result<store::Record> r) {
  if (!r) {
    if (base::Is(r.error(), base::ErrNotFound())) return std::optional<AccountInvite>();
    return base::Fail(r.error());
  }
  return std::optional<AccountInvite>(InviteFromRecord(*r));
}

}  // namespace

AccountInvite InviteFromRecord(const store::Record& r) {
  AccountInvite i;
  i.id = r.Id();
  i.account = r.GetString("account");
  i.invited_email = r.GetString("invited_email");
  i.token_hash = r.GetString("token_hash");
  i.status = r.GetString("status");
  i.expires = r.GetDateTime("expires");
  i.sent_at = r.GetDateTime("sent_at");
  i.last_sent_at = r.GetDateTime("last_sent_at");
  i.accepted_at = r.GetDateTime("accepted_at");
  i.accepted_user = r.GetString("accepted_user");
  i.created_by = r.GetString("created_by");
  i.revoked_at = r.GetDateTime("revoked_at");
  return i;
}

// Trimming happens here so that issuing and resolving agree: a token pasted with a trailing
// newline still gives the stored hash.
std::string HashInviteToken(std::string_view raw_token) {
  return framework::security::Sha256Hex(base::TrimSpace(raw_token));
}

// ---- Repository ------------------------------------------------------------------------------

base::Status AccountInviteRepository::Create(const base::Context&, AccountInvite* invite) const {
  if (!invite) return base::Fail(ErrInvalidInvite());
  auto record = app_.Store().NewRecord(kCollection);
  if (!record) return base::Fail(record.error());
  FillRecord(*record, *invite);
  if (auto st = app_.Store().Save(*record); !st) return st;
  // Copied only after a successful save, so a failed create leaves the caller's invite unchanged.
  invite->id = record->Id();
  return base::Ok();
}

base::Result<std::optional<AccountInvite>>
AccountInviteRepository::FindFirstPendingByAccountAndEmail(const base::Context&,
                                                           std::string_view account_id,
                                                           std::string_view email) const {
  // The e-mail is compared as given, without trimming or lower-casing. Newest comes first, and
  // rowid decides between records with the same creation time.
  return FirstOrNone(app_.Store()
                         .RecordQuery(kCollection)
                         .AndWhere("t.account = {:account} AND t.invited_email = {:email} AND "
                                   "t.status = {:status}",
                                   {{"account", std::string(account_id)},
                                    {"email", std::string(email)},
                                    {"status", std::string(kStatusPending)}})
                         .OrderBy("t.created DESC, t.rowid DESC")
                         .One());
}

base::Result<std::optional<AccountInvite>> AccountInviteRepository::FindFirstPendingByTokenHash(
    const base::Context&, std::string_view token_hash) const {
  return FirstOrNone(
      app_.Store()
          .RecordQuery(kCollection)
          .AndWhere("t.token_hash = {:hash} AND t.status = {:status}",
                    {{"hash", std::string(token_hash)}, {"status", std::string(kStatusPending)}})
          .One());
}

base::Result<AccountInvite> AccountInviteRepository::GetByID(const base::Context&,
                                                             std::string_view id) const {
  auto r = app_.Store().FindRecordById(kCollection, id);
  if (!r) return base::Fail(r.error());
  return InviteFromRecord(*r);
}

base::Status AccountInviteRepository::Save(const base::Context&,
                                           const AccountInvite* invite) const {
  // An empty id means the invite was never stored, so there is no record to update.
  if (!invite || invite->id.empty()) return base::Fail(ErrInvalidInvite());
  // The record is loaded and then overwritten in full, so pass an invite that was read completely;
  // fields left empty in the struct become empty in the store.
  auto r = app_.Store().FindRecordById(kCollection, invite->id);
  if (!r) return base::Fail(r.error());
  FillRecord(*r, *invite);
  return app_.Store().Save(*r);
}

// ---- Service ---------------------------------------------------------------------------------

base::Result<IssuedInvite> InviteService::CreateInvite(const base::Context& ctx,
                                                       std::string_view account_id,
                                                       std::string_view email,
                                                       std::string_view created_by,
                                                       base::Duration ttl) const {
  auto token = framework::security::RandomString(48);
  if (!token) return base::Fail(base::Wrap("generate invite token", token.error()));
  IssuedInvite out;
  out.token = *token;
  out.invite.account = std::string(account_id);
  // Only the surrounding space is removed. Letter case is kept as typed, because resolution
  // normalizes both sides before comparing.
  out.invite.invited_email = std::string(base::TrimSpace(email));
  out.invite.token_hash = HashInviteToken(*token);
  out.invite.status = std::string(kStatusPending);
  // The sum may have finer ticks than base::Time, so it is cut down to that type's precision.
  out.invite.expires = std::chrono::time_point_cast<base::Time::duration>(clock_.Now() + ttl);
  out.invite.created_by = std::string(created_by);
  // The raw token leaves only through the return value. If this save fails it is dropped, and a
  // retry generates a new one.
  if (auto st = repository_.Create(ctx, &out.invite); !st) return base::Fail(st.error());
  return out;
}

base::Result<ResolvedInvite> InviteService::ResolvePendingInvite(std::string_view raw_token,
                                                                 std::string_view email) const {
  std::string_view token = base::TrimSpace(raw_token);
  // A blank token means that no invite was offered, which is a success with an empty result rather
  // than an error.
  if (token.empty()) return ResolvedInvite{};
  return ResolvePendingInviteByHash(HashInviteToken(token), email);
}

// Checks run in a fixed order: pending invite found, address matches, expiry present, not yet
// expired, account present. Because the address is compared before the expiry, a request with the
// wrong address never changes the invite's status.
base::Result<ResolvedInvite> InviteService::ResolvePendingInviteByHash(
    std::string_view token_hash, std::string_view email) const {
  const base::Context ctx = base::Context::Background();
  std::string hash(base::TrimSpace(token_hash));
  std::string normalized = NormalizeEmail(email);
  if (hash.empty() || normalized.empty()) return ResolvedInvite{};
  auto found = repository_.FindFirstPendingByTokenHash(ctx, hash);
  if (!found) return base::Fail(found.error());
  if (!found->has_value()) return base::Fail(ErrUnknownInvite());
  AccountInvite& invite = **found;
  if (NormalizeEmail(invite.invited_email) != normalized) return base::Fail(ErrEmailMismatch());
  if (!invite.expires) return base::Fail(ErrInvalidInvite());
  // The comparison is strict, so an invite whose expiry equals the current time is still accepted.
  if (*invite.expires < clock_.Now()) {
    // Expiry is recorded lazily, when someone tries the invite. Once this is saved, the same token
    // no longer matches a pending invite, and the next attempt gets ErrUnknownInvite instead of
    // ErrInviteExpired.
    invite.status = std::string(kStatusExpired);
    (void)repository_.Save(ctx, &invite);  // best effort: a failure leaves it pending
    return base::Fail(ErrInviteExpired());
  }
  if (invite.account.empty()) return base::Fail(ErrInvalidInvite());
  // The repository returned a plain struct, so the record is fetched by id for the caller to hand
  // to MarkInviteAccepted.
  auto record = app_.Store().FindRecordById(kCollection, invite.id);
  if (!record) return base::Fail(record.error());
  return ResolvedInvite{invite.account, std::move(*record)};
}

// Changes the caller's record in place and touches only these three fields. If the save fails, the
// record in memory already says accepted although the failure is returned.
base::Status InviteService::MarkInviteAccepted(store::Record& invite,
                                               const store::Record& user) const {
  invite.Set("status", std::string(kStatusAccepted));
  invite.SetDateTime("accepted_at", clock_.Now());
  invite.Set("accepted_user", user.Id());
  return app_.Store().Save(invite);
}

base::Status InviteService::Revoke(const base::Context& ctx, std::string_view invite_id) const {
  auto invite = repository_.GetByID(ctx, invite_id);
  if (!invite) return base::Fail(invite.error());
  // Keeps accepted, expired and already revoked invites as they are, so a second revocation fails
  // and the first revocation time stands.
  if (invite->status != kStatusPending) return base::Fail(ErrInvalidInvite());
  invite->status = std::string(kStatusRevoked);
  invite->revoked_at = clock_.Now();
  return repository_.Save(ctx, &*invite);
}

}  // namespace tallowfen::invites
