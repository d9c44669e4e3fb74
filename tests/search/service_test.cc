/*
 * Exercises the search service over seeded data: real keyword, scope, chunk and document lookups,
 * with fakes for the model and for provider choice, and wrappers that can make the vector store or
 * document reads fail. SetUp writes every passage both as a chunk row and as a vector, then builds
 * service_ from deps_. Tests send requests through service_ and read back the hits and what the
 * fakes recorded. The service shares the fakes with the fixture, so a failure switched on in
 * mid-test lasts until it is switched off, and the order of steps inside a test matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "auth/auth.h"
#include "chunking/chunk_fetcher.h"
#include "document/service.h"
#include "errors/app_error.h"
#include "ids/ids.h"
#include "log/log.h"
#include "metadata/metadata.h"
#include "search/errors.h"
#include "search/fakes.h"
#include "search/fixture.h"
#include "search/service_impl.h"
#include "workspace/repository.h"
#include "workspace/scope.h"

namespace tallowfen::search {
namespace {

using testing::BagOfWords;
using testing::Corpus;

// A small corpus over two accounts: a root workspace with a child, a sibling, and a foreign
// workspace. Each chunk is a row of `vq_chunks` (so the keyword side finds it) and a vector of
// the deterministic embedder in the vector store (so the vector side finds it).
class SearchServiceTest : public ::testing::Test {
 protected:
  // Accounts come first, then workspaces, then documents, then chunks, because each step passes on
  // ids made by the one before. child_ is the only workspace given a parent; sibling_ stands
  // beside root_ in the same account.
  void SetUp() override {
    account_ = c_.Account("acme");
    other_ = c_.Account("other");
    root_ = c_.Workspace(account_, "root");
    child_ = c_.Workspace(account_, "child", root_);
    sibling_ = c_.Workspace(account_, "sibling");
    foreign_ = c_.Workspace(other_, "foreign");
    guide_ = c_.Document(root_, account_, "guide.md");
    notes_ = c_.Document(child_, account_, "notes.md");
    misc_ = c_.Document(sibling_, account_, "misc.md");
    alien_ = c_.Document(foreign_, other_, "alien.md");

    // This passage holds "kubernetes" twice and "cluster" once, so it is the expected first hit
    // for the kubernetes queries. Changing its words can move the ranks that several tests fix,
    // among them the exact fused score.
    k8s_ = Seed(account_, root_, guide_, 0, "kubernetes cluster upgrades and kubernetes nodes",
                "Cluster");
    backup_ = Seed(account_, root_, guide_, 1, "nightly backup of the postgres database");
    child_k8s_ = Seed(account_, child_, notes_, 0, "notes about kubernetes pods");
    // No test looks up this chunk or the foreign one by id, so their ids are dropped. They still
    // matter: this one brings the account to four chunks, and the foreign one shares the word
    // "kubernetes", so a search that crossed accounts would show it.
    Seed(account_, sibling_, misc_, 0, "lunch menu pasta salad");
    Seed(other_, foreign_, alien_, 0, "kubernetes secrets in another account");

    auto repo = workspace::NewWorkspaceRepository(&c_.app());
    ASSERT_TRUE(repo);
    auto scope = workspace::NewWorkspaceScopeResolver(*repo);
    llm_ = std::make_shared<testing::FakeLLM>();
    // The locator is built on the same llm_ the fixture keeps, so the requests the service sends
    // can be read from llm_ afterwards.
    locator_ = std::make_shared<testing::FakeLocator>(llm_);
    resolver_ = std::make_shared<testing::FakeResolver>();
    // The real document service sits behind the flaky wrapper, so reads work normally until a test
    // sets documents_->fail.
    documents_ = std::make_shared<testing::FlakyDocumentFetcher>(document::NewDocumentService(
        c_.app(), std::make_shared<metadata::MetadataRepository>(c_.app()),
        std::make_shared<auth::ResourceAuthorizerImpl>(c_.app())));
    SearchServiceDeps deps;
    deps.vector_searcher = store_;
    deps.llm_locator = locator_;
    deps.provider_resolver = resolver_;
    deps.document_fetcher = documents_;
    deps.chunk_fetcher = chunking::NewChunkFetcher(c_.app());
    // The keyword searcher and the service get the same scope resolver, so both sides of a hybrid
    // search widen a workspace in the same way.
    deps.keyword_searcher = std::make_shared<DBKeywordSearcher>(c_.app(), scope);
    deps.scope_resolver = scope;
    // Kept so that a test can copy a complete set of collaborators and take away one at a time.
    deps_ = deps;
    auto service = NewSearchService(deps);
    ASSERT_TRUE(service) << service.error().Text();
    service_ = *service;
  }

  // Writes the row before the vector, because the vector's metadata carries the chunk id that the
  // row insert returns. That id is the link by which a vector hit finds its text again, and it is
  // what the tests compare.
  std::string Seed(const std::string& account, const std::string& ws, const std::string& doc,
                   int index, const std::string& text, const std::string& headings = "") {
    std::string chunk = c_.Chunk(ws, doc, index, text, headings);
    // The vector is made from the text behind a document prefix, while queries are embedded behind
    // a different one. The headings go to the row only, so they have no influence on vector
    // scores. The vector id depends on document, workspace and index, so seeding two chunks with
    // the same three would give them one id.
    Put(account, ids::GenerateVectorID(doc, ws, index), BagOfWords("title: none | text: " + text),
        {{"doc_id", doc}, {"ws_id", ws}, {"chnk_idx", index}, {"chnk_id", chunk}});
    return chunk;
  }
  // One vector written through the vector store.
  void Put(const std::string& account, std::string id, std::vector<float> v,
           vector::Metadata metadata) {
    vector::UpsertRequest up;
    up.vectors.push_back(vector::Vector{std::move(id), std::move(v), std::move(metadata)});
    auto st = c_.vectors()->Upsert(base::Context::Background(), account, up);
    // ASSERT_TRUE can only stand in a function that returns void, so this check could not be made
    // in Seed, which returns the chunk id.
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Sets only query and type. Workspaces, filters, token limit and answer generation keep their
  // defaults unless the test fills them in.
  SearchRequest Request(std::string query, std::string type) {
    SearchRequest r;
    r.query = std::move(query);
    r.search_type = std::move(type);
    return r;
  }
  // Carries a caller of account_, which a vector search needs: with a bare background context it
  // is refused for want of an account ID.
  base::Context Ctx() { return Corpus::CallerCtx(account_); }

  // Keeps the order of the hits, so comparing the outcome with a list checks the ranking as well
  // as the membership.
  static std::vector<std::string> Chunks(const std::vector<SearchResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.chunk_id);
    return out;
  }

  // Must stay ahead of store_: members are initialised in declaration order, and store_'s
  // initialiser already calls c_.vectors().
  Corpus c_{testing::kDims};
  std::string account_, other_, root_, child_, sibling_, foreign_;
  std::string guide_, notes_, misc_, alien_;
  std::string k8s_, backup_, child_k8s_;
  // Wraps the corpus's vector store for the service only. Put writes to c_.vectors() directly, so
  // setting store_->fail breaks searches and leaves seeding alone.
  std::shared_ptr<testing::FlakyVectorSearcher> store_ =
      std::make_shared<testing::FlakyVectorSearcher>(c_.vectors());
  std::shared_ptr<testing::FakeLLM> llm_;
  std::shared_ptr<testing::FakeLocator> locator_;
  std::shared_ptr<testing::FakeResolver> resolver_;
  std::shared_ptr<testing::FlakyDocumentFetcher> documents_;
  std::shared_ptr<SearchService> service_;
  SearchServiceDeps deps_;  // what service_ was built from
};

// A vector whose chunk row was replaced (a reprocess whose vectors were never published) or
// whose document is gone is never a hit: no hit comes back without its text, and hybrid search
// does not list a passage twice.
TEST_F(SearchServiceTest, HitsWhoseChunkOrDocumentIsGoneAreLeftOut) {
  // The return type is spelled out because a lambda would otherwise deduce a plain Store and try
  // to copy it instead of handing out the reference.
  auto app_store = [&]() -> framework::store::Store& { return c_.app().Store(); };
  // Only the row goes; the vector written by Seed is left behind. It is the best match for the
  // query below, so the service has to drop the very hit that would have come first.
  ASSERT_TRUE(app_store().Exec("DELETE FROM vq_chunks WHERE id = {:id}", {{"id", k8s_}}));
  const std::string gone = c_.Document(root_, account_, "gone.md");
  const std::string gone_chunk = Seed(account_, root_, gone, 0, "kubernetes cluster upgrades");
  // The delete has to follow Seed, which is what leaves a vector pointing at a document that no
  // longer exists.
  ASSERT_TRUE(app_store().Exec("DELETE FROM vq_documents WHERE id = {:id}", {{"id", gone}}));
  for (const char* type : {"vector", "hybrid"}) {
    SCOPED_TRACE(type);
    auto r = service_->Search(Ctx(), Request("kubernetes cluster", type));
    ASSERT_TRUE(r) << r.error().Text();
    // Without this check an empty answer would pass the loop below unseen. The child workspace's
    // kubernetes note is still whole, so there is something to find.
    ASSERT_FALSE(r->results.empty());
    std::set<std::string> seen;
    for (size_t i = 0; i < r->results.size(); ++i) {
      const SearchResult& hit = r->results[i];
      EXPECT_FALSE(hit.content.empty()) << hit.chunk_id;
      EXPECT_NE(hit.chunk_id, k8s_);
      EXPECT_NE(hit.chunk_id, gone_chunk);
      // insert().second is false when the id was already in the set, which is how a passage listed
      // twice shows up.
      EXPECT_TRUE(seen.insert(hit.chunk_id).second) << hit.chunk_id;
      // Ranks are counted after the dropped hits are gone: with k8s_ left out, the next hit has
      // rank 1 and no number is skipped.
      EXPECT_EQ(hit.rank, static_cast<int>(i + 1));
    }
  }
}

// Each required collaborator missing is refused by name; fusion and clock have defaults.
TEST_F(SearchServiceTest, EveryRequiredCollaboratorIsChecked) {
  // drop clears one pointer, and name is the wording the error must use for that collaborator.
  struct Case {
    std::function<void(SearchServiceDeps&)> drop;
    std::string name;
  };
  const Case cases[] = {
      {[](SearchServiceDeps& d) { d.vector_searcher = nullptr; }, "vector searcher"},
      {[](SearchServiceDeps& d) { d.llm_locator = nullptr; }, "LLM service locator"},
      {[](SearchServiceDeps& d) { d.provider_resolver = nullptr; }, "provider resolver"},
      {[](SearchServiceDeps& d) { d.document_fetcher = nullptr; }, "document fetcher"},
      {[](SearchServiceDeps& d) { d.chunk_fetcher = nullptr; }, "chunk fetcher"},
      {[](SearchServiceDeps& d) { d.keyword_searcher = nullptr; }, "keyword searcher"},
      {[](SearchServiceDeps& d) { d.scope_resolver = nullptr; }, "workspace scope resolver"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so exactly one collaborator is missing at a time. Clearing the
    // pointer in the copy leaves deps_ and service_ as they were.
    SearchServiceDeps deps = deps_;
    c.drop(deps);
    auto service = NewSearchService(deps);
    ASSERT_FALSE(service) << c.name;
    // Compares the whole text, for example "search service: chunk fetcher is required", so
    // rewording a message means changing this table too.
    EXPECT_EQ(service.error().Text(), "search service: " + c.name + " is required");
  }
  SearchServiceDeps defaults = deps_;
  defaults.fusion = nullptr;
  defaults.clock = nullptr;
  EXPECT_TRUE(NewSearchService(defaults));
}

TEST_F(SearchServiceTest, VectorSearchRanksEnrichesAndScopes) {
  // The empty type is filled in by Search alone; SearchWithoutAIResponse refuses it, as
  // SearchTypesAndDefaults shows.
  auto r = service_->Search(Ctx(), Request("kubernetes cluster", ""));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->search_type, "vector");  // the default
  ASSERT_GE(r->results.size(), 2u);
  const SearchResult& top = r->results[0];
  // Both query words occur in this chunk, while the child's note has only "kubernetes" and the
  // backup and lunch texts have neither.
  EXPECT_EQ(top.chunk_id, k8s_);
  // id names the vector and chunk_id names the row. They are different values and must not be
  // mixed up.
  EXPECT_EQ(top.id, ids::GenerateVectorID(guide_, root_, 0));
  EXPECT_EQ(top.rank, 1);
  // With only one side searched nothing is fused: the score is the vector score itself and the
  // text score stays 0.
  EXPECT_EQ(top.score, top.vector_score);
  EXPECT_EQ(top.text_score, 0);
  EXPECT_EQ(top.content, "kubernetes cluster upgrades and kubernetes nodes");
  EXPECT_EQ(top.headings, "Cluster");
  EXPECT_EQ(top.document_id, guide_);
  EXPECT_EQ(top.document_name, "guide.md");
  EXPECT_EQ(top.workspace_id, root_);
  EXPECT_EQ(top.metadata["document_path"], "guide.md");
  EXPECT_EQ(top.metadata["document_status"], "processed");
  EXPECT_TRUE(top.metadata.contains("document_created"));
  for (size_t i = 0; i < r->results.size(); ++i) {
    EXPECT_EQ(r->results[i].rank, static_cast<int>(i + 1));
    EXPECT_GE(r->results[i].score, kDefaultScoreThreshold);
    if (i > 0) {
      // Equal scores are allowed next to each other; only a rise is wrong.
      EXPECT_LE(r->results[i].score, r->results[i - 1].score);
    }
    EXPECT_NE(r->results[i].workspace_id, foreign_);
  }
  // The query was embedded through the search template, once, for the caller.
  ASSERT_EQ(llm_->embed_requests.size(), 1u);
  EXPECT_EQ(llm_->embed_requests[0].texts,
            (std::vector<std::string>{"task: search result | query: kubernetes cluster"}));
  EXPECT_EQ(llm_->embed_requests[0].batch_size, 1);
  // Stops the test before the next line dereferences a caller that is not there.
  ASSERT_TRUE(llm_->embed_requests[0].caller);
  EXPECT_EQ(llm_->embed_requests[0].caller->account_id, account_);

  SearchRequest in_child = Request("kubernetes", "vector");
  // child_ has no children and holds a single chunk, so the scoped search must return exactly that
  // one, even though root_ has a better match for the word.
  in_child.workspace_ids = {child_};
  auto scoped = service_->Search(Ctx(), in_child);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(Chunks(scoped->results), (std::vector<std::string>{child_k8s_}));
  EXPECT_EQ(scoped->workspace_ids, (std::vector<std::string>{child_}));  // as received
}

TEST_F(SearchServiceTest, HybridFusesBothSidesAndSurvivesAFailedVectorSide) {
  SearchRequest req = Request("kubernetes", "hybrid");
  // Only the root is named, yet the loop below accepts hits from child_ too: a workspace stands
  // for itself and those beneath it. A hit from sibling_ would fail the test.
  req.workspace_ids = {root_};
  auto vec = service_->Search(Ctx(), Request("kubernetes", "vector"));
  auto text = service_->Search(Ctx(), Request("kubernetes", "keyword"));
  ASSERT_TRUE(vec && text);
  auto hybrid = service_->SearchHybrid(Ctx(), req);
  ASSERT_TRUE(hybrid) << hybrid.error().Text();
  ASSERT_FALSE(hybrid->results.empty());
  // Expected to be 0 although the keyword side did run, as the positive text_score further down
  // proves.
  EXPECT_EQ(hybrid->text_time, 0);
  EXPECT_EQ(hybrid->total, static_cast<int64_t>(hybrid->results.size()));
  std::set<std::string> seen;
  for (const SearchResult& r : hybrid->results) {
    EXPECT_TRUE(seen.insert(r.chunk_id).second) << "listed twice: " << r.chunk_id;
    EXPECT_TRUE(r.workspace_id == root_ || r.workspace_id == child_) << r.workspace_id;
  }
  // Found by both sides: one entry, both side scores, the fused score of its two ranks.
  const SearchResult& top = hybrid->results[0];
  EXPECT_EQ(top.chunk_id, k8s_);
  EXPECT_GT(top.vector_score, 0);
  EXPECT_GT(top.text_score, 0);
  // Each side adds 1 / (60 + rank). Ranked first on both, the chunk gets 1/61 + 1/61, about
  // 0.0328. The comparison is exact, so the sum has to be formed in float just as it is here.
  EXPECT_EQ(top.score, 1.0f / 61.0f + 1.0f / 61.0f);

  // Stays in force for both calls below. The keyword search succeeds all the same, because it
  // needs no embedding, and so it can serve as the yardstick for the degraded result.
  llm_->embed_error = base::Error("connection refused");
  auto degraded = service_->SearchHybrid(Ctx(), req);
  ASSERT_TRUE(degraded) << degraded.error().Text();
  auto keyword_only = service_->SearchKeywords(Ctx(), req);
  ASSERT_TRUE(keyword_only);
  ASSERT_EQ(degraded->results.size(), keyword_only->results.size());
  for (size_t i = 0; i < degraded->results.size(); ++i) {
    EXPECT_EQ(degraded->results[i].chunk_id, keyword_only->results[i].chunk_id);
    // With one side lost there is no fusion, so the hits keep their own keyword scores instead of
    // values such as 1/61.
    EXPECT_EQ(degraded->results[i].score, keyword_only->results[i].score);  // keyword scores
    EXPECT_EQ(degraded->results[i].rank, static_cast<int>(i + 1));
  }
  EXPECT_EQ(degraded->vector_time, 0);
  EXPECT_EQ(degraded->fusion_time, 0);

  // Only stop words: the keyword side is empty without failing, the vector side answers.
  llm_->embed_error.reset();
  auto stop_words = service_->Search(Ctx(), Request("the a an", "hybrid"));
  ASSERT_TRUE(stop_words) << stop_words.error().Text();
  EXPECT_FALSE(stop_words->results.empty());
}

TEST_F(SearchServiceTest, SearchTypesAndDefaults) {
  // Unlike Search, this call has no default type. The message ends right after the colon because
  // the rejected type, here empty, is appended to it.
  auto no_type = service_->SearchWithoutAIResponse(Ctx(), Request("kubernetes", ""));
  ASSERT_FALSE(no_type);
  EXPECT_EQ(no_type.error().Text(), "invalid_search_type: invalid search type: ");

  auto semantic = service_->Search(Ctx(), Request("kubernetes", "semantic"));
  ASSERT_FALSE(semantic);
  // Search reports an unknown type under its general failure code, not as invalid_search_type, so
  // a client has to expect a different code from each entry point.
  EXPECT_EQ(CodeOf(semantic.error()), "vector_search_failed");
  EXPECT_TRUE(
      semantic.error().Text().starts_with("vector_search_failed: failed to perform search"));

  // A vector pointing away from the query scores 0: Search drops it by its default threshold,
  // SearchWithoutAIResponse applies none.
  std::vector<float> away = BagOfWords("task: search result | query: kubernetes");
  // The text above has to match the service's query template word for word. Only then is the
  // negated vector the exact opposite of the embedded query, which is the lowest similarity there
  // can be.
  for (float& x : away) x = -x;
  Put(account_, "vec_away", away, {{"doc_id", guide_}, {"ws_id", root_}});
  auto all = service_->SearchWithoutAIResponse(Ctx(), Request("kubernetes", "vector"));
  auto thresholded = service_->Search(Ctx(), Request("kubernetes", "vector"));
  ASSERT_TRUE(all && thresholded);
  EXPECT_GT(all->results.size(), thresholded->results.size());

  auto empty = service_->Search(Ctx(), Request("", "vector"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "invalid_request: query is required");

  // The embedding is made before the account is checked.
  auto anonymous = service_->SearchWithoutAIResponse(base::Context::Background(),
                                                     Request("kubernetes", "vector"));
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().Text(),
            "invalid_workspace_id: account ID is required for vector search");
  // Three searches have embedded a query so far: the one without threshold, the one with it, and
  // the anonymous one. The missing type, "semantic" and the empty query are turned away without an
  // embedding, so moving a check behind the embedding would change this number.
  EXPECT_EQ(llm_->embed_requests.size(), 3u);

  // Left on for the rest of the test, so any case that needs an embedder belongs above this line.
  locator_->no_embedder = true;
  auto no_embedder = service_->SearchWithoutAIResponse(Ctx(), Request("x", "vector"));
  ASSERT_FALSE(no_embedder);
  EXPECT_EQ(no_embedder.error().Text(), "embedding_failed: failed to resolve LLM service");
}

TEST_F(SearchServiceTest, BestEffortChunkTextAndDocuments) {
  // A filter narrows the vector hits only.
  SearchRequest filtered = Request("kubernetes", "vector");
  // doc_id is the metadata key that Seed stores with each vector. notes_ has one chunk, which is
  // why the checks below can count on exactly one hit.
  filtered.filters = {{"doc_id", notes_}};
  auto only_notes = service_->SearchWithoutAIResponse(Ctx(), filtered);
  ASSERT_TRUE(only_notes);
  EXPECT_EQ(Chunks(only_notes->results), (std::vector<std::string>{child_k8s_}));

  // Documents that cannot be read leave the hits without their details.
  documents_->fail = true;
  // A failed read is not taken for a missing document. The hit stays and keeps its text, which
  // comes from the chunk fetcher, whereas a hit whose document was deleted is dropped.
  auto degraded = service_->SearchWithoutAIResponse(Ctx(), filtered);
  ASSERT_TRUE(degraded) << degraded.error().Text();
  ASSERT_EQ(degraded->results.size(), 1u);
  EXPECT_EQ(degraded->results[0].content, "notes about kubernetes pods");
  EXPECT_EQ(degraded->results[0].document_name, "");
  EXPECT_FALSE(degraded->results[0].metadata.contains("document_path"));
  // A hit whose chunk row is gone has no text: it is left out.
  ASSERT_TRUE(c_.app().DB().Exec("DELETE FROM vq_chunks WHERE id = {:id}", {{"id", child_k8s_}}));
  // Document reads are still failing here, but the same hit survived that a moment ago, so its
  // absence is due to the missing chunk row alone. The search itself succeeds with an empty list.
  auto without_chunk = service_->SearchWithoutAIResponse(Ctx(), filtered);
  ASSERT_TRUE(without_chunk) << without_chunk.error().Text();
  EXPECT_TRUE(without_chunk->results.empty());

  // In a pure vector search a store failure ends the request, since there is no keyword side to
  // fall back on as in hybrid search.
  store_->fail = base::Error("disk I/O error");
  auto broken = service_->SearchWithoutAIResponse(Ctx(), filtered);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("vector_search_failed: failed to search vectors"));
}

TEST_F(SearchServiceTest, AnswersCiteTheFirstResults) {
  // Mixes both marker forms with one that is out of range. [Source 1] and [2] point at the first
  // two results, and [Source 9] matches nothing and is ignored, so two citations come out.
  llm_->chat_reply = "Upgrades roll node by node [Source 1]; backups run nightly [2] [Source 9].";
  resolver_->default_agent_model = "provider-default";
  SearchRequest req = Request("kubernetes backup", "vector");
  req.generate_response = true;
  // 0.25 has an exact binary form, so it survives the change from float to double and can be
  // compared as a double below.
  req.temperature = 0.25f;
  auto r = service_->Search(
      Corpus::CallerCtx(account_).WithValue(log::RequestIdKey(), std::string("req-1")), req);
  ASSERT_TRUE(r) << r.error().Text();
  // acme has exactly four chunks, so all of them must be found. A fourth result is needed to show
  // that the prompt stops at the third.
  ASSERT_GT(r->results.size(), 3u);
  ASSERT_TRUE(r->ai_response);
  const RAGResponse& a = *r->ai_response;
  EXPECT_TRUE(a.id.starts_with("ai_resp_"));
  EXPECT_EQ(a.status, "completed");
  // The answer carries the model named in the fake's reply, not the "provider-default" that was
  // asked for.
  EXPECT_EQ(a.model, "fake-model");
  EXPECT_EQ(a.usage.input_tokens, 11);
  EXPECT_TRUE(a.created_at && a.completed_at);
  ASSERT_EQ(a.citations.size(), 2u);
  // Markers count from 1 and results from 0, so [Source 1] cites results[0].
  EXPECT_EQ(a.citations[0].text, r->results[0].content);
  EXPECT_EQ(a.citations[1].text, r->results[1].content);

  ASSERT_EQ(llm_->chat_requests.size(), 1u);
  const llm::ChatRequest& sent = llm_->chat_requests[0];
  EXPECT_EQ(sent.model, "provider-default");
  // The request set no limit, so this is the default; the second search below shows that a given
  // limit replaces it.
  EXPECT_EQ(sent.max_tokens, 1000);
  EXPECT_DOUBLE_EQ(sent.temperature, 0.25);
  EXPECT_EQ(llm_->chat_sections[0], "search");
  // The request names no workspace, so the chat model is looked up for the workspace of the first
  // hit, together with the caller's account.
  EXPECT_EQ(locator_->chat_lookups.back(),
            (std::pair<std::string, std::string>{r->results[0].workspace_id, account_}));
  ASSERT_EQ(sent.messages.size(), 2u);
  EXPECT_EQ(sent.messages[1].content.find("[Source 4]"), std::string::npos);  // 3 results used
  EXPECT_NE(sent.messages[1].content.find("[Source 3]"), std::string::npos);

  resolver_->default_agent_model.clear();
  req.max_tokens = 77;
  ASSERT_TRUE(service_->Search(Ctx(), req));
  // With no default from the provider resolver the service falls back to its own constant.
  EXPECT_EQ(llm_->chat_requests.back().model, kFallbackAnswerModel);
  EXPECT_EQ(llm_->chat_requests.back().max_tokens, 77);
}

TEST_F(SearchServiceTest, CannedAnswersNeverFailTheSearchNorLeakTheCause) {
  // No seeded text contains "zebra", so the keyword search succeeds without hits.
  SearchRequest none = Request("zebra", "keyword");
  none.generate_response = true;
  auto nothing = service_->Search(Ctx(), none);
  ASSERT_TRUE(nothing);
  ASSERT_TRUE(nothing->ai_response);
  EXPECT_EQ(nothing->ai_response->id, "no_results");
  EXPECT_EQ(nothing->ai_response->status, "completed");
  EXPECT_TRUE(nothing->ai_response->content.starts_with("I couldn't find any relevant"));
  nlohmann::ordered_json j = *nothing->ai_response;
  // An unset creation time is still written, in its zero form, while an unset completion time is
  // left out of the JSON altogether.
  EXPECT_EQ(j["created_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("completed_at"));

  // The error code selects a fixed sentence for the user. The exact comparison below makes sure
  // that nothing of the upstream text comes along with it.
  llm_->chat_error = errors::NewAppError(
      "rate_limit_exceeded", "upstream said: 429 at http://10.0.0.7:8080 body {\"secret\":1}");
  SearchRequest req = Request("kubernetes", "keyword");
  req.generate_response = true;
  auto failed = service_->Search(Ctx(), req);
  ASSERT_TRUE(failed);
  ASSERT_TRUE(failed->ai_response);
  EXPECT_EQ(failed->ai_response->id, "ai_resp_failed");
  EXPECT_EQ(failed->ai_response->status, "failed");
  EXPECT_EQ(failed->ai_response->content, "AI response generation failed");
  EXPECT_EQ(failed->ai_response->error, "Too many requests. Please wait a moment and try again.");
  // A failed answer does not cost the caller the hits.
  EXPECT_FALSE(failed->results.empty());

  // An error that carries no code gets the general sentence instead.
  llm_->chat_error = base::Error("dial tcp 10.0.0.7:8080: connection refused");
  auto other = service_->Search(Ctx(), req);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->ai_response->error,
            "Something went wrong while generating a response. Please try again.");
}

// Collects the chunks a stream hands over.
struct Collector {
  // The end-of-turn callback may arrive on another thread, so pushes from it and from the stream
  // must not overlap.
  std::mutex mu;
  std::vector<RAGResponseChunk> chunks;
  // The handler captures this, so the Collector has to outlive every thread that might still call
  // it.
  RAGResponseStreamHandler Handler() {
    return [this](const RAGResponseChunk& c) {
      std::lock_guard<std::mutex> g(mu);
      chunks.push_back(c);
      // An OK status tells the stream to go on.
      return base::Status();
    };
  }
};

TEST_F(SearchServiceTest, StreamedAnswerPiecesThenOneLastChunk) {
  // Two chunks contain "kubernetes", which gives the [Source 2] marker below a second result to
  // point at.
  auto found = service_->SearchKeywords(Ctx(), Request("kubernetes", "keyword"));
  ASSERT_TRUE(found);
  RAGRequest rag;
  rag.query = "kubernetes";
  rag.search_results = found->results;
  rag.include_citations = true;
  llm_->stream.pieces = {"Nodes ", "", "upgrade [Source ", "2]."};

  Collector got;
  ASSERT_TRUE(service_->StreamRAGResponse(Ctx(), rag, got.Handler()));
  // Four pieces and the closing chunk. The empty piece is handed over like the others and is not
  // mistaken for the end.
  ASSERT_EQ(got.chunks.size(), 5u);
  EXPECT_EQ(got.chunks[1].content, "");
  EXPECT_FALSE(got.chunks[1].is_last);
  const RAGResponseChunk& last = got.chunks.back();
  EXPECT_TRUE(last.is_last);
  EXPECT_EQ(last.content, "");
  ASSERT_EQ(last.citations.size(), 1u);  // the marker spans two pieces
  EXPECT_EQ(last.citations[0].text, found->results[1].content);
  EXPECT_EQ(llm_->stream_configs.back().max_tokens, 1000);
  EXPECT_EQ(llm_->stream_configs.back().model, kFallbackAnswerModel);

  // A turn that ends without the end-of-turn callback gets the last chunk from the fallback.
  llm_->stream.call_turn_end = false;
  Collector fallback;
  ASSERT_TRUE(service_->StreamRAGResponse(Ctx(), rag, fallback.Handler()));
  EXPECT_TRUE(fallback.chunks.back().is_last);

  // A failed stream ends with the error and no last chunk.
  llm_->stream.call_turn_end = true;
  llm_->stream.fail = base::Error("stream reset");
  Collector failed;
  auto st = service_->StreamRAGResponse(Ctx(), rag, failed.Handler());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("streaming_failed: failed to stream AI response"));
  // Pieces sent before the failure may already be with the client; the rule is only that none of
  // them is marked last.
  for (const auto& c : failed.chunks) EXPECT_FALSE(c.is_last);

  // Fails before a stream is opened, which the different wording after the same streaming_failed
  // code shows.
  locator_->chat_error = base::Error("no provider");
  auto unresolved = service_->StreamRAGResponse(Ctx(), rag, failed.Handler());
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(
      unresolved.error().Text().starts_with("streaming_failed: failed to resolve LLM service"));
  EXPECT_FALSE(service_->StreamRAGResponse(Ctx(), rag, nullptr));
}

// The end-of-turn callback racing the fallback hands over exactly one last chunk, after every
// piece.
TEST_F(SearchServiceTest, LastChunkIsHandedOverOnceUnderRaces) {
  RAGRequest rag;
  rag.query = "q";
  // One result is enough for the marker [1] in the second piece to resolve to one citation.
  rag.search_results.resize(1);
  rag.search_results[0].content = "c";
  llm_->stream.pieces = {"a", "b [1]"};
  llm_->stream.racing_turn_end = true;
  rag.include_citations = true;
  // A race shows only under some interleavings, so the stream is run many times over.
  for (int i = 0; i < 1000; ++i) {
    Collector got;
    ASSERT_TRUE(service_->StreamRAGResponse(Ctx(), rag, got.Handler()));
    // Wait for the racing callback to finish before counting.
    for (auto& t : llm_->stray) t.join();
    // Joined threads have to be removed, because joining them again in the next round would throw.
    llm_->stray.clear();
    int lasts = 0;
    for (const auto& c : got.chunks) lasts += c.is_last ? 1 : 0;
    ASSERT_EQ(lasts, 1) << "iteration " << i;
    ASSERT_TRUE(got.chunks.back().is_last) << "iteration " << i;
    // Pieces "a" and "b [1]" plus the closing chunk make three. A fourth would mean that both the
    // callback and the fallback had closed the stream.
    ASSERT_EQ(got.chunks.size(), 3u);
    ASSERT_EQ(got.chunks.back().citations.size(), 1u);
  }
}

}  // namespace
}  // namespace tallowfen::search
