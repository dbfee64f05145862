// Control calls of a signing: open and close, mode switches, clear, LED,
// the OK key, and the texts of the result codes.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "commandsend.h"
#include "discovery.h"
#include "hidbackend.h"
#include "inking.h"
#include "padprotocol.h"
#include "reader.h"
#include "sdklog.h"
#include "sdkstate.h"

int ZQCloseLED();

namespace zqkvo {
namespace {

const char* resultText(int code) {
  struct Entry {
    int code;
    const char* text;
  };
  static constexpr Entry kTexts[] = {
      {ZQ_ERR_NO_DEVICE, "设备未连接"},
      {ZQ_ERR_BUFFER_SMALL, "内存不足"},
      {ZQ_ERR_OPEN, "打开设备失败"},
      {ZQ_ERR_THREAD, "创建读线程失败"},
      {ZQ_ERR_USB_INIT, "libusb初始化失败"},
      {ZQ_ERR_REINIT, "重复初始化"},
      {ZQ_ERR_PARAM, "无效的参数"},
      {ZQ_ERR_COMM, "设备通信失败"},
      {ZQ_ERR_VALUE, "无效的值"},
      {ZQ_ERR_FILE_OPEN, "打开文件失败"},
      {ZQ_ERR_OTHER, "其它"},
      {ZQ_ERR_SEND, "下发命令失败"},
  };
  for (const auto& e : kTexts)
    if (e.code == code) return e.text;
  return "其它返回值";
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Opening and closing a signing run one at a time: a second caller waits
// for the first, then finds the state it left. Taken before padLock, never
// while it is held, and never by the reader.
std::mutex& lifecycleLock() {
  static std::mutex m;
  return m;
}

// Joins a reader that has ended or been told to end; never with padLock held.
void joinReader() {
  if (g_reader.joinable()) g_reader.join();
}

// Closes the handle and ends hidapi after a failed start; caller holds padLock.
void closeHandleLocked() {
  if (g_hDevice) zq_hid_close(g_hDevice);
  g_hDevice = nullptr;
  g_bNonBlocking = false;
  hid_exit();
}

// ZQClose under lifecycleLock (ZQInit, which holds it, closes through it too).
int closeSigning() {
  // A caller's packet wait ends now rather than after its timeout, and the
  // reader leaves its read during the pause below, which is for the pad only.
  m_pDatas.close();
  g_readerStop = true;
  sleepMs(50);
  WriteLog("ZQClose!!!!!!!!!!!!", 0);
  m_init = 0;
  // Also joins a reader that ended by itself after the pad was removed.
  joinReader();
  std::lock_guard<std::recursive_mutex> lk(padLock());
  if (g_hDevice) {
    hid_set_nonblocking(g_hDevice, 0);
    g_bNonBlocking = false;
    ZQStartMode();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    if (hasCommand(m_pid, PadCommand::LedOff)) {
      sleepMs(1);
      ZQCloseLED();
    }
    zq_hid_close(g_hDevice);
    g_hDevice = nullptr;
  }
  g_bNonBlocking = false;
  hid_exit();
  destroyEngineLocked();
  UnInit();
  WriteLog("ZQClose########\n", 0);
  return 1;
}

}  // namespace
}  // namespace zqkvo

using namespace zqkvo;

extern "C" {

int ZQSignMode();
int ZQStartMode();

int ZQInit(int width, int height) {
  ReSetLog();
  if (width % 4 != 0 || width <= 0 || height <= 0) return ZQ_ERR_PARAM;
  std::lock_guard<std::mutex> life(lifecycleLock());
  if (m_init) return ZQ_ERR_REINIT;
  WriteLog("ZQInit~~~~~~~~~~~~~~~~~~~~~~~", 0);
  // A reader that ended by itself after a removal is joined before a new one.
  joinReader();
  {
    std::lock_guard<std::recursive_mutex> lk(padLock());
    int r = Init();
    if (r != 1) return r;
    if (hasCommand(m_pid, PadCommand::Identity)) {
      r = getSerial(true);
      if (r <= 0) {
        closeSigning();
        return r;
      }
    }
  }
  sleepMs(100);
  {
    std::lock_guard<std::recursive_mutex> lk(padLock());
    const int r = ZQSignMode();
    if (r <= 0) {
      // The pad may have taken the command without answering: back to its
      // start screen, as every other refusal leaves it. Not waited for: it
      // did not answer the sign command either.
      enterLogoMode();
      closeHandleLocked();
      return r;
    }
    imgW = width;
    imgH = height;
    g_decoder.bSignOK = false;
    hid_set_nonblocking(g_hDevice, 1);
    g_bNonBlocking = true;
    m_pDatas.reopen();
    m_init = 1;
  }
  int code = 1;
  const unsigned startsBefore = readerStarts();
  g_readerStop = false;
  try {
    g_reader = std::thread(ReadThread, m_pid.load());
  } catch (...) {
    code = ZQ_ERR_THREAD;
  }
  if (code == 1 && !waitReaderStarted(startsBefore, std::chrono::seconds(5))) {
    WriteLog("ZQInit wait thread fail \n", 0);
    code = ZQ_ERR_THREAD;
  }
  if (code != 1) {
    m_init = 0;
    joinReader();
    std::lock_guard<std::recursive_mutex> lk(padLock());
    // Back to its start screen, as every other refusal leaves it; nothing
    // reads its answer any more.
    if (g_hDevice) enterLogoMode();
    closeHandleLocked();
  }
  return code;
}

int ZQClose() {
  std::lock_guard<std::mutex> life(lifecycleLock());
  return closeSigning();
}

int ZQClearSign() {
  std::lock_guard<std::recursive_mutex> lk(padLock());
  g_decoder.bSignOK = false;
  g_decoder.bOKBtn = false;
  g_nPoint = 0;
  fillBackgroundLocked();
  m_pDatas.clear();
  if (!g_hDevice || !m_init) return ZQ_ERR_NOT_OPEN;
  const int r = isWidePad(m_pid) ? enterSignMode() : clearSign();
  return r < 0 ? ZQ_ERR_COMM : 1;
}

int ZQFprMode() {
  sleepMs(10);
  WriteLog("ZQFprMode", 0);
  std::lock_guard<std::recursive_mutex> lk(padLock());
  if (const int r = openForCall(); r != 1) return r;
  // A model without the command reads an 8-byte answer, as the short pads do.
  const int size = hasCommand(m_pid, PadCommand::FprMode) ? reportSize(m_pid) : 8;
  std::uint8_t buf[64];
  for (int tries = 0; tries < 3; ++tries) {
    if (enterFprMode() < 0) {
      WriteLog("enter Fpr Mode fail", 0);
      return ZQ_ERR_COMM;
    }
    if (g_bNonBlocking) return 1;
    const int n = readAnswer(buf, size, 1000);
    if (n > 0 && matchAnswer(m_pid, PadCommand::FprMode, buf, static_cast<std::size_t>(n)))
      return 1;
    if (n > 0) writeLogf(0, "start response error:%02x %02x %02x", buf[0], buf[1], buf[2]);
  }
  WriteLog("enter fpr mode no response", 0);
  return ZQ_ERR_COMM;
}

int ZQStartMode() {
  std::lock_guard<std::recursive_mutex> lk(padLock());
  if (!g_hDevice) return ZQ_ERR_NOT_OPEN;
  const int size = reportSize(m_pid);
  std::uint8_t buf[64];
  for (int tries = 0; tries < 3; ++tries) {
    if (enterLogoMode() < 0) return ZQ_ERR_COMM;
    if (g_bNonBlocking) return 1;
    // Answers of commands sent while the reader ran (a mode call right
    // before the close) may still be queued ahead of this one.
    const int n = readAnswer(buf, size, 1500, PadCommand::StartMode);
    if (n > 0 && matchAnswer(m_pid, PadCommand::StartMode, buf, static_cast<std::size_t>(n)))
      return 1;
    if (n > 0)
      writeLogf(0, "start response %d: error:%02x %02x %02x", n, buf[0], buf[1], buf[2]);
    else
      WriteLog("start no response", 0);
  }
  WriteLog("enter start mode no response", 0);
  return ZQ_ERR_COMM;
}

int ZQSignMode() {
  g_decoder.bOKBtn = false;
  std::lock_guard<std::recursive_mutex> lk(padLock());
  if (!g_hDevice) return ZQ_ERR_NOT_OPEN;
  WriteLog("ZQSignMode", 0);
  if (enterSignMode() < 0) return ZQ_ERR_COMM;
  if (g_bNonBlocking) return 1;
  const int size = reportSize(m_pid);
  std::uint8_t buf[64];
  for (int reads = 0; reads < 6; ++reads) {
    const int n = readAnswer(buf, size, 1000);
    if (n > 0 && matchAnswer(m_pid, PadCommand::SignMode, buf, static_cast<std::size_t>(n)))
      return 1;
    if (n > 0)
      writeLogf(0, "sign response error:%02x %02x %02x", buf[0], buf[1], buf[2]);
    else
      WriteLog("sign no response", 0);
  }
  return ZQ_ERR_COMM;
}

int ZQSignOK() { return g_decoder.bSignOK ? 1 : 0; }

void ZQGetErrorMessage(int code, char* text) {
  if (!text) return;
  const char* s = resultText(code);
  std::memcpy(text, s, std::strlen(s) + 1);
}

}  // extern "C"

// Exported under its decorated name, like the older interface had it.
int ZQCloseLED() {
  if (!hasCommand(m_pid, PadCommand::LedOff)) return 1;
  std::lock_guard<std::recursive_mutex> lk(padLock());
  if (!g_hDevice) return ZQ_ERR_NOT_OPEN;
  int sent = 0;
  std::uint8_t buf[64];
  for (int tries = 0; tries < 3; ++tries) {
    sent = sendCloseLED();
    if (sent <= 0) {
      WriteLog("send closeLED cmd fail", sent);
      return ZQ_ERR_COMM;
    }
    if (g_bNonBlocking) continue;
    const int n = readAnswer(buf, 8, 1000, PadCommand::LedOff);
    if (n > 0 && matchAnswer(m_pid, PadCommand::LedOff, buf, static_cast<std::size_t>(n))) return 1;
  }
  if (!g_bNonBlocking) {
    WriteLog("close LED no response", 0);
    return ZQ_ERR_COMM;
  }
  return sent;
}
