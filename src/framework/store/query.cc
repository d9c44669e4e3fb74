// Finding records: by id, lists under filters, sorts and rules, counts, and the query builder.
#include "framework/store/store.h"

#include <re2/re2.h>

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "framework/db/sql.h"
#include "framework/db/timestamp.h"
#include "framework/store/ids.h"
#include "framework/store/internal.h"

namespace tallowfen::framework::store {

using nlohmann::json;
using A = StoreAccess;

// ---------------------------------------------------------------------------------------------
// Records: finding

namespace {

// The record `id` of the collection `e` as stored; ErrNotFound when there is none.
base::Result<Record> LoadById(db::Database& db, const Entry& e, std::string_view id) {
  auto rows = LoadRecords(db, e, e.select_by_id_sql, {{"id", std::string(id)}});
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(base::ErrNotFound());
  return std::move(rows->front());
}

}  // namespace

base::Result<Record> Store::FindRecordById(std::string_view collection, std::string_view id) {
  auto cat = impl_->Current(db_);
  const Entry* e = cat->Find(collection);
  if (!e) return base::Fail(CollectionMissing(collection));
  return LoadById(db_, *e, id);
}

namespace {

// A transaction's own changes are not kept (nor are copies read by the thread that holds the
// writer, whose commit may not have advanced the versions yet), and a view's rows change with
// the tables it reads.
bool KeepsReads(db::Database& db, const Entry& e) {
  // Both read caches for single records depend on this test; a caller that gets false must go to
  // the database through LoadById.
  return !db.HoldsWriter() && !e.collection->IsView();
}

// The kept copy of a record while its table is unchanged, read (and kept, decoded) otherwise.
base::Result<std::shared_ptr<const Record>> KeptById(Store::Impl& impl, db::Database& db,
                                                     const Entry& e, std::string_view id) {
  // The NUL between the two ids keeps pairs apart that would otherwise join to the same text, such
  // as "ab" with "c" and "a" with "bc".
  std::string key = e.collection->id;
  key.push_back('\0');
  key.append(id);
  // Read before the row: a write that commits meanwhile advances it past what is kept.
  const uint64_t version = db.TableVersion(e.collection->name);
  {
    std::lock_guard<std::mutex> g(impl.records_mu);
    auto it = impl.records.find(key);
    if (it != impl.records.end()) {
      // The collection is compared by pointer: a changed schema comes as a new Collection object,
      // so a copy read under the old one is dropped even when the table version has not moved.
      if (it->second.collection == e.collection && it->second.table_version == version) {
        return it->second.record;
      }
      impl.records.erase(it);
    }
  }
  // The row is read with no lock held, so a slow read does not block other lookups. Two threads
  // may load the same record at once; the later insert_or_assign then replaces the earlier copy.
  auto record = LoadById(db, e, id);
  if (!record) return base::Fail(record.error());
  // Must happen before the record is shared: accessors decode lazily, and threads holding the same
  // copy would otherwise write to it while reading.
  StoreAccess::Decode(*record);
  auto kept = std::make_shared<const Record>(std::move(*record));
  std::lock_guard<std::mutex> g(impl.records_mu);
  // If a write moved the version since it was read above, say from 5 to 6, the row may be from
  // either side of that write. It still goes to this caller but is not kept.
  if (db.TableVersion(e.collection->name) == version) {
    // A full cache is emptied as a whole instead of tracking use. Callers that hold a record keep
    // it alive through their shared_ptr.
    if (impl.records.size() >= Store::Impl::kMaxCachedRecords) impl.records.clear();
    impl.records.insert_or_assign(std::move(key),
                                  Store::Impl::CachedRecord{e.collection, version, kept});
  }
  return kept;
}

}  // namespace

base::Result<Record> Store::FindRecordByIdCached(std::string_view collection, std::string_view id) {
  auto cat = impl_->Current(db_);
  const Entry* e = cat->Find(collection);
  if (!e) return base::Fail(CollectionMissing(collection));
  if (!KeepsReads(db_, *e)) return LoadById(db_, *e, id);
  auto kept = KeptById(*impl_, db_, *e, id);
  if (!kept) return base::Fail(kept.error());
  // Copies the kept record, so the caller may change the result without touching what other
  // threads read. FindRecordByIdShared avoids this copy by handing out the const record itself.
  return Record(**kept);
}

base::Result<std::shared_ptr<const Record>> Store::FindRecordByIdShared(std::string_view collection,
                                                                        std::string_view id) {
  auto cat = impl_->Current(db_);
  const Entry* e = cat->Find(collection);
  if (!e) return base::Fail(CollectionMissing(collection));
  if (KeepsReads(db_, *e)) return KeptById(*impl_, db_, *e, id);
  // Read for this caller alone.
  auto record = LoadById(db_, *e, id);
  if (!record) return base::Fail(record.error());
  return std::make_shared<const Record>(std::move(*record));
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
  // The database returns rows in its own order, so the result is rebuilt in the order of `ids`.
  // Unknown ids are left out without an error, and repeated ones give repeated records: {b, x, b}
  // with no record x yields b, b.
  for (const auto& id : ids) {
    for (auto& r : *rows) {
      if (r.Id() == id) {
        // Copied rather than moved, because the same id may come up again later in `ids`.
        out.push_back(r);
        break;
      }
    }
  }
  return out;
}

namespace {

// The pieces of a list statement, ready to be appended after "FROM <table> t": `where` and `order`
// are either empty or start with a space and their keyword. `params` holds the values of both.
struct Built {
  std::string where;
  db::Params params;
  std::string order;
};

// A client's filter or sort joins, through a relation, only the rows the caller may view: the
// target's view rule is compiled over the joined alias (rules themselves join freely, so this
// never recurses). A null view rule joins nothing.
class ViewRuleGuard final : public filter::JoinGuard {
 public:
  // Keeps references only, so the store, catalog and access must outlive the guard. BuildList
  // holds it in a local that lives through both compilations.
  ViewRuleGuard(Store& store, const Catalog& catalog, const Access& access)
      : store_(store), catalog_(catalog), access_(access) {}

