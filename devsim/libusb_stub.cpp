// Stand-in for libusb-1.0.so.0 (synchronous API) on the simulated bus. Built
// against the system's <libusb-1.0/libusb.h> so structures and error codes
// match the real library.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bus.h"

using namespace devsim;

// One library context. `refs` rises above 1 just for the default context, which repeated
// `libusb_init(NULL)` calls share; a context asked for by pointer is new on each init. `cache`
// does not own what it points to: an entry holds no reference, and `unrefLocked` removes it when
// the last reference goes.
struct libusb_context {
  int refs = 1;
  std::map<int, libusb_device*> cache;  // live device objects by device id
};

// A device object as the caller sees it. References are held by returned device lists, by open
// handles and by `libusb_ref_device`; the object is deleted when they reach zero.
struct libusb_device {
  // Null once `libusb_exit` has destroyed the context while this object was still referenced. Code
  // that drops a reference must test it before touching the cache.
  libusb_context* ctx;
  std::shared_ptr<Device> dev;
  int refs;
};

// An open handle. `udev` carries one reference, taken in `openLocked` and given back in
// `libusb_close`. The address of `h` is registered with the bus, so the struct has to stay where
// it was allocated until it is unregistered.
struct libusb_device_handle {
  libusb_device* udev;
  Handle h;
};

namespace {

// Context used when callers pass NULL: created by the first `libusb_init(NULL)`, counted up by
// later ones, reset to null by the `libusb_exit` that drops the last count.
libusb_context* g_default = nullptr;  // under the bus lock

// Maps a caller's context argument to a real one. The result is null when the default context is
// wanted but not initialised, so callers have to check it before using the cache.
libusb_context* resolveLocked(libusb_context* ctx) {
  if (ctx) return ctx;
  if (!g_default)
    fprintf(stderr, "devsim: libusb called with the default context before libusb_init\n");
  return g_default;
}

// Returns the context's object for `d` with one reference added for the caller, who must drop it.
// Asking twice while the object lives gives the same pointer with `refs` at 2, so callers can
// compare device pointers between lists.
libusb_device* deviceObjLocked(Bus& b, libusb_context* ctx, const std::shared_ptr<Device>& d) {
  auto it = ctx->cache.find(d->id);
  // A match on id alone is not enough: the entry may belong to another Device object with that id.
  // It is then replaced below, and the old object lives on until its own references are gone.
  if (it != ctx->cache.end() && it->second->dev == d) {
    ++it->second->refs;
    return it->second;
  }
  auto* u = new libusb_device{ctx, d, 1};
  ctx->cache[d->id] = u;
  ++b.counters.usb_devices_live;
  return u;
}

// Drops one reference and deletes the object at zero. The last drop reads `u->ctx`, so an object
// whose context is gone must not come here; `libusb_unref_device` and `libusb_close` handle that
// case themselves.
void unrefLocked(Bus& b, libusb_device* u) {
  if (!u || --u->refs > 0) return;
  auto it = u->ctx->cache.find(u->dev->id);
  // The slot may already hold a newer object for the same id, so it is erased just when it still
  // points to `u`.
  if (it != u->ctx->cache.end() && it->second == u) u->ctx->cache.erase(it);
  --b.counters.usb_devices_live;
  delete u;
}

// Builds the configuration descriptor as a tree of separate calloc blocks: the config, an
// interface array, one alternate-setting array per interface and one endpoint array per setting.
// `libusb_free_config_descriptor` walks the same shape, so a change to the allocation here needs
// the matching change there.
libusb_config_descriptor* buildConfig(const Device& d) {
  auto* c =
      static_cast<libusb_config_descriptor*>(std::calloc(1, sizeof(libusb_config_descriptor)));
  c->bLength = LIBUSB_DT_CONFIG_SIZE;
  c->bDescriptorType = LIBUSB_DT_CONFIG;
  c->bNumInterfaces = static_cast<uint8_t>(d.ifaces.size());
  c->bConfigurationValue = 1;
  // Bus-powered, no remote wakeup. MaxPower counts in units of 2 mA, so 50 means 100 mA.
  c->bmAttributes = 0x80;
  c->MaxPower = 50;
  // Sums the size the descriptor would have on the wire, not the size of these structs. One
  // interface with one setting and two endpoints gives 9 + 9 + 2 * 7 = 32.
  unsigned total = LIBUSB_DT_CONFIG_SIZE;
  // The extra element keeps the allocation size above zero for a device without interfaces.
  auto* ifs =
      static_cast<libusb_interface*>(std::calloc(d.ifaces.size() + 1, sizeof(libusb_interface)));
  for (std::size_t i = 0; i < d.ifaces.size(); ++i) {
    const Iface& f = d.ifaces[i];
    auto* alts = static_cast<libusb_interface_descriptor*>(
        std::calloc(f.alts, sizeof(libusb_interface_descriptor)));
    // Each alternate setting of an interface gets the same endpoints; just the setting number
    // differs.
    for (int a = 0; a < f.alts; ++a) {
      libusb_interface_descriptor& id = alts[a];
      id.bLength = LIBUSB_DT_INTERFACE_SIZE;
      id.bDescriptorType = LIBUSB_DT_INTERFACE;
      id.bInterfaceNumber = f.number;
      id.bAlternateSetting = static_cast<uint8_t>(a);
      id.bInterfaceClass = f.cls;
      // An endpoint address of 0 means the interface has no endpoint in that direction.
      int n = (f.ep_in ? 1 : 0) + (f.ep_out ? 1 : 0);
      id.bNumEndpoints = static_cast<uint8_t>(n);
      total += LIBUSB_DT_INTERFACE_SIZE + n * LIBUSB_DT_ENDPOINT_SIZE;
      // `endpoint` stays null from calloc, which the matching free accepts.
      if (!n) continue;
      auto* eps = static_cast<libusb_endpoint_descriptor*>(
          std::calloc(n, sizeof(libusb_endpoint_descriptor)));
      int k = 0;
      for (auto [addr, type] :
           {std::pair{f.ep_in, f.ep_in_type}, std::pair{f.ep_out, f.ep_out_type}}) {
        if (!addr) continue;
        eps[k].bLength = LIBUSB_DT_ENDPOINT_SIZE;
        eps[k].bDescriptorType = LIBUSB_DT_ENDPOINT;
        eps[k].bEndpointAddress = addr;
        eps[k].bmAttributes = type;
        eps[k].wMaxPacketSize = f.packet_size;
        // Type 3 is interrupt, the transfer type polled at an interval; other types get 0.
        eps[k].bInterval = type == 3 ? 1 : 0;
        ++k;
      }
      id.endpoint = eps;
    }
    ifs[i].altsetting = alts;
    ifs[i].num_altsetting = f.alts;
  }
  c->interface = ifs;
  c->wTotalLength = static_cast<uint16_t>(total);
  return c;
}

// Shared body of the three config descriptor getters. `active` makes an unconfigured device answer
// NOT_FOUND, while lookups by index or value still succeed. The caller owns the result and returns
// it through `libusb_free_config_descriptor`, which lowers the live count raised here.
int configOut(libusb_device* u, libusb_config_descriptor** config, bool active) {
  if (!u || !config) return LIBUSB_ERROR_INVALID_PARAM;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  if (active && u->dev->no_active_config) return LIBUSB_ERROR_NOT_FOUND;
  *config = buildConfig(*u->dev);
  ++b.counters.config_descs_live;
  return LIBUSB_SUCCESS;
}

// Opens a handle on `u` and takes a reference of its own, so the caller may drop its reference
// straight after. `*out` is left untouched on failure.
int openLocked(Bus& b, libusb_device* u, libusb_device_handle** out) {
  Device& d = *u->dev;
  if (b.goneLocked(d)) return LIBUSB_ERROR_NO_DEVICE;
  if (b.openFailsLocked(d)) return LIBUSB_ERROR_ACCESS;
  auto* h = new libusb_device_handle{u, Handle{}};
  h->h.dev = u->dev;
  ++u->refs;
  // Registered after `dev` is set and before the caller can see the handle; `libusb_close` must
  // unregister it before freeing the memory.
  b.registerHandleLocked(&h->h);
  *out = h;
  return LIBUSB_SUCCESS;
}

// The index numbers are the ones reported in `iManufacturer`, `iProduct` and `iSerialNumber`. An
// unknown index and an unset string both give an empty result, which callers turn into a PIPE
// error.
std::string stringDesc(const Device& d, uint8_t idx) {
  switch (idx) {
    case 1:
      return d.manufacturer;
    case 2:
      return d.product;
    case 3:
      return d.serial;
    default:
      return std::string();
  }
}

// Waits until `ep` of h has a message queued: 1, 0 on time-out, -1 when the
// device is gone and nothing is queued. Devices with instant time-outs give
// 0 at once when nothing is queued or scheduled.
int waitQueuedLocked(Bus& b, std::unique_lock<std::mutex>& lk, Handle& h, std::uint8_t ep,
                     int timeout_ms) {
  // Done before the deadline is computed, so time spent held does not eat into the caller's
  // time-out.
  b.waitWhileHeldLocked(lk, *h.dev);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    // Tested before the device's presence, so a message queued just before the device vanishes
    // during the wait is still delivered. The loop also covers wake-ups meant for other waiters.
    if (!h.queues[ep].empty()) return 1;
    if (b.goneLocked(*h.dev)) return -1;
    // Zero here means poll once. `bulkIn` turns libusb's 0, which means no time limit, into -1
    // before calling.
    if (timeout_ms == 0) return 0;
    if (h.dev->instant_timeouts && b.pendingLocked(h.dev->id) == 0) return 0;
    if (timeout_ms < 0) {
      b.cv.wait(lk);
    } else if (b.cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      // A message can arrive as the deadline passes, so the queue is checked once more.
      return h.queues[ep].empty() ? 0 : 1;
    }
  }
}

