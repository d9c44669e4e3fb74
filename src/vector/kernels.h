// Dot products over float vectors and over int8 codes, picked at run time for the processor
// (AVX2 with FMA where available, portable code otherwise). The product's build flags stay
// generic.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tallowfen::vector::internal {

// Sum of a[i] * b[i] for i < n.
float Dot(const float* a, const float* b, size_t n);

// The implementation Dot calls, for loops that call it many times.
using DotFn = float (*)(const float* a, const float* b, size_t n);
DotFn DotKernel();

// Sum of q[i] * codes[i] for i < n, the codes read as integers.
float DotCodes(const float* q, const int8_t* codes, size_t n);
using DotCodesFn = float (*)(const float* q, const int8_t* codes, size_t n);
DotCodesFn DotCodesKernel();

// Which implementation Dot and DotCodes use: "avx2" or "portable".
const char* DotImplementation();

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
