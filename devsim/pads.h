// Firmware models of the five sign pads (vendor 0x0B57).
#pragma once

#include "bus.h"

namespace devsim {

class SignPad : public Firmware {
 public:
  SignPad(std::uint16_t pid, bool no_intr_out);

  static bool known(std::uint16_t pid);
  // The 64-byte pads (0x880F, 0x8807).
  static bool isBig(std::uint16_t pid) { return pid == 0x880F || pid == 0x8807; }
  // Default descriptors of the model.
  static devsim_device_desc descriptor(std::uint16_t pid, bool no_intr_out);

  bool onFeatureSet(Device& d, const std::uint8_t* p, std::size_t n) override;
  bool onInterruptOut(Device& d, std::uint8_t ep, const std::uint8_t* p, std::size_t n) override;
  void powerUp() override;

  bool big() const { return isBig(pid_); }
  int mode() const { return mode_; }
  int led() const { return led_; }
  int clears() const { return clears_; }
  int setIdentity(const std::uint8_t* id, std::size_t n, bool raw_block);

  // Report builders; return DEVSIM_E_ARG when a value does not fit the layout.
  int pen(Bytes& out, int x, int y, int p, bool contact) const;
  void leave(Bytes& out) const;
  int key(Bytes& out, int key) const;
  int keyCode(Bytes& out, int code) const;
  // Surface point (after the pad's axis handling) to raw fields.
  void surfaceToRaw(int sx, int sy, int& rx, int& ry) const;

 private:
  bool command(Device& d, const std::uint8_t* p, std::size_t n);
  bool command3(Device& d, const std::uint8_t* p);
  bool command8(Device& d, const std::uint8_t* p);
  bool identityRequest8816(Device& d, const std::uint8_t* p);
  bool command64(Device& d, const std::uint8_t* p);
  void enterSign(Device& d);

  std::uint16_t pid_;
  bool no_out_;
  int mode_ = DEVSIM_MODE_LOGO;
  int led_ = 1;
  int clears_ = 0;
  Bytes identity_;
  bool raw_block_ = false;
};

void registerPadModels();

}  // namespace devsim
