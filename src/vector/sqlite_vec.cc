#include "vector/sqlite_vec.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/monotonic.h"
#include "base/strings.h"
#include "base/task.h"
#include "errors/app_error.h"
#include "framework/app.h"
#include "framework/db/database.h"
#include "framework/db/sql.h"
#include "framework/db/sqlite_vec.h"
#include "log/log.h"
#include "vector/block_rows.h"
#include "vector/code_reader.h"
#include "vector/codes_file.h"
#include "vector/float_rows.h"
#include "vector/kernels.h"
#include "vector/scan_index.h"
#include "vector/writer.h"

namespace tallowfen::vector {

namespace db = framework::db;
using Json = nlohmann::json;

namespace {

constexpr int kDefaultCandidates = 10;
// The longest the file of codes goes without being written again while blocks change.
constexpr std::chrono::hours kCodesFileMaxAge{1};
constexpr int kMaxCandidates = 500;
// The most rows sqlite-vec's KNN query lists (its k limit).
constexpr int kMaxVec0Candidates = 4096;

base::Error AppFail(std::string code, std::string message,
                    std::optional<base::Error> cause = std::nullopt) {
  return errors::NewAppError(std::move(code), std::move(message), std::move(cause)).ToError();
}

// The checks of a call about one document of an account.
base::Status CheckDocumentCall(const base::Context& ctx, std::string_view account_id,
                               std::string_view document_id) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (account_id.empty()) {
    return base::Fail(AppFail("invalid_account_id", "account ID is required"));
  }
  if (document_id.empty()) {
    return base::Fail(AppFail("invalid_document_id", "document ID is required"));
  }
  return base::Ok();
}

// " AND (<column> = ? OR ...)" over the non-empty workspace ids, each bound in `params`; empty
// when there is none.
std::string WorkspaceCondition(const std::vector<std::string>& workspace_ids,
                               std::string_view column, db::Params& params) {
  std::vector<std::string> terms;
  for (const std::string& w : workspace_ids) {
    if (w.empty()) continue;
    std::string name = fmt::format("ws{}", terms.size());
    terms.push_back(fmt::format("{} = {{:{}}}", column, name));
    params[name] = w;
  }
  return terms.empty() ? std::string() : " AND (" + base::Join(terms, " OR ") + ")";
}

std::string KindOrChunk(std::string_view kind) {
  return kind.empty() ? std::string(kVectorKindChunk) : std::string(kind);
}

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::SteadyNow() - start).count();
}

// The text form of a metadata value: a text as it is, a number in decimal (integral values
// without a fraction), booleans as "true"/"false", null as "", anything else as compact JSON.
std::string TextForm(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) {
      return fmt::format("{:.0f}", d);
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
  }
  return base::DumpJson(v);
}

Metadata ToMetadata(const Json& object) {
  Metadata out;
  for (const auto& [k, v] : object.items()) out.emplace(k, v);
  return out;
}

std::string MetaText(const Metadata& metadata, std::string_view key) {
  auto it = metadata.find(key);
  return it == metadata.end() ? std::string() : TextForm(it->second);
}

// True when every value is finite and at least one is not zero.
bool HasDirection(const std::vector<float>& v) {
  bool nonzero = false;
  for (float x : v) {
    if (!std::isfinite(x)) return false;
    if (x != 0.0f) nonzero = true;
  }
  return nonzero;
}

float Score(double distance) {
  float d = static_cast<float>(distance);
  d = std::clamp(d, 0.0f, 2.0f);
  return std::clamp(1.0f - 0.5f * d, 0.0f, 1.0f);
}

bool IsMissingTable(const base::Error& err) {
  std::string text = base::AsciiLower(err.Text());
  return text.find("no such table") != std::string::npos ||
         text.find("does not exist") != std::string::npos;
}

// The width in the stored statement, from "embedding float[N]"; 0 when none is found.
int StoredWidth(std::string_view sql) {
  static constexpr std::string_view kPrefix = "embedding float[";
  for (size_t pos = sql.find(kPrefix); pos != std::string_view::npos;
       pos = sql.find(kPrefix, pos + 1)) {
    size_t i = pos + kPrefix.size();
    size_t j = i;
    while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') ++j;
    if (j == i || j >= sql.size() || sql[j] != ']') continue;
    int width = 0;
    auto r = std::from_chars(sql.data() + i, sql.data() + j, width);
    if (r.ec == std::errc() && width > 0) return width;
  }
  return 0;
}

// True for the statement of a vec0 table of the earlier declaration, which held the workspace,
// document and kind of each vector as metadata columns and its envelope as an auxiliary column.
bool IsLegacyChunksTable(std::string_view sql) {
  return sql.find("meta_json") != std::string_view::npos;
}

// True for a database in a file of its own (not in memory, not a URI).
bool IsFilePath(std::string_view path) {
  return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

}  // namespace

std::string EmbeddingBytes(const std::vector<float>& v) {
  std::string out(v.size() * sizeof(float), '\0');
  if constexpr (std::endian::native == std::endian::little) {
    if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  } else {
    for (size_t i = 0; i < v.size(); ++i) {
      const auto bits = std::bit_cast<uint32_t>(v[i]);
      for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
    }
  }
  return out;
}

int64_t ChunkKey(std::string_view id) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : id) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h &= 0x7fffffffffffffffull;
  if (h == 0) h = 1;
  return static_cast<int64_t>(h);
}

std::string RegistryTableSQL() {
  return "CREATE TABLE IF NOT EXISTS vq_vec_collection_registry (\n"
         "  collection_name TEXT PRIMARY KEY,\n"
         "  vector_dims INTEGER NOT NULL,\n"
         "  created_at INTEGER NOT NULL\n"
         ")";
}

std::string DocumentSetsTableSQL() {
  return "CREATE TABLE IF NOT EXISTS vq_vec_document_sets (\n"
         "  collection_name TEXT NOT NULL,\n"
         "  doc_id TEXT NOT NULL,\n"
         "  current_set INTEGER NOT NULL,\n"
         "  PRIMARY KEY (collection_name, doc_id)\n"
         ")";
}

std::string CodesTableSQL(std::string_view name) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "  collection_name TEXT NOT NULL,\n"
      "  chunk_key INTEGER NOT NULL,\n"
      "  workspace_id TEXT NOT NULL,\n"
      "  doc_id TEXT NOT NULL,\n"
      "  vector_kind TEXT NOT NULL,\n"
      "  vector_set INTEGER NOT NULL,\n"
      "  scale REAL NOT NULL,\n"
      "  error REAL NOT NULL,\n"
      "  block_id INTEGER NOT NULL,\n"
      "  slot INTEGER NOT NULL,\n"
      "  PRIMARY KEY (collection_name, chunk_key)\n"
      ") WITHOUT ROWID",
      name);
}

std::vector<std::string> CodeBlocksTableSQL() {
  return {
      // The codes themselves, a block of slots per row: a collection's codes are read in a few
      // large reads. A block keeps its size (its row is overwritten in place) and its number is
      // never given again (a load that reads a block later than the rows naming it can tell a
      // block that was removed meanwhile).
      "CREATE TABLE IF NOT EXISTS vq_vec_code_blocks (\n"
      "  block_id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  collection_name TEXT NOT NULL,\n"
      "  codes BLOB NOT NULL\n"
      ")",
      "CREATE INDEX IF NOT EXISTS vq_vec_code_blocks_collection ON vq_vec_code_blocks "
      "(collection_name, block_id)",
      // What a load needs of the rows of each block (vector/block_rows.h), so that it reads the
      // blocks alone.
      "CREATE TABLE IF NOT EXISTS vq_vec_code_block_rows (\n"
      "  block_id INTEGER PRIMARY KEY,\n"
      "  rows BLOB NOT NULL\n"
      ")",
      // A random stamp of each block, renewed whenever the block or its list of rows is
      // written, whatever writes them: a block's bytes in the file of codes beside the database
      // (vector/codes_file.h) are its bytes only while the stamp is the same. A table of its own
      // so that the stamps are read without the blocks (a column after the codes would be read
      // at the end of each block's pages, and writing it would write the block again).
      "CREATE TABLE IF NOT EXISTS vq_vec_code_block_stamps (\n"
      "  block_id INTEGER PRIMARY KEY,\n"
      "  stamp INTEGER NOT NULL\n"
      ")",
      "CREATE TRIGGER IF NOT EXISTS vq_vec_code_blocks_stamp_insert AFTER INSERT ON "
      "vq_vec_code_blocks BEGIN INSERT OR REPLACE INTO vq_vec_code_block_stamps (block_id, stamp) "
      "VALUES (NEW.block_id, random()); END",
      "CREATE TRIGGER IF NOT EXISTS vq_vec_code_blocks_stamp_update AFTER UPDATE ON "
      "vq_vec_code_blocks BEGIN DELETE FROM vq_vec_code_block_stamps WHERE block_id = "
      "OLD.block_id; INSERT OR REPLACE INTO vq_vec_code_block_stamps (block_id, stamp) VALUES "
      "(NEW.block_id, random()); END",
      "CREATE TRIGGER IF NOT EXISTS vq_vec_code_blocks_stamp_delete AFTER DELETE ON "
      "vq_vec_code_blocks BEGIN DELETE FROM vq_vec_code_block_stamps WHERE block_id = "
      "OLD.block_id; END",
      "CREATE TRIGGER IF NOT EXISTS vq_vec_code_block_rows_stamp_insert AFTER INSERT ON "
      "vq_vec_code_block_rows BEGIN UPDATE vq_vec_code_block_stamps SET stamp = random() WHERE "
      "block_id = NEW.block_id; END",
      "CREATE TRIGGER IF NOT EXISTS vq_vec_code_block_rows_stamp_update AFTER UPDATE ON "
      "vq_vec_code_block_rows BEGIN UPDATE vq_vec_code_block_stamps SET stamp = random() WHERE "
      "block_id IN (OLD.block_id, NEW.block_id); END",
      "CREATE TRIGGER IF NOT EXISTS vq_vec_code_block_rows_stamp_delete AFTER DELETE ON "
      "vq_vec_code_block_rows BEGIN UPDATE vq_vec_code_block_stamps SET stamp = random() WHERE "
      "block_id = OLD.block_id; END",
  };
}

