/*
 * Converts field and collection definitions between JSON and C++ structs and keeps them in a
 * consistent shape. Incoming text passes through Parse and DecodeInto into a fresh Collection,
 * gets a name check and an id, and ends in Normalize, which adds the fields and indexes its type
 * requires. ApplyJson takes the same path after merging a patch into the collection's own JSON, so
 * the writers and readers must agree on their keys. The remaining methods edit fields, rules and
 * indexes in memory; they touch no database and do not call Normalize.
 */
#include "framework/store/collection.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tallowfen::framework::store {

using nlohmann::json;

namespace {

// A row of the table used in both directions, by FieldTypeName and ParseFieldType. A type without
// a row would be written as "text" and could not be read back, so a new type needs a row here as
// well as its cases in FromJsonValue and ToJsonValue.
struct TypeName {
  FieldType type;
  std::string_view name;
};
constexpr TypeName kTypeNames[] = {
    {FieldType::kText, "text"},         {FieldType::kNumber, "number"},
    {FieldType::kBool, "bool"},         {FieldType::kDate, "date"},
    {FieldType::kAutodate, "autodate"}, {FieldType::kSelect, "select"},
    {FieldType::kRelation, "relation"}, {FieldType::kJson, "json"},
    {FieldType::kFile, "file"},         {FieldType::kEmail, "email"},
    {FieldType::kPassword, "password"},
};

// Turns the exception of the JSON library into an error result, so the callers here need no try
// block for malformed text.
base::Result<json> Parse(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const std::exception& e) {
    return base::Failf("invalid JSON: {}", e.what());
  }
}

// Readers that accept an absent key or null (keeping the default) and refuse other types.
base::Status ReadString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Failf("\"{}\" must be a text", key);
  out = it->get<std::string>();
  return base::Ok();
}
base::Status ReadBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) return base::Failf("\"{}\" must be true or false", key);
  out = it->get<bool>();
  return base::Ok();
}
// The value is read as a double and cut towards zero, so 2.9 becomes 2 rather than being refused.
base::Status ReadInt(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_number()) return base::Failf("\"{}\" must be a number", key);
  out = static_cast<int64_t>(it->get<double>());
  return base::Ok();
}
// Unlike the readers above, null has a meaning of its own here: it removes the bound, while an
// absent key leaves `out` as it was.
base::Status ReadOptDouble(const json& obj, const char* key, std::optional<double>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return base::Ok();
  if (it->is_null()) {
    out.reset();
    return base::Ok();
  }
  if (!it->is_number()) return base::Failf("\"{}\" must be a number or null", key);
  out = it->get<double>();
  return base::Ok();
}
base::Status ReadStrings(const json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return base::Failf("\"{}\" must be a list", key);
  // Cleared once the value is known to be a list, so the new list replaces the former one instead
  // of extending it. A bad element stops the loop with `out` partly filled.
  out.clear();
  for (const auto& v : *it) {
    if (!v.is_string()) return base::Failf("\"{}\" must be a list of texts", key);
    out.push_back(v.get<std::string>());
  }
  return base::Ok();
}
// Keeps three cases apart: an absent key leaves the rule alone, null sets it to no value, and a
// text, even "", is stored as a rule.
base::Status ReadRule(const json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return base::Ok();
  if (it->is_null()) {
    out.reset();
    return base::Ok();
  }
  if (!it->is_string()) return base::Failf("\"{}\" must be a text or null", key);
  out = it->get<std::string>();
  return base::Ok();
}

// Returns from the enclosing function on failure. Inside a lambda that is the lambda itself, so
// its caller has to check the result again. The do/while makes the macro a single statement.
#define TF_TRY(expr)                                             \
  do {                                                           \
    if (auto _st = (expr); !_st) return base::Fail(_st.error()); \
  } while (0)

