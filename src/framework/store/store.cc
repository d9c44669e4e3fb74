/*
 * Opens the record store and keeps its catalog, an immutable snapshot of the collections that
 * readers share through shared pointers. A change of a collection is checked, applied to the
 * tables and written to _collections in one transaction; the catalog built from it stays pending,
 * seen just inside that transaction, until the commit publishes it. Each thread caches the
 * published catalog by a version number, so most reads need no lock. The helpers turn database
 * rows into record values and back, and the save, delete and rule code shares them. Open must
 * prepare the table and load the catalog before migrations can run.
 */
#include "framework/store/store.h"

#include <re2/re2.h>

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "framework/db/sql.h"
#include "framework/db/timestamp.h"
#include "framework/store/ids.h"
#include "framework/store/internal.h"
#include "framework/store/migrations.h"

namespace tallowfen::framework::store {

using nlohmann::json;
using A = StoreAccess;

// Built over ErrNotFound, so that callers testing for the general error can recognise this one
// too. The function-local static is set up on first use, which C++ makes thread-safe.
const base::Error& ErrCollectionNotFound() {
  static const base::Error e("collection not found", base::ErrNotFound());
  return e;
}
const base::Error& ErrValidation() {
  static const base::Error e("validation failed");
  return e;
}
const base::Error& ErrSuperusersOnly() {
  static const base::Error e("only superusers can perform this action");
  return e;
}
const base::Error& ErrRuleRefused() {
  static const base::Error e("the request does not satisfy the collection's rule");
  return e;
}

// ---------------------------------------------------------------------------------------------
// Helpers shared by the store's files (declared in internal.h)

base::Error CollectionMissing(std::string_view name) {
  return base::Error(fmt::format("collection \"{}\" not found", name), ErrCollectionNotFound());
}

// Gives the error twice over: as text for people, such as "validation failed: email: Value must be
// unique.; name: ...", and as a payload from which callers can read the single fields. `extra` is
// added in parentheses, for example the database's own message.
base::Error ValidationFailure(const ValidationErrors& errs, std::string_view extra) {
  std::string text = "validation failed: ";
  bool first = true;
  for (const auto& [name, fe] : errs.fields) {
    if (!first) text += "; ";
    first = false;
    text += name + ": " + fe.message;
  }
  if (!extra.empty()) text += fmt::format(" ({})", extra);
  return base::Error::WithPayload(text, errs, ErrValidation());
}

// Counts characters in UTF-8 by leaving out continuation bytes, those of the form 10xxxxxx: "é" is
// C3 A9 and counts as 1. Invalid input is not reported.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Prints whole numbers without a fraction, 5.0 as "5" but 2.5 as "2.5". The bound of 1e15 keeps
// the cast well inside the range of int64_t, outside of which it would be undefined.
std::string FormatLimit(double d) {
  if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
  return fmt::format("{}", d);
}

// On a name present in both maps the value from `from` wins, so merged parts need parameter names
// of their own.
void MergeParams(db::Params& into, const db::Params& from) {
  for (const auto& [k, v] : from) into[k] = v;
}

// Reads one column into the value form of `f`.
json ReadValue(const Field& f, const db::RowView& row, int i) {
  // Looks at the type of the value actually stored as well as at the field, because SQLite columns
  // can hold values of another type than the declared one.
  switch (StorageOf(f)) {
    case Storage::kText:
      return std::string(row.Text(i));
    case Storage::kNumber:
      if (row.IsInteger(i)) return row.Int(i);
      if (row.IsFloat(i)) {
        double d = row.Double(i);
        // A stored 3.0 is read as the integer 3, so that it prints and compares like one. Below
        // 9e15, just under 2^53, a double holds whole numbers exactly.
        if (d == std::floor(d) && std::fabs(d) < 9e15) return static_cast<int64_t>(d);
        return d;
      }
      return NormalizeValue(f, std::string(row.Text(i)));
    case Storage::kBool:
      if (row.IsInteger(i) || row.IsFloat(i)) return row.Double(i) != 0;
      return NormalizeValue(f, std::string(row.Text(i)));
    case Storage::kJson: {
      // Null and empty text both read as JSON null. The numeric cases come before the parser since
      // such values already have their type.
      if (row.IsNull(i)) return nullptr;
      std::string_view t = row.Text(i);
      if (t.empty()) return nullptr;
      if (row.IsInteger(i)) return row.Int(i);
      if (row.IsFloat(i)) return row.Double(i);
      try {
        return json::parse(t);
      } catch (const std::exception&) {
        // Text that is not valid JSON is handed over as a plain string, so one bad row does not
        // make the record unreadable.
        return std::string(t);
      }
    }
    case Storage::kList:
      // A list field reads null as an empty array, so callers can iterate without a check.
      if (row.IsNull(i)) return json::array();
      return NormalizeValue(f, std::string(row.Text(i)));
  }
  return nullptr;
}

// Builds a key that tells apart queries by text, parameter names, types and values. It contains
// raw bytes in the machine's own order, so it is fit for use in memory but not for storing or
// showing.
std::string QueryKey(std::string_view sql, const db::Params& params) {
  std::string key(sql);
  for (const auto& [name, value] : params) {
    key.push_back('\0');
    key.append(name);
    // The type goes in as a digit, which separates the integer 1 from the double 1.0 and from the
    // text "1". A value of index 0 has nothing more to add.
    key.push_back(char('0' + value.index()));
    switch (value.index()) {
      case 1: {
        int64_t v = std::get<int64_t>(value);
        key.append(reinterpret_cast<const char*>(&v), sizeof v);
        break;
      }
      case 2: {
        double v = std::get<double>(value);
        key.append(reinterpret_cast<const char*>(&v), sizeof v);
        break;
      }
      case 3: {
        const std::string& v = std::get<std::string>(value);
        // Strings and blobs may contain zero bytes, so the length goes first; a separator alone
        // could be imitated by the data.
        uint64_t n = v.size();
        key.append(reinterpret_cast<const char*>(&n), sizeof n);
        key.append(v);
        break;
      }
      case 4: {
        const std::string& v = std::get<db::Blob>(value).bytes;
        uint64_t n = v.size();
        key.append(reinterpret_cast<const char*>(&n), sizeof n);
        key.append(v);
        break;
      }
      default:
        break;
    }
  }
  return key;
}

// Runs `sql` and turns every row into a record of `entry`.
base::Result<std::vector<Record>> LoadRecords(db::Database& db, const Entry& entry,
                                              std::string_view sql, const db::Params& params,
                                              int64_t expected,
                                              std::optional<db::ReadStamp>* stamp) {
  std::vector<Record> out;
  // `expected` is a hint: larger or missing values reserve nothing, so a wrong estimate cannot
  // claim much memory.
  if (expected > 0 && expected <= 1000) out.reserve(static_cast<size_t>(expected));
  std::vector<int> map;
  std::vector<Storage> kinds;
  std::vector<uint8_t> unmapped;  // fields without a column: zero values
  const Collection& c = *entry.collection;
  auto each = [&](const db::RowView& row) -> base::Status {
    // The layout is the same for all rows of a query, so the first row works it out: map goes from
    // column to field index, with -1 for columns that are not fields.
    if (map.empty()) {
      int n = row.size();
      map.assign(static_cast<size_t>(n), -1);
      unmapped.assign(c.fields.size(), 1);
      for (int i = 0; i < n; ++i) {
        int fi = c.FieldIndex(row.ColumnName(i));
        map[static_cast<size_t>(i)] = fi;
        if (fi >= 0) unmapped[static_cast<size_t>(fi)] = 0;
      }
      for (const auto& f : c.fields) kinds.push_back(StorageOf(f));
    }
    std::vector<json> values(c.fields.size());
    for (size_t fi = 0; fi < unmapped.size(); ++fi) {
      // A query that selects just some columns still gives complete records, with zero values in
      // the remaining fields.
      if (unmapped[fi]) values[fi] = ZeroValue(c.fields[fi]);
    }
    std::vector<uint8_t> lazy;
    for (size_t i = 0; i < map.size(); ++i) {
      int fi = map[i];
      if (fi < 0) continue;
      size_t f = static_cast<size_t>(fi);
      Storage kind = kinds[f];
      int col = static_cast<int>(i);
      if (kind == Storage::kText) {
        values[f] = std::string(row.Text(col));
      } else if ((kind == Storage::kJson || kind == Storage::kList) && !row.IsNull(col) &&
                 !row.IsInteger(col) && !row.IsFloat(col) && !row.Text(col).empty()) {
        // Decoded when first read.
        if (lazy.empty()) lazy.assign(c.fields.size(), 0);
        lazy[f] = 1;
        values[f] = std::string(row.Text(col));
      } else {
        values[f] = ReadValue(c.fields[f], row, col);
      }
    }
    out.push_back(A::Loaded(entry.collection, std::move(values), std::move(lazy)));
    return base::Ok();
  };
  // With `stamp` the rows and the read stamp come from the same call, so the stamp belongs to
  // exactly this read. On failure *stamp is left as it was.
  if (stamp) {
    auto stamped = db.QueryEachStamped(sql, params, each);
    if (!stamped) return base::Fail(stamped.error());
    *stamp = std::move(*stamped);
    return out;
  }
  auto st = db.QueryEach(sql, params, each);
  if (!st) return base::Fail(st.error());
  return out;
}

// The way back from ReadValue. A value of the wrong type is stored as the zero of its kind, 0 for
// numbers, 0 for booleans and an empty string for text, so conversion itself does not fail.
db::Value ToDbValue(const Field& f, const json& v) {
  switch (StorageOf(f)) {
    case Storage::kNumber:
      if (v.is_number_integer()) return v.get<int64_t>();
      if (v.is_number()) return v.get<double>();
      return int64_t{0};
    case Storage::kBool:
      return int64_t{(v.is_boolean() && v.get<bool>()) ? 1 : 0};
    case Storage::kJson:
    case Storage::kList:
      // The replace handler keeps invalid UTF-8 from making dump throw in the middle of a save.
      return v.dump(-1, ' ', false, json::error_handler_t::replace);
    case Storage::kText:
      break;
  }
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool ValidName(std::string_view n) {
  static const RE2 re("^[A-Za-z0-9_]+$");
  return RE2::FullMatch(n, re);
}

bool ValidEmail(std::string_view s) {
  static const RE2 re(R"(^[^@\s]+@[^@\s.]+(\.[^@\s.]+)+$)");
  return RE2::FullMatch(s, re);
}

// ---------------------------------------------------------------------------------------------
// Opening

namespace {
// Shared by all stores of the process and starting at 1. Two stores thus get different versions,
// which the thread cache needs as it compares nothing else, and 0 can stand for nothing published
// yet.
std::atomic<uint64_t> next_catalog_version{1};

// Each thread's last seen catalog. It keeps that snapshot alive until the thread next takes up
// another one.
struct CatalogCache {
  uint64_t version = 0;
  std::shared_ptr<const Catalog> catalog;
};
thread_local CatalogCache catalog_cache;
}  // namespace

// Swaps in the new catalog. Pointer and version change under the same lock, so a reader that takes
// the lock gets a matching pair; readers still holding the old snapshot are not disturbed.
void Store::Impl::Publish(std::shared_ptr<const Catalog> next) {
  std::lock_guard<std::mutex> g(mu);
  catalog = std::move(next);
  version.store(next_catalog_version.fetch_add(1), std::memory_order_release);
}

// Gives the catalog that this thread should work with: its transaction's own unpublished one, else
// its cached one, else the published one fetched under the lock.
std::shared_ptr<const Catalog> Store::Impl::Current(db::Database& db) {
  // Only the thread that holds the transaction may look at `pending`.
  if (db.InTransaction() && pending) return pending;
  uint64_t v = version.load(std::memory_order_acquire);
  // The usual path without a lock: one atomic read and a comparison.
  if (v != 0 && catalog_cache.version == v) return catalog_cache.catalog;
  std::lock_guard<std::mutex> g(mu);
  // The version is read again under the lock, since a publish may have come in after the first
  // read. The lock gives the ordering, so a relaxed load will do.
  catalog_cache.version = version.load(std::memory_order_relaxed);
  catalog_cache.catalog = catalog;
  return catalog;
}

Store::Store(db::Database& db, StoreOptions options) : db_(db), impl_(std::make_unique<Impl>()) {
  impl_->clock = options.clock ? options.clock : &base::Clock::Real();
  impl_->hash_password = options.hash_password
                             ? options.hash_password
                             : [](std::string_view plain) { return HashPassword(plain); };
}

Store::~Store() = default;

// The steps depend on each other: the table must exist before the catalog is read from it, and a
// catalog must be published before migrations use the store. On an error the half-opened store is
// destroyed and the database stays with the caller.
base::Result<std::unique_ptr<Store>> Store::Open(db::Database& db, StoreOptions options) {
  std::unique_ptr<Store> s(new Store(db, options));
  // The index ignores case, so Posts and posts cannot both exist. Running this again on a prepared
  // database changes nothing.
  auto created = db.Exec(
      "CREATE TABLE IF NOT EXISTS _collections (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, "
      "type TEXT NOT NULL DEFAULT 'base', system BOOLEAN NOT NULL DEFAULT FALSE, "
      "data JSON NOT NULL DEFAULT '{}', created TEXT NOT NULL DEFAULT '', "
      "updated TEXT NOT NULL DEFAULT '');\n"
      "CREATE UNIQUE INDEX IF NOT EXISTS idx__collections_name ON _collections (name COLLATE "
      "NOCASE);");
  if (!created) return base::Fail(base::Wrap("failed to prepare the store", created.error()));
  auto cat = LoadCatalog(db);
  if (!cat) return base::Fail(cat.error());
  s->impl_->Publish(*cat);
  if (options.run_system_migrations) {
    MigrationRunner runner(*s, SystemMigrations());
    auto applied = runner.Up();
    if (!applied) return base::Fail(applied.error());
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Raw SQL and transactions

base::Result<int64_t> Store::Exec(std::string_view sql, const db::Params& params) {
  return db_.Exec(sql, params);
}
base::Result<std::vector<db::Row>> Store::Query(std::string_view sql, const db::Params& params) {
  return db_.Query(sql, params);
}
base::Result<db::Row> Store::QueryOne(std::string_view sql, const db::Params& params) {
  return db_.QueryOne(sql, params);
}
base::Result<int64_t> Store::QueryInt(std::string_view sql, const db::Params& params) {
  return db_.QueryInt(sql, params);
}

// The callback gets this same store, not a separate object: the transaction belongs to the
// database handle, and calls on the store inside the callback take part in it.
base::Status Store::RunInTransaction(const std::function<base::Status(Store& tx)>& fn) {
  return db_.RunInTransaction([&] { return fn(*this); });
}

// ---------------------------------------------------------------------------------------------
// Collections

base::Result<std::shared_ptr<const Collection>> Store::FindCollection(std::string_view name_or_id) {
  auto cat = impl_->Current(db_);
  const Entry* e = cat->Find(name_or_id);
  if (!e) return base::Fail(CollectionMissing(name_or_id));
  // The caller shares ownership, so the definition stays usable, if perhaps outdated, after the
  // collection is changed or deleted.
  return e->collection;
}

std::vector<std::shared_ptr<const Collection>> Store::Collections() {
  return impl_->Current(db_)->All();
}

std::shared_ptr<const filter::Schema> Store::Schema() { return impl_->Current(db_); }

namespace {

// Checks a definition against the current catalog before a table is touched. `prev` is the stored
// version, or null for a new collection, and the rules about changing type or renaming apply just
// when it is there.
base::Status ValidateCollection(const Catalog& cat, const Collection& c, const Collection* prev,
                                Store::Impl& impl) {
  if (!ValidName(c.name)) {
    return base::Failf("invalid collection name \"{}\": use letters, digits and '_'", c.name);
  }
  // Compared in lower case, because SQLite table names ignore case as well.
  std::string lower = Lower(c.name);
  if (lower.rfind("sqlite_", 0) == 0 || lower == "_collections" || lower == "_migrations" ||
      lower == "_params" || lower.rfind("_tf_", 0) == 0) {
    return base::Failf("the collection name \"{}\" is reserved", c.name);
  }
  // A match with the same id is the collection itself being saved again, which is fine.
  if (const Entry* other = cat.Find(c.name); other && other->collection->id != c.id) {
    return base::Failf("a collection named \"{}\" already exists", c.name);
  }
  if (prev) {
    if (prev->type != c.type) return base::Fail("the type of a collection cannot be changed");
    if (prev->system && prev->name != c.name) {
      return base::Failf("the system collection \"{}\" cannot be renamed", prev->name);
    }
  }
  // Names are collected in lower case, so Title and title count as duplicates, as they would for
  // SQLite columns.
  std::set<std::string> names, ids;
  int primary = 0;
  for (const Field& f : c.fields) {
    if (!ValidName(f.name)) {
      return base::Failf("invalid field name \"{}\": use letters, digits and '_'", f.name);
    }
    std::string ln = Lower(f.name);
    // rowid, oid and _rowid_ are SQLite's own names for the row number, which a column of that
    // name would hide.
    if (ln == "collectionid" || ln == "collectionname" || ln == "expand" || ln == "rowid" ||
        ln == "oid" || ln == "_rowid_") {
      return base::Failf("the field name \"{}\" is reserved", f.name);
    }
    if (!names.insert(ln).second) return base::Failf("duplicate field name \"{}\"", f.name);
    if (f.id.empty() || !ids.insert(f.id).second) {
      return base::Failf("field \"{}\" needs an id of its own", f.name);
    }
    if (f.primary_key) ++primary;
    // Views are checked for names, ids and the primary key, but not for the settings by type that
    // follow.
    if (c.IsView()) continue;
    switch (f.type) {
      case FieldType::kText:
        if (!f.pattern.empty() && !impl.Regex(f.pattern)->ok()) {
          return base::Failf("field \"{}\": invalid pattern: {}", f.name,
                             impl.Regex(f.pattern)->error());
        }
        // Tries the pattern out by generating one value and discarding it, so an unsupported one
        // is reported now and not at the first record.
        if (!f.autogenerate_pattern.empty() && !GenerateFromPattern(f.autogenerate_pattern)) {
          return base::Failf("field \"{}\": unsupported autogenerate pattern \"{}\"", f.name,
                             f.autogenerate_pattern);
        }
        // A maximum of 0 means no limit, so it is not compared with the minimum.
        if (f.max_length > 0 && f.min_length > f.max_length) {
          return base::Failf("field \"{}\": min is larger than max", f.name);
        }
        break;
      case FieldType::kNumber:
        if (f.min_value && f.max_value && *f.min_value > *f.max_value) {
          return base::Failf("field \"{}\": min is larger than max", f.name);
        }
        break;
      case FieldType::kSelect:
        if (f.values.empty()) return base::Failf("select field \"{}\" needs values", f.name);
        break;
      case FieldType::kRelation:
        // A relation to the collection itself is allowed separately, because a new collection is
        // not in the catalog yet.
        if (f.collection_id != c.id && !cat.ById(f.collection_id)) {
          return base::Failf("relation field \"{}\": no collection with id \"{}\"", f.name,
                             f.collection_id);
        }
        break;
      default:
        break;
    }
  }
  const Field* idf = c.FieldByName("id");
  // The count catches a second primary key beside id, which the other tests would let through.
  if (!idf || idf->type != FieldType::kText || !idf->primary_key || primary != 1) {
    return base::Fail("a collection needs exactly one primary key, the text field \"id\"");
  }
  for (const auto& idx : c.indexes) {
    if (IndexName(idx).empty()) {
      return base::Failf("invalid index definition \"{}\": expected CREATE [UNIQUE] INDEX", idx);
    }
  }
  return base::Ok();
}

// Makes `cat` the catalog of the running transaction, which Current then returns to this thread,
// and ties its fate to the outcome. It must be called inside a transaction.
void SetPending(db::Database& db, Store::Impl& impl, std::shared_ptr<const Catalog> cat) {
  impl.pending = std::move(cat);
  db.OnCommit([&impl] {
    // Several collection changes in one transaction each register a callback. The first one
    // publishes the latest pending catalog and clears it, and the rest find nothing left to do.
    if (!impl.pending) return;
    impl.Publish(impl.pending);
    impl.pending.reset();
  });
  db.OnRollback([&db, &impl] {
    // With no transaction left, everything was undone and the published catalog applies again. If
    // an outer one is still running, just an inner part was rolled back, so the catalog is read
    // anew from the tables as they are now.
    if (!db.InTransaction()) {
      impl.pending.reset();
      return;
    }
    auto reloaded = LoadCatalog(db);
    impl.pending = reloaded ? *reloaded : nullptr;
  });
}

}  // namespace

// Works on a copy inside the transaction and hands it back through `c` on success. After a failure
// `c` keeps just the id given here and its normalized form.
base::Status Store::SaveCollection(Collection& c) {
  if (c.id.empty()) c.id = std::string(kCollectionIdPrefix) + c.name;
  c.Normalize();
  Collection work = c;
  auto st = RunInTransaction([&](Store&) -> base::Status {
    auto cat = impl_->Current(db_);
    const Entry* prev_e = cat->ById(work.id);
    std::shared_ptr<const Collection> prev = prev_e ? prev_e->collection : nullptr;
    if (auto v = ValidateCollection(*cat, work, prev.get(), *impl_); !v) return v;
    if (auto a = ApplyCollectionSchema(db_, *cat, work, prev.get()); !a) return a;
    if (work.IsAuth()) {
      // Mappings to fields that do not exist are dropped.
      for (std::string* m : {&work.auth.oauth2_map_id, &work.auth.oauth2_map_name,
                             &work.auth.oauth2_map_username, &work.auth.oauth2_map_avatar_url}) {
        // Done before the row is written, so that the stored definition and the catalog agree.
        if (!m->empty() && !work.FieldByName(*m)) m->clear();
      }
    }
    std::string now = db::FormatTimestamp(impl_->clock->Now());
    // Inserts or updates by id. A conflict leaves `created` out of the update, so the first date
    // survives, while a new row gets the same time for both.
    auto saved = db_.Exec(
        "INSERT INTO _collections (id, name, type, system, data, created, updated) VALUES "
        "({:id}, {:name}, {:type}, {:system}, {:data}, {:now}, {:now}) ON CONFLICT(id) DO UPDATE "
        "SET name = excluded.name, type = excluded.type, system = excluded.system, data = "
        "excluded.data, updated = excluded.updated",
        {{"id", work.id},
         {"name", work.name},
         {"type", std::string(work.IsView()   ? "view"
                              : work.IsAuth() ? "auth"
                                              : "base")},
         {"system", int64_t{work.system ? 1 : 0}},
         {"data", work.ToJson()},
         {"now", now}});
    if (!saved) return base::Fail(saved.error());
    // Builds a new catalog rather than changing the current one, which other threads may be
    // reading.
    auto next = Catalog::Build(cat->With(std::make_shared<const Collection>(work)));
    SetPending(db_, *impl_, next);
    for (RuleOp op :
         {RuleOp::kList, RuleOp::kView, RuleOp::kCreate, RuleOp::kUpdate, RuleOp::kDelete}) {
      const auto& rule = work.Rule(op);
      if (!rule || rule->empty()) continue;
      // Rules are checked last and against the new catalog, so a rule may use a field added in
      // this same save. A bad rule fails the transaction, which undoes the table changes and drops
      // the pending catalog.
      if (auto chk = filter::Check(*rule, *next, work.name); !chk) {
        return base::Fail(base::Wrapf(chk.error(), "invalid {} rule", RuleOpName(op)));
      }
    }
    return base::Ok();
  });
  if (!st) {
    return base::Fail(base::Wrapf(st.error(), "failed to save collection \"{}\"", c.name));
  }
  c = std::move(work);
  return base::Ok();
}

base::Status Store::SaveCollectionJson(std::string_view text) {
  auto c = Collection::FromJson(text);
  if (!c) return base::Fail(c.error());
  return SaveCollection(*c);
}

// Refuses system collections and those that other collections still point to; the remaining steps
// share one transaction.
base::Status Store::DeleteCollection(std::string_view name_or_id) {
  auto st = RunInTransaction([&](Store&) -> base::Status {
    auto cat = impl_->Current(db_);
    const Entry* e = cat->Find(name_or_id);
    if (!e) return base::Fail(CollectionMissing(name_or_id));
    const Collection& c = *e->collection;
    if (c.system) return base::Failf("the system collection \"{}\" cannot be deleted", c.name);
    for (const auto& other : cat->All()) {
      // Relations of the collection to itself do not block it, as they disappear with it.
      if (other->id == c.id) continue;
      for (const auto& f : other->fields) {
        if (f.type == FieldType::kRelation && f.collection_id == c.id) {
          return base::Failf("collection \"{}\" is referenced by field \"{}\" of \"{}\"", c.name,
                             f.name, other->name);
        }
      }
    }
    // `c` belongs to the snapshot held by `cat`, so it can still be used for its id after its
    // table is dropped.
    if (auto d = DropCollectionSchema(db_, c); !d) return d;
    if (auto r = db_.Exec("DELETE FROM _collections WHERE id = {:id}", {{"id", c.id}}); !r) {
      return base::Fail(r.error());
    }
    SetPending(db_, *impl_, Catalog::Build(cat->Without(c.id)));
    return base::Ok();
  });
  if (!st) return base::Fail(base::Wrap("failed to delete collection", st.error()));
  return base::Ok();
}

}  // namespace tallowfen::framework::store
