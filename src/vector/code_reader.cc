#include "vector/code_reader.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "framework/db/database.h"
#include "vector/block_rows.h"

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
// One thread's part: a range of block numbers, read in one read transaction: first the lists of
// rows of its blocks (then it waits for the others' counts), then the blocks' codes.
struct CodeReaderPart {
  int64_t from = 0, to = 0;
  int64_t count = 0;
  size_t first_slot = 0;
  std::optional<base::Error> error;
  bool mismatch = false;
  std::vector<std::pair<int64_t, std::string>> lists;  // by block, in block order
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
      "SELECT b.block_id, r.rows FROM vq_vec_code_blocks b JOIN vq_vec_code_block_rows r ON "
      "r.block_id = b.block_id WHERE b.collection_name = ?3 AND b.block_id BETWEEN ?1 AND ?2 "
      "ORDER BY b.block_id",
      -1, &c.count, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_prepare_v2(c.db,
                            "SELECT block_id, codes FROM vq_vec_code_blocks WHERE collection_name "
                            "= ?3 AND block_id BETWEEN ?1 AND ?2 ORDER BY block_id",
                            -1, &c.rows, nullptr);
  }
  if (rc != SQLITE_OK) return CodeReaderMessage(c.db, rc, "preparing the read of the codes");
  for (sqlite3_stmt* s : {c.count, c.rows}) {
    sqlite3_bind_int64(s, 1, part.from);
    sqlite3_bind_int64(s, 2, part.to);
    sqlite3_bind_text(s, 3, collection.data(), static_cast<int>(collection.size()),
                      SQLITE_TRANSIENT);
  }
  while ((rc = sqlite3_step(c.count)) == SQLITE_ROW) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(c.count, 1));
    std::string list(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(c.count, 1)));
    auto view = DecodeBlockRows(list);
    if (!view) {
      return base::Error(fmt::format("the list of rows of block {} does not decode",
                                     sqlite3_column_int64(c.count, 0)));
    }
    part.count += static_cast<int64_t>(view->rows.size());
    part.lists.emplace_back(sqlite3_column_int64(c.count, 0), std::move(list));
  }
  if (rc != SQLITE_DONE) return CodeReaderMessage(c.db, rc, "reading the lists of rows");
  return std::nullopt;
}

std::optional<base::Error> CodeReaderRead(CodeReaderConn& c, CodeReaderPart& part,
                                          ScanIndex::Loading::Fill& fill, size_t dims,
                                          const base::Context* ctx) {
  size_t slot = part.first_slot;
  size_t next = 0;  // the next list
  int rc;
  while ((rc = sqlite3_step(c.rows)) == SQLITE_ROW) {
    if (ctx && (next & 63) == 63) {
      if (auto err = ctx->Err()) return *err;
    }
    const int64_t block = sqlite3_column_int64(c.rows, 0);
    // The same transaction read the lists: every block has its list, in the same order.
    if (next == part.lists.size() || part.lists[next].first != block) {
      part.mismatch = true;
      return std::nullopt;
    }
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(c.rows, 1));
    const std::string_view codes(bytes ? bytes : "",
                                 static_cast<size_t>(sqlite3_column_bytes(c.rows, 1)));
    const BlockRowsView view = *DecodeBlockRows(part.lists[next].second);
    for (const BlockRowsView::Row& r : view.rows) {
      const size_t at = static_cast<size_t>(r.slot) * dims;
      const std::string_view own =
          r.slot >= 0 && at + dims <= codes.size() ? codes.substr(at, dims) : std::string_view();
      fill.Set(slot++, r.key, view.texts[r.workspace_id], view.texts[r.doc_id], view.texts[r.kind],
               r.set, r.scale, r.error, own);
    }
    std::string().swap(part.lists[next].second);
    ++next;
  }
  if (rc != SQLITE_DONE) return CodeReaderMessage(c.db, rc, "reading the codes");
  if (next != part.lists.size()) part.mismatch = true;
  return std::nullopt;
}

}  // namespace

base::Result<bool> ReadCodeRows(const std::string& path, std::string_view collection,
                                ScanIndex::Loading& load, int threads, const base::Context* ctx) {
  framework::db::ConfigureSqlite();
  // The bounds of the collection's block numbers, for ranges of about as many blocks each.
  int64_t low = 0, high = 0;
  {
    CodeReaderConn c;
    int rc =
        sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return base::Fail(CodeReaderMessage(c.db, rc, "opening " + path));
    sqlite3_busy_timeout(c.db, 5000);
    rc = sqlite3_prepare_v2(c.db,
                            "SELECT MIN(block_id), MAX(block_id) FROM vq_vec_code_blocks WHERE "
                            "collection_name = ?1",
                            -1, &c.count, nullptr);
    if (rc != SQLITE_OK)
      return base::Fail(CodeReaderMessage(c.db, rc, "preparing the read of the codes"));
    sqlite3_bind_text(c.count, 1, collection.data(), static_cast<int>(collection.size()),
                      SQLITE_TRANSIENT);
    if (rc = sqlite3_step(c.count); rc != SQLITE_ROW) {
      return base::Fail(CodeReaderMessage(c.db, rc, "reading the bounds of the blocks"));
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
  // Once every part is counted: each its slots, in the order of the blocks.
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
    part.error = CodeReaderRead(c, part, fills[static_cast<size_t>(i)],
                                static_cast<size_t>(load.dims()), ctx);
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
