// The keys of the configuration file: one table per section giving each key's name, the member it
// decodes into and its default. Decoding, the "file:" / "env:" walk and ApplyDefaults all read
// these tables, and code elsewhere that needs a key's default takes it from here (DefaultOf).
//
// A key without a default in its table stays empty, 0 or unset, unless ApplyDefaults derives it
// from other keys (the llm section's addresses and models by provider, the embedding provider, a
// workflow account's share of unfinished runs). The service configuration derives the accounts'
// shares of the stream caps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace tallowfen::config {

// Marks a text key whose value is a secret (IsSecretKey); secrets have no default.
struct Secret {};
inline constexpr Secret kSecret;

// One key of the section `S`: exactly one of `text`, `integer` and `flag` is set, and the default
// beside it applies. Literal type: the tables are constant.
template <class S>
struct Key {
  constexpr Key(std::string_view key_name, std::string S::*member, std::string_view fallback = {})
      : name(key_name), text(member), text_default(fallback) {}
  constexpr Key(std::string_view key_name, std::string S::*member, Secret)
      : name(key_name), text(member), secret(true) {}
  constexpr Key(std::string_view key_name, int64_t S::*member, int64_t fallback = 0)
      : name(key_name), integer(member), int_default(fallback) {}
  constexpr Key(std::string_view key_name, std::optional<bool> S::*member,
                std::optional<bool> fallback = std::nullopt)
      : name(key_name), flag(member), flag_default(fallback) {}

  std::string_view name;
  std::string S::*text = nullptr;
  std::string_view text_default;  // empty: none
  int64_t S::*integer = nullptr;
  int64_t int_default = 0;  // 0: none
  std::optional<bool> S::*flag = nullptr;
  std::optional<bool> flag_default;  // nullopt: none
  bool secret = false;
};

namespace internal {
// Not a constant: a DefaultOf that names a key missing from its table does not compile.
[[noreturn]] inline void KeyNotInTable() { std::abort(); }
}  // namespace internal

// The default of `member` as its table gives it.
template <class S, size_t N>
consteval int64_t DefaultOf(const Key<S> (&keys)[N], int64_t S::*member) {
  for (const Key<S>& k : keys) {
    if (k.integer == member) return k.int_default;
  }
  internal::KeyNotInTable();
}
template <class S, size_t N>
consteval std::string_view DefaultOf(const Key<S> (&keys)[N], std::string S::*member) {
  for (const Key<S>& k : keys) {
    if (k.text == member) return k.text_default;
  }
  internal::KeyNotInTable();
}
template <class S, size_t N>
consteval std::optional<bool> DefaultOf(const Key<S> (&keys)[N], std::optional<bool> S::*member) {
  for (const Key<S>& k : keys) {
    if (k.flag == member) return k.flag_default;
  }
  internal::KeyNotInTable();
}

// The top level's own keys (its sections are listed by internal::Describe).
inline constexpr Key<RuntimeConfig> kRootKeys[] = {
    {"version", &RuntimeConfig::version, 1},
};

inline constexpr Key<ServerSection> kServerKeys[] = {
    {"listen_address", &ServerSection::listen_address, "127.0.0.1:8383"},
    {"json_body_limit", &ServerSection::json_body_limit, 1 << 20},
    // The record API's upload limit: the largest file field (100 MiB) with the form around it.
    {"multipart_body_limit", &ServerSection::multipart_body_limit, 110'100'480},
    {"max_connections_per_address", &ServerSection::max_connections_per_address, 256},
    {"header_timeout_seconds", &ServerSection::header_timeout_seconds, 15},
    {"query_budget_ms", &ServerSection::query_budget_ms, 5000},
    {"outgoing_deny", &ServerSection::outgoing_deny,
     "169.254.0.0/16,fe80::/10,fd00:ec2::254/128,100.100.100.200/32"},
    {"encryption_key", &ServerSection::encryption_key, kSecret},
};

inline constexpr Key<AppSection> kAppKeys[] = {
    {"name", &AppSection::name},
    {"url", &AppSection::url},
    {"sender_name", &AppSection::sender_name},
    {"sender_address", &AppSection::sender_address},
};

inline constexpr Key<DatabaseSection> kDatabaseKeys[] = {
    {"auto_migrate", &DatabaseSection::auto_migrate, true},
};

inline constexpr Key<LoggingSection> kLoggingKeys[] = {
    {"level", &LoggingSection::level, "info"},
    {"color", &LoggingSection::color},
    {"framework_forward", &LoggingSection::framework_forward},
    {"stderr_output", &LoggingSection::stderr_output},
    {"log_auth_id", &LoggingSection::log_auth_id},
    {"log_ip", &LoggingSection::log_ip},
    {"max_days", &LoggingSection::max_days, 3},
};

