/*
 * Produces the text of a document for the content extraction stage. An editable document hands
 * over its stored text; a document with a file is read, given a name and MIME type for submission,
 * sent to the conversion service and polled until the job ends. The result must pass the size
 * check before the markdown is written to the document's record. Failures come back as application
 * errors that name the document, with the service's wording changed back to the file name the
 * owner uploaded.
 */
#include "extractor/extractor.h"

#include <cctype>

#include <fmt/format.h>

#include "base/json.h"
#include "base/monotonic.h"
#include "framework/app.h"
#include "framework/http/event.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "log/log.h"
#include "metadata/metadata.h"
#include "pipeline/job_wait.h"
#include "pipeline/result_cache.h"

namespace tallowfen::extractor {

using errors::AppError;
using errors::NewAppError;

namespace {

// "30m0s", "1h0m0s", "45s", "1.5s" as a limit is printed.
std::string FormatLimit(base::Duration d) {
  // Anything below a millisecond is cut off. 90 minutes are 5,400,000 ms, so h is 1, m is 90 % 60
  // = 30 and the result "1h30m0s"; 90,500 ms leave 30,500 ms after the minute and give "1m30.5s".
  auto total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  int64_t h = total_ms / 3'600'000;
  int64_t m = (total_ms / 60'000) % 60;
  int64_t ms = total_ms % 60'000;
  std::string secs = ms % 1000 == 0 ? fmt::format("{}s", ms / 1000)
                                    : fmt::format("{}s", static_cast<double>(ms) / 1000.0);
  if (h > 0) return fmt::format("{}h{}m{}", h, m, secs);
  if (m > 0) return fmt::format("{}m{}", m, secs);
  return secs;
}

// The extension of a name: from the last "." after the last "/", the dot included.
std::string_view Extension(std::string_view name) {
  // A dot before the last slash belongs to a folder, so "v1.2/readme" has no extension. The view
  // returned points into the argument, which must outlive it.
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return name.substr(dot);
}

// Saves the markdown in the document's record and then notes the time of conversion as metadata.
// The first write decides the outcome; the second is best effort. The app is held by reference and
// must outlive this object.
class PostContentConvertorImpl final : public PostContentConvertor {
 public:
  PostContentConvertorImpl(framework::App& app,
                           std::shared_ptr<document::DocumentMetadataWriter> metadata_writer)
      : app_(app), metadata_writer_(std::move(metadata_writer)) {}

  base::Status HandleMarkdownContent(const base::Context& ctx, std::string_view account_id,
                                     std::string_view workspace_id, std::string_view document_id,
                                     std::string_view markdown) override {
    (void)account_id;
    (void)workspace_id;
    auto st = app_.Store().RunInTransaction([&](framework::store::Store& tx) -> base::Status {
      auto doc = tx.FindRecordById("vq_documents", document_id);
      if (!doc) return base::Fail(ErrPostContentConvertorFailed(document_id, doc.error()));
      doc->Set("text_content", std::string(markdown));
      if (auto saved = tx.Save(*doc); !saved)
        return base::Fail(ErrPostContentConvertorFailed(document_id, saved.error()));
      return base::Ok();
    });
    if (!st) return st;
    log::Debug()
        .Str("document_id", document_id)
        .Int64("text_content_length", static_cast<int64_t>(markdown.size()))
        .Msg("Updated text_content field in the documents collection");
    // The writer may be null, and then no time is noted. A failed upsert is just logged, because
    // the text is already stored by now and the stage should not fail over a timestamp.
    if (metadata_writer_) {
      std::string now = metadata::FormatRFC3339(base::Clock::Real().Now());
      if (auto up = metadata_writer_->UpsertDocumentMetadata(
              ctx, document_id, kKeyContentConvertedAt, now, metadata::kValueTypeUTCTimestamp);
          !up) {
        log::Warn()
            .Err(up.error())
            .Str("document_id", document_id)
            .Msg("Failed to upsert extractor content_converted_at metadata");
      }
    }
    return base::Ok();
  }

 private:
  framework::App& app_;
  std::shared_ptr<document::DocumentMetadataWriter> metadata_writer_;
};

}  // namespace

// This is also the form whose size CheckResultSize measures. Metadata that is not an object is
// written as {}, the time is a whole number of nanoseconds (1.5 s is 1500000000), and an empty
// file list is left out.
void to_json(nlohmann::json& j, const ContentExtractionResult& r) {
  j = nlohmann::json::object();
  j["content"] = r.content;
  j["metadata"] = r.metadata.is_object() ? r.metadata : nlohmann::json::object();
  j["processing_time"] =
      std::chrono::duration_cast<std::chrono::nanoseconds>(r.processing_time).count();
  if (!r.s3_result_files.empty()) j["s3_result_files"] = r.s3_result_files;
}

std::shared_ptr<PostContentConvertor> NewPostContentConvertor(
    framework::App& app, std::shared_ptr<document::DocumentMetadataWriter> metadata_writer) {
  return std::make_shared<PostContentConvertorImpl>(app, std::move(metadata_writer));
}

// ---- Errors

AppError NewFileReadError(std::string_view document_id, std::string_view path,
                          const base::Error& cause) {
  // By the conventions of KindOfCode this code means kNotFound, whatever made the read fail; the
  // cause tells the actual reason.
  return NewAppError(
      "file_not_found",
      fmt::format("failed to read file for document {} at path {}", document_id, path), cause);
}
AppError NewJobSubmissionError(std::string_view document_id, const base::Error& cause) {
  return NewAppError("provider_error",
                     fmt::format("failed to submit job for document {}", document_id), cause);
}
AppError NewJobCompletionError(std::string_view document_id, std::string_view job_id,
                               const base::Error& cause) {
  // A "_failed" code with a cause leaves the kind to that cause. A job that timed out thus has
  // "conversion_failed" as its outermost code but still shows the kUnavailable of the "timeout"
  // error inside.
  return NewAppError(
      "conversion_failed",
      fmt::format("job completion failed for document {}, job {}", document_id, job_id), cause);
}
AppError NewJobCancelledError(std::string_view document_id, std::string_view job_id) {
  return NewAppError("conversion_failed",
                     fmt::format("job cancelled for document {}, job {}", document_id, job_id));
}
AppError NewJobTimeoutError(std::string_view document_id, std::string_view job_id,
                            base::Duration limit) {
  // The document id follows the shared message constant directly, so the constant has to bring its
  // own separator. A limit of 30 minutes ends the text with "after 30m0s".
  return NewAppError("timeout", fmt::format("{}{}, job {} after {}", pipeline::kJobTimeLimitMessage,
                                            document_id, job_id, FormatLimit(limit)));
}
AppError NewJobResultError(std::string_view document_id, std::string_view job_id,
                           const base::Error& cause) {
  return NewAppError(
      "conversion_failed",
      fmt::format("failed to get job result for document {}, job {}", document_id, job_id), cause);
}
AppError NewJobFailedError(std::string_view document_id, std::string_view job_id,
                           std::string_view text) {
  AppError e =
      NewAppError("conversion_failed",
                  fmt::format("job failed for document {}, job {}: {}", document_id, job_id, text));
  // The service's own words, for the reason the document's owner reads.
  e.details = std::string(text);
  return e;
}
AppError NewUnknownJobStatusError(std::string_view document_id, std::string_view job_id,
                                  std::string_view status) {
  return NewAppError("provider_error", fmt::format("unknown job status for document {}, job {}: {}",
                                                   document_id, job_id, status));
}
AppError ErrPostContentConvertorFailed(std::string_view document_id, const base::Error& cause) {
  return NewAppError("post_content_convertor_failed",
                     fmt::format("post-content-convertor failed for document {}", document_id),
                     cause);
}

// The cause carries the byte count as a pipeline::ResultTooLarge payload, so code can recognise
// this failure by type instead of by its wording.
AppError NewContentTooLargeError(std::string_view document_id, size_t bytes) {
  std::string text = fmt::format("content of document {} takes {} bytes, above the limit of {}",
                                 document_id, bytes, pipeline::kMaxResultFileBytes);
  return NewAppError("content_too_large", text,
                     base::Error::WithPayload(text, pipeline::ResultTooLarge{bytes}));
}

// ---- The file's name in the service's words

namespace {

// Decides where a name ends inside a sentence: a blank, quote or slash next to it is a boundary, a
// letter or hyphen means a longer name.
bool IsSentFileNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// `text` with each whole `sent` (not part of a longer name) written as `uploaded`.
std::string WithUploadedName(std::string_view text, std::string_view sent,
                             std::string_view uploaded) {
  // With "a.md" sent and "a.txt" uploaded, "a.md failed, data.md kept, see a.md." becomes "a.txt
  // failed, data.md kept, see a.txt.": the hit inside "data.md" follows a "t" and is skipped, and
  // the last full stop ends the text. `from` marks the input already copied.
  std::string out;
  size_t from = 0;
  // The search moves on by one character, so a rejected hit cannot hide one that overlaps it. The
  // test of `at` against `from` below then drops hits that reach into a name already replaced.
  for (size_t at = text.find(sent); at != std::string_view::npos; at = text.find(sent, at + 1)) {
    size_t end = at + sent.size();
    bool starts = at == 0 || !IsSentFileNameChar(text[at - 1]);
    // A full stop may end the sentence right after the name.
    bool ends =
        end == text.size() || !IsSentFileNameChar(text[end]) ||
        (text[end] == '.' && (end + 1 == text.size() || !IsSentFileNameChar(text[end + 1])));
    if (!starts || !ends || at < from) continue;
    out.append(text.substr(from, at - from)).append(uploaded);
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

// The service knows the file by its submitted name, such as "notes.md" for an uploaded
// "notes.txt". Just the outermost error is rewritten, in a copy: code, kind and cause stay as they
// were. An error that is no application error comes back unchanged, as does any error when a name
// is empty or both are equal.
base::Error NamedAsUploaded(const base::Error& err, std::string_view sent,
                            std::string_view uploaded) {
  const errors::AppError* app = errors::As(err);
  if (app == nullptr || sent.empty() || uploaded.empty() || sent == uploaded) return err;
  errors::AppError renamed = *app;
  renamed.message = WithUploadedName(app->message, sent, uploaded);
  renamed.details = WithUploadedName(app->details, sent, uploaded);
  return renamed.ToError();
}

// ---- MIME types

SubmittedFile FileForSubmission(const document::Document& doc, std::string_view content) {
  // The recorded type comes first, then a guess from the content when none is recorded, then the
  // extension when the type is still missing or generic. Plain text is finally passed off as
  // markdown.
  SubmittedFile out{doc.name, doc.mime_type.value_or("")};
  if (out.mime_type.empty()) out.mime_type = SniffContentType(content);
  // Views doc.name rather than out.name, so it stays valid when out.name is replaced below.
  std::string_view ext = Extension(doc.name);
  if (out.mime_type == "application/octet-stream" || out.mime_type.empty()) {
    if (!ext.empty()) {
      std::string by_ext = framework::http::MimeTypeByExtension(doc.name);
      if (!by_ext.empty() && by_ext != "application/octet-stream") out.mime_type = by_ext;
    }
  }
  if (ext == ".txt" || out.mime_type == "text/plain") {
    // The extension test guarantees the four characters cut here, so "notes.txt" becomes
    // "notes.md". Plain text under another extension gets the suffix added: "server.log" becomes
    // "server.log.md".
    std::string converted =
        ext == ".txt" ? doc.name.substr(0, doc.name.size() - 4) + ".md" : doc.name + ".md";
    log::Info()
        .Str("original_name", doc.name)
        .Str("converted_name", converted)
        .Str("document_id", doc.id)
        .Msg("Converting .txt file to .md format for docling compatibility");
    out.name = std::move(converted);
    out.mime_type = "text/markdown";
  }
  return out;
}

// ---- The stage

ContentExtractionService::ContentExtractionService(
    std::shared_ptr<importer::ConversionService> conversion,
    std::shared_ptr<FileReader> file_reader,
    std::shared_ptr<PostContentConvertor> post_content_convertor, ContentExtractionOptions options)
    : conversion_(std::move(conversion)),
      file_reader_(std::move(file_reader)),
      post_content_convertor_(std::move(post_content_convertor)),
      options_(options) {}

std::string ContentExtractionService::GetStage() const {
  return std::string(pipeline::kStageContentExtraction);
}

// Blocks until the conversion job ends, is cancelled or runs out of time. The branch for editable
// documents skips the post-content convertor, since its text comes from text_content, the field
// that convertor fills.
base::Result<ContentExtractionResult> ContentExtractionService::ProcessTask(
    const base::Context& ctx, const pipeline::TaskPtr& task, const document::Document& doc) {
  // A steady clock keeps the measured time right when the system clock is changed. The lambda
  // measures afresh on each call.
  const auto start = base::SteadyNow();
  auto elapsed = [&] { return base::SteadyNow() - start; };
  if (!doc.HasFile()) {
    ContentExtractionResult result;
    result.content = doc.text_content.value_or("");
    result.metadata = {{"source", "editable_document"}};
    result.processing_time = elapsed();
    if (auto st = CheckResultSize(doc.id, result); !st) return base::Fail(st.error());
    log::Info()
        .Str("task_id", task->GetID())
        .Str("document_id", doc.id)
        .Int64("content_length", static_cast<int64_t>(result.content.size()))
        .Dur("processing_time", result.processing_time)
        .Msg("Content extraction completed for editable document");
    return result;
  }
  auto bytes = file_reader_->ReadFile(ctx, doc.id, doc.path);
  if (!bytes) return base::Fail(NewFileReadError(doc.id, doc.path, bytes.error()));
  // Must run before the bytes are moved into the request, because the MIME type may be guessed
  // from them. The submitted name is needed again if the job fails.
  SubmittedFile file = FileForSubmission(doc, *bytes);
  importer::ConversionRequest request;
  request.file_name = file.name;
  request.mime_type = file.mime_type;
  request.file_data = std::move(*bytes);
  request.metadata = {{"document_id", doc.id}, {"task_id", task->GetID()}};
  auto job = conversion_->SubmitTask(ctx, request);
  if (!job) return base::Fail(NewJobSubmissionError(doc.id, job.error()));
  log::Info()
      .Str("task_id", task->GetID())
      .Str("document_id", doc.id)
      .Msg("Content extraction job submitted");
  auto converted = PollJobCompletion(ctx, *job, doc.id);
  if (!converted) {
    // Renaming comes before wrapping, because NamedAsUploaded looks at the outermost error alone
    // and would miss the service's words one level down.
    return base::Fail(NewJobCompletionError(
        doc.id, *job, NamedAsUploaded(converted.error(), file.name, doc.name)));
  }
  log::Info()
      .Str("task_id", task->GetID())
      .Str("document_id", doc.id)
      .Dur("processing_time", elapsed())
      .Msg("Content extraction completed");
  ContentExtractionResult result;
  result.content = std::move(converted->markdown);
  result.metadata = nlohmann::json::object();
  for (const auto& [k, v] : converted->metadata) result.metadata[k] = v;
  result.processing_time = elapsed();
  // A text too large to keep as the stage's result fails here, before it is written into the
  // document.
  if (auto st = CheckResultSize(doc.id, result); !st) return base::Fail(st.error());
  // Without a convertor the text is returned but not written to the document here.
  if (post_content_convertor_) {
    if (auto st = post_content_convertor_->HandleMarkdownContent(
            ctx, task->GetAccountID(), task->GetWorkspaceID(), task->GetDocumentID(),
            result.content);
        !st) {
      return base::Fail(ErrPostContentConvertorFailed(task->GetDocumentID(), st.error()));
    }
  }
  return result;
}

// Measures the serialised JSON, not the markdown, because metadata and escapes take room too: a
// line break is one byte in the content and two in JSON. A result of exactly the limit passes.
// Fields set after this check would escape the count, so callers fill in the result first.
base::Status ContentExtractionService::CheckResultSize(std::string_view document_id,
                                                       const ContentExtractionResult& result) {
  size_t bytes = base::DumpJson(nlohmann::json(result)).size();
  if (bytes <= pipeline::kMaxResultFileBytes) return base::Ok();
  log::Warn()
      .Str("document_id", document_id)
      .Int64("result_bytes", static_cast<int64_t>(bytes))
      .Msg("Content extraction result exceeds the stage-result limit");
  return base::Fail(NewContentTooLargeError(document_id, bytes));
}

// Asks for the status once per tick of the waiter. A failed status request does not end the job;
// it is logged and tried again at the next tick, so the waiter's time limit and cancellation are
// what bound such retries.
base::Result<importer::ConversionResponse> ContentExtractionService::PollJobCompletion(
    const base::Context& ctx, std::string_view job_id, std::string_view document_id) {
  pipeline::JobWaiter waiter(ctx, options_.job_poll_interval, options_.job_timeout);
  while (true) {
    switch (waiter.Next()) {
      case pipeline::JobWaiter::Outcome::kCancelled:
        return base::Fail(NewJobCancelledError(document_id, job_id));
      case pipeline::JobWaiter::Outcome::kTimedOut:
        return base::Fail(NewJobTimeoutError(document_id, job_id, options_.job_timeout));
      // The break leaves the switch, not the loop, and goes on to the status request.
      case pipeline::JobWaiter::Outcome::kTick:
        break;
    }
    auto status = conversion_->GetTaskStatus(ctx, job_id);
    if (!status) {
      log::Error().Err(status.error()).Str("task_id", job_id).Msg("Failed to get job status");
      continue;
    }
    const std::string& s = status->task_status;
    if (s == importer::contract::kStatusPending || s == importer::contract::kStatusStarted) {
      log::Debug()
          .Str("task_id", job_id)
          .Str("status", s)
          .Msg("Content extraction job in progress");
      continue;
    }
    // Partial success counts as success. Unlike a failed status request, a failure to fetch the
    // result is final.
    if (s == importer::contract::kStatusSuccess || s == importer::contract::kStatusPartialSuccess) {
      auto result = conversion_->GetTaskResult(ctx, job_id);
      if (!result) return base::Fail(NewJobResultError(document_id, job_id, result.error()));
      return std::move(*result);
    }
    if (s == importer::contract::kStatusFailure) {
      return base::Fail(
          NewJobFailedError(document_id, job_id, status->error.value_or("unknown error")));
    }
    // A status not known here ends the wait at once instead of polling on until the time limit.
    return base::Fail(NewUnknownJobStatusError(document_id, job_id, s));
  }
}

}  // namespace tallowfen::extractor
