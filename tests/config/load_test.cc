/*
 * Tests the whole way from a config file to a checked configuration. Load finds the file, merges
 * an overlay over it, decodes it, fills in defaults, resolves "file:" and "env:" values and runs
 * the structural checks; ValidateEditionConfig then judges the result. Some tests call Decode or
 * ApplyDefaults directly to look at one step without the others. Environments are fixed maps and
 * files live in temporary directories, but the working directory belongs to the process, so tests
 * that change it restore it on leaving the scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "fixture.h"

namespace tallowfen::config {
namespace {

using testing::FakeEnv;
using testing::kMinimal;
using testing::ScopedCwd;
using testing::TempDir;

// ---- Where the file is found ------------------------------------------------------------------

TEST(ConfigPathTest, SearchOrder) {
  // The files are created before the lookup; the flag and the variables are merely names and need
  // not point to one of them.
  struct Case {
    const char* name;
    std::string flag;
    std::map<std::string, std::string> env;
    std::vector<std::string> files;  // relative to the working directory; "~/" for home
    std::string want;                // "~/" for home
  };
  // A path named by flag or variable is returned without a check that it exists: neither
  // missing.yaml nor env.yaml is written in these rows. The fixed candidates are taken when they
  // exist, and when none does the answer is still config.yaml, so that a later error has a path to
  // name.
  const Case cases[] = {
      {"flag wins even when missing",
       "missing.yaml",
       {{"VQ_CONFIG_FILE", "env.yaml"}},
       {"config.yaml"},
       "missing.yaml"},
      {"env before candidates", "", {{"VQ_CONFIG_FILE", "env.yaml"}}, {"config.yaml"}, "env.yaml"},
      {"empty env is ignored", "", {{"VQ_CONFIG_FILE", ""}}, {"config.yaml"}, "config.yaml"},
      {"config.yaml first", "", {}, {"config.yaml", "configs/tallowfen.yaml"}, "config.yaml"},
      {"configs dir second",
       "",
       {},
       {"configs/tallowfen.yaml", "~/.config/tallowfen/config.yaml"},
       "configs/tallowfen.yaml"},
      {"home last", "", {}, {"~/.config/tallowfen/config.yaml"}, "~/.config/tallowfen/config.yaml"},
      {"nothing found", "", {}, {}, "config.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh directories for each case keep the files of one row from being found by the next.
    TempDir work, home;
    // Declared after the directories, so the old working directory is restored before they are
    // destroyed.
    ScopedCwd cwd(work.path());
    for (const std::string& f : c.files) {
      if (f.starts_with("~/")) {
        home.Write(f.substr(2), kMinimal);
      } else {
        work.Write(f, kMinimal);
      }
    }
    std::map<std::string, std::string> env = c.env;
    // HOME is set in every case, so the search can never reach the home directory of whoever runs
    // the tests.
    env["HOME"] = home.path().string();
    // A hit in the home directory is expected as a full path, while the other candidates stay
    // relative to the working directory.
    std::string want =
        c.want.starts_with("~/") ? (home.path() / c.want.substr(2)).string() : c.want;
    EXPECT_EQ(ResolveConfigPath(c.flag, FakeEnv(env)), want);
  }
}

TEST(ConfigPathTest, MissingFileNamesThePathTried) {
  TempDir work;
  // A good file lies in the outer directory as bait. The first case runs in a subdirectory and
  // must not look upwards; the second names another file and must not fall back to this one.
  work.Write("config.yaml", kMinimal);
  ScopedCwd cwd(work.path());
  struct Case {
    std::string flag;
    std::string dir;  // working directory below `work`
    std::string want;
  };
  for (const Case& c : {Case{"", "empty", "config file not found: config.yaml"},
                        Case{"nope.yaml", "", "config file not found: nope.yaml"}}) {
    // An empty dir means the outer directory itself, which exists already; creating it again does
    // no harm.
    std::filesystem::create_directories(work.path() / c.dir);
    ScopedCwd inner(work.path() / c.dir);
    base::Result<LoadResult> r = Load({c.flag, "", true, FakeEnv({})});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    // The message is text for people. Code that needs to recognise this failure can compare with
    // the sentinel, which must therefore stay reachable through the error.
    EXPECT_TRUE(base::Is(r.error(), ErrConfigFileNotFound()));
  }
}

// ---- Reading, parsing, merging --------------------------------------------------------------

TEST(ConfigLoadTest, OverlayMergesMappingsAndReplacesEverythingElse) {
  TempDir dir;
  // The file lies in a subdirectory that is not the working directory, so the overlay can be found
  // just by looking beside the file.
  std::string path = dir.Write("conf/main.yaml", R"(version: 1
server:
  listen_address: 0.0.0.0:9000
  encryption_key: file-key
vector: {dimensions: 768}
llm:
  fallback_urls: http://a:1, http://b:2
  model: m1
variables: {A: "1", B: "2"}
)");
  // Found beside the file without being named.
  dir.Write("conf/config.overlay.yaml", R"(server:
  encryption_key: overlay-key
llm:
  fallback_urls: http://c:3
  model:
variables: {B: "3"}
)");
  // The empty second field names no overlay, which leaves the search to Load.
  base::Result<LoadResult> r = Load({path, "", true, FakeEnv({})});
  ASSERT_TRUE(r) << r.error().Text();
  const RuntimeConfig& c = r->config;
  // The overlay has a server section without this key. Mappings merge key by key, so the address
  // from the main file survives.
  EXPECT_EQ(c.server.listen_address, "0.0.0.0:9000");
  EXPECT_EQ(c.server.encryption_key, "overlay-key");
  // The list of addresses is one plain text to YAML, so it is replaced whole and not extended.
  EXPECT_EQ(c.llm.fallback_urls, "http://c:3");
  EXPECT_EQ(c.llm.model, "qwen3:4b");  // emptied by the overlay, then defaulted
  // Here the merge shows within one mapping: A is kept from the main file and B goes from 2 to 3.
  EXPECT_EQ(c.variables, (StringMap{{"A", "1"}, {"B", "3"}}));
}

TEST(ConfigLoadTest, OverlayFileHandling) {
  TempDir dir;
  std::string path = dir.Write("config.yaml", kMinimal);
  dir.Write("empty.yaml", "");
  dir.Write("bad.yaml", "server: [unclosed\n");
  // A directory exists but cannot be read as a file, so it must be an error and not be skipped
  // like an absent overlay.
  std::filesystem::create_directories(dir.path() / "adir");
  std::string p = dir.path().string();

  struct Case {
    std::string overlay;
    // A prefix is enough because the wording after the path comes from the YAML parser.
    std::string error_prefix;  // empty: loads
  };
  const Case cases[] = {
      {p + "/missing.yaml", ""},  // a named overlay that does not exist is skipped
      {p + "/empty.yaml", ""},
      {p + "/bad.yaml", "parse secrets overlay " + p + "/bad.yaml: "},
      {p + "/adir", "read secrets overlay " + p + "/adir: read " + p + "/adir: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.overlay);
    base::Result<LoadResult> r = Load({path, c.overlay, true, FakeEnv({})});
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      // The key from the main file shows that an absent or empty overlay changes nothing.
      EXPECT_EQ(r->config.server.encryption_key, "k");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Text().starts_with(c.error_prefix)) << r.error().Text();
    }
  }
}

TEST(ConfigLoadTest, FileFailures) {
  TempDir dir;
  std::string p = dir.path().string();
  std::filesystem::create_directories(dir.path() / "adir");
  struct Case {
    std::string file;
    std::string content;
    std::string want_prefix;
  };
  // The first words tell which step failed: read, parse or decode. Duplicate keys and a document
  // that is not a mapping are already refused while parsing. Decode errors give the line and the
  // dotted key instead of the file. The decode rows also lack an encryption key, yet the type
  // error is what gets reported, because decoding comes before the structural checks.
  const Case cases[] = {
      {"adir", "", "read config " + p + "/adir: read " + p + "/adir: is a directory"},
      {"bad.yaml", "a: [1,\n", "parse config " + p + "/bad.yaml: "},
      {"dup.yaml", "a: 1\na: 2\n", "parse config " + p + "/dup.yaml: line 2: mapping key \"a\""},
      {"scalar.yaml", "just text\n", "parse config " + p + "/scalar.yaml: "},
      {"type.yaml", "vector: {dimensions: \"768\"}\n",
       "decode config: line 1: vector.dimensions: cannot decode \"768\" as an integer"},
      {"section.yaml", "server: [a]\n",
       "decode config: line 1: server: cannot decode a list as a mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The directory case has nothing to write; writing a file to that name would clash with the
    // directory.
    std::string path = c.file == "adir" ? p + "/adir" : dir.Write(c.file, c.content);
    base::Result<LoadResult> r = Load({path, "", true, FakeEnv({})});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.want_prefix)) << r.error().Text();
  }
}

// Plain and quoted scalars keep their YAML types.
TEST(ConfigDecodeTest, ScalarTypes) {
  // A row has either a check or an error text. The check is empty in failing rows and must not be
  // called there.
  struct Case {
    const char* yaml;
    std::function<void(const RuntimeConfig&)> check;
    const char* error_part;  // non-null: decoding fails with this in the text
  };
  // Text fields are lenient and accept an unquoted number such as 8080 in its written form, but
  // integers and booleans are strict: "5", "false" and 1 in the wrong place are refused. The !!str
  // tag makes 5 count as quoted. Null leaves text empty and a flag unset, while a quoted 'null' is
  // ordinary text. Twenty nines exceed the int64 limit of 9223372036854775807 and are refused
  // instead of wrapping round. Keys that are not known are ignored.
  const Case cases[] = {
      {"server: {listen_address: 8080}",
       [](const RuntimeConfig& c) { EXPECT_EQ(c.server.listen_address, "8080"); }, nullptr},
      {"logging: {level: 'null'}",
       [](const RuntimeConfig& c) { EXPECT_EQ(c.logging.level, "null"); }, nullptr},
      {"logging: {level: null}", [](const RuntimeConfig& c) { EXPECT_EQ(c.logging.level, ""); },
       nullptr},
      {"smtp: {tls: off}",
       [](const RuntimeConfig& c) { EXPECT_EQ(c.smtp.tls, std::optional<bool>(false)); }, nullptr},
      {"smtp: {tls: ~}", [](const RuntimeConfig& c) { EXPECT_EQ(c.smtp.tls, std::nullopt); },
       nullptr},
      {"version: 0x1", [](const RuntimeConfig& c) { EXPECT_EQ(c.version, 1); }, nullptr},
      {"vector: {dimensions: -3}",
       [](const RuntimeConfig& c) { EXPECT_EQ(c.vector.dimensions, -3); }, nullptr},
      {"secrets: {PW: 12}", [](const RuntimeConfig& c) { EXPECT_EQ(c.secrets.at("PW"), "12"); },
       nullptr},
      {"auth: {oauth: {providers: {google: {enabled: true, client_id: id}}}}",
       [](const RuntimeConfig& c) {
         // The provider name is a free key of a map, so the section is looked up by name and
         // exists just because the YAML names it.
         const OAuthProviderSection& g = c.auth.oauth.providers.at("google");
         EXPECT_EQ(g.enabled, std::optional<bool>(true));
         EXPECT_EQ(g.client_id, "id");
       },
       nullptr},
      {"unknown: {deep: [1, 2]}\nserver: {other: x}",
       [](const RuntimeConfig& c) { EXPECT_EQ(c.server.listen_address, ""); }, nullptr},
      {"llm:\n  model: |\n    multi\n    line\n",
       [](const RuntimeConfig& c) { EXPECT_EQ(c.llm.model, "multi\nline\n"); }, nullptr},
      {"base: &dims {dimensions: 5}\nvector: *dims",
       [](const RuntimeConfig& c) { EXPECT_EQ(c.vector.dimensions, 5); }, nullptr},
      {"vector: {dimensions: !!str 5}", nullptr,
       "vector.dimensions: cannot decode \"5\" as an integer"},
      {"smtp: {tls: \"false\"}", nullptr, "smtp.tls: cannot decode \"false\" as a boolean"},
      {"smtp: {tls: 1}", nullptr, "smtp.tls: cannot decode \"1\" as a boolean"},
      {"vector: {dimensions: 1.5}", nullptr, "vector.dimensions: cannot decode \"1.5\""},
      {"vector: {dimensions: 99999999999999999999}", nullptr, "as an integer"},
      {"llm: {model: [a]}", nullptr, "llm.model: cannot decode a list as text"},
      {"variables: {A: {b: c}}", nullptr, "variables.A: cannot decode a mapping as text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    // Decode works on text alone and fills in no defaults, which is why an address that was not
    // given is still empty in the table above.
    base::Result<RuntimeConfig> r = Decode(c.yaml);
    if (c.error_part) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.error_part), std::string::npos) << r.error().Text();
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      c.check(*r);
    }
  }
}

// ---- Defaults -------------------------------------------------------------------------------

std::string Show(const std::string& v) { return v; }
// The overloads turn each field type into text, so that one table can hold all of them.
std::string Show(int64_t v) { return std::to_string(v); }
// An unset flag shows as "absent" and not as "false", since the code treats the two differently.
std::string Show(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "absent"; }

TEST(ConfigDefaultsTest, EveryDefault) {
  base::Result<RuntimeConfig> decoded = Decode(kMinimal);
  ASSERT_TRUE(decoded);
  // ApplyDefaults changes its argument in place, so it gets a copy of its own.
  RuntimeConfig c = *decoded;
  ApplyDefaults(c);
  // Each pair holds the actual value first and the expected one second. The rows with "absent" are
  // flags that ApplyDefaults leaves unset on purpose of the table: a reader of the configuration
  // can still tell them from a chosen false. A new default needs a new row here.
  const std::pair<std::string, std::string> want[] = {
      {Show(c.version), "1"},
      {Show(c.server.listen_address), "127.0.0.1:8383"},
      {Show(c.database.auto_migrate), "true"},
      {Show(c.logging.level), "info"},
      {Show(c.logging.color), "absent"},
      {Show(c.logging.max_days), "3"},
      {Show(c.smtp.port), "587"},
      {Show(c.smtp.auth_method), "PLAIN"},
      {Show(c.smtp.tls), "true"},
      {Show(c.smtp.local_name), "localhost"},
      {Show(c.s3.backup.enabled), "absent"},
      {Show(c.vector.type), "sqlite-vec"},
      {Show(c.vector.host), "localhost"},
      {Show(c.vector.port), "6334"},
      {Show(c.vector.timeout), "30"},
      {Show(c.vector.dimensions), "768"},
      {Show(c.llm.provider), "ollama"},
      {Show(c.llm.embedding_provider), "ollama"},
      {Show(c.llm.url), "http://localhost:11434"},
      {Show(c.llm.model), "qwen3:4b"},
      {Show(c.llm.embedding_model), "embeddinggemma:latest"},
      {Show(c.llm.chat_title_generator_model), "qwen3:0.6b"},
      {Show(c.llm.timeout), "300"},
      {Show(c.llm.max_retries), "3"},
      {Show(c.llm.health_check_interval), "30"},
      {Show(c.llm.enable_prompt_cache), "true"},
      {Show(c.llm.aws.enable_debug_logging), "absent"},
      {Show(c.search.rag_context_limit), "3"},
      {Show(c.search.rrf_constant), "60"},
      {Show(c.search.max_streams_per_user), "8"},
      {Show(c.search.max_streams), "256"},
      {Show(c.agent.max_streams_per_user), "8"},
      {Show(c.agent.max_streams), "256"},
      {Show(c.importer.provider), "docling"},
      {Show(c.importer.url), "http://localhost:8491"},
      {Show(c.importer.timeout_seconds), "300"},
      {Show(c.importer.max_retries), "3"},
      {Show(c.importer.retry_delay_seconds), "5"},
      {Show(c.importer.health_check_interval), "30"},
      {Show(c.importer.max_file_size_mb), "100"},
      {Show(c.importer.max_batch_size), "10"},
      {Show(c.importer.concurrency), "1"},
      {Show(c.importer.batch_timeout_seconds), "1800"},
      {Show(c.importer.enable_recovery), "true"},
      {Show(c.importer.enable_validation), "true"},
      {Show(c.importer.enable_metrics), "true"},
      {Show(c.importer.enable_logging), "true"},
      {Show(c.importer.enable_ocr), "true"},
      {Show(c.importer.preserve_layout), "true"},
      {Show(c.importer.conversion_timeout_seconds), "300"},
      {Show(c.importer.conversion_poll_interval_ms), "10000"},
      {Show(c.importer.chunking_poll_interval_ms), "30000"},
      {Show(c.pipeline.polling_interval_ms), "30000"},
      {Show(c.pipeline.max_stage_attempts), "3"},
      {Show(c.pipeline.edited_document_interval_ms), "300000"},
      {Show(c.pipeline.edited_document_idle_ms), "300000"},
      {Show(c.pipeline.max_concurrent_tasks), "4"},
      {Show(c.pipeline.max_concurrent_tasks_per_account), "3"},
      {Show(c.workflow.step_runner_polling_interval_seconds), "5"},
      {Show(c.aws.region), "us-east-1"},
      {Show(c.sqs.polling_interval_seconds), "10"},
      {Show(c.sqs.max_messages), "1"},
      {Show(c.sqs.wait_time_seconds), "20"},
      {Show(c.s3_results.prefix), "results/"},
      {Show(c.backups.cron), "0 0 * * *"},
      {Show(c.backups.cron_max_keep), "1"},
      {Show(c.app.name), ""},  // the edition fills these
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    // Rows count from 0, so a failure at row 4 means logging.color.
    EXPECT_EQ(want[i].first, want[i].second) << "row " << i;
  }
}

TEST(ConfigDefaultsTest, ExplicitValuesAndProviderDefaults) {
  struct Case {
    const char* yaml;
    std::function<void(const RuntimeConfig&)> check;
  };
  // Integers have no unset state, so a written 0 is taken as absent and gets the default. Flags do
  // have one, so a written false stays false.
  const Case cases[] = {
      {"logging: {max_days: 0}\nversion: 0",
       [](const RuntimeConfig& c) {
         // The file says 0 and the default of 3 replaces it, so a limit of zero days cannot be
         // asked for this way.
         EXPECT_EQ(c.logging.max_days, 3);
         EXPECT_EQ(c.version, 1);
       }},
      {"smtp: {tls: false}\ndatabase: {auto_migrate: false}",
       [](const RuntimeConfig& c) {
         EXPECT_EQ(c.smtp.tls, std::optional<bool>(false));
         EXPECT_EQ(c.database.auto_migrate, std::optional<bool>(false));
       }},
      {"llm: {provider: openai}",
       [](const RuntimeConfig& c) {
         // The defaults for address and models follow llm.provider, compared exactly. That is why
         // the capitalised spelling in the next row ends up with the local address.
         EXPECT_EQ(c.llm.url, "https://api.openai.com/v1");
         EXPECT_EQ(c.llm.model, "gpt-4o-mini");
         EXPECT_EQ(c.llm.embedding_model, "text-embedding-3-small");
         // This provider has no default title model, so the field stays empty and the local model
         // name must not leak in.
         EXPECT_EQ(c.llm.chat_title_generator_model, "");
         // Without a value of its own the embedding provider copies the main provider.
         EXPECT_EQ(c.llm.embedding_provider, "openai");
       }},
      {"llm: {provider: OpenAI}",  // not exactly "openai": the local defaults
       [](const RuntimeConfig& c) { EXPECT_EQ(c.llm.url, "http://localhost:11434"); }},
      {"llm: {provider: bedrock, embedding_provider: openai, model: mine}",
       [](const RuntimeConfig& c) {
         // Any provider without defaults of its own gets the local ones, as this row shows for
         // bedrock.
         EXPECT_EQ(c.llm.url, "http://localhost:11434");
         EXPECT_EQ(c.llm.model, "mine");
         // The embedding model still gets the local default although the embedding provider is
         // openai: the choice depends on the main provider alone.
         EXPECT_EQ(c.llm.embedding_model, "embeddinggemma:latest");
         EXPECT_EQ(c.llm.chat_title_generator_model, "qwen3:0.6b");
         EXPECT_EQ(c.llm.embedding_provider, "openai");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    base::Result<RuntimeConfig> r = Decode(c.yaml);
    ASSERT_TRUE(r) << r.error().Text();
    // Calling the step directly lets the rows leave out the encryption key and dimensions, which
    // Load would insist on.
    ApplyDefaults(*r);
    c.check(*r);
  }
}

TEST(ConfigDefaultsTest, EditionFillsBlankAppKeys) {
  // The name holds two spaces, which count as blank just like the absent keys, while "Me" is a
  // real value and must be kept.
  base::Result<RuntimeConfig> r = Decode("app: {name: '  ', sender_name: Me}");
  ASSERT_TRUE(r);
  // ApplyDefaults leaves the app keys empty, as the last row of the defaults table shows, so this
  // second step is needed to fill them.
  ApplyEditionConfigDefaults(*r);
  EXPECT_EQ(r->app.name, kEditionAppName);
  EXPECT_EQ(r->app.url, kEditionAppUrl);
  EXPECT_EQ(r->app.sender_name, "Me");
  EXPECT_EQ(r->app.sender_address, kEditionSenderAddress);
}

// ---- "file:" and "env:" values --------------------------------------------------------------

TEST(ConfigIndirectionTest, FileAndEnvValues) {
  TempDir dir;
  // Blanks and newlines surround the value because secret files usually end in a newline; what is
  // read must be "s3cret" alone.
  std::string key_file = dir.Write("key.txt", "  s3cret\n\n");
  std::string empty_file = dir.Write("empty.txt", "");
  std::string missing = (dir.path() / "nope.txt").string();
  // EMPTY is set but has no content, which allows a test that this counts the same as a variable
  // that is not set.
  const std::map<std::string, std::string> env = {{"MY_KEY", "from-env"},
                                                  {"EMPTY", ""},
                                                  {"MODEL", "llama"},
                                                  {"G", "gsecret"},
                                                  {"PW", "seedpw"}};

  struct Case {
    std::string name;
    std::string yaml;  // appended to the minimal file
    // Passed to Load as the switch for warnings. It has no influence on how values are resolved.
    bool warn = true;
    std::function<void(const RuntimeConfig&)> check;
    // Compared as a whole list, so a row that leaves it out also states that no warning may
    // appear.
    std::vector<std::string> warnings;
    std::string error;  // non-empty: the exact failure
    // Null in rows that load. Failing rows have to set it, because it is dereferenced for them.
    const base::Error* sentinel = nullptr;
  };
  // A prefix counts just at the very start of a value, so ' env:MODEL' stays ordinary text, but
  // blanks after the prefix are trimmed and 'env: MODEL' finds MODEL. An empty file leaves
  // logging.level empty instead of "info": when defaults are filled in, the field still holds the
  // "file:" text and so does not look blank. Warnings appear for keys that IsSecretKey accepts,
  // which excludes entries of the secrets map.
  const std::vector<Case> cases = {
      {"file value trimmed", "llm: {api_key: 'file:  " + key_file + "  '}", true,
       [](const RuntimeConfig& c) { EXPECT_EQ(c.llm.api_key, "s3cret"); }},
      {"leading blank is no indirection", "llm: {model: ' env:MODEL'}", true,
       [](const RuntimeConfig& c) { EXPECT_EQ(c.llm.model, " env:MODEL"); }},
      {"resolved empty does not take the default", "logging: {level: 'file:" + empty_file + "'}",
       true, [](const RuntimeConfig& c) { EXPECT_EQ(c.logging.level, ""); }},
      {"missing file",
       "llm: {api_key: 'file:" + missing + "'}",
       true,
       nullptr,
       {},
       "secret file missing or unreadable at llm.api_key (" + missing + "): open " + missing +
           ": no such file or directory",
       &ErrSecretFileUnreadable()},
      {"empty file path",
       "llm: {api_key: 'file:  '}",
       true,
       nullptr,
       {},
       "invalid value indirection: llm.api_key: empty file path",
       &ErrInvalidValueIndirection()},
      {"secret from env warns",
       "llm: {api_key: 'env:MY_KEY'}",
       true,
       [](const RuntimeConfig& c) { EXPECT_EQ(c.llm.api_key, "from-env"); },
       {"llm.api_key uses env:MY_KEY; prefer file: for secrets in production"}},
      {"warnings off", "llm: {api_key: 'env:MY_KEY'}", false,
       [](const RuntimeConfig& c) { EXPECT_EQ(c.llm.api_key, "from-env"); }},
      {"plain key from env does not warn", "llm: {model: 'env: MODEL'}", true,
       [](const RuntimeConfig& c) { EXPECT_EQ(c.llm.model, "llama"); }},
      {"client secret warns",
       "auth: {oauth: {providers: {google: {client_secret: 'env:G'}}}}",
       true,
       [](const RuntimeConfig& c) {
         // Values inside the provider map are resolved too, and the path in the warning includes
         // the provider's name.
         EXPECT_EQ(c.auth.oauth.providers.at("google").client_secret, "gsecret");
       },
       {"auth.oauth.providers.google.client_secret uses env:G; prefer file: for secrets in "
        "production"}},
      {"map values resolve", "secrets: {SEED_PW: 'env:PW'}", true,
       [](const RuntimeConfig& c) { EXPECT_EQ(c.secrets.at("SEED_PW"), "seedpw"); }},
      {"unset variable",
       "llm: {api_key: 'env:NOT_SET'}",
       true,
       nullptr,
       {},
       "required environment variable is not set: llm.api_key (env:NOT_SET)",
       &ErrRequiredEnvNotSet()},
      {"empty variable",
       "secrets: {SEED_PW: 'env:EMPTY'}",
       true,
       nullptr,
       {},
       "required environment variable is not set: secrets.SEED_PW (env:EMPTY)",
       &ErrRequiredEnvNotSet()},
      {"empty env name",
       "s3: {backup: {secret: 'env:'}}",
       true,
       nullptr,
       {},
       "invalid value indirection: s3.backup.secret: empty env name",
       &ErrInvalidValueIndirection()},
      {"encryption key from a missing file",
       "server: {encryption_key: 'file:" + missing + "'}",
       true,
       nullptr,
       {},
       "secret file missing or unreadable at server.encryption_key (" + missing + "): open " +
           missing + ": no such file or directory",
       &ErrSecretFileUnreadable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's sections replace the minimal file's through the overlay.
    std::string path = dir.Write("config.yaml", kMinimal);
    // Both files keep their names and are written again for each case, so no setting carries over
    // from the row before.
    std::string overlay = dir.Write("overlay.yaml", c.yaml + "\n");
    base::Result<LoadResult> r = Load({path, overlay, c.warn, FakeEnv(env)});
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      // Comparing with the sentinel as well as the text makes sure that the kinds of failure can
      // be told apart in code.
      EXPECT_TRUE(base::Is(r.error(), *c.sentinel));
      // The checks below need a loaded configuration, and the check function is empty in failing
      // rows.
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    c.check(r->config);
    // Warnings travel in the result beside the configuration, so a warning never stops the load.
    EXPECT_EQ(r->warnings, c.warnings);
  }
}

TEST(ConfigIndirectionTest, SecretKeys) {
  // The last entry uses an invented provider, x: the client secret has to be recognised under any
  // provider name and not by a fixed list.
  for (const char* key :
       {"server.encryption_key", "llm.api_key", "vector.api_key", "importer.api_key",
        "smtp.password", "s3.access_key", "s3.secret", "s3.backup.access_key", "s3.backup.secret",
        "llm.aws.access_key", "llm.aws.secret", "llm.embedding_aws.access_key",
        "llm.embedding_aws.secret", "aws.access_key_id", "aws.secret_access_key",
        "auth.oauth.providers.x.client_secret"}) {
    EXPECT_TRUE(IsSecretKey(key)) << key;
  }
  // Entries of the secrets map do not count as secret keys, whatever their name suggests, and
  // neither do user names or regions.
  for (const char* key : {"llm.model", "secrets.PW", "smtp.username", "aws.region"}) {
    EXPECT_FALSE(IsSecretKey(key)) << key;
  }
}

// ---- Structural and edition checks ----------------------------------------------------------

TEST(ConfigChecksTest, StructuralAndEditionErrors) {
  TempDir dir;
  std::string empty_file = dir.Write("empty.txt", "");
  // Both queue addresses together, for the rows that must get past the queue checks to reach the
  // bucket check.
  const std::string sqs = "sqs: {task_queue_url: t, results_queue_url: r}\n";
  struct Case {
    std::string yaml;  // a whole file
    std::string error;
    // Such a row must load first and fail afterwards, in ValidateEditionConfig.
    bool edition = false;  // the failure comes from the edition check
    const base::Error* sentinel = nullptr;
  };
  // The least a file needs to pass the structural checks; the version can be left out because it
  // defaults to 1.
  const std::string base_ok = "server: {encryption_key: k}\nvector: {dimensions: 8}\n";
  // The queue rows each add one setting and so reach the next check in order: task queue, results
  // queue, bucket, and then the edition check. The listen address has to come from an empty file,
  // since an absent one would take its default and pass. The importer's provider is compared
  // without regard to case or outer blanks, but vector.type must match exactly, so SQLite-Vec is
  // refused. The refused value is quoted with escapes, which makes a stray tab visible.
  const std::vector<Case> cases = {
      {"version: 2\n" + base_ok, "unsupported config version: got 2 want 1", false,
       &ErrUnsupportedConfigVersion()},
      {"server: {encryption_key: k}\n", "vector.dimensions must be a positive integer"},
      {"server: {encryption_key: k}\nvector: {dimensions: -1}\n",
       "vector.dimensions must be a positive integer"},
      {"server: {encryption_key: k, listen_address: 'file:" + empty_file +
           "'}\nvector: {dimensions: 8}\n",
       "server.listen_address is required"},
      {"vector: {dimensions: 8}\n", "server.encryption_key is required"},
      {base_ok + "importer: {provider: ' Quillmere-SQS '}\n",
       "sqs.task_queue_url is required when importer.provider is quillmere-sqs"},
      {base_ok + "importer: {provider: quillmere-sqs}\nsqs: {task_queue_url: t}\n",
       "sqs.results_queue_url is required when importer.provider is quillmere-sqs"},
      {base_ok + "importer: {provider: quillmere-sqs}\n" + sqs,
       "s3_results.bucket is required when importer.provider is quillmere-sqs"},
      {base_ok + "importer: {provider: quillmere-sqs}\n" + sqs + "s3_results: {bucket: b}\n",
       "personal edition supports only importer.provider=docling (got \"quillmere-sqs\")", true},
      {base_ok + "importer: {provider: tika}\n",
       "personal edition supports only importer.provider=docling (got \"tika\")", true},
      {"server: {encryption_key: k}\nvector: {dimensions: 8, type: SQLite-Vec}\n",
       "personal edition supports only vector.type=sqlite-vec (got \"SQLite-Vec\")", true},
      {"server: {encryption_key: k}\nvector: {dimensions: 8, type: \"qdrant\\t\"}\n",
       "personal edition supports only vector.type=sqlite-vec (got \"qdrant\\t\")", true},
      {base_ok + "importer: {provider: ' DOCLING '}\n", ""},  // the importer's parser folds case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::string path = dir.Write("config.yaml", c.yaml);
    base::Result<LoadResult> r = Load({path, "", true, FakeEnv({})});
    // Structural errors come out of Load itself, so these rows end here.
    if (!c.edition && !c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      if (c.sentinel) {
        EXPECT_TRUE(base::Is(r.error(), *c.sentinel));
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    // Load accepts a provider this edition does not support; the caller has to run this check as a
    // separate step.
    base::Status st = ValidateEditionConfig(r->config);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

// ---- The shipped example --------------------------------------------------------------------

// config.example.yaml as scripts/run copies it, and with its commented OpenAI-compatible block
// put in place of the Ollama one, as its comment tells: both load, with the address forms the
// README documents, and the sender is the edition's own.
TEST(ConfigExampleTest, ShippedFileAndItsOpenAIBlockLoad) {
  // The test reads the real example file, so whoever runs it has to set this variable to the
  // source directory.
  const char* source_dir = std::getenv("TALLOWFEN_SOURCE_DIR");
  // The assertion must end the test here, because building a path from a null pointer is
  // undefined.
  ASSERT_NE(source_dir, nullptr);
  std::ifstream in(std::filesystem::path(source_dir) / "config.example.yaml");
  ASSERT_TRUE(in) << "config.example.yaml not found";
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration.
  const std::string shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // The commented block: the lines from "# llm:" on that start with "#   " or are "# llm:".
  std::string block;
  // The newline in front ties the match to the start of a line; the 1 added below then skips it.
  size_t at = shipped.find("\n# llm:\n");
  ASSERT_NE(at, std::string::npos) << "the example has no commented llm block";
  std::istringstream lines(shipped.substr(at + 1));
  for (std::string line; std::getline(lines, line);) {
    // The block ends at the first line of another form, a blank line included. Searching with
    // rfind at position 0 tests for a prefix.
    if (line != "# llm:" && line.rfind("#   ", 0) != 0) break;
    // Two characters are removed, not the whole run of blanks: "#   model: x" becomes "  model: x"
    // and keeps the indentation that puts it under llm.
    block += line.substr(2) + "\n";
  }
  // The commented heading cannot match here, since "# " stands between its newline and the name.
  const size_t live = shipped.find("\nllm:\n");
  ASSERT_NE(live, std::string::npos);
  // The example has to keep a blank line after its live llm section, because that is what marks
  // the end.
  const size_t live_end = shipped.find("\n\n", live + 1);
  std::string swapped = shipped;
  // The range starts after the first newline and includes the one that ends the section's last
  // line. The block brings its own final newline, so the blank line after it remains.
  swapped.replace(live + 1, live_end - live, block);

  // The expected API key is empty for the local provider and comes from a file for the other one.
  struct Case {
    std::string text;
    std::string provider, url, api_key, model;
  } cases[] = {
      {shipped, "ollama", "http://localhost:11434", "", "qwen3:4b"},
      {swapped, "openai", "https://api.openai.com/v1", "sk-example", "gpt-4o-mini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    TempDir dir;
    // Both files exist in both cases, although the local provider's expected key stays empty.
    // Their final newlines are trimmed on reading.
    dir.Write("secrets/encryption_key", "0123456789abcdef0123456789abcdef\n");
    dir.Write("secrets/openai_key", "sk-example\n");
    std::string path = dir.Write("config.yaml", c.text);
    // The working directory is also the one that holds the config file and the secrets folder, so
    // relative paths from the example lead to the files written above.
    ScopedCwd cwd(dir.path());
    base::Result<LoadResult> r = Load({path, "", true, FakeEnv({})});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->config.llm.provider, c.provider);
    EXPECT_EQ(r->config.llm.url, c.url);
    EXPECT_EQ(r->config.llm.api_key, c.api_key);
    EXPECT_EQ(r->config.llm.model, c.model);
    // The example must not set a sender of its own, or the edition's default would not show
    // through here.
    EXPECT_EQ(r->config.app.sender_address, kEditionSenderAddress);
    EXPECT_EQ(std::string(kEditionSenderAddress).find("quillmere"), std::string::npos);
  }
}

}  // namespace
}  // namespace tallowfen::config
