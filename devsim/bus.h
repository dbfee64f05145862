// Internal model of the simulated bus, shared by libdevsim and the two
// stand-in libraries. Everything here runs under one bus-wide lock
// (Bus::mu); functions named *Locked expect the caller to hold it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devsim.h"

namespace devsim {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct Iface {
  std::uint8_t number = 0;
  std::uint8_t cls = 0;
  std::uint8_t alts = 1;
  std::uint8_t ep_in = 0, ep_out = 0;
  std::uint8_t ep_in_type = 3, ep_out_type = 3;
  std::uint16_t packet_size = 64;
  bool kernel_driver = false;    // a kernel driver is bound (HID interfaces)
  bool kdriver_at_plug = false;  // a driver is bound again at replug
  bool claimed = false;          // claimed through libusb
};

class Device;

// Firmware of one simulated device. Called with the bus lock held; a model
// answers through Device::answer / Device::input. Every OUT hook returns true
// when the firmware took the transfer as a command it knows.
class Firmware {
 public:
  virtual ~Firmware() = default;
  virtual bool onFeatureSet(Device&, const std::uint8_t*, std::size_t) { return false; }
  // Fills buf with the feature report `id`; returns its length or -1.
  virtual int onFeatureGet(Device&, std::uint8_t /*id*/, std::uint8_t*, std::size_t) { return -1; }
  virtual bool onOutputSet(Device&, const std::uint8_t*, std::size_t) { return false; }
  virtual bool onInterruptOut(Device&, std::uint8_t /*ep*/, const std::uint8_t*, std::size_t) {
    return false;
  }
  virtual bool onBulkOut(Device&, std::uint8_t /*ep*/, const std::uint8_t*, std::size_t) {
    return false;
  }
  // Vendor/class control requests the bus does not handle itself. Returns
  // bytes transferred or a negative libusb error (default: stall).
  virtual int onControl(Device&, std::uint8_t /*type*/, std::uint8_t /*req*/,
                        std::uint16_t /*value*/, std::uint16_t /*index*/, std::uint8_t*,
                        std::uint16_t) {
    return -9;
  }
  // Power-up state (attach and replug).
  virtual void powerUp() {}
};

using FirmwareFactory = std::function<std::unique_ptr<Firmware>(const devsim_device_desc&)>;
// Makes a firmware model known under `name` (devsim_device_desc::model).
void registerFirmware(const std::string& name, FirmwareFactory f);
// The factory registered under `name`, or nullptr.
FirmwareFactory* findFactory(const std::string& name);

struct Handle;

struct Faults {
  int open = 0;      // >0: next n opens fail, <0: all fail
  int send_nth = 0;  // countdown to the failing send
  int read_nth = 0;  // countdown to the failing read
  bool silent = false;
  bool garble = false;
  int delay_ms = 0;
  bool hold = false;  // reads wait until it is cleared, whatever their time-out
  struct Stall {
    bool halted = false;
    int left = 0;  // stalls still to come after the current one is cleared
    bool rearm = false;
  };
  std::map<std::uint8_t, Stall> stalls;  // per endpoint
  int short_write = -1;                  // >= 0: the next OUT moves only this many bytes
  int truncate = -1;                     // >= 0: a coming answer of the model is cut to this length
  int truncate_skip = 0;                 // answers to let through before that one
};

class Device {
 public:
  int id = 0;
  std::uint16_t vid = 0, pid = 0, bcd = 0x0100;
  std::uint8_t device_class = 0;
  bool is_hid = false;
  bool plugged = true;
  bool no_active_config = false;
  int address = 0;
  std::string serial, manufacturer, product;
  std::vector<Iface> ifaces;
  std::unique_ptr<Firmware> fw;
  Faults faults;
  std::vector<Handle*> handles;  // open handles (hidapi and libusb)
  // Bulk IN reads with nothing queued and nothing scheduled fail at once
  // (fingerprint models: their hosts wait up to 18 s, tests must not).
  bool instant_timeouts = false;

  const Iface* ifaceByEp(std::uint8_t ep) const;
  const Iface* hidIface() const;  // first HID-class interface (or interface 0)
  Iface* ifaceByNumber(int n);

  // A reply to a command: subject to the silent/garble/delay faults.
  void answer(const Bytes& report);
  // Unsolicited input (pen, keys) on the HID interface's IN endpoint.
  void input(const Bytes& report);
  // Delivers on endpoint `ep` to every open handle now.
  void deliverLocked(std::uint8_t ep, const Bytes& report);
};

// An open hidapi device or libusb device handle.
struct Handle {
  std::shared_ptr<Device> dev;
  bool hid = false;
  int iface = 0;  // hidapi: the interface opened
  bool nonblocking = false;
  std::map<std::uint8_t, std::deque<Bytes>> queues;  // per IN endpoint
  std::map<std::uint8_t, std::size_t> taken;         // bytes already read of each queue's front
  std::vector<int> claimed;                          // libusb claims
  bool auto_detach = false;
};

struct Entry {
  double t_ms;
  int dev, kind, report_id, timeout_ms, result;
  Bytes data;
  int requested = -1;  // BULK_IN: the length asked for
};

class Bus {
 public:
  std::mutex mu;
  std::condition_variable cv;  // any queue, plug state or schedule change

