// Search at scale over a synthetic corpus (fixed seeds): chunk rows with their full-text index
// and 768-dimensional vectors in the sqlite-vec store, searched through the search service as the
// routes do. The corpus is built once into /tmp/tf_search_bench_<chunks> and kept (--fresh builds
// it again); the measurements run in a new process that opens it, as a server starting on that
// data directory would. The embedding call is excluded: the embedder hands back a precomputed
// query vector at once. Prints:
//  - resident memory after opening, after the searches and after the clustered searches;
//  - the time the vector store's in-process copy takes to be read in the background after
//    opening, as the server reads it at start, and the time of the first search after that;
//  - p50 and p95 of the keyword leg, the vector leg (store search, chunk texts, document details)
//    and the whole hybrid search;
//  - p50 and p95 of the vector store's search alone, beside a one-core read pass over as many
//    int8 codes as its copy holds (the floor of its scan; vector_bench_ref.cc), in turns;
//  - recall@10 of the store's search against an exact scan in double precision of the same
//    vectors (regenerated from their seeds), on the random vectors and on a second account of
//    clustered ones, and the largest difference of a returned score from the exact one;
//  - the time of writing 100 vectors (the store's upsert) and the part of it that keeps the
//    in-process copy in step.
// Usage: search_bench [chunks] [queries] [--fresh] [--keyword] [--load]   (default: 100000 200);
// the corpus is kept in $SEARCH_BENCH_DIR instead of /tmp when that is set; with
// $SEARCH_BENCH_STORE_ALONE set only the store's search and the read pass are measured (for
// a profile).
// With --keyword, only the keyword leg, by both plans of the keyword searcher (best first, and
// scoring every match) in turns, over a corpus of the chunk rows alone when the full one is not
// built (/tmp/tf_search_bench_keyword_<chunks>): p50, p95 and the slowest query of each, beside
// FTS5 ranking the matches alone (the floor of both).
// With --load, only the time the in-process copy takes to be ready after the load begins (from
// the file of codes beside the database where it holds the blocks as they are; a load that read
// blocks from the database waits for the file to be written again, and says how long it took).
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "auth/auth.h"
#include "auth/caller.h"
#include "base/log/log.h"
#include "chunking/chunk_fetcher.h"
#include "document/service.h"
#include "framework/app.h"
#include "framework/db/database.h"
#include "framework/store/migrations.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "llm/provider.h"
#include "llm/service.h"
#include "metadata/metadata.h"
#include "migrations/migrations.h"
#include "search/service_impl.h"
#include "vector/kernels.h"
#include "vector/scan_index.h"
#include "vector/sqlite_vec.h"
#include "vector/writer.h"
#include "vector_bench_ref.h"
#include "vector_store_bench.h"
#include "workspace/repository.h"
#include "workspace/scope.h"

using namespace tallowfen;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDims = 768;
constexpr int kWorkspaces = 10;
constexpr int kChunksPerDocument = 100;
constexpr int kVocabulary = 20000;
constexpr int kWordsPerChunk = 60;
constexpr int kClusters = 1000;
constexpr int kRecallQueries = 20;
const char* kAccount = "benchaccount001";
const char* kClusterAccount = "benchcluster001";

using bench::Die;
using bench::Ms;
using bench::Must;

// The process's resident memory in MB (VmRSS), 0 when it cannot be read.
double ResidentMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

// Word i of the vocabulary: a pronounceable, distinct token.
std::string Word(int i) {
  static const char* kSyllables[] = {"ka", "lo", "mi",  "ne", "ru", "sa", "ti", "vo",
                                     "ze", "pa", "qui", "do", "fe", "gu", "ha", "jo"};
  std::string w;
  int n = i + 16;
  while (n > 0) {
    w += kSyllables[n % 16];
    n /= 16;
  }
  return w;
}

std::vector<float> RandomUnit(std::mt19937& rng);

// The vector of chunk i, and of member i of the clustered account (a cluster's centre plus
// noise of half its length): each from seeds of its own, so the measuring process can make them
// again.
std::vector<float> ChunkVector(int i) {
  std::mt19937 rng(1000003u * static_cast<uint32_t>(i) + 17);
  return RandomUnit(rng);
}
std::vector<float> Clustered(int cluster, uint32_t seed) {
  std::mt19937 c(77 + static_cast<uint32_t>(cluster));
  std::vector<float> v = RandomUnit(c);
  std::mt19937 n(seed);
  std::vector<float> noise = RandomUnit(n);
  for (size_t j = 0; j < v.size(); ++j) v[j] += 0.5f * noise[j];
  vector::internal::Normalize(v.data(), v.size());
  return v;
}
std::vector<float> ClusterMember(int i) { return Clustered(i % kClusters, 2000003u * i + 5); }
std::vector<float> ClusterQuery(int q) { return Clustered((q * 37) % kClusters, 999u + q); }
int ClusteredSize(int chunks) { return std::min(chunks, 100000); }

