/*
 * Turns YAML text into node trees and node trees into JSON values. Stream::Parse pulls events from
 * libyaml one at a time and keeps the unclosed collections on a stack of its own; a node is
 * attached to its parent once it is complete. The Stream owns the nodes, while parents, aliases
 * and results hold plain pointers to them, so those are good for as long as the Stream lives.
 * ToValue then walks a tree recursively, with MappingFields resolving merge keys, and both charge
 * one Budget because aliases make shared nodes count again at each use.
 */
#include "workflow/yaml_document.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

namespace tallowfen::workflow::yaml {
namespace {

// libyaml expands the "!!" handle to this prefix, so "!!int" arrives as "tag:yaml.org,2002:int".
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// libyaml counts its mark index in characters of the decoded text, which starts after a
// byte-order mark; this turns such an index into a byte offset of the UTF-8 text. Marks arrive
// roughly in order, so a cursor moves from the last answer instead of counting from the start.
class ByteOffsets {
 public:
  // With a byte-order mark, character 0 is byte 3, so the cursor starts there and never moves back
  // before it.
  explicit ByteOffsets(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) base_ = 3;
    byte_ = base_;
  }

  // Moves the cursor by whole characters. In a text starting with "é:", index 1 reads a two-byte
  // lead and gives byte 2; asking for index 0 afterwards steps back over the continuation byte to
  // byte 0.
  size_t operator()(size_t chars) {
    // At the end of the text the count stops along with the bytes, so an index past the end leaves
    // a cursor that can still walk back correctly.
    while (chars_ < chars && byte_ < text_.size()) {
      byte_ += SequenceLength(static_cast<unsigned char>(text_[byte_]));
      ++chars_;
    }
    while (chars_ > chars && byte_ > base_) {
      --byte_;
      while (byte_ > base_ && (static_cast<unsigned char>(text_[byte_]) & 0xC0) == 0x80) --byte_;
      --chars_;
    }
    return std::min(byte_, text_.size());
  }

 private:
  static size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    // Returning 1 rather than 0 keeps the forward loop moving.
    return 1;  // not reached: the reader refuses invalid UTF-8
  }

  std::string_view text_;
  size_t base_ = 0;
  // byte_ is the offset of character number chars_; the two must change together.
  size_t byte_ = 0;
  size_t chars_ = 0;
};

base::Error LineError(size_t line, std::string_view message) {
  return base::Error(fmt::format("yaml: line {}: {}", line + 1, message));
}

// RAII over libyaml's parser and event.
class Parser {
 public:
  // libyaml keeps a pointer to the text and does not copy it, so the text must outlive the parser.
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
  }
  ~Parser() {
    if (has_event_) yaml_event_delete(&event_);
    if (ok_) yaml_parser_delete(&parser_);
  }
  // Both structs own memory allocated by libyaml; a copy would free it twice.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event; valid until the next call.
  base::Result<const yaml_event_t*> Next() {
    // The constructor cannot return an error, so a failed initialization is reported here, on the
    // first call.
    if (!ok_) return base::Fail("yaml: cannot initialize the parser");
    if (has_event_) {
      // Deleting the event frees its strings, which is why Parse copies tags, anchors and scalar
      // text into its own storage.
      yaml_event_delete(&event_);
      has_event_ = false;
    }
    if (yaml_parser_parse(&parser_, &event_) == 0) {
      std::string problem = parser_.problem != nullptr ? parser_.problem : "unknown error";
      if (parser_.context != nullptr) problem = fmt::format("{} ({})", problem, parser_.context);
      return base::Fail(LineError(parser_.problem_mark.line, problem));
    }
    has_event_ = true;
    return &event_;
  }

 private:
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool ok_ = false;
  bool has_event_ = false;
};

// Copies a libyaml string so that it outlives its event; also used for anchor names. A null
// pointer becomes an empty string, which the callers take as "none".
std::string TagOf(const yaml_char_t* tag) {
  return tag == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(tag));
}

Style ScalarStyleOf(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return Style::kSingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return Style::kDoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return Style::kLiteral;
    case YAML_FOLDED_SCALAR_STYLE:
      return Style::kFolded;
    default:
      return Style::kPlain;
  }
}

