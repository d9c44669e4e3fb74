// Loading sqlite-vec's vec0 extension once per process, before the first connection opens.
#pragma once

#include <string>

#include "base/error.h"

namespace tallowfen::framework::db {

// The path of vec0.so: $VQ_SQLITE_VEC_PATH when set, else the build's default.
std::string SqliteVecPath();

// dlopens vec0.so and registers its entry point as an automatic extension, so every connection
// opened afterwards has the vec0 module. Runs once; later calls return the first outcome.
base::Status LoadSqliteVec();

}  // namespace tallowfen::framework::db