// A halted endpoint answers PIPE until clear_halt; a stall with more to come
// halts it again on its next transfer.
bool stalledLocked(Device& d, std::uint8_t ep) {
  auto it = d.faults.stalls.find(ep);
  if (it == d.faults.stalls.end()) return false;
  Faults::Stall& s = it->second;
  if (s.rearm) {
    s.rearm = false;
    s.halted = true;
  }
  return s.halted;
}

// Bulk IN on a stream: a read whose length is a multiple of wMaxPacketSize
// takes that much of the current message and leaves the rest queued; a
// message shorter than the read ends it short; any other read shorter than
// the message overflows, as on a real bus.
int bulkIn(Bus& b, std::unique_lock<std::mutex>& lk, libusb_device_handle* h, unsigned char ep,
           unsigned char* data, int length, int* transferred, unsigned timeout) {
  // The caller has already checked that the device is present, the endpoint exists and it is not
  // halted. The lock is released while waiting, so the device may still go away before a message
  // arrives.
  Device& d = *h->h.dev;
  int tmo = static_cast<int>(timeout);
  int rc = waitQueuedLocked(b, lk, h->h, ep, timeout == 0 ? -1 : tmo);
  if (rc == 0) {
    b.recordLocked(d.id, DEVSIM_T_BULK_IN, -1, nullptr, 0, tmo, LIBUSB_ERROR_TIMEOUT, length);
    return LIBUSB_ERROR_TIMEOUT;
  }
  if (rc < 0) {
    b.recordLocked(d.id, DEVSIM_T_BULK_IN, -1, nullptr, 0, tmo, LIBUSB_ERROR_NO_DEVICE, length);
    return LIBUSB_ERROR_NO_DEVICE;
  }
  auto& q = h->h.queues[ep];
  // Bytes of the front message already handed out by earlier reads. It has to return to 0 when
  // that message is popped, or the next message would lose its start.
  std::size_t& off = h->h.taken[ep];
  const Bytes& m = q.front();
  // The clamp keeps the unsigned subtraction from wrapping.
  std::size_t left = m.size() - std::min(off, m.size());
  std::size_t want = static_cast<std::size_t>(length);
  const Iface* f = d.ifaceByEp(ep);
  // Falls back to 64 so the modulo below cannot divide by zero.
  std::size_t mps = f && f->packet_size ? f->packet_size : 64;
  int result = LIBUSB_SUCCESS;
  std::size_t n;
  bool pop = true;
  // With a 150-byte message and 64-byte packets, a read of 128 takes 128 and keeps the message;
  // the next read of 64 finds 22 left, returns 22 and pops it. A first read of 100 would instead
  // fill its 100 bytes, report OVERFLOW and drop the other 50.
  if (want >= left) {
    n = left;
  } else if (want % mps == 0) {
    n = want;
    pop = false;
  } else {
    n = want;
    result = LIBUSB_ERROR_OVERFLOW;
  }
  // `m` refers into the queue, so the copy must come before `pop_front`.
  if (n) std::memcpy(data, m.data() + off, n);
  b.recordLocked(d.id, DEVSIM_T_BULK_IN, -1, data, n, tmo, result, length);
  if (pop) {
    q.pop_front();
    off = 0;
  } else {
    off += n;
  }
  // Set on overflow too, so the caller can tell how many bytes in the buffer are valid.
  if (transferred) *transferred = static_cast<int>(n);
  return result;
}

