// Identity block of the 64-byte pads: the 16 bytes at offsets 16..31 of the
// pad's F1 reply. The pad sends its 16 identity bytes in a mixed form; this
// codec is the one place that knows the marker and the byte map, shared by
// the SDK, the test tool and the device simulator.
//
// Mixed form m[0..15] of identity r[0..15]:
//   marker:   m[4] == m[0] ^ 0xA5   (so a valid identity has r[0] ^ r[4] == 0xA5)
//   bytes 0 and 4:     r[i] = ~m[i]
//   every other byte:  r[i] = rotl(~(m[i] ^ m[0]), 3) for i in {3, 9, 14}
//                      r[i] = ~(m[i] ^ m[0])           otherwise
#pragma once

#include <cstddef>
#include <cstdint>

namespace idcodec {

inline constexpr std::size_t kBlockSize = 16;
inline constexpr std::uint8_t kMarker = 0xA5;

constexpr bool isRotated(std::size_t i) { return i == 3 || i == 9 || i == 14; }
constexpr std::uint8_t rotl3(std::uint8_t v) {
  return static_cast<std::uint8_t>((v << 3) | (v >> 5));
}
constexpr std::uint8_t rotr3(std::uint8_t v) {
  return static_cast<std::uint8_t>((v >> 3) | (v << 5));
}

// True when the block carries the mixed-form mark.
constexpr bool isMarked(const std::uint8_t* m) {
  return static_cast<std::uint8_t>(m[0] ^ m[4]) == kMarker;
}

// Restores the identity from a marked block. Returns false (and writes nothing)
// for an unmarked block.
constexpr bool restore(const std::uint8_t* m, std::uint8_t* out) {
  if (!isMarked(m)) return false;
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    std::uint8_t v = (i == 0 || i == 4) ? static_cast<std::uint8_t>(~m[i])
                                        : static_cast<std::uint8_t>(~(m[i] ^ m[0]));
    out[i] = isRotated(i) ? rotl3(v) : v;
  }
  return true;
}

// True when the identity can be sent in mixed form (r[0] ^ r[4] == marker).
constexpr bool isValidIdentity(const std::uint8_t* r) {
  return static_cast<std::uint8_t>(r[0] ^ r[4]) == kMarker;
}

// Mixes an identity the way the pad firmware does. Returns false for an
// identity that has no mixed form.
constexpr bool mix(const std::uint8_t* r, std::uint8_t* m) {
  if (!isValidIdentity(r)) return false;
  const std::uint8_t m0 = static_cast<std::uint8_t>(~r[0]);
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    std::uint8_t v = isRotated(i) ? rotr3(r[i]) : r[i];
    m[i] = (i == 0 || i == 4) ? static_cast<std::uint8_t>(~v) : static_cast<std::uint8_t>(~v ^ m0);
  }
  return true;
}

}  // namespace idcodec
