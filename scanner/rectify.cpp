/*
 * Straightens a raw 800 x 600 image into a smaller one with a perspective mapping. Four
 * calibration points from the device parameters are paired with four points around the centre of
 * the output, and the resulting matrix leads from output positions back to raw ones. It is then
 * turned into integers and used to pick one raw pixel for each output pixel. Matrices act on row
 * vectors (x, y, 1), so in a product the left factor is applied first.
 */
#include "rectify.h"

#include <cmath>
#include <cstdint>

namespace {
constexpr int kRawW = 800, kRawH = 600;
}

// Each grid point takes 4 bytes, x then y, so 36 bytes from start must be readable. The bytes 01
// 2C 00 C8 give (300, 200).
void getBigFourPoints(const std::uint8_t* params, int start, float points[8]) {
  // Points 0, 2, 6 and 8 of the 3 x 3 grid; coordinates big-endian unsigned.
  const int at[4] = {0, 8, 24, 32};
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t* p = params + start + at[i];
    points[2 * i] = static_cast<float>(p[0] * 256 + p[1]);
    points[2 * i + 1] = static_cast<float>(p[2] * 256 + p[3]);
  }
}

int getSmallFourPoints(int height, int width, int dpi_x, int, float points[8]) {
  double cx = static_cast<double>(width) / 2, cy = static_cast<double>(height) / 2;
  // Both divisions are integer ones: 500 / 197 is 2, halved to 1. A 256 x 288 output then gets the
  // points (127, 143), (129, 143), (127, 145) and (129, 145), in the same order as the big ones.
  int d = (dpi_x / 197) / 2;
  const double pts[8] = {cx - d, cy - d, cx + d, cy - d, cx - d, cy + d, cx + d, cy + d};
  for (int i = 0; i < 8; ++i) points[i] = static_cast<float>(pts[i]);
  for (int i = 0; i < 4; ++i)
    if (points[2 * i] <= 0 || points[2 * i + 1] <= 0) return -1;
  return 0;
}

// Maps the corners of the unit square to the four points. Both quadrilaterals must list their
// points in the same order, since corners are matched by position.
void squareToQuadrilateral(const double p[8], double m[9]) {
  double x0 = p[0], y0 = p[1], x1 = p[2], y1 = p[3], x2 = p[4], y2 = p[5], x3 = p[6], y3 = p[7];
  double dx3 = x0 - x1 + x2 - x3, dy3 = y0 - y1 + y2 - y3;
  // Here the four points form a parallelogram, so no perspective terms are needed.
  if (dx3 == 0.0 && dy3 == 0.0) {
    const double r[9] = {x1 - x0, y1 - y0, 0, x2 - x1, y2 - y1, 0, x0, y0, 1};
    for (int i = 0; i < 9; ++i) m[i] = r[i];
    return;
  }
  double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
  double den = dx1 * dy2 - dx2 * dy1;
  double a13 = (dx3 * dy2 - dx2 * dy3) / den;
  double a23 = (dx1 * dy3 - dx3 * dy1) / den;
  const double r[9] = {x1 - x0 + a13 * x1,
                       y1 - y0 + a13 * y1,
                       a13,
                       x3 - x0 + a23 * x3,
                       y3 - y0 + a23 * y3,
                       a23,
                       x0,
                       y0,
                       1};
  for (int i = 0; i < 9; ++i) m[i] = r[i];
}

void matrixInversion(const double m[9], double out[9]) {
  double det = m[0] * m[4] * m[8] + m[1] * m[5] * m[6] + m[2] * m[3] * m[7] - m[0] * m[5] * m[7] -
               m[1] * m[3] * m[8] - m[2] * m[4] * m[6];
  // A singular matrix yields its plain adjugate instead of a division by zero.
  if (det == 0.0) det = 1.0;
  const double adj[9] = {
      m[4] * m[8] - m[5] * m[7],    -(m[1] * m[8] - m[2] * m[7]), m[1] * m[5] - m[2] * m[4],
      -(m[3] * m[8] - m[5] * m[6]), m[0] * m[8] - m[2] * m[6],    -(m[0] * m[5] - m[2] * m[3]),
      m[3] * m[7] - m[4] * m[6],    -(m[0] * m[7] - m[1] * m[6]), m[0] * m[4] - m[1] * m[3]};
  for (int i = 0; i < 9; ++i) out[i] = adj[i] / det;
}

