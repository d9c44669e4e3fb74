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

namespace {

base::Error CollectionMissing(std::string_view name) {
  return base::Error(fmt::format("collection \"{}\" not found", name), ErrCollectionNotFound());
}

base::Error ValidationFailure(const ValidationErrors& errs, std::string_view extra = "") {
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

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string FormatLimit(double d) {
  if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
  return fmt::format("{}", d);
}

void MergeParams(db::Params& into, const db::Params& from) {
  for (const auto& [k, v] : from) into[k] = v;
}

// Reads one column into the value form of `f`.
json ReadValue(const Field& f, const db::RowView& row, int i) {
  switch (StorageOf(f)) {
    case Storage::kText:
      return std::string(row.Text(i));
    case Storage::kNumber:
      if (row.IsInteger(i)) return row.Int(i);
      if (row.IsFloat(i)) {
        double d = row.Double(i);
        if (d == std::floor(d) && std::fabs(d) < 9e15) return static_cast<int64_t>(d);
        return d;
      }
      return NormalizeValue(f, std::string(row.Text(i)));
    case Storage::kBool:
      if (row.IsInteger(i) || row.IsFloat(i)) return row.Double(i) != 0;
      return NormalizeValue(f, std::string(row.Text(i)));
    case Storage::kJson: {
      if (row.IsNull(i)) return nullptr;
      std::string_view t = row.Text(i);
      if (t.empty()) return nullptr;
      if (row.IsInteger(i)) return row.Int(i);
      if (row.IsFloat(i)) return row.Double(i);
      try {
        return json::parse(t);
      } catch (const std::exception&) {
        return std::string(t);
      }
    }
    case Storage::kList:
      if (row.IsNull(i)) return json::array();
      return NormalizeValue(f, std::string(row.Text(i)));
  }
  return nullptr;
}

// Runs `sql` and turns every row into a record of `entry`.
base::Result<std::vector<Record>> LoadRecords(db::Database& db, const Entry& entry,
                                              std::string_view sql, const db::Params& params,
                                              int64_t expected = 0) {
  std::vector<Record> out;
  if (expected > 0 && expected <= 1000) out.reserve(static_cast<size_t>(expected));
  std::vector<int> map;
  std::vector<Storage> kinds;
  std::vector<uint8_t> unmapped;  // fields without a column: zero values
  const Collection& c = *entry.collection;
  auto st = db.QueryEach(sql, params, [&](const db::RowView& row) -> base::Status {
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
  });
  if (!st) return base::Fail(st.error());
  return out;
}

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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opening

namespace {
std::atomic<uint64_t> next_catalog_version{1};

struct CatalogCache {
  uint64_t version = 0;
  std::shared_ptr<const Catalog> catalog;
};
thread_local CatalogCache catalog_cache;
}  // namespace

void Store::Impl::Publish(std::shared_ptr<const Catalog> next) {
  std::lock_guard<std::mutex> g(mu);
  catalog = std::move(next);
  version.store(next_catalog_version.fetch_add(1), std::memory_order_release);
}

std::shared_ptr<const Catalog> Store::Impl::Current(db::Database& db) {
  // Only the thread that holds the transaction may look at `pending`.
  if (db.InTransaction() && pending) return pending;
  uint64_t v = version.load(std::memory_order_acquire);
  if (v != 0 && catalog_cache.version == v) return catalog_cache.catalog;
  std::lock_guard<std::mutex> g(mu);
  catalog_cache.version = version.load(std::memory_order_relaxed);
  catalog_cache.catalog = catalog;
  return catalog;
}

Store::Store(db::Database& db, StoreOptions options) : db_(db), impl_(std::make_unique<Impl>()) {
  impl_->clock = options.clock ? options.clock : &base::Clock::Real();
}

Store::~Store() = default;

base::Result<std::unique_ptr<Store>> Store::Open(db::Database& db, StoreOptions options) {
  std::unique_ptr<Store> s(new Store(db, options));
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

base::Status Store::RunInTransaction(const std::function<base::Status(Store& tx)>& fn) {
  return db_.RunInTransaction([&] { return fn(*this); });
}

// ---------------------------------------------------------------------------------------------
// Collections

base::Result<std::shared_ptr<const Collection>> Store::FindCollection(std::string_view name_or_id) {
  auto cat = impl_->Current(db_);
  const Entry* e = cat->Find(name_or_id);
  if (!e) return base::Fail(CollectionMissing(name_or_id));
  return e->collection;
}

std::vector<std::shared_ptr<const Collection>> Store::Collections() {
  return impl_->Current(db_)->All();
}

std::shared_ptr<const filter::Schema> Store::Schema() { return impl_->Current(db_); }

namespace {

base::Status ValidateCollection(const Catalog& cat, const Collection& c, const Collection* prev,
                                Store::Impl& impl) {
  if (!ValidName(c.name)) {
    return base::Failf("invalid collection name \"{}\": use letters, digits and '_'", c.name);
  }
  std::string lower = Lower(c.name);
  if (lower.rfind("sqlite_", 0) == 0 || lower == "_collections" || lower == "_migrations" ||
      lower == "_params" || lower.rfind("_tf_", 0) == 0) {
    return base::Failf("the collection name \"{}\" is reserved", c.name);
  }
  if (const Entry* other = cat.Find(c.name); other && other->collection->id != c.id) {
    return base::Failf("a collection named \"{}\" already exists", c.name);
  }
  if (prev) {
    if (prev->type != c.type) return base::Fail("the type of a collection cannot be changed");
    if (prev->system && prev->name != c.name) {
      return base::Failf("the system collection \"{}\" cannot be renamed", prev->name);
    }
  }
  std::set<std::string> names, ids;
  int primary = 0;
  for (const Field& f : c.fields) {
    if (!ValidName(f.name)) {
      return base::Failf("invalid field name \"{}\": use letters, digits and '_'", f.name);
    }
    std::string ln = Lower(f.name);
    if (ln == "collectionid" || ln == "collectionname" || ln == "expand" || ln == "rowid" ||
        ln == "oid" || ln == "_rowid_") {
      return base::Failf("the field name \"{}\" is reserved", f.name);
    }
    if (!names.insert(ln).second) return base::Failf("duplicate field name \"{}\"", f.name);
    if (f.id.empty() || !ids.insert(f.id).second) {
      return base::Failf("field \"{}\" needs an id of its own", f.name);
    }
    if (f.primary_key) ++primary;
    if (c.IsView()) continue;
    switch (f.type) {
      case FieldType::kText:
        if (!f.pattern.empty() && !impl.Regex(f.pattern)->ok()) {
          return base::Failf("field \"{}\": invalid pattern: {}", f.name,
                             impl.Regex(f.pattern)->error());
        }
        if (!f.autogenerate_pattern.empty() && !GenerateFromPattern(f.autogenerate_pattern)) {
          return base::Failf("field \"{}\": unsupported autogenerate pattern \"{}\"", f.name,
                             f.autogenerate_pattern);
        }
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

void SetPending(db::Database& db, Store::Impl& impl, std::shared_ptr<const Catalog> cat) {
  impl.pending = std::move(cat);
  db.OnCommit([&impl] {
    if (!impl.pending) return;
    impl.Publish(impl.pending);
    impl.pending.reset();
  });
  db.OnRollback([&db, &impl] {
    if (!db.InTransaction()) {
      impl.pending.reset();
      return;
    }
    auto reloaded = LoadCatalog(db);
    impl.pending = reloaded ? *reloaded : nullptr;
  });
}

}  // namespace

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
        if (!m->empty() && !work.FieldByName(*m)) m->clear();
      }
    }
    std::string now = db::FormatTimestamp(impl_->clock->Now());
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
    auto next = Catalog::Build(cat->With(std::make_shared<const Collection>(work)));
    SetPending(db_, *impl_, next);
    for (RuleOp op :
         {RuleOp::kList, RuleOp::kView, RuleOp::kCreate, RuleOp::kUpdate, RuleOp::kDelete}) {
      const auto& rule = work.Rule(op);
      if (!rule || rule->empty()) continue;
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

base::Status Store::DeleteCollection(std::string_view name_or_id) {
  auto st = RunInTransaction([&](Store&) -> base::Status {
    auto cat = impl_->Current(db_);
    const Entry* e = cat->Find(name_or_id);
    if (!e) return base::Fail(CollectionMissing(name_or_id));
    const Collection& c = *e->collection;
    if (c.system) return base::Failf("the system collection \"{}\" cannot be deleted", c.name);
    for (const auto& other : cat->All()) {
      if (other->id == c.id) continue;
      for (const auto& f : other->fields) {
        if (f.type == FieldType::kRelation && f.collection_id == c.id) {
          return base::Failf("collection \"{}\" is referenced by field \"{}\" of \"{}\"", c.name,
                             f.name, other->name);
        }
      }
    }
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

// ---------------------------------------------------------------------------------------------
// Records: saving

namespace {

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
    ++A::Saving(r);
    auto st = hook->Trigger(ev, {r.collection().id, r.collection().name});
    --A::Saving(r);
    return st;
  }
};

base::Status SaveOps::CheckFiles(const Entry& e, Record& r) {
  ValidationErrors errs;
  for (const auto& p : A::Pending(r)) {
    const Field* f = e.collection->FieldByName(p.field);
    if (!f || f->type != FieldType::kFile) continue;
    if (p.file.size > f->EffectiveMaxSize()) {
      errs.fields[f->name] = {
          "validation_file_size_limit",
          fmt::format("The file \"{}\" exceeds the maximum size of {} bytes.",
                      p.file.original_name.empty() ? p.file.name : p.file.original_name,
                      f->EffectiveMaxSize())};
    } else if (!f->mime_types.empty() && std::find(f->mime_types.begin(), f->mime_types.end(),
                                                   p.file.mime_type) == f->mime_types.end()) {
      errs.fields[f->name] = {
          "validation_invalid_mime_type",
          fmt::format("The type \"{}\" of the file is not allowed.", p.file.mime_type)};
    }
  }
  if (!errs.fields.empty()) return base::Fail(ValidationFailure(errs));
  return base::Ok();
}

base::Status SaveOps::Validate(const Entry& e, Record& r, bool creating) {
  const Collection& c = *e.collection;
  const auto& values = A::Values(r);
  ValidationErrors errs;
  auto fail = [&](const Field& f, std::string code, std::string message) {
    if (!errs.fields.count(f.name)) errs.fields[f.name] = {std::move(code), std::move(message)};
  };
  auto required = [&](const Field& f) { fail(f, "validation_required", "Cannot be blank."); };
  for (size_t i = 0; i < c.fields.size(); ++i) {
    const Field& f = c.fields[i];
    const json& v = values[i];
    switch (f.type) {
      case FieldType::kText: {
        const std::string& s = v.get_ref<const std::string&>();
        if (s.empty()) {
          // A new record's empty id is generated when it is saved.
          bool generated = creating && f.primary_key && !f.autogenerate_pattern.empty();
          if (f.required && !generated) required(f);
          break;
        }
        size_t n = RuneCount(s);
        if (f.min_length > 0 && n < static_cast<size_t>(f.min_length)) {
          fail(f, "validation_min_text_constraint",
               fmt::format("Must be at least {} character(s).", f.min_length));
        } else if (n > static_cast<size_t>(f.EffectiveMaxLength())) {
          fail(f, "validation_max_text_constraint",
               fmt::format("Must be no more than {} character(s).", f.EffectiveMaxLength()));
        } else if (!f.pattern.empty()) {
          const RE2* re = impl.Regex(f.pattern);
          if (!re->ok() || !RE2::PartialMatch(s, *re)) {
            fail(f, "validation_invalid_format", "Invalid value format.");
          }
        }
        break;
      }
      case FieldType::kNumber: {
        if (!v.is_number()) {
          fail(f, "validation_invalid_number", "Must be a number.");
          break;
        }
        double d = v.get<double>();
        if (!std::isfinite(d)) {
          fail(f, "validation_invalid_number", "Must be a finite number.");
        } else if (f.required && d == 0) {
          required(f);
        } else if (f.only_int && d != std::floor(d)) {
          fail(f, "validation_only_int_constraint", "Must be an integer.");
        } else if (f.min_value && d < *f.min_value) {
          fail(f, "validation_min_number_constraint",
               fmt::format("Must be larger than or equal to {}.", FormatLimit(*f.min_value)));
        } else if (f.max_value && d > *f.max_value) {
          fail(f, "validation_max_number_constraint",
               fmt::format("Must be less than or equal to {}.", FormatLimit(*f.max_value)));
        }
        break;
      }
      case FieldType::kDate: {
        const std::string& s = v.get_ref<const std::string&>();
        if (s.empty()) {
          if (f.required) required(f);
        } else if (!db::ParseTimestamp(s)) {
          fail(f, "validation_invalid_date", "Must be a valid date.");
        }
        break;
      }
      case FieldType::kSelect:
      case FieldType::kRelation:
      case FieldType::kFile: {
        std::vector<std::string> items;
        if (v.is_array()) {
          for (const auto& x : v) items.push_back(x.get<std::string>());
        } else if (!v.get_ref<const std::string&>().empty()) {
          items.push_back(v.get<std::string>());
        }
        if (items.empty()) {
          if (f.required) required(f);
          break;
        }
        int64_t max = f.IsMultiple() ? f.max_select : 1;
        if (static_cast<int64_t>(items.size()) > max) {
          fail(f, "validation_too_many_values", fmt::format("Select no more than {}.", max));
          break;
        }
        if (f.min_select > 0 && static_cast<int64_t>(items.size()) < f.min_select) {
          fail(f, "validation_not_enough_values", fmt::format("Select at least {}.", f.min_select));
          break;
        }
        if (f.type == FieldType::kSelect) {
          for (const auto& item : items) {
            if (std::find(f.values.begin(), f.values.end(), item) == f.values.end()) {
              fail(f, "validation_invalid_value", fmt::format("Invalid value \"{}\".", item));
              break;
            }
          }
        } else if (f.type == FieldType::kRelation) {
          const Catalog* cat = nullptr;
          auto current = impl.Current(db);
          cat = current.get();
          const Entry* target = cat->ById(f.collection_id);
          if (!target) {
            fail(f, "validation_missing_rel_records", "The related collection does not exist.");
            break;
          }
          db::Params params;
          std::string in = db::InList("r", items, params);
          auto n = db.QueryInt(
              "SELECT COUNT(*) FROM " + target->table + " WHERE \"id\" IN (" + in + ")", params);
          if (!n) return base::Fail(n.error());
          if (*n != static_cast<int64_t>(items.size())) {
            fail(f, "validation_missing_rel_records",
                 "Failed to find all relation records with the provided ids.");
          }
        }
        break;
      }
      case FieldType::kJson: {
        bool empty = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
                     (v.is_array() && v.empty()) || (v.is_object() && v.empty());
        if (empty) {
          if (f.required) required(f);
          break;
        }
        size_t size = v.dump(-1, ' ', false, json::error_handler_t::replace).size();
        if (static_cast<int64_t>(size) > f.EffectiveMaxSize()) {
          fail(f, "validation_json_size_limit",
               fmt::format("The maximum allowed JSON size is {} bytes.", f.EffectiveMaxSize()));
        }
        break;
      }
      case FieldType::kEmail: {
        const std::string& s = v.get_ref<const std::string&>();
        if (s.empty()) {
          if (f.required) required(f);
        } else if (!ValidEmail(s)) {
          fail(f, "validation_is_email", "Must be a valid email address.");
        }
        break;
      }
      case FieldType::kPassword: {
        const auto& plain = A::PlainPassword(r);
        if (plain) {
          if (plain->empty()) {
            if (f.required) required(f);
          } else if (f.min_length > 0 && static_cast<int64_t>(plain->size()) < f.min_length) {
            fail(f, "validation_min_text_constraint",
                 fmt::format("Must be at least {} character(s).", f.min_length));
          } else if (f.max_length > 0 && static_cast<int64_t>(plain->size()) > f.max_length) {
            fail(f, "validation_max_text_constraint",
                 fmt::format("Must be no more than {} character(s).", f.max_length));
          }
        } else if (f.required && v.get_ref<const std::string&>().empty()) {
          required(f);
        }
        break;
      }
      default:
        break;
    }
  }
  if (!errs.fields.empty()) return base::Fail(ValidationFailure(errs));
  return base::Ok();
}

// The unique-violation message names "table.column" pairs.
base::Error UniqueFailure(const base::Error& err, const Collection& c) {
  ValidationErrors errs;
  std::string text = err.Text();
  size_t colon = text.find(':');
  std::string list = colon == std::string::npos ? "" : text.substr(colon + 1);
  for (size_t pos = 0; pos < list.size();) {
    size_t comma = list.find(',', pos);
    std::string item =
        list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t dot = item.rfind('.');
    std::string col = dot == std::string::npos ? item : item.substr(dot + 1);
    while (!col.empty() && col.front() == ' ') col.erase(col.begin());
    if (c.FieldByName(col)) errs.fields[col] = {"validation_not_unique", "Value must be unique."};
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (errs.fields.empty()) {
    errs.fields["id"] = {"validation_not_unique", "Value must be unique."};
  }
  return ValidationFailure(errs, text);
}

std::vector<std::string> FileNames(const Collection& c, const std::vector<json>& values) {
  std::vector<std::string> out;
  if (values.empty()) return out;
  for (size_t i = 0; i < c.fields.size(); ++i) {
    if (c.fields[i].type != FieldType::kFile) continue;
    const json& v = values[i];
    if (v.is_array()) {
      for (const auto& x : v) out.push_back(x.get<std::string>());
    } else if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
      out.push_back(v.get<std::string>());
    }
  }
  return out;
}

base::Status SaveOps::Save(Record& r, bool validate) {
  auto cat = impl.Current(db);
  const Entry* e = cat->ById(r.collection().id);
  if (!e) return base::Fail(CollectionMissing(r.collection().name));
  const Collection& c = *e->collection;
  if (c.IsView()) return base::Failf("records of the view \"{}\" cannot be saved", c.name);
  A::Rebind(r, e->collection);

  const bool creating = r.IsNew();
  const bool outer = !db.InTransaction();
  auto prev_original = A::Original(r);
  auto prev_persisted = A::Persisted(r);
  std::string persisted_id;
  int id_index = c.FieldIndex("id");
  if (!creating && !prev_persisted.empty()) {
    persisted_id = prev_persisted[static_cast<size_t>(id_index)].get<std::string>();
  }
  // The state before this save, as the hooks see it.
  if (creating) {
    Record zero(e->collection);
    A::Original(r) = A::Values(zero);
  } else {
    A::Original(r) = prev_persisted;
  }
  auto restore = [&] {
    A::Original(r) = prev_original;
    A::Persisted(r) = prev_persisted;
    A::IsNew(r) = creating;
  };

  // Ids, autodates, generated texts, token keys and password hashes.
  auto& values = A::Values(r);
  if (creating) {
    if (values[static_cast<size_t>(id_index)].get_ref<const std::string&>().empty()) {
      const Field& idf = c.fields[static_cast<size_t>(id_index)];
      auto id = idf.autogenerate_pattern.empty() ? base::Result<std::string>(NewRecordId())
                                                 : GenerateFromPattern(idf.autogenerate_pattern);
      if (!id) {
        restore();
        return base::Fail(id.error());
      }
      values[static_cast<size_t>(id_index)] = *id;
    }
  } else if (r.Id() != persisted_id) {
    restore();
    return base::Fail("the id of a stored record cannot be changed");
  }
  std::string now = db::FormatTimestamp(impl.clock->Now());
  for (size_t i = 0; i < c.fields.size(); ++i) {
    const Field& f = c.fields[i];
    if (f.type == FieldType::kAutodate) {
      if ((creating && (f.on_create || f.on_update)) || (!creating && f.on_update)) values[i] = now;
    } else if (f.type == FieldType::kText && f.name != "id" && !f.autogenerate_pattern.empty() &&
               values[i].get_ref<const std::string&>().empty() &&
               (creating || f.name == "tokenKey")) {
      if (auto g = GenerateFromPattern(f.autogenerate_pattern)) values[i] = *g;
    }
  }
  if (c.IsAuth() && A::PlainPassword(r)) {
    // An empty password changes nothing (validation reports a missing one).
    if (!A::PlainPassword(r)->empty()) {
      auto hash = HashPassword(*A::PlainPassword(r));
      if (!hash) {
        restore();
        return base::Fail(hash.error());
      }
      r.Set("password", *hash);
      if (!creating) r.RefreshTokenKey();
    }
  }

  // Files: metadata checks, then the upload, before the write lock is taken.
  std::vector<std::string> uploaded;
  auto discard_uploads = [&] {
    if (!files) return;
    for (const auto& key : uploaded) (void)files->Delete(key);
  };
  if (validate) {
    if (auto st = CheckFiles(*e, r); !st) {
      restore();
      return st;
    }
  }
  if (!A::Pending(r).empty()) {
    if (!files) {
      restore();
      return base::Fail("no file storage is configured for record files");
    }
    for (const auto& p : A::Pending(r)) {
      std::string key = r.BaseFilesPath() + "/" + p.file.name;
      if (auto st = files->Put(key, p.file); !st) {
        discard_uploads();
        restore();
        return base::Fail(base::Wrapf(st.error(), "failed to store file \"{}\"", p.file.name));
      }
      uploaded.push_back(key);
    }
  }
  std::vector<std::string> removed_files;
  {
    auto before = FileNames(c, prev_persisted);
    auto after = FileNames(c, values);
    for (const auto& n : before) {
      if (std::find(after.begin(), after.end(), n) == after.end()) {
        removed_files.push_back(c.id + "/" + persisted_id + "/" + n);
      }
    }
  }

  base::Status hook_status;
  auto st = db.RunInTransaction([&]() -> base::Status {
    if (validate) {
      if (auto v = Validate(*e, r, creating); !v) return v;
    }
    // The execute handlers run right before the write and may change what is written.
    RecordEvent ev{&store, &r};
    Hook<RecordEvent>& execute = creating ? create_execute : update_execute;
    const std::string id_before = r.Id();
    auto written = execute.Trigger(ev, {c.id, c.name}, [&](RecordEvent&) -> base::Status {
      if (r.Id() != id_before) {
        return base::Fail("the id of a record cannot be changed while it is saved");
      }
      db::Params params;
      for (size_t i = 0; i < c.fields.size(); ++i) {
        params["c" + std::to_string(i)] = ToDbValue(c.fields[i], values[i]);
      }
      auto w = db.Exec(creating ? e->insert_sql : e->update_sql, params);
      if (!w) {
        const db::SqlError* se = base::As<db::SqlError>(w.error());
        if (se && se->IsUniqueViolation()) return base::Fail(UniqueFailure(w.error(), c));
        return base::Fail(w.error());
      }
      if (!creating && *w == 0) return base::Fail(base::ErrNotFound());
      return base::Ok();
    });
    if (!written) return written;
    A::Persisted(r) = values;
    A::IsNew(r) = false;
    A::Pending(r).clear();
    A::PlainPassword(r).reset();
    FileStorage* fs = files;
    Store* owner = &store;
    Hook<RecordEvent>* hook = creating ? &after_create : &after_update;
    auto after = [owner, hook, fs, removed_files](Record& rec) -> base::Status {
      if (fs) {
        for (const auto& key : removed_files) (void)fs->Delete(key);
      }
      return Fire(owner, hook, rec);
    };
    if (outer) {
      db.AfterCommit([&r, &hook_status, after]() -> base::Status {
        hook_status = after(r);
        return base::Ok();
      });
    } else {
      auto copy = std::make_shared<Record>(r);
      db.AfterCommit([copy, after]() -> base::Status { return after(*copy); });
    }
    return base::Ok();
  });
  if (!st) {
    discard_uploads();
    restore();
    return st;
  }
  if (A::Saving(r) == 0) {
    A::Original(r).clear();
  } else {
    A::Original(r) = prev_original;
  }
  return hook_status;
}

}  // namespace

base::Result<Record> Store::NewRecord(std::string_view collection) {
  auto c = FindCollection(collection);
  if (!c) return base::Fail(c.error());
  return Record(*c);
}

base::Status Store::Save(Record& record) {
  SaveOps ops{*this,         db_,           *impl_,          files_,
              after_create_, after_update_, create_execute_, update_execute_};
  return ops.Save(record, true);
}

base::Status Store::SaveNoValidate(Record& record) {
  SaveOps ops{*this,         db_,           *impl_,          files_,
              after_create_, after_update_, create_execute_, update_execute_};
  return ops.Save(record, false);
}

base::Status Store::Validate(Record& record) {
  SaveOps ops{*this,         db_,           *impl_,          files_,
              after_create_, after_update_, create_execute_, update_execute_};
  auto cat = impl_->Current(db_);
  const Entry* e = cat->ById(record.collection().id);
  if (!e) return base::Fail(CollectionMissing(record.collection().name));
  A::Rebind(record, e->collection);
  if (auto st = ops.CheckFiles(*e, record); !st) return st;
  return db_.RunInTransaction([&] { return ops.Validate(*e, record, record.IsNew()); });
}

// ---------------------------------------------------------------------------------------------
// Records: deleting

namespace {

struct DeleteOps {
  Store& store;
  db::Database& db;
  Store::Impl& impl;
  FileStorage* files;
  Hook<RecordEvent>& execute;
  Hook<RecordEvent>& after;
  std::set<std::string> visiting;

  base::Status Delete(Record& r);
};

base::Status DeleteOps::Delete(Record& r) {
  const Collection& c = r.collection();
  std::string key = c.id + "/" + r.Id();
  if (!visiting.insert(key).second) return base::Ok();
  RecordEvent ev{&store, &r};
  return execute.Trigger(ev, {c.id, c.name}, [&](RecordEvent&) -> base::Status {
    auto cat = impl.Current(db);
    const std::string id = r.Id();
    // Referencing fields grouped by collection, so that each referencing record is changed
    // once.
    std::vector<std::pair<const Entry*, std::vector<size_t>>> groups;
    for (const auto& ref : cat->ReferencesTo(c.id)) {
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const auto& g) { return g.first == ref.entry; });
      if (it == groups.end()) {
        groups.push_back({ref.entry, {ref.field}});
      } else {
        it->second.push_back(ref.field);
      }
    }
    for (const auto& [entry, fields] : groups) {
      const Collection& rc = *entry->collection;
      std::string where;
      for (size_t fi : fields) {
        const Field& f = rc.fields[fi];
        std::string col = "t." + db::QuoteIdent(f.name);
        if (!where.empty()) where += " OR ";
        where += f.IsMultiple()
                     ? "EXISTS (SELECT 1 FROM json_each(" + col + ") WHERE value = {:id})"
                     : col + " = {:id}";
      }
      auto refs = LoadRecords(db, *entry, "SELECT t.* FROM " + entry->table + " t WHERE " + where,
                              {{"id", id}});
      if (!refs) return base::Fail(refs.error());
      for (Record& other : *refs) {
        if (rc.id == c.id && other.Id() == id) continue;
        // A record that this delete is already removing (it cascaded to us, possibly through
        // a cycle of relations) neither keeps us alive nor needs its reference cleared.
        if (visiting.contains(rc.id + "/" + other.Id())) continue;
        bool cascade = false, changed = false;
        for (size_t fi : fields) {
          const Field& f = rc.fields[fi];
          auto values = other.GetStringList(f.name);
          if (std::find(values.begin(), values.end(), id) == values.end()) continue;
          if (f.cascade_delete) {
            cascade = true;
            break;
          }
          std::vector<std::string> rest;
          for (const auto& v : values) {
            if (v != id) rest.push_back(v);
          }
          if (f.required && rest.empty()) {
            return base::Failf(
                "the record cannot be deleted: the required field \"{}\" of the {} record "
                "\"{}\" refers to it",
                f.name, rc.name, other.Id());
          }
          other.Set(f.name, rest);
          changed = true;
        }
        if (cascade) {
          if (auto st = Delete(other); !st) return st;
        } else if (changed) {
          if (auto st = store.SaveNoValidate(other); !st) return st;
        }
      }
    }
    auto d =
        db.Exec("DELETE FROM " + db::QuoteIdent(c.name) + " WHERE \"id\" = {:id}", {{"id", id}});
    if (!d) return base::Fail(d.error());
    if (*d == 0) return base::Fail(base::ErrNotFound());
    auto copy = std::make_shared<Record>(r);
    auto names = FileNames(c, A::Values(r));
    FileStorage* fs = files;
    Hook<RecordEvent>* hook = &after;
    Store* s = &store;
    db.AfterCommit([copy, names, fs, hook, s]() -> base::Status {
      if (fs) {
        for (const auto& n : names) (void)fs->Delete(copy->BaseFilesPath() + "/" + n);
      }
      RecordEvent ev{s, copy.get()};
      return hook->Trigger(ev, {copy->collection().id, copy->collection().name});
    });
    return base::Ok();
  });
}

}  // namespace

base::Status Store::Delete(Record& record) {
  auto cat = impl_->Current(db_);
  const Entry* e = cat->ById(record.collection().id);
  if (!e) return base::Fail(CollectionMissing(record.collection().name));
  if (e->collection->IsView()) {
    return base::Failf("records of the view \"{}\" cannot be deleted", e->collection->name);
  }
  if (record.IsNew()) return base::Fail(base::ErrNotFound());
  A::Rebind(record, e->collection);
  DeleteOps ops{*this, db_, *impl_, files_, delete_execute_, after_delete_, {}};
  auto st = db_.RunInTransaction([&] { return ops.Delete(record); });
  return st;
}

// ---------------------------------------------------------------------------------------------
// Records: finding

base::Result<Record> Store::FindRecordById(std::string_view collection, std::string_view id) {
  auto cat = impl_->Current(db_);
  const Entry* e = cat->Find(collection);
  if (!e) return base::Fail(CollectionMissing(collection));
  auto rows = LoadRecords(db_, *e, e->select_by_id_sql, {{"id", std::string(id)}});
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(base::ErrNotFound());
  return std::move(rows->front());
}

base::Result<std::vector<Record>> Store::FindRecordsByIds(std::string_view collection,
                                                          const std::vector<std::string>& ids) {
  auto cat = impl_->Current(db_);
  const Entry* e = cat->Find(collection);
  if (!e) return base::Fail(CollectionMissing(collection));
  db::Params params;
  std::string in = db::InList("id", ids, params);
  auto rows =
      LoadRecords(db_, *e, "SELECT * FROM " + e->table + " WHERE \"id\" IN (" + in + ")", params);
  if (!rows) return base::Fail(rows.error());
  std::vector<Record> out;
  for (const auto& id : ids) {
    for (auto& r : *rows) {
      if (r.Id() == id) {
        out.push_back(r);
        break;
      }
    }
  }
  return out;
}

namespace {

struct Built {
  std::string where;
  db::Params params;
  std::string order;
};

}  // namespace

static base::Result<Built> BuildList(Store& s, const Catalog& cat, const Entry& e,
                                     const ListOptions& o) {
  Built b;
  std::vector<std::string> parts;
  filter::RequestData none;
  const filter::RequestData& req = o.access ? o.access->request : none;
  if (!o.filter.empty()) {
    filter::CompileOptions co;
    co.client = o.client;
    co.alias = "t";
    co.param_prefix = "f";
    auto expr = filter::Compile(o.filter, cat, e.collection->name, req, o.params, co);
    if (!expr) return base::Fail(expr.error());
    parts.push_back(expr->sql);
    MergeParams(b.params, expr->params);
  }
  if (o.access) {
    auto cond = s.RuleCondition(*e.collection, RuleOp::kList, *o.access);
    if (!cond) return base::Fail(cond.error());
    if (*cond) {
      parts.push_back((*cond)->sql);
      MergeParams(b.params, (*cond)->params);
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    b.where += (i ? " AND (" : " WHERE (") + parts[i] + ")";
  }
  if (!o.sort.empty()) {
    filter::CompileOptions co;
    co.client = o.client;
    auto order = filter::CompileSort(o.sort, cat, e.collection->name, co);
    if (!order) return base::Fail(order.error());
    b.order = " ORDER BY " + *order;
  }
  return b;
}

base::Result<std::vector<Record>> Store::List(std::string_view collection, const ListOptions& o) {
  auto cat = impl_->Current(db_);
  const Entry* e = cat->Find(collection);
  if (!e) return base::Fail(CollectionMissing(collection));
  auto b = BuildList(*this, *cat, *e, o);
  if (!b) return base::Fail(b.error());
  std::string sql = "SELECT t.* FROM " + e->table + " t" + b->where + b->order;
  if (o.limit > 0 || o.offset > 0) {
    sql += " LIMIT {:__limit} OFFSET {:__offset}";
    b->params["__limit"] = o.limit > 0 ? o.limit : int64_t{-1};
    b->params["__offset"] = o.offset;
  }
  return LoadRecords(db_, *e, sql, b->params, o.limit);
}

base::Result<int64_t> Store::Count(std::string_view collection, const ListOptions& o) {
  auto cat = impl_->Current(db_);
  const Entry* e = cat->Find(collection);
  if (!e) return base::Fail(CollectionMissing(collection));
  ListOptions no_sort = o;
  no_sort.sort.clear();
  auto b = BuildList(*this, *cat, *e, no_sort);
  if (!b) return base::Fail(b.error());
  return db_.QueryInt("SELECT COUNT(*) FROM " + e->table + " t" + b->where, b->params);
}

base::Result<std::vector<Record>> Store::FindRecordsByFilter(std::string_view collection,
                                                             std::string_view filter,
                                                             std::string_view sort, int64_t limit,
                                                             int64_t offset,
                                                             const db::Params& params) {
  ListOptions o;
  o.filter = filter;
  o.sort = sort;
  o.limit = limit;
  o.offset = offset;
  o.params = params;
  return List(collection, o);
}

base::Result<Record> Store::FindFirstRecordByFilter(std::string_view collection,
                                                    std::string_view filter,
                                                    const db::Params& params) {
  auto rows = FindRecordsByFilter(collection, filter, "", 1, 0, params);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(base::ErrNotFound());
  return std::move(rows->front());
}

base::Result<int64_t> Store::CountRecords(std::string_view collection, std::string_view filter,
                                          const db::Params& params) {
  ListOptions o;
  o.filter = filter;
  o.params = params;
  return Count(collection, o);
}

base::Result<std::vector<Record>> Store::FindAllRecords(std::string_view collection) {
  return List(collection, ListOptions{});
}

base::Result<Record> Store::FindAuthRecordByEmail(std::string_view collection,
                                                  std::string_view email) {
  auto rows = RecordQuery(collection)
                  .AndWhere("lower(email) = lower({:email})", {{"email", std::string(email)}})
                  .Limit(1)
                  .All();
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(base::ErrNotFound());
  return std::move(rows->front());
}

RecordQueryBuilder Store::RecordQuery(std::string_view collection) {
  return RecordQueryBuilder(*this, std::string(collection));
}

RecordQueryBuilder& RecordQueryBuilder::AndWhere(std::string sql, const db::Params& params) {
  where_.push_back(std::move(sql));
  MergeParams(params_, params);
  return *this;
}
RecordQueryBuilder& RecordQueryBuilder::OrderBy(std::string order) {
  order_ = std::move(order);
  return *this;
}
RecordQueryBuilder& RecordQueryBuilder::Limit(int64_t n) {
  limit_ = n;
  return *this;
}
RecordQueryBuilder& RecordQueryBuilder::Offset(int64_t n) {
  offset_ = n;
  return *this;
}

namespace {
std::string WhereClause(const std::vector<std::string>& where) {
  std::string out;
  for (size_t i = 0; i < where.size(); ++i) out += (i ? " AND (" : " WHERE (") + where[i] + ")";
  return out;
}
}  // namespace

base::Result<std::vector<Record>> RecordQueryBuilder::All() {
  auto cat = store_.impl_->Current(store_.db_);
  const Entry* e = cat->Find(collection_);
  if (!e) return base::Fail(CollectionMissing(collection_));
  std::string sql = "SELECT t.* FROM " + e->table + " t" + WhereClause(where_);
  if (!order_.empty()) sql += " ORDER BY " + order_;
  db::Params params = params_;
  if (limit_ > 0 || offset_ > 0) {
    sql += " LIMIT {:__limit} OFFSET {:__offset}";
    params["__limit"] = limit_ > 0 ? limit_ : int64_t{-1};
    params["__offset"] = offset_;
  }
  return LoadRecords(store_.db_, *e, sql, params, limit_);
}

base::Result<Record> RecordQueryBuilder::One() {
  int64_t saved = limit_;
  limit_ = 1;
  auto rows = All();
  limit_ = saved;
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(base::ErrNotFound());
  return std::move(rows->front());
}

base::Result<int64_t> RecordQueryBuilder::Count() {
  auto cat = store_.impl_->Current(store_.db_);
  const Entry* e = cat->Find(collection_);
  if (!e) return base::Fail(CollectionMissing(collection_));
  return store_.db_.QueryInt("SELECT COUNT(*) FROM " + e->table + " t" + WhereClause(where_),
                             params_);
}

// ---------------------------------------------------------------------------------------------
// Rules

base::Result<std::optional<filter::SqlExpr>> Store::RuleCondition(const Collection& collection,
                                                                  RuleOp op, const Access& access,
                                                                  std::string alias,
                                                                  std::string param_prefix) {
  if (access.superuser) return std::optional<filter::SqlExpr>();
  const auto& rule = collection.Rule(op);
  if (!rule) return base::Fail(ErrSuperusersOnly());
  if (rule->empty()) return std::optional<filter::SqlExpr>();
  auto cat = impl_->Current(db_);
  filter::CompileOptions co;
  co.alias = std::move(alias);
  co.param_prefix = std::move(param_prefix);
  auto expr = filter::Compile(*rule, *cat, collection.name, access.request, {}, co);
  if (!expr) {
    return base::Fail(
        base::Wrapf(expr.error(), "invalid {} rule of \"{}\"", RuleOpName(op), collection.name));
  }
  return std::optional<filter::SqlExpr>(std::move(*expr));
}

base::Status Store::CheckRule(std::string_view collection, std::string_view id, RuleOp op,
                              const Access& access) {
  auto c = FindCollection(collection);
  if (!c) return base::Fail(c.error());
  auto cond = RuleCondition(**c, op, access);
  if (!cond) return base::Fail(cond.error());
  db::Params params;
  std::string sql =
      "SELECT COUNT(*) FROM " + db::QuoteIdent((*c)->name) + " t WHERE t.\"id\" = {:__rid}";
  if (*cond) {
    sql += " AND (" + (*cond)->sql + ")";
    params = (*cond)->params;
  }
  params["__rid"] = std::string(id);
  auto n = db_.QueryInt(sql, params);
  if (!n) return base::Fail(n.error());
  if (*n > 0) return base::Ok();
  if (!*cond) return base::Fail(base::ErrNotFound());
  auto exists =
      db_.QueryInt("SELECT COUNT(*) FROM " + db::QuoteIdent((*c)->name) + " WHERE \"id\" = {:id}",
                   {{"id", std::string(id)}});
  if (exists && *exists == 0) return base::Fail(base::ErrNotFound());
  return base::Fail(ErrRuleRefused());
}

base::Status Store::CheckRuleOnValues(const Record& record, RuleOp op, const Access& access) {
  const Collection& c = record.collection();
  auto cond = RuleCondition(c, op, access);
  if (!cond) return base::Fail(cond.error());
  if (!*cond) return base::Ok();
  // The record's values as a one-row table under the alias the condition is written over.
  db::Params params = (*cond)->params;
  std::string row;
  for (size_t i = 0; i < c.fields.size(); ++i) {
    std::string name = "__v" + std::to_string(i);
    row += (i ? ", {:" : "{:") + name + "} AS " + db::QuoteIdent(c.fields[i].name);
    params[name] = ToDbValue(c.fields[i], record.Get(c.fields[i].name));
  }
  auto n = db_.QueryInt("SELECT COUNT(*) FROM (SELECT " + row + ") t WHERE (" + (*cond)->sql + ")",
                        params);
  if (!n) return base::Fail(n.error());
  if (*n > 0) return base::Ok();
  return base::Fail(ErrRuleRefused());
}

base::Status Store::CreateWithRule(Record& record, const Access& access, bool validate) {
  if (!access.superuser && !record.collection().create_rule) {
    return base::Fail(ErrSuperusersOnly());
  }
  Record backup = record;
  auto st = RunInTransaction([&](Store&) -> base::Status {
    auto saved = validate ? Save(record) : SaveNoValidate(record);
    if (!saved) return saved;
    auto cond = RuleCondition(record.collection(), RuleOp::kCreate, access);
    if (!cond) return base::Fail(cond.error());
    if (!*cond) return base::Ok();
    db::Params params = (*cond)->params;
    params["__rid"] = record.Id();
    auto n = db_.QueryInt("SELECT COUNT(*) FROM " + db::QuoteIdent(record.collection().name) +
                              " t WHERE t.\"id\" = {:__rid} AND (" + (*cond)->sql + ")",
                          params);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(ErrRuleRefused());
    return base::Ok();
  });
  if (!st && record.IsNew() == false && backup.IsNew()) {
    // Rolled back: the record was not created.
    bool committed = false;
    if (auto found = FindRecordById(record.collection().id, record.Id()); found) committed = true;
    if (!committed) record = std::move(backup);
  }
  return st;
}

}  // namespace tallowfen::framework::store
