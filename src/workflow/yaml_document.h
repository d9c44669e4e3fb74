// A YAML reader for definition documents: the node tree of a text with the position of every
// node, read under budgets so that hostile input cannot exhaust the process.
//
// Parsing is done by libyaml's event parser (no recursion, so deep nesting cannot overflow the
// stack); this file builds the tree. Aliases point at their anchored node (the tree is a DAG and
// cannot contain a cycle: an alias may only name a node that is complete). Duplicate scalar keys
// in a mapping are an error. Values are read with YAML 1.2 core-schema resolution of plain
// scalars and with merge keys ("<<").
//
// Budgets: nesting depth, number of alias uses, number of nodes parsed, and, when a tree is
// read into values, the number of nodes visited (aliases are expanded there, so a document that
// multiplies a node through nested aliases runs out of budget instead of memory).
//
// A Stream is immutable once parsed and may be read from several threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tallowfen::workflow::yaml {

// A position in the text, each counted from 0: `index` is a byte offset into the text as given
// (a leading byte-order mark included); `line` and `column` are the reader's, the column counted
// in characters.
struct Mark {
  size_t index = 0;
  size_t line = 0;
  size_t column = 0;
};

enum class Kind { kScalar, kSequence, kMapping };
enum class Style { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded, kBlock, kFlow };

struct Node;

// One key and value of a mapping. The marks are those of the value as written (an alias's own
// token when the value is an alias).
struct Entry {
  const Node* key = nullptr;
  const Node* value = nullptr;
  Mark value_start;
  Mark value_end;
};

struct Node {
  Kind kind = Kind::kScalar;
  // The tag as written, expanded ("tag:yaml.org,2002:str" for "!!str"); empty when none.
  std::string tag;
  std::string value;  // scalars
  Style style = Style::kPlain;
  std::vector<const Node*> items;  // sequences
  std::vector<Mark> item_ends;     // sequences: where each item ends as written
  std::vector<Entry> entries;      // mappings, in document order
  Mark start;
  Mark end;

  bool IsScalar() const { return kind == Kind::kScalar; }
  // A plain, untagged scalar that reads as null ("", "~", "null", "Null", "NULL").
  bool IsNull() const;
  // "!!str", "!!int", "!!float", "!!bool", "!!null", "!!seq" or "!!map": the kind of value the
  // node reads as, for messages.
  std::string ShortTag() const;
};

struct Limits {
  size_t max_depth = 64;
  size_t max_aliases = 1000;
  size_t max_nodes = 250000;
  // Nodes visited when a tree is read into values, aliases expanded.
  size_t max_expanded_nodes = 250000;
};

class Stream {
 public:
  // Parses every document of the text. Errors read "yaml: line N: <problem>".
  static base::Result<Stream> Parse(std::string_view text, const Limits& limits = {});

  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // The root node of each document, in order (an empty document has an empty plain scalar).
  const std::vector<const Node*>& Documents() const { return documents_; }
  const Limits& limits() const { return limits_; }

 private:
  Stream() = default;
  Limits limits_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<const Node*> documents_;
};

// Counts the nodes visited while reading a tree; one budget serves one read of a document.
// Counts the nodes visited while reading a tree and the depth reached (an alias inside a deep
// node adds its own depth); one budget serves one read of a document.
class Budget {
 public:
  explicit Budget(const Limits& limits)
      : remaining_(limits.max_expanded_nodes), max_depth_(limits.max_depth) {}
  // Fails once the budget is spent: "yaml: document expands to more than N nodes".
  base::Status Visit();
  // Enter and leave a collection; Enter fails beyond the depth limit.
  base::Status Enter();
  void Leave() { --depth_; }

 private:
  size_t remaining_;
  size_t total_ = 0;
  size_t max_depth_;
  size_t depth_ = 0;
};

// The key-value pairs of a mapping with merge keys applied: the mapping's own keys in order,
// then keys merged in from "<<" values (a mapping or a list of mappings) that the mapping does not
// set itself. Keys must be scalars. Fails for other nodes, for a bad merge value and when the
// budget is spent.
base::Result<std::vector<std::pair<std::string, const Node*>>> MappingFields(const Node& node,
                                                                             Budget& budget);

// The value of a node: mappings become objects, sequences arrays; scalars are resolved by their
// tag and style (quoted ones and "!!str" are texts; plain ones may be null, booleans, integers or
// floats). Fails for a scalar that its explicit tag cannot read ("!!int abc").
base::Result<nlohmann::json> ToValue(const Node& node, Budget& budget);
base::Result<nlohmann::json> ScalarValue(const Node& node);

// "yaml: line N: <message>" at the node's position.
base::Error ErrorAt(const Node& node, std::string_view message);

}  // namespace tallowfen::workflow::yaml
