// Where AWS credentials come from beyond the framework's static keys: the environment, the
// shared credentials and config files (with profiles), and chains and caches of those. Secrets
// never reach a log or an error text.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/s3/credentials.h"
#include "framework/s3/sigv4.h"

namespace tallowfen::aws {

// The framework's signing types, under the names the rest of this package uses.
using framework::s3::Credentials;
using framework::s3::CredentialsProvider;
using framework::s3::StaticCredentials;

// The environment variables the chain reads (injectable, so tests need not change the
// process's environment).
struct Environment {
  std::function<std::optional<std::string>(std::string_view name)> lookup;

  // The process environment.
  static Environment Process();
  // A fixed set of variables.
  static Environment Of(std::map<std::string, std::string> vars);
  // The value, or nullopt when unset or empty.
  std::optional<std::string> Get(std::string_view name) const;
};

// AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY), AWS_SECRET_ACCESS_KEY (or AWS_SECRET_KEY),
// AWS_SESSION_TOKEN.
std::shared_ptr<CredentialsProvider> EnvironmentCredentials(Environment env);

// One profile of the shared files: the credentials file (AWS_SHARED_CREDENTIALS_FILE, else
// ~/.aws/credentials, sections "[name]") over the config file (AWS_CONFIG_FILE, else
// ~/.aws/config, sections "[profile name]" and "[default]").
struct SharedProfile {
  std::string name;
  std::map<std::string, std::string> values;  // lower-cased keys
};
// The profile `name` (empty: AWS_PROFILE, else "default"). A profile found in neither file
// fails with "failed to get shared config profile, <name>".
base::Result<SharedProfile> LoadSharedProfile(const Environment& env, std::string_view name = {});
// The "key = value" entries of an INI text by section ("profile x" kept as written).
std::map<std::string, std::map<std::string, std::string>> ParseIni(std::string_view text);

// aws_access_key_id, aws_secret_access_key and aws_session_token of a shared profile, read at
// every Retrieve (wrap it in CachedCredentials).
std::shared_ptr<CredentialsProvider> SharedFilesCredentials(Environment env,
                                                            std::string profile = {});

// The first provider that gives credentials; the failure lists every provider's error.
std::shared_ptr<CredentialsProvider> ChainCredentials(
    std::vector<std::shared_ptr<CredentialsProvider>> providers);

// Keeps what `inner` gave until one minute before it expires (forever without an expiry).
// Safe for concurrent use; one refresh at a time.
std::shared_ptr<CredentialsProvider> CachedCredentials(std::shared_ptr<CredentialsProvider> inner,
                                                       const base::Clock* clock = nullptr);

// The default chain without explicit keys: the environment, then the shared files (profile
// from AWS_PROFILE, else "default"), cached.
std::shared_ptr<CredentialsProvider> DefaultCredentialChain(Environment env,
                                                            const base::Clock* clock = nullptr);

}  // namespace tallowfen::aws
