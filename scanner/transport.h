// Scanner USB transport: endpoint-0 requests, the FF AA command packet, the
// senders and readers with their endpoints, time-outs, chunking and failure
// counters.
#pragma once

#include <libusb-1.0/libusb.h>

#include <cstdint>

// Endpoint-0 vendor request (wValue 0) and its restart variant (0xFFFF);
// 0 or a negative libusb code. `controal_command` is the former.
int controlEP0(libusb_device_handle* h);
int controlRestartEP0(libusb_device_handle* h);
int controal_command(libusb_device_handle* h);

// XOR of n bytes.
std::uint8_t CmdGenCHK(const std::uint8_t* p, int n);
// Builds a command packet of 8 + nparams bytes; its length, or 0 when the
// buffer is missing or the type is neither 1 nor 2.
int EncodePackage(std::uint8_t* buf, int type, std::uint16_t length, std::uint8_t cmd,
                  const std::uint8_t* params, int nparams);
bool DecodePackage(const std::uint8_t* reply, int length);
// Status byte 6 of a 12-byte reply as a result code.
int fps_CheckResponse(const std::uint8_t* reply);

int sendCommandExt(const std::uint8_t* pkt, int length, std::uint16_t pid, libusb_device_handle* h);
int sendCommand(const std::uint8_t* pkt, int length, std::uint16_t pid, libusb_device_handle* h);
// Bytes received (0 or more) or a negative libusb code; t in seconds.
int getResponseExt(std::uint8_t* buf, int length, int t, libusb_device_handle* h,
                   std::uint16_t pid);
int getResponse(std::uint8_t* buf, int length, int t, libusb_device_handle* h, std::uint16_t pid);

// Failure counting of one direction: a success clears the counter; every
// second failure in a row sends the restart request and pauses 2 s.
void noteTransfer(std::uint32_t& counter, int rc, libusb_device_handle* h);
