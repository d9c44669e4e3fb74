// The seed YAML: a seed file read, timestamped, parsed and validated, and its reference tokens
// resolved. Reading never crashes; a file that loads resolves or fails with an error.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz/fuzz.h"
#include "seed/seed.h"

TALLOWFEN_FUZZ_TARGET(seed_yaml) {
  using namespace tallowfen;
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("tallowfen-fuzz-seed-" + std::to_string(::getpid()) + ".yaml");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  static std::ostringstream* progress = new std::ostringstream();
  progress->str("");
  auto config = seed::LoadSeedConfig(path, {.progress = progress});
  if (!config) return;
  (void)seed::ResolveReferences(*config);
}
