// Pixel rules and loops that the dabs of every brush file share: the tip
// weights, the three ways a dab puts alpha into a stroke-layer pixel
// (accumulate, on/off, maximum), the row-span bound of a tip's support and
// the dispatch that gives each built-in tip its own inlined pixel loop.
// Internal to the engine: only its .cpp files include it, all compiled with
// the engine's floating-point settings.
#pragma once

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ZQPaintBrush.h"

// Double precision from the float radius, r^2 formed in float, result
// returned as float.
namespace zq::tip {
inline float Dull(float r, double d2) {
  float r2 = r * r;
  if (d2 < r2 - 0.4 * r + 0.04) return static_cast<float>(1.0 - d2 / r2);
  float c = static_cast<float>(r2 - 1.6 * r + 0.64);
  if (c > d2) return static_cast<float>((c - d2) / 25);
  return 0.0f;
}

inline float Flat(float r, double d2) {
  float r2 = r * r;
  if (d2 <= r2) return 1.0f;
  float r1 = r + 1.0f;
  float r1sq = r1 * r1;
  if (d2 < r1sq) return static_cast<float>((r1 - std::sqrt(d2)) * 0.5);
  return 0.0f;
}

inline float DullAntiAliasing(float r, double d2) {
  float r2 = r * r;
  double inner = r - 0.2;
  if (d2 < inner * inner) return static_cast<float>(std::sqrt(1.0 - d2 / r2));
  double outer = r + 0.8;
  if (d2 < outer * outer)
    return static_cast<float>((outer - std::sqrt(d2)) * static_cast<double>(0.2f));
  return 0.0f;
}

inline float Linear(float r, double d2) {
  float r2 = r * r;
  if (d2 < r2) return static_cast<float>((r - std::sqrt(d2)) / r);
  return 0.0f;
}

inline float Linear2(float r, double d2) {
  float r2 = r * r;
  if (d2 >= r2) return 0.0f;
  float inner = static_cast<float>(0.2 * r2);
  if (d2 >= inner) return static_cast<float>((r + 0.8 - std::sqrt(d2)) / 30);
  return static_cast<float>((r - std::sqrt(d2)) / r);
}
}  // namespace zq::tip

