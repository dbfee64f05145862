// Module state of the SDK: one pad per process, so every global of the
// library lives here (the log writer keeps only its own warning flag), and
// so does the order in which it goes away when the library is unloaded.
// Flags shared with the reader thread are atomics.
#pragma once

#include <hidapi/hidapi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "imageexport.h"
#include "packetring.h"
#include "reportdecoder.h"
#include "zqkvo.h"

namespace zqkvo {

// Guards every use of the device handle and of the engine handle: the reader
// thread's clear-key fill and its close after a removal, the caller's inking
// calls, ZQPenSet's replacement of the engine, the exports and ZQClose. The
// reader is joined only without it held.
std::recursive_mutex& padLock();

// --- the pad ------------------------------------------------------------------

// Pad found or opened (0 = none); also cleared by the reader on removal.
extern std::atomic<std::uint16_t> m_pid;
// Open pad handle, nullptr when closed.
extern hid_device* g_hDevice;
// The handle is in non-blocking mode: the reader owns the pad's input.
extern std::atomic<bool> g_bNonBlocking;
// Cached identity: up to 16 bytes, g_nSerial = 0 when none is cached.
extern std::uint8_t g_bSerial[16];
extern int g_nSerial;

// How each open pad takes its commands, decided by the HID backend when it
// opens the pad. Plain records under their own lock.
struct TransportRecord {
  hid_device* device;
  bool interruptOut;
};
inline constexpr int kMaxOpenPads = 4;
extern std::mutex g_transportLock;
extern TransportRecord g_transports[kMaxOpenPads];

// --- the signing --------------------------------------------------------------

// Image size in pixels given to the signing; -1 until set.
extern int imgW;
extern int imgH;
// A signing runs (the reader loops while set) / the reader thread runs.
extern std::atomic<int> m_init;
extern std::atomic<bool> bThread;
// Set by ZQClose as its pause begins: the reader ends during the pause
// instead of starting another wait after it, so the join costs nothing.
extern std::atomic<bool> g_readerStop;

// Report decoder memory (cashedKey, cashx, cashy, bPenEnter, bOKBtn, bSignOK).
extern DecoderState g_decoder;

// Pen packets between the reader thread and the packet getter.
extern PacketRing<tagZQPACKET> m_pDatas;

// The reader thread of the signing (its body is ReadThread) and its start
// handshake with ZQInit: g_readerStarts counts the readers started so far,
// under g_mutex; g_cond announces each start and end. A reader that ends at
// once, on a pad pulled as the signing starts, has cleared bThread again
// before ZQInit looks; the count still shows that it started.
extern std::thread g_reader;
extern std::mutex g_mutex;
extern std::condition_variable g_cond;
extern unsigned g_readerStarts;

// --- inking (under padLock) ---------------------------------------------------

inline constexpr int kMaxPoints = 9000;
extern void* g_be;               // current engine handle
extern unsigned int nBackColor;  // background word for every fill
extern float g_fPenSize;         // pressure factor of the pen size
extern PointEntry g_pPoint[kMaxPoints];
extern int g_nPoint;                  // entries used in g_pPoint
extern unsigned char* g_pDrawMemory;  // caller's buffer bound by ZQPenSet
extern int g_nDrawW, g_nDrawH;        // size the engine was created with

}  // namespace zqkvo
