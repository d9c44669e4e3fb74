// The personal edition's first run: the setup key printed on the console, the two routes that
// accept it and make the first administrator, and the synchronisation of the framework's stored
// settings from the configuration at every start.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallowfen::config {
struct RuntimeConfig;
}
namespace tallowfen::framework {
class App;
namespace http {
class Event;
class RouterGroup;
}  // namespace http
namespace settings {
struct Settings;
}
namespace store {
class Store;
}
}  // namespace tallowfen::framework

namespace tallowfen::app {

inline constexpr std::string_view kInitStatusPath = "/api/tallowfen/v1/system/init-status";
inline constexpr std::string_view kInitializePath = "/api/tallowfen/v1/system/initialize";
inline constexpr std::string_view kSetupKeyHeader = "X-Setup-Key";
inline constexpr size_t kMinAdminPasswordBytes = 8;

// ---- Setup key and banner

// 16 random bytes as 32 lower-case hexadecimal digits.
base::Result<std::string> GenerateSetupKey();
// "http://<host>:<port>/install" for the listen address ("127.0.0.1:8383" when empty); a
// wildcard or empty host becomes 127.0.0.1; an address without a port is used whole.
std::string SetupListenInitURL(std::string_view listen_address);
// The boxed five-line banner, each box line ending in "\n".
std::string SetupKeyBanner(std::string_view key, std::string_view install_url);

// True when a superuser with a non-empty e-mail exists. Look-up failures count as none.
bool HasAdmin(framework::store::Store& store);

// ---- Settings synchronisation

// The payload of a settings group the configuration made invalid:
// "<type> settings are invalid: <cause>".
struct BootstrapSettingsError {
  std::string settings_type;
  base::Error err;
};
base::Error NewBootstrapSettingsError(std::string settings_type, const base::Error& cause);

// Copies the synchronised fields of the configuration into `settings`, validating each group.
base::Status ConfigureS3Settings(framework::settings::Settings& settings,
                                 const config::RuntimeConfig& config);
base::Status ApplyConfigToSettings(framework::settings::Settings& settings,
                                   const config::RuntimeConfig& config);
// Loads the stored settings, applies the configuration and saves them.
base::Status ConfigureCommonSettings(framework::App& app, const config::RuntimeConfig& config);

// ---- First-run routes

class FirstRun {
 public:
  explicit FirstRun(framework::App& app) : app_(app) {}

  // Set once, at bootstrap, before serving starts.
  void SetSetupKey(std::string key);
  std::string SetupKey() const;

  // The bootstrap work of a serving process after the framework's own: a setup key when no
  // administrator exists (shown with SetupKeyBanner once the server listens).
  base::Status OnBootstrap();

  // Passes when an administrator exists or the request carries the setup key.
  base::Status ValidateSetupKey(const framework::http::Event& e) const;
  base::Status HandleInitStatus(framework::http::Event& e);
  base::Status HandleInitialize(framework::http::Event& e);

  void RegisterRoutes(framework::http::RouterGroup& router);

 private:
  framework::App& app_;
  mutable std::mutex key_mu_;
  std::string setup_key_;
  // One initialisation at a time: the check for an administrator and its creation go together.
  std::mutex init_mu_;
};

}  // namespace tallowfen::app