std::vector<std::string> CopyTablesSQL() {
  std::vector<std::string> out = CodeBlocksTableSQL();
  std::vector<std::string> rest = {
      CodesTableSQL(kCodesTable),
      "CREATE UNIQUE INDEX IF NOT EXISTS vq_vec_chunk_codes_key ON vq_vec_chunk_codes (chunk_key)",
      // The slots of a block in use (and the next free one of a collection's last block).
      "CREATE UNIQUE INDEX IF NOT EXISTS vq_vec_chunk_codes_slot ON vq_vec_chunk_codes "
      "(block_id, slot)",
      // A document's rows by set, the set included so that the sets of every document are read
      // from the index alone (the start-up removal of sets never published).
      "DROP INDEX IF EXISTS vq_vec_chunk_codes_doc",
      "CREATE INDEX IF NOT EXISTS vq_vec_chunk_codes_doc_set ON vq_vec_chunk_codes "
      "(collection_name, doc_id, vector_set)",
      "CREATE TABLE IF NOT EXISTS vq_vec_chunk_floats (\n"
      "  chunk_key INTEGER PRIMARY KEY,\n"
      "  embedding BLOB NOT NULL,\n"
      "  meta_json TEXT NOT NULL\n"
      ")",
      // The row keys alone, a few bytes each: counted and summed at start-up without reading
      // the floats (a page or so per row).
      "CREATE INDEX IF NOT EXISTS vq_vec_chunk_floats_key ON vq_vec_chunk_floats (chunk_key)",
  };
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::string ChunksTableSQL(int dimensions) {
  return fmt::format(
      "CREATE VIRTUAL TABLE IF NOT EXISTS vq_vec_chunks USING vec0(\n"
      "  chunk_key INTEGER PRIMARY KEY,\n"
      "  collection_name TEXT partition key,\n"
      "  embedding float[{}] distance_metric=cosine\n"
      ")",
      dimensions);
}

namespace internal {
// A nearest row: its exact cosine distance (1 - cos) and its stored envelope.
struct Hit {
  int64_t key = 0;
  float distance = 0;
  std::string envelope;
};
}  // namespace internal

struct SQLiteVecProvider::Impl {
  Impl(Config c, std::function<db::Database*()> d, std::string path, Options o)
      : config(std::move(c)),
        database(std::move(d)),
        db_path(std::move(path)),
        options(o),
        clock(o.clock ? *o.clock : base::Clock::Real()),
        index(std::make_shared<internal::ScanIndex>(config.vector_dimensions)),
        writer(config.vector_dimensions, index, o.code_block_bytes, [this](int64_t blocks) {
          blocks_changed_at.store(clock.Now().time_since_epoch().count());
          blocks_changed.fetch_add(blocks);
        }) {}

  base::Result<db::Database*> DB() {
    if (closed.load()) return base::Fail(AppFail("connection_failed", "vector store is closed"));
    db::Database* d = database ? database() : nullptr;
    if (!d) return base::Fail(AppFail("connection_failed", "vector database is not open"));
    std::lock_guard<std::mutex> g(index_db_mu);
    if (index_db != d) {
      // Another database (the framework was bootstrapped again): the copies are stale.
      index->Clear();
      index_db = d;
    }
    return d;
  }

  int dims() const { return config.vector_dimensions; }

  base::Result<std::vector<internal::Hit>> Vec0Nearest(db::Database& d, std::string_view collection,
                                                       const SearchRequest& req,
                                                       const std::string& kind, int k);
  // The k nearest rows of the current sets, scored from their stored floats.
  base::Result<std::vector<internal::Hit>> NearestOfCurrentSets(db::Database& d,
                                                                std::string_view collection,
                                                                const SearchRequest& req,
                                                                const std::string& kind, int k);
  // Reads the stored codes of a collection into its in-process copy, on a read connection.
  base::Status LoadCollection(db::Database& d, std::string_view collection,
                              const base::Context* ctx = nullptr);
  // `upkeep`: a load that read blocks from the database instead of the file of codes says so
  // and has the file written again (in the background, or by LoadAll when it is done).
  base::Status LoadCollectionInto(internal::ScanIndex& into, db::Database& d,
                                  std::string_view collection, const base::Context* ctx = nullptr,
                                  bool upkeep = true);
  // The file of codes of `d` (opened once, and again after each write of it); nullptr when
  // there is none, or it cannot be used (`problem` then says why).
  std::shared_ptr<const internal::CodesFile> CodesFileOf(db::Database& d, std::string* problem);
  base::Status WriteCodesFileNow(db::Database& d, const base::Context& ctx);
  // WriteCodesFileNow on the store's database, a failure a Warn line (a stop is none): the
  // background tasks' write, whose caller has counted it in codes_file_due and uncounts it here.
  void WriteCodesFileCounted(const base::Context& ctx);
  // Has the file written in the background (once, however often it is asked meanwhile).
  void ScheduleCodesFile();
  // Writes the file once blocks changed and no write changed them for the quiet time.
  void KeepCodesFile(const base::Context& ctx);
  // Loads the copy of every stored collection not loaded yet (StartLoading's task).
  void LoadAll(const base::Context& ctx);
  // The candidates' exact distances from their stored floats: the k nearest, closest first, ties
  // by key (candidates whose rows are gone meanwhile are left out).
  base::Result<std::vector<internal::Hit>> Rescore(
      db::Database& d, const std::vector<internal::Candidate>& candidates,
      const std::vector<float>& query, int k);
  // Rescore from rows read by key on the store's own connections (see FloatRows), and with a
  // statement over the candidates' keys (a database without a file of its own, or when the
  // direct read fails). `q` is of unit length.
  base::Result<std::vector<internal::Hit>> RescoreDirect(
      internal::FloatRows& rows, const std::vector<internal::Candidate>& candidates,
      const std::vector<float>& q, int k);
  base::Result<std::vector<internal::Hit>> RescoreByQuery(
      db::Database& d, const std::vector<internal::Candidate>& candidates,
      const std::vector<float>& q, int k);
  // The direct reader of `d`'s file; nullptr when it has none.
  std::shared_ptr<internal::FloatRows> FloatRowsOf(db::Database& d);
  std::mutex float_rows_mu;
  const db::Database* float_rows_db = nullptr;
  std::string float_rows_path;
  std::shared_ptr<internal::FloatRows> float_rows;
  // Under a vec0 table of the earlier declaration (which held each vector's workspace,
  // document, kind and envelope as well): builds the tables of codes and floats again from it
  // when they differ from it, then replaces it by a table of the current declaration over the
  // same vectors.
  base::Status CheckLegacyCopyTables(db::Database& d);
  // Under a table of codes of the earlier form (each row's codes in the row): puts the codes
  // into blocks.
  base::Status ConvertCodeRows(db::Database& d);
  base::Status RebuildCopyTablesFromLegacy(db::Database& d);
  base::Status ConvertLegacyChunksTable(db::Database& d);
  // Compares the vec0 table and the table of codes with the table of floats (the one that holds
  // every column of a vector) and repairs them when they differ.
  base::Status CheckCopyTables(db::Database& d);
  base::Status RepairCopyTables(db::Database& d);
  // Removes the rows of sets that are not their document's current one (writes that never
  // published, removals that failed after a publish).
  base::Status RemoveUnpublishedSets(db::Database& d);
  base::Result<std::optional<std::vector<internal::Hit>>> ScanNearest(db::Database& d,
                                                                      std::string_view collection,
                                                                      const SearchRequest& req,
                                                                      const std::string& kind,
                                                                      int k);

  Config config;
  std::function<db::Database*()> database;
  std::string db_path;
  Options options;
  const base::Clock& clock;
  std::mutex mu;  // schema creation and collection registration
  std::atomic<bool> closed{false};
  std::mutex load_mu;  // one collection load at a time
  std::shared_ptr<internal::ScanIndex> index;
  // Every write of the tables, and the copy's changes of each.
  const internal::VectorWriter writer;
  std::mutex index_db_mu;
  db::Database* index_db = nullptr;
  std::atomic<bool> loading_all{false};
  // The file of codes.
  std::mutex codes_file_mu;
  std::string codes_file_path;  // of the one open (or tried)
  std::shared_ptr<const internal::CodesFile> codes_file;
  std::string codes_file_problem;
  std::mutex codes_file_write_mu;  // one write at a time
  std::atomic<int> codes_file_due{0};
  std::atomic<bool> codes_file_after_load{false};  // LoadAll writes it once it is done
  // Blocks written since the file was (about: a block written twice counts twice), and when.
  std::atomic<int64_t> blocks_changed{0};
  std::atomic<int64_t> blocks_changed_at{0};  // the clock's time, in its ticks
  std::atomic<int64_t> codes_file_written_at{0};
  // The background load; the last member, so that it is stopped before the rest goes.
  base::TaskGroup tasks;
};

SQLiteVecProvider::SQLiteVecProvider(Config config, std::function<db::Database*()> database,
                                     std::string db_path, Options options)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(database), std::move(db_path),
                                   options)) {}

SQLiteVecProvider::~SQLiteVecProvider() = default;

const Config& SQLiteVecProvider::config() const { return impl_->config; }
const std::string& SQLiteVecProvider::db_path() const { return impl_->db_path; }

void SQLiteVecProvider::Close() {
  impl_->closed.store(true);
  impl_->tasks.Close();
  impl_->index->Clear();
}

void SQLiteVecProvider::StartLoading() {
  Impl* impl = impl_.get();
  impl->loading_all.store(true);
  if (!impl->tasks.Go("vector copy load", [impl](const base::Context& ctx) {
        impl->codes_file_after_load.store(false);
        impl->LoadAll(ctx);
        // A load that read blocks from the database has the file written now that it is done.
        const bool write = impl->codes_file_after_load.exchange(false);
        if (write) ++impl->codes_file_due;
        impl->loading_all.store(false);
        if (write) impl->WriteCodesFileCounted(ctx);
      })) {
    impl->loading_all.store(false);
    return;
  }
  impl->tasks.Go("vector codes file upkeep",
                 [impl](const base::Context& ctx) { impl->KeepCodesFile(ctx); });
}

void SQLiteVecProvider::StopLoading() { impl_->tasks.Close(); }

bool SQLiteVecProvider::Loading() const { return impl_->loading_all.load(); }

base::Status SQLiteVecProvider::WriteCodesFile(const base::Context& ctx) {
  auto d = impl_->DB();
  if (!d) return base::Fail(d.error());
  return impl_->WriteCodesFileNow(**d, ctx);
}

bool SQLiteVecProvider::WritingCodesFile() const { return impl_->codes_file_due.load() > 0; }

std::vector<std::string> SQLiteVecProvider::LoadedCollections() const {
  return impl_->index->LoadedCollections();
}

// ---- Schema

base::Status SQLiteVecProvider::EnsureSQLiteVecSchema(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::lock_guard<std::mutex> g(impl_->mu);
  auto d = impl_->DB();
  if (!d) return base::Fail(d.error());
  if (auto r = (*d)->Exec(RegistryTableSQL()); !r) {
    return base::Fail(
        AppFail("schema_failed", "failed to create vector collection registry", r.error()));
  }
  if (auto r = (*d)->Exec(DocumentSetsTableSQL()); !r) {
    return base::Fail(
        AppFail("schema_failed", "failed to create the table of current vector sets", r.error()));
  }
  if (auto r = (*d)->Exec(ChunksTableSQL(impl_->dims())); !r) {
    return base::Fail(
        AppFail("schema_failed",
                "failed to create vec0 table (check VQ_VECTOR_DIMENSIONS matches existing install)",
                r.error()));
  }
  if (auto st = impl_->ConvertCodeRows(**d); !st) {
    return base::Fail(
        AppFail("schema_failed", "failed to put the stored codes into blocks", st.error()));
  }
  for (const std::string& sql : CopyTablesSQL()) {
    if (auto r = (*d)->Exec(sql); !r) {
      return base::Fail(AppFail(
          "schema_failed", "failed to create the tables of the vectors' int8 form", r.error()));
    }
  }
  // Blocks of a store of the earlier form (before the stamps) get theirs; a write of the file
  // of codes that a stop cut short left its temporary.
  if (auto st = impl_->writer.Write(**d, {},
                                    [](internal::VectorWriter::Tx& tx) -> base::Status {
                                      if (auto r = tx.StampBlocks(); !r)
                                        return base::Fail(r.error());
                                      return base::Ok();
                                    });
      !st) {
    return base::Fail(
        AppFail("schema_failed", "failed to stamp the blocks of stored codes", st.error()));
  }
  if (const std::string path = (*d)->path(); IsFilePath(path)) {
    if (int removed = internal::RemoveCodesFileTemporaries(internal::CodesFilePath(path));
        removed > 0) {
      log::Warn()
          .Int64("files", removed)
          .Msg("Removed the unfinished writes of the file of codes that a stop left");
    }
  }
  auto row = (*d)->QueryOne(
      "SELECT sql FROM sqlite_master WHERE type IN ('table','view') AND name = {:name}",
      {{"name", std::string(kChunksTable)}});
  if (row) {
    int stored = StoredWidth(row->Text(size_t{0}));
    if (stored > 0 && stored != impl_->dims()) {
      return base::Fail(AppFail(
          "schema_dimension_mismatch",
          fmt::format("vec0 table {} was created with {} dimensions but vector.dimensions is {}; "
                      "the configured embedding model must output the same width as the table. "
                      "sqlite-vec cannot resize the column — drop the virtual table and re-embed "
                      "(see startup hints)",
                      base::Quote(kChunksTable), stored, impl_->dims())));
    }
    if (IsLegacyChunksTable(row->Text(size_t{0}))) {
      if (auto st = impl_->CheckLegacyCopyTables(**d); !st) {
        return base::Fail(AppFail(
            "schema_failed", "failed to check the int8 form of the stored vectors", st.error()));
      }
      if (auto st = impl_->ConvertLegacyChunksTable(**d); !st) {
        return base::Fail(AppFail("schema_failed",
                                  "failed to move the stored vectors into the current vec0 table",
                                  st.error()));
      }
    }
  }
  if (auto st = impl_->CheckCopyTables(**d); !st) {
    return base::Fail(AppFail("schema_failed",
                              "failed to check the int8 form of the stored vectors", st.error()));
  }
  // Nothing writes a set yet: a set that is not its document's current one was left by a write
  // that never published (a stop in the middle of it).
  if (auto st = impl_->RemoveUnpublishedSets(**d); !st) {
    return base::Fail(AppFail("schema_failed",
                              "failed to remove the vectors of sets never published", st.error()));
  }
  log::Info()
      .Str("db_path", impl_->db_path)
      .Str("chunks_table", kChunksTable)
      .Msg("sqlite-vec schema ensured");
  return base::Ok();
}

