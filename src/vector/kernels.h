// Dot products over float vectors and over int8 codes, picked at run time for the processor
// (floats: AVX2 with FMA where available; codes: AVX-512 VNNI, AVX2 or portable code). The
// product's build flags stay generic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tallowfen::vector::internal {

// Sum of a[i] * b[i] for i < n.
float Dot(const float* a, const float* b, size_t n);

// The implementation Dot calls, for loops that call it many times.
using DotFn = float (*)(const float* a, const float* b, size_t n);
DotFn DotKernel();

// Which implementation Dot uses: "avx2" or "portable".
const char* DotImplementation();

// The integer form of a unit query for scans over int8 codes: q[i] is about scale * codes[i],
// with |q - scale * codes| <= error (rounded up). The codes are 16-bit, within a range that
// keeps any sum of n products with int8 codes inside 32 bits, so DotCodes is exact; at 768
// dimensions the query's error is about a hundredth of a row's. A zero vector has scale 0.
struct QueryCodes {
  std::vector<int16_t> codes;
  float scale = 0;
  float error = 0;
};
QueryCodes QuantizeQuery(const float* q, size_t n);

// Sum of q[i] * codes[i] for i < n as integers (exact for query codes of QuantizeQuery).
int32_t DotCodes(const int16_t* q, const int8_t* codes, size_t n);

// The sums of `q` with `count` rows of `codes` (rows of n codes each, row r starting at
// codes + rows[r] * n): out[r] = DotCodes(q, codes + rows[r] * n, n).
using DotRowsFn = void (*)(const int16_t* q, const int8_t* codes, size_t n, const uint32_t* rows,
                           size_t count, int32_t* out);
DotRowsFn DotRowsKernel();
// The implementation DotRowsKernel picks for this processor: "avx512vnni", "avx2" or "portable".
const char* DotCodesImplementation();
// Every implementation this processor can run, by name, the portable one first (for tests).
struct NamedDotRows {
  const char* name;
  DotRowsFn fn;
};
std::vector<NamedDotRows> DotRowsKernels();

// Scales `v` to unit length in place; false when it has no direction (zero or not finite).
bool Normalize(float* v, size_t n);

// The int8 form of a unit vector `v`: v[i] is about scale * codes[i], codes within -127..127,
// and `error` bounds the distance between the two: |v - scale * codes| <= error (rounded up),
// so for a unit query q, |q.v - scale * (q.codes)| <= error. A zero vector has scale 0.
struct Quantized {
  float scale = 0;
  float error = 0;
};
Quantized Quantize(const float* v, size_t n, int8_t* codes);

}  // namespace tallowfen::vector::internal
