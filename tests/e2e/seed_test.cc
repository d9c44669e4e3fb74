// `tallowfen seed` on the real binary: a directory of seed files and the embedded ones, applied
// once and skipped afterwards, a bad file rolled back with a failing exit code, and a password
// hash from `seed password-hash` that a seeded user signs in with.

#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include "e2e/harness.h"

namespace tallowfen::e2e {
namespace {

namespace fs = std::filesystem;

// Row counts of the server's database, opened read-only while no server runs.
class ReadOnlyDb {
 public:
  // Takes the data directory and appends "data.db" itself, so pass the directory and not the file.
  // A failed open shows only in ok(), which callers assert before they trust a count.
  explicit ReadOnlyDb(const fs::path& data_dir)
      : db_(data_dir / "data.db", DataDb::Mode::kReadOnly) {}
  bool ok() const { return db_.ok(); }
  // -1 when the query fails (such as a missing table). `table` is one of the test's own names.
  int64_t Count(std::string_view table, std::string_view where = "") const {
    // Both arguments become raw SQL text: Count("accounts", "owner = 'x'") runs SELECT COUNT(*)
    // FROM "accounts" WHERE owner = 'x'. Values inside `where` must bring their own quotes.
    std::string sql = fmt::format("SELECT COUNT(*) FROM \"{}\"", table);
    if (!where.empty()) sql += fmt::format(" WHERE {}", where);
    return db_.Int(sql);
  }

 private:
  DataDb db_;
};

// Counts matches that do not overlap, since each search resumes after the whole previous match:
// "aa" occurs twice in "aaaa". The needle must not be empty, because the position would then never
// advance and the loop would not end.
size_t Occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// A user and the account it owns (referenced across the file), with the password from an
// environment token that falls back to the file's default hash.
constexpr std::string_view kAccountsFile = R"(description: two rows that point at each other
default_password_hash: "$2b$10$abcdefghijklmnopqrstuuKJv4c3vY1v8Yv9mG5Q4Ae7m6cE5bD2a"
collections:
- name: users
  select: SELECT COUNT(*) FROM users WHERE id = {:id}
  insert: INSERT INTO users (id, email, emailVisibility, verified, password, tokenKey, account,
    created, updated) VALUES ({:id}, {:email}, {:emailVisibility}, {:verified}, {:password},
    {:tokenKey}, {:account}, {:created}, {:updated})
  items:
  - id: usrseedfixture1
    email: fixture@seed.example
    emailVisibility: false
    verified: true
    password: __::env::TF_E2E_UNSET_SEED_HASH::default_password_hash::__
    tokenKey: fixturetokenkey-usrseedfixture1
    account: accseedfixture1
    created: __::currentTimestamp::__
    updated: __::currentTimestamp::__
- name: accounts
  select: SELECT COUNT(*) FROM accounts WHERE id = {:id}
  insert: INSERT INTO accounts (id, name, owner, created, updated) VALUES ({:id}, {:name},
    {:owner}, {:created}, {:updated})
  items:
  - id: accseedfixture1
    name: Fixture account
    owner: __ref::users::usrseedfixture1
    created: __::currentTimestamp::__
    updated: __::currentTimestamp::__
)";

// Two workspaces with an update that runs for new and existing items alike.
constexpr std::string_view kWorkspacesFile = R"(collections:
- name: vq_workspaces
  select: SELECT COUNT(*) FROM vq_workspaces WHERE id = {:id}
  insert: INSERT INTO vq_workspaces (id, name, account, parent, path, created, updated)
    VALUES ({:id}, {:name}, {:account}, {:parent}, {:path}, {:created}, {:updated})
  update: UPDATE vq_workspaces SET description = {:description} WHERE id = {:id}
  items:
  - id: wsseedfixture01
    name: Root
    description: seeded at __::currentTimestamp::__
    account: accseedfixture1
    parent: ""
    path: /wsseedfixture01/
    created: __::currentTimestamp::__
    updated: __::currentTimestamp::__
  - id: wsseedfixture02
    name: Child
    description: below the root
    account: accseedfixture1
    parent: wsseedfixture01
    path: /wsseedfixture01/wsseedfixture02/
    created: __::currentTimestamp::__
    updated: __::currentTimestamp::__
)";

// A good first collection, then an item without a column the insert names: nothing stays.
constexpr std::string_view kBadFile = R"(collections:
- name: vq_workspaces
  select: SELECT COUNT(*) FROM vq_workspaces WHERE id = {:id}
  insert: INSERT INTO vq_workspaces (id, name, account, path, created, updated)
    VALUES ({:id}, {:name}, {:account}, {:path}, {:created}, {:updated})
  items:
  - id: wsseedbadfile01
    name: Would be rolled back
    account: accseedfixture1
    path: /wsseedbadfile01/
    created: __::currentTimestamp::__
    updated: __::currentTimestamp::__
