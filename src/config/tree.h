// A plain tree of YAML values (kept free of yaml-cpp types), and the overlay merge.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tallowfen::config::internal {

struct Node {
  enum class Kind { kNull, kScalar, kSequence, kMap };

  Kind kind = Kind::kNull;
  std::string text;         // kScalar: the scalar's text
  bool quoted = false;      // kScalar: a quoted or block scalar, or one tagged !!str: always text
  int line = 0;             // 1-based line of the value in its document
  std::vector<Node> items;  // kSequence
  std::vector<std::pair<std::string, Node>> entries;  // kMap, in document order

  const Node* Find(std::string_view key) const;
};

// Parses one YAML document. The top level must be a mapping or empty (null). Duplicate keys in
// a mapping are refused.
base::Result<Node> ParseYaml(std::string_view text);

// Overlay over base: mappings on both sides merge key by key by the same rule; any other overlay
// value (scalar, list, null) replaces the base value whole.
Node Merge(const Node& base, const Node& overlay);

}  // namespace tallowfen::config::internal
