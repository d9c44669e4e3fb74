/*
 * Renders templates made of plain text, {{.field}} values and {{if}} choices from JSON data. Parse
 * copies name and text into a shared Impl; a Parser there first cuts the text into tokens and then
 * builds a tree of nodes from them. Execute walks that tree, looks each reference up in the data
 * and appends to one output string. Syntax and lookup problems come back as error results with the
 * template's name and line, and standard exceptions are turned into error results as well.
 */
#include "base/template.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallowfen::base {

namespace {

using nlohmann::json;

bool IsTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes from 0x80 up all count, so UTF-8 names work without decoding. A no-break space is
// therefore part of a name and does not end a word.
bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool IsIdentStart(char c) { return IsIdentChar(c) && !(c >= '0' && c <= '9'); }

// A reference to the data: "." (empty path) or ".a.b".
struct FieldRef {
  std::vector<std::string> path;
  std::string source;  // as written, for error messages
  size_t pos = 0;      // byte offset of the operand in the template text
};

// Declared ahead because Node and IfNode contain each other. A vector may name an incomplete
// element type as long as Node is complete before the lists are used.
struct Node;
using NodeList = std::vector<Node>;

struct TextNode {
  std::string text;
};
struct ValueNode {
  FieldRef ref;
};
// Without an {{else}} the else_branch stays empty and renders as nothing.
struct IfNode {
  FieldRef cond;
  NodeList then_branch;
  NodeList else_branch;
};

struct Node {
  std::variant<TextNode, ValueNode, IfNode> v;
};

// ---- Lexing: split into text and actions ----------------------------------------------------

enum class ActionKind { kValue, kIf, kElse, kElseIf, kEnd };

struct Token {
  bool is_text = true;
  std::string text;  // text tokens
  ActionKind kind = ActionKind::kValue;
  FieldRef ref;    // kValue, kIf, kElseIf
  // For an action this is its opening braces; for text it is the first character left after
  // trimming.
  size_t pos = 0;  // byte offset of the token
};

// Good for one Run, since tokens_ and next_ are not reset. text_ is a view, so the text must
// outlive the parser, but the nodes it returns own their strings and do not depend on it.
class Parser {
 public:
  Parser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

  Result<NodeList> Run() {
    if (auto lexed = Lex(); !lexed) return std::unexpected(lexed.error());
    NodeList nodes;
    Stop stop;
    if (auto ok = ParseList(nodes, stop); !ok) return std::unexpected(ok.error());
    // At the top level just the end of the text is a proper stop; anything else is an {{end}} or
    // {{else}} with no open if.
    if (stop.kind != StopKind::kEof) {
      return Fail(ErrorAt(
          stop.pos, stop.kind == StopKind::kEnd ? "unexpected {{end}}" : "unexpected {{else}}"));
    }
    return nodes;
  }

 private:
  enum class StopKind { kEof, kElse, kElseIf, kEnd };
  // Tells the caller of ParseList what ended the list and where; the caller decides whether that
  // is allowed at its place.
  struct Stop {
    StopKind kind = StopKind::kEof;
    size_t pos = 0;
    FieldRef ref;  // kElseIf
  };

  int LineAt(size_t pos) const {
    int line = 1;
    for (size_t i = 0; i < pos && i < text_.size(); ++i) line += text_[i] == '\n';
    return line;
  }

  Error ErrorAt(size_t pos, std::string_view message) const {
    return Error(fmt::format("template: {}:{}: {}", name_, LineAt(pos), message));
  }

