// KRFIX64 arithmetic, bitmap construction and ownership, and the whole-bitmap
// operations: clone, clone_gray, clone_rotate, bmp_clip_to, compose_alpha,
// copy_rect. Scaling is in KRBmpScale.cpp, transforms in KRBmpXform.cpp.
#include "KRBmp.h"

#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "KRBase.h"

namespace {

// Two operands within ±2^28 multiply to at most 2^56, so their product fits in 64 bits without
// losing any low bits.
constexpr int64_t kLarge = 0x10000000;            // 4.0: product operands beyond are pre-shifted
// A dividend of at most 2^36 can be shifted left by 26 and still stay within 2^62.
constexpr int64_t kLargeDividend = 0x1000000000;  // 1024.0

// The range is symmetric: INT64_MIN is never returned, so a saturated result can always be
// negated.
KRFIX64 saturate(__int128 v) {
  if (v > INT64_MAX) return KRFIX64::raw(INT64_MAX);
  if (v < -INT64_MAX) return KRFIX64::raw(-INT64_MAX);
  return KRFIX64::raw(static_cast<int64_t>(v));
}

bool isLarge(int64_t v) { return v < -kLarge || v > kLarge; }

}  // namespace

// Each path shifts right by 26 in total (12 + 12 + 2, or 12 + 14), but a pre-shifted operand loses
// its low 12 bits first. For 5.0 × 0.5, 0x14000000 >> 12 is 0x14000; times 0x2000000 and shifted
// by 14 it gives 0xA000000, which is 2.5.
KRFIX64 operator*(KRFIX64 a, KRFIX64 b) {
  const bool la = isLarge(a.value), lb = isLarge(b.value);
  if (!la && !lb) return KRFIX64::raw(a.value * b.value >> 26);
  if (la && lb) return saturate((__int128{a.value >> 12} * (b.value >> 12)) >> 2);
  if (la) return saturate((__int128{a.value >> 12} * b.value) >> 14);
  return saturate((__int128{a.value} * (b.value >> 12)) >> 14);
}

KRFIX64 operator/(KRFIX64 a, KRFIX64 b) {
  if (b.value == 0) return KRFIX64::raw(INT64_MAX);
  if (a.value < -kLargeDividend || a.value > kLargeDividend) {
    // b >> 16 would be 0 (or -1) for divisors below 2^-10: divide exactly instead.
    if (b.value > -0x10000 && b.value < 0x10000)
      return saturate((__int128{a.value} << 26) / b.value);
    // The shifts of 10 and 16 add up to the same 26 fraction bits. The divisor's low 16 bits are
    // dropped, so this quotient is approximate.
    return saturate((__int128{a.value} << 10) / (b.value >> 16));
  }
  // No saturation is needed here: the shifted dividend is at most 2^62, and dividing by a nonzero
  // integer cannot enlarge it.
  return KRFIX64::raw((a.value << 26) / b.value);
}

// ---------------------------------------------------------------------------
// Construction and ownership

namespace {

// Bytes for h rows of the stride, or -1 when that is negative or beyond INT_MAX.
int rowBytes(int64_t stride, int64_t h) {
  const int64_t n = stride * h;
  return n < 0 || n > INT_MAX ? -1 : static_cast<int>(n);
}

void* allocPixels(int64_t stride, int64_t h) {
  const int n = rowBytes(stride, h);
  return n < 0 ? nullptr : KRAlloc(n);
}

}  // namespace

// The destructor is pure virtual, yet every derived destructor calls it, so it still needs a body.
CKRBmp::~CKRBmp() = default;

int64_t CKRBmp::span_bytes() const {
  if (!bits || height <= 0 || stride <= 0) return 0;
  return int64_t{height} * stride;
}

CKRBmp8::CKRBmp8(int w, int h) {
  width = w;
  height = h;
  bpp = 8;
  // Rounds up to a multiple of 4, so a width of 5 gives 8 and a width of 8 stays 8. The sum is
  // 64-bit because adding 3 to a width near INT_MAX would overflow an int.
  const int64_t s = (int64_t{w} + 3) & ~int64_t{3};
  if (s > INT_MAX) return;
  stride = static_cast<int>(s);
  bits = static_cast<unsigned char*>(allocPixels(stride, h));
}

CKRBmp8::CKRBmp8(int w, int h, int s) {
  width = w;
  height = h;
  stride = s;
  bpp = 8;
  if (w > 0 && s < w) return;  // rows would overlap and run past the allocation
  bits = static_cast<unsigned char*>(KRCalloc(h, s));
}

CKRBmp8::~CKRBmp8() {
  KRFree(bits);
  bits = nullptr;
  width = height = stride = 0;
  bpp = 0;
}

CKRBmp8Ref::CKRBmp8Ref(unsigned char* p, int w, int h, int s) {
  bits = p;
  width = w;
  height = h;
  stride = s;
  bpp = 8;
}

// Runs before ~CKRBmp8, which frees whatever bits points to. Clearing bits here is what keeps the
// caller's memory from being released.
CKRBmp8Ref::~CKRBmp8Ref() {
  bits = nullptr;
  width = height = stride = 0;
  bpp = 0;
}

