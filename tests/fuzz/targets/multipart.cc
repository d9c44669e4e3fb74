// Multipart forms read as they arrive: the body fed to the streaming parser in slices whose
// sizes come from the input gives what the whole-body parser gives (the same failure, or the
// same values and files with the same bytes), whatever the slicing.
#include <filesystem>

#include "framework/http/body.h"
#include "framework/http/multipart.h"
#include "fuzz/fuzz.h"

namespace tallowfen::fuzz::multipart_target {
namespace {

using tallowfen::framework::http::MultipartForm;

// The form as comparable values: each value, and each file's field, name, type and bytes.
struct Flat {
  std::map<std::string, std::vector<std::string>> values;
  std::vector<std::string> order;
  std::vector<std::vector<std::string>> files;
  bool operator==(const Flat&) const = default;
};

Flat Flatten(const MultipartForm& form) {
  Flat flat{form.values, form.value_order, {}};
  for (const auto& [field, files] : form.files) {
    for (const auto& file : files) {
      flat.files.push_back(
          {file.field, file.filename, file.content_type, std::string(file.bytes())});
    }
  }
  return flat;
}

const std::filesystem::path& SpoolDir() {
  static const std::filesystem::path dir = [] {
    auto path = std::filesystem::temp_directory_path() /
                ("tallowfen-fuzz-multipart-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return dir;
}

}  // namespace
}  // namespace tallowfen::fuzz::multipart_target

TALLOWFEN_FUZZ_TARGET(multipart) {
  using namespace tallowfen;
  using namespace tallowfen::framework::http;
  using namespace tallowfen::fuzz::multipart_target;
  static const char* const kBoundaries[] = {
      "XyZ", "----WebKitFormBoundary7MA4YWxkTrZu0gW", "a", "b-b", "=?=", "xx xx"};
  fuzz::Input in(data);
  uint8_t mode = in.Byte();
  uint8_t seed = in.Byte();
  std::string_view boundary = kBoundaries[mode % 6];
  // Small caps so that the limits are reached too.
  size_t max_bytes = (mode & 0x40) ? 64 : kMultipartMemory;
  auto body = std::make_shared<const std::string>(in.Rest());

  auto whole = ParseMultipart(body, boundary, max_bytes);

  MultipartStreamOptions options;
  options.max_bytes = max_bytes;
  options.temp_dir = SpoolDir();
  options.max_files = SIZE_MAX;  // a limit of the streaming parser alone
  MultipartStreamParser stream(boundary, options);
  std::string_view rest = *body;
  uint32_t state = seed * 2654435761u + 1;
  base::Status fed = base::Ok();
  while (!rest.empty()) {
    state = state * 1103515245u + 12345u;
    size_t n = 1 + (state >> 16) % ((seed & 0x80) ? 7 : 97);
    fed = stream.Feed(rest.substr(0, n));
    rest.remove_prefix(std::min(n, rest.size()));
  }
  auto streamed = stream.Finish();

  FUZZ_CHECK(
      whole.has_value() == streamed.has_value(), "whole-body parser {} but the streaming parser {}",
      whole ? "accepts" : whole.error().Text(), streamed ? "accepts" : streamed.error().Text());
  if (whole) {
    FUZZ_CHECK(Flatten(*whole) == Flatten(*streamed),
               "the streaming parser reads another form than the whole-body parser");
  }
}
