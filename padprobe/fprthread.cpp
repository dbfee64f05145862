// The capture loop of padprobe's fingerprint dialog and the process-wide
// names it shares with the dialog (see fprthread.h).
#include "fprthread.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "fprimage.h"
#include "pplog.h"

namespace padprobe {

CapFingerDlg* g_FprDlg = nullptr;

decltype(&LIVESCAN_Init) zqFprInit = nullptr;
decltype(&LIVESCAN_Close) zqFprClose = nullptr;
decltype(&LIVESCAN_GetChannelCount) zqFprGetChalCount = nullptr;
decltype(&LIVESCAN_GetMaxImageSize) zqFprGetImageInfo = nullptr;
decltype(&LIVESCAN_BeginCapture) zqFprBeginCapture = nullptr;
decltype(&LIVESCAN_GetFPBmpData_Red) zqFprGetFPBmpData_Red = nullptr;
decltype(&LIVESCAN_EndCapture) zqFprEndCapture = nullptr;
// This one may stay null; run() then treats every frame as unrated.
QualityScoreFn zqFprGetQuality = nullptr;
decltype(&BEXFPSCAN_GlobalInit) BexInit = nullptr;
decltype(&BEXFPSCAN_GlobalFree) BexFree = nullptr;
decltype(&BEXFPSCAN_OpenDevice) BexOpenDevice = nullptr;
decltype(&BEXFPSCAN_CloseDevice) BexCloseDevice = nullptr;
decltype(&BEXFPSCAN_GetDeviceCount) BexGetDeviceCount = nullptr;
decltype(&BEXFPSCAN_GetImageInfo) BexGetImgInfo = nullptr;
decltype(&BEXFPSCAN_CaptureRawData) BexCapRawData = nullptr;
decltype(&BEXFPSCAN_GetErrorInfo) BexGetErrorInfo = nullptr;
decltype(&BEXFPSCAN_ImgQuality) BexImgQuality = nullptr;

int g_nFprCannel = -1;
BEXDEV_HANDLE g_FprHandle = nullptr;
int g_nImgWidth = 0, g_nImgHeight = 0;
unsigned char* g_pFPBmpData = nullptr;
unsigned char* g_pFPRawData = nullptr;

std::atomic<int> FprThread::failureLimitMs_{kDefaultFprFailureLimitMs};

FprThread::FprThread(const Reader& reader, QObject* parent) : QThread(parent), reader_(reader) {}

void FprThread::run() {
  const int w = reader_.width, h = reader_.height;
  const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  // Each pass captures into these local buffers, so a weaker frame never overwrites the kept best
  // one in the shared buffers.
  std::vector<unsigned char> frameBmp(pixels + kFprBmpHeaderBytes);
  std::vector<unsigned char> frameRaw(pixels);
  const auto start = std::chrono::steady_clock::now();
  int best = 0;
  int good = 0;
  const bool scanner = reader_.type > 0;

  // The stop flag is read only between library calls, so a stop request takes effect once the call
  // in progress returns.
  while (!stop_.load()) {
    bool failed = false;
    if (scanner) {
      int score = 0;
      // The scanner functions report success as 0, the capture library's below as 1. Rating runs
      // only after a successful capture.
      if (BexCapRawData(reader_.handle, kScannerCaptureSeconds, frameRaw.data()) != 0 ||
          BexImgQuality(w, h, frameRaw.data(), &score) != 0) {
        failed = true;
      } else if ((score & 0xFF) > kFprGoodScore) {
        const int s = score & 0xFF;
        // The counter holds the good frames before this one, so the fourth good frame triggers the
        // picture but is not itself compared. Scores 70, 85, 65 and then 90 show the frame rated
        // 85.
        if (good > 2) {
          emit sendFpr(scannerPicture(g_pFPRawData, w, h, fprInkThreshold(reader_.type)));
          break;
        }
        // A good score exceeds 60 and best starts at 0, so the first good frame is always stored;
        // on a tie the earlier frame stays.
        if (s > best) {
          best = s;
          std::memcpy(g_pFPRawData, frameRaw.data(), pixels);
        }
        ++good;
        if (stop_.load()) break;
      }
    } else {
      if (zqFprBeginCapture(reader_.channel) != 1) {
        failed = true;
      } else if (stop_.load()) {
        break;
      } else if (zqFprGetFPBmpData_Red(reader_.channel, frameBmp.data()) != 1) {
        failed = true;
      } else {
        unsigned char score = 0;
        // A rating function that is absent or returns 0 leaves the frame unrated.
        const bool rated = zqFprGetQuality != nullptr &&
                           zqFprGetQuality(frameBmp.data() + kFprBmpHeaderBytes, &score) != 0;
        if (!rated || (score > kFprGoodScore && good > 2)) {
          // Without a rating the frame at hand is shown, unless a rated one
          // was kept before.
          if (best == 0) std::memcpy(g_pFPBmpData, frameBmp.data(), frameBmp.size());
          emit sendFpr(capturePicture(g_pFPBmpData, w, h));
          break;
        }
        // Frames at 60 or below are neither counted nor treated as failures, so the loop simply
        // tries again.
        if (score > kFprGoodScore) {
          if (score > best) {
            best = score;
            std::memcpy(g_pFPBmpData, frameBmp.data(), frameBmp.size());
          }
          ++good;
        }
      }
    }
    // The time counts from the start of the capture, not from the first failure. With the default
    // limit, a single failed pass after 30 seconds ends the capture without a picture, while
    // successful passes are not limited.
    if (failed && std::chrono::steady_clock::now() - start >
                      std::chrono::milliseconds(failureLimitMs_.load()))
      break;
  }
  // Every way out of the loop leads here, and an emitted picture has its own pixels, so the kept
  // buffers can go.
  finish();
}

void FprThread::finish() {
  // Deleting null is harmless, so the buffer the current reader type does not use needs no check.
  delete[] g_pFPBmpData;
  g_pFPBmpData = nullptr;
  delete[] g_pFPRawData;
  g_pFPRawData = nullptr;
  if (reader_.type == 0) {
    zqFprEndCapture(reader_.channel);
    zqFprClose();
  } else {
    // The call gets the address of the thread's own copy of the handle, so the shared one has to
    // be cleared separately.
    BexCloseDevice(&reader_.handle);
    BexFree();
    g_FprHandle = nullptr;
  }
  WriteLog("FprThread quit", 0);
}

}  // namespace padprobe