inline constexpr Key<SmtpSection> kSmtpKeys[] = {
    {"enabled", &SmtpSection::enabled},
    {"host", &SmtpSection::host},
    {"port", &SmtpSection::port, 587},
    {"username", &SmtpSection::username},
    {"password", &SmtpSection::password, kSecret},
    {"auth_method", &SmtpSection::auth_method, "PLAIN"},
    {"tls", &SmtpSection::tls, true},
    {"local_name", &SmtpSection::local_name, "localhost"},
};

// Followed by the "backup" section.
inline constexpr Key<S3Section> kS3Keys[] = {
    {"enabled", &S3Section::enabled},
    {"endpoint", &S3Section::endpoint},
    {"bucket", &S3Section::bucket},
    {"region", &S3Section::region},
    {"access_key", &S3Section::access_key, kSecret},
    {"secret", &S3Section::secret, kSecret},
};

inline constexpr Key<S3BackupSection> kS3BackupKeys[] = {
    {"enabled", &S3BackupSection::enabled},
    {"bucket", &S3BackupSection::bucket},
    {"endpoint", &S3BackupSection::endpoint},
    {"region", &S3BackupSection::region},
    {"access_key", &S3BackupSection::access_key, kSecret},
    {"secret", &S3BackupSection::secret, kSecret},
};

inline constexpr Key<VectorSection> kVectorKeys[] = {
    {"type", &VectorSection::type, kVectorProviderSqliteVec},
    {"host", &VectorSection::host, "localhost"},
    {"port", &VectorSection::port, 6334},
    {"api_key", &VectorSection::api_key, kSecret},
    {"use_tls", &VectorSection::use_tls},
    {"cloud", &VectorSection::cloud},
    {"timeout", &VectorSection::timeout, 30},
    {"dimensions", &VectorSection::dimensions},
};

// The addresses and models default by provider (ApplyDefaults); followed by the "aws" and
// "embedding_aws" sections.
inline constexpr Key<LlmSection> kLlmKeys[] = {
    {"provider", &LlmSection::provider, "ollama"},
    {"embedding_provider", &LlmSection::embedding_provider},  // default: the provider
    {"api_key", &LlmSection::api_key, kSecret},
    {"url", &LlmSection::url},
    {"fallback_urls", &LlmSection::fallback_urls},
    {"model", &LlmSection::model},
    {"chat_title_generator_model", &LlmSection::chat_title_generator_model},
    {"embedding_model", &LlmSection::embedding_model},
    {"timeout", &LlmSection::timeout, 300},
    {"max_retries", &LlmSection::max_retries, 3},
    {"health_check_interval", &LlmSection::health_check_interval, 30},
    {"enable_prompt_cache", &LlmSection::enable_prompt_cache, true},
};

inline constexpr Key<LlmAwsSection> kLlmAwsKeys[] = {
    {"region", &LlmAwsSection::region},
    {"profile", &LlmAwsSection::profile},
    {"access_key", &LlmAwsSection::access_key, kSecret},
    {"secret", &LlmAwsSection::secret, kSecret},
    {"endpoint", &LlmAwsSection::endpoint},
    {"role_arn", &LlmAwsSection::role_arn},
    {"enable_debug_logging", &LlmAwsSection::enable_debug_logging},
};

inline constexpr Key<SearchSection> kSearchKeys[] = {
    {"rag_context_limit", &SearchSection::rag_context_limit, 3},
    {"rrf_constant", &SearchSection::rrf_constant, 60},
    {"max_streams_per_user", &SearchSection::max_streams_per_user, 8},
    {"max_streams", &SearchSection::max_streams, 256},
    {"max_streams_per_account", &SearchSection::max_streams_per_account},
};

inline constexpr Key<AgentSection> kAgentKeys[] = {
    {"max_streams_per_user", &AgentSection::max_streams_per_user, 8},
    {"max_streams", &AgentSection::max_streams, 256},
    {"max_streams_per_account", &AgentSection::max_streams_per_account},
};

