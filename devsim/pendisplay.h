// Firmware model of the pen displays and touch screens (vendor 0x0B57): one
// HID interface with interrupt IN 0x81 only, pen reports of 10 or 20 bytes,
// 52-byte multi-touch reports, and the identity exchange over Feature
// reports.
#pragma once

#include "bus.h"

namespace devsim {

class PenDisplay : public Firmware {
 public:
  explicit PenDisplay(std::uint16_t pid);

  static bool known(std::uint16_t pid);
  // Input report length of the model: 20 or 10 bytes.
  static int reportLength(std::uint16_t pid);
  // Model category: 5, 6 or 8 (decides the pressure layout).
  static int category(std::uint16_t pid);
  static devsim_device_desc descriptor(std::uint16_t pid, std::uint16_t bcd);

  bool onFeatureSet(Device& d, const std::uint8_t* p, std::size_t n) override;
  int onFeatureGet(Device& d, std::uint8_t id, std::uint8_t* buf, std::size_t room) override;
  void powerUp() override;

  int setIdentity(const std::uint8_t* id, std::size_t n, bool raw_block);

  // Report builders; DEVSIM_E_ARG when a value does not fit the layout.
  int pen(Bytes& out, int x, int y, int p) const;
  void leave(Bytes& out) const;
  static int touch(Bytes& out, const devsim_contact* c);

 private:
  std::uint16_t pid_;
  bool asked_ = false;  // the identity request was taken
  Bytes identity_;      // 8 bytes: plain form; 16: mixed (or raw) block
  bool raw_block_ = false;
};

void registerPenDisplayModel();

// Pen-display side of the devsim_* calls that sign pads also serve. Each
// returns kNotPenDisplay when `dev` is no pen display, so the caller goes on
// with its sign-pad path.
inline constexpr int kNotPenDisplay = 1;
int penDisplayAttach(std::uint16_t pid, std::uint16_t bcd);
int penDisplayPen(int dev, int x, int y, int p, bool contact);
int penDisplayLeave(int dev);
int penDisplayStroke(int dev, const devsim_point* pts, std::size_t n, int rate_hz);
int penDisplayIdentity(int dev, const std::uint8_t* id, std::size_t n, bool raw_block);

}  // namespace devsim
