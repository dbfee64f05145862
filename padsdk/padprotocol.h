// Wire protocol of the sign pads: the model table, the command reports and
// the answers they expect. Pure bytes, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "idcodec.h"

namespace zqkvo {

inline constexpr std::uint16_t kPadVendorId = 0x0B57;

struct PadModel {
  std::uint16_t vendorId;
  std::uint16_t productId;
  std::int32_t xExtent;
  std::int32_t yExtent;
  std::int32_t pressureLevels;
  std::int32_t reportSize;
};

// The supported pads, searched in this order.
inline constexpr PadModel g_pDev_Info[5] = {
    {kPadVendorId, 0x8420, 6144, 8192, 1024, 8},   {kPadVendorId, 0x8421, 8320, 6240, 1024, 8},
    {kPadVendorId, 0x8816, 8352, 5568, 1024, 8},   {kPadVendorId, 0x880F, 10206, 7422, 1024, 64},
    {kPadVendorId, 0x8807, 10206, 7422, 1024, 64},
};

// The row of a supported product id, or nullptr.
const PadModel* findPadModel(std::uint16_t productId);

// 64-byte pads (0x880F, 0x8807) speak through 64-byte reports of id 1; the
// others through 3- or 8-byte Feature reports of id 5.
bool isWidePad(std::uint16_t productId);

// Input report size read from the pad: 64 for the 64-byte pads, else 8.
int reportSize(std::uint16_t productId);

enum class PadCommand { SignMode, StartMode, FprMode, Clear, LedOff, Identity };

enum class Transport {
  None,     // the model has no such command
  Feature,  // hid_send_feature_report, report id 5
  Write,    // the pad's 64-byte report, id 1, through zq_hid_write
};

struct CommandReport {
  Transport transport = Transport::None;
  std::size_t length = 0;
  std::uint8_t data[64] = {};
};

CommandReport buildCommand(std::uint16_t productId, PadCommand command);

// Byte 7 of every 8-byte command: low 8 bits of the sum of bytes 0..6.
std::uint8_t commandChecksum(const std::uint8_t* command);

// Raw-unit rectangle of the sign-mode parameter block of the 64-byte pads.
struct SignRect {
  std::uint16_t x, y, width, height;
};
inline constexpr std::uint16_t kEmptyRectPos = 0x7FFF;
inline constexpr std::size_t kSignParamOffset = 14;
inline constexpr SignRect kSignParamRects[6] = {
    {0, 6494, 10206, 927},  // key bar below the signing area
    {kEmptyRectPos, kEmptyRectPos, 0, 0},
    {kEmptyRectPos, kEmptyRectPos, 0, 0},
    {8419, 6571, 1530, 773},  // OK key, reported as key 3
    {kEmptyRectPos, kEmptyRectPos, 0, 0},
    {6735, 6571, 1530, 773},  // clear key, reported as key 5
};

// Writes the six rectangles as little-endian u16 into bytes 14..61.
void writeSignParamBlock(std::uint8_t* report64);

// True when `data` is the answer the command expects from this model.
bool matchAnswer(std::uint16_t productId, PadCommand command, const std::uint8_t* data,
                 std::size_t length);

// True for the pad's own input (pen, hover, leave, keys): reports that can
// arrive while a command waits for its answer and are never that answer.
bool isInputReport(std::uint16_t productId, const std::uint8_t* data, std::size_t length);

// Identity block of the 64-byte pads inside the F1 reply.
inline constexpr std::size_t kIdentityBlockOffset = 16;
inline constexpr std::size_t kIdentityBlockSize = idcodec::kBlockSize;

}  // namespace zqkvo
