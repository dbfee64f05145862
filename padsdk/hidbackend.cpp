// I/O backend: the pad-specific HID open and write, and the USB interface
// listing (see hidbackend.h).
#include "hidbackend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <vector>

#include "sdkstate.h"

namespace zqkvo {

namespace {

// A pad beyond the table's size simply takes Feature reports.
void rememberTransport(hid_device* device, bool interruptOut) {
  std::lock_guard<std::mutex> lk(g_transportLock);
  TransportRecord* freeSlot = nullptr;
  for (TransportRecord& r : g_transports) {
    if (r.device == device) {
      r.interruptOut = interruptOut;
      return;
    }
    if (r.device == nullptr && freeSlot == nullptr) freeSlot = &r;
  }
  if (freeSlot != nullptr) *freeSlot = {device, interruptOut};
}

// A handle we did not open takes Feature reports: the control pipe always
// exists, and an Output SET_REPORT is never what these pads expect.
bool usesInterruptOut(hid_device* device) {
  std::lock_guard<std::mutex> lk(g_transportLock);
  for (const TransportRecord& r : g_transports)
    if (r.device == device) return r.interruptOut;
  return false;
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

hid_device* zq_hid_open(std::uint16_t vendorId, std::uint16_t* productId, const wchar_t* serial) {
  if (productId == nullptr) return nullptr;
  hid_device_info* list = hid_enumerate(vendorId, 0);
  hid_device* handle = nullptr;
  for (hid_device_info* d = list; d != nullptr; d = d->next) {
    if (d->vendor_id != vendorId) continue;
    if (*productId != 0 && d->product_id != *productId) continue;
    if (serial != nullptr &&
        (d->serial_number == nullptr || std::wcscmp(serial, d->serial_number) != 0))
      continue;
    if (d->path == nullptr) continue;
    if (serial == nullptr) *productId = d->product_id;
    handle = hid_open_path(d->path);
    if (handle != nullptr) rememberTransport(handle, lookUpInterruptOut(*d) == 1);
    break;
  }
  hid_free_enumeration(list);
  return handle;
}

int sendFeatureReport(hid_device* device, const std::uint8_t* data, std::size_t length) {
  if (device == nullptr || data == nullptr || length == 0) return -1;
  const int r = sendWhole(data, length, [device](const std::uint8_t* d, std::size_t n) {
    return hid_send_feature_report(device, d, n);
  });
  return r < 0 ? -1 : static_cast<int>(length);
}

int zq_hid_write(hid_device* device, const std::uint8_t* data, std::size_t length) {
  if (device == nullptr || data == nullptr || length == 0) return -1;
  if (usesInterruptOut(device)) {
    // hidapi writes to the interrupt OUT endpoint with a 1000 ms time-out.
    const int r = sendWhole(data, length, [device](const std::uint8_t* d, std::size_t n) {
      return hid_write(device, d, n);
    });
    return r < 0 ? -1 : r;
  }
  const int r = sendFeatureReport(device, data, length);
  if (r < 0) std::puts("hid_setreport fail");
  return r;
}

void zq_hid_close(hid_device* device) {
  if (device == nullptr) return;
  {
    std::lock_guard<std::mutex> lk(g_transportLock);
    for (TransportRecord& r : g_transports)
      if (r.device == device) r = {};
  }
  hid_close(device);
}

}  // namespace zqkvo

extern "C" usb_device_info* usb_enumerate(unsigned short /*vendor_id*/,
                                          unsigned short /*product_id*/) {
  return zqkvo::listedInterfaceList<usb_device_info>();
}

extern "C" void usb_free_enumeration(usb_device_info* list) { zqkvo::freeNodeList(list); }
