// Division by a per-call constant through multiplies and shifts. The best
// quality divides by its weights (0..4096) many times per row; every dividend
// there is below 2^20 (a byte times a weight), where this is exact.
#pragma once

#include <cstdint>

#include "KRKernel.h"

struct KRDivider {
  static constexpr uint32_t kMaxDivisor = 4096;
  static constexpr uint32_t kMaxDividend = (1u << 20) - 1;

  uint32_t m = 0;       // ceil(2^s / d), s = 20 + ceil(log2 d); at most 2^21
  uint32_t shift = 10;  // s - 10

  // d in 0..kMaxDivisor; a divisor of 0 gives quotients of 0.
  explicit KRDivider(uint32_t d) {
    if (!d) return;
    uint32_t l = 0;
    while ((uint32_t{1} << l) < d) ++l;
    m = static_cast<uint32_t>(((uint64_t{1} << (20 + l)) + d - 1) / d);
    shift = 10 + l;
  }

  // x / d, truncated, for x up to kMaxDividend: x × m / 2^s. m exceeds
  // 2^s / d by less than 1, which adds less than x × d / 2^s < 1/d to the
  // quotient, short of the next integer.
  uint32_t operator()(uint32_t x) const {
    return static_cast<uint32_t>(uint64_t{x} * m >> (shift + 10));
  }

  // The same quotient on each lane of a vector of uint32_t. Vector lanes
  // have no 64-bit products, so x is split at bit 10 and both partial
  // products stay within 32 bits: floor((xh × m + floor(xl × m / 2^10)) /
  // 2^(s - 10)) equals floor(x × m / 2^s).
  template <class V>
  KR_KERNEL V lanes(V x) const {
    return ((x >> 10) * m + (((x & 1023u) * m) >> 10)) >> shift;
  }
};

// The part r/f of a byte, truncated: p × r / f for p ≤ 255 and 0 ≤ r < f ≤
// 4096, as p × R >> 20 with one R per r, so a pixel's channels take one
// multiply each instead of a division. With Q = ceil(2^52 / f), R =
// ceil(r × Q / 2^32) lies in [r × 2^20 / f, r × 2^20 / f + 1 + 2^-20); that
// excess, times p, stays below 2^20 / f (255 × 4096 × (1 + 2^-20) < 2^20),
// which keeps the product short of the next multiple of 1/f.
struct KRFraction {
  uint64_t q = 0;

  explicit KRFraction(uint32_t f) : q(f ? ((uint64_t{1} << 52) + f - 1) / f : 0) {}

  // R for r below f; p × R stays below 2^28.
  uint32_t of(uint32_t r) const { return static_cast<uint32_t>((r * q + 0xFFFFFFFFu) >> 32); }
};
