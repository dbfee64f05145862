// The full-screen handwriting test on two separate X screens, as a pen
// display is attached beside the main monitor. The program starts its own
// X server, so the rest of the run keeps the shared one.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decode.h"
#include "devsim.h"
#include "fixedenv.h"
#include "mainwindow.h"
#include "pplog.h"
#include "signextenddlg.h"

extern char** environ;

namespace {

using namespace padprobe;

class TestWindow : public MainWindow {
 public:
  void showMessage(const QString& title, const QString& text) override {
    boxes << title + "|" + text;
  }
  QStringList boxes;
};

int darkPixels(const QImage& img, const QRect& r) {
  int n = 0;
  const QRect box = r.intersected(img.rect());
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x) n += qGray(img.pixel(x, y)) < 128;
  return n;
}

bool imageEqualsBuffer(const SignExtendDlg& d) {
  return std::memcmp(d.image()->constBits(), d.inkBuffer(),
                     static_cast<std::size_t>(d.image()->sizeInBytes())) == 0;
}

class TwoScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FIXED_FILE(kEventLogPath);
    ASSERT_EQ(QGuiApplication::screens().size(), 2);
    devsim_reset();
    w = new TestWindow;
    w->show();
  }
  void TearDown() override {
    testing::internal::CaptureStdout();
    delete w;
    testing::internal::GetCapturedStdout();
  }
  SignExtendDlg* openDisplay() {
    dev = devsim_attach_pad(0x8811);
    w->on_button_Open_clicked();
    EXPECT_TRUE(w->boxes.isEmpty());
    SignExtendDlg* d = w->handwritingTest();
    if (d) {
      EXPECT_TRUE(QTest::qWaitForWindowExposed(d, 5000));
    }
    return d;
  }
  static TOUCH_INFO at(const SignExtendDlg& d, QPoint global, int status, float p) {
    // Device units that map onto the global point (0x8811: 56296 x 31667).
    const QRect s = d.geometryOfTest().screen;
    const int x = ((global.x() - s.left()) * 56296 + 56296 - 1) / s.width();
    const int y = ((global.y() - s.top()) * 31667 + 31667 - 1) / s.height();
    return TOUCH_INFO{x, y, p, status, 0};
  }
  TestWindow* w = nullptr;
  int dev = 0;
};

#ifndef SECOND_SCREEN_1366

TEST_F(TwoScreens, DialogCoversTheSecondScreenAndDrawsThere) {
  SignExtendDlg* d = openDisplay();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->windowHandle()->screen(), QGuiApplication::screens().at(1));
  EXPECT_EQ(d->size(), QSize(1920, 1080));
  EXPECT_EQ(d->image()->size(), QSize(1920, 1030));

  // Raw (14074, 7917) .. (42222, 7917) maps to (480, 270) .. (1440, 270).
  std::vector<devsim_point> pts;
  for (int x = 14074; x <= 42222; x += 1000) pts.push_back({x, 7917, 1500});
  ASSERT_EQ(devsim_stroke(dev, pts.data(), pts.size(), 1000), 0);
  ASSERT_EQ(devsim_wait_idle(dev, 5000), 0);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return darkPixels(*d->image(), QRect(600, 260, 700, 20)) > 100; }, 3000));
  QScreen* s1 = QGuiApplication::screens().at(1);
  QImage grab;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        grab = s1->grabWindow(0).toImage();
        return darkPixels(grab, QRect(600, 260, 700, 20)) > 100;
      },
      3000));
  EXPECT_EQ(darkPixels(grab, QRect(0, 500, 1920, 400)), 0);
  EXPECT_TRUE(imageEqualsBuffer(*d));
  grab.save(QString(TEST_ARTEFACT_DIR) + "/padprobe_screen1.png");
  // The clear button's colour at the bottom centre.
  EXPECT_EQ(grab.pixelColor(960, 1054).rgb(), QColor(114, 159, 207).rgb());
}

