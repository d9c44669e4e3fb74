// Refused filters: syntax, unknown names, hidden fields, limits and hostile input. None of them
// reaches SQLite; the texts that compile carry their values only as bound parameters.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/task.h"
#include "framework/filter/filter.h"
#include "framework/filter/fixture.h"
#include "framework/filter/parser.h"

namespace tallowfen::framework::filter {
namespace {

using testing::AuthOf;
using testing::FakeSchema;
using testing::TestDb;

// One row of a refusal table. Because options defaults to {}, most rows give three members;
// message is matched as a substring, so a row may leave out the position or other wording.
struct Refusal {
  std::string filter;
  std::string collection;
  std::string message;  // a part of the error text
  CompileOptions options = {};
};

// Compiles each row as user u1 with no body and no query, and expects ErrInvalidFilter with the
// row's message in its text. The ASSERT returns from this helper at the first filter that
// compiles, so later rows are not tried, though the calling test goes on.
void ExpectRefused(const std::vector<Refusal>& cases) {
  FakeSchema schema;
  RequestData request{AuthOf("u1"), nullptr, nullptr, "GET"};
  for (const auto& c : cases) {
    // All rows fail at the same source line, so the trace is what tells which filter was at fault.
    SCOPED_TRACE(c.filter);
    auto expr = Compile(c.filter, schema, c.collection, request, {}, c.options);
    ASSERT_FALSE(expr) << expr->sql;
    EXPECT_TRUE(base::Is(expr.error(), ErrInvalidFilter()));
    EXPECT_NE(expr.error().Text().find(c.message), std::string::npos) << expr.error().Text();
  }
}

// Each row breaks one rule of the grammar or of the @ names. The "= 'x'" row shows that positions
// count from 1. In the last row the filter holds a real 0x01 byte, while the expected message
// holds the printable characters \x01.
TEST(Errors, Syntax) {
  ExpectRefused({
      {"id =", "notes", "expected an operand"},
      {"= 'x'", "notes", "expected an operand at position 1"},
      {"id == 'x'", "notes", "unknown operator"},
      {"id <> 'x'", "notes", "unknown operator"},
      {"id", "notes", "expected a comparison operator"},
      {"(id = 'x'", "notes", "unclosed \"(\""},
      {"id = 'x')", "notes", "unbalanced \")\""},
      {"id = 'x' &&", "notes", "unexpected end of filter"},
      {"id = 'x' & id = 'y'", "notes", "expected \"&&\""},
      {"id = 'x' id = 'y'", "notes", "expected \"&&\" or \"||\""},
      {"id = 'x", "notes", "unterminated text"},
      {"id = 1.", "notes", "malformed number"},
      {"id = 1e5", "notes", "malformed number"},
      {"id = {:}", "notes", "malformed placeholder"},
      {"id = {x}", "notes", "expected \"{:\""},
      {"owner..account = 'x'", "notes", "malformed identifier"},
      {"id:isset = true", "notes", "unknown modifier \":isset\""},
      {"@request.body.title:length = 1", "notes", "unknown modifier \":length\""},
      {"@request.auth = 'x'", "notes", "must name exactly one field"},
      {"@request.headers.x = 'x'", "notes", "unknown identifier"},
      {"@request.auth.account.name = 'x'", "notes", "must name exactly one field"},
      {"@request.method.x = 'x'", "notes", "takes no field"},
      {"@collection.notes = 'x'", "notes", "must name a collection and a field"},
      {"@now = 'x'", "notes", "unknown identifier"},
      {"id = 'x' \x01", "notes", "unexpected character \"\\x01\""},
  });
}

// Rows here parse but name something the schema or the caller does not supply. In "owner.nosuch"
// the error names users, because the path has already followed the relation out of notes. The long
// path has seven fields, one over the limit of six.
TEST(Errors, UnknownNamesAndPlaceholders) {
  ExpectRefused({
      {"nosuch = 1", "notes", "unknown field \"nosuch\" in collection \"notes\""},
      {"owner.nosuch = 1", "notes", "unknown field \"nosuch\" in collection \"users\""},
      {"title.name = 1", "notes", "\"title\" in \"title.name\" is not a relation field"},
      {"@collection.nope.id = 1", "notes", "unknown collection \"nope\""},
      {"@collection.users.nosuch = 1", "notes", "unknown field \"nosuch\" in collection \"users\""},
      {"@request.body.nosuch = 1", "notes", "unknown field \"nosuch\""},
      {"id = {:missing}", "notes", "no value for placeholder {:missing}"},
      {"id = 'x'", "nope", "unknown collection \"nope\""},
      {"id = 'x'", "notes", "bad table alias", {.alias = "t; DROP TABLE x"}},
      {"id = 'x'", "notes", "bad parameter prefix", {.param_prefix = "1x"}},
      {"owner.account.owner.account.owner.account.owner = 'x'", "notes", "longer than 6 fields"},
  });
  FakeSchema schema;
  // A collection save sees the same errors, without request values or placeholder values.
  EXPECT_TRUE(Check("id = {:later} && @request.auth.anything = 1", schema, "notes"));
  // The first comparison and its "&&" take columns 1 to 25 and a space takes 26, so acount starts
  // at 27. The whole text is compared here, so a change in wording or in position counting shows
  // up.
  auto bad = Check("@request.auth.id != '' && acount = @request.auth.account", schema, "packs");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "invalid filter: unknown field \"acount\" in collection \"packs\" at position 27");
}

// The same rule texts are run twice: they must compile with default options and be refused once
// client is set. Hidden fields are caught directly, at the end of a relation path and in
// @request.auth. The users.email row is refused for its @collection join, as email itself is not
// hidden.
TEST(Errors, HiddenFieldsServeRulesButNotClients) {
  FakeSchema schema;
  RequestData request{AuthOf("u1"), nullptr, nullptr, "GET"};
  const std::string rules[] = {"token_hash = 'h1'", "created_by.password != ''",
                               "created_by.pending_account_invite = 'x'"};
  for (const auto& rule : rules) {
    EXPECT_TRUE(Check(rule, schema, "account_invites")) << rule;
    EXPECT_TRUE(Compile(rule, schema, "account_invites", request, {})) << rule;
  }
  CompileOptions client{.client = true};
  ExpectRefused({
      {"token_hash = 'h1'", "account_invites", "field \"token_hash\"", client},
      {"created_by.password != ''", "account_invites", "field \"password\"", client},
      {"@request.auth.tokenKey ~ 'a'", "notes", "field \"tokenKey\"", client},
      {"@collection.users.email ~ 'a'", "notes", "@collection.users is not allowed", client},
  });
  // The first key is visible and the second is hidden behind a minus sign, so this fails only if
  // every key is checked and the sign is stripped first.
  auto sort = CompileSort("invited_email,-token_hash", schema, "account_invites", client);
  ASSERT_FALSE(sort);
  EXPECT_NE(sort.error().Text().find("\"token_hash\""), std::string::npos);
  EXPECT_TRUE(CompileSort("-token_hash", schema, "account_invites"));
}

// Sort errors share ErrInvalidFilter with filters but start their text with "invalid sort: ".
// Among the refused keys, tags exists but is multi-valued, and workspaces.name goes through a
// relation with multiple targets.
TEST(Errors, SortKeys) {
  FakeSchema schema;
  for (const char* sort : {"-", ",", "name,", "name;drop", "-name DESC", "nosuch", "tags",
                           "workspaces.name", "name.x", "@rowid"}) {
    auto order = CompileSort(sort, schema, "notes");
    ASSERT_FALSE(order) << sort << " -> " << *order;
    EXPECT_TRUE(base::Is(order.error(), ErrInvalidFilter()));
    EXPECT_TRUE(order.error().Text().starts_with("invalid sort: ")) << order.error().Text();
  }
}

// Tests nesting, comparisons and joins at the largest accepted value and at one more, so an
// off-by-one error in either direction fails.
TEST(Errors, Limits) {
  auto nested = [](int depth) {
    return std::string(depth, '(') + "id = 'x'" + std::string(depth, ')');
  };
  FakeSchema schema;
  EXPECT_TRUE(Check(nested(kMaxNesting), schema, "notes"));
  std::string chain = "id = 'x'";
  // Starts at 1 because chain already holds one comparison, giving exactly kMaxComparisons. At 12
  // bytes per added term the text is about 2.4 KB, well below the length limit, so only the
  // comparison limit is in play.
  for (int i = 1; i < kMaxComparisons; ++i) chain += " || id = 'x'";
  EXPECT_TRUE(Check(chain, schema, "notes"));
  // Eight different collections fill the join limit exactly; empty_things in the table below is
  // the ninth.
  std::string joins = "id != ''";
  for (const char* c : {"users", "accounts", "packs", "agents", "llm_usage", "mcp_servers",
                        "vq_chunks", "vq_documents"}) {
    joins += fmt::format(" && @collection.{}.id != ''", c);
  }
  EXPECT_TRUE(Check(joins, schema, "notes"));
  std::string big(100 * 1024, ' ');
  big += "id = 'x'";
  // The filter with 100000 parentheses breaks two limits and must report the length, so size is
  // checked before nesting. The padded filter shows that blanks count towards the size too.
  ExpectRefused({
      {nested(kMaxNesting + 1), "notes", "parentheses nested deeper than 32"},
      {nested(100000), "notes", "longer than 16384 bytes"},
      {chain + " || id = 'x'", "notes", "more than 200 comparisons"},
      {big, "notes", "longer than 16384 bytes"},
      {joins + " && @collection.empty_things.id = ''", "notes", "more than 8 @collection joins"},
      {"name = '" + std::string(100 * 1024, 'a') + "'", "notes", "longer than 16384 bytes"},
  });
  // The longest chain is still within what SQLite accepts.
  TestDb db;
  auto expr = Compile(chain, db.schema(), "notes", RequestData{}, {});
  ASSERT_TRUE(expr);
  EXPECT_TRUE(db.Select("notes", *expr));
  auto joined = Compile(joins, db.schema(), "notes", RequestData{}, {});
  ASSERT_TRUE(joined);
  EXPECT_TRUE(db.Select("notes", *joined));
}

// Each text may be refused or may compile; if it compiles, none of its hostile pieces may appear
// in the SQL, and the statement must run.
TEST(Errors, HostileTextStaysInParameters) {
  TestDb db;
  RequestData request{AuthOf("u1"), nullptr, nullptr, "GET"};
  // C++ and the filter language both use backslashes. After C++ unescaping, the first text is
  // title = '\'; DROP TABLE notes; --', where the backslash keeps the quote inside the filter's
  // string.
  const std::string hostile[] = {
      "title = '\\'; DROP TABLE notes; --'",
      "title = \"x\\\" OR 1=1 --\"",
      "title ~ '%' || title = ''' OR ''1''=''1'",
      "title = '/* */' && title != '\"notes\"'",
  };
  for (const auto& text : hostile) {
    SCOPED_TRACE(text);
    auto expr = Compile(text, db.schema(), "notes", request, {});
    if (!expr) {
      EXPECT_TRUE(base::Is(expr.error(), ErrInvalidFilter()));
      continue;
    }
    for (const char* piece : {"DROP", "OR 1", "--", "/*", "\"notes\""}) {
      EXPECT_EQ(expr->sql.find(piece), std::string::npos) << expr->sql;
    }
    ASSERT_TRUE(db.Select("notes", *expr));
  }
  auto first = Compile(hostile[0], db.schema(), "notes", request, {});
  ASSERT_TRUE(first);
  // The value has lost its backslash and kept the quote, so the text was unescaped once and then
  // passed on whole as a parameter.
  EXPECT_EQ(first->params.begin()->second, db::Value(std::string("'; DROP TABLE notes; --")));
  ASSERT_TRUE(db.Exec("SELECT count(*) FROM notes"));
  // Here the SQL syntax stands outside the quotes, where it can't be taken as a value, so all of
  // these must fail to compile.
  for (const char* text : {"id = 'x'; DROP TABLE notes", "id = 'x' -- c", "id = 'x' /* c */",
                           "id = 'x' OR 1 = 1", "id = `x`", "id = x'00'"}) {
    EXPECT_FALSE(Compile(text, db.schema(), "notes", request, {})) << text;
  }
}

// With room for two trees, equal pointers mean a cached tree was reused and different ones mean
// the text was parsed again. The order of calls matters, since each Get also changes which entry
// is the oldest.
TEST(ParseCache, ReusesTreesAndEvictsTheLeastRecentlyUsed) {
  ParseCache cache(2);
  auto a = cache.Get("id = 'a'");
  auto b = cache.Get("id = 'b'");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(cache.Get("id = 'a'")->get(), a->get());  // a is now the most recent
  ASSERT_TRUE(cache.Get("id = 'c'"));                 // evicts b
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.Get("id = 'a'")->get(), a->get());
  // b was evicted by c, so this parses it anew and pushes out c, because a was read just before.
  EXPECT_NE(cache.Get("id = 'b'")->get(), b->get());
  EXPECT_FALSE(cache.Get("id ="));
  EXPECT_EQ(cache.Size(), 2u);

