// The re-processor of edited documents: a background service that, at every interval, sends the
// editable documents whose text changed since they were last processed (or that were never
// processed) and that have been idle for a while to processing.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/lifecycle.h"
#include "base/task.h"

namespace tallowfen::framework {
class App;
}

namespace tallowfen::document {

// How a processing run is asked for. The re-processor asks with the defaults.
struct ProcessingOptions {
  bool force_reprocess = false;
  std::string embedding_model;
  int chunk_size = 0;
  int chunk_overlap = 0;
  bool operator==(const ProcessingOptions&) const = default;
};

// The run that a start began: its task and the document's status.
struct ProcessingStarted {
  std::string id;  // the task
  std::string document_id;
  std::string status;
};

// Starts the processing of one document (a task at the first stage and the status
// "processing"). Implemented by the workspace service's adapter. Fails with ErrAlreadyProcessing
// (its code kCodeAlreadyProcessing) when the document is "processing" already.
// Implementations are thread-safe.
class DocumentProcessingStarter {
 public:
  virtual ~DocumentProcessingStarter() = default;
  virtual base::Result<ProcessingStarted> StartDocProcessing(const base::Context& ctx,
                                                             std::string_view document_id,
                                                             const ProcessingOptions& options) = 0;
};

// The starter's refusal of a document that is being processed: a conflict with the code
// kCodeAlreadyProcessing and the text kAlreadyProcessingMessage.
inline constexpr std::string_view kCodeAlreadyProcessing = "document_already_processing";
inline constexpr std::string_view kAlreadyProcessingMessage = "document is already being processed";
const base::Error& ErrAlreadyProcessing();

// Finds the editable documents that qualify: no uploaded file, text not empty, `updated` before
// `cutoff`, status not "processing", and `last_processed` unset or before `updated`; longest
// idle first. Thread-safe.
class EditableDocumentsFinder {
 public:
  virtual ~EditableDocumentsFinder() = default;
  // The ids of at most `limit` documents.
  virtual base::Result<std::vector<std::string>> FindEditedDocuments(const base::Context& ctx,
                                                                     base::Time cutoff,
                                                                     int limit) = 0;
};

// The finder over the framework's record store (one query, the cutoff bound).
std::shared_ptr<EditableDocumentsFinder> NewAppEditableDocumentsFinder(framework::App& app);

struct EditableDocumentProcessorOptions {
  base::Duration processing_interval = std::chrono::minutes(5);
  base::Duration idle_threshold = std::chrono::minutes(5);
  int batch_size = 10;
  const base::Clock* clock = nullptr;  // default: the real clock
};

// The lifecycle service. Start and Stop are serialised; IsRunning may be called at any time.
// Thread-safe.
class EditableDocumentProcessor : public base::ServiceLifecycleManager {
 public:
  EditableDocumentProcessor(std::shared_ptr<EditableDocumentsFinder> finder,
                            std::shared_ptr<DocumentProcessingStarter> starter,
                            EditableDocumentProcessorOptions options = {});
  ~EditableDocumentProcessor() override;

  bool IsRunning() const { return running_.load(); }
  // "editable document processor is already running" when running (also after the parent
  // context ended and before Stop).
  base::Status Start(const base::Context& ctx) override;
  // Cancels the worker and waits for it; always succeeds.
  base::Status Stop(const base::Context& ctx) override;

  // One pass (normally run by the worker).
  void RunPass(const base::Context& ctx);

 private:
  void Work(const base::Context& ctx);

  std::shared_ptr<EditableDocumentsFinder> finder_;
  std::shared_ptr<DocumentProcessingStarter> starter_;
  EditableDocumentProcessorOptions options_;
  const base::Clock& clock_;
  std::mutex mu_;
  std::atomic<bool> running_{false};
  std::unique_ptr<base::TaskGroup> worker_;
};

}  // namespace tallowfen::document