// ---- Collections

base::Status SQLiteVecProvider::CreateCollection(const base::Context& ctx,
                                                 const CollectionConfig& config) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (config.name.empty()) {
    return base::Fail(AppFail("invalid_collection_name", "collection name is required"));
  }
  if (config.vector_size != impl_->dims()) {
    return base::Fail(
        AppFail("invalid_vector_size",
                fmt::format("vector size must match VQ_VECTOR_DIMENSIONS ({}), got {}",
                            impl_->dims(), config.vector_size)));
  }
  std::lock_guard<std::mutex> g(impl_->mu);
  auto d = impl_->DB();
  if (!d) return base::Fail(d.error());
  const db::Params by_name{{"name", config.name}};
  return impl_->writer.Write(
      **d,
      {"create_collection_failed", "failed to register collection",
       "failed to register collection"},
      [&](internal::VectorWriter::Tx& tx) -> base::Status {
        auto row = tx.db().QueryOne(
            "SELECT vector_dims FROM vq_vec_collection_registry WHERE collection_name = {:name}",
            by_name);
        if (row) {
          int64_t stored = row->Int(size_t{0});
          if (stored != config.vector_size) {
            return base::Fail(AppFail("invalid_vector_size",
                                      fmt::format("collection {} already exists with dimension {}",
                                                  base::Quote(config.name), stored)));
          }
          return base::Ok();
        }
        if (!base::Is(row.error(), base::ErrNotFound())) {
          return base::Fail(AppFail("check_collection_failed", "failed to read collection registry",
                                    row.error()));
        }
        int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(impl_->clock.Now().time_since_epoch())
                .count();
        if (auto ins = tx.Register(config.name, config.vector_size, now); !ins) {
          return base::Fail(
              AppFail("create_collection_failed", "failed to register collection", ins.error()));
        }
        return base::Ok();
      });
}

base::Result<bool> SQLiteVecProvider::CollectionExists(const base::Context& ctx,
                                                       std::string_view collection_name) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (collection_name.empty()) {
    return base::Fail(AppFail("invalid_collection_name", "collection name is required"));
  }
  auto d = impl_->DB();
  if (!d) return base::Fail(d.error());
  auto count = (*d)->QueryInt(
      "SELECT COUNT(*) FROM vq_vec_collection_registry WHERE collection_name = {:name}",
      {{"name", std::string(collection_name)}});
  if (!count) {
    return base::Fail(
        AppFail("check_collection_failed", "failed to check collection registry", count.error()));
  }
  return *count > 0;
}

base::Result<CollectionInfo> SQLiteVecProvider::GetCollection(const base::Context& ctx,
                                                              std::string_view collection_name) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (collection_name.empty()) {
    return base::Fail(AppFail("invalid_collection_name", "collection name is required"));
  }
  auto d = impl_->DB();
  if (!d) return base::Fail(d.error());
  const db::Params by_name{{"name", std::string(collection_name)}};
  auto dims = (*d)->QueryInt(
      "SELECT vector_dims FROM vq_vec_collection_registry WHERE collection_name = {:name}",
      by_name);
  if (!dims) {
    if (base::Is(dims.error(), base::ErrNotFound())) {
      return base::Fail(AppFail("collection_not_found", "collection does not exist"));
    }
    return base::Fail(
        AppFail("get_collection_failed", "failed to read collection registry", dims.error()));
  }
  auto count =
      (*d)->QueryInt("SELECT COUNT(*) FROM vq_vec_chunks WHERE collection_name = {:name}", by_name);
  if (!count) {
    return base::Fail(AppFail("get_collection_failed", "failed to count vectors", count.error()));
  }
  CollectionInfo info;
  info.name = std::string(collection_name);
  info.status = "ready";
  info.vectors_count = info.indexed_vectors_count = info.points_count = *count;
  info.segments_count = 1;
  info.config.name = info.name;
  info.config.vector_size = static_cast<int>(*dims);
  info.config.distance = std::string(kDistanceCosine);
  info.created_at = info.updated_at = impl_->clock.Now();
  return info;
}

base::Result<std::vector<CollectionInfo>> SQLiteVecProvider::ListCollections(
    const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto d = impl_->DB();
  if (!d) return base::Fail(d.error());
  auto rows = (*d)->Query(
      "SELECT collection_name FROM vq_vec_collection_registry ORDER BY collection_name");
  if (!rows) {
    return base::Fail(
        AppFail("list_collections_failed", "failed to list collections", rows.error()));
  }
  std::vector<CollectionInfo> out;
  for (const db::Row& row : *rows) {
    std::string name = row.Text(size_t{0});
    auto info = GetCollection(ctx, name);
    if (info) {
      out.push_back(std::move(*info));
      continue;
    }
    CollectionInfo unknown;
    unknown.name = std::move(name);
    unknown.status = "unknown";
    unknown.created_at = unknown.updated_at = impl_->clock.Now();
    out.push_back(std::move(unknown));
  }
  return out;
}

base::Status SQLiteVecProvider::UpdateCollection(const base::Context&, std::string_view,
                                                 const CollectionConfig&) {
  return base::Fail(AppFail("not_implemented", "collection update not supported"));
}

base::Status SQLiteVecProvider::DeleteCollection(const base::Context& ctx,
                                                 std::string_view collection_name) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (collection_name.empty()) {
    return base::Fail(AppFail("invalid_collection_name", "collection name is required"));
  }
  auto d = impl_->DB();
  if (!d) return base::Fail(d.error());
  const std::string name(collection_name);
  return impl_->writer.Write(
      **d, {"delete_collection_failed", "failed to commit delete collection"},
      [&](internal::VectorWriter::Tx& tx) { return tx.DropCollection(name); });
}

// ---- Writes

base::Result<UpsertResponse> SQLiteVecProvider::Upsert(const base::Context& ctx,
                                                       std::string_view account_id,
                                                       const UpsertRequest& request) {
  const auto started = base::SteadyNow();
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (account_id.empty()) {
    return base::Fail(AppFail("invalid_account_id", "account ID is required"));
  }
  const std::string kind = KindOrChunk(request.vector_kind);
  if (request.vectors.empty()) {
    return base::Fail(AppFail("invalid_vectors", "vectors are required"));
  }
  // Check and encode every vector before the writer is taken.
  const std::string collection = CollectionName(account_id);
  std::vector<internal::VectorRow> rows;
  rows.reserve(request.vectors.size());
  for (const Vector& v : request.vectors) {
    if (v.id.empty()) return base::Fail(AppFail("invalid_vector_id", "vector ID is required"));
    if (static_cast<int>(v.vector.size()) != impl_->dims()) {
      return base::Fail(AppFail("dimension_mismatch",
                                fmt::format("vector dimension mismatch: expected {}, got {} for "
                                            "vector {}",
                                            impl_->dims(), v.vector.size(), v.id)));
    }
    if (!HasDirection(v.vector)) {
      return base::Fail(
          AppFail("invalid_vector_values",
                  fmt::format("vector {} must have finite values, not all of them zero", v.id)));
    }
    internal::VectorRow row;
    row.collection = collection;
    row.key = ChunkKey(v.id);
    row.workspace_id = MetaText(v.metadata, kMetaWorkspaceID);
    row.doc_id = MetaText(v.metadata, kMetaDocID);
    row.kind = kind;
    row.set = request.set;
    Json payload = Json::object();
    for (const auto& [k, value] : v.metadata) payload[k] = value;
    row.envelope = internal::MakeEnvelope(v.id, kind, payload, request.set);
    row.embedding = EmbeddingBytes(v.vector);
    std::tie(row.codes, row.quantized) =
        internal::CodesOf(v.vector.data(), v.vector.size(), impl_->dims());
    rows.push_back(std::move(row));
  }
  auto d = impl_->DB();
  if (!d) return base::Fail(d.error());
  auto st = impl_->writer.Write(**d, {"upsert_failed", "failed to commit sqlite-vec transaction"},
                                [&](internal::VectorWriter::Tx& tx) -> base::Status {
                                  for (size_t i = 0; i < rows.size(); ++i) {
                                    if (auto p = tx.Put(request.vectors[i].id, rows[i]); !p) {
                                      return p;
                                    }
                                  }
                                  return base::Ok();
                                });
  if (!st) return base::Fail(st.error());
  return UpsertResponse{"", "completed", MillisSince(started)};
}

base::Result<DeleteResponse> SQLiteVecProvider::Delete(const base::Context& ctx,
                                                       std::string_view account_id,
                                                       const DeleteRequest& request) {
  const auto started = base::SteadyNow();
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (account_id.empty()) {
    return base::Fail(AppFail("invalid_account_id", "account ID is required"));
  }
  const std::string kind = KindOrChunk(request.vector_kind);
  std::optional<std::string> doc_id, workspace_id;
  if (auto it = request.filter.find(kMetaDocID); it != request.filter.end()) doc_id = it->second;
  if (auto it = request.filter.find(kMetaWorkspaceID); it != request.filter.end()) {
    workspace_id = it->second;
  }
  const bool by_ids = !request.ids.empty();
  if (!by_ids && request.filter.empty()) {
    return base::Fail(AppFail("invalid_delete_request", "either IDs or filter is required"));
  }
  // A filter without a key the store can apply would otherwise remove the whole collection.
  if (!by_ids && !doc_id && !workspace_id) {
    return base::Fail(
        AppFail("invalid_delete_request", "filter must hold doc_id or ws_id (or give IDs)"));
  }
  auto d = impl_->DB();
  if (!d) return base::Fail(d.error());
  const std::string collection = CollectionName(account_id);
  auto st = impl_->writer.Write(
      **d, {"delete_failed", "failed to commit delete transaction"},
      [&](internal::VectorWriter::Tx& tx) -> base::Status {
        if (by_ids) {
          for (const std::string& id : request.ids) {
            const int64_t key = ChunkKey(id);
            // Only the row that really holds this id: a colliding key of another vector stays.
            auto row = tx.db().Query(
                "SELECT c.collection_name, c.vector_kind, f.meta_json FROM vq_vec_chunk_codes c "
                "JOIN vq_vec_chunk_floats f ON f.chunk_key = c.chunk_key WHERE c.chunk_key = "
                "{:key}",
                {{"key", key}});
            if (!row) {
              return base::Fail(
                  AppFail("delete_failed", "failed to delete sqlite-vec rows by id", row.error()));
            }
            if (row->empty()) continue;
            const db::Row& r = row->front();
            auto stored = internal::ParseEnvelope(r.Text(size_t{2}));
            if (r.Text(size_t{0}) != collection || r.Text(size_t{1}) != kind || !stored ||
                stored->point_id != id) {
              continue;
            }
            if (auto del = tx.Remove(collection, key); !del) {
              return base::Fail(
                  AppFail("delete_failed", "failed to delete sqlite-vec rows by id", del.error()));
            }
          }
          return base::Ok();
        }
        if (auto r = tx.RemoveWhere(collection, kind, doc_id, workspace_id); !r) {
          return base::Fail(
              AppFail("delete_failed", "failed to delete sqlite-vec rows by filter", r.error()));
        }
        // A document whose vectors are all gone starts again from set 0.
        if (doc_id && !workspace_id) {
          if (auto r = tx.ForgetCurrentSet(collection, *doc_id); !r) {
            return base::Fail(AppFail(
                "delete_failed", "failed to delete the document's current vector set", r.error()));
          }
        }
        return base::Ok();
      });
  if (!st) return base::Fail(st.error());
  return DeleteResponse{"", "completed", MillisSince(started)};
}

