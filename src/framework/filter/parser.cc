/*
 * Turns a filter text into an expression tree in two passes and keeps recent results. The lexer
 * cuts the whole text into tokens and closes the list with an end token; a recursive-descent
 * parser then walks that list, with one method per precedence level. Tokens hold their own copies
 * of the text they need. Finished trees are const and shared, which lets the cache hand the same
 * tree to several threads. The first error stops the work and, past the length check, names a
 * position in the text.
 */
#include "framework/filter/parser.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "framework/filter/filter.h"

namespace tallowfen::framework::filter {

// The function-local static gives all callers the same object, built on first use, so errors can
// wrap one sentinel and be matched by it.
const base::Error& ErrInvalidFilter() {
  static const base::Error err("invalid filter");
  return err;
}

base::Error InvalidFilter(std::string detail) {
  return base::Error("invalid filter: " + detail, ErrInvalidFilter());
}

namespace {

enum class Tok { kEnd, kIdent, kText, kNumber, kPlaceholder, kCompare, kAnd, kOr, kOpen, kClose };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // identifier (without modifier), unescaped text, number, placeholder name
  // The part after ":", such as "isset" in "@request.body.title:isset". Empty means there was
  // none, because the lexer refuses a bare ":".
  std::string modifier;
  CmpOp op = CmpOp::kEq;
  bool any = false;
  size_t pos = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A short, printable rendering of a piece of the input for messages.
std::string Excerpt(std::string_view s) {
  std::string out;
  // Works on bytes, so a multi-byte UTF-8 character becomes one escape per byte: "é" is written as
  // \xc3\xa9. The 40-byte cut is made before escaping, so the result can be longer than 40
  // characters.
  for (char c : s.substr(0, 40)) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      out += fmt::format("\\x{:02x}", u);
    }
  }
  if (s.size() > 40) out += "...";
  return out;
}

// Takes an offset from 0 and reports it from 1: in "a & b" the lone "&" is at offset 2 and is
// reported at position 3.
base::Error ErrorAt(size_t pos, std::string_view what) {
  return InvalidFilter(fmt::format("{} at position {}", what, pos + 1));
}

