// Pure pieces of the pad protocol: command bytes, answers, report decoding,
// log line format, HID path and descriptor rules. No device involved.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hidbackend.h"
#include "padprotocol.h"
#include "reportdecoder.h"
#include "sdklog.h"

using namespace zqkvo;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Digits are taken in pairs and spaces are skipped only between pairs, so "05 11" and "0511" give
// the same two bytes. A space inside a pair would shift the reading, and text that is not hex
// makes std::stoul throw.
Bytes hex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// resize works both ways: a short report is filled with zeros up to n, but one longer than n would
// lose its tail without notice.
Bytes padTo(Bytes b, std::size_t n) {
  b.resize(n, 0);
  return b;
}

// ---- command reports -------------------------------------------------------

// Bytes 14..61 of the 64-byte sign-mode command: key bar, two empty slots,
// OK key, empty slot, clear key.
const char* kSignBlock =
    "0000 5E19 DE27 9F03"
    "FF7F FF7F 0000 0000"
    "FF7F FF7F 0000 0000"
    "E320 AB19 FA05 0503"
    "FF7F FF7F 0000 0000"
    "4F1A AB19 FA05 0503";

// One row of the command table. A model without the command is written as Transport::None with
// empty bytes, so the expected length is 0.
struct CommandCase {
  std::uint16_t pid;
  PadCommand command;
  Transport transport;
  Bytes bytes;  // the whole report
};

// Expected reports by product id and command. The three-byte 0x8420 commands carry no checksum,
// while the eight-byte ones end in the low byte of the sum of the seven before it: 05 + 03 + 21
// gives 29 (hex), and 05 + 05 + 0A gives 14. The last row uses an id outside the model table,
// which must yield no command at all.
std::vector<CommandCase> commandCases() {
  // The header is 14 bytes, 01 0C and twelve zeros, and the key block is 48, so the text gives 62
  // bytes and padTo adds the last two. Changing the length of either part moves the slots away
  // from offset 14.
  const Bytes sign64 =
      padTo(hex(std::string("010C 0000 0000 0000 0000 0000 0000") + kSignBlock), 64);
  const Bytes none;
  using C = PadCommand;
  using T = Transport;
  std::vector<CommandCase> v = {
      {0x8420, C::SignMode, T::Feature, hex("05 11 70")},
      {0x8420, C::StartMode, T::Feature, hex("05 22 70")},
      {0x8420, C::FprMode, T::Feature, hex("05 FF 70")},
      {0x8420, C::Clear, T::Feature, hex("05 33 70")},
      {0x8420, C::LedOff, T::None, none},
      {0x8420, C::Identity, T::Feature, hex("05 88 70")},
      {0x8421, C::SignMode, T::Feature, hex("05 03 00 00 00 00 00 08")},
      {0x8421, C::StartMode, T::Feature, hex("05 04 00 00 00 00 00 09")},
      {0x8421, C::FprMode, T::None, none},
      {0x8421, C::Clear, T::Feature, hex("05 03 21 00 00 00 00 29")},
      {0x8421, C::LedOff, T::None, none},
      {0x8421, C::Identity, T::Feature, hex("05 05 0A 00 00 00 00 14")},
      {0x8816, C::SignMode, T::Feature, hex("05 03 00 00 00 00 00 08")},
      {0x8816, C::StartMode, T::Feature, hex("05 04 00 00 00 00 00 09")},
      {0x8816, C::FprMode, T::None, none},
      {0x8816, C::Clear, T::Feature, hex("05 03 21 00 00 00 00 29")},
      {0x8816, C::LedOff, T::Feature, hex("05 05 06 00 00 00 00 10")},
      {0x8816, C::Identity, T::None, none},
      {0x880F, C::SignMode, T::Write, sign64},
      {0x880F, C::StartMode, T::Write, padTo(hex("01 09"), 64)},
      {0x880F, C::FprMode, T::None, none},
      {0x880F, C::Clear, T::None, none},
      {0x880F, C::LedOff, T::None, none},
      {0x880F, C::Identity, T::Write, padTo(hex("01 F1"), 64)},
      {0x8807, C::SignMode, T::Write, sign64},
      {0x8807, C::StartMode, T::Write, padTo(hex("01 09"), 64)},
      {0x8807, C::FprMode, T::Write, padTo(hex("01 0D"), 64)},
      {0x8807, C::Clear, T::None, none},
      {0x8807, C::Identity, T::Write, padTo(hex("01 F1"), 64)},
      {0x1234, C::SignMode, T::None, none},
  };
  return v;
}

