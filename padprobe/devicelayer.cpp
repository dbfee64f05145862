/*
 * Finds a listed pen device, opens it, reads its identity, runs the reader thread and closes it
 * all again; it also keeps the callback tables and the ink engine. A search stores a table row in
 * g_uDevinfo_index, opening turns that row into hDev and g_openRow, and the reader starts once the
 * identity step has passed. g_lifeLock is taken before g_devLock, never the other way round.
 * Callbacks and ink have their own locks, so drawing and dispatching do not wait for a transfer on
 * the handle.
 */
#include "devicelayer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "ZQ_PEN_API.h"
#include "devicestate.h"
#include "idcodec.h"
#include "pplog.h"
#include "signpad.h"

namespace padprobe {

namespace {

#define ROW(len, cat, model, pid, maxX, maxY, sign) \
  { len, cat, "Merocti Technologh", model, kVendorId, pid, 0, 0, maxX, maxY, 2048, sign }

}  // namespace

// The position in this table is the value kept in g_uDevinfo_index and g_openRow. The first number
// is the report length that GetDevResponce expects; the second, with the last, decides which
// identity exchange OpenDevice runs.
const DevInfoRow Dev_info_zq[kModelRows] = {
    ROW(20, 6, "PD-3101", 0x3101, 56296, 31667, 0), ROW(10, 6, "PD-3102", 0x3102, 56296, 31667, 0),
    ROW(10, 6, "PD-3103", 0x3103, 56296, 31667, 0), ROW(10, 6, "PD-3105", 0x3105, 56296, 31667, 0),
    ROW(20, 6, "PD-3106", 0x3106, 56296, 31667, 0), ROW(10, 6, "PD-9010", 0x9010, 56296, 31667, 0),
    ROW(10, 8, "TS-8811", 0x8811, 56296, 31667, 0), ROW(10, 8, "TS-8824", 0x8824, 56296, 31667, 0),
    ROW(10, 8, "TS-880C", 0x880C, 56296, 31667, 0), ROW(10, 5, "PD-8826", 0x8826, 10206, 7422, 0),
    ROW(10, 5, "PD-8534", 0x8534, 10206, 7422, 0),  ROW(8, 1, "SP-8420", 0x8420, 6144, 8192, 1),
    ROW(8, 2, "SP-8421", 0x8421, 8320, 6240, 1),    ROW(8, 3, "SP-8816", 0x8816, 8352, 5568, 1),
    ROW(64, 4, "SP-880F", 0x880F, 10206, 7422, 1),  ROW(64, 4, "SP-8807", 0x8807, 10206, 7422, 1),
};
#undef ROW

// The index of the matching pair is the type that GetFprType reports, 0 to 2.
const FprInfo g_pFpr_Info[3] = {{0x2309, 0x0606}, {0x28ED, 0x2043}, {0x0453, 0x9005}};

// Row of the device found by the last search, -1 for none. It can be set while no handle is open.
std::atomic<int> g_uDevinfo_index{-1};
std::atomic<float> g_fPenScale{0.6f};
std::atomic<bool> exit_flag{false};
char g_cFirmWareVersion[6] = {};
std::uint8_t g_bSerial[16] = {};
int g_nSerial = 0;

// Guards hDev, g_openRow and the use of the handle. Functions ending in Locked and the transfer
// steps expect it held; they must not take it again, as the mutex is not recursive.
std::mutex g_devLock;
hid_device* hDev = nullptr;
// Meaningful only together with a non-null hDev: a failed OpenDevice closes the handle but leaves
// the row here.
int g_openRow = -1;

namespace {

std::mutex g_lifeLock;  // serialises OpenDevice and CloseDevice
std::thread ReaderThread_id;
// Set by OpenDevice before the thread starts and cleared by readerFinished.
std::atomic<bool> g_readerAlive{false};
std::mutex g_readerEndLock;
std::condition_variable g_readerEnd;

std::mutex g_cbLock;  // both callback tables
TouchInfoCallBack Touchcallback[5] = {};
MultiTouchInfoCallBack MultiTouchcallback[5] = {};

std::mutex g_inkLock;
ZQBrushEngine* g_be = nullptr;
// Survives a change of engine; ZQClearSign fills with it.
unsigned int nBackColor = 0x1FFFFFFF;

// Takes g_devLock itself, so a caller must not hold it. The answer is a snapshot and can be out of
// date once the lock is released.
bool deviceOpen() {
  std::lock_guard<std::mutex> lk(g_devLock);
  return hDev != nullptr;
}

void clearIdentityLocked() {
  g_nSerial = 0;
  std::memset(g_bSerial, 0, sizeof g_bSerial);
}

// Step 2 of opening: the handle of the row found, with the firmware text.
int openHandleLocked() {
  const int row = g_uDevinfo_index.load();
  if (row < 0) return 1;
  std::memset(g_cFirmWareVersion, 0, sizeof g_cFirmWareVersion);
  clearIdentityLocked();
  std::uint16_t pid = Dev_info_zq[row].productId;
  hDev = pp_hid_open(kVendorId, &pid, g_cFirmWareVersion);
  if (hDev == nullptr) {
    WriteLog("hid_open fail", 0);
    // Dropping the row makes the next opening search again instead of retrying a device that may
    // have gone.
    g_uDevinfo_index = -1;
    return 2;
  }
  g_openRow = row;
  return 0;
}

void closeHandleLocked() {
  if (hDev != nullptr) pp_hid_close(hDev);
  hDev = nullptr;
}

template <typename Cb>
int registerIn(Cb* table, Cb cb) {
  std::lock_guard<std::mutex> lk(g_cbLock);
  // Registering the same function twice succeeds without a second entry. Callers must have refused
  // null, which would match a free slot here.
  for (int i = 0; i < 5; ++i)
    if (table[i] == cb) return 0;
  for (int i = 0; i < 5; ++i) {
    if (table[i] == nullptr) {
      table[i] = cb;
      return 0;
    }
  }
  return 13;
}

template <typename Cb>
int unregisterIn(Cb* table, Cb cb) {
  if (cb == nullptr) return 11;  // never matches a free slot
  std::lock_guard<std::mutex> lk(g_cbLock);
  for (int i = 0; i < 5; ++i) {
    if (table[i] != cb) continue;
    // Closing the gap keeps used slots together from 0, which dispatchIn relies on: A, B, C
    // without A becomes B, C.
    for (int k = i; k < 4; ++k) table[k] = table[k + 1];
    table[4] = nullptr;
    return 0;
  }
  return 11;
}

// Visits the slots from 4 down to 0; a callback that returns 0 ends the
// visit. The lock is held throughout, so after Unregister returns the
// callback is never called again.
template <typename Cb, typename Rec>
void dispatchIn(Cb* table, const Rec& record) {
  // A callback must not register or unregister from inside its call, because that would wait for
  // this same lock.
  std::lock_guard<std::mutex> lk(g_cbLock);
  // Slots fill from 0 without gaps, so an empty slot 0 means an empty table. The newest entry is
  // visited first and can keep a record from the older ones.
  if (table[0] == nullptr) return;
  for (int i = 4; i >= 0; --i) {
    if (table[i] == nullptr) continue;
    if (table[i](record) == 0) break;
  }
}

// Returns the last result, above 0 on success. The pause follows a failed try, the last one
// included, so five failures at 400 take at least 2 ms.
int sendWithRetry(const std::uint8_t* data, std::size_t n, int tries, int pauseUs) {
  int r = -1;
  for (int i = 0; i < tries; ++i) {
    r = hid_send_feature_report(hDev, data, n);
    if (r > 0) break;
    usleep(static_cast<useconds_t>(pauseUs));
  }
  return r;
}

}  // namespace

// ---- transfer steps of the identity read --------------------------------------

int ZQ_SetFeature(const std::uint8_t* data, std::size_t n) {
  return sendWithRetry(data, n, 5, 400);
}

// The buffer must hold 64 bytes whatever n is, since the whole reply block is copied from it, and
// n must lie between 7 and 64.
int ZQ_GetFeature(std::uint8_t* buf, std::size_t n) {
  static const std::uint8_t kRequest[7] = {0xA1, 0x01, 0xA1, 0x01, 0x00, 0x00, 0x40};
  std::memset(buf, 0, n);
  std::memcpy(buf, kRequest, sizeof kRequest);
  int r = -1;
  for (int i = 0; i < 20; ++i) {
    usleep(400);
    std::uint8_t reply[64];
    // The transfer overwrites its buffer, so each try starts from a fresh copy of the request.
    std::memcpy(reply, buf, sizeof reply);
    r = hid_get_feature_report(hDev, reply, n);
    // The mask ignores bit 2, so a second byte of 1 or 5 is accepted; other replies are polled
    // again.
    if (r > 0 && reply[0] == 9 && (reply[1] & 0xFB) == 1) {
      std::memcpy(buf, reply, n);
      break;
    }
  }
  return r;
}

// Bytes 3 and 4 must repeat the first two bytes of GetCustumID's request. An unrelated report uses
// up one of the three tries, and silence lasts about 1.5 seconds before it fails.
bool GetDevResponce(int reportLength) {
  for (int i = 0; i < 3; ++i) {
    std::uint8_t b[64] = {};
    const int n = hid_read_timeout(hDev, b, static_cast<std::size_t>(reportLength), 500);
    if (n == reportLength && b[3] == 0x08 && b[4] == 0x04) return true;
    usleep(200);
  }
  return false;
}

int GetCustumID() {
  // Callers hold g_devLock.
  clearIdentityLocked();
  const int row = g_openRow;
  if (hDev == nullptr || row < 0) return -1;
  static const std::uint8_t kRequest[8] = {0x08, 0x04, 0x01, 0, 0, 0, 0, 0};
  // The order is fixed: send the request, wait for the device's input report that it is ready,
  // then fetch the feature report with the identity.
  if (ZQ_SetFeature(kRequest, sizeof kRequest) <= 0) {
    WriteLog("GetCustumID: ZQ_SetFeature get custom serial  fail", 0);
    return -1;
  }
  if (!GetDevResponce(static_cast<int>(Dev_info_zq[row].reportLength))) {
    WriteLog("GetCustumID:get custom serial again", 0);
    return -1;
  }
  std::uint8_t b[64];
  if (ZQ_GetFeature(b, sizeof b) < 1) {
    WriteLog("GetCustumID: ZQ_GetFeature Get CSerial fail ", 0);
    return -1;
  }
  const std::uint8_t* id = b + 3;
  if (id[0] == 0x02 && id[1] == 0x88) {
    // Eight received bytes are spread over eleven, with zeros at positions 5, 6 and 8, so that
    // both forms end up with the same length.
    const std::uint8_t plain[11] = {0x02, 0x88, id[2], id[3], id[4], 0, 0, id[5], 0, id[6], id[7]};
    std::memcpy(g_bSerial, plain, sizeof plain);
  } else {
    std::uint8_t restored[idcodec::kBlockSize];
    // Without the 02 88 start the block has to pass restore, and its first 11 bytes become the
    // identity.
    if (!idcodec::restore(id, restored)) {
      WriteLog("ID format error", 0);
      return -1;
    }
    std::memcpy(g_bSerial, restored, 11);
  }
  g_nSerial = 11;
  return 1;
}

// ---- finding and opening -----------------------------------------------------

int FindTolvaneTablet_Pid(std::uint16_t vendor, std::uint16_t product) {
  (void)vendor;  // any vendor's device of a listed product id is taken
  char msg[64];
  std::snprintf(msg, sizeof msg, "FindTolvaneTablet_Pid: %x", product);
  WriteLog(msg, 0);
  // Reset before the first exit, so a failed search cannot leave an old row in place.
  g_uDevinfo_index = -1;
  if (hid_init() != 0) {
    WriteLog("FindTolvaneTablet_Pid:hid_init 失败", 0);
    return -1;
  }
  hid_device_info* list = hid_enumerate(0, 0);
  if (list == nullptr) {
    WriteLog("FindTolvaneTablet_Pid: hid_enumerate fail", 0);
    return -1;
  }
  int found = -1;
  // The outer loop runs on after a match, so the last listed device wins: 0x3101 followed by
  // 0x8420 gives row 11.
  for (hid_device_info* d = list; d != nullptr; d = d->next) {
    for (int r = 0; r < kModelRows; ++r) {
      if (Dev_info_zq[r].productId == d->product_id) {
        found = r;
        break;
      }
    }
  }
  hid_free_enumeration(list);
  if (found < 0) {
    std::snprintf(msg, sizeof msg, "FindTolvaneTablet_Pid：%xfail", product);
    WriteLog(msg, 0);
  }
  g_uDevinfo_index = found;
  return found;
}

int GetDeviceStatus() {
  WriteLog("!!!!!!!!!![GetDeviceStatus]", 0);
  // A row already known is accepted without a new search, so 0 means that a device was found, not
  // that it is still plugged in.
  if (g_uDevinfo_index.load() == -1) FindTolvaneTablet_Pid(0, 0);
  if (g_uDevinfo_index.load() >= 0) return 0;
  WriteLog("GetDeviceStatus:手与设备没有连接到电脑", 0);
  g_uDevinfo_index = -1;
  return 1;
}

bool readerRunning() { return g_readerAlive.load(); }

// Returns at once when no reader runs and false on timeout. It does not join the thread;
// OpenDevice and CloseDevice do that.
bool waitReaderEnded(int timeoutMs) {
  std::unique_lock<std::mutex> lk(g_readerEndLock);
  return g_readerEnd.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                              [] { return !g_readerAlive.load(); });
}

