// Generated inputs, from near-valid filters to noise: compiling never crashes, every refusal is
// an invalid-filter error, and every accepted filter is SQL that SQLite prepares and runs, whose
// only quoted texts are schema names and fixed SQL constants.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "framework/filter/filter.h"
#include "framework/filter/fixture.h"

namespace tallowfen::framework::filter {
namespace {

using testing::AuthOf;
using testing::TestDb;

// Grows a filter from a small grammar by random choice: Expr joins terms, a term is a comparison
// or a parenthesised Expr, and Compare puts an operator between two operands. The single engine
// supplies the randomness, so a seed repeats the same run of filters in the same build.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string Filter() {
    std::string s = Expr(0);
    // About one filter in four gets one to three edits. The rest stay grammatical, which keeps the
    // count of accepted filters high enough for the check at the end of the test.
    int mutations = Pick(4) == 0 ? 1 + Pick(3) : 0;
    for (int i = 0; i < mutations; ++i) Mutate(s);
    return s;
  }

 private:
  // The distribution includes both ends, so the result runs from 0 to n - 1 and n must be at least
  // 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <size_t N>
  const char* From(const char* const (&items)[N]) {
    return items[Pick(N)];
  }

  std::string Expr(int depth) {
    // A group opens only at depths 0, 1 and 2, so parentheses nest at most three deep and the
    // recursion ends. The loop below adds another term one time in three, with no fixed limit.
    std::string s = depth < 3 && Pick(4) == 0 ? "(" + Expr(depth + 1) + ")" : Compare();
    while (Pick(3) == 0) s += std::string(Pick(2) ? " && " : " || ") + Term(depth);
    return s;
  }
  std::string Term(int depth) {
    return depth < 3 && Pick(4) == 0 ? "(" + Expr(depth + 1) + ")" : Compare();
  }
  std::string Compare() {
    static const char* const kOps[] = {"=",  "!=",  ">",  ">=",  "<",  "<=",  "~",  "!~",
                                       "?=", "?!=", "?>", "?>=", "?<", "?<=", "?~", "?!~"};
    return Operand() + " " + From(kOps) + " " + Operand();
  }
  std::string Operand() {
    // The test binds {:p} and {:n} but not {:missing}, and its body sends score as the text "7",
    // so unbound placeholders and mixed types both turn up.
    static const char* const kOperands[] = {
        "id",
        "title",
        "tags",
        "readers",
        "readers.id",
        "readers.account.name",
        "workspaces.account",
        "workspaces.account.owner.email",
        "owner",
        "owner.account",
        "owner.account.owner.account.name",
        "score",
        "flag",
        "created",
        "@request.auth.id",
        "@request.auth.account",
        "@request.auth.verified",
        "@request.auth.collectionName",
        "@request.body.title",
        "@request.body.tags",
        "@request.body.flag",
        "@request.body.score",
        "@request.body.flag:isset",
        "@request.query.q",
        "@request.method",
        "@collection.vq_documents.account",
        "@collection.vq_documents.workspace_id.name",
        "@collection.empty_things.name",
        "@collection.users.account",
        "'a%_\\\\b'",
        "'it\\'s'",
        "\"x\"",
        "''",
        "0",
        "7",
        "-1.5",
        "true",
        "false",
        "null",
        "{:p}",
        "{:n}",
        "{:missing}",
        "nosuch",
        "readers.nosuch",
    };
    return From(kOperands);
  }
  void Mutate(std::string& s) {
    static const char* const kNoise[] = {"'",  "\"", ";", "--", "/*",   "(",    ")", "&&",
                                         "||", "&",  "|", "=",  "!",    "?",    ":", ".",
                                         "@",  "{",  "}", "\\", "\x01", "\xff", " ", "x"};
    // The offset may equal the length, in which case an insertion appends and an erasure does
    // nothing.
    size_t at = s.empty() ? 0 : static_cast<size_t>(Pick(static_cast<int>(s.size()) + 1));
    switch (Pick(3)) {
      case 0:
        s.insert(at, From(kNoise));
        break;
      case 1:
        if (!s.empty() && at < s.size()) s.erase(at, 1 + Pick(4));
        break;
      default:
        // Any byte value can go in, zero included, which std::string keeps as part of the text.
        s.insert(at, 1, static_cast<char>(Pick(256)));
    }
  }

  std::mt19937 rng_;
};

// Every '...' literal of the SQL is one the compiler writes itself, and every "..." identifier
// is a name from the schema.
void ExpectOnlyKnownTexts(const std::string& sql, const testing::FakeSchema& schema) {
  static const std::set<std::string> kConstants = {"", "[]", "%", "\\", "\\\\", "\\%", "_", "\\_"};
  for (size_t i = 0; i < sql.size(); ++i) {
    char q = sql[i];
    if (q != '\'' && q != '"') continue;
    // A doubled quote reads here as the end of one text and the start of the next: 'a''b' is
    // checked as a and then b.
    size_t end = sql.find(q, i + 1);
    ASSERT_NE(end, std::string::npos) << sql;
    std::string inner = sql.substr(i + 1, end - i - 1);
    if (q == '\'') {
      EXPECT_TRUE(kConstants.contains(inner)) << "literal '" << inner << "' in " << sql;
    } else {
      EXPECT_TRUE(schema.KnownName(inner)) << "identifier \"" << inner << "\" in " << sql;
    }
    // Resuming after the closing quote keeps it from being taken for an opening one.
    i = end;
  }
}

TEST(Fuzz, GeneratedFiltersNeverCrashAndCompileToValidSql) {
  TestDb db;
  Generator gen(20240611);
  nlohmann::json body = {
      {"title", "50% off"}, {"tags", {"a", "b"}}, {"flag", false}, {"score", "7"}};
  nlohmann::json query = {{"q", "n1"}};
  db::Params placeholders = {{"p", "u1"}, {"n", 3.5}};
  const char* const kWho[] = {"u1", "nobody", "s1"};
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text = gen.Filter();
    SCOPED_TRACE(text);
    RequestData request{AuthOf(kWho[i % 3]), &body, &query, "GET"};
    auto expr = Compile(text, db.schema(), "notes", request, placeholders);
    if (!expr) {
      // A refusal is a normal outcome for generated text, but only with this error kind; any other
      // ends the test.
      ASSERT_TRUE(base::Is(expr.error(), ErrInvalidFilter())) << expr.error().Text();
      continue;
    }
    ++accepted;
    // Check sees neither request nor placeholders, yet must accept whatever Compile accepted.
    ASSERT_TRUE(Check(text, db.schema(), "notes"));
    ExpectOnlyKnownTexts(expr->sql, db.schema());
    auto rows = db.Select("notes", *expr);
    ASSERT_TRUE(rows) << rows.error().Text();
    // Compiled for one row at a time, the filter keeps the same rows.
    auto one = Compile(text, db.schema(), "notes", request, placeholders, {.single_row = true});
    ASSERT_TRUE(one) << one.error().Text();
    auto one_rows = db.Select("notes", *one);
    ASSERT_TRUE(one_rows) << one_rows.error().Text();
    // Both selects use the default order by t.id, so comparing the lists compares which rows were
    // kept.
    EXPECT_EQ(*one_rows, *rows) << expr->sql << "\n" << one->sql;
  }
  // The generator must reach the compiler's SQL paths, not only the parser's errors.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace tallowfen::framework::filter