// The empty text counts as null, so "key:" with nothing after it has a null value.
bool IsPlainNull(std::string_view v) {
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

// Other words such as "yes" and "off" are not booleans here and stay texts.
std::optional<bool> PlainBool(std::string_view v) {
  if (v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "false" || v == "False" || v == "FALSE") return false;
  return std::nullopt;
}

// Integers: decimal with an optional sign, 0x hexadecimal, 0o octal. Too large for 64 bits:
// unsigned when it fits, else a float.
std::optional<nlohmann::json> PlainInt(std::string_view v) {
  if (v.empty()) return std::nullopt;
  bool negative = false;
  std::string_view digits = v;
  int base = 10;
  // A prefix is recognised only without a sign: "0x1F" is 31, but "-0x1F" takes the sign branch,
  // fails on the "x" and ends up as text. A bare leading zero has no meaning, so "017" is 17.
  if (digits.starts_with("0x")) {
    digits.remove_prefix(2);
    base = 16;
  } else if (digits.starts_with("0o")) {
    digits.remove_prefix(2);
    base = 8;
  } else if (digits[0] == '-' || digits[0] == '+') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A lone sign or a bare "0x" is not a number.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c <= (base == 8 ? '7' : '9'));
    if (!ok) return std::nullopt;
  }
  uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (ec == std::errc() && ptr == digits.data() + digits.size()) {
    // Signed is preferred: 9223372036854775807 is stored as int64_t, and one more than that as
    // uint64_t.
    if (!negative) {
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return nlohmann::json(static_cast<int64_t>(u));
      return nlohmann::json(u);
    }
    // A negative magnitude may be one larger than the greatest int64_t: for
    // "-9223372036854775808", 0 - u wraps to the bit pattern of the smallest int64_t.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
      return nlohmann::json(static_cast<int64_t>(0 - u));
  }
  // The float fallback is for decimals; a hexadecimal or octal number beyond 64 bits is no integer
  // and stays text.
  if (base != 10) return std::nullopt;
  double d = 0;
  // std::from_chars refuses a leading "+", so it is skipped, while a "-" is left for it to read.
  auto r = std::from_chars(v.data() + (v[0] == '+' ? 1 : 0), v.data() + v.size(), d);
  if (r.ec != std::errc()) return std::nullopt;
  return nlohmann::json(d);
}

// [-+]? ( . digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?, and the infinities and NaN.
std::optional<double> PlainFloat(std::string_view v) {
  if (v == ".inf" || v == ".Inf" || v == ".INF" || v == "+.inf" || v == "+.Inf" || v == "+.INF")
    return std::numeric_limits<double>::infinity();
  if (v == "-.inf" || v == "-.Inf" || v == "-.INF") return -std::numeric_limits<double>::infinity();
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  size_t i = 0;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
  size_t int_digits = 0;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, ++int_digits;
  size_t frac_digits = 0;
  bool dot = false;
  if (i < v.size() && v[i] == '.') {
    dot = true;
    ++i;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, ++frac_digits;
  }
  // Refuses ".", "-" and words such as "inf" that std::from_chars would accept by itself.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  bool exponent = false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // The whole text must match, so "1.2.3" stays text, and a dot or exponent is required because
  // bare digits belong to PlainInt.
  if (i != v.size() || (!dot && !exponent)) return std::nullopt;
  double d = 0;
  std::string_view body = v[0] == '+' ? v.substr(1) : v;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d);
  if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) return std::nullopt;
  return d;
}

}  // namespace

bool Node::IsNull() const {
  if (kind != Kind::kScalar) return false;
  // An explicit null tag decides whatever the text says, as it does in ScalarValue.
  if (tag == "tag:yaml.org,2002:null") return true;
  return style == Style::kPlain && tag.empty() && IsPlainNull(value);
}

// Tests plain scalars in the same order as ScalarValue, and the two must stay in step or messages
// would name another kind than the value read. An explicit standard tag is reported as written,
// without checking that the text fits it.
std::string Node::ShortTag() const {
  if (kind == Kind::kSequence) return "!!seq";
  if (kind == Kind::kMapping) return "!!map";
  if (tag.starts_with(kTagPrefix)) return "!!" + tag.substr(kTagPrefix.size());
  if (style != Style::kPlain || !tag.empty()) return "!!str";
  if (IsPlainNull(value)) return "!!null";
  if (PlainBool(value)) return "!!bool";
  if (PlainInt(value)) {
    auto v = PlainInt(value);
    // PlainInt gives a float for decimals beyond 64 bits, so 18446744073709551615 is "!!int" and
    // 18446744073709551616 is "!!float".
    return v->is_number_float() ? "!!float" : "!!int";
  }
  if (PlainFloat(value)) return "!!float";
  return "!!str";
}