- name: accounts
  select: SELECT COUNT(*) FROM accounts WHERE id = {:id}
  insert: INSERT INTO accounts (id, name, owner) VALUES ({:id}, {:name}, {:owner})
  items:
  - id: accseedbadfile1
    owner: usrseedfixture1
)";

class SeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so no command is tried without a
    // binary.
    if (TallowfenBinary().empty()) GTEST_SKIP() << "run through ctest";
  }
  // The conversion service is only checked when serving; one-off commands do without it.
  Server server_{ServerOptions{.config = {.importer_url = "http://127.0.0.1:1"}}};
};

TEST_F(SeedTest, DirectoryIsAppliedOnceThenSkippedAndABadFileRollsBack) {
  // The workspaces name accseedfixture1, which the accounts file creates; the prefixes a- and b-
  // put the accounts first in name order. The two files also cover both extensions, .yaml and
  // .yml.
  fs::path dir = server_.Dir() / "seeds";
  WriteFile(dir / "a-accounts.yaml", kAccountsFile);
  WriteFile(dir / "b-workspaces.yml", kWorkspacesFile);
  // Neither a non-YAML file nor a sub-directory is read.
  WriteFile(dir / "README.md", "not: [yaml");
  // The text is a list that is never closed, so reading either of these files as YAML would be a
  // parse error and break the exit code 0 expected below.
  WriteFile(dir / "nested" / "c.yaml", "not: [yaml");
  const std::vector<std::string> seed_dir = {"seed", "--seed-config", dir.string()};

  // Before the system's migrations there are no tables to seed.
  RunResult early = server_.RunCommand(seed_dir);
  EXPECT_EQ(early.exit_code, 1) << early.err;
  EXPECT_TRUE(HasLogMessage(
      early.err, "Failed to seed database from file: " + (dir / "a-accounts.yaml").string()))
      << early.err;

  RunResult migrate = server_.RunCommand({"migrate", "up"});
  ASSERT_EQ(migrate.exit_code, 0) << migrate.err;

  // The same arguments as the failed run: that attempt must not have left anything behind that
  // would make these items count as existing.
  RunResult first = server_.RunCommand(seed_dir);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_TRUE(HasLogMessage(first.err, "Directory seeding completed successfully!")) << first.err;
  // One user, one account and two workspaces.
  EXPECT_EQ(Occurrences(first.err, "Inserted item"), 4u) << first.err;
  // Only the vq_workspaces collection has an update statement, and it runs for freshly inserted
  // items too, hence two.
  EXPECT_EQ(Occurrences(first.err, "Updated item"), 2u) << first.err;
  EXPECT_NE(first.err.find("Database seeded successfully from YAML configuration!"),
            std::string::npos);
  {
    // The scope closes this connection before the next command works on the same database.
    ReadOnlyDb db(server_.DataDir());
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(db.Count("users"), 1);
    // The file gives the owner as __ref::users::usrseedfixture1. The row matches only if that was
    // resolved to the bare id.
    EXPECT_EQ(db.Count("accounts", "owner = 'usrseedfixture1'"), 1);
    EXPECT_EQ(db.Count("vq_workspaces"), 2);
    // The insert leaves description out, so a match proves that the update ran and that a
    // placeholder inside a longer text is replaced. The child's "below the root" does not match,
    // which leaves one row.
    EXPECT_EQ(db.Count("vq_workspaces", "description LIKE 'seeded at 20%Z'"), 1);
  }

  RunResult again = server_.RunCommand(seed_dir);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Occurrences(again.err, "Inserted item"), 0u) << again.err;
  // Each item's select now finds its row, so all four inserts are skipped, while the two updates
  // still run.
  EXPECT_EQ(Occurrences(again.err, "Skipping existing item"), 4u) << again.err;
  EXPECT_EQ(Occurrences(again.err, "Updated item"), 2u) << again.err;

  WriteFile(server_.Dir() / "bad.yaml", kBadFile);
  RunResult bad =
      server_.RunCommand({"seed", "--seed-config", (server_.Dir() / "bad.yaml").string()});
  EXPECT_EQ(bad.exit_code, 1) << bad.err;
  EXPECT_TRUE(HasLogMessage(bad.err, "Failed to seed database")) << bad.err;
  EXPECT_NE(bad.err.find("failed to seed database: failed to extract values for item "
                         "accseedbadfile1 in accounts: missing value for field name"),
            std::string::npos)
      << bad.err;
  // This is the success message of a single-file run; a directory run logs a different one,
  // checked above.
  EXPECT_FALSE(HasLogMessage(bad.err, "Seeding completed successfully!"));

  RunResult missing = server_.RunCommand({"seed", "--seed-config", (dir / "none.yaml").string()});
  EXPECT_EQ(missing.exit_code, 1) << missing.err;
  EXPECT_TRUE(HasLogMessage(missing.err, "Failed to stat config path")) << missing.err;

  // Opened after both failed runs, so the counts must equal those of the first run. A third
  // workspace would mean that the bad file's first collection had stayed.
  ReadOnlyDb db(server_.DataDir());
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.Count("vq_workspaces"), 2);
  EXPECT_EQ(db.Count("accounts"), 1);
}

