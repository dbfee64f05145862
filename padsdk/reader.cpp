// Reader thread of an open pad and the packet getter that drains what it
// queues.
#include "reader.h"

#include <cstring>

#include "hidbackend.h"
#include "inking.h"
#include "padprotocol.h"
#include "reportdecoder.h"
#include "sdklog.h"
#include "sdkstate.h"

namespace zqkvo {

unsigned readerStarts() {
  std::lock_guard<std::mutex> lk(g_mutex);
  return g_readerStarts;
}

bool waitReaderStarted(unsigned before, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(g_mutex);
  return g_cond.wait_for(lk, timeout, [before] { return g_readerStarts != before; });
}

namespace {

constexpr int kIdleMs = 10;

void setThreadFlag(bool v) {
  std::lock_guard<std::mutex> lk(g_mutex);
  bThread = v;
  if (v) ++g_readerStarts;
  g_cond.notify_all();
}

// Acts on one report read by the reader. Only the engine fill needs
// padLock; the extra read of the OK key happens outside it.
void handleReport(hid_device* dev, std::uint16_t pid, const std::uint8_t* data, std::size_t n) {
  DecodedReport d;
  {
    std::lock_guard<std::recursive_mutex> lk(padLock());
    d = decodeReport(pid, imgW, imgH, g_decoder, data, n);
    if (d.resetSurface) fillBackgroundLocked();
  }
  if (d.logText) WriteLog(d.logText, 0);
  if (d.modeAck) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_cond.notify_all();
  }
  if (d.discardNextReport) {
    std::uint8_t skip[64];
    hid_read_timeout(dev, skip, sizeof skip, 100);
  }
  for (int i = 0; i < d.count; ++i) m_pDatas.push(d.packets[i]);
}

}  // namespace

void ReadThread(std::uint16_t pid) {
  const int size = reportSize(pid);
  setThreadFlag(true);
  WriteLog("ReadThread", 0);
  // The handle cannot change while this thread runs: only this thread (on a
  // removal) and the calls that join it first close it. hidapi lets this
  // read run beside command sends from the caller's thread.
  hid_device* const dev = g_hDevice;
  std::uint8_t buf[64];
  while (m_init && !g_readerStop) {
    // Waits at most 10 ms, as the idle sleep would, but hands a report on as
    // soon as it arrives.
    const int n = dev ? hid_read_timeout(dev, buf, static_cast<std::size_t>(size), kIdleMs) : -1;
    if (n < 0) {
      // The pad was removed or the transfer failed: the signing ends here.
      // Under the lock, so no command call uses the handle as it closes.
      std::lock_guard<std::recursive_mutex> lk(padLock());
      m_init = 0;
      m_pid = 0;
      if (g_hDevice) zq_hid_close(g_hDevice);
      g_hDevice = nullptr;
      g_bNonBlocking = false;
      WriteLog("device removed", 0);
      break;
    }
    if (n == 64 || n == 8) handleReport(dev, pid, buf, static_cast<std::size_t>(n));
  }
  WriteLog("readthread quit", 0);
  setThreadFlag(false);
  if (!m_init) m_pDatas.close();
}

}  // namespace zqkvo

using namespace zqkvo;

extern "C" int ZQPacketGet(int count, tagZQPACKET* packets, int timeoutMs) {
  // m_init is cleared before the handle goes away (close or removal), so it
  // alone tells whether a pad is open and signing.
  if (!m_init || !packets || count <= 0) return 0;
  std::memset(packets, 0, sizeof(tagZQPACKET) * static_cast<std::size_t>(count));
  std::size_t got = m_pDatas.take(packets, static_cast<std::size_t>(count));
  if (got) return static_cast<int>(got);
  if (!m_pDatas.waitForData(timeoutMs)) return 0;
  return static_cast<int>(m_pDatas.take(packets, static_cast<std::size_t>(count)));
}

// Kept for callers of the older interface; exported under decorated names.
int initmutex() {
  m_pDatas.clear();
  return 0;
}

int destorymutex() { return 0; }
