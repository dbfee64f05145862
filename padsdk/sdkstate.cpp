// Module state of the SDK and its unload order (see sdkstate.h).
#include "sdkstate.h"

#include <new>

#include "hidbackend.h"

namespace zqkvo {

std::recursive_mutex& padLock() {
  // Never destroyed: a reader still stopping while the library unloads may
  // take it. Built in static storage rather than on the heap, so that after
  // an unload it is neither destroyed nor reported as a leak.
  alignas(std::recursive_mutex) static unsigned char storage[sizeof(std::recursive_mutex)];
  static auto* m = new (storage) std::recursive_mutex;
  return *m;
}

// Objects of one file are destroyed in the reverse order of their
// definitions here, whatever the order of the files in the build: the
// unload guard at the end goes first, while everything the reader thread and
// the close use is still alive. (The reader's one call into the engine, the
// clear-key fill, only writes pixels: it needs none of the engine's statics.)

std::atomic<std::uint16_t> m_pid{0};
hid_device* g_hDevice = nullptr;
std::atomic<bool> g_bNonBlocking{false};
std::uint8_t g_bSerial[16] = {};
int g_nSerial = 0;
std::mutex g_transportLock;
TransportRecord g_transports[kMaxOpenPads] = {};

int imgW = -1;
int imgH = -1;
std::atomic<int> m_init{0};
std::atomic<bool> bThread{false};
std::atomic<bool> g_readerStop{false};
DecoderState g_decoder;
PacketRing<tagZQPACKET> m_pDatas;
std::thread g_reader;
std::mutex g_mutex;
std::condition_variable g_cond;
unsigned g_readerStarts = 0;

void* g_be = nullptr;
unsigned int nBackColor = 0x1FFFFFFF;
float g_fPenSize = 1.0f;
PointEntry g_pPoint[kMaxPoints];
int g_nPoint = 0;
unsigned char* g_pDrawMemory = nullptr;
int g_nDrawW = 0;
int g_nDrawH = 0;

namespace {

// A caller that unloads the library (or exits) without ZQClose: the reader
// is stopped and joined rather than left running into freed code or an abort
// on a joinable thread, and a pad still open is closed so that its handle is
// not lost with the library's state.
struct UnloadGuard {
  ~UnloadGuard() {
    m_init = 0;
    if (g_reader.joinable()) g_reader.join();
    if (g_hDevice != nullptr && !bThread) {
      zq_hid_close(g_hDevice);
      g_hDevice = nullptr;
    }
  }
} g_unloadGuard;

}  // namespace

}  // namespace zqkvo