// Objects merge key by key; everything else (arrays, null, scalars) replaces.
void Merge(json& target, const json& patch) {
  // Reached with a non-object at the top level of a call; nested values are handled in the loop
  // below, which recurses when both sides are objects.
  if (!patch.is_object() || !target.is_object()) {
    target = patch;
    return;
  }
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    auto t = target.find(it.key());
    if (t != target.end() && t->is_object() && it->is_object()) {
      Merge(*t, *it);
    } else {
      // A patch {"oauth2": {"enabled": false}} changes that one key and keeps mappedFields, but a
      // "fields" or "indexes" list replaces the old list as a whole. Null is stored as null and
      // does not delete the key; the readers then decide what it means.
      target[it.key()] = *it;
    }
  }
}

Field MakeField(std::string name, FieldType type) {
  Field f;
  // The id is derived before the name is moved from; the other order would build it from a
  // moved-out string.
  f.id = name + "_column";
  f.name = std::move(name);
  f.type = type;
  f.system = true;
  return f;
}

// For tables the id is 15 characters of a-z and 0-9, the same form that the column default in
// catalog.cc produces. A view takes its ids from the query, so no limits or generator are set
// there.
Field IdField(bool view) {
  Field f = MakeField("id", FieldType::kText);
  f.primary_key = true;
  f.required = true;
  if (!view) {
    f.min_length = 15;
    f.max_length = 15;
    f.pattern = "^[a-z0-9]+$";
    f.autogenerate_pattern = "[a-z0-9]{15}";
  }
  return f;
}

// The order of this list is the order in which Normalize places the fields after id. Password and
// tokenKey are marked hidden. The tokenKey pattern generates 50 characters, within the maximum of
// 255.
std::vector<Field> AuthFields() {
  std::vector<Field> out;
  Field email = MakeField("email", FieldType::kEmail);
  email.required = true;
  out.push_back(email);
  out.push_back(MakeField("emailVisibility", FieldType::kBool));
  out.push_back(MakeField("verified", FieldType::kBool));
  Field password = MakeField("password", FieldType::kPassword);
  password.required = true;
  password.hidden = true;
  password.min_length = 8;
  password.max_length = 71;
  out.push_back(password);
  Field token = MakeField("tokenKey", FieldType::kText);
  token.required = true;
  token.hidden = true;
  token.max_length = 255;
  token.autogenerate_pattern = "[a-zA-Z0-9]{50}";
  out.push_back(token);
  return out;
}

}  // namespace

// Falls back to "text" for a value that has no row in the table.
std::string_view FieldTypeName(FieldType type) {
  for (const auto& t : kTypeNames) {
    if (t.type == type) return t.name;
  }
  return "text";
}

// The comparison is exact, so "Text" is unknown. The caller turns nullopt into an error.
std::optional<FieldType> ParseFieldType(std::string_view name) {
  for (const auto& t : kTypeNames) {
    if (t.name == name) return t.type;
  }
  return std::nullopt;
}

std::string_view RuleOpName(RuleOp op) {
  switch (op) {
    case RuleOp::kList:
      return "list";
    case RuleOp::kView:
      return "view";
    case RuleOp::kCreate:
      return "create";
    case RuleOp::kUpdate:
      return "update";
    case RuleOp::kDelete:
      return "delete";
  }
  // Reached just for a value outside the enum.
  return "";
}

// ---------------------------------------------------------------------------------------------
// Field

bool Field::IsMultiple() const {
  // Limits of 0 and 1 both mean a single value, and other types stay single whatever max_select
  // holds. StorageOf in catalog.cc builds on this, so a change here changes how existing columns
  // are read and declared.
  return (type == FieldType::kSelect || type == FieldType::kRelation || type == FieldType::kFile) &&
         max_select > 1;
}

// Zero or a negative number counts as "not set" and gives the default.
int64_t Field::EffectiveMaxLength() const { return max_length > 0 ? max_length : kDefaultTextMax; }

// The default depends on the type: files have one of their own, and other types share the JSON
// one.
int64_t Field::EffectiveMaxSize() const {
  if (max_size > 0) return max_size;
  return type == FieldType::kFile ? kDefaultFileMaxSize : kDefaultJsonMaxSize;
}

base::Result<Field> Field::FromJson(std::string_view text) {
  auto v = Parse(text);
  if (!v) return base::Fail(v.error());
  return FromJsonValue(*v);
}

