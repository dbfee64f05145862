// Wire protocol of the sign pads: the model table (everything that differs
// from one pad model to the next), the command reports, the answers they
// expect and the shapes of the pads' own input. Pure bytes, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "idcodec.h"

namespace zqkvo {

inline constexpr std::uint16_t kPadVendorId = 0x0B57;

enum class PadCommand { SignMode, StartMode, FprMode, Clear, LedOff, Identity };

constexpr unsigned commandBit(PadCommand c) { return 1u << static_cast<unsigned>(c); }

// How a model lays out its commands, answers and key reports.
enum class PadFamily {
  Short,     // 3-byte Feature reports "05 cc 70", answered by "02 55 05 cc 70 FF FF FF"
  Checksum,  // 8-byte Feature reports ending in their checksum
  Wide,      // 64-byte reports of id 1 both ways
};

struct PadModel {
  std::uint16_t vendorId;
  std::uint16_t productId;
  std::int32_t xExtent;
  std::int32_t yExtent;
  std::int32_t pressureLevels;
  std::int32_t reportSize;
  PadFamily family;
  unsigned commands;  // commandBit of every command the model has
  // The two model values of the device-information record.
  std::uint16_t infoSizeX;
  std::uint16_t infoSizeY;
};

namespace detail {
inline constexpr unsigned kSign = commandBit(PadCommand::SignMode);
inline constexpr unsigned kStart = commandBit(PadCommand::StartMode);
inline constexpr unsigned kFpr = commandBit(PadCommand::FprMode);
inline constexpr unsigned kClear = commandBit(PadCommand::Clear);
inline constexpr unsigned kLedOff = commandBit(PadCommand::LedOff);
inline constexpr unsigned kIdentity = commandBit(PadCommand::Identity);
}  // namespace detail

// The supported pads, searched in this order.
inline constexpr PadModel g_pDev_Info[5] = {
    {kPadVendorId, 0x8420, 6144, 8192, 1024, 8, PadFamily::Short,
     detail::kSign | detail::kStart | detail::kFpr | detail::kClear | detail::kIdentity, 240, 120},
    {kPadVendorId, 0x8421, 8320, 6240, 1024, 8, PadFamily::Checksum,
     detail::kSign | detail::kStart | detail::kClear | detail::kIdentity, 640, 385},
    {kPadVendorId, 0x8816, 8352, 5568, 1024, 8, PadFamily::Checksum,
     detail::kSign | detail::kStart | detail::kClear | detail::kLedOff, 480, 290},
    {kPadVendorId, 0x880F, 10206, 7422, 1024, 64, PadFamily::Wide,
     detail::kSign | detail::kStart | detail::kIdentity, 800, 420},
    {kPadVendorId, 0x8807, 10206, 7422, 1024, 64, PadFamily::Wide,
     detail::kSign | detail::kStart | detail::kFpr | detail::kIdentity, 800, 420},
};

// The row of a supported product id, or nullptr.
const PadModel* findPadModel(std::uint16_t productId);

// True when the model has the command (false for an unknown product id).
bool hasCommand(std::uint16_t productId, PadCommand command);

// 64-byte pads speak through 64-byte reports of id 1; the others through
// 3- or 8-byte Feature reports of id 5.
bool isWidePad(std::uint16_t productId);

// Input report size read from the pad: 64 for the 64-byte pads, else 8.
int reportSize(std::uint16_t productId);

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

// Every acknowledgement pattern of the pads is here. A command call matches
// the answer to its own command (matchAnswer); the reader, which sees all of
// the pad's input, picks the sign- and start-mode acknowledgements out of it
// (isModeAck) and, on the short pads, also requires the answer's FF FF FF
// tail.

// True when `data` is the answer the command expects from this model.
bool matchAnswer(std::uint16_t productId, PadCommand command, const std::uint8_t* data,
                 std::size_t length);

// True when `data` is the answer of another command of the model and not
// of `command`: an answer left queued from a command sent before.
bool answersAnotherCommand(std::uint16_t productId, PadCommand command, const std::uint8_t* data,
                           std::size_t length);

// A sign- or start-mode acknowledgement among the input of a pad family.
bool isModeAck(PadFamily family, const std::uint8_t* data, std::size_t length);

// The LED acknowledgement as the reader sees it (checksum pads).
bool isLedAck(PadFamily family, const std::uint8_t* data, std::size_t length);

// The key a report of a pad family carries.
enum class PadKey { None, Clear, Ok, Other };
PadKey keyReport(PadFamily family, const std::uint8_t* data, std::size_t length);

// True for the pad's own input (pen, hover, leave, keys): reports that can
// arrive while a command waits for its answer and are never that answer.
bool isInputReport(std::uint16_t productId, const std::uint8_t* data, std::size_t length);

// Identity block of the 64-byte pads inside the F1 reply.
inline constexpr std::size_t kIdentityBlockOffset = 16;
inline constexpr std::size_t kIdentityBlockSize = idcodec::kBlockSize;

}  // namespace zqkvo
