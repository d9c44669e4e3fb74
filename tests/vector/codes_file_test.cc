// The file of codes beside the database: its checksum, a load from it, the blocks it does not
// hold as they are (changed since, damaged, another database's), its writes (after a stale
// load, once the store is quiet, racing writes, failing or stopped) and the temporaries a kill
// leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/log_capture.h"
#include "vector/code_reader.h"
#include "vector/codes_file.h"
#include "vector/fixture.h"

namespace tallowfen::vector {
namespace {
namespace codes_file {

using testing::StoreFixture;
using testing::Vec;

using testing::Bg;
using testing::kEightSlots;
using testing::Numbered;
using testing::Range;

std::string FilePath(StoreFixture& f) { return internal::CodesFilePath(f.database().path()); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool SameRows(const internal::ScanIndex::Contents& a, const internal::ScanIndex::Contents& b) {
  auto same = [](const internal::IndexRow& x, const internal::IndexRow& y) {
    return x.key == y.key && x.workspace_id == y.workspace_id && x.doc_id == y.doc_id &&
           x.kind == y.kind && x.set == y.set && x.scale == y.scale && x.error == y.error &&
           x.codes == y.codes;
  };
  return a.rows.size() == b.rows.size() &&
         std::equal(a.rows.begin(), a.rows.end(), b.rows.begin(), same);
}

// A load of the collection's rows on `threads` threads, through the file at its place when
// `with_file` (and it opens).
struct Loaded {
  internal::ScanIndex::Contents contents;
  internal::CodeReadStats stats;
  bool file_opened = false;
};
Loaded Load(StoreFixture& f, std::string_view account, bool with_file, int threads = 3) {
  const std::string collection = CollectionName(account);
  Loaded out;
  std::shared_ptr<const internal::CodesFile> file;
  if (with_file) {
    auto opened = internal::CodesFile::Open(FilePath(f), 3);
    out.file_opened = opened.has_value();
    if (opened) file = *opened;
  }
  internal::ScanIndex index(3);
  auto load = index.BeginLoad(collection);
  auto read = internal::ReadCodeRows(f.database().path(), collection, *load, threads, nullptr,
                                     file.get(), &out.stats);
  EXPECT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(read && *read);
  EXPECT_TRUE(index.FinishLoad(std::move(load)));
  out.contents = index.ContentsOf(collection).value_or(internal::ScanIndex::Contents{});
  return out;
}

// A load through the file equals one from the database alone; returns the former's counts.
internal::CodeReadStats ExpectFileLoadIsRight(StoreFixture& f, std::string_view account) {
  const Loaded want = Load(f, account, false);
  Loaded got;
  for (int threads : {1, 3}) {
    got = Load(f, account, true, threads);
    EXPECT_TRUE(SameRows(got.contents, want.contents)) << threads << " threads";
  }
  return got.stats;
}

void WriteFile(SQLiteVecProvider& store) {
  auto st = store.WriteCodesFile(Bg());
  ASSERT_TRUE(st) << st.error().Text();
}

std::vector<std::string> Ids(SQLiteVecProvider& store, std::string_view account,
                             const SearchRequest& req) {
  auto r = store.Search(Bg(), account, req);
  EXPECT_TRUE(r) << r.error().Text();
  std::vector<std::string> ids;
  for (const SearchResult& s : r.value_or(SearchResponse{}).results) ids.push_back(s.id);
  return ids;
}

// Waits for a condition (a store's background work), giving up after a minute.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

int Temporaries(StoreFixture& f) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(f.dir())) {
    n += e.path().filename().string().starts_with(".vector_codes.bin.tmp-") ? 1 : 0;
  }
  return n;
}

TEST(CodesFileTest, Crc32cIsCastagnoliOnEveryPath) {
  const std::string ascending = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += static_cast<char>(i);
    return s;
  }();
  const struct {
    std::string data;
    uint32_t crc;
  } known[] = {
      {"", 0},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xff'), 0x62A8AB43u},
      {ascending, 0x46DD794Eu},
  };
  for (const auto& k : known) {
    EXPECT_EQ(internal::Crc32c(k.data), k.crc) << k.data.size() << " bytes";
    EXPECT_EQ(internal::Crc32cPortable(k.data), k.crc) << k.data.size() << " bytes";
  }
  std::mt19937 rng(7);
  std::string bytes(200, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  for (size_t at = 0; at < 8; ++at) {
    for (size_t n = 0; at + n <= 80; ++n) {
      const std::string_view piece = std::string_view(bytes).substr(at, n);
      EXPECT_EQ(internal::Crc32c(piece), internal::Crc32cPortable(piece)) << at << "+" << n;
      // Continued over two pieces, the same as over the whole.
      const size_t half = n / 2;
      EXPECT_EQ(internal::Crc32c(piece.substr(half), internal::Crc32c(piece.substr(0, half))),
                internal::Crc32cPortable(piece));
    }
  }
}

TEST(CodesFileTest, ALoadFromTheFileEqualsALoadFromTheDatabase) {
  StoreFixture f(3, SearchPlan::kScan, kEightSlots);
  f.Ensure();
  f.Put("acc", Range(0, 20));
  f.Put("other", Range(20, 23));
  f.Put("acc", {Numbered(30, "d9")}, 4);
  ASSERT_TRUE(f.store().PublishDocumentSet(Bg(), "acc", "d9", {.set = 4}));
  WriteFile(f.store());
  for (const char* account : {"acc", "other"}) {
    SCOPED_TRACE(account);
    const internal::CodeReadStats stats = ExpectFileLoadIsRight(f, account);
    EXPECT_GT(stats.blocks, 0);
    EXPECT_EQ(stats.from_file, stats.blocks);
    EXPECT_EQ(stats.damaged, 0);
  }
  // A store starting on it answers from its copy as the first did.
  const SearchRequest req{.query_vector = {1, 0.5f, 0}, .limit = 30};
  const std::vector<std::string> want = Ids(f.store(), "acc", req);
  ASSERT_EQ(want.size(), 21u);
  auto started = f.MakeStore(3, SearchPlan::kScan);
  started->StartLoading();
  ASSERT_TRUE(Eventually([&] { return !started->Loading(); }));
  EXPECT_FALSE(started->WritingCodesFile());  // nothing was stale
  EXPECT_EQ(Ids(*started, "acc", req), want);
  f.ExpectIntact(started.get());
}

// After each step (the file written just before it), the blocks it changed are read from the
// database and the others from the file, and the copy is right.
TEST(CodesFileTest, BlocksChangedSinceTheFileWasWrittenAreReadFromTheDatabase) {
  StoreFixture f(3, SearchPlan::kScan, kEightSlots);
  f.Ensure();
  // Four full blocks, one document each: d0 in the first, ..., d3 in the fourth.
  std::vector<Vector> rows;
  for (int i = 0; i < 32; ++i) rows.push_back(Numbered(i, fmt::format("d{}", i / 8)));
  f.Put("acc", rows);
  f.Put("other", Range(40, 43));
  ASSERT_EQ(f.Ids("acc", {.query_vector = {1, 0, 0}, .limit = 1}).size(), 1u);
  // That load found no file and has it written in the background: done before the steps.
  ASSERT_TRUE(Eventually([&] { return !f.store().WritingCodesFile(); }));
  struct Step {
    std::string name;
    std::function<void()> run;
    int64_t from_database;  // the blocks it changed that are still there
  };
  const std::vector<Step> steps = {
      {"vectors replaced: their old block and a new last one",
       [&] {
         std::vector<Vector> again = {Numbered(8, "d1"), Numbered(9, "d1"), Numbered(10, "d1")};
         for (Vector& v : again) v.vector = {0.2f, 1, 0.3f};
         f.Put("acc", again);
       },
       2},
      {"a removal by filter that empties a block",
       [&] {
         ASSERT_TRUE(f.store().Delete(Bg(), "acc", {.filter = {{"doc_id", "d0"}}}));
       },
       0},
      {"a move between workspaces: a list alone changes",
       [&] { ASSERT_TRUE(f.store().UpdateDocumentWorkspace(Bg(), "acc", "d3", "w7")); }, 1},
      {"a set written and published into the last block",
       [&] {
         f.Put("acc", {Numbered(50, "d9"), Numbered(51, "d9")}, 5);
         ASSERT_TRUE(f.store().PublishDocumentSet(Bg(), "acc", "d9", {.set = 5}));
       },
       1},
      {"a block left mostly free moves its rows into the last one",
       [&] {
         DeleteRequest del;
         for (int i = 16; i < 23; ++i) del.ids.push_back(fmt::format("v{}", i));
         ASSERT_TRUE(f.store().Delete(Bg(), "acc", del));
       },
       1},
      {"another collection removed",
       [&] { ASSERT_TRUE(f.store().DeleteCollection(Bg(), CollectionName("other"))); }, 0},
      {"another collection made", [&] { f.Put("third", Range(60, 70)); }, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    WriteFile(f.store());
    step.run();
    f.ExpectIntact();
    const internal::CodeReadStats stats = ExpectFileLoadIsRight(f, "acc");
    EXPECT_EQ(stats.damaged, 0);
    EXPECT_EQ(stats.blocks - stats.from_file, step.from_database);
  }
  // A collection made after the file was written is read from the database.
  const internal::CodeReadStats third = ExpectFileLoadIsRight(f, "third");
  EXPECT_EQ(third.from_file, 0);
}

// Bytes of a block changed while its stamp was put back by hand, as a write that forgot to
// renew it would leave them: the integrity check finds that the file disagrees.
TEST(CodesFileTest, AStampKeptOverAChangedBlockIsFoundByTheIntegrityCheck) {
  StoreFixture f(3, SearchPlan::kScan, kEightSlots);
  f.Ensure();
  f.Put("acc", Range(0, 10));
  WriteFile(f.store());
  f.ExpectIntact();
  auto st = f.database().RunInTransaction([&]() -> base::Status {
    for (const char* sql :
         {"CREATE TEMP TABLE kept AS SELECT block_id, stamp FROM vq_vec_code_block_stamps",
          "UPDATE vq_vec_code_blocks SET codes = zeroblob(length(codes)) WHERE block_id = (SELECT "
          "MIN(block_id) FROM vq_vec_code_blocks)",
          "UPDATE vq_vec_code_block_stamps SET stamp = (SELECT stamp FROM kept WHERE "
          "kept.block_id = vq_vec_code_block_stamps.block_id)",
          "DROP TABLE kept"}) {
      if (auto r = f.database().Exec(sql); !r) return base::Fail(r.error());
    }
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().Text();
  auto problems = f.store().CheckIntegrity(Bg());
  ASSERT_TRUE(problems);
  EXPECT_TRUE(std::any_of(problems->begin(), problems->end(), [](const std::string& p) {
    return p.find("the file of codes holds other bytes") != std::string::npos;
  })) << ::testing::PrintToString(*problems);
}

// Each kind of unusable file: the store starting on it reads the blocks from the database with
// a Warn, its copy is right, and it writes the file again.
TEST(CodesFileTest, AnUnusableFileFallsBackWithAWarnAndIsWrittenAgain) {
  StoreFixture f(3, SearchPlan::kScan, kEightSlots);
  f.Ensure();
  f.Put("acc", Range(0, 20));
  WriteFile(f.store());
  const std::string good = Slurp(FilePath(f));
  const SearchRequest req{.query_vector = {1, 0.5f, 0}, .limit = 30};
  const std::vector<std::string> want = Ids(f.store(), "acc", req);
  ASSERT_EQ(want.size(), 20u);
  auto first_block = [&] {
    auto file = internal::CodesFile::Open(FilePath(f), 3);
    EXPECT_TRUE(file);
    return file ? (*file)->entries().front().offset : 0;
  };
  // Another database with the same shape: its blocks have the same numbers, not the stamps.
  std::string other_database, other_width;
  {
    StoreFixture g(3, SearchPlan::kScan, kEightSlots);
    g.Ensure();
    g.Put("acc", Range(0, 20));
    WriteFile(g.store());
    other_database = Slurp(FilePath(g));
    StoreFixture h(4, SearchPlan::kScan, kEightSlots);
    h.Ensure();
    h.Put("acc", {Vec("v0", {1, 0, 0, 0})});
    WriteFile(h.store());
    other_width = Slurp(FilePath(h));
  }
  auto flip = [&](size_t at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    Spit(FilePath(f), bytes);
  };
  const struct {
    std::string name;
    std::function<void()> spoil;
    bool some_from_file;  // the blocks left whole are still read from it
  } cases[] = {
      {"a byte of a block's codes flipped", [&] { flip(first_block() + 1); }, true},
      {"a byte of the directory flipped", [&] { flip(good.size() - 3); }, false},
      {"a byte of the header flipped", [&] { flip(13); }, false},
      {"cut short (torn)", [&] { Spit(FilePath(f), good.substr(0, good.size() / 2)); }, false},
      {"of another database", [&] { Spit(FilePath(f), other_database); }, false},
      {"of another width", [&] { Spit(FilePath(f), other_width); }, false},
      {"missing", [&] { std::filesystem::remove(FilePath(f)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spit(FilePath(f), good);
    c.spoil();
    const Loaded spoilt = Load(f, "acc", true);
    EXPECT_EQ(spoilt.stats.from_file > 0, c.some_from_file);
    EXPECT_LT(spoilt.stats.from_file, spoilt.stats.blocks);
    EXPECT_TRUE(SameRows(spoilt.contents, Load(f, "acc", false).contents));

    app::testing::LogCapture logs;
    auto started = f.MakeStore(3, SearchPlan::kScan);
    EXPECT_EQ(Ids(*started, "acc", req), want);
    f.ExpectIntact(started.get());
    int warned = 0;
    for (const nlohmann::json& e : logs.Entries()) {
      warned += e.value("level", "") == "warn" &&
                e.value("message", "").starts_with("Read blocks of codes from the database");
    }
    EXPECT_EQ(warned, 1);
    // Written again in the background: every block is read from the file once more.
    ASSERT_TRUE(Eventually([&] { return !started->WritingCodesFile(); }));
    const internal::CodeReadStats again = ExpectFileLoadIsRight(f, "acc");
    EXPECT_EQ(again.from_file, again.blocks);
  }
}

// A write that fails (the disk full) or is stopped leaves the earlier file as it was and no
// temporary.
TEST(CodesFileTest, AWriteThatFailsOrIsStoppedKeepsTheEarlierFile) {
  StoreFixture f(3, SearchPlan::kScan, kEightSlots);
  f.Ensure();
  f.Put("acc", Range(0, 20));
  WriteFile(f.store());
  const std::string earlier = Slurp(FilePath(f));
  f.Put("acc", Range(20, 30));
  const struct {
    std::string name;
    std::function<base::Status()> write;
  } cases[] = {
      {"the disk full",
       [&] {
         // Files may not grow past 100 bytes: the write is refused as on a full disk.
         struct rlimit was {};
         getrlimit(RLIMIT_FSIZE, &was);
         auto old_handler = signal(SIGXFSZ, SIG_IGN);
         struct rlimit small = was;
         small.rlim_cur = 100;
         setrlimit(RLIMIT_FSIZE, &small);
         auto st = f.store().WriteCodesFile(Bg());
         setrlimit(RLIMIT_FSIZE, &was);
         signal(SIGXFSZ, old_handler);
         return st;
       }},
      {"stopped",
       [&] {
         auto [ctx, cancel] = base::WithCancel(Bg());
         cancel();
         return f.store().WriteCodesFile(ctx);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.write());
    EXPECT_EQ(Slurp(FilePath(f)), earlier);
    EXPECT_EQ(Temporaries(f), 0);
    f.ExpectIntact();
  }
  WriteFile(f.store());
  EXPECT_NE(Slurp(FilePath(f)), earlier);
  const internal::CodeReadStats stats = ExpectFileLoadIsRight(f, "acc");
  EXPECT_EQ(stats.from_file, stats.blocks);
}

// A stop while the file is written after a load: the write ends with the stop, leaving either
// the earlier file or a whole new one, and no temporary.
TEST(CodesFileTest, AStopDuringTheWriteLeavesAWholeFileAndNoTemporary) {
  StoreFixture f(3, SearchPlan::kScan, kEightSlots);
  f.Ensure();
  f.Put("acc", Range(0, 200));
  WriteFile(f.store());
  const std::string earlier = Slurp(FilePath(f));
  f.Put("acc", Range(200, 400));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto started = f.MakeStore(3, SearchPlan::kScan);
    started->StartLoading();  // finds changed blocks, and writes the file when it is done
    ASSERT_TRUE(Eventually([&] { return !started->Loading(); }));
    started->StopLoading();
    EXPECT_FALSE(started->WritingCodesFile());
    EXPECT_EQ(Temporaries(f), 0);
    const Loaded l = Load(f, "acc", true);
    EXPECT_TRUE(l.file_opened);
    EXPECT_TRUE(SameRows(l.contents, Load(f, "acc", false).contents));
    // The earlier file, or one that holds every block.
    EXPECT_TRUE(Slurp(FilePath(f)) == earlier || l.stats.from_file == l.stats.blocks);
    Spit(FilePath(f), earlier);
  }
}

TEST(CodesFileTest, ATemporaryLeftByAKillIsRemovedAtStart) {
  StoreFixture f(3, SearchPlan::kScan, kEightSlots);
  f.Ensure();
  f.Put("acc", Range(0, 10));
  WriteFile(f.store());
  const std::string file = Slurp(FilePath(f));
  Spit((f.dir() / ".vector_codes.bin.tmp-0123456789ab").string(), file.substr(0, 100));
  Spit((f.dir() / "vector_codes.binary").string(), "not ours");
  ASSERT_EQ(Temporaries(f), 1);
  auto started = f.MakeStore(3, SearchPlan::kScan);
  ASSERT_TRUE(started->EnsureSQLiteVecSchema(Bg()));
  EXPECT_EQ(Temporaries(f), 0);
  EXPECT_EQ(Slurp(FilePath(f)), file);
  EXPECT_TRUE(std::filesystem::exists(f.dir() / "vector_codes.binary"));
}

// Once blocks changed and the store was quiet for a while, the file is written again.
TEST(CodesFileTest, TheFileIsWrittenAgainOnceWritesStop) {
  StoreFixture f(3, SearchPlan::kScan, kEightSlots);
  f.Ensure();
  f.Put("acc", Range(0, 10));
  WriteFile(f.store());
  Config config;
  config.vector_dimensions = 3;
  Options options{.code_block_bytes = kEightSlots,
                  .codes_file_quiet = std::chrono::milliseconds(20)};
  auto made = NewSQLiteVecProvider(config, f.database(), options);
  ASSERT_TRUE(made);
  SQLiteVecProvider& store = **made;
  store.StartLoading();
  ASSERT_TRUE(Eventually([&] { return !store.Loading(); }));
  UpsertRequest more;
  more.vectors = Range(10, 20);
  ASSERT_TRUE(store.Upsert(Bg(), "acc", more));
  ASSERT_TRUE(Eventually([&] {
    const Loaded l = Load(f, "acc", true);
    return l.stats.from_file == l.stats.blocks;
  }));
  f.ExpectIntact(&store);
  store.Close();
}

// A few blocks changed wait for an hour before the file is written again for them; an eighth
// of the file changed does not.
TEST(CodesFileTest, AFewBlocksChangedWaitForAnHourAndAnEighthOfTheFileDoesNot) {
  StoreFixture f(3, SearchPlan::kScan, kEightSlots);
  f.Ensure();
  f.Put("acc", Range(0, 80));  // ten full blocks
  WriteFile(f.store());
  base::FakeClock clock;
  Config config;
  config.vector_dimensions = 3;
  Options options{.clock = &clock,
                  .code_block_bytes = kEightSlots,
                  .codes_file_quiet = std::chrono::seconds(1)};
  auto made = NewSQLiteVecProvider(config, f.database(), options);
  ASSERT_TRUE(made);
  SQLiteVecProvider& store = **made;
  store.StartLoading();
  ASSERT_TRUE(Eventually([&] { return !store.Loading(); }));
  auto put = [&](int from, int to) {
    UpsertRequest more;
    more.vectors = Range(from, to);
    ASSERT_TRUE(store.Upsert(Bg(), "acc", more));
  };
  // Quiet for long enough, one block of ten changed: not yet.
  const std::string before = Slurp(FilePath(f));
  put(80, 81);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.AwaitSleepers(1));
    clock.Advance(std::chrono::seconds(2));
  }
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_EQ(Slurp(FilePath(f)), before);
  EXPECT_LT(Load(f, "acc", true).stats.from_file, Load(f, "acc", true).stats.blocks);
  // An hour later it is.
  clock.Advance(std::chrono::hours(1));
  ASSERT_TRUE(Eventually([&] { return Slurp(FilePath(f)) != before; }));
  ASSERT_TRUE(Eventually([&] { return !store.WritingCodesFile(); }));
  // Two blocks of eleven changed: at once, once the store is quiet.
  const std::string after = Slurp(FilePath(f));
  put(81, 97);
  int advanced = 0;
  ASSERT_TRUE(Eventually([&] {
    if (clock.AwaitSleepers(1)) {
      clock.Advance(std::chrono::seconds(2));
      ++advanced;
    }
    const Loaded l = Load(f, "acc", true);
    return l.stats.from_file == l.stats.blocks;
  }));
  EXPECT_LT(advanced, 100);  // not the hour's rule
  EXPECT_NE(Slurp(FilePath(f)), after);
  f.ExpectIntact(&store);
  store.Close();
}

// Writes committing while the file is written: every block the file holds under a stamp the
// database still has is the block as it is.
TEST(CodesFileTest, WritesRacingTheFileWriterLeaveNoStaleBlockUnderACurrentStamp) {
  StoreFixture f(3, SearchPlan::kScan, kEightSlots);
  f.Ensure();
  f.Put("acc", Range(0, 40));
  std::atomic<bool> done{false};
  std::thread writes([&] {
    for (int round = 0; round < 30; ++round) {
      std::vector<Vector> again = Range(round, round + 10);
      for (Vector& v : again) v.vector = {1, static_cast<float>(round), 0.5f};
      f.Put("acc", again);
      DeleteRequest del;
      del.ids = {fmt::format("v{}", 39 - round)};
      EXPECT_TRUE(f.store().Delete(Bg(), "acc", del));
    }
    done.store(true);
  });
  int written = 0;
  while (!done.load() || written < 3) {
    WriteFile(f.store());
    ++written;
  }
  writes.join();
  f.ExpectIntact();
  ExpectFileLoadIsRight(f, "acc");
}

}  // namespace codes_file
}  // namespace
}  // namespace tallowfen::vector
