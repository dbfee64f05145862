// The packet queue keeps the newest 127 packets, oldest first, when more
// arrive than it holds. The ring alone runs every case; the road from pad
// report to ZQPacketGet runs the ones marked, enough to show it is the same
// ring with nothing lost or doubled on the way.
#pragma once

namespace padctl {

struct RingCase {
  int pushed;     // packets queued before anything is taken
  int kept;       // packets handed out
  int firstKept;  // index of the oldest packet handed out
  bool throughSdk;
};

inline constexpr RingCase kRingCases[] = {
    {1, 1, 0, false},    {126, 126, 0, false}, {127, 127, 0, true},
    {128, 127, 1, true}, {130, 127, 3, false}, {300, 127, 173, true},
};

}  // namespace padctl
