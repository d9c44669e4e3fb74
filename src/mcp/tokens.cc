/*
 * Keeps the OAuth token of an MCP server in that server's record and judges whether it can still
 * be used. A save loads the record, merges the new token over the stored one and writes the result
 * as a JSON object beside the connect time; a read opens the field, decodes it and compares its
 * times with the injected clock. The service is a thin layer that turns failures and expiry into
 * reasons for the user and adds one refresh mutex per server. Throughout, a zero time means that
 * no time was given.
 */
#include "mcp/tokens.h"

#include <date/date.h>
#include <fmt/format.h>

#include "base/json.h"
#include "framework/security/sealed_json.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "log/log.h"
#include "mcp/records.h"

namespace tallowfen::mcp {

namespace store = framework::store;
using nlohmann::json;

namespace {

// The epoch doubles as the mark for no time given, so a real time of 1970-01-01T00:00:00Z would
// count as unset.
bool IsZero(base::Time t) { return t == base::Time{}; }

base::Time Plus(base::Time now, int64_t seconds) { return now + std::chrono::seconds(seconds); }

}  // namespace

const base::Error& ErrTokenNotFound() {
  static const base::Error e("mcp oauth token not found");
  return e;
}

// The comparison is strict: a token is still good at the very instant of expires_at. Without an
// expiry it does not count as expired.
bool McpOAuthToken::IsExpired(base::Time now) const {
  if (IsZero(expires_at)) return false;
  return now > expires_at;
}

// With a refresh token, its own expiry decides and not the access token's. An access token that
// ran out an hour ago needs no reauthorization while the refresh token's expiry is unset or still
// ahead.
bool McpOAuthToken::NeedsReauthorization(base::Time now) const {
  if (access_token.empty()) return true;
  if (refresh_token.empty()) return IsExpired(now);
  if (!IsZero(refresh_token_expires_at)) return now > refresh_token_expires_at;
  return false;
}

std::string FormatRfc3339(base::Time t) {
  if (IsZero(t)) return "";
  // Flooring to milliseconds makes %S print three decimals, as in 2024-05-01T08:30:05.250Z; finer
  // digits are dropped.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  return date::format("%Y-%m-%dT%H:%M:%SZ", ms);
}

std::optional<base::Time> ParseRfc3339(std::string_view text) {
  // YYYY-MM-DD("T"|" ")HH:MM:SS[.fraction][Z|(+|-)HH:MM]
  auto digits = [&](size_t at, size_t n) -> std::optional<int> {
    if (at + n > text.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  // The digit checks come first because they prove the length: once digits(17, 2) succeeds the
  // text has at least 19 bytes, so the reads of text[4] to text[16] are in range.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  date::year_month_day ymd{date::year(*year), date::month(static_cast<unsigned>(*month)),
                           date::day(static_cast<unsigned>(*day))};
  // ok() refuses days that the month lacks, such as 2023-02-29. Second 60 is let through and rolls
  // over, so 23:59:60 becomes midnight of the next day.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  base::Time t = date::sys_days(ymd) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
                 std::chrono::seconds(*second);
  size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    int64_t micros = 0;
    int places = 0;
    // Digits after the sixth are read past but not counted, and short fractions are padded below:
    // .5 gives 5, then 500000 microseconds.
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      if (places < 6) {
        micros = micros * 10 + (text[at] - '0');
        ++places;
      }
    }
    for (; places < 6; ++places) micros *= 10;
    t += std::chrono::microseconds(micros);
  }
  // A text without a zone is taken as UTC.
  if (at == text.size() || text.substr(at) == "Z" || text.substr(at) == "z") return t;
  if ((text[at] == '+' || text[at] == '-') && at + 6 == text.size() && text[at + 3] == ':') {
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om) return std::nullopt;
    auto offset = std::chrono::hours(*oh) + std::chrono::minutes(*om);
    // A positive offset is local time ahead of UTC, so it is taken away: 12:00:00+02:00 becomes
    // 10:00 UTC.
    return text[at] == '+' ? t - offset : t + offset;
  }
  return std::nullopt;
}

