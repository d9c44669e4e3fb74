/*
 * Turns small expressions written as text into a tree and evaluates that tree against a JSON
 * environment. Compile has Lex cut the source into tokens closed by an end marker, then hands them
 * to Parser, whose mutually recursive methods, roughly one per precedence level, build AstNode
 * objects. Run walks the finished tree with Eval, which looks names up in the environment and
 * passes work to the built-in table and to helpers such as Arithmetic, Order and Membership.
 * Failures travel up as base::Result errors. SizeBudget and ValueBytes estimate sizes so that
 * results beyond kMaxResultBytes are refused.
 */
#include "workflow/expr_lang.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "workflow/definition.h"

namespace tallowfen::workflow::expr {

using json = nlohmann::json;

// kAnd, kOr, kCoalesce and kTernary are kept apart from kBinary because Eval may skip one of their
// operands, while kBinary evaluates both sides before it looks at the operator.
enum class NodeType {
  kLiteral,
  kName,
  kMember,
  kIndex,
  kCall,
  kUnary,
  kBinary,
  kAnd,
  kOr,
  kCoalesce,
  kTernary,
  kList,
  kMap,
};

struct AstNode {
  NodeType type = NodeType::kLiteral;
  std::string text;  // name, member, operator or function
  // Read for kLiteral nodes. A default json is null, which is how the parser represents null and
  // nil without setting anything.
  json literal;
  // Children in source order, and Eval relies on their positions: a ternary holds condition, true
  // branch, false branch; an index holds the base and then the index; a member holds just its
  // base.
  std::vector<std::unique_ptr<AstNode>> kids;
  // Runs parallel to kids: keys[i] names the value in kids[i], so both must grow together.
  std::vector<std::string> keys;  // map literals
};

namespace {

// ---- Lexer ---------------------------------------------------------------------------------

enum class Tok { kEnd, kNumber, kString, kName, kOp };

// Names, numbers and operators carry their spelling in text. A string literal leaves text empty
// and keeps its decoded content in value, which is why error messages cannot show it by text.
struct Token {
  Tok type = Tok::kEnd;
  std::string text;
  json value;
  // Zero-based byte offset into the source; At adds one when it is shown.
  size_t pos = 0;
};

// Plain ASCII ranges, independent of the locale. Bytes of other scripts therefore never begin or
// continue a name and can appear only inside quoted text.
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }

// Positions count bytes, not characters: an error at offset 0 is reported as position 1, and a
// two-byte character earlier in the source shifts later positions by two.
base::Error At(size_t pos, std::string_view message) {
  return base::Error(fmt::format("{} at position {}", message, pos + 1));
}

// Scans once from left to right, with i at the start of the current token and j running ahead to
// its end. The result always finishes with a kEnd token, which the parser needs because its
// lookahead clamps to the last element.
base::Result<std::vector<Token>> Lex(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    Token t;
    t.pos = i;
    if (IsNameStart(c)) {
      size_t j = i;
      while (j < s.size() && IsNameChar(s[j])) ++j;
      t.type = Tok::kName;
      t.text = std::string(s.substr(i, j - i));
      i = j;
    } else if (IsDigit(c)) {
      size_t j = i;
      while (j < s.size() && IsDigit(s[j])) ++j;
      bool is_float = false;
      // A dot belongs to the number only when a digit follows. In "1.5" it makes a float, while in
      // "1.x" the number ends at 1 and the dot becomes an operator.
      if (j + 1 < s.size() && s[j] == '.' && IsDigit(s[j + 1])) {
        is_float = true;
        ++j;
        while (j < s.size() && IsDigit(s[j])) ++j;
      }
      if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        // The exponent is examined with a separate cursor and accepted only if a digit turns up,
        // so "1e+5" is one float. For "1e" j stays on the letter and the next check rejects it.
        size_t k = j + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        if (k < s.size() && IsDigit(s[k])) {
          is_float = true;
          j = k;
          while (j < s.size() && IsDigit(s[j])) ++j;
        }
      }
      // Stops "12abc" from being split into the number 12 and the name abc.
      if (j < s.size() && IsNameStart(s[j])) return base::Fail(At(j, "invalid number"));
      std::string_view digits = s.substr(i, j - i);
      t.type = Tok::kNumber;
      t.text = std::string(digits);
      int64_t n = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // Integers that fit in int64_t stay exact. A longer digit run makes from_chars report out of
      // range and takes the double branch, so 9223372036854775808 becomes a floating-point value.
      if (!is_float && r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
        t.value = n;
      } else {
        double d = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), d);
        t.value = d;
      }
      i = j;
    } else if (c == '\'' || c == '"') {
      std::string value;
      size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        char d = s[j];
        if (d == c) {
          closed = true;
          ++j;
          break;
        }
        // An escape consumes two bytes at once, so an escaped quote is never compared with the
        // closing quote. A backslash as the last byte leaves the loop with closed still false and
        // is reported as unterminated text.
        if (d == '\\') {
          if (j + 1 >= s.size()) break;
          char e = s[j + 1];
          j += 2;
          switch (e) {
            case 'n':
              value += '\n';
              break;
            case 't':
              value += '\t';
              break;
            case 'r':
              value += '\r';
              break;
            case '\\':
              value += '\\';
              break;
            case '\'':
              value += '\'';
              break;
            case '"':
              value += '"';
              break;
            case 'u': {
              // j already points past the "u", so four more bytes must exist before from_chars may
              // read them. The error position j - 2 is the backslash.
              if (j + 4 > s.size()) return base::Fail(At(j - 2, "invalid escape in text"));
              unsigned cp = 0;
              auto r = std::from_chars(s.data() + j, s.data() + j + 4, cp, 16);
              if (r.ptr != s.data() + j + 4) return base::Fail(At(j - 2, "invalid escape in text"));
              base::AppendRune(value, static_cast<char32_t>(cp));
              j += 4;
              break;
            }
            default:
              return base::Fail(At(j - 2, fmt::format("invalid escape \\{} in text", e)));
          }
          continue;
        }
        value += d;
        ++j;
      }
      if (!closed) return base::Fail(At(i, "unterminated text"));
      t.type = Tok::kString;
      t.value = std::move(value);
      i = j;
    } else {
      // Two-character operators come first because the first match wins; otherwise "<=" would be
      // read as "<" followed by a stray "=". A single "=" is not in the table and is reported as
      // an unexpected character.
      static constexpr std::string_view kOps[] = {
          "??", "==", "!=", "<=", ">=", "&&", "||", "+", "-", "*", "/", "%", "<",
          ">",  "!",  "?",  ":",  ".",  ",",  "(",  ")", "[", "]", "{", "}"};
      bool found = false;
      for (std::string_view op : kOps) {
        if (s.substr(i).starts_with(op)) {
          t.type = Tok::kOp;
          t.text = std::string(op);
          i += op.size();
          found = true;
          break;
        }
      }
      if (!found) {
        // Decodes a whole character for the message, so that a multi-byte character is not cut
        // after its first byte.
        base::DecodedRune r = base::DecodeRune(s.substr(i));
        std::string ch;
        base::AppendRune(ch, r.rune);
        return base::Fail(At(i, fmt::format("unexpected character '{}'", ch)));
      }
    }
    out.push_back(std::move(t));
  }
  Token end;
  end.pos = s.size();
  out.push_back(std::move(end));
  return out;
}

