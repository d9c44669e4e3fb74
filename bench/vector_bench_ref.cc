// The reference for the vector benchmark: an exact brute-force scan over unit-length float rows,
// compiled with -O3 -march=native -ffast-math (set for this file alone in bench/CMakeLists.txt),
// so the compiler vectorises the dot products for this processor.
#include "vector_bench_ref.h"

#include <algorithm>
#include <cstring>
#include <queue>
#include <random>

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

uint64_t ReadPass(const uint8_t* bytes, size_t n) {
  // Eight independent words of exclusive-or: the compiler makes it wide loads and xors, so the
  // pass runs at the speed the memory delivers.
  uint64_t acc[8] = {};
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    uint64_t w[8];
    std::memcpy(w, bytes + i, 64);
    for (int j = 0; j < 8; ++j) acc[j] ^= w[j];
  }
  uint64_t out = 0;
  for (uint64_t a : acc) out ^= a;
  for (; i < n; ++i) out ^= bytes[i];
  return out;
}

tallowfen::vector::internal::PagedBytes ReadPassBytes(size_t n) {
  tallowfen::vector::internal::PagedBytes out(n);
  std::mt19937_64 rng(5);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t w = rng();
    std::memcpy(out.data() + i, &w, 8);
  }
  return out;
}

}  // namespace vector_bench