// Unset fields are left out, and TokenFromStored gives them the same empty or zero values back.
// Times lose anything finer than a millisecond on the way.
json TokenToStored(const McpOAuthToken& t) {
  json out = {{"access_token", t.access_token}};
  if (!t.token_type.empty()) out["token_type"] = t.token_type;
  if (!t.refresh_token.empty()) out["refresh_token"] = t.refresh_token;
  if (t.expires_in != 0) out["expires_in"] = t.expires_in;
  if (!t.scope.empty()) out["scope"] = t.scope;
  if (!IsZero(t.expires_at)) out["expires_at"] = FormatRfc3339(t.expires_at);
  if (t.refresh_token_expires_in != 0) out["refresh_token_expires_in"] = t.refresh_token_expires_in;
  if (!IsZero(t.refresh_token_expires_at))
    out["refresh_token_expires_at"] = FormatRfc3339(t.refresh_token_expires_at);
  return out;
}

// Takes the object itself or a string holding its JSON text. A time that does not parse is left
// unset rather than failing the whole token, while a missing access token makes the result no
// token at all.
base::Result<std::optional<McpOAuthToken>> TokenFromStored(const json& value, base::Time now) {
  json object = value;
  if (value.is_null()) return std::optional<McpOAuthToken>();
  if (value.is_string()) {
    if (value.get<std::string>().empty()) return std::optional<McpOAuthToken>();
    auto parsed = base::ParseJson(value.get<std::string>());
    if (!parsed) return base::Fail(base::Wrap("decode mcp oauth token", parsed.error()));
    object = *parsed;
    if (object.is_null()) return std::optional<McpOAuthToken>();
  }
  if (!object.is_object()) return base::Fail("decode mcp oauth token: not an object");
  McpOAuthToken t;
  t.access_token = base::StringFieldOr(object, "access_token", "");
  if (t.access_token.empty()) return std::optional<McpOAuthToken>();
  t.refresh_token = base::StringFieldOr(object, "refresh_token", "");
  t.token_type = base::StringFieldOr(object, "token_type", "");
  t.scope = base::StringFieldOr(object, "scope", "");
  t.expires_in = base::IntField(object, "expires_in").value_or(0);
  t.refresh_token_expires_in = base::IntField(object, "refresh_token_expires_in").value_or(0);
  if (auto at = ParseRfc3339(base::StringFieldOr(object, "expires_at", ""))) t.expires_at = *at;
  if (auto at = ParseRfc3339(base::StringFieldOr(object, "refresh_token_expires_at", "")))
    t.refresh_token_expires_at = *at;
  // The refresh expiry alone is worked out from a lifetime; expires_at stays as stored. With now
  // at 12:00 and a lifetime of 3600, the refresh token runs out at 13:00.
  if (IsZero(t.refresh_token_expires_at) && t.refresh_token_expires_in >= 1)
    t.refresh_token_expires_at = Plus(now, t.refresh_token_expires_in);
  return std::optional<McpOAuthToken>(std::move(t));
}

// An OAuth refresh response may leave out the refresh token and scope, so the stored ones must
// survive it. The access token, expires_in and expires_at come from the incoming token even when
// unset, since the old expiry belonged to the access token being replaced.
McpOAuthToken MergeTokens(McpOAuthToken in, const std::optional<McpOAuthToken>& stored) {
  if (!stored) return in;
  if (in.refresh_token.empty()) in.refresh_token = stored->refresh_token;
  if (in.scope.empty()) in.scope = stored->scope;
  if (in.token_type.empty()) in.token_type = stored->token_type;
  if (IsZero(in.refresh_token_expires_at))
    in.refresh_token_expires_at = stored->refresh_token_expires_at;
  if (in.refresh_token_expires_in == 0)
    in.refresh_token_expires_in = stored->refresh_token_expires_in;
  return in;
}

