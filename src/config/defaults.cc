// Defaults, the structural checks and the personal edition's rules.
#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/config.h"

namespace tallowfen::config {
namespace {

void Text(std::string& value, std::string_view fallback) {
  if (value.empty()) value = fallback;
}
void Int(int64_t& value, int64_t fallback) {
  if (value == 0) value = fallback;
}
void Switch(std::optional<bool>& value, bool fallback) {
  if (!value) value = fallback;
}

}  // namespace

void ApplyDefaults(RuntimeConfig& c) {
  Int(c.version, 1);
  Text(c.server.listen_address, "127.0.0.1:8383");
  Int(c.server.json_body_limit, 1 << 20);
  // The record API's upload limit: the largest file field (100 MiB) with the form around it.
  Int(c.server.multipart_body_limit, 110'100'480);
  Int(c.server.max_connections_per_address, 256);
  Int(c.server.header_timeout_seconds, 15);
  Int(c.server.query_budget_ms, 5000);
  Text(c.server.outgoing_deny, "169.254.0.0/16,fe80::/10,fd00:ec2::254/128,100.100.100.200/32");
  Int(c.rate_limits.auth_per_address, 60);
  Int(c.rate_limits.auth_per_identity, 10);

  Switch(c.database.auto_migrate, true);

  Text(c.logging.level, "info");
  Int(c.logging.max_days, 3);

  Int(c.smtp.port, 587);
  Text(c.smtp.auth_method, "PLAIN");
  Switch(c.smtp.tls, true);
  Text(c.smtp.local_name, "localhost");

  Text(c.vector.type, "sqlite-vec");
  Text(c.vector.host, "localhost");
  Int(c.vector.port, 6334);
  Int(c.vector.timeout, 30);

  LlmSection& llm = c.llm;
  Text(llm.provider, "ollama");
  Text(llm.embedding_provider, llm.provider);
  if (llm.provider == "openai") {
    Text(llm.url, "https://api.openai.com/v1");
    Text(llm.model, "gpt-4o-mini");
    Text(llm.embedding_model, "text-embedding-3-small");
  } else {
    Text(llm.url, "http://localhost:11434");
    Text(llm.model, "qwen3:4b");
    Text(llm.embedding_model, "embeddinggemma:latest");
    Text(llm.chat_title_generator_model, "qwen3:0.6b");
  }
  Int(llm.timeout, 300);
  Int(llm.max_retries, 3);
  Int(llm.health_check_interval, 30);
  Switch(llm.enable_prompt_cache, true);

  Int(c.search.rag_context_limit, 3);
  Int(c.search.rrf_constant, 60);
  Int(c.search.max_streams_per_user, 8);
  Int(c.search.max_streams, 256);
  Int(c.agent.max_streams_per_user, 8);
  Int(c.agent.max_streams, 256);

  ImporterSection& imp = c.importer;
  Text(imp.provider, "docling");
  Text(imp.url, "http://localhost:8491");
  Int(imp.timeout_seconds, 300);
  Int(imp.max_retries, 3);
  Int(imp.retry_delay_seconds, 5);
  Int(imp.health_check_interval, 30);
  Int(imp.max_file_size_mb, 100);
  Int(imp.max_batch_size, 10);
  Int(imp.concurrency, 1);
  Int(imp.batch_timeout_seconds, 1800);
  Switch(imp.enable_recovery, true);
  Switch(imp.enable_validation, true);
  Switch(imp.enable_metrics, true);
  Switch(imp.enable_logging, true);
  Switch(imp.enable_ocr, true);
  Switch(imp.preserve_layout, true);
  Int(imp.conversion_timeout_seconds, 300);
  Int(imp.conversion_poll_interval_ms, 10'000);
  Int(imp.chunking_poll_interval_ms, 30'000);

  Int(c.pipeline.polling_interval_ms, 30'000);
  Int(c.pipeline.max_stage_attempts, 3);
  Int(c.pipeline.edited_document_interval_ms, 300'000);
  Int(c.pipeline.edited_document_idle_ms, 300'000);
  Int(c.pipeline.max_concurrent_tasks, 4);
  Int(c.pipeline.max_concurrent_tasks_per_account, 3);

  Int(c.workflow.step_runner_polling_interval_seconds, 5);
  Int(c.workflow.max_descendant_runs, 1000);
  Int(c.workflow.max_scheduled_workflows_per_account, 50);
  Int(c.workflow.max_unfinished_runs_per_user, 20);
  Int(c.workflow.max_unfinished_runs, 200);
  // One account's share of the server's places: a quarter, so that one account cannot fill them.
  Int(c.workflow.max_unfinished_runs_per_account,
      c.workflow.max_unfinished_runs > 0 ? std::max<int64_t>(1, c.workflow.max_unfinished_runs / 4)
                                         : -1);
  Int(c.workflow.approval_timeout_seconds, 1800);
  Int(c.workflow.shutdown_grace_seconds, 10);

  Text(c.aws.region, "us-east-1");

  Int(c.sqs.polling_interval_seconds, 10);
  Int(c.sqs.max_messages, 1);
  Int(c.sqs.wait_time_seconds, 20);
  Text(c.s3_results.prefix, "results/");

  Text(c.backups.cron, "0 0 * * *");
  Int(c.backups.cron_max_keep, 1);
}

base::Status ValidateStructural(const RuntimeConfig& c) {
  if (c.version != 1) {
    return base::Fail(base::Error(
        fmt::format("{}: got {} want {}", ErrUnsupportedConfigVersion().Text(), c.version, 1),
        ErrUnsupportedConfigVersion()));
  }
  if (c.vector.dimensions <= 0) return base::Fail("vector.dimensions must be a positive integer");
  if (c.server.listen_address.empty()) return base::Fail("server.listen_address is required");
  if (c.server.encryption_key.empty()) return base::Fail("server.encryption_key is required");
  if (base::TrimSpace(base::ToLower(c.importer.provider)) == "quillmere-sqs") {
    if (c.sqs.task_queue_url.empty()) {
      return base::Fail("sqs.task_queue_url is required when importer.provider is quillmere-sqs");
    }
    if (c.sqs.results_queue_url.empty()) {
      return base::Fail(
          "sqs.results_queue_url is required when importer.provider is quillmere-sqs");
    }
    if (c.s3_results.bucket.empty()) {
      return base::Fail("s3_results.bucket is required when importer.provider is quillmere-sqs");
    }
  }
  return base::Ok();
}

void ApplyEditionConfigDefaults(RuntimeConfig& c) {
  auto blank_to = [](std::string& value, std::string_view fallback) {
    if (base::TrimSpace(value).empty()) value = fallback;
  };
  blank_to(c.app.name, kEditionAppName);
  blank_to(c.app.url, kEditionAppUrl);
  blank_to(c.app.sender_name, kEditionSenderName);
  blank_to(c.app.sender_address, kEditionSenderAddress);
}

base::Status ValidateEditionConfig(const RuntimeConfig& c) {
  if (c.vector.type != kVectorProviderSqliteVec) {
    return base::Failf("personal edition supports only vector.type=sqlite-vec (got {})",
                       base::Quote(c.vector.type));
  }
  base::Result<importer::Provider> provider = importer::ParseProvider(c.importer.provider);
  if (!provider || *provider != importer::Provider::kDocling) {
    return base::Failf("personal edition supports only importer.provider=docling (got {})",
                       base::Quote(c.importer.provider));
  }
  return base::Ok();
}

}  // namespace tallowfen::config
