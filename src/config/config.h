// The server's configuration: the decoded YAML file (RuntimeConfig), how it is found, merged with
// its secrets overlay, defaulted, resolved ("file:" / "env:" values) and checked, and the service
// configuration (Config) derived from it once at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "importer/provider.h"

namespace tallowfen::config {

// ---- The decoded file ------------------------------------------------------------------------
//
// Text keys are empty when absent; integer keys are 0 when absent; switches are nullopt when
// absent (an explicit false stays false). Names follow the YAML keys.

using StringMap = std::map<std::string, std::string>;

struct ServerSection {
  std::string listen_address;
  std::string encryption_key;  // secret
  // Largest JSON (or form) request body, in bytes; uploads have the record API's own limit.
  int64_t json_body_limit = 0;
  // Largest multipart (upload) request body, in bytes; forms are spooled to temporary files as
  // they arrive, so this bounds disk use, not memory.
  int64_t multipart_body_limit = 0;
  // Connections one client address may hold open at once; negative: no cap.
  int64_t max_connections_per_address = 0;
  // Seconds a client has to send a request's head.
  int64_t header_timeout_seconds = 0;
  // Milliseconds a client's record list or view query may run before it is stopped.
  int64_t query_budget_ms = 0;
  // Addresses and CIDR ranges outgoing calls (model providers, MCP servers, the conversion
  // service) may not connect to, comma-separated; "none" allows every address.
  std::string outgoing_deny;
};

struct AppSection {
  std::string name;
  std::string url;
  std::string sender_name;
  std::string sender_address;
};

struct DatabaseSection {
  std::optional<bool> auto_migrate;
};

struct LoggingSection {
  std::string level;
  std::optional<bool> color;
  std::optional<bool> framework_forward;
  std::optional<bool> stderr_output;
  std::optional<bool> log_auth_id;
  std::optional<bool> log_ip;
  int64_t max_days = 0;
};

struct SmtpSection {
  std::optional<bool> enabled;
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;  // secret
  std::string auth_method;
  std::optional<bool> tls;
  std::string local_name;
};

struct S3BackupSection {
  std::optional<bool> enabled;
  std::string bucket;
  std::string endpoint;
  std::string region;
  std::string access_key;  // secret
  std::string secret;      // secret
};

struct S3Section {
  std::optional<bool> enabled;
  std::string endpoint;
  std::string bucket;
  std::string region;
  std::string access_key;  // secret
  std::string secret;      // secret
  S3BackupSection backup;
};

struct VectorSection {
  std::string type;
  std::string host;
  int64_t port = 0;
  std::string api_key;  // secret
  std::optional<bool> use_tls;
  std::optional<bool> cloud;
  int64_t timeout = 0;
  int64_t dimensions = 0;
};

// `llm.aws` and `llm.embedding_aws`.
struct LlmAwsSection {
  std::string region;
  std::string profile;
  std::string access_key;  // secret
  std::string secret;      // secret
  std::string endpoint;
  std::string role_arn;
  std::optional<bool> enable_debug_logging;
};

struct LlmSection {
  std::string provider;
  std::string embedding_provider;
  std::string api_key;  // secret
  std::string url;
  std::string fallback_urls;
  std::string model;
  std::string chat_title_generator_model;
  std::string embedding_model;
  int64_t timeout = 0;
  int64_t max_retries = 0;
  int64_t health_check_interval = 0;
  std::optional<bool> enable_prompt_cache;
  LlmAwsSection aws;
  LlmAwsSection embedding_aws;
};

struct SearchSection {
  int64_t rag_context_limit = 0;
  int64_t rrf_constant = 0;
  // Streamed answers running at once, per user, per account and in all (an account's share
  // unset: half of the total).
  int64_t max_streams_per_user = 0;
  int64_t max_streams = 0;
  int64_t max_streams_per_account = 0;
};

// The agent chat: sends (streamed and synchronous) running at once, per user, per account and in
// all (an account's share unset: half of the total).
struct AgentSection {
  int64_t max_streams_per_user = 0;
  int64_t max_streams = 0;
  int64_t max_streams_per_account = 0;
};

struct ImporterSection {
  std::string provider;
  std::string url;
  std::string fallback_urls;
  std::string api_key;  // secret
  int64_t timeout_seconds = 0;
  int64_t max_retries = 0;
  int64_t retry_delay_seconds = 0;
  int64_t health_check_interval = 0;
  int64_t max_file_size_mb = 0;
  int64_t max_batch_size = 0;
  int64_t concurrency = 0;
  int64_t batch_timeout_seconds = 0;
  std::optional<bool> enable_recovery;
  std::optional<bool> enable_validation;
  std::optional<bool> enable_metrics;
  std::optional<bool> enable_logging;
  std::optional<bool> enable_ocr;
  std::optional<bool> preserve_layout;
  int64_t conversion_timeout_seconds = 0;
  // Status polls of a submitted conversion and chunking job.
  int64_t conversion_poll_interval_ms = 0;
  int64_t chunking_poll_interval_ms = 0;
};

// The ingestion pipeline's pollers.
struct PipelineSection {
  int64_t polling_interval_ms = 0;          // each stage poller's wake-up
  int64_t max_stage_attempts = 0;           // transient failures of one stage before a task fails
  int64_t edited_document_interval_ms = 0;  // the re-processor of edited documents
  int64_t edited_document_idle_ms = 0;
  // Tasks of one stage that run at once, and of one account (0: one less than that).
  int64_t max_concurrent_tasks = 0;
  int64_t max_concurrent_tasks_per_account = 0;
};

struct WorkflowSection {
  int64_t step_runner_polling_interval_seconds = 0;
  // Runs that may be started below one top-level run, in all (loops and sub-workflows).
  int64_t max_descendant_runs = 0;
  // Enabled scheduled definitions one account may have.
  int64_t max_scheduled_workflows_per_account = 0;
  // Top-level runs that have not ended which one user may start by hand, and all users together.
  int64_t max_unfinished_runs_per_user = 0;
  int64_t max_unfinished_runs = 0;
  // The share of max_unfinished_runs that the users of one account may hold (default: a quarter
  // of it; less than 0: no bound of its own).
  int64_t max_unfinished_runs_per_account = 0;
  // Seconds a human-approval step waits for an answer before it fails and stops its run (less
  // than 0: it waits for ever).
  int64_t approval_timeout_seconds = 0;
  // Seconds shut-down waits for running step tasks before it goes on without them.
  int64_t shutdown_grace_seconds = 0;
};

struct AwsSection {
  std::string access_key_id;      // secret
  std::string secret_access_key;  // secret
  std::string region;
  std::string profile;
  std::optional<bool> enable_debug_logging;
};

struct SqsSection {
  std::string task_queue_url;
  std::string results_queue_url;
  int64_t polling_interval_seconds = 0;
  int64_t max_messages = 0;
  int64_t wait_time_seconds = 0;
};

struct S3ResultsSection {
  std::string bucket;
  std::string prefix;
};

struct OAuthProviderSection {
  std::optional<bool> enabled;
  std::string client_id;
  std::string client_secret;  // secret
};

struct OAuthSection {
  std::optional<bool> enabled;
  std::map<std::string, OAuthProviderSection> providers;
};

struct AuthSection {
  OAuthSection oauth;
};

struct FeaturesSection {
  std::optional<bool> auto_send_verification_email;
  std::optional<bool> enable_cloud_tests;
};

struct TrustedProxySection {
  std::optional<bool> use_leftmost_ip;
  std::string headers;
};

struct RateLimitsSection {
  std::optional<bool> enabled;
  // The limits of the authentication routes (on unless switched off): requests per minute and
  // route from one client address, and failed sign-ins (or mails asked for) per identity in five
  // minutes.
  std::optional<bool> auth_enabled;
  int64_t auth_per_address = 0;
  int64_t auth_per_identity = 0;
};

struct BackupsSection {
  std::string cron;
  int64_t cron_max_keep = 0;
};

struct RuntimeConfig {
  int64_t version = 0;
  ServerSection server;
  AppSection app;
  DatabaseSection database;
  LoggingSection logging;
  SmtpSection smtp;
  S3Section s3;
  VectorSection vector;
  LlmSection llm;
  SearchSection search;
  AgentSection agent;
  ImporterSection importer;
  PipelineSection pipeline;
  WorkflowSection workflow;
  AwsSection aws;
  SqsSection sqs;
  S3ResultsSection s3_results;
  AuthSection auth;
  FeaturesSection features;
  TrustedProxySection trusted_proxy;
  RateLimitsSection rate_limits;
  BackupsSection backups;
  StringMap variables;
  StringMap secrets;
};

struct LoadResult {
  RuntimeConfig config;
  std::vector<std::string> warnings;
};

// ---- Loading ---------------------------------------------------------------------------------

// Looks up an environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct LoadOptions {
  std::string config_path;   // the --config value
  std::string overlay_path;  // the --secrets value
  bool warn_on_env_secrets = true;
  // The process environment when empty. Used for VQ_CONFIG_FILE, HOME and "env:" values.
  EnvLookup env;
};

