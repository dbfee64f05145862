// USB descriptor look-ups shared by the pad SDK and the pad test tool (see
// usbiface.h).
#include "usbiface.h"

#include <cstdlib>
#include <cstring>

namespace zqkvo {

namespace {

// Reads USB descriptors through libusb to tell whether a HID interface has an interrupt OUT
// endpoint, and to walk the interface settings of the listed classes. Both searches create their
// own context and take each device's configuration from activeOrFirstConfig, then free
// configuration, device list and context in that order. The endpoint search matches by the bus and
// port chain of hidapi's path first, then falls back to vendor and product ids. No device is
// opened and nothing is remembered between calls.
constexpr std::uint8_t kHidClass = 0x03;

// The leading digit test rejects white space and signs, which strtoul would accept. The limit of
// 255 lets a port number fit its byte, and the cursor moves only on success.
bool parseUnsigned(const char*& p, unsigned* out) {
  if (*p < '0' || *p > '9') return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(p, &end, 10);
  if (v > 255) return false;
  *out = static_cast<unsigned>(v);
  p = end;
  return true;
}

bool samePort(libusb_device* dev, const HidPath& path) {
  if (libusb_get_bus_number(dev) != path.bus) return false;
  std::uint8_t ports[8] = {};
  const int n = libusb_get_port_numbers(dev, ports, 8);
  // An error from libusb is negative and cannot equal portCount, so memcmp never receives a
  // negative length converted to a huge one.
  return n == path.portCount && std::memcmp(ports, path.ports, static_cast<std::size_t>(n)) == 0;
}

}  // namespace

// For "1-2.4:1.0" the result is bus 1, ports 2 and 4, portCount 2, config 1 and interface 0. The
// parts collect in a local that is copied out at the end, so a failed parse leaves the caller's
// record as it was.
bool parseHidPath(const char* path, HidPath* out) {
  if (path == nullptr || out == nullptr) return false;
  HidPath hp;
  const char* p = path;
  unsigned v = 0;
  if (!parseUnsigned(p, &v) || *p++ != '-') return false;
  hp.bus = static_cast<int>(v);
  for (;;) {
    // The count is tested before the write, so a ninth port fails the parse instead of running
    // past the array.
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
    // OUT is the direction bit being clear: address 0x02 passes, 0x81 does not.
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

libusb_config_descriptor* activeOrFirstConfig(libusb_device* dev) {
  libusb_config_descriptor* cfg = nullptr;
  if (libusb_get_active_config_descriptor(dev, &cfg) == 0 && cfg != nullptr) return cfg;
  cfg = nullptr;
  if (libusb_get_config_descriptor(dev, 0, &cfg) == 0 && cfg != nullptr) return cfg;
  return nullptr;
}

bool forEachListedInterface(const std::function<bool(const ListedInterface&)>& add) {
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return false;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(ctx, &list);
  if (count < 0) {
    libusb_exit(ctx);
    return false;
  }
  bool complete = true;
  for (ssize_t i = 0; i < count && complete; ++i) {
    libusb_device_descriptor dd{};
    // A device whose descriptor cannot be read is skipped and does not make the walk incomplete.
    if (libusb_get_device_descriptor(list[i], &dd) != 0) continue;
    libusb_config_descriptor* cfg = activeOrFirstConfig(list[i]);
    if (cfg == nullptr) continue;
    for (int k = 0; k < cfg->bNumInterfaces && complete; ++k) {
      const libusb_interface& itf = cfg->interface[k];
      for (int a = 0; a < itf.num_altsetting && complete; ++a) {
        const std::uint8_t cls = effectiveClass(dd.bDeviceClass, itf.altsetting[a].bInterfaceClass);
        // A false from the callback ends all three loops through their conditions rather than by a
        // return, so the frees below still run.
        if (isListedClass(cls)) complete = add({dd.idVendor, dd.idProduct, dd.bcdDevice, cls});
      }
    }
    libusb_free_config_descriptor(cfg);
  }
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return complete;
}

int lookUpInterruptOut(const hid_device_info& info) {
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return -1;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(ctx, &list);
  HidPath path;
  const bool havePath = info.path != nullptr && parseHidPath(info.path, &path);
  // -1 also serves as "still searching" in the loop conditions; 0 is an answer and stops them just
  // as 1 does.
  int result = -1;
  // First by the port the path names; if that finds nothing, by ids alone.
  for (int pass = havePath ? 0 : 1; pass < 2 && result < 0; ++pass) {
    for (ssize_t i = 0; i < count && result < 0; ++i) {
      libusb_device* dev = list[i];
      libusb_device_descriptor dd{};
      if (libusb_get_device_descriptor(dev, &dd) != 0) continue;
      if (dd.idVendor != info.vendor_id || dd.idProduct != info.product_id) continue;
      if (pass == 0 && !samePort(dev, path)) continue;
      libusb_config_descriptor* cfg = activeOrFirstConfig(dev);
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
  // With a negative count the loops did not run and there is no list to free.
  if (count >= 0) libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return result;
}

}  // namespace zqkvo
