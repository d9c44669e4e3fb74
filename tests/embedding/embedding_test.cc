// The embedding stage over real chunk rows and the sqlite-vec store, with a scripted model:
// deterministic ids, replacement in short transactions that never leave a mix, count
// mismatches, batches of upserts.
#include "embedding/embedding.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>

#include "app/migrated_app.h"
#include "auth/caller.h"
#include "framework/app.h"
#include "framework/store/store.h"
#include "ids/ids.h"
#include "llm/provider.h"
#include "llm/provider_base.h"
#include "log/log.h"
#include "pipeline/result_cache.h"
#include "vector/sqlite_vec.h"

namespace tallowfen::embedding {
namespace {

using nlohmann::json;
const base::Context kCtx = base::Context::Background();
constexpr int kDims = 4;

// Embeds each text as a vector derived from its length; `short_by` drops that many vectors,
// `wrong_width_at` gives one vector a wrong width.
class ScriptedModel : public llm::ProviderBase {
 public:
  base::Result<llm::EmbeddingResponse> GenerateEmbeddings(
      const base::Context& ctx, const llm::EmbeddingRequest& request) override {
    std::lock_guard lock(mu);
    texts = request.texts;
    const std::string* section = ctx.Value(log::SectionKey());
    seen_section = section ? *section : "";
    const auth::CallerInfo* caller = auth::CallerFromContext(ctx);
    seen_account = caller ? caller->account_id : "";
    if (fail) return base::Fail(*fail);
    llm::EmbeddingResponse r;
    r.model = "embed-test";
    for (size_t i = 0; i + short_by < request.texts.size() + surplus; ++i) {
      float x = static_cast<float>(i < request.texts.size() ? request.texts[i].size() + 1 : 1);
      std::vector<float> v = {x, 1.0f, 0.5f, static_cast<float>(i + 1)};
      if (static_cast<int>(i) == wrong_width_at) v.push_back(0);
      r.embeddings.push_back(std::move(v));
    }
    return r;
  }
  base::Result<llm::ChatResponse> CompleteChat(const base::Context&,
                                               const llm::ChatRequest&) override {
    return base::Fail("not used");
  }
  base::Status ValidateEmbeddingDimensions(const base::Context&, int) override {
    return base::Ok();
  }
  base::Result<llm::ModelInfo> GetModel(const base::Context&, std::string_view) override {
    return base::Fail("not used");
  }
  base::Result<std::vector<llm::ModelInfo>> ListModels(const base::Context&) override {
    return base::Fail("not used");
  }
  base::Status StartStreamingSession(const base::Context&, llm::LLMStreamingSession*) override {
    return base::Fail("not used");
  }
  std::string GetProviderARN() const override { return "test"; }
  base::Status Close() override { return base::Ok(); }

  std::mutex mu;
  std::vector<std::string> texts;
  std::string seen_section, seen_account;
  size_t short_by = 0;
  size_t surplus = 0;
  int wrong_width_at = -1;
  std::optional<base::Error> fail;
};

class Locator : public llm::LLMServiceLocator {
 public:
  explicit Locator(std::shared_ptr<llm::LLMService> s) : service_(std::move(s)) {}
  base::Result<std::shared_ptr<llm::LLMService>> GetLLMService(const base::Context&,
                                                               std::string_view,
                                                               std::string_view) override {
    return service_;
  }
  std::shared_ptr<llm::LLMService> GetEmbeddingService(const base::Context&,
                                                       std::string_view) override {
    return service_;
  }

