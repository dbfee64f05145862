// The virtual bus: devices, open handles, transcript, counters, faults and
// the timed-delivery thread (stroke player, delayed answers).
#include "bus.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace devsim {

namespace {
// Moves reports between device models and open handles. An OUT transfer is recorded and passed to
// the firmware; its reply goes through Device::answer(), which applies the faults, and then
// straight to deliverLocked() or by way of the schedule. Delivery copies the report into the
// queues of matching handles, where popLocked() takes it. Waiters share one condition variable, so
// changes to queues, plug state or schedule must signal it under the bus lock.
constexpr std::size_t kMaxQueued = 1024;  // per endpoint queue of a handle
// Once this is reached new entries are counted and discarded, so the transcript keeps its oldest
// part.
constexpr std::size_t kMaxTranscript = 200000;

// Built on first use and never destroyed, so neither start-up order nor a thread still running at
// exit can meet a dead map.
std::map<std::string, FirmwareFactory>& factories() {
  static auto* f = new std::map<std::string, FirmwareFactory>();
  return *f;
}
}  // namespace

void registerFirmware(const std::string& name, FirmwareFactory f) {
  factories()[name] = std::move(f);
}

FirmwareFactory* findFactory(const std::string& name) {
  auto it = factories().find(name);
  return it == factories().end() ? nullptr : &it->second;
}

// ---- Device -----------------------------------------------------------------

const Iface* Device::ifaceByEp(std::uint8_t ep) const {
  // Bit 0x80 of ep selects the direction to compare. An ep_out of 0 means no endpoint, so ep 0
  // must not match it.
  for (const auto& i : ifaces)
    if ((ep & 0x80) ? i.ep_in == ep : (i.ep_out == ep && ep != 0)) return &i;
  return nullptr;
}

const Iface* Device::hidIface() const {
  for (const auto& i : ifaces)
    if (i.cls == 3) return &i;
  return ifaces.empty() ? nullptr : &ifaces[0];
}

Iface* Device::ifaceByNumber(int n) {
  for (auto& i : ifaces)
    if (i.number == n) return &i;
  return nullptr;
}

// The faults apply in order: silent drops the reply, garble inverts byte 1 (0x05 becomes 0xFA) and
// leaves byte 0, where a report id stands, and delay_ms puts the result in the schedule. Replies
// shorter than two bytes are not garbled.
void Device::answer(const Bytes& report) {
  if (faults.silent) return;
  Bytes r = report;
  if (faults.garble && r.size() > 1) r[1] ^= 0xFF;
  const Iface* hi = hidIface();
  if (!hi || !hi->ep_in) return;
  if (faults.delay_ms > 0) {
    bus().scheduleLocked(id, hi->ep_in, std::move(r),
                         Clock::now() + std::chrono::milliseconds(faults.delay_ms));
    return;
  }
  deliverLocked(hi->ep_in, r);
}

void Device::input(const Bytes& report) {
  const Iface* hi = hidIface();
  if (hi && hi->ep_in) deliverLocked(hi->ep_in, report);
}

void Device::deliverLocked(std::uint8_t ep, const Bytes& report) {
  if (!plugged) return;
  for (Handle* h : handles) {
    // A hidapi handle gets reports from the interface it opened; a libusb handle gets them from
    // any endpoint. Each receives its own copy, so one reader does not take another's data.
    if (h->hid) {
      const Iface* hi = ifaceByNumber(h->iface);
      if (!hi || hi->ep_in != ep) continue;
    }
    auto& q = h->queues[ep];
    q.push_back(report);
    // Overflow drops the oldest report. taken counts bytes read of the front, so it must restart
    // with the new front.
    while (q.size() > kMaxQueued) {
      q.pop_front();
      h->taken[ep] = 0;
    }
  }
  bus().cv.notify_all();
}

// ---- Bus --------------------------------------------------------------------