// ---- Built-in functions --------------------------------------------------------------------

using Fn = std::function<base::Result<json>(std::vector<json>&)>;

// The argument bounds are inclusive and are checked by Parser::Call, so fn may index its required
// arguments without testing the vector's size.
struct Builtin {
  size_t min_args;
  size_t max_args;
  Fn fn;
};

// Gives the type names used in error messages, in the language's own terms: integers and floats
// are both "number", and a string is a "text".
std::string Label(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::string:
      return "text";
    case json::value_t::array:
      return "list";
    case json::value_t::object:
      return "map";
    default:
      return "number";
  }
}

bool IsInt(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

base::Result<double> Num(const json& v, std::string_view fn) {
  if (!v.is_number()) return base::Fail(fmt::format("{}() needs a number, got {}", fn, Label(v)));
  return v.get<double>();
}

base::Result<std::string> Text(const json& v, std::string_view fn) {
  if (!v.is_string()) return base::Fail(fmt::format("{}() needs a text, got {}", fn, Label(v)));
  return v.get<std::string>();
}

// Returns an integer when the double is whole and small enough. The limit 9.0e15 lies just under
// 2^53, where doubles still represent each integer exactly; larger, fractional and non-finite
// values stay doubles. So 3.0 becomes 3 and 2.5 is kept.
json FromDouble(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) {
    return json(static_cast<int64_t>(d));
  }
  return json(d);
}

// Spells null out itself and leaves other values to TextForm. join() calls TextForm directly, so a
// change to the null case here affects string() alone.
std::string AsText(const json& v) {
  if (v.is_null()) return "null";
  return TextForm(v);
}

base::Error TooLarge() {
  return base::Error(
      fmt::format("the result is larger than {} bytes; pass less data through one expression",
                  kMaxResultBytes));
}

// Fails once the parts of a value being built pass the limit.
class SizeBudget {
 public:
  base::Status Add(const json& v) {
    // Passes the remaining allowance as the cap, so measuring a huge value can stop early. The
    // condition keeps the unsigned subtraction from wrapping, and the extra 1 stands for a
    // separator: adding the number 7 costs 8 + 1 = 9.
    return AddBytes(ValueBytes(v, used_ < kMaxResultBytes ? kMaxResultBytes - used_ : 0) + 1);
  }
  base::Status AddBytes(size_t n) {
    // Each addition is clamped to one more than the limit. That is still enough to trigger the
    // failure below, but an enormous n cannot wrap used_ back to a small value.
    used_ += std::min(n, kMaxResultBytes + 1);
    if (used_ > kMaxResultBytes) return base::Fail(TooLarge());
    return base::Ok();
  }

 private:
  size_t used_ = 0;
};