// Next is called with i_ on a token's first character, and on success leaves it just after the
// last one. After an error i_ has no fixed meaning, as Run stops there.
class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  base::Result<std::vector<Token>> Run() {
    std::vector<Token> out;
    while (true) {
      SkipSpace();
      if (i_ >= in_.size()) {
        // This token closes every successful list. The parser relies on it to read the current
        // token without a bounds check.
        out.push_back(Token{Tok::kEnd, {}, {}, CmpOp::kEq, false, i_});
        return out;
      }
      auto tok = Next();
      if (!tok) return std::unexpected(tok.error());
      out.push_back(std::move(*tok));
    }
  }

 private:
  void SkipSpace() {
    while (i_ < in_.size() &&
           (in_[i_] == ' ' || in_[i_] == '\t' || in_[i_] == '\n' || in_[i_] == '\r')) {
      ++i_;
    }
  }

  // Past the end this gives '\0', which matches no token character, so callers can look ahead
  // without testing the length.
  char Peek(size_t ahead = 0) const { return i_ + ahead < in_.size() ? in_[i_ + ahead] : '\0'; }

  base::Result<Token> Next() {
    Token tok;
    tok.pos = i_;
    char c = in_[i_];
    if (c == '(' || c == ')') {
      tok.kind = c == '(' ? Tok::kOpen : Tok::kClose;
      ++i_;
      return tok;
    }
    if (c == '&' || c == '|') {
      if (Peek(1) != c) return std::unexpected(ErrorAt(i_, fmt::format("expected \"{}{}\"", c, c)));
      tok.kind = c == '&' ? Tok::kAnd : Tok::kOr;
      i_ += 2;
      return tok;
    }
    if (c == '\'' || c == '"') return Text(tok);
    if (c == '{') return Placeholder(tok);
    // A "-" belongs to a number only when a digit follows. The language has no subtraction: "a-1"
    // becomes "a" and "-1", which the parser then refuses.
    if (IsDigit(c) || (c == '-' && IsDigit(Peek(1)))) return Number(tok);
    if (c == '@' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      return Identifier(tok);
    }
    if (c == '=' || c == '!' || c == '<' || c == '>' || c == '~' || c == '?') return Compare(tok);
    return std::unexpected(
        ErrorAt(i_, fmt::format("unexpected character \"{}\"", Excerpt(in_.substr(i_, 1)))));
  }

  base::Result<Token> Text(Token& tok) {
    char quote = in_[i_++];
    tok.kind = Tok::kText;
    while (i_ < in_.size()) {
      char c = in_[i_++];
      if (c == quote) return tok;
      // A backslash escapes only itself and the two quotes, so \' gives a quote while \n stays as
      // two characters. In 'a\' the last quote is escaped, which leaves the text unterminated.
      if (c == '\\' && i_ < in_.size()) {
        char n = in_[i_];
        if (n == '\\' || n == '\'' || n == '"') {
          tok.text += n;
          ++i_;
          continue;
        }
      }
      tok.text += c;
    }
    return std::unexpected(ErrorAt(tok.pos, "unterminated text"));
  }

  base::Result<Token> Placeholder(Token& tok) {
    tok.kind = Tok::kPlaceholder;
    if (Peek(1) != ':') return std::unexpected(ErrorAt(i_, "expected \"{:\""));
    i_ += 2;
    size_t start = i_;
    while (i_ < in_.size() && IsIdentifierChar(in_[i_])) ++i_;
    if (i_ == start || Peek() != '}') {
      return std::unexpected(ErrorAt(tok.pos, "malformed placeholder, expected {:name}"));
    }
    tok.text = std::string(in_.substr(start, i_ - start));
    ++i_;
    return tok;
  }

  base::Result<Token> Number(Token& tok) {
    tok.kind = Tok::kNumber;
    size_t start = i_;
    if (in_[i_] == '-') ++i_;
    while (i_ < in_.size() && IsDigit(in_[i_])) ++i_;
    if (Peek() == '.') {
      ++i_;
      if (!IsDigit(Peek())) return std::unexpected(ErrorAt(tok.pos, "malformed number"));
      while (i_ < in_.size() && IsDigit(in_[i_])) ++i_;
    }
    // Refuses "12ab" and "1.2.3" as a whole instead of splitting them into two tokens.
    if (IsIdentifierChar(Peek()) || Peek() == '.') {
      return std::unexpected(ErrorAt(tok.pos, "malformed number"));
    }
    tok.text = std::string(in_.substr(start, i_ - start));
    return tok;
  }

  base::Result<Token> Identifier(Token& tok) {
    tok.kind = Tok::kIdent;
    size_t start = i_;
    // An "@" is accepted only in front. Dots are taken in unchecked, so "a..b" is one token here;
    // the parser's Identifier splits it and refuses the empty part.
    if (in_[i_] == '@') ++i_;
    while (i_ < in_.size() && (IsIdentifierChar(in_[i_]) || in_[i_] == '.')) ++i_;
    tok.text = std::string(in_.substr(start, i_ - start));
    if (Peek() == ':') {
      ++i_;
      size_t mod = i_;
      while (i_ < in_.size() && IsIdentifierChar(in_[i_])) ++i_;
      tok.modifier = std::string(in_.substr(mod, i_ - mod));
      if (tok.modifier.empty()) return std::unexpected(ErrorAt(mod, "expected a modifier"));
    }
    return tok;
  }

  base::Result<Token> Compare(Token& tok) {
    tok.kind = Tok::kCompare;
    if (Peek() == '?') {
      tok.any = true;
      ++i_;
    }
    char c = Peek();
    char n = Peek(1);
    // Two-character operators are tested before their one-character prefixes; otherwise ">=" would
    // be read as ">" with a stray "=" behind it.
    if (c == '=') {
      tok.op = CmpOp::kEq;
      i_ += 1;
    } else if (c == '!' && n == '=') {
      tok.op = CmpOp::kNeq;
      i_ += 2;
    } else if (c == '!' && n == '~') {
      tok.op = CmpOp::kNotLike;
      i_ += 2;
    } else if (c == '>' && n == '=') {
      tok.op = CmpOp::kGte;
      i_ += 2;
    } else if (c == '>') {
      tok.op = CmpOp::kGt;
      i_ += 1;
    } else if (c == '<' && n == '=') {
      tok.op = CmpOp::kLte;
      i_ += 2;
    } else if (c == '<') {
      tok.op = CmpOp::kLt;
      i_ += 1;
    } else if (c == '~') {
      tok.op = CmpOp::kLike;
      i_ += 1;
    } else {
      return std::unexpected(ErrorAt(tok.pos, "unknown operator"));
    }
    // "==", "=>", "<>", "~=" and the like are not operators of the language.
    char after = Peek();
    if (after == '=' || after == '<' || after == '>' || after == '~' || after == '!' ||
        after == '?') {
      return std::unexpected(ErrorAt(tok.pos, "unknown operator"));
    }
    return tok;
  }

  std::string_view in_;
  size_t i_ = 0;
};

