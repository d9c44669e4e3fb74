/*
 * Writes a model call's token counts, duration and labels as a row in the record store. The
 * tracker holds only a store source, which it asks again on each call, so it keeps no store
 * pointer between calls. From there it finds the collection, fills a record and saves it; a
 * failure at either step is logged and also handed back to the caller.
 */
#include "llm/usage_tracker.h"

#include "framework/store/store.h"
#include "log/log.h"

namespace tallowfen::llm {

namespace store = framework::store;

StoreUsageTracker::StoreUsageTracker(framework::store::StoreSource store)
    : store_(std::move(store)) {}

std::shared_ptr<UsageTracker> NewUsageTracker(framework::store::StoreSource store) {
  return std::make_shared<StoreUsageTracker>(std::move(store));
}

base::Status StoreUsageTracker::TrackUsage(const base::Context&, const UsageRecord& record) {
  // An empty source and a source that yields null both leave s null, and the expression below
  // turns that into the same kind of failed result as a missing collection. One check then covers
  // all three cases, and s is non-null by the time Save is called on it.
  store::Store* s = store_ ? store_() : nullptr;
  base::Result<std::shared_ptr<const store::Collection>> collection =
      s ? s->FindCollection("llm_usage")
        : base::Result<std::shared_ptr<const store::Collection>>(
              base::Fail("record store is not open"));
  if (!collection) {
    log::Error().Err(collection.error()).Msg("Failed to find llm_usage collection");
    return base::Fail(collection.error());
  }
  store::Record r(*collection);
  // The field is called "account" here, while the log events below carry the same value as
  // "account_id".
  r.Set("account", record.account_id);
  r.Set("input_tokens", record.input_tokens);
  r.Set("output_tokens", record.output_tokens);
  // Input and output counts are stored even at 0, but a cache count of 0 leaves its field unset,
  // so a reader has to take a missing field as none.
  if (record.cache_read_input_tokens > 0)
    r.Set("cache_read_input_tokens", record.cache_read_input_tokens);
  if (record.cache_write_input_tokens > 0)
    r.Set("cache_write_input_tokens", record.cache_write_input_tokens);
  r.Set("duration", UsageDurationMillis(record.duration));
  r.Set("model", record.model);
  r.Set("provider", record.provider);
  r.Set("action", record.action);
  if (!record.section.empty()) r.Set("section", record.section);
  if (!record.agent_id.empty()) r.Set("agent_id", record.agent_id);
  if (!record.session_id.empty()) r.Set("session_id", record.session_id);
  if (!record.request_id.empty()) r.Set("request_id", record.request_id);
  if (auto st = s->Save(r); !st) {
    log::Error()
        .Err(st.error())
        .Str("account_id", record.account_id)
        .Str("model", record.model)
        .Str("provider", record.provider)
        .Str("action", record.action)
        .Msg("Failed to save LLM usage record");
    return st;
  }
  log::Debug()
      .Str("account_id", record.account_id)
      .Int64("input_tokens", record.input_tokens)
      .Int64("output_tokens", record.output_tokens)
      .Str("model", record.model)
      .Str("provider", record.provider)
      .Str("action", record.action)
      .Msg("Tracked LLM usage");
  return base::Ok();
}

}  // namespace tallowfen::llm