inline constexpr Key<ImporterSection> kImporterKeys[] = {
    {"provider", &ImporterSection::provider, "docling"},
    {"url", &ImporterSection::url, "http://localhost:8491"},
    {"fallback_urls", &ImporterSection::fallback_urls},
    {"api_key", &ImporterSection::api_key, kSecret},
    {"timeout_seconds", &ImporterSection::timeout_seconds, 300},
    {"max_retries", &ImporterSection::max_retries, 3},
    {"retry_delay_seconds", &ImporterSection::retry_delay_seconds, 5},
    {"health_check_interval", &ImporterSection::health_check_interval, 30},
    {"max_file_size_mb", &ImporterSection::max_file_size_mb, 100},
    {"max_batch_size", &ImporterSection::max_batch_size, 10},
    {"concurrency", &ImporterSection::concurrency, 1},
    {"batch_timeout_seconds", &ImporterSection::batch_timeout_seconds, 1800},
    {"enable_recovery", &ImporterSection::enable_recovery, true},
    {"enable_validation", &ImporterSection::enable_validation, true},
    {"enable_metrics", &ImporterSection::enable_metrics, true},
    {"enable_logging", &ImporterSection::enable_logging, true},
    {"enable_ocr", &ImporterSection::enable_ocr, true},
    {"preserve_layout", &ImporterSection::preserve_layout, true},
    {"conversion_timeout_seconds", &ImporterSection::conversion_timeout_seconds, 300},
    {"conversion_poll_interval_ms", &ImporterSection::conversion_poll_interval_ms, 10'000},
    {"chunking_poll_interval_ms", &ImporterSection::chunking_poll_interval_ms, 30'000},
};

inline constexpr Key<PipelineSection> kPipelineKeys[] = {
    {"polling_interval_ms", &PipelineSection::polling_interval_ms, 30'000},
    {"max_stage_attempts", &PipelineSection::max_stage_attempts, 3},
    {"edited_document_interval_ms", &PipelineSection::edited_document_interval_ms, 300'000},
    {"edited_document_idle_ms", &PipelineSection::edited_document_idle_ms, 300'000},
    {"max_concurrent_tasks", &PipelineSection::max_concurrent_tasks, 4},
    {"max_concurrent_tasks_per_account", &PipelineSection::max_concurrent_tasks_per_account, 3},
};

inline constexpr Key<WorkflowSection> kWorkflowKeys[] = {
    {"step_runner_polling_interval_seconds", &WorkflowSection::step_runner_polling_interval_seconds,
     5},
    {"max_descendant_runs", &WorkflowSection::max_descendant_runs, 1000},
    {"max_scheduled_workflows_per_account", &WorkflowSection::max_scheduled_workflows_per_account,
     50},
    {"max_unfinished_runs_per_user", &WorkflowSection::max_unfinished_runs_per_user, 20},
    {"max_unfinished_runs", &WorkflowSection::max_unfinished_runs, 200},
    // default: a quarter of max_unfinished_runs (ApplyDefaults)
    {"max_unfinished_runs_per_account", &WorkflowSection::max_unfinished_runs_per_account},
    {"approval_timeout_seconds", &WorkflowSection::approval_timeout_seconds, 1800},
    {"shutdown_grace_seconds", &WorkflowSection::shutdown_grace_seconds, 10},
};

inline constexpr Key<AwsSection> kAwsKeys[] = {
    {"access_key_id", &AwsSection::access_key_id, kSecret},
    {"secret_access_key", &AwsSection::secret_access_key, kSecret},
    {"region", &AwsSection::region, "us-east-1"},
    {"profile", &AwsSection::profile},
    {"enable_debug_logging", &AwsSection::enable_debug_logging},
};

inline constexpr Key<SqsSection> kSqsKeys[] = {
    {"task_queue_url", &SqsSection::task_queue_url},
    {"results_queue_url", &SqsSection::results_queue_url},
    {"polling_interval_seconds", &SqsSection::polling_interval_seconds, 10},
    {"max_messages", &SqsSection::max_messages, 1},
    {"wait_time_seconds", &SqsSection::wait_time_seconds, 20},
};

inline constexpr Key<S3ResultsSection> kS3ResultsKeys[] = {
    {"bucket", &S3ResultsSection::bucket},
    {"prefix", &S3ResultsSection::prefix, "results/"},
};

// Followed by the "providers" map.
inline constexpr Key<OAuthSection> kOAuthKeys[] = {
    {"enabled", &OAuthSection::enabled},
};

// The keys of each entry of "auth.oauth.providers".
inline constexpr Key<OAuthProviderSection> kOAuthProviderKeys[] = {
    {"enabled", &OAuthProviderSection::enabled},
    {"client_id", &OAuthProviderSection::client_id},
    {"client_secret", &OAuthProviderSection::client_secret, kSecret},
};

inline constexpr Key<FeaturesSection> kFeaturesKeys[] = {
    {"auto_send_verification_email", &FeaturesSection::auto_send_verification_email},
    {"enable_cloud_tests", &FeaturesSection::enable_cloud_tests},
};

inline constexpr Key<TrustedProxySection> kTrustedProxyKeys[] = {
    {"use_leftmost_ip", &TrustedProxySection::use_leftmost_ip},
    {"headers", &TrustedProxySection::headers},
};

inline constexpr Key<RateLimitsSection> kRateLimitsKeys[] = {
    {"enabled", &RateLimitsSection::enabled},
    {"auth_enabled", &RateLimitsSection::auth_enabled},
    {"auth_per_address", &RateLimitsSection::auth_per_address, 60},
    {"auth_per_identity", &RateLimitsSection::auth_per_identity, 10},
};

inline constexpr Key<BackupsSection> kBackupsKeys[] = {
    {"cron", &BackupsSection::cron, "0 0 * * *"},
    {"cron_max_keep", &BackupsSection::cron_max_keep, 1},
};

}  // namespace tallowfen::config