void readerFinished() {
  // Changing the flag under the lock keeps a waiter from missing the wake-up between its test and
  // its sleep.
  std::lock_guard<std::mutex> lk(g_readerEndLock);
  g_readerAlive = false;
  g_readerEnd.notify_all();
}

int OpenDevice() {
  WriteLog("#############[OpenDevice]", 0);
  std::lock_guard<std::mutex> life(g_lifeLock);
  std::unique_lock<std::mutex> lk(g_devLock);
  // Already open with its reader running: nothing to do (never a second
  // reader on the same handle, never a second identity exchange).
  if (hDev != nullptr && g_readerAlive.load()) return 0;
  // The ended thread must be joined, since assigning to a joinable std::thread terminates the
  // program. g_devLock is dropped meanwhile in case the reader needs it to finish; g_lifeLock
  // still keeps other openers out.
  if (ReaderThread_id.joinable()) {
    // A reader that ended by itself on a removal.
    lk.unlock();
    ReaderThread_id.join();
    lk.lock();
  }
  if (hDev == nullptr) {
    if (g_uDevinfo_index.load() == -1 && GetDeviceStatus() != 0) return 1;
    if (int r = openHandleLocked(); r != 0) return r;
  } else {
    // The handle comes from SetMode or from a reader that has ended, so identity bytes may be left
    // over.
    clearIdentityLocked();
  }
  const DevInfoRow& row = Dev_info_zq[g_openRow];
  int code = 0;
  // Sign pads and the custom-id models must identify themselves or the opening fails, with -10 or
  // 6. Product 0x8534 fits neither branch and opens without an identity.
  if (row.signPad) {
    if (getSerial(hDev, row.productId, g_bSerial, &g_nSerial) != 0) code = -10;
  } else if (row.category == 6 || row.category == 8 || row.productId == 0x8826) {
    if (GetCustumID() != 1) code = 6;
  }
  if (code == 0) {
    // Comes after the identity exchange, whose steps wait for replies.
    hid_set_nonblocking(hDev, 1);
    exit_flag = false;
    // Set before the thread exists; set afterwards, it could overwrite the false of a reader that
    // ended at once.
    g_readerAlive = true;
    try {
      ReaderThread_id = std::thread([] { reader_loop(nullptr); });
    } catch (const std::system_error&) {
      // No thread was started, so nothing else would clear the flag.
      g_readerAlive = false;
      code = 5;
    }
  }
  if (code != 0) {
    closeHandleLocked();
    g_uDevinfo_index = -1;
    WriteLog("openDevice return err", code);
    return code;
  }
  lk.unlock();
  usleep(1000);
  return 0;
}