const std::map<std::string, Builtin, std::less<>>& Builtins() {
  // Built on first use and never deleted, so lookups stay valid even while other static objects
  // are being destroyed. The transparent comparator allows a lookup by string_view without
  // creating a string.
  static const auto* table = new std::map<std::string, Builtin, std::less<>>{
      {"len",
       {1, 1,
        [](std::vector<json>& a) -> base::Result<json> {
          const json& v = a[0];
          // A null counts as empty, so len() of a missing name gives 0 instead of an error.
          if (v.is_null()) return json(0);
          // Text is measured in runes, the same unit that Eval uses to index into text, so the two
          // agree on non-ASCII input.
          if (v.is_string()) return json(base::RuneCount(v.get_ref<const std::string&>()));
          if (v.is_array() || v.is_object()) return json(v.size());
          return base::Fail(fmt::format("len() needs a text, list or map, got {}", Label(v)));
        }}},
      {"lower",
       {1, 1,
        [](std::vector<json>& a) -> base::Result<json> {
          auto t = Text(a[0], "lower");
          if (!t) return base::Fail(t.error());
          return json(base::ToLower(*t));
        }}},
      {"upper",
       {1, 1,
        [](std::vector<json>& a) -> base::Result<json> {
          auto t = Text(a[0], "upper");
          if (!t) return base::Fail(t.error());
          // Changes ASCII letters only. Bytes of multi-byte characters fall outside a to z and
          // pass through untouched.
          for (char& c : *t) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          }
          return json(*t);
        }}},
      {"trim",
       {1, 1,
        [](std::vector<json>& a) -> base::Result<json> {
          auto t = Text(a[0], "trim");
          if (!t) return base::Fail(t.error());
          return json(std::string(base::TrimSpace(*t)));
        }}},
      {"string",
       {1, 1, [](std::vector<json>& a) -> base::Result<json> { return json(AsText(a[0])); }}},
      {"int",
       {1, 1,
        [](std::vector<json>& a) -> base::Result<json> {
          const json& v = a[0];
          if (IsInt(v)) return v;
          if (v.is_number_float()) {
            // Drops the fraction toward zero: 3.9 gives 3 and -3.9 gives -3.
            double d = std::trunc(v.get<double>());
            // The bound sits slightly inside the int64_t range of about 9.223e18, because casting
            // an out-of-range or non-finite double to an integer is undefined.
            if (!std::isfinite(d) || std::fabs(d) > 9.2e18)
              return base::Fail("int() value is out of range");
            return json(static_cast<int64_t>(d));
          }
          if (v.is_string()) {
            std::string_view s = base::TrimSpace(v.get_ref<const std::string&>());
            int64_t n = 0;
            auto r = std::from_chars(s.data(), s.data() + s.size(), n);
            // The whole trimmed text must be consumed. " 42 " gives 42, while "42px" and "4.5"
            // stop early and fail, and so does an empty text.
            if (r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty()) return json(n);
            return base::Fail(fmt::format("int() cannot read {}", base::Quote(s)));
          }
          return base::Fail(fmt::format("int() needs a number or a text, got {}", Label(v)));
        }}},
      {"float",
       {1, 1,
        [](std::vector<json>& a) -> base::Result<json> {
          const json& v = a[0];
          if (v.is_number()) return json(v.get<double>());
          if (v.is_string()) {
            std::string_view s = base::TrimSpace(v.get_ref<const std::string&>());
            double d = 0;
            auto r = std::from_chars(s.data(), s.data() + s.size(), d);
            if (r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty()) return json(d);
            return base::Fail(fmt::format("float() cannot read {}", base::Quote(s)));
          }
          return base::Fail(fmt::format("float() needs a number or a text, got {}", Label(v)));
        }}},
      {"abs",
       {1, 1,
        [](std::vector<json>& a) -> base::Result<json> {
          // Integers avoid the double path, which would round magnitudes above 2^53. The smallest
          // int64_t is left out because its magnitude does not fit in the type.
          if (a[0].is_number_integer() &&
              a[0].get<int64_t>() != std::numeric_limits<int64_t>::min())
            return json(std::llabs(a[0].get<int64_t>()));
          auto d = Num(a[0], "abs");
          if (!d) return base::Fail(d.error());
          return IsInt(a[0]) ? a[0] : json(std::fabs(*d));
        }}},
      {"round",
       {1, 1,
        [](std::vector<json>& a) -> base::Result<json> {
          auto d = Num(a[0], "round");
          if (!d) return base::Fail(d.error());
          // std::round moves halves away from zero, so 2.5 gives 3 and -2.5 gives -3. FromDouble
          // then makes the result an integer where it can.
          return FromDouble(std::round(*d));
        }}},
      {"floor",
       {1, 1,
        [](std::vector<json>& a) -> base::Result<json> {
          auto d = Num(a[0], "floor");
          if (!d) return base::Fail(d.error());
          return FromDouble(std::floor(*d));
        }}},
      {"ceil",
       {1, 1,
        [](std::vector<json>& a) -> base::Result<json> {
          auto d = Num(a[0], "ceil");
          if (!d) return base::Fail(d.error());
          return FromDouble(std::ceil(*d));
        }}},
      {"min", {1, 64, nullptr}},
      {"max", {1, 64, nullptr}},
      {"join",
       {1, 2,
        [](std::vector<json>& a) -> base::Result<json> {
          if (!a[0].is_array())
            return base::Fail(fmt::format("join() needs a list, got {}", Label(a[0])));
          // Stays empty when no second argument is given, so the items are run together.
          std::string sep;
          if (a.size() > 1) {
            auto t = Text(a[1], "join");
            if (!t) return base::Fail(t.error());
            sep = *t;
          }
          std::string out;
          for (size_t i = 0; i < a[0].size(); ++i) {
            if (i > 0) out += sep;
            out += TextForm(a[0][i]);
            // Checked after each item rather than at the end, so building stops soon after the
            // limit is passed even for a long list or a long separator.
            if (out.size() > kMaxResultBytes) return base::Fail(TooLarge());
          }
          return json(out);
        }}},
      {"split",
       {2, 2,
        [](std::vector<json>& a) -> base::Result<json> {
          auto t = Text(a[0], "split");
          if (!t) return base::Fail(t.error());
          auto sep = Text(a[1], "split");
          if (!sep) return base::Fail(sep.error());
          json out = json::array();
          // An empty separator splits into single characters, stepping by runes so that multi-byte
          // characters stay whole.
          if (sep->empty()) {
            for (const base::RuneAt& r : base::Runes(*t))
              out.push_back(t->substr(r.offset, r.size));
            return out;
          }
          // The parts are views into *t, so each is copied into its own string before t goes out
          // of scope.
          for (std::string_view part : base::Split(*t, *sep)) out.push_back(std::string(part));
          return out;
        }}},
      {"keys",
       {1, 1,
        [](std::vector<json>& a) -> base::Result<json> {
          if (!a[0].is_object())
            return base::Fail(fmt::format("keys() needs a map, got {}", Label(a[0])));
          json out = json::array();
          // nlohmann::json keeps object members sorted by key, so the order is alphabetical by
          // byte and not that of the map literal. values() iterates the same way, so both lists
          // line up.
          for (auto it = a[0].begin(); it != a[0].end(); ++it) out.push_back(it.key());
          return out;
        }}},
      {"values",
       {1, 1,
        [](std::vector<json>& a) -> base::
                                     Result<json> {
                                       if (!a[0].is_object())
                                         return base::Fail(fmt::format(
                                             "values() needs a map, got {}", Label(a[0])));
                                       json out = json::array();
                                       for (auto it = a[0].begin(); it != a[0].end(); ++it)
                                         out.push_back(it.value());
                                       return out;
                                     }}},
      {"first",
       {1, 1,
        [](std::vector<json>& a) -> base::
                                     Result<json> {
                                       if (a[0].is_null()) return json();
                                       if (!a[0].is_array())
                                         return base::Fail(fmt::format(
                                             "first() needs a list, got {}", Label(a[0])));
                                       // An empty list yields null; calling front() on it would be
                                       // undefined. A null argument gives null as well, so first()
                                       // can follow a lookup that found nothing.
                                       return a[0].empty() ? json() : a[0].front();
                                     }}},
      {"last",
       {1, 1,
        [](std::vector<json>& a) -> base::
                                     Result<json> {
                                       if (a[0].is_null()) return json();
                                       if (!a[0].is_array())
                                         return base::Fail(fmt::format(
                                             "last() needs a list, got {}", Label(a[0])));
                                       return a[0].empty() ? json() : a[0].back();
                                     }}},
      {"toJSON",
       {1, 1,
        [](std::vector<json>& a) -> base::Result<json> {
          // Measured before dumping, so an oversized value is refused without its text being
          // built.
          if (ValueBytes(a[0]) > kMaxResultBytes) return base::Fail(TooLarge());
          return json(base::DumpJson(a[0]));
        }}},
      {"fromJSON",
       {1, 1,
        [](std::vector<json>& a) -> base::
                                     Result<json> {
                                       auto t = Text(a[0], "fromJSON");
                                       if (!t) return base::Fail(t.error());
                                       auto v = base::ParseJson(*t);
                                       if (!v)
                                         return base::Fail(base::Wrap("fromJSON()", v.error()));
                                       return *v;
                                     }}},
  };
  return *table;
}