// Common path of bulk and interrupt transfers in both directions. Presence, endpoint and halt are
// checked in that order, then OUT data goes to the firmware and IN data comes from the handle's
// queues. Failures of those checks are recorded with the outgoing data for OUT and with no data
// for IN.
int transfer(libusb_device_handle* h, unsigned char ep, unsigned char* data, int length,
             int* transferred, unsigned timeout, bool bulk) {
  // Cleared before any check, so an early return leaves the caller with 0 and not an old count.
  if (transferred) *transferred = 0;
  // A null buffer is accepted when the length is 0.
  if (!h || (length > 0 && !data) || length < 0) return LIBUSB_ERROR_INVALID_PARAM;
  Bus& b = enter();
  // Declared before the lock, so it is destroyed after the unlock and spans the wait for the lock
  // as well.
  TransferTimer timer(b);
  // A `unique_lock` because the IN paths must release the mutex while they wait; with it held
  // throughout, no other thread could queue the message.
  std::unique_lock<std::mutex> lk(b.mu);
  Device& d = *h->h.dev;
  bool in = (ep & 0x80) != 0;
  int kind = bulk ? (in ? DEVSIM_T_BULK_IN : DEVSIM_T_BULK_OUT)
                  : (in ? DEVSIM_T_INTR_IN : DEVSIM_T_INTR_OUT);
  int tmo = static_cast<int>(timeout);
  // The requested length is logged for bulk IN alone, where it decides how a message is split; -1
  // fills the field otherwise.
  int req = kind == DEVSIM_T_BULK_IN ? length : -1;
  auto record = [&](const unsigned char* p, std::size_t n, int rc) {
    // Interrupt data is logged with its first byte as the report id; bulk data has none, hence -1.
    int rid = (!bulk && p && n) ? p[0] : -1;
    b.recordLocked(d.id, kind, rid, p, n, tmo, rc, req);
  };
  if (b.goneLocked(d)) {
    record(in ? nullptr : data, in ? 0 : static_cast<std::size_t>(length), LIBUSB_ERROR_NO_DEVICE);
    return LIBUSB_ERROR_NO_DEVICE;
  }
  if (!d.ifaceByEp(ep)) {
    record(in ? nullptr : data, in ? 0 : static_cast<std::size_t>(length), LIBUSB_ERROR_NOT_FOUND);
    return LIBUSB_ERROR_NOT_FOUND;
  }
  if (stalledLocked(d, ep)) {
    record(in ? nullptr : data, in ? 0 : static_cast<std::size_t>(length), LIBUSB_ERROR_PIPE);
    return LIBUSB_ERROR_PIPE;
  }
  if (!in) {
    if (b.sendFailsLocked(d)) {
      record(data, static_cast<std::size_t>(length), LIBUSB_ERROR_IO);
      return LIBUSB_ERROR_IO;
    }
    int moved = length;
    // A one-shot limit, with -1 meaning none. With a limit of 10, a 64-byte write hands 10 bytes
    // to the firmware and returns success with `*transferred` at 10; the next write goes through
    // whole.
    if (d.faults.short_write >= 0) {
      moved = std::min(length, d.faults.short_write);
      d.faults.short_write = -1;
    }
    b.sendToFirmwareLocked(d, kind, ep, data, static_cast<std::size_t>(moved), tmo, moved);
    if (transferred) *transferred = moved;
    return LIBUSB_SUCCESS;
  }
  // Checked before any wait, so a forced read failure returns at once and takes nothing from the
  // queue.
  if (b.readFailsLocked(d)) {
    record(nullptr, 0, LIBUSB_ERROR_IO);
    return LIBUSB_ERROR_IO;
  }
  if (bulk) return bulkIn(b, lk, h, ep, data, length, transferred, timeout);
  Bytes r;
  // Interrupt IN works in whole messages, with no carry-over between reads as in `bulkIn`. A
  // libusb time-out of 0 becomes -1, to wait without a limit.
  int rc = b.popLocked(lk, h->h, ep, timeout == 0 ? -1 : tmo, r);
  if (rc == 0) return LIBUSB_ERROR_TIMEOUT;
  if (rc < 0) {
    record(nullptr, 0, LIBUSB_ERROR_NO_DEVICE);
    return LIBUSB_ERROR_NO_DEVICE;
  }
  // A message longer than the buffer is cut and reported as OVERFLOW: 64 bytes into a 32-byte
  // buffer gives 32 bytes, `*transferred` at 32 and the error. The rest is not kept for a later
  // read.
  std::size_t n = std::min(static_cast<std::size_t>(length), r.size());
  if (n) std::memcpy(data, r.data(), n);
  if (transferred) *transferred = static_cast<int>(n);
  int result = r.size() > static_cast<std::size_t>(length) ? LIBUSB_ERROR_OVERFLOW : LIBUSB_SUCCESS;
  record(data, n, result);
  return result;
}