int CloseDevice() {
  std::lock_guard<std::mutex> life(g_lifeLock);
  // The reader is stopped before the handle is touched, and without g_devLock held. CloseDevice
  // must not run on the reader thread, which cannot join itself.
  if (ReaderThread_id.joinable()) {
    exit_flag = true;
    ReaderThread_id.join();
  }
  int result = 0;
  {
    std::lock_guard<std::mutex> lk(g_devLock);
    if (g_openRow >= 0 && Dev_info_zq[g_openRow].signPad && hDev != nullptr) {
      // Undoes the nonblocking mode of OpenDevice for the closing exchange. If that exchange
      // fails, the result becomes -10 but the teardown still runs to its end.
      hid_set_nonblocking(hDev, 0);
      if (ZQClose(hDev, Dev_info_zq[g_openRow].productId) != 0) result = -10;
    }
    closeHandleLocked();
    g_openRow = -1;
    g_uDevinfo_index = -1;
  }
  hid_exit();
  {
    // Handles given out by ZQPenSet go stale here; later ink calls compare them with g_be and
    // refuse them.
    std::lock_guard<std::mutex> ik(g_inkLock);
    if (g_be != nullptr) API_DestroyEngine(g_be);
    g_be = nullptr;
  }
  WriteLog("~~~~~~~~[CloseDevice]\n", 0);
  return result;
}

