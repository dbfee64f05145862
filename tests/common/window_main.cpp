// main() of the test programs that show real windows: on the test run's
// virtual X server when there is one, off screen otherwise. The program
// ends only once every thread that was told to end has gone.
#include <gtest/gtest.h>

#include <QApplication>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../devsim/devsim.h"

namespace {

// The threads of this process other than the calling one and those that
// wait for work for the life of the process, by name.
std::vector<std::string> threadsLeft() {
  std::vector<std::string> left;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return left;
  const std::string self = std::to_string(gettid());
  while (const dirent* e = readdir(dir)) {
    const std::string tid = e->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string name;
    // A thread gone since the listing has no name to read.
    if (!std::getline(comm, name)) continue;
    if (name == DEVSIM_PLAYER_THREAD_NAME) continue;
    left.push_back(tid + " " + name);
  }
  closedir(dir);
  return left;
}

// Qt's threads (its X event reader, its D-Bus thread, and the window's own
// threads, every one a QThread) are detached: QThread::wait() returns once a
// thread's work is done, while the thread itself may still be ending.
// LeakSanitizer's check at exit stops every thread of the process, and
// crashes when one is ending meanwhile. Registered first, this runs after
// every later exit handler (Qt's global objects stop their threads in
// theirs) and before that check, and waits until those threads have gone.
void awaitEndingThreads() {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::string> left;
  while (!(left = threadsLeft()).empty()) {
    if (std::chrono::steady_clock::now() > limit) {
      std::fprintf(stderr, "threads still running at exit:");
      for (const std::string& t : left) std::fprintf(stderr, " [%s]", t.c_str());
      std::fprintf(stderr, "\n");
      std::_Exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::atexit(awaitEndingThreads);
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (const char* display = std::getenv("DISPLAY"); display && *display)
    setenv("QT_QPA_PLATFORM", "xcb;offscreen", 1);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
