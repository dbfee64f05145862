// Frame queue and bulk-transport faults of the fingerprint devices: the
// `fpr-frame`, `stall`, `short-write` and `truncate` commands.
#include <cerrno>
#include <cstdlib>

#include "fprmodels.h"

namespace devsim {

// Passes a model's answer through the faults in a fixed order: silent drops it, garble alters it,
// truncate cuts it, and delay then schedules what is left instead of delivering it at once. The
// truncate fault fires once: with truncate_skip at 2, two answers pass whole and the third is cut,
// or left as it is if already short enough, and truncate returns to -1. Silenced answers do not
// count. The commands further down set these fault fields, and fpr-frame fills the queue that
// captures draw from.
void FrameModel::send(Device& d, std::uint8_t ep, Bytes b) {
  if (d.faults.silent) return;
  if (d.faults.garble) garble(b);
  if (d.faults.truncate >= 0 && d.faults.truncate_skip-- <= 0) {
    if (b.size() > static_cast<std::size_t>(d.faults.truncate)) b.resize(d.faults.truncate);
    d.faults.truncate = -1;
  }
  if (d.faults.delay_ms > 0) {
    bus().scheduleLocked(d.id, ep, std::move(b),
                         Clock::now() + std::chrono::milliseconds(d.faults.delay_ms));
    return;
  }
  d.deliverLocked(ep, b);
}

// The whole string must be a number: "12x" is refused, while "81" and "0x81" both give 129 in base
// 16. On failure `out` keeps its value, which lets callers preset defaults.
bool parseNumber(const std::string& s, int base, long lo, long hi, long& out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, base);
  if (errno || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

std::string replyCode(int rc) {
  switch (rc) {
    case 0:
      return "ok";
    case DEVSIM_E_NODEV:
      return "error -1 no such device";
    case DEVSIM_E_ARG:
      return "error -2 bad argument";
    case DEVSIM_E_STATE:
      return "error -3 not possible now";
    case DEVSIM_E_UNSUPPORTED:
      return "error -5 not supported by this device";
    default:
      return rc > 0 ? std::to_string(rc) : "error " + std::to_string(rc) + " failed";
  }
}

namespace {

// Runs f(device), which gives a result code, for device w[1].
template <class F>
std::string onDevice(const std::vector<std::string>& w, F f) {
  return withDevice(w, [&f](Device& d) { return replyCode(f(d)); });
}

}  // namespace

void registerFingerprintModels() {
  registerScannerModels();
  registerModuleModels();
  registerCommand("fpr-frame", [](const std::vector<std::string>& w) {
    return onDevice(w, [&](Device& d) {
      // The cast also gives null for a device attached without firmware, which is then answered as
      // unsupported.
      auto* m = dynamic_cast<FrameModel*>(d.fw.get());
      if (!m) return static_cast<int>(DEVSIM_E_UNSUPPORTED);
      FrameSpec s;
      if (!parseFrameSpec(w, 2, s)) return static_cast<int>(DEVSIM_E_ARG);
      m->pushFrame(s);
      return 0;
    });
  });
  registerCommand("stall", [](const std::vector<std::string>& w) {
    return onDevice(w, [&](Device& d) {
      long ep, times = 1;
      if (w.size() < 3 || w.size() > 4 || !parseNumber(w[2], 16, 0, 0xFF, ep) ||
          (w.size() == 4 && !parseNumber(w[3], 10, 1, 1000000, times)))
        return static_cast<int>(DEVSIM_E_ARG);
      if (!d.ifaceByEp(static_cast<std::uint8_t>(ep))) return static_cast<int>(DEVSIM_E_ARG);
      Faults::Stall& s = d.faults.stalls[static_cast<std::uint8_t>(ep)];
      s.halted = true;
      s.rearm = false;
      // The halt set above is the first of the stalls, so 3 times leaves 2.
      s.left = static_cast<int>(times) - 1;
      return 0;
    });
  });
  registerCommand("short-write", [](const std::vector<std::string>& w) {
    return onDevice(w, [&](Device& d) {
      long v;
      if (w.size() != 3 || !parseNumber(w[2], 10, 0, 1L << 30, v))
        return static_cast<int>(DEVSIM_E_ARG);
      d.faults.short_write = static_cast<int>(v);
      return 0;
    });
  });
  // truncate <dev> <n> [after]: the answer after `after` others is cut to n bytes.
  registerCommand("truncate", [](const std::vector<std::string>& w) {
    return onDevice(w, [&](Device& d) {
      long v, skip = 0;
      if (w.size() < 3 || w.size() > 4 || !parseNumber(w[2], 10, 0, 1L << 30, v) ||
          (w.size() == 4 && !parseNumber(w[3], 10, 0, 1L << 30, skip)))
        return static_cast<int>(DEVSIM_E_ARG);
      // 0 is a real setting, which empties the answer; -1 means off.
      d.faults.truncate = static_cast<int>(v);
      d.faults.truncate_skip = static_cast<int>(skip);
      return 0;
    });
  });
}

}  // namespace devsim
