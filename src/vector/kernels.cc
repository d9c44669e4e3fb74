/*
 * Computes dot products of floats and exact integer dot products of 16-bit query codes with rows
 * of int8 codes, and makes both kinds of codes from float vectors. QuantizeTo does the rounding
 * for both sides: Quantize passes a limit of 127, and QuantizeQuery a limit derived from n that
 * keeps the integer sums within 32 bits, which the integer kernels rely on. The kernels behind Dot
 * and DotCodes are chosen at first use from what the processor supports and then kept.
 */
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

// Folds eight lanes to four, then two, then one, adding the upper half to the lower each time.
__attribute__((target("avx2,fma"))) float HorizontalSum(__m256 s) {
  __m128 lo = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
  lo = _mm_add_ss(lo, _mm_movehdup_ps(lo));
  return _mm_cvtss_f32(lo);
}

// Sum of a[i] * b[i] with four independent accumulators of eight lanes.
__attribute__((target("avx2,fma"))) float DotAvx2(const float* a, const float* b, size_t n) {
  // Separate accumulators let the multiply-adds overlap instead of each waiting for the one
  // before. For n = 77 the first loop takes 64 elements, the second 8 and the scalar loop the last
  // 5.
  __m256 s0 = _mm256_setzero_ps();
  __m256 s1 = _mm256_setzero_ps();
  __m256 s2 = _mm256_setzero_ps();
  __m256 s3 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  for (; i + 8 <= n; i += 8)
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  float sum = HorizontalSum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Integer sums of 16-bit query codes with int8 codes. The query's range (QuantizeQuery) keeps
// every partial sum of every lane within 32 bits, so all implementations give the same sums.
int32_t DotCodesPortable(const int16_t* q, const int8_t* c, size_t n) {
  int32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += int32_t{q[i]} * int32_t{c[i]};
  return sum;
}

void DotRowsPortable(const int16_t* q, const int8_t* codes, size_t n, const uint32_t* rows,
                     size_t count, int32_t* out) {
  // The offset is computed in size_t, since a row number times n can pass 32 bits.
  for (size_t r = 0; r < count; ++r) out[r] = DotCodesPortable(q, codes + size_t{rows[r]} * n, n);
}

// Sixteen codes widened to 16 bits, multiplied with sixteen query codes and summed in pairs
// (vpmaddwd).
__attribute__((target("avx2"))) inline __m256i MaddAvx2(const int16_t* q, const int8_t* c) {
  // The widening keeps the sign, and the loads accept any alignment, so a row may start at any
  // multiple of n.
  const __m256i codes = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
  return _mm256_madd_epi16(codes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)));
}

__attribute__((target("avx2"))) inline int32_t SumLanesAvx2(__m256i s) {
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  // 0x4E swaps the two 64-bit halves and 0xB1 the neighbours within each half, so after both adds
  // the lowest lane holds the sum of all four.
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
  return _mm_cvtsi128_si32(x);
}

__attribute__((target("avx2"))) inline int32_t DotCodesAvx2(const int16_t* q, const int8_t* c,
                                                            size_t n) {
  __m256i s0 = _mm256_setzero_si256();
  __m256i s1 = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm256_add_epi32(s0, MaddAvx2(q + i, c + i));
    s1 = _mm256_add_epi32(s1, MaddAvx2(q + i + 16, c + i + 16));
  }
  // Fewer than 32 elements are left here, so one step of 16 is enough and the scalar loop gets at
  // most 15.
  if (i + 16 <= n) {
    s0 = _mm256_add_epi32(s0, MaddAvx2(q + i, c + i));
    i += 16;
  }
  int32_t sum = SumLanesAvx2(_mm256_add_epi32(s0, s1));
  for (; i < n; ++i) sum += int32_t{q[i]} * int32_t{c[i]};
  return sum;
}

