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

#include "vector/block_rows.h"
#include "vector/read_conn.h"

namespace tallowfen::vector::internal {
namespace {

// A part's connection and its statements (owned by the connection).
struct CodeReaderConn {
  ReadConn conn;
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* rows = nullptr;
  sqlite3_stmt* list = nullptr;
};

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

// One thread's part: a range of block numbers, read in one read transaction: first the lists of
// rows of its blocks, or their stamps where the file of codes has them (then it waits for the
// others' counts), then the blocks' codes.
struct CodeReaderPart {
  int64_t from = 0, to = 0;
  int64_t count = 0;
  size_t first_slot = 0;
  std::optional<base::Error> error;
  bool mismatch = false;
  struct Block {
    int64_t id = 0;
    const CodesFileEntry* entry = nullptr;  // its bytes in the file, when the stamps agree
    std::string list;                       // else its list, read with the stamps
  };
  std::vector<Block> blocks;  // in block order
  CodeReadStats stats;
};

// Reads up to this many bytes of adjacent blocks from the file at once: a read's bytes are
// still in the CPU's cache when they are checked and copied.
constexpr uint64_t kFileRun = uint64_t{1} << 20;

std::optional<base::Error> CodeReaderOpen(const std::string& path, std::string_view collection,
                                          const CodesFile* file, CodeReaderConn& c,
                                          CodeReaderPart& part) {
  if (auto st = c.conn.Open(path); !st) return st.error();
  // The first part of the file is read through the mapping, without a call a page.
  sqlite3_exec(c.conn.db(), "PRAGMA mmap_size=2147418112", nullptr, nullptr, nullptr);
  if (auto st = c.conn.Begin(); !st) return st.error();
  // Without a file: every block with its list. With one: every block with its stamp (read from
  // the index of the blocks and the table of stamps alone), the lists only of those the file
  // does not hold as they are.
  constexpr std::string_view kPreparing = "preparing the read of the codes";
  auto count_of = c.conn.Prepare(
      file ? "SELECT b.block_id, s.stamp FROM vq_vec_code_blocks b LEFT JOIN "
             "vq_vec_code_block_stamps s ON s.block_id = b.block_id WHERE b.collection_name = ?3 "
             "AND b.block_id BETWEEN ?1 AND ?2 ORDER BY b.block_id"
           : "SELECT b.block_id, r.rows FROM vq_vec_code_blocks b JOIN vq_vec_code_block_rows r "
             "ON r.block_id = b.block_id WHERE b.collection_name = ?3 AND b.block_id BETWEEN ?1 "
             "AND ?2 ORDER BY b.block_id",
      kPreparing);
  if (!count_of) return count_of.error();
  auto codes_of =
      c.conn.Prepare("SELECT codes FROM vq_vec_code_blocks WHERE block_id = ?1", kPreparing);
  if (!codes_of) return codes_of.error();
  auto list_of =
      c.conn.Prepare("SELECT rows FROM vq_vec_code_block_rows WHERE block_id = ?1", kPreparing);
  if (!list_of) return list_of.error();
  c.count = *count_of;
  c.rows = *codes_of;
  c.list = *list_of;
  int rc;
  sqlite3_bind_int64(c.count, 1, part.from);
  sqlite3_bind_int64(c.count, 2, part.to);
  sqlite3_bind_text(c.count, 3, collection.data(), static_cast<int>(collection.size()),
                    SQLITE_TRANSIENT);
  while ((rc = sqlite3_step(c.count)) == SQLITE_ROW) {
    CodeReaderPart::Block block{.id = sqlite3_column_int64(c.count, 0)};
    if (file) {
      const CodesFileEntry* e = file->Find(block.id);
      if (e && sqlite3_column_type(c.count, 1) != SQLITE_NULL &&
          e->stamp == sqlite3_column_int64(c.count, 1)) {
        block.entry = e;
        part.count += e->rows;
        part.blocks.push_back(std::move(block));
        continue;
      }
      part.stats.stale += e ? 1 : 0;
      auto list = c.conn.Blob(c.list, block.id, "reading a block");
      if (!list) return list.error();
      if (!*list) {  // a block without its list
        part.mismatch = true;
        continue;
      }
      block.list = std::move(**list);
    } else {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(c.count, 1));
      block.list.assign(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(c.count, 1)));
    }
    auto view = DecodeBlockRows(block.list);
    if (!view) {
      return base::Error(fmt::format("the list of rows of block {} does not decode", block.id));
    }
    part.count += static_cast<int64_t>(view->rows.size());
    part.blocks.push_back(std::move(block));
  }
  if (rc != SQLITE_DONE) return c.conn.Message(rc, "reading the lists of rows");
  // The disk reads this part's blocks from the file while the copy's memory is made ready.
  if (file) {
    uint64_t begin = UINT64_MAX, end = 0;
    for (const CodeReaderPart::Block& b : part.blocks) {
      if (!b.entry) continue;
      begin = std::min(begin, b.entry->offset);
      end = std::max(end, b.entry->end());
    }
    if (begin < end) file->ReadAhead(begin, end - begin);
  }
  return std::nullopt;
}