base::Status SQLiteVecProvider::UpdateDocumentWorkspace(const base::Context& ctx,
                                                        std::string_view account_id,
                                                        std::string_view document_id,
                                                        std::string_view workspace_id) {
  if (auto st = CheckDocumentCall(ctx, account_id, document_id); !st) return st;
  if (workspace_id.empty()) {
    return base::Fail(AppFail("invalid_workspace_id", "workspace ID is required"));
  }
  auto d = impl_->DB();
  if (!d) return base::Fail(d.error());
  const std::string collection = CollectionName(account_id);
  const std::string workspace(workspace_id);
  return impl_->writer.Write(
      **d, {"set_payload_failed", "failed to commit workspace update"},
      [&](internal::VectorWriter::Tx& tx) -> base::Status {
        auto rows = tx.db().Query(
            "SELECT c.chunk_key, f.meta_json FROM vq_vec_chunk_codes c JOIN vq_vec_chunk_floats f "
            "ON f.chunk_key = c.chunk_key WHERE c.collection_name = {:collection} AND c.doc_id = "
            "{:doc} AND c.vector_kind = {:kind}",
            {{"collection", collection},
             {"doc", std::string(document_id)},
             {"kind", std::string(kVectorKindChunk)}});
        if (!rows) {
          return base::Fail(AppFail("set_payload_failed",
                                    "failed to read sqlite-vec rows for workspace update",
                                    rows.error()));
        }
        std::vector<std::pair<int64_t, std::string>> stored;
        stored.reserve(rows->size());
        for (const db::Row& row : *rows) {
          stored.emplace_back(row.Int(size_t{0}), row.Text(size_t{1}));
        }
        return tx.Move(collection, stored, workspace);
      });
}

base::Status SQLiteVecProvider::Impl::RemoveUnpublishedSets(db::Database& d) {
  std::map<std::string, std::vector<int64_t>, std::less<>> by_collection;
  size_t count = 0;
  auto read = d.QueryEach(
      "SELECT c.collection_name, c.chunk_key FROM vq_vec_chunk_codes c LEFT JOIN "
      "vq_vec_document_sets s ON s.collection_name = c.collection_name AND s.doc_id = c.doc_id "
      "WHERE c.vector_set != COALESCE(s.current_set, 0)",
      {}, [&](const db::RowView& row) -> base::Status {
        by_collection[std::string(row.Text(0))].push_back(row.Int(1));
        ++count;
        return base::Ok();
      });
  if (!read) return read;
  for (const auto& [collection, keys] : by_collection) {
    if (auto st = writer.RemoveKeys(d, {}, collection, keys); !st) return st;
  }
  if (count > 0) {
    log::Info()
        .Int64("vectors", static_cast<int64_t>(count))
        .Msg("Removed stored vectors of sets that were never published");
  }
  return base::Ok();
}

base::Status SQLiteVecProvider::PublishDocumentSet(const base::Context& ctx,
                                                   std::string_view account_id,
                                                   std::string_view document_id,
                                                   const PublishRequest& request) {
  if (auto st = CheckDocumentCall(ctx, account_id, document_id); !st) return st;
  auto d = impl_->DB();
  if (!d) return base::Fail(d.error());
  const std::string collection = CollectionName(account_id);
  const std::string doc(document_id);
  const int64_t set = request.set;
  bool gone = false;
  std::vector<int64_t> replaced;
  auto st = impl_->writer.Write(
      **d, {"publish_failed", "failed to commit the current vector set"},
      [&](internal::VectorWriter::Tx& tx) -> base::Status {
        db::Database& t = tx.db();
        if (request.vectors > 0) {
          auto held = t.QueryInt(
              "SELECT COUNT(*) FROM vq_vec_chunk_codes WHERE collection_name = {:collection} AND "
              "doc_id = {:doc} AND vector_set = {:set}",
              {{"collection", collection}, {"doc", doc}, {"set", set}});
          if (!held) {
            return base::Fail(
                AppFail("publish_failed", "failed to count the vectors of the set", held.error()));
          }
          if (*held != request.vectors) {
            return base::Fail(
                AppFail("incomplete_vector_set",
                        fmt::format("vector set {} of document {} holds {} of its {} vectors", set,
                                    doc, *held, request.vectors)));
          }
        }
        if (request.document_workspace) {
          auto workspace = request.document_workspace();
          if (!workspace) {
            return base::Fail(AppFail("publish_failed", "failed to read the document's workspace",
                                      workspace.error()));
          }
          if (!*workspace) {
            gone = true;
            return base::Ok();
          }
          // The document may have moved while its vectors were written: they follow it.
          auto rows = t.Query(
              "SELECT c.chunk_key, f.meta_json FROM vq_vec_chunk_codes c JOIN vq_vec_chunk_floats "
              "f ON f.chunk_key = c.chunk_key WHERE c.collection_name = {:collection} AND "
              "c.doc_id = {:doc} AND c.vector_set = {:set} AND c.workspace_id != {:workspace}",
              {{"collection", collection}, {"doc", doc}, {"set", set}, {"workspace", **workspace}});
          if (!rows) {
            return base::Fail(
                AppFail("publish_failed", "failed to read the vectors of the set", rows.error()));
          }
          std::vector<std::pair<int64_t, std::string>> moved;
          moved.reserve(rows->size());
          for (const db::Row& row : *rows)
            moved.emplace_back(row.Int(size_t{0}), row.Text(size_t{1}));
          if (auto m = tx.Move(collection, moved, **workspace); !m) {
            return base::Fail(
                AppFail("publish_failed",
                        "failed to move the set's vectors to the document's workspace", m.error()));
          }
        }
        // The sets this publish replaces are the document's other sets as they stand when it
        // commits: the rows of a set written after it are not among them.
        auto others = t.QueryEach(
            "SELECT DISTINCT vector_set FROM vq_vec_chunk_codes WHERE collection_name = "
            "{:collection} AND doc_id = {:doc} AND vector_set != {:set}",
            {{"collection", collection}, {"doc", doc}, {"set", set}},
            [&](const db::RowView& row) -> base::Status {
              replaced.push_back(row.Int(0));
              return base::Ok();
            });
        if (!others) {
          return base::Fail(AppFail(
              "publish_failed", "failed to read the document's other vector sets", others.error()));
        }
        if (auto r = tx.SetCurrentSet(collection, doc, set); !r) {
          return base::Fail(AppFail(
              "publish_failed", "failed to record the document's current vector set", r.error()));
        }
        return base::Ok();
      });
  if (!st) return base::Fail(st.error());
  if (gone) {
    if (auto discarded = DiscardDocumentSet(base::Context::Background(), account_id, doc, set);
        !discarded) {
      log::Warn()
          .Err(discarded.error())
          .Str("collection_id", collection)
          .Str("document_id", doc)
          .Msg("Failed to remove the vectors of a deleted document; they are not searched");
    }
    return base::Fail(AppFail(
        "document_not_found",
        fmt::format("document {} no longer exists; its new vectors were not published", doc)));
  }

  // The replaced sets' vectors are no longer searched; they go a batch at a time, each batch
  // checked against the document's current set as it stands then.
  if (auto removed = impl_->writer.RemoveDocumentSets(**d, {}, collection, doc, replaced);
      !removed) {
    log::Warn()
        .Err(removed.error())
        .Str("collection_id", collection)
        .Str("document_id", doc)
        .Msg("Failed to remove replaced vectors; they are no longer searched");
  }
  return base::Ok();
}

base::Status SQLiteVecProvider::DiscardDocumentSet(const base::Context& ctx,
                                                   std::string_view account_id,
                                                   std::string_view document_id, int64_t set) {
  if (auto st = CheckDocumentCall(ctx, account_id, document_id); !st) return st;
  auto d = impl_->DB();
  if (!d) return base::Fail(d.error());
  if (auto st = impl_->writer.RemoveDocumentSets(**d, {}, CollectionName(account_id),
                                                 std::string(document_id), {set});
      !st) {
    return base::Fail(
        AppFail("delete_failed", "failed to remove the vectors of the set", st.error()));
  }
  return base::Ok();
}

// ---- Search

namespace {

// Removes the hits whose stored envelope names none of the workspaces (when any is named);
// returns how many.
size_t DropOutsideWorkspaces(std::vector<internal::Hit>& hits,
                             const std::vector<std::string>& workspaces) {
  std::unordered_set<std::string_view> wanted;
  for (const std::string& w : workspaces) {
    if (!w.empty()) wanted.insert(w);
  }
  if (wanted.empty()) return 0;
  return std::erase_if(hits, [&](const internal::Hit& hit) {
    auto env = internal::ParseEnvelope(hit.envelope);
    if (!env) return false;  // the search reports it
    auto it = env->payload.find(kMetaWorkspaceID);
    return it == env->payload.end() || !wanted.contains(TextForm(*it));
  });
}

}  // namespace

base::Result<std::vector<internal::Hit>> SQLiteVecProvider::Impl::Vec0Nearest(
    db::Database& d, std::string_view collection, const SearchRequest& req, const std::string& kind,
    int k) {
  // The vec0 table holds the vectors and their collections only: the kind, workspace and set of
  // each of the nearest rows come from the table of codes, its envelope from the table of
  // floats. `wanted` tells the rows of the request's kind and workspaces that belong to their
  // documents' current sets (rows of other sets are a set still being written).
  db::Params params{{"query", db::Blob(EmbeddingBytes(req.query_vector))},
                    {"collection", std::string(collection)},
                    {"kind", kind}};
  const std::string wanted =
      "COALESCE(c.vector_kind = {:kind} AND c.vector_set = COALESCE(s.current_set, 0)" +
      WorkspaceCondition(req.workspace_ids, "c.workspace_id", params) + ", 0)";
  const std::string sql =
      "SELECT v.chunk_key, v.distance, f.meta_json, " + wanted +
      " FROM (SELECT chunk_key, distance FROM vq_vec_chunks WHERE embedding MATCH {:query} AND "
      "k = {:k} AND collection_name = {:collection}) v "
      "LEFT JOIN vq_vec_chunk_codes c ON c.collection_name = {:collection} AND "
      "c.chunk_key = v.chunk_key "
      "LEFT JOIN vq_vec_chunk_floats f ON f.chunk_key = v.chunk_key "
      "LEFT JOIN vq_vec_document_sets s ON s.collection_name = c.collection_name AND "
      "s.doc_id = c.doc_id ORDER BY v.distance ASC";

  // The rows that are not wanted may be among the nearest, so the query asks for more rows until
  // k wanted ones are found or the rows run out.
  for (int asked = k;;) {
    params["k"] = int64_t{asked};
    std::vector<internal::Hit> kept;
    int rows = 0;
    auto st = d.QueryEach(sql, params, [&](const db::RowView& row) -> base::Status {
      ++rows;
      // A stored vector without a direction has no distance.
      if (row.IsNull(1) || row.IsNull(2) || row.Int(3) == 0) return base::Ok();
      if (static_cast<int>(kept.size()) < k) {
        kept.push_back(
            internal::Hit{row.Int(0), static_cast<float>(row.Double(1)), std::string(row.Text(2))});
      }
      return base::Ok();
    });
    if (!st) return base::Fail(st.error());
    if (static_cast<int>(kept.size()) >= k || rows < asked) return kept;
    if (asked >= kMaxVec0Candidates) {
      // More rows of other kinds, workspaces or sets lie nearer than sqlite-vec can list: the
      // wanted rows are scored from their stored floats instead.
      return NearestOfCurrentSets(d, collection, req, kind, k);
    }
    const int others = rows - static_cast<int>(kept.size());
    asked = std::min(kMaxVec0Candidates, std::max(asked * 2, k + others));
  }
}