__attribute__((target("avx2"))) void DotRowsAvx2(const int16_t* q, const int8_t* codes, size_t n,
                                                 const uint32_t* rows, size_t count, int32_t* out) {
  for (size_t r = 0; r < count; ++r) out[r] = DotCodesAvx2(q, codes + size_t{rows[r]} * n, n);
}

// g++ 12 takes the undefined upper lanes that its AVX-512 extracts start from for uninitialised
// values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Thirty-two codes widened to 16 bits, their products with thirty-two query codes summed in
// pairs into `acc` (vpdpwssd).
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline __m512i DpVnni(__m512i acc,
                                                                             const int16_t* q,
                                                                             const int8_t* c) {
  const __m512i codes =
      _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)));
  return _mm512_dpwssd_epi32(acc, codes, _mm512_loadu_si512(q));
}

__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline int32_t DotCodesVnni(const int16_t* q,
                                                                                   const int8_t* c,
                                                                                   size_t n) {
  __m512i s0 = _mm512_setzero_si512();
  __m512i s1 = _mm512_setzero_si512();
  __m512i s2 = _mm512_setzero_si512();
  __m512i s3 = _mm512_setzero_si512();
  size_t i = 0;
  // For n = 768 this loop does all the work in 6 rounds; otherwise steps of 32 follow, and at most
  // 31 elements are left to the scalar loop.
  for (; i + 128 <= n; i += 128) {
    s0 = DpVnni(s0, q + i, c + i);
    s1 = DpVnni(s1, q + i + 32, c + i + 32);
    s2 = DpVnni(s2, q + i + 64, c + i + 64);
    s3 = DpVnni(s3, q + i + 96, c + i + 96);
  }
  for (; i + 32 <= n; i += 32) s0 = DpVnni(s0, q + i, c + i);
  int32_t sum =
      _mm512_reduce_add_epi32(_mm512_add_epi32(_mm512_add_epi32(s0, s1), _mm512_add_epi32(s2, s3)));
  for (; i < n; ++i) sum += int32_t{q[i]} * int32_t{c[i]};
  return sum;
}

__attribute__((target("avx512f,avx512bw,avx512vnni"))) void DotRowsVnni(
    const int16_t* q, const int8_t* codes, size_t n, const uint32_t* rows, size_t count,
    int32_t* out) {
  for (size_t r = 0; r < count; ++r) out[r] = DotCodesVnni(q, codes + size_t{rows[r]} * n, n);
}

#pragma GCC diagnostic pop

bool HasAvx2() {
  __builtin_cpu_init();
  // DotAvx2 uses fused multiply-adds, so it needs both features; the integer AVX2 kernel needs no
  // FMA and is checked for avx2 alone in DotRowsKernels.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

bool HasVnni() {
  __builtin_cpu_init();
  // These are the three features named in the target attributes of the VNNI functions; running
  // them without one of these would be an illegal instruction.
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vnni");
}

bool UseAvx2() {
  static const bool avx2 = HasAvx2();
  return avx2;
}

// The int form of `v` with codes within -limit..limit (see Quantized and QueryCodes).
template <class T>
Quantized QuantizeTo(const float* v, size_t n, double limit, T* codes) {
  float largest = 0;
  for (size_t i = 0; i < n; ++i) {
    // A NaN would slip through std::max, as comparisons with it are false; setting infinity here
    // sends the whole vector to the zero form below.
    if (!std::isfinite(v[i])) largest = INFINITY;
    largest = std::max(largest, std::fabs(v[i]));
  }
  // An empty, all-zero or non-finite vector gets zero codes and scale 0, which also avoids
  // dividing by a zero scale.
  if (!(largest > 0) || !std::isfinite(largest)) {
    std::fill(codes, codes + n, T{0});
    return {};
  }
  // The largest magnitude maps to the limit. With a largest value of 0.5 and a limit of 127 the
  // scale is about 0.003937, and 0.2 becomes 50.8, rounded to 51.
  const double scale = static_cast<double>(largest) / limit;
  double residual = 0;
  for (size_t i = 0; i < n; ++i) {
    // The clamp keeps a quotient that rounding pushed past the limit inside the range of T and of
    // the 32-bit sums.
    const double code = std::clamp(std::nearbyint(v[i] / scale), -limit, limit);
    codes[i] = static_cast<T>(code);
    const double diff = v[i] - static_cast<float>(scale) * code;
    // The squared length of v - scale * codes; its root is the distance that error has to bound.
    residual += diff * diff;
  }
  Quantized out;
  out.scale = static_cast<float>(scale);
  // The bound is used with the float scale, and rounded up.
  out.error = std::nextafter(static_cast<float>(std::sqrt(residual)), INFINITY);
  return out;
}

}  // namespace