TEST_F(SeedTest, EmbeddedFilesSeedUsersWhoSignInWithTheGeneratedHash) {
  const std::string password = "seeded-pass-42";
  // The "-" makes the command read the password from standard input. The line's newline must not
  // become part of the hash, or the sign-in below, which sends the password without it, would
  // fail.
  RunResult hash = server_.RunCommand({"seed", "password-hash", "-"}, password + "\n");
  ASSERT_EQ(hash.exit_code, 0) << hash.err;
  std::string out = hash.out;
  ASSERT_TRUE(out.ends_with("\n")) << out;
  // Dropping the final newline first lets rfind stop at the one before the last line:
  // "note\nhash|rest\n" gives "hash|rest". With a single line rfind returns npos, and npos + 1
  // wraps to 0, which keeps the whole text.
  out.pop_back();
  std::string line = out.substr(out.rfind('\n') + 1);
  std::string bcrypt = line.substr(0, line.find('|'));
  ASSERT_TRUE(bcrypt.starts_with("$2")) << line;
  // Has to be set before the seed run, which takes the users' password hash from this secret. The
  // single quotes make YAML take the hash literally.
  server_.options().config.extra_yaml =
      fmt::format("secrets:\n  SEED_TEST_USER_PASSWORD: '{}'\n", bcrypt);

  ASSERT_EQ(server_.RunCommand({"migrate", "up"}).exit_code, 0);
  // Without --seed-config: every embedded seed file.
  RunResult all = server_.RunCommand({"seed"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_NE(all.err.find("Using secret SEED_TEST_USER_PASSWORD from config"), std::string::npos);
  EXPECT_EQ(all.err.find(bcrypt), std::string::npos) << "the secret's value is never printed";
  {
    ReadOnlyDb db(server_.DataDir());
    ASSERT_TRUE(db.ok());
    // Exact totals of the embedded seed files, so adding or removing an item there means changing
    // the number here. The 42 templates are also expected in two checks further down.
    struct Want {
      const char* table;
      int64_t rows;
    } wants[] = {{"users", 2},         {"accounts", 2},
                 {"vq_workspaces", 3}, {"vq_workspace_metadata", 12},
                 {"vq_documents", 11}, {"vq_document_metadata", 46},
                 {"agents", 3},        {"wf_step_templates", 42}};
    // A missing table counts as -1 and so fails under its own name, without hiding the other
    // tables' results.
    for (const Want& w : wants) EXPECT_EQ(db.Count(w.table), w.rows) << w.table;
    // The same 42 as the table's total, so every template is a system one without an account, be
    // it NULL or empty.
    EXPECT_EQ(db.Count("wf_step_templates", "is_system = 1 AND COALESCE(account, '') = ''"), 42);
  }

  RunResult templates =
      server_.RunCommand({"seed", "--seed-config", "embedded:wf-step-templates.yaml"});
  ASSERT_EQ(templates.exit_code, 0) << templates.err;
  EXPECT_TRUE(HasLogMessage(templates.err, "Seeding completed successfully!")) << templates.err;
  EXPECT_EQ(Occurrences(templates.err, "Skipping existing item"), 42u) << templates.err;
  EXPECT_EQ(Occurrences(templates.err, "Inserted item"), 0u);

  // A seeded user signs in with the password behind the hash and sees their account's
  // documents only.
  int64_t own_documents = -1;
  {
    ReadOnlyDb db(server_.DataDir());
    // Read before the server starts, as the expected value for the API's answer.
    own_documents = db.Count("vq_documents", "account = 'accfernbrook001'");
  }
  // Rules out both -1 from a failed query and 0, with which the comparison at the end would show
  // little.
  ASSERT_GT(own_documents, 0);
  Standin convert;
  ASSERT_TRUE(convert.ok());
  // Replaces the fixture's unreachable address, which was enough for the one-off commands but not
  // for serving.
  server_.options().config.importer_url = convert.url();
  ASSERT_TRUE(server_.Start()) << server_.Stderr();
  EXPECT_TRUE(
      SignIn(server_, "users", "maren.holt@fernbrook.example", "wrong-password").token.empty());
  Session maren = SignIn(server_, "users", "maren.holt@fernbrook.example", password);
  ASSERT_FALSE(maren.token.empty()) << maren.record.dump();
  EXPECT_EQ(maren.record.value("account", ""), "accfernbrook001");
  HttpReply docs =
      Http("GET", server_.Url("/api/collections/vq_documents/records?perPage=1"), maren.Auth());
  ASSERT_EQ(docs.status, 200) << docs.body;
  // totalItems counts the matches across all pages, so one record per page is enough. The fallback
  // of -1 cannot equal the expected count, which is above zero.
  EXPECT_EQ(docs.Json().value("totalItems", -1), own_documents) << docs.body;
  EXPECT_EQ(server_.Stop(), 0);
}

}  // namespace
}  // namespace tallowfen::e2e