base::Result<std::vector<internal::Hit>> SQLiteVecProvider::Impl::NearestOfCurrentSets(
    db::Database& d, std::string_view collection, const SearchRequest& req, const std::string& kind,
    int k) {
  std::string sql =
      "SELECT c.chunk_key FROM vq_vec_chunk_codes c LEFT JOIN vq_vec_document_sets s ON "
      "s.collection_name = c.collection_name AND s.doc_id = c.doc_id WHERE c.collection_name = "
      "{:collection} AND c.vector_kind = {:kind} AND c.vector_set = COALESCE(s.current_set, 0)";
  db::Params params{{"collection", std::string(collection)}, {"kind", kind}};
  sql += WorkspaceCondition(req.workspace_ids, "c.workspace_id", params);
  std::vector<internal::Candidate> all;
  auto st = d.QueryEach(sql, params, [&](const db::RowView& row) -> base::Status {
    all.push_back(internal::Candidate{row.Int(0), 0, 0});
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  // The floats are read after the keys: rows moved out of the workspaces meanwhile are left out.
  auto hits = Rescore(d, all, req.query_vector, k);
  if (hits) DropOutsideWorkspaces(*hits, req.workspace_ids);
  return hits;
}

namespace {

// The rows of sqlite-vec's own storage, for building the tables of codes and floats again: its
// rowid table names each row's chunk and slot, each chunk's vectors are one blob of `dims`
// floats per slot, and the auxiliary table holds the envelopes by row key. Reading the embedding
// column instead reads the whole chunk for every row (about 1 ms a row). Calls `fn` with each
// row's index in `keys`, its floats and its envelope, a chunk at a time. Fails when the storage
// does not look as expected; a few rows are checked against the table itself first.
base::Status ForEachStored(
    db::Database& d, int dims, const std::vector<int64_t>& keys,
    const std::function<base::Status(size_t, std::string_view, std::string_view)>& fn) {
  const size_t stride = static_cast<size_t>(dims) * sizeof(float);
  std::unordered_map<int64_t, size_t> by_key;
  for (size_t i = 0; i < keys.size(); ++i) by_key.emplace(keys[i], i);
  std::map<int64_t, std::vector<std::pair<size_t, int64_t>>> by_chunk;  // chunk: (row, slot)
  std::vector<std::pair<int64_t, size_t>> located;                      // (chunk, slot) by row
  located.assign(keys.size(), {-1, 0});
  size_t found = 0;
  auto st = d.QueryEach("SELECT rowid, chunk_id, chunk_offset FROM vq_vec_chunks_rowids", {},
                        [&](const db::RowView& row) -> base::Status {
                          auto it = by_key.find(row.Int(0));
                          if (it == by_key.end()) return base::Ok();
                          by_chunk[row.Int(1)].emplace_back(it->second, row.Int(2));
                          located[it->second] = {row.Int(1), static_cast<size_t>(row.Int(2))};
                          ++found;
                          return base::Ok();
                        });
  if (!st) return st;
  if (found != keys.size()) {
    return base::Failf("{} of {} rows have no chunk location", keys.size() - found, keys.size());
  }
  // A few rows, read through the table, must be what the storage holds.
  for (size_t i = 0; i < keys.size(); i += std::max<size_t>(1, keys.size() / 3)) {
    auto check =
        d.QueryOne("SELECT embedding, meta_json FROM vq_vec_chunks WHERE chunk_key = {:key}",
                   {{"key", keys[i]}});
    if (!check) return base::Fail(check.error());
    auto chunk =
        d.QueryOne("SELECT vectors FROM vq_vec_chunks_vector_chunks00 WHERE rowid = {:chunk}",
                   {{"chunk", located[i].first}});
    auto aux = d.QueryOne("SELECT value00 FROM vq_vec_chunks_auxiliary WHERE rowid = {:key}",
                          {{"key", keys[i]}});
    if (!chunk || !aux) return base::Fail(!chunk ? chunk.error() : aux.error());
    const auto* want = std::get_if<db::Blob>(&check->At(0));
    const auto* have = std::get_if<db::Blob>(&chunk->At(0));
    const size_t at = located[i].second * stride;
    if (!want || !have || want->bytes.size() != stride || have->bytes.size() < at + stride ||
        std::memcmp(want->bytes.data(), have->bytes.data() + at, stride) != 0 ||
        check->Text(size_t{1}) != aux->Text(size_t{0})) {
      return base::Failf("the stored row of chunk key {} differs", keys[i]);
    }
  }
  for (const auto& [chunk, slots] : by_chunk) {
    std::string blob;
    auto read =
        d.QueryEach("SELECT vectors FROM vq_vec_chunks_vector_chunks00 WHERE rowid = {:chunk}",
                    {{"chunk", chunk}}, [&](const db::RowView& row) -> base::Status {
                      blob = std::string(row.Bytes(0));
                      return base::Ok();
                    });
    if (!read) return read;
    for (const auto& [i, slot] : slots) {
      if (slot < 0 || (static_cast<size_t>(slot) + 1) * stride > blob.size()) {
        return base::Failf("vector slot {} lies outside chunk {}", slot, chunk);
      }
      auto aux = d.QueryOne("SELECT value00 FROM vq_vec_chunks_auxiliary WHERE rowid = {:key}",
                            {{"key", keys[i]}});
      if (!aux) return base::Failf("row {} has no stored metadata", keys[i]);
      if (auto r =
              fn(i, std::string_view(blob).substr(slot * stride, stride), aux->Text(size_t{0}));
          !r) {
        return r;
      }
    }
  }
  return base::Ok();
}

// A count and a sum of the keys of a table's rows, to tell two tables' rows apart.
struct KeySummary {
  int64_t rows = 0;
  double sum = 0;
  bool operator==(const KeySummary&) const = default;
};

base::Result<KeySummary> Summarize(db::Database& d, std::string_view sql) {
  auto row = d.QueryOne(sql);
  if (!row) return base::Fail(row.error());
  return KeySummary{row->Int(size_t{0}), row->Double(size_t{1})};
}

constexpr std::string_view kStoredKeys =
    "SELECT COUNT(*), TOTAL(rowid % 1000003) FROM vq_vec_chunks_rowids";
constexpr std::string_view kCodeKeys =
    "SELECT COUNT(*), TOTAL(chunk_key % 1000003) FROM vq_vec_chunk_codes";
// Read from the index of keys: the floats themselves are not read.
constexpr std::string_view kFloatKeys =
    "SELECT COUNT(*), TOTAL(chunk_key % 1000003) FROM vq_vec_chunk_floats";

// How many candidates a search re-scores at most, for k hits: enough for any ordinary spread of
// scores, a bound for a collection of near-identical vectors.
size_t RescoreLimit(int k) { return std::max<size_t>(4096, static_cast<size_t>(k) * 16); }

// Candidates are re-scored this many at a time (one prepared statement; a shorter last batch
// repeats its last key).
constexpr size_t kRescoreBatch = 64;

const std::string& RescoreSQL() {
  static const std::string sql = [] {
    std::string s =
        "SELECT chunk_key, embedding, meta_json FROM vq_vec_chunk_floats WHERE "
        "chunk_key IN (";
    for (size_t i = 0; i < kRescoreBatch; ++i) s += fmt::format("{}{{:k{}}}", i ? ", " : "", i);
    return s + ")";
  }();
  return sql;
}

}  // namespace

base::Status SQLiteVecProvider::Impl::ConvertCodeRows(db::Database& d) {
  const auto started = base::SteadyNow();
  std::optional<internal::CodeConversion> done;
  auto st = writer.Write(d, {}, [&](internal::VectorWriter::Tx& tx) -> base::Status {
    auto old = tx.CodesInRows();
    if (!old) return base::Fail(old.error());
    if (!*old) return base::Ok();
    log::Warn()
        .Str("table", std::string(kCodesTable))
        .Msg("The stored codes are held in their rows (an earlier form); putting them into blocks");
    auto converted = tx.ConvertCodeRows();
    if (!converted) return base::Fail(converted.error());
    done = *converted;
    return base::Ok();
  });
  if (!st) return st;
  if (done) {
    log::Warn()
        .Str("table", std::string(kCodesTable))
        .Str("blocks_table", std::string(kCodeBlocksTable))
        .Int64("vectors", done->rows)
        .Int64("blocks", done->blocks)
        .Int64("collections", done->collections)
        .Int64("ms", MillisSince(started))
        .Msg("Put the stored codes into blocks");
  }
  return base::Ok();
}

base::Status SQLiteVecProvider::Impl::RebuildCopyTablesFromLegacy(db::Database& d) {
  const auto started = base::SteadyNow();
  size_t written = 0;
  auto st = writer.Write(d, {}, [&](internal::VectorWriter::Tx& tx) -> base::Status {
    tx.ResetCopies();
    if (auto r = tx.ClearCodes(); !r) return r;
    if (auto r = tx.ClearFloats(); !r) return r;
    struct Meta {
      std::string collection, workspace, doc, kind;
    };
    std::vector<int64_t> keys;
    std::vector<Meta> metas;
    auto read = d.QueryEach(
        "SELECT chunk_key, collection_name, workspace_id, doc_id, vector_kind FROM vq_vec_chunks",
        {}, [&](const db::RowView& row) -> base::Status {
          keys.push_back(row.Int(0));
          metas.push_back(Meta{std::string(row.Text(1)), std::string(row.Text(2)),
                               std::string(row.Text(3)), std::string(row.Text(4))});
          return base::Ok();
        });
    if (!read) return read;
    auto write = [&](size_t i, std::string_view bytes, std::string_view envelope) -> base::Status {
      std::vector<float> v(bytes.size() / sizeof(float));
      if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
      auto [codes, quantized] = internal::CodesOf(v.data(), v.size(), dims());
      const Meta& m = metas[i];
      ++written;
      return tx.WriteCopyRows({m.collection, keys[i], m.workspace, m.doc, m.kind,
                               internal::SetOfEnvelope(envelope), codes, quantized,
                               std::string(bytes), std::string(envelope)});
    };
    if (keys.empty()) return base::Ok();
    auto fast = ForEachStored(d, dims(), keys, write);
    if (fast) return fast;
    if (written > 0) return fast;  // failed midway: the transaction is undone
    log::Warn()
        .Err(fast.error())
        .Msg("Reading the stored vectors row by row: sqlite-vec's storage is not as expected");
    for (size_t i = 0; i < keys.size(); ++i) {
      auto row =
          d.QueryOne("SELECT embedding, meta_json FROM vq_vec_chunks WHERE chunk_key = {:key}",
                     {{"key", keys[i]}});
      if (!row) return base::Fail(row.error());
      const auto* blob = std::get_if<db::Blob>(&row->At(0));
      std::string text = blob ? blob->bytes : row->Text(size_t{0});
      if (auto w = write(i, text, row->Text(size_t{1})); !w) return w;
    }
    return base::Ok();
  });
  if (!st) return st;
  log::Info()
      .Int64("vectors", static_cast<int64_t>(written))
      .Int64("ms", MillisSince(started))
      .Msg("Built the int8 copy of the stored vectors from the vec0 table");
  return base::Ok();
}

base::Status SQLiteVecProvider::Impl::CheckLegacyCopyTables(db::Database& d) {
  auto stored = Summarize(d, kStoredKeys);
  if (!stored) {
    // Without sqlite-vec's rowid table, by the count alone.
    auto count = d.QueryInt("SELECT COUNT(*) FROM vq_vec_chunks");
    if (!count) return base::Fail(count.error());
    auto codes = d.QueryInt("SELECT COUNT(*) FROM vq_vec_chunk_codes");
    if (!codes) return base::Fail(codes.error());
    auto floats = d.QueryInt("SELECT COUNT(*) FROM vq_vec_chunk_floats");
    if (!floats) return base::Fail(floats.error());
    if (*codes == *count && *floats == *count) return base::Ok();
    return RebuildCopyTablesFromLegacy(d);
  }
  auto codes = Summarize(d, kCodeKeys);
  if (!codes) return base::Fail(codes.error());
  auto floats = Summarize(d, kFloatKeys);
  if (!floats) return base::Fail(floats.error());
  if (*codes == *stored && *floats == *stored) return base::Ok();
  log::Info()
      .Int64("vectors", stored->rows)
      .Int64("coded", codes->rows)
      .Int64("floats", floats->rows)
      .Msg("The int8 copy of the stored vectors differs from the vec0 table; building it again");
  return RebuildCopyTablesFromLegacy(d);
}

base::Status SQLiteVecProvider::Impl::ConvertLegacyChunksTable(db::Database& d) {
  const auto started = base::SteadyNow();
  int64_t moved = 0;
  auto st = writer.Write(d, {}, [&](internal::VectorWriter::Tx& tx) -> base::Status {
    tx.ResetCopies();
    // sqlite-vec writes into a chunk of 1,024 vectors (3 MB at 768 dimensions) for every insert;
    // in SQLite's default page cache of 2 MB each insert reads its chunk again, ten times as
    // long in all. The writer's cache holds a few chunks meanwhile.
    auto cache = d.QueryInt("PRAGMA cache_size");
    if (cache) (void)d.Exec("PRAGMA cache_size = -16384");
    auto rebuilt = tx.RebuildVec0Table();
    if (rebuilt) moved = *rebuilt;
    base::Status body = rebuilt ? base::Ok() : base::Status(base::Fail(rebuilt.error()));
    if (cache) (void)d.Exec(fmt::format("PRAGMA cache_size = {}", *cache));
    return body;
  });
  if (!st) return st;
#if defined(__GLIBC__)
  // The inserts free what they allocated, but the C library keeps it (about 1.5 kB a vector
  // here): it goes back to the system.
  malloc_trim(0);
#endif
  log::Info()
      .Int64("vectors", moved)
      .Int64("ms", MillisSince(started))
      .Msg("Moved the stored vectors into a vec0 table that holds the vectors alone");
  return base::Ok();
}

base::Status SQLiteVecProvider::Impl::CheckCopyTables(db::Database& d) {
  auto stored = Summarize(d, kStoredKeys);
  if (!stored) return base::Fail(stored.error());
  auto codes = Summarize(d, kCodeKeys);
  if (!codes) return base::Fail(codes.error());
  auto floats = Summarize(d, kFloatKeys);
  if (!floats) return base::Fail(floats.error());
  if (*codes == *floats && *stored == *floats) return base::Ok();
  log::Info()
      .Int64("vectors", stored->rows)
      .Int64("coded", codes->rows)
      .Int64("floats", floats->rows)
      .Msg("The tables of the stored vectors differ from each other; repairing them");
  return RepairCopyTables(d);
}

base::Status SQLiteVecProvider::Impl::RepairCopyTables(db::Database& d) {
  const auto started = base::SteadyNow();
  size_t written = 0;
  size_t removed = 0;
  auto st = writer.Write(d, {}, [&](internal::VectorWriter::Tx& tx) -> base::Status {
    tx.ResetCopies();
    // The collection of every key: the vec0 table's, else the table of codes'.
    std::unordered_map<int64_t, std::string> in_vec0;
    std::unordered_map<int64_t, std::string> collection_of;
    auto keys_of = [&](std::string_view sql, std::unordered_map<int64_t, std::string>& into) {
      return d.QueryEach(sql, {}, [&](const db::RowView& row) -> base::Status {
        into.emplace(row.Int(0), std::string(row.Text(1)));
        return base::Ok();
      });
    };
    if (auto r = keys_of("SELECT chunk_key, collection_name FROM vq_vec_chunks", in_vec0); !r) {
      return r;
    }
    if (auto r =
            keys_of("SELECT chunk_key, collection_name FROM vq_vec_chunk_codes", collection_of);
        !r) {
      return r;
    }
    for (const auto& [key, collection] : in_vec0) collection_of[key] = collection;
    if (auto r = tx.ClearCodes(); !r) return r;

    // The table of floats, a batch at a time: each row with a collection and an envelope that
    // parses gets its codes row and, when it has none, its vec0 row; the others are removed.
    const size_t stride = static_cast<size_t>(dims()) * sizeof(float);
    std::unordered_set<int64_t> kept;
    struct FloatsRow {
      int64_t key = 0;
      std::string embedding, envelope;
    };
    for (int64_t after = std::numeric_limits<int64_t>::min();;) {
      std::vector<FloatsRow> batch;
      auto read = d.QueryEach(
          "SELECT chunk_key, embedding, meta_json FROM vq_vec_chunk_floats WHERE chunk_key > "
          "{:after} ORDER BY chunk_key LIMIT 1000",
          {{"after", after}}, [&](const db::RowView& row) -> base::Status {
            batch.push_back(
                FloatsRow{row.Int(0), std::string(row.Bytes(1)), std::string(row.Text(2))});
            return base::Ok();
          });
      if (!read) return read;
      if (batch.empty()) break;
      after = batch.back().key;
      for (const FloatsRow& f : batch) {
        auto collection = collection_of.find(f.key);
        auto env = internal::ParseEnvelope(f.envelope);
        if (collection == collection_of.end() || !env || f.embedding.size() != stride) {
          if (auto r = tx.RemoveFloats(f.key); !r) return r;
          ++removed;
          continue;
        }
        std::vector<float> v(static_cast<size_t>(dims()));
        std::memcpy(v.data(), f.embedding.data(), stride);
        auto [codes, quantized] = internal::CodesOf(v.data(), v.size(), dims());
        const Metadata payload = ToMetadata(env->payload);
        if (auto w = tx.WriteCodes({collection->second, f.key, MetaText(payload, kMetaWorkspaceID),
                                    MetaText(payload, kMetaDocID), env->vector_kind, env->set,
                                    std::move(codes), quantized, "", ""});
            !w) {
          return w;
        }
        if (!in_vec0.contains(f.key)) {
          if (auto r = tx.InsertVec0(f.key, collection->second, f.embedding); !r) return r;
        }
        kept.insert(f.key);
        ++written;
      }
    }
    for (const auto& [key, collection] : in_vec0) {
      if (kept.contains(key)) continue;
      if (auto r = tx.RemoveVec0(key); !r) return r;
      ++removed;
    }
    return base::Ok();
  });
  if (!st) return st;
  log::Info()
      .Int64("vectors", static_cast<int64_t>(written))
      .Int64("removed", static_cast<int64_t>(removed))
      .Int64("ms", MillisSince(started))
      .Msg("Repaired the tables of the stored vectors");
  return base::Ok();
}

base::Status SQLiteVecProvider::Impl::LoadCollection(db::Database& d, std::string_view collection,
                                                     const base::Context* ctx) {
  return LoadCollectionInto(*index, d, collection, ctx);
}

void SQLiteVecProvider::Impl::LoadAll(const base::Context& ctx) {
  const auto started = base::SteadyNow();
  auto d = DB();
  if (!d) return;
  // The database file is read through SQLite alone: a descriptor of it that the process opened
  // and closed beside SQLite's would drop the locks SQLite holds on it (POSIX locks belong to
  // the process), and a connection could then take the write-ahead log from under the others.
  std::vector<std::string> collections;
  // From the index of the blocks (every row of codes has its block).
  auto listed = (*d)->QueryEach("SELECT DISTINCT collection_name FROM vq_vec_code_blocks", {},
                                [&](const db::RowView& row) -> base::Status {
                                  collections.emplace_back(row.Text(0));
                                  return base::Ok();
                                });
  size_t loaded = 0;
  for (size_t i = 0; listed && i < collections.size() && !ctx.Err() && !closed.load(); ++i) {
    std::lock_guard<std::mutex> g(load_mu);
    if (index->Loaded(collections[i])) continue;
    listed = LoadCollection(**d, collections[i], &ctx);
    if (listed) ++loaded;
  }
  if (ctx.Err() || closed.load()) return;
  if (!listed) {
    log::Warn()
        .Err(listed.error())
        .Msg("Failed to load the in-process copy of the stored vectors; searches load it");
    return;
  }
  log::Info()
      .Int64("collections", static_cast<int64_t>(loaded))
      .Int64("ms", MillisSince(started))
      .Msg("Loaded the in-process copy of the stored vectors");
}

base::Status SQLiteVecProvider::Impl::LoadCollectionInto(internal::ScanIndex& into, db::Database& d,
                                                         std::string_view collection,
                                                         const base::Context* ctx, bool upkeep) {
  const std::string path = d.path();
  if (IsFilePath(path)) {
    // The journal starts before the reads do, so every commit they may miss reaches the copy.
    std::unique_ptr<internal::ScanIndex::Loading> loading = into.BeginLoad(collection);
    auto sets = d.QueryEach(
        "SELECT doc_id, current_set FROM vq_vec_document_sets WHERE collection_name = "
        "{:collection}",
        {{"collection", std::string(collection)}}, [&](const db::RowView& row) -> base::Status {
          loading->SetCurrentSet(row.Text(0), row.Int(1));
          return base::Ok();
        });
    if (!sets) return sets;
    const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 3u));
    std::string problem;
    std::shared_ptr<const internal::CodesFile> file = CodesFileOf(d, &problem);
    internal::CodeReadStats stats;
    auto read =
        internal::ReadCodeRows(path, collection, *loading, threads, ctx, file.get(), &stats);
    if (!read) return base::Fail(read.error());
    // Blocks the file did not give as they are: it is written again. Blocks changed since it
    // was written are the usual case; a file that could not be used, a damaged one, or one
    // whose blocks all have other stamps (another database's, or one restored) is not.
    if (upkeep && options.codes_file && stats.from_file < stats.blocks) {
      const bool unusual =
          !problem.empty() || stats.damaged > 0 || (stats.from_file == 0 && stats.stale > 0);
      auto line = unusual ? log::Warn() : log::Info();
      line.Str("collection", std::string(collection))
          .Int64("blocks", stats.blocks)
          .Int64("from_file", stats.from_file)
          .Int64("changed", stats.stale)
          .Int64("damaged", stats.damaged);
      if (!problem.empty()) line.Str("file_problem", problem);
      line.Msg(
          "Read blocks of codes from the database: the file of codes does not hold them as they "
          "are (changed since it was written, damaged, or of another database); writing it again");
      if (loading_all.load()) {
        codes_file_after_load.store(true);
      } else {
        ScheduleCodesFile();
      }
    }
    if (*read) {
      into.FinishLoad(std::move(loading));
      return base::Ok();
    }
    log::Warn()
        .Str("collection", std::string(collection))
        .Msg("The stored codes changed while they were read in parallel; reading them again");
  }
  // The journal starts before the read does, so every commit the read may miss reaches the copy.
  std::unique_ptr<internal::ScanIndex::Loading> loading = into.BeginLoad(collection);
  // The count (from an index, a small read) makes room for the rows at once; a count that is
  // off by the commits between the two reads only costs a regrowth.
  auto rows = d.QueryInt("SELECT COUNT(*) FROM vq_vec_chunk_codes WHERE collection_name = {:c}",
                         {{"c", std::string(collection)}});
  if (!rows) return base::Fail(rows.error());
  loading->Reserve(static_cast<size_t>(*rows));
  // One read transaction for the blocks and the rows that name them.
  std::unordered_map<int64_t, std::string> blocks;
  size_t read_rows = 0;
  const size_t width = static_cast<size_t>(dims());
  auto read = d.QueryEach(
      "SELECT 2, NULL, NULL, block_id, NULL, NULL, NULL, NULL, codes FROM vq_vec_code_blocks "
      "WHERE collection_name = {:collection} UNION ALL "
      "SELECT 0, doc_id, current_set, NULL, NULL, NULL, NULL, NULL, NULL FROM "
      "vq_vec_document_sets WHERE collection_name = {:collection} UNION ALL "
      "SELECT 1, doc_id, vector_set, chunk_key, workspace_id, vector_kind, scale, error, "
      "block_id * 4294967296 + slot FROM vq_vec_chunk_codes WHERE collection_name = {:collection}",
      {{"collection", std::string(collection)}}, [&](const db::RowView& row) -> base::Status {
        if (ctx && (++read_rows & 4095) == 0) {
          if (auto err = ctx->Err()) return base::Fail(*err);
        }
        if (row.Int(0) == 2) {
          blocks.emplace(row.Int(3), std::string(row.Bytes(8)));
        } else if (row.Int(0) == 0) {
          loading->SetCurrentSet(row.Text(1), row.Int(2));
        } else {
          const int64_t place = row.Int(8);
          auto block = blocks.find(place >> 32);
          const size_t at = static_cast<size_t>(place & 0xffffffff) * width;
          std::string_view codes;
          if (block != blocks.end() && at + width <= block->second.size()) {
            codes = std::string_view(block->second).substr(at, width);
          }
          loading->Add(row.Int(3), row.Text(4), row.Text(1), row.Text(5), row.Int(2),
                       static_cast<float>(row.Double(6)), static_cast<float>(row.Double(7)), codes);
        }
        return base::Ok();
      });
  if (!read) return read;
  into.FinishLoad(std::move(loading));
  return base::Ok();
}

