// Access rules: the SQL condition of a rule and the checks made with it.
#include "framework/store/store.h"

#include <re2/re2.h>

#include <algorithm>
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

namespace {

// Writes the length before the text so that neighbouring parts cannot run together in the key:
// "ab" then "c" gives 2:ab1:c, while "a" then "bc" gives 1:a2:bc.
void AppendPart(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

// A null pointer is written as "-", which is not valid JSON and so differs from the dump of a real
// value. The replace handler substitutes invalid UTF-8 instead of letting dump throw.
void AppendJson(std::string& key, const json* value) {
  AppendPart(key, value ? value->dump(-1, ' ', false, json::error_handler_t::replace) : "-");
}

// The part of the request object `value` (auth, body or query) that a rule can read: a rule
// names its fields as @request.<kind>.<field>, so only those fields (and, for auth, the
// collection name) go into the key. Every occurrence of the prefix counts, inside string
// literals too, which can only add fields.
void AppendRequestPart(std::string& key, std::string_view rule, std::string_view prefix,
                       const json* value, bool auth) {
  // Without an object there are no fields to pick, so the whole value goes into the key, or the
  // mark for none.
  if (!value || !value->is_object()) {
    AppendJson(key, value);
    return;
  }
  // The views point into `rule`, so they are good just as long as the caller's string. For the
  // rule `@request.auth.id = owner` with the auth prefix the list becomes id and collectionName.
  std::vector<std::string_view> names;
  for (size_t at = rule.find(prefix); at != std::string_view::npos;
       at = rule.find(prefix, at + 1)) {
    size_t begin = at + prefix.size(), end = begin;
    while (end < rule.size() && filter::IsIdentifierChar(rule[end])) ++end;
    names.push_back(rule.substr(begin, end - begin));
  }
  if (auth) names.push_back("collectionName");
  // Sorting brings equal names together, which unique needs; a field the rule reads three times is
  // then written once.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  key += '{';
  for (std::string_view name : names) {
    AppendPart(key, name);
    auto it = value->find(name);
    if (it == value->end()) {
      // A missing field is marked apart from one that is present and null: the first gives ~, the
      // second 4:null.
      key += '~';
    } else {
      AppendJson(key, &*it);
    }
  }
  key += '}';
}

// Everything a rule's compilation depends on besides the catalog: the same key always compiles
// to the same SQL and values.
std::string RuleKey(const Collection& collection, const std::string& rule,
                    const filter::RequestData& request, std::string_view alias,
                    std::string_view param_prefix, bool single_row) {
  std::string key;
  key.reserve(128 + rule.size());
  key.push_back(single_row ? '1' : 'n');
  // Id and name both count, because the condition is compiled against the collection's name: after
  // a rename the old entries no longer match.
  AppendPart(key, collection.id);
  AppendPart(key, collection.name);
  AppendPart(key, rule);
  AppendPart(key, alias);
  AppendPart(key, param_prefix);
  AppendPart(key, request.method);
  AppendRequestPart(key, rule, "@request.auth.", request.auth, true);
  AppendRequestPart(key, rule, "@request.body.", request.body, false);
  AppendRequestPart(key, rule, "@request.query.", request.query, false);
  return key;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Rules

base::Result<std::optional<filter::SqlExpr>> Store::RuleCondition(const Collection& collection,
                                                                  RuleOp op, const Access& access,
                                                                  std::string alias,
                                                                  std::string param_prefix) {
  return RuleConditionFor(collection, op, access, std::move(alias), std::move(param_prefix), false);
}

// Fixes the alias to "t" and the parameter prefix to "r". Callers must name their table or
// subquery t, and they add their own parameters under names starting with "__", beside those in
// the condition.
base::Result<std::optional<filter::SqlExpr>> Store::RowRuleCondition(const Collection& collection,
                                                                     RuleOp op,
                                                                     const Access& access) {
  return RuleConditionFor(collection, op, access, "t", "r", true);
}

// Turns a rule into SQL with three outcomes: an error when access is refused or the rule does not
// compile, an empty optional when no condition applies, and otherwise an expression the caller
// must add to its query. A superuser gets the empty optional before the rule is even looked at.
base::Result<std::optional<filter::SqlExpr>> Store::RuleConditionFor(
    const Collection& collection, RuleOp op, const Access& access, std::string alias,
    std::string param_prefix, bool single_row) {
  if (access.superuser) return std::optional<filter::SqlExpr>();
  const auto& rule = collection.Rule(op);
  // An unset rule and an empty one are opposites: unset shuts out everyone but superusers, while
  // empty lets everyone through without a condition.
  if (!rule) return base::Fail(ErrSuperusersOnly());
  if (rule->empty()) return std::optional<filter::SqlExpr>();
  auto cat = impl_->Current(db_);
  // A transaction's own catalog changes are not cached: only the committed catalog's rules are.
  const bool cacheable = !db_.InTransaction();
  std::string key;
  if (cacheable) {
    // The key has to be built here, before alias and param_prefix are moved into the compile
    // options below.
    key = RuleKey(collection, *rule, access.request, alias, param_prefix, single_row);
    std::lock_guard<std::mutex> g(impl_->rules_mu);
    // Cached conditions count just for the catalog they were compiled against, compared by
    // pointer. A schema change publishes another catalog object, which makes the lookup miss.
    if (impl_->rules_catalog == cat) {
      if (auto it = impl_->rules.find(key); it != impl_->rules.end())
        return std::optional<filter::SqlExpr>(it->second);
    }
  }
  filter::CompileOptions co;
  co.alias = std::move(alias);
  co.param_prefix = std::move(param_prefix);
  co.single_row = single_row;
  // Compiling happens outside the lock, so two threads may compile the same rule at once; the
  // later insert then overwrites an equal entry.
  auto expr = filter::Compile(*rule, *cat, collection.name, access.request, {}, co);
  if (!expr) {
    return base::Fail(
        base::Wrapf(expr.error(), "invalid {} rule of \"{}\"", RuleOpName(op), collection.name));
  }
  if (cacheable) {
    std::lock_guard<std::mutex> g(impl_->rules_mu);
    // There is no eviction of single entries: a different catalog or a full map empties the whole
    // cache. The catalog is compared again because another thread may have replaced it since the
    // lookup.
    if (impl_->rules_catalog != cat || impl_->rules.size() >= Impl::kMaxCachedRules) {
      impl_->rules.clear();
      impl_->rules_catalog = cat;
    }
    // Stores a copy, since the expression itself is moved into the result right after.
    impl_->rules.insert_or_assign(std::move(key), *expr);
  }
  return std::optional<filter::SqlExpr>(std::move(*expr));
}

// Checks a stored record by counting the row that has this id and also meets the condition. A
// count of zero does not say which part failed, so the end of the method separates a missing
// record from a refused one.
base::Status Store::CheckRule(std::string_view collection, std::string_view id, RuleOp op,
                              const Access& access) {
  auto c = FindCollection(collection);
  if (!c) return base::Fail(c.error());
  auto cond = RowRuleCondition(**c, op, access);
  if (!cond) return base::Fail(cond.error());
  db::Params params;
  std::string sql =
      "SELECT COUNT(*) FROM " + db::QuoteIdent((*c)->name) + " t WHERE t.\"id\" = {:__rid}";
  if (*cond) {
    // The parentheses hold the rule together: with a rule `a OR b`, a bare `id = x AND a OR b`
    // would also match other rows through b.
    sql += " AND (" + (*cond)->sql + ")";
    params = (*cond)->params;
  }
  // Set after the condition's parameters are copied in, because that assignment replaces the whole
  // map.
  params["__rid"] = std::string(id);
  auto n = db_.QueryInt(sql, params);
  if (!n) return base::Fail(n.error());
  if (*n > 0) return base::Ok();
  // With no condition the id was the sole test, so a count of zero already means that the record
  // does not exist.
  if (!*cond) return base::Fail(base::ErrNotFound());
  auto exists =
      db_.QueryInt("SELECT COUNT(*) FROM " + db::QuoteIdent((*c)->name) + " WHERE \"id\" = {:id}",
                   {{"id", std::string(id)}});
  // If this second count fails itself, the answer falls through to a refusal.
  if (exists && *exists == 0) return base::Fail(base::ErrNotFound());
  return base::Fail(ErrRuleRefused());
}

// Checks a rule against values that need not be stored. For the fields id and title the query
// becomes SELECT COUNT(*) FROM (SELECT {:__v0} AS "id", {:__v1} AS "title") t WHERE (condition),
// which counts 1 or 0.
base::Status Store::CheckRuleOnValues(const Record& record, RuleOp op, const Access& access) {
  const Collection& c = record.collection();
  auto cond = RowRuleCondition(c, op, access);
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

// Saves the record first and then tests the create rule on the stored row, all in one transaction,
// so that the rule sees generated and default values. A refusal returns an error from the
// callback, which rolls the new row back.
base::Status Store::CreateWithRule(Record& record, const Access& access, bool validate) {
  if (!access.superuser && !record.collection().create_rule) {
    return base::Fail(ErrSuperusersOnly());
  }
  if (auto st = impl_->HashPasswordAhead(record); !st) return st;
  // The rule's condition is made before the writer is taken, where the compiled rules are
  // kept; in the transaction it is made again only when the catalog is another by then.
  std::shared_ptr<const Catalog> ahead_catalog;
  std::optional<base::Result<std::optional<filter::SqlExpr>>> ahead;
  if (!db_.InTransaction()) {
    ahead_catalog = impl_->Current(db_);
    // Takes the collection from the current catalog, as the record may still hold an older
    // definition. If it is gone, `ahead` stays empty and the transaction reports the problem.
    if (const Entry* e = ahead_catalog->ById(record.collection().id)) {
      ahead = RowRuleCondition(*e->collection, RuleOp::kCreate, access);
    }
  }
  Record backup = record;
  // Creates from many requests at once share commits.
  auto st = db_.RunInGroupedTransaction([&]() -> base::Status {
    auto saved = validate ? Save(record) : SaveNoValidate(record);
    if (!saved) return saved;
    // The early condition is reused just when it succeeded and the catalog is still the same
    // object; an early error is not returned but worked out again here.
    auto cond = ahead && *ahead && impl_->Current(db_) == ahead_catalog
                    ? *ahead
                    : RowRuleCondition(record.collection(), RuleOp::kCreate, access);
    if (!cond) return base::Fail(cond.error());
    if (!*cond) return base::Ok();
    db::Params params = (*cond)->params;
    // Read after the save, because a new record may have got its id there.
    params["__rid"] = record.Id();
    auto n = db_.QueryInt("SELECT COUNT(*) FROM " + db::QuoteIdent(record.collection().name) +
                              " t WHERE t.\"id\" = {:__rid} AND (" + (*cond)->sql + ")",
                          params);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(ErrRuleRefused());
    return base::Ok();
  });
  // Save has already marked the record as stored inside the transaction, so after a rollback the
  // object would claim a row that does not exist.
  if (!st && record.IsNew() == false && backup.IsNew()) {
    // Rolled back: the record was not created.
    bool committed = false;
    // An error can also arrive after the commit, from an after-save handler, so a lookup decides
    // whether the row is there. If it is, the record keeps its saved state.
    if (auto found = FindRecordById(record.collection().id, record.Id()); found) committed = true;
    if (!committed) record = std::move(backup);
  }
  return st;
}

}  // namespace tallowfen::framework::store
