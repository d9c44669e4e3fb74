// Resolution of a parsed filter against a schema and a request, and its translation to SQL.
// Private to the filter package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "framework/db/value.h"
#include "framework/filter/ast.h"
#include "framework/filter/filter.h"

namespace tallowfen::framework::filter {

class Compiler {
 public:
  // With `request` null the compiler only checks: request values read as null and placeholders
  // need no value.
  Compiler(const Schema& schema, std::string_view collection, const RequestData* request,
           const db::Params* placeholders, const CompileOptions& options);

  // The collection, alias and parameter prefix are usable.
  base::Status Validate() const;
  // The whole filter as a boolean SQL expression; a null tree is the empty filter ("1").
  base::Result<std::string> Filter(const Expr* expr);
  // A single-valued field or relation path as an ORDER BY key.
  base::Result<std::string> SortKey(const std::vector<std::string>& path);

  db::Params TakeParams() { return std::move(params_); }

 private:
  // One table a relation path joins: its alias, the field read in it (the next relation, the
  // last one the value) and the join guard's condition on its rows ("" when none).
  struct Hop {
    std::string table;
    std::string alias;
    std::string field;
    std::string guard;
  };
  // An operand. A set holds several values: `sql` is then a SELECT yielding them in column v,
  // and an empty set counts as one null value. A constant is bound when first used.
  struct Val {
    bool set = false;
    bool column = false;  // `sql` is a plain column reference
    std::string sql;
    std::optional<db::Value> constant;
    // A single-valued relation path: the column holding the first id, then each table joined.
    std::string path_column;
    std::vector<Hop> path_chain;
  };

  base::Result<std::string> Node(const Expr& expr);
  base::Result<std::string> Compare(const Expr& expr);
  std::string Cmp(Val& a, CmpOp op, Val& b);
  std::string PathEquals(const Val& path, const std::string& value);
  base::Result<Val> Resolve(const Operand& op);
  base::Result<Val> Path(const std::string& alias, const std::string& collection,
                         const std::vector<std::string>& path, size_t first, size_t pos);
  base::Result<Val> Auth(const Operand& op);
  base::Result<Val> Body(const Operand& op);
  Val FromJson(const nlohmann::json& value);
  // The join guard's condition on a row of `collection` under `alias`; "" when none.
  base::Result<std::string> Guard(const std::string& collection, const std::string& alias);

  std::string Sql(Val& v);
  std::string Bind(db::Value value);
  std::string NewAlias(char kind);

  const Schema& schema_;
  std::string collection_;
  const RequestData* request_;
  const db::Params* placeholders_;
  CompileOptions options_;
  db::Params params_;
  int next_param_ = 0;
  int next_alias_ = 0;
  // @collection joins of this filter: name and alias, in order of first use.
  std::vector<std::pair<std::string, std::string>> joins_;
};

// "name" with inner quotes doubled.
std::string QuoteIdent(std::string_view name);

}  // namespace tallowfen::framework::filter
