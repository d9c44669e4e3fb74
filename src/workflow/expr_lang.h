// The expression language of workflow definitions: the compiler and the evaluator of the text
// between "{{" and "}}". The grammar, the values and the limits are described in EXPRESSIONS.md
// beside this file.
//
// Names are resolved when a program runs, from the environment it is given; a name the
// environment lacks reads as null, so compiling never depends on what exists. A compiled Program
// is immutable and may be run from several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tallowfen::workflow::expr {

// Limits of one expression's content.
inline constexpr size_t kMaxLength = 2048;    // bytes
inline constexpr size_t kMaxDepth = 32;       // nested brackets, calls and unary operators
inline constexpr size_t kMaxReferences = 64;  // names read from the environment
// The largest value one run may produce (and build on the way), by the size of its JSON text;
// the same as the largest JSON field a record holds, so that any result can still be stored.
inline constexpr size_t kMaxResultBytes = 1 << 20;

// The size of a value's compact JSON text (strings counted without escapes), counted up to
// `cap`; a larger value answers cap + 1.
size_t ValueBytes(const nlohmann::json& value, size_t cap = kMaxResultBytes);

struct AstNode;

class Program {
 public:
  // Compiles an expression's content. Errors describe the first problem and where it is
  // ("unexpected ')' at position 7").
  static base::Result<std::shared_ptr<const Program>> Compile(std::string_view source);

  // Runs the program; `env` is an object whose keys are the names the expression can read.
  base::Result<nlohmann::json> Run(const nlohmann::json& env) const;

  const std::string& Source() const { return source_; }
  ~Program();

 private:
  Program() = default;
  std::string source_;
  std::unique_ptr<AstNode> root_;
};

}  // namespace tallowfen::workflow::expr
