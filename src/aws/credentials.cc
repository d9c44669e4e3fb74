/*
 * Finds AWS credentials through small providers that share one Retrieve interface and can be
 * nested. The environment provider reads variables, and the shared-files provider merges two INI
 * files into one profile on each call. A chain asks its providers in order and stops at the first
 * success, and a cache in front keeps that result under a mutex. Variables are read through an
 * Environment whose Get treats an empty value as unset, so the fallbacks to other names, HOME and
 * the default profile apply to empty values too.
 */
#include "aws/credentials.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace tallowfen::aws {
namespace {

class EnvProvider : public CredentialsProvider {
 public:
  explicit EnvProvider(Environment env) : env_(std::move(env)) {}
  base::Result<Credentials> Retrieve(const base::Context&) override {
    Credentials c;
    // Get gives nullopt for an empty variable, so AWS_ACCESS_KEY is used when AWS_ACCESS_KEY_ID is
    // set but empty. The ID and the secret fall back independently of each other.
    c.access_key_id =
        env_.Get("AWS_ACCESS_KEY_ID").value_or(env_.Get("AWS_ACCESS_KEY").value_or(""));
    c.secret_access_key =
        env_.Get("AWS_SECRET_ACCESS_KEY").value_or(env_.Get("AWS_SECRET_KEY").value_or(""));
    c.session_token = env_.Get("AWS_SESSION_TOKEN").value_or("");
    c.source = "environment";
    if (c.access_key_id.empty()) return base::Fail("environment: AWS_ACCESS_KEY_ID is not set");
    if (c.secret_access_key.empty())
      return base::Fail("environment: AWS_SECRET_ACCESS_KEY is not set");
    return c;
  }

 private:
  Environment env_;
};

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An override variable is taken as the full path; otherwise the path is built from HOME. Returns
// an empty string when neither is set, which LoadSharedProfile treats as no file.
std::string HomeFile(const Environment& env, std::string_view override_var, std::string_view name) {
  if (auto p = env.Get(override_var)) return *p;
  std::string home = env.Get("HOME").value_or("");
  if (home.empty()) return "";
  return home + "/.aws/" + std::string(name);
}

class SharedFilesProvider : public CredentialsProvider {
 public:
  SharedFilesProvider(Environment env, std::string profile)
      : env_(std::move(env)), profile_(std::move(profile)) {}
  base::Result<Credentials> Retrieve(const base::Context&) override {
    auto p = LoadSharedProfile(env_, profile_);
    if (!p) return base::Fail(base::Wrap("shared files", p.error()));
    Credentials c;
    auto get = [&](const char* k) {
      auto it = p->values.find(k);
      return it == p->values.end() ? std::string() : it->second;
    };
    c.access_key_id = get("aws_access_key_id");
    c.secret_access_key = get("aws_secret_access_key");
    c.session_token = get("aws_session_token");
    c.source = "shared-files";
    if (!c.HasKeys())
      return base::Failf("shared files: profile {} has no static credentials", p->name);
    return c;
  }

 private:
  Environment env_;
  std::string profile_;
};

class ChainProvider : public CredentialsProvider {
 public:
  explicit ChainProvider(std::vector<std::shared_ptr<CredentialsProvider>> providers)
      : providers_(std::move(providers)) {}
  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    std::vector<std::string> errors;
    for (const auto& p : providers_) {
      if (!p) continue;
      auto c = p->Retrieve(ctx);
      // A success drops the errors gathered so far; they are reported only when no provider
      // succeeds.
      if (c) return c;
      errors.push_back(c.error().Text());
    }
    return base::Failf("no valid AWS credentials in the chain: {}", base::Join(errors, "; "));
  }

 private:
  std::vector<std::shared_ptr<CredentialsProvider>> providers_;
};

class CachingProvider : public CredentialsProvider {
 public:
  CachingProvider(std::shared_ptr<CredentialsProvider> inner, const base::Clock* clock)
      : inner_(std::move(inner)), clock_(clock ? clock : &base::Clock::Real()) {}
  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    // Held across the inner Retrieve, so callers arriving during a successful refresh wait and
    // then get the new cached value instead of starting their own.
    std::lock_guard<std::mutex> g(mu_);
    // With an expiry of 12:00:00 the cached value is served until just before 11:59:00; from then
    // on the inner provider is asked again.
    if (cached_ &&
        (!cached_->expires || clock_->Now() + std::chrono::minutes(1) < *cached_->expires))
      return *cached_;
    auto c = inner_->Retrieve(ctx);
    // A failed refresh leaves cached_ as it was and returns the error, so the next call tries
    // again.
    if (!c) return c;
    cached_ = *c;
    return c;
  }

 private:
  std::shared_ptr<CredentialsProvider> inner_;
  const base::Clock* clock_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
};

}  // namespace

