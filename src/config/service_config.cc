// The service configuration derived from the decoded file.
#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/config.h"
#include "config/keys.h"
#include "log/log.h"

namespace tallowfen::config {

// Case and surrounding blanks do not matter: " SQLite_Vec " gives the sqlite-vec name, and so does
// empty text. The error quotes the text as it was given.
base::Result<std::string> ParseVectorProvider(std::string_view text) {
  // Must outlive `name`, which is a view into it.
  std::string lowered = base::ToLower(text);
  std::string_view name = base::TrimSpace(lowered);
  if (name.empty() || name == "sqlite" || name == "sqlitevec" || name == "sqlite-vec" ||
      name == "sqlite_vec") {
    return std::string(kVectorProviderSqliteVec);
  }
  if (name == "qdrant") return std::string(kVectorProviderQdrant);
  return base::Failf("invalid VQ_VECTOR_TYPE {}: use qdrant or sqlite-vec", base::Quote(text));
}

// Blank parts are dropped, so "a, ,b," gives "a" and "b". The parts are copied into strings, so
// the list does not depend on `text` afterwards.
std::vector<std::string> SplitUrlList(std::string_view text) {
  std::vector<std::string> out;
  if (base::TrimSpace(text).empty()) return out;
  for (std::string_view part : base::Split(text, ",")) {
    std::string_view trimmed = base::TrimSpace(part);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

// Makes an address fit for the log by dropping the query, the fragment and any user and password.
// For "u:p@h/v1?k=1" the cut leaves "u:p@h/v1", the authority is "u:p@h", and the result is
// "h/v1".
std::string RedactUrl(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  // With neither mark present `cut` is npos, and substr then takes the whole text.
  std::string_view head = url.substr(0, cut);
  size_t scheme = head.find("://");
  // Without a scheme the authority is taken to start at the first character, so credentials are
  // still found there.
  size_t authority_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t authority_end = head.find('/', authority_start);
  // Ends at the first slash, so an '@' further along in the path is not mistaken for the end of
  // the credentials.
  std::string_view authority = head.substr(authority_start, authority_end == std::string_view::npos
                                                                ? std::string_view::npos
                                                                : authority_end - authority_start);
  // The last '@' is the one that counts: a password with a raw '@', as in "u:a@b@h", goes as a
  // whole and leaves "h".
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(head);
  std::string out(head.substr(0, authority_start));
  out.append(authority.substr(at + 1));
  if (authority_end != std::string_view::npos) out.append(head.substr(authority_end));
  return out;
}

namespace {

// Unset reads as off. Flags whose default is on were set by ApplyDefaults, so this matters for
// those without a default.
bool On(const std::optional<bool>& v) { return v.value_or(false); }

bool Any(const AwsConfig& a) {
  return !a.region.empty() || !a.aws_profile.empty() || !a.access_key_id.empty() ||
         !a.secret_access_key.empty() || !a.endpoint.empty() || !a.role_arn.empty() ||
         a.enable_debug_logging;
}

// The first pair whose two parts are both set; the last pair otherwise.
void PickCredentials(const RuntimeConfig& c, const std::string& key, const std::string& secret,
                     AwsConfig& out) {
  // Key and secret are taken from one source together. A key without its secret is passed over,
  // and the s3 pair is tried next. The aws pair comes last without a test, so both parts may end
  // up empty.
  if (!key.empty() && !secret.empty()) {
    out.access_key_id = key;
    out.secret_access_key = secret;
  } else if (!c.s3.access_key.empty() && !c.s3.secret.empty()) {
    out.access_key_id = c.s3.access_key;
    out.secret_access_key = c.s3.secret;
  } else {
    out.access_key_id = c.aws.access_key_id;
    out.secret_access_key = c.aws.secret_access_key;
  }
}

// nullopt stands for two cases: the chat provider is not bedrock, or it is and nothing was
// configured for it. The region comes from llm.aws alone, so the default of aws.region does not
// count as configuration here.
std::optional<AwsConfig> ChatAws(const RuntimeConfig& c) {
  if (c.llm.provider != "bedrock") return std::nullopt;
  const LlmAwsSection& a = c.llm.aws;
  AwsConfig out;
  out.region = a.region;
  out.aws_profile = a.profile;
  out.endpoint = a.endpoint;
  out.role_arn = a.role_arn;
  out.enable_debug_logging = On(a.enable_debug_logging);
  // Comes before the test below, since a pair found under s3 or aws is enough for a result even
  // when the llm.aws section is empty.
  PickCredentials(c, a.access_key, a.secret, out);
  if (!Any(out)) return std::nullopt;
  return out;
}

// Each setting of llm.embedding_aws that is empty falls back to the one in llm.aws. That happens
// whatever the chat provider is, so llm.aws can serve embeddings even when chat does not use
// bedrock.
std::optional<AwsConfig> EmbeddingAws(const RuntimeConfig& c,
                                      const std::optional<AwsConfig>& chat) {
  if (c.llm.embedding_provider != "bedrock") return std::nullopt;
  const LlmAwsSection& e = c.llm.embedding_aws;
  const LlmAwsSection& a = c.llm.aws;
  auto pick = [](const std::string& first, const std::string& second) {
    return first.empty() ? second : first;
  };
  AwsConfig out;
  out.region = pick(e.region, a.region);
  out.aws_profile = pick(e.profile, a.profile);
  out.endpoint = pick(e.endpoint, a.endpoint);
  out.role_arn = pick(e.role_arn, a.role_arn);
  // Tests whether the flag is present, not its value, so an explicit false for embeddings
  // overrides a true in llm.aws.
  out.enable_debug_logging = e.enable_debug_logging   ? *e.enable_debug_logging
                             : a.enable_debug_logging ? *a.enable_debug_logging
                                                      : false;
  PickCredentials(c, pick(e.access_key, a.access_key), pick(e.secret, a.secret), out);
  if (!Any(out)) return chat;
  return out;
}

}  // namespace

// Expects a configuration that has been through ApplyDefaults: apart from the stream limits,
// numbers are carried over without a fallback. Both provider names are parsed before anything is
// built, so a bad one returns early and nothing is logged.
base::Result<Config> ConfigFromRuntime(const RuntimeConfig& c) {
  base::Result<std::string> vector_provider = ParseVectorProvider(c.vector.type);
  if (!vector_provider) return base::Fail(vector_provider.error());
  base::Result<importer::Provider> importer_provider = importer::ParseProvider(c.importer.provider);
  if (!importer_provider) return base::Fail(importer_provider.error());

  Config out;
  out.db.auto_migrate = On(c.database.auto_migrate);

  // A reference into `out`, as are `vec` and `imp` below, so filling it fills the result.
  LlmConfig& llm = out.llm;
  llm.provider = c.llm.provider;
  llm.embedding_provider = c.llm.embedding_provider;
  llm.api_key = c.llm.api_key;
  llm.url = c.llm.url;
  llm.fallback_urls = SplitUrlList(c.llm.fallback_urls);
  llm.model = c.llm.model;
  llm.embedding_model = c.llm.embedding_model;
  llm.chat_title_generator_model = c.llm.chat_title_generator_model;
  // The same key also sets the vector store's dimensions below, which keeps the embedding size and
  // the stored size equal.
  llm.vector_dimensions = static_cast<int>(c.vector.dimensions);
  // The key's name gives no unit; it counts seconds, so the default of 300 is five minutes.
  llm.timeout = std::chrono::seconds(c.llm.timeout);
  llm.max_retries = static_cast<int>(c.llm.max_retries);
  llm.health_check_interval = std::chrono::seconds(c.llm.health_check_interval);
  llm.enable_prompt_cache = On(c.llm.enable_prompt_cache);
  llm.aws = ChatAws(c);
  // Needs the chat settings finished first, because EmbeddingAws may return them as its fallback.
  out.embedding_llm_aws = EmbeddingAws(c, llm.aws);

  VectorConfig& vec = out.vector;
  vec.provider = *vector_provider;
  vec.host = c.vector.host;
  vec.port = static_cast<int>(c.vector.port);
  vec.api_key = c.vector.api_key;
  vec.use_tls = On(c.vector.use_tls);
  vec.cloud = On(c.vector.cloud);
  vec.timeout = static_cast<int>(c.vector.timeout);
  vec.vector_dimensions = static_cast<int>(c.vector.dimensions);

  out.search.rag_context_limit = static_cast<int>(c.search.rag_context_limit);
  out.search.rrf_constant = static_cast<int>(c.search.rrf_constant);
  // A cap below 1 would refuse everything; it takes the default instead.
  auto cap = [](int64_t value, int64_t fallback) {
    // The sign is tested before the cast, as a negative number would turn into a huge size_t. A
    // max_streams of -1 gives 256.
    return static_cast<size_t>(value > 0 ? value : fallback);
  };
  // After ApplyDefaults a 0 has already been replaced, so for a loaded file the fallback here
  // serves negative values. Taking it from the key table keeps the two places in step.
  out.search.max_streams_per_user = cap(
      c.search.max_streams_per_user, DefaultOf(kSearchKeys, &SearchSection::max_streams_per_user));
  out.search.max_streams =
      cap(c.search.max_streams, DefaultOf(kSearchKeys, &SearchSection::max_streams));
  out.agent.max_streams_per_user =
      cap(c.agent.max_streams_per_user, DefaultOf(kAgentKeys, &AgentSection::max_streams_per_user));
  out.agent.max_streams =
      cap(c.agent.max_streams, DefaultOf(kAgentKeys, &AgentSection::max_streams));
  // One account never takes every place: its share, unless set, is half of the total (at least
  // one).
  auto share = [](int64_t value, size_t total) {
    // A total of 256 gives 128; a total of 1 halves to 0 and is raised to 1. A share that is set
    // is used as it stands and is not limited to the total.
    return value > 0 ? static_cast<size_t>(value) : std::max<size_t>(1, total / 2);
  };
  // Must come after max_streams has been capped, since it halves the corrected total, not the
  // number in the file.
  out.search.max_streams_per_account =
      share(c.search.max_streams_per_account, out.search.max_streams);
  out.agent.max_streams_per_account = share(c.agent.max_streams_per_account, out.agent.max_streams);

  ImporterConfig& imp = out.importer;
  imp.provider = *importer_provider;
  imp.url = c.importer.url;
  imp.api_key = c.importer.api_key;
  imp.fallback_urls = SplitUrlList(c.importer.fallback_urls);
  imp.timeout = std::chrono::seconds(c.importer.timeout_seconds);
  imp.max_retries = static_cast<int>(c.importer.max_retries);
  imp.retry_delay = std::chrono::seconds(c.importer.retry_delay_seconds);
  imp.health_check_interval = static_cast<int>(c.importer.health_check_interval);
  imp.conversion_poll_interval = std::chrono::milliseconds(c.importer.conversion_poll_interval_ms);
  imp.chunking_poll_interval = std::chrono::milliseconds(c.importer.chunking_poll_interval_ms);

  out.pipeline.polling_interval = std::chrono::milliseconds(c.pipeline.polling_interval_ms);
  out.pipeline.max_stage_attempts = static_cast<int>(c.pipeline.max_stage_attempts);
  out.pipeline.edited_document_interval =
      std::chrono::milliseconds(c.pipeline.edited_document_interval_ms);
  out.pipeline.edited_document_idle = std::chrono::milliseconds(c.pipeline.edited_document_idle_ms);
  out.pipeline.max_concurrent_tasks = static_cast<int>(c.pipeline.max_concurrent_tasks);
  out.pipeline.max_concurrent_tasks_per_account =
      static_cast<int>(c.pipeline.max_concurrent_tasks_per_account);

  out.workflow.step_runner_polling_interval =
      std::chrono::seconds(c.workflow.step_runner_polling_interval_seconds);
  out.workflow.max_descendant_runs = c.workflow.max_descendant_runs;
  out.workflow.max_scheduled_workflows_per_account = c.workflow.max_scheduled_workflows_per_account;
  out.workflow.max_unfinished_runs_per_user = c.workflow.max_unfinished_runs_per_user;
  out.workflow.max_unfinished_runs = c.workflow.max_unfinished_runs;
  // Carried over unchanged, including the -1 that ApplyDefaults derives from a negative total.
  out.workflow.max_unfinished_runs_per_account = c.workflow.max_unfinished_runs_per_account;
  // The limit is applied before the conversion, where a huge number of seconds could overflow. It
  // is 3,162,240,000 seconds, more than a 32-bit int holds, hence the int64_t factor; in
  // nanoseconds that is about 3.16e18, below the 64-bit maximum of about 9.22e18. A negative
  // setting gives zero, while 0 in the file has already become 1800.
  out.workflow.approval_timeout =
      c.workflow.approval_timeout_seconds > 0
          // Within what a duration holds (a century is as good as for ever here).
          ? base::Duration(std::chrono::seconds(
                std::min<int64_t>(c.workflow.approval_timeout_seconds, int64_t{100} * 366 * 86400)))
          : base::Duration::zero();
  out.workflow.shutdown_grace = std::chrono::seconds(c.workflow.shutdown_grace_seconds);

  // Addresses can carry credentials, so the log gets redacted copies while the configuration keeps
  // the full ones.
  std::vector<std::string> fallback_urls;
  for (const std::string& u : llm.fallback_urls) fallback_urls.push_back(RedactUrl(u));
  log::Info()
      .Bool("autoMigrate", out.db.auto_migrate)
      .Str("llm_url", RedactUrl(llm.url))
      .Strs("llm_fallback_urls", fallback_urls)
      .Str("llm_model", llm.model)
      .Str("llm_embedding_model", llm.embedding_model)
      .Str("vector_provider", vec.provider)
      .Str("importer_provider", importer::ProviderName(imp.provider))
      .Msg("Configuration loaded from YAML");
  return out;
}

}  // namespace tallowfen::config
