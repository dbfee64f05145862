/*
 * Defines the endpoint numbers, failure counters and device slots the library shares as globals,
 * and sends its pauses through one replaceable function pointer.
 */
#include "scanstate.h"

#include <cerrno>
#include <ctime>

#include "bexvornprint_symkey.h"

int nScanInit = 0;
ScanSlot ind[kMaxScanners] = {};
std::uint8_t EP_IN = 0x81;
std::uint8_t EP_OUT = 0x02;
std::uint8_t BULK_EP_IN_ADDR = 0x81;
std::uint8_t BULK_EP_OUT_ADDR_Tessel = 0x01;
std::uint8_t BULK_EP_OUT_ADDR_Quorin = 0x02;
std::uint32_t MODULE_RAWIMGSIZE = 92160;
std::uint32_t sendFailedCnt = 0;
std::uint32_t rcvFailedCnt = 0;
const std::uint8_t u1CommonSymKey[24] = BEX_SYM_KEY_BYTES;
const bool kSymKeyConfigured = BEX_SYM_KEY_SET != 0;

namespace {

void realSleep(int ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the unslept time back into ts, so a signal does not shorten the pause.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

ScanSleepFn g_sleep = realSleep;

}  // namespace

void scanSleepMs(int ms) { g_sleep(ms); }

ScanSleepFn setScanSleep(ScanSleepFn fn) {
  ScanSleepFn old = g_sleep;
  // Null restores the real sleep, so g_sleep can be called unchecked.
  g_sleep = fn ? fn : realSleep;
  return old;
}

bool isQuorin(std::uint16_t pid) { return pid == 0x1024 || pid == 0x1124 || pid == 0x7000; }

unsigned int timeoutMs(long long seconds) {
  if (seconds < 0) seconds = 0;
  // No transfer waits longer than a day; keeps the product in range.
  if (seconds > 86400) seconds = 86400;
  // libusb takes 0 as no time limit, so zero seconds waits indefinitely.
  return static_cast<unsigned int>(seconds * 1000);
}
