// Small scripted stand-ins for the collaborators of the search service: a language-model service
// with a deterministic bag-of-words embedder, its locator and provider resolver, an in-memory
// vector store, and chunk and document fetchers over a corpus's database.
#pragma once

#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "chunking/chunk_fetcher.h"
#include "document/document.h"
#include "framework/app.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "llm/provider.h"
#include "llm/service.h"
#include "llm/session.h"
#include "log/log.h"
#include "vector/service.h"

namespace tallowfen::search::testing {

inline constexpr int kDims = 64;

// Lower-cased ASCII words, each hashed into one of kDims buckets; the vector is normalised.
inline std::vector<float> BagOfWords(std::string_view text) {
  std::vector<float> v(kDims, 0.0f);
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    uint64_t h = 1469598103934665603ull;
    for (char c : word) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    v[h % kDims] += 1.0f;
    word.clear();
  };
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      flush();
    }
  }
  flush();
  float norm = 0;
  for (float x : v) norm += x * x;
  if (norm > 0) {
    for (float& x : v) x /= std::sqrt(norm);
  }
  return v;
}

class FakeLLM : public llm::LLMService {
 public:
  struct StreamScript {
    std::vector<std::string> pieces;
    bool call_turn_end = true;
    // When set, the turn end is called from a thread of its own that is not awaited, so that it
    // races the caller's fallback.
    bool racing_turn_end = false;
    std::optional<base::Error> fail;
  };

  // ---- Scripting
  std::mutex mu;
  std::optional<base::Error> embed_error;
  std::optional<base::Error> chat_error;
  std::string chat_reply = "An answer [Source 1].";
  std::string reply_model = "fake-model";
  StreamScript stream;
  // ---- Recorded
  std::vector<llm::EmbeddingRequest> embed_requests;
  std::vector<llm::ChatRequest> chat_requests;
  std::vector<std::string> chat_sections;
  std::vector<llm::StreamingSessionConfig> stream_configs;
  std::vector<std::vector<llm::Message>> stream_messages;
  std::vector<std::thread> stray;

  ~FakeLLM() override {
    for (auto& t : stray) t.join();
  }

  base::Result<llm::ChatResponse> CompleteChat(const base::Context& ctx,
                                               const llm::ChatRequest& request) override {
    std::lock_guard<std::mutex> g(mu);
    chat_requests.push_back(request);
    const std::string* section = ctx.Value(log::SectionKey());
    chat_sections.push_back(section ? *section : "");
    if (chat_error) return base::Fail(*chat_error);
    llm::ChatResponse r;
    r.model = reply_model;
    r.usage.input_tokens = 11;
    r.usage.output_tokens = 7;
    llm::Choice c;
    c.message.role = "assistant";
    c.message.content = chat_reply;
    r.choices.push_back(c);
    return r;
  }
  base::Result<llm::EmbeddingResponse> GenerateEmbeddings(
      const base::Context&, const llm::EmbeddingRequest& request) override {
    std::lock_guard<std::mutex> g(mu);
    embed_requests.push_back(request);
    if (embed_error) return base::Fail(*embed_error);
    llm::EmbeddingResponse r;
    for (const auto& t : request.texts) r.embeddings.push_back(BagOfWords(t));
    return r;
  }
  base::Status ValidateEmbeddingDimensions(const base::Context&, int) override {
    return base::Ok();
  }
  base::Result<llm::ModelInfo> GetModel(const base::Context&, std::string_view) override {
    return base::Fail("not supported");
  }
  base::Result<std::vector<llm::ModelInfo>> ListModels(const base::Context&) override {
    return std::vector<llm::ModelInfo>{};
  }
  base::Result<std::string> FormatEmbeddingTemplate(const llm::PromptTemplate& tmpl,
                                                    const nlohmann::json& variables) override {
    return tmpl.Format(variables);
  }
  std::pair<std::string, std::optional<base::Error>> RecognizeQueryIntent(
      std::string_view, const base::Context&) override {
    return {"search", std::nullopt};
  }
  base::Status StartStreamingSession(const base::Context& ctx,
                                     llm::LLMStreamingSession* session) override {
    StreamScript script;
    {
      std::lock_guard<std::mutex> g(mu);
      script = stream;
      stream_configs.push_back(session->GetConfig());
      stream_messages.push_back(session->GetMessages());
    }
    for (const std::string& p : script.pieces) {
      llm::StreamChunk chunk;
      llm::StreamChoice choice;
      choice.delta.role = "assistant";
      choice.delta.content = p;
      chunk.choices.push_back(choice);
      if (auto st = session->on_stream(ctx, chunk); !st) return st;
    }
    if (script.fail) return base::Fail(*script.fail);
    if (script.call_turn_end && session->on_turn_end) {
      if (script.racing_turn_end) {
        auto end = session->on_turn_end;
        std::lock_guard<std::mutex> g(mu);
        stray.emplace_back([end, ctx] { (void)end(ctx); });
      } else if (auto st = session->on_turn_end(ctx); !st) {
        return st;
      }
    }
    return base::Ok();
  }
};

