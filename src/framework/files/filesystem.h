// File storage of record files: the Filesystem interface, the local implementation under
// "<data dir>/storage/", and the files handed to the record store.
//
// Keys are relative paths "<collection id>/<record id>/<stored name>". A key that is empty,
// absolute, or holds "..", a backslash, a NUL, an empty or a "." segment is refused
// (ErrInvalidKey), so no key reaches outside the storage root.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "framework/s3/credentials.h"
#include "framework/store/record.h"
#include "framework/store/store.h"

namespace tallowfen::framework::http {
struct FormFile;
}

namespace tallowfen::framework::settings {
class Manager;
struct S3Settings;
}  // namespace tallowfen::framework::settings

namespace tallowfen::framework::files {

// A missing file. Wraps base::ErrNotFound(), so the HTTP layer answers 404.
const base::Error& ErrFileNotExist();  // "file does not exist"
// A key that could name a path outside the storage.
const base::Error& ErrInvalidKey();  // "invalid file key"

// Checks a key (or a prefix, with `allow_trailing_slash`) as described above.
base::Status ValidateKey(std::string_view key, bool allow_trailing_slash = false);

// Writes the file at `path` whole or not at all: `fill` writes a temporary beside it (whose
// name begins with TemporaryPrefixOf(path)), which is flushed to the disk and renamed over
// `path`, the rename then flushed with the directory. When `fill` fails, or flushing or renaming
// does, the temporary is removed and `path` is left as it was; a process killed meanwhile leaves
// the temporary (remove it by its prefix). Thread-safe.
base::Status WriteFileAtomically(const std::filesystem::path& path,
                                 const std::function<base::Status(int fd)>& fill);
// The beginning of the names of WriteFileAtomically's temporaries of `path` (in its directory).
std::string TemporaryPrefixOf(const std::filesystem::path& path);
// Writes all of `bytes` to `fd`.
base::Status WriteAll(int fd, std::string_view bytes);

struct FileAttributes {
  int64_t size = 0;
  base::Time mod_time;
};

// An open stored file, read from the start.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // Up to `n` bytes into `buf`; 0 at the end.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual const FileAttributes& Attributes() const = 0;
  virtual base::Status Close() = 0;
};

// Storage of record files. Implementations are safe for concurrent use. Every call takes the
// caller's context: calls to a bucket end with it (cancelled or past its deadline); local files
// are written and read at once and do not look at it.
class Filesystem : public store::FileStorage {
 public:
  // From store::FileStorage: stores `file` (its content, see FileContent) under `key`,
  // replacing what was there; the new content appears at once as a whole.
  base::Status Put(const base::Context& ctx, const std::string& key,
                   const store::File& file) override = 0;
  // Removes one file (ErrFileNotExist when absent).
  base::Status Delete(const base::Context& ctx, const std::string& key) override = 0;

  // Stores `bytes` under `key`.
  virtual base::Status Upload(const base::Context& ctx, const std::string& key,
                              std::string_view bytes) = 0;
  // The whole content.
  virtual base::Result<std::string> Get(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Result<std::unique_ptr<FileReader>> Open(const base::Context& ctx,
                                                         const std::string& key) = 0;
  virtual base::Result<bool> Exists(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Result<FileAttributes> Attributes(const base::Context& ctx,
                                                  const std::string& key) = 0;
  base::Result<int64_t> Size(const base::Context& ctx, const std::string& key);
  base::Result<base::Time> ModTime(const base::Context& ctx, const std::string& key);
  // Removes the folder (or file) `prefix` names with everything below it: "<collection id>" or
  // "<collection id>/<record id>" (a final "/" is allowed). Only whole segments count, so
  // "c/r1" never touches "c/r10". Nothing there is success; an empty prefix is refused.
  virtual base::Status DeleteAll(const base::Context& ctx, const std::string& prefix) = 0;
  // Releases what the storage holds; later calls fail.
  virtual base::Status Close() = 0;
};

// Files in directories below `root` (created when needed).
class LocalFilesystem : public Filesystem {
 public:
  explicit LocalFilesystem(std::filesystem::path root);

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

  const std::filesystem::path& root() const { return root_; }

 private:
  base::Result<std::filesystem::path> PathOf(std::string_view key) const;
  void RemoveEmptyParents(std::filesystem::path dir) const;

  std::filesystem::path root_;
  std::atomic<bool> closed_{false};
};

struct StorageOptions {
  std::filesystem::path data_dir;  // local files go to <data_dir>/storage
  // A bucket to store in instead (an s3 group of the settings; refused when not valid).
  const settings::S3Settings* s3 = nullptr;
  // Follow the stored settings' s3 group: the bucket while it is enabled, else local files
  // (takes precedence over `s3`).
  settings::Manager* settings = nullptr;
  // Credentials of a bucket whose settings carry no keys.
  s3::CredentialsFactory s3_credentials;
};

// The storage the options select.
base::Result<std::unique_ptr<Filesystem>> NewFilesystem(const StorageOptions& options);

// ---- Files for the record store.
//
// The `content` of a store::File given to a Filesystem is a FileContent; make files with the
// functions below only.
struct FileContent {
  // In memory: `size` bytes of `bytes` from `offset`.
  std::shared_ptr<const std::string> bytes;
  size_t offset = 0;
  size_t size = 0;
  // Or, when `bytes` is null, a file on disk to copy.
  std::filesystem::path path;
  // Keeps `path` in place (a spooled upload is removed with its last holder).
  std::shared_ptr<const void> keep_alive;
};
const FileContent* ContentOf(const store::File& file);

// The stored name for an uploaded name: the base name without directories, reduced to
// [A-Za-z0-9_-] (other runs become "_", at most 100 characters, "file" when nothing is left),
// then "_" and 10 random [a-z0-9], then the lower-cased alphanumeric extension, if any.
base::Result<std::string> StoredFileName(std::string_view original_name);

// Files with a fresh stored name, the size, and the MIME type sniffed from the content.
base::Result<store::File> NewFileFromBytes(std::string_view original_name, std::string bytes);
base::Result<store::File> NewFileFromSlice(std::string_view original_name,
                                           std::shared_ptr<const std::string> storage,
                                           size_t offset, size_t size);
base::Result<store::File> NewFileFromFormFile(const http::FormFile& form_file);
base::Result<store::File> NewFileFromPath(const std::filesystem::path& path,
                                          std::string_view original_name = {});

// The MIME type of content (libmagic over its first bytes); by the name's extension when the
// content says nothing more specific than "application/octet-stream".
std::string DetectMimeType(std::string_view head, std::string_view name);

}  // namespace tallowfen::framework::files