// Moving a Stream keeps the node pointers valid: the nodes sit on the heap behind unique_ptr and
// do not change address.
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

// The first problem ends the parse and discards the nodes built so far; there is no partial
// result.
base::Result<Stream> Stream::Parse(std::string_view text, const Limits& limits) {
  Stream out;
  out.limits_ = limits;
  // libyaml would decode UTF-16 itself; positions are byte offsets of UTF-8 text only.
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    return base::Fail(LineError(0, "the text must be UTF-8, not UTF-16"));
  }
  ByteOffsets offsets(text);
  auto ToMark = [&offsets](const yaml_mark_t& m) {
    return Mark{offsets(m.index), m.line, m.column};
  };
  Parser parser(text);

  // One collection that has started but not ended. In a mapping, nodes arrive as key, value, key,
  // value, and a null pending_key means that the next one is a key.
  struct Open {
    Node* node;
    const Node* pending_key = nullptr;  // mappings: the key waiting for its value
    std::string anchor;
    std::map<std::string, size_t, std::less<>> keys;  // scalar keys seen, to their line
  };
  std::vector<Open> stack;
  std::map<std::string, const Node*, std::less<>> anchors;
  // Not reset between documents: the alias bound, like the node bound, covers the whole text.
  size_t aliases = 0;
  const Node* document_root = nullptr;

  // Attaches a finished node (or an alias's target) to the open collection, or makes it the
  // document's root. `start`/`end` are the marks of the token as written.
  auto attach = [&](const Node* node, Mark start, Mark end) -> base::Status {
    if (stack.empty()) {
      document_root = node;
      return base::Ok();
    }
    Open& top = stack.back();
    if (top.node->kind == Kind::kSequence) {
      top.node->items.push_back(node);
      // Kept apart from the item's own end because an aliased item carries the marks of its
      // anchor's place, not of the alias token.
      top.node->item_ends.push_back(end);
      return base::Ok();
    }
    if (top.pending_key == nullptr) {
      top.pending_key = node;
      return base::Ok();
    }
    const Node* key = top.pending_key;
    top.pending_key = nullptr;
    // Keys are compared by text, so 1 and "1" clash, and so does a second "<<"; several merge
    // sources go into one list instead. Collections used as keys are let through here and refused
    // by MappingFields.
    if (key->IsScalar()) {
      auto [it, inserted] = top.keys.emplace(key->value, key->start.line);
      if (!inserted) {
        return base::Fail(
            LineError(key->start.line, fmt::format("mapping key \"{}\" already defined at line {}",
                                                   key->value, it->second + 1)));
      }
    }
    top.node->entries.push_back(Entry{key, node, start, end});
    return base::Ok();
  };
  // The bound is tested before the node is made, so exactly max_nodes nodes can exist. The
  // returned pointer stays valid while nodes_ grows. Aliases create no node and are bounded
  // separately.
  auto new_node = [&](Kind kind, const yaml_event_t& e) -> base::Result<Node*> {
    if (out.nodes_.size() >= limits.max_nodes) {
      return base::Fail(LineError(
          e.start_mark.line, fmt::format("document has more than {} nodes", limits.max_nodes)));
    }
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->start = ToMark(e.start_mark);
    node->end = ToMark(e.end_mark);
    out.nodes_.push_back(std::move(node));
    return out.nodes_.back().get();
  };

  while (true) {
    auto ev = parser.Next();
    if (!ev) return base::Fail(ev.error());
    const yaml_event_t& e = **ev;
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        return out;
      case YAML_DOCUMENT_START_EVENT:
        // Anchors belong to one document; an alias cannot name an anchor of an earlier one.
        anchors.clear();
        document_root = nullptr;
        break;
      case YAML_DOCUMENT_END_EVENT:
        if (document_root != nullptr) out.documents_.push_back(document_root);
        break;
      case YAML_ALIAS_EVENT: {
        if (++aliases > limits.max_aliases) {
          return base::Fail(
              LineError(e.start_mark.line,
                        fmt::format("document uses more than {} aliases", limits.max_aliases)));
        }
        std::string name = TagOf(e.data.alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end()) {
          return base::Fail(
              LineError(e.start_mark.line, fmt::format("unknown anchor '{}' referenced", name)));
        }
        if (auto st = attach(it->second, ToMark(e.start_mark), ToMark(e.end_mark)); !st)
          return base::Fail(st.error());
        break;
      }
      case YAML_SCALAR_EVENT: {
        auto node = new_node(Kind::kScalar, e);
        if (!node) return base::Fail(node.error());
        Node* n = *node;
        n->tag = TagOf(e.data.scalar.tag);
        // The length is passed because a double-quoted scalar may contain a NUL character.
        n->value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        n->style = ScalarStyleOf(e.data.scalar.style);
        // A scalar is complete at once, so its anchor is usable immediately. Reusing a name
        // redirects later aliases, while earlier ones keep their node.
        if (e.data.scalar.anchor != nullptr) anchors[TagOf(e.data.scalar.anchor)] = n;
        if (auto st = attach(n, n->start, n->end); !st) return base::Fail(st.error());
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // The stack size is the current depth: with a limit of 64, the 65th nested collection
        // fails. Scalars do not count.
        if (stack.size() >= limits.max_depth) {
          return base::Fail(
              LineError(e.start_mark.line,
                        fmt::format("document nests deeper than {} levels", limits.max_depth)));
        }
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        auto node = new_node(seq ? Kind::kSequence : Kind::kMapping, e);
        if (!node) return base::Fail(node.error());
        Node* n = *node;
        if (seq) {
          n->tag = TagOf(e.data.sequence_start.tag);
          n->style = e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE ? Style::kFlow
                                                                             : Style::kBlock;
        } else {
          n->tag = TagOf(e.data.mapping_start.tag);
          n->style =
              e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE ? Style::kFlow : Style::kBlock;
        }
        const yaml_char_t* anchor =
            seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
        // The anchor becomes usable when the collection ends, so an alias inside it fails.
        stack.push_back(Open{n, nullptr, TagOf(anchor), {}});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        if (stack.empty()) return base::Fail("yaml: unbalanced collection");
        // Must leave the stack before attach runs, which would otherwise add the collection to
        // itself instead of to its parent.
        Open done = std::move(stack.back());
        stack.pop_back();
        // Replaces the end set by new_node, which was that of the opening event.
        done.node->end = ToMark(e.end_mark);
        if (!done.anchor.empty()) anchors[done.anchor] = done.node;
        if (auto st = attach(done.node, done.node->start, done.node->end); !st)
          return base::Fail(st.error());
        break;
      }
      default:
        break;
    }
  }
}