// Reads the common keys, then the ones that belong to the type; keys of other types are ignored
// without an error. A failure returns no field.
base::Result<Field> Field::FromJsonValue(const json& v) {
  if (!v.is_object()) return base::Fail("a field must be a JSON object");
  Field f;
  // A field without a "type" key is a text field.
  std::string type_name = "text";
  // The reading sits in a lambda so that its errors meet in one place, where the field name is
  // added. The name is read first for that reason: with {"name": "age", "type": "numbr"} the
  // message can point to "age".
  auto read = [&]() -> base::Status {
    TF_TRY(ReadString(v, "name", f.name));
    TF_TRY(ReadString(v, "id", f.id));
    TF_TRY(ReadString(v, "type", type_name));
    TF_TRY(ReadBool(v, "required", f.required));
    TF_TRY(ReadBool(v, "hidden", f.hidden));
    TF_TRY(ReadBool(v, "presentable", f.presentable));
    TF_TRY(ReadBool(v, "system", f.system));
    auto type = ParseFieldType(type_name);
    if (!type) return base::Failf("unknown field type \"{}\"", type_name);
    f.type = *type;
    // The same JSON key can fill different members: "min" and "max" are lengths for text and
    // password but optional values for a number.
    switch (f.type) {
      case FieldType::kText:
        TF_TRY(ReadInt(v, "min", f.min_length));
        TF_TRY(ReadInt(v, "max", f.max_length));
        TF_TRY(ReadString(v, "pattern", f.pattern));
        TF_TRY(ReadString(v, "autogeneratePattern", f.autogenerate_pattern));
        TF_TRY(ReadBool(v, "primaryKey", f.primary_key));
        break;
      case FieldType::kPassword:
        TF_TRY(ReadInt(v, "min", f.min_length));
        TF_TRY(ReadInt(v, "max", f.max_length));
        break;
      case FieldType::kNumber:
        TF_TRY(ReadOptDouble(v, "min", f.min_value));
        TF_TRY(ReadOptDouble(v, "max", f.max_value));
        TF_TRY(ReadBool(v, "onlyInt", f.only_int));
        break;
      case FieldType::kSelect:
        TF_TRY(ReadStrings(v, "values", f.values));
        TF_TRY(ReadInt(v, "maxSelect", f.max_select));
        break;
      case FieldType::kRelation:
        TF_TRY(ReadString(v, "collectionId", f.collection_id));
        TF_TRY(ReadBool(v, "cascadeDelete", f.cascade_delete));
        TF_TRY(ReadInt(v, "minSelect", f.min_select));
        TF_TRY(ReadInt(v, "maxSelect", f.max_select));
        break;
      case FieldType::kJson:
        TF_TRY(ReadInt(v, "maxSize", f.max_size));
        break;
      case FieldType::kFile:
        TF_TRY(ReadInt(v, "maxSize", f.max_size));
        TF_TRY(ReadInt(v, "maxSelect", f.max_select));
        TF_TRY(ReadStrings(v, "mimeTypes", f.mime_types));
        TF_TRY(ReadBool(v, "protected", f.protected_files));
        TF_TRY(ReadStrings(v, "thumbs", f.thumbs));
        break;
      case FieldType::kAutodate:
        TF_TRY(ReadBool(v, "onCreate", f.on_create));
        TF_TRY(ReadBool(v, "onUpdate", f.on_update));
        break;
      default:
        break;
    }
    return base::Ok();
  };
  if (auto st = read(); !st) {
    return base::Fail(base::Wrap(fmt::format("field \"{}\"", f.name), st.error()));
  }
  if (f.name.empty()) return base::Fail("a field needs a name");
  // Same rule as in MakeField, so "title" gets "title_column". As the schema code pairs columns by
  // id, a field that is renamed in JSON without its id gets a new one and counts there as one
  // field removed and another added.
  if (f.id.empty()) f.id = f.name + "_column";
  return f;
}