// min and max: over the arguments, or over the one list given.
base::Result<json> Extreme(std::vector<json>& a, bool want_max, std::string_view fn) {
  // Points at the arguments or at from_list, which is declared outside the if block so that the
  // pointer and best stay valid until the return.
  const std::vector<json>* values = &a;
  std::vector<json> from_list;
  // A lone list is unpacked, so max([3, 9, 4]) gives 9. Given beside other arguments, as in
  // max([3], 9), a list is just a non-number and fails.
  if (a.size() == 1 && a[0].is_array()) {
    from_list.assign(a[0].begin(), a[0].end());
    values = &from_list;
  }
  // Reached by an empty list, since the parser demands at least one argument. The result is null.
  if (values->empty()) return json();
  const json* best = nullptr;
  for (const json& v : *values) {
    if (!v.is_number()) return base::Fail(fmt::format("{}() needs numbers, got {}", fn, Label(v)));
    // Comparison is done in doubles, but the original value is returned, so an integer stays an
    // integer. The strict test keeps the first of equal values: max(1, 1.0) gives the integer 1.
    if (best == nullptr || (want_max ? v.get<double>() > best->get<double>()
                                     : v.get<double>() < best->get<double>())) {
      best = &v;
    }
  }
  return *best;
}

// ---- Parser --------------------------------------------------------------------------------

