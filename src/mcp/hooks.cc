/*
 * Guards writes to the server collection in two stages. On a create or update request, OnRequest
 * merges the body with the stored record, resolves masked header values, drops old credentials
 * when the address moves, fills in defaults and validates the result, all on clear values. When
 * the write is executed, the seal hook encrypts the credentials. The order matters: checks need
 * clear text, and sealing has to come last so that clear text is not stored. A failure in either
 * stage returns before next is called and so stops the write.
 */
#include "mcp/hooks.h"

#include <map>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "framework/app.h"
#include "framework/http/api_error.h"
#include "framework/httpclient/describe.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "log/log.h"
#include "mcp/config.h"
#include "mcp/headers.h"
#include "mcp/records.h"

namespace tallowfen::mcp {

namespace store = framework::store;
namespace http = framework::http;
using nlohmann::json;

namespace {

// A secret that cannot be opened counts as not configured, and so does one that is only blanks.
bool SecretConfigured(const store::Record& record, std::string_view key) {
  auto secret = OpenSecret(record.GetString("oauth_client_secret"), key);
  return secret && !base::TrimSpace(*secret).empty();
}

// The trimmed "oauth_client_secret" of the body, "" when absent.
std::string SecretFromBody(const json& body) {
  const json* v = base::FindField(body, "oauth_client_secret");
  if (!v || v->is_null()) return "";
  // A value that is not a string is taken as its JSON text, so the number 12345 becomes "12345".
  std::string text = v->is_string() ? v->get<std::string>() : base::DumpJson(*v);
  return std::string(base::TrimSpace(text));
}

// The clear headers the record is to hold: the body's, checked, with masked values taken from
// the stored headers (none are kept when the server's address changes: `moved`).
base::Result<std::map<std::string, std::string>> HeadersFromBody(
    const json& value, const std::map<std::string, std::string>& stored, bool moved) {
  std::map<std::string, std::string> out;
  json object = value;
  if (value.is_string()) {
    // A blank string means no headers, as null does; other text must parse to a JSON object.
    if (base::TrimSpace(value.get<std::string>()).empty()) return out;
    auto parsed = base::ParseJson(value.get<std::string>());
    if (!parsed) return base::Fail("headers must be a JSON object");
    object = *parsed;
  }
  if (object.is_null()) return out;
  if (!object.is_object()) return base::Fail("headers must be a JSON object");
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == kSealedHeadersKey) continue;  // the sealed part is never taken from a client
    if (!it.value().is_string())
      return base::Fail(fmt::format("header {} must be a string", base::Quote(it.key())));
    std::string v = it.value().get<std::string>();
    if (auto st = ValidateHeader(it.key(), v); !st) return base::Fail(st.error());
    // The mask stands for "keep what is stored". With X-Key stored as "abc", sending the mask
    // under X-Key yields "abc". The lookup is by exact name, so the mask under x-key is refused
    // for having no stored value.
    if (v == kMaskedHeaderValue) {
      // Tested before the lookup so that the user learns why the value is gone, instead of hearing
      // that none was stored.
      if (moved)
        return base::Fail(fmt::format(
            "header {} must be entered again: stored header values are not kept when the "
            "server's address changes",
            base::Quote(it.key())));
      auto kept = stored.find(it.key());
      if (kept == stored.end())
        return base::Fail(
            fmt::format("header {} has no stored value to keep", base::Quote(it.key())));
      v = kept->second;
    }
    out[it.key()] = std::move(v);
  }
  return out;
}

// The error's text becomes the message the client sees, and the error itself is passed along with
// it.
base::Status BadRequest(const base::Error& err) {
  return base::Fail(http::NewBadRequestError(err.Text(), nullptr, err));
}

