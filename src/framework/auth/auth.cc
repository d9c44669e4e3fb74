#include "framework/auth/auth.h"

#include "base/context.h"
#include "framework/db/database.h"
#include "framework/http/api_error.h"

namespace tallowfen::framework::auth {

namespace {

const base::ContextKey<Identity>& IdentityKey() {
  static const base::ContextKey<Identity> key("auth.identity");
  return key;
}

constexpr std::string_view kNotAllowedMessage =
    "The authorized record is not allowed to perform this action.";
constexpr std::string_view kSuperuserRequiredMessage =
    "The request requires valid superuser authorization token.";

std::string_view StripBearer(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.size() > 7) {
    std::string_view head = v.substr(0, 7);
    if (http::EqualsIgnoreCase(head, "Bearer ")) {
      v.remove_prefix(7);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    }
  }
  return v;
}

bool InCollections(const store::Record& r, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (n == r.collection().id || http::EqualsIgnoreCase(n, r.collection().name)) return true;
  }
  return false;
}

}  // namespace

base::Result<store::Record> Authenticate(store::Store& store, const TokenService& tokens,
                                         std::string_view header_value) {
  std::string_view token = StripBearer(header_value);
  if (token.empty())
    return base::Fail(base::Error("invalid or expired token: no token", ErrInvalidToken()));
  return tokens.FindRecordByToken(store, token, TokenType::kAuth);
}

const Identity* GetIdentity(const http::Event& e) { return e.Get(IdentityKey()); }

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
  Identity id;
  id.superuser = record->CollectionName() == kSuperusersCollection;
  id.rule_json = record->ToJson(/*include_hidden=*/true);
  id.record = std::make_shared<const store::Record>(std::move(*record));
  e.Set(IdentityKey(), std::move(id));
}

const nlohmann::json* AuthRuleJson(const http::Event& e) {
  const Identity* id = GetIdentity(e);
  return id ? &id->rule_json : nullptr;
}

store::Access AccessFor(const http::Event& e) {
  store::Access a;
  a.superuser = IsSuperuser(e);
  a.request.auth = AuthRuleJson(e);
  a.request.method = e.request().method();
  return a;
}

http::MiddlewareFunc LoadAuth(store::Store& store, const TokenService& tokens) {
  return [&store, &tokens](http::Event& e, const http::Next& next) -> base::Status {
    std::string header = e.request().Header("Authorization");
    if (!header.empty() && !GetIdentity(e)) {
      auto record = Authenticate(store, tokens, header);
      if (record) {
        SetAuthRecord(e, std::move(*record));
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
    if (!collections.empty() && !InCollections(*r, collections))
      return base::Fail(http::NewForbiddenError(kNotAllowedMessage));
    return next();
  };
}

http::MiddlewareFunc RequireSuperuser() {
  return [](http::Event& e, const http::Next& next) -> base::Status {
    if (!IsSuperuser(e)) return base::Fail(http::NewUnauthorizedError(kSuperuserRequiredMessage));
    return next();
  };
}

http::MiddlewareFunc RequireSameCollectionAuth(std::string collection_param) {
  return [param = std::move(collection_param)](http::Event& e,
                                               const http::Next& next) -> base::Status {
    const store::Record* r = AuthRecord(e);
    if (!r) return base::Fail(http::NewUnauthorizedError(http::kUnauthorizedMessage));
    if (!InCollections(*r, {e.request().PathValue(param)}))
      return base::Fail(http::NewForbiddenError(kNotAllowedMessage));
    return next();
  };
}

}  // namespace tallowfen::framework::auth