// Sentinels; the messages of the matching failures begin with their texts.
const base::Error& ErrConfigFileNotFound();        // "config file not found"
const base::Error& ErrUnsupportedConfigVersion();  // "unsupported config version"
const base::Error& ErrSecretFileUnreadable();      // "secret file missing or unreadable"
const base::Error& ErrInvalidValueIndirection();   // "invalid value indirection"
const base::Error& ErrRequiredEnvNotSet();         // "required environment variable is not set"

// The configuration file to read: the flag, else VQ_CONFIG_FILE, else the first existing
// candidate ("config.yaml", "configs/tallowfen.yaml", "~/.config/tallowfen/config.yaml"), else
// "config.yaml".
std::string ResolveConfigPath(const std::string& flag_value, const EnvLookup& env = {});

// Reads, merges, decodes, defaults, resolves and checks the configuration.
base::Result<LoadResult> Load(const LoadOptions& options);
base::Result<LoadResult> Load(const std::string& config_path, const std::string& overlay_path,
                              bool warn_on_env_secrets);

// Decodes YAML text into a configuration (no defaults, no indirection, no checks). Errors read
// "parse config <source>: ..." or "decode config: ...".
base::Result<RuntimeConfig> Decode(std::string_view yaml, std::string_view source = "<input>");