// A server of that name in that account other than `self`.
base::Status CheckUniqueName(store::Store& s, const store::Record& record) {
  const std::string account = record.GetString("account");
  const std::string name = record.GetString("name");
  // Without both an account and a name there is nothing to compare, so the check passes.
  if (account.empty() || name.empty()) return base::Ok();
  // Excluding the record's own id lets an update keep its name. One match is enough to refuse,
  // hence the limit of 1.
  auto same = s.FindRecordsByFilter(kServersCollection,
                                    "account = {:account} && name = {:name} && id != {:id}", "", 1,
                                    0, {{"account", account}, {"name", name}, {"id", record.Id()}});
  // A failed query is returned as it is, not as a bad request, since the client did not cause it.
  if (!same) return base::Fail(same.error());
  if (!same->empty())
    return base::Fail(http::NewBadRequestError(
        fmt::format("An MCP server named {} already exists", base::Quote(name))));
  return base::Ok();
}

base::Status OnRequest(framework::App& app, framework::api::RecordRequestEvent& e,
                       const store::Next& next, bool update) {
  if (!e.record || (!e.auth && !e.superuser)) return next();  // the rules refuse guests
  store::Record& record = *e.record;
  const std::string key = app.EncryptionKey();
  const json& body = e.Body();

  // e.record already carries the new values, so the state before the update has to be read from
  // the store. It stays empty for a create.
  std::optional<store::Record> stored;
  if (update) {
    auto found = e.store->FindRecordById(kServersCollection, record.Id());
    if (!found) return next();
    stored = std::move(*found);
  }
  // An update that sends the server's requests elsewhere keeps none of the stored credentials
  // (header values, client secret, token): each must come with the same request.
  const bool moved = stored && body.is_object() && body.contains("url") &&
                     framework::httpclient::UrlDestination(stored->GetString("url")) !=
                         framework::httpclient::UrlDestination(record.GetString("url"));

  // Headers.
  if (body.is_object() && body.contains("headers")) {
    // Stays empty after a move, or when the stored headers cannot be opened; a masked value is
    // then refused.
    std::map<std::string, std::string> kept;
    if (stored && !moved) {
      auto opened = OpenServerHeaders(*stored, key);
      if (opened) kept = std::move(*opened);
    }
    auto headers = HeadersFromBody(body["headers"], kept, moved);
    if (!headers) return BadRequest(headers.error());
    json clear = json::object();
    for (const auto& [n, v] : *headers) clear[n] = v;
    // A null in the body stays null, while "" or {} is stored as an empty object.
    // BuildConfigFromRecord tells the two apart through has_headers.
    record.Set("headers", body["headers"].is_null() ? json() : clear);
  } else if (moved) {
    // The body brought no headers, so the ones of the old address are removed.
    record.Set("headers", json());
  }
  // The sealed headers, the secret and the token must go as well, or they would be used with the
  // new address. The secret is cleared even when the body brings a new one; the OAuth step below
  // sets it again from the body.
  if (moved) {
    record.Set(kSealedHeadersField, json());
    record.Set("oauth_client_secret", std::string());
    record.Set("oauth_token", json());
    record.Clear("oauth_connected_at");
  }

  // The address: an http or https URL (a create always has one to check; an update when it
  // changes it).
  if (!update || (body.is_object() && body.contains("url"))) {
    const std::string url(base::TrimSpace(record.GetString("url")));
    record.Set("url", url);  // stored as it is checked and used, without blanks around it
    // An empty address is not judged here; only a non-empty one must be http or https.
    if (!url.empty() && !framework::httpclient::IsHttpUrl(url)) {
      return base::Fail(http::NewBadRequestError(
          update ? "Failed to update record." : "Failed to create record.",
          json{{"url",
                {{"code", "validation_invalid_url"},
                 {"message",
                  "Must be an http or https URL, such as https://mcp.example.com/mcp."}}}}));
    }
  }

  // The defaults of the two selects, which the collection leaves to the writer.
  if (!update) {
    if (record.GetString("transport").empty())
      record.Set("transport", std::string(kTransportStreamableHTTP));
    // Needs the headers settled above: a create with {"X-Key": "abc"} and no auth_type becomes
    // "headers", one without headers becomes "none".
    if (record.GetString("auth_type").empty()) {
      auto headers = OpenServerHeaders(record, key);
      record.Set("auth_type", std::string(headers && !headers->empty() ? kAuthHeaders : kAuthNone));
    }
  }
  if (auto st = CheckUniqueName(*e.store, record); !st) return st;

  // The client secret: clear while the request is checked and validated, sealed on write.
  if (auto open = OpenSecret(record.GetString("oauth_client_secret"), key)) {
    // An update that leaves the secret alone still holds the sealed text, which is opened here for
    // the checks. A clear value stays as it is.
    if (SecretSealed(record.GetString("oauth_client_secret")))
      record.Set("oauth_client_secret", *open);
  }
  if (record.GetString("auth_type") == kAuthOAuth) {
    // A non-blank secret from the body wins. Otherwise an update at the same address keeps the
    // stored one, so a form sent with an empty secret field does not erase it.
    std::string secret = SecretFromBody(body);
    if (!secret.empty()) {
      record.Set("oauth_client_secret", secret);
    } else if (stored && !moved && SecretConfigured(*stored, key)) {
      auto opened = OpenSecret(stored->GetString("oauth_client_secret"), key);
      if (opened) record.Set("oauth_client_secret", *opened);
    }
  }
  // The stored record is withheld after a move, so its secret cannot satisfy the check for the new
  // address.
  if (auto st = ValidateMCPServerOAuth(record, stored && !moved ? &*stored : nullptr, key); !st) {
    // Replaces the general "secret is required" message, which would puzzle a user who had entered
    // a secret before the address changed.
    if (moved && !SecretConfigured(record, key) && record.GetString("auth_type") == kAuthOAuth)
      return BadRequest(base::Error(
          "oauth client secret must be entered again: the stored secret is not kept when the "
          "server's address changes"));
    return BadRequest(st.error());
  }
  return next();
}

}  // namespace