CKRBmp32::CKRBmp32(int w, int h) {
  width = w;
  height = h;
  bpp = 32;
  const int64_t s = int64_t{w} * 4;
  if (s > INT_MAX || s < INT_MIN) return;
  stride = static_cast<int>(s);
  bits = static_cast<unsigned char*>(allocPixels(s, h));
}

CKRBmp32::CKRBmp32(int w, int h, int s) {
  width = w;
  height = h;
  stride = s;
  bpp = 32;
  if (w > 0 && s < int64_t{w} * 4) return;
  bits = static_cast<unsigned char*>(KRCalloc(h, s));
}

CKRBmp32::~CKRBmp32() {
  KRFree(bits);
  bits = nullptr;
  width = height = stride = 0;
  bpp = 0;
}

CKRBmp32Ref::CKRBmp32Ref(unsigned char* p, int w, int h, int s) {
  bits = p;
  width = w;
  height = h;
  stride = s;
  bpp = 32;
}

// As in CKRBmp8Ref, bits must be null before the base destructor hands it to KRFree.
CKRBmp32Ref::~CKRBmp32Ref() {
  bits = nullptr;
  width = height = stride = 0;
  bpp = 0;
}

// ---------------------------------------------------------------------------
// Whole-bitmap operations

namespace {

// Takes ownership of b. The constructors report failure only by leaving bits null, so this check
// turns an unusable bitmap into a null result and deletes the object.
template <class Bmp>
Bmp* keepOrDrop(Bmp* b) {
  if (b->width <= 0 || b->height <= 0 || !b->bits) {
    delete b;
    return nullptr;
  }
  return b;
}

// The copy keeps the source's stride, so one memcpy moves all rows with their padding. A source
// view whose stride is shorter than a row yields null, because the constructor refuses that
// stride.
template <class Bmp>
Bmp* cloneOf(const CKRBmp& src) {
  if (!src.bits) return nullptr;
  Bmp* b = keepOrDrop(new Bmp(src.width, src.height, src.stride));
  if (b) std::memcpy(b->bits, src.bits, static_cast<size_t>(int64_t{src.height} * src.stride));
  return b;
}

int clipCopy(const CKRBmp& src, int x, int y, CKRBmp* dst) {
  if (!dst || dst->bpp != src.bpp || !dst->bits || !src.bits) return 0;
  // 64-bit coordinates keep the negations and differences below from overflowing, even for
  // INT_MIN.
  int64_t sx = x, sy = y, dx = 0, dy = 0;
  if (sx < 0) dx = -sx, sx = 0;
  if (sy < 0) dy = -sy, sy = 0;
  // With a source width of 5 and a dst width of 10, x = 2 copies 3 columns to dst column 0, while
  // x = -3 copies 5 columns starting at dst column 3.
  const int64_t cw = std::min<int64_t>(dst->width - dx, src.width - sx);
  const int64_t ch = std::min<int64_t>(dst->height - dy, src.height - sy);
  if (cw <= 0 || ch <= 0) return 0;
  const int64_t px = src.bpp / 8;
  for (int64_t j = 0; j < ch; ++j)
    std::memcpy(dst->bits + (dy + j) * dst->stride + dx * px,
                src.bits + (sy + j) * src.stride + sx * px, static_cast<size_t>(cw * px));
  return 1;
}

// Grey = (G × 601 + R × 306 + B × 117) >> 10: weights summing to 1024, truncated.
void grayRow(const unsigned char* in, unsigned char* out, int width) {
  int x = 0;
#if defined(__SSE2__)
  // 16 pixels per step: B and R as 16-bit pairs, G beside A, multiplied and
  // summed pairwise into 32-bit lanes.
  const __m128i br = _mm_set1_epi32(306 << 16 | 117);
  // The upper half of each lane is 0, so alpha adds nothing to the sum.
  const __m128i ga = _mm_set1_epi32(601);
  const __m128i lo = _mm_set1_epi32(0x00FF00FF);
  auto four = [&](const unsigned char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i sum = _mm_add_epi32(_mm_madd_epi16(_mm_and_si128(v, lo), br),
                                      _mm_madd_epi16(_mm_and_si128(_mm_srli_epi32(v, 8), lo), ga));
    // The sum is at most 255 × 1024, so the result never exceeds 255 and the saturating packs
    // below leave it unchanged.
    return _mm_srli_epi32(sum, 10);
  };
  for (; x + 16 <= width; x += 16, in += 64) {
    const __m128i a = _mm_packs_epi32(four(in), four(in + 16));
    const __m128i b = _mm_packs_epi32(four(in + 32), four(in + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(a, b));
  }
#endif
  // Finishes the pixels left over from the 16-wide steps, or the whole row without SSE2; x and in
  // carry on from where the loop above stopped. B = 10, G = 100, R = 200 gives 122470 >> 10 = 119.
  for (; x < width; ++x, in += 4)
    out[x] = static_cast<unsigned char>((in[1] * 601u + in[2] * 306u + in[0] * 117u) >> 10);
}

}  // namespace

CKRBmp8* CKRBmp8::clone() const { return cloneOf<CKRBmp8>(*this); }

CKRBmp8* CKRBmp8::clone_gray() const { return clone(); }

CKRBmp8* CKRBmp8::clone_rotate() const {
  if (!bits) return nullptr;
  // The result's rows are as long as this bitmap is high, so its stride is derived from height.
  const int64_t s = (int64_t{height} + 3) & ~int64_t{3};
  if (s > INT_MAX) return nullptr;
  CKRBmp8* r = keepOrDrop(new CKRBmp8(height, width, static_cast<int>(s)));
  if (!r) return nullptr;
  for (int y = 0; y < r->height; ++y) {
    unsigned char* out = r->bits + int64_t{y} * r->stride;
    // Result row y is source column y, read downwards one stride at a time. A 3 × 2 bitmap becomes
    // 2 wide and 3 high.
    const unsigned char* in = bits + y;
    for (int x = 0; x < r->width; ++x) out[x] = in[int64_t{x} * stride];
  }
  return r;
}

int CKRBmp8::bmp_clip_to(int x, int y, CKRBmp* dst) const { return clipCopy(*this, x, y, dst); }

int CKRBmp8::compose_alpha(unsigned char a) {
  if (!bits) return 0;
  unsigned char table[256];
  // Truncating division: a = 255 keeps each value, and a = 128 turns 200 into 100. The table
  // avoids a division per pixel, and the loop below also runs over row padding.
  for (unsigned v = 0; v < 256; ++v) table[v] = static_cast<unsigned char>(v * a / 255);
  const int64_t n = span_bytes();
  for (int64_t i = 0; i < n; ++i) bits[i] = table[bits[i]];
  return 1;
}

CKRBmp32* CKRBmp32::clone() const { return cloneOf<CKRBmp32>(*this); }

CKRBmp8* CKRBmp32::clone_gray() const {
  if (!bits) return nullptr;
  const int64_t s = (int64_t{width} + 3) & ~int64_t{3};
  if (s > INT_MAX) return nullptr;
  CKRBmp8* g = keepOrDrop(new CKRBmp8(width, height, static_cast<int>(s)));
  if (!g) return nullptr;
  for (int y = 0; y < height; ++y)
    grayRow(bits + int64_t{y} * stride, g->bits + int64_t{y} * g->stride, width);
  return g;
}

CKRBmp32* CKRBmp32::clone_rotate() const {
  if (!bits) return nullptr;
  CKRBmp32* r = keepOrDrop(new CKRBmp32(height, width));
  if (!r) return nullptr;
  for (int y = 0; y < r->height; ++y) {
    unsigned char* out = r->bits + int64_t{y} * r->stride;
    const unsigned char* in = bits + int64_t{y} * 4;
    // memcpy moves the four bytes as a unit without requiring the rows to be 4-byte aligned.
    for (int x = 0; x < r->width; ++x) std::memcpy(out + 4 * x, in + int64_t{x} * stride, 4);
  }
  return r;
}

int CKRBmp32::bmp_clip_to(int x, int y, CKRBmp* dst) const { return clipCopy(*this, x, y, dst); }

int CKRBmp32::compose_alpha(unsigned char a) {
  if (!bits) return 0;
  // Using a + 1 lets a shift replace the division: a = 255 multiplies by 256 and changes nothing,
  // while a = 0 takes even 255 to 0. Only byte 3 of each pixel is scaled; the colour bytes stay as
  // they are.
  const unsigned f = a + 1u;
  const int64_t n = span_bytes() / 4 * 4;
  for (int64_t i = 3; i < n; i += 4) bits[i] = static_cast<unsigned char>(bits[i] * f >> 8);
  return 1;
}

// Equal geometry lets one byte offset serve both bitmaps, so pixels land at the same position they
// had in src. A mismatch or an empty clipped rectangle leaves this bitmap untouched, with no
// report to the caller.
void CKRBmp32::copy_rect(const CKRBmp32* src, const _KRRECT& r) {
  if (!src || !src->bits || !bits || src->stride != stride || src->width != width ||
      src->height != height)
    return;
  const int left = r.left < 0 ? 0 : r.left, top = r.top < 0 ? 0 : r.top;
  const int right = r.right > width ? width : r.right;
  const int bottom = r.bottom > height ? height : r.bottom;
  if (left >= right || top >= bottom) return;
  // A full-size rectangle is copied in one block, row padding included; the loop below copies only
  // the pixels inside the rectangle.
  if (left == 0 && top == 0 && right == width && bottom == height) {
    std::memcpy(bits, src->bits, static_cast<size_t>(span_bytes() / 4 * 4));
    return;
  }
  for (int y = top; y < bottom; ++y) {
    const int64_t off = int64_t{y} * stride + int64_t{left} * 4;
    std::memcpy(bits + off, src->bits + off, static_cast<size_t>(right - left) * 4);
  }
}