// Writes the keys that FromJsonValue reads, type by type. ApplyJson sends the collection through
// both, so an attribute handled on one side alone would fall back to its default with each patch.
json Field::ToJsonValue() const {
  json v = json::object();
  v["id"] = id;
  v["name"] = name;
  v["type"] = std::string(FieldTypeName(type));
  v["required"] = required;
  v["hidden"] = hidden;
  v["presentable"] = presentable;
  v["system"] = system;
  switch (type) {
    case FieldType::kText:
      v["min"] = min_length;
      v["max"] = max_length;
      v["pattern"] = pattern;
      v["autogeneratePattern"] = autogenerate_pattern;
      v["primaryKey"] = primary_key;
      break;
    case FieldType::kPassword:
      v["min"] = min_length;
      v["max"] = max_length;
      break;
    case FieldType::kNumber:
      // An unset bound is written as null, which ReadOptDouble reads back as unset; 0 remains a
      // real bound.
      v["min"] = min_value ? json(*min_value) : json(nullptr);
      v["max"] = max_value ? json(*max_value) : json(nullptr);
      v["onlyInt"] = only_int;
      break;
    case FieldType::kSelect:
      v["values"] = values;
      v["maxSelect"] = max_select;
      break;
    case FieldType::kRelation:
      v["collectionId"] = collection_id;
      v["cascadeDelete"] = cascade_delete;
      v["minSelect"] = min_select;
      v["maxSelect"] = max_select;
      break;
    case FieldType::kJson:
      v["maxSize"] = max_size;
      break;
    case FieldType::kFile:
      v["maxSize"] = max_size;
      v["maxSelect"] = max_select;
      v["mimeTypes"] = mime_types;
      v["protected"] = protected_files;
      v["thumbs"] = thumbs;
      break;
    case FieldType::kAutodate:
      v["onCreate"] = on_create;
      v["onUpdate"] = on_update;
      break;
    default:
      break;
  }
  return v;
}

// ---------------------------------------------------------------------------------------------
// Collection

