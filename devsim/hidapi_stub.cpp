// Stand-in for libhidapi-libusb.so.0 on the simulated bus. Built against the
// system's <hidapi/hidapi.h>, so struct layouts match the real library.
#include <hidapi/hidapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "bus.h"

using namespace devsim;

// Implements hidapi's C interface on the simulated bus, so that a program using the library
// reaches simulated devices. hid_enumerate gives out a heap list whose paths hid_open_path
// accepts; opening ties a Handle to one device and interface, and writes, reads and feature
// reports go through it until hid_close. Bus and handle state is used under b.mu, which is not
// recursive, so an entry point must release it before calling another that locks. Error texts are
// kept per handle, or in g_error when there is none.
struct hid_device_ {
  Handle h;
  hid_device_info* info = nullptr;
  std::wstring error;
};

namespace {

constexpr int kHidTimeoutMs = 1000;  // what hidapi uses for its OUT transfers
std::wstring g_error;                // last error without a device (under the bus lock)

// Turns each byte into one wide character without decoding, so it suits ASCII strings.
std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Uses malloc because freeInfo releases the copy with std::free; gives null when memory runs out.
wchar_t* wdup(const std::string& s) {
  std::wstring w = widen(s);
  auto* p = static_cast<wchar_t*>(std::malloc((w.size() + 1) * sizeof(wchar_t)));
  if (p) std::wmemcpy(p, w.c_str(), w.size() + 1);
  return p;
}

// Address 5, interface 0 gives "1-5:1.0". hid_open_path parses this same form, so the two must
// change together.
std::string pathOf(const Device& d, int iface) {
  char b[48];
  snprintf(b, sizeof b, "1-%d:1.%d", d.address, iface);
  return b;
}

// Lists the interfaces of class 3 (HID). Without one, the first interface stands in, so that a
// device marked is_hid can still be enumerated.
std::vector<int> hidIfaces(const Device& d) {
  std::vector<int> v;
  for (const auto& i : d.ifaces)
    if (i.cls == 3) v.push_back(i.number);
  if (v.empty() && !d.ifaces.empty()) v.push_back(d.ifaces[0].number);
  return v;
}

// The node owns its strings, and the caller releases both with freeInfo. calloc leaves any field
// not set below at zero.
hid_device_info* makeInfo(const Device& d, int iface) {
  auto* n = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
  if (!n) return nullptr;
  n->path = strdup(pathOf(d, iface).c_str());
  n->vendor_id = d.vid;
  n->product_id = d.pid;
  n->serial_number = wdup(d.serial);
  n->release_number = d.bcd;
  n->manufacturer_string = wdup(d.manufacturer);
  n->product_string = wdup(d.product);
  n->usage_page = 0xFF00;
  n->usage = 0x0001;
  n->interface_number = iface;
  n->next = nullptr;
  n->bus_type = HID_API_BUS_USB;
  return n;
}

// Reads `next` before freeing the node. A null list is fine, which hid_close relies on when no
// info was ever requested.
void freeInfo(hid_device_info* n) {
  while (n) {
    hid_device_info* next = n->next;
    std::free(n->path);
    std::free(n->serial_number);
    std::free(n->manufacturer_string);
    std::free(n->product_string);
    std::free(n);
    n = next;
  }
}

hid_device_info* enumerateLocked(Bus& b, unsigned short vid, unsigned short pid) {
  hid_device_info* head = nullptr;
  // Points at the link to fill next, so nodes are appended in bus order and the list stays
  // null-terminated even if makeInfo fails.
  hid_device_info** tail = &head;
  for (auto& d : b.listLocked()) {
    if (!d->is_hid) continue;
    // An id of 0 matches any device.
    if ((vid && d->vid != vid) || (pid && d->pid != pid)) continue;
    for (int i : hidIfaces(*d)) {
      *tail = makeInfo(*d, i);
      if (!*tail) break;
      tail = &(*tail)->next;
    }
  }
  return head;
}

void setError(hid_device* dev, const wchar_t* msg) {
  if (dev)
    dev->error = msg;
  else
    g_error = msg;
}

// Checks the device can take an OUT transfer; records a failed one.
bool outAllowed(Bus& b, hid_device* dev, int kind, const unsigned char* data, size_t n) {
  Device& d = *dev->h.dev;
  bool gone = b.goneLocked(d);
  // sendFailsLocked is asked only when the device is still present.
  if (gone || b.sendFailsLocked(d)) {
    // n can be 0 when the caller wrote nothing but a zero report id; the record then gets -1
    // instead of a first byte.
    b.recordLocked(d.id, kind, n ? data[0] : -1, data, n, kHidTimeoutMs, -1);
    setError(dev, gone ? L"device disconnected" : L"transfer failed");
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

int HID_API_EXPORT hid_init(void) {
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  // Only counted: the other calls get the bus from enter() themselves and do not need hid_init
  // first.
  ++b.counters.hid_init;
  return 0;
}

int HID_API_EXPORT hid_exit(void) {
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  ++b.counters.hid_exit;
  return 0;
}

struct hid_device_info HID_API_EXPORT* hid_enumerate(unsigned short vendor_id,
                                                     unsigned short product_id) {
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  if (b.enumerateFailsLocked()) {
    g_error = L"enumeration failed";
    return nullptr;
  }
  hid_device_info* head = enumerateLocked(b, vendor_id, product_id);
  // An empty result is not counted, because hid_free_enumeration ignores null; otherwise lists
  // given out and lists freed could never balance.
  if (head) {
    ++b.counters.device_lists;
    ++b.counters.hid_enumerations;
  }
  return head;
}

void HID_API_EXPORT hid_free_enumeration(struct hid_device_info* devs) {
  if (!devs) return;
  Bus& b = enter();
  {
    std::lock_guard<std::mutex> lk(b.mu);
    ++b.counters.device_lists_freed;
    ++b.counters.hid_enumerations_freed;
  }
  freeInfo(devs);
}

HID_API_EXPORT hid_device* hid_open_path(const char* path) {
  Bus& b = enter();
  if (!path) return nullptr;
  int addr = 0, cfg = 0, iface = 0;
  char tail = 0;
  // The trailing %c catches leftovers: "1-5:1.0" converts 3 items, "1-5:1.0x" converts 4 and is
  // refused.
  if (std::sscanf(path, "1-%d:%d.%d%c", &addr, &cfg, &iface, &tail) != 3) {
    std::lock_guard<std::mutex> lk(b.mu);
    g_error = L"no such device path";
    return nullptr;
  }
  std::lock_guard<std::mutex> lk(b.mu);
  for (auto& d : b.listLocked()) {
    if (d->address != addr || !d->is_hid) continue;
    Iface* f = d->ifaceByNumber(iface);
    if (!f) break;
    if (b.openFailsLocked(*d)) {
      g_error = L"open failed";
      return nullptr;
    }
    auto* dev = new hid_device();
    dev->h.dev = d;
    dev->h.hid = true;
    dev->h.iface = iface;
    f->kernel_driver = false;  // hidapi detaches the kernel's HID driver
    b.registerHandleLocked(&dev->h);
    return dev;
  }
  g_error = L"no such device path";
  return nullptr;
}

HID_API_EXPORT hid_device* hid_open(unsigned short vendor_id, unsigned short product_id,
                                    const wchar_t* serial_number) {
  Bus& b = enter();
  std::string path;
  {
    std::lock_guard<std::mutex> lk(b.mu);
    // Uses the internal list rather than hid_enumerate, so this lookup leaves the enumeration
    // counters alone.
    hid_device_info* list = enumerateLocked(b, vendor_id, product_id);
    for (hid_device_info* n = list; n; n = n->next) {
      // Without a serial number the first device with matching ids wins.
      if (serial_number && (!n->serial_number || std::wcscmp(serial_number, n->serial_number) != 0))
        continue;
      // Copied because freeInfo below releases the node's path.
      path = n->path;
      break;
    }
    freeInfo(list);
    if (path.empty()) {
      g_error = L"no matching device";
      return nullptr;
    }
  }
  // Called after the block has released the lock, since hid_open_path takes it again and would
  // otherwise deadlock.
  return hid_open_path(path.c_str());
}

int HID_API_EXPORT hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  if (!dev || !data || length == 0) return -1;
  Bus& b = enter();
  TransferTimer timer(b);
  std::lock_guard<std::mutex> lk(b.mu);
  Device& d = *dev->h.dev;
  const Iface* f = d.ifaceByNumber(dev->h.iface);
  // Type 3 is an interrupt endpoint. Without an interrupt OUT endpoint the report is recorded as
  // an output SET_REPORT on endpoint 0.
  bool intr = f && f->ep_out && f->ep_out_type == 3;
  int kind = intr ? DEVSIM_T_INTR_OUT : DEVSIM_T_OUTPUT_SET;
  // Report id 0 means "unnumbered": hidapi drops it from the wire.
  const unsigned char* wire = data;
  size_t n = length;
  // Writing {0, A, B} puts A, B on the wire, yet the call returns 3, because the result counts the
  // id byte.
  if (data[0] == 0) {
    ++wire;
    --n;
  }
  if (!outAllowed(b, dev, kind, wire, n)) return -1;
  b.sendToFirmwareLocked(d, kind, intr ? f->ep_out : 0, wire, n, kHidTimeoutMs,
                         static_cast<int>(length));
  return static_cast<int>(length);
}

int HID_API_EXPORT hid_read_timeout(hid_device* dev, unsigned char* data, size_t length,
                                    int milliseconds) {
  if (!dev || !data) return -1;
  Bus& b = enter();
  TransferTimer timer(b);
  // A unique_lock, because popLocked is handed the lock itself along with the timeout.
  std::unique_lock<std::mutex> lk(b.mu);
  Device& d = *dev->h.dev;
  const Iface* f = d.ifaceByNumber(dev->h.iface);
  if (!f || !f->ep_in) return -1;
  if (b.readFailsLocked(d)) {
    b.recordLocked(d.id, DEVSIM_T_HID_READ, -1, nullptr, 0, milliseconds, -1);
    setError(dev, L"read failed");
    return -1;
  }
  Bytes r;
  int rc = b.popLocked(lk, dev->h, f->ep_in, milliseconds, r);
  // A timeout returns 0 and leaves neither a record nor an error text.
  if (rc == 0) return 0;
  if (rc < 0) {
    b.recordLocked(d.id, DEVSIM_T_HID_READ, -1, nullptr, 0, milliseconds, -1);
    setError(dev, L"device disconnected");
    return -1;
  }
  // A report longer than the buffer is cut: 64 bytes read into 32 return 32, and the rest is lost
  // with r.
  size_t n = std::min(length, r.size());
  if (n) std::memcpy(data, r.data(), n);
  b.recordLocked(d.id, DEVSIM_T_HID_READ, r.empty() ? -1 : r[0], data, n, milliseconds,
                 static_cast<int>(n));
  return static_cast<int>(n);
}

// Its time goes to model_ns through hid_read_timeout.
int HID_API_EXPORT hid_read(hid_device* dev, unsigned char* data, size_t length) {
  if (!dev) return -1;
  bool nb;
  {
    Bus& b = enter();
    std::lock_guard<std::mutex> lk(b.mu);
    nb = dev->h.nonblocking;
  }
  // 0 polls and -1 waits without limit. The flag was read in its own block because
  // hid_read_timeout locks again.
  return hid_read_timeout(dev, data, length, nb ? 0 : -1);
}

int HID_API_EXPORT hid_set_nonblocking(hid_device* dev, int nonblock) {
  if (!dev) return -1;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  dev->h.nonblocking = nonblock != 0;
  return 0;
}

int HID_API_EXPORT hid_send_feature_report(hid_device* dev, const unsigned char* data,
                                           size_t length) {
  if (!dev || !data || length == 0) return -1;
  Bus& b = enter();
  TransferTimer timer(b);
  std::lock_guard<std::mutex> lk(b.mu);
  const unsigned char* wire = data;
  size_t n = length;
  // As in hid_write, a zero id is left off the wire but counted in the returned length.
  if (data[0] == 0) {
    ++wire;
    --n;
  }
  if (!outAllowed(b, dev, DEVSIM_T_FEATURE_SET, wire, n)) return -1;
  b.sendToFirmwareLocked(*dev->h.dev, DEVSIM_T_FEATURE_SET, 0, wire, n, kHidTimeoutMs,
                         static_cast<int>(length));
  return static_cast<int>(length);
}

int HID_API_EXPORT hid_get_feature_report(hid_device* dev, unsigned char* data, size_t length) {
  if (!dev || !data || length == 0) return -1;
  Bus& b = enter();
  TransferTimer timer(b);
  std::lock_guard<std::mutex> lk(b.mu);
  Device& d = *dev->h.dev;
  int id = data[0];
  int rc = -1;
  // An unplugged device, or one without firmware, keeps rc at -1 and is still recorded below.
  if (d.plugged && d.fw) {
    // Unnumbered reports come without the id byte; hidapi leaves data[0] alone.
    unsigned char* dst = id == 0 ? data + 1 : data;
    // With id 0 and a 9-byte buffer the firmware gets 8 bytes of room; if it fills them, the call
    // returns 9, counting the id byte.
    size_t room = id == 0 ? length - 1 : length;
    rc = d.fw->onFeatureGet(d, static_cast<std::uint8_t>(id), dst, room);
    if (rc >= 0 && id == 0) ++rc;
  }
  b.recordLocked(d.id, DEVSIM_T_FEATURE_GET, id, rc > 0 ? data : nullptr,
                 rc > 0 ? static_cast<size_t>(rc) : 0, kHidTimeoutMs, rc);
  if (rc < 0) setError(dev, L"get feature report failed");
  return rc;
}

int HID_API_EXPORT hid_get_input_report(hid_device* dev, unsigned char* data, size_t length) {
  if (!dev || !data || length == 0) return -1;
  Bus& b = enter();
  TransferTimer timer(b);
  std::lock_guard<std::mutex> lk(b.mu);
  // GET_REPORT(Input) is answered by no simulated firmware.
  b.recordLocked(dev->h.dev->id, DEVSIM_T_CONTROL, data[0], data, 1, kHidTimeoutMs, -1);
  setError(dev, L"get input report failed");
  return -1;
}

void HID_API_EXPORT hid_close(hid_device* dev) {
  if (!dev) return;
  Bus& b = enter();
  {
    std::lock_guard<std::mutex> lk(b.mu);
    // Undoes the detach made by hid_open_path, but only a HID-class interface goes back to the
    // kernel driver.
    if (Iface* f = dev->h.dev->ifaceByNumber(dev->h.iface)) f->kernel_driver = f->cls == 3;
    // Must come before the delete, since the registered Handle lives inside dev.
    b.unregisterHandleLocked(&dev->h);
  }
  freeInfo(dev->info);
  delete dev;
}

static int copyString(hid_device* dev, const std::string Device::*field, wchar_t* string,
                      size_t maxlen) {
  if (!dev || !string || maxlen == 0) return -1;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  const Device& d = *dev->h.dev;
  if (!d.plugged) return -1;
  std::wstring w = widen(d.*field);
  std::wcsncpy(string, w.c_str(), maxlen);
  // wcsncpy adds no terminator when the text fills the buffer: "ABCDE" with maxlen 4 ends up as
  // "ABC".
  string[maxlen - 1] = L'\0';
  return 0;
}

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device* dev, wchar_t* string,
                                                    size_t maxlen) {
  return copyString(dev, &Device::manufacturer, string, maxlen);
}
int HID_API_EXPORT_CALL hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return copyString(dev, &Device::product, string, maxlen);
}
int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device* dev, wchar_t* string,
                                                     size_t maxlen) {
  return copyString(dev, &Device::serial, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_indexed_string(hid_device* dev, int, wchar_t*, size_t) {
  if (dev) dev->error = L"indexed strings are not supported";
  return -1;
}

struct hid_device_info HID_API_EXPORT* hid_get_device_info(hid_device* dev) {
  if (!dev) return nullptr;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  // Built on the first request and reused afterwards. The handle owns it, so the caller must not
  // free it, and it stays valid until hid_close.
  if (!dev->info) dev->info = makeInfo(*dev->h.dev, dev->h.iface);
  return dev->info;
}

HID_API_EXPORT const wchar_t* hid_error(hid_device* dev) {
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  const std::wstring& e = dev ? dev->error : g_error;
  // The pointer refers to the stored string, so a later error or hid_close can invalidate it.
  // Successful calls do not clear an earlier message.
  return e.empty() ? L"Success" : e.c_str();
}

HID_API_EXPORT const struct hid_api_version* hid_version(void) {
  static const hid_api_version v = {HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR,
                                    HID_API_VERSION_PATCH};
  return &v;
}

HID_API_EXPORT const char* hid_version_str(void) { return HID_API_VERSION_STR; }

// Opening from a system file descriptor has no counterpart on the simulated bus, so it gives null
// for any arguments.
HID_API_EXPORT hid_device* hid_libusb_wrap_sys_device(intptr_t, int) { return nullptr; }

}  // extern "C"