namespace {

class RepositoryImpl final : public McpOAuthTokenRepository {
 public:
  RepositoryImpl(framework::store::StoreSource store, KeySource key, const base::Clock& clock)
      : store_(std::move(store)), key_(std::move(key)), clock_(clock) {}

  base::Status ClearToken(const base::Context&, std::string_view server_id) override {
    auto record = Find(server_id);
    if (!record) return base::Fail(base::Wrap("mcp oauth token repository clear", record.error()));
    record->SetJsonNull("oauth_token");
    record->Clear("oauth_connected_at");
    return store_()->SaveNoValidate(*record);
  }

  base::Result<McpOAuthTokenStatus> GetStatus(const base::Context&,
                                              std::string_view server_id) override {
    auto record = Find(server_id);
    if (!record) return base::Fail(base::Wrap("mcp oauth token repository status", record.error()));
    auto token = Read(*record);
    if (!token) return base::Fail(base::Wrap("mcp oauth token repository status", token.error()));
    McpOAuthTokenStatus status;
    if (*token) {
      status.connected = true;
      // Uses NeedsReauthorization and not IsExpired, so an access token that can still be renewed
      // is not reported as expired.
      status.expired = (*token)->NeedsReauthorization(clock_.Now());
    }
    if (auto at = record->GetDateTime("oauth_connected_at")) status.oauth_connected_at = *at;
    return status;
  }

  base::Result<McpOAuthToken> GetToken(const base::Context&, std::string_view server_id) override {
    auto record = Find(server_id);
    if (!record) return base::Fail(base::Wrap("mcp oauth token repository get", record.error()));
    auto token = Read(*record);
    if (!token) return base::Fail(base::Wrap("mcp oauth token repository get", token.error()));
    // Returned without a wrapper, so that CheckUsable can tell a server without a token from a
    // failed read.
    if (!*token) return base::Fail(ErrTokenNotFound());
    return **token;
  }

  base::Status SaveToken(const base::Context&, std::string_view server_id,
                         const McpOAuthToken& token) override {
    // TokenFromStored reads an empty access token as no token, so storing one would silently
    // disconnect the server.
    if (token.access_token.empty())
      return base::Fail("mcp oauth token repository save: empty access token");
    auto record = Find(server_id);
    if (!record) return base::Fail(base::Wrap("mcp oauth token repository save", record.error()));
    // A stored value that cannot be read is treated as absent instead of failing the save, so a
    // new authorization can replace it; nothing is carried over from it then.
    auto stored = Read(*record);
    McpOAuthToken merged = MergeTokens(token, stored ? *stored : std::optional<McpOAuthToken>());
    const base::Time now = clock_.Now();
    // Fixes the refresh expiry as an absolute time at the save; otherwise TokenFromStored would
    // count the lifetime anew from the time of each read.
    if (IsZero(merged.refresh_token_expires_at) && merged.refresh_token_expires_in >= 1)
      merged.refresh_token_expires_at = Plus(now, merged.refresh_token_expires_in);
    record->Set("oauth_token", TokenToStored(merged));
    record->SetDateTime("oauth_connected_at", now);
    return store_()->SaveNoValidate(*record);
  }

 private:
  base::Result<store::Record> Find(std::string_view server_id) {
    store::Store* s = store_ ? store_() : nullptr;
    if (!s) return base::Fail("record store is not open");
    return s->FindRecordById(kServersCollection, server_id);
  }
  base::Result<std::optional<McpOAuthToken>> Read(const store::Record& record) {
    auto opened = OpenTokenField(record, key_ ? key_() : std::string());
    if (!opened) return base::Fail(base::Wrap("decode mcp oauth token", opened.error()));
    return TokenFromStored(*opened, clock_.Now());
  }

