/*
 * Runs the YAML seeder against a migrated database and checks the rows, the printed progress and
 * the error texts. Most tests write a small file with Write and pass it to Run, which supplies the
 * shared options and collects progress in progress_; others use the shipped seed files. A file
 * counts as a whole: it is applied completely or not at all, and inserting again skips items that
 * exist. The last test loads a file and resolves its references without a database.
 */
#include "seed/seed.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "app/migrated_app.h"
#include "framework/security/password.h"
#include "framework/store/store.h"
#include "testing/temp_dir.h"

namespace tallowfen::seed {
namespace {

using nlohmann::json;

// Defined by the build. The directory has to lie two levels below the one from which the default
// sample is found, as the first test relies on that.
const std::filesystem::path kSeedDir = TALLOWFEN_SEED_DIR;

class SeedTest : public ::testing::Test {
 protected:
  // The seeder gets a pointer to progress_, so both live in the fixture and every Run of a test
  // appends to the same text.
  void SetUp() override { options_.progress = &progress_; }

  // The argument is pasted into the SQL as it stands, so a caller may add a WHERE clause to the
  // table name. A failed query is reported and gives -1, which no real count can equal.
  int64_t Count(const std::string& table) {
    auto n = t_.store().QueryInt("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(n) << n.error().Text();
    return n ? *n : -1;
  }
  std::filesystem::path Write(const std::string& yaml) {
    // The counter gives each file of a test its own name: seed1.yaml, seed2.yaml and so on.
    std::filesystem::path p = t_.dir() / ("seed" + std::to_string(++files_) + ".yaml");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the seeder opens the file.
    std::ofstream(p) << yaml;
    return p;
  }
  base::Status Run(const std::filesystem::path& path, const StringMap& secrets = {}) {
    return RunSeedFromYAML(t_.app(), path, {}, secrets, options_);
  }
  void Scratch() {
    // a and b have no declared type, so SQLite stores what it is given without converting it. With
    // a numeric type the text "007" would come back as 7.
    ASSERT_TRUE(t_.store().Exec("CREATE TABLE scratch (id TEXT PRIMARY KEY, a, b)"));
  }

  testing::MigratedApp t_;
  std::ostringstream progress_;
  SeedOptions options_;
  int files_ = 0;
};

TEST_F(SeedTest, NoPathMeansTheShippedSampleUnderTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is noted here and put back before
  // the outcome is checked.
  std::filesystem::path before = std::filesystem::current_path();
  // Goes two levels up from the seed directory, since the default sample is looked up relative to
  // the working directory.
  std::filesystem::current_path(kSeedDir.parent_path().parent_path());
  auto hash = framework::security::HashPassword("sample-password");
  ASSERT_TRUE(hash);
  // The status is kept and asserted only after the directory is restored, because a failing ASSERT
  // leaves the test at once.
  base::Status st = Run("", {{"SEED_TEST_USER_PASSWORD", *hash}});
  std::filesystem::current_path(before);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Count("vq_documents"), 11);
}

TEST_F(SeedTest, ShippedFilesFillTheCollectionsOnceAndKeepNoCredentials) {
  // The secret holds a finished hash, not the password. The seeder stores it as it is.
  auto hash = framework::security::HashPassword("sample-password");
  ASSERT_TRUE(hash);
  StringMap secrets{{"SEED_TEST_USER_PASSWORD", *hash}};
  // Without the secret the sample is refused as a whole.
  auto refused = Run(kSeedDir / "sample-v0.1.yaml");
  ASSERT_FALSE(refused);
  EXPECT_NE(
      refused.error().Text().find("required secret 'SEED_TEST_USER_PASSWORD' is not set in config"),
      std::string::npos)
      << refused.error().Text();
  // Nothing was left behind by the refused run, so the next one starts from an empty table.
  EXPECT_EQ(Count("users"), 0);

  ASSERT_TRUE(Run(kSeedDir / "sample-v0.1.yaml", secrets));
  ASSERT_TRUE(Run(kSeedDir / "wf-step-templates.yaml"));
  // Used again after the second run, where unchanged numbers show that nothing was inserted twice.
  const std::pair<const char*, int64_t> expected[] = {
      {"users", 2},         {"accounts", 2},
      {"vq_workspaces", 3}, {"vq_workspace_metadata", 12},
      {"vq_documents", 11}, {"vq_document_metadata", 46},
      {"agents", 3},        {"wf_step_templates", 42}};
  for (auto [table, n] : expected) EXPECT_EQ(Count(table), n) << table;
  EXPECT_NE(progress_.str().find("Database seeded successfully from YAML configuration!"),
            std::string::npos);
  EXPECT_NE(progress_.str().find("Using secret SEED_TEST_USER_PASSWORD from config"),
            std::string::npos);
  // The progress text may name the secret but must not contain its value.
  EXPECT_EQ(progress_.str().find(*hash), std::string::npos);

  // Each user got a token key of its own and the hash from the secrets; they can sign in.
  auto users = t_.store().FindAllRecords("users");
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].TokenKey().size(), 50u);
  EXPECT_NE((*users)[0].TokenKey(), (*users)[1].TokenKey());
  // Works only if the hash was stored unchanged; hashing it a second time would make the password
  // fail.
  EXPECT_TRUE((*users)[0].ValidatePassword("sample-password"));
  // References became ids; timestamps are the stored form; JSON fields decode.
  auto accounts = t_.store().FindAllRecords("accounts");
  // The file names the owner by reference, and the stored value is the plain id of the first user.
  EXPECT_EQ((*accounts)[0].GetString("owner"), (*users)[0].Id());
  EXPECT_TRUE((*users)[0].GetDateTime("created"));
  auto templates = t_.store().FindAllRecords("wf_step_templates");
  // The field has to come back as a JSON object, not as a string with JSON inside.
  EXPECT_TRUE((*templates)[0].Get("step_definition").is_object());
  EXPECT_TRUE((*templates)[0].GetBool("is_system"));
  EXPECT_EQ(Count("wf_step_templates WHERE account = ''"), 42);

