#include "signthreads.h"

#include "servicelog.h"

#include <QElapsedTimer>

void registerSignThreadTypes() {
  qRegisterMetaType<ZQPACKET>("ZQPACKET");
  qRegisterMetaType<PenPoint>("PenPoint");
}

void Thread::run() {
  m_bStop = false;
  ZQPACKET packets[16];
  bool gone = false;
  for (;;) {
    // The entry point is read each time: the window clears it only after
    // this thread has been stopped.
    const ZQPacketGetFn get = zqPacketGet;
    QElapsedTimer waited;
    waited.start();
    const int n = get ? get(16, packets, 50) : 0;
    if (m_bStop) return;
    // Without a running signing (pad removed) the SDK answers at once;
    // wait here instead so that the loop does not spin.
    const bool answeredAtOnce = n <= 0 && waited.elapsed() < 10;
    if (answeredAtOnce) QThread::msleep(20);
    if (m_bStop) return;
    if (answeredAtOnce && !gone) emit signingGone();
    gone = answeredAtOnce;
    if (n >= 1) {
      for (int i = 0; i < n && i < 16; ++i) emit sendMsg(packets[i]);
      if (m_bStop) return;
    }
  }
}

void RedrawThread::run() {
  const auto* data = reinterpret_cast<const unsigned char*>(m_data.constData());
  int i = 0;
  while (!m_bStop && i + sourcedata::kRecordSize <= m_data.size()) {
    const PenPoint point = sourcedata::recordAt(data + i);
    i += sourcedata::kRecordSize;
    emit sendPoint(point);
    pause(5);
  }
  pause(1000);
  WriteLog("RedrawThread exit", 0);
}

void RedrawThread::stop() {
  {
    std::lock_guard lock(m_waitMutex);
    m_bStop = true;
  }
  m_wake.notify_all();
}

void RedrawThread::pause(int ms) {
  std::unique_lock lock(m_waitMutex);
  m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bStop.load(); });
}
