/*
 * Writes a database's blocks of codes into one checksummed file and opens that file again for
 * reads at any place. A write lists blocks and stamps in one transaction, copies a block from an
 * earlier file where its stamp and checksums still agree, fetches it from the database otherwise,
 * then appends the directory and fills in the header last. Opening goes header, directory, index
 * by block number, checking each before the next relies on it. The blocks' own bytes are not
 * checked on opening, so a caller passes what Read gave it to Check.
 */
#include "vector/codes_file.h"

#include <fcntl.h>
#include <nmmintrin.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "framework/files/filesystem.h"
#include "vector/block_rows.h"
#include "vector/read_conn.h"

namespace tallowfen::vector::internal {
namespace {

constexpr char kMagic[8] = {'T', 'F', 'C', 'O', 'D', 'E', 'S', '1'};
// Must change with the layout of the header or of an entry, since Open tells layouts apart by this
// number alone.
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderBytes = 64;
constexpr size_t kEntryBytes = 48;
// The bytes a write gathers before it hands them to the file.
constexpr size_t kWriteChunk = size_t{8} << 20;

// Entry i is the state i after eight single-bit steps of the reflected polynomial, which lets
// Crc32cPortable advance a whole byte with one lookup.
std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}

// The attribute lets this one function use SSE4.2 instructions whatever the rest is built for, so
// it may run only after the CPU check in Crc32c. Data goes eight bytes at a time, then singly: 13
// bytes take one wide step and five narrow ones.
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(std::string_view data, uint32_t crc) {
  uint64_t c = ~crc;
  const char* p = data.data();
  size_t n = data.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
  }
  // The wide instruction leaves the upper 32 bits zero, so narrowing loses nothing.
  uint32_t c32 = static_cast<uint32_t>(c);
  for (; n > 0; ++p, --n) c32 = _mm_crc32_u8(c32, static_cast<uint8_t>(*p));
  return ~c32;
}

template <typename T>
void Put(std::string& out, size_t at, T v) {
  std::memcpy(out.data() + at, &v, sizeof(T));
}

template <typename T>
T Get(std::string_view in, size_t at) {
  T v;
  std::memcpy(&v, in.data() + at, sizeof(T));
  return v;
}

