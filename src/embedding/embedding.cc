/*
 * Turns a document's stored chunk rows into vectors and swaps them in for the ones searched
 * before. ProcessTask reads the rows through the chunks provider, renders one text per chunk, has
 * the embedding service embed the texts and hands the vectors to the PostEmbedding implementation
 * for storage. Rows, texts and returned vectors are matched by position alone, so their order must
 * hold from the SQL query to the final pairing. Storage ensures the collection, upserts under a
 * fresh set number and publishes last, and that order keeps half-written documents out of
 * searches. The stage result is returned only after the vectors are stored, and to_json shapes it
 * for saving.
 */
#include "embedding/embedding.h"

#include <atomic>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "auth/caller.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/monotonic.h"
#include "errors/user_facing.h"
#include "framework/app.h"
#include "framework/store/store.h"
#include "ids/ids.h"
#include "llm/prompt.h"
#include "llm/provider.h"
#include "llm/service.h"
#include "log/log.h"
#include "pipeline/result_cache.h"
#include "vector/service.h"

namespace tallowfen::embedding {

using errors::AppError;
using errors::NewAppError;

namespace {

// Reads a whole decimal number, or gives 0 when the text is empty, out of range or has anything
// after the digits: "12" gives 12 and "-3" gives -3, but "12a" gives 0.
int64_t ParseIndex(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops without an error at the first character it cannot use, so the end pointer
  // must be checked too; otherwise "12a" would pass as 12.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

class DocumentChunksProviderImpl final : public DocumentChunksProvider {
 public:
  explicit DocumentChunksProviderImpl(framework::App& app) : app_(app) {}

  base::Result<std::vector<DocumentChunk>> GetDocumentChunks(
      const base::Context& ctx, std::string_view document_id) override {
    (void)ctx;
    // The ordering is part of the contract with ProcessTask, which pairs the n-th returned
    // embedding with the n-th row. The context is not passed on, so a cancel does not interrupt
    // this read.
    auto rows = app_.Store().Query(
        "SELECT id, chunk_index, text_content, headings FROM vq_chunks WHERE document = "
        "{:document} ORDER BY chunk_index",
        {{"document", std::string(document_id)}});
    if (!rows) return base::Fail(rows.error());
    std::vector<DocumentChunk> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
      // The index column is read as text and parsed, so a value that is not a plain number becomes
      // index 0 and does not fail the read.
      out.push_back(DocumentChunk{row.Text("id"), ParseIndex(row.Text("chunk_index")),
                                  row.Text("text_content"), row.Text("headings")});
    }
    log::Debug()
        .Str("document_id", document_id)
        .Int("chunks_count", static_cast<int>(out.size()))
        .Msg("Retrieved document chunks");
    return out;
  }

 private:
  // Held by reference, so the app must outlive the provider.
  framework::App& app_;
};

// Writes one document's vectors as a numbered set and then publishes it. Apart from the atomic
// counter, its own fields do not change after construction, so concurrent calls share only that
// counter and the services they call.
class PostEmbeddingImpl final : public PostEmbedding {
 public:
  PostEmbeddingImpl(framework::App& app, std::shared_ptr<vector::VectorService> vectors,
                    int vector_dimensions, int batch_size)
      : app_(app),
        vectors_(std::move(vectors)),
        vector_dimensions_(vector_dimensions),
        batch_size_(batch_size > 0 ? batch_size : kDefaultUpsertBatchSize) {}

