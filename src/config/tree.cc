/*
 * Turns YAML text into a tree of plain Node values and lays one tree over another. ParseYaml loads
 * the text with yaml-cpp, turns its exceptions into error results, and passes the document to
 * Convert, which copies it recursively while drawing on one shared node budget. Merge then works
 * on finished trees alone, so it needs neither the parser nor a budget.
 */
#include "config/tree.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/strings.h"

namespace tallowfen::config::internal {
namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

bool IsPlainNull(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Aliases make a document a graph; converting copies shared parts, so a bound keeps a hostile
// file from exploding the copy.
constexpr size_t kMaxNodes = 1'000'000;

// The budget is passed by reference, so the whole recursion draws on one count. A value reached
// through two aliases is charged twice, because it is copied twice. Mapping keys are not charged.
base::Result<Node> Convert(const YAML::Node& in, size_t& budget) {
  if (budget == 0) return base::Fail("document too large (too many nodes after aliases)");
  --budget;
  Node out;
  out.line = in.Mark().line + 1;
  switch (in.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      out.kind = Node::Kind::kNull;
      return out;
    case YAML::NodeType::Scalar: {
      const std::string& tag = in.Tag();
      out.text = in.Scalar();
      // yaml-cpp gives quoted and block scalars the tag "!", so a quoted "null" stays text while a
      // bare null becomes kNull. An explicit null tag wins over both.
      out.quoted = tag == "!" || tag == kStrTag;
      if (tag == kNullTag || (!out.quoted && IsPlainNull(out.text))) {
        out.kind = Node::Kind::kNull;
        out.text.clear();
        return out;
      }
      out.kind = Node::Kind::kScalar;
      return out;
    }
    case YAML::NodeType::Sequence:
      out.kind = Node::Kind::kSequence;
      for (const YAML::Node& item : in) {
        base::Result<Node> v = Convert(item, budget);
        if (!v) return v;
        out.items.push_back(std::move(*v));
      }
      return out;
    case YAML::NodeType::Map: {
      out.kind = Node::Kind::kMap;
      std::set<std::string> seen;
      for (const auto& kv : in) {
        if (!kv.first.IsScalar() && !kv.first.IsNull()) {
          return base::Failf("line {}: mapping keys must be scalars", kv.first.Mark().line + 1);
        }
        // A null key is stored as the empty string, so a mapping holding both ~ and "" as keys is
        // refused as a duplicate.
        std::string key = kv.first.IsNull() ? "" : kv.first.Scalar();
        if (!seen.insert(key).second) {
          return base::Failf("line {}: mapping key {} already defined", kv.first.Mark().line + 1,
                             base::Quote(key));
        }
        base::Result<Node> v = Convert(kv.second, budget);
        if (!v) return v;
        out.entries.emplace_back(std::move(key), std::move(*v));
      }
      return out;
    }
  }
  return out;
}

}  // namespace

// The pointer refers into entries, so it is good only while this node lives and its entries are
// unchanged. Nodes of other kinds have no entries and give null.
const Node* Node::Find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

base::Result<Node> ParseYaml(std::string_view text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  size_t budget = kMaxNodes;
  base::Result<Node> tree;
  try {
    tree = Convert(doc, budget);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  if (!tree) return tree;
  if (tree->kind != Node::Kind::kMap && tree->kind != Node::Kind::kNull) {
    return base::Failf("line {}: the document must be a mapping", tree->line);
  }
  return tree;
}

// Base keys keep their places and new overlay keys go to the end: {a: 1, b: {c: 2}} under {b: {c:
// 3}, d: 4} gives {a: 1, b: {c: 3}, d: 4}. A merged mapping keeps the base's line number.
Node Merge(const Node& base, const Node& overlay) {
  if (base.kind != Node::Kind::kMap || overlay.kind != Node::Kind::kMap) return overlay;
  Node out = base;
  for (const auto& [key, value] : overlay.entries) {
    auto it = std::find_if(out.entries.begin(), out.entries.end(),
                           [&](const auto& e) { return e.first == key; });
    if (it == out.entries.end()) {
      out.entries.emplace_back(key, value);
    } else {
      it->second = Merge(it->second, value);
    }
  }
  return out;
}

}  // namespace tallowfen::config::internal