bool IsKeyword(std::string_view s) {
  static constexpr std::string_view kWords[] = {"true",     "false",      "null",     "nil",
                                                "and",      "or",         "not",      "in",
                                                "contains", "startsWith", "endsWith", "matches"};
  return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  base::Result<std::unique_ptr<AstNode>> ParseAll() {
    auto e = Expr();
    if (!e) return e;
    // Leftover tokens are an error; without this check "1 2" would compile as 1.
    if (Peek().type != Tok::kEnd) return base::Fail(Unexpected(Peek()));
    return e;
  }

 private:
  using Result = base::Result<std::unique_ptr<AstNode>>;

  const Token& Peek(size_t ahead = 0) const {
    // Looking past the end yields the kEnd token again, so callers need no bounds check. This
    // needs a non-empty token list, which Lex guarantees.
    size_t i = std::min(pos_ + ahead, t_.size() - 1);
    return t_[i];
  }
  bool IsOp(std::string_view op, size_t ahead = 0) const {
    const Token& t = Peek(ahead);
    return t.type == Tok::kOp && t.text == op;
  }
  bool IsWord(std::string_view w, size_t ahead = 0) const {
    const Token& t = Peek(ahead);
    return t.type == Tok::kName && t.text == w;
  }
  // The cursor may move beyond the list, but both reads clamp it. The returned reference stays
  // valid after later calls because t_ is not changed during parsing.
  const Token& Take() { return t_[std::min(pos_++, t_.size() - 1)]; }

  base::Error Unexpected(const Token& t) const {
    if (t.type == Tok::kEnd) return At(t.pos, "unexpected end of expression");
    std::string shown = t.type == Tok::kString ? "text" : "'" + t.text + "'";
    return At(t.pos, fmt::format("unexpected {}", shown));
  }
  base::Status Expect(std::string_view op) {
    if (!IsOp(op)) {
      if (Peek().type == Tok::kEnd)
        return base::Fail(At(Peek().pos, fmt::format("expected '{}'", op)));
      return base::Fail(Unexpected(Peek()));
    }
    Take();
    return base::Ok();
  }

  // Depth guard for nested constructs.
  base::Status Enter(size_t pos) {
    // Counts open constructs rather than nodes: brackets, calls, unary operators and ternaries.
    // Error returns may skip Leave, because any error abandons the whole parse.
    if (++depth_ > kMaxDepth) {
      return base::Fail(At(pos, fmt::format("expression nests deeper than {} levels", kMaxDepth)));
    }
    return base::Ok();
  }
  void Leave() { --depth_; }

  static std::unique_ptr<AstNode> Make(NodeType type, std::string text = {}) {
    auto n = std::make_unique<AstNode>();
    n->type = type;
    n->text = std::move(text);
    return n;
  }
  static std::unique_ptr<AstNode> Binary(NodeType type, std::string op, std::unique_ptr<AstNode> l,
                                         std::unique_ptr<AstNode> r) {
    auto n = Make(type, std::move(op));
    n->kids.push_back(std::move(l));
    n->kids.push_back(std::move(r));
    return n;
  }

  // Parses a ternary or anything tighter. Both branches call Expr again, so nesting groups to the
  // right: a ? b : c ? d : e reads as a ? b : (c ? d : e).
  Result Expr() {
    auto cond = Coalesce();
    if (!cond || !IsOp("?")) return cond;
    size_t pos = Take().pos;
    if (auto st = Enter(pos); !st) return base::Fail(st.error());
    auto yes = Expr();
    if (!yes) return yes;
    if (auto st = Expect(":"); !st) return base::Fail(st.error());
    auto no = Expr();
    if (!no) return no;
    Leave();
    auto n = Make(NodeType::kTernary);
    n->kids.push_back(std::move(*cond));
    n->kids.push_back(std::move(*yes));
    n->kids.push_back(std::move(*no));
    return n;
  }

  Result Coalesce() {
    auto l = Or();
    while (l && IsOp("??")) {
      Take();
      auto r = Or();
      if (!r) return r;
      l = Binary(NodeType::kCoalesce, "??", std::move(*l), std::move(*r));
    }
    return l;
  }

  Result Or() {
    auto l = And();
    while (l && (IsOp("||") || IsWord("or"))) {
      Take();
      auto r = And();
      if (!r) return r;
      // The word form is stored as "||", so both spellings produce identical nodes.
      l = Binary(NodeType::kOr, "||", std::move(*l), std::move(*r));
    }
    return l;
  }

  Result And() {
    auto l = Compare();
    while (l && (IsOp("&&") || IsWord("and"))) {
      Take();
      auto r = Compare();
      if (!r) return r;
      l = Binary(NodeType::kAnd, "&&", std::move(*l), std::move(*r));
    }
    return l;
  }

  // The comparison operator at the cursor ("not in" takes two tokens), or empty.
  std::string CompareOp(size_t* width) const {
    *width = 1;
    // "<" may stand before "<=" here because IsOp compares the complete token text; the lexer has
    // already settled which operator it is.
    static constexpr std::string_view kOps[] = {"==", "!=", "<", "<=", ">", ">="};
    for (std::string_view op : kOps) {
      if (IsOp(op)) return std::string(op);
    }
    static constexpr std::string_view kWords[] = {"in", "contains", "startsWith", "endsWith",
                                                  "matches"};
    for (std::string_view w : kWords) {
      if (IsWord(w)) return std::string(w);
    }
    // Needs one token of lookahead: "not" alone is a unary operator and not a comparison.
    if (IsWord("not") && IsWord("in", 1)) {
      *width = 2;
      return "not in";
    }
    return {};
  }

  Result Compare() {
    auto l = Sum();
    if (!l) return l;
    size_t width = 1;
    std::string op = CompareOp(&width);
    if (op.empty()) return l;
    // Skips one token, or both words of "not in".
    pos_ += width;
    auto r = Sum();
    if (!r) return r;
    size_t ignored = 0;
    // A second comparison is refused outright, so 1 < x < 5 gives a clear message and is not taken
    // as (1 < x) < 5. Parentheses still allow comparing a comparison's result.
    if (!CompareOp(&ignored).empty()) {
      return base::Fail(At(Peek().pos, "comparisons cannot be chained; use && between them"));
    }
    return Binary(NodeType::kBinary, op, std::move(*l), std::move(*r));
  }

  Result Sum() {
    auto l = Product();
    while (l && (IsOp("+") || IsOp("-"))) {
      std::string op = Take().text;
      auto r = Product();
      if (!r) return r;
      // Folding into l gives left grouping: 10 - 4 - 3 becomes (10 - 4) - 3, which is 3 and not 9.
      l = Binary(NodeType::kBinary, op, std::move(*l), std::move(*r));
    }
    return l;
  }

  Result Product() {
    auto l = Unary();
    while (l && (IsOp("*") || IsOp("/") || IsOp("%"))) {
      std::string op = Take().text;
      auto r = Unary();
      if (!r) return r;
      l = Binary(NodeType::kBinary, op, std::move(*l), std::move(*r));
    }
    return l;
  }

  Result Unary() {
    // "not" followed by "in" is left to the comparison level. Because the operand is another
    // Unary, the operator binds tighter than any comparison: not a == b means (!a) == b and needs
    // parentheses to negate the whole.
    if (IsOp("!") || IsOp("-") || IsOp("+") || (IsWord("not") && !IsWord("in", 1))) {
      const Token& t = Take();
      std::string op = t.text == "not" ? "!" : t.text;
      if (auto st = Enter(t.pos); !st) return base::Fail(st.error());
      auto operand = Unary();
      Leave();
      if (!operand) return operand;
      auto n = Make(NodeType::kUnary, op);
      n->kids.push_back(std::move(*operand));
      return n;
    }
    return Postfix();
  }

  // Wraps e in one more node for each suffix, so the first access ends up innermost: a.b[0] is an
  // index node over a member node over the name a.
  Result Postfix() {
    auto e = Primary();
    while (e) {
      if (IsOp(".")) {
        Take();
        const Token& m = Peek();
        std::string member;
        // Keywords are accepted as members, and a plain integer may follow the dot to pick a list
        // item, as in items.0. Numbers with a fraction or an exponent are refused.
        if (m.type == Tok::kName) {
          member = m.text;
        } else if (m.type == Tok::kNumber && IsInt(m.value) &&
                   m.text.find_first_not_of("0123456789") == std::string::npos) {
          member = m.text;
        } else {
          return base::Fail(m.type == Tok::kEnd ? At(m.pos, "expected a name after '.'")
                                                : Unexpected(m));
        }
        Take();
        auto n = Make(NodeType::kMember, member);
        n->kids.push_back(std::move(*e));
        e = std::move(n);
      } else if (IsOp("[")) {
        size_t pos = Take().pos;
        if (auto st = Enter(pos); !st) return base::Fail(st.error());
        auto index = Expr();
        Leave();
        if (!index) return index;
        if (auto st = Expect("]"); !st) return base::Fail(st.error());
        auto n = Make(NodeType::kIndex);
        n->kids.push_back(std::move(*e));
        n->kids.push_back(std::move(*index));
        e = std::move(n);
      } else if (IsOp("(")) {
        // Primary has already consumed the parenthesis of a call to a built-in, so one found here
        // follows some other value, as in a.b(1) or (f)(1).
        return base::Fail(At(Peek().pos, "only built-in functions can be called"));
      } else {
        break;
      }
    }
    return e;
  }

  Result Primary() {
    const Token& t = Peek();
    switch (t.type) {
      case Tok::kNumber:
      case Tok::kString: {
        auto n = Make(NodeType::kLiteral);
        n->literal = t.value;
        Take();
        return n;
      }
      case Tok::kName: {
        if (t.text == "true" || t.text == "false") {
          auto n = Make(NodeType::kLiteral);
          n->literal = t.text == "true";
          Take();
          return n;
        }
        if (t.text == "null" || t.text == "nil") {
          Take();
          return Make(NodeType::kLiteral);
        }
        // Catches operator words where a value is expected, such as a leading "in" or "and".
        if (IsKeyword(t.text)) return base::Fail(Unexpected(t));
        std::string name = t.text;
        size_t pos = t.pos;
        Take();
        // The parenthesis decides between a function and a variable, so an environment entry may
        // share its name with a built-in: len is a lookup, len(x) a call.
        if (IsOp("(")) return Call(name, pos);
        // Counts each appearance of a variable, repeats included. Members and function names do
        // not count.
        if (++references_ > kMaxReferences) {
          return base::Fail(
              At(pos, fmt::format("expression reads more than {} names", kMaxReferences)));
        }
        return Make(NodeType::kName, name);
      }
      case Tok::kOp:
        if (t.text == "(") {
          size_t pos = Take().pos;
          if (auto st = Enter(pos); !st) return base::Fail(st.error());
          auto e = Expr();
          Leave();
          if (!e) return e;
          if (auto st = Expect(")"); !st) return base::Fail(st.error());
          // Parentheses leave no node of their own; the grouping survives in the shape of the
          // tree.
          return e;
        }
        if (t.text == "[") return List();
        if (t.text == "{") return MapLiteral();
        return base::Fail(Unexpected(t));
      case Tok::kEnd:
        return base::Fail(Unexpected(t));
    }
    return base::Fail(Unexpected(t));
  }

  Result Call(const std::string& name, size_t pos) {
    // Unknown functions are rejected while parsing, which lets Eval use at() on the table without
    // handling a missing name.
    auto it = Builtins().find(name);
    if (it == Builtins().end())
      return base::Fail(At(pos, fmt::format("unknown function {}", name)));
    Take();  // (
    if (auto st = Enter(pos); !st) return base::Fail(st.error());
    auto n = Make(NodeType::kCall, name);
    if (!IsOp(")")) {
      while (true) {
        auto arg = Expr();
        if (!arg) return arg;
        n->kids.push_back(std::move(*arg));
        // After a comma another argument must follow, so a trailing comma is an error here, unlike
        // in list and map literals.
        if (!IsOp(",")) break;
        Take();
      }
    }
    Leave();
    if (auto st = Expect(")"); !st) return base::Fail(st.error());
    const Builtin& b = it->second;
    // Checked once at compile time. The built-in bodies depend on it when they read a[0] or a[1].
    if (n->kids.size() < b.min_args || n->kids.size() > b.max_args) {
      std::string want = b.min_args == b.max_args ? std::to_string(b.min_args)
                                                  : fmt::format("{} to {}", b.min_args, b.max_args);
      return base::Fail(
          At(pos, fmt::format("{}() takes {} arguments, got {}", name, want, n->kids.size())));
    }
    return n;
  }

  Result List() {
    size_t pos = Take().pos;  // [
    if (auto st = Enter(pos); !st) return base::Fail(st.error());
    auto n = Make(NodeType::kList);
    // The closing bracket is tested again after each comma, so both [] and [1, 2,] are accepted.
    while (!IsOp("]")) {
      auto item = Expr();
      if (!item) return item;
      n->kids.push_back(std::move(*item));
      if (!IsOp(",")) break;
      Take();
    }
    Leave();
    if (auto st = Expect("]"); !st) return base::Fail(st.error());
    return n;
  }

  Result MapLiteral() {
    size_t pos = Take().pos;  // {
    if (auto st = Enter(pos); !st) return base::Fail(st.error());
    auto n = Make(NodeType::kMap);
    while (!IsOp("}")) {
      const Token& k = Peek();
      // A bare name is used as the key text itself and is not looked up: {id: 1} has the key "id".
      // A keyword has to be quoted to serve as a key.
      if (k.type == Tok::kName && !IsKeyword(k.text)) {
        n->keys.push_back(k.text);
      } else if (k.type == Tok::kString) {
        n->keys.push_back(k.value.get<std::string>());
      } else {
        return base::Fail(k.type == Tok::kEnd ? At(k.pos, "expected '}'") : Unexpected(k));
      }
      Take();
      if (auto st = Expect(":"); !st) return base::Fail(st.error());
      auto value = Expr();
      if (!value) return value;
      n->kids.push_back(std::move(*value));
      if (!IsOp(",")) break;
      Take();
    }
    Leave();
    if (auto st = Expect("}"); !st) return base::Fail(st.error());
    return n;
  }

  std::vector<Token> t_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  // Accumulates over the whole expression and never goes down, unlike depth_.
  size_t references_ = 0;
};

