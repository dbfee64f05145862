// USB side of the fingerprint module: opening and claiming it, releasing it,
// and the bulk transfers with their stall and short-transfer rules.
#pragma once

#include <libusb-1.0/libusb.h>

#include <cstdint>

extern libusb_device_handle* dev_handle;
extern int maxPacketSize;  // report size, read from the module at open
extern int deviceType;     // 1 report form, 2 bulk form
// Set when an exchange failed after its command went out: the module may
// still be sending the rest of that answer. A module opened afresh has none.
extern bool g_answer_left;

// Packet sizes the exchange can work with: its buffers hold 512 bytes and a
// report needs room for its 4-byte header and an 8-byte packet.
constexpr int kMinPacketSize = 12;
constexpr int kMaxPacketSize = 512;

int fp_usb_enum(std::uint16_t vid, std::uint16_t pid);
int openDevice(std::uint16_t vid, std::uint16_t pid);  // 1 when claimed, else 0
int closeDevice();                                     // always 1

int sendHIDData(std::uint8_t* buf, int length, unsigned int timeout);
int readHIDData(std::uint8_t* buf, int length, int* count, unsigned int timeout);
// Reads `length`-byte transfers of `read_ms` each and drops them until one
// times out (or fails), for at most `budget_ms` in all: the rest of an answer
// the module is still sending.
void discardHIDData(std::uint8_t* buf, int length, int read_ms, int budget_ms);
// Write then read; 2 when both went through (the bytes read into *received),
// 1 when one failed. *written tells whether the whole command went out.
int rWCustomData(std::uint8_t* sbuf, int slen, std::uint8_t* rbuf, int rlen, int* received,
                 bool* written);

// Every pause of the library goes through here; unit tests replace it.
using FpSleepFn = void (*)(int ms);
void fpSleepMs(int ms);
FpSleepFn setFpSleep(FpSleepFn fn);
