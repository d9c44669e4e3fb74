// The filter language: a text compiled against a small schema for a request, as a client
// filter or as a rule, and run. A refusal is an invalid-filter error; an accepted filter passes
// the save-time check, is SQL that SQLite prepares and runs, quotes only schema names and the
// compiler's own constants, and keeps the same rows when compiled for one row at a time. The
// same text as a sort list compiles to an ORDER BY that SQLite accepts.
#include <set>

#include <nlohmann/json.hpp>

#include "framework/filter/filter.h"
#include "framework/filter/fixture.h"
#include "fuzz/fuzz.h"

namespace tallowfen::fuzz::filter_target {
namespace {

namespace flt = framework::filter;

// Every '...' of the SQL is one of the compiler's constants, every "..." a schema name.
bool OnlyKnownTexts(const std::string& sql, const flt::testing::FakeSchema& schema) {
  static const std::set<std::string> kConstants = {"", "[]", "%", "\\", "\\\\", "\\%", "_", "\\_"};
  for (size_t i = 0; i < sql.size(); ++i) {
    char q = sql[i];
    if (q != '\'' && q != '"') continue;
    size_t end = sql.find(q, i + 1);
    if (end == std::string::npos) return false;
    std::string inner = sql.substr(i + 1, end - i - 1);
    if (q == '\'' ? !kConstants.contains(inner) : !schema.KnownName(inner)) return false;
    i = end;
  }
  return true;
}

}  // namespace
}  // namespace tallowfen::fuzz::filter_target

TALLOWFEN_FUZZ_TARGET(filter) {
  using namespace tallowfen;
  using namespace tallowfen::fuzz::filter_target;
  static const flt::testing::TestDb* db = new flt::testing::TestDb();
  static const nlohmann::json body = {
      {"title", "50% off"}, {"tags", {"a", "b"}}, {"flag", false}, {"score", "7"}};
  static const nlohmann::json query = {{"q", "n1"}};
  static const framework::db::Params placeholders = {{"p", "u1"}, {"n", 3.5}};
  static const char* const kWho[] = {"u1", "nobody", "s1", "u4"};
  static const char* const kCollections[] = {"notes", "vq_documents", "users", "empty_things"};

  fuzz::Input in(data);
  uint8_t mode = in.Byte();
  std::string_view text = in.Rest();
  const char* collection = kCollections[(mode >> 2) & 3];
  flt::CompileOptions options{.client = (mode & 1) != 0};
  flt::RequestData request{flt::testing::AuthOf(kWho[(mode >> 4) & 3]), &body, &query,
                           (mode & 0x40) ? "POST" : "GET"};

  if (mode & 0x80) {
    auto order = flt::CompileSort(text, db->schema(), collection, options);
    if (!order) {
      FUZZ_CHECK(base::Is(order.error(), flt::ErrInvalidFilter()), "sort error {}",
                 order.error().Text());
      return;
    }
    FUZZ_CHECK(OnlyKnownTexts(*order, db->schema()), "sort quotes outside text: {}", *order);
    auto rows = db->Select(collection, flt::SqlExpr{"1", {}}, *order);
    FUZZ_CHECK(rows.has_value(), "ORDER BY {} refused: {}", *order, rows.error().Text());
    return;
  }

  auto expr = flt::Compile(text, db->schema(), collection, request, placeholders, options);
  if (!expr) {
    FUZZ_CHECK(base::Is(expr.error(), flt::ErrInvalidFilter()), "compile error {}",
               expr.error().Text());
    return;
  }
  auto checked = flt::Check(text, db->schema(), collection, options);
  FUZZ_CHECK(checked.has_value(), "compiles but fails the check: {}", checked.error().Text());
  FUZZ_CHECK(OnlyKnownTexts(expr->sql, db->schema()), "quotes outside text: {}", expr->sql);
  auto rows = db->Select(collection, *expr);
  FUZZ_CHECK(rows.has_value(), "SQL {} refused: {}", expr->sql, rows.error().Text());
  options.single_row = true;
  auto one = flt::Compile(text, db->schema(), collection, request, placeholders, options);
  FUZZ_CHECK(one.has_value(), "single-row compile failed: {}", one ? "" : one.error().Text());
  auto one_rows = db->Select(collection, *one);
  FUZZ_CHECK(one_rows.has_value(), "single-row SQL {} refused", one->sql);
  FUZZ_CHECK(*one_rows == *rows, "single-row SQL keeps other rows: {} / {}", expr->sql, one->sql);
}
