// Stand-in libBexVornprint.so for the dialog tests: the nine functions the
// dialog binds, scripted and recorded through the test program's
// fprstub_scanner.
#include <algorithm>
#include <cstring>

#include "fprstub.h"

// C linkage keeps the plain function names, and default visibility exports them, so that dlsym can
// find them.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// The record lives in the test program, so its counts can still be read after this library is
// unloaded.
FprStub& s() { return fprstub_scanner; }
struct BexDevRecord {
  int open;
};
BexDevRecord g_device{0};
}  // namespace

// Runs when the library is loaded; its counterpart below runs at unloading and notes a capture
// call still under way.
__attribute__((constructor)) static void loaded() { ++s().loads; }
__attribute__((destructor)) static void unloaded() {
  if (s().inside.load() > 0) ++s().unloadedInside;
  ++s().unloads;
}

EXPORT int BEXFPSCAN_GlobalInit() {
  s().control();
  ++s().initCalls;
  return s().initResult;
}
EXPORT int BEXFPSCAN_GlobalFree() {
  s().control();
  ++s().freeCalls;
  return 0;
}
EXPORT int BEXFPSCAN_GetDeviceCount(unsigned* count) {
  *count = static_cast<unsigned>(s().count);
  return 0;
}
EXPORT int BEXFPSCAN_OpenDevice(BexDevRecord** device, int) {
  // A scripted failure leaves the caller's pointer untouched and the device closed.
  if (s().openResult != 0) return s().openResult;
  g_device.open = 1;
  *device = &g_device;
  return 0;
}
EXPORT int BEXFPSCAN_CloseDevice(BexDevRecord** device) {
  s().control();
  ++s().closeCalls;
  if (device != nullptr && *device != nullptr) (*device)->open = 0;
  if (device != nullptr) *device = nullptr;
  return 0;
}
EXPORT int BEXFPSCAN_GetImageInfo(BexDevRecord*, int* w, int* h, int* dpi) {
  *w = s().width;
  *h = s().height;
  *dpi = 500;
  return s().sizeResult;
}
EXPORT int BEXFPSCAN_CaptureRawData(BexDevRecord* device, int, unsigned char* image) {
  // Blocks here while the test holds the call. Every path must reach leave(), or later control
  // calls would count as overlaps.
  s().enter();
  int result = -104;
  // A failed call leaves the frame number alone, so the next success continues the sequence: frame
  // 3 inks 30 rows, capped at the image height.
  if (device != nullptr && device->open && !s().captureFails()) {
    const int frame = ++s().frames;
    const int w = s().width, h = s().height;
    const int inkRows = std::min(h, kStubRowsPerFrame * frame);
    std::memset(image, 0, static_cast<std::size_t>(inkRows) * w);
    std::memset(image + static_cast<std::size_t>(inkRows) * w, 255,
                static_cast<std::size_t>(h - inkRows) * w);
    result = 0;
  }
  s().leave();
  return result;
}
EXPORT int BEXFPSCAN_ImgQuality(int, int, unsigned char*, int* score) {
  // The score follows the number of frames delivered, not the pixels: with scores 70 and 90, frame
  // 3 gets 90.
  const auto& scores = s().scores;
  const int frame = s().frames.load();
  *score = scores.empty() ? 0 : scores[std::min<std::size_t>(frame - 1, scores.size() - 1)];
  return 0;
}
EXPORT int BEXFPSCAN_GetErrorInfo(int, char* text) {
  std::strcpy(text, "stand-in");
  return 0;
}
