/*
 * Keeps backup archives in an S3 bucket and carries out a scheduled run from start to end.
 * RunBackup creates the archive locally, then either prunes the local folder or uploads, deletes
 * the local copy and prunes the bucket. Each bucket function builds its own client from the
 * settings passed in, so no connection state is shared between calls. The name rule for local
 * archives also decides which objects count as backups.
 */
#include "framework/backup/s3_backups.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "framework/files/s3_filesystem.h"
#include "framework/s3/s3.h"

namespace tallowfen::framework::backup {
namespace {

namespace fs = std::filesystem;

s3::S3Client ClientFor(const settings::S3Settings& bucket,
                       const s3::CredentialsFactory& credentials) {
  s3::S3Options o = files::S3OptionsFrom(bucket, credentials);
  o.timeout = std::chrono::minutes(30);  // a whole backup archive in one request
  return s3::S3Client(std::move(o));
}

}  // namespace

base::Status UploadBackup(const base::Context& ctx, const settings::S3Settings& bucket,
                          const fs::path& archive, const s3::CredentialsFactory& credentials) {
  std::ifstream in(archive, std::ios::binary);
  if (!in) return base::Failf("failed to read backup {}", archive.filename().string());
  std::ostringstream bytes;
  // The whole archive is held in memory for the single request, so memory use grows with its size.
  bytes << in.rdbuf();
  s3::S3Client client = ClientFor(bucket, credentials);
  if (auto st = client.PutObject(ctx, archive.filename().string(), std::move(bytes).str(),
                                 "application/zip");
      !st)
    return base::Fail(
        base::Wrapf(st.error(), "failed to upload backup {}", archive.filename().string()));
  return base::Ok();
}

base::Result<std::vector<RemoteBackup>> ListRemoteBackups(
    const base::Context& ctx, const settings::S3Settings& bucket,
    const s3::CredentialsFactory& credentials) {
  s3::S3Client client = ClientFor(bucket, credentials);
  auto listed = client.ListObjects(ctx, "");
  if (!listed) return base::Fail(base::Wrap("failed to list the backups", listed.error()));
  std::vector<RemoteBackup> out;
  for (const s3::S3Object& o : *listed) {
    // The empty prefix lists the whole bucket. Keys with a slash or another ending fail the name
    // rule, which keeps them out of the pruning that works from this list.
    if (!IsValidBackupName(o.key)) continue;
    out.push_back({o.key, static_cast<uint64_t>(o.size), o.last_modified});
  }
  std::sort(out.begin(), out.end(), [](const RemoteBackup& a, const RemoteBackup& b) {
    // Newest first, as pruning by index requires; equal times fall back to the name, so the order
    // stays definite.
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.name > b.name;
  });
  return out;
}

base::Result<size_t> PruneRemoteBackups(const base::Context& ctx,
                                        const settings::S3Settings& bucket, size_t keep,
                                        const s3::CredentialsFactory& credentials) {
  auto all = ListRemoteBackups(ctx, bucket, credentials);
  if (!all) return base::Fail(all.error());
  s3::S3Client client = ClientFor(bucket, credentials);
  size_t removed = 0;
  for (size_t i = keep; i < all->size(); ++i) {
    // The first failure ends the run. Objects deleted before it stay deleted, and their count is
    // not reported.
    if (auto st = client.DeleteObject(ctx, (*all)[i].name); !st)
      return base::Fail(base::Wrapf(st.error(), "failed to delete backup {}", (*all)[i].name));
    ++removed;
  }
  return removed;
}

base::Result<std::string> RunBackup(const base::Context& ctx, const Options& options,
                                    const settings::BackupsSettings& backups, size_t keep) {
  auto made = CreateBackup(options);
  if (!made) return base::Fail(made.error());
  const std::string name = made->filename().string();
  if (!backups.s3.enabled) {
    // Pruning comes after creation, so the new archive counts towards keep. An error here is
    // returned although the backup itself was made.
    if (auto pruned = PruneBackups(options.data_dir, keep); !pruned)
      return base::Fail(pruned.error());
    return name;
  }
  if (auto st = UploadBackup(ctx, backups.s3, *made, options.s3_credentials); !st)
    return base::Fail(st.error());
  std::error_code ec;
  // Reached only after a successful upload, so one copy exists at all times. Failing to delete the
  // local file does not fail the run.
  fs::remove(*made, ec);
  if (auto pruned = PruneRemoteBackups(ctx, backups.s3, keep, options.s3_credentials); !pruned)
    return base::Fail(pruned.error());
  return name;
}

}  // namespace tallowfen::framework::backup