int SetMode(int mode) {
  WriteLog("~~~~~~~~~SetMode", mode);
  if (g_uDevinfo_index.load() == -1 && GetDeviceStatus() != 0) return 1;
  std::lock_guard<std::mutex> lk(g_devLock);
  // An open handle decides the model, even if a later search has changed the index.
  const int row = hDev != nullptr ? g_openRow : g_uDevinfo_index.load();
  if (row < 0) return 1;
  const std::uint16_t pid = Dev_info_zq[row].productId;
  // Other models have no mode to switch and count as success.
  if (pid != 0x8420 && pid != 0x8807) return 0;
  if (hDev == nullptr) {
    // The handle stays open without a reader; a later OpenDevice takes it over and starts one.
    if (int r = openHandleLocked(); r != 0) return r;
  }
  int r = 0;
  switch (mode) {
    case 2:
      r = ZQFprMode(hDev, pid);
      break;
    case 1:
      r = ZQSignMode(hDev, pid);
      break;
    case 3:
      r = ZQStartMode(hDev, pid);
      break;
    default:
      break;
  }
  return r != 0 ? -10 : 0;
}

int GetFprType(int* type) {
  WriteLog("@@@@@@@@[GetFprType]", 0);
  if (hid_init() != 0) {
    WriteLog("GetFprType:hid_init fail", 0);
    return 7;
  }
  usb_device_info* list = pp_usb_enumerate();
  if (list == nullptr) return 1;
  int found = -1;
  for (usb_device_info* n = list; n != nullptr; n = n->next)
    for (int i = 0; i < 3; ++i)
      if (n->vendor_id == g_pFpr_Info[i].vendorId && n->product_id == g_pFpr_Info[i].productId)
        found = i;
  pp_usb_free_enumeration(list);
  // Writes -1 when no listed reader is present, but leaves the value alone when the earlier steps
  // fail. With several readers the last one listed wins.
  if (type != nullptr) *type = found;
  if (found < 0) return 1;
  WriteLog("GetFprType:", found);
  return 0;
}

