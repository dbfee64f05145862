// The fingerprint capture thread and the capture's file-scope state: takes
// frames from the open reader, keeps the best, builds the red fingerprint on
// a transparent background and hands it to the window by value.
#ifndef INKSERVE_FPRTHREAD_H
#define INKSERVE_FPRTHREAD_H

#include <QImage>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

// Set up by the window before the thread starts; read by the thread.
extern int g_nFprType;    // 0 capture library, 1 scanner, else none
extern int g_nFprCannel;  // capture-library channel, or the scanner count
extern int g_nImgWidth, g_nImgHeight;
extern void* g_FprHandle;  // the open scanner, NULL when none
// The kept frame, alive only while a capture thread runs.
extern unsigned char* g_pFPBmpData;  // capture library: 8-bit BMP, w x h + 1078
extern unsigned char* g_pFPRawData;  // scanner: raw rows top to bottom, w x h

class FprThread : public QThread {
  Q_OBJECT
 public:
  using Clock = std::function<int64_t()>;  // milliseconds

  explicit FprThread(QObject* parent = nullptr);
  ~FprThread() override;

  // Set by the window to end the capture; the thread leaves once its
  // current library call returns.
  std::atomic<bool> m_bStop{false};
  void requestStop();

  // For tests: the time source of the 30-second limit, and the pause after
  // the hand-over (2 s) during which the reader stays open.
  void setClock(Clock clock) { clock_ = std::move(clock); }
  void setHandOverPauseMs(int ms) { pauseMs_ = ms; }

 signals:
  void sendFpr(QImage image);

 protected:
  void run() override;

 private:
  bool captureLoop(int type, int w, int h, unsigned char* frameBmp, unsigned char* frameRaw);
  void pauseAfterHandOver();

  Clock clock_;
  int pauseMs_ = 2000;
  std::mutex pauseLock_;
  std::condition_variable pauseWake_;
};

#endif
