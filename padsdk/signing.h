// State of a signing shared by the reader thread, the control calls, the
// inking calls and the exports. One pad per process, so module-global.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "imageexport.h"
#include "packetring.h"
#include "sdkstate.h"
#include "zqkvo.h"

namespace zqkvo {

// Guards every use of the device handle and of the engine handle: the reader
// thread's clear-key fill and its close after a removal, the caller's inking
// calls, ZQPenSet's replacement of the engine, the exports and ZQClose. The
// reader is joined only without it held.
std::recursive_mutex& padLock();

// The reader thread's body, and its start handshake with ZQInit: the number
// of readers started so far, and a wait until it has moved past `before`.
void ReadThread(std::uint16_t pid);
unsigned readerStarts();
bool waitReaderStarted(unsigned before, std::chrono::milliseconds timeout);

// The handle is in non-blocking mode: the reader owns the pad's input.
extern std::atomic<bool> g_bNonBlocking;

// Inking state (under padLock).
inline constexpr int kMaxPoints = 9000;
extern void* g_be;               // current engine handle
extern unsigned int nBackColor;  // background word for every fill
extern float g_fPenSize;         // pressure factor of the pen size
extern PointEntry g_pPoint[kMaxPoints];
extern unsigned char* g_pDrawMemory;  // caller's buffer bound by ZQPenSet
extern int g_nDrawW, g_nDrawH;        // size the engine was created with

// Fill the bound surface with nBackColor; caller holds padLock.
void fillBackgroundLocked();

// Destroys the engine and forgets the bound buffer; caller holds padLock.
void destroyEngineLocked();

// Pressure factor of a pen size; `previous` when the size is below 1.
float penSizeFactor(float size, float previous);

// Text of a result code for ZQGetErrorMessage.
const char* resultText(int code);

}  // namespace zqkvo