  Status Lex() {
    // Each round handles the text up to the next "{{" and then the action or comment behind it; i
    // is the first byte not yet handled.
    size_t i = 0;
    bool trim_next = false;
    // With i equal to the size, one more round runs when the text ends in an action: it finds no
    // "{{" and an empty chunk, adds no token and leaves the loop.
    while (i <= text_.size()) {
      size_t open = text_.find("{{", i);
      std::string_view chunk =
          text_.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i);
      size_t chunk_pos = i;
      // Set by a "-}}" in the round before. In "{{.a -}}  x" the chunk "  x" becomes "x" and its
      // offset moves on by 2.
      if (trim_next) {
        size_t skip = 0;
        while (skip < chunk.size() && IsTrimSpace(chunk[skip])) ++skip;
        chunk.remove_prefix(skip);
        chunk_pos += skip;
        trim_next = false;
      }
      if (open == std::string_view::npos) {
        if (!chunk.empty()) tokens_.push_back(Token{true, std::string(chunk), {}, {}, chunk_pos});
        break;
      }
      size_t inner = open + 2;
      bool trim_before = false;
      // A minus is a trim marker only with a blank behind it. "{{- .a}}" trims the text before it,
      // while "{{-1}}" leaves "-1" to be read and refused as an operand.
      if (inner + 1 < text_.size() && text_[inner] == '-' && IsTrimSpace(text_[inner + 1])) {
        trim_before = true;
        inner += 2;
      }
      if (trim_before) {
        while (!chunk.empty() && IsTrimSpace(chunk.back())) chunk.remove_suffix(1);
      }
      if (!chunk.empty()) tokens_.push_back(Token{true, std::string(chunk), {}, {}, chunk_pos});

      // A comment: "/*" right after the delimiter (and trim marker), "*/" right before it.
      size_t body = inner;
      while (body < text_.size() && IsTrimSpace(text_[body]) && trim_before) ++body;
      if (text_.substr(body).starts_with("/*")) {
        size_t close_comment = text_.find("*/", body + 2);
        if (close_comment == std::string_view::npos) {
          return Fail(ErrorAt(open, "unclosed comment"));
        }
        size_t after = close_comment + 2;
        bool trim_after = false;
        if (text_.substr(after).starts_with(" -}}") || text_.substr(after).starts_with("\t-}}") ||
            text_.substr(after).starts_with("\n-}}") || text_.substr(after).starts_with("\r-}}")) {
          trim_after = true;
          after += 2;
        }
        if (!text_.substr(after).starts_with("}}")) {
          return Fail(ErrorAt(open, "comment ends before closing delimiter"));
        }
        // A comment adds no token, but its trim markers still act on the text on both sides.
        i = after + 2;
        trim_next = trim_after;
        continue;
      }

      size_t close = text_.find("}}", inner);
      if (close == std::string_view::npos) return Fail(ErrorAt(open, "unclosed action"));
      size_t content_end = close;
      // The first test keeps both bytes that are looked at inside this action. For "{{.a -}}" the
      // content shrinks from ".a -" to ".a".
      if (content_end >= inner + 2 && text_[content_end - 1] == '-' &&
          IsTrimSpace(text_[content_end - 2])) {
        trim_next = true;
        content_end -= 2;
      }
      if (auto ok = LexAction(inner, content_end, open); !ok) return ok;
      i = close + 2;
    }
    return Ok();
  }

  // Splits the action's content into blank-separated words with their offsets.
  struct Word {
    std::string_view text;
    size_t pos;
  };
  std::vector<Word> Words(size_t begin, size_t end) const {
    std::vector<Word> words;
    size_t i = begin;
    while (i < end) {
      while (i < end && IsTrimSpace(text_[i])) ++i;
      size_t start = i;
      while (i < end && !IsTrimSpace(text_[i])) ++i;
      // No word is added when the content ends in blanks, so later code can rely on words that are
      // not empty.
      if (i > start) words.push_back(Word{text_.substr(start, i - start), start});
    }
    return words;
  }

