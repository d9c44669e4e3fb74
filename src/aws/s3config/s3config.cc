/*
 * Copies the S3 part of the configuration into the framework's storage and backup settings. Each
 * half is skipped when its bucket is empty; otherwise it needs an endpoint, fills the settings in
 * place and validates them, and the first failure returns at once with a payload naming the half
 * that failed. Storage is handled before backup, so a backup error leaves the storage settings
 * already written.
 */
#include "aws/s3config/s3config.h"

#include "aws/s3.h"
#include "log/log.h"

namespace tallowfen::aws::s3config {
namespace {

base::Error Refused(std::string_view type, const base::Error& cause) {
  return base::Error::WithPayload(cause.Text(), S3SettingsError{std::string(type)}, cause);
}

base::Error Refused(std::string_view type, std::string text) {
  return base::Error::WithPayload(std::move(text), S3SettingsError{std::string(type)});
}

// Returns a reference to one of its arguments, so they must outlive its use.
const std::string& Or(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

}  // namespace

std::string Endpoint(const config::S3Section& s3) {
  if (!s3.endpoint.empty()) return s3.endpoint;
  return S3Endpoint(s3.region);
}

base::Status ConfigureS3Settings(const config::S3Section& s3,
                                 framework::settings::Settings& settings) {
  const std::string endpoint = Endpoint(s3);
  if (!s3.bucket.empty()) {
    if (endpoint.empty())
      return base::Fail(Refused(kStorageSettings, "s3.endpoint is required when s3.bucket is set"));
    framework::settings::S3Settings& g = settings.s3;
    g.enabled = true;
    g.endpoint = endpoint;
    g.bucket = s3.bucket;
    g.region = s3.region;
    g.access_key = s3.access_key;
    g.secret = s3.secret;
    if (auto st = g.Validate(); !st) return base::Fail(Refused(kStorageSettings, st.error()));
    // The access key and secret are left out of the log line.
    log::Info()
        .Str("bucket", g.bucket)
        .Str("region", g.region)
        .Str("endpoint", g.endpoint)
        .Msg("S3 storage enabled");
  }
  if (!s3.backup.bucket.empty()) {
    if (endpoint.empty())
      return base::Fail(
          Refused(kBackupSettings, "s3.endpoint is required when s3.backup.bucket is set"));
    framework::settings::S3Settings& g = settings.backups.s3;
    g.enabled = true;
    // Each backup field falls back on its own: with only a backup region set, the endpoint and
    // both keys still come from the main S3 section.
    g.endpoint = Or(s3.backup.endpoint, endpoint);
    g.bucket = s3.backup.bucket;
    g.region = Or(s3.backup.region, s3.region);
    g.access_key = Or(s3.backup.access_key, s3.access_key);
    g.secret = Or(s3.backup.secret, s3.secret);
    if (auto st = settings.backups.Validate(); !st)
      return base::Fail(Refused(kBackupSettings, st.error()));
    log::Info()
        .Str("bucket", g.bucket)
        .Str("region", g.region)
        .Str("endpoint", g.endpoint)
        .Msg("S3 backup enabled");
  }
  return base::Ok();
}

}  // namespace tallowfen::aws::s3config
