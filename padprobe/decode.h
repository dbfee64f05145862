// Report decoding: pure functions over one input report and the decoder
// state carried between reports. No I/O and no allocation, so that the
// reader thread stays fast and tables can test every layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devicelayer.h"

namespace padprobe {

inline constexpr std::size_t kTouchReportLength = 52;
inline constexpr std::uint8_t kPenReportId = 0x02;
inline constexpr std::uint8_t kTouchReportId = 0x0E;

// What the pen-display decoder remembers: the last record dispatched and
// its raw pressure.
struct PenDisplayState {
  TOUCH_INFO cachedPoint{};
  int cachedpressure = 0;
};

// Raw 11-bit pressure of a pen-display pen report of the row's layout.
int penDisplayPressure(const std::uint8_t* report, int reportLength, int category);

// Decodes one pen report (id 2) of a pen-display row. Returns 1 with the
// record to dispatch, 0 when the report yields none. `left` is set when
// the report says the pen left the range.
int decodePenDisplayReport(PenDisplayState& state, const std::uint8_t* report, int reportLength,
                           int category, float penScale, TOUCH_INFO* out, bool* left = nullptr);

// Decodes a complete 52-byte multi-touch report (id 14). False when the
// report is not marked valid (byte 1 = 1 or byte 2 = 2).
bool decodeMultiTouchReport(const std::uint8_t* report, MULTITOUCH_INFO* out);

// Decoder state of the sign pads, carried from one opening to the next.
struct SignPadState {
  int cashedKey = 0;
  float cashx = 0, cashy = 0;
  bool bPenEnter = false;
  bool bOkBtn = false;
};

enum SignPadEvent : unsigned {
  kSignNone = 0,
  kSignOkReleased = 1u << 0,  // second OK report: "read btn" goes to standard output
  kSignModeAck = 1u << 1,     // a sign or start acknowledgement
  kSignLedAck = 1u << 2,      // 0x8816's LED acknowledgement
};

// Decodes one sign-pad report of `length` bytes into *out (always written,
// all zero where the report yields no pen data). Returns SignPadEvent bits.
unsigned decodeSignPadReport(SignPadState& state, const std::uint8_t* report, int length,
                             std::uint16_t productId, TOUCH_INFO* out);

// The reader's form: decodes with the module's sign-pad state and prints
// "read btn %02x %02x %02x\n" on the second OK report.
void Analize_TabletPacket(const std::uint8_t* report, int length, std::uint16_t productId,
                          TOUCH_INFO* out);
SignPadState& signPadState();

}  // namespace padprobe
