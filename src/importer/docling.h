// The client of the document-conversion service's asynchronous HTTP API (docling-serve): a job
// is submitted as a multipart POST and answered with a task id, its state is polled, and the
// result of a finished task is fetched.
//
// Two layers:
//  - DoclingAPI (DoclingClient): one base URL; sends the three kinds of request with retries on
//    transport failures and overloaded replies, checks status codes and decodes the replies.
//  - AsyncTaskService<Request, Result>: one job kind (conversion to Markdown, or hybrid
//    chunking); turns a typed request into the multipart form, a result reply into a typed
//    result, and reaches the service through a provider of DoclingAPI clients (one address, or
//    the failover pool when fallback addresses are configured).
//
// Errors are errors::AppError values with the codes "task_submission_failed",
// "task_status_check_failed", "task_result_retrieval_failed", "http_error" and
// "connection_failed"; the caller's context ending is returned as the context's own error
// (wrapped by status and result requests).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "errors/app_error.h"
#include "fallback/provider.h"
#include "framework/httpclient/httpclient.h"
#include "importer/docling_contract.h"
#include "log/log.h"

namespace tallowfen::importer {

// ---- Settings

// The client settings shared by both job kinds (the `importer` section).
struct Config {
  std::string url;                             // primary base URL; "" means kDefaultBaseURL
  std::vector<std::string> fallback_urls;      // base URLs of fallback services
  std::string api_key;                         // "X-Api-Key" on every request when not empty
  std::map<std::string, std::string> headers;  // extra headers of every request
  int max_retries = 0;                         // retries after the first attempt; <= 0: 3
  base::Duration retry_delay{};                // base of the exponential back-off; <= 0: 2 s
  int health_check_interval = 0;               // seconds, failover pool; <= 0: 30
};

// A base URL as the client uses it: one trailing "/" removed, "" replaced by kDefaultBaseURL.
std::string NormalizeBaseURL(std::string_view url);

// Waits `d`; false when `ctx` ended first. Tests inject one that records the back-off.
using Sleeper = std::function<bool(const base::Context& ctx, base::Duration d)>;

struct ClientOptions {
  Sleeper sleeper;     // default: waits on the context
  log::Logger logger;  // default: the process logger
};

// ---- Wire types

// Task states as the service reports them ("pending", "started", "success", "partial_success",
// "failure"; see contract::kStatus...).
using TaskStatus = std::string;

struct TaskStatusResponse {
  std::string task_id;
  std::string task_type;  // the service's name for the job kind; not interpreted
  TaskStatus task_status;
  std::optional<std::string> error;  // set on failure
};

// ---- Conversion to Markdown

struct ConversionOptions {
  bool enable_ocr = false;
  std::string language;
  bool preserve_layout = false;
  int64_t max_file_size = 0;
  int timeout = 0;
  std::map<std::string, std::string> custom_headers;
};

struct ConversionRequest {
  std::string file_path;                               // not sent
  std::string file_data;                               // the file's bytes
  std::string file_name;                               // "" is sent as "file"
  std::string mime_type;                               // decides OCR
  std::optional<ConversionOptions> options;            // not sent
  nlohmann::json metadata = nlohmann::json::object();  // not sent
};

struct FileInfo {
  std::string name;
  std::string mime_type;
  int64_t size = 0;
};

struct ConversionResponse {
  std::string markdown;
  std::map<std::string, std::string> metadata;  // {"provider": "docling"}
  std::vector<std::string> warnings;
  base::Duration processing_time{};   // the service's own time
  std::optional<FileInfo> file_info;  // never filled
};

// ---- Hybrid chunking

struct ChunkingRequest {
  int max_tokens = 0;
  std::string tokenizer;
  bool merge_peers = false;
  bool include_raw_text = false;
  bool use_markdown_tables = false;
  bool include_converted_doc = false;
  std::string content;   // the Markdown
  std::string filename;  // file name of the uploaded part
};

struct Chunk {
  std::string filename;
  int64_t chunk_index = 0;
  std::string text;
  std::string raw_text;  // optional
  int64_t num_tokens = 0;
  std::vector<std::string> headings;
  std::vector<std::string> captions;
  std::vector<std::string> doc_items;
  std::vector<int64_t> page_numbers;
  nlohmann::json metadata;  // an object, or null when absent
};

struct ChunkingResult {
  std::vector<Chunk> chunks;  // in the service's order
  std::vector<nlohmann::json> documents;
  base::Duration processing_time{};
};

// The stored form of a chunking result: {"chunks": [...], "documents": [...] (omitted when
// empty), "processing_time": nanoseconds}; a chunk's optional keys are omitted when empty.
nlohmann::ordered_json ChunkToJson(const Chunk& chunk);
nlohmann::ordered_json ChunkingResultToJson(const ChunkingResult& result);
// Reads the stored form (or a chunking result reply, whose "processing_time" is in seconds when
// `seconds` is true). Keys not listed are ignored; a listed key of the wrong type fails.
base::Result<Chunk> ChunkFromJson(const nlohmann::json& j);
base::Result<ChunkingResult> ChunkingResultFromJson(const nlohmann::json& j, bool seconds = false);

// ---- Errors

// "task_submission_failed", "failed to submit <task type> task".
errors::AppError ErrTaskSubmissionFailed(std::string_view task_type, base::Error cause);
// "task_status_check_failed", "failed to check status for task <id>".
errors::AppError ErrTaskStatusCheckFailed(std::string_view task_id, base::Error cause);
// "task_result_retrieval_failed", "failed to retrieve result for task <id>".
errors::AppError ErrTaskResultRetrievalFailed(std::string_view task_id, base::Error cause);
// "http_error", "HTTP error <status>: <text>".
errors::AppError ErrHTTPError(int status, std::string_view text);

// Whether a failed call may succeed when made again (a timeout, a reset, a broken pipe, a name
// not found) and whether it says the service could not be reached (refused, unreachable): told
// by the HTTP client's class of the transport failure; an error without one (another client's)
// by the text rules below.
bool IsRetryableError(const base::Error& err);
bool IsConnectionError(const base::Error& err);
// The rules on a transport error's text: retry (case-sensitive) and could not be reached
// (lower-cased).
bool IsRetryableError(std::string_view text);
bool IsConnectionError(std::string_view text);

// The back-off before retry number k+1 (k = 0 after the first attempt): base * 2^k, at most
// 120 s; a base of zero or less means 2 s.
base::Duration RetryDelay(base::Duration base, int k);

// ---- Client of one address

// Thread-safe.
class DoclingAPI {
 public:
  virtual ~DoclingAPI() = default;
  // The fetched result reply (status 200-202) of a finished task, its body read whole.
  virtual base::Result<framework::httpclient::Response> GetTaskResult(const base::Context& ctx,
                                                                      std::string_view task_id) = 0;
  virtual base::Result<TaskStatusResponse> GetTaskStatus(const base::Context& ctx,
                                                         std::string_view task_id) = 0;
  // Sends a prepared request (method, body and Content-Type set, no URL) to base URL +
  // `endpoint` and returns the task id of the reply.
  virtual base::Result<std::string> SubmitTask(const base::Context& ctx, std::string_view endpoint,
                                               const framework::httpclient::Request& request) = 0;
};

// Thread-safe; keeps no state between calls.
class DoclingClient : public DoclingAPI {
 public:
  DoclingClient(std::string_view base_url,
                std::shared_ptr<const framework::httpclient::Client> http, Config config,
                ClientOptions options = {});