  framework::store::StoreSource store_;
  KeySource key_;
  // Held by reference: a clock passed in must outlive the repository.
  const base::Clock& clock_;
};

class ServiceImpl final : public McpOAuthTokenService {
 public:
  ServiceImpl(std::shared_ptr<McpOAuthTokenRepository> repo, const base::Clock& clock)
      : repo_(std::move(repo)), clock_(clock) {}

  // The reasons separate four cases: no token, a failed read, an expired access token with no
  // refresh token, and an expired refresh token. An expired access token with a live refresh token
  // still counts as usable, so the caller may have to refresh it before use.
  Usability CheckUsable(const base::Context& ctx, std::string_view server_id) override {
    auto token = repo_->GetToken(ctx, server_id);
    if (!token) {
      if (base::Is(token.error(), ErrTokenNotFound()))
        return {false, std::string(kReasonNotConnected)};
      return {false, std::string(kReasonStatusUnreadable)};
    }
    const base::Time now = clock_.Now();
    if (!token->NeedsReauthorization(now)) return {true, ""};
    if (token->refresh_token.empty()) return {false, std::string(kReasonTokenExpired)};
    return {false, std::string(kReasonAuthorizationExpired)};
  }

  base::Result<McpOAuthConnectionStatus> ConnectionStatus(const base::Context& ctx,
                                                          std::string_view server_id) override {
    auto status = repo_->GetStatus(ctx, server_id);
    if (!status) return base::Fail(base::Wrap("mcp oauth connection status", status.error()));
    McpOAuthConnectionStatus out;
    out.connected = status->connected;
    out.expired = status->connected && status->expired;
    out.oauth_connected_at = FormatRfc3339(status->oauth_connected_at);
    return out;
  }

  base::Status Disconnect(const base::Context& ctx, std::string_view server_id) override {
    return repo_->ClearToken(ctx, server_id);
  }
  base::Result<McpOAuthToken> GetToken(const base::Context& ctx,
                                       std::string_view server_id) override {
    return repo_->GetToken(ctx, server_id);
  }
  // Drops the stored token just as Disconnect does, refresh token and connect time included, so
  // the user has to connect again.
  base::Status MarkReauthRequired(const base::Context& ctx, std::string_view server_id) override {
    return repo_->ClearToken(ctx, server_id);
  }
  base::Status SaveToken(const base::Context& ctx, std::string_view server_id,
                         const McpOAuthToken& token) override {
    return repo_->SaveToken(ctx, server_id, token);
  }
  // Returns the mutex unlocked; the caller locks it around the refresh. No other method of this
  // class takes it, so GetToken and SaveToken can be called while it is held. mu_ guards only the
  // map and is released on return, so a slow refresh of one server does not hold up the others.
  std::shared_ptr<std::mutex> RefreshLock(std::string_view server_id) override {
    std::lock_guard<std::mutex> g(mu_);
    auto& lock = locks_[std::string(server_id)];
    if (!lock) lock = std::make_shared<std::mutex>();
    return lock;
  }
  const base::Clock& clock() const override { return clock_; }

 private:
  std::shared_ptr<McpOAuthTokenRepository> repo_;
  const base::Clock& clock_;
  std::mutex mu_;
  // Entries are not removed, because two callers for one id must meet on the same mutex.
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace

base::Result<std::shared_ptr<McpOAuthTokenRepository>> NewMcpOAuthTokenRepository(
    framework::store::StoreSource store, KeySource key, const base::Clock* clock) {
  if (!store) return base::Fail("mcp oauth token repository: app is required");
  return std::shared_ptr<McpOAuthTokenRepository>(std::make_shared<RepositoryImpl>(
      std::move(store), std::move(key), clock ? *clock : base::Clock::Real()));
}

std::shared_ptr<McpOAuthTokenService> NewMcpOAuthTokenService(
    std::shared_ptr<McpOAuthTokenRepository> repo, const base::Clock* clock) {
  return std::make_shared<ServiceImpl>(std::move(repo), clock ? *clock : base::Clock::Real());
}

}  // namespace tallowfen::mcp
