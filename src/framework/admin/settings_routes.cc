// The settings API: read (secrets masked), change by groups, and a test mail.
#include <array>
#include <chrono>

#include "base/context.h"
#include "framework/admin/internal.h"
#include "framework/http/api_error.h"
#include "framework/mail/mail.h"
#include "framework/settings/settings.h"

namespace tallowfen::framework::admin::internal {

namespace {

using nlohmann::json;

// The top-level keys UpdateSettings accepts. A new group has to be named here, or changes to it
// are refused, and Problems needs a call for it, or its field messages are not collected.
constexpr std::array<std::string_view, 7> kGroups = {"meta", "smtp",         "s3",        "backups",
                                                     "logs", "trustedProxy", "rateLimits"};

// The secrets of the document, as paths of keys.
const std::vector<std::vector<std::string>>& SecretPaths() {
  // UpdateSettings uses these paths to put stored secrets back. A secret left out would be
  // overwritten by its mask when a client returns the document as it was shown.
  static const std::vector<std::vector<std::string>> kPaths = {
      {"smtp", "password"}, {"s3", "secret"}, {"backups", "s3", "secret"}};
  return kPaths;
}

constexpr std::string_view kInvalidMessage =
    "An error occurred while validating the submitted data.";

// Objects merge key by key; anything else replaces.
void Merge(json& into, const json& patch) {
  // Arrays are replaced whole, and a null in the patch is stored as null instead of removing the
  // key.
  if (!into.is_object() || !patch.is_object()) {
    into = patch;
    return;
  }
  // Indexing creates an absent key as null, which is no object, so the inner call just takes the
  // patch value. With {"smtp": {"port": 25}} only the port changes and the other smtp keys stay.
  for (auto it = patch.begin(); it != patch.end(); ++it) Merge(into[it.key()], it.value());
}

// Follows the keys without creating any; null when a key is absent or a value on the way is no
// object. The result points into `doc` and holds only until that part of it changes.
const json* At(const json& doc, const std::vector<std::string>& path) {
  const json* cur = &doc;
  for (const std::string& key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// The field messages of a refused group, as {"field": {"code", "message"}}.
json FieldsOf(const base::Status& st) {
  json out = json::object();
  if (st) return out;
  if (const auto* v = base::As<settings::ValidationErrors>(st.error())) {
    for (const auto& [field, message] : v->fields) {
      out[field] = {{"code", "validation_invalid"}, {"message", message}};
    }
  } else {
    // An error without a field list still has to show up as a problem, so its text goes under the
    // key "_".
    out["_"] = {{"code", "validation_invalid"}, {"message", st.error().Text()}};
  }
  return out;
}

// Every refused field of every group: {"<group>": {"<field>": {...}}}, backups.s3 nested.
json Problems(const settings::Settings& s) {
  json data = json::object();
  // A group without problems adds no key, so an empty result means that the settings passed and
  // may go on to Save.
  auto add = [&data](const char* group, const base::Status& st) {
    json fields = FieldsOf(st);
    if (!fields.empty()) data[group] = std::move(fields);
  };
  add("meta", s.meta.Validate());
  add("smtp", s.smtp.Validate());
  add("s3", s.s3.Validate());
  add("logs", s.logs.Validate());
  add("trustedProxy", s.trusted_proxy.Validate());
  add("rateLimits", s.rate_limits.Validate());
  settings::BackupsSettings own = s.backups;
  // The nested s3 is blanked in a copy, so that its messages come only from its own Validate and
  // land under backups.s3 instead of among the fields of backups itself.
  own.s3 = {};
  json backups = FieldsOf(own.Validate());
  json nested = FieldsOf(s.backups.s3.Validate());
  if (!nested.empty()) backups["s3"] = std::move(nested);
  if (!backups.empty()) data["backups"] = std::move(backups);
  return data;
}

bool IsPlainEmail(std::string_view s) {
  if (s.empty() || s.size() > 254) return false;
  size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size() ||
      s.find('@', at + 1) != std::string_view::npos)
    return false;
  // Read as unsigned char: where char is signed, a byte above 0x7f would be negative and be
  // refused by the comparison with ' '.
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' ||
        c == '\\' || c == '(' || c == ')')
      return false;
  }
  std::string_view domain = s.substr(at + 1);
  return !domain.starts_with('.') && !domain.ends_with('.') &&
         domain.find("..") == std::string_view::npos;
}

}  // namespace

base::Status ViewSettings(const ConsoleDeps& d, http::Event& e) {
  auto m = SettingsOf(d);
  if (!m) return base::Fail(m.error());
  return e.JSON(200, (*m)->PublicJson());
}

