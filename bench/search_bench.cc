// Hybrid search latency over a synthetic corpus (fixed seed): chunk rows with their full-text
// index and 768-dimensional vectors in the sqlite-vec store, searched through the search service
// as the routes do. The embedding call is excluded: the embedder hands back a precomputed query
// vector at once. Prints p50 and p95 of the keyword leg, the vector leg (store search, chunk
// texts, document details) and the whole hybrid search, the time of the first search (which
// loads the vector store's in-process copy) and the resident memory before and after it.
// Usage: search_bench [chunks] [queries]   (default: 100000 200)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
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
#include "vector/sqlite_vec.h"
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
const char* kAccount = "benchaccount001";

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

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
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

}  // namespace

int main(int argc, char** argv) {
  bench::program = "search_bench";
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int queries = argc > 2 ? std::atoi(argv[2]) : 200;
  if (chunks <= 0 || queries <= 0) Die("usage: search_bench [chunks] [queries]");
  log::SetGlobalLevel(log::Level::kWarn);

  bench::VectorStore opened = bench::OpenVectorStore("search_bench", kDims);
  const std::filesystem::path& dir = opened.dir;
  framework::App& app = *opened.app;
  std::shared_ptr<vector::SQLiteVecProvider> vectors = opened.vectors;
  const base::Context bg = base::Context::Background();

  // ---- The corpus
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
  std::vector<vector::Vector> batch;
  for (int d = 0; d < documents; ++d) {
    const std::string doc = fmt::format("bdoc{:011d}", d);
    const std::string ws = workspaces[d % kWorkspaces];
    Must(db.Exec("INSERT INTO vq_documents (id, account, workspace_id, name, path, status) "
                 "VALUES ({:id}, {:a}, {:w}, {:n}, {:n}, 'processed')",
                 {{"id", doc}, {"a", kAccount}, {"w", ws}, {"n", fmt::format("doc{}.md", d)}}),
         "document");
    Must(db.RunInTransaction([&]() -> base::Status {
      for (int c = 0; c < kChunksPerDocument && d * kChunksPerDocument + c < chunks; ++c) {
        std::string text;
        for (int k = 0; k < kWordsPerChunk; ++k) {
          if (k > 0) text += ' ';
          text += Word(word(rng));
        }
        const std::string chunk_id = fmt::format("r{:014x}", d * kChunksPerDocument + c);
        if (auto st = db.Exec(
                "INSERT INTO vq_chunks (id, workspace, document, chunk_index, text_content, "
                "headings) VALUES ({:id}, {:w}, {:d}, {:i}, {:t}, '')",
                {{"id", chunk_id}, {"w", ws}, {"d", doc}, {"i", int64_t{c}}, {"t", text}});
            !st)
          return base::Fail(st.error());
        batch.push_back(vector::Vector{
            fmt::format("vec_{}", chunk_id),
            RandomUnit(rng),
            {{"doc_id", doc}, {"ws_id", ws}, {"chnk_idx", c}, {"chnk_id", chunk_id}}});
      }
      return base::Ok();
    }),
         "chunks");
    if (batch.size() >= 2000 || d + 1 == documents) {
      vector::BatchUpsertRequest up;
      up.vectors = std::move(batch);
      up.batch_size = 1000;
      Must(vectors->BatchUpsert(bg, kAccount, up), "vectors");
      batch.clear();
    }
  }
  std::printf("corpus: %d chunks in %d documents, %d workspaces, %d dims, built in %.1f s\n",
              chunks, documents, kWorkspaces, kDims, Ms(Clock::now() - fill_start) / 1000);

  // ---- The service
  auto embedder = std::make_shared<InstantEmbedder>();
  auto repository = Must(workspace::NewWorkspaceRepository(&app), "workspace repository");
  auto scope = workspace::NewWorkspaceScopeResolver(repository);
  search::SearchServiceDeps deps;
  deps.vector_searcher = vectors;
  deps.llm_locator = std::make_shared<Locator>(embedder);
  deps.document_fetcher =
      document::NewDocumentService(app, std::make_shared<metadata::MetadataRepository>(app),
                                   std::make_shared<auth::ResourceAuthorizerImpl>(app));
  deps.chunk_fetcher = chunking::NewChunkFetcher(app);
  auto keyword = std::make_shared<search::DBKeywordSearcher>(app, scope);
  deps.keyword_searcher = keyword;
  deps.scope_resolver = scope;
  auto service = search::NewSearchService(deps);
  const base::Context ctx =
      auth::WithCaller(bg, auth::CallerInfo{kAccount, "benchuser000001", false});

  // Queries: two or three of the 300 most frequent words (each matches many chunks), fixed seed.
  std::mt19937 qrng(7);
  std::uniform_int_distribution<int> common(0, 299);
  std::vector<search::SearchRequest> requests;
  std::vector<std::vector<float>> query_vectors;
  for (int q = 0; q < queries; ++q) {
    search::SearchRequest r;
    const int words = 2 + q % 2;
    for (int k = 0; k < words; ++k) r.query += (k ? " " : "") + Word(common(qrng));
    r.limit = 10;
    requests.push_back(r);
    query_vectors.push_back(RandomUnit(qrng));
  }

  // Warm-up (the vector store loads its in-process copy on the first search).
  const double rss_before = ResidentMB();
  embedder->next = query_vectors[0];
  auto first_start = Clock::now();
  search::SearchRequest first = requests[0];
  first.search_type = "vector";
  Must(service->SearchWithoutAIResponse(ctx, first), "first search");
  const double first_ms = Ms(Clock::now() - first_start);
  Must(service->SearchHybrid(ctx, requests[0]), "warm-up");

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
  std::printf("%d queries, limit 10 per side; keyword hits per query %.1f, hybrid results %.1f\n",
              queries, static_cast<double>(keyword_hits) / queries,
              static_cast<double>(fused) / queries);
  auto report = [](const char* name, const std::vector<double>& v) {
    std::printf("  %-8s p50 %7.2f ms   p95 %7.2f ms\n", name, Percentile(v, 0.5),
                Percentile(v, 0.95));
  };
  report("keyword", keyword_ms);
  report("vector", vector_ms);
  report("hybrid", hybrid_ms);
  std::printf("first vector search %.0f ms; resident memory %.0f MB before it, %.0f MB after the "
              "searches (the corpus was built in this process)\n",
              first_ms, rss_before, ResidentMB());

  vectors->Close();
  app.Terminate();
  std::filesystem::remove_all(dir);
  return 0;
}
