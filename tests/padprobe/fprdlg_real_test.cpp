// The fingerprint dialog through the real scanner and capture libraries on
// their simulated readers, without ridgequal.so: one capture each.
#include <gtest/gtest.h>

#include <QApplication>
#include <QtTest/QTest>
#include <cstdlib>
#include <memory>
#include <string>

#include "capfingerdlg.h"
#include "devsim.h"

namespace {

QApplication& app() {
  static int argc = 1;
  static char name[] = "padprobe_fprdlg_real_test";
  static char* argv[] = {name, nullptr};
  static auto* a = new QApplication(argc, argv);
  return *a;
}

// A null reply becomes an empty string, so a command that gives nothing fails the caller's
// comparison with "ok" instead of crashing. The reply is copied before devsim_free gets the
// pointer back.
std::string cmd(const std::string& line) {
  char* r = devsim_command(line.c_str());
  std::string s = r ? r : "";
  devsim_free(r);
  return s;
}

int inkPixels(const QImage& picture) {
  int n = 0;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) n += qAlpha(picture.pixel(x, y)) == 255;
  return n;
}

class FprDialogReal : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    devsim_reset();
  }
  // The list of box texts is declared before the dialog because the callback holds a reference to
  // it; locals go in reverse order, so the dialog is destroyed first. If StartCapture fails, the
  // first recorded box text becomes the failure message.
  void capture(int type, int width, int height) {
    std::vector<std::string> boxes;
    auto dlg = std::make_unique<padprobe::CapFingerDlg>(
        nullptr, [&](const QString&, const QString& t) { boxes.push_back(t.toStdString()); });
    ASSERT_EQ(dlg->StartCapture(type), 1) << (boxes.empty() ? "" : boxes[0]);
    // qWaitFor keeps the Qt event loop running while it polls; a plain sleep here would block the
    // thread the dialog lives in.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg->picture().isNull(); }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->captureThread() == nullptr; }, 20000));
    EXPECT_EQ(dlg->picture().width(), width);
    EXPECT_EQ(dlg->picture().height(), height);
    // A finger in the middle, nothing at the corner.
    EXPECT_GT(inkPixels(dlg->picture()), width * height / 20);
    EXPECT_EQ(qAlpha(dlg->picture().pixel(0, 0)), 0);
    EXPECT_TRUE(boxes.empty());
  }
};

TEST_F(FprDialogReal, ScannerCapture) {
  const std::string dev = cmd("attach-scanner 28ED 2043");
  // The name returned by the attach command is part of this one, so the reader has to be attached
  // first.
  ASSERT_EQ(cmd("fpr-frame " + dev + " finger"), "ok");
  capture(1, 256, 360);
}

TEST_F(FprDialogReal, CaptureModuleShowsTheFirstFrame) {
  const std::string dev = cmd("attach-module");
  ASSERT_EQ(cmd("fpr-frame " + dev + " finger"), "ok");
  capture(0, 256, 360);
}

}  // namespace
