/*
 * Keeps an in-memory lookup of the collections and turns their definitions into SQLite tables,
 * views and indexes. LoadCatalog decodes the stored rows and hands them to Catalog::Build, which
 * links relations and prepares SQL text; the lookups then read that finished object, while With
 * and Without return changed lists in the form Build takes. ApplyCollectionSchema compares an old
 * and a new definition and picks added columns, a full table rebuild or a view. Its statements run
 * one by one and open no transaction, so undoing a half-made change is up to the caller. The regex
 * cache at the end stands apart, under its own mutex.
 */
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "framework/db/sql.h"
#include "framework/store/ids.h"
#include "framework/store/internal.h"

namespace tallowfen::framework::store {

using db::QuoteIdent;

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which a plain char can hold for bytes above 127.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The multiple check has to come before the switch: a select with max_select 3 is stored as a JSON
// list, while the same field with max_select 1 falls to the default branch and is plain text.
// Changing that limit across 1 therefore changes the storage and makes ApplyCollectionSchema
// rebuild the table.
Storage StorageOf(const Field& f) {
  if (f.IsMultiple()) return Storage::kList;
  switch (f.type) {
    case FieldType::kNumber:
      return Storage::kNumber;
    case FieldType::kBool:
      return Storage::kBool;
    case FieldType::kJson:
      return Storage::kJson;
    default:
      return Storage::kText;
  }
}

// ---------------------------------------------------------------------------------------------
// Catalog

std::shared_ptr<const Catalog> Catalog::Build(
    std::vector<std::shared_ptr<const Collection>> collections) {
  // entries_ owns the entries; by_id_, by_name_ and refs_ hold raw pointers to them. Moving the
  // unique_ptr into entries_ leaves the Entry at its address, so the pointers taken just before
  // stay valid.
  auto cat = std::make_shared<Catalog>();
  for (auto& c : collections) {
    auto e = std::make_unique<Entry>();
    e->collection = c;
    e->table = QuoteIdent(c->name);
    cat->by_id_[c->id] = e.get();
    cat->by_name_[Lower(c->name)] = e.get();
    cat->entries_.push_back(std::move(e));
  }
  // A second pass, because a relation may point to a collection that comes later in the list or to
  // its own; by_id_ has to be complete before targets are looked up.
  for (auto& e : cat->entries_) {
    const Collection& c = *e->collection;
    std::string cols, vals, sets;
    for (size_t i = 0; i < c.fields.size(); ++i) {
      const store::Field& f = c.fields[i];
      filter::FieldInfo info;
      info.name = f.name;
      info.type = f.type;
      info.multiple = f.IsMultiple();
      info.hidden = f.hidden;
      if (f.type == FieldType::kRelation) {
        // An unknown collection id leaves the target unset rather than failing the build. The back
        // reference below is still filed under that id.
        if (const Entry* t = cat->ById(f.collection_id)) info.target = t->collection->name;
        // Views are left out of refs_, so ReferencesTo reports relation fields of stored tables.
        // The Ref keeps the position of the field within its collection.
        if (!c.IsView()) cat->refs_[f.collection_id].push_back(Ref{e.get(), i});
      }
      // infos runs parallel to the collection's fields; Field() uses a field index directly on it,
      // so an entry must be pushed for each field, in order.
      e->infos.push_back(std::move(info));
      if (i) {
        cols += ", ";
        vals += ", ";
      }
      cols += QuoteIdent(f.name);
      // Placeholders are numbered by field position. With fields id, title, n the statements
      // become, quotes aside, INSERT ... (id, title, n) VALUES (:c0, :c1, :c2) and UPDATE ... SET
      // title = :c1, n = :c2 WHERE id = :c0. Whoever binds the values has to use the same
      // positions.
      vals += ":c" + std::to_string(i);
      if (f.name != "id") {
        if (!sets.empty()) sets += ", ";
        sets += QuoteIdent(f.name) + " = :c" + std::to_string(i);
      }
    }
    int id_index = c.FieldIndex("id");
    e->insert_sql = "INSERT INTO " + e->table + " (" + cols + ") VALUES (" + vals + ")";
    // A collection with no field besides id would give an empty SET list, which is a syntax error,
    // so the id is assigned to itself instead.
    e->update_sql = "UPDATE " + e->table + " SET " + (sets.empty() ? "\"id\" = \"id\"" : sets) +
                    " WHERE \"id\" = :c" + std::to_string(id_index < 0 ? 0 : id_index);
    e->select_by_id_sql = "SELECT * FROM " + e->table + " WHERE \"id\" = :id LIMIT 1";
  }
  return cat;
}

const Entry* Catalog::ById(std::string_view id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

// An exact id match wins over a name. Names are compared in lower case, as by_name_ is keyed that
// way; ids are case-sensitive. The pointer belongs to this catalog and dies with it.
const Entry* Catalog::Find(std::string_view name_or_id) const {
  if (const Entry* e = ById(name_or_id)) return e;
  auto it = by_name_.find(Lower(name_or_id));
  return it == by_name_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const Collection>> Catalog::All() const {
  std::vector<std::shared_ptr<const Collection>> out;
  for (const auto& e : entries_) out.push_back(e->collection);
  return out;
}

// Returns a reference, so the case without references needs an object that outlives the call: the
// shared empty static.
const std::vector<Catalog::Ref>& Catalog::ReferencesTo(std::string_view id) const {
  static const std::vector<Ref> none;
  auto it = refs_.find(id);
  return it == refs_.end() ? none : it->second;
}

// Returns a list and leaves this catalog as it is. The match is by id, so a renamed collection
// replaces its former self in the same position; an id not yet present goes to the end.
std::vector<std::shared_ptr<const Collection>> Catalog::With(
    std::shared_ptr<const Collection> c) const {
  std::vector<std::shared_ptr<const Collection>> out;
  bool replaced = false;
  for (const auto& e : entries_) {
    if (e->collection->id == c->id) {
      out.push_back(c);
      replaced = true;
    } else {
      out.push_back(e->collection);
    }
  }
  if (!replaced) out.push_back(std::move(c));
  return out;
}

// An id that is not present gives back the full list; names are not considered here.
std::vector<std::shared_ptr<const Collection>> Catalog::Without(std::string_view id) const {
  std::vector<std::shared_ptr<const Collection>> out;
  for (const auto& e : entries_) {
    if (e->collection->id != id) out.push_back(e->collection);
  }
  return out;
}

bool Catalog::HasCollection(std::string_view collection) const {
  return Find(collection) != nullptr;
}

// The collection may be given by id or by name in any case, but the field name must match exactly.
// Null means that either of the two is unknown.
const filter::FieldInfo* Catalog::Field(std::string_view collection, std::string_view field) const {
  const Entry* e = Find(collection);
  if (!e) return nullptr;
  int i = e->collection->FieldIndex(field);
  return i < 0 ? nullptr : &e->infos[static_cast<size_t>(i)];
}

bool Catalog::IsView(std::string_view collection) const {
  const Entry* e = Find(collection);
  return e && e->collection->IsView();
}

// A single row that cannot be decoded fails the whole load, so no partly filled catalog is
// returned. The rowid order becomes the order of All().
base::Result<std::shared_ptr<const Catalog>> LoadCatalog(db::Database& db) {
  auto rows = db.Query("SELECT data FROM _collections ORDER BY rowid");
  if (!rows) return base::Fail(rows.error());
  std::vector<std::shared_ptr<const Collection>> list;
  for (const auto& row : *rows) {
    auto c = Collection::FromJson(row.Text(size_t{0}));
    if (!c) return base::Fail(base::Wrap("failed to decode a stored collection", c.error()));
    list.push_back(std::make_shared<const Collection>(std::move(*c)));
  }
  return Catalog::Build(std::move(list));
}

// ---------------------------------------------------------------------------------------------
// DDL

namespace {

// Each definition is NOT NULL with a default. SQLite demands that of a NOT NULL column added by
// ALTER TABLE, which ApplyCollectionSchema relies on for new fields.
std::string ColumnDef(const Field& f) {
  std::string q = QuoteIdent(f.name);
  if (f.name == "id") {
    // The default yields 'r' plus 14 hex digits from 7 random bytes: 15 characters of a-z and 0-9,
    // which fits the length and pattern that IdField in collection.cc sets for ids.
    return q + " TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL";
  }
  switch (StorageOf(f)) {
    case Storage::kNumber:
      return q + " NUMERIC DEFAULT 0 NOT NULL";
    case Storage::kBool:
      return q + " BOOLEAN DEFAULT FALSE NOT NULL";
    case Storage::kJson:
      return q + " JSON DEFAULT 'null' NOT NULL";
    case Storage::kList:
      return q + " JSON DEFAULT '[]' NOT NULL";
    case Storage::kText:
      break;
  }
  return q + " TEXT DEFAULT '' NOT NULL";
}

// The value Rebuild copies into a column that has no predecessor. It must stay in step with the
// defaults in ColumnDef, so that a field reads the same whether it came by rebuild or by ADD
// COLUMN.
std::string DefaultLiteral(const Field& f) {
  switch (StorageOf(f)) {
    case Storage::kNumber:
    case Storage::kBool:
      return "0";
    case Storage::kJson:
      return "'null'";
    case Storage::kList:
      return "'[]'";
    case Storage::kText:
      break;
  }
  return "''";
}

// An expression that turns the old column into the new field's storage.
std::string ConvertExpr(const Field& from, const Field& to) {
  std::string c = QuoteIdent(from.name);
  Storage a = StorageOf(from), b = StorageOf(to);
  // Equal storage is copied untouched, even if the field type differs, as from text to email.
  if (a == b) return c;
  switch (b) {
    case Storage::kList:
      if (a == Storage::kJson) {
        return fmt::format(
            "CASE WHEN json_valid({0}) AND json_type({0}) = 'array' THEN {0} "
            "ELSE '[]' END",
            c);
      }
      // Text 'a' becomes '["a"]', '' becomes '[]', and text that already holds a JSON array is
      // kept. json_valid stands before json_type because json_type raises an error on malformed
      // JSON.
      return fmt::format(
          "CASE WHEN {0} = '' THEN '[]' WHEN json_valid({0}) AND json_type({0}) = "
          "'array' THEN {0} ELSE json_array({0}) END",
          c);
    case Storage::kText:
      if (a == Storage::kList) {
        // The last element is the one kept: '["a","b"]' becomes 'b'. An empty array yields NULL
        // from json_extract, which COALESCE turns into '' for the NOT NULL column.
        return fmt::format(
            "CASE WHEN json_valid({0}) AND json_type({0}) = 'array' THEN "
            "COALESCE(json_extract({0}, '$[#-1]'), '') ELSE {0} END",
            c);
      }
      if (a == Storage::kJson) return fmt::format("CASE WHEN {0} = 'null' THEN '' ELSE {0} END", c);
      return fmt::format("CAST({} AS TEXT)", c);
    case Storage::kNumber:
      // CAST reads a leading number, so '12abc' gives 12 and 'abc' gives 0.
      return fmt::format("COALESCE(CAST({} AS NUMERIC), 0)", c);
    case Storage::kBool:
      // Text 'true' needs its own test, since its numeric cast is 0. '0.5' gives 1, 'yes' gives 0.
      return fmt::format("CASE WHEN {0} = 'true' OR CAST({0} AS NUMERIC) != 0 THEN 1 ELSE 0 END",
                         c);
    case Storage::kJson:
      // Text that is itself valid JSON is taken as JSON, so '12' becomes the number 12, while
      // 'abc' is quoted to '"abc"'.
      return fmt::format(
          "CASE WHEN {0} = '' THEN 'null' WHEN json_valid({0}) THEN {0} ELSE "
          "json_quote({0}) END",
          c);
  }
  return c;
}

base::Status Exec(db::Database& db, const std::string& sql, const db::Params& params = {}) {
  auto r = db.Exec(sql, params);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The table name is passed apart from the collection because Rebuild creates the new table under a
// temporary name.
std::string CreateTableSql(const std::string& table, const Collection& c) {
  std::string sql = "CREATE TABLE " + QuoteIdent(table) + " (";
  for (size_t i = 0; i < c.fields.size(); ++i) {
    if (i) sql += ", ";
    sql += ColumnDef(c.fields[i]);
  }
  return sql + ")";
}

// IndexName gives an empty string when the text does not begin as a CREATE INDEX statement, and
// such text is refused before it runs.
base::Status CreateIndex(db::Database& db, const std::string& statement) {
  if (IndexName(statement).empty()) {
    return base::Failf("invalid index definition \"{}\": expected CREATE [UNIQUE] INDEX",
                       statement);
  }
  auto r = db.Exec(statement);
  if (!r) return base::Fail(base::Wrapf(r.error(), "failed to create index \"{}\"", statement));
  return base::Ok();
}

// Re-creates the table with the new columns, copying every row with its rowid so that
// external-content full-text tables stay valid; triggers and indexes outside the collection's
// list are restored.
base::Status Rebuild(db::Database& db, const Collection& prev, const Collection& next) {
  // Has to be read before the table is dropped, since SQLite drops its indexes and triggers with
  // it. The lookup uses next.name because the caller has renamed the table by now. Rows without
  // sql are the indexes SQLite makes itself for a primary key; the new table gets its own.
  auto saved = db.Query(
      "SELECT type, name, sql FROM sqlite_master WHERE tbl_name = {:t} AND type IN "
      "('index', 'trigger') AND sql IS NOT NULL ORDER BY rowid",
      {{"t", next.name}});
  if (!saved) return base::Fail(saved.error());
  // Names from both lists. Old ones must not come back, and new ones are created by
  // ApplyCollectionSchema afterwards; restoring one of them here would make that step fail on a
  // duplicate name.
  std::set<std::string> managed;
  for (const auto& s : prev.indexes) managed.insert(IndexName(s));
  for (const auto& s : next.indexes) managed.insert(IndexName(s));

  std::string tmp = "_tf_rebuild_" + next.name;
  if (auto st = Exec(db, "DROP TABLE IF EXISTS " + QuoteIdent(tmp)); !st) return st;
  if (auto st = Exec(db, CreateTableSql(tmp, next)); !st) return st;
  std::string cols = "rowid", exprs = "rowid";
  for (const auto& f : next.fields) {
    cols += ", " + QuoteIdent(f.name);
    // Columns are paired by field id, not by name, so a renamed field keeps its data. A field with
    // a new id starts from the default literal, and an old field without a successor is not
    // copied.
    const Field* old = prev.FieldById(f.id);
    exprs += ", " + (old ? ConvertExpr(*old, f) : DefaultLiteral(f));
  }
  if (auto st = Exec(db, "INSERT INTO " + QuoteIdent(tmp) + " (" + cols + ") SELECT " + exprs +
                             " FROM " + QuoteIdent(next.name));
      !st) {
    return st;
  }
  if (auto st = Exec(db, "DROP TABLE " + QuoteIdent(next.name)); !st) return st;
  // Views that read the table are left as they are and see the new one under the same name.
  if (auto st = Exec(db, "PRAGMA legacy_alter_table = ON"); !st) return st;
  auto renamed = Exec(db, "ALTER TABLE " + QuoteIdent(tmp) + " RENAME TO " + QuoteIdent(next.name));
  // Restoring the default cannot fail in a way that matters more than the rename's own result.
  (void)Exec(db, "PRAGMA legacy_alter_table = OFF");
  if (!renamed) return renamed;
  for (const auto& row : *saved) {
    if (row.Text("type") == "index" && managed.count(row.Text("name"))) continue;
    if (auto st = Exec(db, row.Text("sql")); !st) {
      return base::Fail(base::Wrapf(st.error(), "failed to restore {} \"{}\"", row.Text("type"),
                                    row.Text("name")));
    }
  }
  return base::Ok();
}

// Creates the view first and then asks the database what it returns. `next` is changed on success:
// its fields are replaced by the derived ones and its indexes are emptied.
base::Status ApplyView(db::Database& db, const Catalog& catalog, Collection& next,
                       const Collection* prev) {
  if (prev) {
    // The old view goes under its old name, which also covers a rename.
    if (auto st = Exec(db, "DROP VIEW IF EXISTS " + QuoteIdent(prev->name)); !st) return st;
  }
  // Trailing semicolons and blanks are cut, since the query is placed inside a CREATE VIEW
  // statement: "SELECT id FROM a ; " becomes "SELECT id FROM a".
  std::string q = next.view_query;
  while (!q.empty() && (std::isspace(static_cast<unsigned char>(q.back())) || q.back() == ';')) {
    q.pop_back();
  }
  if (q.empty()) return base::Fail("a view collection needs a view query");
  // Eight characters are enough to compare the first keyword. This is a prefix test; the syntax
  // itself is judged by SQLite when the view is created.
  std::string head = Lower(q.substr(0, 8));
  size_t start = head.find_first_not_of(" \t\r\n");
  if (start == std::string::npos ||
      (head.compare(start, 6, "select") != 0 && head.compare(start, 4, "with") != 0)) {
    return base::Fail("a view query must be a SELECT statement");
  }
  if (auto st = Exec(db, "CREATE VIEW " + QuoteIdent(next.name) + " AS " + q); !st) {
    return base::Fail(base::Wrap("invalid view query", st.error()));
  }
  // SQLite accepts a view over missing tables or columns and reports them on first use. Describing
  // a SELECT on the view brings such errors out here.
  auto columns = db.DescribeColumns("SELECT * FROM " + QuoteIdent(next.name));
  if (!columns) return base::Fail(base::Wrap("invalid view query", columns.error()));
  std::vector<Field> derived;
  std::set<std::string> seen;
  bool has_id = false;
  for (const auto& col : *columns) {
    // Compared in lower case because SQLite treats column names that way.
    if (!seen.insert(Lower(col.name)).second) {
      return base::Failf("invalid view query: duplicate column \"{}\"", col.name);
    }
    Field f;
    // The definition comes from the first source that has one: a field declared in `next` under
    // that name, then the field the column was read from, then plain JSON for computed columns.
    // For `title AS label` from posts, the posts field title is copied, renamed to label and given
    // the id "label_column".
    if (const Field* declared = next.FieldByName(col.name)) {
      f = *declared;
    } else if (const Entry* src = col.table.empty() ? nullptr : catalog.Find(col.table);
               src && src->collection->FieldByName(col.origin)) {
      f = *src->collection->FieldByName(col.origin);
      f.id = col.name + "_column";
      f.name = col.name;
      f.system = false;
      f.required = false;
      f.primary_key = false;
      f.autogenerate_pattern.clear();
    } else {
      f.id = col.name + "_column";
      f.name = col.name;
      f.type = FieldType::kJson;
    }
    if (col.name == "id") {
      has_id = true;
      // Built from a fresh Field, so limits and patterns copied from a source table's id do not
      // carry over; just the field id survives.
      Field id;
      id.id = f.id.empty() ? "id_column" : f.id;
      id.name = "id";
      id.type = FieldType::kText;
      id.primary_key = true;
      id.system = true;
      id.required = true;
      id.hidden = false;
      f = id;
    }
    derived.push_back(std::move(f));
  }
  if (!has_id) return base::Fail("invalid view query: it must return an \"id\" column");
  next.fields = std::move(derived);
  next.indexes.clear();
  return base::Ok();
}

}  // namespace

// For tables the order is rename, drop outdated indexes, change columns, create indexes. Without
// `prev` the table is new and is created in one go. `next` can be altered, but just for views.
base::Status ApplyCollectionSchema(db::Database& db, const Catalog& catalog, Collection& next,
                                   const Collection* prev) {
  if (next.IsView()) return ApplyView(db, catalog, next, prev);
  if (!prev) {
    if (auto st = Exec(db, CreateTableSql(next.name, next)); !st) return st;
    for (const auto& idx : next.indexes) {
      if (auto st = CreateIndex(db, idx); !st) return st;
    }
    return base::Ok();
  }
  if (prev->name != next.name) {
    if (auto st = Exec(
            db, "ALTER TABLE " + QuoteIdent(prev->name) + " RENAME TO " + QuoteIdent(next.name));
        !st) {
      return st;
    }
  }
  // A field that is gone, renamed or stored differently forces a rebuild. Added fields do not, nor
  // does a new order of the fields.
  bool rebuild = false;
  for (const auto& pf : prev->fields) {
    const Field* nf = next.FieldById(pf.id);
    if (!nf || nf->name != pf.name || StorageOf(*nf) != StorageOf(pf)) rebuild = true;
  }
  // Indexes that changed or went away are dropped first: they may name old columns.
  std::set<std::string> next_set(next.indexes.begin(), next.indexes.end());
  std::set<std::string> prev_set(prev->indexes.begin(), prev->indexes.end());
  for (const auto& idx : prev->indexes) {
    // Statements are compared as whole text. A rebuild drops even unchanged indexes here, and the
    // creation loop below has the matching `!rebuild` test so that they are made again; the two
    // conditions must change together.
    if (next_set.count(idx) && !rebuild) continue;
    std::string name = IndexName(idx);
    if (!name.empty()) {
      if (auto st = Exec(db, "DROP INDEX IF EXISTS " + QuoteIdent(name)); !st) return st;
    }
  }
  if (rebuild) {
    if (auto st = Rebuild(db, *prev, next); !st) return st;
  } else {
    for (const auto& f : next.fields) {
      if (prev->FieldById(f.id)) continue;
      if (auto st =
              Exec(db, "ALTER TABLE " + QuoteIdent(next.name) + " ADD COLUMN " + ColumnDef(f));
          !st) {
        return st;
      }
    }
  }
  for (const auto& idx : next.indexes) {
    if (!rebuild && prev_set.count(idx)) continue;
    if (auto st = CreateIndex(db, idx); !st) return st;
  }
  return base::Ok();
}

// SQLite removes the indexes and triggers of a table along with it, so they need no statements of
// their own.
base::Status DropCollectionSchema(db::Database& db, const Collection& c) {
  if (c.IsView()) return Exec(db, "DROP VIEW IF EXISTS " + QuoteIdent(c.name));
  return Exec(db, "DROP TABLE IF EXISTS " + QuoteIdent(c.name));
}

// Compiles a pattern once and returns the cached object afterwards. The map holds unique_ptrs, so
// the returned pointer stays valid after the lock is released, for as long as the entry is kept. A
// pattern that fails to compile is cached too, without a log line because of RE2::Quiet; callers
// have to ask ok() on the result.
const RE2* Store::Impl::Regex(const std::string& pattern) {
  std::lock_guard<std::mutex> g(regex_mu);
  auto it = regexes.find(pattern);
  if (it != regexes.end()) return it->second.get();
  auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
  const RE2* p = re.get();
  regexes.emplace(pattern, std::move(re));
  return p;
}

}  // namespace tallowfen::framework::store
