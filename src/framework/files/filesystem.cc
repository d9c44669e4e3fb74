/*
 * Stores files under string keys in a local directory and builds the store::File values that can
 * be written there. Local operations on a key first check it and turn it into a path below the
 * root, which fails once the filesystem is closed. Writes go through WriteFileAtomically, and
 * reads through a LocalReader that owns its descriptor. A new store::File carries a FileContent
 * that either shares bytes in memory or names a path on disk, and Put copies from whichever it
 * finds. NewFilesystem chooses between this local storage and the other backends.
 */
#include "framework/files/filesystem.h"

#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "framework/files/s3_filesystem.h"
#include "framework/http/body.h"
#include "framework/http/event.h"
#include "framework/http/multipart.h"
#include "framework/security/random.h"

namespace tallowfen::framework::files {

namespace fs = std::filesystem;

namespace {

// Upper limit on the leading bytes given to MIME detection; the rest of a file does not affect its
// type.
constexpr size_t kSniffBytes = 64 * 1024;
constexpr size_t kMaxBaseName = 100;
constexpr size_t kMaxExtension = 20;

// The caller passes errno as an argument, so its value is taken before building the message can
// change it.
base::Error SysError(std::string_view what, const fs::path& path, int err) {
  return base::Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

// Closes a descriptor on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Combines both parts of the modification time, then converts to the resolution of base::Time.
base::Time ToTime(const struct stat& st) {
  auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return base::Time(std::chrono::duration_cast<base::Time::duration>(d));
}

// Owns the descriptor it is given. The attributes are a snapshot from opening time, so a file that
// grows or shrinks afterwards can yield a different number of bytes than they say.
class LocalReader : public FileReader {
 public:
  LocalReader(int fd, FileAttributes attrs) : fd_(fd), attrs_(attrs) {}
  ~LocalReader() override { (void)Close(); }  // cannot fail
  // Returns 0 at the end of the file and may return fewer than n bytes before it, so callers loop.
  // A call interrupted by a signal is repeated.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return base::Fail("read: the file is closed");
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return base::Failf("read: {}", std::strerror(errno));
    }
  }
  const FileAttributes& Attributes() const override { return attrs_; }
  base::Status Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      // Makes a second Close, or the destructor after Close, do nothing; otherwise it could close
      // an unrelated file that had been given the same number.
      fd_ = -1;
    }
    return base::Ok();
  }

 private:
  int fd_;
  FileAttributes attrs_;
};

// libmagic handles are not safe for concurrent use: one, loaded once, behind a lock.
class Magic {
 public:
  Magic() {
    cookie_ = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    // The null path selects libmagic's default database. If loading fails the handle stays null,
    // Detect returns an empty string and DetectMimeType falls back to the file name.
    if (cookie_ && magic_load(cookie_, nullptr) != 0) {
      magic_close(cookie_);
      cookie_ = nullptr;
    }
  }
  ~Magic() {
    if (cookie_) magic_close(cookie_);
  }
  std::string Detect(std::string_view head) {
    std::lock_guard<std::mutex> g(mu_);
    if (!cookie_ || head.empty()) return {};
    // The returned text belongs to the handle and the next call may overwrite it, so it is copied
    // while the lock is held.
    const char* t = magic_buffer(cookie_, head.data(), head.size());
    return t ? std::string(t) : std::string();
  }

 private:
  std::mutex mu_;
  magic_t cookie_ = nullptr;
};

Magic& SharedMagic() {
  // Built on first use, and the language makes that initialization happen once even when several
  // threads arrive together.
  static Magic m;
  return m;
}

// Accepts ASCII only. The bytes of a multi-byte UTF-8 character all fail, and StoredFileName turns
// a run of them into one '_'.
bool SafeNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Common last step of the file constructors. size and head come separately because the content may
// be on disk and not in memory.
base::Result<store::File> MakeFile(std::string_view original_name, std::shared_ptr<FileContent> c,
                                   int64_t size, std::string_view head) {
  auto stored = StoredFileName(original_name);
  if (!stored) return base::Fail(stored.error());
  store::File f;
  f.name = *stored;
  f.original_name = std::string(original_name);
  f.size = size;
  f.mime_type = DetectMimeType(head, original_name);
  // The type is erased here and restored by the cast in ContentOf, so content must hold nothing
  // but a FileContent. The shared pointer still destroys it as one.
  f.content =
      std::static_pointer_cast<const void>(std::shared_ptr<const FileContent>(std::move(c)));
  return f;
}

}  // namespace

// Returns one shared object that callers match with base::Is, as Exists does to tell a missing
// file from a real failure.
const base::Error& ErrFileNotExist() {
  static const base::Error e("file does not exist", base::ErrNotFound());
  return e;
}

