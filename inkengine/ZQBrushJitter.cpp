// Jitter, rotated-dab and smudge brushes of the ZQPaintBrush unit: the
// random jitter of a dab's position, size and colour; the rotated-dab base,
// which hands the stroke direction to every dab and stamps the dab image
// scaled and rotated as two textured triangles in 16.16 fixed point; and
// the bristle, image and smudge brushes on top of it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ZQBrushClasses.h"
#include "ZQDabKernels.h"

namespace {

// u in 0..1 on 1024 steps.
float DrawUnit() {
  return static_cast<float>(ZQPaintBrush::NextRandom() & 0x3FF) * ZQPaintBrush::rand_mul_1;
}

float Clamp01(float v) { return v > 0 ? (v < 1 ? v : 1.0f) : 0.0f; }  // NaN -> 0

// Hexcone model: hue 0..1, saturation and value 0..1.
void RgbToHsv(float r, float g, float b, float& h, float& s, float& v) {
  const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
  const float delta = mx - mn;
  v = mx;
  s = mx > 0 ? delta / mx : 0.0f;
  h = 0;
  if (delta == 0) return;
  if (r == mx)
    h = (g - b) / delta;
  else if (g == mx)
    h = 2 + (b - r) / delta;
  else
    h = 4 + (r - g) / delta;
  h /= 6;
  if (h < 0) h += 1;
}

void HsvToRgb(float h, float s, float v, float& r, float& g, float& b) {
  if (s == 0) {
    r = g = b = v;
    return;
  }
  const float h6 = h * 6;
  const int sector = static_cast<int>(std::floor(h6));
  const float f = h6 - static_cast<float>(sector);
  const float p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
  switch (sector % 6) {  // h = 1 wraps to sector 0
    case 0:
      r = v, g = t, b = p;
      break;
    case 1:
      r = q, g = v, b = p;
      break;
    case 2:
      r = p, g = v, b = t;
      break;
    case 3:
      r = p, g = q, b = v;
      break;
    case 4:
      r = t, g = p, b = v;
      break;
    default:
      r = v, g = p, b = q;
      break;
  }
}

uint8_t ColourByte(float c) { return static_cast<uint8_t>(static_cast<int>(Clamp01(c) * 255)); }

int32_t Saturate32(__int128 v) {
  return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

// Where a 16.16 image position samples the dab image: the pixel, its right
// and lower neighbours (the pixel itself when the position has no fraction
// that way) and the 8-bit fractions.
struct ImageTap {
  int col, row, col2, row2, fx, fy;
};

ImageTap TapAt(int64_t u, int64_t v, int64_t maxU, int64_t maxV) {
  u = std::clamp<int64_t>(u, 0, maxU);
  v = std::clamp<int64_t>(v, 0, maxV);
  ImageTap t;
  t.col = static_cast<int>(u >> 16);
  t.row = static_cast<int>(v >> 16);
  t.fx = static_cast<int>((u >> 8) & 0xFF);
  t.fy = static_cast<int>((v >> 8) & 0xFF);
  t.col2 = (u & 0xFFFF) ? t.col + 1 : t.col;
  t.row2 = (v & 0xFFFF) ? t.row + 1 : t.row;
  return t;
}

// Bilinear mix of byte `b` of the four pixels, 8-bit weights.
int Mix(const ZQSurface& img, const ImageTap& t, int b) {
  const auto byte = [&](int x, int y) {
    return static_cast<int>(reinterpret_cast<const uint8_t*>(&img.At(x, y))[b]);
  };
  const int top = (256 - t.fx) * byte(t.col, t.row) + t.fx * byte(t.col2, t.row);
  const int bottom = (256 - t.fx) * byte(t.col, t.row2) + t.fx * byte(t.col2, t.row2);
  return ((256 - t.fy) * top + t.fy * bottom) >> 16;
}

// One edge of a half triangle in 16.16: position, image coordinates and
// their steps per row.
struct Edge {
  int64_t x, u, v, dx, du, dv;

  void Advance() {
    x += dx;
    u += du;
    v += dv;
  }
};

// The edge from s to e with image coordinates scaled by (iw, ih), at row `top`.
Edge MakeEdge(const PixVertex& s, const PixVertex& e, float iw, float ih, int top) {
  const int64_t sx = zq::SaturatingInt(s.x), sy = zq::SaturatingInt(s.y);
  Edge g;
  g.x = sx * 65536;
  g.u = int64_t{zq::SaturatingInt(s.u * iw)} * 65536;
  g.v = int64_t{zq::SaturatingInt(s.v * ih)} * 65536;
  g.dx = g.du = g.dv = 0;
  // Spread over one row fewer than the edge spans, so that the last row
  // drawn reaches the end vertex.
  const int64_t n = zq::SaturatingInt(e.y) - sy - 1;
  if (n > 0) {
    g.dx = (zq::SaturatingInt(e.x) - sx) * 65536 / n;
    g.du = int64_t{zq::SaturatingInt((e.u - s.u) * iw)} * 65536 / n;
    g.dv = int64_t{zq::SaturatingInt((e.v - s.v) * ih)} * 65536 / n;
  }
  const int64_t k = top - sy;
  g.x += g.dx * k;
  g.u += g.du * k;
  g.v += g.dv * k;
  return g;
}

}  // namespace

// ---------------------------------------------------------------------------
void ZQPaintBaseJitter::ApplyJitter(float& x, float& y, float& r, ZQPenPigment& colour) {
  const float scatter = m_set.scatter;
  if (scatter > 0) {
    x += (2 * DrawUnit() - 1) * r * scatter;
    y += (2 * DrawUnit() - 1) * r * scatter;
  }
  if (m_sizeJitter > 0) {
    r = r - DrawUnit() * (m_sizeJitter * r);
    if (!(r >= 0.5f)) r = 0.5f;
  }
  if (!(m_hueJitter > 0 || m_saturationJitter > 0 || m_valueJitter > 0)) return;
  float h, s, v;
  RgbToHsv(colour.c[2] / 255.0f, colour.c[1] / 255.0f, colour.c[0] / 255.0f, h, s, v);
  if (m_hueJitter > 0) {
    h = h + (DrawUnit() - 0.5f) * m_hueJitter;
    h -= std::floor(h);
    if (!(h >= 0 && h <= 1)) h = 0;  // an infinite amount
  }
  if (m_saturationJitter > 0)
    s = Clamp01(static_cast<float>(s + (static_cast<double>(DrawUnit()) - 0.5) *
                                           static_cast<double>(m_saturationJitter)));
  if (m_valueJitter > 0) v = Clamp01(v + (DrawUnit() - 0.5f) * m_valueJitter);
  float red, green, blue;
  HsvToRgb(h, s, v, red, green, blue);
  colour.c[2] = ColourByte(red);
  colour.c[1] = ColourByte(green);
  colour.c[0] = ColourByte(blue);
}

// ---------------------------------------------------------------------------
float ZQPaintBaseJitterAngle::DrawLine(PenPoint from, PenPoint to, float carry) {
  if (!m_dabImage) return 0;
  const float dx = to.x - from.x, dy = to.y - from.y;
  // A piece without length has no direction: 2^32, which no direction gives.
  const float angle = dx * dx + dy * dy == 0 ? 4294967296.0f : std::atan2(dy, dx);
  return PlaceDabs(from, to, carry,
                   [&](float x, float y, float p) { return ApplyDab(x, y, p, angle); });
}

float ZQPaintBaseJitterAngle::ApplyDab(float x, float y, float pressure, float angle) {
  if (!m_target) return 0;
  const float k = (m_set.opacityFloor * (1 - pressure) + pressure) * m_set.opacity;
  const float s = (m_set.sizeFloor * (1 - pressure) + pressure) * m_set.size;
  float r = 0.5f, scale = 1 / m_dabDiagonal;
  if (s > 1) {
    r = s / 2;
    scale = s / m_dabDiagonal;
  }
  m_dabColour = m_colour;
  if (m_jitter) {
    if (m_angleJitter > 0)
      angle += (2 * DrawUnit() - 1) * m_angleJitter * 3.141590118408203f / 180;
    else
      angle = 0;
    ApplyJitter(x, y, r, m_dabColour);
  }
  if (!m_dabImage || !m_dabImage->Data() || m_dabImage->Width() <= 0 || m_dabImage->Height() <= 0)
    return r;
  PixVertex quad[4];
  CalcDstQuad(x, y, scale, angle, quad);
  // From 255 * 256 on every sampled pixel saturates alike.
  const float a = k * 255;
  const int alpha = a > 0 ? std::min(zq::SaturatingInt(a), 255 * 256) : 0;
  DrawTriangle(quad[0], quad[1], quad[2], alpha);
  DrawTriangle(quad[0], quad[2], quad[3], alpha);
  return r;
}

void ZQPaintBaseJitterAngle::CalcDstQuad(float x, float y, float scale, float angle,
                                         PixVertex quad[4]) const {
  const float w = static_cast<float>(m_dabImage->Width());
  const float h = static_cast<float>(m_dabImage->Height());
  const auto hx = static_cast<float>(zq::SaturatingInt(-w / 2 * scale));
  const auto hy = static_cast<float>(zq::SaturatingInt(-h / 2 * scale));
  quad[0] = {hx, hy, 0, 0};
  quad[1] = {-hx, hy, 1, 0};
  quad[2] = {-hx, -hy, 1, 1};
  quad[3] = {hx, -hy, 0, 1};
  const float sinNeg = std::sin(-angle), cosA = std::cos(angle);
  for (int i = 0; i < 4; ++i) RotateMove(quad[i], x, y, sinNeg, cosA);
}

void ZQPaintBaseJitterAngle::RotateMove(PixVertex& p, float x, float y, float sinNeg, float cosA) {
  const float px = p.x, py = p.y;
  p.x = x + px * cosA - py * sinNeg;
  p.y = y + px * sinNeg + py * cosA;
}

void ZQPaintBaseJitterAngle::DrawTriangle(PixVertex a, PixVertex b, PixVertex c, int alpha) {
  if (!m_target || !m_dabImage) return;
  if (a.y > b.y) std::swap(a, b);
  if (a.y > c.y) std::swap(a, c);
  if (b.y > c.y) std::swap(b, c);
  const auto w = static_cast<float>(m_target->Width());
  const auto h = static_cast<float>(m_target->Height());
  if (!(a.y < c.y) || c.y <= 0 || a.y >= h) return;
  if ((a.x < 0 && b.x < 0 && c.x < 0) || (a.x >= w && b.x >= w && c.x >= w)) return;
  DrawHalfTriangle(a, b, a, c, alpha);
  DrawHalfTriangle(b, c, a, c, alpha);
}

void ZQPaintBaseJitterAngle::DrawHalfTriangle(const PixVertex& s0, const PixVertex& s1,
                                              const PixVertex& l0, const PixVertex& l1, int alpha) {
  const int top = std::max(0, zq::SaturatingInt(s0.y));
  const int bottom = std::min(zq::SaturatingInt(s1.y), m_target->Height());
  if (top >= bottom) return;
  const auto iw = static_cast<float>(m_dabImage->Width() - 1);
  const auto ih = static_cast<float>(m_dabImage->Height() - 1);
  Edge shortEdge = MakeEdge(s0, s1, iw, ih, top), longEdge = MakeEdge(l0, l1, iw, ih, top);
  for (int row = top; row < bottom; ++row) {
    // Spans of one pixel or less are left out.
    if (longEdge.x - shortEdge.x > 0xFFFF)
      DrawHalfTriangleScanline(row, shortEdge.x, longEdge.x, shortEdge.u, longEdge.u, shortEdge.v,
                               longEdge.v, alpha);
    else if (shortEdge.x - longEdge.x > 0xFFFF)
      DrawHalfTriangleScanline(row, longEdge.x, shortEdge.x, longEdge.u, shortEdge.u, longEdge.v,
                               shortEdge.v, alpha);
    shortEdge.Advance();
    longEdge.Advance();
  }
}

void ZQPaintBaseJitterAngle::DrawHalfTriangleScanline(int row, int64_t xa, int64_t xb, int64_t ua,
                                                      int64_t ub, int64_t va, int64_t vb,
                                                      int alpha) {
  if (!m_target || xb <= xa) return;
  // 128 bits: the products of absurd sizes must not wrap.
  const __int128 span = xb - xa;
  const __int128 du = (__int128{ub} - ua) * 65536 / span;
  const __int128 dv = (__int128{vb} - va) * 65536 / span;
  // Start at the pixel's left edge rather than at the edge's sub-pixel position.
  const int64_t f = (xa >> 8) & 0xFF;
  __int128 u = ua - f * du / 256, v = va - f * dv / 256;
  int64_t xs = xa >> 16;
  const int64_t xe = std::min<int64_t>(xb >> 16, m_target->Width());
  if (xs < 0) {
    u -= xs * du;
    v -= xs * dv;
    xs = 0;
  }
  if (xs >= xe) return;
  DrawScanlineDA(static_cast<int>(xs), row, static_cast<int>(xe - xs), Saturate32(u), Saturate32(v),
                 Saturate32(du), Saturate32(dv), alpha);
}

namespace {

// The columns [i0, i1) of a scanline of `count` pixels from column x that
// lie on the layer; false when row y is off it or nothing is left.
bool ClipScanline(const ZQSurface& t, int x, int y, int count, int& i0, int& i1) {
  if (y < 0 || y >= t.Height() || count <= 0) return false;
  i0 = static_cast<int>(std::max<int64_t>(0, -int64_t{x}));
  i1 = static_cast<int>(std::min<int64_t>(count, int64_t{t.Width()} - x));
  return i0 < i1;
}

bool UsableImage(const ZQSurface* img) {
  return img && img->Data() && img->Width() > 0 && img->Height() > 0;
}

}  // namespace

void ZQPaintBaseJitterAngle::DrawScanlineDA(int x, int y, int count, int u, int v, int du, int dv,
                                            int alpha) {
  int i0, i1;
  if (!m_target || !UsableImage(m_dabImage) || !ClipScanline(*m_target, x, y, count, i0, i1))
    return;
  const ZQSurface& img = *m_dabImage;
  const int64_t maxU = int64_t{img.Width() - 1} * 65536, maxV = int64_t{img.Height() - 1} * 65536;
  int64_t uu = u + int64_t{i0} * du, vv = v + int64_t{i0} * dv;
  ZQPixel* row = m_target->Row(y) + x;
  int first = INT_MAX, last = INT_MIN;
  for (int i = i0; i < i1; ++i, uu += du, vv += dv) {
    const int m = Mix(img, TapAt(uu, vv, maxU, maxV), 0);
    const int q = alpha * m / 255;
    if (q <= 0) continue;
    zq::dab::Deposit(row[i], q, m_dabColour);
    if (first == INT_MAX) first = i;
    last = i;
  }
  if (first <= last) NoteWritten(x + first, y, x + last + 1, y + 1);
}

void ZQImageBrush::DrawScanlineDA(int x, int y, int count, int u, int v, int du, int dv,
                                  int alpha) {
  int i0, i1;
  if (!m_target || !UsableImage(m_dabImage) || !ClipScanline(*m_target, x, y, count, i0, i1))
    return;
  const ZQSurface& img = *m_dabImage;
  const int64_t maxU = int64_t{img.Width() - 1} * 65536, maxV = int64_t{img.Height() - 1} * 65536;
  int64_t uu = u + int64_t{i0} * du, vv = v + int64_t{i0} * dv;
  ZQPixel* row = m_target->Row(y) + x;
  int first = INT_MAX, last = INT_MIN;
  for (int i = i0; i < i1; ++i, uu += du, vv += dv) {
    const ImageTap t = TapAt(uu, vv, maxU, maxV);
    const int q = Mix(img, t, 3) * alpha / 256;
    if (q <= 0) continue;
    ZQPixel& p = row[i];
    if (p.a == 0) {
      p = ZQPixel{static_cast<uint8_t>(Mix(img, t, 0)), static_cast<uint8_t>(Mix(img, t, 1)),
                  static_cast<uint8_t>(Mix(img, t, 2)), static_cast<uint8_t>(std::min(q, 255))};
    } else {
      const int old = p.a;
      const int accumulated = q + old - (((q + 1) * old) >> 8);
      p.a = static_cast<uint8_t>(std::min({q, accumulated, 255}));
    }
    if (first == INT_MAX) first = i;
    last = i;
  }
  if (first <= last) NoteWritten(x + first, y, x + last + 1, y + 1);
}

// ---------------------------------------------------------------------------
float ZQSmudgeBrush::ApplyDab(float x, float y, float pressure, float angle) {
  const float s = (pressure + (1 - pressure) * m_set.sizeFloor) * m_set.size;
  const float r = s > 1 ? s / 2 : 0.5f;
  if (!m_target || !UsableImage(m_dabImage)) return 0;
  zq::dab::WideBox wide;
  if (!zq::dab::PickUpBox(x, y, r, wide)) return 0;
  const int64_t x0 = wide.x0, y0 = wide.y0, x1 = wide.x1, y1 = wide.y1;
  ZQSurface& layer = *m_target;
  ZQSurface& work = *m_dabImage;
  const int64_t width = layer.Width(), height = layer.Height();
  const int64_t x0c = std::max<int64_t>(0, x0), y0c = std::max<int64_t>(0, y0);

  // Pick up the block one or two pixels behind the dab along the stroke.
  const auto ox = static_cast<int64_t>(std::round(1.6f * std::cos(angle)));
  const auto oy = static_cast<int64_t>(std::round(1.6f * std::sin(angle)));
  const int64_t sx = std::max<int64_t>(0, x0c - ox), sy = std::max<int64_t>(0, y0c - oy);
  const int64_t rowEnd = std::min(height - 1, sy + (y1 - y0));
  const int64_t colEnd = std::min(width - 1, sx + (x1 - x0));
  const int64_t lastWorkRow = work.Height() - 1;
  if (colEnd > sx) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(colEnd - sx, work.Width()));
    for (int64_t row = sy; row < rowEnd; ++row) {
      // Rows past the work surface's last row all land on it; only the
      // final one of them stays.
      if (row - sy >= lastWorkRow && row != rowEnd - 1) continue;
      const int64_t wr = std::min(row - sy, lastWorkRow);
      std::memcpy(static_cast<void*>(work.Row(static_cast<int>(wr))),
                  layer.Row(static_cast<int>(row)) + sx, n * sizeof(ZQPixel));
    }
  }

  // Lay it down again under the tip; the work pixel is read clamped the way
  // the pick-up wrote it.
  ZQDabBox box;
  box.x0 = static_cast<int>(x0c);
  box.y0 = static_cast<int>(y0c);
  box.x1 = static_cast<int>(std::min(x1, width));
  box.y1 = static_cast<int>(std::min(y1, height));
  if (box.x0 >= box.x1 || box.y0 >= box.y1) return r;
  const float opacity = m_set.opacity;
  const int lastWorkCol = work.Width() - 1;
  const zq::dab::Span written = zq::dab::WithTipWeight(m_tip, r, [&](auto weight, double support) {
    zq::dab::Span span;
    const double cx = x, cy = y;
    for (int j = box.y0; j < box.y1; ++j) {
      const double dy = j + 0.5 - cy;
      const double dy2 = dy * dy;
      int i0 = box.x0, i1 = box.x1;
      zq::dab::RowSpan(support, cx, dy, 0.5, 0.5, i0, i1);
      ZQPixel* row = layer.Row(j);
      const ZQPixel* from = work.Row(static_cast<int>(std::min<int64_t>(j - box.y0, lastWorkRow)));
      int first, last;
      zq::dab::DepositWorkRow(row, from, i0, i1, box.x0, lastWorkCol, cx, dy2, r, opacity, weight,
                              first, last);
      span.AddRow(first, last, j);
    }
    return span;
  });
  NoteWritten(written);
  return r;
}