std::vector<float> RandomUnit(std::mt19937& rng) {
  std::normal_distribution<float> d(0, 1);
  std::vector<float> v(kDims);
  double s = 0;
  for (float& x : v) {
    x = d(rng);
    s += double{x} * x;
  }
  const float inv = static_cast<float>(1 / std::sqrt(s));
  for (float& x : v) x *= inv;
  return v;
}

// Hands back the next precomputed query vector; nothing else is used.
class InstantEmbedder : public llm::LLMService {
 public:
  std::vector<float> next;
  base::Result<llm::EmbeddingResponse> GenerateEmbeddings(const base::Context&,
                                                          const llm::EmbeddingRequest&) override {
    llm::EmbeddingResponse r;
    r.embeddings.push_back(next);
    return r;
  }
  base::Result<std::string> FormatEmbeddingTemplate(const llm::PromptTemplate& t,
                                                    const nlohmann::json& vars) override {
    return t.Format(vars);
  }
  std::pair<std::string, std::optional<base::Error>> RecognizeQueryIntent(
      std::string_view, const base::Context&) override {
    return {"search", std::nullopt};
  }
  base::Result<llm::ChatResponse> CompleteChat(const base::Context&,
                                               const llm::ChatRequest&) override {
    return base::Fail("unused");
  }
  base::Status ValidateEmbeddingDimensions(const base::Context&, int) override {
    return base::Ok();
  }
  base::Result<llm::ModelInfo> GetModel(const base::Context&, std::string_view) override {
    return base::Fail("unused");
  }
  base::Result<std::vector<llm::ModelInfo>> ListModels(const base::Context&) override {
    return base::Fail("unused");
  }
  base::Status StartStreamingSession(const base::Context&, llm::LLMStreamingSession*) override {
    return base::Fail("unused");
  }
};

// The configuration's provider for every workspace: the bench's embedder answers them all.
class ConfigProviderResolver : public llm::ProviderResolver {
 public:
  base::Result<llm::ProviderConfig> GetProvider(const base::Context&, std::string_view,
                                                std::string_view) override {
    return llm::ProviderConfig{};
  }
  base::Result<llm::ProviderConfig> ResolveProvider(const base::Context&, std::string_view,
                                                    std::string_view) override {
    return llm::ProviderConfig{};
  }
};

class Locator : public llm::LLMServiceLocator {
 public:
  explicit Locator(std::shared_ptr<llm::LLMService> s) : s_(std::move(s)) {}
  base::Result<std::shared_ptr<llm::LLMService>> GetLLMService(const base::Context&,
                                                               std::string_view,
                                                               std::string_view) override {
    return s_;
  }
  std::shared_ptr<llm::LLMService> GetEmbeddingService(const base::Context&,
                                                       std::string_view) override {
    return s_;
  }

 private:
  std::shared_ptr<llm::LLMService> s_;
};