int GetDeviceInfo(DEVICE_INFO* info) {
  WriteLog("@@@@@@@@@[GetDeviceInfo]", g_uDevinfo_index.load());
  // With no row known, asking for information opens the device and so starts the reader too.
  if (g_uDevinfo_index.load() == -1) {
    if (deviceOpen()) return 1;
    if (int r = OpenDevice(); r != 0) return r;
    if (info == nullptr || g_uDevinfo_index.load() == -1) return 1;
  }
  if (info == nullptr) return 1;
  std::lock_guard<std::mutex> lk(g_devLock);
  const int row = g_uDevinfo_index.load();
  if (row < 0) return 1;
  std::memcpy(info->version, "1.4", 4);
  std::memcpy(info->manufacturer, Dev_info_zq[row].manufacturer, 112);
  // Limits the copy to the 16 bytes that g_bSerial holds. Bytes of identity beyond the count keep
  // what the caller had there.
  const int n = g_nSerial < 0 ? 0 : (g_nSerial > 32 ? 32 : g_nSerial);
  std::memcpy(info->identity, g_bSerial, static_cast<std::size_t>(n > 16 ? 16 : n));
  std::memcpy(info->firmware, g_cFirmWareVersion, sizeof info->firmware);
  return 0;
}

// ---- callbacks ----------------------------------------------------------------

