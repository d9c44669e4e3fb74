// Embedding, the third and last pipeline stage: the document's chunk rows are rendered through
// the document embedding template, the default language model embeds them, and the document's
// vectors in the account's collection are replaced (see NewPostEmbedding).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "errors/app_error.h"
#include "pipeline/orchestrator.h"
#include "pipeline/stage.h"

namespace tallowfen::framework {
class App;
}
namespace tallowfen::llm {
class LLMServiceLocator;
}
namespace tallowfen::vector {
class VectorService;
}

namespace tallowfen::embedding {

inline constexpr int kDefaultBatchSize = 10;
inline constexpr int kDefaultUpsertBatchSize = 100;

struct Config {
  std::string embedding_model;  // not read: the service's own model is used
  int batch_size = kDefaultBatchSize;
  int vector_dimensions = 0;
  std::string distance = "Cosine";
  base::Duration timeout{};
};

// One stored chunk as read for embedding.
struct DocumentChunk {
  std::string id;
  int64_t chunk_index = 0;
  std::string text_content;
  std::string headings;
};

// One chunk's embedding.
struct ChunkEmbedding {
  std::string chunk_id;
  int64_t chunk_index = 0;
  std::vector<float> vector;
};

// The stage's result as it is stored: "embeddings" [{"chunk_id", "chunk_index", "vector"}], one
// per chunk in chunk order with every vector in full, "processing_time" in nanoseconds, "model",
// "vector_count". A result whose JSON would pass the stage-result limit (5 MiB) is stored
// without the vectors (each entry keeps "chunk_id" and "chunk_index") and with
// "vectors_omitted": true, so that the document is still processed; its vectors are in the
// vector store either way.
struct EmbeddingGenerationResult {
  std::vector<ChunkEmbedding> embeddings;
  base::Duration processing_time{};
  std::string model;
  int vector_count = 0;
};
void to_json(nlohmann::json& j, const EmbeddingGenerationResult& r);

// Thread-safe.
class DocumentChunksProvider {
 public:
  virtual ~DocumentChunksProvider() = default;
  // Every row of the document, by chunk index.
  virtual base::Result<std::vector<DocumentChunk>> GetDocumentChunks(
      const base::Context& ctx, std::string_view document_id) = 0;
};
std::shared_ptr<DocumentChunksProvider> NewDocumentChunksProvider(framework::App& app);

// Stores a document's embeddings. Thread-safe.
class PostEmbedding {
 public:
  virtual ~PostEmbedding() = default;
  virtual base::Status HandleEmbeddings(const base::Context& ctx, std::string_view account_id,
                                        std::string_view workspace_id, std::string_view document_id,
                                        const std::vector<ChunkEmbedding>& embeddings,
                                        std::string_view model) = 0;
};

// Ensures the account's collection, then writes the document's vectors as a new vector set in
// upserts of `batch_size` (each its own short transaction, so the database's writer is never
// held for longer than one of them) and publishes the set, which replaces the earlier vectors
// for searches and removes them. The publish reads the document inside its transaction: a
// document deleted meanwhile gets no vectors, one moved to another workspace gets them there. A
// failure or a cancel of `ctx` before the publish stops the writes, leaves the earlier vectors
// the ones searched and removes the rows of the new set. Vector ids derive from document,
// workspace, set and chunk index.
std::shared_ptr<PostEmbedding> NewPostEmbedding(framework::App& app,
                                                std::shared_ptr<vector::VectorService> vectors,
                                                int vector_dimensions,
                                                int batch_size = kDefaultUpsertBatchSize);

// ---- Errors

errors::AppError ErrEmbeddingFailed(std::string_view task_id, const base::Error& cause);
errors::AppError ErrNoChunksFound(std::string_view document_id);
errors::AppError ErrVectorStorageFailed(std::string_view document_id, const base::Error& cause);
errors::AppError ErrCollectionCreationFailed(std::string_view collection, const base::Error& cause);
errors::AppError ErrPostEmbeddingFailed(std::string_view document_id, const base::Error& cause);
errors::AppError ErrChunkRetrievalFailed(std::string_view document_id, const base::Error& cause);
errors::AppError ErrTemplateFormattingFailed(int64_t chunk_index, const base::Error& cause);

// ---- The stage

// Thread-safe: a poller runs several tasks at once.
class EmbeddingService final
    : public pipeline::StageService<pipeline::StageInput, EmbeddingGenerationResult> {
 public:
  EmbeddingService(std::shared_ptr<llm::LLMServiceLocator> locator,
                   std::shared_ptr<DocumentChunksProvider> chunks, Config config,
                   std::shared_ptr<PostEmbedding> post_embedding);

  std::string GetStage() const override;
  // The input is not used.
  base::Result<EmbeddingGenerationResult> ProcessTask(const base::Context& ctx,
                                                      const pipeline::TaskPtr& task,
                                                      const pipeline::StageInput& input) override;

 private:
  std::shared_ptr<llm::LLMServiceLocator> locator_;
  std::shared_ptr<DocumentChunksProvider> chunks_;
  Config config_;
  std::shared_ptr<PostEmbedding> post_embedding_;
};

}  // namespace tallowfen::embedding
