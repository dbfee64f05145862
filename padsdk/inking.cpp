// Inking calls: bind the engine to the caller's buffer, forward pen samples
// with the pen-size pressure factor, and keep the point record for export.
#include "inking.h"

#include "discovery.h"
#include "engineapi.h"
#include "sdkstate.h"

namespace zqkvo {

void fillBackgroundLocked() {
  if (g_be) API_FillSurface(g_be, nBackColor);
}

void destroyEngineLocked() {
  if (g_be) API_DestroyEngine(g_be);
  g_be = nullptr;
  // The engine was the only reason to keep the caller's buffer; the caller
  // may free it once the engine is gone.
  g_pDrawMemory = nullptr;
  g_nDrawW = g_nDrawH = 0;
}

float penSizeFactor(float s, float previous) {
  struct Step {
    float from;
    float factor;
  };
  // Lower bounds, ascending; a size at or above a bound takes its factor.
  static constexpr Step kSteps[] = {{1.0f, 0.6f}, {2.0f, 0.65f}, {2.5f, 0.68f},
                                    {3.0f, 0.7f}, {4.0f, 0.75f}, {5.0f, 0.8f}};
  if (!(s >= 1.0f)) return previous;  // below 1 (or NaN): unchanged
  if (s > 5.0f) return 1.0f;
  float f = previous;
  for (const auto& st : kSteps)
    if (s >= st.from) f = st.factor;
  return f;
}

namespace {

bool isCurrent(void* handle) { return handle != nullptr && handle == g_be; }

}  // namespace

}  // namespace zqkvo

using namespace zqkvo;

extern "C" {

int ZQSetPenSize(void* handle, float size);

void* ZQPenSet(int width, int height, unsigned char* buffer, int colour, int style, float size) {
  std::lock_guard<std::recursive_mutex> lk(padLock());
  if (openForCall() != 1) return nullptr;
  if (!buffer || width <= 0 || height <= 0) return nullptr;
  if (m_init) {
    // During a signing the pen packets are in the signing's image size; the
    // buffer must hold that many pixels.
    if (static_cast<long long>(width) * height < static_cast<long long>(imgW) * imgH)
      return nullptr;
  } else {
    // Outside a signing the caller's buffer decides: a size left over from an
    // earlier, larger signing must never make the engine write past it.
    imgW = width;
    imgH = height;
  }
  // The new engine is made before the old one is freed, so that it can never
  // take the old one's address: a caller's handle of the replaced engine must
  // not pass for the current one. A failed creation still ends the old one.
  void* e = API_Initialize(imgW, imgH, buffer);
  destroyEngineLocked();
  if (!e) return nullptr;
  g_be = e;
  API_SetColor(e, static_cast<unsigned char>(colour & 0xFF),
               static_cast<unsigned char>((colour >> 8) & 0xFF),
               static_cast<unsigned char>((colour >> 16) & 0xFF), 255);
  API_FillSurface(e, 0x00FFFFFF);
  API_SetPenStyle(e, style);
  API_SetPenSize(e, size);
  ZQSetPenSize(e, size);
  g_pDrawMemory = buffer;
  g_nDrawW = imgW;
  g_nDrawH = imgH;
  return e;
}

int ZQSetBkColor(void* handle, int colour) {
  std::lock_guard<std::recursive_mutex> lk(padLock());
  if (!g_hDevice || !isCurrent(handle)) return 0;
  nBackColor = (static_cast<unsigned int>(colour) & 0xFFFFFFu) | 0x1F000000u;
  fillBackgroundLocked();
  return 1;
}

int ZQSetPenSize(void* handle, float size) {
  std::lock_guard<std::recursive_mutex> lk(padLock());
  if (!g_hDevice || !isCurrent(handle)) return 0;
  API_SetPenSize(handle, size);
  g_fPenSize = penSizeFactor(size, g_fPenSize);
  return 1;
}

void ZQBeginStroke(void* handle) {
  std::lock_guard<std::recursive_mutex> lk(padLock());
  if (isCurrent(handle)) API_BeginStroke(handle);
}

void ZQStrokePoint(void* handle, float x, float y, float pressure, ZQRectangle* changed) {
  std::lock_guard<std::recursive_mutex> lk(padLock());
  if (!isCurrent(handle) || g_nPoint >= kMaxPoints) return;
  g_pPoint[g_nPoint++] = {x, y, pressure};
  ZQRectangle scratch{};
  API_StrokePoint(handle, x, y, pressure * g_fPenSize, changed ? changed : &scratch);
}

void ZQEndStroke(void* handle, ZQRectangle* changed) {
  std::lock_guard<std::recursive_mutex> lk(padLock());
  if (!isCurrent(handle) || g_nPoint >= kMaxPoints) return;
  // A pen-up entry closes the recorded stroke; with nothing recorded there
  // is no stroke to close, so no entry is made.
  if (g_nPoint > 0) {
    const PointEntry& last = g_pPoint[g_nPoint - 1];
    g_pPoint[g_nPoint++] = {last.x, last.y, 0.0f};
  }
  ZQRectangle scratch{};
  API_EndStroke(handle, changed ? changed : &scratch);
}

}  // extern "C"