class FakeLocator : public llm::LLMServiceLocator {
 public:
  explicit FakeLocator(std::shared_ptr<FakeLLM> llm) : llm_(std::move(llm)) {}
  std::optional<base::Error> chat_error;
  bool no_embedder = false;
  std::vector<std::pair<std::string, std::string>> chat_lookups;  // (workspace, account)

  base::Result<std::shared_ptr<llm::LLMService>> GetLLMService(
      const base::Context&, std::string_view workspace_id, std::string_view account_id) override {
    chat_lookups.emplace_back(workspace_id, account_id);
    if (chat_error) return base::Fail(*chat_error);
    return std::shared_ptr<llm::LLMService>(llm_);
  }
  std::shared_ptr<llm::LLMService> GetEmbeddingService(const base::Context&,
                                                       std::string_view) override {
    if (no_embedder) return nullptr;
    return llm_;
  }

 private:
  std::shared_ptr<FakeLLM> llm_;
};

class FakeResolver : public llm::ProviderResolver {
 public:
  std::string default_agent_model;
  bool fail = false;
  base::Result<llm::ProviderConfig> GetProvider(const base::Context&, std::string_view,
                                                std::string_view) override {
    return base::Fail("not used");
  }
  base::Result<llm::ProviderConfig> ResolveProvider(const base::Context&, std::string_view,
                                                    std::string_view) override {
    if (fail) return base::Fail("no provider");
    llm::ProviderConfig p;
    p.id = "system-default";
    p.default_agent_model = default_agent_model;
    return p;
  }
};

// Exact cosine search over vectors kept in memory, per account, with the store's score and
// metadata rules (workspace list, filter by text form, threshold after the k nearest).
class MemoryVectorStore : public vector::VectorSearcher {
 public:
  std::optional<base::Error> fail;

  void Put(std::string_view account, std::string id, std::vector<float> v,
           vector::Metadata metadata) {
    std::lock_guard<std::mutex> g(mu_);
    rows_[std::string(account)].push_back({std::move(id), std::move(v), std::move(metadata)});
  }