// A failed Enter leaves the depth unchanged, so Leave must be called only after a successful one.
base::Status Budget::Enter() {
  if (depth_ >= max_depth_) {
    return base::Fail(fmt::format("yaml: document nests deeper than {} levels", max_depth_));
  }
  ++depth_;
  return base::Ok();
}

base::Status Budget::Visit() {
  // Counts the refused visit too, hence the minus one in the message: with a budget of 2, the
  // third call makes total_ 3 and reports "more than 2".
  ++total_;
  if (remaining_ == 0) {
    return base::Fail(fmt::format("yaml: document expands to more than {} nodes", total_ - 1));
  }
  --remaining_;
  return base::Ok();
}

base::Error ErrorAt(const Node& node, std::string_view message) {
  return LineError(node.start.line, message);
}

// Works in two passes so that the mapping's own keys win wherever "<<" stands. With a source {a:
// 1, b: 2}, the mapping {<<: *base, b: 3} collects b: 3 first, then takes a: 1 and skips the
// merged b.
base::Result<std::vector<std::pair<std::string, const Node*>>> MappingFields(const Node& node,
                                                                             Budget& budget) {
  if (node.kind != Kind::kMapping) return base::Fail(ErrorAt(node, "expected a mapping"));
  std::vector<std::pair<std::string, const Node*>> own;
  std::vector<const Node*> merges;
  std::set<std::string, std::less<>> seen;
  for (const Entry& e : node.entries) {
    if (!e.key->IsScalar()) return base::Fail(ErrorAt(*e.key, "mapping keys must be scalars"));
    // A quoted or tagged "<<" is an ordinary key.
    if (e.key->style == Style::kPlain && e.key->tag.empty() && e.key->value == "<<") {
      merges.push_back(e.value);
      continue;
    }
    seen.insert(e.key->value);
    own.emplace_back(e.key->value, e.value);
  }
  for (const Node* m : merges) {
    std::vector<const Node*> sources;
    if (m->kind == Kind::kMapping) {
      sources.push_back(m);
    } else if (m->kind == Kind::kSequence) {
      for (const Node* item : m->items) {
        if (item->kind != Kind::kMapping)
          return base::Fail(ErrorAt(*item, "map merge requires a map or a sequence of maps"));
        sources.push_back(item);
      }
    } else {
      return base::Fail(ErrorAt(*m, "map merge requires a map or a sequence of maps"));
    }
    // Sources are taken in list order, and a key found in an earlier one hides the same key in a
    // later one.
    for (const Node* src : sources) {
      // A source may itself merge others, so each one costs a visit and a level; otherwise chains
      // of aliased merges would multiply work outside the budget.
      if (auto st = budget.Visit(); !st) return base::Fail(st.error());
      if (auto st = budget.Enter(); !st) return base::Fail(st.error());
      auto fields = MappingFields(*src, budget);
      // Comes before the error check so that the depth is restored on both paths.
      budget.Leave();
      if (!fields) return base::Fail(fields.error());
      for (auto& [k, v] : *fields) {
        if (seen.insert(k).second) own.emplace_back(std::move(k), v);
      }
    }
  }
  return own;
}

