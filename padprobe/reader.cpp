// The reader thread: reads the open device's input reports, decodes them and
// hands the records to the registered callbacks.
#include <cstring>

#include "decode.h"
#include "devicelayer.h"
#include "devicestate.h"
#include "pplog.h"

namespace padprobe {

namespace {

constexpr int kReadWaitMs = 10;

// Global state of the pen-display decoder, carried from one opening to the
// next.
PenDisplayState g_penState;

}  // namespace

void* reader_loop(void*) {
  hid_device* dev;
  int rowIndex;
  {
    std::lock_guard<std::mutex> lk(g_devLock);
    dev = hDev;
    rowIndex = g_openRow;
  }
  if (dev == nullptr || rowIndex < 0) return nullptr;
  const DevInfoRow& row = Dev_info_zq[rowIndex];
  const int rowLength = static_cast<int>(row.reportLength);
  const int category = static_cast<int>(row.category);
  std::uint8_t buf[64];
  bool afterTouch = false;  // the read after a touch report asks for 52 bytes
  bool removed = false;

  while (!exit_flag.load() && !removed) {
    const int ask = afterTouch ? static_cast<int>(kTouchReportLength) : rowLength;
    int n = hid_read_timeout(dev, buf, static_cast<std::size_t>(ask), kReadWaitMs);
    if (n == 0) continue;
    if (n < 0) {
      removed = true;
      break;
    }
    if (row.signPad) {
      TOUCH_INFO rec;
      Analize_TabletPacket(buf, n, row.productId, &rec);
      disptchEvent(rec);
      continue;
    }
    if (buf[0] == kTouchReportId) {
      if (n < static_cast<int>(kTouchReportLength)) {
        // The rest of a touch report follows as a second transfer; it goes
        // right behind the bytes already read. A rest that does not come
        // within one read drops the report: nothing is decoded from stale
        // bytes.
        const int want = static_cast<int>(kTouchReportLength) - n;
        const int m = hid_read_timeout(dev, buf + n, static_cast<std::size_t>(want), kReadWaitMs);
        if (m < 0) {
          removed = true;
          break;
        }
        if (m != want) {
          afterTouch = false;
          continue;
        }
      }
      afterTouch = true;
      MULTITOUCH_INFO mt;
      if (decodeMultiTouchReport(buf, &mt)) dispatchMultiEvent(mt);
      continue;
    }
    afterTouch = false;
    if (buf[0] != kPenReportId || n < rowLength) continue;
    TOUCH_INFO rec;
    bool left = false;
    if (decodePenDisplayReport(g_penState, buf, rowLength, category, g_fPenScale.load(), &rec,
                               &left))
      disptchEvent(rec);
    if (left) moveMousetoPrimary();
  }

  if (removed) {
    WriteLog("reader_loop:手写设备拔掉", 0);
    g_uDevinfo_index = -1;
    exit_flag = true;
    {
      std::lock_guard<std::mutex> lk(g_devLock);
      if (hDev == dev) {
        pp_hid_close(hDev);
        hDev = nullptr;
      }
    }
    WriteLog("reader_loop: exit", 0);
  }
  readerFinished();
  return nullptr;
}

}  // namespace padprobe
