// The web front end, embedded into the binary at build time (target tallowfen_ui).
#pragma once

#include <memory>

namespace tallowfen::framework::http {
class FileSet;
}  // namespace tallowfen::framework::http

namespace tallowfen::ui {

// The files of the front end by relative name ("index.html", "_app/version.json"); built once.
std::shared_ptr<const tallowfen::framework::http::FileSet> EmbeddedFiles();

}  // namespace tallowfen::ui
