// The in-process C control interface (devsim.h).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus.h"
#include "fprmodels.h"
#include "pads.h"
#include "pendisplay.h"

namespace devsim {

// Turns plain C calls into operations on one process-wide bus. A call passes through enter(),
// which builds the bus and runs the environment set-up once, then takes Bus::mu, finds the device
// by id and changes it or hands it a report; withPad() and pushInput() do this for sign pads. The
// lock is not recursive, so code running under it uses bus() and the *Locked functions. Models are
// registered before the Bus exists, so the first attach can find their factories.
Bus& bus() {
  static Bus* b = [] {
    registerPadModels();
    registerFingerprintModels();
    registerPenDisplayModel();
    return new Bus();  // never destroyed: helper threads may outlive main()
  }();
  return *b;
}

// state is 0 before the set-up, 1 while it runs and 2 once it is done. The thread that moves it
// from 0 to 1 runs startEnvironment(); others sleep until 2. in_init is per thread and lets entry
// points called by the set-up itself pass; without it that thread would wait for itself.
Bus& enter() {
  static std::atomic<int> state{0};
  static thread_local bool in_init = false;
  Bus& b = bus();
  if (state.load(std::memory_order_acquire) == 2 || in_init) return b;
  int expected = 0;
  if (state.compare_exchange_strong(expected, 1)) {
    in_init = true;
    startEnvironment();
    in_init = false;
    state.store(2, std::memory_order_release);
    state.notify_all();
  } else {
    while (state.load(std::memory_order_acquire) != 2) state.wait(1);
  }
  return b;
}

}  // namespace devsim

using namespace devsim;

namespace {

SignPad* padOf(Device& d) { return dynamic_cast<SignPad*>(d.fw.get()); }

// Runs f(device, pad) under the lock for a plugged sign pad.
template <class F>
int withPad(int dev, F f) {
  // f runs with b.mu held and must not call an entry point that locks again. An unplugged device
  // still gets this far, so callers that need it on the bus test d.plugged themselves.
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  auto d = b.findLocked(dev);
  if (!d) return DEVSIM_E_NODEV;
  SignPad* p = padOf(*d);
  if (!p) return DEVSIM_E_UNSUPPORTED;
  return f(*d, *p);
}

// build is a plain function pointer, so the callers' lambdas capture nothing and get their values
// through args. A negative result from build is returned and nothing is delivered.
int pushInput(int dev, int (*build)(const SignPad&, Bytes&, const int*), const int* args) {
  return withPad(dev, [&](Device& d, SignPad& p) {
    if (!d.plugged) return static_cast<int>(DEVSIM_E_STATE);
    Bytes r;
    int rc = build(p, r, args);
    if (rc < 0) return rc;
    d.input(r);
    return 0;
  });
}

}  // namespace