// Builds the corpus into `dir`; without `with_vectors`, only the rows the keyword leg reads.
void Build(const std::filesystem::path& dir, int chunks, bool with_vectors = true) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  bench::VectorStore opened = bench::OpenVectorStoreAt(dir, kDims);
  framework::App& app = *opened.app;
  std::shared_ptr<vector::SQLiteVecProvider> vectors = opened.vectors;
  const base::Context bg = base::Context::Background();

  const auto fill_start = Clock::now();
  auto& db = app.DB();
  std::mt19937 rng(20250131);
  // Zipf-like word frequencies: word i drawn with weight 1 / (i + 1).
  std::vector<double> weights(kVocabulary);
  for (int i = 0; i < kVocabulary; ++i) weights[i] = 1.0 / (i + 1);
  std::discrete_distribution<int> word(weights.begin(), weights.end());

  std::vector<std::string> workspaces;
  for (int w = 0; w < kWorkspaces; ++w) {
    std::string id = fmt::format("benchwspace{:04d}", w);
    Must(db.Exec(
             "INSERT INTO vq_workspaces (id, account, name, path) VALUES ({:id}, {:a}, {:n}, "
             "{:p})",
             {{"id", id}, {"a", kAccount}, {"n", "ws" + std::to_string(w)}, {"p", "/" + id + "/"}}),
         "workspace");
    workspaces.push_back(id);
  }
  const int documents = (chunks + kChunksPerDocument - 1) / kChunksPerDocument;
  // The vectors go straight into the vec0 table and the table of floats beside it, as the store
  // writes them but in large transactions (the store's own writes commit every 100 vectors,
  // about ten times slower to build a million); opening the directory again then builds their
  // int8 copy. (The workspace and document are in the envelope's payload.)
  const std::string collection = vector::CollectionName(kAccount);
  auto stored = [&](const std::string& into, const std::string& id, const std::vector<float>& v,
                    const std::string& payload) -> base::Status {
    const int64_t key = vector::ChunkKey(id);
    const framework::db::Blob bytes(vector::EmbeddingBytes(v));
    auto r = db.Exec(
        "INSERT INTO vq_vec_chunks (chunk_key, collection_name, embedding) VALUES ({:key}, {:c}, "
        "{:e})",
        {{"key", key}, {"c", into}, {"e", bytes}});
    if (!r) return base::Fail(r.error());
    r = db.Exec(
        "INSERT INTO vq_vec_chunk_floats (chunk_key, embedding, meta_json) VALUES ({:key}, {:e}, "
        "{:m})",
        {{"key", key},
         {"e", bytes},
         {"m", fmt::format(R"({{"point_id":"{}","vector_kind":"chunk","payload":{{{}}}}})", id,
                           payload)}});
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  for (int d0 = 0; d0 < documents; d0 += 10) {
    Must(db.RunInTransaction([&]() -> base::Status {
      for (int d = d0; d < std::min(documents, d0 + 10); ++d) {
        const std::string doc = fmt::format("bdoc{:011d}", d);
        const std::string ws = workspaces[d % kWorkspaces];
        if (auto st = db.Exec(
                "INSERT INTO vq_documents (id, account, workspace_id, name, path, status) "
                "VALUES ({:id}, {:a}, {:w}, {:n}, {:n}, 'processed')",
                {{"id", doc}, {"a", kAccount}, {"w", ws}, {"n", fmt::format("doc{}.md", d)}});
            !st)
          return base::Fail(st.error());
        for (int c = 0; c < kChunksPerDocument && d * kChunksPerDocument + c < chunks; ++c) {
          std::string text;
          for (int k = 0; k < kWordsPerChunk; ++k) {
            if (k > 0) text += ' ';
            text += Word(word(rng));
          }
          const int index = d * kChunksPerDocument + c;
          const std::string chunk_id = fmt::format("r{:014x}", index);
          if (auto st = db.Exec(
                  "INSERT INTO vq_chunks (id, workspace, document, chunk_index, text_content, "
                  "headings) VALUES ({:id}, {:w}, {:d}, {:i}, {:t}, '')",
                  {{"id", chunk_id}, {"w", ws}, {"d", doc}, {"i", int64_t{c}}, {"t", text}});
              !st)
            return base::Fail(st.error());
          if (!with_vectors) continue;
          if (auto st =
                  stored(collection, fmt::format("vec_{}", chunk_id), ChunkVector(index),
                         fmt::format(R"("chnk_id":"{}","chnk_idx":{},"doc_id":"{}","ws_id":"{}")",
                                     chunk_id, c, doc, ws));
              !st)
            return st;
        }
      }
      return base::Ok();
    }),
         "chunks");
    if (d0 % 100 == 90) {
      std::fprintf(stderr, "\r  %d of %d chunks written",
                   std::min(chunks, (d0 + 10) * kChunksPerDocument), chunks);
    }
  }
  // The clustered account: vectors only.
  const int clustered = with_vectors ? ClusteredSize(chunks) : 0;
  const std::string clusters = vector::CollectionName(kClusterAccount);
  for (int i = 0; i < clustered; i += 10000) {
    Must(db.RunInTransaction([&]() -> base::Status {
      for (int j = i; j < std::min(clustered, i + 10000); ++j) {
        const std::string doc = fmt::format("cdoc{}", j / 100);
        if (auto st = stored(clusters, fmt::format("cvec_{}", j), ClusterMember(j),
                             fmt::format(R"("doc_id":"{}","ws_id":"benchcwspace000")", doc));
            !st)
          return st;
      }
      return base::Ok();
    }),
         "clustered vectors");
  }
  std::fprintf(stderr, "\n");
  vectors->Close();
  app.Terminate();
  const double written_s = Ms(Clock::now() - fill_start) / 1000;
  const auto copy_start = Clock::now();
  {
    bench::VectorStore reopened = bench::OpenVectorStoreAt(dir, kDims);
    reopened.vectors->Close();
    reopened.app->Terminate();
  }
  std::printf(
      "corpus: %d chunks in %d documents, %d workspaces, %d dims, and %d clustered "
      "vectors of another account, written in %.1f s; their int8 copy built from the "
      "stored floats in %.1f s\n",
      chunks, documents, kWorkspaces, kDims, clustered, written_s,
      Ms(Clock::now() - copy_start) / 1000);
  std::ofstream(dir / "complete") << chunks << "\n";
}

