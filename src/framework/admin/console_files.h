// The console's pages, embedded into the binary at build time (target
// tallowfen_framework_admin_ui, built from src/framework/admin/ui).
#pragma once

#include <memory>

namespace tallowfen::framework::http {
class FileSet;
}  // namespace tallowfen::framework::http

namespace tallowfen::framework::admin {

// The files by relative name ("index.html", "assets/index-1a2b3c.js"); built once.
std::shared_ptr<const tallowfen::framework::http::FileSet> ConsoleFiles();

}  // namespace tallowfen::framework::admin
