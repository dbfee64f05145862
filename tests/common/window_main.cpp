// main() of the test programs that show real windows: on the test run's
// virtual X server when there is one, off screen otherwise.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (const char* display = std::getenv("DISPLAY"); display && *display)
    setenv("QT_QPA_PLATFORM", "xcb;offscreen", 1);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