int RegisterTouchInfoCallBack(TouchInfoCallBack cb) {
  if (cb == nullptr) return -11;
  WriteLog("[RegisterTouchInfoCallBack]", 0);
  // Opens the device first when no row is known; if that fails, the callback is not registered.
  // The multi-touch version registers without opening.
  if (g_uDevinfo_index.load() == -1) {
    if (int r = OpenDevice(); r != 0) return r;
  }
  const int r = registerIn(Touchcallback, cb);
  if (r != 0) WriteLog("RegisterTouchInfoCallBack fail", 0);
  return r;
}

int UnregisterTouchInfoCallBack(TouchInfoCallBack cb) {
  WriteLog("[UnregisterTouchInfoCallBack]", 0);
  if (cb == nullptr) return -11;
  return unregisterIn(Touchcallback, cb);
}

int RegisterMultiTouchInfoCallBack(MultiTouchInfoCallBack cb) {
  if (cb == nullptr) return -11;
  WriteLog("[RegisterMultiTouchInfoCallBack]", 0);
  const int r = registerIn(MultiTouchcallback, cb);
  if (r != 0) WriteLog("RegisterMultiTouchInfoCallBack fail", 0);
  return r;
}

int UnregisterMultiTouchInfoCallBack(MultiTouchInfoCallBack cb) {
  WriteLog("[UnregisterMultiTouchInfoCallBack]", 0);
  // A null callback gives 11 here, through unregisterIn, while the single-touch version answers
  // -11.
  const int r = unregisterIn(MultiTouchcallback, cb);
  if (r != 0) WriteLog("UnregisterMultiTouchInfoCallBack fail", 0);
  return r;
}

void disptchEvent(const TOUCH_INFO& record) { dispatchIn(Touchcallback, record); }

void dispatchMultiEvent(const MULTITOUCH_INFO& record) { dispatchIn(MultiTouchcallback, record); }

// ---- texts --------------------------------------------------------------------

void GetErrorMessage(int code, char* text) {
  // The caller's buffer must hold the longest text and its end mark: eight characters, 25 bytes in
  // UTF-8.
  if (text == nullptr) return;
  const char* t = "其它";
  switch (code) {
    case 1:
      t = "设备未连接";
      break;
    case 2:
      t = "打开手写设备失败";
      break;
    case 3:
      t = "未打开手写设备";
      break;
    case 5:
      t = "创建读取线程失败";
      break;
    case 6:
      t = "设备验证错误";
      break;
    case 10:
      t = "未反注册回调函数";
      break;
    case 11:
      t = "未注册回调函数";
      break;
    case 13:
      t = "回调函数超数量";
      break;
    case -11:
      t = "无效值";
      break;
    default:
      break;
  }
  std::strcpy(text, t);
}

void ZQGetErrorMessage(int code, char* text) {
  if (text == nullptr) return;
  const char* t = "其它返回值";
  // Knows -10 and -14, which GetErrorMessage does not, while 3, 6, 10, 11 and 13 fall to the
  // default text here.
  switch (code) {
    case -14:
      t = "下发命令失败";
      break;
    case -11:
      t = "无效的值";
      break;
    case -10:
      t = "设备通信失败";
      break;
    case 1:
      t = "设备未连接";
      break;
    case 2:
      t = "打开设备失败";
      break;
    case 5:
      t = "创建读线程失败";
      break;
    default:
      break;
  }
  std::strcpy(text, t);
}

