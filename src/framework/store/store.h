// The record store: collections and their records over the database.
//
// Transactions. RunInTransaction(fn) runs fn(tx) in one database transaction; `tx` is this
// same store, because a transaction belongs to its thread and every store call on that thread
// joins it (lookups see its changes, saves and raw SQL are part of it). Do not hand `tx` to
// another thread: its writes would wait for the transaction that waits for them. Any error
// rolls everything back.
//
// Hooks (per collection, in bind order, each calling `next`):
//  - after create / update success: after the record is committed, outside the write lock, on
//    the saving thread, before the save returns; their error is the save's result while the
//    record stays stored. A save inside RunInTransaction fires them after that transaction
//    commits (with a copy of the record), and RunInTransaction returns their first error. They
//    may save again; nested saves fire hooks again.
//  - delete execute: inside the delete's transaction, before the row is removed and before
//    relations are followed; any error refuses the whole delete. Records deleted by a cascade
//    run theirs inside the same transaction and may write through the store.
//  - after delete success: after the delete committed.
// Raw SQL fires no hooks.
//
// Rules: null admits only superusers and server code, "" admits everyone, otherwise the filter
// must hold. Server calls (everything here except the *Rule* / Access-taking functions) are
// never bound by rules.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/db/database.h"
#include "framework/filter/filter.h"
#include "framework/store/collection.h"
#include "framework/store/hook.h"
#include "framework/store/record.h"

