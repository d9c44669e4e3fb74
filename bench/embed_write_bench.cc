// The embedding stage's vector write beside ordinary record creates: a document's vectors
// (default 5,000 chunks of 768 dimensions) are written once and then replaced, while another
// thread creates a small record every 2 ms. Prints, for the replacement, the time it took and
// the latency of the creates made meanwhile (p50, p99, max). A create waits for the writer, so
// its longest latency is about the writer's longest hold by the vector write.
// Mode "stage" (default) runs the embedding stage's write; mode "single" reproduces, in SQL, the
// earlier write for comparison: one transaction that deletes the document's vectors and inserts
// every new one with its embedding as JSON text (as sqlite-vec also accepts it).
// Mode "rss" re-embeds the document 20 times through the stage and prints the process's resident
// memory and heap in use after the first write and after every fifth re-embedding.
// Usage: embed_write_bench [chunks] [dims] [stage|single|rss]   (default: 5000 768 stage)
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.h"
#include "embedding/embedding.h"
#include "framework/app.h"
#include "framework/db/database.h"
#include "framework/store/migrations.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "migrations/migrations.h"
#include "vector/sqlite_vec.h"
#include "vector_store_bench.h"

using namespace tallowfen;
using Clock = std::chrono::steady_clock;

namespace {

using bench::Die;
using bench::Ms;
using bench::Must;
using bench::Percentile;

const char* kCollection = R"J({
  "name": "bench_notes",
  "fields": [
    {"name": "title", "type": "text", "required": true, "max": 200},
    {"name": "created", "type": "autodate", "onCreate": true}
  ]
})J";

// Passes every call on to the store, timing upserts (each one transaction) and the publish.
class TimedVectors : public vector::VectorService {
 public:
  // Shares ownership of the wrapped service, which main also uses directly for the final search.
  explicit TimedVectors(std::shared_ptr<vector::VectorService> inner) : inner_(std::move(inner)) {}
  base::Status CreateCollection(const base::Context& c,
                                const vector::CollectionConfig& cfg) override {
    return inner_->CreateCollection(c, cfg);
  }
  base::Result<bool> CollectionExists(const base::Context& c, std::string_view n) override {
    return inner_->CollectionExists(c, n);
  }
  base::Result<vector::CollectionInfo> GetCollection(const base::Context& c,
                                                     std::string_view n) override {
    return inner_->GetCollection(c, n);
  }
  base::Result<std::vector<vector::CollectionInfo>> ListCollections(
      const base::Context& c) override {
    return inner_->ListCollections(c);
  }
  base::Status UpdateCollection(const base::Context& c, std::string_view n,
                                const vector::CollectionConfig& cfg) override {
    return inner_->UpdateCollection(c, n, cfg);
  }
  base::Status DeleteCollection(const base::Context& c, std::string_view n) override {
    return inner_->DeleteCollection(c, n);
  }
  base::Result<vector::UpsertResponse> Upsert(const base::Context& c, std::string_view a,
                                              const vector::UpsertRequest& r) override {
    // The clock runs around the inner call alone, and a failed upsert is recorded like a
    // successful one before its result is passed back.
    auto t0 = Clock::now();
    auto out = inner_->Upsert(c, a, r);
    upsert_ms.push_back(Ms(Clock::now() - t0));
    return out;
  }
  base::Result<vector::DeleteResponse> Delete(const base::Context& c, std::string_view a,
                                              const vector::DeleteRequest& r) override {
    return inner_->Delete(c, a, r);
  }
  base::Status UpdateDocumentWorkspace(const base::Context& c, std::string_view a,
                                       std::string_view d, std::string_view w) override {
    return inner_->UpdateDocumentWorkspace(c, a, d, w);
  }
  base::Status DiscardDocumentSet(const base::Context& c, std::string_view a, std::string_view d,
                                  int64_t set) override {
    return inner_->DiscardDocumentSet(c, a, d, set);
  }
  base::Status PublishDocumentSet(const base::Context& c, std::string_view a, std::string_view d,
                                  const vector::PublishRequest& request) override {
    auto t0 = Clock::now();
    auto out = inner_->PublishDocumentSet(c, a, d, request);
    publish_ms = Ms(Clock::now() - t0);
    return out;
  }
  base::Result<vector::SearchResponse> Search(const base::Context& c, std::string_view a,
                                              const vector::SearchRequest& r) override {
    return inner_->Search(c, a, r);
  }
  // One entry in milliseconds for each upsert, with no lock: main may clear or read it only while
  // no write is running.
  std::vector<double> upsert_ms;
  // Overwritten by each publish, so it holds the time of the last one.
  double publish_ms = 0;