  const std::string& base_url() const { return base_url_; }

  base::Result<framework::httpclient::Response> GetTaskResult(const base::Context& ctx,
                                                              std::string_view task_id) override;
  base::Result<TaskStatusResponse> GetTaskStatus(const base::Context& ctx,
                                                 std::string_view task_id) override;
  base::Result<std::string> SubmitTask(const base::Context& ctx, std::string_view endpoint,
                                       const framework::httpclient::Request& request) override;

 private:
  // Sends with retries; see the .cc for the rules.
  base::Result<framework::httpclient::Response> DoWithRetry(
      const base::Context& ctx, const framework::httpclient::Request& request) const;
  void AddHeaders(framework::httpclient::Request& request) const;

  std::string base_url_;
  std::shared_ptr<const framework::httpclient::Client> http_;
  Config config_;
  ClientOptions options_;
};

using APIProvider = fallback::ServiceProvider<DoclingAPI>;

// The provider of a single address: makes its client on the first call and keeps it;
// OnErrorService returns the same client; Close does nothing. Thread-safe.
class SimpleAPIProvider : public APIProvider {
 public:
  explicit SimpleAPIProvider(fallback::ServiceFactory<DoclingAPI> factory);
  base::Result<std::shared_ptr<DoclingAPI>> GetService() override;
  base::Result<std::shared_ptr<DoclingAPI>> OnErrorService(const base::Error& err) override;
  base::Status Close() override;

