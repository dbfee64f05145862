// Scriptable fake of the scanner library, loaded under its real file name
// from a test folder, for the answers the simulated scanner cannot give.
// FAKEBEX_INIT, FAKEBEX_COUNT_RESULT, FAKEBEX_COUNT, FAKEBEX_IMAGEINFO:
// results of GlobalInit, GetDeviceCount (result and count written) and
// GetImageInfo (default 0, 0, 1, 0). Built with FAKEBEX_NO_QUALITY it lacks
// BEXFPSCAN_ImgQuality.
#include <cstdlib>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

int record;  // stands for the opaque device record

}  // namespace

FAKE_EXPORT int BEXFPSCAN_GlobalInit(void) { return envInt("FAKEBEX_INIT", 0); }
FAKE_EXPORT int BEXFPSCAN_GlobalFree(void) { return 0; }
FAKE_EXPORT int BEXFPSCAN_GetDeviceCount(unsigned int* count) {
  if (count) *count = static_cast<unsigned int>(envInt("FAKEBEX_COUNT", 1));
  return envInt("FAKEBEX_COUNT_RESULT", 0);
}
FAKE_EXPORT int BEXFPSCAN_OpenDevice(void** device, int) {
  if (device) *device = &record;
  return 0;
}
FAKE_EXPORT int BEXFPSCAN_CloseDevice(void** device) {
  if (device) *device = nullptr;
  return 0;
}
FAKE_EXPORT int BEXFPSCAN_GetImageInfo(void*, int* w, int* h, int* dpi) {
  if (w) *w = 256;
  if (h) *h = 360;
  if (dpi) *dpi = 500;
  return envInt("FAKEBEX_IMAGEINFO", 0);
}
// No frames: the failure rows never get as far as a capture.
FAKE_EXPORT int BEXFPSCAN_CaptureRawData(void*, int, unsigned char*) { return -100; }
#ifndef FAKEBEX_NO_QUALITY
FAKE_EXPORT int BEXFPSCAN_ImgQuality(int, int, unsigned char*, int* score) {
  if (score) *score = 0;
  return 0;
}
#endif