namespace tallowfen::framework::store {

// A collection lookup by name or id found nothing. Wraps base::ErrNotFound().
const base::Error& ErrCollectionNotFound();
// A validating save refused the record; the error carries a ValidationErrors payload.
const base::Error& ErrValidation();
// The operation's rule is null: only superusers and server code may do it.
const base::Error& ErrSuperusersOnly();
// The rule did not hold for the caller and the record.
const base::Error& ErrRuleRefused();

struct FieldError {
  std::string code;     // "validation_required", "validation_not_unique", ...
  std::string message;  // "Cannot be blank."
};
struct ValidationErrors {
  std::map<std::string, FieldError> fields;  // by field name
};

// Where record files go; implemented by the file-storage package.
class FileStorage {
 public:
  virtual ~FileStorage() = default;
  // Stores `file` under `key` ("<collection id>/<record id>/<stored name>"). The store's save
  // and delete paths have no request context and pass a background one: a save is never cut off
  // half-way by a client that went away.
  virtual base::Status Put(const base::Context& ctx, const std::string& key, const File& file) = 0;
  virtual base::Status Delete(const base::Context& ctx, const std::string& key) = 0;
};

class Store;

struct RecordEvent {
  Store* store = nullptr;  // use it for lookups and writes; it joins the current transaction
  Record* record = nullptr;
};

// Who asks, for the rule functions.
struct Access {
  bool superuser = false;  // superusers (and server code) bypass every rule
  filter::RequestData request;
};

struct ListOptions {
  std::string filter;  // filter language; "" = all
  std::string sort;    // "-created,name"; "" = storage order
  int64_t limit = 0;   // <= 0: no limit
  int64_t offset = 0;
  db::Params params;  // values of {:name} in the filter
  // Client filters and sorts may not name hidden fields, and for a caller in `access` who is
  // not a superuser their relation paths join only the rows the target's view rule lets that
  // caller view (a null view rule: none).
  bool client = false;
  // When set, the list rule is applied for this caller (ErrSuperusersOnly when it is null).
  const Access* access = nullptr;
};

struct StoreOptions {
  // Applies the framework's own migrations (users, _superusers, _params) when opening.
  bool run_system_migrations = true;
  const base::Clock* clock = nullptr;  // default: the real clock
  // Hashes the password of an auth record; default: bcrypt of cost 10.
  std::function<base::Result<std::string>(std::string_view)> hash_password;
};

class RecordQueryBuilder;

class Store {
 public:
  static base::Result<std::unique_ptr<Store>> Open(db::Database& db, StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  db::Database& db() { return db_; }

  // Raw SQL on the store's database (see db::Database).
  base::Result<int64_t> Exec(std::string_view sql, const db::Params& params = {});
  base::Result<std::vector<db::Row>> Query(std::string_view sql, const db::Params& params = {});
  base::Result<db::Row> QueryOne(std::string_view sql, const db::Params& params = {});
  base::Result<int64_t> QueryInt(std::string_view sql, const db::Params& params = {});

  base::Status RunInTransaction(const std::function<base::Status(Store& tx)>& fn);

  // ---- Collections
  // Cached; case-insensitive on names. ErrCollectionNotFound when absent.
  base::Result<std::shared_ptr<const Collection>> FindCollection(std::string_view name_or_id);
  std::vector<std::shared_ptr<const Collection>> Collections();
  // Creates or alters the table (or view), its columns and indexes, checks the rules, and
  // records the collection, in one transaction. On success `collection` holds the stored form
  // (view fields derived, auth fields added).
  base::Status SaveCollection(Collection& collection);
  base::Status SaveCollectionJson(std::string_view json);
  base::Status DeleteCollection(std::string_view name_or_id);
  // The schema the filter compiler sees (the current collections).
  std::shared_ptr<const filter::Schema> Schema();

  // ---- Records
  base::Result<Record> NewRecord(std::string_view collection);
  // Validating save (create when new, else update).
  base::Status Save(Record& record);
  // Save without validation (ids, autodates, password hashing and hooks still apply).
  base::Status SaveNoValidate(Record& record);
  // Validation only (inside a transaction of its own, nothing is written).
  base::Status Validate(Record& record);
  base::Status Delete(Record& record);

  base::Result<Record> FindRecordById(std::string_view collection, std::string_view id);
  // FindRecordById answered from a copy kept since an earlier call while neither the record's
  // table nor its collection changed (for records read on most requests, such as the signed-in
  // one). Inside a transaction it reads like FindRecordById. Writes to record tables that go
  // around this database (another process) are not seen. Thread-safe.
  base::Result<Record> FindRecordByIdCached(std::string_view collection, std::string_view id);
  // The same record, shared and read-only: while it is unchanged, the one kept object (decoded,
  // so that its const accessors only read and threads may share it), so that callers may key
  // what they derive from it by its address as long as they hold it. A record read in the
  // writer's thread or of a view is a new object for this caller alone.
  base::Result<std::shared_ptr<const Record>> FindRecordByIdShared(std::string_view collection,
                                                                   std::string_view id);
  // In the order of `ids`; missing ids are skipped.
  base::Result<std::vector<Record>> FindRecordsByIds(std::string_view collection,
                                                     const std::vector<std::string>& ids);
  base::Result<std::vector<Record>> FindRecordsByFilter(std::string_view collection,
                                                        std::string_view filter,
                                                        std::string_view sort, int64_t limit,
                                                        int64_t offset,
                                                        const db::Params& params = {});
  // ErrNotFound when nothing matches.
  base::Result<Record> FindFirstRecordByFilter(std::string_view collection, std::string_view filter,
                                               const db::Params& params = {});
  base::Result<int64_t> CountRecords(std::string_view collection, std::string_view filter = "",
                                     const db::Params& params = {});
  base::Result<std::vector<Record>> FindAllRecords(std::string_view collection);
  // Auth collections: by e-mail, ignoring ASCII case.
  base::Result<Record> FindAuthRecordByEmail(std::string_view collection, std::string_view email);

  base::Result<std::vector<Record>> List(std::string_view collection, const ListOptions& options);
  // The same records, shared and read-only: a list kept from an earlier read is handed out
  // without a copy.
  struct SharedList {
    // A kept list's records are decoded: their const accessors only read, so threads may
    // share them.
    std::shared_ptr<const std::vector<Record>> records;
    // For a kept list, the records as AppendJson(out, false) writes them, joined by commas,
    // written once for every reader; null otherwise or when one of them refused.
    std::shared_ptr<const std::string> json;
    // Whether the store keeps the list for other readers; when not, the caller is its only
    // holder.
    bool kept = false;
    // For a kept list, what its records depended on; with a total that was counted, `counted`
    // is set and `count_stamp` is what the count depended on (null when the count is not kept).
    // See IsCurrent.
    std::shared_ptr<const db::ReadStamp> stamp;
    std::shared_ptr<const db::ReadStamp> count_stamp;
    bool counted = false;
  };
  // With `total`, also how many records the filter and rules match in all: told by a page that
  // is not full, counted (as Count) otherwise.
  base::Result<SharedList> ListShared(std::string_view collection, const ListOptions& options,
                                      int64_t* total = nullptr);
  base::Result<int64_t> Count(std::string_view collection, const ListOptions& options);
  // Whether a list (and its total) that ListShared gave would read the same now: false for a list
  // the store did not keep, once a table it (or its count) read was written, and on the thread
  // that holds the writer. Thread-safe.
  bool IsCurrent(const SharedList& list) const;

  RecordQueryBuilder RecordQuery(std::string_view collection);

  // ---- Rules (for the record API and realtime)
  // The condition to add to a list or view query over `alias`: nullopt when nothing restricts
  // (superuser or empty rule); ErrSuperusersOnly when the rule is null.
  base::Result<std::optional<filter::SqlExpr>> RuleCondition(const Collection& collection,
                                                             RuleOp op, const Access& access,
                                                             std::string alias = "t",
                                                             std::string param_prefix = "r");
  // RuleCondition for a check of one row at a time over alias "t" (the record being created, or
  // one stored record): the same result, with relation paths looked up from that row (see
  // filter::CompileOptions::single_row).
  base::Result<std::optional<filter::SqlExpr>> RowRuleCondition(const Collection& collection,
                                                                RuleOp op, const Access& access);
  // Checks the stored record `id` against the view, update or delete rule (ErrRuleRefused,
  // ErrSuperusersOnly, or ErrNotFound when there is no such record).
  base::Status CheckRule(std::string_view collection, std::string_view id, RuleOp op,
                         const Access& access);
  // Checks `record` as it is in memory, not as stored, against the rule (ErrRuleRefused or
  // ErrSuperusersOnly): for a record that is no longer stored, such as one just deleted.
  base::Status CheckRuleOnValues(const Record& record, RuleOp op, const Access& access);
  // Creates `record` (validating unless `validate` is false) and checks the create rule
  // against the stored candidate, relations included, in one transaction; rolled back (and the
  // record left new) when the rule does not hold.
  base::Status CreateWithRule(Record& record, const Access& access, bool validate = true);

  // ---- Hooks
  Hook<RecordEvent>& OnRecordAfterCreateSuccess() { return after_create_; }
  Hook<RecordEvent>& OnRecordAfterUpdateSuccess() { return after_update_; }
  // Fired inside a save, after validation and right before the row is written, in the save's
  // transaction: a handler may change the record's values (what it leaves is what is written)
  // or fail the save, which then writes nothing. Not fired when validation fails.
  Hook<RecordEvent>& OnRecordCreateExecute() { return create_execute_; }
  Hook<RecordEvent>& OnRecordUpdateExecute() { return update_execute_; }
  Hook<RecordEvent>& OnRecordDeleteExecute() { return delete_execute_; }
  Hook<RecordEvent>& OnRecordAfterDeleteSuccess() { return after_delete_; }

  // ---- Files
  void SetFileStorage(FileStorage* storage) { files_ = storage; }

  struct Impl;

 private:
  friend class RecordQueryBuilder;
  Store(db::Database& db, StoreOptions options);
  base::Result<std::optional<filter::SqlExpr>> RuleConditionFor(const Collection& collection,
                                                                RuleOp op, const Access& access,
                                                                std::string alias,
                                                                std::string param_prefix,
                                                                bool single_row);

  db::Database& db_;
  std::unique_ptr<Impl> impl_;
  FileStorage* files_ = nullptr;
  Hook<RecordEvent> after_create_, after_update_, create_execute_, update_execute_, delete_execute_,
      after_delete_;
};

// Server-side queries over one collection. SQL fragments use {:name} placeholders and the
// collection's columns (the table's alias is `t`).
class RecordQueryBuilder {
 public:
  RecordQueryBuilder& AndWhere(std::string sql, const db::Params& params = {});
  // Replaces any earlier ordering ("updated DESC").
  RecordQueryBuilder& OrderBy(std::string order);
  RecordQueryBuilder& Limit(int64_t n);
  RecordQueryBuilder& Offset(int64_t n);

  base::Result<std::vector<Record>> All();
  // The first match; ErrNotFound when none.
  base::Result<Record> One();
  base::Result<int64_t> Count();

 private:
  friend class Store;
  RecordQueryBuilder(Store& store, std::string collection)
      : store_(store), collection_(std::move(collection)) {}
  Store& store_;
  std::string collection_;
  std::vector<std::string> where_;
  db::Params params_;
  std::string order_;
  int64_t limit_ = 0;
  int64_t offset_ = 0;
};

}  // namespace tallowfen::framework::store