// Sets the rows of a block from its codes and its list, from `slot` on; false when the list
// does not decode or holds another number of rows than `rows` (when given).
bool CodeReaderFill(std::string_view codes, std::string_view list, std::optional<uint32_t> rows,
                    ScanIndex::Loading::Fill& fill, size_t dims, size_t& slot) {
  auto view = DecodeBlockRows(list);
  if (!view || (rows && view->rows.size() != *rows)) return false;
  // A block's rows share a few texts: each is looked up once.
  std::vector<uint32_t> texts(view->texts.size());
  for (size_t i = 0; i < texts.size(); ++i) texts[i] = fill.Text(view->texts[i]);
  for (const BlockRowsView::Row& r : view->rows) {
    const size_t at = static_cast<size_t>(r.slot) * dims;
    const std::string_view own =
        r.slot >= 0 && at + dims <= codes.size() ? codes.substr(at, dims) : std::string_view();
    fill.SetByText(slot++, r.key, texts[r.workspace_id], texts[r.doc_id], texts[r.kind], r.set,
                   r.scale, r.error, own);
  }
  return true;
}

std::optional<base::Error> CodeReaderRead(CodeReaderConn& c, CodeReaderPart& part,
                                          const CodesFile* file, ScanIndex::Loading::Fill& fill,
                                          size_t dims, const base::Context* ctx) {
  size_t slot = part.first_slot;
  // The copy's memory of this part's rows, mapped on this thread (the threads at once).
  fill.Prepare(part.first_slot, static_cast<size_t>(part.count));
  std::string run;  // the bytes of adjacent blocks read from the file at once
  // A block read from the database: its codes, and its list when the file was to give it.
  auto from_database = [&](CodeReaderPart::Block& block) -> std::optional<base::Error> {
    auto codes = c.conn.Blob(c.rows, block.id, "reading a block");
    if (!codes) return codes.error();
    std::optional<uint32_t> rows;
    if (block.entry) {
      rows = block.entry->rows;
      auto list = c.conn.Blob(c.list, block.id, "reading a block");
      if (!list) return list.error();
      block.list = list->value_or(std::string());
    }
    // The same transaction listed the block: it is there, with its list.
    if (!*codes || !CodeReaderFill(**codes, block.list, rows, fill, dims, slot)) {
      part.mismatch = true;
    }
    std::string().swap(block.list);
    return std::nullopt;
  };
  part.stats.blocks = static_cast<int64_t>(part.blocks.size());
  for (size_t i = 0; i < part.blocks.size() && !part.mismatch;) {
    if (ctx && (i & 63) == 63) {
      if (auto err = ctx->Err()) return *err;
    }
    CodeReaderPart::Block& block = part.blocks[i];
    if (!block.entry) {
      if (auto err = from_database(block)) return err;
      ++i;
      continue;
    }
    // The blocks that lie one after the other in the file, read at once.
    size_t j = i + 1;
    const uint64_t begin = block.entry->offset;
    uint64_t end = block.entry->end();
    while (j < part.blocks.size() && part.blocks[j].entry && part.blocks[j].entry->offset == end &&
           part.blocks[j].entry->end() - begin <= kFileRun) {
      end = part.blocks[j++].entry->end();
    }
    run.resize(static_cast<size_t>(end - begin));
    const bool read = file->Read(begin, run.size(), run.data()).has_value();
    for (; i < j && !part.mismatch; ++i) {
      CodeReaderPart::Block& b = part.blocks[i];
      const std::string_view bytes =
          std::string_view(run).substr(static_cast<size_t>(b.entry->offset - begin));
      if (read && CodesFile::Check(*b.entry, bytes)) {
        if (!CodeReaderFill(bytes.substr(0, b.entry->codes_bytes),
                            bytes.substr(b.entry->codes_bytes, b.entry->list_bytes), b.entry->rows,
                            fill, dims, slot)) {
          part.mismatch = true;
        }
        ++part.stats.from_file;
        continue;
      }
      ++part.stats.damaged;
      if (auto err = from_database(b)) return err;
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<bool> ReadCodeRows(const std::string& path, std::string_view collection,
                                ScanIndex::Loading& load, int threads, const base::Context* ctx,
                                const CodesFile* file, CodeReadStats* stats) {
  // The bounds of the collection's block numbers, for ranges of about as many blocks each.
  int64_t low = 0, high = 0;
  {
    ReadConn c;
    if (auto st = c.Open(path); !st) return base::Fail(st.error());
    auto bounds = c.Prepare(
        "SELECT MIN(block_id), MAX(block_id) FROM vq_vec_code_blocks WHERE collection_name = ?1",
        "preparing the read of the codes");
    if (!bounds) return base::Fail(bounds.error());
    sqlite3_bind_text(*bounds, 1, collection.data(), static_cast<int>(collection.size()),
                      SQLITE_TRANSIENT);
    if (int rc = sqlite3_step(*bounds); rc != SQLITE_ROW) {
      return base::Fail(c.Message(rc, "reading the bounds of the blocks"));
    }
    low = sqlite3_column_int64(*bounds, 0);
    high = sqlite3_column_int64(*bounds, 1);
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
  std::barrier sync(n + 1, counted);
  auto run = [&](int i) {
    CodeReaderConn c;
    CodeReaderPart& part = parts[static_cast<size_t>(i)];
    part.error = CodeReaderOpen(path, collection, file, c, part);
    sync.arrive_and_wait();
    if (failed.load()) return;
    part.error = CodeReaderRead(c, part, file, fills[static_cast<size_t>(i)],
                                static_cast<size_t>(load.dims()), ctx);
  };
  {
    std::vector<std::jthread> workers;
    for (int i = 1; i < n; ++i) workers.emplace_back(run, i);
    // The table of keys is made ready while the rows are read (once they are counted).
    workers.emplace_back([&] {
      sync.arrive_and_wait();
      if (!failed.load()) load.ReserveKeys();
    });
    run(0);
  }
  // Then each thread enters its rows' keys.
  {
    std::vector<std::jthread> workers;
    for (int i = 1; i < n; ++i) workers.emplace_back([&, i] { fills[i].IndexKeys(); });
    fills[0].IndexKeys();
  }
  for (const CodeReaderPart& p : parts) {
    if (p.error) return base::Fail(*p.error);
  }
  if (stats) {
    for (const CodeReaderPart& p : parts) {
      stats->blocks += p.stats.blocks;
      stats->from_file += p.stats.from_file;
      stats->damaged += p.stats.damaged;
      stats->stale += p.stats.stale;
    }
  }
  for (const CodeReaderPart& p : parts) {
    if (p.mismatch) return false;
  }
  return load.Adopt(fills);
}

}  // namespace tallowfen::vector::internal
