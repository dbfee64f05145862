// Affine transforms of bitmaps (_KRMATRIX, bmp_transform_to, bmp_transform_to2)
// and the masking, tiling and shadow operations. Nothing here allocates.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "KRBmp.h"

namespace {

constexpr int64_t kOne = KRFIX64::kOne;
// Marks a matrix that could not be inverted: do_invert stores it in all six fields and
// forEachPixel looks for exactly that pattern, so the two must change together.
constexpr int64_t kMaxRaw = INT64_MAX;

// Saturates instead of wrapping, so a far-away bound ends at the int limit on its own side.
int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

}  // namespace

// ---------------------------------------------------------------------------
// _KRMATRIX

void _KRMATRIX::do_invert() {
  if (m12.value != 0 || m21.value != 0) {
    const KRFIX64 det = m11 * m22 - m21 * m12;
    if (det.value == 0) {
      m11 = m12 = m21 = m22 = dx = dy = KRFIX64::raw(kMaxRaw);
      return;
    }
    // The copy is needed because each assignment below overwrites a field that later lines still
    // read in its original form.
    const _KRMATRIX o = *this;
    m11 = o.m22 / det;
    m12 = -o.m12 / det;
    m21 = -o.m21 / det;
    m22 = o.m11 / det;
    dx = (o.m21 * o.dy - o.m22 * o.dx) / det;
    dy = (o.m12 * o.dx - o.m11 * o.dy) / det;
    return;
  }
  dx = -dx;
  dy = -dy;
  // The negated offset must be multiplied by the already inverted scale, so m11 is updated before
  // dx. A scale of exactly one skips both steps and keeps the offset free of rounding.
  if (m11.value != kOne) {
    m11 = KRFIX64::from_int(1) / m11;
    dx = m11 * dx;
  }
  if (m22.value != kOne) {
    m22 = KRFIX64::from_int(1) / m22;
    dy = m22 * dy;
  }
}

// Both results are computed before either argument is written, since each of them needs the
// original x and y.
void _KRMATRIX::transform_point(KRFIX64& x, KRFIX64& y) const {
  const KRFIX64 nx = m11 * x + m21 * y + dx;
  const KRFIX64 ny = m12 * x + m22 * y + dy;
  x = nx;
  y = ny;
}

// Replaces r by the whole-pixel box around its image. Under rotation or shear any corner can
// become an extreme, so all four are mapped; otherwise two edges per axis are enough.
void _KRMATRIX::get_bound(_KRRECT& r) const {
  if (m12.value != 0 || m21.value != 0) {
    const int32_t xs[2] = {r.left, r.right}, ys[2] = {r.top, r.bottom};
    int64_t minX = INT64_MAX, minY = INT64_MAX, maxX = INT64_MIN, maxY = INT64_MIN;
    for (int32_t cx : xs)
      for (int32_t cy : ys) {
        KRFIX64 x = KRFIX64::from_int(cx), y = KRFIX64::from_int(cy);
        transform_point(x, y);
        minX = std::min(minX, x.value);
        maxX = std::max(maxX, x.value);
        minY = std::min(minY, y.value);
        maxY = std::max(maxY, y.value);
      }
    r.left = clampInt(KRFIX64::raw(minX).floor());
    r.top = clampInt(KRFIX64::raw(minY).floor());
    r.right = clampInt(KRFIX64::raw(maxX).ceil());
    r.bottom = clampInt(KRFIX64::raw(maxY).ceil());
    return;
  }
  const int left = clampInt((m11 * KRFIX64::from_int(r.left) + dx).floor());
  const int right = clampInt((m11 * KRFIX64::from_int(r.right) + dx).ceil());
  const int top = clampInt((m22 * KRFIX64::from_int(r.top) + dy).floor());
  const int bottom = clampInt((m22 * KRFIX64::from_int(r.bottom) + dy).ceil());
  // A negative scale swaps the edges, so they are put back in order: with m11 at -1 and dx 0, the
  // edges 0 and 10 map to 0 and -10 and give left -10, right 0.
  r.left = std::min(left, right);
  r.right = std::max(left, right);
  r.top = std::min(top, bottom);
  r.bottom = std::max(top, bottom);
}