 private:
  std::shared_ptr<llm::LLMService> service_;
};

// Passes every call on to the store, counting upserts, noting whether a write ran inside a
// transaction of the framework's database (so held the writer across calls), and failing the
// upsert call number `fail_upsert_at` (from 1) when it is set.
class CountingVectors : public vector::VectorService {
 public:
  CountingVectors(std::shared_ptr<vector::VectorService> inner, framework::App& app)
      : inner_(std::move(inner)), app_(app) {}
  base::Status CreateCollection(const base::Context& c,
                                const vector::CollectionConfig& cfg) override {
    ++creates;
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
    upsert_sizes.push_back(r.vectors.size());
    any_in_transaction = any_in_transaction || app_.DB().InTransaction();
    if (static_cast<int>(upsert_sizes.size()) == fail_upsert_at)
      return base::Fail(base::Error("disk I/O error"));
    auto out = inner_->Upsert(c, a, r);
    if (after_upsert) after_upsert(upsert_sizes.size());
    return out;
  }
  base::Result<vector::DeleteResponse> Delete(const base::Context& c, std::string_view a,
                                              const vector::DeleteRequest& r) override {
    any_in_transaction = any_in_transaction || app_.DB().InTransaction();
    return inner_->Delete(c, a, r);
  }
  base::Status UpdateDocumentWorkspace(const base::Context& c, std::string_view a,
                                       std::string_view d, std::string_view w) override {
    return inner_->UpdateDocumentWorkspace(c, a, d, w);
  }
  base::Status PublishDocumentSet(const base::Context& c, std::string_view a, std::string_view d,
                                  const vector::PublishRequest& r) override {
    ++publishes;
    any_in_transaction = any_in_transaction || app_.DB().InTransaction();
    if (before_publish) before_publish();
    return inner_->PublishDocumentSet(c, a, d, r);
  }
  base::Status DiscardDocumentSet(const base::Context& c, std::string_view a, std::string_view d,
                                  int64_t set) override {
    ++discards;
    return inner_->DiscardDocumentSet(c, a, d, set);
  }
  base::Result<vector::SearchResponse> Search(const base::Context& c, std::string_view a,
                                              const vector::SearchRequest& r) override {
    return inner_->Search(c, a, r);
  }

  std::vector<size_t> upsert_sizes;
  bool any_in_transaction = false;
  int fail_upsert_at = -1;
  int publishes = 0;
  int discards = 0;
  int creates = 0;
  // Run after each upsert (with the number of upserts so far) and before each publish: where a
  // test changes the document while its vectors are being written.
  std::function<void(size_t)> after_upsert;
  std::function<void()> before_publish;

 private:
  std::shared_ptr<vector::VectorService> inner_;
  framework::App& app_;
};

class EmbeddingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_->EnsureSQLiteVecSchema(kCtx));
    account_ = t_.Account("A", "placeholder0001").Id();
    ws_ = t_.Put("vq_workspaces", {{"name", "w"}, {"account", account_}}).Id();
    doc_ = t_.Put("vq_documents", {{"workspace_id", ws_},
                                   {"account", account_},
                                   {"name", "d"},
                                   {"path", "d"},
                                   {"status", "processing"}})
               .Id();
  }
  void Chunks(int n, int first_index = 0) {
    ASSERT_TRUE(t_.store().Exec("DELETE FROM vq_chunks"));
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(t_.store().Exec(
          "INSERT INTO vq_chunks (workspace, document, chunk_index, text_content, headings) "
          "VALUES ({:ws}, {:doc}, {:i}, {:text}, {:h})",
          {{"ws", ws_},
           {"doc", doc_},
           {"i", int64_t{first_index + i}},
           {"text", "chunk text " + std::to_string(i)},
           {"h", i == 0 ? "" : "Intro | Part"}}));
    }
  }
  EmbeddingService Stage(int upsert_batch = kDefaultUpsertBatchSize) {
    return EmbeddingService(std::make_shared<Locator>(model_), NewDocumentChunksProvider(t_.app()),
                            Config{}, NewPostEmbedding(t_.app(), vectors_, kDims, upsert_batch));
  }
  base::Result<EmbeddingGenerationResult> Run(int upsert_batch = kDefaultUpsertBatchSize) {
    return Stage(upsert_batch)
        .ProcessTask(kCtx, pipeline::NewTaskView("task00000000001", doc_, account_, ws_), {});
  }
  // The searched vectors of the document: id to payload (through `store`, or the stage's).
  std::map<std::string, vector::Metadata> Stored(vector::SQLiteVecProvider* store = nullptr) {
    vector::SearchRequest req;
    req.query_vector = {1, 1, 1, 1};
    req.limit = 500;
    auto r = (store ? store : store_.get())->Search(kCtx, account_, req);
    EXPECT_TRUE(r) << r.error().Text();
    std::map<std::string, vector::Metadata> out;
    if (r)
      for (const auto& hit : r->results) out[hit.id] = hit.metadata;
    return out;
  }

  int64_t RowCount() { return *t_.app().DB().QueryInt("SELECT COUNT(*) FROM vq_vec_chunks"); }

  std::shared_ptr<vector::SQLiteVecProvider> store_;
  testing::MigratedApp t_{[this](framework::App& app) {
    vector::Config config;
    config.vector_dimensions = kDims;
    auto made = vector::NewSQLiteVecProvider(config, &app);
    ASSERT_TRUE(made) << made.error().Text();
    store_ = std::move(*made);
  }};
  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>();
  std::shared_ptr<CountingVectors> vectors_ = std::make_shared<CountingVectors>(store_, t_.app());
  std::string account_, ws_, doc_;
};

