// Private to the store package: the catalog of collections and the store's shared state.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/store/store.h"

namespace tallowfen::framework::store {

// A collection with what the hot paths need, computed once per collection version.
struct Entry {
  std::shared_ptr<const Collection> collection;
  std::vector<filter::FieldInfo> infos;  // per field, same order
  std::string table;                     // quoted table name
  std::string insert_sql;                // binds :c0.. in field order
  std::string update_sql;                // binds :c1.. and :c0 (id)
  std::string select_by_id_sql;          // binds :id
};

class Catalog : public filter::Schema {
 public:
  static std::shared_ptr<const Catalog> Build(
      std::vector<std::shared_ptr<const Collection>> collections);

  // By id, else by name ignoring ASCII case.
  const Entry* Find(std::string_view name_or_id) const;
  const Entry* ById(std::string_view id) const;
  std::vector<std::shared_ptr<const Collection>> All() const;

  struct Ref {
    const Entry* entry;
    size_t field;
  };
  // Relation fields (of base and auth collections) that point at collection `id`.
  const std::vector<Ref>& ReferencesTo(std::string_view id) const;

  // Copy of the collection list with `c` replacing the one with its id (or added), or removed.
  std::vector<std::shared_ptr<const Collection>> With(std::shared_ptr<const Collection> c) const;
  std::vector<std::shared_ptr<const Collection>> Without(std::string_view id) const;

  bool HasCollection(std::string_view collection) const override;
  const filter::FieldInfo* Field(std::string_view collection,
                                 std::string_view field) const override;
  bool IsView(std::string_view collection) const override;

 private:
  std::vector<std::unique_ptr<Entry>> entries_;
  std::map<std::string, const Entry*, std::less<>> by_id_;
  std::map<std::string, const Entry*, std::less<>> by_name_;  // lower-case
  std::map<std::string, std::vector<Ref>, std::less<>> refs_;
};

std::string Lower(std::string_view s);

struct Store::Impl {
  const base::Clock* clock = nullptr;
  std::function<base::Result<std::string>(std::string_view)> hash_password;
  // The hash of the record's password to save: the one made ahead for it, or a new one.
  base::Result<std::string> PasswordHashOf(Record& r);
  // Hashes the password of an auth record before a transaction takes the writer, so the
  // save inside it does not hold up every other write for the length of the hash.
  base::Status HashPasswordAhead(Record& r);
  // Committed state. Every request reads it several times, so each thread keeps the last one it
  // saw and takes the mutex only after a change (`version` is unique in the process).
  std::mutex mu;
  std::shared_ptr<const Catalog> catalog;
  std::atomic<uint64_t> version{0};
  void Publish(std::shared_ptr<const Catalog> next);

  // The catalog as changed by the open transaction of the writer's owner thread; only that
  // thread reads or writes it.
  std::shared_ptr<const Catalog> pending;

  std::mutex regex_mu;
  std::map<std::string, std::unique_ptr<RE2>, std::less<>> regexes;

  std::shared_ptr<const Catalog> Current(db::Database& db);
  const RE2* Regex(const std::string& pattern);

  // Compiled rule conditions of the committed catalog `rules_catalog`, by everything the
  // compilation reads (see RuleKey in rules.cc); dropped as a whole when the catalog changes.
  static constexpr size_t kMaxCachedRules = 1024;
  std::mutex rules_mu;
  std::shared_ptr<const Catalog> rules_catalog;
  std::unordered_map<std::string, filter::SqlExpr> rules;

  // FindRecordByIdCached's copies, by collection id and record id.
  struct CachedRecord {
    std::shared_ptr<const Collection> collection;  // the schema it was read under
    uint64_t table_version = 0;                    // db::Database::TableVersion when read
    std::shared_ptr<const Record> record;
  };
  static constexpr size_t kMaxCachedRecords = 10'000;
  std::mutex records_mu;
  std::unordered_map<std::string, CachedRecord> records;

