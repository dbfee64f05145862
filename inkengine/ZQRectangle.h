// Integer and float rectangles and the integer point of the ink engine.
#pragma once

#include <cstdint>

struct ZQPoint {
  int32_t x = 0;
  int32_t y = 0;
};

struct ZQRectangleF;

// Right and bottom are exclusive; empty when left >= right or top >= bottom.
// Layout (four int32, 16 bytes) is part of the engine's interface.
struct ZQRectangle {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  bool IsEmpty() const { return left >= right || top >= bottom; }
  bool operator==(const ZQRectangle&) const = default;

  void sort();
  void Inflate(int dx, int dy);
  void Intersect(const ZQRectangle& o);
  // Grows to the smallest rectangle holding both; an empty one adds nothing.
  void Cover(const ZQRectangle& o);

  static ZQRectangle Ceiling(const ZQRectangleF& f);
  static ZQRectangle Round(const ZQRectangleF& f);
  static ZQRectangle Truncate(const ZQRectangleF& f);
};

struct ZQRectangleF {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;

  bool operator==(const ZQRectangleF&) const = default;

  void sortF();
  void Inflate(float dx, float dy);
  void Intersect(const ZQRectangleF& o);
};

static_assert(sizeof(ZQRectangle) == 16, "ZQRectangle is four int32");

namespace zq {
// float -> int that never overflows: NaN gives 0, values past the int range
// saturate. Used wherever an outside coordinate becomes a pixel index.
int SaturatingInt(double v);
}  // namespace zq
