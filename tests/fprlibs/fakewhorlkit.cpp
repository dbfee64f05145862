// Scriptable fake of the capture library, loaded under its real file name
// from a test folder, for the answers the simulated module cannot give.
// FAKEWK_INIT, FAKEWK_CHANNELS: results of LIVESCAN_Init and
// LIVESCAN_GetChannelCount (default 1); FAKEWK_SIZE "w,h" the frame size
// (default 256,360), or a single negative number returned as the error.
// Built with FAKEWK_NO_RAWDATA it lacks LIVESCAN_GetFPRawData.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

}  // namespace

FAKE_EXPORT int LIVESCAN_Init(void) { return envInt("FAKEWK_INIT", 1); }
FAKE_EXPORT int LIVESCAN_Close(void) { return 1; }
FAKE_EXPORT int LIVESCAN_GetChannelCount(void) { return envInt("FAKEWK_CHANNELS", 1); }

FAKE_EXPORT int LIVESCAN_GetMaxImageSize(int, int* w, int* h) {
  if (!w || !h) return -9;
  int fw = 256, fh = 360;
  if (const char* v = std::getenv("FAKEWK_SIZE")) {
    if (std::sscanf(v, "%d,%d", &fw, &fh) == 1 && fw < 0) return fw;
  }
  *w = fw;
  *h = fh;
  return 1;
}

FAKE_EXPORT int LIVESCAN_BeginCapture(int) { return 1; }
#ifndef FAKEWK_NO_RAWDATA
FAKE_EXPORT int LIVESCAN_GetFPRawData(int, unsigned char*) { return -9; }
#endif
// No frames: the failure rows never get as far as a capture.
FAKE_EXPORT int LIVESCAN_GetFPBmpData_Red(int, unsigned char*) { return -9; }
FAKE_EXPORT int LIVESCAN_EndCapture(int) { return 1; }
