// Lets a test place an event while another thread of the test is blocked in
// a call, so that the call's wake-up is what gets exercised (and not the
// path that finds the data already there), without guessing with a sleep.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace testwait {

// The calling thread's kernel id.
inline pid_t threadId() { return static_cast<pid_t>(gettid()); }

// Scheduler state of thread `tid` of this process ('R', 'S', ...), or 0.
inline char threadState(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  const std::size_t paren = line.rfind(')');  // the name may hold spaces
  return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : 0;
}

// Waits until the thread whose id `tid` holds (0 until the thread stores it,
// right before the blocking call) sleeps in the kernel, that is, waits inside
// that call. False after `ms`.
inline bool waitUntilBlocked(const std::atomic<pid_t>& tid, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const pid_t t = tid.load();
    if (t != 0 && threadState(t) == 'S') return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace testwait