TEST(PadsdkProtocol, CommandBytesPerModel) {
  for (const CommandCase& c : commandCases()) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << "pid 0x" << c.pid << " command " << static_cast<int>(c.command));
    // The report carries its own buffer and length, so the test compares exactly the bytes that
    // would be sent. For Transport::None both sides are empty and the comparison still holds.
    const CommandReport r = buildCommand(c.pid, c.command);
    EXPECT_EQ(r.transport, c.transport);
    // A length mismatch stops the test here, before r.length is used to build the range for the
    // byte comparison.
    ASSERT_EQ(r.length, c.bytes.size());
    EXPECT_EQ(Bytes(r.data, r.data + r.length), c.bytes);
  }
}

// commandChecksum gets a pointer and no length, so the caller must supply a full buffer; both
// inputs hold the seven bytes that precede the checksum in an eight-byte report. The second input
// exists for the overflow, since the first sum, 0x29, fits in one byte anyway.
TEST(PadsdkProtocol, ChecksumIsLowByteOfSum) {
  const Bytes a = hex("05 03 21 00 00 00 00");
  EXPECT_EQ(commandChecksum(a.data()), 0x29);
  const Bytes b = hex("FF FF 03 00 00 00 00");  // 0x201 wraps to 0x01
  EXPECT_EQ(commandChecksum(b.data()), 0x01);
}

TEST(PadsdkProtocol, ModelTableAndReportSize) {
  // This has to be an ASSERT because the next line dereferences the result. An id that is not in
  // the table gives a null pointer, as the 0x1234 check shows.
  ASSERT_NE(findPadModel(0x8421), nullptr);
  EXPECT_EQ(findPadModel(0x8421)->xExtent, 8320);
  EXPECT_EQ(findPadModel(0x880F)->reportSize, 64);
  EXPECT_EQ(findPadModel(0x1234), nullptr);
  EXPECT_EQ(reportSize(0x8807), 64);
  EXPECT_EQ(reportSize(0x8816), 8);
}

// Shared by the two answer tests. `matches` is the expected result of whichever function the test
// calls: matchAnswer in the first, answersAnotherCommand in the second.
struct AnswerCase {
  std::uint16_t pid;
  PadCommand command;
  Bytes answer;
  bool matches;
};

TEST(PadsdkProtocol, AnswerMatchers) {
  using C = PadCommand;
  // The pairs of rows mark what counts as an answer. For 0x8421 the last byte must be the
  // checksum: 02 + 03 = 05 is accepted and 06 is refused. The LED answer of 0x8816 matches even
  // with a zero last byte. On 0x880F a start command accepts both 01 0C and 01 09, but a sign
  // command accepts only 01 0C.
  const AnswerCase cases[] = {
      {0x8420, C::SignMode, hex("02 55 05 11 70 FF FF FF"), true},
      {0x8420, C::SignMode, hex("02 55 05 22 70 FF FF FF"), false},
      {0x8420, C::StartMode, hex("02 55 05 22 70 FF FF FF"), true},
      {0x8420, C::FprMode, hex("02 55 05 FF 70 FF FF FF"), true},
      {0x8420, C::Identity, hex("02 88 01 34 12 07 78 56"), true},
      {0x8421, C::SignMode, hex("02 03 00 00 00 00 00 05"), true},
      {0x8421, C::SignMode, hex("02 03 00 00 00 00 00 06"), false},
      {0x8816, C::StartMode, hex("02 04 00 00 00 00 00 06"), true},
      {0x8816, C::LedOff, hex("02 05 06 00 00 00 00 00"), true},
      {0x8421, C::LedOff, hex("02 05 06 00 00 00 00 00"), false},
      {0x8421, C::Identity, hex("02 88 00 00 00 00 00 00"), true},
      {0x8816, C::Identity, hex("02 88 00 00 00 00 00 00"), false},
      {0x880F, C::SignMode, padTo(hex("01 0C"), 64), true},
      {0x880F, C::StartMode, padTo(hex("01 0C"), 64), true},
      {0x880F, C::StartMode, padTo(hex("01 09"), 64), true},
      {0x880F, C::SignMode, padTo(hex("01 09"), 64), false},
      {0x8807, C::FprMode, padTo(hex("01 0D"), 64), true},
      {0x880F, C::FprMode, padTo(hex("01 0D"), 64), false},
      {0x8807, C::Identity, padTo(hex("01 F1"), 64), true},
      {0x8807, C::Identity, hex("01 F1"), false},  // too short for the block
      {0x8421, C::SignMode, hex("02 03"), false},  // short read
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << "pid 0x" << c.pid << " command " << static_cast<int>(c.command));
    // The size is passed along with the data because a short read must be refused even when its
    // first bytes fit, as in the last two rows.
    EXPECT_EQ(matchAnswer(c.pid, c.command, c.answer.data(), c.answer.size()), c.matches);
  }
}

