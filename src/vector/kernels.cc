#include "vector/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace tallowfen::vector::internal {
namespace {

// Eight independent partial sums, so the compiler may keep them in vector registers without
// reordering a single reduction.
float DotPortable(const float* a, const float* b, size_t n) {
  float acc[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
  }
  float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float DotCodesPortable(const float* q, const int8_t* c, size_t n) {
  float acc[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) acc[j] += q[i + j] * static_cast<float>(c[i + j]);
  }
  float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; i < n; ++i) sum += q[i] * static_cast<float>(c[i]);
  return sum;
}

__attribute__((target("avx2,fma"))) float HorizontalSum(__m256 s) {
  __m128 lo = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
  lo = _mm_add_ss(lo, _mm_movehdup_ps(lo));
  return _mm_cvtss_f32(lo);
}

// Eight floats of b at b + i.
__attribute__((target("avx2,fma"))) inline __m256 Load(const float* b) {
  return _mm256_loadu_ps(b);
}

// Eight codes widened to floats.
__attribute__((target("avx2,fma"))) inline __m256 Load(const int8_t* c) {
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c));
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
}

// Sum of a[i] * b[i] with four independent accumulators of eight lanes; `b` holds floats or
// codes.
template <class T>
__attribute__((target("avx2,fma"))) float DotAvx2(const float* a, const T* b, size_t n) {
  __m256 s0 = _mm256_setzero_ps();
  __m256 s1 = _mm256_setzero_ps();
  __m256 s2 = _mm256_setzero_ps();
  __m256 s3 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), Load(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), Load(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), Load(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), Load(b + i + 24), s3);
  }
  for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), Load(b + i), s0);
  float sum = HorizontalSum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < n; ++i) sum += a[i] * static_cast<float>(b[i]);
  return sum;
}

bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

bool UseAvx2() {
  static const bool avx2 = HasAvx2();
  return avx2;
}

}  // namespace

DotFn DotKernel() { return UseAvx2() ? DotAvx2<float> : DotPortable; }

float Dot(const float* a, const float* b, size_t n) { return DotKernel()(a, b, n); }

DotCodesFn DotCodesKernel() { return UseAvx2() ? DotAvx2<int8_t> : DotCodesPortable; }

float DotCodes(const float* q, const int8_t* codes, size_t n) {
  return DotCodesKernel()(q, codes, n);
}

const char* DotImplementation() { return UseAvx2() ? "avx2" : "portable"; }

bool Normalize(float* v, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(v[i]) * v[i];
  if (!(sum > 0) || !std::isfinite(sum)) return false;
  const float inv = static_cast<float>(1.0 / std::sqrt(sum));
  for (size_t i = 0; i < n; ++i) v[i] *= inv;
  return true;
}

Quantized Quantize(const float* v, size_t n, int8_t* codes) {
  float largest = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) largest = INFINITY;
    largest = std::max(largest, std::fabs(v[i]));
  }
  if (!(largest > 0) || !std::isfinite(largest)) {
    std::fill(codes, codes + n, int8_t{0});
    return {};
  }
  const double scale = static_cast<double>(largest) / 127.0;
  double residual = 0;
  for (size_t i = 0; i < n; ++i) {
    const double code = std::clamp(std::nearbyint(v[i] / scale), -127.0, 127.0);
    codes[i] = static_cast<int8_t>(code);
    const double diff = v[i] - static_cast<float>(scale) * code;
    residual += diff * diff;
  }
  Quantized out;
  out.scale = static_cast<float>(scale);
  // The bound is used with the float scale, and rounded up.
  out.error = std::nextafter(static_cast<float>(std::sqrt(residual)), INFINITY);
  return out;
}

}  // namespace tallowfen::vector::internal
