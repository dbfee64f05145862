// Wire protocol of the sign pads: model table look-ups, command reports,
// answer and input patterns (see padprotocol.h).
#include "padprotocol.h"

#include <initializer_list>

namespace zqkvo {

// Builds the bytes of each command and classifies the bytes that come back, with the model table
// as the only source of differences between pads. Command building and answer matching both look
// up the row, check its command bit and then branch on the family. The acknowledgement and key
// classifiers take the family directly, so a caller that already holds the row skips the look-up.
// No state is kept here: results depend only on the arguments and the constant tables.
const PadModel* findPadModel(std::uint16_t productId) {
  for (const PadModel& m : g_pDev_Info)
    if (m.productId == productId) return &m;
  return nullptr;
}

bool hasCommand(std::uint16_t productId, PadCommand command) {
  const PadModel* m = findPadModel(productId);
  return m != nullptr && (m->commands & commandBit(command)) != 0;
}

bool isWidePad(std::uint16_t productId) {
  const PadModel* m = findPadModel(productId);
  return m != nullptr && m->family == PadFamily::Wide;
}

int reportSize(std::uint16_t productId) { return isWidePad(productId) ? 64 : 8; }

// Reads exactly seven bytes, so byte 7 may still be unset when this runs. The clear command 05 03
// 21 followed by zeros sums to 0x29, which becomes its byte 7.
std::uint8_t commandChecksum(const std::uint8_t* command) {
  unsigned sum = 0;
  for (int i = 0; i < 7; ++i) sum += command[i];
  return static_cast<std::uint8_t>(sum & 0xFF);
}

// The buffer must hold at least 62 bytes: six rectangles of four values, two bytes each, make 48
// bytes from offset 14. The first rectangle goes out as 00 00 5E 19 DE 27 9F 03, since 6494 is
// 0x195E, 10206 is 0x27DE and 927 is 0x039F.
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

// Bytes not listed stay zero because CommandReport zero-fills its data. With a checksum the list
// may hold at most seven bytes, as byte 7 is overwritten.
CommandReport featureReport(std::initializer_list<std::uint8_t> bytes, bool withChecksum) {
  CommandReport r;
  r.transport = Transport::Feature;
  std::size_t i = 0;
  for (std::uint8_t b : bytes) r.data[i++] = b;
  r.length = withChecksum ? 8 : bytes.size();
  // Must follow the copy loop, since the sum covers the bytes just stored.
  if (withChecksum) r.data[7] = commandChecksum(r.data);
  return r;
}

CommandReport wideReport(std::uint8_t type) {
  CommandReport r;
  r.transport = Transport::Write;
  r.length = 64;
  r.data[0] = 0x01;
  r.data[1] = type;
  // Only sign mode carries the rectangles; the other types are sent with zeros after byte 1.
  if (type == 0x0C) writeSignParamBlock(r.data);
  return r;
}

// Command byte of the short pads: "05 cc 70", echoed in the answer.
std::uint8_t shortCode(PadCommand c) {
  switch (c) {
    case PadCommand::SignMode:
      return 0x11;
    case PadCommand::StartMode:
      return 0x22;
    case PadCommand::FprMode:
      return 0xFF;
    case PadCommand::Clear:
      return 0x33;
    case PadCommand::Identity:
      return 0x88;
    case PadCommand::LedOff:
      // No table row of the short family has the LedOff bit, so buildCommand returns before asking
      // for this code.
      break;
  }
  return 0;
}

// 8-byte Feature reports with checksum.
CommandReport buildChecksum(PadCommand c) {
  switch (c) {
    case PadCommand::SignMode:
      return featureReport({0x05, 0x03}, true);
    case PadCommand::StartMode:
      return featureReport({0x05, 0x04}, true);
    case PadCommand::Clear:
      return featureReport({0x05, 0x03, 0x21}, true);
    case PadCommand::LedOff:
      return featureReport({0x05, 0x05, 0x06}, true);
    case PadCommand::Identity:
      return featureReport({0x05, 0x05, 0x0A}, true);
    case PadCommand::FprMode:
      break;
  }
  // An empty report has Transport::None and length 0, which is how a caller learns there is
  // nothing to send.
  return {};
}

CommandReport buildWide(PadCommand c) {
  switch (c) {
    case PadCommand::SignMode:
      return wideReport(0x0C);
    case PadCommand::StartMode:
      return wideReport(0x09);
    case PadCommand::FprMode:
      return wideReport(0x0D);
    case PadCommand::Identity:
      return wideReport(0xF1);
    case PadCommand::Clear:  // the 64-byte pads clear by entering sign mode again
    case PadCommand::LedOff:
      break;
  }
  return {};
}

bool startsWith(const std::uint8_t* d, std::size_t n, std::initializer_list<std::uint8_t> head) {
  // The length test comes first, so the loop never reads past n.
  if (n < head.size()) return false;
  std::size_t i = 0;
  for (std::uint8_t b : head)
    if (d[i++] != b) return false;
  return true;
}

// The answer patterns of a family, whatever the model has.
bool matchFamilyAnswer(PadFamily family, PadCommand command, const std::uint8_t* d, std::size_t n) {
  // Two bytes are enough for the patterns that look at d[1] alone; patterns that read further
  // check n themselves.
  if (d == nullptr || n < 2) return false;
  switch (family) {
    case PadFamily::Wide:
      switch (command) {
        case PadCommand::SignMode:
          return d[1] == 0x0C;
        case PadCommand::StartMode:
          // A sign-mode answer also satisfies start mode, but 0x09 does not satisfy sign mode.
          return d[1] == 0x0C || d[1] == 0x09;
        case PadCommand::FprMode:
          return d[1] == 0x0D;
        case PadCommand::Identity:
          // The whole identity block must be present, so a caller can read it at its offset after
          // a match.
          return n >= kIdentityBlockOffset + kIdentityBlockSize && d[1] == 0xF1;
        // Clear has no answer pattern in any of the three families, so it ends in the default
        // branch and never matches.
        default:
          return false;
      }
    case PadFamily::Short:
      switch (command) {
        case PadCommand::SignMode:
        case PadCommand::StartMode:
        case PadCommand::FprMode:
          // Compares five bytes, for example 02 55 05 11 70 for sign mode. The FF FF FF tail is
          // left to isModeAck.
          return startsWith(d, n, {0x02, 0x55, 0x05, shortCode(command), 0x70});
        case PadCommand::Identity:
          return n >= 8 && d[1] == 0x88;
        default:
          return false;
      }
    case PadFamily::Checksum:
      switch (command) {
        case PadCommand::SignMode:
          return n >= 8 && d[1] == 0x03 && d[7] == 0x05;
        case PadCommand::StartMode:
          return n >= 8 && d[1] == 0x04 && d[7] == 0x06;
        case PadCommand::LedOff:
          return startsWith(d, n, {0x02, 0x05, 0x06});
        case PadCommand::Identity:
          return n >= 8 && d[1] == 0x88;
        default:
          return false;
      }
  }
  return false;
}

}  // namespace