base::Result<nlohmann::json> CollectionValue(const Node& node, Budget& budget);

// An explicit standard tag comes first and applies to quoted text too, so !!int "5" is the number
// 5. Next, quoted text and text with other tags stay as written, and plain text is resolved last.
base::Result<nlohmann::json> ScalarValue(const Node& node) {
  const std::string& v = node.value;
  if (!node.tag.empty() && node.tag.starts_with(kTagPrefix)) {
    std::string_view t = std::string_view(node.tag).substr(kTagPrefix.size());
    // Binary and timestamp values are passed on as their text, without decoding.
    if (t == "str" || t == "binary" || t == "timestamp") return nlohmann::json(v);
    if (t == "null") return nlohmann::json(nullptr);
    if (t == "bool") {
      if (auto b = PlainBool(v)) return nlohmann::json(*b);
    } else if (t == "int") {
      // A decimal too large for 64 bits comes back as a float and is refused under "!!int".
      if (auto i = PlainInt(v); i && !i->is_number_float()) return *i;
    } else if (t == "float") {
      // PlainInt is tried first because PlainFloat refuses digits without a dot or exponent;
      // "!!float 3" becomes 3.0.
      if (auto i = PlainInt(v)) return nlohmann::json(i->get<double>());
      if (auto f = PlainFloat(v)) return nlohmann::json(*f);
    } else {
      return nlohmann::json(v);
    }
    return base::Fail(ErrorAt(
        node, fmt::format("cannot decode {} `{}` as a {}", "!!str", v, "!!" + std::string(t))));
  }
  if (node.style != Style::kPlain || !node.tag.empty()) return nlohmann::json(v);
  if (IsPlainNull(v)) return nlohmann::json(nullptr);
  if (auto b = PlainBool(v)) return nlohmann::json(*b);
  if (auto i = PlainInt(v)) return *i;
  // A plain 1.10 therefore reads as the number 1.1; text that must keep its digits has to be
  // quoted.
  if (auto f = PlainFloat(v)) return nlohmann::json(*f);
  return nlohmann::json(v);
}

// Charges one visit per node and one level per collection: [1, [2, 3]] costs five visits and
// reaches depth 2. An aliased node is charged again at each use.
base::Result<nlohmann::json> ToValue(const Node& node, Budget& budget) {
  if (auto st = budget.Visit(); !st) return base::Fail(st.error());
  if (node.kind == Kind::kScalar) return ScalarValue(node);
  if (auto st = budget.Enter(); !st) return base::Fail(st.error());
  auto out = CollectionValue(node, budget);
  budget.Leave();
  return out;
}

// Expects ToValue to have charged the node and entered its level; the recursion through ToValue is
// thus bounded by the depth limit.
base::Result<nlohmann::json> CollectionValue(const Node& node, Budget& budget) {
  switch (node.kind) {
    case Kind::kScalar:
      return ScalarValue(node);
    case Kind::kSequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const Node* item : node.items) {
        auto v = ToValue(*item, budget);
        if (!v) return base::Fail(v.error());
        out.push_back(std::move(*v));
      }
      return out;
    }
    case Kind::kMapping: {
      auto fields = MappingFields(node, budget);
      if (!fields) return base::Fail(fields.error());
      nlohmann::json out = nlohmann::json::object();
      for (auto& [k, v] : *fields) {
        auto value = ToValue(*v, budget);
        if (!value) return base::Fail(value.error());
        // Keys are unique by now, so nothing is overwritten. The JSON object sorts its keys;
        // document order is found in Node::entries.
        out[k] = std::move(*value);
      }
      return out;
    }
  }
  return nlohmann::json();
}

}  // namespace tallowfen::workflow::yaml
