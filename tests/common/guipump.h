// For test programs whose window answers on the GUI thread: a blocking client
// call runs on a worker while this thread keeps handling the window's events.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <future>
#include <utility>

// Runs `f` on a worker while the calling (GUI) thread keeps handling events;
// returns what `f` returned.
template <class F>
auto pumped(F f) {
  auto fut = std::async(std::launch::async, std::move(f));
  while (fut.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return fut.get();
}