// The exact 10 nearest ids of each query among `n` vectors made by `make`, in double precision,
// with their cosine distances.
std::vector<std::vector<std::pair<double, std::string>>> ExactTop(
    const std::vector<std::vector<float>>& queries, int n,
    const std::function<std::vector<float>(int)>& make,
    const std::function<std::string(int)>& id_of) {
  std::vector<std::vector<std::pair<double, std::string>>> best(queries.size());
  for (int i = 0; i < n; ++i) {
    const std::vector<float> v = make(i);
    double vv = 0;
    for (float x : v) vv += double{x} * x;
    for (size_t q = 0; q < queries.size(); ++q) {
      double dot = 0, qq = 0;
      for (int j = 0; j < kDims; ++j) {
        dot += double{queries[q][j]} * v[j];
        qq += double{queries[q][j]} * queries[q][j];
      }
      const double distance = 1 - dot / std::sqrt(vv * qq);
      auto& b = best[q];
      if (b.size() < 10 || distance < b.back().first) {
        b.emplace_back(distance, id_of(i));
        std::sort(b.begin(), b.end());
        if (b.size() > 10) b.pop_back();
      }
    }
  }
  return best;
}

struct Recall {
  double recall = 0;
  double score_error = 0;  // largest |score - exact score| of a returned hit among the exact ones
};

Recall MeasureRecall(vector::SQLiteVecProvider& store, const char* account,
                     const std::vector<std::vector<float>>& queries,
                     const std::vector<std::vector<std::pair<double, std::string>>>& exact) {
  Recall out;
  const base::Context bg = base::Context::Background();
  for (size_t q = 0; q < queries.size(); ++q) {
    vector::SearchRequest r;
    r.query_vector = queries[q];
    r.limit = 10;
    auto found = Must(store.Search(bg, account, r), "recall search");
    int hit = 0;
    for (const auto& result : found.results) {
      for (const auto& [distance, id] : exact[q]) {
        if (id != result.id) continue;
        ++hit;
        const double score = std::clamp(1.0 - 0.5 * distance, 0.0, 1.0);
        out.score_error = std::max(out.score_error, std::fabs(score - result.score));
      }
    }
    out.recall += static_cast<double>(hit) / 10 / static_cast<double>(queries.size());
  }
  return out;
}

// The vector store's search alone, beside the read pass, in turns.
void StoreAlone(vector::SQLiteVecProvider& vectors, int chunks,
                const std::vector<std::vector<float>>& query_vectors) {
  const base::Context bg = base::Context::Background();
  {
    const auto codes = vector_bench::ReadPassBytes(size_t(chunks) * kDims);
    std::vector<double> store_ms, pass_ms;
    uint64_t pass_sum = 0;
    for (const std::vector<float>& query : query_vectors) {
      vector::SearchRequest r;
      r.query_vector = query;
      r.limit = 10;
      auto t0 = Clock::now();
      Must(vectors.Search(bg, kAccount, r), "store search");
      store_ms.push_back(Ms(Clock::now() - t0));
      t0 = Clock::now();
      pass_sum ^= vector_bench::ReadPass(codes.data(), codes.size());
      pass_ms.push_back(Ms(Clock::now() - t0));
    }
    const double store = bench::Percentile(store_ms, 0.5), pass = bench::Percentile(pass_ms, 0.5);
    std::printf(
        "the store's search alone: p50 %.2f ms, p95 %.2f ms; one-core read pass over %d x %d int8 "
        "codes: p50 %.2f ms (%llx); store / read pass %.2f (kernels %s, %s)\n",
        store, bench::Percentile(store_ms, 0.95), chunks, kDims, pass,
        static_cast<unsigned long long>(pass_sum & 0xf), store / pass,
        vector::internal::DotCodesImplementation(), vector::internal::DotImplementation());
  }
}

// Queries: two or three of the 300 most frequent words (each matches many chunks), limit 10,
// each with a random query vector; fixed seed.
std::vector<search::SearchRequest> Queries(int queries, std::vector<std::vector<float>>* vectors) {
  std::mt19937 qrng(7);
  std::uniform_int_distribution<int> common(0, 299);
  std::vector<search::SearchRequest> requests;
  for (int q = 0; q < queries; ++q) {
    search::SearchRequest r;
    const int words = 2 + q % 2;
    for (int k = 0; k < words; ++k) r.query += (k ? " " : "") + Word(common(qrng));
    r.limit = 10;
    requests.push_back(r);
    vectors->push_back(RandomUnit(qrng));
  }
  return requests;
}

