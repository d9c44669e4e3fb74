/*
 * Runs the chunking stage: it takes markdown from the stage input, has the importer's chunking
 * service split it as a job, waits for that job and, if asked to, stores the chunks. ProcessTask
 * checks the input, builds and submits the request, then hands the job id to PollTaskCompletion,
 * which asks for the status until the job ends or the wait does. The chunks go to the PostChunker
 * before the result is returned, so a storage failure fails the stage. PostChunkerImpl replaces
 * the document's rows in vq_chunks within one transaction.
 */
#include "chunking/chunking.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/monotonic.h"
#include "base/strings.h"
#include "framework/app.h"
#include "framework/db/timestamp.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "log/log.h"
#include "pipeline/job_wait.h"

namespace tallowfen::chunking {

using errors::AppError;
using errors::NewAppError;

namespace {

class PostChunkerImpl final : public PostChunker {
 public:
  // A batch size of zero or less becomes 100. The value is the step of the loop in HandleChunks,
  // which would never advance with a step of 0.
  PostChunkerImpl(framework::App& app, int batch_size)
      : app_(app), batch_size_(batch_size > 0 ? batch_size : 100) {}

  base::Status HandleChunks(const base::Context& ctx, std::string_view account_id,
                            std::string_view workspace_id, std::string_view document_id,
                            const std::vector<importer::Chunk>& chunks) override {
    (void)ctx;
    (void)account_id;
    // The delete and the inserts go through tx, not app_.Store(), so that they belong to the same
    // transaction. Deleting first means that chunking a document again replaces its rows instead
    // of adding to them. With no chunks only the delete runs, which leaves the document without
    // rows.
    return app_.Store().RunInTransaction([&](framework::store::Store& tx) -> base::Status {
      // By document alone: rows written under an earlier workspace go too.
      if (auto st = tx.Exec("DELETE FROM vq_chunks WHERE document = {:document}",
                            {{"document", std::string(document_id)}});
          !st) {
        return base::Fail(ErrPostChunkerFailed(document_id, st.error()));
      }
      // The stored form of every record's times; rows written earlier in the long text form of
      // a time still read, as the date-time parser takes both.
      const std::string now = framework::db::FormatTimestamp(base::Clock::Real().Now());
      // With 250 chunks and a batch size of 100 the ranges are [0, 100), [100, 200) and [200,
      // 250), the last one cut short by std::min. Each chunk is still its own INSERT, and all
      // batches share the one transaction.
      for (size_t start = 0; start < chunks.size(); start += static_cast<size_t>(batch_size_)) {
        size_t end = std::min(chunks.size(), start + static_cast<size_t>(batch_size_));
        for (size_t i = start; i < end; ++i) {
          const importer::Chunk& c = chunks[i];
          auto st = tx.Exec(
              "INSERT INTO vq_chunks (workspace, document, chunk_index, text_content, headings, "
              "created, updated) VALUES ({:workspace}, {:document}, {:chunk_index}, "
              "{:text_content}, {:headings}, {:created}, {:updated})",
              {{"workspace", std::string(workspace_id)},
               {"document", std::string(document_id)},
               {"chunk_index", c.chunk_index},
               {"text_content", c.text},
               {"headings", base::Join(c.headings, kHeadingsSeparator)},
               {"created", now},
               {"updated", now}});
          // The first failed insert leaves both loops, and its error becomes the status of the
          // transaction callback.
          if (!st) return base::Fail(ErrPostChunkerFailed(document_id, st.error()));
        }
      }
      return base::Ok();
    });
  }

