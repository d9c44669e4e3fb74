// Switches the framework's file storage and backups to S3 from the configuration file's `s3`
// section, at every start (called by the settings synchronisation before the settings are
// saved).
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"
#include "framework/settings/settings.h"

namespace tallowfen::aws::s3config {

inline constexpr std::string_view kStorageSettings = "S3 storage";
inline constexpr std::string_view kBackupSettings = "S3 backups";

// The payload of a failure: which settings were refused ("S3 storage" or "S3 backups").
struct S3SettingsError {
  std::string settings_type;
};

// `s3.endpoint`, else the public AWS endpoint of `s3.region` over HTTPS (the global one for
// "us-east-1"), else "".
std::string Endpoint(const config::S3Section& s3);

// With `s3.bucket` set: the settings' s3 group enabled with the endpoint, bucket, region and
// keys ("s3.endpoint is required when s3.bucket is set" without an endpoint). With
// `s3.backup.bucket` set: backups.s3 enabled with the backup keys, each falling back to the
// storage's ("s3.endpoint is required when s3.backup.bucket is set"). An empty bucket leaves
// that group as stored. Each group is validated; a failure carries S3SettingsError.
base::Status ConfigureS3Settings(const config::S3Section& s3,
                                 framework::settings::Settings& settings);

}  // namespace tallowfen::aws::s3config