// Interface class 3 is HID. Several calls use this to decide whether they are recorded.
bool hasHidIface(const Device& d) {
  for (const auto& f : d.ifaces)
    if (f.cls == 3) return true;
  return false;
}

// Runs `op` on interface `n` of an open handle whose device is still
// attached, under the bus lock; the common checks of the interface calls.
// `kind` != 0: the call is recorded on devices without a HID interface.
template <class Op>
int onIface(libusb_device_handle* h, int n, Op op, int kind = 0) {
  // `op` runs with the bus lock held, so it must not call a function that locks the bus again. It
  // is skipped when the device is gone or has no such interface, and its return value becomes the
  // result of the call.
  if (!h) return LIBUSB_ERROR_INVALID_PARAM;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  Device& d = *h->h.dev;
  Iface* f = d.ifaceByNumber(n);
  int rc = b.goneLocked(d) ? LIBUSB_ERROR_NO_DEVICE : !f ? LIBUSB_ERROR_NOT_FOUND : op(*f);
  // Failed calls are recorded too, with the interface number as a single data byte.
  if (kind && !hasHidIface(d)) {
    std::uint8_t num = static_cast<std::uint8_t>(n);
    b.recordLocked(d.id, kind, -1, &num, 1, 0, rc);
  }
  return rc;
}

}  // namespace

extern "C" {

// A non-null `ctx` gets a fresh context; null creates or shares the default one. Each successful
// init needs its own `libusb_exit`.
int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  ++b.counters.usb_init;
  if (ctx) {
    *ctx = new libusb_context();
    ++b.counters.usb_contexts_live;
  } else if (g_default) {
    ++g_default->refs;
  } else {
    g_default = new libusb_context();
    ++b.counters.usb_contexts_live;
  }
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  // Counted even when there is no context to close.
  ++b.counters.usb_exit;
  libusb_context* c = ctx ? ctx : g_default;
  if (!c) return;
  // After two `libusb_init(NULL)` calls, the first exit stops here and the second destroys the
  // context.
  if (--c->refs > 0) return;
  // Without this, later calls with a null context would use freed memory.
  if (c == g_default) g_default = nullptr;
  --b.counters.usb_contexts_live;
  // Device objects still referenced stay valid (their context pointer is
  // only used for the cache, which dies here).
  for (auto& [id, u] : c->cache) u->ctx = nullptr;
  delete c;
}

void LIBUSB_CALL libusb_set_debug(libusb_context*, int) {}

// Accepts and ignores any option, so callers that set a log level carry on.
int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option, ...) {
  return LIBUSB_SUCCESS;
}

const struct libusb_version* LIBUSB_CALL libusb_get_version(void) {
  // Static, so the returned pointer stays valid for the life of the program.
  static const libusb_version v = {1, 0, 26, 11785, "", "devsim"};
  return &v;
}

int LIBUSB_CALL libusb_has_capability(uint32_t cap) {
  // Hotplug is not claimed, in line with `libusb_hotplug_register_callback`, which returns "not
  // supported".
  return cap == LIBUSB_CAP_HAS_CAPABILITY || cap == LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER;
}

// Returns string literals, which the caller must not free. Unknown codes get a placeholder and not
// null, so the result can be printed directly.
const char* LIBUSB_CALL libusb_error_name(int code) {
  switch (code) {
    case LIBUSB_SUCCESS:
      return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_ERROR_IO:
      return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
      return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
      return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
      return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
      return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
      return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
      return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
      return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
      return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
      return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
      return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER:
      return "LIBUSB_ERROR_OTHER";
    default:
      return "**UNKNOWN**";
  }
}

// LIBUSB_ERROR_OTHER has no case of its own and shares the default text with unknown codes.
const char* LIBUSB_CALL libusb_strerror(int code) {
  switch (code) {
    case LIBUSB_SUCCESS:
      return "Success";
    case LIBUSB_ERROR_IO:
      return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM:
      return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS:
      return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE:
      return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND:
      return "Entity not found";
    case LIBUSB_ERROR_BUSY:
      return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT:
      return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW:
      return "Overflow";
    case LIBUSB_ERROR_PIPE:
      return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED:
      return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM:
      return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return "Operation not supported or unimplemented on this platform";
    default:
      return "Other error";
  }
}

int LIBUSB_CALL libusb_setlocale(const char*) { return LIBUSB_SUCCESS; }

// Returns the number of devices, or a negative error with `*list` unset. The caller owns the
// array, and each entry carries one reference.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
  if (!list) return LIBUSB_ERROR_INVALID_PARAM;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  libusb_context* c = resolveLocked(ctx);
  if (!c) return LIBUSB_ERROR_INVALID_PARAM;
  if (b.enumerateFailsLocked()) return LIBUSB_ERROR_IO;
  auto devs = b.listLocked();
  // One slot more than there are devices: calloc leaves it null, and `libusb_free_device_list`
  // stops at that null.
  auto** arr = static_cast<libusb_device**>(std::calloc(devs.size() + 1, sizeof(libusb_device*)));
  if (!arr) return LIBUSB_ERROR_NO_MEM;
  for (std::size_t i = 0; i < devs.size(); ++i) arr[i] = deviceObjLocked(b, c, devs[i]);
  ++b.counters.device_lists;
  *list = arr;
  return static_cast<ssize_t>(devs.size());
}

