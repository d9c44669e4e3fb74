// The sqlite-vec vector store: the vec0 table `vq_vec_chunks` and the registry table
// `vq_vec_collection_registry` inside the framework's database file.
//
// Every write goes through the framework database's single writer connection: a write made on a
// thread that holds a transaction (a record hook inside a cascaded delete) joins it, and
// becomes visible to searches when that transaction commits. Reads outside a transaction use
// the database's read pool.
//
// Every write of these tables goes through one writer (vector/writer.h), which writes every
// form of a vector in one transaction and applies the in-process copies' changes of that
// transaction together when it commits.
//
// The vec0 table holds each vector's key, collection (its partition key) and floats, nothing
// else: sqlite-vec (0.1.9) leaks memory on every write of an auxiliary column and of a metadata
// text longer than 12 bytes, so the other columns of a vector live in two plain tables, written
// in the same transactions: `vq_vec_chunk_codes` holds each vector's collection, workspace,
// document, kind and set with the scale and error bound of its int8 form (a code per
// dimension), clustered by collection, and the block and slot of its codes: the codes
// themselves are in `vq_vec_code_blocks`, a row of a few hundred vectors' codes of one
// collection per block, so that a collection's codes are read in a few large reads (a table of
// codes of the earlier form, with the codes in each row, is converted at start-up in one
// transaction); `vq_vec_chunk_floats` holds each vector's floats and
// envelope by row key, and with its collection is all there is to know of a vector. At start-up
// (EnsureSQLiteVecSchema) the vec0 table and the table of codes are each compared with the table
// of floats by their number of rows and the sum of their row keys, and repaired from it when
// either differs (rows added to or removed from one of the tables by something else while the
// server was stopped): a row of floats gets the rows it lacks, the rows of a key without floats
// are removed. A vec0 table of the earlier declaration, which held the other columns as well,
// is replaced at start-up by one of the current declaration over the same vectors. A row
// changed in place (its workspace, its floats) keeps its key and is not noticed there;
// CheckIntegrity compares every row. Rows of a vector set that is not its document's current
// one (a write that never published) are removed at start-up as well.
//
// The KNN query: sqlite-vec lists the nearest rows of the collection; rows of another kind or
// workspace than the request's, and of a set that is not its document's current one (a set
// still being written), do not count among the k nearest, and the query asks for more rows
// until k are found or the rows run out (past sqlite-vec's limit of listed rows, the wanted rows
// are scored from their stored floats).
//
// Search plans. The default plan scans an in-process copy of a collection's int8 codes (about a
// quarter of the memory of the floats) with vectorised dot products; the error bound of every
// code says which rows may be among the nearest, and those are re-scored exactly from their
// stored floats (read by key on the store's own read connections, in one read transaction), so
// the hits and scores are those of an exact scan. The copy is read from the blocks of codes and
// their lists of rows without the writer, on read-only connections of the store's own, a range
// of blocks on each of up to three threads (a database without a file of its own: from the
// table of codes on a read connection); the blocks that the file of codes beside the database
// holds under the stamp the database has for them (vector/codes_file.h) are read from that
// file, in large reads, the others from the database, and the file is then written again in
// the background (so is it once blocks changed and writes stopped for a while): in the
// background from the server's start (StartLoading), or by the first search of a collection that is
// not loaded yet; commits that land meanwhile are applied to it before it is used, and from then on
// it follows every write of this store as its transaction commits. A scan's hits are read from the
// tables after the scan; when they show rows moved out of the asked workspaces since (a commit the
// copy has not followed yet), the KNN query answers instead. A search on a thread inside a
// transaction, and the kVec0 plan, use sqlite-vec's KNN query instead. Writes to the tables by
// anything else than this store while the server runs are not seen by the copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "vector/service.h"

namespace tallowfen::framework {
class App;
namespace db {
class Database;
}
}  // namespace tallowfen::framework

