// Fingerprint devices on the simulated bus: the scanners and the ID-card
// module, the frames they deliver and the bulk-transport faults.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "bus.h"
#include "synthfinger.h"

namespace devsim {

// A model that delivers fingerprint frames: each capture takes the next
// frame of its queue, and the last one repeats.
class FrameModel : public Firmware {
 public:
  void pushFrame(const FrameSpec& s) { frames_.push_back(s); }

 protected:
  explicit FrameModel(FrameSpec fallback) : fallback_(std::move(fallback)) {}
  // The front frame is the current one; once it has been taken, a frame
  // queued behind it replaces it.
  FrameSpec nextFrame() {
    if (frames_.empty()) return fallback_;
    if (front_taken_ && frames_.size() > 1) frames_.pop_front();
    front_taken_ = true;
    return frames_.front();
  }
  // Delivers an answer on IN endpoint `ep`, honouring the silent, garble,
  // delay and truncate faults.
  void send(Device& d, std::uint8_t ep, Bytes b);
  // What the garble fault does to an answer: a wrong checksum byte.
  virtual void garble(Bytes& b) {
    if (!b.empty()) b.back() ^= 0xFF;
  }

 private:
  FrameSpec fallback_;
  std::deque<FrameSpec> frames_;
  bool front_taken_ = false;
};

// One number in `base` within lo..hi; shared by the command parsers.
bool parseNumber(const std::string& s, int base, long lo, long hi, long& out);

// The command language's reply to a devsim result code (0 = ok, > 0 a value).
std::string replyCode(int rc);

// Runs `f` on the device numbered w[1] under the bus lock; the error reply
// when there is no such device.
template <class F>
std::string withDevice(const std::vector<std::string>& w, F f) {
  long dev;
  if (w.size() < 2 || !parseNumber(w[1], 10, 1, 1L << 30, dev)) return replyCode(DEVSIM_E_ARG);
  Bus& b = enter();
  std::lock_guard<std::mutex> lk(b.mu);
  auto d = b.findLocked(static_cast<int>(dev));
  if (!d) return replyCode(DEVSIM_E_NODEV);
  return f(*d);
}

// The same for the model of type T behind that device; the error reply when
// it is another model.
template <class T, class F>
std::string withModel(const std::vector<std::string>& w, F f) {
  return withDevice(w, [&f](Device& d) {
    auto* model = dynamic_cast<T*>(d.fw.get());
    return model ? f(*model) : replyCode(DEVSIM_E_UNSUPPORTED);
  });
}

void registerScannerModels();
void registerModuleModels();
// Everything above, plus the frame and fault commands; called once at start.
void registerFingerprintModels();

}  // namespace devsim