std::shared_ptr<const internal::CodesFile> SQLiteVecProvider::Impl::CodesFileOf(
    db::Database& d, std::string* problem) {
  if (!options.codes_file || !IsFilePath(d.path())) return nullptr;
  const std::string path = internal::CodesFilePath(d.path());
  std::lock_guard<std::mutex> g(codes_file_mu);
  if (codes_file_path != path) {
    codes_file_path = path;
    codes_file.reset();
    bool missing = false;
    auto opened = internal::CodesFile::Open(path, dims(), &missing);
    if (opened) {
      codes_file = std::move(*opened);
      codes_file_problem.clear();
    } else {
      codes_file_problem = missing ? "there is no file of codes yet" : opened.error().Text();
    }
  }
  if (problem) *problem = codes_file_problem;
  return codes_file;
}

base::Status SQLiteVecProvider::Impl::WriteCodesFileNow(db::Database& d, const base::Context& ctx) {
  if (!options.codes_file || !IsFilePath(d.path())) return base::Ok();
  std::lock_guard<std::mutex> g(codes_file_write_mu);
  const auto started = base::SteadyNow();
  const std::string path = internal::CodesFilePath(d.path());
  // Changes that commit from here on are not all in this file: they ask for the next one.
  const int64_t changed = blocks_changed.exchange(0);
  codes_file_written_at.store(clock.Now().time_since_epoch().count());
  std::shared_ptr<const internal::CodesFile> earlier = CodesFileOf(d, nullptr);
  auto written = internal::WriteCodesFile(d.path(), path, dims(), earlier.get(), ctx);
  if (!written) {
    // Tried again once the store was quiet for as long again.
    blocks_changed_at.store(clock.Now().time_since_epoch().count());
    blocks_changed.fetch_add(std::max<int64_t>(changed, 1));
    return base::Fail(written.error());
  }
  auto opened = internal::CodesFile::Open(path, dims());
  {
    std::lock_guard<std::mutex> lock(codes_file_mu);
    codes_file_path = path;
    codes_file = opened ? *opened : nullptr;
    codes_file_problem = opened ? std::string() : opened.error().Text();
  }
  log::Info()
      .Int64("blocks", written->blocks)
      .Int64("reused", written->reused)
      .Int64("bytes", static_cast<int64_t>(written->bytes))
      .Int64("ms", MillisSince(started))
      .Msg("Wrote the file of codes");
  if (!opened) return base::Fail(opened.error());
  return base::Ok();
}

