// For test programs whose window answers on the GUI thread: a blocking client
// call runs on a worker while this thread keeps handling the window's events.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTest>

#include <chrono>
#include <future>
#include <memory>
#include <utility>

// Handles events on the calling (GUI) thread until `fut` is ready; its value.
template <class T>
T pumpUntil(std::future<T>& fut) {
  while (fut.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return fut.get();
}

// Runs `f` on a worker while the calling (GUI) thread keeps handling events;
// returns what `f` returned.
template <class F>
auto pumped(F f) {
  auto fut = std::async(std::launch::async, std::move(f));
  return pumpUntil(fut);
}

// Waits until what was posted to `target` before this call has been handled:
// a call queued now runs after it. False after `ms`.
inline bool postedEventsHandled(QObject* target, int ms = 10000) {
  auto handled = std::make_shared<bool>(false);
  QMetaObject::invokeMethod(
      target, [handled] { *handled = true; }, Qt::QueuedConnection);
  return QTest::qWaitFor([&] { return *handled; }, ms);
}
