// Record files in an S3 bucket, under the same keys as the local storage, and the storage that
// follows the stored settings: local files until the settings' s3 group is enabled, then the
// bucket (and back), switched without a restart.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "framework/files/filesystem.h"
#include "framework/s3/s3.h"
#include "framework/settings/settings.h"

namespace tallowfen::framework::files {

// The client options for the settings' s3 group (secrets stay in memory only). A group
// without keys takes its credentials from `default_credentials`.
s3::S3Options S3OptionsFrom(const settings::S3Settings& bucket,
                            s3::CredentialsFactory default_credentials = {});

class S3Filesystem : public Filesystem {
 public:
  explicit S3Filesystem(s3::S3Options options);

  base::Status Put(const base::Context& ctx, const std::string& key,
                   const store::File& file) override;
  base::Status Delete(const base::Context& ctx, const std::string& key) override;
  base::Status Upload(const base::Context& ctx, const std::string& key,
                      std::string_view bytes) override;
  base::Result<std::string> Get(const base::Context& ctx, const std::string& key) override;
  base::Result<std::unique_ptr<FileReader>> Open(const base::Context& ctx,
                                                 const std::string& key) override;
  base::Result<bool> Exists(const base::Context& ctx, const std::string& key) override;
  base::Result<FileAttributes> Attributes(const base::Context& ctx,
                                          const std::string& key) override;
  base::Status DeleteAll(const base::Context& ctx, const std::string& prefix) override;
  base::Status Close() override;

 private:
  base::Status Check(std::string_view key, bool prefix = false) const;

  s3::S3Client client_;
  std::atomic<bool> closed_{false};
};

// Local storage below `root`, or the bucket of the settings' enabled s3 group; follows changes
// of the settings until closed.
class SettingsFilesystem : public Filesystem {
 public:
  static base::Result<std::unique_ptr<SettingsFilesystem>> Open(
      std::filesystem::path root, settings::Manager& settings,
      s3::CredentialsFactory s3_credentials = {});
  ~SettingsFilesystem() override;

  base::Status Put(const base::Context& ctx, const std::string& key,
                   const store::File& file) override;
  base::Status Delete(const base::Context& ctx, const std::string& key) override;
  base::Status Upload(const base::Context& ctx, const std::string& key,
                      std::string_view bytes) override;
  base::Result<std::string> Get(const base::Context& ctx, const std::string& key) override;
  base::Result<std::unique_ptr<FileReader>> Open(const base::Context& ctx,
                                                 const std::string& key) override;
  base::Result<bool> Exists(const base::Context& ctx, const std::string& key) override;
  base::Result<FileAttributes> Attributes(const base::Context& ctx,
                                          const std::string& key) override;
  base::Status DeleteAll(const base::Context& ctx, const std::string& prefix) override;
  base::Status Close() override;

  // True while the bucket is in use.
  bool UsesS3() const;

  struct Shared;

 private:
  explicit SettingsFilesystem(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Filesystem> Current() const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace tallowfen::framework::files