  Result<FieldRef> Operand(const Word& word) const {
    std::string_view w = word.text;
    if (w.starts_with(".")) {
      // For ".user.name" the path becomes "user" and "name", while source keeps the whole word for
      // messages.
      FieldRef ref{{}, std::string(w), word.pos};
      // A lone dot keeps an empty path, for which Resolve returns the data itself.
      if (w == ".") return ref;
      size_t i = 0;
      while (i < w.size()) {
        if (w[i] != '.') break;
        size_t start = ++i;
        while (i < w.size() && IsIdentChar(w[i])) ++i;
        if (i == start || !IsIdentStart(w[start])) break;
        ref.path.emplace_back(w.substr(start, i - start));
      }
      if (i == w.size()) return ref;
      return Fail(ErrorAt(word.pos, fmt::format("bad field reference \"{}\"", w)));
    }
    if (w.starts_with("$")) {
      return Fail(ErrorAt(word.pos, fmt::format("undefined variable \"{}\"", w)));
    }
    // w[0] exists because Words produces no empty word.
    if (IsIdentStart(w[0])) {
      // Cuts the message down to the leading name: "len(.a)" is reported as function "len".
      size_t n = 0;
      while (n < w.size() && IsIdentChar(w[n])) ++n;
      return Fail(ErrorAt(word.pos, fmt::format("function \"{}\" not defined", w.substr(0, n))));
    }
    return Fail(ErrorAt(word.pos, fmt::format("unsupported operand \"{}\"", w)));
  }

  // Exactly one operand for a value, if or else-if.
  Result<FieldRef> SingleOperand(const std::vector<Word>& words, size_t first, size_t action_pos,
                                 std::string_view what) const {
    // `first` is the index where the operand must stand: 0 for a value, 1 after "if", 2 after
    // "else if".
    if (words.size() <= first) {
      return Fail(ErrorAt(action_pos, fmt::format("missing value for {}", what)));
    }
    // Checked before the count of words, so {{len .a}} is reported as an undefined function and
    // not as one operand too many.
    auto ref = Operand(words[first]);
    if (!ref) return ref;
    if (words.size() > first + 1) {
      return Fail(ErrorAt(words[first + 1].pos,
                          fmt::format("unexpected \"{}\" in {}: only one operand is supported",
                                      words[first + 1].text, what)));
    }
    return ref;
  }

  // Turns the content between the braces into one token, its kind chosen by the first word.
  // Whether an {{else}} or {{end}} has an if to belong to is left to the parsing step.
  Status LexAction(size_t begin, size_t end, size_t action_pos) {
    std::vector<Word> words = Words(begin, end);
    Token token{false, {}, ActionKind::kValue, {}, action_pos};
    if (words.empty()) return Fail(ErrorAt(action_pos, "missing value for command"));
    std::string_view head = words[0].text;
    // Keywords must be whole words: "{{if.a}}" has the head "if.a", goes to the last branch and
    // fails as an undefined function "if".
    if (head == "if") {
      auto ref = SingleOperand(words, 1, action_pos, "if");
      if (!ref) return std::unexpected(ref.error());
      token.kind = ActionKind::kIf;
      token.ref = *std::move(ref);
    } else if (head == "else") {
      if (words.size() == 1) {
        token.kind = ActionKind::kElse;
      } else if (words[1].text == "if") {
        auto ref = SingleOperand(words, 2, action_pos, "if");
        if (!ref) return std::unexpected(ref.error());
        token.kind = ActionKind::kElseIf;
        token.ref = *std::move(ref);
      } else {
        return Fail(ErrorAt(words[1].pos, fmt::format("unexpected \"{}\" in else", words[1].text)));
      }
    } else if (head == "end") {
      if (words.size() > 1) {
        return Fail(ErrorAt(words[1].pos, fmt::format("unexpected \"{}\" in end", words[1].text)));
      }
      token.kind = ActionKind::kEnd;
    } else if (head == "range" || head == "with" || head == "define" || head == "template" ||
               head == "block" || head == "break" || head == "continue") {
      // Caught by name, because the last branch would call these words undefined functions.
      return Fail(ErrorAt(action_pos, fmt::format("unsupported action \"{}\"", head)));
    } else {
      auto ref = SingleOperand(words, 0, action_pos, "command");
      if (!ref) return std::unexpected(ref.error());
      token.ref = *std::move(ref);
    }
    tokens_.push_back(std::move(token));
    return Ok();
  }

