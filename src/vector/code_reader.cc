#include "vector/code_reader.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <thread>
#include <tuple>
#include <vector>

#include "framework/db/database.h"

namespace tallowfen::vector::internal {
namespace {

struct CodeReaderConn {
  sqlite3* db = nullptr;
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* rows = nullptr;
  ~CodeReaderConn() {
    sqlite3_finalize(count);
    sqlite3_finalize(rows);
    if (db) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
  }
};

base::Error CodeReaderMessage(sqlite3* db, int rc, std::string_view what) {
  return base::Error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

// The i-th of n ranges of keys: split evenly between the lowest and the highest key, the first
// and the last open-ended.
std::pair<int64_t, int64_t> CodeReaderRange(int64_t low, int64_t high, int i, int n) {
  const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  const uint64_t step = span / static_cast<uint64_t>(n);
  auto split = [&](int j) {
    return static_cast<int64_t>(static_cast<uint64_t>(low) + step * static_cast<uint64_t>(j));
  };
  const int64_t from = i == 0 ? INT64_MIN : split(i);
  const int64_t to = i == n - 1 ? INT64_MAX : split(i + 1) - 1;
  return {from, to};
}

// One thread's part: opens its connection and begins its read, counts its range (then waits for
// the others' counts), and reads the range into its slots.
struct CodeReaderPart {
  int64_t from = 0, to = 0;
  int64_t count = 0;
  size_t first_slot = 0;
  std::optional<base::Error> error;
  bool mismatch = false;
};

std::optional<base::Error> CodeReaderOpen(const std::string& path, std::string_view collection,
                                          CodeReaderConn& c, CodeReaderPart& part) {
  int rc =
      sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return CodeReaderMessage(c.db, rc, "opening " + path);
  sqlite3_busy_timeout(c.db, 5000);
  // The first part of the file is read through the mapping, without a call a page.
  sqlite3_exec(c.db, "PRAGMA mmap_size=2147418112", nullptr, nullptr, nullptr);
  rc = sqlite3_exec(c.db, "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return CodeReaderMessage(c.db, rc, "beginning a read");
  rc = sqlite3_prepare_v2(
      c.db,
      "SELECT COUNT(*) FROM vq_vec_chunk_codes INDEXED BY vq_vec_chunk_codes_key "
      "WHERE chunk_key BETWEEN ?1 AND ?2 AND collection_name = ?3",
      -1, &c.count, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_prepare_v2(c.db,
                            "SELECT chunk_key, workspace_id, doc_id, vector_kind, vector_set, "
                            "scale, error, codes FROM vq_vec_chunk_codes WHERE collection_name = "
                            "?3 AND chunk_key BETWEEN ?1 AND ?2 ORDER BY chunk_key",
                            -1, &c.rows, nullptr);
  }
  if (rc != SQLITE_OK) return CodeReaderMessage(c.db, rc, "preparing the read of the codes");
  for (sqlite3_stmt* s : {c.count, c.rows}) {
    sqlite3_bind_int64(s, 1, part.from);
    sqlite3_bind_int64(s, 2, part.to);
    sqlite3_bind_text(s, 3, collection.data(), static_cast<int>(collection.size()),
                      SQLITE_TRANSIENT);
  }
  rc = sqlite3_step(c.count);
  if (rc != SQLITE_ROW) return CodeReaderMessage(c.db, rc, "counting the codes");
  part.count = sqlite3_column_int64(c.count, 0);
  return std::nullopt;
}

std::string_view CodeReaderText(sqlite3_stmt* s, int column) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s, column)))
           : std::string_view();
}