// ---- Evaluation ----------------------------------------------------------------------------

base::Result<json> Arithmetic(const std::string& op, const json& l, const json& r) {
  if (op == "+") {
    if (l.is_string() && r.is_string()) {
      const std::string& a = l.get_ref<const std::string&>();
      const std::string& b = r.get_ref<const std::string&>();
      // Checked before the concatenation allocates anything. The 2 covers the quotes, matching how
      // ValueBytes counts a string.
      if (a.size() + b.size() + 2 > kMaxResultBytes) return base::Fail(TooLarge());
      return json(a + b);
    }
    if (l.is_array() && r.is_array()) {
      // Both operands are charged to one budget before either is copied.
      SizeBudget budget;
      if (auto st = budget.Add(l); !st) return base::Fail(st.error());
      if (auto st = budget.Add(r); !st) return base::Fail(st.error());
      json out = l;
      for (const json& v : r) out.push_back(v);
      return out;
    }
  }
  if (!l.is_number() || !r.is_number()) {
    return base::Fail(fmt::format("cannot apply {} to {} and {}", op, Label(l), Label(r)));
  }
  // Division is excluded, so it always runs on doubles: 7 / 2 gives 3.5 and 6 / 2 gives the float
  // 3.0.
  if (IsInt(l) && IsInt(r) && l.is_number_integer() && r.is_number_integer() && op != "/") {
    int64_t a = l.get<int64_t>();
    int64_t b = r.get<int64_t>();
    int64_t out = 0;
    if (op == "%") {
      if (b == 0) return base::Fail("division by zero");
      // Any integer modulo -1 is 0, and the shortcut avoids dividing the smallest int64_t by -1,
      // which overflows and can trap. Otherwise the result takes the sign of the left side: -7 % 3
      // is -1.
      if (b == -1) return json(0);
      return json(a % b);
    }
    bool overflow = op == "+"   ? __builtin_add_overflow(a, b, &out)
                    : op == "-" ? __builtin_sub_overflow(a, b, &out)
                                : __builtin_mul_overflow(a, b, &out);
    // On overflow control falls through to the double code, trading exactness for range:
    // 9223372036854775807 + 1 gives about 9.22e18 instead of wrapping to a negative number.
    if (!overflow) return json(out);
  }
  double a = l.get<double>();
  double b = r.get<double>();
  if (op == "+") return json(a + b);
  if (op == "-") return json(a - b);
  if (op == "*") return json(a * b);
  if (op == "/") {
    if (b == 0) return base::Fail("division by zero");
    return json(a / b);
  }
  if (op == "%") {
    if (b == 0) return base::Fail("division by zero");
    return json(std::fmod(a, b));
  }
  return base::Fail(fmt::format("unknown operator {}", op));
}

// Reduces both operands to -1, 0 or 1 and then applies the operator. Numbers compare with numbers
// and texts with texts; other pairs fail, null included.
base::Result<json> Order(const std::string& op, const json& l, const json& r) {
  int cmp = 0;
  if (l.is_number() && r.is_number()) {
    // Two integers are compared as integers, because neighbouring values above 2^53 can become
    // equal as doubles.
    if (l.is_number_integer() && r.is_number_integer()) {
      int64_t a = l.get<int64_t>(), b = r.get<int64_t>();
      cmp = a < b ? -1 : (a > b ? 1 : 0);
    } else {
      double a = l.get<double>(), b = r.get<double>();
      // Equality cannot be expressed in cmp for NaN, so all four operators return false at once.
      if (std::isnan(a) || std::isnan(b)) return json(false);
      cmp = a < b ? -1 : (a > b ? 1 : 0);
    }
  } else if (l.is_string() && r.is_string()) {
    // Texts compare byte by byte, with no locale and no numeric meaning: "10" sorts before "9" and
    // "Z" before "a".
    int c = l.get_ref<const std::string&>().compare(r.get_ref<const std::string&>());
    cmp = c < 0 ? -1 : (c > 0 ? 1 : 0);
  } else {
    return base::Fail(fmt::format("cannot compare {} and {} with {}", Label(l), Label(r), op));
  }
  if (op == "<") return json(cmp < 0);
  if (op == "<=") return json(cmp <= 0);
  if (op == ">") return json(cmp > 0);
  return json(cmp >= 0);
}

