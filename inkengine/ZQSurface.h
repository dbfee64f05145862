// 32-bit pixel surface of the ink engine: owns its pixels or borrows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "ZQRectangle.h"

// Byte 3 is alpha; bytes 0-2 are colour bytes the engine never interprets.
struct ZQPixel {
  uint8_t c0;
  uint8_t c1;
  uint8_t c2;
  uint8_t a;

  bool operator==(const ZQPixel&) const = default;
};
static_assert(sizeof(ZQPixel) == 4 && std::is_trivial_v<ZQPixel>, "ZQPixel is four plain bytes");

// Interpolation of ZQSurface::Resample; any value not listed resamples
// bilinearly.
enum ZQInterpolationMode : int {
  ZQInterpolationNearest = 0,
  ZQInterpolationBilinear = 1,
  ZQInterpolationBicubic = 2,
  ZQInterpolationBSpline = 3,
  ZQInterpolationMitchell = 4,
  ZQInterpolationHermite = 5,
  ZQInterpolationBell = 6,
  ZQInterpolationLanczos3 = 7,
  ZQInterpolationLanczos4 = 8,
  ZQInterpolationLanczos5 = 9,
  ZQInterpolationCatmullRom = 10,
};

class ZQSurface {
 public:
  // Owned surface of width x height zero pixels (0 x 0 when the size is
  // invalid or the allocation fails).
  ZQSurface(int width, int height);
  // Stores the five values unchanged; a borrowed surface never frees data.
  ZQSurface(int width, int height, int stride, ZQPixel* data, bool borrowed);
  ZQSurface(const ZQSurface& other);
  ZQSurface& operator=(const ZQSurface& other);
  ~ZQSurface();

  int Width() const { return m_width; }
  int Height() const { return m_height; }
  int Stride() const { return m_stride; }
  bool IsBorrowed() const { return m_borrowed; }
  ZQPixel* Data() { return m_data; }
  const ZQPixel* Data() const { return m_data; }
  ZQPixel* Row(int y) { return m_data + static_cast<ptrdiff_t>(y) * m_stride; }
  const ZQPixel* Row(int y) const { return m_data + static_cast<ptrdiff_t>(y) * m_stride; }
  ZQPixel& At(int x, int y) { return Row(y)[x]; }
  const ZQPixel& At(int x, int y) const { return Row(y)[x]; }

  void Fill(const ZQPixel& p);
  void ResetScanColor(int v);
  void ResetScan(const int* src);
  // Fills only the rows and columns of r (clipped to the surface).
  void FillRect(const ZQRectangle& r, const ZQPixel& p);

  int IsOpaque() const;
  int IsAllZero() const;
  void FlipX();
  void FlipY();

  ZQSurface* SubSurface(int x, int y, int w, int h);
  ZQSurface* SubSurface(const ZQRectangle& r);

  void CopyFrom(const ZQSurface* src);
  void CopyFrom(ZQSurface* src, int x, int y);
  void CopyFrom(ZQSurface* src, const ZQRectangle& area, const ZQPoint& at);

  void SaveSurface(const char* path);
  static ZQSurface* CreateSurfaceByImage(const char* path);

  // Scales src into the whole of dst (ZQResample.cpp). Does nothing when
  // either is null, has no pixels or a size <= 0.
  static void Resample(ZQSurface* src, ZQSurface* dst, ZQInterpolationMode mode);

 private:
  void AdoptPackedCopy(const ZQSurface& other);
  void CopyBlock(const ZQSurface& src, int sx, int sy, int dx, int dy, int w, int h);

  int32_t m_width = 0;
  int32_t m_height = 0;
  int32_t m_stride = 0;
  ZQPixel* m_data = nullptr;
  bool m_borrowed = false;
};

namespace zq {
// width x height pixels as a byte count in size_t; false on overflow or a
// non-positive size.
bool PixelBytes(int width, int height, size_t& bytes);
}  // namespace zq