Environment Environment::Process() {
  return Environment{[](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not guarantee, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }};
}

Environment Environment::Of(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<const std::map<std::string, std::string>>(std::move(vars));
  return Environment{[shared](std::string_view name) -> std::optional<std::string> {
    auto it = shared->find(std::string(name));
    if (it == shared->end()) return std::nullopt;
    return it->second;
  }};
}

std::optional<std::string> Environment::Get(std::string_view name) const {
  if (!lookup) return std::nullopt;
  auto v = lookup(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::map<std::string, std::map<std::string, std::string>> ParseIni(std::string_view text) {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::string section;
  bool in_section = false;
  for (std::string_view line : base::Split(text, "\n")) {
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // A header without a closing bracket ends the current section, so the entries after it are
      // skipped rather than added to the previous one.
      if (close == std::string_view::npos) {
        in_section = false;
        continue;
      }
      std::string name(base::TrimSpace(line.substr(1, close - 1)));
      // "profile   x" and "profile x" are the same section.
      if (name.starts_with("profile") && name.size() > 7 && base::IsSpace(name[7]))
        name = "profile " + std::string(base::TrimSpace(std::string_view(name).substr(7)));
      section = name;
      in_section = true;
      // Creates the section even if no entry follows, so LoadSharedProfile can tell an empty
      // profile from a missing one.
      out[section];
      continue;
    }
    if (!in_section) continue;
    // Splits at the first equals sign, so "k = a=b" gives the value "a=b". A repeated key keeps
    // its last value, also across repeated sections.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = base::AsciiLower(base::TrimSpace(line.substr(0, eq)));
    std::string value(base::TrimSpace(line.substr(eq + 1)));
    if (!key.empty()) out[section][key] = value;
  }
  return out;
}

base::Result<SharedProfile> LoadSharedProfile(const Environment& env, std::string_view name) {
  SharedProfile p;
  p.name = name.empty() ? env.Get("AWS_PROFILE").value_or("default") : std::string(name);
  bool found = false;
  // The config file first, so that the credentials file wins for keys in both.
  std::string config_path = HomeFile(env, "AWS_CONFIG_FILE", "config");
  if (auto text = config_path.empty() ? std::nullopt : ReadFile(config_path)) {
    auto ini = ParseIni(*text);
    // The config file prefixes named profiles: "dev" is looked up as "profile dev", while the
    // credentials file below uses the bare name.
    std::string section = p.name == "default" ? "default" : "profile " + p.name;
    auto it = ini.find(section);
    if (it == ini.end() && p.name == "default") it = ini.find("profile default");
    if (it != ini.end()) {
      found = true;
      for (const auto& [k, v] : it->second) p.values[k] = v;
    }
  }
  std::string creds_path = HomeFile(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials");
  if (auto text = creds_path.empty() ? std::nullopt : ReadFile(creds_path)) {
    auto ini = ParseIni(*text);
    if (auto it = ini.find(p.name); it != ini.end()) {
      found = true;
      // Overwrites key by key, so a region found only in the config file stays while a secret in
      // both files comes from here.
      for (const auto& [k, v] : it->second) p.values[k] = v;
    }
  }
  if (!found) return base::Failf("failed to get shared config profile, {}", p.name);
  return p;
}

std::shared_ptr<CredentialsProvider> EnvironmentCredentials(Environment env) {
  return std::make_shared<EnvProvider>(std::move(env));
}

std::shared_ptr<CredentialsProvider> SharedFilesCredentials(Environment env, std::string profile) {
  return std::make_shared<SharedFilesProvider>(std::move(env), std::move(profile));
}

std::shared_ptr<CredentialsProvider> ChainCredentials(
    std::vector<std::shared_ptr<CredentialsProvider>> providers) {
  return std::make_shared<ChainProvider>(std::move(providers));
}

std::shared_ptr<CredentialsProvider> CachedCredentials(std::shared_ptr<CredentialsProvider> inner,
                                                       const base::Clock* clock) {
  return std::make_shared<CachingProvider>(std::move(inner), clock);
}

std::shared_ptr<CredentialsProvider> DefaultCredentialChain(Environment env,
                                                            const base::Clock* clock) {
  // The cache wraps the whole chain, so a cached result skips both providers. Neither sets an
  // expiry, so the first success is kept as long as the provider lives.
  return CachedCredentials(
      ChainCredentials({EnvironmentCredentials(env), SharedFilesCredentials(env)}), clock);
}

}  // namespace tallowfen::aws
