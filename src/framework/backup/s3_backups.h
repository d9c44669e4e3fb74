// Backups in an S3 bucket: a finished archive is uploaded under its file name and the bucket's
// backups beyond the newest N are deleted.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/backup/backup.h"
#include "framework/settings/settings.h"

namespace tallowfen::framework::backup {

struct RemoteBackup {
  std::string name;
  uint64_t size = 0;
  base::Time modified;
};

// Calls to the bucket end with `ctx`. A bucket without keys takes its credentials from
// `credentials`. Uploads `archive` as "<file name>" into `bucket`.
base::Status UploadBackup(const base::Context& ctx, const settings::S3Settings& bucket,
                          const std::filesystem::path& archive,
                          const s3::CredentialsFactory& credentials = {});
// The bucket's backup archives (plain archive names at the top level), newest first.
base::Result<std::vector<RemoteBackup>> ListRemoteBackups(
    const base::Context& ctx, const settings::S3Settings& bucket,
    const s3::CredentialsFactory& credentials = {});
// Deletes all but the newest `keep` archives of the bucket; returns how many were deleted.
base::Result<size_t> PruneRemoteBackups(const base::Context& ctx,
                                        const settings::S3Settings& bucket, size_t keep,
                                        const s3::CredentialsFactory& credentials = {});

// One scheduled run: a backup of the data directory, then, with backups.s3 enabled, its upload
// and the bucket pruned to `keep` (the local archive is removed once uploaded; it stays when
// the upload fails); otherwise the local archives pruned to `keep`. Returns the archive name.
base::Result<std::string> RunBackup(const base::Context& ctx, const Options& options,
                                    const settings::BackupsSettings& backups, size_t keep);

}  // namespace tallowfen::framework::backup