CommandReport buildCommand(std::uint16_t productId, PadCommand command) {
  const PadModel* m = findPadModel(productId);
  // Same gate as in matchAnswer, so a command the model lacks is neither built nor recognised.
  if (m == nullptr || (m->commands & commandBit(command)) == 0) return {};
  switch (m->family) {
    case PadFamily::Short:
      return featureReport({0x05, shortCode(command), 0x70}, false);
    case PadFamily::Checksum:
      return buildChecksum(command);
    case PadFamily::Wide:
      return buildWide(command);
  }
  return {};
}

bool matchAnswer(std::uint16_t pid, PadCommand command, const std::uint8_t* d, std::size_t n) {
  const PadModel* m = findPadModel(pid);
  if (m == nullptr || (m->commands & commandBit(command)) == 0) return false;
  return matchFamilyAnswer(m->family, command, d, n);
}

bool answersAnotherCommand(std::uint16_t pid, PadCommand command, const std::uint8_t* d,
                           std::size_t n) {
  // The command's own patterns win. On a 64-byte pad waiting for start mode, a 0x0C report is
  // therefore its answer and not a leftover of sign mode.
  if (matchAnswer(pid, command, d, n)) return false;
  for (PadCommand other : {PadCommand::SignMode, PadCommand::StartMode, PadCommand::FprMode,
                           PadCommand::Clear, PadCommand::LedOff, PadCommand::Identity})
    if (matchAnswer(pid, other, d, n)) return true;
  return false;
}

bool isModeAck(PadFamily family, const std::uint8_t* d, std::size_t n) {
  // The fingerprint-mode answer is not tested, so it does not count as a mode acknowledgement.
  if (!matchFamilyAnswer(family, PadCommand::SignMode, d, n) &&
      !matchFamilyAnswer(family, PadCommand::StartMode, d, n))
    return false;
  return family != PadFamily::Short || (n >= 8 && d[5] == 0xFF && d[6] == 0xFF && d[7] == 0xFF);
}

// Accepts 05 or 06 in byte 2 and ignores byte 0, so it is wider than the LedOff pattern of
// matchFamilyAnswer.
bool isLedAck(PadFamily family, const std::uint8_t* d, std::size_t n) {
  return family == PadFamily::Checksum && d != nullptr && n >= 3 && d[1] == 0x05 &&
         (d[2] == 0x05 || d[2] == 0x06);
}

PadKey keyReport(PadFamily family, const std::uint8_t* d, std::size_t n) {
  if (d == nullptr) return PadKey::None;
  switch (family) {
    case PadFamily::Wide:
      if (n < 3 || d[1] != 0x02) return PadKey::None;
      // Byte 2 is the key number set up by kSignParamRects. Numbers other than 3 and 5 still count
      // as key input, as Other.
      return d[2] == 5 ? PadKey::Clear : d[2] == 3 ? PadKey::Ok : PadKey::Other;
    case PadFamily::Short:
      // Byte 2 separates keys from command answers on these pads: FF here, 05 in an answer.
      if (n < 8 || !startsWith(d, n, {0x02, 0x55, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}))
        return PadKey::None;
      return d[7] == 0x00 ? PadKey::Clear : d[7] == 0xFF ? PadKey::Ok : PadKey::None;
    case PadFamily::Checksum:
      // Sign-mode acknowledgements of this family also have 0x03 in byte 1, so byte 2 must decide
      // whether this is a key.
      if (n < 3 || d[1] != 0x03) return PadKey::None;
      return d[2] == 0x11 ? PadKey::Clear : d[2] == 0x12 ? PadKey::Ok : PadKey::None;
  }
  return PadKey::None;
}

bool isInputReport(std::uint16_t pid, const std::uint8_t* d, std::size_t n) {
  const PadModel* m = findPadModel(pid);
  if (m == nullptr || d == nullptr || n < 2) return false;
  // The length must be exactly 64, and a key of kind Other is enough to count as input.
  if (m->family == PadFamily::Wide)
    return n == 64 && (d[1] == 0x00 || d[1] == 0x01 || keyReport(m->family, d, n) != PadKey::None);
  if (n != 8) return false;
  // The mask asks for bits 7 and 5, so A0 and B0 pass, while the 0x88 of an identity answer gives
  // 0x80 and does not.
  if (d[1] == 0xE0 || (d[1] & 0xA0) == 0xA0) return true;  // leave, pen, hover
  return keyReport(m->family, d, n) != PadKey::None;
}

}  // namespace zqkvo