extern "C" {

// Open handles keep their Device alive through a shared_ptr; the cleared plugged flag is what
// tells their reads that it is gone. next_id is not reset, so an old id does not come to name a
// new device.
void devsim_reset(void) {
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  b.cancelScheduledLocked(0);
  for (auto& [id, d] : b.devices) d->plugged = false;  // wakes and fails open handles
  b.devices.clear();
  b.order.clear();
  b.transcript.clear();
  b.transcript_dropped = 0;
  // Live counts survive because what was opened before the reset is still to be closed: with 2
  // handles open, a zeroed count would end at -2.
  int open_handles = b.counters.open_handles;
  int ctx = b.counters.usb_contexts_live, devs = b.counters.usb_devices_live,
      cfg = b.counters.config_descs_live;
  b.counters = devsim_counters{};
  b.counters.open_handles = open_handles;
  b.counters.usb_contexts_live = ctx;
  b.counters.usb_devices_live = devs;
  b.counters.config_descs_live = cfg;
  b.model_ns = 0;
  b.enumerate_fault = 0;
  b.open_fault = 0;
  b.t0 = Clock::now();
  b.cv.notify_all();
}

int devsim_attach_pad_ex(uint16_t pid, int flags) {
  return devsim_attach_model(pid, flags, 0x0100);
}

int devsim_attach_model(uint16_t pid, int flags, uint16_t bcd_device) {
  if (PenDisplay::known(pid)) return flags ? DEVSIM_E_ARG : penDisplayAttach(pid, bcd_device);
  if (!SignPad::known(pid)) return DEVSIM_E_ARG;
  bool no_out = (flags & DEVSIM_PAD_NO_INTR_OUT) != 0;
  if (no_out && !SignPad::isBig(pid)) return DEVSIM_E_ARG;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  devsim_device_desc desc = SignPad::descriptor(pid, no_out);
  desc.bcd_device = bcd_device;
  int id = attachLocked(desc, std::make_unique<SignPad>(pid, no_out));
  // The pad model sets the packet size, overriding what attachLocked() took from the descriptor.
  // The lock is still held, so no transfer sees the earlier value.
  if (id > 0)
    for (auto& f : b.findLocked(id)->ifaces) f.packet_size = SignPad::isBig(pid) ? 64 : 8;
  return id;
}

int devsim_attach_pad(uint16_t pid) { return devsim_attach_pad_ex(pid, 0); }

int devsim_attach(const devsim_device_desc* desc) {
  if (!desc || desc->num_ifaces > 4) return DEVSIM_E_ARG;
  for (int i = 0; i < desc->num_ifaces; ++i) {
    // Bit 0x80 marks an IN address and 0 means no endpoint: ep_in 0x81 and ep_out 0x02 pass, ep_in
    // 0x01 and ep_out 0x82 are refused.
    const auto& f = desc->ifaces[i];
    if ((f.ep_in && !(f.ep_in & 0x80)) || (f.ep_out & 0x80)) return DEVSIM_E_ARG;
  }
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  std::unique_ptr<Firmware> fw;
  // Without a model the device has no firmware: it still takes pushed reports, but its OUT
  // transfers are recorded as unrecognised. A factory can refuse the descriptor by returning null.
  if (desc->model) {
    FirmwareFactory* f = findFactory(desc->model);
    if (!f) return DEVSIM_E_ARG;
    fw = (*f)(*desc);
    if (!fw) return DEVSIM_E_ARG;
  }
  return attachLocked(*desc, std::move(fw));
}

// The device stays in b.devices under its id, so devsim_replug() can bring it back. Scheduled
// reports are dropped, but those already queued on a handle can still be read.
int devsim_unplug(int dev) {
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  auto d = b.findLocked(dev);
  if (!d) return DEVSIM_E_NODEV;
  if (!d->plugged) return DEVSIM_E_STATE;
  d->plugged = false;
  b.order.erase(std::remove(b.order.begin(), b.order.end(), dev), b.order.end());
  b.cancelScheduledLocked(dev);
  b.cv.notify_all();
  return 0;
}

// Acts as a fresh plug: new address, no faults or claims, firmware at power-up, last in bus order.
// HID interfaces (class 3) get their kernel driver back, others only if attached with one.
// no_active_config carries over.
int devsim_replug(int dev) {
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  auto d = b.findLocked(dev);
  if (!d) return DEVSIM_E_NODEV;
  if (d->plugged) return DEVSIM_E_STATE;
  d->plugged = true;
  d->address = b.next_address++;
  d->faults = Faults{};
  for (auto& i : d->ifaces) {
    i.kernel_driver = i.cls == 3 || i.kdriver_at_plug;
    i.claimed = false;
  }
  if (d->fw) d->fw->powerUp();
  b.order.push_back(dev);
  b.cv.notify_all();
  return 0;
}

int devsim_move(int dev, int index) {
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  auto d = b.findLocked(dev);
  if (!d) return DEVSIM_E_NODEV;
  if (!d->plugged) return DEVSIM_E_STATE;
  if (index < 0) return DEVSIM_E_ARG;
  // index counts places in the list without dev: from 1, 2, 3, moving 1 to index 1 gives 2, 1, 3.
  // An index past the end puts dev last.
  b.order.erase(std::remove(b.order.begin(), b.order.end(), dev), b.order.end());
  std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(index), b.order.size());
  b.order.insert(b.order.begin() + static_cast<std::ptrdiff_t>(at), dev);
  return 0;
}

int devsim_set_no_active_config(int dev, int none) {
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  auto d = b.findLocked(dev);
  if (!d) return DEVSIM_E_NODEV;
  d->no_active_config = none != 0;
  return 0;
}

int devsim_pad_mode(int dev) {
  return withPad(dev, [](Device&, SignPad& p) { return p.mode(); });
}
int devsim_pad_led(int dev) {
  return withPad(dev, [](Device&, SignPad& p) { return p.led(); });
}
int devsim_pad_clears(int dev) {
  return withPad(dev, [](Device&, SignPad& p) { return p.clears(); });
}

