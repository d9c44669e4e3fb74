// A file of the stored codes beside the database file (vector_codes.bin), so that a load of the
// in-process copy reads a collection's codes in a few large sequential reads rather than page by
// page through SQLite. It holds, for each block of codes, the same bytes the database holds: the
// block's codes (vq_vec_code_blocks) and its list of rows (vq_vec_code_block_rows), each with a
// CRC32C, under the block's stamp: a random number the database renews whenever the block or its
// list is written (triggers on both tables keep vq_vec_code_block_stamps). A block's bytes in the
// file are those of the database only while the database holds the same stamp, so a load takes
// from the file the blocks whose stamp it reads in its own read transaction, and the rest from the
// database: a block changed since the file was written, a database restored from a backup, a file
// of another database, a file torn or damaged (its checksums) all fall back to the database.
//
// Layout (the machine's byte order, as the blocks' lists): a header of 64 bytes (magic, version,
// dimensions, the number of blocks, the directory's place, length and CRC32C, the header's own
// CRC32C), the blocks' bytes (codes, then the list, block after block in the order of their
// collection and number, so that a collection's blocks lie together), then the directory, an
// entry of 48 bytes a block (number, stamp, place, lengths, checksums and its number of rows).
// A file is always written whole under a temporary name, flushed to the disk and renamed over the
// old one, so that a process killed while writing leaves the old file or the new one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tallowfen::vector::internal {

// CRC32C (Castagnoli) of `data`, continuing `crc` (0 to begin); the CPU's instruction where it
// has one.
uint32_t Crc32c(std::string_view data, uint32_t crc = 0);
// The same computed a byte at a time (the reference of the fast path).
uint32_t Crc32cPortable(std::string_view data, uint32_t crc = 0);

// The file of codes of the database file at `db_path`.
std::string CodesFilePath(const std::string& db_path);

// A block as the file holds it: its codes at `offset`, its list of rows right after them.
struct CodesFileEntry {
  int64_t block = 0;
  int64_t stamp = 0;
  uint64_t offset = 0;
  uint32_t codes_bytes = 0;
  uint32_t list_bytes = 0;
  uint32_t codes_crc = 0;
  uint32_t list_crc = 0;
  uint32_t rows = 0;
  uint64_t end() const { return offset + codes_bytes + list_bytes; }
};

// An open file of codes whose header and directory were read and checked. Thread-safe.
class CodesFile {
 public:
  // Fails when the file is missing (`missing` is then set), cannot be read, is not such a file,
  // is of another width than `dims`, or its header or directory does not match its checksum.
  static base::Result<std::shared_ptr<const CodesFile>> Open(const std::string& path, int dims,
                                                             bool* missing = nullptr);
  ~CodesFile();
  CodesFile(const CodesFile&) = delete;
  CodesFile& operator=(const CodesFile&) = delete;

  // The block's entry; nullptr when the file holds no such block.
  const CodesFileEntry* Find(int64_t block) const;
  const std::vector<CodesFileEntry>& entries() const { return entries_; }
  // Reads `n` bytes at `offset` into `into`.
  base::Status Read(uint64_t offset, size_t n, char* into) const;
  // Asks the system to read `n` bytes at `offset` into its cache in the background.
  void ReadAhead(uint64_t offset, uint64_t n) const;
  // The entry's codes and list out of `bytes`, which were read from the entry's offset on, when
  // both match their checksums.
  static bool Check(const CodesFileEntry& entry, std::string_view bytes);
  uint64_t size() const { return size_; }

 private:
  CodesFile() = default;
  int fd_ = -1;
  uint64_t size_ = 0;
  std::vector<CodesFileEntry> entries_;
  std::unordered_map<int64_t, size_t> by_block_;
};

struct CodesFileWritten {
  int64_t blocks = 0;
  int64_t reused = 0;  // blocks copied from the earlier file (their stamp unchanged)
  uint64_t bytes = 0;
};

// Writes the file of codes of the database file at `db_path` to `path`, from one read
// transaction on a read-only connection of its own (every block with its list, under the stamp
// the same transaction reads). Blocks whose stamp `earlier` holds too are copied from it (when
// their checksums hold). The file is written under a temporary name beside `path`, flushed and
// renamed over it; on a failure, or when `ctx` ends, the temporary is removed and the file at
// `path` is left as it was.
base::Result<CodesFileWritten> WriteCodesFile(const std::string& db_path, const std::string& path,
                                              int dims, const CodesFile* earlier,
                                              const base::Context& ctx);

// Removes the temporaries of the file at `path` that a process killed while writing it left;
// returns how many.
int RemoveCodesFileTemporaries(const std::string& path);

}  // namespace tallowfen::vector::internal
