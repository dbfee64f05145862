// padprobe's hidapi entry points and USB interface listing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "devicelayer.h"
#include "usbiface.h"

namespace padprobe {

namespace {

// The one open device's command transport, decided when it is opened.
std::mutex g_transportLock;
hid_device* g_transportDevice = nullptr;
bool g_transportInterruptOut = false;

bool usesInterruptOut(hid_device* device) {
  std::lock_guard<std::mutex> lk(g_transportLock);
  return device == g_transportDevice && g_transportInterruptOut;
}

// hidapi drops a leading report id 0 from the data; an extra 0 in front keeps
// the caller's whole buffer on the wire.
template <typename Send>
int sendWhole(const std::uint8_t* data, std::size_t length, Send send) {
  if (data[0] != 0) return send(data, length);
  std::vector<std::uint8_t> buf(length + 1, 0);
  std::memcpy(buf.data() + 1, data, length);
  const int r = send(buf.data(), buf.size());
  return r < 0 ? r : r - 1;
}

}  // namespace

hid_device* pp_hid_open(std::uint16_t vendor, std::uint16_t* product, char* text) {
  if (product == nullptr) return nullptr;
  hid_device_info* list = hid_enumerate(vendor, 0);
  hid_device* handle = nullptr;
  for (hid_device_info* d = list; d != nullptr; d = d->next) {
    if (d->vendor_id != vendor) continue;
    if (*product != 0 && d->product_id != *product) continue;
    if (d->path == nullptr) continue;
    if (text != nullptr)
      std::snprintf(text, 6, "%02x%02x", d->release_number & 0xFF, (d->release_number >> 8) & 0xFF);
    else
      *product = d->product_id;
    handle = hid_open_path(d->path);
    if (handle != nullptr) {
      const bool out = zqkvo::lookUpInterruptOut(*d) == 1;
      std::lock_guard<std::mutex> lk(g_transportLock);
      g_transportDevice = handle;
      g_transportInterruptOut = out;
    }
    break;
  }
  hid_free_enumeration(list);
  return handle;
}

int pp_hid_write(hid_device* device, const std::uint8_t* data, std::size_t length) {
  if (device == nullptr || data == nullptr || length == 0) return -1;
  if (usesInterruptOut(device)) {
    const int r = sendWhole(data, length, [device](const std::uint8_t* d, std::size_t n) {
      return hid_write(device, d, n);
    });
    if (r < 0) {
      std::puts("libusb_interrupt_transfer fail");
      return -1;
    }
    return r;
  }
  // A Feature SET_REPORT through stock hidapi, whose control time-out is a
  // fixed 1000 ms.
  const int r = sendWhole(data, length, [device](const std::uint8_t* d, std::size_t n) {
    return hid_send_feature_report(device, d, n);
  });
  if (r < 0) {
    std::puts("libusb_control_transfer fail");
    return -1;
  }
  return static_cast<int>(length);
}

void pp_hid_close(hid_device* device) {
  if (device == nullptr) return;
  {
    std::lock_guard<std::mutex> lk(g_transportLock);
    if (g_transportDevice == device) g_transportDevice = nullptr;
  }
  hid_close(device);
}

usb_device_info* pp_usb_enumerate() { return zqkvo::listedInterfaceList<usb_device_info>(); }

void pp_usb_free_enumeration(usb_device_info* list) { zqkvo::freeNodeList(list); }

}  // namespace padprobe