 private:
  // Held by reference, so the app must outlive this object.
  framework::App& app_;
  int batch_size_;
};

}  // namespace

void to_json(nlohmann::json& j, const ChunkingStageResult& r) {
  // Through text, which also replaces invalid UTF-8 in the service's texts.
  auto parsed = base::ParseJson(base::DumpJson(importer::ChunkingResultToJson(r.result)));
  // Text that does not parse back gives an empty object, as to_json has no return value to report
  // an error with.
  j = parsed ? std::move(*parsed) : nlohmann::json::object();
}

std::shared_ptr<PostChunker> NewPostChunker(framework::App& app, int batch_size) {
  return std::make_shared<PostChunkerImpl>(app, batch_size);
}

AppError ErrChunkingFailed(std::string_view job_id, const base::Error& cause) {
  return NewAppError("chunking_failed", fmt::format("chunking failed for task {}", job_id), cause);
}
AppError ErrInvalidContent(std::string_view reason) {
  return NewAppError("invalid_content", fmt::format("invalid content: {}", reason));
}
AppError ErrInvalidInputType(std::string_view expected, std::string_view got) {
  return NewAppError("invalid_input_type",
                     fmt::format("invalid input type: expected {}, got {}", expected, got));
}
// Shares the code "chunking_failed" with ErrChunkingFailed, so callers that look at the code alone
// cannot tell a storage failure from a failed job; the message does.
AppError ErrPostChunkerFailed(std::string_view document_id, const base::Error& cause) {
  return NewAppError("chunking_failed",
                     fmt::format("post-chunker failed for document {}", document_id), cause);
}

ChunkingService::ChunkingService(std::shared_ptr<importer::ChunkingService> chunker, Config config,
                                 std::shared_ptr<PostChunker> post_chunker, ChunkingOptions options)
    : chunker_(std::move(chunker)),
      config_(std::move(config)),
      post_chunker_(std::move(post_chunker)),
      options_(options) {}

std::string ChunkingService::GetStage() const { return std::string(pipeline::kStageChunking); }

base::Result<ChunkingStageResult> ChunkingService::ProcessTask(const base::Context& ctx,
                                                               const pipeline::TaskPtr& task,
                                                               const pipeline::StageInput& input) {
  const auto start = base::SteadyNow();
  // get_if yields null when the input holds another alternative, so an input that is not JSON and
  // a JSON value that is not an object end in the same error.
  const nlohmann::json* object = std::get_if<nlohmann::json>(&input);
  if (object == nullptr || !object->is_object()) {
    return base::Fail(ErrInvalidInputType("content extraction result or map with content",
                                          pipeline::StageInputTypeName(input)));
  }
  auto content = object->find("content");
  if (content == object->end() || !content->is_string()) {
    // The iterator may be dereferenced only when it is not end(), so a missing field is reported
    // as "none" and a wrong one by its JSON type: {"content": 5} gives "expected content field as
    // string, got number".
    std::string got = content == object->end() ? "none" : content->type_name();
    return base::Fail(ErrInvalidInputType("content field as string", got));
  }
  // A reference into the input's JSON; the text is copied once, into request.content. Only a
  // zero-length string is rejected next, so content made of white space still goes to the service.
  const std::string& markdown = content->get_ref<const std::string&>();
  if (markdown.empty()) return base::Fail(ErrInvalidContent("empty content"));

  importer::ChunkingRequest request;
  // A token limit of zero or less, like an empty tokenizer name, counts as not configured and
  // takes the default. The boolean options have no such fallback: false is sent as false.
  request.max_tokens = config_.max_tokens > 0 ? config_.max_tokens : kDefaultMaxTokens;
  request.tokenizer =
      config_.tokenizer.empty() ? std::string(kDefaultTokenizer) : config_.tokenizer;
  request.merge_peers = config_.merge_peers;
  request.include_raw_text = config_.include_raw_text;
  request.use_markdown_tables = config_.use_markdown_tables;
  request.include_converted_doc = config_.include_converted_doc;
  request.content = markdown;
  request.filename = std::string(kChunkFilename);
  log::Debug()
      .Str("task_id", task->GetID())
      .Str("document_id", task->GetDocumentID())
      .Str("tokenizer", request.tokenizer)
      .Bool("merge_peers", request.merge_peers)
      .Bool("include_raw_text", request.include_raw_text)
      .Bool("use_markdown_tables", request.use_markdown_tables)
      .Bool("include_converted_doc", request.include_converted_doc)
      .Int64("content length", static_cast<int64_t>(markdown.size()))
      .Str("filename", request.filename)
      .Msg("Chunking request");
  auto job = chunker_->SubmitTask(ctx, request);
  // There is no job id yet when submission fails, hence the empty one. The errors after this point
  // carry the id of the chunking job, not task->GetID().
  if (!job) return base::Fail(ErrChunkingFailed("", job.error()));
  log::Info()
      .Str("task_id", task->GetID())
      .Str("document_id", task->GetDocumentID())
      .Msg("Chunking task submitted");
  auto result = PollTaskCompletion(ctx, *job);
  if (!result) return base::Fail(ErrChunkingFailed(*job, result.error()));
  log::Info()
      .Str("task_id", task->GetID())
      .Str("document_id", task->GetDocumentID())
      .Int("chunks_count", static_cast<int>(result->chunks.size()))
      .Dur("processing_time", base::SteadyNow() - start)
      .Msg("Chunking completed");
  // A null post-chunker means that the chunks are returned without being stored. This step must
  // come before the return below, which moves the result away.
  if (post_chunker_) {
    if (auto st = post_chunker_->HandleChunks(ctx, task->GetAccountID(), task->GetWorkspaceID(),
                                              task->GetDocumentID(), result->chunks);
        !st) {
      return base::Fail(ErrPostChunkerFailed(task->GetDocumentID(), st.error()));
    }
  }
  return ChunkingStageResult{std::move(*result)};
}

// Each round asks the waiter first and the service second, so cancellation and timeout are also
// checked after every round that ends in continue. The loop is left only by a return.
base::Result<importer::ChunkingResult> ChunkingService::PollTaskCompletion(
    const base::Context& ctx, std::string_view job_id) {
  pipeline::JobWaiter waiter(ctx, options_.job_poll_interval, options_.job_timeout);
  while (true) {
    switch (waiter.Next()) {
      case pipeline::JobWaiter::Outcome::kCancelled:
        // The context's own error is preferred as the cause; ErrCanceled stands in when the
        // context reports none.
        return base::Fail(ErrChunkingFailed(job_id, ctx.Err().value_or(base::ErrCanceled())));
      case pipeline::JobWaiter::Outcome::kTimedOut:
        return base::Fail(ErrChunkingFailed(job_id, base::Error("chunking task timed out")));
      case pipeline::JobWaiter::Outcome::kTick:
        // Leaves only the switch; the round goes on to the status request.
        break;
    }
    auto status = chunker_->GetTaskStatus(ctx, job_id);
    if (!status) {
      log::Error()
          .Err(status.error())
          .Str("task_id", job_id)
          .Msg("Failed to get chunking task status");
      // A failed status request does not fail the job. It is logged and tried again on the next
      // tick, so if the requests keep failing, it is the waiter that ends the loop.
      continue;
    }
    const std::string& s = status->task_status;
    if (s == importer::contract::kStatusPending || s == importer::contract::kStatusStarted) {
      log::Debug().Str("task_id", job_id).Str("status", s).Msg("Chunking task in progress");
      continue;
    }
    // Partial success is handled just like success, and the caller gets whatever result the
    // service returns. Unlike the status request, a failed result fetch is not tried again.
    if (s == importer::contract::kStatusSuccess || s == importer::contract::kStatusPartialSuccess) {
      auto result = chunker_->GetTaskResult(ctx, job_id);
      if (!result) return base::Fail(ErrChunkingFailed(job_id, result.error()));
      return std::move(*result);
    }
    if (s == importer::contract::kStatusFailure) {
      return base::Fail(ErrChunkingFailed(
          job_id, base::Error(fmt::format("chunking task failed: {}",
                                          status->error.value_or("unknown error")))));
    }
    // A status outside the handled set fails at once, so a new in-progress status of the service
    // has to be added to the check above before jobs can pass through it.
    return base::Fail(
        ErrChunkingFailed(job_id, base::Error(fmt::format("unknown task status: {}", s))));
  }
}

}  // namespace tallowfen::chunking