// ---------------------------------------------------------------------------
// Transforms

namespace {

// Where a destination pixel's corner lands in the source.
struct Sample {
  int64_t px, py;  // floor of the source point
  KRFIX64 fx, fy;  // fractions, 0 <= f < 1
  KRFIX64 sx, sy;  // the point itself
};

Sample locate(const _KRMATRIX& inv, int64_t x, int64_t y) {
  Sample s;
  s.sx = KRFIX64::from_int(x);
  s.sy = KRFIX64::from_int(y);
  inv.transform_point(s.sx, s.sy);
  s.px = s.sx.floor();
  s.py = s.sy.floor();
  // Masking the low bits of a two's complement value gives the distance above the floor, for
  // negative points too: -0.25 has px -1 and fx 0.75.
  s.fx = KRFIX64::raw(s.sx.value & (kOne - 1));
  s.fy = KRFIX64::raw(s.sy.value & (kOne - 1));
  return s;
}

enum class Region { Interior, Ring, Outside };

// Interior means all four samples px..px+1, py..py+1 exist; Ring means at least one does, but not
// all. For a width of 4, px 0 to 2 can be interior, while -1 and 3 belong to the ring. A source
// one pixel wide or high has no interior at all.
Region regionOf(const Sample& s, int w, int h) {
  if (s.px >= 0 && s.px < w - 1 && s.py >= 0 && s.py < h - 1) return Region::Interior;
  if (s.px >= -1 && s.px <= w - 1 && s.py >= -1 && s.py <= h - 1) return Region::Ring;
  return Region::Outside;
}

// Samples of the four corners that lie inside the source.
struct Present {
  bool s00, s10, s01, s11;
};
// For a Ring sample the result holds either one corner or two adjacent ones, never three or a
// diagonal pair. ring8 and pixel32 rely on this when they tell apart the single, one-column and
// one-row cases.
Present presentOf(const Sample& s, int w, int h) {
  const bool x0 = s.px >= 0, x1 = s.px + 1 <= w - 1, y0 = s.py >= 0, y1 = s.py + 1 <= h - 1;
  return {x0 && y0, x1 && y0, x0 && y1, x1 && y1};
}

// Source size is not tested here. An empty source is still accepted, and forEachPixel then reports
// every pixel as Outside, so the destination is cleared.
bool usableDst(const CKRBmp& src, const CKRBmp* dst) {
  return src.bits && dst && dst->bpp == src.bpp && dst->width > 0 && dst->height > 0 && dst->bits;
}

const KRFIX64 kFixOne = KRFIX64::from_int(1);

// Interior of the 8-bit transforms: 16-bit fractions.
unsigned char bilinear8(const CKRBmp& b, const Sample& s) {
  // Rounding lets the weight reach 65536 itself, which selects the right-hand sample entirely.
  // That is why 65536 - i is never negative.
  const uint32_t i = static_cast<uint32_t>((s.fx.value + 512) >> 10);
  const uint32_t j = static_cast<uint32_t>((s.fy.value + 512) >> 10);
  const unsigned char* p = b.bits + s.py * b.stride + s.px;
  // Shifting by 15 instead of 16 keeps one extra bit for the vertical pass, whose shift of 17
  // removes it again. Samples 10 and 20 at i 32768 give 30; with the same bottom row the result is
  // 15. The intermediate stays at 510 or less, so the second product fits in 32 bits.
  const uint32_t top = (p[0] * (65536 - i) + p[1] * i) >> 15;
  const uint32_t bottom = (p[b.stride] * (65536 - i) + p[b.stride + 1] * i) >> 15;
  return static_cast<unsigned char>((top * (65536 - j) + bottom * j) >> 17);
}

unsigned char at8(const CKRBmp& b, int64_t x, int64_t y) { return b.bits[y * b.stride + x]; }

// Edge ring of the 8-bit transforms. Returns the value; the covered fraction
// and the value interpolated among the present samples alone go to the
// optional outputs (bmp_transform_to2).
unsigned char ring8(const CKRBmp& b, const Sample& s, KRFIX64* covered, unsigned char* own) {
  const Present pr = presentOf(s, b.width, b.height);
  const KRFIX64 gx = kFixOne - s.fx, gy = kFixOne - s.fy;  // weights of column px, row py
  KRFIX64 sum{}, weight{}, ownSum{};
  // Missing samples add nothing to sum, which is the same as blending with zero, so the returned
  // value fades out across the ring.
  auto take = [&](bool present, int64_t x, int64_t y, KRFIX64 w) {
    if (!present) return;
    sum = sum + KRFIX64::from_int(at8(b, x, y)) * w;
    weight = weight + w;
  };
  take(pr.s00, s.px, s.py, gx * gy);
  take(pr.s10, s.px + 1, s.py, s.fx * gy);
  take(pr.s01, s.px, s.py + 1, gx * s.fy);
  take(pr.s11, s.px + 1, s.py + 1, s.fx * s.fy);
  // Splits the faded value into an unfaded one and its coverage. If the only present sample is 200
  // and its weight is 0.2, the function returns 40, while own is 200 and covered is 0.2.
  if (covered) {
    // Among themselves: each present sample weighed along the axis it shares.
    KRFIX64 cov{};
    if (pr.s00 + pr.s10 + pr.s01 + pr.s11 == 1) {
      const int64_t x = pr.s00 || pr.s01 ? s.px : s.px + 1;
      const int64_t y = pr.s00 || pr.s10 ? s.py : s.py + 1;
      ownSum = KRFIX64::from_int(at8(b, x, y));
      cov = (x == s.px ? gx : s.fx) * (y == s.py ? gy : s.fy);
    } else if (pr.s00 == pr.s01 && pr.s10 == pr.s11) {  // one column: weights along y
      // Both rows are present, so the y weights already add up to one and only the x weight of the
      // surviving column counts as coverage.
      const int64_t x = pr.s00 ? s.px : s.px + 1;
      ownSum =
          KRFIX64::from_int(at8(b, x, s.py)) * gy + KRFIX64::from_int(at8(b, x, s.py + 1)) * s.fy;
      cov = x == s.px ? gx : s.fx;
    } else {  // one row: weights along x
      // Mirror case of the single column: the x weights add up to one and the y weight of the
      // surviving row becomes the coverage.
      const int64_t y = pr.s00 ? s.py : s.py + 1;
      ownSum =
          KRFIX64::from_int(at8(b, s.px, y)) * gx + KRFIX64::from_int(at8(b, s.px + 1, y)) * s.fx;
      cov = y == s.py ? gy : s.fy;
    }
    *covered = cov;
    *own = static_cast<unsigned char>(std::clamp<int64_t>(ownSum.round(), 0, 255));
  }
  return static_cast<unsigned char>(std::clamp<int64_t>(sum.round(), 0, 255));
}

// 32-bit transform of one pixel: 8-bit fractions; samples of weight 0 are
// never read (the rounded column may be the last one).
void pixel32(const CKRBmp& b, const Sample& s, Region rg, unsigned char* out) {
  if (rg == Region::Outside) {
    std::memset(out, 0, 4);
    return;
  }
  if (rg == Region::Interior) {
    // The whole coordinate is rounded, not just the fraction, so a carry moves on to the next
    // pixel. A fraction of 0.999 rounds to 256/256: rx >> 8 becomes px + 1 and u becomes 0.
    const int64_t rx = (s.sx.value + (1 << 17)) >> 18, ry = (s.sy.value + (1 << 17)) >> 18;
    const uint32_t u = rx & 255, w = ry & 255, v = 256 - u, x = 256 - w;
    const unsigned char* p00 = b.bits + (ry >> 8) * b.stride + (rx >> 8) * 4;
    // With a zero weight the pointer falls back to its neighbour, which keeps the read inside the
    // bitmap when the carry has landed on the last column or row.
    const unsigned char* p10 = u ? p00 + 4 : p00;
    const unsigned char* p01 = w ? p00 + b.stride : p00;
    const unsigned char* p11 = u ? p01 + 4 : p01;
    for (int c = 0; c < 4; ++c)
      out[c] = static_cast<unsigned char>(
          ((p00[c] * v + p10[c] * u) * x + (p01[c] * v + p11[c] * u) * w) >> 16);
    return;
  }
  const Present pr = presentOf(s, b.width, b.height);
  const uint32_t u = static_cast<uint32_t>((s.fx.value + (1 << 17)) >> 18);  // 0..256
  const uint32_t w = static_cast<uint32_t>((s.fy.value + (1 << 17)) >> 18);
  auto px = [&](int64_t x, int64_t y) { return b.bits + y * b.stride + x * 4; };
  const uint32_t wx[2] = {256 - u, u}, wy[2] = {256 - w, w};
  const int n = pr.s00 + pr.s10 + pr.s01 + pr.s11;
  // Alpha and colour are treated differently in the ring. Alpha counts missing samples as
  // transparent, while colour is taken from the present samples only and does not darken towards
  // the edge. A lone alpha of 200 with u 64 and full row weight gives 200 * 64 * 256 >> 16 = 50.
  uint32_t alpha = 0;
  for (int dy = 0; dy < 2; ++dy)
    for (int dx = 0; dx < 2; ++dx) {
      const bool here = dy ? (dx ? pr.s11 : pr.s01) : (dx ? pr.s10 : pr.s00);
      if (here) alpha += px(s.px + dx, s.py + dy)[3] * wx[dx] * wy[dy];
    }
  out[3] = static_cast<unsigned char>(std::min<uint32_t>(alpha >> 16, 255));
  if (n == 1) {
    const int dx = pr.s10 || pr.s11, dy = pr.s01 || pr.s11;
    std::memcpy(out, px(s.px + dx, s.py + dy), 3);
  } else if (pr.s00 == pr.s01 && pr.s10 == pr.s11) {  // one column
    const int dx = pr.s10;
    const unsigned char* a = px(s.px + dx, s.py);
    const unsigned char* c = px(s.px + dx, s.py + 1);
    for (int k = 0; k < 3; ++k)
      out[k] = static_cast<unsigned char>((a[k] * wy[0] + c[k] * wy[1]) >> 8);
  } else {  // one row
    const int dy = pr.s01;
    const unsigned char* a = px(s.px, s.py + dy);
    const unsigned char* c = px(s.px + 1, s.py + dy);
    for (int k = 0; k < 3; ++k)
      out[k] = static_cast<unsigned char>((a[k] * wx[0] + c[k] * wx[1]) >> 8);
  }
}

// The KRFIX64 product of m with an integer n is exactly n × m̃, where m̃ is m
// with the low 12 bits dropped when |m| > 4.0 (the product pre-shifts it), so
// the mapped point can step by m̃ per column instead of multiplying.
int64_t stepOf(KRFIX64 m) {
  // The limit and the shift have to match the KRFIX64 multiplication, or stepped points would
  // drift away from those of locate. For example, raw 0x14000001, just above 5.0, steps by
  // 0x14000000, while exactly 4.0 is kept as it is.
  return m.value < -0x10000000 || m.value > 0x10000000 ? (m.value >> 12) * 4096 : m.value;
}

Sample sampleAt(KRFIX64 sx, KRFIX64 sy) {
  Sample s;
  s.sx = sx;
  s.sy = sy;
  s.px = sx.floor();
  s.py = sy.floor();
  s.fx = KRFIX64::raw(sx.value & (kOne - 1));
  s.fy = KRFIX64::raw(sy.value & (kOne - 1));
  return s;
}

// Runs f(x, y, sample, region) for every destination pixel.
template <class F>
void forEachPixel(const CKRBmp& src, const _KRMATRIX& m, const _KRPOINT& at, const CKRBmp& dst,
                  F f) {
  // Works backwards, from destination to source, so each destination pixel is produced exactly
  // once and no holes appear when enlarging. Pixel (x, y) of dst stands for the point (x + at.x, y
  // + at.y) in transformed space.
  _KRMATRIX inv = m;
  inv.do_invert();
  // A singular matrix has no inverse: every pixel lies outside, wherever at puts it.
  const bool singular = inv.m11.value == kMaxRaw && inv.m12.value == kMaxRaw &&
                        inv.m21.value == kMaxRaw && inv.m22.value == kMaxRaw &&
                        inv.dx.value == kMaxRaw && inv.dy.value == kMaxRaw;
  const bool empty = src.width <= 0 || src.height <= 0 || singular;
  const int64_t a11 = stepOf(inv.m11), a12 = stepOf(inv.m12), a21 = stepOf(inv.m21),
                a22 = stepOf(inv.m22);
  // Stepping is exact while no sum leaves the 64-bit range; else map each pixel.
  const __int128 xr = std::max(std::abs(int64_t{at.x}), std::abs(int64_t{at.x} + dst.width)),
                 yr = std::max(std::abs(int64_t{at.y}), std::abs(int64_t{at.y} + dst.height));
  // Widened before negation, since INT64_MIN has no positive counterpart in 64 bits.
  auto mag = [](int64_t v) { return v < 0 ? -__int128{v} : __int128{v}; };
  auto bound = [&](int64_t p, int64_t q, int64_t d) { return mag(p) * xr + mag(q) * yr + mag(d); };
  const __int128 limit = __int128{1} << 62;
  // The sum of magnitudes also bounds every partial sum, so the 64-bit products and additions
  // below cannot overflow once this holds.
  const bool step = bound(a11, a21, inv.dx.value) < limit && bound(a12, a22, inv.dy.value) < limit;
  for (int y = 0; y < dst.height; ++y) {
    const int64_t Y = int64_t{y} + at.y, X0 = at.x;
    int64_t sx = 0, sy = 0, ax = 0, ay = 0;
    if (step) {
      // Each row starts from a fresh product instead of continuing the previous row, so only the
      // step along x is accumulated.
      sx = a11 * X0 + a21 * Y + inv.dx.value;
      sy = a12 * X0 + a22 * Y + inv.dy.value;
      ax = a11;
      ay = a12;
    }
    for (int x = 0; x < dst.width; ++x, sx += ax, sy += ay) {
      const Sample s =
          step ? sampleAt(KRFIX64::raw(sx), KRFIX64::raw(sy)) : locate(inv, int64_t{x} + at.x, Y);
      f(x, y, s, empty ? Region::Outside : regionOf(s, src.width, src.height));
    }
  }
}

}  // namespace

