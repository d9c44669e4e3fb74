// A writer killed with SIGKILL in the middle of its saves leaves an intact database that holds
// every record whose save had returned.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>

#include "framework/store/fixture.h"
#include "testing/spawn.h"

namespace tallowfen::framework::store {
namespace {

using testing::TempDir;

constexpr const char* kCollection =
    R"J({"name": "crash", "fields": [{"name": "text", "type": "text", "required": true},
        {"name": "n", "type": "number"}, {"name": "data", "type": "json"}],
        "indexes": ["CREATE INDEX `idx_crash_n` ON `crash` (`n`)"]})J";

// The child: saves records forever, reporting each id on the pipe after its save returned.
TEST(CrashChild, DISABLED_SaveForever) {
  // The parent test passes both variables. Without them the test skips itself, so running the
  // disabled tests by hand does not start an endless loop.
  const char* dir = std::getenv("TF_CRASH_DIR");
  const char* fd_text = std::getenv("TF_CRASH_FD");
  if (!dir || !fd_text) GTEST_SKIP();
  int fd = std::atoi(fd_text);
  auto db = db::Database::OpenDataDir(dir);
  ASSERT_TRUE(db);
  auto store = Store::Open(**db);
  ASSERT_TRUE(store);
  for (int64_t i = 0;; ++i) {
    Record r = *(*store)->NewRecord("crash");
    // The length runs from 200 to 699 and starts again: i = 499 gives 699, i = 500 gives 200. Rows
    // of changing size make the saves differ.
    r.Set("text", std::string(200 + i % 500, 'x'));
    r.Set("n", i);
    r.Set("data", nlohmann::json{{"i", i}, {"pad", std::string(100, 'p')}});
    auto st = (*store)->Save(r);
    ASSERT_TRUE(st) << st.error().Text();
    std::string line = r.Id() + "\n";
    // An id goes out only once its save has returned, so any id the parent reads counts as
    // acknowledged. A line this short is written to a pipe in one piece.
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
}

TEST(CrashSafetyTest, KilledWriterLosesNoAcknowledgedSave) {
  TempDir dir;
  {
    // The inner scope closes the store and then the database before the child opens the same
    // directory.
    auto db = db::Database::OpenDataDir(dir.path());
    ASSERT_TRUE(db);
    auto store = Store::Open(**db);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->SaveCollectionJson(kCollection));
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child is this same test binary, started with a filter that picks only the writer.
  std::string self = ::testing::internal::GetArgvs()[0];
  int devnull = open("/dev/null", O_WRONLY);
  ASSERT_GE(devnull, 0);
  pid_t pid = tallowfen::testing::Spawn(
      {.program = self,
       .args = {"--gtest_filter=CrashChild.DISABLED_SaveForever",
                "--gtest_also_run_disabled_tests"},
       .env = {{"TF_CRASH_DIR", dir.path().string()}, {"TF_CRASH_FD", std::to_string(fds[1])}},
       .stdout_fd = devnull,
       .close_fds = {fds[0]}});
  close(devnull);
  ASSERT_GE(pid, 0);
  // The child now holds the only write end. If the parent kept its own open, the read loop after
  // the kill would never see the end of the pipe and would hang.
  close(fds[1]);
  std::string received;
  auto lines = [&] { return std::count(received.begin(), received.end(), '\n'); };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[4096];
  while (lines() < 400 && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    received.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Fails if the child had already ended, for instance because one of its assertions failed; then
  // nothing was cut short.
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own";
  // Everything the child reported before it died is still in the pipe.
  while (true) {
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    received.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  ASSERT_GE(lines(), 400) << "the writer did not get far enough";

  auto db = db::Database::OpenDataDir(dir.path());
  ASSERT_TRUE(db);
  // Besides the page structure, this compares the index on n with the rows of the table.
  auto check = (*db)->QueryOne("PRAGMA integrity_check");
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_EQ(check->Text(size_t{0}), "ok");
  auto rows = (*db)->Query("SELECT id FROM crash");
  ASSERT_TRUE(rows);
  std::set<std::string> stored;
  for (const auto& r : *rows) stored.insert(r.Text("id"));
  std::istringstream in(received);
  std::string id;
  int missing = 0;
  while (std::getline(in, id)) {
    if (!stored.count(id)) ++missing;
  }
  EXPECT_EQ(missing, 0);
  // There may be more rows than reported ids, since the kill can land after a save has committed
  // but before its id is written.
  EXPECT_GE(stored.size(), static_cast<size_t>(lines()));
  // The store opens normally and keeps working.
  auto store = Store::Open(**db);
  ASSERT_TRUE(store) << store.error().Text();
  Record r = *(*store)->NewRecord("crash");
  r.Set("text", "after");
  EXPECT_TRUE((*store)->Save(r));
}

}  // namespace
}  // namespace tallowfen::framework::store
