// Finding, opening and identifying the pad; the fingerprint module type.
#pragma once

#include <cstdint>

namespace zqkvo {

inline constexpr const char* kSdkVersion = "2.7.68";

struct FprModule {
  std::uint16_t vendorId;
  std::uint16_t productId;
};
// Row index = the fingerprint type ZQGetFprType reports.
inline constexpr FprModule g_pFpr_Info[2] = {
    {0x2309, 0x0606},  // type 0: ID-card capture library
    {0x28ED, 0x2043},  // type 1: scanner library
};

// Opens the pad (finding it first when none is known): 1, -2 no pad,
// -4 open failed. Empties the point record and the packet ring.
int Init();

// Opens the pad for a call that may come without ZQInit (ZQFprMode,
// ZQPenSet); nothing to do while a signing holds it open. A failed open is
// logged as "Init" with its code. 1, or the code of Init.
int openForCall();

// Resets the state after a close: OK flag, point record, identity, ring, m_pid.
void UnInit();

// Reads and caches the pad's identity (nothing to read on a model without
// an identity command).
// forInit: 1 unless the request could not be sent (-14). Otherwise: 1 with
// an identity cached, -10 without, -14 when the request could not be sent.
int getSerial(bool forInit);

}  // namespace zqkvo
