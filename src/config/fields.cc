#include "config/fields.h"

namespace tallowfen::config::internal {
namespace {

Fields Describe(LlmAwsSection& s) {
  return {
      {"region", &s.region},
      {"profile", &s.profile},
      {"access_key", &s.access_key},
      {"secret", &s.secret},
      {"endpoint", &s.endpoint},
      {"role_arn", &s.role_arn},
      {"enable_debug_logging", &s.enable_debug_logging},
  };
}

}  // namespace

Fields Describe(OAuthProviderSection& p) {
  return {
      {"enabled", &p.enabled},
      {"client_id", &p.client_id},
      {"client_secret", &p.client_secret},
  };
}

Fields Describe(RuntimeConfig& c) {
  return {
      {"version", &c.version},
      {"server",
       Fields{
           {"listen_address", &c.server.listen_address},
           {"json_body_limit", &c.server.json_body_limit},
           {"multipart_body_limit", &c.server.multipart_body_limit},
           {"max_connections_per_address", &c.server.max_connections_per_address},
           {"header_timeout_seconds", &c.server.header_timeout_seconds},
           {"query_budget_ms", &c.server.query_budget_ms},
           {"outgoing_deny", &c.server.outgoing_deny},
           {"encryption_key", &c.server.encryption_key},
       }},
      {"app",
       Fields{
           {"name", &c.app.name},
           {"url", &c.app.url},
           {"sender_name", &c.app.sender_name},
           {"sender_address", &c.app.sender_address},
       }},
      {"database", Fields{{"auto_migrate", &c.database.auto_migrate}}},
      {"logging",
       Fields{
           {"level", &c.logging.level},
           {"color", &c.logging.color},
           {"framework_forward", &c.logging.framework_forward},
           {"stderr_output", &c.logging.stderr_output},
           {"log_auth_id", &c.logging.log_auth_id},
           {"log_ip", &c.logging.log_ip},
           {"max_days", &c.logging.max_days},
       }},
      {"smtp",
       Fields{
           {"enabled", &c.smtp.enabled},
           {"host", &c.smtp.host},
           {"port", &c.smtp.port},
           {"username", &c.smtp.username},
           {"password", &c.smtp.password},
           {"auth_method", &c.smtp.auth_method},
           {"tls", &c.smtp.tls},
           {"local_name", &c.smtp.local_name},
       }},
      {"s3",
       Fields{
           {"enabled", &c.s3.enabled},
           {"endpoint", &c.s3.endpoint},
           {"bucket", &c.s3.bucket},
           {"region", &c.s3.region},
           {"access_key", &c.s3.access_key},
           {"secret", &c.s3.secret},
           {"backup",
            Fields{
                {"enabled", &c.s3.backup.enabled},
                {"bucket", &c.s3.backup.bucket},
                {"endpoint", &c.s3.backup.endpoint},
                {"region", &c.s3.backup.region},
                {"access_key", &c.s3.backup.access_key},
                {"secret", &c.s3.backup.secret},
            }},
       }},
      {"vector",
       Fields{
           {"type", &c.vector.type},
           {"host", &c.vector.host},
           {"port", &c.vector.port},
           {"api_key", &c.vector.api_key},
           {"use_tls", &c.vector.use_tls},
           {"cloud", &c.vector.cloud},
           {"timeout", &c.vector.timeout},
           {"dimensions", &c.vector.dimensions},
       }},
      {"llm",
       Fields{
           {"provider", &c.llm.provider},
           {"embedding_provider", &c.llm.embedding_provider},
           {"api_key", &c.llm.api_key},
           {"url", &c.llm.url},
           {"fallback_urls", &c.llm.fallback_urls},
           {"model", &c.llm.model},
           {"chat_title_generator_model", &c.llm.chat_title_generator_model},
           {"embedding_model", &c.llm.embedding_model},
           {"timeout", &c.llm.timeout},
           {"max_retries", &c.llm.max_retries},
           {"health_check_interval", &c.llm.health_check_interval},
           {"enable_prompt_cache", &c.llm.enable_prompt_cache},
           {"aws", Describe(c.llm.aws)},
           {"embedding_aws", Describe(c.llm.embedding_aws)},
       }},
      {"search",
       Fields{
           {"rag_context_limit", &c.search.rag_context_limit},
           {"rrf_constant", &c.search.rrf_constant},
           {"max_streams_per_user", &c.search.max_streams_per_user},
           {"max_streams", &c.search.max_streams},
           {"max_streams_per_account", &c.search.max_streams_per_account},
       }},
      {"agent",
       Fields{
           {"max_streams_per_user", &c.agent.max_streams_per_user},
           {"max_streams", &c.agent.max_streams},
           {"max_streams_per_account", &c.agent.max_streams_per_account},
       }},
      {"importer",
       Fields{
           {"provider", &c.importer.provider},
           {"url", &c.importer.url},
           {"fallback_urls", &c.importer.fallback_urls},
           {"api_key", &c.importer.api_key},
           {"timeout_seconds", &c.importer.timeout_seconds},
           {"max_retries", &c.importer.max_retries},
           {"retry_delay_seconds", &c.importer.retry_delay_seconds},
           {"health_check_interval", &c.importer.health_check_interval},
           {"max_file_size_mb", &c.importer.max_file_size_mb},
           {"max_batch_size", &c.importer.max_batch_size},
           {"concurrency", &c.importer.concurrency},
           {"batch_timeout_seconds", &c.importer.batch_timeout_seconds},
           {"enable_recovery", &c.importer.enable_recovery},
           {"enable_validation", &c.importer.enable_validation},
           {"enable_metrics", &c.importer.enable_metrics},
           {"enable_logging", &c.importer.enable_logging},
           {"enable_ocr", &c.importer.enable_ocr},
           {"preserve_layout", &c.importer.preserve_layout},
           {"conversion_timeout_seconds", &c.importer.conversion_timeout_seconds},
           {"conversion_poll_interval_ms", &c.importer.conversion_poll_interval_ms},
           {"chunking_poll_interval_ms", &c.importer.chunking_poll_interval_ms},
       }},
      {"pipeline",
       Fields{
           {"polling_interval_ms", &c.pipeline.polling_interval_ms},
           {"max_stage_attempts", &c.pipeline.max_stage_attempts},
           {"edited_document_interval_ms", &c.pipeline.edited_document_interval_ms},
           {"edited_document_idle_ms", &c.pipeline.edited_document_idle_ms},
       }},
      {"workflow",
       Fields{
           {"step_runner_polling_interval_seconds",
            &c.workflow.step_runner_polling_interval_seconds},
           {"max_descendant_runs", &c.workflow.max_descendant_runs},
           {"max_scheduled_workflows_per_account", &c.workflow.max_scheduled_workflows_per_account},
           {"max_unfinished_runs_per_user", &c.workflow.max_unfinished_runs_per_user},
           {"max_unfinished_runs", &c.workflow.max_unfinished_runs},
           {"shutdown_grace_seconds", &c.workflow.shutdown_grace_seconds},
       }},
      {"aws",
       Fields{
           {"access_key_id", &c.aws.access_key_id},
           {"secret_access_key", &c.aws.secret_access_key},
           {"region", &c.aws.region},
           {"profile", &c.aws.profile},
           {"enable_debug_logging", &c.aws.enable_debug_logging},
       }},
      {"sqs",
       Fields{
           {"task_queue_url", &c.sqs.task_queue_url},
           {"results_queue_url", &c.sqs.results_queue_url},
           {"polling_interval_seconds", &c.sqs.polling_interval_seconds},
           {"max_messages", &c.sqs.max_messages},
           {"wait_time_seconds", &c.sqs.wait_time_seconds},
       }},
      {"s3_results",
       Fields{
           {"bucket", &c.s3_results.bucket},
           {"prefix", &c.s3_results.prefix},
       }},
      {"auth",
       Fields{
           {"oauth",
            Fields{
                {"enabled", &c.auth.oauth.enabled},
                {"providers", &c.auth.oauth.providers},
            }},
       }},
      {"features",
       Fields{
           {"auto_send_verification_email", &c.features.auto_send_verification_email},
           {"enable_cloud_tests", &c.features.enable_cloud_tests},
       }},
      {"trusted_proxy",
       Fields{
           {"use_leftmost_ip", &c.trusted_proxy.use_leftmost_ip},
           {"headers", &c.trusted_proxy.headers},
       }},
      {"rate_limits",
       Fields{
           {"enabled", &c.rate_limits.enabled},
           {"auth_enabled", &c.rate_limits.auth_enabled},
           {"auth_per_address", &c.rate_limits.auth_per_address},
           {"auth_per_identity", &c.rate_limits.auth_per_identity},
       }},
      {"backups",
       Fields{
           {"cron", &c.backups.cron},
           {"cron_max_keep", &c.backups.cron_max_keep},
       }},
      {"variables", &c.variables},
      {"secrets", &c.secrets},
  };
}

}  // namespace tallowfen::config::internal