  base::Result<vector::SearchResponse> Search(const base::Context&, std::string_view account_id,
                                              const vector::SearchRequest& request) override {
    if (fail) return base::Fail(*fail);
    std::lock_guard<std::mutex> g(mu_);
    struct Scored {
      float distance;
      const Row* row;
    };
    std::vector<Scored> all;
    for (const Row& r : rows_[std::string(account_id)]) {
      if (!request.workspace_ids.empty()) {
        auto ws = r.metadata.find("ws_id");
        std::string w = ws == r.metadata.end() ? "" : ws->second.get<std::string>();
        if (std::find(request.workspace_ids.begin(), request.workspace_ids.end(), w) ==
            request.workspace_ids.end())
          continue;
      }
      float dot = 0, na = 0, nb = 0;
      for (size_t i = 0; i < r.v.size(); ++i) {
        dot += r.v[i] * request.query_vector[i];
        na += r.v[i] * r.v[i];
        nb += request.query_vector[i] * request.query_vector[i];
      }
      float cos = (na > 0 && nb > 0) ? dot / std::sqrt(na * nb) : 0;
      all.push_back({1 - cos, &r});
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const Scored& a, const Scored& b) { return a.distance < b.distance; });
    int k = request.limit + request.offset;
    if (k == 0) k = 10;
    k = std::min(k, 500);
    vector::SearchResponse out;
    for (int i = 0; i < static_cast<int>(all.size()) && i < k; ++i) {
      if (i < request.offset) continue;
      if (static_cast<int>(out.results.size()) >= request.limit) break;
      const Row& r = *all[i].row;
      bool keep = true;
      for (const auto& [key, want] : request.filter) {
        auto it = r.metadata.find(key);
        if (it == r.metadata.end()) {
          keep = false;
          break;
        }
        std::string have =
            it->second.is_string() ? it->second.get<std::string>() : it->second.dump();
        if (have != want) keep = false;
      }
      float score = std::clamp(1.0f - 0.5f * std::clamp(all[i].distance, 0.0f, 2.0f), 0.0f, 1.0f);
      if (request.score_threshold > 0 && score < request.score_threshold) keep = false;
      if (!keep) continue;
      out.results.push_back({r.id, score, {}, r.metadata});
    }
    out.total = static_cast<int>(out.results.size());
    return out;
  }

 private:
  struct Row {
    std::string id;
    std::vector<float> v;
    vector::Metadata metadata;
  };
  std::mutex mu_;
  std::map<std::string, std::vector<Row>> rows_;
};

class StoreChunkFetcher : public chunking::ChunkFetcher {
 public:
  explicit StoreChunkFetcher(framework::App& app) : app_(app) {}
  base::Result<std::vector<chunking::ChunkRecord>> FetchChunks(
      const base::Context&, const std::vector<std::string>& ids) override {
    std::vector<chunking::ChunkRecord> out;
    if (ids.empty()) return out;
    auto records = app_.Store().FindRecordsByIds("vq_chunks", ids);
    if (!records) return base::Fail(records.error());
    for (const auto& r : *records) {
      chunking::ChunkRecord c;
      c.id = r.Id();
      c.workspace_id = r.GetString("workspace");
      c.document_id = r.GetString("document");
      c.text_content = r.GetString("text_content");
      c.headings = r.GetString("headings");
      out.push_back(std::move(c));
    }
    return out;
  }

 private:
  framework::App& app_;
};

class StoreDocumentFetcher : public document::DocumentFetcher {
 public:
  explicit StoreDocumentFetcher(framework::App& app) : app_(app) {}
  bool fail = false;
  base::Result<std::vector<document::Document>> FetchDocuments(
      const base::Context&, const std::vector<std::string>& ids) override {
    if (fail) return base::Fail("documents unavailable");
    std::vector<document::Document> out;
    auto records = app_.Store().FindRecordsByIds("vq_documents", ids);
    if (!records) return base::Fail(records.error());
    for (const auto& r : *records) {
      document::Document d;
      d.id = r.Id();
      d.name = r.GetString("name");
      d.path = r.GetString("path");
      d.status = r.GetString("status");
      d.workspace_id = r.GetString("workspace_id");
      out.push_back(std::move(d));
    }
    return out;
  }
  base::Result<std::vector<document::Document>> FetchDocumentsByWorkspace(
      const base::Context&, std::string_view, const std::vector<std::string>&) override {
    return base::Fail("not used");
  }
  base::Result<document::Document> GetDocument(const base::Context&, const tools::CallerInfo&,
                                               std::string_view) override {
    return base::Fail("not used");
  }
  base::Result<std::vector<document::Document>> SearchDocumentsByFilter(const base::Context&,
                                                                        std::string_view,
                                                                        int) override {
    return base::Fail("not used");
  }

 private:
  framework::App& app_;
};

}  // namespace tallowfen::search::testing