  // ---- Parsing the token list -----------------------------------------------------------------

  Status ParseList(NodeList& out, Stop& stop) {
    // Appends nodes until an else, else-if or end turns up, which is consumed and handed back in
    // `stop`. next_ is shared by the nested calls, so the caller goes on right behind that token.
    while (next_ < tokens_.size()) {
      Token& t = tokens_[next_++];
      if (t.is_text) {
        // Moving out of the token is fine because next_ goes forward only and each token is read
        // once.
        out.push_back(Node{TextNode{std::move(t.text)}});
        continue;
      }
      switch (t.kind) {
        case ActionKind::kValue:
          out.push_back(Node{ValueNode{std::move(t.ref)}});
          break;
        case ActionKind::kIf: {
          IfNode node;
          if (auto ok = ParseIf(node, std::move(t.ref)); !ok) return ok;
          out.push_back(Node{std::move(node)});
          break;
        }
        case ActionKind::kElse:
          stop = Stop{StopKind::kElse, t.pos, {}};
          return Ok();
        case ActionKind::kElseIf:
          stop = Stop{StopKind::kElseIf, t.pos, std::move(t.ref)};
          return Ok();
        case ActionKind::kEnd:
          stop = Stop{StopKind::kEnd, t.pos, {}};
          return Ok();
      }
    }
    stop = Stop{StopKind::kEof, text_.size(), {}};
    return Ok();
  }

  // Parses the branches after an if (or else-if) and consumes the closing {{end}}.
  Status ParseIf(IfNode& node, FieldRef cond) {
    node.cond = std::move(cond);
    Stop stop;
    // For {{if .a}}x{{else}}y{{end}} this call collects "x" and stops at the {{else}}; the second
    // ParseList below collects "y" and stops at the {{end}}.
    if (auto ok = ParseList(node.then_branch, stop); !ok) return ok;
    switch (stop.kind) {
      case StopKind::kEof:
        return Fail(ErrorAt(text_.size(), "unexpected EOF"));
      case StopKind::kEnd:
        return Ok();
      case StopKind::kElseIf: {
        // {{else if .y}} is an if nested in the else branch that shares the closing {{end}}.
        IfNode nested;
        // The nested call consumes that {{end}}, so this level must return at once; looking for
        // another would swallow the one of an outer if.
        if (auto ok = ParseIf(nested, std::move(stop.ref)); !ok) return ok;
        node.else_branch.push_back(Node{std::move(nested)});
        return Ok();
      }
      case StopKind::kElse:
        break;
    }
    Stop end;
    if (auto ok = ParseList(node.else_branch, end); !ok) return ok;
    switch (end.kind) {
      case StopKind::kEnd:
        return Ok();
      case StopKind::kEof:
        return Fail(ErrorAt(text_.size(), "unexpected EOF"));
      default:
        // Reached for a second {{else}} and for an {{else if}} behind a plain {{else}}.
        return Fail(ErrorAt(end.pos, "expected end; found {{else}}"));
    }
  }

  std::string name_;
  std::string_view text_;
  std::vector<Token> tokens_;
  size_t next_ = 0;
};

// ---- Execution --------------------------------------------------------------------------------

// Floating-point numbers as %v prints them: the shortest digits that read back exactly, in
// exponent form when the decimal exponent is below -4 or at least 6 ("1e+06", "2.5e-05").
std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back to the same double.
  // The scientific form, such as 1.25e+02, keeps digits and exponent easy to take apart.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = sci.starts_with('-');
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  // Collects the digits without the point: 1.25e+02 gives "125" with exp 2, the point belonging
  // behind the first digit.
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a minus sign but no plus sign, so the plus has to go first.
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int mag = std::abs(exp);
    // The exponent has at least two digits, so 1e+06 gets a zero and 1e+100 does not.
    if (mag < 10) out.push_back('0');
    out.append(std::to_string(mag));
  } else if (exp < 0) {
    out.append("0.");
    // 0.025 arrives as digits "25" with exp -2, which puts one zero between the point and the
    // digits.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
  } else {
    // With exp 2, three digits stand before the point: "12" is padded to 120, "125" stays 125, and
    // "12345" becomes 123.45.
    const size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out.append(digits);
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len);
    }
  }
  return out;
}

