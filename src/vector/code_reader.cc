#include "vector/code_reader.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <optional>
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
// Where a row's codes are: its slot of the load, and its block and slot there.
struct CodeReaderPlace {
  int64_t block = 0;
  int64_t slot = 0;
  size_t row = 0;
  float scale = 0, error = 0;
  bool operator<(const CodeReaderPlace& o) const {
    return block != o.block ? block < o.block : slot < o.slot;
  }
};

struct CodeReaderPart {
  int64_t from = 0, to = 0;
  int64_t count = 0;
  size_t first_slot = 0;
  std::optional<base::Error> error;
  bool mismatch = false;
  std::vector<CodeReaderPlace> places;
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
    rc = sqlite3_prepare_v2(
        c.db,
        "SELECT chunk_key, workspace_id, doc_id, vector_kind, vector_set, "
        "scale, error, block_id, slot FROM vq_vec_chunk_codes WHERE "
        "collection_name = ?3 AND chunk_key BETWEEN ?1 AND ?2 ORDER BY chunk_key",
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
    // Without its codes until its block is read (a row without a direction till then).
    const size_t row = part.first_slot + static_cast<size_t>(read);
    fill.Set(row, sqlite3_column_int64(c.rows, 0), CodeReaderText(c.rows, 1),
             CodeReaderText(c.rows, 2), CodeReaderText(c.rows, 3), sqlite3_column_int64(c.rows, 4),
             0, 0, std::string_view());
    part.places.push_back(CodeReaderPlace{sqlite3_column_int64(c.rows, 7),
                                          sqlite3_column_int64(c.rows, 8), row,
                                          static_cast<float>(sqlite3_column_double(c.rows, 5)),
                                          static_cast<float>(sqlite3_column_double(c.rows, 6))});
    ++read;
  }
  if (rc != SQLITE_DONE) return CodeReaderMessage(c.db, rc, "reading the codes");
  if (read != part.count) part.mismatch = true;
  return std::nullopt;
}

// Reads the blocks holding places[from, to) (sorted by block) in block order, in one read
// transaction of its own, and gives each of those rows its codes. A block removed since its rows
// were read leaves them without codes: the removal moved or removed them, and the load's journal
// has their rows as they are now.
std::optional<base::Error> CodeReaderBlocks(const std::string& path, std::string_view collection,
                                            const std::vector<CodeReaderPlace>& places, size_t from,
                                            size_t to, size_t dims, ScanIndex::Loading::Fill& fill,
                                            const base::Context* ctx) {
  if (from == to) return std::nullopt;
  CodeReaderConn c;
  int rc =
      sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return CodeReaderMessage(c.db, rc, "opening " + path);
  sqlite3_busy_timeout(c.db, 5000);
  sqlite3_exec(c.db, "PRAGMA mmap_size=2147418112", nullptr, nullptr, nullptr);
  rc = sqlite3_exec(c.db, "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return CodeReaderMessage(c.db, rc, "beginning a read");
  rc = sqlite3_prepare_v2(c.db,
                          "SELECT block_id, codes FROM vq_vec_code_blocks WHERE collection_name = "
                          "?1 AND block_id BETWEEN ?2 AND ?3 ORDER BY block_id",
                          -1, &c.rows, nullptr);
  if (rc != SQLITE_OK) return CodeReaderMessage(c.db, rc, "preparing the read of the blocks");
  sqlite3_bind_text(c.rows, 1, collection.data(), static_cast<int>(collection.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_int64(c.rows, 2, places[from].block);
  sqlite3_bind_int64(c.rows, 3, places[to - 1].block);
  size_t at = from;
  int64_t blocks = 0;
  while ((rc = sqlite3_step(c.rows)) == SQLITE_ROW) {
    if (ctx && (++blocks & 63) == 0) {
      if (auto err = ctx->Err()) return *err;
    }
    const int64_t block = sqlite3_column_int64(c.rows, 0);
    while (at < to && places[at].block < block) ++at;
    if (at == to) break;
    if (places[at].block != block) continue;
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(c.rows, 1));
    const auto size = static_cast<size_t>(sqlite3_column_bytes(c.rows, 1));
    for (; at < to && places[at].block == block; ++at) {
      const CodeReaderPlace& p = places[at];
      const size_t offset = static_cast<size_t>(p.slot) * dims;
      if (p.slot < 0 || offset + dims > size) continue;
      fill.SetCodes(p.row, p.scale, p.error, std::string_view(bytes + offset, dims));
    }
  }
  if (rc != SQLITE_DONE && rc != SQLITE_ROW)
    return CodeReaderMessage(c.db, rc, "reading the blocks");
  return std::nullopt;
}

}  // namespace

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
  // The codes, a range of blocks on each thread.
  std::vector<CodeReaderPlace> places;
  size_t total = 0;
  for (const CodeReaderPart& p : parts) total += p.places.size();
  places.reserve(total);
  for (CodeReaderPart& p : parts) {
    places.insert(places.end(), p.places.begin(), p.places.end());
    std::vector<CodeReaderPlace>().swap(p.places);
  }
  std::sort(places.begin(), places.end());
  std::vector<size_t> bounds{0};
  for (int i = 1; i < n; ++i) {
    size_t cut = std::max(bounds.back(), places.size() * static_cast<size_t>(i) / n);
    while (cut > 0 && cut < places.size() && places[cut].block == places[cut - 1].block) ++cut;
    bounds.push_back(cut);
  }
  bounds.push_back(places.size());
  std::vector<std::optional<base::Error>> errors(static_cast<size_t>(n));
  const size_t dims = static_cast<size_t>(load.dims());
  auto blocks = [&](int i) {
    errors[static_cast<size_t>(i)] = CodeReaderBlocks(
        path, collection, places, bounds[static_cast<size_t>(i)],
        bounds[static_cast<size_t>(i) + 1], dims, fills[static_cast<size_t>(i)], ctx);
  };
  {
    std::vector<std::jthread> workers;
    for (int i = 1; i < n; ++i) workers.emplace_back(blocks, i);
    blocks(0);
  }
  for (const std::optional<base::Error>& e : errors) {
    if (e) return base::Fail(*e);
  }
  return load.Adopt(fills);
}

}  // namespace tallowfen::vector::internal
