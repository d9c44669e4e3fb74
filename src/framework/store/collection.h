// Collections: the schema of a table of records, kept as JSON in the `_collections` table.
//
// JSON format (the form migrations are written in; keys absent on decode take the defaults):
//
// {
//   "id":     "tfc_accounts",       // optional; defaults to kCollectionIdPrefix + name
//   "name":   "accounts",           // [A-Za-z0-9_]+, unique ignoring case; the table's name
//   "type":   "base",               // "base" | "view" | "auth"   (default "base")
//   "system": false,                // system collections cannot be deleted or renamed
//   "fields": [ FIELD, ... ],       // in order; an `id` field is added first when missing
//   "indexes": ["CREATE INDEX `idx_x` ON `accounts` (`name`)", ...],   // full statements
//   "listRule": null, "viewRule": "", "createRule": "...", "updateRule": "...", "deleteRule":
//   "...",
//                                    // null: superusers and server code only; "": anyone;
//                                    // otherwise a filter expression that must hold
//   "viewQuery": "SELECT ...",      // view collections only
//   // auth collections only:
//   "oauth2": {"enabled": false,
//              "mappedFields": {"id": "", "name": "", "username": "", "avatarURL": ""}},
//   "verificationTemplate":  {"subject": "...", "body": "..."},
//   "resetPasswordTemplate": {"subject": "...", "body": "..."},
//   "authToken": {"duration": 604800}, "verificationToken": {"duration": 259200},
//   "passwordResetToken": {"duration": 1800}, "fileToken": {"duration": 180}   // seconds
// }
//
// FIELD: {"id": "name_column", "name": "name", "type": TYPE, "required": false,
//         "hidden": false, "presentable": false, "system": false, ...options of the type}
//   "text":     "min", "max" (characters; max 0 = 5000), "pattern" (RE2, searched),
//               "autogeneratePattern" (sequence of literals and [class]{n}), "primaryKey"
//   "number":   "min", "max" (null = no limit), "onlyInt"
//   "bool", "date"
//   "autodate": "onCreate", "onUpdate"
//   "select":   "values" [...], "maxSelect" (0 or 1 = single value)
//   "relation": "collectionId", "cascadeDelete", "minSelect", "maxSelect" (0 or 1 = single)
//   "json":     "maxSize" (bytes of the compact text; 0 = 1 MiB)
//   "file":     "maxSize" (bytes; 0 = 5242880), "maxSelect" (0 or 1 = single), "mimeTypes" [...],
//               "protected", "thumbs" [...]
//   "email":    (auth collections) "password": "min", "max" (bytes of the plain password)
//
// Storage: every field is a NOT NULL column with a default. Text-like values, dates, single
// selects, relations and files are TEXT ('' when unset); multiple ones are JSON array text ('[]');
// numbers are NUMERIC (0); bools 0/1; json fields hold compact JSON text ('null' when unset).
// The id column defaults to 'r' || 14 hex digits, so raw INSERTs without an id work. Auth
// collections always have the fields email, emailVisibility, verified, password and tokenKey
// and unique indexes on email and tokenKey; saving re-adds them when they are missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "framework/filter/filter.h"

namespace tallowfen::framework::store {

inline constexpr std::string_view kCollectionIdPrefix = "tfc_";
inline constexpr int64_t kDefaultTextMax = 5000;
inline constexpr int64_t kDefaultJsonMaxSize = 1 << 20;
inline constexpr int64_t kDefaultFileMaxSize = 5242880;

using FieldType = filter::FieldType;

enum class CollectionType { kBase, kView, kAuth };
enum class RuleOp { kList, kView, kCreate, kUpdate, kDelete };

std::string_view FieldTypeName(FieldType type);
std::optional<FieldType> ParseFieldType(std::string_view name);
std::string_view RuleOpName(RuleOp op);  // "list", "view", ...

struct Field {
  std::string id;
  std::string name;
  FieldType type = FieldType::kText;
  bool required = false;
  bool hidden = false;
  bool presentable = false;
  bool system = false;

