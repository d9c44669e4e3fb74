/*
 * Finds the sqlite-vec library, loads it and registers its entry point with SQLite, keeping the
 * first outcome for later callers.
 */
#include "framework/db/sqlite_vec.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "framework/db/database.h"

namespace tallowfen::framework::db {

#ifndef TALLOWFEN_SQLITE_VEC_DEFAULT_PATH
#define TALLOWFEN_SQLITE_VEC_DEFAULT_PATH "vec0.so"
#endif

std::string SqliteVecPath() {
  const char* env = std::getenv("VQ_SQLITE_VEC_PATH");
  // A variable that is set but empty counts as unset.
  if (env && *env) return env;
  return TALLOWFEN_SQLITE_VEC_DEFAULT_PATH;
}

base::Status LoadSqliteVec() {
  static std::once_flag once;
  // Written only inside call_once, which finishes before any caller gets past it, so the read
  // below needs no lock. A failed load is not tried again.
  static std::optional<base::Error> failure;
  std::call_once(once, [] {
    // Comes before sqlite3_auto_extension, which initializes SQLite; sqlite3_config is refused
    // from then on.
    ConfigureSqlite();
    std::string path = SqliteVecPath();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      failure = base::Error(fmt::format("sqlite-vec: cannot load {}: {} (set VQ_SQLITE_VEC_PATH)",
                                        path, why ? why : "unknown error"));
      return;
    }
    void* init = dlsym(handle, "sqlite3_vec_init");
    if (!init) {
      failure = base::Error(fmt::format("sqlite-vec: {} has no sqlite3_vec_init", path));
      return;
    }
    // The library stays loaded for the life of the process.
    int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(init));
    if (rc != SQLITE_OK) {
      failure = base::Error(
          fmt::format("sqlite-vec: registering the extension failed: {}", sqlite3_errstr(rc)));
    }
  });
  if (failure) return base::Fail(*failure);
  return base::Ok();
}

}  // namespace tallowfen::framework::db
