// padprobe's fingerprint capture: the process-wide names the capture dialog
// and its thread share (the bound library functions, the open reader and
// the kept image), and FprThread, which captures and rates frames until one
// of the first good ones can be shown.
#pragma once

#include <QImage>
#include <QThread>
#include <atomic>

#include "bexvornprint.h"
#include "whorlkit.h"

namespace padprobe {

class CapFingerDlg;
extern CapFingerDlg* g_FprDlg;

// whorlkit.so
extern decltype(&LIVESCAN_Init) zqFprInit;
extern decltype(&LIVESCAN_Close) zqFprClose;
extern decltype(&LIVESCAN_GetChannelCount) zqFprGetChalCount;
extern decltype(&LIVESCAN_GetMaxImageSize) zqFprGetImageInfo;
extern decltype(&LIVESCAN_BeginCapture) zqFprBeginCapture;
extern decltype(&LIVESCAN_GetFPBmpData_Red) zqFprGetFPBmpData_Red;
extern decltype(&LIVESCAN_EndCapture) zqFprEndCapture;
// ridgequal.so (optional): rates the pixels behind the BMP header, one byte.
using QualityScoreFn = int (*)(unsigned char* pixels, unsigned char* score);
extern QualityScoreFn zqFprGetQuality;
// libBexVornprint.so
extern decltype(&BEXFPSCAN_GlobalInit) BexInit;
extern decltype(&BEXFPSCAN_GlobalFree) BexFree;
extern decltype(&BEXFPSCAN_OpenDevice) BexOpenDevice;
extern decltype(&BEXFPSCAN_CloseDevice) BexCloseDevice;
extern decltype(&BEXFPSCAN_GetDeviceCount) BexGetDeviceCount;
extern decltype(&BEXFPSCAN_GetImageInfo) BexGetImgInfo;
extern decltype(&BEXFPSCAN_CaptureRawData) BexCapRawData;
extern decltype(&BEXFPSCAN_GetErrorInfo) BexGetErrorInfo;
extern decltype(&BEXFPSCAN_ImgQuality) BexImgQuality;

// Capture library: the channel count, used as the channel; scanner: the
// scanner count; -1 before each load.
extern int g_nFprCannel;
extern BEXDEV_HANDLE g_FprHandle;
extern int g_nImgWidth, g_nImgHeight;
// The kept frame: a capture-library BMP (width × height + 1078 bytes) or a
// raw scanner frame (width × height). Allocated by the loader, freed by the
// thread when it finishes; only one of the two sides touches them at a time.
extern unsigned char* g_pFPBmpData;
extern unsigned char* g_pFPRawData;

// Frames scoring above this (lowest byte) are good.
inline constexpr int kFprGoodScore = 60;
// Scanner pass timeout handed to the library, in seconds.
inline constexpr int kScannerCaptureSeconds = 8;
inline constexpr int kDefaultFprFailureLimitMs = 30000;

class FprThread : public QThread {
  Q_OBJECT
 public:
  // The reader as the loader left it; the thread keeps its own copy so that
  // nothing the GUI thread does later changes it under a running capture.
  struct Reader {
    int type = 0;  // 0 capture library, 1 or 2 scanner
    int channel = 0;
    BEXDEV_HANDLE handle = nullptr;
    int width = 0, height = 0;
  };

  FprThread(const Reader& reader, QObject* parent);

  void requestStop() {
    stop_.store(true);
    stop_.notify_all();
  }
  const std::atomic<bool>& stopFlag() const { return stop_; }
  const Reader& reader() const { return reader_; }

  // Failed passes end the capture once this long has passed since its start.
  // Tests lower it; the program never changes it.
  static void setFailureLimitMs(int ms) { failureLimitMs_.store(ms); }
  static int failureLimitMs() { return failureLimitMs_.load(); }

 signals:
  void sendFpr(QImage picture);

 protected:
  void run() override;

 private:
  void finish();

  Reader reader_;
  std::atomic<bool> stop_{false};
  static std::atomic<int> failureLimitMs_;
};

}  // namespace padprobe