// With `unref_devices` at 0 just the array goes, and the caller keeps one reference per entry to
// drop later.
void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
  if (!list) return;
  Bus& b = enter();
  {
    std::lock_guard<std::mutex> lk(b.mu);
    ++b.counters.device_lists_freed;
    if (unref_devices)
      for (libusb_device** p = list; *p; ++p) unrefLocked(b, *p);
  }
  std::free(list);
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
  if (!dev) return nullptr;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  ++dev->refs;
  return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
  if (!dev) return;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  // `unrefLocked` would follow the null context to reach the cache, so the count is handled here.
  if (!dev->ctx) {  // context already gone
    if (--dev->refs <= 0) {
      --b.counters.usb_devices_live;
      delete dev;
    }
    return;
  }
  unrefLocked(b, dev);
}

// Filled from the simulated device without I/O, so it also works on a device that has been
// detached. `libusb_control_transfer` builds the same descriptor as raw bytes; keep the two in
// step.
int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev,
                                             struct libusb_device_descriptor* desc) {
  if (!dev || !desc) return LIBUSB_ERROR_INVALID_PARAM;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  const Device& d = *dev->dev;
  std::memset(desc, 0, sizeof *desc);
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  // Binary-coded decimal: 0x0200 is USB 2.00.
  desc->bcdUSB = 0x0200;
  desc->bDeviceClass = d.device_class;
  desc->bMaxPacketSize0 = 64;
  desc->idVendor = d.vid;
  desc->idProduct = d.pid;
  desc->bcdDevice = d.bcd;
  // String indexes as understood by `stringDesc`. A serial index of 0 tells the host there is no
  // serial number.
  desc->iManufacturer = 1;
  desc->iProduct = 2;
  desc->iSerialNumber = d.serial.empty() ? 0 : 3;
  desc->bNumConfigurations = 1;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev,
                                                    struct libusb_config_descriptor** config) {
  return configOut(dev, config, true);
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t index,
                                             struct libusb_config_descriptor** config) {
  // The index counts from 0 while the configuration value is 1; both name the single
  // configuration.
  if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
  return configOut(dev, config, false);
}

int LIBUSB_CALL libusb_get_config_descriptor_by_value(libusb_device* dev, uint8_t value,
                                                      struct libusb_config_descriptor** config) {
  if (value != 1) return LIBUSB_ERROR_NOT_FOUND;
  return configOut(dev, config, false);
}

// Takes apart what `buildConfig` made, innermost blocks first, because each level holds the
// pointers to the next. The memory belongs to the caller alone, so the lock is needed just for the
// counter.
void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
  if (!config) return;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& f = config->interface[i];
    for (int a = 0; a < f.num_altsetting; ++a)
      std::free(const_cast<libusb_endpoint_descriptor*>(f.altsetting[a].endpoint));
    std::free(const_cast<libusb_interface_descriptor*>(f.altsetting));
  }
  std::free(const_cast<libusb_interface*>(config->interface));
  std::free(config);
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  --b.counters.config_descs_live;
}

// The simulation has a single bus, number 1.
uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device*) { return 1; }

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
  if (!dev) return 0;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  return static_cast<uint8_t>(dev->dev->address);
}

// The address doubles as the port number, so each device appears on its own port directly below
// the root, which fits `libusb_get_parent` returning null.
uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device* dev) {
  return libusb_get_device_address(dev);
}

// The path is one hop long, so one byte is written and 1 returned. Bad arguments give OVERFLOW,
// the same code as a buffer with no room.
int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int len) {
  if (!dev || !port_numbers || len <= 0) return LIBUSB_ERROR_OVERFLOW;
  port_numbers[0] = libusb_get_device_address(dev);
  return 1;
}

int LIBUSB_CALL libusb_get_port_path(libusb_context*, libusb_device* dev, uint8_t* path,
                                     uint8_t len) {
  return libusb_get_port_numbers(dev, path, len);
}

libusb_device* LIBUSB_CALL libusb_get_parent(libusb_device*) { return nullptr; }

int LIBUSB_CALL libusb_get_device_speed(libusb_device*) { return LIBUSB_SPEED_FULL; }

int LIBUSB_CALL libusb_get_max_packet_size(libusb_device* dev, unsigned char endpoint) {
  if (!dev) return LIBUSB_ERROR_INVALID_PARAM;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  const Iface* f = dev->dev->ifaceByEp(endpoint);
  // The casts give both branches the type int, since one is a size and the other an enum value.
  return f ? static_cast<int>(f->packet_size) : static_cast<int>(LIBUSB_ERROR_NOT_FOUND);
}

int LIBUSB_CALL libusb_get_max_iso_packet_size(libusb_device* dev, unsigned char endpoint) {
  return libusb_get_max_packet_size(dev, endpoint);
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
  if (!dev || !dev_handle) return LIBUSB_ERROR_INVALID_PARAM;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  return openLocked(b, dev, dev_handle);
}

// Tries the first device with matching ids and returns null if that one fails to open, without
// going on to a second match.
libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context* ctx,
                                                                  uint16_t vendor_id,
                                                                  uint16_t product_id) {
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  libusb_context* c = resolveLocked(ctx);
  if (!c) return nullptr;
  for (auto& d : b.listLocked()) {
    if (d->vid != vendor_id || d->pid != product_id) continue;
    libusb_device* u = deviceObjLocked(b, c, d);
    libusb_device_handle* h = nullptr;
    openLocked(b, u, &h);
    // Gives back the lookup's reference. After a successful open the handle holds its own; after a
    // failed one this may delete the object.
    unrefLocked(b, u);
    return h;
  }
  return nullptr;
}