  // An empty list returns success before the collection is touched, so nothing is created or
  // published and earlier vectors stay. Otherwise each failure after the set number is drawn goes
  // through give_up, except a publish that finds the document gone.
  base::Status HandleEmbeddings(const base::Context& ctx, std::string_view account_id,
                                std::string_view workspace_id, std::string_view document_id,
                                const std::vector<ChunkEmbedding>& embeddings,
                                std::string_view model) override {
    if (embeddings.empty()) return base::Ok();
    std::string collection = vector::CollectionName(account_id);
    if (auto st = EnsureCollection(ctx, collection, model); !st)
      return base::Fail(ErrCollectionCreationFailed(collection, st.error()));

    // The new vectors are written as a new set of the document, batch by batch, each batch its
    // own short transaction; searches keep finding the earlier vectors until the set is
    // published, which also removes them. A failure or a cancel before that leaves the earlier
    // vectors as they were, and the rows written so far are removed.
    const int64_t set = NewSetNumber();
    std::vector<vector::Vector> all;
    all.reserve(embeddings.size());
    for (const ChunkEmbedding& e : embeddings) {
      vector::Vector v;
      // The set number is part of the id's scope, for example "w1:1700" for workspace w1 and set
      // 1700, so that the same chunk gets a different id in each run and the new rows can exist
      // beside the published ones.
      std::string id = ids::GenerateVectorID(document_id, fmt::format("{}:{}", workspace_id, set),
                                             e.chunk_index);
      // When no UUID part can be taken from the generated id, the whole id is used.
      v.id = ids::GetUUIDPart(id).value_or(id);
      v.vector = e.vector;
      v.metadata[std::string(vector::kMetaDocID)] = std::string(document_id);
      v.metadata[std::string(vector::kMetaWorkspaceID)] = std::string(workspace_id);
      // Index 0 is a real position and is kept; only a negative index is left out of the metadata.
      // It still goes into the id above.
      if (e.chunk_index >= 0) v.metadata[std::string(vector::kMetaChunkIndex)] = e.chunk_index;
      if (!e.chunk_id.empty()) v.metadata[std::string(vector::kMetaChunkID)] = e.chunk_id;
      all.push_back(std::move(v));
    }
    const size_t count = all.size();
    // Ends a failed run: discards the set's rows and returns the error that stopped it, wrapped as
    // a storage failure. A failed discard is only logged, so it never hides the first error.
    auto give_up = [&](const base::Error& err) -> base::Status {
      // Not the task's context, which may be cancelled: the rows must go either way.
      if (auto st = vectors_->DiscardDocumentSet(base::Context::Background(), account_id,
                                                 document_id, set);
          !st) {
        log::Warn()
            .Err(st.error())
            .Str("collection_id", collection)
            .Str("document_id", document_id)
            .Msg("Failed to remove the vectors of an unpublished set; they are not searched");
      }
      return base::Fail(ErrVectorStorageFailed(document_id, err));
    };
    // Steps through half-open ranges: 250 vectors with a batch size of 100 go out as [0, 100),
    // [100, 200) and [200, 250). The constructor guarantees a positive batch size, without which
    // the loop would not advance.
    for (size_t start = 0; start < count; start += static_cast<size_t>(batch_size_)) {
      // Checked before each batch, so a cancelled task stops at the next batch boundary.
      if (auto err = ctx.Err()) return give_up(*err);
      size_t end = std::min(count, start + static_cast<size_t>(batch_size_));
      vector::UpsertRequest up;
      up.vector_kind = std::string(vector::kVectorKindChunk);
      up.wait = true;
      up.set = set;
      // The vectors are moved out to avoid copying them. The list keeps its length but its passed
      // elements are used up, so a batch cannot be sent again from it.
      up.vectors.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(start)),
                        std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
      if (auto u = vectors_->Upsert(ctx, account_id, up); !u) return give_up(u.error());
    }
    // The loop does not look at the context after its last batch; this catches a cancel that came
    // during that batch, while the set can still be dropped.
    if (auto err = ctx.Err()) return give_up(*err);
    vector::PublishRequest publish;
    publish.set = set;
    publish.vectors = static_cast<int64_t>(count);
    // Read in the publishing transaction: a document deleted meanwhile gets no vectors, and one
    // moved meanwhile gets them in its new workspace.
    publish.document_workspace = [&]() -> base::Result<std::optional<std::string>> {
      // The callback has three outcomes: a workspace id, an empty optional when the document is
      // gone, and an error when the read itself failed. Keeping the last two apart matters, since
      // a database fault must not be taken for a deletion. It captures locals by reference and so
      // must not be called after this method returns.
      auto row = app_.DB().QueryOne("SELECT workspace_id FROM vq_documents WHERE id = {:id}",
                                    {{"id", std::string(document_id)}});
      if (!row) {
        if (base::Is(row.error(), base::ErrNotFound())) return std::optional<std::string>();
        return base::Fail(row.error());
      }
      return std::optional<std::string>(row->Text(size_t{0}));
    };
    if (auto p = vectors_->PublishDocumentSet(ctx, account_id, document_id, publish); !p) {
      // The code is read from the AppError payload; an error without that payload, or with another
      // code, takes the give_up path.
      const auto* app_error = base::As<AppError>(p.error());
      // A document that is gone has had its set removed by the publish.
      if (app_error && app_error->code == "document_not_found")
        return base::Fail(ErrVectorStorageFailed(document_id, p.error()));
      return give_up(p.error());
    }
    log::Info()
        .Str("collection_id", collection)
        .Str("document_id", document_id)
        .Int("vector_count", static_cast<int>(embeddings.size()))
        .Msg("All vectors stored successfully");
    return base::Ok();
  }

