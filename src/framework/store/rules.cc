// Access rules: the SQL condition of a rule and the checks made with it.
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
