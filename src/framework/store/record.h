// Records: the values of one row of a collection, typed by its fields.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "framework/store/collection.h"

namespace tallowfen::framework::store {

// JSON text taken into a record (a json field from a form, a list in text form) may nest no
// deeper than this; deeper text is refused (SetJsonRaw) or kept as plain text.
inline constexpr int kMaxJsonTextDepth = 512;

// A file to be stored with a record. The store checks its metadata (size, MIME type, count),
// puts its stored name into the field and hands it to the FileStorage on save.
struct File {
  std::string name;           // stored name, unique within the record
  std::string original_name;  // as uploaded
  int64_t size = 0;           // bytes
  std::string mime_type;
  std::shared_ptr<const void> content;  // opaque to the store; read by the FileStorage
};

struct PendingFile {
  std::string field;
  File file;
};

class Record {
 public:
  // A new record of `collection`, every field at its zero value.
  explicit Record(std::shared_ptr<const Collection> collection);

  const Collection& collection() const { return *collection_; }
  const std::shared_ptr<const Collection>& collection_ptr() const { return collection_; }
  const std::string& CollectionName() const { return collection_->name; }

  std::string Id() const { return GetString("id"); }
  void SetId(std::string id) { Set("id", std::move(id)); }
  // True until the record has been stored (or when it was never loaded).
  bool IsNew() const { return is_new_; }
  // True when the record holds the values it was last loaded or saved with, unchanged since.
  bool IsAsStored() const;

  // The value as the store holds it: text for text-like fields, dates (stored form), single
  // selects, relations and files; a number; a bool; a list of texts for multiple ones; any JSON
  // value for json fields. Unknown fields read as null.
  const nlohmann::json& Get(std::string_view field) const;
  std::string GetString(std::string_view field) const;  // numbers formatted, JSON dumped
  bool GetBool(std::string_view field) const;
  double GetFloat(std::string_view field) const;
  int64_t GetInt(std::string_view field) const;
  std::optional<base::Time> GetDateTime(std::string_view field) const;  // nullopt when unset
  std::vector<std::string> GetStringList(std::string_view field) const;
  std::string GetJsonRaw(std::string_view field) const;  // compact JSON text of the value

  // Sets a field, converting the value to the field's type (numeric text for numbers, "true"
  // for bools, a list for multiple selects, a parseable date to the stored form, the last entry
  // of a list for single values). False for an unknown field.
  bool Set(std::string_view field, nlohmann::json value);
  bool SetDateTime(std::string_view field, base::Time t);
  // A json field from JSON text, nested at most kMaxJsonTextDepth deep.
  base::Status SetJsonRaw(std::string_view field, std::string_view json_text);
  bool SetJsonNull(std::string_view field) { return Set(field, nullptr); }
  // Back to the zero value of the field's type ('' for dates, null for json, 0, false, []).
  bool Clear(std::string_view field);

  // Auth records. The plain password is hashed (bcrypt) when the record is saved, and the
  // token key is renewed with it, which ends every token issued before.
  void SetPassword(std::string plain);
  bool ValidatePassword(std::string_view plain) const;
  void RefreshTokenKey();
  std::string Email() const { return GetString("email"); }
  bool Verified() const { return GetBool("verified"); }
  std::string TokenKey() const { return GetString("tokenKey"); }

  // Files. SetFile replaces the field's files with this one; AddFile appends to a multiple
  // field; RemoveFile drops a stored name. Files no longer named are deleted after the save.
  void SetFile(std::string_view field, File file);
  void AddFile(std::string_view field, File file);
  void RemoveFile(std::string_view field, std::string_view name);
  const std::vector<PendingFile>& PendingFiles() const { return pending_files_; }
  // "<collection id>/<record id>": the directory of the record's stored files.
  std::string BaseFilesPath() const;

  // The record as it was before the save in progress (in update hooks: before the update), or
  // as last loaded/stored. A new record's original has every field at its zero value.
  Record Original() const;
  // True when the value of `field` differs from Original().
  bool Changed(std::string_view field) const;

  // {"collectionId", "collectionName", fields...}. Hidden fields only with `include_hidden`;
  // the password hash never.
  nlohmann::json ToJson(bool include_hidden = false) const;
  nlohmann::ordered_json ToOrderedJson(bool include_hidden = false) const;
  // Appends the compact text of ToOrderedJson(include_hidden) to `out` without building it.
  // False, with nothing appended, when a value needs ToOrderedJson itself (text that is not
  // valid UTF-8, which it refuses).
  bool AppendJson(std::string& out, bool include_hidden = false) const;

 private:
  friend class Store;
  friend struct StoreAccess;
  struct Empty {};
  Record(std::shared_ptr<const Collection> collection, Empty)
      : collection_(std::move(collection)) {}

  int Index(std::string_view field) const { return collection_->FieldIndex(field); }
  // Moves the values onto a newer version of the collection (by field name).
  void Rebind(std::shared_ptr<const Collection> collection);
  // Decodes a value still held as its stored JSON text.
  const nlohmann::json& Value(size_t i) const;
  void DecodeAll() const;
  // Before a change: keeps the stored state apart from the values.
  void Touch();
  const std::vector<nlohmann::json>& PersistedValues() const;
  // The same for a reader, without keeping a copy: while clean_, the (decoded) values. Only
  // reads a decoded record, so that threads may share one.
  const std::vector<nlohmann::json>& StoredValues() const;

  std::shared_ptr<const Collection> collection_;
  // Values by field position. JSON and list values read from the database stay in their stored
  // text (lazy_ set) until first used. A Record is not safe for concurrent use, except that
  // threads may share one whose values are all decoded for its const accessors, which then only
  // read (the store shares the records it keeps so).
  mutable std::vector<nlohmann::json> values_;
  mutable std::vector<uint8_t> lazy_;
  // As stored; while `clean_` it equals values_ and is not copied.
  mutable std::vector<nlohmann::json> persisted_;
  mutable bool clean_ = false;
  std::vector<nlohmann::json> original_;  // empty: same as persisted_
  bool is_new_ = true;
  std::optional<std::string> plain_password_;
  // A hash of the password made ahead of the save, with the password it is of.
  std::optional<std::pair<std::string, std::string>> password_hash_;
  std::vector<PendingFile> pending_files_;
  int saving_ = 0;
};

// The records as AppendJson writes them, joined by commas; false, with nothing appended, when
// one of them refused.
bool AppendJsonList(std::string& out, const std::vector<Record>& records,
                    bool include_hidden = false);

// The size of a json field's value as a save measures it against the field's maxSize: the
// bytes of its compact JSON text, with every special character escaped.
size_t JsonFieldSize(const nlohmann::json& value);

// The zero value and the normalised form of a value for a field.
nlohmann::json ZeroValue(const Field& field);
nlohmann::json NormalizeValue(const Field& field, nlohmann::json value);

}  // namespace tallowfen::framework::store