// Fills every default in place, the provider defaults of the llm section included.
void ApplyDefaults(RuntimeConfig& config);

// Replaces every "file:" and "env:" text value by what it names. Adds a warning for each "env:"
// value of a secret key when `warn_on_env_secrets` is on. The first failure is returned; the
// configuration may then be partly resolved and must be dropped.
base::Status ResolveIndirections(RuntimeConfig& config, bool warn_on_env_secrets,
                                 std::vector<std::string>& warnings, const EnvLookup& env = {});

// True for the keys whose values are secrets (and for every path ending in ".client_secret").
bool IsSecretKey(std::string_view key_path);

// The structural checks; the first failure is returned.
base::Status ValidateStructural(const RuntimeConfig& config);

// ---- The personal edition
// ------------------------------------------------------------------------

inline constexpr std::string_view kEditionAppName = "Quillmere Personal";
inline constexpr std::string_view kEditionAppUrl = "http://localhost:8383";
inline constexpr std::string_view kEditionSenderName = "Quillmere";
inline constexpr std::string_view kEditionSenderAddress = "noreply@tallowfen.local";

// Fills the blank `app` keys with the edition's values.
void ApplyEditionConfigDefaults(RuntimeConfig& config);
// The edition accepts only the sqlite-vec vector store and the docling importer.
base::Status ValidateEditionConfig(const RuntimeConfig& config);

// ---- The service configuration ---------------------------------------------------------------

