/*
 * Serves the list, view, create, update and delete routes of a collection's records, plus a health
 * route and a middleware that answers storage failures with 500. A list request first tries a kept
 * reply. View, update and delete check the rule on the stored record before loading it, while
 * create fills a new record and leaves the rule to the store. Writes run as the innermost step of
 * a hook chain, and the reply is made from what the chain left behind. Options, default hooks and
 * kept replies live in one object shared by the handlers; the kept replies have their own mutex.
 */
#include "framework/api/record_api.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include "base/log/log.h"
#include "framework/db/database.h"
#include "framework/filter/filter.h"
#include "framework/http/api_error.h"
#include "framework/security/random.h"

namespace tallowfen::framework::api {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kOnlySuperusers = "Only superusers can perform this action.";

// One object for the whole process, so that a reference or pointer to it stays valid however long
// an event holds it.
const json& EmptyObject() {
  static const json empty = json::object();
  return empty;
}

// Everything the rules need to know about the caller, kept alive for one request.
struct Caller {
  std::shared_ptr<const store::Record> auth;
  const json* auth_json = nullptr;
  json own_auth_json;  // when the resolver gave no rule form
  json query_json = json::object();
  json body_json = json::object();
  bool superuser = false;
  store::Access access;

  Caller() = default;
  // Link stores pointers to this object's own members, so a copy would keep pointing into the
  // object it was copied from.
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // Must run after `auth`, `auth_json` and `superuser` are set, since those are copied here. The
  // body is linked by address, so handlers may assign `body_json` later, as long as they do so
  // before a rule is checked.
  void Link(const http::Event& e) {
    access.superuser = superuser;
    access.request.auth = auth ? auth_json : nullptr;
    access.request.body = &body_json;
    access.request.query = &query_json;
    access.request.method = e.request().method();
  }
};

// Separate from LoadCaller because HandleList needs the auth record for its cache key before it
// knows whether the rest of the caller is needed. Without a resolver the caller is a guest.
RequestAuth FindAuth(http::Event& e, const RecordApiOptions& options) {
  return options.auth ? options.auth(e) : RequestAuth{};
}

// Fills `caller` from the request and its auth record (FindAuth).
void LoadCaller(http::Event& e, RequestAuth found, Caller& caller) {
  caller.auth = std::move(found.record);
  caller.auth_json = found.rule_json;
  if (caller.auth) {
    if (!caller.auth_json) {
      // Built only when the resolver gave no form of its own, and stored in the caller so that the
      // pointer lives as long as the access data.
      caller.own_auth_json = caller.auth->ToJson(true);
      caller.auth_json = &caller.own_auth_json;
    }
    caller.superuser = caller.auth->CollectionName() == kSuperusersCollection;
  }
  for (const auto& [name, value] : e.request().query()) {
    // Rules see a single value per name: of a repeated parameter the first one met is kept, and
    // later ones are ignored.
    if (!caller.query_json.contains(name)) caller.query_json[name] = value;
  }
  caller.Link(e);
}

void LoadCaller(http::Event& e, const RecordApiOptions& options, Caller& caller) {
  LoadCaller(e, FindAuth(e, options), caller);
}

// List replies kept for the same request (collection, method and query as sent) of the same
// caller. A reply is handed out again only while the store, its schema and the caller's auth
// record are the objects it was made with (the store hands out one auth record object while
// the record is unchanged) and the database says that nothing its list and total read was
// written since (Store::IsCurrent, which also notices other processes' commits). Bounded in
// entries, in the size of one reply and in the bytes of all. Thread-safe.
class ListReplies {
 public:
  static constexpr size_t kMaxEntries = 1024;
  // 256 << 10 is 262144 bytes for one body, and 16 << 20 is 16777216 bytes for all bodies and
  // their keys together.
  static constexpr size_t kMaxReplyBytes = 256 << 10;
  static constexpr size_t kMaxBytes = 16 << 20;

  // The shared pointers keep schema and auth record alive as long as the entry. Their addresses
  // can't be reused by newer objects meanwhile, which is what lets Find compare plain pointers.
  // The store is only compared by address, never read through this pointer.
  struct Made {
    const store::Store* store = nullptr;
    std::shared_ptr<const filter::Schema> schema;
    std::shared_ptr<const store::Record> auth;
  };

  static std::string Key(const http::Request& req, std::string_view collection,
                         const store::Record* auth) {
    // For example "posts\nGET\nc1/r1\npage=2" for record r1 of the collection with id c1; a guest
    // leaves the third part empty. The query goes in unparsed, so the same parameters in another
    // order make a separate entry.
    std::string key;
    key.reserve(collection.size() + req.method().size() + req.raw_query().size() + 40);
    key += collection;
    key += '\n';
    key += req.method();
    key += '\n';
    if (auth) {
      key += auth->collection().id;
      key += '/';
      key += auth->Id();
    }
    key += '\n';
    key += req.raw_query();
    return key;
  }