 private:
  std::shared_ptr<vector::VectorService> inner_;
};

// The process's resident memory (VmRSS) in MB.
double ResidentMb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    // A space in the format matches any run of blanks, and the literal text has to match first, so
    // only the VmRSS line converts a number and ends the loop.
    if (std::sscanf(line, "VmRSS: %lf kB", &kb) == 1) break;
  }
  std::fclose(f);
  // The kernel gives kB: 153,600 becomes 153.6. Without a matching line the result is 0, as when
  // the file cannot be opened.
  return kb / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  bench::program = "embed_write_bench";
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int dims = argc > 2 ? std::atoi(argv[2]) : 768;
  const std::string mode = argc > 3 ? argv[3] : "stage";
  // atoi gives 0 for text that is not a number, so a mistyped count ends here as well.
  if (chunks <= 0 || dims <= 0 || (mode != "stage" && mode != "single" && mode != "rss"))
    Die("usage: embed_write_bench [chunks] [dims] [stage|single|rss]");
  log::SetGlobalLevel(log::Level::kWarn);

  bench::VectorStore opened = bench::OpenVectorStore("embed_write_bench", dims);
  // dir and app refer into opened, which therefore has to stay in scope for the rest of main.
  const std::filesystem::path& dir = opened.dir;
  framework::App& app = *opened.app;
  std::shared_ptr<vector::SQLiteVecProvider> vectors = opened.vectors;
  const base::Context bg = base::Context::Background();
  Must(app.Store().SaveCollectionJson(kCollection), "collection");

  // The fixed seed makes each run of the program write the same vectors.
  std::mt19937 rng(42);
  std::normal_distribution<float> normal(0, 1);
  // Builds a whole new set for the document. The generator runs on from call to call, so the
  // vectors differ, and the run number keeps the chunk ids apart: chunk 7 of run 2 is
  // "r000007run00002". The chunk indexes are the same in each set.
  auto make = [&](int run) {
    std::vector<embedding::ChunkEmbedding> out;
    out.reserve(chunks);
    for (int i = 0; i < chunks; ++i) {
      embedding::ChunkEmbedding e;
      e.chunk_id = fmt::format("r{:06d}run{:05d}", i, run);
      e.chunk_index = i;
      e.vector.resize(dims);
      for (float& x : e.vector) x = normal(rng);
      out.push_back(std::move(e));
    }
    return out;
  };
  auto timed = std::make_shared<TimedVectors>(vectors);
  // The stage gets the wrapper, so its upserts and publishes are timed on their way to the real
  // provider.
  auto post = embedding::NewPostEmbedding(app, timed, dims);
  const std::string account = "benchaccount001", ws = "benchwspace0001", doc = "benchdocument01";
  // Both sets are made before any timing starts, which keeps the random numbers out of the
  // measured writes. In mode "rss" they stay allocated throughout and add the same amount to each
  // report.
  std::vector<embedding::ChunkEmbedding> first = make(1), second = make(2);
  // The stage publishes vectors only for a document that exists.
  Must(app.DB().Exec("INSERT INTO vq_workspaces (id, account, name, path) VALUES ({:w}, {:a}, "
                     "'bench', {:p})",
                     {{"w", ws}, {"a", account}, {"p", "/" + ws + "/"}}),
       "workspace");
  Must(app.DB().Exec("INSERT INTO vq_documents (id, account, workspace_id, name, path, status) "
                     "VALUES ({:d}, {:a}, {:w}, 'bench.md', 'bench.md', 'processed')",
                     {{"d", doc}, {"a", account}, {"w", ws}}),
       "document");

  auto t0 = Clock::now();
  Must(post->HandleEmbeddings(bg, account, ws, doc, first, "bench"), "first write");
  const double first_ms = Ms(Clock::now() - t0);
  // This mode returns from inside the block, so the creator thread never starts and does not
  // disturb the memory figures.
  if (mode == "rss") {
    auto report = [&](const char* when) {
      // uordblks counts the bytes in use in the heap's arenas and hblkhd those in blocks mapped on
      // their own; large allocations would be missing without the second.
      const struct mallinfo2 m = mallinfo2();
      std::printf("%-22s RSS %7.1f MB, heap in use %7.1f MB\n", when, ResidentMb(),
                  static_cast<double>(m.uordblks + m.hblkhd) / 1e6);
    };
    std::printf("%d chunks of %d dims, re-embedded 20 times through the stage\n", chunks, dims);
    report("after the first write");
    for (int run = 1; run <= 20; ++run) {
      // Runs 1 and 2 are taken by first and second, so these are 3 to 22. The set is a temporary
      // that is freed at the end of this statement, before the report below reads the heap.
      Must(post->HandleEmbeddings(bg, account, ws, doc, make(run + 2), "bench"), "re-embedding");
      if (run % 5 == 0) report(fmt::format("after {} re-embeddings", run).c_str());
    }
    // The provider is closed before the app it works beside, and the directory goes last.
    vectors->Close();
    app.Terminate();
    std::filesystem::remove_all(dir);
    return 0;
  }

  // The replacement, with record creates beside it.
  std::atomic<bool> done{false};
  // Written only by the creator thread and read by main only after the join, so it needs no lock.
  std::vector<double> create_ms;
  std::thread creator([&] {
    int64_t n = 0;
    while (!done.load()) {
      auto r = Must(app.Store().NewRecord("bench_notes"), "new record");
      r.Set("title", fmt::format("note {}", n++));
      // The clock starts once the record is built, so only the save, with its wait for the writer,
      // is measured.
      auto c0 = Clock::now();
      Must(app.Store().Save(r), "create");
      create_ms.push_back(Ms(Clock::now() - c0));
      // The pause follows the create, so creates are 2 ms plus their own duration apart. A long
      // hold of the writer shows as one slow create and not as a queue of them.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Lets creates get under way before the replacement starts. The ones made in this pause, and in
  // the one after the replacement, are part of the printed latencies too.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Drops the upserts of the first write, leaving those of the replacement.
  timed->upsert_ms.clear();
  t0 = Clock::now();
  if (mode == "stage") {
    Must(post->HandleEmbeddings(bg, account, ws, doc, second, "bench"), "replacement");
  } else {
    auto& db = app.DB();
    // Everything in the lambda shares one transaction, so the writer is held from the first delete
    // to the last insert. An error returned from it reaches Must.
    Must(db.RunInTransaction([&]() -> base::Status {
      const std::string collection = account + "_chunks";
      // The document is looked up in vq_vec_chunk_codes, which gives the keys of the rows to
      // delete here.
      if (auto r = db.Exec("DELETE FROM vq_vec_chunks WHERE chunk_key IN (SELECT chunk_key FROM "
                           "vq_vec_chunk_codes WHERE collection_name = {:c} AND "
                           "vector_kind = 'chunk' AND doc_id = {:d})",
                           {{"c", collection}, {"d", doc}});
          !r)
        return base::Fail(r.error());
      // (Not part of the earlier write: this store's record that the stage's set is current.)
      if (auto r = db.Exec("DELETE FROM vq_vec_document_sets WHERE doc_id = {:d}", {{"d", doc}});
          !r)
        return base::Fail(r.error());
      for (const auto& e : second) {
        const std::string id = fmt::format("single-{}", e.chunk_index);
        // The key comes from the id, and the id from the chunk index alone. Both inserts below use
        // it, which ties the two rows of a chunk together.
        const int64_t key = vector::ChunkKey(id);
        std::string text = "[";
        // Puts a comma before each number but the first, as in [0.5,-1.25]. Widening to double
        // prints the float's value with more digits: 0.1f becomes 0.10000000149011612.
        for (size_t i = 0; i < e.vector.size(); ++i)
          text += fmt::format("{}{}", i ? "," : "", static_cast<double>(e.vector[i]));
        text += "]";
        // Doubled braces are fmt's way to write a single one. The ids go in without JSON escaping,
        // which works because they hold only letters, digits and hyphens.
        const std::string meta = fmt::format(
            R"({{"point_id":"{}","vector_kind":"chunk","payload":{{"chnk_id":"{}","chnk_idx":{},"doc_id":"{}","ws_id":"{}"}}}})",
            id, e.chunk_id, e.chunk_index, doc, ws);
        if (auto r = db.Query("SELECT meta_json FROM vq_vec_chunk_floats WHERE chunk_key = {:k}",
                              {{"k", key}});
            !r)
          return base::Fail(r.error());
        // Clears a row already stored under this key, so that the plain INSERT below cannot clash
        // with it.
        if (auto r = db.Exec("DELETE FROM vq_vec_chunks WHERE chunk_key = {:k}", {{"k", key}}); !r)
          return base::Fail(r.error());
        // (The vec0 table holds the vector and its collection; the envelope is kept beside it.)
        auto r = db.Exec(
            "INSERT INTO vq_vec_chunks (chunk_key, collection_name, embedding) VALUES ({:k}, {:c}, "
            "{:e})",
            {{"k", key}, {"c", collection}, {"e", text}});
        if (!r) return base::Fail(r.error());
        // Here the vector is stored as raw bytes, unlike the JSON text above, and OR REPLACE takes
        // care of a row with the same key.
        r = db.Exec(
            "INSERT OR REPLACE INTO vq_vec_chunk_floats (chunk_key, embedding, meta_json) VALUES "
            "({:k}, {:e}, {:m})",
            {{"k", key},
             {"e", framework::db::Blob(vector::EmbeddingBytes(e.vector))},
             {"m", meta}});
        if (!r) return base::Fail(r.error());
      }
      return base::Ok();
    }),
         "single-transaction replacement");
  }
  const double replace_ms = Ms(Clock::now() - t0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done.store(true);
  // The creator sees the flag after its current create and pause. Only after this join may
  // create_ms be read.
  creator.join();

  vector::SearchRequest req;
  req.query_vector = second[7].vector;
  req.limit = 3;
  auto found = Must(vectors->Search(bg, account, req), "search");
  // The query is one of the new vectors, so once the replacement is in effect the best hit is that
  // vector itself, with a score of nearly 1. The limit leaves room for rounding. The first set's
  // vectors were drawn separately and would score far lower.
  const bool current = !found.results.empty() && found.results[0].score > 0.9999f;
  // Counts the whole table, so rows left over from the first set would show up in it.
  const int64_t rows = Must(app.DB().QueryInt("SELECT COUNT(*) FROM vq_vec_chunks"), "count");

  std::printf(
      "%s: %d chunks of %d dims: first write %.0f ms, replacement %.0f ms "
      "(%.2f ms a vector), %lld rows after it\n",
      mode.c_str(), chunks, dims, first_ms, replace_ms, replace_ms / chunks,
      static_cast<long long>(rows));
  // max_element returns the end iterator for an empty vector, which must not be dereferenced,
  // hence the 0.0 when no create was timed.
  std::printf("record creates meanwhile: %zu, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              create_ms.size(), Percentile(create_ms, 0.5), Percentile(create_ms, 0.99),
              create_ms.empty() ? 0.0 : *std::max_element(create_ms.begin(), create_ms.end()));
  // Only the stage goes through the wrapper during the replacement; in mode "single" upsert_ms is
  // empty and publish_ms still belongs to the first write.
  if (mode == "stage") {
    std::printf(
        "upsert transactions of 100: %zu, p50 %.1f ms, max %.1f ms; publish and removal "
        "of the earlier vectors %.0f ms\n",
        timed->upsert_ms.size(), Percentile(timed->upsert_ms, 0.5),
        timed->upsert_ms.empty()
            ? 0.0
            : *std::max_element(timed->upsert_ms.begin(), timed->upsert_ms.end()),
        timed->publish_ms);
  }
  std::printf("nearest of a new vector is itself: %s\n", current ? "yes" : "NO");

  vectors->Close();
  app.Terminate();
  std::filesystem::remove_all(dir);
  // The exit code follows the search check, so a script can tell a replacement that did not take
  // effect from a slow one.
  return current ? 0 : 1;
}