void get_random_bytes(unsigned char* buffer, int n) {
  if (buffer == nullptr) return;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  // The remainder 0 to 254 plus 1 gives 1 to 255, so no byte is 0.
  for (int i = 0; i < n; ++i) buffer[i] = static_cast<unsigned char>(std::rand() % 255 + 1);
}

void moveMousetoPrimary() {}

// ---- ink ----------------------------------------------------------------------

void* ZQPenSet(int width, int height, unsigned char* buffer, int colour, int style, float size) {
  if (!deviceOpen()) return nullptr;
  std::lock_guard<std::mutex> ik(g_inkLock);
  // The old engine goes before the arguments are checked, so a call with a null buffer simply
  // removes it.
  if (g_be != nullptr) API_DestroyEngine(g_be);
  g_be = nullptr;
  if (buffer == nullptr || width <= 0 || height <= 0) return nullptr;
  ZQBrushEngine* e = API_Initialize(width, height, reinterpret_cast<ZQPixel*>(buffer));
  if (e == nullptr) return nullptr;
  g_be = e;
  // The lowest byte is passed first: 0x123456 goes in as 0x56, 0x34, 0x12.
  API_SetColor(e, static_cast<unsigned char>(colour & 0xFF),
               static_cast<unsigned char>((colour >> 8) & 0xFF),
               static_cast<unsigned char>((colour >> 16) & 0xFF), 255);
  API_FillSurface(e, 0x1FFFFFFF);
  API_SetPenStyle(e, style);
  API_SetPenSize(e, size);
  // Exact comparison works for these whole sizes; another size, such as 2.5, leaves the earlier
  // scale in force.
  if (size == 1.0f)
    g_fPenScale = 0.4f;
  else if (size == 2.0f)
    g_fPenScale = 0.55f;
  else if (size == 3.0f)
    g_fPenScale = 0.6f;
  else if (size == 4.0f)
    g_fPenScale = 0.7f;
  else if (size == 5.0f)
    g_fPenScale = 0.8f;
  return e;
}

int ZQSetBkColor(void* handle, int colour) {
  if (!deviceOpen()) return 3;
  std::lock_guard<std::mutex> ik(g_inkLock);
  if (handle == nullptr || handle != g_be) return 3;
  // The caller's top byte is replaced: 0xFF112233 becomes 0x1F112233. The value is kept for
  // ZQClearSign.
  nBackColor = (static_cast<unsigned int>(colour) & 0xFFFFFFu) | 0x1F000000u;
  API_FillSurface(g_be, nBackColor);
  return 0;
}

int ZQClearSign() {
  if (!deviceOpen()) return 3;
  std::lock_guard<std::mutex> ik(g_inkLock);
  if (g_be == nullptr) return 3;
  API_FillSurface(g_be, nBackColor);
  return 0;
}

void ZQBeginStroke(void* handle) {
  std::lock_guard<std::mutex> ik(g_inkLock);
  // A stale or null handle is ignored without an error, as in the other two stroke calls.
  if (handle != nullptr && handle == g_be) API_BeginStroke(g_be);
}

void ZQStrokePoint(void* handle, float x, float y, float pressure, ZQRectangle* changed) {
  std::lock_guard<std::mutex> ik(g_inkLock);
  if (handle == nullptr || handle != g_be) return;
  // Stands in when the caller does not want the changed area, so the engine gets a valid rectangle
  // either way.
  ZQRectangle scratch{};
  API_StrokePoint(g_be, x, y, pressure, changed ? changed : &scratch);
}

void ZQEndStroke(void* handle, ZQRectangle* changed) {
  std::lock_guard<std::mutex> ik(g_inkLock);
  if (handle == nullptr || handle != g_be) return;
  ZQRectangle scratch{};
  API_EndStroke(g_be, changed ? changed : &scratch);
}

}  // namespace padprobe
