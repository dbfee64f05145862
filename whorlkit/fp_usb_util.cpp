#include "fp_usb_util.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

libusb_device_handle* dev_handle = nullptr;
int maxPacketSize = 512;
int deviceType = 1;
bool g_answer_left = false;

namespace {

constexpr unsigned char kOut = 0x02, kIn = 0x81;

void realSleep(int ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

FpSleepFn g_sleep = realSleep;

// Releases a handle we opened: interface, kernel driver, handle.
void dropHandle(libusb_device_handle* h) {
  libusb_release_interface(h, 0);
  libusb_detach_kernel_driver(h, 0);
  libusb_close(h);
}

// One transfer, completed by one more when it moved fewer bytes than asked.
// A stall clears the endpoint's halt. 1 when every byte went.
int fullTransfer(unsigned char ep, std::uint8_t* buf, int length, int* count,
                 unsigned int timeout) {
  int n = 0;
  if (count) *count = 0;
  if (!dev_handle) return 0;
  int rc = libusb_bulk_transfer(dev_handle, ep, buf, length, &n, timeout);
  if (rc == LIBUSB_ERROR_PIPE) libusb_clear_halt(dev_handle, ep);
  if (rc != 0) return 0;
  if (n < length) {
    int more = 0;
    rc = libusb_bulk_transfer(dev_handle, ep, buf + n, length - n, &more, timeout);
    if (rc == LIBUSB_ERROR_PIPE) libusb_clear_halt(dev_handle, ep);
    if (rc != 0) return 0;
    n += more;
  }
  if (count) *count = n;
  return n == length ? 1 : 0;
}

}  // namespace

void fpSleepMs(int ms) { g_sleep(ms); }

FpSleepFn setFpSleep(FpSleepFn fn) {
  FpSleepFn old = g_sleep;
  g_sleep = fn ? fn : realSleep;
  return old;
}

int fp_usb_enum(std::uint16_t vid, std::uint16_t pid) {
  if (libusb_init(nullptr) != 0) return 0;
  libusb_device_handle* h = libusb_open_device_with_vid_pid(nullptr, vid, pid);
  if (!h) {
    libusb_exit(nullptr);
    return 0;
  }
  libusb_device* dev = libusb_get_device(h);
  libusb_device_descriptor dd;
  int packet = -1, type = deviceType;
  if (libusb_get_device_descriptor(dev, &dd) == 0) {
    for (int i = 0; i < dd.bNumConfigurations; ++i) {
      libusb_config_descriptor* cfg = nullptr;
      if (libusb_get_config_descriptor(dev, static_cast<std::uint8_t>(i), &cfg) != 0 || !cfg)
        continue;
      if (cfg->bNumInterfaces > 0 && cfg->interface[0].num_altsetting > 0) {
        const libusb_interface_descriptor& alt = cfg->interface[0].altsetting[0];
        if (alt.bNumEndpoints > 0) packet = alt.endpoint[0].wMaxPacketSize & 0x7FF;
        type = alt.bInterfaceClass == 0xFF ? 2 : 1;
      }
      libusb_free_config_descriptor(cfg);
    }
  }
  // A packet size the buffers cannot hold, or one too small for a report
  // header and a packet, is no module we can speak to.
  if (packet < kMinPacketSize || packet > kMaxPacketSize) {
    libusb_close(h);
    libusb_exit(nullptr);
    return 0;
  }
  maxPacketSize = packet;
  deviceType = type;
  libusb_reset_device(h);
  fpSleepMs(1000);
  libusb_close(h);  // the module is opened again below
  for (int attempt = 0; attempt < 3; ++attempt) {
    h = libusb_open_device_with_vid_pid(nullptr, vid, pid);
    if (!h) {
      fpSleepMs(500);
      continue;
    }
    if (libusb_claim_interface(h, 0) != 0) {
      libusb_detach_kernel_driver(h, 0);
      fpSleepMs(500);
      if (libusb_claim_interface(h, 0) != 0) {
        dropHandle(h);
        continue;
      }
    }
    dev_handle = h;
    return 1;
  }
  libusb_exit(nullptr);
  return 0;
}

int openDevice(std::uint16_t vid, std::uint16_t pid) {
  closeDevice();
  return fp_usb_enum(vid, pid) ? 1 : 0;
}

int closeDevice() {
  if (dev_handle) {
    dropHandle(dev_handle);
    libusb_exit(nullptr);
    dev_handle = nullptr;
  }
  g_answer_left = false;
  return 1;
}

int sendHIDData(std::uint8_t* buf, int length, unsigned int timeout) {
  return fullTransfer(kOut, buf, length, nullptr, timeout);
}

int readHIDData(std::uint8_t* buf, int length, int* count, unsigned int timeout) {
  return fullTransfer(kIn, buf, length, count, timeout);
}

void discardHIDData(std::uint8_t* buf, int length, int read_ms, int budget_ms) {
  if (!dev_handle || read_ms <= 0) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return;
    // Never 0: libusb takes a zero time-out as no limit at all.
    const auto timeout = static_cast<unsigned int>(std::min<long long>(read_ms, left));
    int n = 0;
    const int rc = libusb_bulk_transfer(dev_handle, kIn, buf, length, &n, timeout);
    if (rc == LIBUSB_ERROR_PIPE) libusb_clear_halt(dev_handle, kIn);
    // A time-out means the module has nothing more to say; any other error
    // will not clear by reading again. An overflow still took its data.
    if (rc != 0 && rc != LIBUSB_ERROR_OVERFLOW) return;
  }
}

int rWCustomData(std::uint8_t* sbuf, int slen, std::uint8_t* rbuf, int rlen, int* received,
                 bool* written) {
  if (received) *received = 0;
  if (written) *written = false;
  if (!dev_handle) return 1;
  int n = 0;
  int rc = libusb_bulk_transfer(dev_handle, kOut, sbuf, slen, &n, 2000);
  if (rc == LIBUSB_ERROR_PIPE) {
    // The first stall of a write is cleared and the write tried once more.
    libusb_clear_halt(dev_handle, kOut);
    rc = libusb_bulk_transfer(dev_handle, kOut, sbuf, slen, &n, 2000);
    if (rc == LIBUSB_ERROR_PIPE) {
      libusb_clear_halt(dev_handle, kOut);
      return 1;
    }
  }
  if (rc != 0) return 1;
  if (n < slen) {
    int more = 0;
    rc = libusb_bulk_transfer(dev_handle, kOut, sbuf + n, slen - n, &more, 2000);
    if (rc == LIBUSB_ERROR_PIPE) libusb_clear_halt(dev_handle, kOut);
    if (rc != 0) return 1;
  }
  if (written) *written = true;
  n = 0;
  rc = libusb_bulk_transfer(dev_handle, kIn, rbuf, rlen, &n, 2000);
  if (rc == LIBUSB_ERROR_PIPE) {
    libusb_clear_halt(dev_handle, kIn);
    return 1;
  }
  if (rc != 0) return 1;
  if (received) *received = n;
  return 2;
}