DotFn DotKernel() { return UseAvx2() ? DotAvx2 : DotPortable; }

float Dot(const float* a, const float* b, size_t n) { return DotKernel()(a, b, n); }

const char* DotImplementation() { return UseAvx2() ? "avx2" : "portable"; }

std::vector<NamedDotRows> DotRowsKernels() {
  __builtin_cpu_init();
  // The order matters: BestDotRows takes the last entry, so the kernels go from the slowest to the
  // fastest.
  std::vector<NamedDotRows> out{{"portable", DotRowsPortable}};
  if (__builtin_cpu_supports("avx2")) out.push_back({"avx2", DotRowsAvx2});
  if (HasVnni()) out.push_back({"avx512vnni", DotRowsVnni});
  return out;
}

namespace {
const NamedDotRows& BestDotRows() {
  // Initialised once, even with several threads calling, and copied out of the temporary list.
  static const NamedDotRows best = DotRowsKernels().back();
  return best;
}
}  // namespace

DotRowsFn DotRowsKernel() { return BestDotRows().fn; }

const char* DotCodesImplementation() { return BestDotRows().name; }

int32_t DotCodes(const int16_t* q, const int8_t* codes, size_t n) {
  int32_t out = 0;
  // A batch of one row at offset 0, so single sums go through the same kernel as scans.
  const uint32_t row = 0;
  DotRowsKernel()(q, codes, n, &row, 1, &out);
  return out;
}

QueryCodes QuantizeQuery(const float* q, size_t n) {
  QueryCodes out;
  out.codes.resize(n);
  // Any n products of a code and an int8 code (at most 127 each) sum within 32 bits.
  const double limit =
      std::clamp(std::floor(2147483647.0 / (127.0 * static_cast<double>(std::max<size_t>(n, 1)))),
                 1.0, 32767.0);
  // At n = 768 the limit is floor(2147483647 / (127 * 768)) = 22017, and 768 * 127 * 22017 =
  // 2147450112 still fits. Up to n = 516 the cap of 32767 applies instead, so that the codes fit
  // int16_t.
  const Quantized quantized = QuantizeTo(q, n, limit, out.codes.data());
  out.scale = quantized.scale;
  out.error = quantized.error;
  return out;
}

bool Normalize(float* v, size_t n) {
  // Summed in double, where the square of a float cannot overflow. For (3, 4) the sum is 25 and
  // the factor 0.2, giving (0.6, 0.8).
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(v[i]) * v[i];
  // Written so that a NaN sum fails as well; v is left unchanged when this returns false.
  if (!(sum > 0) || !std::isfinite(sum)) return false;
  const float inv = static_cast<float>(1.0 / std::sqrt(sum));
  for (size_t i = 0; i < n; ++i) v[i] *= inv;
  return true;
}

Quantized Quantize(const float* v, size_t n, int8_t* codes) {
  // The range is symmetric, so -128 does not occur; QuantizeQuery's limit counts on magnitudes of
  // at most 127.
  return QuantizeTo(v, n, 127.0, codes);
}

}  // namespace tallowfen::vector::internal