 private:
  // Creates the collection if it is absent. An existing one is accepted as it is, without
  // comparing its vector size with the configured one, so a changed dimension has no effect on it
  // here. The model name is used only in the log line.
  base::Status EnsureCollection(const base::Context& ctx, const std::string& collection,
                                std::string_view model) {
    auto exists = vectors_->CollectionExists(ctx, collection);
    if (!exists) return base::Fail(exists.error());
    if (*exists) {
      log::Debug().Str("collection_id", collection).Msg("Collection already exists");
      return base::Ok();
    }
    vector::CollectionConfig config;
    config.name = collection;
    config.vector_size = vector_dimensions_;
    config.distance = std::string(vector::kDistanceCosine);
    // The config must be given a value before its payload_m can be set through it.
    config.hnsw_config = vector::HnswConfig{};
    config.hnsw_config->payload_m = 16;
    if (auto st = vectors_->CreateCollection(ctx, config); !st) return st;
    log::Info()
        .Str("collection_id", collection)
        .Int("vector_size", vector_dimensions_)
        .Str("model", model)
        .Msg("Collection created");
    return base::Ok();
  }

  // A set number no earlier run has used: the time in microseconds (of the real clock, since the
  // number must stay above those stored by earlier processes), above the last one given.
  int64_t NewSetNumber() {
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            base::Clock::Real().Now().time_since_epoch())
                            .count();
    int64_t last = last_set_.load();
    // With a last number of 1000, a clock reading of 5000 gives 5000, while a reading of 1000 or
    // less gives 1001. A failed exchange loads the current value into `last`, so the candidate is
    // computed again from it and two concurrent calls cannot get the same number.
    int64_t next = std::max(now, last + 1);
    while (!last_set_.compare_exchange_weak(last, next)) next = std::max(now, last + 1);
    return next;
  }

  // Used only to read the document's workspace during the publish; it must outlive this object.
  framework::App& app_;
  std::shared_ptr<vector::VectorService> vectors_;
  int vector_dimensions_;
  int batch_size_;
  // Last number given by this object. It starts at 0, so the first call normally takes the clock's
  // time.
  std::atomic<int64_t> last_set_{0};
};

}  // namespace

// Builds the full form first, because its size is known only once it is dumped, and falls back to
// the short list if that is too large. A dump of exactly the limit is kept in full. The count
// field is the same in both forms.
void to_json(nlohmann::json& j, const EmbeddingGenerationResult& r) {
  // Builds the entry list in the order of the result's embeddings, with or without the vectors, so
  // both forms share the same ids and indexes.
  auto list_of = [&](bool with_vectors) {
    nlohmann::json list = nlohmann::json::array();
    for (const ChunkEmbedding& e : r.embeddings) {
      nlohmann::json entry = {{"chunk_id", e.chunk_id}, {"chunk_index", e.chunk_index}};
      if (with_vectors) entry["vector"] = e.vector;
      list.push_back(std::move(entry));
    }
    return list;
  };
  j = {{"embeddings", list_of(true)},
       {"processing_time",
        std::chrono::duration_cast<std::chrono::nanoseconds>(r.processing_time).count()},
       {"model", r.model},
       {"vector_count", r.vector_count}};
  // A result that could not be stored would fail the document although its vectors are stored:
  // past the limit the vectors stay in the vector store alone.
  if (base::DumpJson(j).size() > pipeline::kMaxResultFileBytes) {
    j["embeddings"] = list_of(false);
    j["vectors_omitted"] = true;
  }
}

