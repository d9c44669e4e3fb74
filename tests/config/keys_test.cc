/*
 * Checks that loading a minimal config file leaves the keys of each section table at the default
 * the table gives. The test writes the YAML, runs Load with an empty environment and passes each
 * section, with its key table and dotted prefix, to a template that walks the keys. That template
 * reads the field through the member pointer in the key and compares both sides as text. Keys in
 * the exception set are skipped, so a key whose default is derived elsewhere has to be listed
 * there.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <fmt/format.h>

#include "config/config.h"
#include "config/keys.h"
#include "fixture.h"

namespace tallowfen::config {
namespace {

using testing::FakeEnv;
using testing::kMinimal;
using testing::TempDir;

// The keys that the minimal file sets, and those whose default ApplyDefaults derives from other
// keys rather than taking it from the table.
const std::set<std::string> kKeysNotFromTable = {
    "server.encryption_key",
    "vector.dimensions",
    "llm.embedding_provider",
    "llm.url",
    "llm.model",
    "llm.chat_title_generator_model",
    "llm.embedding_model",
    "workflow.max_unfinished_runs_per_account",
};

// Empty text, zero and an unset flag all become "(none)", so a key without a default matches a
// field that was left alone.
std::string KeyValueText(const std::string& v) { return v.empty() ? "(none)" : v; }
std::string KeyValueText(std::string_view v) { return KeyValueText(std::string(v)); }
std::string KeyValueText(int64_t v) { return v == 0 ? "(none)" : std::to_string(v); }
// An explicit false stays apart from an unset flag.
std::string KeyValueText(const std::optional<bool>& v) {
  return !v ? "(none)" : (*v ? "true" : "false");
}

// Every key of the table carries its default in `loaded`, and a key without one is left empty.
template <class S, size_t N>
void ExpectTableDefaults(std::string_view section, const S& loaded, const Key<S> (&keys)[N]) {
  for (const Key<S>& k : keys) {
    // Root keys have no prefix. In a section, "server" and "encryption_key" give
    // "server.encryption_key", the form the exception set uses.
    const std::string path =
        section.empty() ? std::string(k.name) : fmt::format("{}.{}", section, k.name);
    if (kKeysNotFromTable.contains(path)) continue;
    SCOPED_TRACE(path);
    // The member pointer that is set tells the type of the key; with neither text nor integer set,
    // it is a flag.
    if (k.text != nullptr) {
      EXPECT_EQ(KeyValueText(loaded.*k.text), KeyValueText(k.text_default));
    } else if (k.integer != nullptr) {
      EXPECT_EQ(KeyValueText(loaded.*k.integer), KeyValueText(k.int_default));
    } else {
      EXPECT_EQ(KeyValueText(loaded.*k.flag), KeyValueText(k.flag_default));
    }
  }
}

TEST(ConfigKeysTest, LoadedMinimalFileCarriesEveryTableDefault) {
  TempDir dir;
  const std::string path = dir.Write("config.yaml", kMinimal);
  base::Result<LoadResult> r = Load({path, "", true, FakeEnv({})});
  ASSERT_TRUE(r) << r.error().Text();
  const RuntimeConfig& c = r->config;

  ExpectTableDefaults("", c, kRootKeys);
  ExpectTableDefaults("server", c.server, kServerKeys);
  ExpectTableDefaults("app", c.app, kAppKeys);
  ExpectTableDefaults("database", c.database, kDatabaseKeys);
  ExpectTableDefaults("logging", c.logging, kLoggingKeys);
  ExpectTableDefaults("smtp", c.smtp, kSmtpKeys);
  ExpectTableDefaults("s3", c.s3, kS3Keys);
  ExpectTableDefaults("s3.backup", c.s3.backup, kS3BackupKeys);
  ExpectTableDefaults("vector", c.vector, kVectorKeys);
  ExpectTableDefaults("llm", c.llm, kLlmKeys);
  ExpectTableDefaults("llm.aws", c.llm.aws, kLlmAwsKeys);
  // The same table serves two sections, so just the prefix tells their keys apart in a failure.
  ExpectTableDefaults("llm.embedding_aws", c.llm.embedding_aws, kLlmAwsKeys);
  ExpectTableDefaults("search", c.search, kSearchKeys);
  ExpectTableDefaults("agent", c.agent, kAgentKeys);
  ExpectTableDefaults("importer", c.importer, kImporterKeys);
  ExpectTableDefaults("pipeline", c.pipeline, kPipelineKeys);
  ExpectTableDefaults("workflow", c.workflow, kWorkflowKeys);
  ExpectTableDefaults("aws", c.aws, kAwsKeys);
  ExpectTableDefaults("sqs", c.sqs, kSqsKeys);
  ExpectTableDefaults("s3_results", c.s3_results, kS3ResultsKeys);
  ExpectTableDefaults("auth.oauth", c.auth.oauth, kOAuthKeys);
  ExpectTableDefaults("features", c.features, kFeaturesKeys);
  ExpectTableDefaults("trusted_proxy", c.trusted_proxy, kTrustedProxyKeys);
  ExpectTableDefaults("rate_limits", c.rate_limits, kRateLimitsKeys);
  ExpectTableDefaults("backups", c.backups, kBackupsKeys);
}

}  // namespace
}  // namespace tallowfen::config
