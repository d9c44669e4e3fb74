// Finding, reading and merging the configuration file and its secrets overlay.
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "config/config.h"
#include "config/fields.h"
#include "config/files.h"
#include "config/tree.h"

namespace tallowfen::config {

// The error is made on the first call and shared from then on, so callers get a reference to the
// same object each time.
const base::Error& ErrConfigFileNotFound() {
  static const base::Error e("config file not found");
  return e;
}
const base::Error& ErrUnsupportedConfigVersion() {
  static const base::Error e("unsupported config version");
  return e;
}
const base::Error& ErrSecretFileUnreadable() {
  static const base::Error e("secret file missing or unreadable");
  return e;
}
const base::Error& ErrInvalidValueIndirection() {
  static const base::Error e("invalid value indirection");
  return e;
}
const base::Error& ErrRequiredEnvNotSet() {
  static const base::Error e("required environment variable is not set");
  return e;
}

namespace {

// A given lookup replaces the process environment entirely: a name it does not have is not looked
// up there. nullopt means unset, which differs from set but empty.
std::optional<std::string> Getenv(const EnvLookup& env, const std::string& name) {
  if (env) return env(name);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool IsNotFound(const base::Error& err) {
  // An error without a ReadFailure payload gives null and counts as some other failure.
  const internal::ReadFailure* f = base::As<internal::ReadFailure>(err);
  return f != nullptr && f->not_found;
}

// The overlay beside the configuration file.
std::string DefaultOverlayPath(const std::string& config_path) {
  // "configs/tallowfen.yaml" gives "configs/config.overlay.yaml"; a bare file name has no parent,
  // and the overlay is then sought in the working directory.
  std::filesystem::path dir = std::filesystem::path(config_path).parent_path();
  if (dir.empty()) return "config.overlay.yaml";
  return (dir / "config.overlay.yaml").string();
}

}  // namespace

// The flag wins over VQ_CONFIG_FILE, and both win over the search. Neither is checked for
// existence, so a mistyped path fails in Load instead of quietly selecting another file.
std::string ResolveConfigPath(const std::string& flag_value, const EnvLookup& env) {
  if (!flag_value.empty()) return flag_value;
  if (std::optional<std::string> v = Getenv(env, "VQ_CONFIG_FILE"); v && !v->empty()) return *v;
  std::vector<std::string> candidates = {
      "config.yaml", (std::filesystem::path("configs") / "tallowfen.yaml").string()};
  if (std::optional<std::string> home = Getenv(env, "HOME"); home && !home->empty()) {
    candidates.push_back(
        (std::filesystem::path(*home) / ".config" / "tallowfen" / "config.yaml").string());
  }
  for (const std::string& c : candidates) {
    if (internal::Exists(c)) return c;
  }
  // Nothing was found; the name is returned anyway so that Load's error has a path to report.
  return "config.yaml";
}

// The overlay is merged into the tree before decoding, so a single decode sees the combined keys.
// Each later step works on the result of the one before, and their order matters.
base::Result<LoadResult> Load(const LoadOptions& options) {
  const std::string path = ResolveConfigPath(options.config_path, options.env);
  base::Result<std::string> text = internal::ReadFile(path);
  if (!text) {
    if (IsNotFound(text.error())) {
      // ErrConfigFileNotFound goes along as the cause, apart from the message, so this case can be
      // told from an unreadable file.
      return base::Fail(base::Error(fmt::format("{}: {}", ErrConfigFileNotFound().Text(), path),
                                    ErrConfigFileNotFound()));
    }
    return base::Fail(base::Wrapf(text.error(), "read config {}", path));
  }
  base::Result<internal::Node> tree = internal::ParseYaml(*text);
  if (!tree) return base::Fail(base::Wrapf(tree.error(), "parse config {}", path));

  const std::string overlay_path =
      options.overlay_path.empty() ? DefaultOverlayPath(path) : options.overlay_path;
  base::Result<std::string> overlay_text = internal::ReadFile(overlay_path);
  if (overlay_text) {
    base::Result<internal::Node> overlay = internal::ParseYaml(*overlay_text);
    if (!overlay) {
      return base::Fail(base::Wrapf(overlay.error(), "parse secrets overlay {}", overlay_path));
    }
    // An overlay whose top level is not a map, such as a lone scalar, is ignored and the main tree
    // stands.
    if (overlay->kind == internal::Node::Kind::kMap) *tree = internal::Merge(*tree, *overlay);
  } else if (!IsNotFound(overlay_text.error())) {
    return base::Fail(base::Wrapf(overlay_text.error(), "read secrets overlay {}", overlay_path));
  }

  LoadResult result;
  if (base::Status st = internal::DecodeInto(*tree, result.config); !st) {
    return base::Fail(base::Wrap("decode config", st.error()));
  }
  // Must follow decoding, since empty, 0 and unset are what mark a key as missing, and precede the
  // checks, which need the default version and listen address.
  ApplyDefaults(result.config);
  if (base::Status st = ResolveIndirections(result.config, options.warn_on_env_secrets,
                                            result.warnings, options.env);
      !st) {
    return base::Fail(st.error());
  }
  // Runs on resolved values, so an encryption key that resolves to nothing is refused too.
  if (base::Status st = ValidateStructural(result.config); !st) return base::Fail(st.error());
  return result;
}

base::Result<LoadResult> Load(const std::string& config_path, const std::string& overlay_path,
                              bool warn_on_env_secrets) {
  // The empty lookup makes Getenv read the process environment.
  return Load(LoadOptions{config_path, overlay_path, warn_on_env_secrets, {}});
}

}  // namespace tallowfen::config