double Bus::nowMs() const {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::shared_ptr<Device> Bus::findLocked(int id) {
  auto it = devices.find(id);
  return it == devices.end() ? nullptr : it->second;
}

bool Bus::goneLocked(const Device& d) const {
  return !d.plugged || devices.find(d.id) == devices.end();
}

void Bus::waitWhileHeldLocked(std::unique_lock<std::mutex>& lk, const Device& d) {
  // An unplug or reset also ends the wait; otherwise a held read could block for good on a device
  // that has gone.
  cv.wait(lk, [&] { return !d.faults.hold || goneLocked(d); });
}

std::vector<std::shared_ptr<Device>> Bus::listLocked() {
  std::vector<std::shared_ptr<Device>> v;
  for (int id : order) {
    auto d = findLocked(id);
    if (d && d->plugged) v.push_back(d);
  }
  return v;
}

void Bus::recordLocked(int dev, int kind, int report_id, const std::uint8_t* data, std::size_t n,
                       int timeout_ms, int result, int requested) {
  if (transcript.size() >= kMaxTranscript) {
    ++transcript_dropped;
    return;
  }
  Entry e{nowMs(), dev, kind, report_id, timeout_ms, result, Bytes(), requested};
  if (data && n) e.data.assign(data, data + n);
  transcript.push_back(std::move(e));
}

// 0 is off and a negative value fails each time. A count of 3 goes to 2, then 1, then 0, and the
// call that reaches 0 fails.
bool Bus::takeCountdown(int& fault) {
  if (fault < 0) return true;
  if (fault == 0) return false;
  if (--fault == 0) return true;
  return false;
}

bool Bus::enumerateFailsLocked() {
  if (enumerate_fault < 0) return true;
  if (enumerate_fault > 0) {
    --enumerate_fault;
    return true;
  }
  return false;
}

bool Bus::openFailsLocked(Device& d) {
  // Here a count is the number of failures to come, not a countdown. One open uses up one fault,
  // bus-wide first: with both set to 1, two opens fail.
  for (int* f : {&open_fault, &d.faults.open}) {
    if (*f < 0) return true;
    if (*f > 0) {
      --*f;
      return true;
    }
  }
  return false;
}

bool Bus::sendFailsLocked(Device& d) { return takeCountdown(d.faults.send_nth); }
bool Bus::readFailsLocked(Device& d) { return takeCountdown(d.faults.read_nth); }

void Bus::registerHandleLocked(Handle* h) {
  h->dev->handles.push_back(h);
  ++counters.opens;
  ++counters.open_handles;
  cv.notify_all();
}

void Bus::unregisterHandleLocked(Handle* h) {
  auto& v = h->dev->handles;
  v.erase(std::remove(v.begin(), v.end(), h), v.end());
  ++counters.closes;
  --counters.open_handles;
}

// Bulk and control data carry no report id, so rid is -1 there. The transfer is recorded before
// the firmware sees it, which keeps it ahead of anything recorded while the firmware handles it.
// With no firmware, or a kind without a hook here, an unrecognised entry follows.
void Bus::sendToFirmwareLocked(Device& d, int kind, std::uint8_t ep, const std::uint8_t* data,
                               std::size_t n, int timeout_ms, int result) {
  int rid = n ? data[0] : -1;
  if (kind == DEVSIM_T_BULK_OUT || kind == DEVSIM_T_CONTROL) rid = -1;
  recordLocked(d.id, kind, rid, data, n, timeout_ms, result);
  bool taken = false;
  if (d.fw) {
    switch (kind) {
      case DEVSIM_T_FEATURE_SET:
        taken = d.fw->onFeatureSet(d, data, n);
        break;
      case DEVSIM_T_OUTPUT_SET:
        taken = d.fw->onOutputSet(d, data, n);
        break;
      case DEVSIM_T_INTR_OUT:
        taken = d.fw->onInterruptOut(d, ep, data, n);
        break;
      case DEVSIM_T_BULK_OUT:
        taken = d.fw->onBulkOut(d, ep, data, n);
        break;
      default:
        break;
    }
  }
  if (!taken) recordLocked(d.id, DEVSIM_T_UNRECOGNISED, rid, data, n, timeout_ms, 0);
}

int Bus::popLocked(std::unique_lock<std::mutex>& lk, Handle& h, std::uint8_t ep, int timeout_ms,
                   Bytes& out) {
  waitWhileHeldLocked(lk, *h.dev);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    auto& q = h.queues[ep];
    // The queue is checked before goneLocked(), so reports that arrived before an unplug are still
    // handed out.
    if (!q.empty()) {
      out = std::move(q.front());
      q.pop_front();
      return 1;
    }
    if (goneLocked(*h.dev)) return -1;
    if (timeout_ms == 0) return 0;
    if (timeout_ms < 0) {
      cv.wait(lk);
    } else if (cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      // A report may have been queued just as the time ran out; another turn returns it instead of
      // losing it to the time-out.
      if (!h.queues[ep].empty()) continue;
      return 0;
    }
  }
}

