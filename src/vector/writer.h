// The one writer of the vector store's tables (see sqlite_vec.h). A stored vector has several
// forms: its row in the vec0 table (key, collection, floats), its row of codes (its collection,
// workspace, document, kind, set, scale and the slot of a block that holds its int8 codes), its
// row of floats with its envelope, and its rows in the in-process copies (ScanIndex); its
// document's current set is a row of the table of current sets and a value of the copy, and its
// collection a row of the registry. Every write of the store goes through a VectorWriter
// transaction, which writes every form of what it changes and gathers the copies' changes, applied
// together by one callback once the transaction commits (nothing when it is undone).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "framework/db/database.h"
#include "vector/kernels.h"
#include "vector/scan_index.h"
#include "vector/service.h"

namespace tallowfen::vector::internal {

// The int8 form of a stored vector of n floats: its codes (dims bytes) and scale; zero codes and
// scale for a vector without a direction or of another width than dims.
std::pair<std::string, Quantized> CodesOf(const float* v, size_t n, int dims);

// The stored envelope: {"point_id", "vector_kind", "payload"} in this order, payload keys
// sorted; a vector of a set other than 0 has "set" before "payload".
std::string MakeEnvelope(std::string_view id, std::string_view kind, const nlohmann::json& payload,
                         int64_t set);

struct StoredEnvelope {
  std::string point_id;
  std::string vector_kind;
  int64_t set = 0;
  nlohmann::json payload = nlohmann::json::object();
};
base::Result<StoredEnvelope> ParseEnvelope(std::string_view text);
// The set number of a stored envelope without parsing all of it (0 when there is none).
int64_t SetOfEnvelope(std::string_view envelope);

// One vector in every stored form but the copy's.
struct VectorRow {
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

// How a write's failure to begin or to commit is reported: an application error of `code`
// around the database's error. An empty code reports the database's error as it is.
struct WriteFailure {
  std::string code;
  std::string commit_message;
  std::string begin_message = "failed to begin transaction";
};

// The size of a block of codes by default: a few hundred vectors of the usual widths.
inline constexpr size_t kCodeBlockBytes = 256 * 1024;

// What a conversion of the table of codes into blocks did.
struct CodeConversion {
  int64_t rows = 0;
  int64_t blocks = 0;
  int64_t collections = 0;
};

// Thread-safe (it holds no state of a write; each transaction has its Tx).
//
// Codes live in blocks of `block_slots` slots, one row of vq_vec_code_blocks each, a block
// holding the codes of one collection. A vector written takes the next slot of its collection's
// last block (a new block when that one is full); a vector removed leaves its slot free. A block
// whose rows are all gone is removed, and one that is less than a quarter full (but its
// collection's last) gives its rows to the last block and is removed. A transaction writes each
// block it changed once, when its body is done (the block is read again then, so that writes of
// another Tx of the same database transaction in between are kept), and then the list of rows
// of each block whose rows changed (vector/block_rows.h), made from the table of codes.
class VectorWriter {
 public:
  // `blocks_changed`, when set, is called after each commit of a transaction that wrote blocks
  // of codes or their lists, with about how many (while the writer is still held: it must
  // return at once).
  VectorWriter(int dims, std::shared_ptr<ScanIndex> index, size_t block_bytes = kCodeBlockBytes,
               std::function<void(int64_t blocks)> blocks_changed = {});

  class Tx;
  // Runs `body` in a write transaction on `d` (joining the calling thread's transaction, as
  // every write does) and, when it succeeds, schedules the copies' changes it gathered for the
  // commit. A failure of the body is returned as it is; one to begin or to commit as `failure`
  // says.
  base::Status Write(framework::db::Database& d, const WriteFailure& failure,
                     const std::function<base::Status(Tx&)>& body) const;

  // Removes the document's rows of each of `sets` that is not its current set when they are
  // removed, a batch of rows per transaction (each set's current state is read in the
  // transaction that removes its rows, so a set published meanwhile keeps them).
  base::Status RemoveDocumentSets(framework::db::Database& d, const WriteFailure& failure,
                                  const std::string& collection, const std::string& doc,
                                  const std::vector<int64_t>& sets) const;
  // Removes the collection's rows of the keys, a batch per transaction.
  base::Status RemoveKeys(framework::db::Database& d, const WriteFailure& failure,
                          const std::string& collection, const std::vector<int64_t>& keys) const;

  int dims() const { return dims_; }
  size_t block_slots() const { return block_slots_; }

 private:
  const int dims_;
  const size_t block_slots_;
  const std::shared_ptr<ScanIndex> index_;
  const std::function<void(int64_t blocks)> blocks_changed_;
};

// The writes of one transaction. Not thread-safe; lives in VectorWriter::Write's body.
class VectorWriter::Tx {
 public:
  framework::db::Database& db() { return d_; }