// AWS settings of a Bedrock provider.
struct AwsConfig {
  std::string region;
  std::string aws_profile;
  std::string access_key_id;
  std::string secret_access_key;
  std::string endpoint;
  std::string role_arn;
  bool enable_debug_logging = false;

  friend bool operator==(const AwsConfig&, const AwsConfig&) = default;
};

struct DbConfig {
  bool auto_migrate = false;
};

// The settings of the default language-model service.
struct LlmConfig {
  std::string provider;
  std::string embedding_provider;
  std::string api_key;
  std::string url;
  std::vector<std::string> fallback_urls;
  std::string model;
  std::string embedding_model;
  std::string chat_title_generator_model;
  int vector_dimensions = 0;
  base::Duration timeout{};
  int max_retries = 0;
  base::Duration health_check_interval{};
  bool enable_prompt_cache = false;
  std::map<std::string, std::string> headers;
  std::optional<AwsConfig> aws;  // only for the provider "bedrock"
};

// The vector store kind names.
inline constexpr std::string_view kVectorProviderSqliteVec = "sqlite-vec";
inline constexpr std::string_view kVectorProviderQdrant = "qdrant";

// Case-folded and trimmed: "", "sqlite", "sqlitevec", "sqlite-vec", "sqlite_vec" give
// "sqlite-vec"; "qdrant" gives "qdrant"; anything else fails.
base::Result<std::string> ParseVectorProvider(std::string_view text);

struct VectorConfig {
  std::string provider;
  std::string host;
  int port = 0;
  std::string api_key;
  bool use_tls = false;
  bool cloud = false;
  int timeout = 0;  // seconds; not used by the sqlite-vec store
  std::map<std::string, std::string> headers;
  int vector_dimensions = 0;
};

struct SearchConfig {
  int rag_context_limit = 0;
  int rrf_constant = 0;
  size_t max_streams_per_user = 0;
  size_t max_streams = 0;
  size_t max_streams_per_account = 0;
};

struct AgentConfig {
  size_t max_streams_per_user = 0;
  size_t max_streams = 0;
  size_t max_streams_per_account = 0;
};

// The settings of the conversion-service client.
struct ImporterConfig {
  importer::Provider provider = importer::Provider::kDocling;
  std::string url;
  std::vector<std::string> fallback_urls;
  std::string api_key;
  base::Duration timeout{};
  int max_retries = 0;
  base::Duration retry_delay{};
  int health_check_interval = 0;  // seconds
  std::map<std::string, std::string> headers;
  base::Duration conversion_poll_interval{};
  base::Duration chunking_poll_interval{};
};

struct PipelineConfig {
  base::Duration polling_interval{};
  int max_stage_attempts = 0;
  base::Duration edited_document_interval{};
  base::Duration edited_document_idle{};
  int max_concurrent_tasks = 0;
  int max_concurrent_tasks_per_account = 0;
};

struct WorkflowConfig {
  base::Duration step_runner_polling_interval{};
  int64_t max_descendant_runs = 0;
  int64_t max_scheduled_workflows_per_account = 0;
  int64_t max_unfinished_runs_per_user = 0;
  int64_t max_unfinished_runs = 0;
  int64_t max_unfinished_runs_per_account = 0;
  base::Duration approval_timeout{};  // zero: approval waits do not expire
  base::Duration shutdown_grace{};
};

struct Config {
  DbConfig db;
  LlmConfig llm;
  std::optional<AwsConfig> embedding_llm_aws;
  VectorConfig vector;
  SearchConfig search;
  AgentConfig agent;
  ImporterConfig importer;
  PipelineConfig pipeline;
  WorkflowConfig workflow;
};

// A comma-separated list: parts trimmed, empty parts dropped.
std::vector<std::string> SplitUrlList(std::string_view text);

// Derives the service configuration; logs "Configuration loaded from YAML" on success. Fails
// only for a vector store kind or importer provider that cannot be parsed.
base::Result<Config> ConfigFromRuntime(const RuntimeConfig& config);

// The address without user information, query and fragment, for logging.
std::string RedactUrl(std::string_view url);

}  // namespace tallowfen::config