TEST_F(EmbeddingTest, VectorsCarryTheirChunkAndARerunReplacesThem) {
  Chunks(3);
  auto first = Run();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->vector_count, 3);
  EXPECT_EQ(model_->texts[0], "title: none | text: chunk text 0");
  EXPECT_EQ(model_->texts[1], "title: Intro | Part | text: chunk text 1");
  EXPECT_EQ(model_->seen_section, "embedding");
  EXPECT_EQ(model_->seen_account, account_);
  EXPECT_EQ(vectors_->creates, 1);

  auto stored = Stored();
  ASSERT_EQ(stored.size(), 3u);
  // The vector of chunk 0, found by its payload; its id is a bare UUID.
  std::string id0;
  for (const auto& [id, payload] : stored)
    if (payload.at("chnk_idx") == 0) id0 = id;
  ASSERT_EQ(id0.size(), 36u) << id0;
  EXPECT_EQ(stored[id0]["doc_id"], doc_);
  EXPECT_EQ(stored[id0]["ws_id"], ws_);
  EXPECT_EQ(stored[id0]["chnk_idx"], 0);
  EXPECT_EQ(stored[id0]["chnk_id"], first->embeddings[0].chunk_id);

  // The stored result lists every vector in full, in chunk order.
  json stored_result = *first;
  ASSERT_EQ(stored_result["embeddings"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stored_result["embeddings"][i]["chunk_index"], i);
    EXPECT_EQ(stored_result["embeddings"][i]["vector"].get<std::vector<float>>(),
              first->embeddings[i].vector);
  }
  EXPECT_FALSE(stored_result.contains("vectors_omitted"));
  EXPECT_EQ(stored_result["model"], "embed-test");
  EXPECT_EQ(stored_result["vector_count"], 3);

  ASSERT_TRUE(Run());
  auto replaced = Stored();
  EXPECT_EQ(replaced.size(), 3u);
  EXPECT_EQ(replaced.count(id0), 0u);  // a new set, under new ids; the earlier rows are gone
  EXPECT_EQ(RowCount(), 3);
  EXPECT_EQ(vectors_->creates, 1);  // found the second time
  EXPECT_EQ(vectors_->publishes, 2);
  EXPECT_FALSE(vectors_->any_in_transaction);
}

TEST_F(EmbeddingTest, AFailedBatchOrAShortAnswerLeavesTheEarlierVectorsInPlace) {
  Chunks(3);
  ASSERT_TRUE(Run());
  auto before = Stored();

  // Batches of two: the second upsert carries a vector of the wrong width.
  model_->wrong_width_at = 2;
  auto broken = Run(2);
  ASSERT_FALSE(broken);
  EXPECT_EQ(base::As<errors::AppError>(broken.error())->code, "post_embedding_failed");
  EXPECT_EQ(vectors_->upsert_sizes.back(), 1u);
  EXPECT_EQ(Stored(), before);

  model_->wrong_width_at = -1;
  model_->short_by = 1;
  auto short_answer = Run();
  ASSERT_FALSE(short_answer);
  EXPECT_EQ(base::As<errors::AppError>(short_answer.error())->code, "embedding_failed");
  EXPECT_EQ(Stored(), before);

  // More vectors than chunks: the surplus is ignored and the task succeeds.
  model_->short_by = 0;
  model_->surplus = 2;
  auto surplus = Run();
  ASSERT_TRUE(surplus) << surplus.error().Text();
  EXPECT_EQ(surplus->vector_count, 3);
  EXPECT_EQ(surplus->embeddings.size(), 3u);
  EXPECT_EQ(Stored().size(), 3u);
}

