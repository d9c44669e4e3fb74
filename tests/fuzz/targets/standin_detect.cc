// What the stand-in makes of an uploaded file: its format by name and content (libmagic, the
// members of a zip archive) and, for the zip-based formats, the check of the archive's directory
// against small limits. Every refusal names the file; a zip-based format is only ever found in a
// zip archive; an archive that passes the check holds its format's part and declares no more
// members and unpacked bytes than the limits. The input is the file name, a line break, and the
// content.
#include <zip.h>

#include <memory>
#include <string>
#include <string_view>

#include "convert-standin/detect.h"
#include "fuzz/fuzz.h"

namespace tallowfen::fuzz::standin_detect_target {
namespace {

// The members and declared unpacked size of the archive, recounted without overflow.
struct Declared {
  bool opened = false;
  uint64_t members = 0;
  unsigned __int128 bytes = 0;
  bool has(const char* name) const {
    return archive && zip_name_locate(archive.get(), name, 0) >= 0;
  }
  struct Discard {
    void operator()(zip_t* z) const { zip_discard(z); }
  };
  std::unique_ptr<zip_t, Discard> archive;
};

Declared Recount(std::string_view bytes) {
  Declared d;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source) {
    d.archive.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!d.archive) zip_source_free(source);
  }
  zip_error_fini(&error);
  if (!d.archive) return d;
  d.opened = true;
  zip_int64_t count = zip_get_num_entries(d.archive.get(), 0);
  d.members = count < 0 ? 0 : static_cast<uint64_t>(count);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(d.archive.get(), static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
        (st.valid & ZIP_STAT_SIZE))
      d.bytes += st.size;
  }
  return d;
}

}  // namespace
}  // namespace tallowfen::fuzz::standin_detect_target

TALLOWFEN_FUZZ_TARGET(standin_detect) {
  using namespace tallowfen;
  namespace cs = convert_standin;
  using namespace tallowfen::fuzz::standin_detect_target;
  fuzz::Input in(data);
  std::string filename(in.Until('\n').substr(0, 120));
  std::string_view bytes = in.Rest();
  const std::string shown = cs::ShownName(filename);

  auto format = cs::DetectFormat(filename, bytes);
  if (!format) {
    FUZZ_CHECK(format.error().Text().find(shown) != std::string::npos,
               "the refusal of {} does not name it: {}", fuzz::Printable(filename),
               format.error().Text());
    return;
  }
  const char* part = cs::RequiredMember(*format);
  if (!part) return;
  FUZZ_CHECK(bytes.starts_with("PK\x03\x04"), "{} taken as {} without being a zip archive",
             fuzz::Printable(filename), cs::FormatName(*format));
  const cs::ArchiveLimits limits{.max_expanded_bytes = 1 << 20, .max_members = 64};
  auto checked = cs::CheckArchive(*format, filename, bytes, limits);
  if (!checked) {
    FUZZ_CHECK(checked.error().Text().find(shown) != std::string::npos,
               "the refusal of {} does not name it: {}", fuzz::Printable(filename),
               checked.error().Text());
    return;
  }
  Declared declared = Recount(bytes);
  FUZZ_CHECK(declared.opened && declared.has(part), "{} passed without its {}",
             fuzz::Printable(filename), part);
  FUZZ_CHECK(declared.members <= limits.max_members && declared.bytes <= limits.max_expanded_bytes,
             "{} passed with {} members declaring {} bytes", fuzz::Printable(filename),
             declared.members, static_cast<double>(declared.bytes));
}
