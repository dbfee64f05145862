// Per-model capture roads, the Quorin rectification parameters, the
// description read with its triple-DES key exchange.
#pragma once

#include <libusb-1.0/libusb.h>

#include <cstdint>

#include "scanstate.h"

// Three-key triple DES, ECB. Encryption zero-pads a last partial block and
// returns the padded length (out must hold it); decryption refuses a length
// that is not a multiple of 8 with -1 and writes nothing.
int des3_ecb_encrypt(const std::uint8_t key[24], const std::uint8_t* in, int length,
                     std::uint8_t* out);
int des3_ecb_decrypt(const std::uint8_t key[24], const std::uint8_t* in, int length,
                     std::uint8_t* out);

// Generic road: 0, -309 (capture) or -310 (upload). The upload reads the
// record's own image size.
int Bexolin_Capture_Image(BexDevRecord* rec, int t);
int Bexolin_Upload_rawData(std::uint8_t* buf, BexDevRecord* rec);
int getBexolinFpRawData(std::uint8_t* image, BexDevRecord* rec, int t);

// Quorin family: the 800 x 600 raw image into a 480000-byte buffer.
int Bexolin_Quorin_Capture_Image(libusb_device_handle* h, int t);
int Bexolin_Quorin_Upload_rawData(std::uint8_t* buf, libusb_device_handle* h);
int getBexolinFpRawData_Quorin(std::uint8_t* buf, libusb_device_handle* h, int t);
int Bexolin_Quorin_Rect_Param(std::uint8_t* buf256, libusb_device_handle* h);

// Product 0x1200: 0, -303 or -304; t is not used.
int getBexolinFpKeyRawData(std::uint8_t* image, BexDevRecord* rec, int t);
// The exchange gives up after this many GET RESPONSE messages in one capture
// (a full 256 x 288 image needs 400).
constexpr int kMaxGetResponses = 1000;

// The 1024-byte description; 0 or a failure code.
int Bexolin_GetDeviceDescription(std::uint8_t* buf1024, libusb_device_handle* h, std::uint16_t pid);
