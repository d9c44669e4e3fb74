// A small schema of collections shaped like the application's, the same collections as SQLite
// tables filled with a few records, and helpers that run compiled filters against them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "framework/db/value.h"
#include "framework/filter/filter.h"

struct sqlite3;

namespace tallowfen::framework::filter::testing {

class FakeSchema : public Schema {
 public:
  FakeSchema();
  bool HasCollection(std::string_view collection) const override;
  const FieldInfo* Field(std::string_view collection, std::string_view field) const override;
  bool IsView(std::string_view collection) const override;

  struct Collection {
    std::string name;
    std::vector<FieldInfo> fields;
    std::string view_query;  // non-empty for a view
  };
  const std::vector<Collection>& Collections() const { return collections_; }
  // Every collection and field name, for checking the identifiers of generated SQL.
  bool KnownName(std::string_view name) const;

 private:
  std::vector<Collection> collections_;
};

// Signed-in records by short name: "u1" (owner of acc1), "u2" (member of acc1), "u3" (owner of
// acc2), "u4" (a user without an account, not stored), "s1" (a superuser). "nobody" is null.
const nlohmann::json* AuthOf(std::string_view who);

class TestDb {
 public:
  TestDb();  // an in-memory database with every collection of FakeSchema, filled
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  const FakeSchema& schema() const { return schema_; }
  sqlite3* handle() const { return db_; }

  // Runs "SELECT id FROM <collection> t WHERE <sql> ORDER BY <order>" with `params` bound.
  base::Result<std::vector<std::string>> Select(std::string_view collection, const SqlExpr& where,
                                                std::string_view order = "t.id") const;
  // Prepares and steps a statement to the end; the error is SQLite's message.
  base::Status Exec(const std::string& sql, const db::Params& params = {}) const;

  // Compiles `rule` for a request and tells whether record `id` passes it.
  base::Result<bool> Allows(std::string_view rule, std::string_view collection, std::string_view id,
                            std::string_view who, const nlohmann::json* body = nullptr,
                            const nlohmann::json* query = nullptr, std::string method = "GET",
                            const db::Params& placeholders = {}) const;

 private:
  void Insert(std::string_view collection, const std::map<std::string, db::Value>& row);

  FakeSchema schema_;
  sqlite3* db_ = nullptr;
};

}  // namespace tallowfen::framework::filter::testing
