/*
 * Reads chunk rows from the record store by id and turns them into plain ChunkRecord values, which
 * can then be written as JSON. FetchChunks makes one store lookup for the whole id list, copies
 * each record's columns and takes both timestamps through TimeOf. The fetcher holds nothing but a
 * reference to the app, and asks it for the store on each call that has ids.
 */
#include "chunking/chunk_fetcher.h"

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/db/timestamp.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "log/log.h"

namespace tallowfen::chunking {

namespace {

// Falls back from the typed date-time to parsing the field's text. When neither works the result
// is a default Time, not an error, so one unreadable timestamp does not fail the whole fetch.
base::Time TimeOf(const framework::store::Record& r, std::string_view field) {
  if (auto t = r.GetDateTime(field)) return *t;
  auto parsed = framework::db::ParseTimestamp(r.GetString(field));
  return parsed ? *parsed : base::Time{};
}

class ChunkFetcherImpl final : public ChunkFetcher {
 public:
  explicit ChunkFetcherImpl(framework::App& app) : app_(app) {}

  base::Result<std::vector<ChunkRecord>> FetchChunks(
      const base::Context& ctx, const std::vector<std::string>& chunk_ids) override {
    (void)ctx;
    if (chunk_ids.empty()) return std::vector<ChunkRecord>{};
    auto records = app_.Store().FindRecordsByIds("vq_chunks", chunk_ids);
    if (!records) return base::Fail(records.error());
    std::vector<ChunkRecord> out;
    out.reserve(records->size());
    // The rows keep the order the store returned them in; nothing here sorts them back into the
    // order of chunk_ids, so match them by id.
    for (const auto& r : *records) {
      ChunkRecord c;
      c.id = r.Id();
      c.workspace_id = r.GetString("workspace");
      c.document_id = r.GetString("document");
      c.chunk_index = r.GetInt("chunk_index");
      c.text_content = r.GetString("text_content");
      c.headings = r.GetString("headings");
      c.created = TimeOf(r, "created");
      c.updated = TimeOf(r, "updated");
      out.push_back(std::move(c));
    }
    log::Debug()
        .Int("requested_chunks", static_cast<int>(chunk_ids.size()))
        .Int("found_chunks", static_cast<int>(out.size()))
        .Msg("Fetched chunks from database");
    return out;
  }

 private:
  framework::App& app_;
};

}  // namespace

// nlohmann::json finds this function by argument-dependent lookup, so it has to stay in the
// namespace of ChunkRecord.
void to_json(nlohmann::json& j, const ChunkRecord& c) {
  j = {{"id", c.id},
       {"workspace_id", c.workspace_id},
       {"document_id", c.document_id},
       {"chunk_index", c.chunk_index},
       {"text_content", c.text_content},
       {"headings", c.headings},
       {"created", framework::db::FormatTimestamp(c.created)},
       {"updated", framework::db::FormatTimestamp(c.updated)}};
}

std::shared_ptr<ChunkFetcher> NewChunkFetcher(framework::App& app) {
  return std::make_shared<ChunkFetcherImpl>(app);
}

}  // namespace tallowfen::chunking
