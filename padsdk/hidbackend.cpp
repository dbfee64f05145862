#include "hidbackend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <vector>

namespace zqkvo {

namespace {

constexpr std::uint8_t kHidClass = 0x03;

// How each open pad takes its commands, decided once at open time. A fixed
// table of plain records: it must stay usable while the library unloads.
struct TransportRecord {
  hid_device* device;
  bool interruptOut;
};
constexpr int kMaxOpenPads = 4;
std::mutex g_transportLock;
TransportRecord g_transports[kMaxOpenPads] = {};

bool parseUnsigned(const char*& p, unsigned* out) {
  if (*p < '0' || *p > '9') return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(p, &end, 10);
  if (v > 255) return false;
  *out = static_cast<unsigned>(v);
  p = end;
  return true;
}

// The device's active configuration, or configuration 0 when it has none.
libusb_config_descriptor* configOf(libusb_device* dev) {
  libusb_config_descriptor* cfg = nullptr;
  if (libusb_get_active_config_descriptor(dev, &cfg) == 0 && cfg != nullptr) return cfg;
  cfg = nullptr;
  if (libusb_get_config_descriptor(dev, 0, &cfg) == 0 && cfg != nullptr) return cfg;
  return nullptr;
}

bool samePort(libusb_device* dev, const HidPath& path) {
  if (libusb_get_bus_number(dev) != path.bus) return false;
  std::uint8_t ports[8] = {};
  const int n = libusb_get_port_numbers(dev, ports, 8);
  return n == path.portCount && std::memcmp(ports, path.ports, static_cast<std::size_t>(n)) == 0;
}

// Reads the pad's descriptors through our own libusb context (hidapi keeps
// its context private). Returns 1 with an interrupt OUT endpoint, 0 without,
// -1 when the device could not be found.
int lookUpInterruptOut(const hid_device_info& info) {
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return -1;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(ctx, &list);
  HidPath path;
  const bool havePath = info.path != nullptr && parseHidPath(info.path, &path);
  int result = -1;
  // First by the port the path names; if that finds nothing, by ids alone.
  for (int pass = havePath ? 0 : 1; pass < 2 && result < 0; ++pass) {
    for (ssize_t i = 0; i < count && result < 0; ++i) {
      libusb_device* dev = list[i];
      libusb_device_descriptor dd{};
      if (libusb_get_device_descriptor(dev, &dd) != 0) continue;
      if (dd.idVendor != info.vendor_id || dd.idProduct != info.product_id) continue;
      if (pass == 0 && !samePort(dev, path)) continue;
      libusb_config_descriptor* cfg = configOf(dev);
      if (cfg == nullptr) continue;
      for (int k = 0; k < cfg->bNumInterfaces && result < 0; ++k) {
        const libusb_interface& itf = cfg->interface[k];
        if (itf.num_altsetting < 1) continue;
        if (itf.altsetting[0].bInterfaceNumber != info.interface_number) continue;
        // hidapi claims the first HID setting of the interface.
        const libusb_interface_descriptor* setting = &itf.altsetting[0];
        for (int a = 0; a < itf.num_altsetting; ++a) {
          if (itf.altsetting[a].bInterfaceClass == kHidClass) {
            setting = &itf.altsetting[a];
            break;
          }
        }
        result = hasInterruptOut(*setting) ? 1 : 0;
      }
      libusb_free_config_descriptor(cfg);
    }
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return result;
}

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

bool parseHidPath(const char* path, HidPath* out) {
  if (path == nullptr || out == nullptr) return false;
  HidPath hp;
  const char* p = path;
  unsigned v = 0;
  if (!parseUnsigned(p, &v) || *p++ != '-') return false;
  hp.bus = static_cast<int>(v);
  for (;;) {
    if (hp.portCount >= 8 || !parseUnsigned(p, &v)) return false;
    hp.ports[hp.portCount++] = static_cast<std::uint8_t>(v);
    if (*p == '.') {
      ++p;
      continue;
    }
    if (*p++ != ':') return false;
    break;
  }
  if (!parseUnsigned(p, &v) || *p++ != '.') return false;
  hp.config = static_cast<int>(v);
  if (!parseUnsigned(p, &v) || *p != '\0') return false;
  hp.interfaceNumber = static_cast<int>(v);
  *out = hp;
  return true;
}

bool hasInterruptOut(const libusb_interface_descriptor& setting) {
  for (int e = 0; e < setting.bNumEndpoints; ++e) {
    const libusb_endpoint_descriptor& ep = setting.endpoint[e];
    const bool out = (ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_OUT;
    const bool interrupt =
        (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_INTERRUPT;
    if (out && interrupt) return true;
  }
  return false;
}

std::uint8_t effectiveClass(std::uint8_t deviceClass, std::uint8_t interfaceClass) {
  return deviceClass != 0 ? deviceClass : interfaceClass;
}

bool isListedClass(std::uint8_t cls) { return cls == 0x00 || cls == 0x08 || cls == 0xDC; }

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
  using namespace zqkvo;
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return nullptr;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(ctx, &list);
  if (count < 0) {
    libusb_exit(ctx);
    return nullptr;
  }
  usb_device_info* head = nullptr;
  usb_device_info** tail = &head;
  bool outOfMemory = false;
  for (ssize_t i = 0; i < count && !outOfMemory; ++i) {
    libusb_device_descriptor dd{};
    if (libusb_get_device_descriptor(list[i], &dd) != 0) continue;
    libusb_config_descriptor* cfg = configOf(list[i]);
    if (cfg == nullptr) continue;
    for (int k = 0; k < cfg->bNumInterfaces && !outOfMemory; ++k) {
      const libusb_interface& itf = cfg->interface[k];
      for (int a = 0; a < itf.num_altsetting; ++a) {
        const std::uint8_t cls = effectiveClass(dd.bDeviceClass, itf.altsetting[a].bInterfaceClass);
        if (!isListedClass(cls)) continue;
        auto* node = static_cast<usb_device_info*>(std::calloc(1, sizeof(usb_device_info)));
        if (node == nullptr) {
          outOfMemory = true;
          break;
        }
        node->vendor_id = dd.idVendor;
        node->product_id = dd.idProduct;
        node->release_number = dd.bcdDevice;
        node->interface_class = cls;
        *tail = node;
        tail = &node->next;
      }
    }
    libusb_free_config_descriptor(cfg);
  }
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  if (outOfMemory) {
    usb_free_enumeration(head);
    return nullptr;
  }
  return head;
}

extern "C" void usb_free_enumeration(usb_device_info* list) {
  while (list != nullptr) {
    usb_device_info* next = list->next;
    std::free(list);
    list = next;
  }
}
