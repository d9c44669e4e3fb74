// Exact brute-force nearest neighbours for the vector benchmark (see vector_bench_ref.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "vector/scan_index.h"

namespace vector_bench {

// The k rows nearest to `query` by cosine distance (rows and query of unit length), closest
// first, as (distance, row); only rows with allowed[row] != 0 when `allowed` is given.
std::vector<std::pair<float, int>> RefTopK(const float* rows, size_t n, size_t dims,
                                           const float* query, const uint8_t* allowed, int k);

// Reads each of the n bytes at `bytes` once, on one core (the floor of any scan over int8 codes
// of that size); returns a value of them so that the read is not left out.
uint64_t ReadPass(const uint8_t* bytes, size_t n);

// n random int8 codes in memory of the kind the store's copy holds its codes in (huge pages
// where the kernel has them), for ReadPass.
tallowfen::vector::internal::PagedBytes ReadPassBytes(size_t n);

}  // namespace vector_bench