  base::Result<std::optional<filter::SqlExpr>> Condition(
      std::string_view collection, const std::string& alias,
      const std::string& param_prefix) const override {
    const Entry* target = catalog_.Find(collection);
    if (target == nullptr) return base::Fail(CollectionMissing(collection));
    auto cond =
        store_.RuleCondition(*target->collection, RuleOp::kView, access_, alias, param_prefix);
    // A rule open to superusers only becomes the constant false condition "0": the join matches no
    // row and the client's query still runs. Other errors end the compilation.
    if (!cond && base::Is(cond.error(), ErrSuperusersOnly())) {
      return std::optional<filter::SqlExpr>(filter::SqlExpr{"0", {}});
    }
    return cond;
  }

 private:
  Store& store_;
  const Catalog& catalog_;
  const Access& access_;
};

}  // namespace

// Compiles the client's or caller's filter, the collection's list rule and the sort into one
// Built. The order matters only for the text; all values end up in one parameter map, so each
// source needs names of its own.
static base::Result<Built> BuildList(Store& s, const Catalog& cat, const Entry& e,
                                     const ListOptions& o) {
  Built b;
  std::vector<std::string> parts;
  filter::RequestData none;
  const filter::RequestData& req = o.access ? o.access->request : none;
  std::optional<ViewRuleGuard> guard;
  // Only a client's request made with an access that is not a superuser's gets join checks.
  // Otherwise join_guard stays null and relations are joined without a view condition.
  if (o.client && o.access && !o.access->superuser) guard.emplace(s, cat, *o.access);
  const filter::JoinGuard* join_guard = guard ? &*guard : nullptr;
  if (!o.filter.empty()) {
    filter::CompileOptions co;
    co.client = o.client;
    // Must match the alias `t` that ListBuilt and CountBuilt give the table in their FROM clause.
    co.alias = "t";
    // The filter's parameters start with "f" and the sort's with "s", so neither overwrites the
    // other when they are merged.
    co.param_prefix = "f";
    co.join_guard = join_guard;
    auto expr = filter::Compile(o.filter, cat, e.collection->name, req, o.params, co);
    if (!expr) return base::Fail(expr.error());
    parts.push_back(expr->sql);
    MergeParams(b.params, expr->params);
  }
  if (o.access) {
    auto cond = s.RuleCondition(*e.collection, RuleOp::kList, *o.access);
    // Unlike in ViewRuleGuard, a superusers-only error is passed on here: the list as a whole is
    // refused rather than returned empty.
    if (!cond) return base::Fail(cond.error());
    if (*cond) {
      parts.push_back((*cond)->sql);
      MergeParams(b.params, (*cond)->params);
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    // The parentheses keep the rule binding for every row. With a filter `a OR b` and a rule `c`
    // this gives `WHERE (a OR b) AND (c)`; without them, AND would bind first and rows matching
    // `a` would get past the rule.
    b.where += (i ? " AND (" : " WHERE (") + parts[i] + ")";
  }
  if (!o.sort.empty()) {
    filter::CompileOptions co;
    co.client = o.client;
    co.param_prefix = "s";
    co.join_guard = join_guard;
    auto order = filter::CompileOrder(o.sort, cat, e.collection->name, co);
    if (!order) return base::Fail(order.error());
    b.order = " ORDER BY " + order->sql;
    MergeParams(b.params, order->params);
  }
  return b;
}

base::Result<std::vector<Record>> Store::List(std::string_view collection, const ListOptions& o) {
  auto shared = ListShared(collection, o);
  if (!shared) return base::Fail(shared.error());
  auto& records = shared->records;
  // A kept list stays with the store and this is a copy; otherwise nobody else ever held it
  // (and ListShared makes its vectors without const), so it is moved out.
  if (shared->kept) return std::vector<Record>(*records);
  return std::move(const_cast<std::vector<Record>&>(*records));
}

namespace {

// The page a built list reads: kept while the tables it reads are unchanged.
base::Result<Store::SharedList> ListBuilt(Store::Impl& impl, db::Database& db, const Entry& e,
                                          Built b, const ListOptions& o) {
  // `b` is taken by value because the page parameters are added to it below. ListShared passes the
  // same Built to CountBuilt, whose key covers every value, so with them each page would keep a
  // count of its own.
  std::string sql = "SELECT t.* FROM " + e.table + " t" + b.where + b.order;
  if (o.limit > 0 || o.offset > 0) {
    sql += " LIMIT {:__limit} OFFSET {:__offset}";
    // SQLite accepts OFFSET only after a LIMIT and reads a negative limit as none, so offset 20
    // without a limit becomes `LIMIT -1 OFFSET 20`.
    b.params["__limit"] = o.limit > 0 ? o.limit : int64_t{-1};
    b.params["__offset"] = o.offset;
  }
  // For this caller alone.
  auto own = [](base::Result<std::vector<Record>> records) -> base::Result<Store::SharedList> {
    if (!records) return base::Fail(records.error());
    return Store::SharedList{std::make_shared<std::vector<Record>>(std::move(*records)), nullptr};
  };
  // As in FindRecordByIdCached, the thread that holds the writer reads the database itself.
  if (db.HoldsWriter()) return own(LoadRecords(db, e, sql, b.params, o.limit));
  std::string key = QueryKey(sql, b.params);
  {
    std::lock_guard<std::mutex> g(impl.results_mu);
    auto it = impl.lists.find(key);
    if (it != impl.lists.end()) {
      // Both must hold: the same schema object, and a stamp the database still reports as current
      // for the tables the list read.
      if (it->second.collection == e.collection && db.IsCurrent(*it->second.list.stamp)) {
        return it->second.list;
      }
      // kept_list_records is the sum of the sizes of the lists in the map, so each removal or
      // replacement has to subtract the old size first.
      impl.kept_list_records -= it->second.list.records->size();
      impl.lists.erase(it);
    }
  }
  std::optional<db::ReadStamp> stamp;
  auto records = LoadRecords(db, e, sql, b.params, o.limit, &stamp);
  // Not kept: failed reads, reads that gave no stamp and so could not be checked later, and lists
  // of more than 500 records.
  if (!records || !stamp || records->size() > Store::Impl::kMaxListRecords) {
    return own(std::move(records));
  }
  // Decoded ahead for the same reason as in KeptById: from here on several threads may read these
  // records.
  for (const Record& r : *records) StoreAccess::Decode(r);
  auto kept = own(std::move(records));
  std::string text;
  // The JSON text is made once and shared with the list. If it cannot be made, `json` stays null
  // and the records are kept without it.
  if (AppendJsonList(text, *kept->records)) {
    kept->json = std::make_shared<const std::string>(std::move(text));
  }
  std::lock_guard<std::mutex> g(impl.results_mu);
  // Limits records over all lists, not the number of lists: with 9,800 kept, a list of 300 would
  // make 10,100, so the map is emptied first and the sum restarts at 300.
  if (impl.kept_list_records + kept->records->size() > Store::Impl::kMaxKeptListRecords) {
    impl.lists.clear();
    impl.kept_list_records = 0;
  }
  auto [it, added] = impl.lists.try_emplace(std::move(key));
  // Another thread may have stored the same statement while this one was reading. Its list is
  // about to be overwritten, so its size leaves the sum.
  if (!added) impl.kept_list_records -= it->second.list.records->size();
  impl.kept_list_records += kept->records->size();
  // The flag and the stamp must be set before the copy into the map below. A stored copy without
  // the flag would let List move the records out of the vector that the cache shares.
  kept->kept = true;
  kept->stamp = std::make_shared<const db::ReadStamp>(std::move(*stamp));
  it->second = Store::Impl::CachedList{e.collection, *kept};
  return kept;
}

// How many rows a built list matches (its order and page aside): kept as lists are. With
// `kept_stamp`, it gets what a kept count depended on (null when the count is not kept).
base::Result<int64_t> CountBuilt(Store::Impl& impl, db::Database& db, const Entry& e,
                                 const Built& b,
                                 std::shared_ptr<const db::ReadStamp>* kept_stamp = nullptr) {
  std::string sql = "SELECT COUNT(*) FROM " + e.table + " t" + b.where;
  if (db.HoldsWriter()) return db.QueryInt(sql, b.params);
  std::string key = QueryKey(sql, b.params);
  {
    std::lock_guard<std::mutex> g(impl.results_mu);
    auto it = impl.counts.find(key);
    if (it != impl.counts.end()) {
      if (db.IsCurrent(*it->second.stamp)) {
        if (kept_stamp) *kept_stamp = it->second.stamp;
        return it->second.count;
      }
      impl.counts.erase(it);
    }
  }
  int64_t count = 0;
  // The outer result tells whether the query failed; the inner optional is empty when there is
  // nothing to check the count against later. In that case the count is returned but not kept, and
  // *kept_stamp stays null.
  auto stamp = db.QueryEachStamped(sql, b.params, [&](const db::RowView& row) -> base::Status {
    count = row.Int(0);
    return base::Ok();
  });
  if (!stamp) return base::Fail(stamp.error());
  if (*stamp) {
    auto kept = std::make_shared<const db::ReadStamp>(std::move(**stamp));
    // Set before `kept` is moved into the map below, which leaves it null.
    if (kept_stamp) *kept_stamp = kept;
    std::lock_guard<std::mutex> g(impl.results_mu);
    if (impl.counts.size() >= Store::Impl::kMaxCachedCounts) impl.counts.clear();
    impl.counts.insert_or_assign(std::move(key), Store::Impl::CachedCount{std::move(kept), count});
  }
  return count;
}

}  // namespace

base::Result<Store::SharedList> Store::ListShared(std::string_view collection, const ListOptions& o,
                                                  int64_t* total) {
  auto cat = impl_->Current(db_);
  const Entry* e = cat->Find(collection);
  if (!e) return base::Fail(CollectionMissing(collection));
  auto b = BuildList(*this, *cat, *e, o);
  if (!b) return base::Fail(b.error());
  auto list = ListBuilt(*impl_, db_, *e, *b, o);
  if (!list || !total) return list;
  // A page that is not full ends the list: it tells the total without counting.
  const auto got = static_cast<int64_t>(list->records->size());
  // With limit 20 and offset 40, a page of 7 records gives the total 47. A full page of 20 may
  // have more behind it, and an empty page at offset 40 may lie beyond the end, so both are
  // counted. An empty page at offset 0 means a total of 0.
  if ((o.limit <= 0 || got < o.limit) && (got > 0 || o.offset == 0)) {
    *total = o.offset + got;
    return list;
  }
  // Set on the caller's SharedList, not on the copy in the cache. It tells IsCurrent that the
  // total came from a separate query with its own stamp.
  list->counted = true;
  auto n = CountBuilt(*impl_, db_, *e, *b, &list->count_stamp);
  if (!n) return base::Fail(n.error());
  *total = *n;
  return list;
}

bool Store::IsCurrent(const SharedList& list) const {
  // A list read for one caller alone has no stamp and never passes as current, even if nothing has
  // changed since.
  if (!list.kept || !list.stamp || !db_.IsCurrent(*list.stamp)) return false;
  // When the total was counted separately, both stamps must hold; a count that could not be kept
  // has no stamp and makes the answer false.
  return !list.counted || (list.count_stamp && db_.IsCurrent(*list.count_stamp));
}

base::Result<int64_t> Store::Count(std::string_view collection, const ListOptions& o) {
  auto cat = impl_->Current(db_);
  const Entry* e = cat->Find(collection);
  if (!e) return base::Fail(CollectionMissing(collection));
  ListOptions no_sort = o;
  // Order cannot change a count, so the sort is neither compiled nor able to fail here. The limit
  // and offset of `o` have no effect either, since CountBuilt leaves the page out.
  no_sort.sort.clear();
  auto b = BuildList(*this, *cat, *e, no_sort);
  if (!b) return base::Fail(b.error());
  return CountBuilt(*impl_, db_, *e, *b);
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
  // Leaves `client` and `access` at their defaults; BuildList applies the collection's list rule
  // only when `access` is set.
  return List(collection, o);
}

base::Result<Record> Store::FindFirstRecordByFilter(std::string_view collection,
                                                    std::string_view filter,
                                                    const db::Params& params) {
  // No sort is given, so with several matches the database decides which one is first.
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
  // Goes through the query builder, so each call reads the database and no rule is applied.
  // SQLite's own lower() folds only ASCII letters, so other letters must match in case.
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
  // The text goes into the statement as it is, so outside values belong in `params`. All
  // conditions of a builder share one parameter map and need distinct names; `__limit` and
  // `__offset` are taken by All.
  where_.push_back(std::move(sql));
  MergeParams(params_, params);
  return *this;
}
RecordQueryBuilder& RecordQueryBuilder::OrderBy(std::string order) {
  // Replaces an earlier order, while AndWhere adds to the conditions already there.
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
  // Works on a copy so that the page parameters do not stay in the builder, which may be run again
  // or asked for a count.
  db::Params params = params_;
  if (limit_ > 0 || offset_ > 0) {
    sql += " LIMIT {:__limit} OFFSET {:__offset}";
    params["__limit"] = limit_ > 0 ? limit_ : int64_t{-1};
    params["__offset"] = offset_;
  }
  return LoadRecords(store_.db_, *e, sql, params, limit_);
}

base::Result<Record> RecordQueryBuilder::One() {
  // One borrows All with a limit of 1 and puts the old limit back, on failure too, so the builder
  // can be used again. The offset still applies: after Offset(2) it returns the third match.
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
  // Counts all rows matching the conditions: order, limit and offset are left out, so the result
  // can exceed what All returns. The count is read anew each time, not taken from the kept counts.
  return store_.db_.QueryInt("SELECT COUNT(*) FROM " + e->table + " t" + WhereClause(where_),
                             params_);
}

}  // namespace tallowfen::framework::store