std::shared_ptr<DocumentChunksProvider> NewDocumentChunksProvider(framework::App& app) {
  return std::make_shared<DocumentChunksProviderImpl>(app);
}

// A batch size of zero or less is accepted and becomes the default upsert size.
std::shared_ptr<PostEmbedding> NewPostEmbedding(framework::App& app,
                                                std::shared_ptr<vector::VectorService> vectors,
                                                int vector_dimensions, int batch_size) {
  return std::make_shared<PostEmbeddingImpl>(app, std::move(vectors), vector_dimensions,
                                             batch_size);
}

// ---- Errors

AppError ErrEmbeddingFailed(std::string_view task_id, const base::Error& cause) {
  // A "_failed" code that carries a cause gets the kind kUnset from KindOfCode. The same holds for
  // the other constructors here that take a cause.
  return NewAppError("embedding_failed",
                     fmt::format("embedding generation failed for task {}", task_id), cause);
}
AppError ErrNoChunksFound(std::string_view document_id) {
  // This code ends in "_chunks_found", not "_not_found", so KindOfCode classes it as kInternal.
  // Renaming it could change its kind.
  return NewAppError("no_chunks_found",
                     fmt::format("no chunks found for document {}", document_id));
}
AppError ErrVectorStorageFailed(std::string_view document_id, const base::Error& cause) {
  return NewAppError("vector_storage_failed",
                     fmt::format("vector storage failed for document {}", document_id), cause);
}
AppError ErrCollectionCreationFailed(std::string_view collection, const base::Error& cause) {
  return NewAppError("collection_creation_failed",
                     fmt::format("collection creation failed for {}", collection), cause);
}
AppError ErrPostEmbeddingFailed(std::string_view document_id, const base::Error& cause) {
  return NewAppError("post_embedding_failed",
                     fmt::format("post-embedding failed for document {}", document_id), cause);
}
AppError ErrChunkRetrievalFailed(std::string_view document_id, const base::Error& cause) {
  return NewAppError("chunk_retrieval_failed",
                     fmt::format("chunk retrieval failed for document {}", document_id), cause);
}
AppError ErrTemplateFormattingFailed(int64_t chunk_index, const base::Error& cause) {
  return NewAppError("template_formatting_failed",
                     fmt::format("template formatting failed for chunk {}", chunk_index), cause);
}

// ---- The stage

EmbeddingService::EmbeddingService(std::shared_ptr<llm::LLMServiceLocator> locator,
                                   std::shared_ptr<DocumentChunksProvider> chunks, Config config,
                                   std::shared_ptr<PostEmbedding> post_embedding)
    : locator_(std::move(locator)),
      chunks_(std::move(chunks)),
      config_(std::move(config)),
      post_embedding_(std::move(post_embedding)) {}

std::string EmbeddingService::GetStage() const {
  return std::string(pipeline::kStageEmbeddingGeneration);
}