// A write that fails after some batches were committed leaves the earlier vectors the ones
// searched, whole and unchanged, in every plan and after a reload; nothing of the new set is
// searched. The next successful run replaces them and removes the failed run's rows too.
TEST_F(EmbeddingTest, AFailureAfterSomeBatchesLeavesTheEarlierVectorsSearchedAndNoMix) {
  Chunks(250);
  ASSERT_TRUE(Run());
  const auto before = Stored();
  ASSERT_EQ(before.size(), 250u);

  Chunks(250);  // new chunk rows, as a reprocess writes them
  vectors_->fail_upsert_at = static_cast<int>(vectors_->upsert_sizes.size()) + 3;
  auto failed = Run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(base::As<errors::AppError>(failed.error())->code, "post_embedding_failed");
  // The two batches of the new set that were committed are removed again.
  EXPECT_EQ(vectors_->discards, 1);
  EXPECT_EQ(RowCount(), 250);
  EXPECT_EQ(Stored(), before);
  // The chunking stage replaced the rows the kept vectors name: the search service leaves such
  // hits out (a hit never comes back without its text).
  auto kept_chunks =
      t_.store().Query("SELECT id FROM vq_chunks WHERE document = {:doc}", {{"doc", doc_}});
  ASSERT_TRUE(kept_chunks);
  std::set<std::string> current_chunks;
  for (const auto& row : *kept_chunks) current_chunks.insert(row.Text("id"));
  for (const auto& [id, payload] : before)
    EXPECT_EQ(current_chunks.count(payload.at("chnk_id").get<std::string>()), 0u) << id;
  vector::Config config;
  config.vector_dimensions = kDims;
  for (auto plan : {vector::SearchPlan::kScan, vector::SearchPlan::kVec0}) {
    auto other = vector::NewSQLiteVecProvider(config, t_.app().DB(), {plan, nullptr});
    ASSERT_TRUE(other);
    EXPECT_EQ(Stored(other->get()), before);
  }

  vectors_->fail_upsert_at = -1;
  ASSERT_TRUE(Run());
  const auto after = Stored();
  ASSERT_EQ(after.size(), 250u);
  for (const auto& [id, payload] : after) EXPECT_EQ(before.count(id), 0u) << id;
  EXPECT_EQ(RowCount(), 250);
}

// A cancel of the task's context while the vectors are written stops the writes at the next
// batch, publishes nothing and removes what was written; the earlier vectors stay searched.
TEST_F(EmbeddingTest, ACancelStopsTheWritesAndRemovesTheUnpublishedSet) {
  Chunks(250);
  ASSERT_TRUE(Run());
  const auto before = Stored();
  const size_t upserts_before = vectors_->upsert_sizes.size();
  auto [ctx, cancel] = base::WithCancel(kCtx);
  vectors_->after_upsert = [&, cancel = cancel](size_t n) {
    if (n == upserts_before + 1) cancel();
  };
  auto cancelled =
      Stage().ProcessTask(ctx, pipeline::NewTaskView("task00000000001", doc_, account_, ws_), {});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(vectors_->upsert_sizes.size(), upserts_before + 1);
  EXPECT_EQ(vectors_->publishes, 1);
  EXPECT_EQ(RowCount(), 250);
  EXPECT_EQ(Stored(), before);
  auto problems = store_->CheckIntegrity(kCtx);
  ASSERT_TRUE(problems);
  EXPECT_TRUE(problems->empty()) << ::testing::PrintToString(*problems);
}

