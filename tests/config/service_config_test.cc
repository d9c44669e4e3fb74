#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "config/config.h"
#include "fixture.h"
#include "log/log.h"

namespace tallowfen::config {
namespace {

using namespace std::chrono_literals;

// The file decoded and defaulted, as start-up holds it before deriving the service settings.
RuntimeConfig Runtime(const std::string& yaml) {
  base::Result<RuntimeConfig> r = Decode(std::string(testing::kMinimal) + yaml);
  EXPECT_TRUE(r) << r.error().Text();
  ApplyDefaults(*r);
  return *r;
}

AwsConfig Aws(std::string region, std::string key, std::string secret, bool debug = false) {
  AwsConfig a;
  a.region = std::move(region);
  a.access_key_id = std::move(key);
  a.secret_access_key = std::move(secret);
  a.enable_debug_logging = debug;
  return a;
}

TEST(ServiceConfigTest, AwsCredentialFallbacks) {
  struct Case {
    const char* name;
    std::string yaml;
    std::optional<AwsConfig> chat;
    std::optional<AwsConfig> embedding;
  };
  const std::string s3 = "s3: {access_key: S3K, secret: S3S}\n";
  const std::string aws = "aws: {access_key_id: AK, secret_access_key: AS}\n";
  const std::vector<Case> cases = {
      {"not bedrock: none", "llm: {aws: {region: r, access_key: LK, secret: LS}}\n" + s3,
       std::nullopt, std::nullopt},
      {"own pair first",
       "llm: {provider: bedrock, aws: {region: r, access_key: LK, secret: LS}}\n" + s3 + aws,
       Aws("r", "LK", "LS"), Aws("r", "LK", "LS")},
      {"half a pair falls to s3", "llm: {provider: bedrock, aws: {access_key: LK}}\n" + s3 + aws,
       Aws("", "S3K", "S3S"), Aws("", "S3K", "S3S")},
      {"half an s3 pair falls to aws", "llm: {provider: bedrock}\ns3: {access_key: S3K}\n" + aws,
       Aws("", "AK", "AS"), Aws("", "AK", "AS")},
      {"nothing set: no record", "llm: {provider: bedrock}\n", std::nullopt, std::nullopt},
      {"debug alone makes a record",
       "llm: {provider: bedrock, aws: {enable_debug_logging: true}}\n", Aws("", "", "", true),
       Aws("", "", "", true)},
      {"embedding only, from llm.aws",
       "llm: {embedding_provider: bedrock, aws: {region: eu, access_key: LK, secret: LS}}\n",
       std::nullopt, Aws("eu", "LK", "LS")},
      {"embedding keys win key by key",
       "llm: {provider: bedrock, embedding_provider: bedrock,"
       " aws: {region: eu, access_key: LK, secret: LS, enable_debug_logging: true},"
       " embedding_aws: {region: us, access_key: EK, enable_debug_logging: false}}\n",
       Aws("eu", "LK", "LS", true), Aws("us", "EK", "LS", false)},
      {"embedding with nothing uses the chat record (none)", "llm: {embedding_provider: bedrock}\n",
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Config> cfg = ConfigFromRuntime(Runtime(c.yaml));
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->llm.aws, c.chat);
    EXPECT_EQ(cfg->embedding_llm_aws, c.embedding);
  }
}

TEST(ServiceConfigTest, DerivedFields) {
  base::Result<Config> cfg = ConfigFromRuntime(Runtime(R"(
database: {auto_migrate: false}
llm: {fallback_urls: " http://a:1 , ,http://b:2,", timeout: 12, health_check_interval: 7}
importer: {provider: " DOCLING ", fallback_urls: "   ", timeout_seconds: 9, retry_delay_seconds: 2}
search: {rrf_constant: 10, max_streams_per_user: 2, max_streams_per_account: 5}
agent: {max_streams: 20, max_streams_per_user: -1}
workflow: {step_runner_polling_interval_seconds: 4}
)"));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_FALSE(cfg->db.auto_migrate);
  EXPECT_EQ(cfg->llm.fallback_urls, (std::vector<std::string>{"http://a:1", "http://b:2"}));
  EXPECT_EQ(cfg->llm.timeout, 12s);
  EXPECT_EQ(cfg->llm.health_check_interval, 7s);
  EXPECT_EQ(cfg->llm.vector_dimensions, 768);
  EXPECT_TRUE(cfg->llm.enable_prompt_cache);
  EXPECT_EQ(cfg->vector.provider, "sqlite-vec");
  EXPECT_EQ(cfg->vector.vector_dimensions, 768);
  EXPECT_EQ(cfg->vector.port, 6334);
  EXPECT_EQ(cfg->importer.provider, importer::Provider::kDocling);
  EXPECT_TRUE(cfg->importer.fallback_urls.empty());
  EXPECT_EQ(cfg->importer.timeout, 9s);
  EXPECT_EQ(cfg->importer.retry_delay, 2s);
  EXPECT_EQ(cfg->importer.health_check_interval, 30);
  EXPECT_EQ(cfg->search.rrf_constant, 10);
  EXPECT_EQ(cfg->search.rag_context_limit, 3);
  EXPECT_EQ(cfg->search.max_streams_per_user, 2u);
  EXPECT_EQ(cfg->search.max_streams, 256u);
  EXPECT_EQ(cfg->agent.max_streams, 20u);
  // A cap below 1 would refuse every stream: the default instead.
  EXPECT_EQ(cfg->agent.max_streams_per_user, 8u);
  // An account's share, unset, is half of the total, so that one account never takes it all.
  EXPECT_EQ(cfg->search.max_streams_per_account, 5u);
  EXPECT_EQ(cfg->agent.max_streams_per_account, 10u);
  EXPECT_EQ(cfg->workflow.step_runner_polling_interval, 4s);
}

TEST(ServiceConfigTest, UnparsableKindsFail) {
  RuntimeConfig vector = Runtime("");
  vector.vector.type = "Bogus";
  RuntimeConfig importer = Runtime("importer: {provider: Tika}\n");
  const std::pair<const RuntimeConfig*, std::string> cases[] = {
      {&vector, "invalid VQ_VECTOR_TYPE \"Bogus\": use qdrant or sqlite-vec"},
      {&importer, "unknown importer provider: \"Tika\""},
  };
  for (const auto& [runtime, error] : cases) {
    base::Result<Config> cfg = ConfigFromRuntime(*runtime);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Text(), error);
  }
}

TEST(ServiceConfigTest, ParseVectorProvider) {
  for (const char* in : {"", "  ", "sqlite", "SQLiteVec", " sqlite-vec ", "SQLITE_VEC"}) {
    base::Result<std::string> p = ParseVectorProvider(in);
    ASSERT_TRUE(p) << in;
    EXPECT_EQ(*p, "sqlite-vec") << in;
  }
  EXPECT_EQ(ParseVectorProvider(" Qdrant").value(), "qdrant");
  EXPECT_EQ(ParseVectorProvider("pg vector").error().Text(),
            "invalid VQ_VECTOR_TYPE \"pg vector\": use qdrant or sqlite-vec");
}

TEST(ServiceConfigTest, RedactUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:pw@host:1/v1?token=x#f", "http://host:1/v1"},
      {"https://host/path", "https://host/path"},
      {"http://a@b@host:2", "http://host:2"},
      {"host:3?k=v", "host:3"},
      {"http://host/p@q", "http://host/p@q"},  // an at sign in the path is no user info
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactUrl(in), want) << in;
}

TEST(ServiceConfigTest, LogsTheLoadWithoutSecretsOrUserInfo) {
  auto capture = std::make_shared<log::CaptureWriter>();
  log::Logger previous = log::ProcessLogger();
  log::SetProcessLogger(log::ProcessLogger().Output(capture));
  base::Result<Config> cfg = ConfigFromRuntime(Runtime(R"(
llm: {url: "http://bob:hunter2@ollama:11434/?key=topsecret", api_key: sk-live-123,
      fallback_urls: "http://amy:pw2@b:1"}
)"));
  log::SetProcessLogger(previous);
  ASSERT_TRUE(cfg);
  std::vector<std::string> lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  nlohmann::json entry = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(entry["message"], "Configuration loaded from YAML");
  EXPECT_EQ(entry["llm_url"], "http://ollama:11434/");
  EXPECT_EQ(entry["llm_fallback_urls"], nlohmann::json::array({"http://b:1"}));
  EXPECT_EQ(entry["autoMigrate"], true);
  EXPECT_EQ(entry["vector_provider"], "sqlite-vec");
  EXPECT_EQ(entry["importer_provider"], "docling");
  EXPECT_EQ(entry["llm_model"], "qwen3:4b");
  EXPECT_EQ(entry["llm_embedding_model"], "embeddinggemma:latest");
  for (const char* secret : {"hunter2", "topsecret", "sk-live-123", "pw2"}) {
    EXPECT_EQ(lines[0].find(secret), std::string::npos) << secret;
  }
}

// One account's share of the unfinished workflow runs follows the server's bound unless set,
// and the approval timeout defaults to the chat approvals' half hour (less than 0: for ever).
TEST(ServiceConfigTest, WorkflowAccountShareAndApprovalTimeout) {
  struct Case {
    const char* yaml;
    int64_t per_account;
    base::Duration approval_timeout;
  };
  const Case cases[] = {
      {"", 50, 30min},
      {"workflow: {max_unfinished_runs: 10}\n", 2, 30min},
      {"workflow: {max_unfinished_runs: 2}\n", 1, 30min},
      {"workflow: {max_unfinished_runs: -1}\n", -1, 30min},
      {"workflow: {max_unfinished_runs_per_account: 7, approval_timeout_seconds: 2}\n", 7, 2s},
      {"workflow: {approval_timeout_seconds: -1}\n", 50, base::Duration::zero()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    base::Result<Config> cfg = ConfigFromRuntime(Runtime(c.yaml));
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->workflow.max_unfinished_runs_per_account, c.per_account);
    EXPECT_EQ(cfg->workflow.approval_timeout, c.approval_timeout);
  }
}

}  // namespace
}  // namespace tallowfen::config