void Bus::scheduleLocked(int dev, std::uint8_t ep, Bytes report, Clock::time_point due) {
  // Reports with equal due times keep their insertion order in the multimap. The one player thread
  // starts with the first report and is detached, as it runs until the process ends.
  schedule_.emplace(due, Timed{dev, ep, std::move(report)});
  if (!player_running_) {
    player_running_ = true;
    std::thread([this] { playerLoop(); }).detach();
  }
  cv.notify_all();
}

Clock::time_point Bus::lastScheduledLocked(int dev) {
  // With nothing scheduled this stays at the clock's epoch, so the caller's max with the current
  // time picks the latter.
  Clock::time_point last{};
  for (auto& [t, e] : schedule_)
    if (e.dev == dev) last = std::max(last, t);
  return last;
}

int Bus::pendingLocked(int dev) {
  int n = 0;
  for (auto& [t, e] : schedule_)
    if (e.dev == dev) ++n;
  return n;
}

void Bus::cancelScheduledLocked(int dev) {
  // 0 stands for all devices, since ids start at 1.
  for (auto it = schedule_.begin(); it != schedule_.end();)
    it = (dev == 0 || it->second.dev == dev) ? schedule_.erase(it) : std::next(it);
  cv.notify_all();
}

void Bus::playerLoop() {
  // Named, so that a program can tell it from the threads that must have
  // ended when it exits: this one waits for work for the life of the process.
  pthread_setname_np(pthread_self(), DEVSIM_PLAYER_THREAD_NAME);
  std::unique_lock<std::mutex> lk(mu);
  for (;;) {
    if (schedule_.empty()) {
      cv.wait(lk);
      continue;
    }
    auto it = schedule_.begin();
    if (it->first > Clock::now()) {
      // A copy: an unplug or reset during the wait erases this node, and the
      // wait reads its deadline again when it wakes.
      const Clock::time_point due = it->first;
      cv.wait_until(lk, due);
      continue;
    }
    // Moved out before the erase, which destroys the node. If the device has been removed in the
    // meantime, the report is dropped.
    Timed t = std::move(it->second);
    schedule_.erase(it);
    if (auto d = findLocked(t.dev)) d->deliverLocked(t.ep, t.report);
    cv.notify_all();  // wakes devsim_wait_idle
  }
}

// The caller holds the bus lock. Returns the new id, which is positive, or DEVSIM_E_ARG. powerUp()
// runs before the device enters the map, so firmware cannot find itself by id there.
int attachLocked(const devsim_device_desc& desc, std::unique_ptr<Firmware> fw) {
  Bus& b = bus();
  if (desc.num_ifaces > 4) return DEVSIM_E_ARG;
  auto d = std::make_shared<Device>();
  d->id = b.next_id++;
  d->vid = desc.vid;
  d->pid = desc.pid;
  d->bcd = desc.bcd_device;
  d->device_class = desc.device_class;
  d->is_hid = desc.is_hid != 0;
  if (desc.serial) d->serial = desc.serial;
  d->manufacturer = "devsim";
  char name[64];
  snprintf(name, sizeof name, "Device %04x:%04x", desc.vid, desc.pid);
  d->product = name;
  for (int i = 0; i < desc.num_ifaces; ++i) {
    const devsim_iface& s = desc.ifaces[i];
    Iface f;
    f.number = static_cast<std::uint8_t>(i);
    f.cls = s.iface_class;
    f.alts = s.alt_settings ? s.alt_settings : 1;
    f.ep_in = s.ep_in;
    f.ep_out = s.ep_out;
    // Zero fields take defaults: interrupt type (3) for endpoints, 64 bytes for packets, one
    // alternate setting. Interface numbers are the array positions.
    f.ep_in_type = s.ep_in_type ? s.ep_in_type : 3;
    f.ep_out_type = s.ep_out_type ? s.ep_out_type : 3;
    f.packet_size = s.max_packet_size ? s.max_packet_size : 64;
    f.kdriver_at_plug = s.kernel_driver != 0;
    f.kernel_driver = f.cls == 3 || f.kdriver_at_plug;
    d->ifaces.push_back(f);
  }
  d->fw = std::move(fw);
  d->address = b.next_address++;
  if (d->fw) d->fw->powerUp();
  b.devices[d->id] = d;
  b.order.push_back(d->id);
  b.cv.notify_all();
  return d->id;
}

}  // namespace devsim