// Returns 0 without touching dst when usableDst refuses it. Otherwise every pixel of dst is
// written, with 0 where the source does not reach. The pixels of dst must not be those of the
// source, because neighbours are still read after earlier pixels are written.
int CKRBmp8::bmp_transform_to(const _KRMATRIX& m, const _KRPOINT& at, CKRBmp* dst) const {
  if (!usableDst(*this, dst)) return 0;
  forEachPixel(*this, m, at, *dst, [&](int x, int y, const Sample& s, Region rg) {
    unsigned char& out = dst->bits[int64_t{y} * dst->stride + x];
    if (rg == Region::Interior)
      out = bilinear8(*this, s);
    else if (rg == Region::Ring)
      out = ring8(*this, s, nullptr, nullptr);
    else
      out = 0;
  });
  return 1;
}

int CKRBmp8::bmp_transform_to2(const _KRMATRIX& m, const _KRPOINT& at, CKRBmp* dst,
                               CKRBmp* coverage) const {
  if (!usableDst(*this, dst)) return 0;
  // The coverage bitmap may be larger than dst; only its top left part of dst's size is written.
  if (!coverage || coverage->bpp != 8 || !coverage->bits || coverage->width < dst->width ||
      coverage->height < dst->height)
    return 0;
  forEachPixel(*this, m, at, *dst, [&](int x, int y, const Sample& s, Region rg) {
    unsigned char& out = dst->bits[int64_t{y} * dst->stride + x];
    unsigned char& cov = coverage->bits[int64_t{y} * coverage->stride + x];
    if (rg == Region::Interior) {
      out = bilinear8(*this, s);
      cov = 255;
    } else if (rg == Region::Ring) {
      KRFIX64 covered;
      // The faded return value is dropped on purpose: out receives the unfaded value and cov
      // carries the fade, so a weight of 0.2 is stored as 51.
      ring8(*this, s, &covered, &out);
      cov = static_cast<unsigned char>(
          std::clamp<int64_t>((covered * KRFIX64::from_int(255)).round(), 0, 255));
    } else {
      out = cov = 0;
    }
  });
  return 1;
}