 private:
  std::mutex mu_;
  fallback::ServiceFactory<DoclingAPI> factory_;
  std::shared_ptr<DoclingAPI> api_;
};

// The provider NewAsyncTaskService uses: SimpleAPIProvider without fallback URLs, else the
// failover pool (TCP health checks with a 5 s timeout, every health_check_interval seconds).
std::shared_ptr<APIProvider> NewAPIProvider(
    const Config& config, std::shared_ptr<const framework::httpclient::Client> http,
    ClientOptions options = {});

// ---- One job kind

template <class Request>
using RequestBuilderFunc = std::function<base::Result<framework::httpclient::Request>(
    const base::Context& ctx, const Request&)>;
template <class Result>
using ResponseParserFunc =
    std::function<base::Result<Result>(const framework::httpclient::Response&)>;

// Thread-safe.
template <class Request, class Result>
class AsyncTaskService {
 public:
  virtual ~AsyncTaskService() = default;
  virtual base::Result<std::string> SubmitTask(const base::Context& ctx,
                                               const Request& request) = 0;
  virtual base::Result<TaskStatusResponse> GetTaskStatus(const base::Context& ctx,
                                                         std::string_view task_id) = 0;
  virtual base::Result<Result> GetTaskResult(const base::Context& ctx,
                                             std::string_view task_id) = 0;
};

using ConversionService = AsyncTaskService<ConversionRequest, ConversionResponse>;
using ChunkingService = AsyncTaskService<ChunkingRequest, ChunkingResult>;

// Multipart form builders and result parsers of the two job kinds.
RequestBuilderFunc<ConversionRequest> NewDoclingConversionRequestBuilder();
RequestBuilderFunc<ChunkingRequest> NewDoclingChunkingRequestBuilder();
ResponseParserFunc<ConversionResponse> NewDoclingConversionResponseParser();
ResponseParserFunc<ChunkingResult> NewDoclingChunkingResponseParser();

namespace internal {

// The type-independent part of a task service. Thread-safe when its provider is.
class TaskServiceCore {
 public:
  TaskServiceCore(std::shared_ptr<APIProvider> provider, std::string submit_endpoint)
      : provider_(std::move(provider)), submit_endpoint_(std::move(submit_endpoint)) {}
  base::Result<std::string> Submit(const base::Context& ctx,
                                   const base::Result<framework::httpclient::Request>& built);
  base::Result<TaskStatusResponse> Status(const base::Context& ctx, std::string_view task_id);
  base::Result<framework::httpclient::Response> Fetch(const base::Context& ctx,
                                                      std::string_view task_id);

 private:
  std::shared_ptr<APIProvider> provider_;
  std::string submit_endpoint_;
};

template <class Request, class Result>
class TaskService : public AsyncTaskService<Request, Result> {
 public:
  TaskService(std::shared_ptr<APIProvider> provider, std::string endpoint,
              RequestBuilderFunc<Request> builder, ResponseParserFunc<Result> parser)
      : core_(std::move(provider), std::move(endpoint)),
        builder_(std::move(builder)),
        parser_(std::move(parser)) {}
  base::Result<std::string> SubmitTask(const base::Context& ctx, const Request& request) override {
    return core_.Submit(ctx, builder_(ctx, request));
  }
  base::Result<TaskStatusResponse> GetTaskStatus(const base::Context& ctx,
                                                 std::string_view task_id) override {
    return core_.Status(ctx, task_id);
  }
  base::Result<Result> GetTaskResult(const base::Context& ctx, std::string_view task_id) override {
    auto response = core_.Fetch(ctx, task_id);
    if (!response) return base::Fail(response.error());
    return parser_(*response);
  }

 private:
  TaskServiceCore core_;
  RequestBuilderFunc<Request> builder_;
  ResponseParserFunc<Result> parser_;
};

}  // namespace internal

// One job kind over a provider of clients.
template <class Request, class Result>
std::unique_ptr<AsyncTaskService<Request, Result>> NewAsyncTaskService(
    std::shared_ptr<APIProvider> provider, std::string submit_endpoint,
    RequestBuilderFunc<Request> builder, ResponseParserFunc<Result> parser) {
  return std::make_unique<internal::TaskService<Request, Result>>(
      std::move(provider), std::move(submit_endpoint), std::move(builder), std::move(parser));
}

// One job kind over the configured addresses (NewAPIProvider).
template <class Request, class Result>
std::unique_ptr<AsyncTaskService<Request, Result>> NewAsyncTaskService(
    const Config& config, std::shared_ptr<const framework::httpclient::Client> http,
    std::string submit_endpoint, RequestBuilderFunc<Request> builder,
    ResponseParserFunc<Result> parser, ClientOptions options = {}) {
  return NewAsyncTaskService<Request, Result>(NewAPIProvider(config, std::move(http), options),
                                              std::move(submit_endpoint), std::move(builder),
                                              std::move(parser));
}

// The two instances the pipeline uses: conversion on contract::kConvertPath and hybrid chunking
// on contract::kChunkPath. Each has a provider of its own.
std::unique_ptr<ConversionService> NewConversionService(
    const Config& config, std::shared_ptr<const framework::httpclient::Client> http,
    ClientOptions options = {});
std::unique_ptr<ChunkingService> NewChunkingService(
    const Config& config, std::shared_ptr<const framework::httpclient::Client> http,
    ClientOptions options = {});

}  // namespace tallowfen::importer