// The keyword leg alone, by both plans of the searcher, query by query in turns (which plan
// goes first alternates), over the whole account and over one workspace of the ten; fails when
// the plans disagree on any query. Prints p50, p95 and the slowest query of each plan, and for
// the whole account those of FTS5 ranking the matches alone (its first 10, no joins), the floor
// of both plans.
void MeasureKeyword(const std::filesystem::path& dir, int queries) {
  bench::VectorStore opened = bench::OpenVectorStoreAt(dir, kDims);
  framework::App& app = *opened.app;
  auto repository = Must(workspace::NewWorkspaceRepository(&app), "workspace repository");
  search::DBKeywordSearcher keyword(app, workspace::NewWorkspaceScopeResolver(repository));
  const base::Context ctx = auth::WithCaller(base::Context::Background(),
                                             auth::CallerInfo{kAccount, "benchuser000001", false});
  std::vector<std::vector<float>> unused;
  const std::vector<search::SearchRequest> requests = Queries(queries, &unused);
  int64_t most_matches = 0;
  for (const search::SearchRequest& r : requests) {
    most_matches =
        std::max(most_matches, Must(app.DB().QueryInt("SELECT count(*) FROM vq_chunks_fts WHERE "
                                                      "vq_chunks_fts MATCH {:q}",
                                                      {{"q", search::PrepareFTS5Query(r.query)}}),
                                    "matches"));
  }
  using Plan = search::DBKeywordSearcher::Plan;
  Must(keyword.SearchKeywordsWith(ctx, requests[0], Plan::kScoreAll), "warm-up");
  for (const char* scope : {"", "benchwspace0003"}) {
    std::vector<double> best_ms, all_ms, rank_ms;
    const uint64_t fallbacks = keyword.ScoreAllFallbacks();
    for (int q = 0; q < queries; ++q) {
      search::SearchRequest r = requests[q];
      if (*scope) r.workspace_ids = {scope};
      // The reference: FTS5 ranking the query's matches by itself, its first 10 and no joins.
      if (!*scope) {
        const auto t0 = Clock::now();
        Must(app.DB().Query("SELECT rowid, bm25(vq_chunks_fts) AS r FROM vq_chunks_fts WHERE "
                            "vq_chunks_fts MATCH {:q} ORDER BY r LIMIT 10",
                            {{"q", search::PrepareFTS5Query(r.query)}}),
             "ranking");
        rank_ms.push_back(Ms(Clock::now() - t0));
      }
      search::SearchResultsResponse got[2];
      for (int turn = 0; turn < 2; ++turn) {
        const bool best = (turn == 0) == (q % 2 == 0);
        const auto t0 = Clock::now();
        got[best ? 0 : 1] =
            Must(keyword.SearchKeywordsWith(ctx, r, best ? Plan::kBestFirst : Plan::kScoreAll),
                 "keyword");
        (best ? best_ms : all_ms).push_back(Ms(Clock::now() - t0));
      }
      bool same = got[0].results.size() == got[1].results.size();
      for (size_t i = 0; same && i < got[0].results.size(); ++i)
        same = got[0].results[i].id == got[1].results[i].id &&
               got[0].results[i].score == got[1].results[i].score;
      if (!same) Die(fmt::format("the plans disagree on the query \"{}\"", r.query));
    }
    std::printf(
        "keyword leg, %d queries of limit 10 over %s (at most %lld matches a query); "
        "the same results by both plans; %llu fell back to scoring every match\n",
        queries, *scope ? "one workspace of ten" : "the whole account",
        static_cast<long long>(most_matches),
        static_cast<unsigned long long>(keyword.ScoreAllFallbacks() - fallbacks));
    auto report = [](const char* name, const std::vector<double>& v) {
      std::printf("  %-12s p50 %7.2f ms   p95 %7.2f ms   slowest %7.2f ms\n", name,
                  bench::Percentile(v, 0.5), bench::Percentile(v, 0.95),
                  *std::max_element(v.begin(), v.end()));
    };
    report("best first", best_ms);
    report("score all", all_ms);
    if (!rank_ms.empty()) report("FTS5 top 10", rank_ms);
  }
  opened.vectors->Close();
  app.Terminate();
}