int devsim_pad_set_identity(int dev, const uint8_t* id, size_t n, int raw_block) {
  // kNotPenDisplay hands the decision to the sign pad path; another value is the final result. The
  // pen and stroke calls below work the same way.
  if (int r = penDisplayIdentity(dev, id, n, raw_block != 0); r != kNotPenDisplay) return r;
  return withPad(dev, [&](Device&, SignPad& p) { return p.setIdentity(id, n, raw_block != 0); });
}

int devsim_pen(int dev, int raw_x, int raw_y, int raw_pressure, int contact) {
  if (int r = penDisplayPen(dev, raw_x, raw_y, raw_pressure, contact != 0); r != kNotPenDisplay)
    return r;
  int a[4] = {raw_x, raw_y, raw_pressure, contact};
  return pushInput(
      dev,
      [](const SignPad& p, Bytes& r, const int* v) {
        return p.pen(r, v[0], v[1], v[2], v[3] != 0);
      },
      a);
}

int devsim_pen_surface(int dev, int x, int y, int raw_pressure, int contact) {
  int a[4] = {x, y, raw_pressure, contact};
  // surfaceToRaw() converts x and y before the report is built; the pressure is already raw and
  // passes unchanged.
  return pushInput(
      dev,
      [](const SignPad& p, Bytes& r, const int* v) {
        int rx, ry;
        p.surfaceToRaw(v[0], v[1], rx, ry);
        return p.pen(r, rx, ry, v[2], v[3] != 0);
      },
      a);
}

int devsim_pen_leave(int dev) {
  if (int r = penDisplayLeave(dev); r != kNotPenDisplay) return r;
  return pushInput(
      dev,
      [](const SignPad& p, Bytes& r, const int*) {
        p.leave(r);
        return 0;
      },
      nullptr);
}

int devsim_key(int dev, int key) {
  return pushInput(
      dev, [](const SignPad& p, Bytes& r, const int* v) { return p.key(r, v[0]); }, &key);
}

int devsim_key_code(int dev, int code) {
  return pushInput(
      dev, [](const SignPad& p, Bytes& r, const int* v) { return p.keyCode(r, v[0]); }, &code);
}

// The bytes go in as given, whatever the device's model, and bypass the silent, garble and delay
// faults, which Device::answer() applies.
int devsim_push_report(int dev, const uint8_t* data, size_t n) {
  if (!data || n == 0 || n > 4096) return DEVSIM_E_ARG;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  auto d = b.findLocked(dev);
  if (!d) return DEVSIM_E_NODEV;
  if (!d->plugged) return DEVSIM_E_STATE;
  d->input(Bytes(data, data + n));
  return 0;
}

int devsim_stroke(int dev, const devsim_point* pts, size_t n, int rate_hz) {
  if (!pts || n == 0 || rate_hz <= 0 || rate_hz > 100000) return DEVSIM_E_ARG;
  if (int r = penDisplayStroke(dev, pts, n, rate_hz); r != kNotPenDisplay) return r;
  return withPad(dev, [&](Device& d, SignPad& p) {
    if (!d.plugged) return static_cast<int>(DEVSIM_E_STATE);
    const Iface* hi = d.hidIface();
    // The whole stroke is built before a report is scheduled, so a point the pad refuses leaves
    // the schedule untouched.
    std::vector<Bytes> reports;
    for (size_t i = 0; i < n; ++i) {
      Bytes r;
      int rc = p.pen(r, pts[i].x, pts[i].y, pts[i].p, true);
      if (rc < 0) return rc;
      reports.push_back(std::move(r));
    }
    Bytes lv;
    p.leave(lv);
    reports.push_back(std::move(lv));
    Bus& b = bus();
    // Whole microseconds: 200 Hz gives 5000, 300 Hz gives 3333. The stroke starts now, or one
    // period after the device's last scheduled report, so strokes play in turn. Three points at
    // 200 Hz fall at 0, 5 and 10 ms, the leave report at 15 ms.
    auto period = std::chrono::microseconds(1000000 / rate_hz);
    auto t = std::max(Clock::now(), b.lastScheduledLocked(d.id) + period);
    for (auto& r : reports) {
      b.scheduleLocked(d.id, hi->ep_in, std::move(r), t);
      t += period;
    }
    return 0;
  });
}

