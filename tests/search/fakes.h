// Small scripted stand-ins for the collaborators of the search service: a language-model service
// with a deterministic bag-of-words embedder, its locator and provider resolver, and decorators
// that make the real vector store and document service fail on demand.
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
#include "llm/provider.h"
#include "llm/service.h"
#include "llm/session.h"
#include "log/log.h"
#include "vector/service.h"

namespace tallowfen::search::testing {

// With 64 buckets, different words can share one, so texts with no word in common may still score
// as slightly similar.
inline constexpr int kDims = 64;

// Lower-cased ASCII words, each hashed into one of kDims buckets; the vector is normalised.
inline std::vector<float> BagOfWords(std::string_view text) {
  std::vector<float> v(kDims, 0.0f);
  std::string word;
  // Ends the current word and counts it. An empty word is skipped, so a run of spaces or
  // punctuation adds nothing.
  auto flush = [&] {
    if (word.empty()) return;
    uint64_t h = 1469598103934665603ull;
    // Unsigned arithmetic wraps on overflow, so a word gets the same hash on every run. The cast
    // keeps bytes above 127 from being sign-extended where char is signed.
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
  // Text that ends in a letter or digit has no separator to close its last word.
  flush();
  float norm = 0;
  for (float x : v) norm += x * x;
  // Text without a word leaves all zeros, and the test avoids dividing by zero. Two words in
  // separate buckets give a squared sum of 2, so each entry becomes about 0.707.
  if (norm > 0) {
    for (float& x : v) x /= std::sqrt(norm);
  }
  return v;
}

// One object plays both the chat and the embedding service. Tests set the scripting fields
// beforehand and read the recorded ones afterwards; mu guards the recording, since calls may come
// from several threads.
class FakeLLM : public llm::LLMService {
 public:
  struct StreamScript {
    std::vector<std::string> pieces;
    bool call_turn_end = true;
    // When set, the turn end is called from a thread of its own that is not awaited, so that it
    // races the caller's fallback.
    bool racing_turn_end = false;
    // Returned after all the pieces have been delivered, so the caller sees a stream that breaks
    // off with partial text and gets no turn end.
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
    // Destroying a thread that is still joinable ends the program, so each is joined first.
    // Whatever the turn-end callbacks use must therefore outlive this object or be owned by them.
    for (auto& t : stray) t.join();
  }

  base::Result<llm::ChatResponse> CompleteChat(const base::Context& ctx,
                                               const llm::ChatRequest& request) override {
    std::lock_guard<std::mutex> g(mu);
    // Recorded before the scripted error is looked at, so failed calls count as well.
    chat_requests.push_back(request);
    const std::string* section = ctx.Value(log::SectionKey());
    // A context without a section is recorded as an empty string, which keeps chat_sections in
    // step with chat_requests, index by index.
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
    // One vector per text, in the order of the request.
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
      // The script is copied so that mu is free while the callbacks run. A callback that called
      // CompleteChat on this thread would otherwise block on a mutex it already holds.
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
      // A failing callback stops the stream at once: the remaining pieces are not sent and the
      // turn end is not called.
      if (auto st = session->on_stream(ctx, chunk); !st) return st;
    }
    if (script.fail) return base::Fail(*script.fail);
    // The callback is optional, and calling an empty std::function would throw.
    if (script.call_turn_end && session->on_turn_end) {
      if (script.racing_turn_end) {
        auto end = session->on_turn_end;
        std::lock_guard<std::mutex> g(mu);
        // The callback and context are captured by value because the thread may still run after
        // this call has returned. Its status is dropped, so a failure at the turn end does not
        // reach the caller in this mode.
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
    // Noted before the scripted error, so a test can check which workspace and account were asked
    // for even when the lookup fails.
    chat_lookups.emplace_back(workspace_id, account_id);
    if (chat_error) return base::Fail(*chat_error);
    return std::shared_ptr<llm::LLMService>(llm_);
  }
  std::shared_ptr<llm::LLMService> GetEmbeddingService(const base::Context&,
                                                       std::string_view) override {
    // A missing embedder is signalled by a null pointer, as this method has no error to return.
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
    // Fails whatever the fail flag says, so code under test has to go through ResolveProvider.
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

// Forwards to a real vector searcher unless told to fail.
class FlakyVectorSearcher : public vector::VectorSearcher {
 public:
  explicit FlakyVectorSearcher(std::shared_ptr<vector::VectorSearcher> inner)
      : inner_(std::move(inner)) {}
  std::optional<base::Error> fail;
  base::Result<vector::SearchResponse> Search(const base::Context& ctx, std::string_view account_id,
                                              const vector::SearchRequest& request) override {
    // Checked on each call, so a test can run good searches first and then set fail to break the
    // next. The inner searcher is not reached on failure.
    if (fail) return base::Fail(*fail);
    return inner_->Search(ctx, account_id, request);
  }

 private:
  std::shared_ptr<vector::VectorSearcher> inner_;
};

// Forwards to a real document fetcher unless told to fail.
class FlakyDocumentFetcher : public document::DocumentFetcher {
 public:
  explicit FlakyDocumentFetcher(std::shared_ptr<document::DocumentFetcher> inner)
      : inner_(std::move(inner)) {}
  bool fail = false;
  base::Result<std::vector<document::Document>> FetchDocuments(
      const base::Context& ctx, const std::vector<std::string>& ids) override {
    // The flag affects this method alone; the three below still forward to the real fetcher while
    // it is set.
    if (fail) return base::Fail("documents unavailable");
    return inner_->FetchDocuments(ctx, ids);
  }
  base::Result<std::vector<document::Document>> FetchDocumentsByWorkspace(
      const base::Context& ctx, std::string_view ws, const std::vector<std::string>& ids) override {
    return inner_->FetchDocumentsByWorkspace(ctx, ws, ids);
  }
  base::Result<document::Document> GetDocument(const base::Context& ctx,
                                               const auth::CallerInfo& caller,
                                               std::string_view id) override {
    return inner_->GetDocument(ctx, caller, id);
  }
  base::Result<std::vector<document::Document>> SearchDocumentsByFilter(const base::Context& ctx,
                                                                        std::string_view filter,
                                                                        int limit) override {
    return inner_->SearchDocumentsByFilter(ctx, filter, limit);
  }

 private:
  std::shared_ptr<document::DocumentFetcher> inner_;
};

}  // namespace tallowfen::search::testing
