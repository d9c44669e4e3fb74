// Reads a collection's blocks of codes (vq_vec_code_blocks) with their lists of rows
// (vq_vec_code_block_rows, vector/block_rows.h), from the file of codes where it holds them
// (vector/codes_file.h), into a load of its in-process copy on read-only
// connections of the store's own, a range of blocks on each of a few threads at once, each row
// written in place into the copy's arrays: the table of codes itself is not read. Each thread
// reads its range in one read transaction: first the lists of rows (small), so that every thread
// knows its slots before any row is set, then the blocks in block order, a large blob each. Rows
// are those of each thread's committed state, each at or after the load began: the load's
// journal brings them all to the latest one (a row moved between two threads' blocks meanwhile
// is read twice or not at all: twice, the load is not adopted; not at all, the journal has it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "vector/codes_file.h"
#include "vector/scan_index.h"

namespace tallowfen::vector::internal {

// What a read took from where.
struct CodeReadStats {
  int64_t blocks = 0;
  int64_t from_file = 0;  // read from the file of codes
  int64_t damaged = 0;    // whose bytes in the file did not match their checksums
  int64_t stale = 0;      // in the file under another stamp
};

// Reads the collection's rows from the database file at `path` into `load` (which holds no
// rows yet) on `threads` threads. With `file`, each block whose stamp the file holds too
// (vector/codes_file.h) is read from the file, in large reads of adjacent blocks, and checked
// against its checksums; the others (and those that fail the check) from the database. false
// when the rows read could not be adopted (a row read twice, or a block without its list of
// rows; the load is then to be dropped); an error when a read of the database failed or `ctx`
// ended.
base::Result<bool> ReadCodeRows(const std::string& path, std::string_view collection,
                                ScanIndex::Loading& load, int threads, const base::Context* ctx,
                                const CodesFile* file = nullptr, CodeReadStats* stats = nullptr);

}  // namespace tallowfen::vector::internal
