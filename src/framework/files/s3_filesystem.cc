/*
 * Stores record files in an S3 bucket, and provides a second storage that switches between a
 * bucket and local directories as the settings change. The bucket storage refuses calls once
 * closed, validates keys, and turns a missing object into ErrFileNotExist; whole objects pass
 * through memory. The switching storage forwards file calls to whichever storage its shared state
 * holds. A settings listener replaces that storage under a lock, while calls already running keep
 * the one they started with.
 */
#include "framework/files/s3_filesystem.h"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "base/log/log.h"

namespace tallowfen::framework::files {
namespace {

// Reads from an object that was fetched whole beforehand, so Read cannot fail and Close has
// nothing to release. The position is not locked, so one reader belongs to one thread at a time.
class MemoryReader : public FileReader {
 public:
  MemoryReader(std::string bytes, FileAttributes attrs) : bytes_(std::move(bytes)), attrs_(attrs) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // The position never passes the size, so the subtraction cannot wrap. Ten bytes read with n =
    // 4 come back as 4, 4, 2 and then 0, which marks the end.
    size_t k = std::min(n, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  const FileAttributes& Attributes() const override { return attrs_; }
  base::Status Close() override { return base::Ok(); }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  FileAttributes attrs_;
};

// Keeps the client's text for the message but wraps ErrFileNotExist, which is what callers such as
// Exists test for.
base::Error Missing(const base::Error& cause) {
  return base::Error(fmt::format("{}: {}", ErrFileNotExist().Text(), cause.Text()),
                     ErrFileNotExist());
}

// Only a missing key counts. Other client errors are passed on as they are, so a failing bucket is
// not taken for an absent file.
bool IsMissing(const base::Error& err) { return base::Is(err, s3::ErrNoSuchKey()); }

base::Result<std::string> ReadPath(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Failf("open {}: {}", path.string(), std::strerror(errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    // A signal interrupted the read before any data arrived; trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      return base::Failf("read {}: {}", path.string(), std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// The enabled flag is not carried over; whether to use the bucket at all is decided by the caller.
s3::S3Options S3OptionsFrom(const settings::S3Settings& bucket,
                            s3::CredentialsFactory default_credentials) {
  s3::S3Options o;
  o.endpoint = bucket.endpoint;
  o.bucket = bucket.bucket;
  o.region = bucket.region;
  o.access_key = bucket.access_key;
  o.secret = bucket.secret;
  o.force_path_style = bucket.force_path_style;
  o.default_credentials = std::move(default_credentials);
  return o;
}

// ---- S3Filesystem

S3Filesystem::S3Filesystem(s3::S3Options options) : client_(std::move(options)) {}

// With prefix set, a final slash is accepted, as in "c/r1/"; DeleteAll is the one caller that asks
// for this.
base::Status S3Filesystem::Check(std::string_view key, bool prefix) const {
  if (closed_) return base::Fail("file storage is closed");
  return ValidateKey(key, prefix);
}

base::Status S3Filesystem::Put(const base::Context& ctx, const std::string& key,
                               const store::File& file) {
  if (auto st = Check(key); !st) return st;
  const FileContent* c = ContentOf(file);
  std::string bytes;
  // Content in memory wins over a path; the path is read only when there are no bytes.
  if (c && !c->bytes && !c->path.empty()) {
    auto read = ReadPath(c->path);
    if (!read) return base::Fail(read.error());
    bytes = std::move(*read);
  } else if (c && c->bytes) {
    // Comparing the offset first keeps the subtraction from wrapping, and no sum is formed that
    // could overflow. With 10 bytes and offset 4, size 6 passes and size 7 is refused.
    if (c->offset > c->bytes->size() || c->size > c->bytes->size() - c->offset)
      return base::Fail("file content out of range");
    bytes = c->bytes->substr(c->offset, c->size);
  }
  return client_.PutObject(ctx, key, std::move(bytes),
                           file.mime_type.empty() ? "application/octet-stream" : file.mime_type);
}

base::Status S3Filesystem::Upload(const base::Context& ctx, const std::string& key,
                                  std::string_view bytes) {
  if (auto st = Check(key); !st) return st;
  return client_.PutObject(ctx, key, std::string(bytes));
}

base::Status S3Filesystem::Delete(const base::Context& ctx, const std::string& key) {
  if (auto st = Check(key); !st) return st;
  // S3 answers a delete of a missing key with success; the storage contract reports it.
  auto head = client_.HeadObject(ctx, key);
  if (!head) return base::Fail(IsMissing(head.error()) ? Missing(head.error()) : head.error());
  return client_.DeleteObject(ctx, key);
}

base::Result<std::string> S3Filesystem::Get(const base::Context& ctx, const std::string& key) {
  if (auto st = Check(key); !st) return base::Fail(st.error());
  auto got = client_.GetObject(ctx, key);
  if (!got) return base::Fail(IsMissing(got.error()) ? Missing(got.error()) : got.error());
  return std::move(got->second);
}

base::Result<std::unique_ptr<FileReader>> S3Filesystem::Open(const base::Context& ctx,
                                                             const std::string& key) {
  if (auto st = Check(key); !st) return base::Fail(st.error());
  auto got = client_.GetObject(ctx, key);
  if (!got) return base::Fail(IsMissing(got.error()) ? Missing(got.error()) : got.error());
  // Size and time come from the same response as the bytes, so they describe exactly this content.
  FileAttributes attrs{got->first.size, got->first.last_modified};
  return std::unique_ptr<FileReader>(std::make_unique<MemoryReader>(std::move(got->second), attrs));
}

base::Result<FileAttributes> S3Filesystem::Attributes(const base::Context& ctx,
                                                      const std::string& key) {
  if (auto st = Check(key); !st) return base::Fail(st.error());
  auto head = client_.HeadObject(ctx, key);
  if (!head) return base::Fail(IsMissing(head.error()) ? Missing(head.error()) : head.error());
  return FileAttributes{head->size, head->last_modified};
}

base::Result<bool> S3Filesystem::Exists(const base::Context& ctx, const std::string& key) {
  auto a = Attributes(ctx, key);
  if (a) return true;
  // Absence is an answer here, not a failure; other errors still reach the caller, since they
  // leave the question open.
  if (base::Is(a.error(), ErrFileNotExist())) return false;
  return base::Fail(a.error());
}

base::Status S3Filesystem::DeleteAll(const base::Context& ctx, const std::string& prefix) {
  if (auto st = Check(prefix, /*prefix=*/true); !st) return st;
  std::string p = prefix;
  // Check has already refused an empty prefix, so back() is valid. "c/r1/" becomes "c/r1", the
  // form a single file's key would have.
  if (p.back() == '/') p.pop_back();
  // The key itself (a file) and everything below the folder, whole segments only.
  if (auto st = client_.DeleteObject(ctx, p); !st) return st;
  // The slash is put back so that listing "c/r1/" does not match "c/r10/a.png".
  auto listed = client_.ListObjects(ctx, p + "/");
  if (!listed) return base::Fail(listed.error());
  for (const s3::S3Object& o : *listed) {
    // Stops at the first failure, leaving the remaining objects in place; a repeated call lists
    // and removes what is left.
    if (auto st = client_.DeleteObject(ctx, o.key); !st) return st;
  }
  return base::Ok();
}

base::Status S3Filesystem::Close() {
  // Only later calls are refused; a request that has already passed Check runs on.
  closed_ = true;
  return base::Ok();
}

// ---- SettingsFilesystem

struct SettingsFilesystem::Shared {
  std::filesystem::path root;
  s3::CredentialsFactory s3_credentials;
  mutable std::shared_mutex mu;
  // Replaced as a whole rather than altered, so a caller holding the old pointer can finish its
  // work on it.
  std::shared_ptr<Filesystem> current;
  std::optional<settings::S3Settings> active;  // the group in use; nullopt: local
  // Never reset once true, so a settings change that arrives after Close cannot bring a storage
  // back.
  bool closed = false;

  void Apply(const settings::S3Settings& s3) {
    std::unique_lock<std::shared_mutex> g(mu);
    if (closed) return;
    if (s3.enabled) {
      // Settings changes unrelated to the bucket also arrive here; comparing the group field by
      // field keeps the present client when nothing in it differs.
      bool same = active && active->endpoint == s3.endpoint && active->bucket == s3.bucket &&
                  active->region == s3.region && active->access_key == s3.access_key &&
                  active->secret == s3.secret && active->force_path_style == s3.force_path_style;
      if (same) return;
      current = std::make_shared<S3Filesystem>(S3OptionsFrom(s3, s3_credentials));
      active = s3;
      log::Info()
          .Str("bucket", s3.bucket)
          .Str("endpoint", s3.endpoint)
          .Msg("Record files are stored in S3");
    } else if (active || !current) {
      // Reached when a bucket is switched off or on the first call without one; a local storage
      // already in use is kept. Files are not moved between storages on a switch.
      current = std::make_shared<LocalFilesystem>(root);
      active.reset();
    }
  }
};

base::Result<std::unique_ptr<SettingsFilesystem>> SettingsFilesystem::Open(
    std::filesystem::path root, settings::Manager& manager, s3::CredentialsFactory s3_credentials) {
  auto shared = std::make_shared<Shared>();
  shared->root = std::move(root);
  shared->s3_credentials = std::move(s3_credentials);
  // Applied before the listener is registered, so a storage is in place by the time the object is
  // returned.
  shared->Apply(manager.Get().s3);
  // The listener can outlive this storage. A strong pointer in it would keep the shared state
  // alive as long as the manager holds the listener.
  std::weak_ptr<Shared> weak = shared;
  manager.OnChange([weak](const settings::Settings& now, const settings::Settings&) {
    if (auto s = weak.lock()) s->Apply(now.s3);
  });
  return std::unique_ptr<SettingsFilesystem>(new SettingsFilesystem(std::move(shared)));
}

SettingsFilesystem::~SettingsFilesystem() = default;

// The lock covers only copying the pointer, so a long transfer does not hold up a settings change.
// A null result means closed.
std::shared_ptr<Filesystem> SettingsFilesystem::Current() const {
  std::shared_lock<std::shared_mutex> g(shared_->mu);
  return shared_->closed ? nullptr : shared_->current;
}

bool SettingsFilesystem::UsesS3() const {
  std::shared_lock<std::shared_mutex> g(shared_->mu);
  return shared_->active.has_value();
}

namespace {

// Runs `f` on the storage in use, or fails when closed.
template <class F>
auto OnStorage(const std::shared_ptr<Filesystem>& fs, F f) -> decltype(f(*fs)) {
  // Fail converts to either a Status or a Result, which lets this one template serve all the
  // forwarding methods below.
  if (!fs) return base::Fail(base::Error("file storage is closed"));
  return f(*fs);
}

}  // namespace

base::Status SettingsFilesystem::Put(const base::Context& ctx, const std::string& key,
                                     const store::File& file) {
  // The pointer returned by Current() lives until the whole expression is done, so a switch during
  // the call cannot destroy the storage being used. The other forwarding methods rely on the same.
  return OnStorage(Current(), [&](Filesystem& fs) { return fs.Put(ctx, key, file); });
}
base::Status SettingsFilesystem::Delete(const base::Context& ctx, const std::string& key) {
  return OnStorage(Current(), [&](Filesystem& fs) { return fs.Delete(ctx, key); });
}
base::Status SettingsFilesystem::Upload(const base::Context& ctx, const std::string& key,
                                        std::string_view bytes) {
  return OnStorage(Current(), [&](Filesystem& fs) { return fs.Upload(ctx, key, bytes); });
}
base::Result<std::string> SettingsFilesystem::Get(const base::Context& ctx,
                                                  const std::string& key) {
  return OnStorage(Current(), [&](Filesystem& fs) { return fs.Get(ctx, key); });
}
base::Result<std::unique_ptr<FileReader>> SettingsFilesystem::Open(const base::Context& ctx,
                                                                   const std::string& key) {
  return OnStorage(Current(), [&](Filesystem& fs) { return fs.Open(ctx, key); });
}
base::Result<bool> SettingsFilesystem::Exists(const base::Context& ctx, const std::string& key) {
  return OnStorage(Current(), [&](Filesystem& fs) { return fs.Exists(ctx, key); });
}
base::Result<FileAttributes> SettingsFilesystem::Attributes(const base::Context& ctx,
                                                            const std::string& key) {
  return OnStorage(Current(), [&](Filesystem& fs) { return fs.Attributes(ctx, key); });
}
base::Status SettingsFilesystem::DeleteAll(const base::Context& ctx, const std::string& prefix) {
  return OnStorage(Current(), [&](Filesystem& fs) { return fs.DeleteAll(ctx, prefix); });
}

base::Status SettingsFilesystem::Close() {
  std::shared_ptr<Filesystem> fs;
  {
    std::unique_lock<std::shared_mutex> g(shared_->mu);
    // A second Close succeeds without doing anything.
    if (shared_->closed) return base::Ok();
    shared_->closed = true;
    // Taken out under the lock but closed after it is released, so other callers do not wait on
    // that Close. Calls still running hold their own pointer to the same storage and may find it
    // closed.
    fs = std::move(shared_->current);
  }
  // The manager may be gone already (it is closed first at shut-down); the listener only
  // holds a weak reference, so it is left to go with the manager.
  return fs ? fs->Close() : base::Ok();
}

}  // namespace tallowfen::framework::files