void SQLiteVecProvider::Impl::WriteCodesFileCounted(const base::Context& ctx) {
  if (auto d = DB(); d && !ctx.Err()) {
    if (auto st = WriteCodesFileNow(**d, ctx); !st && !ctx.Err()) {
      log::Warn().Err(st.error()).Msg("Failed to write the file of codes");
    }
  }
  --codes_file_due;
}

void SQLiteVecProvider::Impl::ScheduleCodesFile() {
  if (!options.codes_file) return;
  int idle = 0;
  if (!codes_file_due.compare_exchange_strong(idle, 1)) return;  // one is due already
  if (!tasks.Go("vector codes file",
                [this](const base::Context& ctx) { WriteCodesFileCounted(ctx); })) {
    --codes_file_due;
  }
}

void SQLiteVecProvider::Impl::KeepCodesFile(const base::Context& ctx) {
  if (!options.codes_file) return;
  const base::Duration quiet = options.codes_file_quiet;
  const base::Duration tick =
      std::clamp<base::Duration>(quiet / 2, std::chrono::milliseconds(10), std::chrono::seconds(5));
  // The file found at start counts as written then.
  int64_t unset = 0;
  codes_file_written_at.compare_exchange_strong(unset, clock.Now().time_since_epoch().count());
  while (clock.Sleep(ctx, tick)) {
    const int64_t changed = blocks_changed.load();
    if (changed == 0) continue;
    const base::Time now = clock.Now();
    const base::Time last{base::Time::duration(blocks_changed_at.load())};
    if (now - last < quiet) continue;
    // A few blocks changed are read from the database at the next load, a small cost: the
    // whole file is written again for them once they are an eighth of it, or after an hour.
    std::shared_ptr<const internal::CodesFile> file;
    if (auto d = DB()) file = CodesFileOf(**d, nullptr);
    const int64_t held = file ? static_cast<int64_t>(file->entries().size()) : 0;
    const base::Time written{base::Time::duration(codes_file_written_at.load())};
    if (changed * 8 < held && now - written < kCodesFileMaxAge) continue;
    ++codes_file_due;
    WriteCodesFileCounted(ctx);
  }
}

namespace {

// The k nearest hits, closest first, ties by key.
void KeepNearest(std::vector<internal::Hit>& hits, int k) {
  auto closer = [](const internal::Hit& a, const internal::Hit& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.key < b.key;
  };
  if (hits.size() > static_cast<size_t>(k)) {
    std::partial_sort(hits.begin(), hits.begin() + k, hits.end(), closer);
    hits.resize(static_cast<size_t>(k));
  } else {
    std::sort(hits.begin(), hits.end(), closer);
  }
}

// The cosine distance of unit `q` to stored floats; nullopt for floats of another width or
// without a direction.
std::optional<float> StoredDistance(const std::vector<float>& q, std::string_view bytes,
                                    std::vector<float>& v, internal::DotFn dot) {
  if (bytes.size() != v.size() * sizeof(float)) return std::nullopt;
  std::memcpy(v.data(), bytes.data(), bytes.size());
  if (!internal::Normalize(v.data(), v.size())) return std::nullopt;
  return 1.0f - dot(q.data(), v.data(), v.size());
}

}  // namespace

std::shared_ptr<internal::FloatRows> SQLiteVecProvider::Impl::FloatRowsOf(db::Database& d) {
  std::lock_guard<std::mutex> g(float_rows_mu);
  if (float_rows_db != &d || float_rows_path != d.path()) {
    float_rows_db = &d;
    float_rows_path = d.path();
    const bool file = !float_rows_path.empty() && float_rows_path != ":memory:" &&
                      !float_rows_path.starts_with("file:");
    float_rows = file ? std::make_shared<internal::FloatRows>(float_rows_path) : nullptr;
  }
  return float_rows;
}

base::Result<std::vector<internal::Hit>> SQLiteVecProvider::Impl::Rescore(
    db::Database& d, const std::vector<internal::Candidate>& candidates,
    const std::vector<float>& query, int k) {
  std::vector<float> q = query;
  if (!internal::Normalize(q.data(), q.size())) return std::vector<internal::Hit>();
  if (std::shared_ptr<internal::FloatRows> rows = FloatRowsOf(d)) {
    auto hits = RescoreDirect(*rows, candidates, q, k);
    if (hits) return hits;
    log::Warn()
        .Err(hits.error())
        .Msg("Could not read the candidates' vectors directly; reading them with a query instead");
  }
  return RescoreByQuery(d, candidates, q, k);
}

base::Result<std::vector<internal::Hit>> SQLiteVecProvider::Impl::RescoreDirect(
    internal::FloatRows& rows, const std::vector<internal::Candidate>& candidates,
    const std::vector<float>& q, int k) {
  std::vector<internal::Hit> hits;
  auto read = rows.Begin();
  if (!read) return base::Fail(read.error());
  const internal::DotFn dot = internal::DotKernel();
  std::vector<float> v(static_cast<size_t>(dims()));
  for (const internal::Candidate& c : candidates) {
    auto floats = (*read)->Floats(c.key);
    if (!floats) return base::Fail(floats.error());
    if (!*floats) continue;  // removed since the scan
    if (auto distance = StoredDistance(q, **floats, v, dot)) {
      hits.push_back(internal::Hit{c.key, *distance, {}});
    }
  }
  KeepNearest(hits, k);
  // The envelopes of the hits alone, in the same read as their floats.
  for (internal::Hit& hit : hits) {
    auto envelope = (*read)->Envelope(hit.key);
    if (!envelope) return base::Fail(envelope.error());
    if (*envelope) hit.envelope = std::move(**envelope);
  }
  return hits;
}

base::Result<std::vector<internal::Hit>> SQLiteVecProvider::Impl::RescoreByQuery(
    db::Database& d, const std::vector<internal::Candidate>& candidates,
    const std::vector<float>& q, int k) {
  std::vector<internal::Hit> hits;
  const internal::DotFn dot = internal::DotKernel();
  std::vector<float> v(static_cast<size_t>(dims()));
  for (size_t start = 0; start < candidates.size(); start += kRescoreBatch) {
    db::Params params;
    for (size_t i = 0; i < kRescoreBatch; ++i) {
      const size_t at = std::min(start + i, candidates.size() - 1);
      params[fmt::format("k{}", i)] = candidates[at].key;
    }
    auto st = d.QueryEach(RescoreSQL(), params, [&](const db::RowView& row) -> base::Status {
      if (auto distance = StoredDistance(q, row.Bytes(1), v, dot)) {
        hits.push_back(internal::Hit{row.Int(0), *distance, std::string(row.Text(2))});
      }
      return base::Ok();
    });
    if (!st) return base::Fail(st.error());
  }
  KeepNearest(hits, k);
  return hits;
}

base::Result<std::optional<std::vector<internal::Hit>>> SQLiteVecProvider::Impl::ScanNearest(
    db::Database& d, std::string_view collection, const SearchRequest& req, const std::string& kind,
    int k) {
  if (!index->Loaded(collection)) {
    // One load at a time; later searches of the collection wait for it.
    std::lock_guard<std::mutex> g(load_mu);
    if (!index->Loaded(collection)) {
      if (auto st = LoadCollection(d, collection); !st) return base::Fail(st.error());
    }
  }
  auto candidates =
      index->Candidates(collection, req.query_vector, k, kind, req.workspace_ids, RescoreLimit(k));
  if (!candidates) return std::optional<std::vector<internal::Hit>>();  // cleared meanwhile
  auto hits = Rescore(d, *candidates, req.query_vector, k);
  if (!hits) return base::Fail(hits.error());
  // The copy follows a commit when the commit's callbacks run, a moment after the tables do: a
  // search in between can take as candidates rows that a move has just taken out of the asked
  // workspaces, and read them as they now are. No such answer is given; the KNN query, which
  // reads one state of the tables, answers instead.
  if (DropOutsideWorkspaces(*hits, req.workspace_ids) > 0) {
    return std::optional<std::vector<internal::Hit>>();
  }
  return std::optional<std::vector<internal::Hit>>(std::move(*hits));
}

base::Result<SearchResponse> SQLiteVecProvider::Search(const base::Context& ctx,
                                                       std::string_view account_id,
                                                       const SearchRequest& request) {
  const auto started = base::SteadyNow();
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (account_id.empty()) {
    return base::Fail(AppFail("invalid_account_id", "account ID is required"));
  }
  const std::string kind = KindOrChunk(request.vector_kind);
  if (request.query_vector.empty()) {
    return base::Fail(AppFail("invalid_query_vector", "query vector is required"));
  }
  if (request.limit < 0 || request.offset < 0) {
    return base::Fail(AppFail("invalid_limit", "limit and offset must be non-negative"));
  }
  if (static_cast<int>(request.query_vector.size()) != impl_->dims()) {
    return base::Fail(
        AppFail("dimension_mismatch", fmt::format("query vector dimension mismatch: expected {}, "
                                                  "got {}",
                                                  impl_->dims(), request.query_vector.size())));
  }
  if (!HasDirection(request.query_vector)) {
    return base::Fail(AppFail("invalid_query_vector",
                              "query vector must have finite values, not all of them zero"));
  }
  int64_t k = int64_t{request.limit} + request.offset;
  if (k == 0) k = kDefaultCandidates;
  if (k > kMaxCandidates) k = kMaxCandidates;

  auto d = impl_->DB();
  if (!d) return base::Fail(d.error());
  const std::string collection = CollectionName(account_id);
  SearchResponse response;
  std::optional<std::vector<internal::Hit>> hits;
  // A thread inside a transaction must see its own writes, which only the table holds yet.
  if (impl_->options.plan == SearchPlan::kScan && !(*d)->InTransaction()) {
    auto scanned = impl_->ScanNearest(**d, collection, request, kind, static_cast<int>(k));
    if (!scanned) {
      // Without the table of codes (a schema not yet made) the KNN query answers.
      if (!IsMissingTable(scanned.error())) {
        return base::Fail(AppFail("search_failed", "sqlite-vec search failed", scanned.error()));
      }
    } else {
      hits = std::move(*scanned);
    }
  }
  if (!hits) {
    auto found = impl_->Vec0Nearest(**d, collection, request, kind, static_cast<int>(k));
    if (!found) {
      if (IsMissingTable(found.error())) return response;
      return base::Fail(AppFail("search_failed", "sqlite-vec search failed", found.error()));
    }
    hits = std::move(*found);
  }

  int skipped = 0;
  for (const internal::Hit& hit : *hits) {
    if (skipped < request.offset) {
      ++skipped;
      continue;
    }
    if (static_cast<int>(response.results.size()) >= request.limit) break;
    auto env = internal::ParseEnvelope(hit.envelope);
    if (!env) {
      return base::Fail(
          AppFail("search_failed", "failed to parse stored vector metadata", env.error()));
    }
    SearchResult result;
    result.metadata = ToMetadata(env->payload);
    bool match = true;
    for (const auto& [key, want] : request.filter) {
      auto it = result.metadata.find(key);
      if (it == result.metadata.end() || TextForm(it->second) != want) {
        match = false;
        break;
      }
    }
    if (!match) continue;
    result.score = Score(hit.distance);
    if (request.score_threshold > 0 && result.score < request.score_threshold) continue;
    result.id = env->point_id;
    response.results.push_back(std::move(result));
  }
  response.total = static_cast<int>(response.results.size());
  response.time = MillisSince(started);
  return response;
}