base::Status UpdateSettings(const ConsoleDeps& d, http::Event& e) {
  auto m = SettingsOf(d);
  if (!m) return base::Fail(m.error());
  auto body = e.BodyData();
  if (!body) return base::Fail(body.error());
  if (!(*body)->is_object()) {
    return base::Fail(http::NewBadRequestError("The request body must be a JSON object."));
  }
  json unknown = json::object();
  // Collects each bad group before answering, so one reply names them all. Nothing has been merged
  // at this point.
  for (auto it = (*body)->begin(); it != (*body)->end(); ++it) {
    if (std::find(kGroups.begin(), kGroups.end(), it.key()) == kGroups.end()) {
      unknown[it.key()] = {{"code", "validation_unknown_group"},
                           {"message", "Unknown settings group."}};
    } else if (!it.value().is_object()) {
      unknown[it.key()] = {{"code", "validation_invalid_type"}, {"message", "Must be an object."}};
    }
  }
  if (!unknown.empty()) return base::Fail(http::NewBadRequestError(kInvalidMessage, unknown));

  settings::Settings current = (*m)->Get();
  // Kept apart from `doc`, because after the merge the stored secrets can no longer be read from
  // there.
  const json stored = current.ToJson();
  json doc = stored;
  Merge(doc, **body);
  // A secret sent back as it was shown (masked) keeps its stored value.
  for (const auto& path : SecretPaths()) {
    const json* sent = At(doc, path);
    // Only the exact mask counts as unchanged. An empty text is a new value and clears the secret.
    if (!sent || !sent->is_string() || sent->get<std::string>() != settings::kMask) continue;
    const json* kept = At(stored, path);
    json* slot = &doc;
    // At has just found this path in `doc`, so the indexing creates no keys.
    for (const std::string& key : path) slot = &(*slot)[key];
    *slot = kept ? *kept : json("");
  }
  // FromJson settles the types and Problems the values; both must pass before Save is called.
  auto next = settings::Settings::FromJson(doc);
  if (!next) {
    // The text names the group and key of the wrong type ("settings: smtp.port: must be ...").
    return base::Fail(http::NewBadRequestError(next.error().Text()));
  }
  if (json problems = Problems(*next); !problems.empty()) {
    return base::Fail(http::NewBadRequestError(kInvalidMessage, problems));
  }
  if (auto st = (*m)->Save(*next); !st) {
    // Save can still refuse the settings itself: that is the client's error and answers 400, while
    // any other failure answers 500.
    if (base::Is(st.error(), settings::ErrInvalidSettings())) {
      return base::Fail(http::NewBadRequestError(kInvalidMessage, nullptr, st.error()));
    }
    return base::Fail(
        http::NewInternalServerError("Failed to save the settings.", nullptr, st.error()));
  }
  return e.JSON(200, (*m)->PublicJson());
}

base::Status SendTestEmail(const ConsoleDeps& d, http::Event& e) {
  auto m = SettingsOf(d);
  if (!m) return base::Fail(m.error());
  auto body = e.BodyData();
  if (!body) return base::Fail(body.error());
  std::string to;
  if ((*body)->is_object()) {
    // An "email" that is no text is treated like an absent one and gets the "Cannot be blank."
    // reply below.
    if (auto it = (*body)->find("email"); it != (*body)->end() && it->is_string()) to = *it;
  }
  if (to.empty()) {
    return base::Fail(
        FieldError(kInvalidMessage, "email", "validation_required", "Cannot be blank."));
  }
  if (!IsPlainEmail(to)) {
    return base::Fail(FieldError(kInvalidMessage, "email", "validation_is_email",
                                 "Must be a valid email address."));
  }
  settings::Settings s = (*m)->Get();
  if (!s.smtp.enabled || !d.mailer) {
    return base::Fail(http::NewBadRequestError(
        "Mail is switched off: enable SMTP in the mail settings to send a test mail."));
  }
  mail::Message message;
  message.from = {s.meta.sender_name, s.meta.sender_address};
  message.to = {{"", to}};
  message.subject = "Test mail from " + s.meta.app_name;
  message.text = "This is a test mail from the administration console of " + s.meta.app_name +
                 " (" + s.meta.app_url + ").\r\n\r\nIt arrived, so the mail settings work.\r\n";
  auto [ctx, cancel] = base::WithTimeout(e.context(), std::chrono::seconds(30));
  base::Status sent = d.mailer->Send(ctx, message);
  // Called right after Send and before the result is looked at, so that success and failure both
  // release the timeout.
  cancel();
  if (!sent) {
    return base::Fail(http::NewBadRequestError(
        "Failed to send the test mail: " + sent.error().Text(), nullptr, sent.error()));
  }
  return e.NoContent(204);
}

}  // namespace tallowfen::framework::admin::internal