// Frees the interfaces this handle had claimed, unregisters it and drops its device reference.
// Claims live on the shared device, so without the loop they would block other handles after this
// one is gone.
void LIBUSB_CALL libusb_close(libusb_device_handle* h) {
  if (!h) return;
  Bus& b = enter();
  {
    std::lock_guard<std::mutex> lk(b.mu);
    Device& d = *h->h.dev;
    for (int n : h->h.claimed) {
      if (Iface* f = d.ifaceByNumber(n)) {
        f->claimed = false;
        // Undoes the automatic detach. Just HID interfaces have a kernel driver to return to in
        // this simulation.
        if (h->h.auto_detach && f->cls == 3) f->kernel_driver = true;
      }
    }
    b.unregisterHandleLocked(&h->h);
    libusb_device* u = h->udev;
    // The context may have been closed before the handle; the count is then dropped without
    // touching a cache.
    if (u->ctx) {
      unrefLocked(b, u);
    } else if (--u->refs <= 0) {
      --b.counters.usb_devices_live;
      delete u;
    }
  }
  // Outside the lock, which is possible because the bus no longer knows the handle.
  delete h;
}

// The pointer is borrowed: no reference is added, so it must be kept with `libusb_ref_device` if
// it is to outlive the handle.
libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* h) {
  return h ? h->udev : nullptr;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* h, int n) {
  return onIface(
      h, n,
      [&](Iface& f) {
        auto& mine = h->h.claimed;
        // Claiming again through the same handle succeeds and changes nothing, so the list holds
        // no duplicates.
        if (std::find(mine.begin(), mine.end(), n) != mine.end()) return LIBUSB_SUCCESS;
        // Claimed, but not by this handle, so another one has it.
        if (f.claimed) return LIBUSB_ERROR_BUSY;
        // A bound kernel driver blocks the claim unless auto-detach is on, in which case it is
        // unbound here and bound again on release or close.
        if (f.kernel_driver) {
          if (!h->h.auto_detach) return LIBUSB_ERROR_BUSY;
          f.kernel_driver = false;
        }
        f.claimed = true;
        mine.push_back(n);
        return LIBUSB_SUCCESS;
      },
      DEVSIM_T_CLAIM);
}

// Does not go through `onIface`, which skips the work on a detached device. The claim has to be
// dropped even then, and the caller still gets NO_DEVICE.
int LIBUSB_CALL libusb_release_interface(libusb_device_handle* h, int n) {
  if (!h) return LIBUSB_ERROR_INVALID_PARAM;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  auto& mine = h->h.claimed;
  auto it = std::find(mine.begin(), mine.end(), n);
  Device& d = *h->h.dev;
  std::uint8_t num = static_cast<std::uint8_t>(n);
  if (it == mine.end()) {
    if (!hasHidIface(d))
      b.recordLocked(d.id, DEVSIM_T_RELEASE, -1, &num, 1, 0, LIBUSB_ERROR_NOT_FOUND);
    return LIBUSB_ERROR_NOT_FOUND;
  }
  mine.erase(it);
  if (Iface* f = d.ifaceByNumber(n)) {
    f->claimed = false;
    if (h->h.auto_detach && f->cls == 3) f->kernel_driver = true;
  }
  int rc = b.goneLocked(d) ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS;
  if (!hasHidIface(d)) b.recordLocked(d.id, DEVSIM_T_RELEASE, -1, &num, 1, 0, rc);
  return rc;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* h, int n, int alt) {
  return onIface(h, n, [&](Iface& f) {
    // Checks the range and stores nothing: with 2 settings, 0 and 1 succeed and 2 is NOT_FOUND.
    return alt < 0 || alt >= f.alts ? LIBUSB_ERROR_NOT_FOUND : LIBUSB_SUCCESS;
  });
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* h, int n) {
  return onIface(h, n, [](Iface& f) { return f.kernel_driver ? 1 : 0; });
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* h, int n) {
  return onIface(
      h, n,
      [](Iface& f) {
        // NOT_FOUND also covers an interface whose driver is already detached, so a second detach
        // fails.
        if (!f.kernel_driver) return LIBUSB_ERROR_NOT_FOUND;
        f.kernel_driver = false;
        return LIBUSB_SUCCESS;
      },
      DEVSIM_T_DETACH);
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* h, int n) {
  return onIface(h, n, [](Iface& f) {
    // A claimed interface cannot take its driver back; it has to be released first.
    if (f.kernel_driver || f.claimed) return LIBUSB_ERROR_BUSY;
    if (f.cls != 3) return LIBUSB_ERROR_NOT_FOUND;  // no kernel driver for it
    f.kernel_driver = true;
    return LIBUSB_SUCCESS;
  });
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle* h, int enable) {
  if (!h) return LIBUSB_ERROR_INVALID_PARAM;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  // Read later by claim, release and close. Turning it on does not detach a driver by itself.
  h->h.auto_detach = enable != 0;
  return LIBUSB_SUCCESS;
}

