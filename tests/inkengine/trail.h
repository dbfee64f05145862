// A fixed pen trail shared by the tests and the trail program.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "ZQ_PEN_API.h"

namespace inktest {

struct Sample {
  float x, y, pressure;
};

// Three loops with rising and falling pressure inside a w x h buffer.
inline std::vector<std::vector<Sample>> Trail(int w, int h) {
  std::vector<std::vector<Sample>> strokes;
  for (int s = 0; s < 3; ++s) {
    std::vector<Sample> pts;
    for (int i = 0; i < 40; ++i) {
      const float t = i / 39.0f;
      pts.push_back({w * (0.15f + 0.25f * s + 0.12f * std::sin(6.3f * t)),
                     h * (0.5f + 0.3f * std::sin(3.1f * t + s)),
                     0.2f + 0.8f * std::sin(3.14159f * t)});
    }
    strokes.push_back(pts);
  }
  return strokes;
}

inline void Draw(ZQBrushEngine* e, const std::vector<std::vector<Sample>>& strokes) {
  ZQRectangle rc;
  for (const auto& st : strokes) {
    API_BeginStroke(e);
    for (const auto& p : st) API_StrokePoint(e, p.x, p.y, p.pressure, &rc);
    API_EndStroke(e, &rc);
  }
}

inline uint64_t Fnv1a(const void* data, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(data)[i]) * 1099511628211ull;
  return h;
}

// Fresh engine per style over a buffer of w x h, trail drawn, hash of the buffer.
inline uint64_t StyleHash(int style, int w = 120, int h = 64) {
  std::vector<ZQPixel> buf(static_cast<size_t>(w) * h);
  ZQBrushEngine* e = API_Initialize(w, h, buf.data());
  API_SetColor(e, 0x10, 0x20, 0x30, 255);
  API_FillSurface(e, 0x00FFFFFF);
  API_SetPenStyle(e, style);
  API_SetPenSize(e, 3);
  Draw(e, Trail(w, h));
  API_DestroyEngine(e);
  return Fnv1a(buf.data(), buf.size() * sizeof(ZQPixel));
}

}  // namespace inktest