// Serves in, not in and contains. A null container holds nothing, so x in null is false and x not
// in null is true.
base::Result<bool> Membership(const json& item, const json& in) {
  if (in.is_null()) return false;
  if (in.is_array()) {
    // Uses json equality, which compares integers and floats by value, so 1 is found in [1.0].
    // Nested lists and maps are compared in full.
    return std::any_of(in.begin(), in.end(), [&](const json& v) { return v == item; });
  }
  if (in.is_object()) {
    if (!item.is_string())
      return base::Fail(fmt::format("map keys are texts, got {}", Label(item)));
    // Looks at keys and not at values.
    return in.contains(item.get<std::string>());
  }
  if (in.is_string()) {
    if (!item.is_string())
      return base::Fail(fmt::format("cannot search a text for a {}", Label(item)));
    return in.get_ref<const std::string&>().find(item.get_ref<const std::string&>()) !=
           std::string::npos;
  }
  return base::Fail(fmt::format("cannot search a {}", Label(in)));
}

// An integral number as a 64-bit integer (saturated), or nothing for other values.
std::optional<int64_t> WholeNumber(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return std::numeric_limits<int64_t>::max();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A fractional index such as 1.5 is refused rather than rounded, while 2.0 is accepted as 2.
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    // Huge values are pinned to the ends of the range, since the cast would be undefined. As
    // indexes they then lie outside any real list and lead to null.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// There is no truthiness: 0, an empty text and null are errors where a condition is expected. The
// what argument names the operator in the message.
base::Result<bool> Boolean(const json& v, std::string_view what) {
  if (!v.is_boolean()) return base::Fail(fmt::format("{} needs a boolean, got {}", what, Label(v)));
  return v.get<bool>();
}

// Evaluates depth first and returns the first error met. The tree and the environment are only
// read, so one tree can be evaluated again with other data.
base::Result<json> Eval(const AstNode& n, const json& env) {
  auto kid = [&](size_t i) { return Eval(*n.kids[i], env); };
  switch (n.type) {
    case NodeType::kLiteral:
      return n.literal;
    case NodeType::kName: {
      // Unknown names give null rather than an error, and if the environment is not an object each
      // name is null.
      if (!env.is_object()) return json();
      auto it = env.find(n.text);
      return it == env.end() ? json() : *it;
    }
    case NodeType::kMember: {
      auto base = kid(0);
      if (!base) return base;
      // Null passes through, so a.b.c is null when a or b is missing. A member of a number, text
      // or boolean is still an error.
      if (base->is_null()) return json();
      if (base->is_object()) {
        auto it = base->find(n.text);
        return it == base->end() ? json() : *it;
      }
      // Handles the items.0 form. On a map the same digits have already been looked up as the key
      // "0" above.
      if (base->is_array() && !n.text.empty() && IsDigit(n.text[0])) {
        size_t i = 0;
        auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), i);
        if (r.ec != std::errc() || i >= base->size()) return json();
        return (*base)[i];
      }
      return base::Fail(
          fmt::format("cannot read member {} of a {}", base::Quote(n.text), Label(*base)));
    }
    case NodeType::kIndex: {
      auto base = kid(0);
      if (!base) return base;
      // The index is evaluated before the base is checked for null, so an error inside the index
      // is reported even when the base is missing.
      auto index = kid(1);
      if (!index) return index;
      if (base->is_null()) return json();
      if (base->is_object()) {
        if (!index->is_string())
          return base::Fail(fmt::format("a map is indexed by text, got {}", Label(*index)));
        auto it = base->find(index->get<std::string>());
        return it == base->end() ? json() : *it;
      }
      if (base->is_array() || base->is_string()) {
        std::optional<int64_t> whole = WholeNumber(*index);
        if (!whole) {
          return base::Fail(fmt::format("a {} is indexed by a whole number, got {}", Label(*base),
                                        Label(*index)));
        }
        int64_t i = *whole;
        if (base->is_array()) {
          int64_t size = static_cast<int64_t>(base->size());
          // Negative indexes count from the end: in a list of three, -1 becomes 2, the last item.
          // If -4 becomes -1 it is still out of range and gives null.
          if (i < 0) i += size;
          if (i < 0 || i >= size) return json();
          return (*base)[static_cast<size_t>(i)];
        }
        const std::string& s = base->get_ref<const std::string&>();
        // Text is indexed by rune, so the string is cut into characters first; a byte offset could
        // land inside one. The views refer to s, hence the copy on return.
        std::vector<std::string_view> chars;
        for (const base::RuneAt& r : base::Runes(s))
          chars.push_back(std::string_view(s).substr(r.offset, r.size));
        int64_t size = static_cast<int64_t>(chars.size());
        if (i < 0) i += size;
        if (i < 0 || i >= size) return json();
        return json(std::string(chars[static_cast<size_t>(i)]));
      }
      return base::Fail(fmt::format("cannot index a {}", Label(*base)));
    }
    case NodeType::kCall: {
      std::vector<json> args;
      // Arguments are evaluated left to right and all of them before the call, so built-ins
      // receive values and cannot skip an argument.
      for (size_t i = 0; i < n.kids.size(); ++i) {
        auto v = kid(i);
        if (!v) return v;
        args.push_back(std::move(*v));
      }
      // Must come before the table call, because the entries for min and max hold no function.
      if (n.text == "min" || n.text == "max") return Extreme(args, n.text == "max", n.text);
      return Builtins().at(n.text).fn(args);
    }
    case NodeType::kUnary: {
      auto v = kid(0);
      if (!v) return v;
      if (n.text == "!") {
        auto b = Boolean(*v, "!");
        if (!b) return base::Fail(b.error());
        return json(!*b);
      }
      if (!v->is_number())
        return base::Fail(fmt::format("cannot apply {} to {}", n.text, Label(*v)));
      if (n.text == "+") return *v;
      // The smallest int64_t has no positive counterpart, so it is negated as a double instead.
      if (v->is_number_integer() && v->get<int64_t>() != std::numeric_limits<int64_t>::min())
        return json(-v->get<int64_t>());
      return json(-v->get<double>());
    }
    case NodeType::kAnd:
    case NodeType::kOr: {
      bool is_and = n.type == NodeType::kAnd;
      auto l = kid(0);
      if (!l) return l;
      auto lb = Boolean(*l, is_and ? "&&" : "||");
      if (!lb) return base::Fail(lb.error());
      // The left side alone settles the result here, and the right side is neither evaluated nor
      // checked: false && 1 is false, while true && 1 fails because 1 is not a boolean.
      if (is_and ? !*lb : *lb) return json(*lb);
      auto r = kid(1);
      if (!r) return r;
      auto rb = Boolean(*r, is_and ? "&&" : "||");
      if (!rb) return base::Fail(rb.error());
      return json(*rb);
    }
    case NodeType::kCoalesce: {
      auto l = kid(0);
      if (!l) return l;
      // Only null selects the fallback. false, 0 and an empty text are kept, and an error on the
      // left is returned, not replaced.
      if (!l->is_null()) return l;
      return kid(1);
    }
    case NodeType::kTernary: {
      auto c = kid(0);
      if (!c) return c;
      auto b = Boolean(*c, "?:");
      if (!b) return base::Fail(b.error());
      // Only the chosen branch runs, so x != 0 ? 10 / x : 0 does not divide by zero.
      return kid(*b ? 1 : 2);
    }
    case NodeType::kList: {
      json out = json::array();
      SizeBudget budget;
      for (size_t i = 0; i < n.kids.size(); ++i) {
        auto v = kid(i);
        if (!v) return v;
        // Charged before the item is stored, so a list that repeats a large variable many times
        // stops at the limit while it is being built.
        if (auto st = budget.Add(*v); !st) return base::Fail(st.error());
        out.push_back(std::move(*v));
      }
      return out;
    }
    case NodeType::kMap: {
      json out = json::object();
      SizeBudget budget;
      for (size_t i = 0; i < n.kids.size(); ++i) {
        auto v = kid(i);
        if (!v) return v;
        if (auto st = budget.Add(*v); !st) return base::Fail(st.error());
        // Adds the key's own bytes plus two quotes and a colon. With the value's share, {a: 1} is
        // charged 9 + 4 = 13.
        if (auto st = budget.AddBytes(n.keys[i].size() + 3); !st) return base::Fail(st.error());
        // If a key is repeated the last value wins, though each occurrence has been charged to the
        // budget.
        out[n.keys[i]] = std::move(*v);
      }
      return out;
    }
    case NodeType::kBinary: {
      auto l = kid(0);
      if (!l) return l;
      auto r = kid(1);
      if (!r) return r;
      const std::string& op = n.text;
      // Equality works across types without failing: 1 == 1.0 is true and 1 == "1" is false.
      if (op == "==") return json(*l == *r);
      if (op == "!=") return json(*l != *r);
      if (op == "<" || op == "<=" || op == ">" || op == ">=") return Order(op, *l, *r);
      if (op == "in" || op == "not in") {
        auto m = Membership(*l, *r);
        if (!m) return base::Fail(m.error());
        return json(op == "in" ? *m : !*m);
      }
      if (op == "contains") {
        // The operands are swapped, since contains has the container on the left: tags contains
        // "x" equals "x" in tags.
        auto m = Membership(*r, *l);
        if (!m) return base::Fail(m.error());
        return json(*m);
      }
      if (op == "startsWith" || op == "endsWith" || op == "matches") {
        // A missing text simply does not match. The test comes before the type check, so the right
        // side is not inspected in that case.
        if (l->is_null()) return json(false);
        if (!l->is_string() || !r->is_string())
          return base::Fail(fmt::format("{} needs texts, got {} and {}", op, Label(*l), Label(*r)));
        const std::string& a = l->get_ref<const std::string&>();
        const std::string& b = r->get_ref<const std::string&>();
        if (op == "startsWith") return json(a.starts_with(b));
        if (op == "endsWith") return json(a.ends_with(b));
        RE2::Options options;
        // Keeps RE2 from logging bad patterns; the error is returned to the caller below instead.
        options.set_log_errors(false);
        RE2 re(b, options);
        if (!re.ok())
          return base::Fail(fmt::format("invalid pattern {}: {}", base::Quote(b), re.error()));
        // The pattern may match anywhere in the text: "abc" matches "b" is true. Matching the
        // whole text needs ^ and $ in the pattern.
        return json(RE2::PartialMatch(a, re));
      }
      return Arithmetic(op, *l, *r);
    }
  }
  return json();
}

}  // namespace