int CKRBmp32::bmp_transform_to(const _KRMATRIX& m, const _KRPOINT& at, CKRBmp* dst) const {
  if (!usableDst(*this, dst)) return 0;
  forEachPixel(*this, m, at, *dst, [&](int x, int y, const Sample& s, Region rg) {
    pixel32(*this, s, rg, dst->bits + int64_t{y} * dst->stride + int64_t{x} * 4);
  });
  return 1;
}

// ---------------------------------------------------------------------------
// Masks

namespace {

// Byte that a mask limits: the value itself, or alpha in a 32-bit pixel.
template <int C>
unsigned char& limited(CKRBmp& b, int x, int y) {
  // The offset C - 1 is 0 for one-byte pixels and 3, the alpha byte, for four-byte ones.
  return b.bits[int64_t{y} * b.stride + int64_t{x} * C + (C - 1)];
}
template <int C>
void clearPixel(CKRBmp& b, int x, int y) {
  std::memset(b.bits + int64_t{y} * b.stride + int64_t{x} * C, 0, C);
}
void clearAll(CKRBmp& b) {
  if (b.bits && b.height > 0 && b.stride > 0)
    std::memset(b.bits, 0, static_cast<size_t>(int64_t{b.height} * b.stride));
}

template <int C>
int maskAlpha(CKRBmp& b, const CKRBmp8* mask, int mx, int my) {
  if (!b.bits || !mask || !mask->bits) return 0;
  // Overlap of mask and bitmap in bitmap coordinates. A mask 10 wide at mx -3 covers columns 0 to
  // 6, and column 0 reads mask column 3.
  const int64_t x0 = std::max<int64_t>(mx, 0), y0 = std::max<int64_t>(my, 0);
  const int64_t x1 = std::min<int64_t>(int64_t{mx} + mask->width, b.width);
  const int64_t y1 = std::min<int64_t>(int64_t{my} + mask->height, b.height);
  if (x0 >= x1 || y0 >= y1) {
    clearAll(b);
    return 0;
  }
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x) {
      if (x < x0 || x >= x1 || y < y0 || y >= y1) {
        clearPixel<C>(b, x, y);
        continue;
      }
      unsigned char& v = limited<C>(b, x, y);
      v = std::min(v, mask->bits[(y - int64_t{my}) * mask->stride + (x - int64_t{mx})]);
    }
  return 1;
}