void quadrilateralToSquare(const double p[8], double m[9]) {
  double s[9];
  squareToQuadrilateral(p, s);
  matrixInversion(s, m);
}

void matrixMultiplication(const double a[9], const double b[9], double out[9]) {
  // The local result lets out be the same array as a or b.
  double r[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
  for (int i = 0; i < 9; ++i) out[i] = r[i];
}

void quadrilateralToQuadrilateral(const double p[8], const double q[8], double m[9]) {
  double a[9], b[9];
  quadrilateralToSquare(p, a);
  squareToQuadrilateral(q, b);
  matrixMultiplication(a, b, m);
  // m[8] is the divisor, so it is left out of the loop and set afterwards.
  for (int i = 0; i < 8; ++i) m[i] /= m[8];
  m[8] = 1.0;
}

int getPerspectiveTransform(const float src[8], const float dst[8], float scale, double m[9]) {
  double s[8], d[8];
  for (int i = 0; i < 8; ++i) {
    s[i] = src[i];
    d[i] = dst[i];
  }
  // The arguments are swapped on purpose: the matrix goes from dst to src, so each output pixel
  // can look up its source. The scale multiplies all nine entries and cancels when x and y are
  // divided by w.
  quadrilateralToQuadrilateral(d, s, m);
  for (int i = 0; i < 9; ++i) m[i] *= scale;
  return 0;
}

// Stores millionths, truncated towards zero. Converting an out-of-range double to an integer is
// undefined, so such values are refused, as are the non-finite ones that arise when points 1, 2
// and 3 of the raw quadrilateral lie on one line.
bool fixedPointMatrix(const double m[9], std::int32_t k[9]) {
  for (int i = 0; i < 9; ++i) {
    double v = m[i] * 1000000.0;
    if (!std::isfinite(v) || v >= 2147483648.0 || v <= -2147483649.0) return false;
    k[i] = static_cast<std::int32_t>(v);
  }
  return true;
}

int convertBigImage2SmallImage(const std::uint8_t* raw, int, int, std::uint8_t* out, int out_h,
                               int out_w, const double m[9]) {
  std::int32_t k[9];
  if (!fixedPointMatrix(m, k)) return -1;
  // 64-bit sums: device parameters must not be able to overflow them; for
  // every matrix whose sums fit 32 bits the results are the same.
  auto round = [](std::int64_t n, std::int64_t w) {
    std::int64_t q = n / w;
    // For positive values this rounds to nearest with exact halves going down: 7 / 4 gives 2, 6 /
    // 4 gives 1.
    return w < 2 * (n % w) ? q + 1 : q;
  };
  for (int r = 0; r < out_h; ++r) {
    std::int64_t w = std::int64_t{k[5]} * r + k[8];
    std::int64_t nx = std::int64_t{k[3]} * r + k[6];
    std::int64_t ny = std::int64_t{k[4]} * r + k[7];
    std::uint8_t* row = out + static_cast<std::size_t>(r) * out_w;
    // Stepping one column adds the first matrix row, which saves three multiplications per pixel.
    for (int c = 0; c < out_w; ++c, w += k[2], nx += k[0], ny += k[1]) {
      if (w == 0) continue;
      std::int64_t x = round(nx, w), y = round(ny, w);
      // Output pixels that map outside the raw image, or have w = 0, are not written and keep the
      // caller's values.
      if (x >= 0 && x < kRawW && y >= 0 && y < kRawH) row[c] = raw[y * kRawW + x];
    }
  }
  return 0;
}

// Returns -1, with out untouched, when the matrix does not fit the integer form. The raw buffer
// must hold 800 x 600 bytes, as the size arguments are not used.
int FPDEV_ReadFM_ImgRectifyWithInWH_MCU(const std::uint8_t* raw, int, int, std::uint8_t* out,
                                        const std::uint8_t* params, int out_w, int out_h) {
  float big[8], small[8];
  double m[9];
  getBigFourPoints(params, 0, big);
  getSmallFourPoints(out_h, out_w, 500, 500, small);
  getPerspectiveTransform(big, small, 1.0f, m);
  return convertBigImage2SmallImage(raw, kRawH, kRawW, out, out_h, out_w, m);
}