std::optional<base::Error> CodeReaderRead(CodeReaderConn& c, CodeReaderPart& part,
                                          ScanIndex::Loading::Fill& fill,
                                          const base::Context* ctx) {
  int64_t read = 0;
  int rc;
  while ((rc = sqlite3_step(c.rows)) == SQLITE_ROW) {
    if (read == part.count) {
      part.mismatch = true;
      return std::nullopt;
    }
    if (ctx && (read & 4095) == 4095) {
      if (auto err = ctx->Err()) return *err;
    }
    const auto* codes = static_cast<const char*>(sqlite3_column_blob(c.rows, 7));
    fill.Set(part.first_slot + static_cast<size_t>(read), sqlite3_column_int64(c.rows, 0),
             CodeReaderText(c.rows, 1), CodeReaderText(c.rows, 2), CodeReaderText(c.rows, 3),
             sqlite3_column_int64(c.rows, 4), static_cast<float>(sqlite3_column_double(c.rows, 5)),
             static_cast<float>(sqlite3_column_double(c.rows, 6)),
             codes ? std::string_view(codes, static_cast<size_t>(sqlite3_column_bytes(c.rows, 7)))
                   : std::string_view());
    ++read;
  }
  if (rc != SQLITE_DONE) return CodeReaderMessage(c.db, rc, "reading the codes");
  if (read != part.count) part.mismatch = true;
  return std::nullopt;
}

uint32_t CodeReaderBig(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Asks the kernel to read ahead the pages of the b-tree at `root` of the database file: level by
// level, the pages of a level are advised as needed soon, and read when they are interior pages
// (a few in a thousand) for the pages they point to. A read of the table in key order then meets
// pages already read where it would wait for the disk a page at a time. Advice only: a page the
// file does not hold as it is now (a later one is in the write-ahead log) only costs its read.
void CodeReaderPrefetch(std::stop_token stop, const std::string& path, int64_t root,
                        int64_t page_size) {
  if (root <= 0 || page_size < 512 || page_size > 65536) return;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const auto size = static_cast<size_t>(page_size);
  // A damaged file (a page that points back up the tree) reads no more pages than it holds.
  struct stat file;
  const size_t file_pages =
      fstat(fd, &file) == 0 ? static_cast<size_t>(file.st_size) / size : size_t{0};
  std::vector<uint8_t> page(size);
  std::vector<uint32_t> level{static_cast<uint32_t>(root)};
  auto advise = [&](std::vector<uint32_t> pages) {
    std::sort(pages.begin(), pages.end());
    for (size_t i = 0; i < pages.size() && !stop.stop_requested();) {
      size_t j = i + 1;
      while (j < pages.size() && pages[j] - pages[j - 1] <= 8) ++j;  // one request for a run
      const off_t from = static_cast<off_t>(pages[i] - 1) * page_size;
      const off_t to = static_cast<off_t>(pages[j - 1]) * page_size;
      posix_fadvise(fd, from, to - from, POSIX_FADV_WILLNEED);
      i = j;
    }
  };
  for (int depth = 0; depth < 32 && !level.empty() && !stop.stop_requested(); ++depth) {
    if (depth > 0) advise(level);
    std::vector<uint32_t> next;
    for (uint32_t pgno : level) {
      if (stop.stop_requested()) break;
      if (pread(fd, page.data(), size, static_cast<off_t>(pgno - 1) * page_size) !=
          static_cast<ssize_t>(size)) {
        break;
      }
      const size_t h = pgno == 1 ? 100 : 0;
      if (page[h] != 0x02 && page[h] != 0x05) break;  // a leaf: this level is the last
      const uint32_t cells = CodeReaderBig(&page[h + 3], 2);
      for (uint32_t i = 0; i < cells && h + 12 + 2 * i + 2 <= size; ++i) {
        const uint32_t at = CodeReaderBig(&page[h + 12 + 2 * i], 2);
        if (at + 4 <= size) next.push_back(CodeReaderBig(&page[at], 4));
      }
      next.push_back(CodeReaderBig(&page[h + 8], 4));
    }
    if (next.size() > file_pages) break;
    level = std::move(next);
  }
  close(fd);
}

}  // namespace

