// Division by a per-call constant through a multiply and a shift. The best
// quality divides by its weights (1..4096) many times per row; every dividend
// there is below 2^20 (a byte times a weight), where this is exact.
#pragma once

#include <cstdint>

struct KRDivider {
  static constexpr uint32_t kMaxDivisor = 4096;
  static constexpr uint32_t kMaxDividend = (1u << 20) - 1;

  uint64_t m = 0;

  // d in 1..kMaxDivisor.
  explicit KRDivider(uint32_t d) : m(d ? ((uint64_t{1} << 40) / d + 1) : 0) {}
  // x / d, truncated, for x up to kMaxDividend: the rounding error of m adds
  // less than x / 2^40 < 2^-20, and a quotient's fraction is at most 1 - 1/d.
  uint32_t operator()(uint32_t x) const { return static_cast<uint32_t>(x * m >> 40); }
};