// Changes no state: claims, queues and halts stay as they were. A detached device gives NOT_FOUND
// here, where the other handle calls give NO_DEVICE.
int LIBUSB_CALL libusb_reset_device(libusb_device_handle* h) {
  if (!h) return LIBUSB_ERROR_INVALID_PARAM;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  Device& d = *h->h.dev;
  int rc = b.goneLocked(d) ? LIBUSB_ERROR_NOT_FOUND : LIBUSB_SUCCESS;
  if (!hasHidIface(d)) b.recordLocked(d.id, DEVSIM_T_RESET, -1, nullptr, 0, 0, rc);
  return rc;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* h, unsigned char endpoint) {
  if (!h) return LIBUSB_ERROR_INVALID_PARAM;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  Device& d = *h->h.dev;
  // Recorded as the CLEAR_FEATURE(ENDPOINT_HALT) request it is on the wire.
  int rc = b.goneLocked(d)         ? LIBUSB_ERROR_NO_DEVICE
           : d.ifaceByEp(endpoint) ? LIBUSB_SUCCESS
                                   : LIBUSB_ERROR_NOT_FOUND;
  // Setup packet bytes: 0x02 addresses an endpoint, 0x01 is CLEAR_FEATURE, and the endpoint
  // address is the low byte of wIndex.
  const std::uint8_t setup[8] = {0x02, 0x01, 0x00, 0x00, endpoint, 0x00, 0x00, 0x00};
  b.recordLocked(d.id, DEVSIM_T_CONTROL, -1, setup, sizeof setup, 0, rc);
  if (rc == LIBUSB_SUCCESS) {
    auto it = d.faults.stalls.find(endpoint);
    // A stall that is armed but has not yet halted the endpoint is left alone, so clearing twice
    // in a row does not use up two stalls.
    if (it != d.faults.stalls.end() && it->second.halted) {
      it->second.halted = false;
      if (it->second.left > 0) {
        --it->second.left;
        it->second.rearm = true;
      }
    }
  }
  return rc;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* h, int configuration) {
  if (!h) return LIBUSB_ERROR_INVALID_PARAM;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  Device& d = *h->h.dev;
  if (b.goneLocked(d)) return LIBUSB_ERROR_NO_DEVICE;
  // The flag belongs to the device, so a claim by any handle, this one included, blocks the
  // change.
  for (const auto& f : d.ifaces)
    if (f.claimed) return LIBUSB_ERROR_BUSY;
  if (configuration == 1)
    d.no_active_config = false;
  else if (configuration == 0 || configuration == -1)
    d.no_active_config = true;
  else
    return LIBUSB_ERROR_NOT_FOUND;
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* h, int* config) {
  if (!h || !config) return LIBUSB_ERROR_INVALID_PARAM;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  Device& d = *h->h.dev;
  if (b.goneLocked(d)) return LIBUSB_ERROR_NO_DEVICE;
  *config = d.no_active_config ? 0 : 1;
  return LIBUSB_SUCCESS;
}