// A value inside a list or object: null reads "<nil>" there.
void PrintNested(std::string& out, const json& v);

// Entry for a whole {{.x}}. PrintNested calls itself and not this function, so a null at any depth
// inside a list or object keeps its own text.
void PrintValue(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out.append("<no value>");
      return;
    default:
      PrintNested(out, v);
  }
}

void PrintNested(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out.append("<nil>");
      return;
    case json::value_t::string:
      // Copied raw, without quotes or escapes, so the array ["a b","c"] prints as [a b c].
      out.append(v.get_ref<const std::string&>());
      return;
    case json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case json::value_t::number_integer:
      out.append(std::to_string(v.get<int64_t>()));
      return;
    case json::value_t::number_unsigned:
      // Kept apart from the signed case, where a value above the int64_t range would come out
      // wrong.
      out.append(std::to_string(v.get<uint64_t>()));
      return;
    case json::value_t::number_float:
      out.append(FormatFloat(v.get<double>()));
      return;
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const json& item : v) {
        if (!first) out.push_back(' ');
        first = false;
        PrintNested(out, item);
      }
      out.push_back(']');
      return;
    }
    // {"b":null,"a":1} prints as map[a:1 b:<nil>], because nlohmann::json keeps its keys sorted by
    // default.
    case json::value_t::object: {
      out.append("map[");
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(key);
        out.push_back(':');
        PrintNested(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::binary:
      out.append("[binary]");
      return;
  }
}

// Decides an {{if}}. Missing, null, false, zero and empty values are false; the strings "0" and
// "false" are true, since they are not empty.
bool Truthy(const json* v) {
  if (v == nullptr) return false;
  switch (v->type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
    case json::value_t::boolean:
      return v->get<bool>();
    case json::value_t::string:
      return !v->get_ref<const std::string&>().empty();
    case json::value_t::number_integer:
      return v->get<int64_t>() != 0;
    case json::value_t::number_unsigned:
      return v->get<uint64_t>() != 0;
    case json::value_t::number_float:
      return v->get<double>() != 0.0;
    case json::value_t::array:
    case json::value_t::object:
      return !v->empty();
    case json::value_t::binary:
      return !v->get_binary().empty();
  }
  return false;
}

// Names a type for Resolve's error message. Resolve has ruled out null and objects by then, so
// neither needs a case.
std::string_view TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
      return "int64";
    case json::value_t::number_unsigned:
      return "uint64";
    case json::value_t::number_float:
      return "float64";
    case json::value_t::array:
      return "[]interface {}";
    default:
      return "interface {}";
  }
}

}  // namespace

// Filled in once by Parse. Rendering goes through const methods and keeps its output and position
// in arguments and locals, so one parsed template can be executed again and again.
struct Template::Impl {
  std::string name;
  // Kept for Text() and because ExecError turns the byte offset of a reference into a line and
  // column with it.
  std::string text;
  NodeList nodes;

  Error ExecError(const FieldRef& ref, std::string_view message) const {
    size_t pos = std::min(ref.pos, text.size());
    std::string_view before = std::string_view(text).substr(0, pos);
    int line = 1;
    for (char c : before) line += c == '\n';
    size_t nl = before.rfind('\n');
    // Columns are bytes and count from 0, while lines count from 1. In "ab\n{{.x}}" the operand is
    // at offset 5 and the newline at 2, which gives 2:2.
    size_t col = nl == std::string_view::npos ? pos : pos - nl - 1;
    return Error(fmt::format("template: {}:{}:{}: executing \"{}\" at <{}>: {}", name, line, col,
                             name, ref.source, message));
  }

