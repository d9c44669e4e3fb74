// Failures under a running server: a database file that goes bad answers 500 (never a client
// error) while the server goes on serving, and a client's expensive filter stops at the query
// budget or as soon as its client leaves.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "e2e/owner_fixture.h"
#include "testing/accounts.h"
#include "testing/wait.h"
#include "testing/wire_client.h"

namespace tallowfen::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kPassword[] = "password123";
constexpr char kGeneric[] = "Something went wrong while processing your request.";

class FailuresTest : public OwnerServerTest {
 protected:
  // Starts a server, with `overlay` as its configuration overlay when given, and its first
  // user; signs in as the administrator.
  void StartServer(std::string_view overlay = {}) {
    ASSERT_NO_FATAL_FAILURE(StartWithOwner({}, overlay));
    admin_ = SignIn(*server_, "_superusers", kOwnerEmail, kPassword);
    ASSERT_FALSE(admin_.token.empty()) << admin_.record.dump();
  }

  HttpReply SignUp(const std::string& email) {
    return HttpJson("POST", server_->Url("/api/collections/users/records"),
                    testing::SignUpBody(email, kPassword));
  }
  bool Healthy() { return Http("GET", server_->Url("/api/health")).status == 200; }
  uint16_t Port() const {
    std::string url = server_->Url();
    return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }

  // 20000 users, each with an account that it owns, written straight into the database.
  void SeedUsers() {
    DataDb db(server_->DataDir() / "data.db", DataDb::Mode::kReadWrite);
    ASSERT_TRUE(db.ok());
    constexpr char kNow[] = "2026-01-01 00:00:00.000Z";
    ASSERT_EQ(db.Exec(fmt::format(
                  "BEGIN; "
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                  "INSERT INTO accounts (id, name, owner, created, updated) "
                  "SELECT printf('a%014d', i), 'load ' || i, printf('u%014d', i), '{0}', '{0}' "
                  "FROM n; "
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                  "INSERT INTO users (id, email, emailVisibility, verified, password, tokenKey, "
                  "account, created, updated) "
                  "SELECT printf('u%014d', i), printf('load%d@load.example', i), 0, 0, 'x', "
                  "printf('key%d', i), printf('a%014d', i % 20000 + 1), '{0}', '{0}' FROM n; "
                  "COMMIT;",
                  kNow)),
              "");
  }

  // A list filter of `n` comparisons, each over a path of six relations (users and accounts
  // point at each other), none of which holds: every row runs every one of them. Over the
  // seeded rows 5 take about 0.4 s, 200 far longer than any test waits.
  static std::string HeavyListTarget(int n) {
    std::string f;
    for (int i = 0; i < n; ++i) {
      if (i > 0) f += " || ";
      f += fmt::format("account.owner.account.owner.account.name ~ 'none{}'", i);
    }
    return "/api/collections/users/records?perPage=1&skipTotal=1&filter=" + UrlEncode(f);
  }

  Session admin_;
};

TEST_F(FailuresTest, ACorruptDatabaseAnswers500AndTheServerStaysUp) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_EQ(SignUp("before@example.com").status, 200);

  // Everything into the main file, then every page after the first (header and schema) turns
  // to garbage. The server's connections see the checkpoint and read the pages again.
  const fs::path file = server_->DataDir() / "data.db";
  {
    DataDb db(file, DataDb::Mode::kReadWrite);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(tallowfen::testing::WaitFor(
        [&] { return db.Int("PRAGMA wal_checkpoint(TRUNCATE)") == 0; }, std::chrono::seconds(10)));
    const int64_t page = db.Int("PRAGMA page_size");
    ASSERT_GT(page, 0);
    const auto size = static_cast<int64_t>(fs::file_size(file));
    ASSERT_GT(size, 2 * page);
    std::FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, static_cast<long>(page), SEEK_SET);
    const std::string garbage(static_cast<size_t>(size - page), '\xA5');
    EXPECT_EQ(std::fwrite(garbage.data(), 1, garbage.size(), f), garbage.size());
    std::fclose(f);
  }

  struct Case {
    const char* what;
    HttpReply reply;
  };
  const Case cases[] = {
      {"sign-up", SignUp("after@example.com")},
      {"superuser list",
       Http("GET", server_->Url("/api/collections/users/records"), admin_.Auth())},
      {"password sign-in",
       HttpJson("POST", server_->Url("/api/collections/users/auth-with-password"),
                {{"identity", kOwnerEmail}, {"password", kPassword}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply.status, 500) << c.what << ": " << c.reply.body;
    EXPECT_EQ(c.reply.Json().value("message", ""), kGeneric) << c.what;
    EXPECT_EQ(c.reply.body.find("malformed"), std::string::npos) << c.what;
  }
  EXPECT_TRUE(Healthy());
  EXPECT_TRUE(HasLogMessage(server_->Stderr(), "Request failed"));
}

TEST_F(FailuresTest, AnExpensiveFilterStopsAtTheBudgetAndTheServerGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartServer("server:\n  query_budget_ms: 1\n"));
  ASSERT_NO_FATAL_FAILURE(SeedUsers());
  // Well within the default budget, far beyond this one.
  HttpReply r = Http("GET", server_->Url(HeavyListTarget(5)), admin_.Auth());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Json().value("message", ""), "The filter is too expensive.") << r.body;
  EXPECT_TRUE(Healthy());
  EXPECT_EQ(SignUp("still@example.com").status, 200);
}

// The budget here is far longer than the test waits: only the client's leaving can stop the
// query in time, and the request's failure is logged when it does.
TEST_F(FailuresTest, AQueryStopsWhenItsClientLeaves) {
  ASSERT_NO_FATAL_FAILURE(StartServer("server:\n  query_budget_ms: 600000\n"));
  ASSERT_NO_FATAL_FAILURE(SeedUsers());
  {
    framework::http::testing::WireClient client(Port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(framework::http::testing::MakeRequest(
        "GET", HeavyListTarget(200), {}, "Authorization: " + admin_.token + "\r\n")));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the query is running by then
    client.Close();
  }
  auto interrupted = [&] {
    for (const json& e : LogEntries(server_->Stderr())) {
      if (e.value("message", "") == "Request failed" &&
          e.value("error", "").find("query interrupted") != std::string::npos)
        return true;
    }
    return false;
  };
  // Far less than the budget (600 s), so that only the leaving can have stopped it.
  EXPECT_TRUE(tallowfen::testing::WaitFor(interrupted, std::chrono::seconds(60)));
  EXPECT_TRUE(Healthy());
}

}  // namespace
}  // namespace tallowfen::e2e
