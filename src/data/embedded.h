// Seed files, embedded into the binary at build time (target tallowfen_seed_files).
#pragma once

#include <memory>

namespace tallowfen::framework::http {
class FileSet;
}  // namespace tallowfen::framework::http

namespace tallowfen::data {

// The seed files by name relative to the seed folder; built once.
std::shared_ptr<const tallowfen::framework::http::FileSet> EmbeddedSeedFiles();

}  // namespace tallowfen::data
