#include "framework/filter/compiler.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "framework/filter/parser.h"

// How operands become SQL.
//
// Null and the empty text are one value for = and !=: `x = null` holds for NULL and '', and
// `a = b` holds when both are null-or-empty or both are equal. Orderings (< <= > >=) follow
// SQLite and are false when an operand is NULL. `~` is a contains match: the right operand is
// escaped (\ % _ with ESCAPE '\') and wrapped in %...%; a missing value reads as ''. LIKE is
// case-insensitive for ASCII.
//
// A relation path (`workspace.account`) is a correlated scalar subquery over the target tables:
//   (SELECT _fr2."account" FROM "wf_workflow_executions" AS _fr1, "wf_workflow_definitions" AS
//    _fr2 WHERE _fr1."id" = t."workflow_execution" AND _fr2."id" = _fr1."workflow_definition")
// Compared for equality with a known non-empty value, the same path is an uncorrelated IN
// chain instead (unless the condition is for a single row), so that SQLite can use the indexes
// on the relation fields:
//   t."workflow_execution" IN (SELECT _fr3."id" FROM "wf_workflow_executions" AS _fr3 WHERE
//    _fr3."workflow_definition" IN (SELECT _fr4."id" FROM "wf_workflow_definitions" AS _fr4
//    WHERE _fr4."account" = :f0))
// A path that passes through a multiple relation, or ends on a multiple select, relation or
// file field, stands for several values: a SELECT of column v, with json_each over the stored
// JSON array of ids. A comparison with such an operand is
//   ANY (?= ...): EXISTS (SELECT 1 FROM (SELECT 1) AS _fz1 LEFT JOIN (<values>) AS _fs2 ON 1
//                         WHERE <cond over _fs2.v>)
//   ALL (= ...):  NOT EXISTS (SELECT 1 FROM ... WHERE NOT COALESCE(<cond over _fs2.v>, 0))
// The LEFT JOIN from the one-row table makes an empty list count as one null value, so
// `tags = 'a'` is false and `tags = null` true for a record without tags.
//
// With a join guard (client filters and sorts), each table a relation path joins carries the
// guard's condition over its alias in the WHERE of the subquery (in both forms), so a row the
// guard refuses is not found: the path reads as if the relation were empty there.
//
// @collection.<name> joins the whole filter over the rows of that collection:
//   EXISTS (SELECT 1 FROM (SELECT 1) AS _fz1 LEFT JOIN "name" AS _fc2 ON 1 WHERE <filter>)
// Every reference to the same name is the same row; the filter holds when some row makes it
// true, and over an empty collection it is evaluated with that row all null.

namespace tallowfen::framework::filter {

namespace {

bool ValidName(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

bool IsNullish(const db::Value& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return true;
  if (auto* s = std::get_if<std::string>(&v)) return s->empty();
  return false;
}

// `a = b` for two known values, as the SQL forms below evaluate it.
bool ConstEqual(const db::Value& a, const db::Value& b) {
  bool na = IsNullish(a);
  bool nb = IsNullish(b);
  if (na || nb) return na && nb;
  auto number = [](const db::Value& v) -> std::optional<double> {
    if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&v)) return *d;
    return std::nullopt;
  };
  if (std::holds_alternative<int64_t>(a) && std::holds_alternative<int64_t>(b)) {
    return std::get<int64_t>(a) == std::get<int64_t>(b);
  }
  auto x = number(a);
  auto y = number(b);
  if (x && y) return *x == *y;
  if (std::holds_alternative<std::string>(a) && std::holds_alternative<std::string>(b)) {
    return std::get<std::string>(a) == std::get<std::string>(b);
  }
  return false;
}

// The text SQLite gives a value in a LIKE.
std::string TextOf(const db::Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) {
    std::string out = fmt::format("{:.15g}", *d);
    if (out.find_first_of(".eEni") == std::string::npos) out += ".0";
    return out;
  }
  return "";
}