// ---- Integrity

base::Result<std::vector<std::string>> SQLiteVecProvider::CheckIntegrity(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto d = impl_->DB();
  if (!d) return base::Fail(d.error());
  db::Database& db = **d;
  std::vector<std::string> found;
  auto note = [&](int64_t key, std::string what) {
    found.push_back(fmt::format("row {}: {}", key, std::move(what)));
  };
  struct Vec0Row {
    std::string collection, embedding;
  };
  struct CodeRow {
    std::string collection, workspace, doc, kind, codes;
    int64_t set = 0;
    float scale = 0, error = 0;
    int64_t block = 0, slot = 0;
  };
  struct FloatRow {
    std::string embedding, envelope;
  };
  // Holding the writer: no commit lands between the reads, and every committed change has
  // reached the in-process copies.
  auto st = db.RunInTransaction([&]() -> base::Status {
    std::map<int64_t, Vec0Row> vec0;
    std::map<int64_t, CodeRow> codes;
    std::map<int64_t, FloatRow> floats;
    auto r1 = db.QueryEach(
        "SELECT chunk_key, collection_name, embedding FROM vq_vec_chunks", {},
        [&](const db::RowView& row) -> base::Status {
          vec0[row.Int(0)] = Vec0Row{std::string(row.Text(1)), std::string(row.Bytes(2))};
          return base::Ok();
        });
    if (!r1) return r1;
    // Every block with its collection and codes; each row's codes are those of its slot.
    struct Block {
      std::string collection, codes;
      size_t rows = 0;
      std::vector<internal::BlockRow> listed;  // its rows, by slot, as the table has them
    };
    std::map<int64_t, Block> blocks;
    auto r0 = db.QueryEach(
        "SELECT block_id, collection_name, codes FROM vq_vec_code_blocks", {},
        [&](const db::RowView& row) -> base::Status {
          blocks[row.Int(0)] = Block{std::string(row.Text(1)), std::string(row.Bytes(2))};
          return base::Ok();
        });
    if (!r0) return r0;
    const size_t width = static_cast<size_t>(impl_->dims());
    auto r2 = db.QueryEach(
        "SELECT chunk_key, collection_name, workspace_id, doc_id, vector_kind, vector_set, scale, "
        "error, block_id, slot FROM vq_vec_chunk_codes",
        {}, [&](const db::RowView& row) -> base::Status {
          const int64_t key = row.Int(0);
          CodeRow c{std::string(row.Text(1)),
                    std::string(row.Text(2)),
                    std::string(row.Text(3)),
                    std::string(row.Text(4)),
                    std::string(),
                    row.Int(5),
                    static_cast<float>(row.Double(6)),
                    static_cast<float>(row.Double(7))};
          auto block = blocks.find(row.Int(8));
          const int64_t slot = row.Int(9);
          c.block = row.Int(8);
          c.slot = slot;
          if (block == blocks.end()) {
            note(key, "its block of codes is missing");
          } else {
            ++block->second.rows;
            if (block->second.collection != c.collection)
              note(key, "its block of codes belongs to another collection");
            if (slot < 0 || static_cast<size_t>(slot + 1) * width > block->second.codes.size()) {
              note(key, "its slot lies outside its block of codes");
            } else {
              c.codes = block->second.codes.substr(static_cast<size_t>(slot) * width, width);
            }
          }
          codes[key] = std::move(c);
          return base::Ok();
        });
    if (!r2) return r2;
    for (const auto& [key, c] : codes) {
      auto block = blocks.find(c.block);
      if (block == blocks.end()) continue;
      block->second.listed.push_back(
          internal::BlockRow{key, c.slot, c.workspace, c.doc, c.kind, c.set, c.scale, c.error});
    }
    std::map<int64_t, std::string> block_rows;
    auto r4 = db.QueryEach("SELECT block_id, rows FROM vq_vec_code_block_rows", {},
                           [&](const db::RowView& row) -> base::Status {
                             block_rows[row.Int(0)] = std::string(row.Bytes(1));
                             return base::Ok();
                           });
    if (!r4) return r4;
    std::map<int64_t, int64_t> stamps;
    auto r5 = db.QueryEach("SELECT block_id, stamp FROM vq_vec_code_block_stamps", {},
                           [&](const db::RowView& row) -> base::Status {
                             stamps[row.Int(0)] = row.Int(1);
                             return base::Ok();
                           });
    if (!r5) return r5;
    for (const auto& [id, block] : blocks) {
      if (!stamps.contains(id)) found.push_back(fmt::format("block {}: it has no stamp", id));
    }
    for (const auto& [id, stamp] : stamps) {
      if (!blocks.contains(id)) found.push_back(fmt::format("block {}: a stamp of no block", id));
    }
    // The file of codes holds each block under its stamp as the database holds it.
    if (std::string path = db.path(); IsFilePath(path)) {
      auto file = internal::CodesFile::Open(internal::CodesFilePath(path), impl_->dims());
      std::string bytes;
      for (const internal::CodesFileEntry& e :
           file ? (*file)->entries() : std::vector<internal::CodesFileEntry>()) {
        auto stamp = stamps.find(e.block);
        auto block = blocks.find(e.block);
        auto listed = block_rows.find(e.block);
        if (stamp == stamps.end() || stamp->second != e.stamp || block == blocks.end() ||
            listed == block_rows.end()) {
          continue;  // not valid in the file
        }
        bytes.resize(size_t{e.codes_bytes} + e.list_bytes);
        if (!(*file)->Read(e.offset, bytes.size(), bytes.data()) ||
            !internal::CodesFile::Check(e, bytes)) {
          continue;  // damaged: a load reads it from the database
        }
        if (std::string_view(bytes).substr(0, e.codes_bytes) != block->second.codes ||
            std::string_view(bytes).substr(e.codes_bytes) != listed->second) {
          found.push_back(fmt::format(
              "block {}: the file of codes holds other bytes under the block's stamp", e.block));
        }
      }
    }
    for (auto& [id, block] : blocks) {
      if (block.rows == 0) found.push_back(fmt::format("block {}: no row has codes in it", id));
      std::sort(
          block.listed.begin(), block.listed.end(),
          [](const internal::BlockRow& a, const internal::BlockRow& b) { return a.slot < b.slot; });
      auto listed = block_rows.find(id);
      if (listed == block_rows.end()) {
        found.push_back(fmt::format("block {}: the list of its rows is missing", id));
        continue;
      }
      auto decoded = internal::BlockRowsOf(listed->second);
      if (!decoded || *decoded != block.listed) {
        found.push_back(
            fmt::format("block {}: the list of its rows differs from the table of codes", id));
      }
      block_rows.erase(listed);
    }
    for (const auto& [id, rows] : block_rows) {
      found.push_back(fmt::format("block {}: a list of rows of no block", id));
    }
    auto r3 = db.QueryEach(
        "SELECT chunk_key, embedding, meta_json FROM vq_vec_chunk_floats", {},
        [&](const db::RowView& row) -> base::Status {
          floats[row.Int(0)] = FloatRow{std::string(row.Bytes(1)), std::string(row.Text(2))};
          return base::Ok();
        });
    if (!r3) return r3;

    for (const auto& [key, v] : vec0) {
      auto c = codes.find(key);
      auto f = floats.find(key);
      if (c == codes.end()) {
        note(key, "in the vec0 table, not in the table of codes");
      } else {
        const CodeRow& cr = c->second;
        if (cr.collection != v.collection) note(key, "its codes row names another collection");
        std::vector<float> floats_of(v.embedding.size() / sizeof(float));
        if (!floats_of.empty())
          std::memcpy(floats_of.data(), v.embedding.data(), floats_of.size() * sizeof(float));
        auto [want, quantized] =
            internal::CodesOf(floats_of.data(), floats_of.size(), impl_->dims());
        if (want != cr.codes || quantized.scale != cr.scale || quantized.error != cr.error)
          note(key, "its codes are not those of its vector");
      }
      if (f == floats.end()) {
        note(key, "in the vec0 table, not in the table of floats");
        continue;
      }
      if (f->second.embedding != v.embedding) note(key, "its stored floats differ");
      auto env = internal::ParseEnvelope(f->second.envelope);
      if (!env) {
        note(key, "its envelope does not parse: " + env.error().Text());
        continue;
      }
      if (ChunkKey(env->point_id) != key) note(key, "its key is not that of its vector id");
      if (c == codes.end()) continue;
      const CodeRow& cr = c->second;
      const Metadata payload = ToMetadata(env->payload);
      if (env->vector_kind != cr.kind) note(key, "its envelope names another kind");
      if (env->set != cr.set) note(key, "its envelope names another set");
      if (MetaText(payload, kMetaWorkspaceID) != cr.workspace)
        note(key, "its payload names another workspace than its codes row");
      if (MetaText(payload, kMetaDocID) != cr.doc)
        note(key, "its payload names another document than its codes row");
    }
    for (const auto& [key, c] : codes)
      if (!vec0.contains(key)) note(key, "in the table of codes, not in the vec0 table");
    for (const auto& [key, f] : floats)
      if (!vec0.contains(key)) note(key, "in the table of floats, not in the vec0 table");

    for (const std::string& collection : impl_->index->LoadedCollections()) {
      internal::ScanIndex fresh(impl_->dims());
      if (auto l = impl_->LoadCollectionInto(fresh, db, collection, nullptr, false); !l) return l;
      auto live = impl_->index->ContentsOf(collection);
      auto loaded = fresh.ContentsOf(collection);
      if (!live || !loaded) continue;
      auto same = [](const internal::IndexRow& a, const internal::IndexRow& b) {
        return a.key == b.key && a.workspace_id == b.workspace_id && a.doc_id == b.doc_id &&
               a.kind == b.kind && a.set == b.set && a.scale == b.scale && a.error == b.error &&
               a.codes == b.codes;
      };
      if (live->rows.size() != loaded->rows.size() ||
          !std::equal(live->rows.begin(), live->rows.end(), loaded->rows.begin(), same)) {
        found.push_back(fmt::format(
            "collection {}: the in-process copy holds other rows than a fresh load ({} and {})",
            collection, live->rows.size(), loaded->rows.size()));
      }
      if (live->current_sets != loaded->current_sets) {
        found.push_back(fmt::format(
            "collection {}: the in-process copy holds other current sets than a fresh load",
            collection));
      }
    }
    return base::Ok();
  });
  if (!st) {
    return base::Fail(
        AppFail("integrity_check_failed", "failed to read the stored vectors", st.error()));
  }
  return found;
}

// ---- Construction

base::Result<std::unique_ptr<SQLiteVecProvider>> NewSQLiteVecProvider(const Config& config,
                                                                      framework::App* app,
                                                                      Options options) {
  if (config.vector_dimensions <= 0) {
    return base::Fail(AppFail("invalid_config", "vector dimensions must be positive, got 0"));
  }
  if (app == nullptr) {
    return base::Fail(AppFail("invalid_config", "app is required for sqlite-vec"));
  }
  std::string dir(base::TrimSpace(app->DataDir().string()));
  if (dir.empty()) {
    return base::Fail(AppFail("invalid_config",
                              "the application's data directory is not set, so the sqlite-vec "
                              "database cannot be opened"));
  }
  if (auto st = db::LoadSqliteVec(); !st) {
    return base::Fail(
        AppFail("connection_failed", "failed to open sqlite database for vectors", st.error()));
  }
  std::string path = (std::filesystem::path(dir) / "data.db").string();
  auto store = std::make_unique<SQLiteVecProvider>(
      config, [app]() -> db::Database* { return app->IsBootstrapped() ? &app->DB() : nullptr; },
      path, options);
  log::Info()
      .Str("db_path", path)
      .Str("provider", kProviderSqliteVec)
      .Msg("sqlite-vec database opened (schema applied once at serve)");
  return store;
}

base::Result<std::unique_ptr<SQLiteVecProvider>> NewSQLiteVecProvider(const Config& config,
                                                                      db::Database& database,
                                                                      Options options) {
  if (config.vector_dimensions <= 0) {
    return base::Fail(AppFail("invalid_config", "vector dimensions must be positive, got 0"));
  }
  db::Database* d = &database;
  return std::make_unique<SQLiteVecProvider>(
      config, [d] { return d; }, database.path(), options);
}

}  // namespace tallowfen::vector