// Answers that a read for one command passes over as left from another:
// those of the model's other commands, never its own, nor anything else.
TEST(PadsdkProtocol, AnswersOfAnotherCommand) {
  using C = PadCommand;
  // An answer is passed over only if it fits another command that this model has and does not fit
  // the command being waited for. That is why 01 0C is not foreign to a start on 0x880F, which
  // accepts it itself, while 01 09 is foreign to a sign command there. 01 0D is foreign on 0x8807
  // but unknown on 0x880F, which has no such mode.
  const AnswerCase cases[] = {
      {0x8816, C::StartMode, hex("02 05 06 00 00 00 00 00"), true},   // LED off
      {0x8816, C::StartMode, hex("02 03 00 00 00 00 00 05"), true},   // sign mode
      {0x8816, C::StartMode, hex("02 04 00 00 00 00 00 06"), false},  // its own
      {0x8816, C::LedOff, hex("02 04 00 00 00 00 00 06"), true},
      {0x8816, C::StartMode, hex("02 88 00 00 00 00 00 00"), false},  // no identity here
      {0x8816, C::StartMode, hex("02 07 00 00 00 00 00 00"), false},  // nobody's answer
      {0x8421, C::StartMode, hex("02 88 00 00 00 00 00 00"), true},
      {0x8421, C::StartMode, hex("02 05 06 00 00 00 00 00"), false},  // no LED command
      {0x8420, C::StartMode, hex("02 55 05 11 70 FF FF FF"), true},
      {0x8420, C::StartMode, hex("02 55 05 FF 70 FF FF FF"), true},
      {0x880F, C::StartMode, padTo(hex("01 0C"), 64), false},  // also a start answer
      {0x880F, C::SignMode, padTo(hex("01 09"), 64), true},
      {0x880F, C::StartMode, padTo(hex("01 0D"), 64), false},  // no fingerprint mode
      {0x8807, C::StartMode, padTo(hex("01 0D"), 64), true},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << "pid 0x" << c.pid << " command " << static_cast<int>(c.command));
    EXPECT_EQ(answersAnotherCommand(c.pid, c.command, c.answer.data(), c.answer.size()), c.matches);
  }
}

// ---- report decoder --------------------------------------------------------

struct Pkt {
  // In the tables below, 1 means the pen is touching, 0 means it is not, 16 is the clear key and
  // 32 the OK key. Key packets have zero position and pressure.
  int status;
  // Position is in image pixels and pressure is the raw value divided by 1024, so 512 becomes 0.5.
  float x, y, p;
};

struct DecodeCase {
  const char* name;
  std::uint16_t pid;
  // Many rows pick an image size equal to the raw extent, or half of it, so that expected values
  // can be read off directly: with a width of 5103 over 10206, raw x 241 gives 120.5.
  int imgW, imgH;
  // Order matters, because the decoder remembers the last pen contact and the OK latch from one
  // report to the next.
  std::vector<Bytes> reports;  // fed in order to one fresh decoder
  std::vector<Pkt> packets;    // everything they yield, in order
};

// The padding is needed for the report to be taken as a 64-byte one: the table has a ten-byte
// touch report that yields nothing.
Bytes wide(const std::string& s) { return padTo(hex(s), 64); }