const base::Error& ErrInvalidKey() {
  static const base::Error e("invalid file key");
  return e;
}

// Accepts relative keys made of non-empty segments joined by '/'. PathOf and DeleteAll depend on
// this before they append a key to the root.
base::Status ValidateKey(std::string_view key, bool allow_trailing_slash) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Error(fmt::format("invalid file key: {}", why), ErrInvalidKey()));
  };
  if (key.empty()) return bad("empty");
  if (key.front() == '/') return bad("absolute path");
  if (key.find('\0') != std::string_view::npos) return bad("NUL byte");
  if (key.find('\\') != std::string_view::npos) return bad("backslash");
  // Matches anywhere in the key, so "a..b" is refused as well as "../a".
  if (key.find("..") != std::string_view::npos) return bad("\"..\"");
  // Drops one slash only: "a/" is checked as "a", while "a//" keeps an empty last segment and is
  // refused.
  if (allow_trailing_slash && key.back() == '/') key.remove_suffix(1);
  if (key.empty()) return bad("empty");
  size_t start = 0;
  // With <= the loop also visits the empty segment after a final slash: for "a/" start becomes 2,
  // equal to the size, and the key is refused. For "a" start also becomes 2, which is past the
  // size, and the loop ends.
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view seg = key.substr(start, end - start);
    if (seg.empty() || seg == ".") return bad("empty or \".\" segment");
    start = end + 1;
  }
  return base::Ok();
}

// Size and ModTime both rest on Attributes, so its errors, a missing file included, reach the
// caller unchanged.
base::Result<int64_t> Filesystem::Size(const base::Context& ctx, const std::string& key) {
  auto a = Attributes(ctx, key);
  if (!a) return base::Fail(a.error());
  return a->size;
}

base::Result<base::Time> Filesystem::ModTime(const base::Context& ctx, const std::string& key) {
  auto a = Attributes(ctx, key);
  if (!a) return base::Fail(a.error());
  return a->mod_time;
}

// write may accept only part of the data, so the loop drops what was taken and goes on with the
// rest.
base::Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Failf("write: {}", std::strerror(errno));
    }
    // Without this check a descriptor that keeps taking nothing would make the loop run forever.
    if (n == 0) return base::Fail("write: nothing written");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// For "a/b.txt" this gives ".b.txt.tmp-", to which WriteFileAtomically adds 12 random characters.
std::string TemporaryPrefixOf(const fs::path& path) {
  return "." + path.filename().string() + ".tmp-";
}

