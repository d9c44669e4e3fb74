// A ZIP writer for tests that writes whatever headers it is told: names with NUL bytes or
// backslashes, sizes and CRCs that do not match the data, any compression method or flag,
// duplicate names. The data is written as given (stored bytes, or already compressed ones).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tallowfen::pack::testing {

struct ZipEntry {
  std::string name;
  std::string data;  // as written into the archive
  uint16_t method = 0;
  uint16_t flags = 0;                       // bit 0: encrypted
  std::optional<uint32_t> crc;              // default: CRC-32 of `data`
  std::optional<uint32_t> size;             // declared uncompressed size; default data.size()
  std::optional<uint32_t> compressed_size;  // default data.size()
};

uint32_t Crc32(const std::string& bytes);

// Local headers with the data, the central directory (the same values) and its end record.
std::string WriteZip(const std::vector<ZipEntry>& entries);

// A stored entry of `data`.
ZipEntry Stored(std::string name, std::string data);

}  // namespace tallowfen::pack::testing
