// The framework's stored settings: one document of groups, validated group by group, kept in the
// database (encrypted with AES-256-GCM when a key is given) and watched by change listeners so
// that a change takes effect without a restart.
//
// The JSON form uses the keys of the groups below ("meta": {"appName", ...}). Secrets (the SMTP
// password and the S3 secrets) appear in clear only in ToJson, which is what is stored; the
// public view masks them. Nothing in this package logs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tallowfen::framework::db {
class Database;
}

namespace tallowfen::framework::settings {

// The payload of a refused group: the messages by field name ("appURL": "Must be a valid URL.").
struct ValidationErrors {
  std::map<std::string, std::string> fields;
};
// Refused groups wrap this error; the text reads "<group>: <field>: <message>; ...".
const base::Error& ErrInvalidSettings();  // "invalid settings"

struct MetaSettings {
  std::string app_name = "tallowfen";
  std::string app_url = "http://127.0.0.1:8383";
  std::string sender_name = "Support";
  std::string sender_address = "noreply@example.com";
  base::Status Validate() const;
};

struct SmtpSettings {
  bool enabled = false;
  std::string host = "smtp.example.com";
  int port = 587;
  std::string username;
  std::string password;     // secret
  std::string auth_method;  // "", "PLAIN" or "LOGIN"
  bool tls = false;         // implicit TLS (otherwise STARTTLS when offered)
  std::string local_name;   // the name sent in EHLO; empty: "localhost"
  base::Status Validate() const;
};

struct LogsSettings {
  bool log_auth_id = false;
  bool log_ip = true;
  // Days an entry is kept; 0 keeps none (the log store drops every entry).
  int max_days = 3;
  // The lowest framework level stored (-8 trace ... 16 panic).
  int min_level = 0;
  base::Status Validate() const;
};

struct TrustedProxySettings {
  // Take the leftmost address of a list header (otherwise the rightmost).
  bool use_leftmost_ip = false;
  std::vector<std::string> headers;  // e.g. "X-Forwarded-For", "X-Real-IP"
  base::Status Validate() const;
};

struct RateLimitRule {
  // "tag", "/path/prefix/", "METHOD /path" or "*:tag".
  std::string label;
  int max_requests = 0;
  int duration = 0;      // seconds
  std::string audience;  // "" everyone, "@guest", "@auth"
};

struct RateLimitsSettings {
  bool enabled = false;
  std::vector<RateLimitRule> rules;
  // Client addresses or CIDR ranges never limited.
  std::vector<std::string> excluded;
  base::Status Validate() const;
};

struct S3Settings {
  bool enabled = false;
  std::string endpoint;
  std::string bucket;
  std::string region;
  std::string access_key;
  std::string secret;  // secret
  bool force_path_style = false;
  base::Status Validate() const;
};

struct BackupsSettings {
  std::string cron;  // five-field expression; empty: no scheduled backups
  int cron_max_keep = 1;
  S3Settings s3;
  base::Status Validate() const;
};

struct Settings {
  MetaSettings meta;
  SmtpSettings smtp;
  LogsSettings logs;
  TrustedProxySettings trusted_proxy;
  RateLimitsSettings rate_limits;
  BackupsSettings backups;
  S3Settings s3;

  // Every group; the first refused one is the error.
  base::Status Validate() const;

  // The full document, secrets included (what is stored).
  nlohmann::json ToJson() const;
  // Missing groups and keys keep their defaults; wrong types are refused.
  static base::Result<Settings> FromJson(const nlohmann::json& doc);
  // The document with every secret masked ("" stays "", anything else becomes kMask).
  nlohmann::json PublicJson() const;
};

inline constexpr std::string_view kMask = "******";

struct ManagerOptions {
  // The NAME of the environment variable holding the encryption key. Empty, or a variable that
  // is unset or empty: the settings are stored in clear.
  std::string encryption_env;
};

using ChangeListener = std::function<void(const Settings& current, const Settings& previous)>;

// The stored settings of one database. Thread-safe.
class Manager {
 public:
  // Loads the stored document (creating the defaults when there is none). Reads the key from
  // the environment variable named in the options once, here. A document stored in clear is
  // rewritten encrypted when a key is given; an encrypted one without the key (or with another
  // key) fails.
  static base::Result<std::unique_ptr<Manager>> Open(db::Database& db, ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Settings Get() const;
  // Validates every group, stores the document and then calls the listeners (outside any lock,
  // on this thread, in the order added). Refused settings change nothing.
  base::Status Save(const Settings& settings);
  // Get, `change`, Save; `change` may refuse with an error (nothing is saved then).
  base::Status Update(const std::function<base::Status(Settings&)>& change);
  // Re-reads the stored document (after a change by another process) and notifies.
  base::Status Reload();

  nlohmann::json PublicJson() const;
  bool Encrypted() const { return !key_.empty(); }

  // Called after every successful Save or Reload. Returns an id for RemoveListener.
  int OnChange(ChangeListener listener);
  void RemoveListener(int id);

 private:
  Manager(db::Database& db, std::string key);
  base::Result<Settings> ReadStored(bool* stored_in_clear, bool* found);
  base::Status Write(const Settings& settings);
  void Notify(const Settings& current, const Settings& previous);

  db::Database& db_;
  std::string key_;  // derived AES key; empty: clear
  mutable std::shared_mutex mu_;
  Settings current_;
  std::mutex save_mu_;  // one Save at a time, so listeners see changes in order
  std::mutex listeners_mu_;
  std::map<int, ChangeListener> listeners_;
  int next_listener_ = 1;
};

}  // namespace tallowfen::framework::settings