void Measure(const std::filesystem::path& dir, int chunks, int queries) {
  const double rss_start = ResidentMB();
  const auto open_start = Clock::now();
  bench::VectorStore opened = bench::OpenVectorStoreAt(dir, kDims);
  const double open_ms = Ms(Clock::now() - open_start);
  framework::App& app = *opened.app;
  std::shared_ptr<vector::SQLiteVecProvider> vectors = opened.vectors;
  // As the server does once the schema is ensured: the in-process copy is read in the
  // background.
  const auto load_start = Clock::now();
  vectors->StartLoading();
  const base::Context bg = base::Context::Background();

  auto embedder = std::make_shared<InstantEmbedder>();
  auto repository = Must(workspace::NewWorkspaceRepository(&app), "workspace repository");
  auto scope = workspace::NewWorkspaceScopeResolver(repository);
  search::SearchServiceDeps deps;
  deps.vector_searcher = vectors;
  deps.llm_locator = std::make_shared<Locator>(embedder);
  deps.provider_resolver = std::make_shared<ConfigProviderResolver>();
  deps.document_fetcher =
      document::NewDocumentService(app, std::make_shared<metadata::MetadataRepository>(app),
                                   std::make_shared<auth::ResourceAuthorizerImpl>(app));
  deps.chunk_fetcher = chunking::NewChunkFetcher(app);
  auto keyword = std::make_shared<search::DBKeywordSearcher>(app, scope);
  deps.keyword_searcher = keyword;
  deps.scope_resolver = scope;
  auto service = Must(search::NewSearchService(deps), "search service");
  const base::Context ctx =
      auth::WithCaller(bg, auth::CallerInfo{kAccount, "benchuser000001", false});

  std::vector<std::vector<float>> query_vectors;
  std::vector<search::SearchRequest> requests = Queries(queries, &query_vectors);

  while (vectors->Loading()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double ready_ms = Ms(Clock::now() - load_start);
  const double rss_opened = ResidentMB();
  embedder->next = query_vectors[0];
  auto first_start = Clock::now();
  search::SearchRequest first = requests[0];
  first.search_type = "vector";
  Must(service->SearchWithoutAIResponse(ctx, first), "first search");
  const double first_ms = Ms(Clock::now() - first_start);
  Must(service->SearchHybrid(ctx, requests[0]), "warm-up");
  if (std::getenv("SEARCH_BENCH_STORE_ALONE")) {  // for a profile of the store's search
    StoreAlone(*vectors, chunks, query_vectors);
    vectors->Close();
    app.Terminate();
    return;
  }

  std::vector<double> keyword_ms, vector_ms, hybrid_ms;
  size_t keyword_hits = 0, fused = 0;
  for (int q = 0; q < queries; ++q) {
    search::SearchRequest r = requests[q];
    embedder->next = query_vectors[q];
    auto t0 = Clock::now();
    auto kw = Must(keyword->SearchKeywords(ctx, r), "keyword");
    keyword_ms.push_back(Ms(Clock::now() - t0));
    keyword_hits += kw.results.size();

    r.search_type = "vector";
    t0 = Clock::now();
    Must(service->SearchWithoutAIResponse(ctx, r), "vector");
    vector_ms.push_back(Ms(Clock::now() - t0));

    r.search_type = "hybrid";
    t0 = Clock::now();
    auto h = Must(service->SearchHybrid(ctx, r), "hybrid");
    hybrid_ms.push_back(Ms(Clock::now() - t0));
    fused += h.results.size();
  }
  const double rss_searched = ResidentMB();
  std::printf(
      "%d chunks; %d queries, limit 10 per side; keyword hits per query %.1f, hybrid "
      "results %.1f\n",
      chunks, queries, static_cast<double>(keyword_hits) / queries,
      static_cast<double>(fused) / queries);
  auto report = [](const char* name, const std::vector<double>& v) {
    std::printf("  %-8s p50 %7.2f ms   p95 %7.2f ms\n", name, bench::Percentile(v, 0.5),
                bench::Percentile(v, 0.95));
  };
  report("keyword", keyword_ms);
  report("vector", vector_ms);
  report("hybrid", hybrid_ms);
  std::printf(
      "opening the data directory %.0f ms; in-process copy ready %.0f ms after that (read in "
      "the background); first vector search %.0f ms\n",
      open_ms, ready_ms, first_ms);
  std::printf(
      "resident memory: %.0f MB at start, %.0f MB opened with the copy, %.0f MB after the "
      "searches\n",
      rss_start, rss_opened, rss_searched);

  // Recall against the exact nearest vectors.
  std::vector<std::vector<float>> random_queries(
      query_vectors.begin(), query_vectors.begin() + std::min(queries, kRecallQueries));
  auto exact = ExactTop(random_queries, chunks, ChunkVector,
                        [](int i) { return fmt::format("vec_r{:014x}", i); });
  Recall random = MeasureRecall(*vectors, kAccount, random_queries, exact);
  std::vector<std::vector<float>> cluster_queries;
  for (int q = 0; q < kRecallQueries; ++q) cluster_queries.push_back(ClusterQuery(q));
  const int clustered = ClusteredSize(chunks);
  auto cluster_exact = ExactTop(cluster_queries, clustered, ClusterMember,
                                [](int i) { return fmt::format("cvec_{}", i); });
  Recall near = MeasureRecall(*vectors, kClusterAccount, cluster_queries, cluster_exact);
  std::printf(
      "recall@10 against exact: %.4f on random vectors, %.4f on %d clustered ones "
      "(%d clusters); largest score difference %.2g\n",
      random.recall, near.recall, clustered, kClusters,
      std::max(random.score_error, near.score_error));
  std::printf("resident memory with both accounts' copies loaded: %.0f MB\n", ResidentMB());

  StoreAlone(*vectors, chunks, query_vectors);

  // Writes of 100 vectors to the loaded collection, and the in-process part of such a write:
  // the int8 form of each vector and the change of the copy.
  std::vector<double> write_ms;
  for (int w = 0; w < 10; ++w) {
    vector::UpsertRequest up;
    for (int j = 0; j < 100; ++j) {
      up.vectors.push_back(
          vector::Vector{fmt::format("wvec_{}_{}", w, j),
                         ChunkVector(chunks + w * 100 + j),
                         {{"doc_id", fmt::format("wdoc{}", w)}, {"ws_id", "benchwspace0000"}}});
    }
    auto t0 = Clock::now();
    Must(vectors->Upsert(bg, kAccount, up), "write");
    write_ms.push_back(Ms(Clock::now() - t0));
  }
  // The corpus is kept for the next run as it was built.
  for (int w = 0; w < 10; ++w) {
    vector::DeleteRequest del;
    del.filter = {{"doc_id", fmt::format("wdoc{}", w)}};
    Must(vectors->Delete(bg, kAccount, del), "removing the written vectors");
  }
  vector::internal::ScanIndex index(kDims);
  auto loading = index.BeginLoad("c");
  index.FinishLoad(std::move(loading));
  std::vector<double> upkeep_ms;
  for (int w = 0; w < 10; ++w) {
    std::vector<std::vector<float>> vs;
    for (int j = 0; j < 100; ++j) vs.push_back(ChunkVector(w * 100 + j));
    auto t0 = Clock::now();
    for (int j = 0; j < 100; ++j) {
      auto [codes, q] = vector::internal::CodesOf(vs[j].data(), vs[j].size(), kDims);
      index.Put("c", vector::internal::IndexRow{w * 100 + j, "benchwspace0000", "wdoc", "chunk", 0,
                                                q.scale, q.error, std::move(codes)});
    }
    upkeep_ms.push_back(Ms(Clock::now() - t0));
  }
  // The rows a write of 100 vectors adds to the tables of codes and floats, as the store writes
  // them, in a transaction that is then undone.
  std::vector<double> tables_ms;
  const vector::internal::VectorWriter writer(kDims,
                                              std::make_shared<vector::internal::ScanIndex>(kDims));
  for (int w = 0; w < 10; ++w) {
    auto& db = app.DB();
    std::vector<vector::internal::VectorRow> rows;
    for (int j = 0; j < 100; ++j) {
      const std::vector<float> v = ChunkVector(w * 100 + j);
      auto [codes, q] = vector::internal::CodesOf(v.data(), v.size(), kDims);
      rows.push_back({vector::CollectionName(kAccount),
                      vector::ChunkKey(fmt::format("tvec_{}_{}", w, j)), "benchwspace0000", "tdoc",
                      "chunk", 0, std::move(codes), q, vector::EmbeddingBytes(v), "{}"});
    }
    auto t0 = Clock::now();
    auto st = writer.Write(db, {}, [&](vector::internal::VectorWriter::Tx& tx) -> base::Status {
      for (const auto& row : rows) {
        if (auto r = tx.WriteCopyRows(row); !r) return r;
      }
      tables_ms.push_back(Ms(Clock::now() - t0));
      return base::Fail("undone");
    });
    (void)st;
  }
  std::printf(
      "a write of 100 vectors: p50 %.1f ms in all; of it the rows of the int8 and float "
      "tables p50 %.2f ms and the in-process copy's upkeep p50 %.3f ms\n",
      bench::Percentile(write_ms, 0.5), bench::Percentile(tables_ms, 0.5),
      bench::Percentile(upkeep_ms, 0.5));
  vectors->Close();
  app.Terminate();
}

// Only the in-process copy's load at start: the time from StartLoading until the copy is ready
// (run it twice for a warm page cache; after dropping the page cache for a cold one). The
// database is opened without the framework's start-up (no migration, no check of the tables),
// so a corpus built by another version is only read.
void MeasureLoad(const std::filesystem::path& dir) {
  const std::string path = (dir / "data" / "data.db").string();
  std::unique_ptr<framework::db::Database> database =
      Must(framework::db::Database::Open(path), "opening the database");
  vector::Config vconfig;
  vconfig.provider = "sqlite-vec";
  vconfig.vector_dimensions = kDims;
  auto vectors = std::make_unique<vector::SQLiteVecProvider>(
      vconfig, [&database] { return database.get(); }, path);
  // A corpus built before the blocks had stamps gets them (the store's schema step, as a
  // server's start would run it), once.
  auto stamped = database->QueryInt(
      "SELECT COUNT(*) FROM sqlite_master WHERE name = 'vq_vec_code_block_stamps'");
  if (stamped && *stamped == 0) {
    Must(vectors->EnsureSQLiteVecSchema(base::Context::Background()), "vector schema");
    std::printf("stamped the blocks of codes (the store's schema step, once)\n");
  }
  const auto load_start = Clock::now();
  vectors->StartLoading();
  while (vectors->Loading()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double ready_ms = Ms(Clock::now() - load_start);
  std::printf("the in-process copy (%zu collections) ready %.0f ms after its load began\n",
              vectors->LoadedCollections().size(), ready_ms);
  // A load that read blocks from the database writes the file of codes again: waited for, so
  // that the next run reads it.
  if (vectors->WritingCodesFile()) {
    const auto write_start = Clock::now();
    while (vectors->WritingCodesFile()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("the file of codes written again %.0f ms after the copy was ready\n",
                Ms(Clock::now() - write_start));
  }
  vectors->Close();
  const std::filesystem::path codes_file = dir / "data" / "vector_codes.bin";
  if (std::error_code ec; std::filesystem::exists(codes_file, ec)) {
    std::printf("the file of codes: %.0f MB\n",
                static_cast<double>(std::filesystem::file_size(codes_file, ec)) / 1e6);
  }
  // The bytes a cold load reads at least, for a reference of the disk's time to read them (e.g.
  // dd of as many MB of the file after dropping the page cache). Read after the load (the sizes
  // come from the blocks' rows, not their codes).
  auto blocks = database->QueryOne("SELECT COUNT(*), TOTAL(length(codes)) FROM vq_vec_code_blocks");
  if (blocks) {
    std::printf("the codes: %lld blocks, %.0f MB\n", static_cast<long long>(blocks->Int(size_t{0})),
                blocks->Double(size_t{1}) / 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::program = "search_bench";
  log::SetGlobalLevel(log::Level::kWarn);
  if (argc == 5 && std::string_view(argv[1]) == "--measure") {
    Measure(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    return 0;
  }
  if (argc == 4 && std::string_view(argv[1]) == "--measure-keyword") {
    MeasureKeyword(argv[2], std::atoi(argv[3]));
    return 0;
  }
  if (argc == 3 && std::string_view(argv[1]) == "--measure-load") {
    MeasureLoad(argv[2]);
    return 0;
  }
  std::vector<std::string> args;
  bool fresh = false, keyword_only = false, load_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--fresh") {
      fresh = true;
    } else if (std::string_view(argv[i]) == "--keyword") {
      keyword_only = true;
    } else if (std::string_view(argv[i]) == "--load") {
      load_only = true;
    } else {
      args.emplace_back(argv[i]);
    }
  }
  const int chunks = args.size() > 0 ? std::atoi(args[0].c_str()) : 100000;
  const int queries = args.size() > 1 ? std::atoi(args[1].c_str()) : 200;
  if (chunks <= 0 || queries <= 0)
    Die("usage: search_bench [chunks] [queries] [--fresh] [--keyword]");
  const char* parent = std::getenv("SEARCH_BENCH_DIR");
  const std::string bench_parent = parent ? parent : "/tmp";
  std::filesystem::path dir = fmt::format("{}/tf_search_bench_{}", bench_parent, chunks);
  if (keyword_only && (fresh || !std::filesystem::exists(dir / "complete"))) {
    // The same chunk rows without their vectors, far quicker to build.
    dir = fmt::format("{}/tf_search_bench_keyword_{}", bench_parent, chunks);
    if (fresh || !std::filesystem::exists(dir / "complete")) Build(dir, chunks, false);
  } else if (fresh || !std::filesystem::exists(dir / "complete")) {
    Build(dir, chunks);
  }

  // Measured in a process of its own, as a server starting on the data directory.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string dir_text = dir.string(), chunks_text = std::to_string(chunks),
                    queries_text = std::to_string(queries);
  std::fflush(stdout);
  pid_t child = fork();
  if (child < 0) Die("fork failed");
  if (child == 0) {
    if (load_only) {
      execl(self.c_str(), self.c_str(), "--measure-load", dir_text.c_str(),
            static_cast<char*>(nullptr));
    } else if (keyword_only) {
      execl(self.c_str(), self.c_str(), "--measure-keyword", dir_text.c_str(), queries_text.c_str(),
            static_cast<char*>(nullptr));
    } else {
      execl(self.c_str(), self.c_str(), "--measure", dir_text.c_str(), chunks_text.c_str(),
            queries_text.c_str(), static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