namespace zq::dab {

// The unclipped box a pick-up dab (blur, sharpen, smudge) of radius r at
// (x, y) works on: one pixel beyond the tip on every side, in 64 bits so that
// a point far off the surface cannot wrap. False when it lies wholly left of
// or above the surface.
struct WideBox {
  int64_t x0, y0, x1, y1;
};
inline bool PickUpBox(float x, float y, float r, WideBox& b) {
  b.x0 = zq::SaturatingInt(std::floor(x - r) - 1);
  b.y0 = zq::SaturatingInt(std::floor(y - r) - 1);
  b.x1 = zq::SaturatingInt(std::ceil(x + r) + 1);
  b.y1 = zq::SaturatingInt(std::ceil(y + r) + 1);
  return b.x1 >= 0 && b.y1 >= 0;
}

// Accumulating deposit of a dab's alpha a > 0: a fresh pixel takes the
// colour bytes, an inked one builds up towards the colour's alpha.
inline void Deposit(ZQPixel& p, int a, const ZQPenPigment& c) {
  if (p.a == 0) {
    p = ZQPixel{c.c[0], c.c[1], c.c[2], static_cast<uint8_t>(a > 255 ? 255 : a)};
  } else {
    int old = p.a;
    int v = a + old - (((a + 1) * old) >> 8);
    p.a = static_cast<uint8_t>(v < c.c[3] ? v : c.c[3]);
  }
}

// On/off rule of the thin dabs: a fresh pixel becomes opaque colour, an
// inked one takes the colour's alpha.
inline void SetSolid(ZQPixel& p, const ZQPenPigment& c) {
  if (p.a == 0)
    p = ZQPixel{c.c[0], c.c[1], c.c[2], 255};
  else
    p.a = c.c[3];
}

// Maximum rule of the marker-like dabs: overlapping dabs keep the strongest
// value instead of building up, and the colour's alpha does not cap it.
inline void KeepMax(ZQPixel& p, int a, const ZQPenPigment& c) {
  if (p.a == 0)
    p = ZQPixel{c.c[0], c.c[1], c.c[2], static_cast<uint8_t>(a > 255 ? 255 : a)};
  else if (a > p.a)
    p.a = static_cast<uint8_t>(a > 255 ? 255 : a);
}

// (int)v for a dab's alpha value, saturated: 0 for v < 1 or NaN (left
// alone), at most 256. Both rules treat every a >= 256 alike (the deposit
// then reaches the colour's alpha, the others 255), so the bytes are those
// of the plain conversion wherever it is defined.
// Written as selects so that loops over it can vectorise.
inline int AlphaOf(float v) { return static_cast<int>(v >= 1 ? std::min(v, 256.0f) : 0.0f); }
inline int AlphaOf(double v) { return static_cast<int>(v >= 1 ? std::min(v, 256.0) : 0.0); }

struct DepositRule {
  void operator()(ZQPixel& p, int a, const ZQPenPigment& c) const { Deposit(p, a, c); }
};
struct MaxRule {
  void operator()(ZQPixel& p, int a, const ZQPenPigment& c) const { KeepMax(p, a, c); }
};

// Bounding box of the pixels one dab wrote.
struct Span {
  int minX = INT_MAX, minY = INT_MAX, maxX = INT_MIN, maxY = INT_MIN;
  void Add(int x, int y) {
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
  }
  void AddRow(int first, int last, int y) {
    if (first > last) return;
    Add(first, y);
    Add(last, y);
  }
  bool Empty() const { return minX > maxX; }
};

// Distance from the dab centre beyond which a tip's weight is 0 (slightly
// widened so rounding can never cut off a pixel the tip would weigh); 0
// when unknown. The loops use it only to skip pixels that stay untouched.
inline double SupportRadius(ZQTipKind kind, float r) {
  double s = 0;
  switch (kind) {
    case ZQTipKind::Flat:
      s = static_cast<double>(r) + 1;
      break;
    case ZQTipKind::DullAntiAliasing:
      s = static_cast<double>(r) + 0.8;
      break;
    case ZQTipKind::Dull:
      s = std::max({static_cast<double>(r), std::fabs(r - 0.2), std::fabs(r - 0.8)});
      break;
    case ZQTipKind::Linear:
    case ZQTipKind::Linear2:
      s = r;
      break;
    case ZQTipKind::Custom:
      return 0;
  }
  return s * (1 + 1e-6) + 1e-6;
}

// Columns [i0, i1) of a row that can hold a sample closer than `support`
// to the centre, for samples at column offsets lo..hi within a pixel and a
// nearest row distance dy; one extra column each side for safety. An
// unknown support (0) leaves the span as it is.
inline void RowSpan(double support, double cx, double dy, double lo, double hi, int& i0, int& i1) {
  if (support <= 0) return;
  const double rem = support * support - dy * dy;
  if (rem <= 0) {
    i1 = i0;
    return;
  }
  // Saturating: a dab far wider than any surface spans the whole row.
  const double h = std::sqrt(rem);
  i0 = std::max(i0, zq::SaturatingInt(std::floor(cx - h - hi) - 1));
  i1 = std::min(i1, zq::SaturatingInt(std::ceil(cx + h - lo) + 1));
}

// Nearest distance from the centre's row to the row's two sample lines.
inline double ThinRowDistance(double ya, double yb) {
  return (ya < 0) != (yb < 0) ? 0.0 : std::min(std::fabs(ya), std::fabs(yb));
}

// Sum of the tip weights at the four sub-samples (0.25, 0.75) of a pixel.
template <class Weight>
inline float FourSampleSum(Weight weight, float r, double xa2, double xb2, double ya2, double yb2) {
  return weight(r, xa2 + ya2) + weight(r, xb2 + ya2) + weight(r, xa2 + yb2) + weight(r, xb2 + yb2);
}

// Per-pixel weights at the pixel centres: a = (int)(w * k), put by `rule`
// when positive. Visits only the columns the tip's support reaches.
template <class Rule, class Weight>
Span WeightedLoop(ZQSurface& t, const ZQDabBox& b, float x, float y, float r, float k,
                  const ZQPenPigment& c, double support, Weight weight, Rule rule = Rule{}) {
  Span s;
  const double cx = x, cy = y;
  for (int j = b.y0; j < b.y1; ++j) {
    const double dy = j + 0.5 - cy;
    const double dy2 = dy * dy;
    int i0 = b.x0, i1 = b.x1;
    RowSpan(support, cx, dy, 0.5, 0.5, i0, i1);
    ZQPixel* row = t.Row(j);
    int first = INT_MAX, last = INT_MIN;
    for (int i = i0; i < i1; ++i) {
      const double dx = i + 0.5 - cx;
      const float w = weight(r, dx * dx + dy2);
      const int a = AlphaOf(w * k);
      if (a <= 0) continue;
      rule(row[i], a, c);
      if (first == INT_MAX) first = i;
      last = i;
    }
    s.AddRow(first, last, j);
  }
  return s;
}

// The thin dab's four-sample on/off rule: a pixel is set when the mean of
// its four sub-sample weights exceeds one half.
template <class Weight>
Span ThinLoop(ZQSurface& t, const ZQDabBox& b, float x, float y, float r, const ZQPenPigment& c,
              double support, Weight weight) {
  Span s;
  const double cx = x, cy = y;
  for (int j = b.y0; j < b.y1; ++j) {
    const double ya = j + 0.25 - cy, yb = j + 0.75 - cy;
    const double ya2 = ya * ya, yb2 = yb * yb;
    int i0 = b.x0, i1 = b.x1;
    RowSpan(support, cx, ThinRowDistance(ya, yb), 0.25, 0.75, i0, i1);
    ZQPixel* row = t.Row(j);
    int first = INT_MAX, last = INT_MIN;
    for (int i = i0; i < i1; ++i) {
      const double xa = i + 0.25 - cx, xb = i + 0.75 - cx;
      const float sum = FourSampleSum(weight, r, xa * xa, xb * xb, ya2, yb2);
      if (!(sum * 255 * 0.25 > 127.5)) continue;
      SetSolid(row[i], c);
      if (first == INT_MAX) first = i;
      last = i;
    }
    s.AddRow(first, last, j);
  }
  return s;
}

// A built-in weight as a type of its own, so that every tip gets its own
// instance of a pixel loop with the weight inlined (a plain function
// pointer would give one shared instance calling through it per pixel).
template <float (*Fn)(float, double)>
struct TipWeight {
  float operator()(float r, double d2) const { return Fn(r, d2); }
};

// Runs paint(weight, support) with the weight of the tip's kind; a custom
// tip goes through its GetWeight and has no known support.
template <class Paint>
auto WithTipWeight(ZQTipFunction* tip, float r, Paint paint) {
  const ZQTipKind kind = tip->Kind();
  const double support = SupportRadius(kind, r);
  switch (kind) {
    case ZQTipKind::Dull:
      return paint(TipWeight<zq::tip::Dull>{}, support);
    case ZQTipKind::Flat:
      return paint(TipWeight<zq::tip::Flat>{}, support);
    case ZQTipKind::DullAntiAliasing:
      return paint(TipWeight<zq::tip::DullAntiAliasing>{}, support);
    case ZQTipKind::Linear:
      return paint(TipWeight<zq::tip::Linear>{}, support);
    case ZQTipKind::Linear2:
      return paint(TipWeight<zq::tip::Linear2>{}, support);
    case ZQTipKind::Custom:
      break;
  }
  return paint([tip](float rr, double d2) { return tip->GetWeight(rr, d2); }, 0.0);
}

// Copy steps over one row of the changed rectangle, four pixels at a time
// as whole words with a per-lane select (GCC/Clang vector extensions, so
// every target gets its own SIMD or a plain word loop); same bytes as the
// per-pixel rule.
using PixelQuad = uint32_t __attribute__((vector_size(16)));
inline constexpr uint32_t kAlphaMask = std::bit_cast<uint32_t>(ZQPixel{0, 0, 0, 0xFF});

// d[x] = s[x] wherever s[x] has alpha, else d[x] stays.
inline void CopyInked(ZQPixel* d, const ZQPixel* s, int n) {
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    PixelQuad sv, dv;
    std::memcpy(&sv, s + x, sizeof sv);
    std::memcpy(&dv, d + x, sizeof dv);
    const PixelQuad inked = reinterpret_cast<PixelQuad>((sv & kAlphaMask) != 0);
    dv = (sv & inked) | (dv & ~inked);
    std::memcpy(d + x, &dv, sizeof dv);
  }
  for (; x < n; ++x) d[x] = s[x].a ? s[x] : d[x];
}

