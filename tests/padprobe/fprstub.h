// Script and record of the stand-in fingerprint libraries that the dialog
// tests load in place of whorlkit.so and libBexVornprint.so. The test
// program owns one record per library (fprstub_whorlkit, fprstub_scanner,
// exported from the program); the stand-ins find them at load time, so the
// script survives the dialog loading and unloading the library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

struct FprStub {
  // ---- script, set before the dialog loads ----
  int initResult = 0;  // LIVESCAN_Init (1 ok) / BEXFPSCAN_GlobalInit (0 ok)
  int count = 1;       // channels / scanners
  int openResult = 0;  // BEXFPSCAN_OpenDevice
  int sizeResult = 0;  // LIVESCAN_GetMaxImageSize / BEXFPSCAN_GetImageInfo
  int width = 256, height = 360;
  std::vector<int> scores;        // scanner: score of frame k, the last repeats; none: 0
  int failCaptures = 0;           // this many capture calls fail first; -1 all
  std::atomic<bool> hold{false};  // capture calls wait inside until released

  // ---- record ----
  std::atomic<int> initCalls{0}, closeCalls{0}, freeCalls{0}, endCaptureCalls{0};
  std::atomic<int> captureCalls{0}, frames{0};
  std::atomic<int> inside{0};    // capture calls under way
  std::atomic<int> overlaps{0};  // Init/Close/Free/EndCapture while one was under way
  std::atomic<int> loads{0}, unloads{0};
  std::atomic<int> unloadedInside{0};  // unloaded while a capture call was under way

  std::mutex m;
  std::condition_variable cv;

  // Back to a reader that works: whorlkit's Init gives 1, the scanner's 0.
  void reset(int okInit) {
    initResult = okInit;
    count = 1;
    openResult = 0;
    sizeResult = 0;
    width = 256;
    height = 360;
    scores.clear();
    failCaptures = 0;
    hold = false;
    for (auto* a : {&initCalls, &closeCalls, &freeCalls, &endCaptureCalls, &captureCalls, &frames,
                    &inside, &overlaps, &loads, &unloads, &unloadedInside})
      a->store(0);
  }

  // The test side: wait until a capture call is held inside, and let it go.
  bool waitInside() {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [this] { return inside.load() > 0; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m);
      hold = false;
    }
    cv.notify_all();
  }

  // The stand-in side.
  void enter() {
    std::unique_lock<std::mutex> lock(m);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [this] { return !hold.load(); });
  }
  void leave() { --inside; }
  void control() {
    if (inside.load() > 0) ++overlaps;
  }
  // A capture call fails while failures remain.
  bool captureFails() {
    ++captureCalls;
    if (failCaptures < 0) return true;
    if (failCaptures > 0) {
      --failCaptures;
      return true;
    }
    return false;
  }
};

extern "C" {
extern FprStub fprstub_whorlkit;
extern FprStub fprstub_scanner;
}

// Frame k (from 1) of either stand-in inks its first 10 k image rows of the
// sensor's top (scanner, raw top-down) or of the BMP's first rows (capture
// library, bottom-up: the picture's bottom rows), with pixel value 0;
// everything else is 255.
inline constexpr int kStubRowsPerFrame = 10;