// Reads errno, so call it before anything else that could change it.
std::string Errno(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// The fields take 44 of the 48 bytes; the last four stay zero and count in the directory's
// checksum. DecodeEntry must use the same places.
std::string EncodeEntry(const CodesFileEntry& e) {
  std::string out(kEntryBytes, '\0');
  Put<int64_t>(out, 0, e.block);
  Put<int64_t>(out, 8, e.stamp);
  Put<uint64_t>(out, 16, e.offset);
  Put<uint32_t>(out, 24, e.codes_bytes);
  Put<uint32_t>(out, 28, e.list_bytes);
  Put<uint32_t>(out, 32, e.codes_crc);
  Put<uint32_t>(out, 36, e.list_crc);
  Put<uint32_t>(out, 40, e.rows);
  return out;
}

CodesFileEntry DecodeEntry(std::string_view in) {
  CodesFileEntry e;
  e.block = Get<int64_t>(in, 0);
  e.stamp = Get<int64_t>(in, 8);
  e.offset = Get<uint64_t>(in, 16);
  e.codes_bytes = Get<uint32_t>(in, 24);
  e.list_bytes = Get<uint32_t>(in, 28);
  e.codes_crc = Get<uint32_t>(in, 32);
  e.list_crc = Get<uint32_t>(in, 36);
  e.rows = Get<uint32_t>(in, 40);
  return e;
}

// Loops because pread may return fewer bytes than asked. It leaves the descriptor's position
// alone, so several threads can read through one descriptor. Reaching the end of the file before n
// bytes is an error, never a short success.
base::Status ReadAt(int fd, uint64_t offset, size_t n, char* into) {
  while (n > 0) {
    const ssize_t got = pread(fd, into, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Failf("reading the file of codes: {}", std::strerror(errno));
    if (got == 0) return base::Fail("reading the file of codes: it ends early");
    into += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return base::Ok();
}

}  // namespace

// The state is inverted on entry and on return, so the inversions cancel when a result is passed
// back in: the checksum of "ab" equals that of "b" continued from that of "a". Both versions must
// agree, as a file may be written with one and checked with the other.
uint32_t Crc32cPortable(std::string_view data, uint32_t crc) {
  static const std::array<uint32_t, 256> table = MakeCrcTable();
  uint32_t c = ~crc;
  for (unsigned char b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return ~c;
}

uint32_t Crc32c(std::string_view data, uint32_t crc) {
  static const bool hardware = __builtin_cpu_supports("sse4.2");
  return hardware ? Crc32cHardware(data, crc) : Crc32cPortable(data, crc);
}

// Only the database's folder counts: /data/a.db gives /data/vector_codes.bin.
std::string CodesFilePath(const std::string& db_path) {
  return (std::filesystem::path(db_path).parent_path() / "vector_codes.bin").string();
}

CodesFile::~CodesFile() {
  if (fd_ >= 0) close(fd_);
}

base::Result<std::shared_ptr<const CodesFile>> CodesFile::Open(const std::string& path, int dims,
                                                               bool* missing) {
  if (missing) *missing = false;
  // The constructor is private, which rules out make_shared. From here each early return destroys
  // the object, whose destructor closes the descriptor.
  std::shared_ptr<CodesFile> file(new CodesFile());
  file->fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd_ < 0) {
    if (errno == ENOENT && missing) *missing = true;
    return base::Fail(Errno("opening", path));
  }
  struct stat st {};
  if (fstat(file->fd_, &st) != 0) return base::Fail(Errno("reading the size of", path));
  file->size_ = static_cast<uint64_t>(st.st_size);
  if (file->size_ < kHeaderBytes) return base::Failf("{} is shorter than its header", path);
  std::string header(kHeaderBytes, '\0');
  if (auto r = ReadAt(file->fd_, 0, kHeaderBytes, header.data()); !r) return base::Fail(r.error());
  if (std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) {
    return base::Failf("{} is not a file of codes", path);
  }
  // Checked before any number in the header is used. The checksum sits in bytes 60 to 63 and
  // covers the 60 before it.
  if (Get<uint32_t>(header, 60) != Crc32c(std::string_view(header).substr(0, 60))) {
    return base::Failf("the header of {} does not match its checksum", path);
  }
  if (const uint32_t version = Get<uint32_t>(header, 8); version != kVersion) {
    return base::Failf("{} is of version {}, not {}", path, version, kVersion);
  }
  if (const uint32_t width = Get<uint32_t>(header, 12); width != static_cast<uint32_t>(dims)) {
    return base::Failf("{} holds codes of {} dimensions, not {}", path, width, dims);
  }
  const uint64_t count = Get<uint64_t>(header, 16);
  const uint64_t dir_at = Get<uint64_t>(header, 24);
  const uint64_t dir_bytes = Get<uint64_t>(header, 32);
  // The directory must end exactly where the file does: with 2 blocks it is 96 bytes, so a file of
  // 1360 bytes needs it at 1264. Testing dir_at against the size first keeps the subtraction from
  // wrapping.
  if (dir_bytes != count * kEntryBytes || dir_at < kHeaderBytes || dir_at > file->size_ ||
      file->size_ - dir_at != dir_bytes) {
    return base::Failf("the directory of {} lies outside it (torn or cut short)", path);
  }
  std::string dir(dir_bytes, '\0');
  if (auto r = ReadAt(file->fd_, dir_at, dir.size(), dir.data()); !r) {
    return base::Fail(r.error());
  }
  if (Crc32c(dir) != Get<uint32_t>(header, 40)) {
    return base::Failf("the directory of {} does not match its checksum", path);
  }
  file->entries_.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    CodesFileEntry e = DecodeEntry(std::string_view(dir).substr(i * kEntryBytes, kEntryBytes));
    // Compared without adding to the offset, which a damaged entry could make wrap around.
    if (e.offset < kHeaderBytes || e.offset > dir_at ||
        uint64_t{e.codes_bytes} + e.list_bytes > dir_at - e.offset) {
      return base::Failf("block {} of {} lies outside its data", e.block, path);
    }
    // The index is the entry's coming position, so this must precede the push_back. Should a
    // number occur twice, the first entry stays the one Find returns.
    file->by_block_.emplace(e.block, file->entries_.size());
    file->entries_.push_back(e);
  }
  posix_fadvise(file->fd_, 0, 0, POSIX_FADV_SEQUENTIAL);  // advice only
  return std::shared_ptr<const CodesFile>(std::move(file));
}

// The pointer is into entries_, which does not change after Open, and is valid as long as this
// object lives.
const CodesFileEntry* CodesFile::Find(int64_t block) const {
  auto it = by_block_.find(block);
  return it == by_block_.end() ? nullptr : &entries_[it->second];
}

base::Status CodesFile::Read(uint64_t offset, size_t n, char* into) const {
  return ReadAt(fd_, offset, n, into);
}

void CodesFile::ReadAhead(uint64_t offset, uint64_t n) const {
  posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(n),
                POSIX_FADV_WILLNEED);  // advice only
}

