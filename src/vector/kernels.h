// Dot products over float vectors, picked at run time for the processor (AVX2 with FMA where
// available, portable code otherwise). The product's build flags stay generic.
#pragma once

#include <cstddef>

namespace tallowfen::vector::internal {

// Sum of a[i] * b[i] for i < n.
float Dot(const float* a, const float* b, size_t n);

// The implementation Dot calls, for loops that call it many times.
using DotFn = float (*)(const float* a, const float* b, size_t n);
DotFn DotKernel();

// Which implementation Dot uses: "avx2" or "portable".
const char* DotImplementation();

}  // namespace tallowfen::vector::internal