// Runs the stage for one task, and any failing step ends it with an error naming the task or
// document. Nothing is written until the model has returned at least one vector per chunk, so
// earlier failures leave the stored vectors untouched.
base::Result<EmbeddingGenerationResult> EmbeddingService::ProcessTask(
    const base::Context& ctx, const pipeline::TaskPtr& task, const pipeline::StageInput& input) {
  (void)input;
  const auto start = base::SteadyNow();
  std::shared_ptr<llm::LLMService> service =
      locator_->GetEmbeddingService(ctx, task->GetAccountID());
  if (!service)
    return base::Fail(ErrEmbeddingFailed(task->GetID(), base::Error("no embedding service")));

  auto chunks = chunks_->GetDocumentChunks(ctx, task->GetDocumentID());
  if (!chunks) return base::Fail(ErrChunkRetrievalFailed(task->GetDocumentID(), chunks.error()));
  if (chunks->empty()) return base::Fail(ErrNoChunksFound(task->GetDocumentID()));
  log::Debug()
      .Str("task_id", task->GetID())
      .Str("document_id", task->GetDocumentID())
      .Int("chunks_count", static_cast<int>(chunks->size()))
      .Msg("Retrieved chunks for embedding generation");

  std::vector<std::string> texts;
  texts.reserve(chunks->size());
  for (const DocumentChunk& c : *chunks) {
    // A chunk without headings gets the title "none", so the template receives a non-empty title.
    nlohmann::json vars = {{"title", c.headings.empty() ? "none" : c.headings},
                           {"content", c.text_content}};
    // One chunk that cannot be rendered fails the whole task; skipping it would shift every later
    // text against its chunk.
    auto text = service->FormatEmbeddingTemplate(llm::DocumentEmbeddingTemplate(), vars);
    if (!text) {
      return base::Fail(
          ErrTemplateFormattingFailed(0, ErrTemplateFormattingFailed(c.chunk_index, text.error())));
    }
    texts.push_back(std::move(*text));
  }

  auth::CallerInfo caller{task->GetAccountID(), "", false};
  // The caller and the log section are attached to a derived context used only for the model call;
  // storing the vectors below uses the task's own context.
  base::Context call_ctx =
      auth::WithCaller(ctx, caller).WithValue(log::SectionKey(), std::string("embedding"));
  llm::EmbeddingRequest request;
  request.texts = std::move(texts);
  // This is the number of texts per model request, separate from the upsert batch size. It is the
  // only config field read in this class.
  request.batch_size = config_.batch_size > 0 ? config_.batch_size : kDefaultBatchSize;
  request.caller = caller;
  auto response = service->GenerateEmbeddings(call_ctx, request);
  if (!response) {
    // Classified, so that a rate limit or an unavailable provider is tried again later; the
    // provider's own error stays the cause.
    AppError upstream = errors::ClassifyUpstreamError(
        "embedding", "embedding_failed", "failed to generate embeddings", response.error());
    upstream.cause = response.error();
    return base::Fail(ErrEmbeddingFailed(task->GetID(), upstream));
  }
  log::Debug()
      .Int("texts_count", static_cast<int>(request.texts.size()))
      .Int("embeddings_count", static_cast<int>(response->embeddings.size()))
      .Str("model", response->model)
      .Msg("Generated embeddings");

  // For 3 chunks, 5 vectors are logged as an error and the first 3 are used, while 2 vectors fail
  // the task before anything is stored.
  if (response->embeddings.size() != chunks->size()) {
    log::Error()
        .Int("chunks_count", static_cast<int>(chunks->size()))
        .Int("embeddings_count", static_cast<int>(response->embeddings.size()))
        .Msg("Mismatch between chunks and embeddings count");
    // Surplus vectors are ignored; a chunk is never paired with a vector that is missing.
    if (response->embeddings.size() < chunks->size()) {
      return base::Fail(ErrEmbeddingFailed(
          task->GetID(), base::Error(fmt::format("the model returned {} embeddings for {} chunks",
                                                 response->embeddings.size(), chunks->size()))));
    }
  }
  EmbeddingGenerationResult result;
  result.embeddings.reserve(chunks->size());
  for (size_t i = 0; i < chunks->size(); ++i) {
    const DocumentChunk& c = (*chunks)[i];
    // The vector is moved out of the response, which must not be read for its embeddings
    // afterwards. The index is in range because a short response has already returned.
    result.embeddings.push_back(
        ChunkEmbedding{c.id, c.chunk_index, std::move(response->embeddings[i])});
  }
  result.model = response->model;
  result.vector_count = static_cast<int>(result.embeddings.size());
  if (auto st =
          post_embedding_->HandleEmbeddings(ctx, task->GetAccountID(), task->GetWorkspaceID(),
                                            task->GetDocumentID(), result.embeddings, result.model);
      !st) {
    return base::Fail(ErrPostEmbeddingFailed(task->GetDocumentID(), st.error()));
  }
  // Taken after storage, so the time covers the service lookup, the chunk read, the model call and
  // the publish.
  result.processing_time = base::SteadyNow() - start;
  log::Info()
      .Str("task_id", task->GetID())
      .Str("document_id", task->GetDocumentID())
      .Int("embeddings_count", result.vector_count)
      .Str("model", result.model)
      .Dur("processing_time", result.processing_time)
      .Msg("Embedding generation completed");
  return result;
}

}  // namespace tallowfen::embedding
