// Reads a collection's rows of the table of codes (vq_vec_chunk_codes) and their blocks of codes
// (vq_vec_code_blocks) into a load of its in-process copy on read-only connections of the
// store's own, a range of keys on each of a few threads at once, each row written in place into
// the copy's arrays. Each thread reads its range in key order (the table's own order: its pages
// in sequence) in one read transaction, and first counts the range's rows in that transaction,
// so that every thread knows its slots before any row is read. Then each thread reads a range
// of the blocks the rows name, in block order, a large blob each, and gives those rows their
// codes. Rows and blocks are those of each thread's committed state, each at or after the load
// began: the load's journal brings them all to the latest one (a block whose slots changed
// between its read and its rows' was changed by commits the journal holds).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "vector/scan_index.h"

namespace tallowfen::vector::internal {

// Reads the collection's rows from the database file at `path` into `load` (which holds no
// rows yet) on `threads` threads. false when the rows read could not be adopted (they changed
// between a thread's count and its read; the load is then to be dropped); an error when a read
// failed or `ctx` ended.
base::Result<bool> ReadCodeRows(const std::string& path, std::string_view collection,
                                ScanIndex::Loading& load, int threads, const base::Context* ctx);

}  // namespace tallowfen::vector::internal
