#include "padprotocol.h"

#include <initializer_list>

namespace zqkvo {

const PadModel* findPadModel(std::uint16_t productId) {
  for (const PadModel& m : g_pDev_Info)
    if (m.productId == productId) return &m;
  return nullptr;
}

bool isWidePad(std::uint16_t productId) { return productId == 0x880F || productId == 0x8807; }

int reportSize(std::uint16_t productId) { return isWidePad(productId) ? 64 : 8; }

std::uint8_t commandChecksum(const std::uint8_t* command) {
  unsigned sum = 0;
  for (int i = 0; i < 7; ++i) sum += command[i];
  return static_cast<std::uint8_t>(sum & 0xFF);
}

void writeSignParamBlock(std::uint8_t* report64) {
  std::uint8_t* p = report64 + kSignParamOffset;
  for (const SignRect& r : kSignParamRects) {
    for (std::uint16_t v : {r.x, r.y, r.width, r.height}) {
      *p++ = static_cast<std::uint8_t>(v & 0xFF);
      *p++ = static_cast<std::uint8_t>(v >> 8);
    }
  }
}

namespace {

CommandReport featureReport(std::initializer_list<std::uint8_t> bytes, bool withChecksum) {
  CommandReport r;
  r.transport = Transport::Feature;
  std::size_t i = 0;
  for (std::uint8_t b : bytes) r.data[i++] = b;
  r.length = withChecksum ? 8 : bytes.size();
  if (withChecksum) r.data[7] = commandChecksum(r.data);
  return r;
}

CommandReport wideReport(std::uint8_t type) {
  CommandReport r;
  r.transport = Transport::Write;
  r.length = 64;
  r.data[0] = 0x01;
  r.data[1] = type;
  if (type == 0x0C) writeSignParamBlock(r.data);
  return r;
}

// 0x8420: 3-byte Feature reports "05 cc 70".
CommandReport build8420(PadCommand c) {
  switch (c) {
    case PadCommand::SignMode:
      return featureReport({0x05, 0x11, 0x70}, false);
    case PadCommand::StartMode:
      return featureReport({0x05, 0x22, 0x70}, false);
    case PadCommand::FprMode:
      return featureReport({0x05, 0xFF, 0x70}, false);
    case PadCommand::Clear:
      return featureReport({0x05, 0x33, 0x70}, false);
    case PadCommand::Identity:
      return featureReport({0x05, 0x88, 0x70}, false);
    case PadCommand::LedOff:
      break;
  }
  return {};
}

// 0x8421 and 0x8816: 8-byte Feature reports with checksum.
CommandReport build8Byte(std::uint16_t pid, PadCommand c) {
  switch (c) {
    case PadCommand::SignMode:
      return featureReport({0x05, 0x03}, true);
    case PadCommand::StartMode:
      return featureReport({0x05, 0x04}, true);
    case PadCommand::Clear:
      return featureReport({0x05, 0x03, 0x21}, true);
    case PadCommand::LedOff:
      if (pid == 0x8816) return featureReport({0x05, 0x05, 0x06}, true);
      break;
    case PadCommand::Identity:
      if (pid == 0x8421) return featureReport({0x05, 0x05, 0x0A}, true);
      break;
    case PadCommand::FprMode:
      break;
  }
  return {};
}

CommandReport buildWide(std::uint16_t pid, PadCommand c) {
  switch (c) {
    case PadCommand::SignMode:
      return wideReport(0x0C);
    case PadCommand::StartMode:
      return wideReport(0x09);
    case PadCommand::FprMode:
      if (pid == 0x8807) return wideReport(0x0D);
      break;
    case PadCommand::Identity:
      return wideReport(0xF1);
    case PadCommand::Clear:  // the 64-byte pads clear by entering sign mode again
    case PadCommand::LedOff:
      break;
  }
  return {};
}

bool startsWith(const std::uint8_t* d, std::size_t n, std::initializer_list<std::uint8_t> head) {
  if (n < head.size()) return false;
  std::size_t i = 0;
  for (std::uint8_t b : head)
    if (d[i++] != b) return false;
  return true;
}

}  // namespace

CommandReport buildCommand(std::uint16_t productId, PadCommand command) {
  switch (productId) {
    case 0x8420:
      return build8420(command);
    case 0x8421:
    case 0x8816:
      return build8Byte(productId, command);
    case 0x880F:
    case 0x8807:
      return buildWide(productId, command);
    default:
      return {};
  }
}

bool matchAnswer(std::uint16_t pid, PadCommand command, const std::uint8_t* d, std::size_t n) {
  if (d == nullptr || n < 2) return false;
  if (isWidePad(pid)) {
    switch (command) {
      case PadCommand::SignMode:
        return d[1] == 0x0C;
      case PadCommand::StartMode:
        return d[1] == 0x0C || d[1] == 0x09;
      case PadCommand::FprMode:
        return pid == 0x8807 && d[1] == 0x0D;
      case PadCommand::Identity:
        return n >= kIdentityBlockOffset + kIdentityBlockSize && d[1] == 0xF1;
      default:
        return false;
    }
  }
  if (pid == 0x8420) {
    switch (command) {
      case PadCommand::SignMode:
        return startsWith(d, n, {0x02, 0x55, 0x05, 0x11, 0x70});
      case PadCommand::StartMode:
        return startsWith(d, n, {0x02, 0x55, 0x05, 0x22, 0x70});
      case PadCommand::FprMode:
        return startsWith(d, n, {0x02, 0x55, 0x05, 0xFF, 0x70});
      case PadCommand::Identity:
        return n >= 8 && d[1] == 0x88;
      default:
        return false;
    }
  }
  if (pid == 0x8421 || pid == 0x8816) {
    switch (command) {
      case PadCommand::SignMode:
        return n >= 8 && d[1] == 0x03 && d[7] == 0x05;
      case PadCommand::StartMode:
        return n >= 8 && d[1] == 0x04 && d[7] == 0x06;
      case PadCommand::LedOff:
        return pid == 0x8816 && startsWith(d, n, {0x02, 0x05, 0x06});
      case PadCommand::Identity:
        return pid == 0x8421 && n >= 8 && d[1] == 0x88;
      default:
        return false;
    }
  }
  return false;
}

bool isInputReport(std::uint16_t pid, const std::uint8_t* d, std::size_t n) {
  if (d == nullptr || n < 2) return false;
  if (isWidePad(pid)) return n == 64 && (d[1] == 0x00 || d[1] == 0x01 || d[1] == 0x02);
  if (n != 8) return false;
  if (d[1] == 0xE0 || (d[1] & 0xA0) == 0xA0) return true;  // leave, pen, hover
  if (pid == 0x8420)
    return startsWith(d, n, {0x02, 0x55, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}) &&
           (d[7] == 0x00 || d[7] == 0xFF);
  if (pid == 0x8421 || pid == 0x8816) return d[1] == 0x03 && (d[2] == 0x11 || d[2] == 0x12);
  return false;
}

}  // namespace zqkvo