namespace {

// Fills `c` as it goes and can leave it half filled on an error. Both callers therefore pass a
// local object and drop it on failure. Absent keys keep what `c` already holds.
base::Status DecodeInto(Collection& c, const json& v) {
  if (!v.is_object()) return base::Fail("a collection must be a JSON object");
  std::string type_name = "base";
  TF_TRY(ReadString(v, "id", c.id));
  TF_TRY(ReadString(v, "name", c.name));
  TF_TRY(ReadString(v, "type", type_name));
  if (type_name == "base") {
    c.type = CollectionType::kBase;
  } else if (type_name == "view") {
    c.type = CollectionType::kView;
  } else if (type_name == "auth") {
    c.type = CollectionType::kAuth;
  } else {
    return base::Failf("unknown collection type \"{}\"", type_name);
  }
  TF_TRY(ReadBool(v, "system", c.system));
  // An absent or null list keeps the present fields, while an empty list removes them; Normalize
  // puts the id back later.
  if (auto it = v.find("fields"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("\"fields\" must be a list");
    c.fields.clear();
    for (const auto& fv : *it) {
      auto f = Field::FromJsonValue(fv);
      if (!f) return base::Fail(f.error());
      c.fields.push_back(std::move(*f));
    }
  }
  TF_TRY(ReadStrings(v, "indexes", c.indexes));
  TF_TRY(ReadRule(v, "listRule", c.list_rule));
  TF_TRY(ReadRule(v, "viewRule", c.view_rule));
  TF_TRY(ReadRule(v, "createRule", c.create_rule));
  TF_TRY(ReadRule(v, "updateRule", c.update_rule));
  TF_TRY(ReadRule(v, "deleteRule", c.delete_rule));
  TF_TRY(ReadString(v, "viewQuery", c.view_query));
  // Auth options are read whatever the collection type, but ToJsonValue writes them for auth
  // collections alone, so on another type they do not survive a round trip.
  AuthOptions& a = c.auth;
  // A value of another type than object is skipped here without an error, and the options keep
  // their defaults. The templates and token durations below do the same.
  if (auto it = v.find("oauth2"); it != v.end() && it->is_object()) {
    TF_TRY(ReadBool(*it, "enabled", a.oauth2_enabled));
    if (auto m = it->find("mappedFields"); m != it->end() && m->is_object()) {
      TF_TRY(ReadString(*m, "id", a.oauth2_map_id));
      TF_TRY(ReadString(*m, "name", a.oauth2_map_name));
      TF_TRY(ReadString(*m, "username", a.oauth2_map_username));
      TF_TRY(ReadString(*m, "avatarURL", a.oauth2_map_avatar_url));
    }
  }
  auto read_template = [&](const char* key, MailTemplate& t) -> base::Status {
    auto it = v.find(key);
    if (it == v.end() || !it->is_object()) return base::Ok();
    TF_TRY(ReadString(*it, "subject", t.subject));
    TF_TRY(ReadString(*it, "body", t.body));
    return base::Ok();
  };
  TF_TRY(read_template("verificationTemplate", a.verification_template));
  TF_TRY(read_template("resetPasswordTemplate", a.reset_password_template));
  TF_TRY(read_template("confirmEmailChangeTemplate", a.confirm_email_change_template));
  // The durations are nested one level down: {"authToken": {"duration": 3600}} sets
  // auth_token_duration to 3600.
  auto read_duration = [&](const char* key, int64_t& out) -> base::Status {
    auto it = v.find(key);
    if (it == v.end() || !it->is_object()) return base::Ok();
    return ReadInt(*it, "duration", out);
  };
  TF_TRY(read_duration("authToken", a.auth_token_duration));
  TF_TRY(read_duration("verificationToken", a.verification_token_duration));
  TF_TRY(read_duration("passwordResetToken", a.password_reset_token_duration));
  TF_TRY(read_duration("emailChangeToken", a.email_change_token_duration));
  TF_TRY(read_duration("fileToken", a.file_token_duration));
  return base::Ok();
}

}  // namespace

// The placeholders in braces are returned as they are; nothing is filled in here, so they must
// survive an edit of the text unchanged.
MailTemplate DefaultConfirmEmailChangeTemplate() {
  return {"Confirm your {APP_NAME} new email address",
          "<p>Hello,</p>\n"
          "<p>Click on the button below to confirm your new email address.</p>\n"
          "<p>\n  <a class=\"btn\" href=\"{APP_URL}/_/#/auth/confirm-email-change/{TOKEN}\" "
          "target=\"_blank\" rel=\"noopener\">Confirm new email</a>\n</p>\n"
          "<p><i>If you didn't ask to change your email address, you can ignore this "
          "email.</i></p>\n"
          "<p>\n  Cheers,<br/>\n  {APP_NAME} team\n</p>"};
}

// The steps depend on each other: the fallback id is built from the name, so the name is checked
// first, and Normalize puts the id into the names of the auth indexes, so the id has to be set
// before it.
base::Result<Collection> Collection::FromJson(std::string_view text) {
  auto v = Parse(text);
  if (!v) return base::Fail(v.error());
  Collection c;
  if (auto st = DecodeInto(c, *v); !st) return base::Fail(st.error());
  if (c.name.empty()) return base::Fail("a collection needs a name");
  if (c.id.empty()) c.id = std::string(kCollectionIdPrefix) + c.name;
  c.Normalize();
  return c;
}

// Works on a copy and assigns it at the very end, so a refused patch leaves the collection as it
// was.
base::Status Collection::ApplyJson(std::string_view text) {
  auto patch = Parse(text);
  if (!patch) return base::Fail(patch.error());
  // Checked before merging, because Merge would let a non-object patch replace the whole document.
  if (!patch->is_object()) return base::Fail("a collection must be a JSON object");
  // The merge base holds what ToJsonValue writes for the current type. A patch that turns a base
  // collection into an auth one therefore starts from the default auth options, and one that turns
  // a view into a table carries no view query along.
  json merged = ToJsonValue();
  Merge(merged, *patch);
  // Decoded into a new object rather than into *this, so that values missing from the merged
  // document take their defaults instead of leftovers.
  Collection c;
  if (auto st = DecodeInto(c, merged); !st) return st;
  if (c.name.empty()) return base::Fail("a collection needs a name");
  // A patch with "id": null or "" keeps the current id. A null name has no such fallback and is
  // refused above.
  if (c.id.empty()) c.id = id;
  c.Normalize();
  *this = std::move(c);
  return base::Ok();
}

// The view query is written for views and the auth options for auth collections; the other keys
// are common to the three types.
json Collection::ToJsonValue() const {
  json v = json::object();
  v["id"] = id;
  v["name"] = name;
  v["type"] = IsView() ? "view" : IsAuth() ? "auth" : "base";
  v["system"] = system;
  json fs = json::array();
  for (const auto& f : fields) fs.push_back(f.ToJsonValue());
  v["fields"] = std::move(fs);
  v["indexes"] = indexes;
  // Keeps "no rule" (null) and an empty rule ("") distinct, matching ReadRule.
  auto rule = [](const std::optional<std::string>& r) { return r ? json(*r) : json(nullptr); };
  v["listRule"] = rule(list_rule);
  v["viewRule"] = rule(view_rule);
  v["createRule"] = rule(create_rule);
  v["updateRule"] = rule(update_rule);
  v["deleteRule"] = rule(delete_rule);
  if (IsView()) v["viewQuery"] = view_query;
  if (IsAuth()) {
    v["oauth2"] = {{"enabled", auth.oauth2_enabled},
                   {"mappedFields",
                    {{"id", auth.oauth2_map_id},
                     {"name", auth.oauth2_map_name},
                     {"username", auth.oauth2_map_username},
                     {"avatarURL", auth.oauth2_map_avatar_url}}}};
    v["verificationTemplate"] = {{"subject", auth.verification_template.subject},
                                 {"body", auth.verification_template.body}};
    v["resetPasswordTemplate"] = {{"subject", auth.reset_password_template.subject},
                                  {"body", auth.reset_password_template.body}};
    v["confirmEmailChangeTemplate"] = {{"subject", auth.confirm_email_change_template.subject},
                                       {"body", auth.confirm_email_change_template.body}};
    v["authToken"] = {{"duration", auth.auth_token_duration}};
    v["verificationToken"] = {{"duration", auth.verification_token_duration}};
    v["passwordResetToken"] = {{"duration", auth.password_reset_token_duration}};
    v["emailChangeToken"] = {{"duration", auth.email_change_token_duration}};
    v["fileToken"] = {{"duration", auth.file_token_duration}};
  }
  return v;
}

// Compact output with non-ASCII characters left as they are. The replace handler puts U+FFFD in
// place of invalid UTF-8; the default handler would throw instead.
std::string Collection::ToJson() const {
  return ToJsonValue().dump(-1, ' ', false, json::error_handler_t::replace);
}

// Exact, case-sensitive match. The pointer refers into `fields` and is invalid once a field is
// inserted or removed.
const Field* Collection::FieldByName(std::string_view n) const {
  for (const auto& f : fields) {
    if (f.name == n) return &f;
  }
  return nullptr;
}
Field* Collection::FieldByName(std::string_view n) {
  for (auto& f : fields) {
    if (f.name == n) return &f;
  }
  return nullptr;
}
// Ids tie a field to its earlier version: the schema code finds renamed columns through this
// lookup.
const Field* Collection::FieldById(std::string_view fid) const {
  for (const auto& f : fields) {
    if (f.id == fid) return &f;
  }
  return nullptr;
}
// Returns -1 for an unknown name, so the result must be tested before it is cast to an unsigned
// index.
int Collection::FieldIndex(std::string_view n) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == n) return static_cast<int>(i);
  }
  return -1;
}