// Servers without OAuth pass unchecked. The client id must be in the record itself, but the secret
// may come from either record; stored may be null. The client id is checked first, so its message
// comes first when both are missing.
base::Status ValidateMCPServerOAuth(const store::Record& record, const store::Record* stored,
                                    std::string_view key) {
  if (record.GetString("auth_type") != kAuthOAuth) return base::Ok();
  if (base::TrimSpace(record.GetString("oauth_client_id")).empty())
    return base::Fail("oauth client id is required");
  if (!SecretConfigured(record, key) && !(stored && SecretConfigured(*stored, key)))
    return base::Fail("oauth client secret is required");
  return base::Ok();
}

void SetupHooks(framework::App& app) {
  // The hooks keep this pointer and ask the app for the key at each use, so the app must outlive
  // them.
  framework::App* a = &app;
  // Limits the hooks to the server collection; records of other collections do not reach them.
  const std::vector<std::string> tags = {std::string(kServersCollection)};
  app.OnRecordCreateRequest().Bind(
      [a](framework::api::RecordRequestEvent& e, const store::Next& next) {
        return OnRequest(*a, e, next, false);
      },
      tags);
  app.OnRecordUpdateRequest().Bind(
      [a](framework::api::RecordRequestEvent& e, const store::Next& next) {
        return OnRequest(*a, e, next, true);
      },
      tags);
  auto seal = [a](store::RecordEvent& e, const store::Next& next) -> base::Status {
    if (e.record) {
      // If sealing fails, next is not called, so the write ends with the error and no clear
      // credentials are stored.
      if (auto st = SealServerRecord(*e.record, a->EncryptionKey()); !st) return st;
    }
    return next();
  };
  app.OnRecordCreateExecute().Bind(seal, tags);
  app.OnRecordUpdateExecute().Bind(seal, tags);
}

}  // namespace tallowfen::mcp
