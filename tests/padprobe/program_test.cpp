// The staged padprobe program end to end on the run's X server: the open
// button clicked on screen, a stroke on the simulated pad, ink in a grab of
// the screen, and both logs written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devsim_client.h"
#include "onscreen.h"
#include "spawnprog.h"
#include "fixedenv.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Program, OpenStrokeAndLogsOnTheRealDisplay) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "needs the run's X server";
  ASSERT_FIXED_FILE("/tmp/padprobe.log");
  char tmpl[] = "/tmp/padprobe-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string scenario = dir + "/scenario", control = dir + "/control";
  std::ofstream(scenario) << "attach 8807\n";

  std::vector<std::string> env = {
      "DEVSIM_SCENARIO=" + scenario,     "DEVSIM_CONTROL=" + control,
      "LD_LIBRARY_PATH=" DEVSIM_LIB_DIR, "QT_QPA_PLATFORM=xcb",
      "QT_XCB_GL_INTEGRATION=none",      std::string("DISPLAY=") + display};
  for (auto& v :
       spawnprog::inheritedEnv({"ASAN_", "LSAN_", "UBSAN_", "HOME=", "PATH=", "XAUTHORITY="}, true))
    env.push_back(std::move(v));
  const pid_t pid = spawnprog::start(PADPROBE_BIN, std::move(env), dir);
  ASSERT_GT(pid, 0);

  // The window is mapped once the program's event loop runs.
  std::string out;
  const std::string xshot = XSHOT_BIN;
  ASSERT_TRUE(waitMapped(pid, &out));
  int wx = 0, wy = 0, ww = 0, wh = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%d %d %d %d", &wx, &wy, &ww, &wh), 4);

  // The middle of button_Open.
  ASSERT_EQ(run(xshot + " click " + std::to_string(pid) + " 555 100", &out), 0);
  // The simulator comes up with the program's first device call, the open.
  devsim::Client c;
  ASSERT_TRUE(c.connect(control, 10000));
  EXPECT_EQ(c.command("wait-open 1 10000"), "ok");
  ASSERT_EQ(c.command("stroke 1 rate=500 2041,1484,600 3000,1484,600 4000,1484,600 "
                      "5000,1484,600 6124,1484,600"),
            "ok");
  EXPECT_EQ(c.command("wait-idle 1"), "ok");

  // The ink view starts at (10, 70) of the window; the stroke runs along
  // its y 49 from x 79 to 240.
  int dark = 0;
  const std::string shot = dir + "/screen.png";
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (dark == 0 && Clock::now() < until) {
    ASSERT_EQ(run(xshot + " grab " + shot, &out), 0);
    const QImage img(QString::fromStdString(shot));
    for (int y = wy + 70; y < wy + 70 + 250; ++y)
      for (int x = wx + 10; x < wx + 410; ++x)
        dark += img.valid(x, y) && qGray(img.pixel(x, y)) < 64;
    if (dark == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(dark, 20);
  std::filesystem::copy_file(shot, TEST_ARTEFACT_DIR "/padprobe_program.png",
                             std::filesystem::copy_options::overwrite_existing);

  spawnprog::stop(pid);
  EXPECT_NE(readFile("/tmp/padprobe.log").find("\n\t\t\t\tversion:1.51\n"), std::string::npos);
  struct stat sb {};
  EXPECT_EQ(stat((dir + "/zqtest.log").c_str(), &sb), 0);
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  QGuiApplication::setAttribute(Qt::AA_Use96Dpi);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int qargc = 1;
  QGuiApplication app(qargc, argv);  // for QImage's PNG reader
  return RUN_ALL_TESTS();
}