// Edge coverage round(fraction × 255).
int coverage255(KRFIX64 frac) { return static_cast<int>((frac * KRFIX64::from_int(255)).round()); }

template <int C>
int maskRect(CKRBmp& b, const _KRRECTF& r, const _KRPOINT& at) {
  if (!b.bits || b.width <= 0 || b.height <= 0) return 0;
  const KRFIX64 x0 = KRFIX64::from_int(at.x), y0 = KRFIX64::from_int(at.y);
  // Decided before any edge limit is computed: if each edge lies beyond the border or less than
  // one pixel inside it, the bitmap stays as it is. For at.x 0 and width 10 that means left below
  // 1 and right above 9.
  if (r.left.value < (x0 + kFixOne).value && r.top.value < (y0 + kFixOne).value &&
      (x0 + KRFIX64::from_int(b.width - 1)).value < r.right.value &&
      (y0 + KRFIX64::from_int(b.height - 1)).value < r.bottom.value)
    return 1;
  if (r.left.value >= r.right.value || r.top.value >= r.bottom.value) {
    clearAll(b);
    return 1;
  }
  const KRFIX64 l = (r.left - x0), t = (r.top - y0), rr = (r.right - x0), bb = (r.bottom - y0);
  int64_t lx = l.floor(), ty = t.floor(), rx = rr.floor(), by = bb.floor();
  // A rectangle wholly outside still counts as success, unlike in maskAlpha, where the missing
  // overlap returns 0.
  if (lx >= b.width || ty >= b.height || rx < 0 || by < 0) {
    clearAll(b);
    return 1;
  }
  auto frac = [](KRFIX64 v) { return KRFIX64::raw(v.value & (kOne - 1)); };
  // The first pixel is covered from the fraction to its end, the last from its start to the
  // fraction. A left edge at 2.2 gives cl 204, a right edge at 5.2 gives cr 51. A right edge at
  // exactly 5 gives column 5 a limit of 0.
  int cl = 255 - coverage255(frac(l)), ct = 255 - coverage255(frac(t));
  int cr = coverage255(frac(rr)), cb = coverage255(frac(bb));
  // An edge cut off by the bitmap is no real edge, so the border pixel gets full coverage instead
  // of the fraction of a point outside.
  if (lx < 0) lx = 0, cl = 255;
  if (ty < 0) ty = 0, ct = 255;
  if (rx >= b.width) rx = b.width - 1, cr = 255;
  if (by >= b.height) by = b.height - 1, cb = 255;

  // Column and row limits; a strip one pixel wide or high keeps the part
  // of the pixel that both of its edges cover.
  const int w = std::max(0, cl + cr - 255), h = std::max(0, ct + cb - 255);
  // In corners the column and row coverages multiply: 204 and 102 give 81 after truncation.
  auto colLimit = [&](int64_t x, int rowLimit) {
    if (lx == rx) return w * rowLimit / 255;
    if (x == lx) return cl * rowLimit / 255;
    if (x == rx) return cr * rowLimit / 255;
    return rowLimit;
  };
  for (int y = 0; y < b.height; ++y) {
    const bool inRows = y >= ty && y <= by;
    const int rowLimit = ty == by ? h : y == ty ? ct : y == by ? cb : 255;
    const bool edgeRow = ty == by || y == ty || y == by;
    for (int x = 0; x < b.width; ++x) {
      if (!inRows || x < lx || x > rx) {
        clearPixel<C>(b, x, y);
        continue;
      }
      if (!edgeRow && x != lx && x != rx) continue;  // interior unchanged
      const int limit = edgeRow ? colLimit(x, rowLimit) : (lx == rx ? w : x == lx ? cl : cr);
      unsigned char& v = limited<C>(b, x, y);
      v = static_cast<unsigned char>(std::min<int>(v, limit));
    }
  }
  return 1;
}

}  // namespace

