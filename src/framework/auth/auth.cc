/*
 * Turns the Authorization header of a request into an identity kept on the event, and builds the
 * middleware that loads it and turns away callers who lack one. The middleware from LoadAuth has
 * to run before that of RequireAuth, RequireSuperuser and RequireSameCollectionAuth, since these
 * look only at the event and never at the header. The accessors read the same slot, so they agree
 * on who is asking, and SetAuthRecord can replace or clear that caller during a request.
 * Identities made from a header are shared between requests through a small memo, so they must
 * stay unchanged once built.
 */
#include "framework/auth/auth.h"

#include <mutex>
#include <unordered_map>

#include "base/context.h"
#include "framework/db/database.h"
#include "framework/http/api_error.h"

namespace tallowfen::framework::auth {

namespace {

const base::ContextKey<std::shared_ptr<const Identity>>& IdentityKey() {
  static const base::ContextKey<std::shared_ptr<const Identity>> key("auth.identity");
  return key;
}

// The collection name and the JSON are read while `record` still owns the object; the move comes
// last because the pointer is null after it. The JSON contains hidden fields, so it is meant for
// rule evaluation and must not be sent to a client.
std::shared_ptr<const Identity> NewIdentity(std::shared_ptr<const store::Record> record) {
  auto id = std::make_shared<Identity>();
  id->superuser = record->CollectionName() == kSuperusersCollection;
  id->rule_json = record->ToJson(/*include_hidden=*/true);
  id->record = std::move(record);
  return id;
}

// The identities of records signed in lately, by the address of the shared record each was
// made of: the store hands out the same object while the record is unchanged, and the identity
// holds it, so an address here never stands for another record.
class IdentityMemo {
 public:
  // The identity is built between two short locks, so turning a large record into JSON does not
  // hold up other requests. Two threads may therefore build one for the same record at once; the
  // later insert replaces the earlier, and both results describe the same record.
  std::shared_ptr<const Identity> For(std::shared_ptr<const store::Record> record) {
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = by_record_.find(record.get());
      if (it != by_record_.end()) return it->second;
    }
    // Taken before the move below, which leaves `record` empty.
    const store::Record* key = record.get();
    auto id = NewIdentity(std::move(record));
    std::lock_guard<std::mutex> g(mu_);
    // A full memo is emptied rather than trimmed: with 256 entries the next insert clears them all
    // and leaves one. Requests still using a dropped identity keep it alive through their own
    // shared_ptr.
    if (by_record_.size() >= kCapacity) by_record_.clear();
    by_record_.insert_or_assign(key, id);
    return id;
  }

 private:
  static constexpr size_t kCapacity = 256;
  std::mutex mu_;
  std::unordered_map<const store::Record*, std::shared_ptr<const Identity>> by_record_;
};

constexpr std::string_view kNotAllowedMessage =
    "The authorized record is not allowed to perform this action.";
constexpr std::string_view kSuperuserRequiredMessage =
    "The request requires valid superuser authorization token.";

// Trims blanks at both ends and then drops the scheme in any letter case: "  bearer   abc " gives
// "abc", and a plain "abc" stays as it is. The result is a view into the argument and lives no
// longer than that.
std::string_view StripBearer(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // Longer than 7 means at least one character follows "Bearer ". A lone "Bearer " has lost its
  // trailing space by now, so it comes back as "Bearer" and is left to the token lookup.
  if (v.size() > 7) {
    std::string_view head = v.substr(0, 7);
    if (http::EqualsIgnoreCase(head, "Bearer ")) {
      v.remove_prefix(7);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    }
  }
  return v;
}

// Ids must match exactly, while names match in any letter case.
bool InCollections(const store::Record& r, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (n == r.collection().id || http::EqualsIgnoreCase(n, r.collection().name)) return true;
  }
  return false;
}

}  // namespace

namespace {

// Authenticate, with the store's shared record (see TokenService::FindSharedRecordByToken).
base::Result<std::shared_ptr<const store::Record>> AuthenticateShared(
    store::Store& store, const TokenService& tokens, std::string_view header_value) {
  std::string_view token = StripBearer(header_value);
  // A header of blanks alone is refused here without asking the token service, with the same
  // wrapped error as a bad token, so callers need to test for one error only.
  if (token.empty())
    return base::Fail(base::Error("invalid or expired token: no token", ErrInvalidToken()));
  return tokens.FindSharedRecordByToken(store, token, TokenType::kAuth);
}

}  // namespace