  // The kept reply of `key` when it is still the one the request would get now.
  std::shared_ptr<const std::string> Find(const std::string& key, const store::Store& s,
                                          const filter::Schema* schema, const store::Record* auth) {
    std::shared_ptr<const Entry> entry;
    {
      // The lock covers the lookup only. The shared pointer keeps the entry alive when another
      // thread clears the map, and entries don't change once stored, so the checks below can run
      // without the lock.
      std::lock_guard<std::mutex> g(mu_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return nullptr;
      entry = it->second;
    }
    // A stale entry is left where it is; the next Keep under the same key replaces it.
    if (entry->made.store != &s || entry->made.schema.get() != schema ||
        entry->made.auth.get() != auth || !s.IsCurrent(entry->list))
      return nullptr;
    return entry->body;
  }

  // Keeps `body`, the reply made from `list` (a list the store keeps), under `key`.
  void Keep(std::string key, Made made, const store::Store::SharedList& list,
            std::shared_ptr<const std::string> body) {
    if (!list.kept || body->size() > kMaxReplyBytes) return;
    auto entry = std::make_shared<Entry>();
    entry->made = std::move(made);
    // Only what tells whether it is current: the records stay with the store.
    entry->list.kept = list.kept;
    entry->list.stamp = list.stamp;
    entry->list.count_stamp = list.count_stamp;
    entry->list.counted = list.counted;
    entry->body = std::move(body);
    // Counts body and key. The same sum is taken off when an entry is replaced, or `bytes_` would
    // drift away from what the map holds. It is computed before the key is moved into the map.
    const size_t size = entry->body->size() + key.size();
    std::lock_guard<std::mutex> g(mu_);
    // The old entry goes before the limits are tested, so replacing one of 1024 entries does not
    // trip the entry limit.
    if (auto it = entries_.find(key); it != entries_.end()) {
      bytes_ -= it->second->body->size() + key.size();
      entries_.erase(it);
    }
    // There is no eviction one by one: when the new entry would not fit, all are dropped. With
    // 1024 entries held, a new key leaves a map of just that one.
    if (entries_.size() >= kMaxEntries || bytes_ + size > kMaxBytes) {
      entries_.clear();
      bytes_ = 0;
    }
    bytes_ += size;
    entries_.emplace(std::move(key), std::move(entry));
  }

 private:
  struct Entry {
    Made made;
    store::Store::SharedList list;
    std::shared_ptr<const std::string> body;
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
  size_t bytes_ = 0;
};

base::Status ReplyJsonText(http::Event& e, std::shared_ptr<const std::string> body) {
  if (!e.response().written()) e.response().headers().Set("Content-Type", "application/json");
  // Read before the call, because the order in which arguments are evaluated is not fixed and
  // `body` is moved from in the same call.
  const size_t size = body->size();
  return e.response().Write(200, std::move(body), 0, size);
}

base::Result<store::Store*> CurrentStore(const RecordApiOptions& options) {
  store::Store* s = options.store ? options.store() : nullptr;
  if (!s) return base::Fail(http::NewInternalServerError({}, nullptr, base::Error("no store")));
  return s;
}

base::Result<std::shared_ptr<const store::Collection>> FindCollection(store::Store& s,
                                                                      http::Event& e) {
  auto c = s.FindCollection(e.request().PathValue("collection"));
  if (!c)
    return base::Fail(http::NewNotFoundError("Missing collection context.", nullptr, c.error()));
  return *c;
}

// The shared pointer keeps the collection alive for the whole request, even if the store replaces
// its schema meanwhile.
struct WriteTarget {
  store::Store* store;
  std::shared_ptr<const store::Collection> collection;
};

// The store and the collection a create, update or delete names; views are read-only.
base::Result<WriteTarget> FindWriteTarget(http::Event& e, const RecordApiOptions& options) {
  auto s = CurrentStore(options);
  if (!s) return base::Fail(s.error());
  auto c = FindCollection(**s, e);
  if (!c) return base::Fail(c.error());
  if ((*c)->IsView())
    return base::Fail(http::NewBadRequestError("View collections are read-only."));
  return WriteTarget{*s, std::move(*c)};
}

json ValidationData(const store::ValidationErrors& errs) {
  json data = json::object();
  for (const auto& [field, fe] : errs.fields) {
    data[field] = {{"code", fe.code}, {"message", fe.message}};
  }
  return data;
}

// Store errors in the terms of the API. Anything else passes unchanged (and is answered
// generically by the HTTP layer).
base::Error ApiFailure(const base::Error& err, std::string_view action) {
  // The order matters. A storage failure is tested first, so it answers 500 even when it is
  // wrapped in another API error; after that an existing API error keeps its own status and
  // message. `action` only fills the message, as in "Failed to create record."
  if (db::IsStorageFailure(err)) return http::NewInternalServerError({}, nullptr, err);
  if (base::As<http::ApiError>(err)) return err;
  if (base::Is(err, store::ErrSuperusersOnly())) {
    return http::NewForbiddenError(kOnlySuperusers, nullptr, err);
  }
  if (base::Is(err, store::ErrValidation())) {
    const auto* errs = base::As<store::ValidationErrors>(err);
    return http::NewBadRequestError(fmt::format("Failed to {} record.", action),
                                    errs ? ValidationData(*errs) : json::object(), err);
  }
  if (base::Is(err, store::ErrRuleRefused())) {
    return http::NewBadRequestError(fmt::format("Failed to {} record.", action), nullptr, err);
  }
  if (base::Is(err, filter::ErrInvalidFilter())) {
    return http::NewBadRequestError("Invalid filter or sort.", nullptr, err);
  }
  if (base::Is(err, db::ErrQueryInterrupted())) {
    return http::NewBadRequestError("The filter is too expensive.", nullptr, err);
  }
  return err;
}

// A count from a query: a number too large for int64 reads as the largest one (a page far
// beyond the end stays far beyond it); other text reads as `fallback`.
int64_t ParseCount(std::string_view text, int64_t fallback) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // On overflow from_chars still moves `ptr` past the digits, so the end check tells a pure number
  // from one with text behind it. "99999999999999999999" gives the largest value, while the same
  // digits followed by "x" give the fallback.
  if (ec == std::errc::result_out_of_range && ptr == text.data() + text.size())
    return text.starts_with('-') ? std::numeric_limits<int64_t>::min()
                                 : std::numeric_limits<int64_t>::max();
  // "12x" stops before the end, and "" or "+5" don't parse at all; each gives the fallback.
  if (ec != std::errc() || ptr != text.data() + text.size()) return fallback;
  return v;
}

bool ParseBool(std::string_view text) {
  return text == "1" || text == "true" || text == "TRUE" || text == "True" || text == "t";
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

ordered_json RecordReply(const store::Record& record, std::string_view fields) {
  if (fields.empty() || fields == "*") return record.ToOrderedJson(false);
  return PickFields(record.ToOrderedJson(false), fields);
}

// The body map and the uploads of a create or update request.
struct Body {
  json values = json::object();
  std::map<std::string, std::vector<http::FormFile>> files;
  bool multipart = false;
};

base::Result<Body> ReadBody(http::Event& e) {
  Body body;
  std::string type = http::MediaType(e.request().Header("Content-Type"));
  if (type == "multipart/form-data") {
    auto form = e.Multipart();
    if (!form) return base::Fail(form.error());
    body.multipart = true;
    for (const auto& [name, values] : (*form)->values) {
      // A form does not say whether a field is a list, so the count decides: one "tag" part gives
      // "a", two give ["a", "b"].
      if (values.size() == 1) {
        body.values[name] = values.front();
      } else {
        body.values[name] = values;
      }
    }
    body.files = (*form)->files;
    return body;
  }
  auto data = e.BodyData();
  if (!data) return base::Fail(data.error());
  // A null body counts as an empty object, so a create or update without values goes on with no
  // fields to set.
  if ((*data)->is_null()) return body;
  if (!(*data)->is_object()) {
    return base::Fail(http::NewBadRequestError("The request body must be a JSON object."));
  }
  body.values = **data;
  return body;
}

// A single text counts as a list of one. Empty texts, and entries or values of other types, are
// dropped, so "", [] and null all give an empty list.
std::vector<std::string> AsNameList(const json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    if (!value.get<std::string>().empty()) out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& v : value) {
      if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

// Copies the body's field values and uploads into `record`. Keys that are no fields are ignored.
base::Status FillRecord(http::Event& e, store::Record& record, const Body& body,
                        const Caller& caller, const UploadConverter& upload,
                        const PasswordGuessLimit& guesses) {
  // Problems are gathered in `invalid` so that one reply can name several fields, and the record
  // is filled along the way. After a failure it may be partly changed, so the caller must drop it
  // without saving.
  const store::Collection& c = record.collection();
  const json& values = body.values;
  bool is_new = record.IsNew();
  json invalid = json::object();

  for (const store::Field& f : c.fields) {
    if (f.name == "id") {
      // The id can be chosen only on create. An empty or non-text id is ignored instead of
      // refused, and on update the key has no effect.
      if (is_new && values.contains("id") && values["id"].is_string() &&
          !values["id"].get<std::string>().empty()) {
        record.SetId(values["id"].get<std::string>());
      }
      continue;
    }
    // Passwords are handled after the loop, where the confirmation and the old password are at
    // hand. Values sent for autodate fields, and for tokenKey below, are ignored for superusers
    // too.
    if (f.type == store::FieldType::kAutodate || f.type == store::FieldType::kPassword) continue;
    if (c.IsAuth() && f.name == "tokenKey") continue;
    // Only superusers may mark an address as verified; for everyone else it takes the
    // verification flow.
    if (c.IsAuth() && f.name == "verified" && !caller.superuser) continue;

    if (f.type == store::FieldType::kFile) {
      if (auto it = values.find(f.name); it != values.end()) {
        // The names to keep; "" / [] / null clears the field.
        std::vector<std::string> keep = AsNameList(*it);
        // With a.png and b.png stored, sending "a.png" removes b.png. A sent name that is not
        // stored is ignored, so a client can't attach a file by naming it. When the field is
        // absent from the body, nothing is removed.
        for (const std::string& name : record.GetStringList(f.name)) {
          if (std::find(keep.begin(), keep.end(), name) == keep.end())
            record.RemoveFile(f.name, name);
        }
      }
      if (auto it = body.files.find(f.name); it != body.files.end()) {
        bool first = true;
        for (const http::FormFile& part : it->second) {
          auto file = upload(part);
          if (!file) {
            // The reply says only that the file is invalid, while the cause goes to the log. The
            // remaining uploads of this field are skipped; the other fields are still handled.
            invalid[f.name] = {{"code", "validation_invalid_file"}, {"message", "Invalid file."}};
            log::Warn().Err(file.error()).Str("field", f.name).Msg("Upload refused");
            break;
          }
          // A list field gets the uploads added to the files it kept above. A single field takes
          // the first upload, and any further one makes the whole request fail.
          if (f.IsMultiple()) {
            record.AddFile(f.name, std::move(*file));
          } else if (first) {
            record.SetFile(f.name, std::move(*file));
          } else {
            invalid[f.name] = {{"code", "validation_max_select"},
                               {"message", "Only one file is allowed."}};
          }
          first = false;
        }
      }
      continue;
    }

    auto it = values.find(f.name);
    if (it == values.end()) continue;
    // Form values arrive as text, so a JSON field is first tried as raw JSON. A text that
    // SetJsonRaw refuses falls through to Set and is stored as a plain string.
    if (body.multipart && f.type == store::FieldType::kJson && it->is_string()) {
      if (record.SetJsonRaw(f.name, it->get<std::string>())) continue;
    }
    record.Set(f.name, *it);
  }

  // Only superusers set a stored record's address directly; its owner proves the new one
  // through the e-mail change request (a change of letter case only is no change).
  if (c.IsAuth() && !is_new && !caller.superuser &&
      !EqualsIgnoreAsciiCase(record.GetString("email"), record.Original().GetString("email"))) {
    // The loop has already put the sent address into the record, which is why the test compares it
    // with the original. This entry makes the function fail below, so the new address is not
    // saved.
    invalid["email"] = {{"code", "validation_email_change_request"},
                        {"message", "Use the e-mail change request to change the address."}};
  }

  if (c.IsAuth()) {
    // The password fields are texts; null or absent is no value.
    auto text_of = [&](const char* name) -> std::optional<std::string> {
      auto it = values.find(name);
      if (it == values.end() || it->is_null()) return std::string();
      if (it->is_string()) return it->get<std::string>();
      invalid[name] = {{"code", "validation_invalid_type"}, {"message", "Must be a text."}};
      return std::nullopt;
    };
    std::optional<std::string> plain = text_of("password");
    std::optional<std::string> confirm = text_of("passwordConfirm");
    std::optional<std::string> old = text_of("oldPassword");
    // Without a new password the other two fields only get their type checked, and the stored
    // password stays.
    if (plain && !plain->empty()) {
      // An absent confirmation reads as an empty text and so differs from a password that isn't
      // empty: the confirmation is required.
      if (confirm && *confirm != *plain) {
        invalid["passwordConfirm"] = {{"code", "validation_values_mismatch"},
                                      {"message", "Values don't match."}};
      }
      if (!is_new && !caller.superuser && old) {
        // Wrong old passwords count like failed sign-ins: past the limit the check is refused
        // before the password is looked at, also when it is right.
        const std::string guess_key = "update-old-password:" + c.name + ":" + record.Id();
        if (guesses.blocked) {
          if (auto wait = guesses.blocked(guess_key)) {
            // At least 1, so that a wait whose count is 0 does not tell the client to retry at
            // once.
            e.response().headers().Set("Retry-After",
                                       std::to_string(std::max<int64_t>(1, wait->count())));
            return base::Fail(http::NewTooManyRequestsError());
          }
        }
        if (old->empty() || !record.ValidatePassword(*old)) {
          // An empty old password is refused but not counted, since it guesses nothing.
          if (!old->empty() && guesses.count) guesses.count(guess_key);
          invalid["oldPassword"] = {{"code", "validation_invalid_old_password"},
                                    {"message", "Missing or invalid old password."}};
        }
      }
      // Set only when no field has failed so far, so a wrong old password can't reach SetPassword.
      if (invalid.empty()) record.SetPassword(*plain);
    }
  }

  if (!invalid.empty()) {
    return base::Fail(http::NewBadRequestError(
        is_new ? "Failed to create record." : "Failed to update record.", invalid));
  }
  return base::Ok();
}

// Checks `op`'s rule for a stored record: 403 for a null rule, 404 when the record does not
// exist or the rule hides it.
base::Status CheckStoredRule(store::Store& s, const store::Collection& c, std::string_view id,
                             store::RuleOp op, const Caller& caller) {
  if (caller.superuser) return base::Ok();
  // Answered before the store looks for the record, so a 403 says nothing about whether the id
  // exists.
  if (!c.Rule(op)) return base::Fail(http::NewForbiddenError(kOnlySuperusers));
  auto st = s.CheckRule(c.name, id, op, caller.access);
  if (!st) {
    // A hidden record and an absent one give the same 404, so a caller can't find out which ids
    // exist.
    if (base::Is(st.error(), store::ErrRuleRefused()) ||
        base::Is(st.error(), base::ErrNotFound())) {
      return base::Fail(http::NewNotFoundError({}, nullptr, st.error()));
    }
    return base::Fail(ApiFailure(st.error(), "load"));
  }
  return base::Ok();
}

base::Status HandleList(http::Event& e, const RecordApiOptions& options, ListReplies& replies) {
  auto s = CurrentStore(options);
  if (!s) return base::Fail(s.error());
  const http::Request& req = e.request();
  RequestAuth found = FindAuth(e, options);
  const std::string collection = req.PathValue("collection");
  // Taken before anything is read. The same schema object serves for the filter checks below and
  // for the later comparison in Find, so the kept reply is tied to the schema it was checked with.
  ListReplies::Made made{*s, (*s)->Schema(), found.record};
  std::string key = ListReplies::Key(req, collection, found.record.get());
  // Answers before the rule check. That holds because an entry is only made after this same auth
  // record, or a guest, passed the checks below with the same collection, method, query and
  // schema.
  if (auto kept = replies.Find(key, **s, made.schema.get(), found.record.get()))
    return ReplyJsonText(e, std::move(kept));

  auto c = FindCollection(**s, e);
  if (!c) return base::Fail(c.error());
  Caller caller;
  LoadCaller(e, std::move(found), caller);
  if (!caller.superuser && !(*c)->list_rule) {
    return base::Fail(http::NewForbiddenError(kOnlySuperusers));
  }

  // Zero, negative and unreadable pages all become page 1. A perPage of 0 or less becomes the
  // default, and a large one is cut to the maximum.
  int64_t page = std::max<int64_t>(1, ParseCount(req.Query("page"), 1));
  int64_t per_page = ParseCount(req.Query("perPage"), kDefaultPerPage);
  if (per_page <= 0) per_page = kDefaultPerPage;
  per_page = std::min(per_page, kMaxPerPage);
  // A page past what an offset can hold is the last one an offset can reach (it is empty).
  page = std::min(page, std::numeric_limits<int64_t>::max() / per_page);
  bool skip_total = ParseBool(req.Query("skipTotal"));

  store::ListOptions list;
  list.filter = req.Query("filter");
  list.sort = req.Query("sort");
  list.client = true;
  list.access = &caller.access;
  const auto& schema = made.schema;
  // The filter and the sort are checked ahead of the list call so that the reply can say which of
  // them is wrong; ApiFailure has one message for both.
  filter::CompileOptions check;
  check.client = true;
  if (!list.filter.empty()) {
    if (auto st = filter::Check(list.filter, *schema, (*c)->name, check); !st) {
      return base::Fail(http::NewBadRequestError("Invalid filter.", nullptr, st.error()));
    }
  }
  if (!list.sort.empty()) {
    if (auto st = filter::CompileSort(list.sort, *schema, (*c)->name, check); !st) {
      return base::Fail(http::NewBadRequestError("Invalid sort.", nullptr, st.error()));
    }
  }

  list.limit = per_page;
  list.offset = (page - 1) * per_page;
  // Both stay -1 in the reply when the client asked to skip the total, and the store is then given
  // no place to put a count.
  int64_t total = -1, total_pages = -1;
  auto shared = (*s)->ListShared((*c)->name, list, skip_total ? nullptr : &total);
  if (!shared) return base::Fail(ApiFailure(shared.error(), "list"));
  const std::vector<store::Record>* records = shared->records.get();
  // Rounds up: with 30 per page, 61 records give 90 / 30 = 3 pages, 60 give 89 / 30 = 2, and none
  // give 0.
  if (!skip_total) total_pages = (total + per_page - 1) / per_page;

  std::string fields = req.Query("fields");
  if (fields.empty() || fields == "*") {
    // The reply's text written directly, the same as dumping the object built below.
    std::string body =
        fmt::format(R"({{"page":{},"perPage":{},"totalItems":{},"totalPages":{},"items":[)", page,
                    per_page, total, total_pages);
    // When AppendJsonList returns false, the half-written text is dropped and the reply is built
    // as an object below. Only replies written directly are kept; those with picked fields are
    // not.
    bool direct = true;
    if (shared->json) {
      body += *shared->json;  // written once for every reader of the kept list
    } else {
      direct = store::AppendJsonList(body, *records);
    }
    if (direct) {
      body += "]}";
      // The cache and the response share one text, so it isn't copied. `key` and `made` are moved
      // out here, which is fine because this branch always returns.
      auto text = std::make_shared<const std::string>(std::move(body));
      replies.Keep(std::move(key), std::move(made), *shared, text);
      return ReplyJsonText(e, std::move(text));
    }
  }
  ordered_json items = ordered_json::array();
  for (const store::Record& r : *records) items.push_back(RecordReply(r, fields));
  ordered_json reply;
  reply["page"] = page;
  reply["perPage"] = per_page;
  reply["totalItems"] = total;
  reply["totalPages"] = total_pages;
  reply["items"] = std::move(items);
  return e.JSON(200, reply);
}

base::Status HandleView(http::Event& e, const RecordApiOptions& options) {
  auto s = CurrentStore(options);
  if (!s) return base::Fail(s.error());
  auto c = FindCollection(**s, e);
  if (!c) return base::Fail(c.error());
  Caller caller;
  LoadCaller(e, options, caller);
  std::string id = e.request().PathValue("id");
  // The rule comes before the load, so a record the caller may not see is not read here. One
  // deleted between the two steps still ends as 404.
  if (auto st = CheckStoredRule(**s, **c, id, store::RuleOp::kView, caller); !st) return st;
  auto record = (*s)->FindRecordById((*c)->name, id);
  if (!record) return base::Fail(http::NewNotFoundError({}, nullptr, record.error()));
  return e.JSON(200, RecordReply(*record, e.request().Query("fields")));
}

// The request event of a create, update or delete: what its hooks see.
RecordRequestEvent MakeRequestEvent(http::Event& e, store::Store* s,
                                    std::shared_ptr<const store::Collection> c,
                                    store::Record& record, const json& body,
                                    const std::map<std::string, std::vector<http::FormFile>>& files,
                                    const Caller& caller) {
  // The event only borrows: request, store, record, body, files and auth record must outlive the
  // hook chain. The handlers keep them in locals for that reason. Only the collection is held by
  // shared pointer.
  RecordRequestEvent ev;
  ev.http = &e;
  ev.store = s;
  ev.collection = std::move(c);
  ev.record = &record;
  ev.body = &body;
  ev.files = &files;
  ev.auth = caller.auth.get();
  ev.superuser = caller.superuser;
  return ev;
}

// The reply of a create or update once its whole hook chain is done: the record as stored,
// since after-success and request hooks may have saved it again (a computed path, a flag):
// unless the save was the only row this request's thread wrote since `rows_before` and the
// record still holds what it was saved with, when it is the stored record. Nothing is written
// when a hook has replied already.
base::Status ReplyStored(http::Event& e, store::Store& s, const store::Record& saved,
                         uint64_t rows_before) {
  if (e.response().written()) return base::Ok();
  std::string fields = e.request().Query("fields");
  // With a count of 10 before and 11 now, only the save itself wrote a row. At 12 a hook has
  // written too, so the record is read again.
  if (db::Database::RowsWrittenByThisThread() - rows_before == 1 && saved.IsAsStored()) {
    return e.JSON(200, RecordReply(saved, fields));
  }
  auto stored = s.FindRecordById(saved.CollectionName(), saved.Id());
  // If the record can't be read back, for example because a hook deleted it, the reply shows it as
  // it was saved.
  return e.JSON(200, RecordReply(stored ? *stored : saved, fields));
}

base::Status HandleCreate(http::Event& e, const RecordApiOptions& options) {
  auto target = FindWriteTarget(e, options);
  if (!target) return base::Fail(target.error());
  auto& [s, c] = *target;
  Caller caller;
  LoadCaller(e, options, caller);
  // An absent create rule means superusers only, and is refused before the body is read. A rule
  // that is set needs the filled record, so it is checked by CreateWithRule at the end of the
  // chain.
  if (!caller.superuser && !c->create_rule) {
    return base::Fail(http::NewForbiddenError(kOnlySuperusers));
  }
  auto body = ReadBody(e);
  if (!body) return base::Fail(body.error());
  // Must come before the rule is checked: `caller.access` points at this member, and until now it
  // held an empty object.
  caller.body_json = body->values;

  auto record = s->NewRecord(c->name);
  if (!record) return base::Fail(record.error());
  if (auto st = FillRecord(e, *record, *body, caller, options.upload, options.old_password_guesses);
      !st)
    return st;

  RecordRequestEvent ev = MakeRequestEvent(e, s, c, *record, body->values, body->files, caller);
  const uint64_t rows_before = db::Database::RowsWrittenByThisThread();
  auto st = options.hooks->OnRecordCreateRequest().Trigger(
      ev, {c->id, c->name}, [&](RecordRequestEvent& event) -> base::Status {
        // Works on the event's store and record, not on the locals, so a record that a hook put in
        // its place is the one created. The reply below is made from `ev.record` for the same
        // reason.
        if (auto created = event.store->CreateWithRule(*event.record, caller.access); !created) {
          return base::Fail(ApiFailure(created.error(), "create"));
        }
        return base::Ok();
      });
  if (!st) return st;
  return ReplyStored(e, *s, *ev.record, rows_before);
}

base::Status HandleUpdate(http::Event& e, const RecordApiOptions& options) {
  auto target = FindWriteTarget(e, options);
  if (!target) return base::Fail(target.error());
  auto& [s, c] = *target;
  Caller caller;
  LoadCaller(e, options, caller);
  auto body = ReadBody(e);
  if (!body) return base::Fail(body.error());
  // Set before CheckStoredRule, so that an update rule which looks at the request's body sees the
  // values sent.
  caller.body_json = body->values;
  std::string id = e.request().PathValue("id");
  // The rule is judged on the record as stored, before any sent value is applied. Save below
  // therefore takes no access data; the check is done by then.
  if (auto st = CheckStoredRule(*s, *c, id, store::RuleOp::kUpdate, caller); !st) return st;
  auto record = s->FindRecordById(c->name, id);
  if (!record) return base::Fail(http::NewNotFoundError({}, nullptr, record.error()));
  if (auto st = FillRecord(e, *record, *body, caller, options.upload, options.old_password_guesses);
      !st)
    return st;

  RecordRequestEvent ev = MakeRequestEvent(e, s, c, *record, body->values, body->files, caller);
  const uint64_t rows_before = db::Database::RowsWrittenByThisThread();
  auto st = options.hooks->OnRecordUpdateRequest().Trigger(
      ev, {c->id, c->name}, [&](RecordRequestEvent& event) -> base::Status {
        if (auto saved = event.store->Save(*event.record); !saved) {
          return base::Fail(ApiFailure(saved.error(), "update"));
        }
        return base::Ok();
      });
  if (!st) return st;
  return ReplyStored(e, *s, *ev.record, rows_before);
}

base::Status HandleDelete(http::Event& e, const RecordApiOptions& options) {
  auto target = FindWriteTarget(e, options);
  if (!target) return base::Fail(target.error());
  auto& [s, c] = *target;
  Caller caller;
  LoadCaller(e, options, caller);
  std::string id = e.request().PathValue("id");
  if (auto st = CheckStoredRule(*s, *c, id, store::RuleOp::kDelete, caller); !st) return st;
  auto record = s->FindRecordById(c->name, id);
  if (!record) return base::Fail(http::NewNotFoundError({}, nullptr, record.error()));

  const std::map<std::string, std::vector<http::FormFile>> no_files;
  // The event points to the caller's file map, so an empty one is needed as a named local. The
  // body can be the shared empty object.
  RecordRequestEvent ev = MakeRequestEvent(e, s, c, *record, EmptyObject(), no_files, caller);
  return options.hooks->OnRecordDeleteRequest().Trigger(
      ev, {c->id, c->name}, [&](RecordRequestEvent& event) -> base::Status {
        if (auto st = event.store->Delete(*event.record); !st) {
          return base::Fail(ApiFailure(st.error(), "delete"));
        }
        // Replied inside the innermost step, so hook code that runs after it already finds the
        // response written.
        return event.http->NoContent(204);
      });
}

// Keeps ASCII letters and digits in lower case and turns each run of other characters into one
// '_', with none at the start or end. "My Photo (1)" gives "my_photo_1". Text with nothing to keep
// gives an empty result, which the callers have to handle.
std::string Reduce(std::string_view text, size_t max) {
  std::string out;
  for (char ch : text) {
    if (out.size() >= max) break;
    unsigned char u = static_cast<unsigned char>(ch);
    // What isalnum accepts above 0x7f depends on the locale; the second test keeps such bytes out,
    // so the same name gives the same result everywhere.
    if (std::isalnum(u) && u < 0x80) {
      out.push_back(static_cast<char>(std::tolower(u)));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

}  // namespace

const json& RecordRequestEvent::Body() const { return body ? *body : EmptyObject(); }

std::vector<http::FormFile> RecordRequestEvent::Files(const std::string& field) const {
  // Returns copies, and an empty list both for an event without files and for a field without
  // uploads.
  if (!files) return {};
  auto it = files->find(field);
  return it == files->end() ? std::vector<http::FormFile>{} : it->second;
}

base::Result<std::string> StoredFileName(std::string_view original) {
  // Only the last path component counts: clients may send "C:\dir\a.txt" or "../../a.txt".
  size_t slash = original.find_last_of("/\\");
  if (slash != std::string_view::npos) original = original.substr(slash + 1);
  std::string_view stem = original, ext;
  size_t dot = original.rfind('.');
  // A dot at the start does not begin an extension: ".env" becomes the stem "env" with none.
  // "archive.tar.gz" splits at the last dot into "archive_tar" and "gz".
  if (dot != std::string_view::npos && dot > 0) {
    stem = original.substr(0, dot);
    ext = original.substr(dot + 1);
  }
  std::string base = Reduce(stem, 100);
  if (base.empty()) base = "file";
  std::string extension = Reduce(ext, 20);
  // The random part keeps uploads with equal names apart. Without it no name is given at all, so a
  // failure ends the conversion.
  auto suffix = security::RandomString(10, security::kAlphabetLowerDigits);
  if (!suffix) return base::Fail(suffix.error());
  std::string name = base + "_" + *suffix;
  if (!extension.empty()) name += "." + extension;
  return name;
}

base::Result<store::File> DefaultUploadConverter(const http::FormFile& upload) {
  auto name = StoredFileName(upload.filename);
  if (!name) return base::Fail(name.error());
  store::File file;
  file.name = std::move(*name);
  file.original_name = upload.filename;
  file.size = static_cast<int64_t>(upload.size);
  std::string type = http::MediaType(upload.content_type);
  // A type that is absent or generic is replaced by a guess from the extension of the stored name.
  // Any other type the client sent is taken as it is.
  if (type.empty() || type == "application/octet-stream") {
    type = http::MediaType(http::MimeTypeByExtension(file.name));
  }
  file.mime_type = type;
  file.content = std::make_shared<const std::string>(upload.bytes());
  return file;
}

ordered_json PickFields(const ordered_json& record, std::string_view fields) {
  if (fields.empty() || fields == "*") return record;
  std::set<std::string, std::less<>> keep;
  size_t start = 0;
  // The <= lets the empty part after a trailing comma be looked at and skipped. "id, title," keeps
  // id and title, while "," alone names no field and gives an empty object.
  while (start <= fields.size()) {
    size_t comma = fields.find(',', start);
    std::string_view part = fields.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part == "*") return record;
    if (!part.empty()) keep.emplace(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  ordered_json out = ordered_json::object();
  // Walks the record, not the list of names, so the members keep the record's order and unknown
  // names are ignored.
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (keep.count(it.key())) out[it.key()] = it.value();
  }
  return out;
}

void BindRecordApi(http::RouterGroup& router, RecordApiOptions options) {
  // Holds in one allocation what the routes share. `options.hooks` may point at `own_hooks` inside
  // it, so the object must stay at its address, which the shared pointer ensures.
  struct Bound {
    RecordApiOptions options;
    RecordHooks own_hooks;  // used when the caller gave none
    ListReplies list_replies;
  };
  auto bound = std::make_shared<Bound>();
  bound->options = std::move(options);
  if (!bound->options.upload) bound->options.upload = DefaultUploadConverter;
  if (!bound->options.hooks) bound->options.hooks = &bound->own_hooks;
  // An aliasing pointer: it points at the options but owns the whole Bound, so the hooks and
  // replies next to them live as long as any handler does. The defaults above are filled in before
  // this const view is handed out.
  std::shared_ptr<const RecordApiOptions> shared(bound, &bound->options);
  std::shared_ptr<ListReplies> replies(bound, &bound->list_replies);
  auto& g = router.Group("/api/collections/{collection}/records");
  // Reads run a client's filter: each has a time budget, and stops when the client leaves.
  g.GET("", [shared, replies](http::Event& e) {
     db::ScopedQueryBudget budget(shared->query_budget, &e.context());
     return HandleList(e, *shared, *replies);
   }).RunInline();
  g.GET("/{id}", [shared](http::Event& e) {
     db::ScopedQueryBudget budget(shared->query_budget, &e.context());
     return HandleView(e, *shared);
   }).RunInline();
  g.POST("", [shared](http::Event& e) {
     return HandleCreate(e, *shared);
   }).SetBodyLimit(shared->body_limit);
  g.PATCH("/{id}", [shared](http::Event& e) {
     return HandleUpdate(e, *shared);
   }).SetBodyLimit(shared->body_limit);
  g.DELETE("/{id}", [shared](http::Event& e) { return HandleDelete(e, *shared); });
}

http::Middleware StorageFailures() {
  return {[](http::Event&, const http::Next& next) -> base::Status {
            base::Status st = next();
            // Only failed results caused by the storage are touched; success and other errors pass
            // through.
            if (st || !db::IsStorageFailure(st.error())) return st;
            const auto* api = base::As<http::ApiError>(st.error());
            // An error that is already a 5xx keeps its own message. A 4xx that wraps a storage
            // failure becomes a 500, since the client did nothing wrong.
            if (api && api->status >= 500) return st;
            return base::Fail(http::NewInternalServerError({}, nullptr, st.error()));
          },
          std::nullopt};
}

void BindHealthApi(http::RouterGroup& router, std::function<HealthInfo()> info) {
  router
      .GET("/api/health",
           [info = std::move(info)](http::Event& e) {
             // Asked anew for each request, so a change of name or mail setting shows up without
             // binding the route again. Without a callback the defaults of HealthInfo are sent.
             HealthInfo now = info ? info() : HealthInfo{};
             ordered_json reply;
             reply["status"] = 200;
             reply["message"] = "API is healthy.";
             reply["data"] = {{"appName", now.app_name}, {"mailEnabled", now.mail_enabled}};
             return e.JSON(200, reply);
           })
      .RunInline();
}

}  // namespace tallowfen::framework::api