int CKRBmp8::mask_alpha(const CKRBmp8* mask, int x, int y) {
  return maskAlpha<1>(*this, mask, x, y);
}
int CKRBmp32::mask_alpha(const CKRBmp8* mask, int x, int y) {
  return maskAlpha<4>(*this, mask, x, y);
}
int CKRBmp8::mask_rect(const _KRRECTF& r, const _KRPOINT& at) { return maskRect<1>(*this, r, at); }
int CKRBmp32::mask_rect(const _KRRECTF& r, const _KRPOINT& at) { return maskRect<4>(*this, r, at); }

// ---------------------------------------------------------------------------
// Tiling and shadows

int CKRBmp32::tile(CKRBmp* t, KRFIX64 x, KRFIX64 y, KRFIX64 px, KRFIX64 py) {
  if (!bits || !t || t->bpp != bpp || t->width <= 0 || t->height <= 0 || !t->bits) return 0;
  const int64_t pxi = px.round(), pyi = py.round();
  // Must come before wrap and the loops: a period that rounds to zero or less would make the
  // remainder divide by zero or the loops never advance. Nothing is drawn, yet the call succeeds.
  if (pxi < 1 || pyi < 1) return 1;
  // Offsets into -period..0 by whole periods, in one step.
  auto wrap = [](KRFIX64 v, KRFIX64 p) {
    // The remainder takes the sign of v, so positive ones move back one period: offset 25 with
    // period 10 gives 5, then -5. The first tile therefore starts at or before the left or top
    // border and leaves no gap there.
    int64_t r = v.value % p.value;
    if (r > 0) r -= p.value;
    return KRFIX64::raw(r).round();
  };
  const int64_t ox = wrap(x, px), oy = wrap(y, py);
  // Tiles are copied, alpha included, not blended. Where the tile is larger than the period, later
  // copies overwrite earlier ones; where it is smaller, the old pixels remain between them.
  for (int64_t cy = oy; cy < height; cy += pyi)
    for (int64_t cx = ox; cx < width; cx += pxi) {
      const int64_t x0 = std::max<int64_t>(cx, 0), x1 = std::min<int64_t>(cx + t->width, width);
      const int64_t y0 = std::max<int64_t>(cy, 0), y1 = std::min<int64_t>(cy + t->height, height);
      // Needed because a negative width would turn into a huge size_t in memcpy. An empty row
      // range needs no such test, as its loop simply does not run.
      if (x0 >= x1) continue;
      for (int64_t row = y0; row < y1; ++row)
        std::memcpy(bits + row * stride + x0 * 4, t->bits + (row - cy) * t->stride + (x0 - cx) * 4,
                    static_cast<size_t>(x1 - x0) * 4);
    }
  return 1;
}

void CKRBmp32::fill_shadow(const CKRBmp8* mask, const _KRPOINT& at) {
  if (!bits || !mask || !mask->bits) return;
  const int64_t x0 = std::max<int64_t>(at.x, 0), y0 = std::max<int64_t>(at.y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t{at.x} + mask->width, width);
  const int64_t y1 = std::min<int64_t>(int64_t{at.y} + mask->height, height);
  for (int64_t y = y0; y < y1; ++y)
    for (int64_t x = x0; x < x1; ++x) {
      const unsigned m = mask->bits[(y - at.y) * mask->stride + (x - at.x)];
      // Such weak mask values leave the pixel fully alone, including its alpha, which would
      // otherwise be forced to 255 below.
      if (m < 2) continue;
      unsigned char* p = bits + y * stride + x * 4;
      // Darkens towards black: 200 under a mask of 128 becomes 100, and a mask of 255 leaves a
      // factor of 1/256, which truncates any byte to 0.
      for (int c = 0; c < 3; ++c) p[c] = static_cast<unsigned char>(p[c] * (256 - m) >> 8);
      p[3] = 255;
    }
}
