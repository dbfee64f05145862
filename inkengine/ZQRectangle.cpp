/*
 * Turns float rectangles into pixel rectangles and provides the sorting, inflating, intersecting
 * and covering of both kinds. A conversion sends the four edges through one scalar rule, saturates
 * them to int and sorts the result. Integer tests are exact, while the float intersection treats
 * gaps under kEpsilon as none.
 */
#include "ZQRectangle.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace zq {
int SaturatingInt(double v) {
  // Only NaN differs from itself. The range tests must precede the cast, which is undefined for
  // values int cannot hold.
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT_MAX;
  if (v <= -2147483648.0) return INT_MIN;
  return static_cast<int>(v);
}
}  // namespace zq

namespace {
constexpr float kEpsilon = 0.0001f;

// A fraction up to kEpsilon counts as noise: 2.00005 gives 2 but 2.3 gives 3. Truncation already
// rounds negatives up, so -2.7 gives -2.
int CeilingValue(float v) {
  double whole = std::trunc(static_cast<double>(v));
  if (v > 0 && static_cast<double>(v) - whole > kEpsilon) whole += 1.0;
  return zq::SaturatingInt(whole);
}

// Halves move away from zero: 2.5 gives 3 and -2.5 gives -3.
int RoundValue(float v) {
  return v > 0 ? zq::SaturatingInt(std::trunc(v + 0.5)) : zq::SaturatingInt(std::trunc(v - 0.5));
}

int TruncateValue(float v) { return zq::SaturatingInt(std::trunc(static_cast<double>(v))); }

template <int (*Conv)(float)>
ZQRectangle Convert(const ZQRectangleF& f) {
  ZQRectangle r{Conv(f.left), Conv(f.top), Conv(f.right), Conv(f.bottom)};
  r.sort();
  return r;
}
}  // namespace

void ZQRectangle::sort() {
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
}

void ZQRectangle::Inflate(int dx, int dy) {
  left -= dx;
  top -= dy;
  right += dx;
  bottom += dy;
  // Shrinking by more than half the size crosses the edges: 0..4 with dx = -3 becomes 3..1, sorted
  // to 1..3.
  sort();
}

void ZQRectangle::Intersect(const ZQRectangle& o) {
  if (*this == o && IsEmpty()) return;
  if (o.IsEmpty()) {
    *this = ZQRectangle{};
    return;
  }
  // Disjoint inputs give crossed edges here, which then collapse to all zeros.
  ZQRectangle c{left > o.left ? left : o.left, top > o.top ? top : o.top,
                right < o.right ? right : o.right, bottom < o.bottom ? bottom : o.bottom};
  *this = c.IsEmpty() ? ZQRectangle{} : c;
}

void ZQRectangle::Cover(const ZQRectangle& o) {
  if (o.IsEmpty()) return;
  // Without this case, a default rectangle would stretch the union to the origin.
  if (IsEmpty()) {
    *this = o;
    return;
  }
  left = std::min(left, o.left);
  top = std::min(top, o.top);
  right = std::max(right, o.right);
  bottom = std::max(bottom, o.bottom);
}

ZQRectangle ZQRectangle::Ceiling(const ZQRectangleF& f) { return Convert<CeilingValue>(f); }
ZQRectangle ZQRectangle::Round(const ZQRectangleF& f) { return Convert<RoundValue>(f); }
ZQRectangle ZQRectangle::Truncate(const ZQRectangleF& f) { return Convert<TruncateValue>(f); }

void ZQRectangleF::sortF() {
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
}

void ZQRectangleF::Inflate(float dx, float dy) {
  left -= dx;
  top -= dy;
  right += dx;
  bottom += dy;
  sortF();
}

void ZQRectangleF::Intersect(const ZQRectangleF& o) {
  // Values closer than kEpsilon count as equal.
  auto near = [](float a, float b) { return std::fabs(a - b) < kEpsilon; };
  auto emptyF = [](const ZQRectangleF& r) {
    return r.right - r.left < kEpsilon || r.bottom - r.top < kEpsilon;
  };
  if (emptyF(*this) && emptyF(o) && near(left, o.left) && near(top, o.top) &&
      near(right, o.right) && near(bottom, o.bottom))
    return;
  // Rectangles that merely touch count as disjoint.
  if (emptyF(o) || o.left > right - kEpsilon || o.right < left + kEpsilon ||
      o.top > bottom - kEpsilon || o.bottom < top + kEpsilon) {
    *this = ZQRectangleF{};
    return;
  }
  auto within = [](float v, float lo, float hi) {
    return v >= lo - kEpsilon && v <= hi + kEpsilon;
  };
  // Takes o's edge where it lies within this rectangle, otherwise keeps its own: 0..10 with 4..20
  // gives 4..10.
  ZQRectangleF c{within(o.left, left, right) ? o.left : left,
                 within(o.top, top, bottom) ? o.top : top,
                 within(o.right, left, right) ? o.right : right,
                 within(o.bottom, top, bottom) ? o.bottom : bottom};
  *this = emptyF(c) ? ZQRectangleF{} : c;
}