// The publish reads the document as it stands: one deleted while its vectors were written gets
// none (the task fails and the rows written are removed), one moved to another workspace gets
// all of them there.
TEST_F(EmbeddingTest, TheVectorsFollowADocumentThatMovesOrIsDeletedWhileTheyAreWritten) {
  Chunks(250);
  const std::string ws2 = t_.Put("vq_workspaces", {{"name", "w2"}, {"account", account_}}).Id();
  vectors_->after_upsert = [&](size_t n) {
    if (n == 1) {
      ASSERT_TRUE(t_.store().Exec("UPDATE vq_documents SET workspace_id = {:ws} WHERE id = {:doc}",
                                  {{"ws", ws2}, {"doc", doc_}}));
    }
  };
  ASSERT_TRUE(Run());
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 250u);
  for (const auto& [id, payload] : stored) EXPECT_EQ(payload.at("ws_id"), ws2) << id;
  vector::SearchRequest in_old{.workspace_ids = {ws_}, .query_vector = {1, 1, 1, 1}, .limit = 10};
  EXPECT_TRUE(store_->Search(kCtx, account_, in_old)->results.empty());

  vectors_->after_upsert = nullptr;
  vectors_->before_publish = [&] {
    ASSERT_TRUE(t_.store().Exec("DELETE FROM vq_chunks WHERE document = {:doc}", {{"doc", doc_}}));
    ASSERT_TRUE(t_.store().Exec("DELETE FROM vq_documents WHERE id = {:doc}", {{"doc", doc_}}));
  };
  ASSERT_TRUE(store_->Delete(kCtx, account_, {.filter = {{"doc_id", doc_}}}));  // as the hook does
  auto gone = Run();
  ASSERT_FALSE(gone);
  EXPECT_EQ(base::As<errors::AppError>(gone.error())->code, "post_embedding_failed");
  EXPECT_EQ(RowCount(), 0);
  EXPECT_TRUE(Stored().empty());
}

// Past the stage-result limit the stored result keeps every chunk but leaves the vectors to the
// vector store, so that the result can be stored and the document processed.
TEST(EmbeddingResultTest, AResultPastTheLimitIsStoredWithoutItsVectors) {
  for (size_t chunks : {size_t{10}, size_t{2000}}) {
    SCOPED_TRACE(chunks);
    EmbeddingGenerationResult r;
    for (size_t i = 0; i < chunks; ++i)
      r.embeddings.push_back(
          ChunkEmbedding{"c" + std::to_string(i), static_cast<int64_t>(i),
                         std::vector<float>(768, 0.123456789f * static_cast<float>(i + 1))});
    r.vector_count = static_cast<int>(chunks);
    json j = r;
    const std::string bytes = j.dump();
    EXPECT_LE(bytes.size(), pipeline::kMaxResultFileBytes);
    ASSERT_EQ(j["embeddings"].size(), chunks);
    EXPECT_EQ(j["embeddings"][chunks - 1]["chunk_id"], "c" + std::to_string(chunks - 1));
    const bool omitted = chunks == 2000;
    EXPECT_EQ(j.value("vectors_omitted", false), omitted);
    EXPECT_EQ(j["embeddings"][0].contains("vector"), !omitted);
    if (!omitted) {
      EXPECT_EQ(j["embeddings"][3]["vector"].size(), 768u);
    }
  }
}

TEST_F(EmbeddingTest, ManyChunksGoInUpsertsOfAHundred) {
  Chunks(250);
  ASSERT_TRUE(Run());
  EXPECT_EQ(vectors_->upsert_sizes, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(Stored().size(), 250u);
}

TEST_F(EmbeddingTest, NoChunksAndModelFailuresEndTheStage) {
  auto none = Run();
  ASSERT_FALSE(none);
  EXPECT_EQ(base::As<errors::AppError>(none.error())->message,
            "no chunks found for document " + doc_);

  Chunks(1);
  model_->fail = base::Error("POST embeddings: 429 Too Many Requests");
  auto limited = Run();
  ASSERT_FALSE(limited);
  // Classified along the chain, so the poller may try the task again later.
  bool rate_limited = false;
  for (std::optional<base::Error> e = limited.error(); e; e = e->Cause())
    if (const auto* app = errors::As(*e); app && app->code == "rate_limit_exceeded")
      rate_limited = true;
  EXPECT_TRUE(rate_limited) << limited.error().Text();
}

}  // namespace
}  // namespace tallowfen::embedding
