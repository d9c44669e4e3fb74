// The reference for the vector benchmark: an exact brute-force scan over unit-length float rows,
// compiled with -O3 -march=native -ffast-math (set for this file alone in bench/CMakeLists.txt),
// so the compiler vectorises the dot products for this processor.
#include "vector_bench_ref.h"

#include <algorithm>
#include <queue>

namespace vector_bench {

namespace {

float Dot(const float* __restrict a, const float* __restrict b, size_t n) {
  float s = 0;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

std::vector<std::pair<float, int>> RefTopK(const float* rows, size_t n, size_t dims,
                                           const float* query, const uint8_t* allowed, int k) {
  std::priority_queue<std::pair<float, int>> best;  // worst distance on top
  for (size_t i = 0; i < n; ++i) {
    if (allowed && !allowed[i]) continue;
    float d = 1.0f - Dot(query, rows + i * dims, dims);
    if (static_cast<int>(best.size()) < k) {
      best.emplace(d, static_cast<int>(i));
    } else if (d < best.top().first) {
      best.pop();
      best.emplace(d, static_cast<int>(i));
    }
  }
  std::vector<std::pair<float, int>> out(best.size());
  for (size_t i = best.size(); i-- > 0;) {
    out[i] = best.top();
    best.pop();
  }
  return out;
}

}  // namespace vector_bench