// Removes a field with the same id first, so the call also moves or replaces one. The index counts
// positions after that removal: with id, a, b, c, inserting a at 2 gives id, b, a, c. An index
// past the end appends.
void Collection::InsertField(Field field, size_t index) {
  RemoveField(field.id);
  index = std::min(index, fields.size());
  fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(index), std::move(field));
}

base::Status Collection::InsertFieldAfter(Field field, std::string_view after) {
  RemoveField(field.id);
  // Looked up after the removal, since taking out an earlier field shifts the positions behind it.
  int i = FieldIndex(after);
  if (i < 0) return base::Failf("{} collection: {} field not found", name, after);
  fields.insert(fields.begin() + i + 1, std::move(field));
  return base::Ok();
}

// A field with the same id is replaced, and the new one stands at the end, not in the old
// position.
void Collection::AddField(Field field) {
  RemoveField(field.id);
  fields.push_back(std::move(field));
}

// The text is parsed before the list is touched, so refused JSON leaves the fields unchanged.
// AddFieldJson works the same way.
base::Status Collection::InsertFieldJson(std::string_view text, size_t index) {
  auto f = Field::FromJson(text);
  if (!f) return base::Fail(f.error());
  InsertField(std::move(*f), index);
  return base::Ok();
}

base::Status Collection::AddFieldJson(std::string_view text) {
  auto f = Field::FromJson(text);
  if (!f) return base::Fail(f.error());
  AddField(std::move(*f));
  return base::Ok();
}

