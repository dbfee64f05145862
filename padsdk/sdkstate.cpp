#include "sdkstate.h"

#include "hidbackend.h"

namespace zqkvo {

std::atomic<std::uint16_t> m_pid{0};
hid_device* g_hDevice = nullptr;
int nXExt = 0;
int nYExt = 0;
std::uint8_t g_bSerial[16] = {};
int g_nSerial = 0;

int imgW = -1;
int imgH = -1;
std::atomic<int> m_init{0};
std::atomic<bool> bThread{false};

DecoderState g_decoder;
PacketRing<tagZQPACKET> m_pDatas;
int g_nPoint = 0;

namespace {

// A pad still open (without a reader on it) when the library is unloaded is
// closed with it, so that the handle is not lost with the library's state.
struct CloseOnUnload {
  ~CloseOnUnload() {
    if (g_hDevice != nullptr && !bThread) {
      zq_hid_close(g_hDevice);
      g_hDevice = nullptr;
    }
  }
} g_closeOnUnload;

}  // namespace

}  // namespace zqkvo