// Defined where AstNode is a complete type, since destroying the tree requires its full
// definition.
Program::~Program() = default;

base::Result<std::shared_ptr<const Program>> Program::Compile(std::string_view source) {
  // Tested before lexing, so the amount of work for one source is bounded from the start.
  if (source.size() > kMaxLength) {
    return base::Fail(
        fmt::format("expression is longer than {} bytes ({} bytes)", kMaxLength, source.size()));
  }
  auto tokens = Lex(source);
  if (!tokens) return base::Fail(tokens.error());
  // A lone token is the end marker, meaning the source was empty or held nothing but whitespace.
  if (tokens->size() == 1) return base::Fail("expression is empty");
  Parser parser(std::move(*tokens));
  auto root = parser.ParseAll();
  if (!root) return base::Fail(root.error());
  // Filled in while still mutable and handed out as a pointer to const, so callers cannot alter a
  // compiled program.
  std::shared_ptr<Program> p(new Program());
  p->source_ = std::string(source);
  p->root_ = std::move(*root);
  return std::shared_ptr<const Program>(std::move(p));
}

base::Result<json> Program::Run(const json& env) const {
  if (!root_) return base::Fail("expression is not compiled");
  auto out = Eval(*root_, env);
  // Covers results that no budget has measured, such as a large value read straight from the
  // environment.
  if (out && ValueBytes(*out) > kMaxResultBytes) return base::Fail(TooLarge());
  return out;
}

// Estimates the size of a value as JSON text and gives up once the total passes cap, returning cap
// + 1 as "too large". Escapes are not counted. For {"a": [1, 2]} the object adds 2, the key 1 + 3,
// the list 2 + 1 for its comma and the numbers 8 each: 25 in total.
size_t ValueBytes(const json& value, size_t cap) {
  // An explicit stack: values read from the environment may nest deeper than the expression.
  size_t total = 0;
  // Holds pointers into value, which stay valid because nothing is modified during the walk. The
  // visiting order does not matter for a sum.
  std::vector<const json*> todo = {&value};
  while (!todo.empty()) {
    const json* v = todo.back();
    todo.pop_back();
    switch (v->type()) {
      case json::value_t::string:
        total += v->get_ref<const std::string&>().size() + 2;
        break;
      case json::value_t::array:
        // Two brackets plus one comma between neighbours. An empty list is handled apart because
        // size() - 1 would wrap around.
        total += 2 + (v->empty() ? 0 : v->size() - 1);
        for (const json& e : *v) todo.push_back(&e);
        break;
      case json::value_t::object:
        total += 2 + (v->empty() ? 0 : v->size() - 1);
        for (auto it = v->begin(); it != v->end(); ++it) {
          total += it.key().size() + 3;
          todo.push_back(&it.value());
        }
        break;
      case json::value_t::number_float:
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
        // A flat charge whatever the digits, which avoids formatting the number.
        total += 8;
        break;
      default:
        // Covers null and booleans, using the length of "false", the longest of them.
        total += 5;
    }
    if (total > cap) return cap + 1;
  }
  return total;
}

}  // namespace tallowfen::workflow::expr
