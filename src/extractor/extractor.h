// Content extraction, the first pipeline stage: the task's document becomes Markdown. An
// uploaded file is sent to the conversion service and the job polled to its end; an editable
// document (no uploaded file) already holds its Markdown and skips the service. On success the
// Markdown is written into the document's `text_content` and the conversion time into its
// metadata.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/keys.h"
#include "document/document.h"
#include "errors/app_error.h"
#include "importer/docling.h"
#include "pipeline/stage.h"

namespace tallowfen::framework {
class App;
}

namespace tallowfen::extractor {

inline constexpr std::string_view kKeyContentConvertedAt = "meta.extractor.content_converted_at";
inline constexpr base::Duration kDefaultJobPollInterval =
    std::chrono::milliseconds(config::DefaultOf(
        config::kImporterKeys, &config::ImporterSection::conversion_poll_interval_ms));
inline constexpr base::Duration kDefaultJobTimeout = std::chrono::minutes(30);

// The stage's result, stored as JSON: "content", "metadata", "processing_time" (nanoseconds)
// and "s3_result_files" (left out when empty).
struct ContentExtractionResult {
  std::string content;
  nlohmann::json metadata = nlohmann::json::object();
  base::Duration processing_time{};
  std::map<std::string, std::string> s3_result_files;
};
void to_json(nlohmann::json& j, const ContentExtractionResult& r);

// The bytes of a document's uploaded file. Thread-safe.
class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual base::Result<std::string> ReadFile(const base::Context& ctx, std::string_view document_id,
                                             std::string_view path) = 0;
};

// What happens to the Markdown of a converted file. Thread-safe.
class PostContentConvertor {
 public:
  virtual ~PostContentConvertor() = default;
  virtual base::Status HandleMarkdownContent(const base::Context& ctx, std::string_view account_id,
                                             std::string_view workspace_id,
                                             std::string_view document_id,
                                             std::string_view markdown) = 0;
};

// Writes the Markdown into the document (one transaction of the record store, so the document's
// record hooks and full-text index follow), then the conversion time as metadata through
// `metadata_writer` (optional; its failure is only logged).
std::shared_ptr<PostContentConvertor> NewPostContentConvertor(
    framework::App& app, std::shared_ptr<document::DocumentMetadataWriter> metadata_writer);

// ---- Errors (application errors; the cause stays attached)

errors::AppError NewFileReadError(std::string_view document_id, std::string_view path,
                                  const base::Error& cause);  // "file_not_found"
errors::AppError NewJobSubmissionError(std::string_view document_id,
                                       const base::Error& cause);  // "provider_error"
errors::AppError NewJobCompletionError(std::string_view document_id, std::string_view job_id,
                                       const base::Error& cause);  // "conversion_failed"
errors::AppError NewJobCancelledError(std::string_view document_id,
                                      std::string_view job_id);  // "conversion_failed"
errors::AppError NewJobTimeoutError(std::string_view document_id, std::string_view job_id,
                                    base::Duration limit);  // "timeout"
errors::AppError NewJobResultError(std::string_view document_id, std::string_view job_id,
                                   const base::Error& cause);  // "conversion_failed"
errors::AppError NewJobFailedError(std::string_view document_id, std::string_view job_id,
                                   std::string_view text);  // "conversion_failed"
errors::AppError NewUnknownJobStatusError(std::string_view document_id, std::string_view job_id,
                                          std::string_view status);  // "provider_error"
// The conversion service's failure `err` (an application error) with the name the file was sent
// under (`sent`, which may differ: notes.txt goes as notes.md) written as the name the owner
// uploaded it under, in its message and its details (the service's words, which the owner
// reads). Any other error is returned as it is.
base::Error NamedAsUploaded(const base::Error& err, std::string_view sent,
                            std::string_view uploaded);
errors::AppError ErrPostContentConvertorFailed(
    std::string_view document_id, const base::Error& cause);  // "post_content_convertor_failed"
// A result of `bytes` (as JSON) above what the stage-result cache stores; its cause carries
// pipeline::ResultTooLarge.
errors::AppError NewContentTooLargeError(std::string_view document_id,
                                         size_t bytes);  // "content_too_large"

// ---- MIME types

// The WHATWG MIME sniffing of the first 512 bytes of a content ("application/octet-stream" when
// nothing matches; text types carry "; charset=utf-8").
std::string SniffContentType(std::string_view content);

// The file name and MIME type a document's file is submitted with: the document's type, else
// the sniffed one, else the one of the name's extension; a ".txt" file (or "text/plain" type)
// goes as Markdown (".md", "text/markdown"), which the conversion service reads.
struct SubmittedFile {
  std::string name;
  std::string mime_type;
};
SubmittedFile FileForSubmission(const document::Document& doc, std::string_view content);

// ---- The stage

struct ContentExtractionOptions {
  base::Duration job_poll_interval = kDefaultJobPollInterval;
  base::Duration job_timeout = kDefaultJobTimeout;
};

// Thread-safe: a poller runs several tasks at once.
class ContentExtractionService final
    : public pipeline::StageService<document::Document, ContentExtractionResult> {
 public:
  // `post_content_convertor` may be null (the success step is then skipped).
  ContentExtractionService(std::shared_ptr<importer::ConversionService> conversion,
                           std::shared_ptr<FileReader> file_reader,
                           std::shared_ptr<PostContentConvertor> post_content_convertor,
                           ContentExtractionOptions options = {});

  std::string GetStage() const override;
  base::Result<ContentExtractionResult> ProcessTask(const base::Context& ctx,
                                                    const pipeline::TaskPtr& task,
                                                    const document::Document& doc) override;

 private:
  // "content_too_large" when the result's JSON exceeds what the stage-result cache stores.
  static base::Status CheckResultSize(std::string_view document_id,
                                      const ContentExtractionResult& result);
  base::Result<importer::ConversionResponse> PollJobCompletion(const base::Context& ctx,
                                                               std::string_view job_id,
                                                               std::string_view document_id);

  std::shared_ptr<importer::ConversionService> conversion_;
  std::shared_ptr<FileReader> file_reader_;
  std::shared_ptr<PostContentConvertor> post_content_convertor_;
  ContentExtractionOptions options_;
};

}  // namespace tallowfen::extractor