  // A second run only skips.
  progress_.str("");
  ASSERT_TRUE(Run(kSeedDir / "sample-v0.1.yaml", secrets));
  ASSERT_TRUE(Run(kSeedDir / "wf-step-templates.yaml"));
  // The progress text was emptied just before, so an insert line found here could only come from
  // the second run.
  EXPECT_EQ(progress_.str().find("Inserted item"), std::string::npos);
  EXPECT_NE(progress_.str().find("Skipping existing item sysstep00000042 in collection "
                                 "wf_step_templates"),
            std::string::npos);
  for (auto [table, n] : expected) EXPECT_EQ(Count(table), n) << table;
}

TEST_F(SeedTest, BadFilesAreRefusedWithTheirReason) {
  Scratch();
  const std::string head = "collections:\n";
  // Shared statements for the cases below. The leading blanks are part of the YAML, as these lines
  // continue a list entry. The insert needs both id and a, so an item without a fails.
  const std::string sql =
      "    select: SELECT COUNT(*) FROM scratch WHERE id = {:id}\n"
      "    insert: INSERT INTO scratch (id, a) VALUES ({:id}, {:a})\n";
  // error is a part of the expected text, not all of it. Two cases are easy to misread: cycles are
  // judged by collection, so x1 pointing at x2 inside a is already "a -> a" though no item loops,
  // and the reference a::5 does not find an item whose id is the number 5.
  struct Case {
    std::string name, yaml, error;
  } cases[] = {
      {"no collections", "description: x\n", "at least one collection is required"},
      {"broken yaml", "collections: [\n", "failed to parse YAML: "},
      {"self reference",
       head + "  - name: a\n" + sql +
           "    items:\n      - {id: x1, a: '__ref::a::x2'}\n"
           "      - {id: x2, a: v}\n",
       "circular reference detected: a -> a"},
      {"mutual references",
       head + "  - name: a\n" + sql + "    items: [{id: x1, a: '__ref::b::y1'}]\n" +
           "  - name: b\n" + sql + "    items: [{id: y1, a: '__ref::a::x1'}]\n",
       "circular reference detected: "},
      {"reference to a numeric id",
       head + "  - name: a\n" + sql + "    items: [{id: 5, a: v}]\n  - name: b\n" + sql +
           "    items: [{id: y1, a: '__ref::a::5'}]\n",
       "reference to non-existent item in b.a: a::5"},
      {"reference to an unknown collection",
       head + "  - name: a\n" + sql + "    items: [{id: x1, a: '__ref::zz::x1'}]\n",
       "reference to non-existent collection in a.a: __ref::zz::x1"},
      {"bad reference format",
       head + "  - name: a\n" + sql + "    items: [{id: x1, a: '__ref::a'}]\n",
       "invalid reference format in a.a: __ref::a"},
      {"no name", head + "  - select: s\n    insert: i\n    items: [{id: 1}]\n",
       "collection 0 has no name"},
      {"no select", head + "  - name: a\n    insert: i\n    items: [{id: 1}]\n",
       "collection a has no select statement"},
      {"no insert or update", head + "  - name: a\n    select: s\n    items: [{id: 1}]\n",
       "collection a has no insert or update statement"},
      {"no items", head + "  - name: a\n" + sql, "collection a has no items"},
      {"item not a map", head + "  - name: a\n" + sql + "    items: [x]\n",
       "item 0 in collection a is not a map"},
      {"item without id", head + "  - name: a\n" + sql + "    items: [{a: v}]\n",
       "item 0 in collection a has no id field"},
      {"no blank before columns",
       head + "  - name: a\n    select: SELECT COUNT(*) FROM scratch WHERE id = {:id}\n"
              "    insert: INSERT INTO scratch(id) VALUES ({:id})\n    items: [{id: x1}]\n",
       "failed to extract values for item x1 in a: failed to extract column names from insert "
       "statement"},
      {"column without a field", head + "  - name: a\n" + sql + "    items: [{id: x1}]\n",
       "failed to extract values for item x1 in a: missing value for field a"},
      {"select without a row",
       head + "  - name: a\n    select: SELECT 1 FROM scratch WHERE 0\n"
              "    insert: INSERT INTO scratch (id) VALUES ({:id})\n    items: [{id: x1}]\n",
       "failed to check if item exists in a: "},
      {"column count mismatch",
       head +
           "  - name: a\n    select: SELECT COUNT(*) FROM scratch WHERE id = {:id}\n"
           "    insert: INSERT INTO scratch (id, a) VALUES ({:id})\n    items: [{id: x1, a: v}]\n",
       "column count mismatch for table scratch: statement expects 1 columns but 2 values "
       "provided"},
      {"existing item without insert",
       head + "  - name: a\n    select: SELECT 0\n    update: UPDATE scratch SET a = 1\n"
              "    items: [{id: x1}]\n",
       "collection a has no insert statement for new items"},
      {"required environment variable",
       head + "  - name: a\n" + sql +
           "    items: [{id: x1, a: '__::env::TF_SEED_TEST_UNSET::__'}]\n",
       "failed to process item 0 in collection a: failed to process environment variable token "
       "for field 'a': required environment variable 'TF_SEED_TEST_UNSET' is not set"},
      {"empty secret",
       head + "  - name: a\n" + sql + "    items: [{id: x1, a: '__::secrets::EMPTY::__'}]\n",
       "required secret 'EMPTY' is not set in config"},
      {"infinite number in a list",
       head + "  - name: a\n" + sql + "    items: [{id: x1, a: [1, .inf]}]\n",
       "failed to serialize field 'a' to JSON: "},
      {"a later item fails the whole file",
       head + "  - name: a\n" + sql + "    items: [{id: ok1, a: v}, {id: x2}]\n",
       "missing value for field a"},
  };
  ::unsetenv("TF_SEED_TEST_UNSET");
  for (const Case& c : cases) {
    // Every case gets the EMPTY secret, but only one uses it. It shows that a secret with an empty
    // value counts as not set.
    auto st = Run(Write(c.yaml), {{"EMPTY", ""}});
    ASSERT_FALSE(st) << c.name;
    const std::string& text = st.error().Text();
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(text.rfind("failed to seed database: ", 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
  }
  // The last case matters most here: its first item is valid and only the second fails, yet ok1
  // must not remain either.
  EXPECT_EQ(Count("scratch"), 0);  // every failure rolled its file back
  // The file is never written, so this reaches the read error, which comes before any parsing.
  auto missing = Run(t_.dir() / "nope.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().Text().rfind("failed to seed database: failed to read config file: ", 0), 0u);
}

TEST_F(SeedTest, TokensAndValueForms) {
  Scratch();
  ::setenv("TF_SEED_TEST_SET", "from-env", 1);
  ::unsetenv("TF_SEED_TEST_UNSET");
  // Fixes the time at 1709649000.123 seconds after the epoch, which is 2024-03-05 14:30:00.123
  // UTC, the text expected for r5.
  base::FakeClock clock(base::Time(std::chrono::milliseconds(1'709'649'000'123)));
  options_.clock = &clock;
  // Each row tries one form of value, kept in column a. The update adds a "+" to b each time it
  // runs, so b counts the updates.
  auto path = Write(R"(collections:
  - name: rows
    select: SELECT COUNT(*) FROM scratch WHERE id = {:id}
    insert: INSERT INTO scratch (id, a, b) VALUES ({:id}, {:a}, {:b})
    update: UPDATE scratch SET b = COALESCE(b, '') || '+' WHERE id = {:id} AND {:a} IS NOT NULL
    items:
      - {id: r1, a: '__::env::TF_SEED_TEST_UNSET::default_password_hash::__', b: ''}
      - {id: r2, a: '__::env::TF_SEED_TEST_UNSET::x::y::__', b: ''}
      - {id: r3, a: '__::env::TF_SEED_TEST_SET::fallback::__', b: ''}
      - {id: r4, a: {z: 1, a: '<b>&'}, b: ''}
      - {id: r5, a: 'at __::currentTimestamp::__ sharp', b: ''}
      - {id: r6, a: '__::secrets::PW::__', b: ''}
      - {id: r7, a: true, b: ''}
      - {id: r8, a: "007", b: ''}
      - {id: r9, a: 3.5, b: ''}
)");
  ASSERT_TRUE(Run(path, {{"PW", "hash-value"}}));
  // A missing row is reported with its id and read as empty text, so the test goes on to the other
  // rows.
  auto value = [&](const std::string& id) {
    auto row = t_.store().QueryOne("SELECT a, b FROM scratch WHERE id = {:id}", {{"id", id}});
    EXPECT_TRUE(row) << id;
    return row ? row->Text("a") : std::string();
  };
  EXPECT_EQ(value("r1"), "");  // no default_password_hash in the file: empty, no error
  // Split at "::", a token with a default has five parts, as in r3. The extra "::y" makes six, so
  // the value is no token and is stored as written.
  EXPECT_EQ(value("r2"), "__::env::TF_SEED_TEST_UNSET::x::y::__");  // six parts: literal
  // The variable is set, so its value wins over the default "fallback".
  EXPECT_EQ(value("r3"), "from-env");
  EXPECT_EQ(value("r4"), R"({"a":"\u003cb\u003e\u0026","z":1})");
  EXPECT_EQ(json::parse(value("r4"))["a"], "<b>&");
  // The timestamp token is replaced inside a longer text; the words around it stay.
  EXPECT_EQ(value("r5"), "at 2024-03-05 14:30:00.123Z sharp");
  EXPECT_EQ(value("r6"), "hash-value");
  // A YAML boolean is stored as a number, so true reads back as 1.
  EXPECT_EQ(value("r7"), "1");
  // The quotes in the file make this a string, and the leading zeros survive.
  EXPECT_EQ(value("r8"), "007");
  EXPECT_EQ(value("r9"), "3.5");
  EXPECT_NE(progress_.str().find("Using TF_SEED_TEST_SET from environment"), std::string::npos);
  // The update runs for every item, new or existing.
  ASSERT_TRUE(Run(path, {{"PW", "hash-value"}}));
  auto b = t_.store().QueryOne("SELECT b FROM scratch WHERE id = 'r3'");
  // r3 goes in with an empty b. The first run inserts it and then updates it to "+", and the
  // second skips the insert and updates it to "++".
  EXPECT_EQ(b->Text("b"), "++");
  // Two runs over nine items still leave nine rows.
  EXPECT_EQ(Count("scratch"), 9);
}

TEST(SeedConfigTest, ReferencesResolveToTheNamedItemsId) {
  // The directory is created just for this test, which needs no application or database.
  tallowfen::testing::TempDir tmp("tf_seedcfg");
  const std::filesystem::path& dir = tmp.path();
  // The statements "s" and "i" are not valid SQL. That does no harm, because loading checks only
  // that they are present and nothing here executes them.
  std::ofstream(dir / "f.yaml") << R"(default_password_hash: h
collections:
  - name: parents
    select: s
    insert: i
    items: [{id: p1}]
  - name: children
    select: s
    insert: i
    items: [{id: c1, parent: '__ref::parents::p1', nested: {p: '__ref::parents::p1'}}]
)";
  auto config = LoadSeedConfig(dir / "f.yaml");
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->default_password_hash, "h");
  // Changes the config in place, so the items have to be read after this call.
  ASSERT_TRUE(ResolveReferences(*config));
  // children is the second collection in the file, hence index 1.
  const json& child = config->collections[1].items[0];
  // "__ref::parents::p1" names the collection and the item, and what remains is the item's id.
  EXPECT_EQ(child["parent"], "p1");
  EXPECT_EQ(child["nested"]["p"], "__ref::parents::p1");  // nested values are never tokens
}

}  // namespace
}  // namespace tallowfen::seed
