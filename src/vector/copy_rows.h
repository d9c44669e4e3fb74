// The rows of a vector's int8 form and floats in the tables beside the vec0 table (see
// sqlite_vec.h), as the store writes and removes them. Each call runs its statements on the
// given database (joining the calling thread's transaction, as every write does).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "framework/db/database.h"
#include "vector/kernels.h"

namespace tallowfen::vector::internal {

// The int8 form of a stored vector of n floats: its codes (dims bytes) and scale; zero codes and
// scale for a vector without a direction or of another width than dims.
std::pair<std::string, Quantized> CodesOf(const float* v, size_t n, int dims);

// One vector's rows in the tables of codes and floats.
struct CopyRow {
  std::string collection;
  int64_t key = 0;
  std::string workspace_id;
  std::string doc_id;
  std::string kind;
  int64_t set = 0;
  std::string codes;
  Quantized quantized;
  std::string embedding;  // the float32 bytes, as in the vec0 table
  std::string envelope;
};

// Writes the rows, replacing what the key held in any collection.
base::Status WriteCopyRow(framework::db::Database& d, const CopyRow& row);
// Writes the row of codes alone (its embedding and envelope are not read).
base::Status WriteCodesRow(framework::db::Database& d, const CopyRow& row);
// Removes the rows of the keys that `where` selects in the table of codes (a condition over its
// columns, built from fixed text, with the given parameters).
base::Status RemoveCopyRows(framework::db::Database& d, const std::string& where,
                            const framework::db::Params& params);
// Removes the rows of the collection's key.
base::Status RemoveCopyRow(framework::db::Database& d, const std::string& collection, int64_t key);

}  // namespace tallowfen::vector::internal
