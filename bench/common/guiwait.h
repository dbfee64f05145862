// Waits on the GUI thread for the benchmarks that drive the window in their
// own process. The thread sleeps in an event loop as the program's own does,
// so that the wake-up for each event is part of what is timed and the CPU
// time counted is the work done, not a spin.
#pragma once

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace benchgui {

using Clock = std::chrono::steady_clock;

// Runs the GUI thread's event loop until `done()` holds or `deadline` has
// passed; true when done. `done` is looked at each time the loop has
// handled what was ready and is about to sleep.
template <class Done>
bool waitFor(Done done, Clock::time_point deadline) {
  if (done()) return true;
  QEventLoop loop;
  QTimer timeout;
  timeout.setSingleShot(true);
  timeout.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
  const QMetaObject::Connection check = QObject::connect(
      QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &loop, [&] {
        if (done()) loop.quit();
      });
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  timeout.start(int(std::max<int64_t>(0, left.count())));
  loop.exec();
  QObject::disconnect(check);
  return done();
}

// Runs the GUI thread's event loop for `ms` milliseconds.
inline void runFor(int ms) {
  waitFor([] { return false; }, Clock::now() + std::chrono::milliseconds(ms));
}

// The same waits with one event loop and one timer kept for all of them, for
// a benchmark that counts the GUI thread's CPU time: building and connecting
// them for every wait would be counted with the program's work.
class Waiter {
 public:
  Waiter() {
    m_timeout.setSingleShot(true);
    m_timeout.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timeout, &QTimer::timeout, &m_loop, &QEventLoop::quit);
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                     &m_loop, [this] {
                       if (m_done && m_done(m_context)) m_loop.quit();
                     });
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // As benchgui::waitFor; not to be nested.
  template <class Done>
  bool waitFor(Done done, Clock::time_point deadline) {
    if (done()) return true;
    m_context = &done;
    m_done = [](void* context) { return (*static_cast<Done*>(context))(); };
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    m_timeout.start(int(std::max<int64_t>(0, left.count())));
    m_loop.exec();
    m_timeout.stop();
    m_done = nullptr;
    m_context = nullptr;
    return done();
  }

 private:
  QEventLoop m_loop;
  QTimer m_timeout;
  bool (*m_done)(void*) = nullptr;
  void* m_context = nullptr;
};

}  // namespace benchgui
