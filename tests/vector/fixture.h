// A vector store over a fresh database file in a temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "errors/app_error.h"
#include "framework/db/database.h"
#include "framework/db/sqlite_vec.h"
#include "vector/block_rows.h"
#include "vector/kernels.h"
#include "vector/sqlite_vec.h"
#include "vector/writer.h"

namespace tallowfen::vector::testing {

namespace db = framework::db;

inline std::string Code(const base::Error& err) {
  const errors::AppError* e = base::As<errors::AppError>(err);
  return e ? e->code : "(no code: " + err.Text() + ")";
}

inline std::string Message(const base::Error& err) {
  const errors::AppError* e = base::As<errors::AppError>(err);
  return e ? e->message : err.Text();
}

// A random vector of unit length.
inline std::vector<float> RandomUnit(std::mt19937& rng, size_t dims) {
  std::normal_distribution<float> n(0, 1);
  std::vector<float> v(dims);
  for (float& x : v) x = n(rng);
  internal::Normalize(v.data(), v.size());
  return v;
}

inline Vector Vec(std::string id, std::vector<float> v, std::string ws = "ws1",
                  std::string doc = "doc1") {
  Vector out{std::move(id), std::move(v), {}};
  if (!ws.empty()) out.metadata["ws_id"] = ws;
  if (!doc.empty()) out.metadata["doc_id"] = doc;
  return out;
}

inline const base::Context& Bg() {
  static const base::Context bg = base::Context::Background();
  return bg;
}

// Small blocks of codes: eight slots a block at three dimensions.
inline constexpr size_t kEightSlots = 3 * 8;

// The i-th of a row of vectors of three dimensions, in workspace w<i % 2> and document
// d<i % 4> (or `doc`).
inline Vector Numbered(int i, std::string doc = "") {
  const float x = static_cast<float>(i + 1);
  return Vec(fmt::format("v{}", i), {1, x / 10, x / 100}, fmt::format("w{}", i % 2),
             doc.empty() ? fmt::format("d{}", i % 4) : doc);
}

inline std::vector<Vector> Range(int from, int to) {
  std::vector<Vector> out;
  for (int i = from; i < to; ++i) out.push_back(Numbered(i));
  return out;
}

// Which tables StoreFixture::WriteRaw writes.
struct RawTables {
  bool vec0 = true;
  bool codes = true;
  bool floats = true;
};

class StoreFixture {
 public:
  // `code_block_bytes` 0: the store's default size of a block of codes.
  explicit StoreFixture(int dims = 3, SearchPlan plan = SearchPlan::kScan,
                        size_t code_block_bytes = 0)
      : dims_(dims), code_block_bytes_(code_block_bytes) {
    auto loaded = db::LoadSqliteVec();
    EXPECT_TRUE(loaded) << loaded.error().Text();
    std::string pattern = (std::filesystem::temp_directory_path() / "tf_vec_XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    auto opened = db::Database::OpenDataDir(dir_);
    EXPECT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    store_ = MakeStore(dims, plan);
  }
  ~StoreFixture() {
    store_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<SQLiteVecProvider> MakeStore(int dims, SearchPlan plan) {
    Config config;
    config.vector_dimensions = dims;
    Options options{plan, nullptr};
    if (code_block_bytes_ > 0) options.code_block_bytes = code_block_bytes_;
    auto made = NewSQLiteVecProvider(config, *db_, options);
    EXPECT_TRUE(made);
    return std::move(*made);
  }

  SQLiteVecProvider& store() { return *store_; }
  db::Database& database() { return *db_; }
  const std::filesystem::path& dir() const { return dir_; }

  void Ensure() {
    auto st = store_->EnsureSQLiteVecSchema(base::Context::Background());
    ASSERT_TRUE(st) << st.error().Text();
  }

  void Put(std::string_view account, std::vector<Vector> vectors, int64_t set = 0) {
    UpsertRequest req;
    req.vectors = std::move(vectors);
    req.set = set;
    auto r = store_->Upsert(base::Context::Background(), account, req);
    ASSERT_TRUE(r) << r.error().Text();
  }

  // The three forms of every stored vector agree, and each loaded in-process copy equals a
  // fresh load of it.
  void ExpectIntact(SQLiteVecProvider* store = nullptr) {
    auto problems = (store ? store : store_.get())->CheckIntegrity(base::Context::Background());
    ASSERT_TRUE(problems) << problems.error().Text();
    EXPECT_TRUE(problems->empty()) << ::testing::PrintToString(*problems);
  }

  // Result ids in order.
  std::vector<std::string> Ids(std::string_view account, SearchRequest req) {
    auto r = store_->Search(base::Context::Background(), account, req);
    EXPECT_TRUE(r) << r.error().Text();
    std::vector<std::string> ids;
    if (r) {
      for (const SearchResult& s : r->results) ids.push_back(s.id);
    }
    return ids;
  }

  // The rows of the vec0 table; with a condition over the columns of the table of codes, those
  // whose codes row meets it.
  int64_t Count(std::string_view where = "") {
    std::string sql = "SELECT COUNT(*) FROM vq_vec_chunks";
    if (!where.empty()) {
      sql += " WHERE chunk_key IN (SELECT chunk_key FROM vq_vec_chunk_codes WHERE " +
             std::string(where) + ")";
    }
    auto n = db_->QueryInt(sql);
    EXPECT_TRUE(n) << n.error().Text();
    return n.value_or(-1);
  }

  // The stored envelope of a chunk key.
  std::string Envelope(int64_t key) {
    auto row = db_->QueryOne("SELECT meta_json FROM vq_vec_chunk_floats WHERE chunk_key = {:k}",
                             {{"k", key}});
    EXPECT_TRUE(row);
    return row ? row->Text(size_t{0}) : "";
  }

  // Writes the rows of a vector of set 0 as the store would, bypassing it: something else that
  // wrote into the tables. `key` 0 is the key of the vector's id.
  void WriteRaw(const std::string& collection, const Vector& v, RawTables tables = {},
                int64_t key = 0) {
    if (key == 0) key = ChunkKey(v.id);
    const std::string bytes = EmbeddingBytes(v.vector);
    nlohmann::ordered_json env{{"point_id", v.id}, {"vector_kind", "chunk"}};
    env["payload"] = nlohmann::ordered_json::object();
    for (const auto& [k, value] : v.metadata) env["payload"][k] = value;
    auto text = [&](const char* k) {
      auto it = v.metadata.find(k);
      return it == v.metadata.end() ? std::string() : it->second.get<std::string>();
    };
    auto [codes, quantized] =
        internal::CodesOf(v.vector.data(), v.vector.size(), static_cast<int>(v.vector.size()));
    if (tables.vec0) {
      auto r = db_->Exec(
          "INSERT INTO vq_vec_chunks (chunk_key, collection_name, embedding) VALUES ({:k}, {:c}, "
          "{:e})",
          {{"k", key}, {"c", collection}, {"e", db::Blob(bytes)}});
      ASSERT_TRUE(r) << r.error().Text();
    }
    if (tables.codes) {
      // A block of its own, of one slot.
      auto block = db_->QueryInt(
          "INSERT INTO vq_vec_code_blocks (collection_name, codes) VALUES ({:c}, {:b}) RETURNING "
          "block_id",
          {{"c", collection}, {"b", db::Blob(codes)}});
      ASSERT_TRUE(block) << block.error().Text();
      const std::string rows = internal::EncodeBlockRows({internal::BlockRow{
          key, 0, text("ws_id"), text("doc_id"), "chunk", 0, quantized.scale, quantized.error}});
      auto listed = db_->Exec(
          "INSERT INTO vq_vec_code_block_rows (block_id, rows) VALUES ({:block}, {:rows})",
          {{"block", *block}, {"rows", db::Blob(rows)}});
      ASSERT_TRUE(listed) << listed.error().Text();
      auto r = db_->Exec(
          "INSERT INTO vq_vec_chunk_codes (collection_name, chunk_key, workspace_id, doc_id, "
          "vector_kind, vector_set, scale, error, block_id, slot) VALUES ({:c}, {:k}, {:w}, {:d}, "
          "'chunk', 0, {:s}, {:x}, {:block}, 0)",
          {{"c", collection},
           {"k", key},
           {"w", text("ws_id")},
           {"d", text("doc_id")},
           {"s", static_cast<double>(quantized.scale)},
           {"x", static_cast<double>(quantized.error)},
           {"block", *block}});
      ASSERT_TRUE(r) << r.error().Text();
    }
    if (tables.floats) {
      auto r = db_->Exec(
          "INSERT INTO vq_vec_chunk_floats (chunk_key, embedding, meta_json) VALUES ({:k}, {:e}, "
          "{:m})",
          {{"k", key}, {"e", db::Blob(bytes)}, {"m", env.dump()}});
      ASSERT_TRUE(r) << r.error().Text();
    }
  }

  // Adds the collection's rows of the table of codes, with the codes of their slots, to `load`.
  void AddStoredRows(const std::string& collection, internal::ScanIndex::Loading& load) {
    auto read = db_->QueryEach(
        "SELECT c.chunk_key, c.workspace_id, c.doc_id, c.vector_kind, c.vector_set, c.scale, "
        "c.error, substr(b.codes, c.slot * {:dims} + 1, {:dims}) FROM vq_vec_chunk_codes c JOIN "
        "vq_vec_code_blocks b ON b.block_id = c.block_id WHERE c.collection_name = {:c}",
        {{"c", collection}, {"dims", int64_t{dims_}}}, [&](const db::RowView& row) -> base::Status {
          load.Add(row.Int(0), row.Text(1), row.Text(2), row.Text(3), row.Int(4),
                   static_cast<float>(row.Double(5)), static_cast<float>(row.Double(6)),
                   row.Bytes(7));
          return base::Ok();
        });
    ASSERT_TRUE(read) << read.error().Text();
  }

  // The stored embedding of a chunk key as floats.
  std::vector<float> Stored(int64_t key) {
    auto row =
        db_->QueryOne("SELECT embedding FROM vq_vec_chunks WHERE chunk_key = {:k}", {{"k", key}});
    EXPECT_TRUE(row);
    if (!row) return {};
    const std::string& bytes = std::get<db::Blob>(row->At(0)).bytes;
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }

 private:
  int dims_;
  size_t code_block_bytes_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<SQLiteVecProvider> store_;
};

}  // namespace tallowfen::vector::testing
