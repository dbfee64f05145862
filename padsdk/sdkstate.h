// Module state of the SDK: one pad per process, every global in this one
// place. Flags shared with the reader thread are atomics.
#pragma once

#include <hidapi/hidapi.h>

#include <atomic>
#include <cstdint>

#include "packetring.h"
#include "reportdecoder.h"
#include "zqkvo.h"

namespace zqkvo {

// Pad found or opened (0 = none); also cleared by the reader on removal.
extern std::atomic<std::uint16_t> m_pid;
// Open pad handle, nullptr when closed.
extern hid_device* g_hDevice;
// Per-model values set when the pad is opened.
extern int nXExt;
extern int nYExt;
// Cached identity: up to 16 bytes, g_nSerial = 0 when none is cached.
extern std::uint8_t g_bSerial[16];
extern int g_nSerial;

// Image size in pixels given to the signing; -1 until set.
extern int imgW;
extern int imgH;
// A signing runs (the reader loops while set) / the reader thread runs.
extern std::atomic<int> m_init;
extern std::atomic<bool> bThread;

// Report decoder memory (cashedKey, cashx, cashy, bPenEnter, bOKBtn, bSignOK).
extern DecoderState g_decoder;

// Pen packets between the reader thread and the packet getter.
extern PacketRing<tagZQPACKET> m_pDatas;

// Number of entries in the point record.
extern int g_nPoint;

}  // namespace zqkvo
