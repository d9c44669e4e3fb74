// Vector search latency (k = 10) over 768-dimensional vectors, in the same run:
//  - the store's default plan (in-process scan over int8 codes, re-scored from the floats),
//  - sqlite-vec's own KNN query (the store's kVec0 plan),
//  - an exact brute-force scan of the same floats compiled for this processor
//    (-O3 -march=native -ffast-math, vector_bench_ref.cc),
//  - a one-core read pass over as many int8 codes as the store's copy holds (the floor of its
//    scan),
// each without and with a workspace filter (one workspace of ten, 10% of the rows). Prints the
// median latency, the ratio to the brute-force scan and recall@10 against it, and the store's
// ratio to the read pass.
// Usage: vector_bench [rows ...]   (default: 10000 100000)
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "framework/db/database.h"
#include "framework/db/sqlite_vec.h"
#include "vector/kernels.h"
#include "vector/sqlite_vec.h"
#include "vector_bench_ref.h"

using namespace tallowfen;
using Clock = std::chrono::steady_clock;

namespace {

// Times nearest-neighbour searches through two plans of the vector store and checks their answers
// against an exact scan. For each size, Run has Fill write random vectors both to a database and
// to an array in memory, opens the database through two providers, and sends the same queries to
// the exact scan, the read pass and both plans. Row numbers link the two sides: row i is stored
// under the id "v" plus i, so the exact scan's rows can be compared with the ids a search returns.
// Fill must have closed its connection before Run opens the directory.
constexpr int kDims = 768;
// The filtered round asks for "ws3" by name, so this must stay above 3, and the "1 of 10 ws" label
// assumes ten.
constexpr int kWorkspaces = 10;
constexpr int kQueries = 30;
constexpr int kK = 10;
// Fill derives the collection name from this and the searches pass it as the account; if the two
// differed, the searches would not look at the filled rows.
const char* kAccount = "benchacct";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "vector_bench: %s\n", what.c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy because sorting reorders it. The input must not be empty; for an even count it
// returns the upper of the two middle values, so for 30 queries the 16th smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Scales v in place to length 1: (3, 4) has a square sum of 25, is multiplied by 0.2 and becomes
// (0.6, 0.8). The sum is kept in double so that adding many floats loses little precision. The
// vector must not be all zeros.
void Normalize(float* v, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += double{v[i]} * v[i];
  float inv = static_cast<float>(1 / std::sqrt(s));
  for (size_t i = 0; i < n; ++i) v[i] *= inv;
}

// Row 13 belongs to ws3. Both the stored metadata and the exact scan's mask use this, so the two
// filters select the same rows.
std::string WorkspaceOf(size_t row) { return fmt::format("ws{}", row % kWorkspaces); }

// Writes `n` random rows straight into the vec0 table (as the store would, with blobs).
void Fill(const std::filesystem::path& dir, size_t n, std::vector<float>& unit_rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "data.db").c_str(), &db) != SQLITE_OK) Die("open");
  auto exec = [&](const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      Die(fmt::format("{}: {}", sql.substr(0, 40), err ? err : "?"));
    }
  };
  exec("PRAGMA journal_mode=WAL");
  exec(vector::RegistryTableSQL());
  exec(vector::ChunksTableSQL(kDims));
  for (const std::string& sql : vector::CopyTablesSQL()) exec(sql);
  // One transaction spans all rows; otherwise each INSERT would commit separately and the fill
  // would take far longer.
  exec("BEGIN");
  // The vec0 row and the floats with the envelope; the store builds the int8 form at start.
  sqlite3_stmt* st = nullptr;
  sqlite3_stmt* floats = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO vq_vec_chunks (chunk_key, collection_name, embedding) "
                         "VALUES (?, ?, ?)",
                         -1, &st, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db,
                         "INSERT INTO vq_vec_chunk_floats (chunk_key, embedding, meta_json) "
                         "VALUES (?, ?, ?)",
                         -1, &floats, nullptr) != SQLITE_OK) {
    Die(sqlite3_errmsg(db));
  }
  // The fixed seed gives the same rows on each run, so recall figures can be compared between
  // runs.
  std::mt19937 rng(1234);
  std::normal_distribution<float> normal(0, 1);
  std::vector<float> v(kDims);
  // Holds the rows back to back, row i starting at i * kDims. For 100000 rows that is about 307 MB
  // of floats.
  unit_rows.resize(n * kDims);
  const std::string collection = vector::CollectionName(kAccount);
  for (size_t i = 0; i < n; ++i) {
    for (float& x : v) x = normal(rng);
    // The database gets the vector as drawn, while the array for the exact scan gets a copy of
    // length 1.
    std::copy(v.begin(), v.end(), unit_rows.begin() + i * kDims);
    Normalize(unit_rows.data() + i * kDims, kDims);
    std::string id = fmt::format("v{}", i);
    std::string ws = WorkspaceOf(i);
    // Twenty consecutive rows form one document: row 45 is chunk 5 of doc2, in workspace ws5.
    std::string doc = fmt::format("doc{}", i / 20);
    std::string meta = fmt::format(
        R"({{"point_id":"{}","vector_kind":"chunk","payload":{{"chnk_idx":{},"doc_id":"{}","ws_id":"{}"}}}})",
        id, i % 20, doc, ws);
    sqlite3_bind_int64(st, 1, vector::ChunkKey(id));
    sqlite3_bind_text(st, 2, collection.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 3, v.data(), kDims * sizeof(float), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) Die(sqlite3_errmsg(db));
    sqlite3_reset(st);
    // The same key as in the vec0 row above; it is what ties the two tables' entries for one chunk
    // together.
    sqlite3_bind_int64(floats, 1, vector::ChunkKey(id));
    sqlite3_bind_blob(floats, 2, v.data(), kDims * sizeof(float), SQLITE_TRANSIENT);
    sqlite3_bind_text(floats, 3, meta.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(floats) != SQLITE_DONE) Die(sqlite3_errmsg(db));
    sqlite3_reset(floats);
  }
  sqlite3_finalize(st);
  sqlite3_finalize(floats);
  exec("COMMIT");
  sqlite3_close(db);
}