namespace tallowfen::vector {

inline constexpr std::string_view kProviderSqliteVec = "sqlite-vec";
inline constexpr std::string_view kChunksTable = "vq_vec_chunks";
inline constexpr std::string_view kRegistryTable = "vq_vec_collection_registry";
// The current vector set of each document that has published one (see UpsertRequest::set).
inline constexpr std::string_view kDocumentSetsTable = "vq_vec_document_sets";
// The int8 form of each vector and the stored floats with the envelope (see above).
inline constexpr std::string_view kCodesTable = "vq_vec_chunk_codes";
inline constexpr std::string_view kFloatsTable = "vq_vec_chunk_floats";
// The codes themselves, in blocks of a few hundred vectors of one collection (vector/writer.h).
inline constexpr std::string_view kCodeBlocksTable = "vq_vec_code_blocks";

// The store's configuration, from the configuration file's `vector` section (whose settings
// of a remote store it does not read).
struct Config {
  std::string provider;       // "sqlite-vec"
  int vector_dimensions = 0;  // the width N of every vector; must be positive
};

enum class SearchPlan {
  kScan,  // in-process scan over the int8 copy, the candidates re-scored exactly (default)
  kVec0,  // sqlite-vec's KNN query
};

struct Options {
  SearchPlan plan = SearchPlan::kScan;
  const base::Clock* clock = nullptr;  // default: the real clock
  // The size of a block of stored codes (vector/writer.h).
  size_t code_block_bytes = 256 * 1024;
  // The file of codes beside the database file (vector/codes_file.h; a database without a file
  // of its own has none): loads read the blocks it holds as they are from it. It is written
  // again in the background after a load that read blocks from the database instead, and once
  // blocks changed and no write changed them for `codes_file_quiet` (after StartLoading), when
  // the blocks written since are an eighth of the file or it is an hour old (a few changed
  // blocks are read from the database at the next load: the whole file is not written for them).
  bool codes_file = true;
  std::chrono::milliseconds codes_file_quiet{60'000};
};

// The row key of a vector id: FNV-1a 64 of the id's bytes with the top bit cleared; 0 becomes 1.
int64_t ChunkKey(std::string_view id);

// A vector as it is stored and bound: its 32-bit floats in little-endian order, 4 x N bytes.
std::string EmbeddingBytes(const std::vector<float>& v);

// The statements that create the tables, exactly as stored in the database's catalogue.
std::string RegistryTableSQL();
std::string DocumentSetsTableSQL();
std::string ChunksTableSQL(int dimensions);
// The table of codes under `name`; the table of blocks of codes and its index.
std::string CodesTableSQL(std::string_view name);
std::vector<std::string> CodeBlocksTableSQL();
// The table of blocks of codes, the table of codes and its indexes (and the removal of an index
// it no longer has), then the table of floats: one statement each.
std::vector<std::string> CopyTablesSQL();

// Thread-safe.
class SQLiteVecProvider : public VectorService {
 public:
  // `database` gives the framework's database, or nullptr while it is not open (calls then fail
  // with "connection_failed"). Prefer NewSQLiteVecProvider, which checks the configuration.
  SQLiteVecProvider(Config config, std::function<framework::db::Database*()> database,
                    std::string db_path, Options options = {});
  ~SQLiteVecProvider() override;
  SQLiteVecProvider(const SQLiteVecProvider&) = delete;
  SQLiteVecProvider& operator=(const SQLiteVecProvider&) = delete;