// 64-byte pen report from raw values.
Bytes widePen(int type, int x, int y, int p) {
  // Each value is split into a high byte and a low byte of seven bits. Raw x 5103 becomes 39 and
  // 111, that is 27 6F in hex, the same bytes as in the "wide touch" row. Values above 32767 do
  // not fit.
  Bytes b(64, 0);
  b[0] = 0x01;
  b[1] = static_cast<std::uint8_t>(type);
  b[2] = static_cast<std::uint8_t>(x >> 7);
  b[3] = static_cast<std::uint8_t>(x & 0x7F);
  b[4] = static_cast<std::uint8_t>(y >> 7);
  b[5] = static_cast<std::uint8_t>(y & 0x7F);
  b[6] = static_cast<std::uint8_t>(p >> 7);
  b[7] = static_cast<std::uint8_t>(p & 0x7F);
  return b;
}

// 8-byte pen report: status byte, little-endian x, y, p.
Bytes narrowPen(int status, int x, int y, int p) {
  // Unlike the 64-byte form, this uses full eight-bit halves with the low byte first: 1000 is
  // 0x03E8 and is stored as E8 03.
  return {0x02,
          static_cast<std::uint8_t>(status),
          static_cast<std::uint8_t>(x & 0xFF),
          static_cast<std::uint8_t>(x >> 8),
          static_cast<std::uint8_t>(y & 0xFF),
          static_cast<std::uint8_t>(y >> 8),
          static_cast<std::uint8_t>(p & 0xFF),
          static_cast<std::uint8_t>(p >> 8)};
}

