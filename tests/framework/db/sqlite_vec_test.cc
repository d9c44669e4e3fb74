/*
 * Checks that loading sqlite-vec lets a plain connection create vec0 tables and answer
 * nearest-neighbour queries, and that a failed load names both the path and the variable that set
 * it. The load holds for the whole process, so the failure is tested in a second run of this same
 * binary, started through the shell with the variable set.
 */
#include "framework/db/sqlite_vec.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>

namespace tallowfen::framework::db {
namespace {

TEST(SqliteVecTest, KnnQueryOnInMemoryDatabase) {
  auto loaded = LoadSqliteVec();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  auto exec = [&](const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    return rc == SQLITE_OK ? std::string() : msg;
  };
  ASSERT_EQ(exec("CREATE VIRTUAL TABLE v USING vec0(embedding float[3] distance_metric=cosine)"),
            "");
  // Cosine distances from [1,0,0] are 0 for row 1, about 0.006 for row 3 and 1 for row 2, so k = 2
  // leaves rows 1 and 3, in that order.
  ASSERT_EQ(exec("INSERT INTO v(rowid, embedding) VALUES (1, '[1,0,0]'), (2, '[0,1,0]'), "
                 "(3, '[0.9,0.1,0]')"),
            "");
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT rowid FROM v WHERE embedding MATCH '[1,0,0]' AND k = 2 "
                               "ORDER BY distance",
                               -1, &stmt, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  std::vector<int64_t> ids;
  while (sqlite3_step(stmt) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 3}));
}

TEST(SqliteVecTest, MissingLibraryIsAClearError) {
  // Run in a child so the process-wide load above is not disturbed.
  std::string cmd = std::string("VQ_SQLITE_VEC_PATH=/nonexistent/vec0.so ") +
                    ::testing::internal::GetArgvs()[0] +
                    " --gtest_filter=SqliteVecChild.* --gtest_also_run_disabled_tests > /dev/null";
  // A failed assertion makes the child exit with a nonzero status, which the shell passes on.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(SqliteVecChild, DISABLED_ReportsPath) {
  // Skips when the disabled tests are run directly, without the variable.
  if (!std::getenv("VQ_SQLITE_VEC_PATH")) GTEST_SKIP();
  auto loaded = LoadSqliteVec();
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().Text().find("/nonexistent/vec0.so"), std::string::npos);
  EXPECT_NE(loaded.error().Text().find("VQ_SQLITE_VEC_PATH"), std::string::npos);
}

}  // namespace
}  // namespace tallowfen::framework::db
