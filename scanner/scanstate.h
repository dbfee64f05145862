// Process-global state of the scanner library and its device record.
#pragma once

#include <libusb-1.0/libusb.h>

#include <cstdint>

#include "bexvornprint.h"

struct BexDevRecord {
  libusb_device_handle* handle;
  std::uint8_t rect_params[256];  // Quorin models: read at open
  std::uint16_t vid;
  std::uint16_t pid;
  void* alg_ctx;  // opaque block for the template functions
  std::uint32_t model_code;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t resolution;
  std::uint32_t vendor_words[3];  // 1, context ready, live capture
  std::int32_t index;
  std::uint32_t image_size;
  std::uint8_t last_image[120000];
  std::uint16_t model_number;  // description bytes 100-101
};

struct ScanSlot {
  libusb_device_handle* handle;
  std::int32_t opened;
};

constexpr int kMaxScanners = 10;
constexpr std::uint32_t kRawImageSize = 800 * 600;

extern int nScanInit;
extern ScanSlot ind[kMaxScanners];
extern std::uint8_t EP_IN;
extern std::uint8_t EP_OUT;
extern std::uint8_t BULK_EP_IN_ADDR;
extern std::uint8_t BULK_EP_OUT_ADDR_Tessel;
extern std::uint8_t BULK_EP_OUT_ADDR_Quorin;
extern std::uint32_t MODULE_RAWIMGSIZE;
extern std::uint32_t sendFailedCnt;
extern std::uint32_t rcvFailedCnt;
extern const std::uint8_t u1CommonSymKey[24];
// False when the build carries no key: the key exchange then cannot run.
extern const bool kSymKeyConfigured;

// Every pause of the library goes through here. Unit tests replace the
// function to record the pauses instead of waiting; the shared library
// never does.
using ScanSleepFn = void (*)(int ms);
void scanSleepMs(int ms);
ScanSleepFn setScanSleep(ScanSleepFn fn);  // returns the previous one

// Product families (they choose the capture road).
bool isQuorin(std::uint16_t pid);
// A transfer time-out of `seconds` (+ extra) in ms; negative seconds count as 0.
unsigned int timeoutMs(long long seconds);
