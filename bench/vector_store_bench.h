// What the benchmarks of the vector store share: ending on a failure, percentiles, and a data
// directory with the migrated schema and the sqlite-vec store, as the server opens them.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "framework/app.h"
#include "framework/store/migrations.h"
#include "migrations/migrations.h"
#include "vector/sqlite_vec.h"

namespace tallowfen::bench {

// The program's name in failure lines; each benchmark sets it first.
inline const char* program = "bench";

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::exit(1);
}

template <class T>
T Must(base::Result<T> r, std::string_view what) {
  if (!r) Die(fmt::format("{}: {}", what, r.error().Text()));
  return std::move(*r);
}
inline void Must(base::Status st, std::string_view what) {
  if (!st) Die(fmt::format("{}: {}", what, st.error().Text()));
}

inline double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The p-quantile (0..1) of the values, by the nearest rank.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::min(i == 0 ? 0 : i - 1, v.size() - 1)];
}

// A new data directory under /tmp with the application's migrations applied and the sqlite-vec
// store of `dims` dimensions ready. Not thread-safe to open; the parts are as thread-safe as
// their own classes say.
struct VectorStore {
  std::filesystem::path dir;
  std::unique_ptr<framework::App> app;
  std::shared_ptr<vector::SQLiteVecProvider> vectors;
};

// The data directory `dir` / "data" (made when missing), opened as the server opens it.
inline VectorStore OpenVectorStoreAt(const std::filesystem::path& dir, int dims) {
  VectorStore s;
  s.dir = dir;
  framework::AppOptions options;
  options.data_dir = s.dir / "data";
  s.app = std::make_unique<framework::App>(options);
  migrations::Register(s.app->Migrations());
  vector::Config vconfig;
  vconfig.provider = "sqlite-vec";
  vconfig.vector_dimensions = dims;
  s.vectors = Must(vector::NewSQLiteVecProvider(vconfig, s.app.get()), "vector store");
  Must(s.app->Bootstrap(), "bootstrap");
  framework::store::MigrationRunner runner(s.app->Store(), s.app->Migrations());
  Must(runner.Up(), "migrations");
  Must(s.vectors->EnsureSQLiteVecSchema(base::Context::Background()), "vector schema");
  return s;
}

inline VectorStore OpenVectorStore(std::string_view name, int dims) {
  std::string tmpl = fmt::format("/tmp/tf_{}_XXXXXX", name);
  return OpenVectorStoreAt(mkdtemp(tmpl.data()), dims);
}

}  // namespace tallowfen::bench