bool ValidSegment(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsIdentifierChar(c)) return false;
  }
  return true;
}

// Precedence comes from the call chain: Or calls And, And calls Term, and Term calls Or again
// inside parentheses. For "a=1 || b=2 && c=3" the root is a kOr node whose children are a=1 and a
// kAnd node of the other two. The index moves on only after a token other than kEnd has been
// recognised, so Cur stays in range.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

  base::Result<ParsedFilter> Run() {
    // Text made up only of whitespace also ends here, as the lexer skips it.
    if (Cur().kind == Tok::kEnd) return ParsedFilter();
    auto expr = Or(0);
    if (!expr) return std::unexpected(expr.error());
    // Or returns at the first token it cannot use, so leftover input has to be refused here: in
    // "a=1 b=2" it stops at the second "b".
    if (Cur().kind != Tok::kEnd) {
      if (Cur().kind == Tok::kClose) return std::unexpected(ErrorAt(Cur().pos, "unbalanced \")\""));
      return std::unexpected(ErrorAt(Cur().pos, "expected \"&&\" or \"||\""));
    }
    return std::make_shared<const Expr>(std::move(*expr));
  }

 private:
  const Token& Cur() const { return toks_[i_]; }

  base::Result<Expr> Or(int depth) {
    auto first = And(depth);
    if (!first) return first;
    // A single operand is returned without a wrapper, so a kOr node has at least two children.
    // Longer chains stay flat: "a=1 || b=2 || c=3" gives one node with three children.
    if (Cur().kind != Tok::kOr) return first;
    Expr node;
    node.kind = Expr::Kind::kOr;
    node.children.push_back(std::move(*first));
    while (Cur().kind == Tok::kOr) {
      ++i_;
      auto next = And(depth);
      if (!next) return next;
      node.children.push_back(std::move(*next));
    }
    return node;
  }

  // Same shape as Or, one level tighter. The depth is passed on unchanged, since only parentheses
  // raise it.
  base::Result<Expr> And(int depth) {
    auto first = Term(depth);
    if (!first) return first;
    if (Cur().kind != Tok::kAnd) return first;
    Expr node;
    node.kind = Expr::Kind::kAnd;
    node.children.push_back(std::move(*first));
    while (Cur().kind == Tok::kAnd) {
      ++i_;
      auto next = Term(depth);
      if (!next) return next;
      node.children.push_back(std::move(*next));
    }
    return node;
  }

  base::Result<Expr> Term(int depth) {
    if (Cur().kind == Tok::kOpen) {
      // Bounds the recursion before going deeper. Depth starts at 0, so 32 nested parentheses pass
      // and the 33rd is refused.
      if (depth + 1 > kMaxNesting) {
        return std::unexpected(
            ErrorAt(Cur().pos, fmt::format("parentheses nested deeper than {}", kMaxNesting)));
      }
      size_t open = Cur().pos;
      ++i_;
      auto inner = Or(depth + 1);
      if (!inner) return inner;
      if (Cur().kind != Tok::kClose) {
        if (Cur().kind == Tok::kEnd) return std::unexpected(ErrorAt(open, "unclosed \"(\""));
        return std::unexpected(ErrorAt(Cur().pos, "expected \")\""));
      }
      ++i_;
      return inner;
    }
    // Counts over the whole filter, whatever the nesting, because one Parser handles one text. The
    // 201st comparison is refused.
    if (++comparisons_ > kMaxComparisons) {
      return std::unexpected(
          ErrorAt(Cur().pos, fmt::format("more than {} comparisons", kMaxComparisons)));
    }
    Expr cmp;
    cmp.kind = Expr::Kind::kCompare;
    auto left = Value();
    if (!left) return std::unexpected(left.error());
    cmp.left = std::move(*left);
    if (Cur().kind != Tok::kCompare) {
      return std::unexpected(ErrorAt(Cur().pos, "expected a comparison operator"));
    }
    cmp.op = Cur().op;
    cmp.any = Cur().any;
    ++i_;
    auto right = Value();
    if (!right) return std::unexpected(right.error());
    cmp.right = std::move(*right);
    return cmp;
  }

  base::Result<Operand> Value() {
    const Token& tok = Cur();
    Operand op;
    op.pos = tok.pos;
    switch (tok.kind) {
      case Tok::kText:
        op.kind = Operand::Kind::kText;
        op.text = tok.text;
        break;
      case Tok::kPlaceholder:
        op.kind = Operand::Kind::kPlaceholder;
        op.text = tok.text;
        break;
      case Tok::kNumber: {
        auto number = Number(tok);
        if (!number) return number;
        // Replaces the whole operand, including the position set above; the helper fills in the
        // same position itself.
        op = std::move(*number);
        break;
      }
      case Tok::kIdent: {
        auto ident = Identifier(tok);
        if (!ident) return ident;
        op = std::move(*ident);
        break;
      }
      case Tok::kEnd:
        return std::unexpected(ErrorAt(tok.pos, "unexpected end of filter, expected an operand"));
      default:
        return std::unexpected(ErrorAt(tok.pos, "expected an operand"));
    }
    ++i_;
    return op;
  }

  static base::Result<Operand> Number(const Token& tok) {
    Operand op;
    op.pos = tok.pos;
    const char* begin = tok.text.data();
    const char* end = begin + tok.text.size();
    if (tok.text.find('.') == std::string::npos) {
      int64_t v = 0;
      // A whole number that does not fit int64_t falls through to the double below:
      // "9223372036854775808" is one above the maximum and becomes a real. "5.0" is a real too,
      // because it contains a point.
      auto [ptr, ec] = std::from_chars(begin, end, v);
      if (ec == std::errc() && ptr == end) {
        op.kind = Operand::Kind::kInt;
        op.int_value = v;
        return op;
      }
    }
    double d = std::strtod(tok.text.c_str(), nullptr);
    if (!std::isfinite(d)) return std::unexpected(ErrorAt(tok.pos, "number out of range"));
    op.kind = Operand::Kind::kReal;
    op.real_value = d;
    return op;
  }

  static base::Result<Operand> Identifier(const Token& tok) {
    Operand op;
    op.pos = tok.pos;
    const std::string& t = tok.text;
    // With a modifier these words are not constants: "null:isset" goes on and is refused by the
    // modifier check.
    if (tok.modifier.empty()) {
      if (t == "null") {
        op.kind = Operand::Kind::kNull;
        return op;
      }
      if (t == "true" || t == "false") {
        op.kind = Operand::Kind::kBool;
        op.bool_value = t == "true";
        return op;
      }
    }
    std::vector<std::string> segs;
    size_t start = t[0] == '@' ? 1 : 0;
    while (true) {
      size_t dot = t.find('.', start);
      std::string seg = t.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (!ValidSegment(seg)) {
        return std::unexpected(
            ErrorAt(tok.pos, fmt::format("malformed identifier \"{}\"", Excerpt(t))));
      }
      segs.push_back(std::move(seg));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // The limit is 8 parts: six fields plus two leading parts, such as "collection" and the
    // collection's name.
    if (segs.size() > kMaxPathSegments + 2) {
      return std::unexpected(ErrorAt(tok.pos, "identifier has too many parts"));
    }
    auto need = [&](size_t n, std::string_view what) -> base::Status {
      if (segs.size() != n) {
        return std::unexpected(ErrorAt(tok.pos, fmt::format("\"{}\" {}", Excerpt(t), what)));
      }
      return base::Ok();
    };
    if (!tok.modifier.empty() && !(t.starts_with("@request.body.") && tok.modifier == "isset")) {
      return std::unexpected(ErrorAt(
          tok.pos,
          fmt::format("unknown modifier \":{}\" (only @request.body fields take \":isset\")",
                      Excerpt(tok.modifier))));
    }
    if (t[0] != '@') {
      op.kind = Operand::Kind::kField;
      op.path = std::move(segs);
      return op;
    }
    if (segs[0] == "request" && segs.size() >= 2) {
      const std::string& part = segs[1];
      base::Status ok;
      if (part == "method") {
        op.kind = Operand::Kind::kMethod;
        ok = need(2, "takes no field");
      } else if (part == "auth" || part == "body" || part == "query") {
        op.kind = part == "auth"   ? Operand::Kind::kAuth
                  : part == "body" ? Operand::Kind::kBody
                                   : Operand::Kind::kQuery;
        ok = need(3, "must name exactly one field");
        op.isset = tok.modifier == "isset";
      } else {
        return std::unexpected(
            ErrorAt(tok.pos, fmt::format("unknown identifier \"{}\"", Excerpt(t))));
      }
      if (!ok) return std::unexpected(ok.error());
      // The leading parts are dropped: "@request.auth.id" keeps just "id", and "@request.method"
      // ends with an empty path.
      op.path.assign(segs.begin() + 2, segs.end());
      return op;
    }
    if (segs[0] == "collection") {
      if (segs.size() < 3) {
        return std::unexpected(
            ErrorAt(tok.pos, fmt::format("\"{}\" must name a collection and a field", Excerpt(t))));
      }
      op.kind = Operand::Kind::kCollection;
      // The collection's name stays as the first element: "@collection.posts.owner" gives "posts",
      // "owner".
      op.path.assign(segs.begin() + 1, segs.end());
      return op;
    }
    return std::unexpected(ErrorAt(tok.pos, fmt::format("unknown identifier \"{}\"", Excerpt(t))));
  }

  std::vector<Token> toks_;
  size_t i_ = 0;
  int comparisons_ = 0;
};

}  // namespace

