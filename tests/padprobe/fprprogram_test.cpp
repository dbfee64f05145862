// A copy of the padprobe program in a temporary tree whose lib/ holds the
// real scanner and capture libraries (and no ridgequal.so), driven on the
// run's X server: the fingerprint button clicked with a sign pad and a
// simulated reader attached, the picture found in a grab of the screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devsim_client.h"
#include "onscreen.h"
#include "spawnprog.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Pixels of the fingerprint's red ink (both readers draw red 255 with
// green below 77) on the whole screen.
int redPixels(const std::string& shot) {
  const QImage img(QString::fromStdString(shot));
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QRgb p = img.pixel(x, y);
      n += qRed(p) == 255 && qGreen(p) < 80 && qBlue(p) < 180;
    }
  return n;
}

void captureThroughProgram(const std::string& scenarioText) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "needs the run's X server";
  char tmpl[] = "/tmp/padprobe-fpr-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  fs::create_directories(dir + "/bin");
  fs::create_directories(dir + "/lib");
  fs::copy_file(PADPROBE_BIN, dir + "/bin/padprobe");
  fs::copy_file(STAGE_LIB_DIR "/whorlkit.so", dir + "/lib/whorlkit.so");
  fs::copy_file(STAGE_LIB_DIR "/libBexVornprint.so", dir + "/lib/libBexVornprint.so");
  const std::string scenario = dir + "/scenario", control = dir + "/control";
  std::ofstream(scenario) << scenarioText;

  std::vector<std::string> env = {
      "DEVSIM_SCENARIO=" + scenario,     "DEVSIM_CONTROL=" + control,
      "LD_LIBRARY_PATH=" DEVSIM_LIB_DIR, "QT_QPA_PLATFORM=xcb",
      "QT_XCB_GL_INTEGRATION=none",      std::string("DISPLAY=") + display};
  for (auto& v :
       spawnprog::inheritedEnv({"ASAN_", "LSAN_", "UBSAN_", "HOME=", "PATH=", "XAUTHORITY="}, true))
    env.push_back(std::move(v));
  const pid_t pid = spawnprog::start(dir + "/bin/padprobe", std::move(env), dir);
  ASSERT_GT(pid, 0);

  std::string out;
  const std::string xshot = XSHOT_BIN;
  ASSERT_TRUE(waitMapped(pid, &out));
  const std::string shot = dir + "/screen.png";
  ASSERT_EQ(run(xshot + " grab " + shot, &out), 0);
  const int before = redPixels(shot);

  // The middle of button_CapFinger.
  ASSERT_EQ(run(xshot + " click " + std::to_string(pid) + " 555 200", &out), 0);
  int after = before;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (after - before < 1000 && Clock::now() < until) {
    ASSERT_EQ(run(xshot + " grab " + shot, &out), 0);
    after = redPixels(shot);
    if (after - before < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(after - before, 1000);
  devsim::Client c;
  ASSERT_TRUE(c.connect(control, 10000));
  const std::string t = c.command("transcript");
  EXPECT_NE(t.find("05 FF 70"), std::string::npos);

  spawnprog::stop(pid);
  fs::remove_all(dir);
}

TEST(FprProgram, ScannerCaptureThroughTheRealLibrary) {
  captureThroughProgram(
      "attach 8420\n"
      "attach-scanner 28ED 2043\n"
      "fpr-frame 2 finger\n");
}

TEST(FprProgram, ModuleCaptureThroughTheRealLibrary) {
  captureThroughProgram(
      "attach 8420\n"
      "attach-module\n"
      "fpr-frame 2 finger\n");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int qargc = 1;
  QGuiApplication app(qargc, argv);  // for QImage's PNG reader
  return RUN_ALL_TESTS();
}
