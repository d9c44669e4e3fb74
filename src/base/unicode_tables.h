// Generated Unicode range tables (see tests/tools/gen_unicode_tables.py). Internal to base.
#pragma once

#include <cstdint>
#include <span>

namespace tallowfen::base::unicode_tables {

// Code points lo, lo+stride, ..., hi map to themselves plus delta. Sorted by lo, disjoint.
struct CaseRange {
  char32_t lo;
  char32_t hi;
  int32_t delta;
  uint8_t stride;
};

// An inclusive range of code points. Sorted, disjoint.
struct RuneRange {
  char32_t lo;
  char32_t hi;
};

// Simple lower-case mapping.
std::span<const CaseRange> LowerRanges();
// Printable code points: general categories L, M, N, P, S and U+0020.
std::span<const RuneRange> PrintRanges();

}  // namespace tallowfen::base::unicode_tables