std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::string DumpJson(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool IsMultiple(const FieldInfo& f) {
  return f.multiple && (f.type == FieldType::kSelect || f.type == FieldType::kRelation ||
                        f.type == FieldType::kFile);
}

std::string JsonEach(const std::string& column) {
  return fmt::format("json_each(IIF(json_valid({0}), {0}, '[]'))", column);
}

std::optional<db::Value> NumberFromText(const std::string& s) {
  if (s.empty()) return std::nullopt;
  int64_t i = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
  if (ec == std::errc() && ptr == s.data() + s.size()) return db::Value(i);
  double d = 0;
  auto [dptr, dec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (dec == std::errc() && dptr == s.data() + s.size() && std::isfinite(d)) return db::Value(d);
  return std::nullopt;
}

base::Error FieldError(std::string detail, size_t pos) {
  return InvalidFilter(fmt::format("{} at position {}", detail, pos + 1));
}

}  // namespace

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Compiler::Compiler(const Schema& schema, std::string_view collection, const RequestData* request,
                   const db::Params* placeholders, const CompileOptions& options)
    : schema_(schema),
      collection_(collection),
      request_(request),
      placeholders_(placeholders),
      options_(options) {}

base::Status Compiler::Validate() const {
  std::string_view alias = options_.alias;
  if (alias.starts_with('_')) alias.remove_prefix(1);
  if (!ValidName(alias)) {
    return std::unexpected(InvalidFilter(fmt::format("bad table alias \"{}\"", options_.alias)));
  }
  if (!ValidName(options_.param_prefix)) {
    return std::unexpected(
        InvalidFilter(fmt::format("bad parameter prefix \"{}\"", options_.param_prefix)));
  }
  if (!schema_.HasCollection(collection_)) {
    return std::unexpected(InvalidFilter(fmt::format("unknown collection \"{}\"", collection_)));
  }
  return base::Ok();
}

std::string Compiler::Bind(db::Value value) {
  std::string name = fmt::format("{}{}", options_.param_prefix, next_param_++);
  params_.emplace(name, std::move(value));
  return ":" + name;
}

std::string Compiler::NewAlias(char kind) {
  return fmt::format("_{}{}{}", options_.param_prefix, kind, ++next_alias_);
}

std::string Compiler::Sql(Val& v) {
  if (v.sql.empty() && v.constant) v.sql = Bind(*v.constant);
  return v.sql;
}

base::Result<std::string> Compiler::Filter(const Expr* expr) {
  if (auto ok = Validate(); !ok) return std::unexpected(ok.error());
  if (expr == nullptr) return std::string("1");
  auto sql = Node(*expr);
  if (!sql || joins_.empty()) return sql;
  std::string from = "(SELECT 1) AS " + NewAlias('z');
  for (const auto& [name, alias] : joins_) {
    from += fmt::format(" LEFT JOIN {} AS {} ON 1", QuoteIdent(name), alias);
  }
  return fmt::format("EXISTS (SELECT 1 FROM {} WHERE {})", from, *sql);
}

base::Result<std::string> Compiler::SortKey(const std::vector<std::string>& path) {
  if (auto ok = Validate(); !ok) return std::unexpected(ok.error());
  auto v = Path(options_.alias, collection_, path, 0, 0);
  if (!v) return std::unexpected(v.error());
  if (v->set) {
    return std::unexpected(InvalidFilter(
        fmt::format("cannot sort by \"{}\", it holds several values", fmt::join(path, "."))));
  }
  return v->sql;
}

base::Result<std::string> Compiler::Node(const Expr& expr) {
  if (expr.kind == Expr::Kind::kCompare) return Compare(expr);
  std::string out = "(";
  const char* sep = expr.kind == Expr::Kind::kAnd ? " AND " : " OR ";
  for (size_t i = 0; i < expr.children.size(); ++i) {
    auto part = Node(expr.children[i]);
    if (!part) return part;
    if (i > 0) out += sep;
    out += *part;
  }
  out += ")";
  return out;
}

base::Result<std::string> Compiler::Compare(const Expr& expr) {
  auto a = Resolve(expr.left);
  if (!a) return std::unexpected(a.error());
  auto b = Resolve(expr.right);
  if (!b) return std::unexpected(b.error());
  if (!a->set && !b->set) return Cmp(*a, expr.op, *b);
  std::string from = "(SELECT 1) AS " + NewAlias('z');
  for (Val* v : {&*a, &*b}) {
    if (!v->set) continue;
    std::string alias = NewAlias('s');
    from += fmt::format(" LEFT JOIN ({}) AS {} ON 1", v->sql, alias);
    *v = Val{.set = false, .column = true, .sql = alias + ".v", .constant = std::nullopt};
  }
  std::string cond = Cmp(*a, expr.op, *b);
  if (expr.any) return fmt::format("EXISTS (SELECT 1 FROM {} WHERE {})", from, cond);
  return fmt::format("NOT EXISTS (SELECT 1 FROM {} WHERE NOT COALESCE({}, 0))", from, cond);
}

std::string Compiler::Cmp(Val& a, CmpOp op, Val& b) {
  switch (op) {
    case CmpOp::kEq:
    case CmpOp::kNeq: {
      bool eq = op == CmpOp::kEq;
      if (a.constant && b.constant) return ConstEqual(*a.constant, *b.constant) == eq ? "1" : "0";
      if (a.constant && !b.constant) return Cmp(b, op, a);
      std::string x = Sql(a);
      if (b.constant && IsNullish(*b.constant)) {
        if (a.column) {
          return eq ? fmt::format("({0} IS NULL OR {0} = '')", x)
                    : fmt::format("({0} IS NOT NULL AND {0} != '')", x);
        }
        return fmt::format("COALESCE({}, '') {} ''", x, eq ? "=" : "!=");
      }
      std::string y = Sql(b);
      if (b.constant) {
        if (eq && !a.path_chain.empty() && !options_.single_row) return PathEquals(a, y);
        if (eq) return fmt::format("{} = {}", x, y);
        if (a.column) return fmt::format("({0} IS NULL OR {0} != {1})", x, y);
        return fmt::format("COALESCE({}, '') != {}", x, y);
      }
      return fmt::format("COALESCE({}, '') {} COALESCE({}, '')", x, eq ? "=" : "!=", y);
    }
    case CmpOp::kGt:
    case CmpOp::kGte:
    case CmpOp::kLt:
    case CmpOp::kLte: {
      const char* sym = op == CmpOp::kGt    ? ">"
                        : op == CmpOp::kGte ? ">="
                        : op == CmpOp::kLt  ? "<"
                                            : "<=";
      std::string x = Sql(a);
      return fmt::format("{} {} {}", x, sym, Sql(b));
    }
    case CmpOp::kLike:
    case CmpOp::kNotLike: {
      std::string x = Sql(a);
      std::string pattern;
      if (b.constant) {
        pattern = Bind("%" + EscapeLike(TextOf(*b.constant)) + "%");
      } else {
        pattern = fmt::format(
            "('%' || replace(replace(replace(COALESCE({}, ''), '\\', '\\\\'), '%', '\\%'), '_', "
            "'\\_') || '%')",
            Sql(b));
      }
      return fmt::format("COALESCE({}, '') {} {} ESCAPE '\\'", x,
                         op == CmpOp::kLike ? "LIKE" : "NOT LIKE", pattern);
    }
  }
  return "0";
}

// The IN chain reuses the aliases (and so the guards) of the path's scalar form, which is not
// emitted when this one is.
std::string Compiler::PathEquals(const Val& path, const std::string& value) {
  const auto& chain = path.path_chain;
  std::string cond =
      fmt::format("{}.{} = {}", chain.back().alias, QuoteIdent(chain.back().field), value);
  for (size_t i = chain.size(); i-- > 0;) {
    std::string outer =
        i == 0 ? path.path_column
               : fmt::format("{}.{}", chain[i - 1].alias, QuoteIdent(chain[i - 1].field));
    if (!chain[i].guard.empty()) cond = fmt::format("({}) AND {}", chain[i].guard, cond);
    cond = fmt::format("{} IN (SELECT {}.\"id\" FROM {} AS {} WHERE {})", outer, chain[i].alias,
                       QuoteIdent(chain[i].table), chain[i].alias, cond);
  }
  return cond;
}

base::Result<Compiler::Val> Compiler::Resolve(const Operand& op) {
  using K = Operand::Kind;
  auto constant = [](db::Value v) {
    return Val{.set = false, .column = false, .sql = {}, .constant = std::move(v)};
  };
  switch (op.kind) {
    case K::kText:
      return constant(op.text);
    case K::kInt:
      return constant(op.int_value);
    case K::kReal:
      return constant(op.real_value);
    case K::kBool:
      return constant(int64_t{op.bool_value ? 1 : 0});
    case K::kNull:
      return constant(nullptr);
    case K::kPlaceholder: {
      if (placeholders_ != nullptr) {
        if (auto it = placeholders_->find(op.text); it != placeholders_->end()) {
          return constant(it->second);
        }
      }
      if (request_ == nullptr) return constant(nullptr);
      return std::unexpected(
          FieldError(fmt::format("no value for placeholder {{:{}}}", op.text), op.pos));
    }
    case K::kMethod:
      return constant(request_ ? db::Value(request_->method) : db::Value(nullptr));
    case K::kQuery: {
      if (request_ && request_->query && request_->query->is_object()) {
        if (auto it = request_->query->find(op.path[0]); it != request_->query->end()) {
          return FromJson(*it);
        }
      }
      return constant(nullptr);
    }
    case K::kAuth:
      return Auth(op);
    case K::kBody:
      return Body(op);
    case K::kField:
      return Path(options_.alias, collection_, op.path, 0, op.pos);
    case K::kCollection: {
      const std::string& name = op.path[0];
      if (options_.client) {
        return std::unexpected(FieldError(
            fmt::format("@collection.{} is not allowed in client filters", name), op.pos));
      }
      if (!schema_.HasCollection(name)) {
        return std::unexpected(FieldError(fmt::format("unknown collection \"{}\"", name), op.pos));
      }
      std::string alias;
      for (const auto& [n, a] : joins_) {
        if (n == name) alias = a;
      }
      if (alias.empty()) {
        if (joins_.size() == kMaxCollectionJoins) {
          return std::unexpected(FieldError(
              fmt::format("more than {} @collection joins", kMaxCollectionJoins), op.pos));
        }
        alias = NewAlias('c');
        joins_.emplace_back(name, alias);
      }
      return Path(alias, name, op.path, 1, op.pos);
    }
  }
  return constant(nullptr);
}

base::Result<Compiler::Val> Compiler::Path(const std::string& alias, const std::string& collection,
                                           const std::vector<std::string>& path, size_t first,
                                           size_t pos) {
  if (path.size() - first > kMaxPathSegments) {
    return std::unexpected(FieldError(fmt::format("relation path \"{}\" is longer than {} fields",
                                                  fmt::join(path, "."), kMaxPathSegments),
                                      pos));
  }
  std::string cur_alias = alias;
  std::string cur_collection = collection;
  bool multi = false;
  std::vector<std::string> from;
  std::vector<std::string> where;
  std::string value;
  std::string path_column;
  std::vector<Hop> chain;
  for (size_t i = first; i < path.size(); ++i) {
    const FieldInfo* f = schema_.Field(cur_collection, path[i]);
    if (f == nullptr) {
      return std::unexpected(FieldError(
          fmt::format("unknown field \"{}\" in collection \"{}\"", path[i], cur_collection), pos));
    }
    if (options_.client && f->hidden) {
      return std::unexpected(FieldError(
          fmt::format("field \"{}\" of collection \"{}\" is hidden", f->name, cur_collection),
          pos));
    }
    std::string column = fmt::format("{}.{}", cur_alias, QuoteIdent(f->name));
    if (i == first) {
      path_column = column;
    } else {
      chain.back().field = f->name;
    }
    if (i + 1 < path.size()) {
      if (f->type != FieldType::kRelation) {
        return std::unexpected(FieldError(
            fmt::format("\"{}\" in \"{}\" is not a relation field", f->name, fmt::join(path, ".")),
            pos));
      }
      if (!schema_.HasCollection(f->target)) {
        return std::unexpected(FieldError(
            fmt::format("relation \"{}\" points to unknown collection \"{}\"", f->name, f->target),
            pos));
      }
      std::string r = NewAlias('r');
      if (IsMultiple(*f)) {
        std::string j = NewAlias('j');
        from.push_back(fmt::format("{} AS {}", JsonEach(column), j));
        where.push_back(fmt::format("{}.\"id\" = {}.value", r, j));
        multi = true;
      } else {
        where.push_back(fmt::format("{}.\"id\" = {}", r, column));
      }
      from.push_back(fmt::format("{} AS {}", QuoteIdent(f->target), r));
      auto guard = Guard(f->target, r);
      if (!guard) return std::unexpected(guard.error());
      if (!guard->empty()) where.push_back("(" + *guard + ")");
      chain.push_back(Hop{.table = f->target, .alias = r, .field = {}, .guard = std::move(*guard)});
      cur_alias = r;
      cur_collection = f->target;
    } else if (IsMultiple(*f)) {
      std::string j = NewAlias('j');
      from.push_back(fmt::format("{} AS {}", JsonEach(column), j));
      value = j + ".value";
      multi = true;
    } else {
      value = column;
    }
  }
  if (from.empty()) return Val{.set = false, .column = true, .sql = value, .constant = {}};
  std::string select =
      fmt::format("SELECT {}{} FROM {}", value, multi ? " AS v" : "", fmt::join(from, ", "));
  if (!where.empty()) select += fmt::format(" WHERE {}", fmt::join(where, " AND "));
  if (multi) return Val{.set = true, .column = false, .sql = select, .constant = {}};
  return Val{.set = false,
             .column = false,
             .sql = "(" + select + ")",
             .constant = {},
             .path_column = path_column,
             .path_chain = std::move(chain)};
}

base::Result<std::string> Compiler::Guard(const std::string& collection, const std::string& alias) {
  if (options_.join_guard == nullptr) return std::string();
  // The alias is "_<prefix><kind><n>": without the underscore and with one after, it names
  // values and aliases that no other part of the statement uses.
  auto cond = options_.join_guard->Condition(collection, alias, alias.substr(1) + "_");
  if (!cond) return std::unexpected(cond.error());
  if (!*cond) return std::string();
  for (auto& [name, value] : (*cond)->params) params_.insert_or_assign(name, std::move(value));
  return std::move((*cond)->sql);
}

base::Result<Compiler::Val> Compiler::Auth(const Operand& op) {
  const std::string& name = op.path[0];
  auto null = Val{.set = false, .column = false, .sql = {}, .constant = db::Value(nullptr)};
  if (request_ == nullptr) return null;
  const nlohmann::json* auth = request_->auth;
  if (auth == nullptr || !auth->is_object()) {
    if (name == "id") null.constant = std::string();
    return null;
  }
  if (options_.client) {
    auto cn = auth->find("collectionName");
    if (cn != auth->end() && cn->is_string()) {
      const FieldInfo* f = schema_.Field(cn->get<std::string>(), name);
      if (f != nullptr && f->hidden) {
        return std::unexpected(FieldError(
            fmt::format("field \"{}\" of the signed-in record is hidden", name), op.pos));
      }
    }
  }
  auto it = auth->find(name);
  if (it == auth->end()) return null;
  return FromJson(*it);
}

base::Result<Compiler::Val> Compiler::Body(const Operand& op) {
  const std::string& name = op.path[0];
  const FieldInfo* f = schema_.Field(collection_, name);
  if (f == nullptr) {
    return std::unexpected(FieldError(
        fmt::format("unknown field \"{}\" in collection \"{}\"", name, collection_), op.pos));
  }
  const nlohmann::json* body =
      request_ && request_->body && request_->body->is_object() ? request_->body : nullptr;
  auto constant = [](db::Value v) {
    return Val{.set = false, .column = false, .sql = {}, .constant = std::move(v)};
  };
  auto it = body ? body->find(name) : nlohmann::json::const_iterator();
  bool present = body && it != body->end();
  if (op.isset) return constant(int64_t{present ? 1 : 0});
  if (!present || it->is_null()) return constant(nullptr);
  const nlohmann::json& v = *it;
  // Values as the field would store them, so that a multipart "false" is the bool false.
  if (IsMultiple(*f)) {
    if (v.is_string()) return constant(v.get<std::string>());
    return FromJson(v);
  }
  switch (f->type) {
    case FieldType::kBool:
      if (v.is_boolean()) return constant(int64_t{v.get<bool>() ? 1 : 0});
      if (v.is_number()) return constant(int64_t{v.get<double>() != 0 ? 1 : 0});
      if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "true" || s == "1") return constant(int64_t{1});
        if (s == "false" || s == "0" || s.empty()) return constant(int64_t{0});
      }
      return constant(nullptr);
    case FieldType::kNumber:
      if (v.is_boolean()) return constant(int64_t{v.get<bool>() ? 1 : 0});
      if (v.is_string()) {
        if (auto n = NumberFromText(v.get<std::string>())) return constant(*n);
        return constant(v.get<std::string>());
      }
      if (v.is_number()) return FromJson(v);
      return constant(DumpJson(v));
    case FieldType::kJson:
      if (v.is_string()) return constant(v.get<std::string>());
      return constant(DumpJson(v));
    default:
      if (v.is_string()) return constant(v.get<std::string>());
      if (v.is_array() && v.size() == 1 && v[0].is_string())
        return constant(v[0].get<std::string>());
      return constant(DumpJson(v));
  }
}

Compiler::Val Compiler::FromJson(const nlohmann::json& v) {
  auto constant = [](db::Value x) {
    return Val{.set = false, .column = false, .sql = {}, .constant = std::move(x)};
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return constant(nullptr);
    case nlohmann::json::value_t::boolean:
      return constant(int64_t{v.get<bool>() ? 1 : 0});
    case nlohmann::json::value_t::number_integer:
      return constant(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return constant(static_cast<int64_t>(u));
      }
      return constant(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
      return constant(v.get<double>());
    case nlohmann::json::value_t::string:
      return constant(v.get<std::string>());
    case nlohmann::json::value_t::array:
      return Val{.set = true,
                 .column = false,
                 .sql = fmt::format("SELECT value AS v FROM json_each({})", Bind(DumpJson(v))),
                 .constant = {}};
    default:
      return constant(DumpJson(v));
  }
}

}  // namespace tallowfen::framework::filter
