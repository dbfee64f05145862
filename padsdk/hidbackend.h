// I/O backend: the two pad-specific HID entry points on top of stock hidapi
// and libusb, and the USB interface listing. Nothing else in the SDK opens
// or writes to a device.
#pragma once

#include <hidapi/hidapi.h>
#include <libusb-1.0/libusb.h>

#include <cstddef>
#include <cstdint>

#include "usbiface.h"
#include "zqkvo.h"

namespace zqkvo {

// Opens the first HID device of `vendorId` whose product id equals *productId
// (0 matches any). Without a serial the found product id is written back
// through the pointer; with one, the device's serial must equal it. NULL when
// nothing matches or the open fails. The handle is in blocking mode.
hid_device* zq_hid_open(std::uint16_t vendorId, std::uint16_t* productId, const wchar_t* serial);

// Sends `data` (byte 0 is the report id, always sent, also when it is 0) in
// one transfer: as an interrupt OUT report (1000 ms) when the pad's interface
// has an interrupt OUT endpoint, else as a Feature SET_REPORT (1000 ms).
// Returns the bytes transferred (interrupt) or `length` (Feature); -1 on
// failure.
int zq_hid_write(hid_device* device, const std::uint8_t* data, std::size_t length);

// Closes a handle from zq_hid_open and forgets its transport.
void zq_hid_close(hid_device* device);

// hidapi's Feature write with the report id always kept in the data.
int sendFeatureReport(hid_device* device, const std::uint8_t* data, std::size_t length);

}  // namespace zqkvo