  // All devices ever attached (by id); `order` is the bus order of plugged ones.
  std::map<int, std::shared_ptr<Device>> devices;
  std::vector<int> order;
  int next_id = 1;
  int next_address = 1;
  Clock::time_point t0 = Clock::now();

  devsim_counters counters{};  // its model_ns is not used: see below
  // devsim_counters::model_ns, kept outside `counters` because a transfer
  // call adds its time after it has let go of the bus lock.
  std::atomic<std::uint64_t> model_ns{0};
  int enumerate_fault = 0;  // >0: next n fail, <0: all fail
  int open_fault = 0;       // bus-wide open fault, same encoding

  std::vector<Entry> transcript;
  std::size_t transcript_dropped = 0;

  std::shared_ptr<Device> findLocked(int id);
  // Unplugged, or removed from the bus by a reset.
  bool goneLocked(const Device& d) const;
  std::vector<std::shared_ptr<Device>> listLocked();  // plugged, in bus order
  void recordLocked(int dev, int kind, int report_id, const std::uint8_t* data, std::size_t n,
                    int timeout_ms, int result, int requested = -1);
  static bool takeCountdown(int& fault);  // consumes a count fault; true = fail now
  bool enumerateFailsLocked();
  bool openFailsLocked(Device& d);
  bool sendFailsLocked(Device& d);
  bool readFailsLocked(Device& d);

  void registerHandleLocked(Handle* h);
  void unregisterHandleLocked(Handle* h);

  // Sends an OUT transfer of `kind` to the firmware and records it (plus an
  // UNRECOGNISED line when the firmware did not take it).
  void sendToFirmwareLocked(Device& d, int kind, std::uint8_t ep, const std::uint8_t* data,
                            std::size_t n, int timeout_ms, int result);

  // Pops the next report of `ep` from h, waiting up to timeout_ms (-1 = no
  // limit). Returns 1 with the report, 0 on time-out, -1 when the device is
  // gone and nothing is queued.
  int popLocked(std::unique_lock<std::mutex>& lk, Handle& h, std::uint8_t ep, int timeout_ms,
                Bytes& out);
  // While d's hold fault is on and d is still on the bus, a read waits here
  // before its time-out starts to count: a transfer that the bus does not
  // finish, for a test to release once it has seen what it waits for.
  void waitWhileHeldLocked(std::unique_lock<std::mutex>& lk, const Device& d);

  // Timed delivery (stroke player, delayed answers).
  void scheduleLocked(int dev, std::uint8_t ep, Bytes report, Clock::time_point due);
  Clock::time_point lastScheduledLocked(int dev);
  int pendingLocked(int dev);
  void cancelScheduledLocked(int dev);

  double nowMs() const;

 private:
  struct Timed {
    int dev;
    std::uint8_t ep;
    Bytes report;
  };
  std::multimap<Clock::time_point, Timed> schedule_;
  bool player_running_ = false;
  void playerLoop();
};

// Adds the time from its construction to its end to Bus::model_ns. Declared
// in a stand-in's transfer call before it takes the bus lock, it covers the
// rest of the call: waits for the lock and for an answer included.
class TransferTimer {
 public:
  explicit TransferTimer(Bus& b) : bus_(b), t0_(Clock::now()) {}
  ~TransferTimer() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0_);
    bus_.model_ns.fetch_add(static_cast<std::uint64_t>(ns.count()), std::memory_order_relaxed);
  }
  TransferTimer(const TransferTimer&) = delete;
  TransferTimer& operator=(const TransferTimer&) = delete;

 private:
  Bus& bus_;
  Clock::time_point t0_;
};

// The process-wide bus without the environment set-up (internal use).
// enter() is what every public entry point calls: it also runs the DEVSIM_SCENARIO / DEVSIM_CONTROL
// set-up once, the first time any entry point is used.
Bus& bus();
Bus& enter();
// Starts the control socket / runs the scenario named by the environment.
void startEnvironment();

// Text command interface shared by the scenario file and the control socket.
// Returns the reply text (one line, or a block ending in ".\n").
std::string runCommand(const std::string& line);

// Extra commands of the text language, registered by the models that own
// them; the handler gets the command's words (w[0] is its name).
using CommandHandler = std::function<std::string(const std::vector<std::string>&)>;
void registerCommand(const std::string& name, CommandHandler h);

// Used by the pad models.
int attachLocked(const devsim_device_desc& desc, std::unique_ptr<Firmware> fw);

}  // namespace devsim