int devsim_wait_idle(int dev, int timeout_ms) {
  Bus& b = enter();
  std::unique_lock<std::mutex> lk(b.mu);
  if (!b.findLocked(dev)) return DEVSIM_E_NODEV;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  // Idle means nothing left in the schedule; handles may still hold unread reports. A negative
  // timeout_ms waits without limit. An unplug or reset empties the schedule and so ends the wait
  // with 0.
  while (b.pendingLocked(dev) > 0) {
    if (timeout_ms < 0)
      b.cv.wait(lk);
    else if (b.cv.wait_until(lk, deadline) == std::cv_status::timeout && b.pendingLocked(dev) > 0)
      return DEVSIM_E_TIMEOUT;
  }
  return 0;
}

int devsim_open_count(int dev) {
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  auto d = b.findLocked(dev);
  if (!d) return DEVSIM_E_NODEV;
  return static_cast<int>(d->handles.size());
}

int devsim_wait_open(int dev, int timeout_ms) {
  Bus& b = enter();
  std::unique_lock<std::mutex> lk(b.mu);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    // Looked up again on each turn, because a reset during the wait removes the device.
    auto d = b.findLocked(dev);
    if (!d) return DEVSIM_E_NODEV;
    if (!d->handles.empty()) return 0;
    if (timeout_ms < 0)
      b.cv.wait(lk);
    else if (b.cv.wait_until(lk, deadline) == std::cv_status::timeout)
      return d->handles.empty() ? DEVSIM_E_TIMEOUT : 0;
  }
}

int devsim_fault(int dev, int fault, int arg) {
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  // Enumeration belongs to no device, so dev must be 0; an open fault with dev 0 covers the whole
  // bus. A positive arg fails that many calls, a negative one all, and 0 clears the fault.
  if (fault == DEVSIM_FAULT_ENUMERATE) {
    if (dev != 0) return DEVSIM_E_ARG;
    b.enumerate_fault = arg;
    return 0;
  }
  if (fault == DEVSIM_FAULT_OPEN && dev == 0) {
    b.open_fault = arg;
    return 0;
  }
  auto d = b.findLocked(dev);
  if (!d) return DEVSIM_E_NODEV;
  Faults& f = d->faults;
  switch (fault) {
    case DEVSIM_FAULT_OPEN:
      f.open = arg;
      return 0;
    // Counts down to one failure: 3 lets two sends through, fails the third and is then off. A
    // negative value is refused, as takeCountdown() would fail every send from then on.
    case DEVSIM_FAULT_SEND_NTH:
      if (arg < 0) return DEVSIM_E_ARG;
      f.send_nth = arg;
      return 0;
    case DEVSIM_FAULT_READ_ERROR:
      if (arg < 0) return DEVSIM_E_ARG;
      f.read_nth = arg;
      return 0;
    case DEVSIM_FAULT_SILENT:
      f.silent = arg != 0;
      return 0;
    case DEVSIM_FAULT_GARBLE:
      f.garble = arg != 0;
      return 0;
    case DEVSIM_FAULT_DELAY_MS:
      if (arg < 0) return DEVSIM_E_ARG;
      f.delay_ms = arg;
      return 0;
    case DEVSIM_FAULT_HOLD:
      f.hold = arg != 0;
      // Held reads wait on the bus's condition: the release must wake them.
      b.cv.notify_all();
      return 0;
    default:
      return DEVSIM_E_ARG;
  }
}

size_t devsim_transcript_count(void) {
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  return b.transcript.size();
}

int devsim_transcript_get(size_t index, devsim_transfer* out) {
  if (!out) return DEVSIM_E_ARG;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  if (index >= b.transcript.size()) return DEVSIM_E_ARG;
  const Entry& e = b.transcript[index];
  // Zeroed so that data past the copied part reads as 0. len is the full size and can exceed what
  // data holds.
  std::memset(out, 0, sizeof *out);
  out->t_ms = e.t_ms;
  out->dev = e.dev;
  out->kind = e.kind;
  out->report_id = e.report_id;
  out->timeout_ms = e.timeout_ms;
  out->result = e.result;
  out->len = e.data.size();
  out->requested = e.requested;
  if (!e.data.empty())
    std::memcpy(out->data, e.data.data(), std::min(e.data.size(), sizeof out->data));
  return 0;
}

void devsim_transcript_clear(void) {
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  b.transcript.clear();
  b.transcript_dropped = 0;
}

void devsim_free(void* p) { std::free(p); }

void devsim_get_counters(devsim_counters* out) {
  if (!out) return;
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  *out = b.counters;
  // b.counters.model_ns is not used; the atomic holds the time.
  out->model_ns = b.model_ns.load(std::memory_order_relaxed);
}

}  // extern "C"
