// The filter language shared by access rules and client filters, compiled to SQL with bound
// values.
//
//   rule   := expr
//   expr   := term (('&&' | '||') term)*        ('&&' binds tighter than '||')
//   term   := '(' expr ')' | operand op operand
//   op     := = != > >= < <= ~ !~  and the any-of forms ?= ?!= ?> ?>= ?< ?<= ?~ ?!~
//   operand:= field | field.path... | @request.auth.f | @request.body.f[:isset]
//            | @request.query.f | @request.method | @collection.<name>.f | 'text' | "text"
//            | number | true | false | null | {:param}
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "framework/db/value.h"

namespace tallowfen::framework::filter {

enum class FieldType {
  kText,
  kNumber,
  kBool,
  kDate,
  kAutodate,
  kSelect,
  kRelation,
  kJson,
  kFile,
  kEmail,
  kPassword
};

struct FieldInfo {
  std::string name;
  FieldType type = FieldType::kText;
  // select, relation and file fields that allow more than one value are stored as JSON arrays.
  bool multiple = false;
  // relation: the target collection's name.
  std::string target;
  bool hidden = false;
};

// What the compiler needs to know about collections; the record store implements it. A
// collection's table has the collection's name and an `id` text primary key.
class Schema {
 public:
  virtual ~Schema() = default;
  virtual bool HasCollection(std::string_view collection) const = 0;
  // nullptr when the collection or field is unknown. `id` is a field of every collection.
  virtual const FieldInfo* Field(std::string_view collection, std::string_view field) const = 0;
  // View collections have no rowid: their sorts break ties by `id` instead.
  virtual bool IsView(std::string_view /*collection*/) const { return false; }
};

// A character of an identifier's segment (field names, the parts of @request.auth.f, ...).
inline bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The request a rule is evaluated for.
struct RequestData {
  // The authenticated record with all its fields (hidden ones too) and "collectionName";
  // null when nobody is signed in.
  const nlohmann::json* auth = nullptr;
  // The keys present in the request body (JSON or multipart), with their values.
  const nlohmann::json* body = nullptr;
  const nlohmann::json* query = nullptr;
  std::string method;
};

struct SqlExpr {
  // A boolean SQL expression over `alias`, for a WHERE clause (it may yield NULL, which means
  // false there). Values appear as SQLite named parameters ":<param_prefix><n>"; the text holds
  // no value taken from the filter or the request.
  std::string sql;
  db::Params params;  // every value it needs, under the generated names (without the colon)
};

// Restricts the rows a filter or sort reaches through a relation path; the record store gives
// client filters one that applies each target collection's view rule for the caller.
// Implementations are called on the compiling thread only.
class JoinGuard {
 public:
  virtual ~JoinGuard() = default;
  // The condition a row of `collection` under `alias` must meet to be joined, its values named
  // with `param_prefix`; nullopt when every row may be joined.
  virtual base::Result<std::optional<SqlExpr>> Condition(std::string_view collection,
                                                         const std::string& alias,
                                                         const std::string& param_prefix) const = 0;
};

struct CompileOptions {
  // Client filters and sorts may not name hidden fields; rules may.
  bool client = false;
  // SQL alias of the collection's table in the surrounding query.
  std::string alias = "t";
  // Prefix of the generated parameter names, so that fragments compiled separately can share
  // one statement.
  std::string param_prefix = "f";
  // When set, every row joined through a relation path must meet its condition: a row it
  // refuses reads as if the relation did not point to it. Not owned.
  const JoinGuard* join_guard = nullptr;
  // The condition is checked for one row at a time (the record being created, or one stored
  // record): a relation path compared for equality with a value is looked up from that row, not
  // answered by listing the related rows that hold the value (an IN chain, which SQLite builds
  // into a temporary index for each statement: the better plan for a list, a waste for one
  // row). The result is the same.
  bool single_row = false;
};

// Every error of Check, Compile and CompileSort wraps this sentinel ("invalid filter"); its own
// text says what is wrong ("invalid filter: unknown field \"x\" in collection \"y\"").
const base::Error& ErrInvalidFilter();

// Parses and resolves `text` against `collection`, checking every field and path; used when a
// collection is saved to refuse rules that do not compile. The text is never sent to SQLite.
base::Status Check(std::string_view text, const Schema& schema, std::string_view collection,
                   const CompileOptions& options = {});

// Compiles `text` for one request. `placeholders` are the values of {:name} operands; a
// placeholder without a value is an error. The empty filter compiles to "1". Parsed texts are
// cached, so compiling the same rule for every request does not parse it again.
base::Result<SqlExpr> Compile(std::string_view text, const Schema& schema,
                              std::string_view collection, const RequestData& request,
                              const db::Params& placeholders, const CompileOptions& options = {});

// Compiles a sort list ("-created,name"; "+" is optional, "@random" is RANDOM(); relation paths
// such as "workspace.name" sort by the related value) to an ORDER BY body that ends with the
// rowid as a tie-break ("t.\"created\" DESC, t.\"name\" ASC, t.rowid ASC"; a view ends with
// t.\"id\" ASC).
base::Result<std::string> CompileSort(std::string_view sort, const Schema& schema,
                                      std::string_view collection,
                                      const CompileOptions& options = {});

// CompileSort with the values the ORDER BY body needs (a join guard's), named with the options'
// parameter prefix.
base::Result<SqlExpr> CompileOrder(std::string_view sort, const Schema& schema,
                                   std::string_view collection, const CompileOptions& options = {});

}  // namespace tallowfen::framework::filter