TEST_F(TwoScreens, ClearButtonPressedOnceUntilThePenLifts) {
  SignExtendDlg* d = openDisplay();
  ASSERT_NE(d, nullptr);
  const QPoint hit(960, 1050), inside1(100, 900), inside2(500, 900), band(300, 1045);
  // The image holds the buffer's bytes after every record inside the sign
  // area, though only the changed rectangle is copied.
  // Repainting only the changed rectangles leaves on the screen what a full
  // repaint of the dialog shows.
  auto shownIsAFullRepaint = [&] {
    const QImage shown = d->windowHandle()
                             ->screen()
                             ->grabWindow(d->winId())
                             .toImage()
                             .convertToFormat(QImage::Format_RGB32);
    return shown == d->grab().toImage().convertToFormat(QImage::Format_RGB32);
  };
  auto inside = [&](QPoint p, int status = 1) {
    d->receiveMsg(at(*d, p, status, status ? 0.5f : 0.0f));
    EXPECT_TRUE(imageEqualsBuffer(*d)) << p.x() << "," << p.y();
  };
  inside(inside1);
  inside(inside1 + QPoint(5, 0));
  // Leaving the sign area and coming back continues the line from its
  // last point inside.
  d->receiveMsg(at(*d, band, 1, 0.5f));
  // The engine draws each segment once the sample after it is known.
  for (const QPoint& p : {inside2, inside2 + QPoint(200, 0), inside2 + QPoint(400, 0)}) inside(p);
  EXPECT_GT(darkPixels(*d->image(), QRect(250, 895, 100, 10)), 0);
  inside(inside2 + QPoint(400, 0), 0);  // the pen lifts

  d->receiveMsg(at(*d, hit, 1, 0.5f));
  EXPECT_EQ(darkPixels(*d->image(), d->image()->rect()), 0);
  auto* buf = const_cast<unsigned char*>(d->inkBuffer());
  std::memset(buf, 0, 64);  // ink written after the first clear
  d->receiveMsg(at(*d, hit, 1, 0.5f));
  EXPECT_EQ(buf[0], 0);  // still pressed: not cleared again
  d->receiveMsg(at(*d, hit, 0, 0.0f));
  EXPECT_EQ(buf[0], 0);
  d->receiveMsg(at(*d, hit, 1, 0.5f));
  EXPECT_NE(buf[0], 0);                                     // pressed again after the lift
  EXPECT_TRUE(QTest::qWaitFor(shownIsAFullRepaint, 3000));  // the cleared dialog is shown

  // After a clear the image (0x00FFFFFF) and the buffer (0x1FFFFFFF) differ
  // everywhere; the next record, which inks nothing (a stroke's first
  // sample), brings them together again, and so does the rest of a stroke.
  ASSERT_FALSE(imageEqualsBuffer(*d));
  inside(inside1);
  inside(inside2);
  inside(inside2 + QPoint(300, -400));
  inside(inside2 + QPoint(600, 0), 0);
  EXPECT_GT(darkPixels(*d->image(), QRect(100, 500, 800, 400)), 0);
  EXPECT_TRUE(QTest::qWaitFor(shownIsAFullRepaint, 3000));
}

#else

// A 1366 pixel wide screen gives an image of 1368 pixels a row, two more
// than the dialog shows; ink along the right edge stays byte for byte in
// the image.
TEST_F(TwoScreens, NarrowSecondScreenGivesAnImageWidthOfAMultipleOfFour) {
  SignExtendDlg* d = openDisplay();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->windowHandle()->screen(), QGuiApplication::screens().at(1));
  EXPECT_EQ(d->size(), QSize(1366, 768));
  EXPECT_EQ(d->image()->size(), QSize(1368, 718));
  for (int y = 100; y <= 400; y += 60) {
    d->receiveMsg(at(*d, QPoint(1365, y), 1, 0.8f));
    EXPECT_TRUE(imageEqualsBuffer(*d)) << y;
  }
  d->receiveMsg(at(*d, QPoint(1365, 400), 0, 0.0f));
  EXPECT_TRUE(imageEqualsBuffer(*d));
  EXPECT_GT(darkPixels(*d->image(), QRect(1360, 150, 8, 200)), 0);
}

#endif

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // Two separate screens; with +xinerama Qt would see one.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const std::string fd = std::to_string(fds[1]);
  char* xargv[] = {const_cast<char*>("Xvfb"),
                   const_cast<char*>("-displayfd"),
                   const_cast<char*>(fd.c_str()),
                   const_cast<char*>("-nolisten"),
                   const_cast<char*>("tcp"),
                   const_cast<char*>("-screen"),
                   const_cast<char*>("0"),
                   const_cast<char*>("1280x800x24"),
                   const_cast<char*>("-screen"),
                   const_cast<char*>("1"),
#ifdef SECOND_SCREEN_1366
                   const_cast<char*>("1366x768x24"),
#else
                   const_cast<char*>("1920x1080x24"),
#endif
                   nullptr};
  pid_t xvfb = 0;
  if (posix_spawnp(&xvfb, "Xvfb", nullptr, nullptr, xargv, environ) != 0) {
    std::fprintf(stderr, "Xvfb not found\n");
    return 1;
  }
  close(fds[1]);
  char num[16] = {};
  ssize_t n = read(fds[0], num, sizeof num - 1);
  close(fds[0]);
  if (n <= 0) return 1;
  std::string display = ":";
  display.append(num, std::strcspn(num, "\n"));
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("XAUTHORITY");
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int rc;
  {
    QApplication app(argc, argv);
    rc = RUN_ALL_TESTS();
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return rc;
}