  // Results of List and Count outside transactions, by statement and values (QueryKey), kept
  // while the database says the tables they read are unchanged (db::ReadStamp).
  struct CachedList {
    std::shared_ptr<const Collection> collection;  // the schema its records were read under
    Store::SharedList list;                        // its stamp set
  };
  struct CachedCount {
    std::shared_ptr<const db::ReadStamp> stamp;
    int64_t count = 0;
  };
  static constexpr size_t kMaxListRecords = 500;         // a longer list is not kept
  static constexpr size_t kMaxKeptListRecords = 10'000;  // records of all kept lists
  static constexpr size_t kMaxCachedCounts = 10'000;
  std::mutex results_mu;
  std::unordered_map<std::string, CachedList> lists;
  size_t kept_list_records = 0;
  std::unordered_map<std::string, CachedCount> counts;
};

// The key of a statement with its values: the text and every value with its type.
std::string QueryKey(std::string_view sql, const db::Params& params);

// Loads every collection from `_collections` (on the calling thread's connection).
base::Result<std::shared_ptr<const Catalog>> LoadCatalog(db::Database& db);

// DDL of a collection save (catalog.cc).
base::Status ApplyCollectionSchema(db::Database& db, const Catalog& catalog, Collection& next,
                                   const Collection* previous);
base::Status DropCollectionSchema(db::Database& db, const Collection& c);

// Column storage of a field.
enum class Storage { kText, kNumber, kBool, kJson, kList };
Storage StorageOf(const Field& f);

}  // namespace tallowfen::framework::store

namespace tallowfen::framework::store {

// Access to the record's internals for the store's implementation files.
struct StoreAccess {
  // Decodes every value still held as text: from then on its const accessors only read.
  static void Decode(const Record& r) { r.DecodeAll(); }
  // Decoded values, ready to be changed in place.
  static std::vector<nlohmann::json>& Values(Record& r) {
    r.Touch();
    r.DecodeAll();
    return r.values_;
  }
  static std::vector<nlohmann::json>& Persisted(Record& r) {
    // Fills persisted_ from the stored row; the returned copy is not needed.
    (void)r.PersistedValues();
    return r.persisted_;
  }
  // A record read from the database: `values` as stored, `lazy` marking values still in text.
  static Record Loaded(std::shared_ptr<const Collection> c, std::vector<nlohmann::json> values,
                       std::vector<uint8_t> lazy) {
    Record r(std::move(c), Record::Empty{});
    r.values_ = std::move(values);
    r.lazy_ = std::move(lazy);
    r.clean_ = true;
    r.is_new_ = false;
    return r;
  }
  static std::vector<nlohmann::json>& Original(Record& r) { return r.original_; }
  static bool& IsNew(Record& r) { return r.is_new_; }
  static std::optional<std::string>& PlainPassword(Record& r) { return r.plain_password_; }
  static std::optional<std::pair<std::string, std::string>>& PasswordHash(Record& r) {
    return r.password_hash_;
  }
  static std::vector<PendingFile>& Pending(Record& r) { return r.pending_files_; }
  static int& Saving(Record& r) { return r.saving_; }
  static void Rebind(Record& r, std::shared_ptr<const Collection> c) { r.Rebind(std::move(c)); }
};

// ---- Helpers shared by the store's files (store.cc)

base::Error CollectionMissing(std::string_view name);
// "validation failed: <field>: <message>; ..." with the errors as payload (ErrValidation).
base::Error ValidationFailure(const ValidationErrors& errs, std::string_view extra = "");
// Code points of UTF-8 text.
size_t RuneCount(std::string_view s);
std::string FormatLimit(double d);
void MergeParams(db::Params& into, const db::Params& from);
// Reads one column into the value form of `f`.
nlohmann::json ReadValue(const Field& f, const db::RowView& row, int i);
// Runs `sql` and turns every row into a record of `entry`.
// With `stamp`, it also gets what the rows depended on (db::Database::QueryEachStamped).
base::Result<std::vector<Record>> LoadRecords(db::Database& db, const Entry& entry,
                                              std::string_view sql, const db::Params& params,
                                              int64_t expected = 0,
                                              std::optional<db::ReadStamp>* stamp = nullptr);
db::Value ToDbValue(const Field& f, const nlohmann::json& v);
bool ValidName(std::string_view n);
bool ValidEmail(std::string_view s);

// The write path of one save (save.cc), with its validation (validate.cc).
struct SaveOps {
  Store& store;
  db::Database& db;
  Store::Impl& impl;
  FileStorage* files;
  Hook<RecordEvent>& after_create;
  Hook<RecordEvent>& after_update;
  Hook<RecordEvent>& create_execute;
  Hook<RecordEvent>& update_execute;

  base::Status Validate(const Entry& e, Record& r, bool creating);
  base::Status CheckFiles(const Entry& e, Record& r);
  base::Status Save(Record& r, bool validate);
  // Runs the after-success chain; may run after this object is gone (deferred to a commit).
  static base::Status Fire(Store* store, Hook<RecordEvent>* hook, Record& r) {
    RecordEvent ev{store, &r};
    ++StoreAccess::Saving(r);
    auto st = hook->Trigger(ev, {r.collection().id, r.collection().name});
    --StoreAccess::Saving(r);
    return st;
  }
};

}  // namespace tallowfen::framework::store