  // Creates the tables when missing and checks that the stored vec0 table has the configured
  // width ("schema_dimension_mismatch" otherwise, naming both widths); replaces a vec0 table of
  // the earlier declaration; then checks the vec0 table and the table of codes against the table
  // of floats (row count and key sum of each) and repairs them when they differ (holding the
  // writer meanwhile, as it does for the replacement: minutes for a million vectors), and
  // removes the rows of sets that are not their document's current one. Run it before anything
  // writes vector sets (a set being written would be removed). Idempotent.
  base::Status EnsureSQLiteVecSchema(const base::Context& ctx);
  // Starts reading the in-process copy of every stored collection in the background, one
  // collection at a time on a read connection (never the writer). A search of the collection
  // being read waits for it; one of a collection not read yet reads it itself, as without this.
  // Close and the destructor stop it. The serve hook calls it once the schema is ensured, so
  // that the first searches after a start rarely wait. Also starts the upkeep of the file of
  // codes (written again once blocks changed and the store was quiet for a while). Returns at
  // once.
  void StartLoading();
  // Stops the reading started by StartLoading and waits for it (a collection being read is
  // given up within a few thousand rows), and the writes of the file of codes (a write in
  // progress is given up, its temporary removed). Later calls of StartLoading do nothing. Call
  // it before the database closes.
  void StopLoading();
  // True while the reading started by StartLoading runs.
  bool Loading() const;
  // The collections whose in-process copy is loaded.
  std::vector<std::string> LoadedCollections() const;
  // Writes the file of codes now (one write at a time), from one read transaction of the
  // database, reusing the earlier file's blocks that are unchanged; a failure leaves the
  // earlier file as it was. Stopped by `ctx` and by StopLoading.
  base::Status WriteCodesFile(const base::Context& ctx);
  // True while a write of the file of codes is due or runs in the background.
  bool WritingCodesFile() const;
  // Stops the background reading and drops the in-process copies; later calls fail with
  // "connection_failed".
  void Close();

  // Every disagreement, one text each (none when all agree), between the three forms of each
  // stored vector (its vec0 row, its row of codes, its row of floats and envelope: keys,
  // collection, workspace, document, kind, set, codes and floats), between each block and its
  // stamp, between the file of codes and the blocks whose stamp it holds, and between each
  // loaded in-process copy and a fresh load of it. Reads every stored vector while holding the
  // writer (so the view is consistent): for tests and an administrator's check.
  base::Result<std::vector<std::string>> CheckIntegrity(const base::Context& ctx);

  const Config& config() const;
  const std::string& db_path() const;

  base::Status CreateCollection(const base::Context& ctx, const CollectionConfig& config) override;
  base::Result<bool> CollectionExists(const base::Context& ctx,
                                      std::string_view collection_name) override;
  base::Result<CollectionInfo> GetCollection(const base::Context& ctx,
                                             std::string_view collection_name) override;
  base::Result<std::vector<CollectionInfo>> ListCollections(const base::Context& ctx) override;
  base::Status UpdateCollection(const base::Context& ctx, std::string_view collection_name,
                                const CollectionConfig& config) override;
  base::Status DeleteCollection(const base::Context& ctx,
                                std::string_view collection_name) override;

  base::Result<UpsertResponse> Upsert(const base::Context& ctx, std::string_view account_id,
                                      const UpsertRequest& request) override;
  base::Result<DeleteResponse> Delete(const base::Context& ctx, std::string_view account_id,
                                      const DeleteRequest& request) override;
  base::Status UpdateDocumentWorkspace(const base::Context& ctx, std::string_view account_id,
                                       std::string_view document_id,
                                       std::string_view workspace_id) override;
  base::Status PublishDocumentSet(const base::Context& ctx, std::string_view account_id,
                                  std::string_view document_id,
                                  const PublishRequest& request) override;
  base::Status DiscardDocumentSet(const base::Context& ctx, std::string_view account_id,
                                  std::string_view document_id, int64_t set) override;
  base::Result<SearchResponse> Search(const base::Context& ctx, std::string_view account_id,
                                      const SearchRequest& request) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The store over the framework's database ("data.db" in its data directory), which it reaches
// once the framework is bootstrapped. Registers sqlite-vec as an automatic extension (once per
// process), so it must run before the framework opens its database. Fails with "invalid_config"
// for a width that is not positive, no framework instance or an empty data directory, and with
// "connection_failed" when sqlite-vec cannot be loaded. Runs no statement.
base::Result<std::unique_ptr<SQLiteVecProvider>> NewSQLiteVecProvider(const Config& config,
                                                                      framework::App* app,
                                                                      Options options = {});
// The same over an open database (tests, tools); sqlite-vec must have been loaded before the
// database was opened.
base::Result<std::unique_ptr<SQLiteVecProvider>> NewSQLiteVecProvider(
    const Config& config, framework::db::Database& database, Options options = {});

}  // namespace tallowfen::vector