// Matches the id, not the name, and returns whether something was removed. An unknown id is not an
// error, which lets the insert methods call this without a check.
bool Collection::RemoveField(std::string_view field_id) {
  auto it = std::remove_if(fields.begin(), fields.end(),
                           [&](const Field& f) { return f.id == field_id; });
  bool removed = it != fields.end();
  fields.erase(it, fields.end());
  return removed;
}

const std::optional<std::string>& Collection::Rule(RuleOp op) const {
  switch (op) {
    case RuleOp::kList:
      return list_rule;
    case RuleOp::kView:
      return view_rule;
    case RuleOp::kCreate:
      return create_rule;
    case RuleOp::kUpdate:
      return update_rule;
    case RuleOp::kDelete:
      // Leaves the switch for the shared return below, which also gives the function a result for
      // values outside the enum. The reference returned points into this collection.
      break;
  }
  return delete_rule;
}

void Collection::SetRule(RuleOp op, std::optional<std::string> rule) {
  // Reuses the mapping in Rule instead of a second switch. The cast is valid because this method
  // is not const, so the member behind the reference can be written.
  const_cast<std::optional<std::string>&>(Rule(op)) = std::move(rule);
}

void Collection::SetAllRules(const std::optional<std::string>& rule) {
  list_rule = view_rule = create_rule = update_rule = delete_rule = rule;
}

// Replaces the whole list of choices. Returns false, with nothing changed, if the field is missing
// or is not a select.
bool Collection::SetSelectValues(std::string_view n, std::vector<std::string> vals) {
  Field* f = FieldByName(n);
  if (!f || f->type != FieldType::kSelect) return false;
  f->values = std::move(vals);
  return true;
}

// Compares the complete statement text, so a difference in spacing or quoting is no match. Returns
// the number removed, which counts duplicates.
int Collection::RemoveIndex(std::string_view exact) {
  size_t before = indexes.size();
  std::erase(indexes, std::string(exact));
  return static_cast<int>(before - indexes.size());
}

// A plain, case-sensitive substring search over the statement text, so a column name can also
// match inside a longer one. An empty `sub` matches every statement and empties the list.
int Collection::RemoveIndexesContaining(std::string_view sub) {
  size_t before = indexes.size();
  std::erase_if(indexes, [&](const std::string& s) { return s.find(sub) != std::string::npos; });
  return static_cast<int>(before - indexes.size());
}

bool Collection::HasIndexContaining(std::string_view sub) const {
  return std::any_of(indexes.begin(), indexes.end(),
                     [&](const std::string& s) { return s.find(sub) != std::string::npos; });
}

