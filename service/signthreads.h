// Worker threads of a signing: the pen reader that drains the pad SDK's packet
// queue, and the replay thread that paces stored pen points. Both only hand
// their data to the GUI thread through queued signals.
#ifndef INKSERVE_SIGNTHREADS_H
#define INKSERVE_SIGNTHREADS_H

#include "sourcedata.h"
#include "zqsdk.h"

#include <QByteArray>
#include <QMetaType>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

Q_DECLARE_METATYPE(ZQPACKET)

// Registers the value types the two threads send (once, before the first
// connection is made).
void registerSignThreadTypes();

class Thread : public QThread {
  Q_OBJECT
 public:
  Thread() = default;
  ~Thread() override = default;

  std::atomic<bool> m_bStop{false};

 signals:
  void sendMsg(ZQPACKET packet);
  // The SDK answered at once with nothing: it has no signing running (the
  // pad was pulled out). Sent once each time the reader finds it so.
  void signingGone();

 protected:
  void run() override;
};

class RedrawThread : public QThread {
  Q_OBJECT
 public:
  // Paces the whole records of `data`; trailing bytes are ignored.
  explicit RedrawThread(const QByteArray& data) : m_data(data) {}
  ~RedrawThread() override = default;

  // Ends the pacing and the closing pause at once; the thread is over within
  // moments of the call.
  void stop();

  std::atomic<bool> m_bStop{false};

 signals:
  void sendPoint(PenPoint point);

 protected:
  void run() override;

 private:
  // Sleeps `ms`, or less when stopped meanwhile.
  void pause(int ms);

  std::mutex m_waitMutex;
  std::condition_variable m_wake;
  // Shared with the caller's copy; neither side writes to it.
  const QByteArray m_data;
};

#endif
