// padprobe's command layer for the five sign pads: the senders, the calls
// that send and wait for the pad's answer, and the identity read.
#pragma once

#include <hidapi/hidapi.h>

#include <cstdint>

namespace padprobe {

// Senders: bytes sent, -1 for a failed send, 0 where the product has no such
// command (enterFprMode: 0 sent, -1 failed, 6 no such command).
int enterSignMode(hid_device* h, std::uint16_t pid);
int enterLogoMode(hid_device* h, std::uint16_t pid);
int enterFprMode(hid_device* h, std::uint16_t pid);
int clearSign(hid_device* h, std::uint16_t pid);
int closeLED(hid_device* h);

// Send and wait (up to 3 tries): 0 accepted, -10 no answer, -14 send failed.
int ZQSignMode(hid_device* h, std::uint16_t pid);
int ZQStartMode(hid_device* h, std::uint16_t pid);
int ZQFprMode(hid_device* h, std::uint16_t pid);
int ZQInit(hid_device* h, std::uint16_t pid);
int ZQClose(hid_device* h, std::uint16_t pid);
int initmutex();
int destorymutex();

// Reads the pad's identity into id (11 bytes, *n = 11 when read), then puts
// the pad into sign mode; the result is ZQInit's, or -14 for a failed send.
int getSerial(hid_device* h, std::uint16_t pid, std::uint8_t* id, int* n);

}  // namespace padprobe
