// The keyword search's query preparation: every query becomes an FTS5 expression (or nothing)
// that FTS5 accepts on a table built like the chunks' full-text index, with bm25 ranking; each
// term the preparation escapes is accepted on its own too.
#include <sqlite3.h>

#include "fuzz/fuzz.h"
#include "search/keyword.h"

namespace tallowfen::fuzz::keyword_query_target {
namespace {

sqlite3* OpenIndex() {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  const char* sql =
      "CREATE TABLE vq_chunks(id TEXT PRIMARY KEY, text_content TEXT);"
      "CREATE VIRTUAL TABLE vq_chunks_fts USING fts5(text_content, content='vq_chunks', "
      "content_rowid='rowid');"
      "INSERT INTO vq_chunks VALUES ('c1', 'What is the retention policy for invoices?'),"
      "('c2', 'Zoë wrote 日本語 notes about AND OR NOT NEAR'), ('c3', 'snake_case and \"quotes\"');"
      "INSERT INTO vq_chunks_fts(vq_chunks_fts) VALUES ('rebuild');";
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  return db;
}

// SQLite's error for the expression, or "" when FTS5 takes it.
std::string Run(sqlite3* db, const std::string& expression) {
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT c.id, bm25(vq_chunks_fts) AS rank FROM vq_chunks_fts "
      "JOIN vq_chunks c ON c.rowid = vq_chunks_fts.rowid WHERE vq_chunks_fts MATCH ?1 "
      "ORDER BY rank LIMIT 10";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  sqlite3_bind_text(stmt, 1, expression.data(), static_cast<int>(expression.size()),
                    SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  std::string error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  return error;
}

}  // namespace
}  // namespace tallowfen::fuzz::keyword_query_target

TALLOWFEN_FUZZ_TARGET(keyword_query) {
  using namespace tallowfen;
  using namespace tallowfen::fuzz::keyword_query_target;
  static sqlite3* db = OpenIndex();
  std::string expression = search::PrepareFTS5Query(data);
  if (!expression.empty()) {
    std::string error = Run(db, expression);
    FUZZ_CHECK(error.empty(), "FTS5 refuses {} prepared from {}: {}", fuzz::Printable(expression),
               fuzz::Printable(data), error);
  }
  (void)search::ShouldPreprocess(data);
  (void)search::PreprocessMixedQuery(data);
  for (const std::string& term : search::ParseQueryTerms(data)) {
    std::string escaped = search::EscapeFTS5Term(term);
    if (escaped.empty()) continue;
    std::string error = Run(db, escaped);
    FUZZ_CHECK(error.empty(), "FTS5 refuses the term {} escaped from {}: {}",
               fuzz::Printable(escaped), fuzz::Printable(term), error);
  }
}
