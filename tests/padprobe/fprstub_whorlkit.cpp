// Stand-in whorlkit.so for the dialog tests: the seven functions the dialog
// binds, scripted and recorded through the test program's fprstub_whorlkit.
// Built once more without LIVESCAN_EndCapture (FPRSTUB_OMIT_ENDCAPTURE).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fprstub.h"

// Answers calls from the one FprStub record that the test program owns and counts loads, calls and
// frames in it, so script and results outlive this library being loaded and unloaded.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
FprStub& s() { return fprstub_whorlkit; }

// Needs room for 1078 + w * h bytes in bmp: 14 of file header, 40 of info header, 1024 of palette,
// then the pixels. Rows are not padded, so a valid BMP needs a width that is a multiple of 4. With
// a positive height the rows written first, the black ones, are the bottom of the picture.
void writeFrame(unsigned char* bmp, int frame) {
  const int w = s().width, h = s().height;
  const std::uint32_t size = 1078u + static_cast<std::uint32_t>(w * h);
  std::memset(bmp, 0, 1078);
  bmp[0] = 'B';
  bmp[1] = 'M';
  std::memcpy(bmp + 2, &size, 4);
  const std::uint32_t offset = 1078, info = 40;
  std::memcpy(bmp + 10, &offset, 4);
  std::memcpy(bmp + 14, &info, 4);
  std::memcpy(bmp + 18, &w, 4);
  std::memcpy(bmp + 22, &h, 4);
  bmp[26] = 1;
  bmp[28] = 8;
  for (int i = 0; i < 256; ++i) std::memset(bmp + 54 + 4 * i, i, 3);
  unsigned char* px = bmp + 1078;
  // Capped at h so that late frames are all ink and the white fill's length never goes negative.
  const int inkRows = std::min(h, kStubRowsPerFrame * frame);
  std::memset(px, 0, static_cast<std::size_t>(inkRows) * w);
  std::memset(px + static_cast<std::size_t>(inkRows) * w, 255,
              static_cast<std::size_t>(h - inkRows) * w);
}
}  // namespace

__attribute__((constructor)) static void loaded() { ++s().loads; }
__attribute__((destructor)) static void unloaded() {
  if (s().inside.load() > 0) ++s().unloadedInside;
  ++s().unloads;
}

EXPORT int LIVESCAN_Init() {
  s().control();
  ++s().initCalls;
  return s().initResult;
}
EXPORT int LIVESCAN_Close() {
  s().control();
  ++s().closeCalls;
  return 1;
}
EXPORT int LIVESCAN_GetChannelCount() { return s().count; }
EXPORT int LIVESCAN_GetMaxImageSize(int, int* w, int* h) {
  *w = s().width;
  *h = s().height;
  return s().sizeResult;
}
EXPORT int LIVESCAN_BeginCapture(int) {
  s().enter();
  s().leave();
  return 1;
}
EXPORT int LIVESCAN_GetFPBmpData_Red(int, unsigned char* bmp) {
  s().enter();
  int result = -9;
  if (!s().captureFails()) {
    writeFrame(bmp, ++s().frames);
    result = 1;
  }
  s().leave();
  return result;
}
#ifndef FPRSTUB_OMIT_ENDCAPTURE
EXPORT int LIVESCAN_EndCapture(int) {
  s().control();
  ++s().endCaptureCalls;
  return 1;
}
#endif