// d[x]'s alpha becomes 0 wherever s[x] has alpha; colour bytes stay.
inline void ClearAlphaWhereInked(ZQPixel* d, const ZQPixel* s, int n) {
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    PixelQuad sv, dv;
    std::memcpy(&sv, s + x, sizeof sv);
    std::memcpy(&dv, d + x, sizeof dv);
    const PixelQuad inked = reinterpret_cast<PixelQuad>((sv & kAlphaMask) != 0);
    dv &= ~(inked & kAlphaMask);
    std::memcpy(d + x, &dv, sizeof dv);
  }
  for (; x < n; ++x) d[x].a = s[x].a ? 0 : d[x].a;
}

// Lays one row of work-surface pixels back under the tip, as the smudge and
// the convolution brushes do: a fresh pixel takes the work pixel with the
// tip's alpha, an inked one keeps its colour and takes the lower of the work
// alpha and the accumulated alpha. The work pixel is read clamped to the last
// work column. first/last receive the written columns (first stays INT_MAX
// when none).
template <class Weight>
inline void DepositWorkRow(ZQPixel* row, const ZQPixel* from, int i0, int i1, int workX0,
                           int lastWorkCol, double cx, double dy2, float r, float opacity,
                           Weight weight, int& first, int& last) {
  first = INT_MAX;
  last = INT_MIN;
  for (int i = i0; i < i1; ++i) {
    const double dx = i + 0.5 - cx;
    const int a = AlphaOf(weight(r, dx * dx + dy2) * opacity * 255);
    if (a <= 0) continue;
    const ZQPixel& p = from[std::min(i - workX0, lastWorkCol)];
    ZQPixel& d = row[i];
    if (d.a == 0) {
      d = ZQPixel{p.c0, p.c1, p.c2, static_cast<uint8_t>(std::min(a, 255))};
    } else {
      const int old = d.a;
      const int accumulated = a + old - (((a + 1) * old) >> 8);
      d.a = static_cast<uint8_t>(std::min<int>(p.a, accumulated));
    }
    if (first == INT_MAX) first = i;
    last = i;
  }
}

}  // namespace zq::dab