  // text: lengths in characters; password: lengths in bytes.
  int64_t min_length = 0;
  int64_t max_length = 0;
  std::string pattern;
  std::string autogenerate_pattern;
  bool primary_key = false;
  // number
  std::optional<double> min_value;
  std::optional<double> max_value;
  bool only_int = false;
  // select
  std::vector<std::string> values;
  // select, relation, file
  int64_t max_select = 0;
  int64_t min_select = 0;
  // relation
  std::string collection_id;
  bool cascade_delete = false;
  // json, file: bytes
  int64_t max_size = 0;
  // file
  std::vector<std::string> mime_types;
  bool protected_files = false;
  std::vector<std::string> thumbs;
  // autodate
  bool on_create = false;
  bool on_update = false;

  // Select, relation and file fields with maxSelect > 1 hold a list.
  bool IsMultiple() const;
  // The limits in force (defaults applied).
  int64_t EffectiveMaxLength() const;
  int64_t EffectiveMaxSize() const;

  static base::Result<Field> FromJson(std::string_view json);
  static base::Result<Field> FromJsonValue(const nlohmann::json& value);
  nlohmann::json ToJsonValue() const;
};

struct MailTemplate {
  std::string subject;
  std::string body;
};

// The e-mail change mail of a collection that was made without one: a link to the console's
// confirmation page ({APP_URL}/_/#/auth/confirm-email-change/{TOKEN}).
MailTemplate DefaultConfirmEmailChangeTemplate();

struct AuthOptions {
  bool oauth2_enabled = false;
  // Provider data mapped to field names; "" is no mapping.
  std::string oauth2_map_id, oauth2_map_name, oauth2_map_username, oauth2_map_avatar_url;
  MailTemplate verification_template;
  MailTemplate reset_password_template;
  MailTemplate confirm_email_change_template = DefaultConfirmEmailChangeTemplate();
  int64_t auth_token_duration = 604800;
  int64_t verification_token_duration = 259200;
  int64_t password_reset_token_duration = 1800;
  int64_t email_change_token_duration = 1800;
  int64_t file_token_duration = 180;
};

class Collection {
 public:
  std::string id;
  std::string name;
  CollectionType type = CollectionType::kBase;
  bool system = false;
  std::vector<Field> fields;
  std::vector<std::string> indexes;
  std::optional<std::string> list_rule, view_rule, create_rule, update_rule, delete_rule;
  std::string view_query;
  AuthOptions auth;

  // Decodes a collection; fills the id from the name when absent and normalises it (an `id`
  // field first; auth fields and indexes for auth collections).
  static base::Result<Collection> FromJson(std::string_view json);
  // Decodes a partial JSON over this collection: keys present replace (objects such as mail
  // templates merge key by key), keys absent keep their values. A "fields" list replaces the
  // whole list; the normalisation above then runs again.
  base::Status ApplyJson(std::string_view json);
  std::string ToJson() const;
  nlohmann::json ToJsonValue() const;

  bool IsView() const { return type == CollectionType::kView; }
  bool IsAuth() const { return type == CollectionType::kAuth; }

  const Field* FieldByName(std::string_view name) const;
  Field* FieldByName(std::string_view name);
  const Field* FieldById(std::string_view id) const;
  int FieldIndex(std::string_view name) const;  // -1 when absent

  // Inserts `field` at `index` (clamped to the list's length). A field with the same id is
  // removed first, so it is replaced and moved.
  void InsertField(Field field, size_t index);
  // Inserts right after the field named `after`; fails when there is none.
  base::Status InsertFieldAfter(Field field, std::string_view after);
  // Appends (replacing a field with the same id).
  void AddField(Field field);
  // Decodes and inserts / appends a field given as JSON.
  base::Status InsertFieldJson(std::string_view json, size_t index);
  base::Status AddFieldJson(std::string_view json);
  // False when there was no field with that id.
  bool RemoveField(std::string_view field_id);

  const std::optional<std::string>& Rule(RuleOp op) const;
  void SetRule(RuleOp op, std::optional<std::string> rule);
  void SetAllRules(const std::optional<std::string>& rule);

  // Replaces the values of the select field `name`; false (and no change) when there is no
  // such field or it is not a select.
  bool SetSelectValues(std::string_view name, std::vector<std::string> values);

  // Number of index entries removed.
  int RemoveIndex(std::string_view exact);
  int RemoveIndexesContaining(std::string_view substring);
  bool HasIndexContaining(std::string_view substring) const;

  // Adds the id field and, for auth collections, the auth fields and their unique indexes when
  // missing. Saving runs it too.
  void Normalize();
};

// The name of an index in a CREATE INDEX statement, or "" when it cannot be found.
std::string IndexName(std::string_view statement);

}  // namespace tallowfen::framework::store