struct Measure {
  double p50_ms = 0;
  double recall = 0;
};

void Run(size_t n) {
  // mkdtemp writes the final name into this buffer, so the pattern has to be a named, writable
  // string.
  std::string pattern = (std::filesystem::temp_directory_path() / "tf_vecbench_XXXXXX").string();
  std::filesystem::path dir = mkdtemp(pattern.data());
  std::vector<float> rows;
  auto fill_start = Clock::now();
  Fill(dir, n, rows);
  double fill_ms = Ms(Clock::now() - fill_start);

  auto database = framework::db::Database::OpenDataDir(dir);
  if (!database) Die(database.error().Text());
  vector::Config config;
  config.vector_dimensions = kDims;
  // Both providers share the configuration and the database and differ only in the search plan.
  auto scan = vector::NewSQLiteVecProvider(config, **database, {vector::SearchPlan::kScan});
  auto vec0 = vector::NewSQLiteVecProvider(config, **database, {vector::SearchPlan::kVec0});
  if (!scan || !vec0) Die("store");
  const base::Context ctx = base::Context::Background();
  // The rows were written into the vec0 table alone: the schema check builds their int8 copy.
  auto copy_start = Clock::now();
  if (auto st = (*scan)->EnsureSQLiteVecSchema(ctx); !st) Die(st.error().Text());
  double copy_ms = Ms(Clock::now() - copy_start);

  // A different seed from the one in Fill, so the queries are not copies of stored rows.
  std::mt19937 rng(99);
  std::normal_distribution<float> normal(0, 1);
  std::vector<std::vector<float>> queries(kQueries, std::vector<float>(kDims));
  for (auto& q : queries) {
    for (float& x : q) x = normal(rng);
  }

  // The first search loads the in-process copy.
  auto load_start = Clock::now();
  // Done once outside the measurements, or the load would be counted in the first timed query of
  // the scan plan. The results are dropped; only failure matters.
  if (!(*scan)->Search(ctx, kAccount, {.query_vector = queries[0], .limit = kK})) Die("search");
  double load_ms = Ms(Clock::now() - load_start);

  // One byte for each dimension of each row: 76.8 million bytes for 100000 rows.
  const auto codes = vector_bench::ReadPassBytes(n * kDims);
  std::vector<uint8_t> allowed(n);
  // One byte per row, 1 for the rows of ws3. It must name the same workspace as the filtered
  // request below, or recall would compare different sets.
  for (size_t i = 0; i < n; ++i) allowed[i] = WorkspaceOf(i) == "ws3";

  std::printf(
      "\n%zu vectors x %d dims (bulk insert %.0f ms, int8 tables built from it in %.0f ms, "
      "in-process copy loaded in %.0f ms, dot kernels %s and %s)\n",
      n, kDims, fill_ms, copy_ms, load_ms, vector::internal::DotImplementation(),
      vector::internal::DotCodesImplementation());
  std::printf("%-26s %12s %12s %10s %10s\n", "plan", "filter", "p50 ms", "x scan", "recall@10");
  for (bool filtered : {false, true}) {
    std::vector<double> ref_ms, scan_ms, vec0_ms, pass_ms;
    // Adding up the sums and printing their low bits uses the result of the read pass, so the
    // compiler cannot drop the work being timed.
    uint64_t pass_sum = 0;
    double scan_recall = 0, vec0_recall = 0;
    for (const auto& q : queries) {
      std::vector<float> unit = q;
      Normalize(unit.data(), kDims);
      // The query is scaled before the clock starts, so the exact scan's time covers the search
      // alone.
      auto t0 = Clock::now();
      auto exact = vector_bench::RefTopK(rows.data(), n, kDims, unit.data(),
                                         filtered ? allowed.data() : nullptr, kK);
      ref_ms.push_back(Ms(Clock::now() - t0));
      t0 = Clock::now();
      // Reads all codes in the filtered round too, since it takes no mask; there the ratio to it
      // compares a filtered search with a full pass.
      pass_sum += vector_bench::ReadPass(codes.data(), codes.size());
      pass_ms.push_back(Ms(Clock::now() - t0));
      std::set<std::string> want;
      for (const auto& [d, row] : exact) want.insert(fmt::format("v{}", row));

      vector::SearchRequest req{.query_vector = q, .limit = kK};
      if (filtered) req.workspace_ids = {"ws3"};
      // Runs one body for both plans; the tuples carry pointers, so each plan's times and recall
      // go to its own variables.
      for (auto [store, times, recall] : {std::tuple{scan->get(), &scan_ms, &scan_recall},
                                          std::tuple{vec0->get(), &vec0_ms, &vec0_recall}}) {
        auto t1 = Clock::now();
        auto r = store->Search(ctx, kAccount, req);
        times->push_back(Ms(Clock::now() - t1));
        if (!r) Die(r.error().Text());
        // Counts results that are also in the exact top ten. Nine hits add 9 / 10 / 30 = 0.03, so
        // nine in each of the 30 queries end at a recall of 0.9.
        int hit = 0;
        for (const auto& res : r->results) hit += want.count(res.id) ? 1 : 0;
        *recall += static_cast<double>(hit) / kK / kQueries;
      }
    }
    // The unit of the "x scan" column: a plan with a median of 2 ms against 4 ms here shows 0.50.
    double ref = Median(ref_ms);
    const char* label = filtered ? "1 of 10 ws" : "none";
    std::printf("%-26s %12s %12.2f %10.2f %10s\n", "brute-force (-march=native)", label, ref, 1.0,
                "exact");
    std::printf("%-26s %12s %12.2f %10.2f %10.3f\n", "store: in-process scan", label,
                Median(scan_ms), Median(scan_ms) / ref, scan_recall);
    std::printf("%-26s %12s %12.2f %10.2f %10.3f\n", "store: vec0 KNN", label, Median(vec0_ms),
                Median(vec0_ms) / ref, vec0_recall);
    std::printf("%-26s %12s %12.2f %10.2f %10s   store scan / read pass %.2f (%llx)\n",
                "int8 read pass (one core)", label, Median(pass_ms), Median(pass_ms) / ref, "",
                Median(scan_ms) / Median(pass_ms), static_cast<unsigned long long>(pass_sum & 0xf));
  }
  // The providers were built on the database, so they are released before it, and the files are
  // deleted last.
  scan->reset();
  vec0->reset();
  database->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before Run, because Fill opens its own connection and creates the vec0 table
  // there.
  if (auto st = framework::db::LoadSqliteVec(); !st) Die(st.error().Text());
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {10'000, 100'000};
  // Each size gets its own directory and database, so no rows carry over from one size to the
  // next.
  for (size_t n : sizes) Run(n);
  return 0;
}