base::Result<ParsedFilter> Parse(std::string_view text) {
  if (text.size() > kMaxFilterBytes) {
    return std::unexpected(
        InvalidFilter(fmt::format("the filter is longer than {} bytes", kMaxFilterBytes)));
  }
  auto tokens = Lexer(text).Run();
  if (!tokens) return std::unexpected(tokens.error());
  return Parser(std::move(*tokens)).Run();
}

base::Result<ParsedFilter> ParseCache::Get(std::string_view text) {
  // Parse refuses such a text by its length alone, so it costs no lock, hashing or cache entry.
  if (text.size() > kMaxFilterBytes) return Parse(text);
  {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(text); it != index_.end()) {
      // splice relinks the node without copying it, so the iterators held in index_ stay valid.
      entries_.splice(entries_.begin(), entries_, it->second);
      return it->second->second;
    }
  }
  // Parsing runs without the lock, so a long text does not hold up lookups by other threads.
  auto parsed = Parse(text);
  if (!parsed || capacity_ == 0) return parsed;
  std::lock_guard lock(mu_);
  // The lock was released while parsing, so another thread may have stored the same text. A second
  // list entry would get no index entry of its own, and evicting it would erase the one belonging
  // to the first.
  if (auto it = index_.find(text); it != index_.end()) return it->second->second;
  entries_.emplace_front(std::string(text), *parsed);
  // The key views the string inside the list entry, not the caller's text, which may be gone after
  // this call. List nodes do not move, so the view holds until the entry is removed.
  index_.emplace(entries_.front().first, entries_.begin());
  while (entries_.size() > capacity_) {
    // The index entry must go first, because its key points into the string that pop_back frees.
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  return parsed;
}

size_t ParseCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Built once, on the first call, and shared by all threads; it holds up to 512 texts.
ParseCache& SharedParseCache() {
  static ParseCache cache(512);
  return cache;
}

}  // namespace tallowfen::framework::filter
