// The staged padprobe program on the run's X server, watched through the
// screen tool of the service's tests (XSHOT_BIN).
#ifndef INKSERVE_TESTS_PADPROBE_ONSCREEN_H
#define INKSERVE_TESTS_PADPROBE_ONSCREEN_H

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

// Runs a command and returns its exit status, its standard output in `out`.
inline int run(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[256];
  out->clear();
  while (std::fgets(buf, sizeof buf, p)) *out += buf;
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Waits up to 20 s for the window of process `pid` to be mapped, which it is
// once the program's event loop runs; its geometry ("x y w h") in `out`.
inline bool waitMapped(pid_t pid, std::string* out) {
  const std::string cmd = std::string(XSHOT_BIN) + " geometry " + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (run(cmd, out) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

#endif
