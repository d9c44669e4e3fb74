// The parsed form of a filter: a tree of `&&`/`||` nodes over comparisons of two operands.
// Private to the filter package.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tallowfen::framework::filter {

enum class CmpOp { kEq, kNeq, kGt, kGte, kLt, kLte, kLike, kNotLike };

struct Operand {
  enum class Kind {
    kField,       // path: field, or relation fields then a field
    kAuth,        // path: one field of the signed-in record
    kBody,        // path: one field; `isset` for the :isset modifier
    kQuery,       // path: one query parameter
    kMethod,      // @request.method
    kCollection,  // path: collection name, then field path
    kText,
    kInt,
    kReal,
    kBool,
    kNull,
    kPlaceholder  // text: the name
  };
  Kind kind = Kind::kNull;
  std::vector<std::string> path;
  std::string text;
  int64_t int_value = 0;
  double real_value = 0;
  bool bool_value = false;
  bool isset = false;
  size_t pos = 0;  // byte offset in the filter, for messages
};

struct Expr {
  enum class Kind { kAnd, kOr, kCompare };
  Kind kind = Kind::kCompare;
  std::vector<Expr> children;  // kAnd, kOr: two or more
  Operand left;                // kCompare
  Operand right;
  CmpOp op = CmpOp::kEq;
  bool any = false;  // the ?-form of the operator
};

}  // namespace tallowfen::framework::filter
