/*
 * Writes go through the record store and reads through the file storage. SetResult attaches the
 * serialized JSON to a record and saves it, while GetResult looks up that record, builds the
 * file's key from it and reads the bytes through `files_`. Both look the record up with the same
 * filter, so task id and stage together act as the key of an entry. DeleteResults filters on the
 * task id alone and so covers all stages of the task. The class holds nothing but its two
 * references, so calls share state through the store and not through members.
 */
#include "pipeline/result_cache.h"

#include <fmt/format.h>

#include "base/json.h"
#include "framework/app.h"
#include "framework/files/filesystem.h"
#include "framework/store/collection.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "log/log.h"

namespace tallowfen::pipeline {

namespace store = framework::store;

namespace {

constexpr std::string_view kStageResults = "vq_stage_results";

class StageResultCacheImpl final : public StageResultCache {
 public:
  StageResultCacheImpl(framework::App& app, framework::files::Filesystem& files)
      : app_(app), files_(files) {}

  base::Status SetResult(const base::Context& ctx, std::string_view task_id, std::string_view stage,
                         const nlohmann::json& result) override {
    (void)ctx;
    std::string bytes = base::DumpJson(result);
    // Tested before anything is looked up or written, so a result that is too large leaves an
    // earlier stored one as it was. A result of exactly the limit still passes.
    if (bytes.size() > static_cast<size_t>(store::kDefaultFileMaxSize)) {
      return base::Fail(base::Error::WithPayload(
          fmt::format("failed to save stage result: result of {} bytes exceeds the limit of {} "
                      "bytes",
                      bytes.size(), store::kDefaultFileMaxSize),
          ResultTooLarge{bytes.size()}));
    }
    auto file = framework::files::NewFileFromBytes(fmt::format("{}_{}_result.json", task_id, stage),
                                                   std::move(bytes));
    if (!file) return base::Fail(base::Wrap("failed to create file from result", file.error()));
    // JSON, whatever the content sniffing would say about the bytes.
    file->mime_type = "application/json";
    store::Store& s = app_.Store();
    auto collection = s.FindCollection(kStageResults);
    if (!collection)
      return base::Fail(base::Wrap("failed to find stage_results collection", collection.error()));
    // Reusing the record found here makes a second SetResult replace the first instead of adding
    // another record. Lookup and save are separate steps outside a transaction: two writers of one
    // task and stage could both find nothing and both save a new record, hence the rule of one
    // writer at a time.
    auto existing = Find(task_id, stage);
    if (!existing)
      return base::Fail(base::Wrap("failed to check existing record", existing.error()));
    store::Record record = existing->empty() ? store::Record(*collection) : existing->front();
    // A record that was found already carries these two values, since the filter matched on them.
    if (record.IsNew()) {
      record.Set("task_id", std::string(task_id));
      record.Set("stage", std::string(stage));
    }
    record.SetFile("result_file", *file);
    if (auto st = s.Save(record); !st)
      return base::Fail(base::Wrap("failed to save stage result", st.error()));
    log::Debug()
        .Str("task_id", task_id)
        .Str("stage", stage)
        .Str("file_name", record.GetString("result_file"))
        .Msg("Stored stage result in cache");
    return base::Ok();
  }

  base::Result<nlohmann::json> GetResult(const base::Context& ctx, std::string_view task_id,
                                         std::string_view stage) override {
    auto found = Find(task_id, stage);
    if (!found) return base::Fail(base::Wrap("failed to find stage result", found.error()));
    if (found->empty())
      return base::Failf("no stage result found for task {} stage {}", task_id, stage);
    const store::Record& record = found->front();
    std::string name = record.GetString("result_file");
    if (name.empty())
      return base::Failf("no result file found for task {} stage {}", task_id, stage);
    // The name comes from the record and is not rebuilt from task and stage, so reading does not
    // depend on the name pattern used in SetResult.
    std::string key = record.BaseFilesPath() + "/" + name;
    auto reader = files_.Open(ctx, key);
    if (!reader) return base::Fail(base::Wrap("failed to get file reader", reader.error()));
    std::string bytes;
    char buf[64 * 1024];
    base::Status read_status;
    while (true) {
      // A read of 0 bytes marks the end. If reads fill the buffer, a file of 150000 bytes arrives
      // as 65536, 65536 and 18928 bytes, then 0. An error leaves the loop instead of returning, so
      // that the reader is still closed below.
      auto n = (*reader)->Read(buf, sizeof buf);
      if (!n) {
        read_status = base::Fail(n.error());
        break;
      }
      if (*n == 0) break;
      bytes.append(buf, *n);
    }
    (void)(*reader)->Close();  // the bytes are read; a failed close loses nothing
    // Tested before parsing, so the bytes of a broken-off read are dropped and not taken for a
    // result.
    if (!read_status)
      return base::Fail(base::Wrap("failed to read result file", read_status.error()));
    auto parsed = base::ParseJson(bytes);
    if (!parsed) return base::Fail(base::Wrap("failed to deserialize result", parsed.error()));
    log::Debug()
        .Str("task_id", task_id)
        .Str("stage", stage)
        .Str("file", key)
        .Msg("Retrieved stage result from cache");
    return std::move(*parsed);
  }

  base::Status DeleteResults(const base::Context& ctx, std::string_view task_id) override {
    (void)ctx;
    store::Store& s = app_.Store();
    auto records = s.FindRecordsByFilter(kStageResults, "task_id = {:task}", "", 0, 0,
                                         {{"task", std::string(task_id)}});
    if (!records) return base::Fail(records.error());
    for (auto& r : *records) {
      // The first failure ends the loop. Records deleted before it are not restored here, and a
      // repeated call looks up what is left. A task without results gives Ok.
      if (auto st = s.Delete(r); !st) return st;
    }
    return base::Ok();
  }

 private:
  // Gives a list of at most one record. An empty list means nothing is stored, which callers must
  // keep apart from a failed query.
  base::Result<std::vector<store::Record>> Find(std::string_view task_id, std::string_view stage) {
    return app_.Store().FindRecordsByFilter(
        kStageResults, "task_id = {:task} && stage = {:stage}", "", 1, 0,
        {{"task", std::string(task_id)}, {"stage", std::string(stage)}});
  }

  framework::App& app_;
  framework::files::Filesystem& files_;
};

}  // namespace

std::shared_ptr<StageResultCache> NewStageResultCache(framework::App& app,
                                                      framework::files::Filesystem& files) {
  return std::make_shared<StageResultCacheImpl>(app, files);
}

}  // namespace tallowfen::pipeline
