// Decoding of the pads' input reports into pen packets. Pure: the reader
// thread reads a report, calls decodeReport and acts on the result (queue the
// packets, reset the ink surface, drop one report, wake a mode waiter, log).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zqkvo.h"

namespace zqkvo {

inline constexpr int kStatusUp = 0;
inline constexpr int kStatusDown = 1;
inline constexpr int kStatusClearKey = 16;
inline constexpr int kStatusOkKey = 32;

// Decoder memory carried between reports (one pad per process). The two
// flags are also read and cleared by the control calls on the caller's thread.
struct DecoderState {
  int cashedKey = 0;   // status of the last pen packet
  float cashx = 0.0f;  // its x and y in pixels
  float cashy = 0.0f;
  bool bPenEnter = false;            // a 64-byte pen report came since the last leave
  std::atomic<bool> bOKBtn{false};   // OK-key latch of the 64-byte pads
  std::atomic<bool> bSignOK{false};  // an OK key was seen
};

struct DecodedReport {
  int count = 0;  // packets to queue, in order
  tagZQPACKET packets[2] = {};
  bool resetSurface = false;       // clear key: fill the ink surface with the background
  bool discardNextReport = false;  // first OK key of a 64-byte pad: read one more report
                                   // (100 ms) and drop it before queuing the OK packet
  bool modeAck = false;            // a mode acknowledgement arrived
  const char* logText = nullptr;   // line for the SDK log, or nullptr
};

// Per-model coordinate window of the 8-byte pads.
struct PenWindow {
  std::uint16_t productId;
  bool swapAxes;  // x' = raw y, y' = swapBase - raw x
  int swapBase;
  int low;
  int high;
  int height;
  int xDivisor;
};

inline constexpr PenWindow kPenWindows[3] = {
    {0x8420, false, 0, 955, 7237, 6282, 6144},
    {0x8421, true, 6240, 624, 5616, 4992, 8320},
    {0x8816, false, 0, 1136, 5311, 4175, 8352},
};

const PenWindow* findPenWindow(std::uint16_t productId);

// Raw geometry of the 64-byte pads.
inline constexpr int kWideXExtent = 10206;    // also the "pen outside" x value
inline constexpr int kWideSignHeight = 6494;  // raw y below this is the signing area

// Decodes one report of `length` bytes (64 or 8; anything else yields
// nothing) read from the pad of `productId`, for an image of imgW x imgH.
DecodedReport decodeReport(std::uint16_t productId, int imgW, int imgH, DecoderState& state,
                           const std::uint8_t* data, std::size_t length);

}  // namespace zqkvo