  // Vectors.
  // Stores the vector in every form, replacing what its key held in any collection. A stored
  // row of the key must be the same vector (`id`): two ids whose keys collide never replace
  // each other ("chunk_key_collision"). Failures are "upsert_failed" errors.
  base::Status Put(std::string_view id, const VectorRow& row);
  // Removes every form of the collection's key.
  base::Status Remove(const std::string& collection, int64_t key);
  // Removes the rows of the kind in the collection whose document and/or workspace are the
  // given ones; returns how many.
  base::Result<size_t> RemoveWhere(const std::string& collection, const std::string& kind,
                                   const std::optional<std::string>& doc_id,
                                   const std::optional<std::string>& workspace_id);
  // Moves each row (its key and stored envelope) to the workspace: the row of codes, the
  // envelope's payload and the copy.
  base::Status Move(const std::string& collection,
                    const std::vector<std::pair<int64_t, std::string>>& rows,
                    const std::string& workspace);

  // Current sets and collections.
  base::Status SetCurrentSet(const std::string& collection, const std::string& doc, int64_t set);
  // The document has no current set any more (it starts again from set 0).
  base::Status ForgetCurrentSet(const std::string& collection, const std::string& doc);
  // Adds the collection to the registry.
  base::Status Register(const std::string& collection, int dims, int64_t created_at);
  // Removes the collection: every form of its vectors, its current sets, its registry row.
  base::Status DropCollection(const std::string& collection);

  // Repairs of the tables (start-up), one form at a time: the rows of codes (replacing the
  // key's), of codes and floats, vec0 rows, and whole tables. A repair calls ResetCopies, which
  // drops the in-process copies when the transaction commits (they are loaded again from the
  // tables) in place of following each change.
  base::Status WriteCodes(const VectorRow& row);
  base::Status WriteCopyRows(const VectorRow& row);
  base::Status InsertVec0(int64_t key, const std::string& collection, const std::string& embedding);
  base::Status RemoveVec0(int64_t key);
  base::Status RemoveFloats(int64_t key);
  base::Status ClearCodes();
  base::Status ClearFloats();
  // Replaces the vec0 table by one of the current declaration (ChunksTableSQL) over the vectors
  // of the tables of codes and floats; returns how many it holds.
  base::Result<int64_t> RebuildVec0Table();
  void ResetCopies() { reset_copies_ = true; }
  // Gives each block without a stamp one and removes the stamps of blocks that are gone (from
  // then on triggers keep them: vq_vec_code_block_stamps); returns how many were given one.
  base::Result<int64_t> StampBlocks();

  // Whether the table of codes is of the earlier form, which held each row's codes in the row.
  base::Result<bool> CodesInRows();
  // Replaces a table of codes of the earlier form by one whose codes are in blocks, each
  // collection's rows in key order. `after_block` is called after each block written; an error
  // it returns stops the conversion (the transaction is then to be undone).
  base::Result<CodeConversion> ConvertCodeRows(
      const std::function<base::Status(int64_t blocks)>& after_block = {});

 private:
  friend class VectorWriter;
  Tx(framework::db::Database& d, const VectorWriter& writer) : d_(d), writer_(writer) {}
  // Hands the gathered changes to one callback of the transaction's commit.
  void Schedule();
  // The copies' removals and moves are gathered per collection (and workspace) until another
  // kind of change comes.
  void FlushPending();
  base::Status WriteFloats(const VectorRow& row);
  // A free slot of the collection: its last block's next one, or the first of a new block.
  base::Result<std::pair<int64_t, int64_t>> Allocate(const std::string& collection);
  // Puts the codes into a slot (written when the body is done) and the block's rows.
  base::Status Place(const VectorRow& row);
  // Writes the changed blocks, then removes the blocks left empty and moves the rows of those
  // left mostly free; run once the body succeeded.
  base::Status Finish();
  base::Status WriteBlocks();
  // Writes the codes into the block and forgets them (`slots` is this Tx's entry of the block).
  base::Status WriteBlock(int64_t block, const std::map<int64_t, std::string>& slots);
  base::Status Compact(int64_t block);
  // The rows removed from `block` (it may now be empty or mostly free).
  void Thinned(int64_t block) {
    thinned_.insert(block);
    relisted_.insert(block);
  }
  // Makes the list of rows of each block whose rows changed again from the table of codes (and
  // removes the lists of blocks that are gone).
  base::Status ListBlockRows();

  // The codes to write into each block, by slot.
  std::map<int64_t, std::map<int64_t, std::string>> slot_codes_;
  std::set<int64_t> thinned_;
  std::set<int64_t> relisted_;
  framework::db::Database& d_;
  const VectorWriter& writer_;
  ScanIndex::Changes changes_;
  std::string removed_from_;
  std::vector<int64_t> removed_;
  std::string moved_in_, moved_to_;
  std::vector<int64_t> moved_;
  bool reset_copies_ = false;
  int64_t blocks_changed_ = 0;
};

}  // namespace tallowfen::vector::internal