// Can be run again on its own result: fields already present are kept, and the two auth indexes
// are taken out before they are added back.
void Collection::Normalize() {
  // Must come first, since the code below uses the id field without a null check.
  if (!FieldByName("id")) fields.insert(fields.begin(), IdField(IsView()));
  // The id field is always the text primary key.
  Field* id_field = FieldByName("id");
  id_field->primary_key = true;
  id_field->system = true;
  id_field->required = true;
  if (IsView()) {
    // A view's id is whatever the query yields.
    Field* idf = FieldByName("id");
    idf->autogenerate_pattern.clear();
    idf->min_length = 0;
    idf->max_length = 0;
    idf->pattern.clear();
    // SQLite cannot index a view, so a list given for one is discarded. The return that follows
    // keeps views out of the auth part.
    indexes.clear();
    return;
  }
  if (!IsAuth()) return;
  // The missing auth fields go right behind id. `pos` advances with an insertion and not with a
  // skipped field, so they keep their order: id, name becomes id, email, emailVisibility,
  // verified, password, tokenKey, name.
  size_t pos = static_cast<size_t>(FieldIndex("id")) + 1;
  for (Field& f : AuthFields()) {
    // A field already present under that name stays as defined, with its own limits and flags.
    if (FieldByName(f.name)) continue;
    fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(pos), std::move(f));
    ++pos;
  }
  // The index names carry the collection id and not its name, so they stay the same through a
  // rename.
  std::string email_index = "idx_email_" + id;
  std::string token_index = "idx_tokenKey_" + id;
  // Old versions are found by index name because their text may differ. After a rename from users
  // to members the old statement still says ON `users`; the one added below says ON `members`, and
  // the changed text makes ApplyCollectionSchema drop and create the index.
  std::erase_if(indexes, [&](const std::string& s) {
    std::string n = IndexName(s);
    return n == email_index || n == token_index;
  });
  // NOCASE makes addresses that differ just in ASCII case collide. The WHERE clause leaves empty
  // addresses out, so several records may have none.
  indexes.push_back(
      fmt::format("CREATE UNIQUE INDEX `{}` ON `{}` (`email` COLLATE NOCASE) WHERE `email` != ''",
                  email_index, name));
  indexes.push_back(
      fmt::format("CREATE UNIQUE INDEX `{}` ON `{}` (`tokenKey`)", token_index, name));
}

// Reads the statement from the left and returns the index name without quotes, or "" if it does
// not start as CREATE [UNIQUE] INDEX. "create unique index if not exists `idx_a` on t (x)" gives
// idx_a. Normalize uses it to find its own indexes, and catalog.cc uses it to refuse other
// statements and to drop indexes by name.
std::string IndexName(std::string_view s) {
  // CREATE [UNIQUE] INDEX [IF NOT EXISTS] name ON ...
  auto skip_space = [&](size_t& i) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  };
  // Ends at a blank or an opening parenthesis and moves `i` to that point, so the calls have to
  // follow the order of the words. At the end of the text it returns an empty word.
  auto word = [&](size_t& i) {
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '(') ++i;
    return std::string(s.substr(start, i - start));
  };
  // Applied to the keywords for comparison; the name itself is returned in its original case.
  auto upper = [](std::string w) {
    for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return w;
  };
  size_t i = 0;
  skip_space(i);
  if (upper(word(i)) != "CREATE") return "";
  skip_space(i);
  std::string w = upper(word(i));
  if (w == "UNIQUE") {
    skip_space(i);
    w = upper(word(i));
  }
  if (w != "INDEX") return "";
  skip_space(i);
  // The next word may already be the name. The position is kept so that reading can go back to it
  // if the word is not IF.
  size_t save = i;
  if (upper(word(i)) == "IF") {
    skip_space(i);
    word(i);  // NOT
    skip_space(i);
    word(i);  // EXISTS
    skip_space(i);
  } else {
    i = save;
  }
  // The statement ended before a name.
  if (i >= s.size()) return "";
  char q = s[i];
  if (q == '`' || q == '"' || q == '[') {
    // A square bracket closes with its counterpart, the other two quote characters with
    // themselves. Blanks inside the quotes belong to the name, which is why this case does not use
    // `word`. A missing closing quote yields "".
    char close = q == '[' ? ']' : q;
    size_t end = s.find(close, i + 1);
    if (end == std::string_view::npos) return "";
    return std::string(s.substr(i + 1, end - i - 1));
  }
  return word(i);
}

}  // namespace tallowfen::framework::store
