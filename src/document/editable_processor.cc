/*
 * Runs a background worker that submits edited documents for processing once they have been left
 * alone for a while. Start launches one worker, which makes a pass at once and then one per tick
 * until its context ends; Stop joins it. Each pass asks the finder for a batch of ids and hands
 * them one by one to the starter. The mutex guards starting and stopping, while the passes run
 * without it.
 */
#include "document/editable_processor.h"

#include "errors/app_error.h"
#include "errors/status_table.h"
#include "framework/app.h"
#include "framework/db/timestamp.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "log/log.h"

namespace tallowfen::document {
namespace {

// Holds only a reference to the app, so the app must outlive the finder.
class AppEditableDocumentsFinder final : public EditableDocumentsFinder {
 public:
  explicit AppEditableDocumentsFinder(framework::App& app) : app_(app) {}

  // Selects documents without an uploaded file that have text, are not being processed, and
  // changed after their last processing. Finishing or failing stamps last_processed with the same
  // time as updated, so the strict comparison leaves such a document out until its next edit.
  // Oldest edits come first, so the limit does not hold back those waiting longest.
  base::Result<std::vector<std::string>> FindEditedDocuments(const base::Context& ctx,
                                                             base::Time cutoff,
                                                             int limit) override {
    (void)ctx;
    // The stored timestamps are UTC text of one fixed form, so text order is time order.
    auto records =
        app_.Store()
            .RecordQuery("vq_documents")
            .AndWhere("t.document_file_id = '' OR t.document_file_id IS NULL")
            .AndWhere("t.text_content != '' AND t.text_content IS NOT NULL")
            .AndWhere("t.updated < {:cutoff}", {{"cutoff", framework::db::FormatTimestamp(cutoff)}})
            .AndWhere("t.status != 'processing'")
            .AndWhere(
                "t.last_processed = '' OR t.last_processed IS NULL OR "
                "t.last_processed < t.updated")
            .OrderBy("t.updated ASC")
            .Limit(limit)
            .All();
    if (!records) return base::Fail(records.error());
    std::vector<std::string> ids;
    ids.reserve(records->size());
    for (const auto& r : *records) ids.push_back(r.Id());
    return ids;
  }

 private:
  framework::App& app_;
};

}  // namespace

// Built on first use and then shared; the initialization of a local static is thread-safe. RunPass
// recognizes this error by its code.
const base::Error& ErrAlreadyProcessing() {
  static const base::Error e =
      errors::NewCodedError(base::ErrorKind::kConflict, std::string(kCodeAlreadyProcessing),
                            std::string(kAlreadyProcessingMessage));
  return e;
}

std::shared_ptr<EditableDocumentsFinder> NewAppEditableDocumentsFinder(framework::App& app) {
  return std::make_shared<AppEditableDocumentsFinder>(app);
}

EditableDocumentProcessor::EditableDocumentProcessor(
    std::shared_ptr<EditableDocumentsFinder> finder,
    std::shared_ptr<DocumentProcessingStarter> starter, EditableDocumentProcessorOptions options)
    : finder_(std::move(finder)),
      starter_(std::move(starter)),
      options_(options),
      clock_(options.clock ? *options.clock : base::Clock::Real()) {}

// Stop cannot fail; it only joins the worker.
EditableDocumentProcessor::~EditableDocumentProcessor() { (void)Stop(base::Context::Background()); }

// A second Start fails until Stop has run, even if the worker already ended because its context
// was cancelled, since only Stop clears running_. After Stop, a new Start creates a fresh task
// group.
base::Status EditableDocumentProcessor::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (running_.load()) return base::Fail("editable document processor is already running");
  worker_ = std::make_unique<base::TaskGroup>(ctx);
  running_.store(true);
  // The task captures this, so the worker must be joined before the members are destroyed; the
  // destructor does so through Stop.
  worker_->Go("editable_document_processor", [this](const base::Context& c) { Work(c); });
  log::Info()
      .Dur("interval", options_.processing_interval)
      .Dur("idle_threshold", options_.idle_threshold)
      .Int("batch_size", options_.batch_size)
      .Msg("Editable document processor started");
  return base::Ok();
}

// Calling it when nothing runs is harmless and returns Ok. The lock is held while the worker is
// joined, so a concurrent Start waits and cannot add a second worker. This does not deadlock
// because Work and RunPass never take mu_; keep it that way.
base::Status EditableDocumentProcessor::Stop(const base::Context& ctx) {
  (void)ctx;
  std::lock_guard lock(mu_);
  if (!running_.load()) return base::Ok();
  worker_->Close();
  worker_.reset();
  running_.store(false);
  log::Info().Msg("Editable document processor stopped");
  return base::Ok();
}

void EditableDocumentProcessor::Work(const base::Context& ctx) {
  base::Ticker ticker(clock_, options_.processing_interval);
  RunPass(ctx);
  while (ticker.Next(ctx)) RunPass(ctx);
  log::Debug().Msg("Editable document processor context cancelled, stopping");
}

void EditableDocumentProcessor::RunPass(const base::Context& ctx) {
  // With a threshold of 30 seconds at 12:00:00 the cutoff is 11:59:30, so a document edited at
  // 11:59:45 waits for a later pass. Each further edit moves its time forward again.
  base::Time cutoff = clock_.Now() - options_.idle_threshold;
  auto ids = finder_->FindEditedDocuments(ctx, cutoff, options_.batch_size);
  // A failed query ends just this pass; the worker tries again at the next tick.
  if (!ids) {
    log::Error().Err(ids.error()).Msg("Failed to query editable documents for processing");
    return;
  }
  if (ids->empty()) {
    log::Trace().Msg("No editable documents found that need processing");
    return;
  }
  log::Debug()
      .Int("count", static_cast<int>(ids->size()))
      .Msg("Found editable documents to process");
  int processed = 0;
  int failed = 0;
  for (const std::string& id : *ids) {
    // Checked before each document, so a stop takes effect between submissions without waiting for
    // the rest of the batch.
    if (ctx.Done()) {
      log::Debug().Msg("Context cancelled, stopping document processing");
      break;
    }
    auto started = starter_->StartDocProcessing(ctx, id, {});
    if (!started) {
      // Someone else has already started this document, so the work is under way and it counts as
      // processed, not failed.
      if (errors::CodeOf(started.error()) == kCodeAlreadyProcessing) {
        log::Trace().Str("document_id", id).Msg("Document is already being processed, skipping");
        ++processed;
        continue;
      }
      log::Error()
          .Err(base::Wrap("failed to start document processing", started.error()))
          .Str("document_id", id)
          .Msg("Failed to process editable document");
      // One failure does not hold up the documents after it.
      ++failed;
      continue;
    }
    log::Trace()
        .Str("document_id", id)
        .Msg("Successfully submitted editable document for processing");
    ++processed;
  }
  // Processed counts submissions, not finished work. Five ids with three submitted, one already
  // running and one error give processed 4, failed 1, total 5; after a cancellation the two counts
  // can add up to less than the total.
  log::Debug()
      .Int("processed", processed)
      .Int("failed", failed)
      .Int("total", static_cast<int>(ids->size()))
      .Msg("Completed editable document processing batch");
}

}  // namespace tallowfen::document
