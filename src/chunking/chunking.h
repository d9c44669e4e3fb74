// Chunking, the second pipeline stage: the Markdown of content extraction goes to the conversion
// service's hybrid chunker, the job is polled to its end, and the document's rows in `vq_chunks`
// are replaced by the chunks returned (the full-text index follows through its triggers).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "config/keys.h"
#include "errors/app_error.h"
#include "importer/docling.h"
#include "pipeline/orchestrator.h"
#include "pipeline/stage.h"

namespace tallowfen::framework {
class App;
}

namespace tallowfen::chunking {

inline constexpr int kDefaultMaxTokens = 512;
inline constexpr std::string_view kDefaultTokenizer = "sentence-transformers/all-MiniLM-L6-v2";
inline constexpr std::string_view kChunkFilename = "document.md";
inline constexpr base::Duration kDefaultJobPollInterval = std::chrono::milliseconds(
    config::DefaultOf(config::kImporterKeys, &config::ImporterSection::chunking_poll_interval_ms));
inline constexpr base::Duration kDefaultJobTimeout = std::chrono::minutes(5);
// Separator of a chunk's headings in its row.
inline constexpr std::string_view kHeadingsSeparator = " | ";

// The chunker's options (fixed by the application core).
struct Config {
  int max_tokens = kDefaultMaxTokens;
  std::string tokenizer = std::string(kDefaultTokenizer);
  bool merge_peers = true;
  bool include_raw_text = false;
  bool use_markdown_tables = false;
  bool include_converted_doc = false;
};

// The stage's result: the service's chunking result, stored in its own JSON form.
struct ChunkingStageResult {
  importer::ChunkingResult result;
};
void to_json(nlohmann::json& j, const ChunkingStageResult& r);

// Replaces a document's chunk rows. Thread-safe.
class PostChunker {
 public:
  virtual ~PostChunker() = default;
  virtual base::Status HandleChunks(const base::Context& ctx, std::string_view account_id,
                                    std::string_view workspace_id, std::string_view document_id,
                                    const std::vector<importer::Chunk>& chunks) = 0;
};

// In one transaction of the record store: every row of the document (whatever its workspace)
// is deleted, then one row per chunk is inserted under the task's workspace. An empty list
// leaves the document without rows.
std::shared_ptr<PostChunker> NewPostChunker(framework::App& app, int batch_size = 100);

// ---- Errors

errors::AppError ErrChunkingFailed(std::string_view job_id,
                                   const base::Error& cause);  // "chunking_failed"
errors::AppError ErrInvalidContent(std::string_view reason);   // "invalid_content"
errors::AppError ErrInvalidInputType(std::string_view expected,
                                     std::string_view got);  // "invalid_input_type"
errors::AppError ErrPostChunkerFailed(std::string_view document_id,
                                      const base::Error& cause);  // "chunking_failed"

// ---- The stage

struct ChunkingOptions {
  base::Duration job_poll_interval = kDefaultJobPollInterval;
  base::Duration job_timeout = kDefaultJobTimeout;
};

// Thread-safe: a poller runs several tasks at once.
class ChunkingService final
    : public pipeline::StageService<pipeline::StageInput, ChunkingStageResult> {
 public:
  // `post_chunker` may be null (the success step is then skipped).
  ChunkingService(std::shared_ptr<importer::ChunkingService> chunker, Config config,
                  std::shared_ptr<PostChunker> post_chunker, ChunkingOptions options = {});

  std::string GetStage() const override;
  // The input is the object the orchestrator builds from the content-extraction result; its
  // "content" is the Markdown.
  base::Result<ChunkingStageResult> ProcessTask(const base::Context& ctx,
                                                const pipeline::TaskPtr& task,
                                                const pipeline::StageInput& input) override;

 private:
  base::Result<importer::ChunkingResult> PollTaskCompletion(const base::Context& ctx,
                                                            std::string_view job_id);

  std::shared_ptr<importer::ChunkingService> chunker_;
  Config config_;
  std::shared_ptr<PostChunker> post_chunker_;
  ChunkingOptions options_;
};

}  // namespace tallowfen::chunking