// Answers a control request in one of three ways: HID output and feature reports go to or come
// from the firmware, standard requests are answered here, and the rest goes to the firmware's
// control handler. The result is a byte count or a negative error.
int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* h, uint8_t type, uint8_t request,
                                        uint16_t value, uint16_t index, unsigned char* data,
                                        uint16_t length, unsigned int timeout) {
  if (!h || (length && !data)) return LIBUSB_ERROR_INVALID_PARAM;
  Bus& b = enter();
  TransferTimer timer(b);
  std::lock_guard<std::mutex> lk(b.mu);
  Device& d = *h->h.dev;
  int tmo = static_cast<int>(timeout);
  bool in = (type & 0x80) != 0;
  // 0x21 is a class request to an interface and 0x09 is SET_REPORT. The high byte of wValue is the
  // report type (2 output, 3 feature) and the low byte the report id, so 0x0305 sets feature
  // report 5.
  bool set_report = type == 0x21 && request == 0x09;
  int kind = DEVSIM_T_CONTROL;
  if (set_report && (value >> 8) == 3) kind = DEVSIM_T_FEATURE_SET;
  if (set_report && (value >> 8) == 2) kind = DEVSIM_T_OUTPUT_SET;
  // 0xA1 with 0x01 is GET_REPORT. Just the feature type is singled out; other types end up with
  // the firmware's control handler.
  if (type == 0xA1 && request == 0x01 && (value >> 8) == 3) kind = DEVSIM_T_FEATURE_GET;
  int rid = kind == DEVSIM_T_CONTROL ? -1 : (value & 0xFF);
  // Control lines carry the setup packet in front of any OUT data.
  auto recordControl = [&](int rc, const unsigned char* p, std::size_t n) {
    // Multi-byte setup fields go low byte first, so a value of 0x0305 is logged as 05 03.
    Bytes setup{type,
                request,
                static_cast<uint8_t>(value),
                static_cast<uint8_t>(value >> 8),
                static_cast<uint8_t>(index),
                static_cast<uint8_t>(index >> 8),
                static_cast<uint8_t>(length),
                static_cast<uint8_t>(length >> 8)};
    if (p && n) setup.insert(setup.end(), p, p + n);
    b.recordLocked(d.id, DEVSIM_T_CONTROL, -1, setup.data(), setup.size(), tmo, rc);
  };
  if (b.goneLocked(d)) {
    if (kind == DEVSIM_T_CONTROL)
      recordControl(LIBUSB_ERROR_NO_DEVICE, in ? nullptr : data, in ? 0 : length);
    else
      b.recordLocked(d.id, kind, rid, in ? nullptr : data, in ? 0 : length, tmo,
                     LIBUSB_ERROR_NO_DEVICE);
    return LIBUSB_ERROR_NO_DEVICE;
  }
  // Forced send failures apply to OUT requests; IN requests pass this point.
  if (!in && b.sendFailsLocked(d)) {
    if (kind == DEVSIM_T_CONTROL)
      recordControl(LIBUSB_ERROR_IO, data, length);
    else
      b.recordLocked(d.id, kind, rid, data, length, tmo, LIBUSB_ERROR_IO);
    return LIBUSB_ERROR_IO;
  }
  if (kind == DEVSIM_T_FEATURE_SET || kind == DEVSIM_T_OUTPUT_SET) {
    // The low byte of wIndex names the interface. An unknown one is answered with PIPE, the code
    // for a stalled request.
    if (!d.ifaceByNumber(index & 0xFF)) {
      b.recordLocked(d.id, kind, rid, data, length, tmo, LIBUSB_ERROR_PIPE);
      return LIBUSB_ERROR_PIPE;
    }
    b.sendToFirmwareLocked(d, kind, 0, data, length, tmo, length);
    return length;
  }
  if (kind == DEVSIM_T_FEATURE_GET) {
    // A device without firmware and a negative firmware answer both become PIPE, so callers never
    // see the firmware's own error values.
    int rc = d.fw ? d.fw->onFeatureGet(d, static_cast<uint8_t>(rid), data, length) : -1;
    if (rc < 0) rc = LIBUSB_ERROR_PIPE;
    b.recordLocked(d.id, kind, rid, rc > 0 ? data : nullptr,
                   rc > 0 ? static_cast<std::size_t>(rc) : 0, tmo, rc);
    return rc;
  }
  int rc;
  if (type == 0x80 && request == LIBUSB_REQUEST_GET_DESCRIPTOR) {
    uint8_t dt = static_cast<uint8_t>(value >> 8), idx = static_cast<uint8_t>(value);
    Bytes out;
    // String index 0 is not text but the list of supported languages, here the single id 0x0409,
    // US English, low byte first.
    if (dt == LIBUSB_DT_STRING && idx == 0) {
      out = {4, LIBUSB_DT_STRING, 0x09, 0x04};
    } else if (dt == LIBUSB_DT_STRING) {
      std::string s = stringDesc(d, idx);
      if (!s.empty()) {
        // Strings travel as 16-bit units after a two-byte header. "AB" becomes 06 03 41 00 42 00.
        out = {static_cast<uint8_t>(2 + 2 * s.size()), LIBUSB_DT_STRING};
        for (char ch : s) out.insert(out.end(), {static_cast<uint8_t>(ch), 0});
      }
    } else if (dt == LIBUSB_DT_DEVICE) {
      // Byte form of `libusb_get_device_descriptor`; 16-bit fields are split low byte first.
      out = {LIBUSB_DT_DEVICE_SIZE,
             LIBUSB_DT_DEVICE,
             0x00,
             0x02,
             d.device_class,
             0,
             0,
             64,
             static_cast<uint8_t>(d.vid),
             static_cast<uint8_t>(d.vid >> 8),
             static_cast<uint8_t>(d.pid),
             static_cast<uint8_t>(d.pid >> 8),
             static_cast<uint8_t>(d.bcd),
             static_cast<uint8_t>(d.bcd >> 8),
             1,
             2,
             static_cast<uint8_t>(d.serial.empty() ? 0 : 3),
             1};
    }
    // Still empty for an unset string and for descriptor types not built above, the configuration
    // descriptor among them.
    if (out.empty()) {
      rc = LIBUSB_ERROR_PIPE;
    } else {
      // A short buffer gets the start of the descriptor without an error: asking for 8 bytes of
      // the 18-byte device descriptor returns 8.
      rc = static_cast<int>(std::min<std::size_t>(out.size(), length));
      std::memcpy(data, out.data(), static_cast<std::size_t>(rc));
    }
  } else if (type == 0x21 && (request == 0x0A || request == 0x0B)) {
    rc = 0;  // SET_IDLE / SET_PROTOCOL
  } else if (type == 0x00 && request == LIBUSB_REQUEST_SET_CONFIGURATION) {
    rc = 0;
  } else {
    rc = d.fw ? d.fw->onControl(d, type, request, value, index, data, length) : LIBUSB_ERROR_PIPE;
  }
  // IN requests log the bytes that were received, and none on failure; OUT requests log what was
  // sent whatever the result.
  recordControl(rc, in ? (rc > 0 ? data : nullptr) : data,
                in ? (rc > 0 ? static_cast<std::size_t>(rc) : 0) : length);
  return rc;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint,
                                     unsigned char* data, int length, int* transferred,
                                     unsigned int timeout) {
  return transfer(h, endpoint, data, length, transferred, timeout, true);
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle* h, unsigned char endpoint,
                                          unsigned char* data, int length, int* transferred,
                                          unsigned int timeout) {
  return transfer(h, endpoint, data, length, transferred, timeout, false);
}

// Gives the string as single bytes with a terminating zero. It takes the text straight from
// `stringDesc` and records nothing, unlike the descriptor request through
// `libusb_control_transfer`.
int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t desc_index,
                                                   unsigned char* data, int length) {
  if (!h || !data || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  Bus& b = enter();
  TransferTimer timer(b);
  std::lock_guard<std::mutex> lk(b.mu);
  Device& d = *h->h.dev;
  if (b.goneLocked(d)) return LIBUSB_ERROR_NO_DEVICE;
  if (desc_index == 0) return LIBUSB_ERROR_INVALID_PARAM;
  std::string s = stringDesc(d, desc_index);
  if (s.empty()) return LIBUSB_ERROR_PIPE;
  // One byte is kept for the terminator, which the return value leaves out: a 7-character string
  // in a 5-byte buffer gives 4 characters and returns 4.
  int n = std::min(static_cast<int>(s.size()), length - 1);
  std::memcpy(data, s.data(), static_cast<std::size_t>(n));
  data[n] = 0;
  return n;
}

// Event handling: nothing is ever asynchronous here, so these only wait a
// little to keep a caller's event loop from spinning.
int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context*, struct timeval* tv, int*) {
  // A null time-out counts as 60 seconds, but the sleep is capped at 100 ms either way, so the
  // caller gets control back soon. The bus lock is not taken, so other threads keep running.
  long ms = tv ? tv->tv_sec * 1000 + tv->tv_usec / 1000 : 60000;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 100L)));
  return LIBUSB_SUCCESS;
}
int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
  return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}
int LIBUSB_CALL libusb_handle_events(libusb_context* ctx) {
  // 100000 microseconds is 100 ms, the same as the cap on the sleep.
  timeval tv{0, 100000};
  return libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
}
int LIBUSB_CALL libusb_handle_events_completed(libusb_context* ctx, int* completed) {
  timeval tv{0, 100000};
  return libusb_handle_events_timeout_completed(ctx, &tv, completed);
}

}  // extern "C"
