// What the operators, operands and multi-valued fields mean, evaluated in SQLite.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/filter/filter.h"
#include "framework/filter/fixture.h"

namespace tallowfen::framework::filter {
namespace {

using nlohmann::json;
using testing::AuthOf;
using testing::TestDb;

struct Case {
  std::string filter;
  std::string collection;
  std::vector<std::string> want;
  std::string who = "u1";
  json body = json::object();
  json query = json::object();
};

void RunCases(const std::vector<Case>& cases) {
  TestDb db;
  db::Params placeholders = {{"p", "u1"}, {"n", int64_t{6}}, {"pct", "%"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collection + ": " + c.filter + " as " + c.who + " body " + c.body.dump());
    RequestData request{AuthOf(c.who), &c.body, &c.query, "POST"};
    auto expr = Compile(c.filter, db.schema(), c.collection, request, placeholders);
    ASSERT_TRUE(expr) << expr.error().Text();
    auto rows = db.Select(c.collection, *expr);
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(*rows, c.want) << expr->sql;
    // Compiled for one row at a time, the filter keeps the same rows.
    auto one =
        Compile(c.filter, db.schema(), c.collection, request, placeholders, {.single_row = true});
    ASSERT_TRUE(one) << one.error().Text();
    auto one_rows = db.Select(c.collection, *one);
    ASSERT_TRUE(one_rows) << one_rows.error().Text();
    EXPECT_EQ(*one_rows, c.want) << one->sql;
  }
}

TEST(Semantics, NullEmptyAndComparisons) {
  RunCases({
      // d1 has '' and d2 NULL in document_file_id; d3 has "f1".
      {"document_file_id = null", "vq_documents", {"d1", "d2"}},
      {"document_file_id != null", "vq_documents", {"d3"}},
      {"document_file_id = ''", "vq_documents", {"d1", "d2"}},
      {"null = document_file_id", "vq_documents", {"d1", "d2"}},
      {"document_file_id != 'f1'", "vq_documents", {"d1", "d2"}},
      // Field against field: '' and NULL are one value; last_processed < updated on text.
      {"document_file_id = last_processed", "vq_documents", {"d1", "d2"}},
      {"last_processed < updated", "vq_documents", {"d1", "d2"}},
      {"score > 5", "notes", {"n3", "n4"}},
      {"score >= 5 && score <= 5", "notes", {"n1"}},
      {"score < {:n}", "notes", {"n1", "n2"}},
      {"score > null", "notes", {}},
      {"flag = true", "notes", {"n1"}},
      {"flag = false", "notes", {"n2", "n3", "n4"}},
      {"id = 'n1' || id = 'n2' && score = 5", "notes", {"n1"}},
      {"(id = 'n1' || id = 'n2') && score = 0", "notes", {"n2"}},
      {"id = \"n3\"", "notes", {"n3"}},
      {"'n3' = id", "notes", {"n3"}},
      {"1 = 1.0 && id = 'n1'", "notes", {"n1"}},
      {"'1' = 1", "notes", {}},
  });
}

TEST(Semantics, ContainsIsEscapedAndIgnoresAsciiCase) {
  RunCases({
      {"title ~ '50%'", "notes", {"n1"}},
      {"title ~ 'A_C'", "notes", {"n3"}},
      {"title ~ {:pct}", "notes", {"n1"}},
      {"title !~ 'off'", "notes", {"n3", "n4"}},
      {"title ~ ''", "notes", {"n1", "n2", "n3", "n4"}},
      {"name ~ 'ALPHA'", "vq_documents", {"d1"}},
      // The pattern comes from another field: escaped in SQL too.
      {"'a_c and more' ~ title", "notes", {"n3"}},
      {"'abc' ~ title", "notes", {"n4"}},
      {"document_file_id !~ 'f'", "vq_documents", {"d1", "d2"}},
  });
}

TEST(Semantics, RequestValues) {
  json body = {{"title", "50% off"}, {"flag", false}, {"score", "7"}, {"tags", {"a", "x"}}};
  RunCases({
      {"title = @request.body.title", "notes", {"n1"}, "u1", body},
      {"@request.body.title:isset = true && id = 'n1'", "notes", {"n1"}, "u1", body},
      {"@request.body.title:isset = false", "notes", {}, "u1", body},
      {"@request.body.owner:isset = false && id = 'n1'", "notes", {"n1"}, "u1", body},
      // A key sent as null is set, and reads as null.
      {"@request.body.title:isset = true && @request.body.title = null && id = 'n2'",
       "notes",
       {"n2"},
       "u1",
       json{{"title", nullptr}}},
      {"@request.body.flag = false && id = 'n1'", "notes", {"n1"}, "u1", body},
      // A missing bool is null, not false.
      {"@request.body.flag = false", "notes", {}, "u1", json::object()},
      {"@request.body.flag = null && id = 'n1'", "notes", {"n1"}, "u1", json::object()},
      {"@request.body.flag = true && id = 'n1'", "notes", {"n1"}, "u1", json{{"flag", "1"}}},
      // A number sent as text compares as the number.
      {"score = @request.body.score", "notes", {"n3", "n4"}, "u1", body},
      {"tags ?= @request.body.tags", "notes", {"n1", "n3"}, "u1", body},
      {"@request.body.tags ?= 'x' && id = 'n1'", "notes", {"n1"}, "u1", body},
      {"@request.body.tags = 'a'", "notes", {}, "u1", body},
      {"@request.query.q = 'n2' && id = @request.query.q",
       "notes",
       {"n2"},
       "u1",
       json::object(),
       json{{"q", "n2"}}},
      {"@request.query.missing = null && id = 'n1'", "notes", {"n1"}},
      {"@request.method = 'POST' && id = 'n1'", "notes", {"n1"}},
      {"@request.method = 'GET'", "notes", {}},
      {"owner = {:p}", "notes", {"n1"}},
      // Nobody: id is '', every other field null; a superuser record lacks `account`.
      {"@request.auth.id = '' && @request.auth.email = null && id = 'n1'",
       "notes",
       {"n1"},
       "nobody"},
      {"@request.auth.account = null && @request.auth.collectionName = '_superusers' && "
       "@request.auth.email = 'root@example.com' && id = 'n1'",
       "notes",
       {"n1"},
       "s1"},
      {"@request.auth.verified = true && @request.auth.collectionName = 'users' && id = 'n1'",
       "notes",
       {"n1"}},
  });
}

TEST(Semantics, MultiValuedFieldsAllAndAny) {
  // n1 tags [a b], readers [u1 u2]; n2 [] []; n3 [a] [u1], workspaces [w1 w2];
  // n4 tags NULL, readers '', workspaces [w1]. w1 is in acc1, w2 in acc2.
  RunCases({
      {"tags ?= 'a'", "notes", {"n1", "n3"}},
      {"tags = 'a'", "notes", {"n3"}},
      {"tags ?!= 'a'", "notes", {"n1", "n2", "n4"}},
      {"tags != 'a'", "notes", {"n2", "n4"}},
      {"tags = null", "notes", {"n2", "n4"}},
      {"tags != null", "notes", {"n1", "n3"}},
      {"tags ?~ 'B'", "notes", {"n1"}},
      {"tags ?> 'a'", "notes", {"n1"}},
      {"readers ?= @request.auth.id", "notes", {"n1"}, "u2"},
      {"readers.id ?= @request.auth.id", "notes", {"n1", "n3"}},
      {"readers.id = @request.auth.id", "notes", {"n3"}},
      {"@request.auth.id ?= readers.id", "notes", {"n1"}, "u2"},
      {"readers.account ?= @request.auth.account", "notes", {"n1", "n3"}, "u2"},
      // Two hops through a multiple relation.
      {"workspaces.account ?= @request.auth.account", "notes", {"n3"}, "u3"},
      {"workspaces.account = @request.auth.account", "notes", {"n4"}},
      {"workspaces.account.owner ?= 'u3'", "notes", {"n3"}},
      // Two empty lists are each one null value, and null equals null.
      {"workspaces.name ?= readers.email", "notes", {"n2"}},
      {"tags ?= tags && id = 'n1'", "notes", {"n1"}},
      {"tags = tags && id = 'n1'", "notes", {}},
      // Single relation paths, one and two hops.
      {"owner.account = 'acc1'", "notes", {"n1"}},
      {"owner.account.name = 'Alpha'", "notes", {"n1"}},
      {"owner.account.name = null", "notes", {"n2", "n3", "n4"}},
  });
}

TEST(Semantics, CollectionJoins) {
  RunCases({
      // Several references are the same row: d2 is in acc2.
      {"@collection.vq_documents.account = 'acc1' && @collection.vq_documents.id = 'd2'",
       "notes",
       {}},
      {"@collection.vq_documents.account = 'acc2' && @collection.vq_documents.id = 'd2' && id = "
       "'n1'",
       "notes",
       {"n1"}},
      {"@collection.vq_documents.id ?= 'nope' || id = 'n2'", "notes", {"n2"}},
      // Over an empty collection the rest still decides, with the row all null.
      {"@collection.empty_things.name = 'x' || id = 'n2'", "notes", {"n2"}},
      {"@collection.empty_things.name = null && id = 'n3'", "notes", {"n3"}},
      {"@collection.empty_things.name = 'x'", "notes", {}},
      // Joined with a field of the record, and a path from the joined row.
      {"@collection.users.id = owner && @collection.users.account.name = 'Alpha'", "notes", {"n1"}},
      {"@collection.vq_documents.workspace_id.account = @request.auth.account && "
       "@collection.vq_documents.name = 'Zed' && id = 'n1'",
       "notes",
       {"n1"}},
  });
}

TEST(Semantics, SortOrdersAndBreaksTies) {
  TestDb db;
  const auto& schema = db.schema();
  struct SortCase {
    std::string sort;
    std::string collection;
    std::vector<std::string> want;
  };
  const SortCase cases[] = {
      {"-created", "agent_messages", {"msg3", "msg2", "msg1"}},
      {"+status,-created", "agent_messages", {"msg2", "msg1", "msg3"}},
      // Equal keys keep insertion (rowid) order.
      {"score", "notes", {"n2", "n1", "n3", "n4"}},
      {"-score", "notes", {"n3", "n4", "n1", "n2"}},
      {"", "notes", {"n1", "n2", "n3", "n4"}},
      {"-workspace_id.name, name", "vq_documents", {"d2", "d1", "d3"}},
      {"-account", "wf_execution_summary", {"ex2", "ex1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    auto order = CompileSort(c.sort, schema, c.collection);
    ASSERT_TRUE(order) << order.error().Text();
    auto rows = db.Select(c.collection, SqlExpr{"1", {}}, *order);
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(*rows, c.want) << *order;
  }
  EXPECT_EQ(CompileSort("-created, +name,id", schema, "vq_documents").value_or("?"),
            "t.\"created\" DESC, t.\"name\" ASC, t.\"id\" ASC, t.rowid ASC");
  EXPECT_EQ(CompileSort("-account", schema, "llm_usage_daily").value_or("?"),
            "t.\"account\" DESC, t.\"id\" ASC");
  auto random = CompileSort("@random", schema, "notes", {.alias = "n"});
  ASSERT_TRUE(random);
  EXPECT_EQ(*random, "RANDOM(), n.rowid ASC");
}

}  // namespace
}  // namespace tallowfen::framework::filter
