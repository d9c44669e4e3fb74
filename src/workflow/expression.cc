/*
 * Finds a "{{ ... }}" expression in a text, compiles what stands between the delimiters and runs
 * it over an environment object. Parsing yields an Expression that holds the content with its
 * shared compiled program; resolving builds an environment of three roots from the
 * ExecutionContext and runs that program on it. The other helpers examine a text or its content
 * without running it. The two that scan character by character share a small quote tracker, so
 * both skip quoted text in the same way.
 */
#include "workflow/expression.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace tallowfen::workflow {
namespace {

// Shared by the parser and the syntax check: "{{", optional blanks, the shortest run of
// characters other than a line break, optional blanks, "}}".
constexpr std::string_view kExprPattern = R"(\{\{\s*(.*?)\s*\}\})";
// The anchors leave room only for blanks around the delimiters, so "id: {{ a }}" does not match. A
// line break may stand next to a delimiter, where \s takes it, but not within the content: "{{
// a\n+ b }}" does not match.
constexpr std::string_view kWholeExprPattern = R"(^\s*\{\{\s*(.*?)\s*\}\}\s*$)";

RE2::Options PatternOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_dot_nl(false);
  return o;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Walks the content, telling for each position whether it is inside quoted text. A quote opens
// when it is not preceded by a backslash and closes at the next such quote of the same kind.
class QuoteTracker {
 public:
  // Returns true when the character at `i` is a quote character or inside quoted text.
  bool Step(std::string_view s, size_t i) {
    char c = s[i];
    bool escaped = i > 0 && s[i - 1] == '\\';
    // Only the kind of quote that opened the text can close it, so the apostrophe in "it's"
    // changes nothing. The closing quote still answers true, as part of the quoted text.
    if (quote_ != 0) {
      if (c == quote_ && !escaped) quote_ = 0;
      return true;
    }
    if ((c == '\'' || c == '"') && !escaped) {
      quote_ = c;
      return true;
    }
    return false;
  }

 private:
  // The quote that opened the current text, or 0 outside quoted text. It carries over from call to
  // call, so one tracker serves one scan that steps through the positions in order.
  char quote_ = 0;
};

// Anything that is not an object, null included, becomes an empty object, so the three roots are
// present in every environment built here. The maps are copied on each call.
Value Env(const ExecutionContext& c) {
  auto map_or_empty = [](const Value& v) { return v.is_object() ? v : Value::object(); };
  return Value{{"workflow_inputs", map_or_empty(c.inputs)},
               {"steps", map_or_empty(c.steps)},
               {"context", map_or_empty(c.context)}};
}

}  // namespace

ExpressionParserImpl::ExpressionParserImpl() : expr_regex_(kExprPattern, PatternOptions()) {}

std::shared_ptr<ExpressionParserImpl> NewExpressionParser() {
  return std::make_shared<ExpressionParserImpl>();
}

base::Result<Expression> ExpressionParserImpl::Parse(std::string_view text) const {
  if (text.empty()) return base::Fail("expression cannot be empty");
  // This test ignores the order of the delimiters: "}} a {{" passes it and is then refused by the
  // pattern below, with the other message.
  if (!IsExpression(text)) {
    return base::Fail(fmt::format("expression must be wrapped in {} and {} delimiters",
                                  kDelimiterStart, kDelimiterEnd));
  }
  re2::StringPiece piece;
  if (!RE2::PartialMatch(text, expr_regex_, &piece)) {
    return base::Fail(fmt::format("invalid expression format: expected {}<expression>{}",
                                  kDelimiterStart, kDelimiterEnd));
  }
  // The capture points into the caller's text, which is why the returned Expression gets its own
  // copy of the content.
  std::string_view capture(piece.data(), piece.size());
  if (capture.empty()) return base::Fail("expression cannot be empty between delimiters");
  auto program = expr::Program::Compile(capture);
  if (!program) {
    return base::Fail(base::Wrap(
        fmt::format("failed to compile expression {}", base::Quote(capture)), program.error()));
  }
  return Expression{std::string(capture), *program};
}

base::Result<Value> EvaluateExpression(const Expression& expression, const Value& env) {
  if (!expression.ast) return base::Fail("expression AST is not compiled");
  auto value = expression.ast->Run(env);
  if (!value) {
    return base::Fail(
        base::Wrap(fmt::format("failed to evaluate expression {}", base::Quote(expression.raw)),
                   value.error()));
  }
  return *value;
}

base::Result<Value> ExpressionResolverImpl::Resolve(const Expression& expression,
                                                    const ExecutionContext& context) const {
  return EvaluateExpression(expression, Env(context));
}

bool IsExpression(std::string_view text) {
  return text.find(kDelimiterStart) != std::string_view::npos &&
         text.find(kDelimiterEnd) != std::string_view::npos;
}

std::optional<std::string> ExtractWholeExpressionContent(std::string_view text) {
  RE2 whole(kWholeExprPattern, PatternOptions());
  re2::StringPiece piece;
  if (!RE2::FullMatch(text, whole, &piece)) return std::nullopt;
  std::string_view capture(piece.data(), piece.size());
  std::string_view content = base::TrimSpace(capture);
  if (content.empty()) return std::nullopt;
  return std::string(content);
}

bool IsSimpleExpressionIdentifier(std::string_view text) {
  return IsIdentifier(base::TrimSpace(text));
}

base::Status ValidateExpressionSyntax(std::string_view content) {
  if (content.empty()) return base::Fail("expression cannot be empty");
  QuoteTracker quotes;
  for (size_t i = 0; i < content.size(); ++i) {
    if (quotes.Step(content, i)) continue;
    if (content[i] != '.') continue;
    size_t j = i + 1;
    while (j < content.size() && IsBlank(content[j])) ++j;
    // Here j has passed at least one blank, so "steps. a" is refused and "steps.a" is not. A dot
    // followed by blanks and then something other than a name is left for the compiler to judge.
    if (j > i + 1 && j < content.size() && (IsAsciiLetter(content[j]) || content[j] == '_')) {
      return base::Fail(
          "invalid expression: whitespace after '.' before the next identifier is not allowed in "
          "member chains (e.g. steps.*.outputs.*); remove the space or use a valid path segment");
    }
  }
  auto program = expr::Program::Compile(content);
  if (!program) return base::Fail(base::Wrap("invalid expression syntax", program.error()));
  return base::Ok();
}

std::vector<std::string> ExtractPaths(std::string_view content) {
  std::vector<std::string> out;
  std::string token;
  auto end_token = [&] {
    // A token counts only when it begins with a root and its dot. In steps.a["x"].b the bracket
    // ends "steps.a", which is kept, while the later ".b" is dropped.
    if (token.starts_with("workflow_inputs.") || token.starts_with("steps.") ||
        token.starts_with("context.")) {
      out.push_back(token);
    }
    token.clear();
  };
  QuoteTracker quotes;
  for (size_t i = 0; i < content.size(); ++i) {
    if (quotes.Step(content, i)) continue;
    char c = content[i];
    if (IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.') {
      token += c;
    } else {
      end_token();
    }
  }
  // Nothing follows the last token to end it; without this call, "workflow_inputs.n" alone would
  // give no path.
  end_token();
  return out;
}

}  // namespace tallowfen::workflow
