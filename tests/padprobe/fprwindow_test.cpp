// The main window's fingerprint button with a simulated pad and capture
// module and the stand-in libraries: the pad's mode switches around the
// dialog, the dialog run modally with its picture, and not run when the
// start fails.
#include <QPushButton>
#include <QTimer>
#include <sstream>

#include "devsim.h"
#include "fprdlg_fixture.h"
#include "mainwindow.h"
#include "ui_mainwindow.h"

using namespace padprobe_test;

namespace {

std::string transcript() {
  char* t = devsim_transcript_text();
  std::string s = t ? t : "";
  devsim_free(t);
  return s;
}

class TestWindow : public padprobe::MainWindow {
 public:
  void showMessage(const QString& title, const QString& text) override {
    boxes << title + "|" + text;
  }
  QStringList boxes;
};

class FprWindow : public FprDialogTest {
 protected:
  void SetUp() override {
    FprDialogTest::SetUp();
    dlg_.reset();
    devsim_reset();
    devsim_attach_pad(0x8420);
    char* r = devsim_command("attach-desc vid=2309 pid=0606 iface=08");
    devsim_free(r);
    setenv("RIDGEQUAL_FAIL", "1", 1);
    w_ = std::make_unique<TestWindow>();
    w_->show();
  }
  void TearDown() override {
    w_.reset();
    FprDialogTest::TearDown();
  }
  std::unique_ptr<TestWindow> w_;
};

TEST_F(FprWindow, ButtonRunsTheDialogBetweenTheModeSwitches) {
  int redInside = -1, redOutside = -1;
  bool ran = false;
  // Runs inside the dialog's modal loop.
  QTimer::singleShot(0, [&] {
    padprobe::CapFingerDlg* d = w_->fingerprintDialog();
    ASSERT_NE(d, nullptr);
    ran = d->isVisible();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->picture().isNull(); }, 10000));
    const QImage shot = d->grab().toImage();
    const QRect r = d->pictureRect();
    redInside = redOutside = 0;
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x) {
        const QRgb p = shot.pixel(x, y);
        const bool red = qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60;
        (r.contains(x, y) ? redInside : redOutside) += red;
      }
    EXPECT_TRUE(transcript().find("05 22 70") == std::string::npos);
    d->close();
  });
  w_->form()->button_CapFinger->click();
  EXPECT_TRUE(ran);
  // Frame 1 at half size: 5 rows of 128 red pixels.
  EXPECT_EQ(redInside, 5 * 128);
  EXPECT_EQ(redOutside, 0);
  EXPECT_TRUE(w_->boxes.isEmpty()) << w_->boxes.join(";").toStdString();
  const std::string t = transcript();
  const auto fpr = t.find("FEATURE_SET id=5 05 FF 70");
  ASSERT_NE(fpr, std::string::npos) << t;
  EXPECT_NE(t.find("FEATURE_SET id=5 05 22 70", fpr), std::string::npos) << t;
  EXPECT_EQ(fprstub_whorlkit.initCalls.load(), 1);
}

TEST_F(FprWindow, FailedStartDoesNotRunTheDialog) {
  fprstub_whorlkit.count = 0;
  // Runs inside the dialog's modal loop if the dialog is run, otherwise once
  // the click has returned.
  bool looked = false, shown = false;
  QTimer::singleShot(0, [&] {
    padprobe::CapFingerDlg* d = w_->fingerprintDialog();
    shown = d != nullptr && d->isVisible();
    if (shown) d->close();
    looked = true;
  });
  w_->form()->button_CapFinger->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return looked; }, 10000));
  EXPECT_FALSE(shown);
  EXPECT_EQ(w_->boxes, QStringList{"指纹采集|指纹未连接"});
  const std::string t = transcript();
  const auto fpr = t.find("FEATURE_SET id=5 05 FF 70");
  ASSERT_NE(fpr, std::string::npos) << t;
  EXPECT_NE(t.find("FEATURE_SET id=5 05 22 70", fpr), std::string::npos) << t;
}

}  // namespace