base::Result<store::Record> Authenticate(store::Store& store, const TokenService& tokens,
                                         std::string_view header_value) {
  auto record = AuthenticateShared(store, tokens, header_value);
  if (!record) return base::Fail(record.error());
  // Copies the shared record, so the caller may change the result without touching the object
  // other requests see.
  return store::Record(**record);
}

// The event stores a shared_ptr and Get returns a pointer to it, hence the second step. Use the
// result only while the event keeps this identity; SetAuthRecord may end its life.
const Identity* GetIdentity(const http::Event& e) {
  const auto* id = e.Get(IdentityKey());
  return id ? id->get() : nullptr;
}

const store::Record* AuthRecord(const http::Event& e) {
  const Identity* id = GetIdentity(e);
  return id && id->record ? id->record.get() : nullptr;
}

bool IsSuperuser(const http::Event& e) {
  const Identity* id = GetIdentity(e);
  return id && id->superuser;
}

void SetAuthRecord(http::Event& e, std::optional<store::Record> record) {
  if (!record) {
    e.Erase(IdentityKey());
    return;
  }
  // Builds a new identity and bypasses the memo. A LoadAuth that runs later leaves it in place,
  // whereas after clearing with nullopt it would read the header again.
  e.Set(IdentityKey(), NewIdentity(std::make_shared<const store::Record>(std::move(*record))));
}

const nlohmann::json* AuthRuleJson(const http::Event& e) {
  const Identity* id = GetIdentity(e);
  return id ? &id->rule_json : nullptr;
}

// The auth part is the pointer from AuthRuleJson, null for a guest, so the result must not be used
// after the event's identity is replaced or cleared.
store::Access AccessFor(const http::Event& e) {
  store::Access a;
  a.superuser = IsSuperuser(e);
  a.request.auth = AuthRuleJson(e);
  a.request.method = e.request().method();
  return a;
}

http::MiddlewareFunc LoadAuth(store::Store& store, const TokenService& tokens) {
  // One memo for each LoadAuth call, held by shared_ptr so that copies of the returned function
  // share it.
  auto memo = std::make_shared<IdentityMemo>();
  return [&store, &tokens, memo](http::Event& e, const http::Next& next) -> base::Status {
    const std::string_view header = e.request().headers().Find("Authorization");
    // An identity that is already set wins over the header, so a second LoadAuth on the same route
    // does no further lookup.
    if (!header.empty() && !GetIdentity(e)) {
      // The identity is made once while the record is unchanged.
      auto record = AuthenticateShared(store, tokens, header);
      if (record) {
        e.Set(IdentityKey(), memo->For(std::move(*record)));
      } else if (db::IsStorageFailure(record.error())) {
        // Not a guest: the identity could not be read.
        return base::Fail(record.error());
      }
    }
    return next();
  };
}

http::MiddlewareFunc RequireAuth(std::vector<std::string> collections) {
  return [collections = std::move(collections)](http::Event& e,
                                                const http::Next& next) -> base::Status {
    const store::Record* r = AuthRecord(e);
    if (!r) return base::Fail(http::NewUnauthorizedError(http::kUnauthorizedMessage));
    // An empty list admits a caller of any collection. Superusers get no exception: with {"users"}
    // a record of _superusers receives the 403, unless its collection is listed too.
    if (!collections.empty() && !InCollections(*r, collections))
      return base::Fail(http::NewForbiddenError(kNotAllowedMessage));
    return next();
  };
}

http::MiddlewareFunc RequireSuperuser() {
  return [](http::Event& e, const http::Next& next) -> base::Status {
    // A signed-in caller who is not a superuser gets the same 401 as a guest, not a 403.
    if (!IsSuperuser(e)) return base::Fail(http::NewUnauthorizedError(kSuperuserRequiredMessage));
    return next();
  };
}

http::MiddlewareFunc RequireSameCollectionAuth(std::string collection_param) {
  return [param = std::move(collection_param)](http::Event& e,
                                               const http::Next& next) -> base::Status {
    const store::Record* r = AuthRecord(e);
    if (!r) return base::Fail(http::NewUnauthorizedError(http::kUnauthorizedMessage));
    // The path may hold the collection's name or its id, as InCollections accepts both. A
    // superuser is refused on the path of another collection like everyone else.
    if (!InCollections(*r, {e.request().PathValue(param)}))
      return base::Fail(http::NewForbiddenError(kNotAllowedMessage));
    return next();
  };
}

}  // namespace tallowfen::framework::auth
