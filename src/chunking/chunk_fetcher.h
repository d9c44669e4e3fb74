// Stored chunk rows of `vq_chunks`, read by id (for the search service).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tallowfen::framework {
class App;
}

namespace tallowfen::chunking {

// One row of `vq_chunks`.
struct ChunkRecord {
  std::string id;            // "id"
  std::string workspace_id;  // "workspace_id", from the column `workspace`
  std::string document_id;   // "document_id", from the column `document`
  int64_t chunk_index = 0;   // "chunk_index"
  std::string text_content;  // "text_content"
  std::string headings;      // "headings": the chunk's headings joined with " | "
  base::Time created{};      // "created"
  base::Time updated{};      // "updated"
};
void to_json(nlohmann::json& j, const ChunkRecord& c);

// Thread-safe.
class ChunkFetcher {
 public:
  virtual ~ChunkFetcher() = default;
  // The rows with these ids (no access check); ids without a row are left out. An empty list
  // runs no query.
  virtual base::Result<std::vector<ChunkRecord>> FetchChunks(
      const base::Context& ctx, const std::vector<std::string>& chunk_ids) = 0;
};

// The fetcher over the framework's record store (read when called).
std::shared_ptr<ChunkFetcher> NewChunkFetcher(framework::App& app);

}  // namespace tallowfen::chunking
