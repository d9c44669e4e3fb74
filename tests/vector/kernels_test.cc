// The integer dot products of the scan: every implementation this processor runs gives the
// portable sums, and the query's integer form bounds its error.
#include "vector/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "vector/fixture.h"

namespace tallowfen::vector::internal {
namespace {

using vector::testing::RandomUnit;

// Widths around every block size of the implementations, and a long one.
constexpr size_t kKernelWidths[] = {1,  7,  15,  16,  17,  31,  32,  33,  63,
                                    64, 65, 127, 128, 129, 160, 200, 768, 1536};

TEST(DotCodesTest, EveryImplementationGivesThePortableSums) {
  const std::vector<NamedDotRows> kernels = DotRowsKernels();
  ASSERT_STREQ(kernels.front().name, "portable");
  EXPECT_STREQ(DotCodesImplementation(), kernels.back().name);
  std::mt19937 rng(11);
  for (size_t dims : kKernelWidths) {
    SCOPED_TRACE(dims);
    // Random rows, and rows at the extremes of the codes' range.
    constexpr size_t kRows = 40;
    std::vector<int8_t> codes(kRows * dims);
    std::uniform_int_distribution<int> code(-127, 127);
    for (int8_t& c : codes) c = static_cast<int8_t>(code(rng));
    std::fill(codes.begin(), codes.begin() + dims, int8_t{127});
    std::fill(codes.begin() + dims, codes.begin() + 2 * dims, int8_t{-127});
    for (size_t i = 0; i < dims; ++i) codes[2 * dims + i] = static_cast<int8_t>(i % 2 ? 127 : -127);
    // Rows out of order and repeated, as the scan lists the ones that pass its filters.
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < kRows; ++r) rows.push_back((r * 7) % kRows);
    rows.push_back(0);

    const std::vector<float> unit = RandomUnit(rng, dims);
    QueryCodes random = QuantizeQuery(unit.data(), dims);
    // A query at the end of its range in every dimension: the largest sums there are.
    std::vector<float> flat(dims, 1.0f);
    QueryCodes extreme = QuantizeQuery(flat.data(), dims);
    for (const QueryCodes* q : {&random, &extreme}) {
      std::vector<int32_t> want(rows.size());
      for (size_t r = 0; r < rows.size(); ++r) {
        int64_t sum = 0;
        for (size_t i = 0; i < dims; ++i) sum += int64_t{q->codes[i]} * codes[rows[r] * dims + i];
        ASSERT_LE(std::abs(sum), int64_t{std::numeric_limits<int32_t>::max()});
        want[r] = static_cast<int32_t>(sum);
      }
      for (const NamedDotRows& kernel : kernels) {
        std::vector<int32_t> got(rows.size(), -1);
        kernel.fn(q->codes.data(), codes.data(), dims, rows.data(), rows.size(), got.data());
        EXPECT_EQ(got, want) << kernel.name;
      }
      EXPECT_EQ(DotCodes(q->codes.data(), codes.data() + rows[3] * dims, dims), want[3]);
    }
  }
}

// |q.v - sq sv (qc.c)| <= ev + eq + eq ev for unit q and v: the margin a scan gives each row.
TEST(DotCodesTest, TheQueryAndRowErrorsBoundTheEstimate) {
  for (size_t dims : {3, 24, 768, 3072}) {
    SCOPED_TRACE(dims);
    std::mt19937 rng(static_cast<uint32_t>(dims));
    for (int t = 0; t < 30; ++t) {
      std::vector<float> query = RandomUnit(rng, dims);
      if (t == 0) {
        std::fill(query.begin(), query.end(), 0.001f);  // one large component
        query[0] = 1;
        Normalize(query.data(), dims);
      }
      const QueryCodes q = QuantizeQuery(query.data(), dims);
      ASSERT_GT(q.scale, 0);
      if (dims == 768) {
        EXPECT_LT(q.error, 1e-3);  // a small part of a row's (about 0.01)
      }
      for (int r = 0; r < 10; ++r) {
        const std::vector<float> v = RandomUnit(rng, dims);
        std::vector<int8_t> codes(dims);
        const Quantized row = Quantize(v.data(), dims, codes.data());
        double exact = 0;
        for (size_t i = 0; i < dims; ++i) exact += double{query[i]} * v[i];
        const double estimate =
            double{q.scale} * row.scale * DotCodes(q.codes.data(), codes.data(), dims);
        EXPECT_LE(std::fabs(exact - estimate), row.error + q.error + row.error * q.error + 1e-6);
      }
    }
  }
  std::vector<float> zero(5, 0.0f);
  const QueryCodes none = QuantizeQuery(zero.data(), zero.size());
  EXPECT_EQ(none.scale, 0);
  EXPECT_EQ(none.codes, std::vector<int16_t>(5, 0));
}

}  // namespace
}  // namespace tallowfen::vector::internal
