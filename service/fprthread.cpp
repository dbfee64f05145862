// The fingerprint capture thread (see fprthread.h).
#include "fprthread.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "fprbmp.h"
#include "fprimage.h"
#include "fprlibs.h"
#include "fprselect.h"
#include "servicelog.h"

// Runs one capture from an already opened reader to a finished image. The window sets these
// globals before the start; run copies the type and size, and captureLoop fetches frames, lets
// FrameSelector judge them and copies the chosen one into the kept buffer. The kept frame is then
// converted, sent by signal, and held back by a pause before the buffers are freed and the reader
// is closed. A stop request can end the loop between library calls or cut the pause short.
int g_nFprType = -1;
int g_nFprCannel = -1;
int g_nImgWidth = 0, g_nImgHeight = 0;
void* g_FprHandle = nullptr;
unsigned char* g_pFPBmpData = nullptr;
unsigned char* g_pFPRawData = nullptr;

using inkserve::FrameSelector;

namespace {

int64_t steadyMs() {
  // A steady clock, so changing the system time neither shortens nor stretches the capture limit.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Tests just the functions the thread cannot do without. The capture library's quality function is
// left out because the loop copes without it; the scanner's is required.
bool readerBound(int type) {
  if (type == inkserve::kFprCaptureLibrary)
    return zqFprBeginCapture && zqFprGetFPBmpData_Red && zqFprEndCapture && zqFprClose;
  if (type == inkserve::kFprScanner)
    return BexCapRawData && BexImgQuality && BexCloseDevice && BexFree;
  return false;
}

}  // namespace

FprThread::FprThread(QObject* parent) : QThread(parent), clock_(steadyMs) {}

FprThread::~FprThread() {
  // The thread uses this object's clock, mutex and condition variable, so it must have ended
  // before they are destroyed.
  requestStop();
  wait();
}

void FprThread::requestStop() {
  {
    // The flag is atomic, but it is still set under the lock: otherwise it could change between
    // the pause's test and its sleep, and the wake-up would be lost.
    std::lock_guard<std::mutex> guard(pauseLock_);
    m_bStop = true;
  }
  pauseWake_.notify_all();
}

void FprThread::pauseAfterHandOver() {
  std::unique_lock<std::mutex> guard(pauseLock_);
  // Returns at once if the stop was set before the pause began; the predicate also keeps a
  // spurious wake-up from ending it early.
  pauseWake_.wait_for(guard, std::chrono::milliseconds(pauseMs_),
                      [this] { return m_bStop.load(); });
}

// Runs the passes until a result is ready (true) or the thread has to leave
// without one (false). The result is in g_pFPBmpData or g_pFPRawData.
bool FprThread::captureLoop(int type, int w, int h, unsigned char* frameBmp,
                            unsigned char* frameRaw) {
  const size_t pixels = static_cast<size_t>(w) * h;
  const size_t bmpSize = pixels + kFprBmpHeaderSize;
  FrameSelector selector(clock_());
  for (;;) {
    bool failed = false;
    // Stays Next when the frame failed, so that only the time limit decides whether the loop goes
    // on.
    FrameSelector::Step step = FrameSelector::Step::Next;
    if (type == inkserve::kFprCaptureLibrary) {
      const int r = zqFprBeginCapture(g_nFprCannel);
      // A stop may have arrived while the call was waiting, so it is tested before the frame is
      // fetched.
      if (m_bStop) return false;
      if (r != 1 || zqFprGetFPBmpData_Red(g_nFprCannel, frameBmp) != 1) {
        failed = true;
      } else {
        unsigned char score = 0;
        if (!zqFprGetQuality || zqFprGetQuality(frameBmp + kFprBmpHeaderSize, &score) == 0)
          step = selector.unrated();
        else
          step = selector.rated(score);
        if (step == FrameSelector::Step::Keep) std::memcpy(g_pFPBmpData, frameBmp, bmpSize);
        // Reached with best score 0 when three frames in a row went unrated, for example without a
        // quality function. The scanner branch needs no such copy: its Finish follows three scores
        // of at least 61, the first of which was kept.
        if (step == FrameSelector::Step::Finish && selector.useLastFrame())
          std::memcpy(g_pFPBmpData, frameBmp, bmpSize);
      }
    } else {
      int score = 0;
      // A frame the scanner cannot rate counts as a failed capture.
      if (BexCapRawData(g_FprHandle, 8, frameRaw) != 0 ||
          BexImgQuality(w, h, frameRaw, &score) != 0) {
        failed = true;
      } else {
        step = selector.rated(score);
        if (step == FrameSelector::Step::Keep) std::memcpy(g_pFPRawData, frameRaw, pixels);
      }
    }
    if (failed && selector.captureFailed(clock_()) == FrameSelector::Step::GiveUp) return false;
    // Tested before the stop flag, so a result that is ready is still handed over.
    if (step == FrameSelector::Step::Finish) return true;
    if (m_bStop) return false;
  }
}

void FprThread::run() {
  // Copied once, so that buffer sizes, loop and conversion all work with the same values.
  const int type = g_nFprType;
  const int w = g_nImgWidth, h = g_nImgHeight;
  // Not cleared here: the window clears it before the start, and a stop
  // requested in between must not be lost.
  if (readerBound(type) && inkserve::fprFrameSizeOk(w, h)) {
    const size_t pixels = static_cast<size_t>(w) * h;
    std::vector<unsigned char> frameBmp(pixels + kFprBmpHeaderSize, 255);
    std::vector<unsigned char> frameRaw(pixels, 255);
    if (type == inkserve::kFprCaptureLibrary && !g_pFPBmpData)
      g_pFPBmpData = new unsigned char[pixels + kFprBmpHeaderSize]();
    if (type == inkserve::kFprScanner && !g_pFPRawData) g_pFPRawData = new unsigned char[pixels]();

    if (captureLoop(type, w, h, frameBmp.data(), frameRaw.data())) {
      unsigned char* kept = type == inkserve::kFprCaptureLibrary ? g_pFPBmpData : g_pFPRawData;
      const std::vector<uint32_t> argb = inkserve::fingerprintArgb(type, kept, w, h, ChangeColor);
      QImage image(w, h, QImage::Format_ARGB32);
      // Copied row by row, because the image manages its own line layout while the vector is
      // packed. The image thereby owns its pixels and outlives the vector.
      for (int y = 0; y < h; ++y)
        std::memcpy(image.scanLine(y), argb.data() + static_cast<size_t>(y) * w,
                    w * sizeof(uint32_t));
      emit sendFpr(image);
      pauseAfterHandOver();
    }
  }

  // Freed after the conversion, which reads and may reorder the kept buffer.
  Safe_Free(&g_pFPBmpData);
  Safe_Free(&g_pFPRawData);
  // Closing comes last and also runs after a stop or a timeout. Without the bound functions there
  // is nothing to call, so the reader is left alone.
  if (type == inkserve::kFprCaptureLibrary && readerBound(type)) {
    zqFprEndCapture(g_nFprCannel);
    zqFprClose();
  } else if (type == inkserve::kFprScanner && readerBound(type)) {
    BexCloseDevice(&g_FprHandle);
    BexFree();
  }
  WriteLog("Fprthread quit", 0);
}