// fill writes to a temporary file that is synced, closed and then renamed over path. Someone
// opening path meanwhile gets the old file or the complete new one, never a half-written one. An
// error from fill also leaves the old file in place.
base::Status WriteFileAtomically(const fs::path& path,
                                 const std::function<base::Status(int fd)>& fill) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::Failf("create directory {}: {}", path.parent_path().string(), ec.message());
  auto suffix = security::RandomString(12, security::kAlphabetLowerDigits);
  if (!suffix) return base::Fail(suffix.error());
  // Placed beside the target because rename cannot move a file between filesystems.
  fs::path tmp = path.parent_path() / (TemporaryPrefixOf(path) + *suffix);
  // O_EXCL makes a name that is already taken an error, so two writers cannot share one temporary
  // file.
  Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
  if (out.fd < 0) return base::Fail(SysError("create", tmp, errno));
  auto st = fill(out.fd);
  // Syncing comes before the rename; otherwise a crash could leave the final name pointing at data
  // that never reached the disk. This step and the later ones check st first, so the earliest
  // error is the one reported.
  if (st && ::fsync(out.fd) != 0) st = base::Fail(SysError("sync", tmp, errno));
  int fd = out.fd;
  // Disarms the guard, because the descriptor is closed by hand below to see the result of close,
  // and closing it twice could hit another file.
  out.fd = -1;
  if (::close(fd) != 0 && st) st = base::Fail(SysError("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0)
    st = base::Fail(SysError("rename", path, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The rename reaches the disk with the directory (advice only: the file is in place).
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return st;
}

// ---- LocalFilesystem

LocalFilesystem::LocalFilesystem(fs::path root) : root_(std::move(root)) {}

base::Result<fs::path> LocalFilesystem::PathOf(std::string_view key) const {
  if (closed_) return base::Fail("file storage is closed");
  if (auto st = ValidateKey(key); !st) return base::Fail(st.error());
  // Appending an absolute path would replace root_ altogether, which is why ValidateKey has to
  // refuse a leading '/' first.
  return root_ / fs::path(std::string(key));
}

base::Status LocalFilesystem::Upload(const base::Context& ctx, const std::string& key,
                                     std::string_view bytes) {
  auto path = PathOf(key);
  if (!path) return base::Fail(path.error());
  return WriteFileAtomically(*path, [&](int fd) { return WriteAll(fd, bytes); });
}

base::Status LocalFilesystem::Put(const base::Context& ctx, const std::string& key,
                                  const store::File& file) {
  auto path = PathOf(key);
  if (!path) return base::Fail(path.error());
  const FileContent* c = ContentOf(file);
  // Content on disk is copied in blocks without loading it whole. Bytes in memory take precedence
  // when both are present, and a file with neither is stored empty.
  if (c && !c->bytes && !c->path.empty()) {
    // Opened before WriteFileAtomically, so a missing source fails before any directory or
    // temporary file is created.
    Fd in{::open(c->path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return base::Fail(SysError("open", c->path, errno));
    return WriteFileAtomically(*path, [&](int fd) -> base::Status {
      std::string buf(64 * 1024, '\0');
      for (;;) {
        ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Fail(SysError("read", c->path, errno));
        if (n == 0) return base::Ok();
        if (auto st = WriteAll(fd, std::string_view(buf.data(), static_cast<size_t>(n))); !st)
          return st;
      }
    });
  }
  std::string_view bytes;
  if (c && c->bytes) {
    // Comparing with what remains after offset avoids a sum that could wrap around. With 100 bytes
    // and offset 90, a size of 20 exceeds the remaining 10 and is refused.
    if (c->offset > c->bytes->size() || c->size > c->bytes->size() - c->offset)
      return base::Fail("file content out of range");
    bytes = std::string_view(*c->bytes).substr(c->offset, c->size);
  }
  return WriteFileAtomically(*path, [&](int fd) { return WriteAll(fd, bytes); });
}

// Climbs from dir and removes directories until one is not empty, an error occurs or the root is
// reached. Errors are dropped because the deletion itself has already succeeded.
void LocalFilesystem::RemoveEmptyParents(fs::path dir) const {
  std::error_code ec;
  // The length test also stops the climb when root_ is spelled with a final slash: "data/" differs
  // from the parent "data", but "data" is not longer.
  while (!dir.empty() && dir != root_ && dir.string().size() > root_.string().size()) {
    if (!fs::is_empty(dir, ec) || ec) return;
    // Removes a directory only if it is still empty, so a file added since the check above makes
    // this fail and ends the climb.
    if (!fs::remove(dir, ec) || ec) return;
    dir = dir.parent_path();
  }
}

base::Status LocalFilesystem::Delete(const base::Context& ctx, const std::string& key) {
  auto path = PathOf(key);
  if (!path) return base::Fail(path.error());
  struct stat st;
  // lstat does not follow links, so a symbolic link at the key, like a directory, is reported as a
  // missing file.
  if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return base::Fail(ErrFileNotExist());
  if (::unlink(path->c_str()) != 0) {
    // The file can vanish between lstat and unlink when something else deletes it; that gives the
    // same answer as if it had never been there.
    if (errno == ENOENT) return base::Fail(ErrFileNotExist());
    return base::Fail(SysError("remove", *path, errno));
  }
  RemoveEmptyParents(path->parent_path());
  return base::Ok();
}

base::Result<std::unique_ptr<FileReader>> LocalFilesystem::Open(const base::Context& ctx,
                                                                const std::string& key) {
  auto path = PathOf(key);
  if (!path) return base::Fail(path.error());
  // With O_NOFOLLOW a symbolic link as the last path component fails with ELOOP, which is reported
  // as a missing file, in line with Attributes.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return base::Fail(ErrFileNotExist());
    return base::Fail(SysError("open", *path, errno));
  }
  struct stat st;
  // Asks the open descriptor and not the path, so type and size belong to the file being read even
  // if a new one is renamed over the key meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(ErrFileNotExist());
  }
  // From here the reader owns fd and closes it.
  return std::unique_ptr<FileReader>(std::make_unique<LocalReader>(
      fd, FileAttributes{static_cast<int64_t>(st.st_size), ToTime(st)}));
}

base::Result<std::string> LocalFilesystem::Get(const base::Context& ctx, const std::string& key) {
  auto r = Open(ctx, key);
  if (!r) return base::Fail(r.error());
  std::string out;
  out.resize(static_cast<size_t>((*r)->Attributes().size));
  size_t got = 0;
  for (;;) {
    // Keeps room in the buffer, since a read of 0 bytes would look like the end of the file. A
    // 10-byte file fills the buffer, which grows by 64 KiB; the next read returns 0 and the result
    // is cut back to 10.
    if (got == out.size()) out.resize(out.size() + 64 * 1024);
    auto n = (*r)->Read(out.data() + got, out.size() - got);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

base::Result<bool> LocalFilesystem::Exists(const base::Context& ctx, const std::string& key) {
  auto a = Attributes(ctx, key);
  if (a) return true;
  // Only a missing file means false. Other failures, such as an invalid key or closed storage,
  // stay errors.
  if (base::Is(a.error(), ErrFileNotExist())) return false;
  return base::Fail(a.error());
}

base::Result<FileAttributes> LocalFilesystem::Attributes(const base::Context& ctx,
                                                         const std::string& key) {
  auto path = PathOf(key);
  if (!path) return base::Fail(path.error());
  struct stat st;
  if (::lstat(path->c_str(), &st) != 0) {
    // ENOTDIR arises for "a/b" when "a" is a file; no such key can exist then either.
    if (errno == ENOENT || errno == ENOTDIR) return base::Fail(ErrFileNotExist());
    return base::Fail(SysError("stat", *path, errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(ErrFileNotExist());
  return FileAttributes{static_cast<int64_t>(st.st_size), ToTime(st)};
}

// The prefix names a whole path, not leading characters: "a/b" removes a/b and what lies below it
// but leaves a/bc alone.
base::Status LocalFilesystem::DeleteAll(const base::Context& ctx, const std::string& prefix) {
  if (closed_) return base::Fail("file storage is closed");
  if (auto st = ValidateKey(prefix, /*allow_trailing_slash=*/true); !st) return st;
  std::string p = prefix;
  // With the slash kept, parent_path() of "x/a/" would be "x/a", which is gone by then, and the
  // clean-up of empty parents would stop at once.
  if (p.back() == '/') p.pop_back();
  fs::path target = root_ / fs::path(p);
  std::error_code ec;
  // Nothing to delete counts as success here, unlike in Delete.
  if (fs::symlink_status(target, ec).type() == fs::file_type::not_found) return base::Ok();
  fs::remove_all(target, ec);
  if (ec) return base::Failf("remove {}: {}", target.string(), ec.message());
  RemoveEmptyParents(target.parent_path());
  return base::Ok();
}

base::Status LocalFilesystem::Close() {
  // Makes later operations fail in PathOf or DeleteAll. Readers opened earlier hold their own
  // descriptors and go on working.
  closed_ = true;
  return base::Ok();
}

// Settings take precedence over the fixed S3 options, and the local directory is used when neither
// applies. S3 options that are present but not enabled also lead to local storage.
base::Result<std::unique_ptr<Filesystem>> NewFilesystem(const StorageOptions& options) {
  if (options.data_dir.empty()) return base::Fail("file storage: no data directory");
  if (options.settings) {
    auto fs = SettingsFilesystem::Open(options.data_dir / "storage", *options.settings,
                                       options.s3_credentials);
    if (!fs) return base::Fail(fs.error());
    return std::unique_ptr<Filesystem>(std::move(*fs));
  }
  if (options.s3 && options.s3->enabled) {
    if (auto st = options.s3->Validate(); !st)
      return base::Fail(base::Wrap("S3 file storage", st.error()));
    return std::unique_ptr<Filesystem>(
        std::make_unique<S3Filesystem>(S3OptionsFrom(*options.s3, options.s3_credentials)));
  }
  return std::unique_ptr<Filesystem>(
      std::make_unique<LocalFilesystem>(options.data_dir / "storage"));
}

// ---- Files for the record store

const FileContent* ContentOf(const store::File& file) {
  // Gives null for a file without content. The pointer is borrowed and lasts only while something
  // still shares ownership of that content.
  return static_cast<const FileContent*>(file.content.get());
}

// Builds a name usable as a key segment. "My report (1).PDF" has the stem "My report (1)", which
// becomes "My_report_1_", loses its last '_' and ends as "My_report_1_", ten random characters and
// ".pdf".
base::Result<std::string> StoredFileName(std::string_view original_name) {
  std::string_view name = original_name;
  // Both separators are cut at, so a full client path leaves only its last part.
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos)
    name = name.substr(slash + 1);
  std::string_view stem = name, ext;
  // The last dot decides: "a.tar.gz" gives "a_tar" and "gz", while ".env" has an empty stem and is
  // stored as "file" with the extension "env".
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  std::string base;
  for (unsigned char c : stem) {
    if (SafeNameChar(c)) {
      base += static_cast<char>(c);
    } else if (base.empty() || base.back() != '_') {
      base += '_';
    }
  }
  while (!base.empty() && base.front() == '_') base.erase(0, 1);
  // Cut before the trailing '_' are stripped, as the cut itself may end on one. Only ASCII is left
  // by now, so no character is split.
  if (base.size() > kMaxBaseName) base.resize(kMaxBaseName);
  while (!base.empty() && base.back() == '_') base.pop_back();
  if (base.empty()) base = "file";
  std::string extension;
  for (unsigned char c : ext) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      extension += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      extension += static_cast<char>(c - 'A' + 'a');
    }
  }
  if (extension.size() > kMaxExtension) extension.resize(kMaxExtension);
  // Lets files uploaded under the same name be stored side by side.
  auto suffix = security::RandomString(10, security::kAlphabetLowerDigits);
  if (!suffix) return base::Fail(suffix.error());
  std::string out = base + "_" + *suffix;
  if (!extension.empty()) out += "." + extension;
  return out;
}

// Shares storage without copying it, so several files can be slices of one buffer, which lives as
// long as any of them.
base::Result<store::File> NewFileFromSlice(std::string_view original_name,
                                           std::shared_ptr<const std::string> storage,
                                           size_t offset, size_t size) {
  // Null counts as an empty buffer, for which only offset 0 with size 0 passes the check below.
  if (!storage) storage = std::make_shared<const std::string>();
  if (offset > storage->size() || size > storage->size() - offset)
    return base::Fail("file content out of range");
  // Taken before storage is moved away. The view stays valid because c then owns the same string.
  std::string_view head = std::string_view(*storage).substr(offset, std::min(size, kSniffBytes));
  auto c = std::make_shared<FileContent>();
  c->bytes = std::move(storage);
  c->offset = offset;
  c->size = size;
  return MakeFile(original_name, std::move(c), static_cast<int64_t>(size), head);
}

base::Result<store::File> NewFileFromBytes(std::string_view original_name, std::string bytes) {
  auto storage = std::make_shared<const std::string>(std::move(bytes));
  // Read first, because the order in which call arguments are evaluated is unspecified and storage
  // might already be moved from.
  size_t size = storage->size();
  return NewFileFromSlice(original_name, std::move(storage), 0, size);
}

namespace {

base::Result<store::File> FileFromPath(const fs::path& path, std::string_view original_name,
                                       std::shared_ptr<const void> keep_alive);

}  // namespace

base::Result<store::File> NewFileFromFormFile(const http::FormFile& form_file) {
  // The spool object itself is passed as keep_alive, so it lives as long as the content that
  // refers to its path.
  if (form_file.spool)
    return FileFromPath(form_file.spool->path(), form_file.filename, form_file.spool);
  return NewFileFromSlice(form_file.filename, form_file.storage, form_file.offset, form_file.size);
}

base::Result<store::File> NewFileFromPath(const fs::path& path, std::string_view original_name) {
  // Nothing keeps the file in place here: the caller must leave it at path until the content has
  // been read, as Put opens it only then.
  return FileFromPath(path, original_name, nullptr);
}

namespace {

// Reads just the head for type detection and records the path; the size is the one seen now.
base::Result<store::File> FileFromPath(const fs::path& path, std::string_view original_name,
                                       std::shared_ptr<const void> keep_alive) {
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return base::Fail(SysError("open", path, errno));
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return base::Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Failf("{} is not a regular file", path.string());
  std::string head(std::min<size_t>(kSniffBytes, static_cast<size_t>(st.st_size)), '\0');
  size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::read(in.fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A read error or an early end only shortens the head, so the type may be less exact but the
    // call goes on.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  auto c = std::make_shared<FileContent>();
  c->path = path;
  c->keep_alive = std::move(keep_alive);
  std::string name = original_name.empty() ? path.filename().string() : std::string(original_name);
  return MakeFile(name, std::move(c), static_cast<int64_t>(st.st_size), head);
}

}  // namespace

// The content decides first. The extension is used only when libmagic gives nothing, the generic
// type or text without a '/'.
std::string DetectMimeType(std::string_view head, std::string_view name) {
  std::string t = SharedMagic().Detect(head.substr(0, std::min(head.size(), kSniffBytes)));
  if (t.empty() || t == "application/octet-stream" || t.find('/') == std::string::npos) {
    std::string by_ext = http::MimeTypeByExtension(name);
    // Drops parameters: "text/html; charset=utf-8" becomes "text/html".
    if (auto semi = by_ext.find(';'); semi != std::string::npos) by_ext.resize(semi);
    return by_ext.empty() ? "application/octet-stream" : by_ext;
  }
  return t;
}

}  // namespace tallowfen::framework::files