// Cases are grouped by model, since each has its own scale and active window. On the eight-byte
// pads both window ends are outside: on 0x8420, raw y 955 and 7237 give no ink, while 956 gives y
// = 1 with ink. Outside the window the position is still reported, held to the image edge, with
// zero pressure.
std::vector<DecodeCase> decodeCases() {
  // All-zero pen data means the pen has left, whereas the same type with a position is a hover.
  // After a contact it yields two packets, a lift at the last position and then an all-zero one;
  // after a hover, or when repeated, only the all-zero one.
  const Bytes leave64 = wide("01 00");
  const Bytes ok64 = wide("01 02 03");
  // The acknowledgement yields no packet itself but releases the OK latch, so of ok, ok, ack, ok
  // only the first and last presses are queued.
  const Bytes signAck64 = wide("01 0C");
  // The last two bytes tell the keys apart: 00 FF is OK, 00 00 is clear, and 01 00 yields nothing.
  const Bytes okKey8420 = hex("02 55 FF FF FF FF 00 FF");
  // The third byte separates a key from an acknowledgement that starts with the same 02 03: 12 is
  // OK, 11 is clear, and 00 is the sign-mode answer.
  const Bytes ok8421 = hex("02 03 12 00 00 00 00 00");
  // Worked rows: for "wide touch", 800 * 5103 / 10206 = 400, 400 * 3247 / 6494 = 200 and 512 /
  // 1024 = 0.5. In "byte 7 not masked" the pressure is 2 * 128 + 129 = 385. For "8421 swap
  // inside", x is 800 * 2080 / 8320 = 200, and y is 6240 - 3120 = 3120, less the window start 624
  // is 2496, and 400 * 2496 / 4992 = 200.
  return {
      // 64-byte pads (x = imgW * raw / 10206, y = imgH * raw / 6494)
      {"wide touch", 0x880F, 800, 400, {wide("01 01 27 6F 19 2F 04 00")}, {{1, 400, 200, 0.5f}}},
      {"wide touch 0x8807",
       0x8807,
       800,
       400,
       {wide("01 01 27 6F 19 2F 04 00")},
       {{1, 400, 200, 0.5f}}},
      {"key bar has no ink",
       0x880F,
       800,
       400,
       {widePen(1, 5103, 6494, 512)},
       {{0, 400, 400, 0.1f}}},
      {"x at the edge has no ink",
       0x880F,
       800,
       400,
       {widePen(1, 10206, 3247, 512)},
       {{0, 800, 200, 0.1f}}},
      {"pressure 11 touches, raised to 0.1",
       0x880F,
       800,
       400,
       {widePen(1, 0, 0, 11)},
       {{1, 0, 0, 0.1f}}},
      {"pressure 10 does not touch", 0x880F, 800, 400, {widePen(1, 0, 0, 10)}, {{0, 0, 0, 0.1f}}},
      {"byte 7 not masked",
       0x880F,
       800,
       400,
       {wide("01 01 00 00 00 00 02 81")},
       {{1, 0, 0, 385 / 1024.0f}}},
      {"leave after contact",
       0x880F,
       5103,
       6494,
       {widePen(1, 241, 40, 512), leave64},
       {{1, 120.5f, 40, 0.5f}, {0, 120.5f, 40, 0}, {0, 0, 0, 0}}},
      {"leave without contact", 0x880F, 800, 400, {leave64}, {{0, 0, 0, 0}}},
      {"hover then leave",
       0x880F,
       5103,
       6494,
       {widePen(0, 241, 40, 0), leave64},
       {{0, 120.5f, 40, 0}, {0, 0, 0, 0}}},
      {"second leave repeats nothing",
       0x880F,
       5103,
       6494,
       {widePen(1, 241, 40, 512), leave64, leave64},
       {{1, 120.5f, 40, 0.5f}, {0, 120.5f, 40, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
      {"clear key", 0x880F, 800, 400, {wide("01 02 05")}, {{16, 0, 0, 0}}},
      {"OK latch: one packet until sign mode is acknowledged",
       0x880F,
       800,
       400,
       {ok64, ok64, signAck64, ok64},
       {{32, 0, 0, 0}, {32, 0, 0, 0}}},
      {"start ack also opens the latch",
       0x8807,
       800,
       400,
       {ok64, wide("01 09"), ok64},
       {{32, 0, 0, 0}, {32, 0, 0, 0}}},
      {"other key code", 0x880F, 800, 400, {wide("01 02 04"), wide("01 02 07")}, {}},
      {"other report type", 0x880F, 800, 400, {wide("01 55 01 02 03 04 05 06")}, {}},
      {"odd length ignored", 0x880F, 800, 400, {hex("01 01 27 6F 19 2F 04 00 00 00")}, {}},

      // 0x8420: x = imgW * raw / 6144, y window 955..7237 over 6282
      {"8420 touch",
       0x8420,
       3072,
       6282,
       {narrowPen(0xA1, 1000, 2000, 512)},
       {{1, 500, 1045, 0.5f}}},
      {"8420 at window low",
       0x8420,
       3072,
       6282,
       {narrowPen(0xA1, 1000, 955, 512)},
       {{0, 500, 0, 0}}},
      {"8420 at window high",
       0x8420,
       3072,
       6282,
       {narrowPen(0xA1, 1000, 7237, 512)},
       {{0, 500, 6282, 0}}},
      {"8420 just inside", 0x8420, 3072, 6282, {narrowPen(0xA1, 0, 956, 512)}, {{1, 0, 1, 0.5f}}},
      {"8420 status A0 is hover",
       0x8420,
       3072,
       6282,
       {narrowPen(0xA0, 1000, 2000, 512)},
       {{0, 500, 1045, 0}}},
      {"8420 status B0 is hover",
       0x8420,
       3072,
       6282,
       {narrowPen(0xB0, 1000, 2000, 512)},
       {{0, 500, 1045, 0}}},
      {"8420 low pressure not raised",
       0x8420,
       3072,
       6282,
       {narrowPen(0xA1, 0, 2000, 10)},
       {{0, 0, 1045, 10 / 1024.0f}}},
      {"8420 leave after touch",
       0x8420,
       3072,
       6282,
       {narrowPen(0xA1, 1000, 2000, 512), hex("02 E0 00 00 00 00 00 00"),
        hex("02 E0 00 00 00 00 00 00")},
       {{1, 500, 1045, 0.5f}, {0, 500, 1045, 0}}},
      {"8420 leave after hover",
       0x8420,
       3072,
       6282,
       {narrowPen(0xA0, 1000, 2000, 0), hex("02 E0 00 00 00 00 00 00")},
       {{0, 500, 1045, 0}}},
      {"8420 acks give nothing",
       0x8420,
       800,
       400,
       {hex("02 55 05 11 70 FF FF FF"), hex("02 55 05 22 70 FF FF FF")},
       {}},
      {"8420 clear key", 0x8420, 800, 400, {hex("02 55 FF FF FF FF 00 00")}, {{16, 0, 0, 0}}},
      {"8420 OK has no latch",
       0x8420,
       800,
       400,
       {okKey8420, okKey8420},
       {{32, 0, 0, 0}, {32, 0, 0, 0}}},
      {"8420 other key bytes",
       0x8420,
       800,
       400,
       {hex("02 55 FF FF FF FF 01 00"), hex("03 55 FF FF FF FF 00 FF")},
       {}},

      // 0x8421: axes swapped, x' = raw y over 8320, y' = 6240 - raw x, window 624..5616 over 4992
      {"8421 swap above window",
       0x8421,
       800,
       400,
       {narrowPen(0xA1, 0, 4160, 512)},
       {{0, 400, 400, 0}}},
      {"8421 swap inside",
       0x8421,
       800,
       400,
       {narrowPen(0xA1, 3120, 2080, 1024)},
       {{1, 200, 200, 1.0f}}},
      {"8421 swap below window",
       0x8421,
       800,
       400,
       {narrowPen(0xA1, 5616, 2080, 1024)},
       {{0, 200, 0, 0}}},
      {"8421 keys",
       0x8421,
       800,
       400,
       {hex("02 03 11 00 00 00 00 00"), ok8421, ok8421},
       {{16, 0, 0, 0}, {32, 0, 0, 0}, {32, 0, 0, 0}}},
      {"8421 key forgets the pen",
       0x8421,
       800,
       400,
       {narrowPen(0xA1, 3120, 2080, 1024), ok8421, hex("02 E0 00 00 00 00 00 00")},
       {{1, 200, 200, 1.0f}, {32, 0, 0, 0}}},
      {"8421 acks give nothing",
       0x8421,
       800,
       400,
       {hex("02 03 00 00 00 00 00 05"), hex("02 04 00 00 00 00 00 06"),
        hex("02 05 06 00 00 00 00 00")},
       {}},

      // 0x8816: window 1136..5311 over 4175, x over 8352
      {"8816 touch",
       0x8816,
       8352,
       4175,
       {narrowPen(0xA1, 100, 2136, 300)},
       {{1, 100, 1000, 300 / 1024.0f}}},
      {"8816 above window",
       0x8816,
       8352,
       4175,
       {narrowPen(0xA1, 100, 5311, 300)},
       {{0, 100, 4175, 0}}},

      // 8-byte pen reports exist only for the three 8-byte models.
      {"8-byte pen on a 64-byte model", 0x880F, 800, 400, {narrowPen(0xA1, 100, 2000, 300)}, {}},
  };
}

TEST(PadsdkDecoder, ReportTable) {
  for (const DecodeCase& c : decodeCases()) {
    SCOPED_TRACE(c.name);
    // A new state for each case keeps a latch or pen position from leaking into the next row,
    // while all reports of one case share it.
    DecoderState st;
    std::vector<Pkt> got;
    for (const Bytes& r : c.reports) {
      const DecodedReport d = decodeReport(c.pid, c.imgW, c.imgH, st, r.data(), r.size());
      // One report may yield no packet, one, or two, so the packets are gathered into one flat
      // list, and the table does not say which report each came from.
      for (int i = 0; i < d.count; ++i)
        got.push_back({d.packets[i].status, d.packets[i].x, d.packets[i].y, d.packets[i].pressure});
    }
    // The loop below indexes both lists by the same i, so a count mismatch must end the test here.
    ASSERT_EQ(got.size(), c.packets.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].status, c.packets[i].status);
      // Positions and pressure come from float scaling, so they are compared with a tolerance of a
      // few units in the last place rather than exactly.
      EXPECT_FLOAT_EQ(got[i].x, c.packets[i].x);
      EXPECT_FLOAT_EQ(got[i].y, c.packets[i].y);
      EXPECT_FLOAT_EQ(got[i].p, c.packets[i].p);
    }
  }
}

// What the reader thread must do besides queuing packets.
TEST(PadsdkDecoder, ReaderActions) {
  // This one state runs through all the 64-byte steps below, and each step depends on the one
  // before, so their order cannot be changed.
  DecoderState st;
  const Bytes ok64 = wide("01 02 03");
  DecodedReport d = decodeReport(0x880F, 800, 400, st, ok64.data(), ok64.size());
  // Only the press that closes the latch asks the reader to drop the following report; the
  // repeated press below does not.
  EXPECT_TRUE(d.discardNextReport);
  EXPECT_STREQ(d.logText, "btnOk");
  EXPECT_TRUE(st.bSignOK);
  EXPECT_TRUE(st.bOKBtn);
  d = decodeReport(0x880F, 800, 400, st, ok64.data(), ok64.size());
  EXPECT_FALSE(d.discardNextReport);
  EXPECT_STREQ(d.logText, "btnOk");  // logged on every press, queued once

  const Bytes ack = wide("01 0C");
  d = decodeReport(0x880F, 800, 400, st, ack.data(), ack.size());
  EXPECT_TRUE(d.modeAck);
  // The acknowledgement clears bOKBtn, which is the latch; the next OK press can then be queued
  // again.
  EXPECT_FALSE(st.bOKBtn);

  const Bytes clear = wide("01 02 05");
  d = decodeReport(0x880F, 800, 400, st, clear.data(), clear.size());
  EXPECT_TRUE(d.resetSurface);

  // The eight-byte reports get their own state, so that bSignOK, already set in `st` by the OK
  // press above, starts unset for the check further down.
  DecoderState n;
  const Bytes clear8 = hex("02 03 11 00 00 00 00 00");
  EXPECT_TRUE(decodeReport(0x8816, 800, 400, n, clear8.data(), clear8.size()).resetSurface);
  // This report differs from the LED-off answer, 02 05 06, in its third byte, and what is checked
  // is the text it leaves for the log.
  const Bytes led = hex("02 05 05 00 00 00 00 00");
  EXPECT_STREQ(decodeReport(0x8816, 800, 400, n, led.data(), led.size()).logText, "close led");
  const Bytes ok8 = hex("02 03 12 00 00 00 00 00");
  d = decodeReport(0x8816, 800, 400, n, ok8.data(), ok8.size());
  // The OK key of an eight-byte pad has no latch and asks for no discard, yet it still sets
  // bSignOK.
  EXPECT_FALSE(d.discardNextReport);
  EXPECT_TRUE(n.bSignOK);
  const Bytes ack8420 = hex("02 55 05 22 70 FF FF FF");
  EXPECT_TRUE(decodeReport(0x8420, 800, 400, n, ack8420.data(), ack8420.size()).modeAck);

  // A null buffer must yield no packets even when the length given is a valid report size.
  EXPECT_EQ(decodeReport(0x880F, 800, 400, st, nullptr, 64).count, 0);
}

// ---- log line --------------------------------------------------------------

TEST(PadsdkLog, StampIsUtcPlusEight) {
  // Eight hours are added without a date change here: 03:04:05 becomes 11:04:05. The expected text
  // ends in a space, which separates the stamp from the message.
  const std::time_t jan2 = 1704164645;  // 2024-01-02 03:04:05 UTC
  EXPECT_EQ(formatLogStamp(jan2), "20240102-11:04:05 ");
  // Adding eight hours to 20:00 passes midnight, so day, month and year must all roll over with
  // the hour.
  const std::time_t newYearEve = 1704052800;  // 2023-12-31 20:00:00 UTC
  EXPECT_EQ(formatLogStamp(newYearEve), "20240101-04:00:00 ");
}

TEST(PadsdkLog, LineFormat) {
  const std::time_t t = 1704164645;
  // A number of 0 is left out of the line altogether; any other value, negative ones included,
  // follows the message after a space.
  EXPECT_EQ(formatLogLine(t, "btnOk", 0), "20240102-11:04:05 btnOk\n");
  EXPECT_EQ(formatLogLine(t, "ZQGetFprType", 1), "20240102-11:04:05 ZQGetFprType 1\n");
  EXPECT_EQ(formatLogLine(t, "x", -14), "20240102-11:04:05 x -14\n");
  // The message is text, never a format.
  EXPECT_EQ(formatLogLine(t, "%s%n %d", 0), "20240102-11:04:05 %s%n %d\n");
  // The line break is added whether or not the message already ends in one, so this entry leaves
  // an empty line behind it.
  EXPECT_EQ(formatLogLine(t, "send clear cmd fail\n", 0),
            "20240102-11:04:05 send clear cmd fail\n\n");
  // A null message counts as empty text. The two spaces are the one that ends the stamp and the
  // one that goes before the number.
  EXPECT_EQ(formatLogLine(t, nullptr, 3), "20240102-11:04:05  3\n");
}

// ---- HID backend helpers ---------------------------------------------------

TEST(PadsdkHidBackend, ParsesHidapiPath) {
  HidPath p;
  // The form is bus, a dash, ports joined by dots, a colon, then configuration and interface. It
  // must parse before the fields are read, hence the ASSERT.
  ASSERT_TRUE(parseHidPath("3-1.4.2:1.0", &p));
  EXPECT_EQ(p.bus, 3);
  ASSERT_EQ(p.portCount, 3);
  EXPECT_EQ(p.ports[0], 1);
  EXPECT_EQ(p.ports[1], 4);
  EXPECT_EQ(p.ports[2], 2);
  EXPECT_EQ(p.config, 1);
  EXPECT_EQ(p.interfaceNumber, 0);
  // The same struct is filled again on purpose: the count must drop from 3 to 1 rather than add to
  // the ports of the earlier path.
  ASSERT_TRUE(parseHidPath("1-7:1.2", &p));
  EXPECT_EQ(p.portCount, 1);
  EXPECT_EQ(p.interfaceNumber, 2);
  // These cover a path cut off at each stage, text after a complete path, a port chain that is too
  // long, a port number that is too large, and device names in other forms.
  for (const char* bad : {"", "1-", "1-2", "1-2:1", "1-2:1.", "0001:0005:00", "1-2:1.0x",
                          "1-1.1.1.1.1.1.1.1.1:1.0", "1-999:1.0", "/dev/hidraw0"}) {
    EXPECT_FALSE(parseHidPath(bad, &p)) << bad;
  }
  EXPECT_FALSE(parseHidPath(nullptr, &p));
}

TEST(PadsdkHidBackend, InterruptOutFromDescriptors) {
  // The top bit of an endpoint address gives the direction, so 0x81 is IN while 0x02 and 0x01 are
  // OUT. Only the third entry is both interrupt and OUT.
  libusb_endpoint_descriptor eps[3] = {};
  eps[0].bEndpointAddress = 0x81;  // interrupt IN
  eps[0].bmAttributes = LIBUSB_TRANSFER_TYPE_INTERRUPT;
  eps[1].bEndpointAddress = 0x02;  // bulk OUT
  eps[1].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
  eps[2].bEndpointAddress = 0x01;  // interrupt OUT
  eps[2].bmAttributes = LIBUSB_TRANSFER_TYPE_INTERRUPT;
  libusb_interface_descriptor setting{};
  // The descriptor only points at the array, so raising bNumEndpoints below reveals one more
  // endpoint each time without rebuilding anything.
  setting.endpoint = eps;
  setting.bNumEndpoints = 1;
  EXPECT_FALSE(hasInterruptOut(setting));
  setting.bNumEndpoints = 2;
  EXPECT_FALSE(hasInterruptOut(setting));
  setting.bNumEndpoints = 3;
  EXPECT_TRUE(hasInterruptOut(setting));
  // The endpoint pointer still leads to a matching entry, so this shows that the count alone
  // limits the search.
  setting.bNumEndpoints = 0;
  EXPECT_FALSE(hasInterruptOut(setting));
}

TEST(PadsdkHidBackend, ListedClasses) {
  // The device class decides unless it is 0x00, in which case the interface class is used. So 0x08
  // with 0xFF is listed by its device class, and 0xEF with 0x00 is refused although 0x00 alone
  // would be listed. The listed results in these rows are 0x00, 0x08 and 0xDC.
  struct Row {
    std::uint8_t device, iface;
    bool listed;
  } rows[] = {
      {0x00, 0x00, true},  {0x00, 0x08, true}, {0x00, 0xDC, true},  {0x00, 0x03, false},
      {0xFF, 0x08, false}, {0x08, 0xFF, true}, {0xEF, 0x00, false}, {0xDC, 0x03, true},
  };
  for (const Row& r : rows)
    EXPECT_EQ(isListedClass(effectiveClass(r.device, r.iface)), r.listed)
        << std::hex << int(r.device) << "/" << int(r.iface);
}

}  // namespace