  // The value the reference names, or nullptr when it is missing.
  Result<const json*> Resolve(const FieldRef& ref, const json& data) const {
    // Null data is treated as missing, so {{.a}} on it prints "<no value>" and does not fail as a
    // field of null would.
    const json* cur = data.is_null() ? nullptr : &data;
    for (const std::string& field : ref.path) {
      if (cur == nullptr) return nullptr;  // below a missing value: missing too
      // A null is stricter than a missing key: for .a.b the data {} gives a missing value, while
      // {"a":null} ends in this error.
      if (cur->is_null()) {
        return Fail(ExecError(ref, fmt::format("nil pointer evaluating interface {{}}.{}", field)));
      }
      if (!cur->is_object()) {
        return Fail(ExecError(
            ref, fmt::format("can't evaluate field {} in type {}", field, TypeName(*cur))));
      }
      auto it = cur->find(field);
      // Points into the caller's data without copying, so the result is good only while that data
      // stays unchanged.
      cur = it == cur->end() ? nullptr : &*it;
    }
    return cur;
  }

  // Appends to `out` as it goes and calls itself for the branch taken, so text written before an
  // error is still in `out`.
  Status Run(const NodeList& list, const json& data, std::string& out) const {
    for (const Node& node : list) {
      if (const auto* t = std::get_if<TextNode>(&node.v)) {
        out.append(t->text);
      } else if (const auto* v = std::get_if<ValueNode>(&node.v)) {
        auto value = Resolve(v->ref, data);
        if (!value) return std::unexpected(value.error());
        if (*value == nullptr) {
          out.append("<no value>");
        } else {
          PrintValue(out, **value);
        }
      } else {
        const auto& branch = std::get<IfNode>(node.v);
        auto value = Resolve(branch.cond, data);
        if (!value) return std::unexpected(value.error());
        // The branch not taken is not looked at, so a reference inside it that could not be
        // resolved causes no error.
        const NodeList& taken = Truthy(*value) ? branch.then_branch : branch.else_branch;
        if (auto ok = Run(taken, data, out); !ok) return ok;
      }
    }
    return Ok();
  }
};

Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  auto impl = std::make_shared<Impl>();
  impl->name = std::string(name);
  impl->text = std::string(text);
  try {
    // The parser reads impl's own copy of the text, so the offsets stored in the nodes fit the
    // text that ExecError uses later.
    Parser parser(impl->name, impl->text);
    auto nodes = parser.Run();
    if (!nodes) return std::unexpected(nodes.error());
    impl->nodes = *std::move(nodes);
  } catch (const std::exception& e) {
    return Failf("template: {}: {}", name, e.what());
  }
  return Template(std::move(impl));
}

Result<std::string> Template::Execute(const nlohmann::json& data) const {
  std::string out;
  try {
    // On an error the partial output is dropped and the caller gets just the error.
    if (auto ok = impl_->Run(impl_->nodes, data, out); !ok) return std::unexpected(ok.error());
  } catch (const std::exception& e) {
    return Failf("template: {}: {}", impl_->name, e.what());
  }
  return out;
}

Result<std::string> Template::Execute(const std::map<std::string, std::string>& data) const {
  json object = json::object();
  // The values become JSON strings, so {{if .x}} is false for an empty or missing value and true
  // for "false".
  for (const auto& [key, value] : data) object[key] = value;
  return Execute(object);
}

const std::string& Template::Name() const { return impl_->name; }
const std::string& Template::Text() const { return impl_->text; }

Result<std::string> RenderTemplate(std::string_view name, std::string_view text,
                                   const nlohmann::json& data) {
  // Parses the text anew on each call; to render one template many times, keep the result of
  // Template::Parse.
  auto t = Template::Parse(name, text);
  if (!t) return std::unexpected(t.error());
  return t->Execute(data);
}

Result<std::string> RenderTemplate(std::string_view name, std::string_view text,
                                   const std::map<std::string, std::string>& data) {
  auto t = Template::Parse(name, text);
  if (!t) return std::unexpected(t.error());
  return t->Execute(data);
}

}  // namespace tallowfen::base