// Bytes past the entry's end are ignored, so a larger buffer holding several blocks can be passed
// from this entry's start on; too few bytes give false.
bool CodesFile::Check(const CodesFileEntry& entry, std::string_view bytes) {
  if (bytes.size() < size_t{entry.codes_bytes} + entry.list_bytes) return false;
  return Crc32c(bytes.substr(0, entry.codes_bytes)) == entry.codes_crc &&
         Crc32c(bytes.substr(entry.codes_bytes, entry.list_bytes)) == entry.list_crc;
}

base::Result<CodesFileWritten> WriteCodesFile(const std::string& db_path, const std::string& path,
                                              int dims, const CodesFile* earlier,
                                              const base::Context& ctx) {
  ReadConn c;
  if (auto st = c.Open(db_path); !st) return base::Fail(st.error());
  if (auto st = c.Begin(); !st) return base::Fail(st.error());
  constexpr std::string_view kPreparing = "preparing a read of the codes";
  // The join leaves out blocks that have no stamp. Only numbers are gathered here; the blobs are
  // fetched one block at a time later.
  auto listed = c.Prepare(
      "SELECT b.block_id, s.stamp FROM vq_vec_code_blocks b JOIN vq_vec_code_block_stamps s ON "
      "s.block_id = b.block_id ORDER BY b.collection_name, b.block_id",
      kPreparing);
  if (!listed) return base::Fail(listed.error());
  auto codes_of = c.Prepare("SELECT codes FROM vq_vec_code_blocks WHERE block_id = ?1", kPreparing);
  if (!codes_of) return base::Fail(codes_of.error());
  auto list_of =
      c.Prepare("SELECT rows FROM vq_vec_code_block_rows WHERE block_id = ?1", kPreparing);
  if (!list_of) return base::Fail(list_of.error());
  // The first step begins the snapshot: every read below is of it.
  std::vector<std::pair<int64_t, int64_t>> blocks;
  int rc;
  while ((rc = sqlite3_step(*listed)) == SQLITE_ROW) {
    blocks.emplace_back(sqlite3_column_int64(*listed, 0), sqlite3_column_int64(*listed, 1));
  }
  if (rc != SQLITE_DONE) return base::Fail(c.Message(rc, "listing the blocks of codes"));

  CodesFileWritten out;
  std::vector<CodesFileEntry> entries;
  entries.reserve(blocks.size());
  // Where the next block's bytes will go, counting those still in pending. A first block of 1000
  // bytes of codes and 200 of list moves it from 64 to 1264.
  uint64_t at = kHeaderBytes;
  std::string dir;
  auto fill = [&](int fd) -> base::Status {
    std::string pending(kHeaderBytes, '\0');  // the header is written last, over these
    std::string bytes;
    for (const auto& [block, stamp] : blocks) {
      if (auto err = ctx.Err()) return base::Fail(*err);
      CodesFileEntry e{.block = block, .stamp = stamp, .offset = at};
      bool reused = false;
      // The old entry's offset serves only to read the old bytes; the new entry keeps its own,
      // since blocks before it may have grown or gone. A failed read or check falls through to the
      // database.
      if (const CodesFileEntry* old = earlier ? earlier->Find(block) : nullptr;
          old && old->stamp == stamp) {
        bytes.resize(size_t{old->codes_bytes} + old->list_bytes);
        if (earlier->Read(old->offset, bytes.size(), bytes.data()) &&
            CodesFile::Check(*old, bytes)) {
          e.codes_bytes = old->codes_bytes;
          e.list_bytes = old->list_bytes;
          e.codes_crc = old->codes_crc;
          e.list_crc = old->list_crc;
          e.rows = old->rows;
          reused = true;
        }
      }
      if (!reused) {
        auto codes = c.Blob(*codes_of, block, "reading a block of codes");
        if (!codes) return base::Fail(codes.error());
        auto list = c.Blob(*list_of, block, "reading a block of codes");
        if (!list) return base::Fail(list.error());
        if (!*codes || !*list) continue;  // a block without its list is read from the database
        auto view = DecodeBlockRows(**list);
        // Skipping leaves both the position and the entries untouched, so a block whose list
        // cannot be decoded leaves no gap.
        if (!view) continue;
        e.codes_bytes = static_cast<uint32_t>((*codes)->size());
        e.list_bytes = static_cast<uint32_t>((*list)->size());
        e.codes_crc = Crc32c(**codes);
        e.list_crc = Crc32c(**list);
        e.rows = static_cast<uint32_t>(view->rows.size());
        // The move empties the codes, so their size and checksum are taken above.
        bytes = std::move(**codes);
        bytes += **list;
      }
      out.reused += reused ? 1 : 0;
      pending += bytes;
      at += bytes.size();
      entries.push_back(e);
      if (pending.size() >= kWriteChunk) {
        if (auto st = framework::files::WriteAll(fd, pending); !st) return st;
        pending.clear();
      }
    }
    dir.reserve(entries.size() * kEntryBytes);
    for (const CodesFileEntry& e : entries) dir += EncodeEntry(e);
    pending += dir;
    if (auto st = framework::files::WriteAll(fd, pending); !st) return st;
    std::string header(kHeaderBytes, '\0');
    std::memcpy(header.data(), kMagic, sizeof kMagic);
    Put<uint32_t>(header, 8, kVersion);
    Put<uint32_t>(header, 12, static_cast<uint32_t>(dims));
    Put<uint64_t>(header, 16, entries.size());
    Put<uint64_t>(header, 24, at);
    Put<uint64_t>(header, 32, dir.size());
    Put<uint32_t>(header, 40, Crc32c(dir));
    Put<uint32_t>(header, 60, Crc32c(std::string_view(header).substr(0, 60)));
    // Written at offset 0 over the zeros put there at the start, once the count, the directory's
    // place and its checksum are known. Until then the zeros fail the magic test in Open.
    if (pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
      return base::Fail(Errno("writing the header of", path));
    }
    // A last look at the context, so that a write cancelled during the final steps still returns
    // an error to WriteFileAtomically.
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Ok();
  };
  if (auto st = framework::files::WriteFileAtomically(path, fill); !st) {
    return base::Fail(base::Wrap("writing the file of codes", st.error()));
  }
  out.blocks = static_cast<int64_t>(entries.size());
  // By now the position is the directory's start, so this is the whole file: one block of 1200
  // bytes gives 64 + 1200 + 48 = 1312.
  out.bytes = at + dir.size();
  return out;
}

int RemoveCodesFileTemporaries(const std::string& path) {
  const std::filesystem::path target(path);
  const std::string prefix = framework::files::TemporaryPrefixOf(target);
  std::error_code ec;
  int removed = 0;
  // With the error code, a folder that cannot be opened yields no entries and the result is 0.
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    // Anything with the prefix goes, so call this only while no write to the same path is under
    // way. Files that could not be removed are not counted.
    if (std::filesystem::remove(entry.path(), ec)) ++removed;
  }
  return removed;
}

}  // namespace tallowfen::vector::internal