void PrefetchCodeRows(std::stop_token stop, const std::string& path) {
  framework::db::ConfigureSqlite();
  std::vector<int64_t> roots;
  int64_t page_size = 0;
  {
    CodeReaderConn c;
    if (sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(c.db,
                           "SELECT rootpage, (SELECT page_size FROM pragma_page_size()) FROM "
                           "sqlite_schema WHERE name IN ('vq_vec_chunk_codes_key', "
                           "'vq_vec_chunk_codes') ORDER BY name DESC",
                           -1, &c.rows, nullptr) != SQLITE_OK) {
      return;
    }
    while (sqlite3_step(c.rows) == SQLITE_ROW) {
      roots.push_back(sqlite3_column_int64(c.rows, 0));
      page_size = sqlite3_column_int64(c.rows, 1);
    }
  }
  // The index of keys first: the reads count their rows there before they read them.
  for (int64_t root : roots) CodeReaderPrefetch(stop, path, root, page_size);
}

base::Result<bool> ReadCodeRows(const std::string& path, std::string_view collection,
                                ScanIndex::Loading& load, int threads, const base::Context* ctx) {
  framework::db::ConfigureSqlite();
  // The bounds of the keys, for ranges of about as many rows each (the keys are spread evenly).
  int64_t low = 0, high = 0;
  {
    CodeReaderConn c;
    int rc =
        sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return base::Fail(CodeReaderMessage(c.db, rc, "opening " + path));
    sqlite3_busy_timeout(c.db, 5000);
    rc = sqlite3_prepare_v2(c.db,
                            "SELECT MIN(chunk_key), MAX(chunk_key) FROM vq_vec_chunk_codes WHERE "
                            "collection_name = ?1",
                            -1, &c.count, nullptr);
    if (rc != SQLITE_OK)
      return base::Fail(CodeReaderMessage(c.db, rc, "preparing the read of the codes"));
    sqlite3_bind_text(c.count, 1, collection.data(), static_cast<int>(collection.size()),
                      SQLITE_TRANSIENT);
    if (rc = sqlite3_step(c.count); rc != SQLITE_ROW) {
      return base::Fail(CodeReaderMessage(c.db, rc, "reading the bounds of the keys"));
    }
    low = sqlite3_column_int64(c.count, 0);
    high = sqlite3_column_int64(c.count, 1);
  }
  const int n = std::max(1, threads);
  std::vector<CodeReaderPart> parts(static_cast<size_t>(n));
  std::vector<ScanIndex::Loading::Fill> fills;
  fills.reserve(parts.size());
  for (int i = 0; i < n; ++i) {
    std::tie(parts[i].from, parts[i].to) = CodeReaderRange(low, high, i, n);
    fills.emplace_back(load);
  }
  std::atomic<bool> failed{false};
  // Once every part is counted: each its slots, in the order of the keys.
  auto counted = [&]() noexcept {
    int64_t total = 0;
    for (const CodeReaderPart& p : parts) {
      if (p.error) failed.store(true);
      total += p.count;
    }
    if (failed.load()) return;
    size_t slot = load.Extend(static_cast<size_t>(total));
    for (CodeReaderPart& p : parts) {
      p.first_slot = slot;
      slot += static_cast<size_t>(p.count);
    }
  };
  std::barrier sync(n, counted);
  auto run = [&](int i) {
    CodeReaderConn c;
    CodeReaderPart& part = parts[static_cast<size_t>(i)];
    part.error = CodeReaderOpen(path, collection, c, part);
    sync.arrive_and_wait();
    if (failed.load()) return;
    part.error = CodeReaderRead(c, part, fills[static_cast<size_t>(i)], ctx);
  };
  {
    std::vector<std::jthread> workers;
    for (int i = 1; i < n; ++i) workers.emplace_back(run, i);
    run(0);
  }
  for (const CodeReaderPart& p : parts) {
    if (p.error) return base::Fail(*p.error);
  }
  for (const CodeReaderPart& p : parts) {
    if (p.mismatch) return false;
  }
  return load.Adopt(fills);
}

}  // namespace tallowfen::vector::internal