  EXPECT_EQ(SharedParseCache().Get("owner = 'u1'")->get(),
            SharedParseCache().Get("owner = 'u1'")->get());
}

// Twelve texts compete for four cache slots, so four tasks keep evicting entries while others look
// them up.
TEST(ParseCache, ConcurrentCompilesAgree) {
  FakeSchema schema;
  ParseCache cache(4);
  std::vector<std::string> texts;
  for (int i = 0; i < 12; ++i) texts.push_back(fmt::format("score = {} || owner.account = 'a'", i));
  std::atomic<int> failures{0};
  {
    base::TaskGroup group;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it; the rest is captured by reference, so
      // Wait must return before those locals go away.
      group.Go("compile", [&, t](const base::Context&) {
        for (int i = 0; i < 600; ++i) {
          // 7 and 12 share no factor, so each task visits all twelve texts, from its own starting
          // point: task 1 takes 1, 8, 3 and so on.
          const auto& text = texts[(i * 7 + t) % texts.size()];
          auto parsed = cache.Get(text);
          auto expr = Compile(text, schema, "notes", RequestData{}, {});
          // f0 holds the number from the text, so a tree mixed up with another text's gives the
          // wrong value, not just a failure.
          if (!parsed || !*parsed || !expr ||
              expr->params.at("f0") != db::Value(int64_t{(i * 7 + t) % 12})) {
            failures++;
          }
        }
      });
    }
    group.Wait();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(cache.Size(), 4u);
}

}  // namespace
}  // namespace tallowfen::framework::filter
