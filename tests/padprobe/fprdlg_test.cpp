// The fingerprint dialog against the stand-in libraries: frame choice,
// pictures, loader failures, the failure time limit and the thread's
// lifetime against clicks, closing and destruction.
#include <QPushButton>
#include <chrono>
#include <thread>

#include "fprdlg_fixture.h"
#include "fprimage.h"

using namespace padprobe_test;
using padprobe::FprThread;

namespace {

// Values below the threshold become opaque ink; the threshold itself and anything above give
// transparent white. Ink has red 255, green about 0.3 and blue about 0.7 of the value, cut to
// whole numbers: 127 gives 38 and 88, 254 gives 76 and 177.
TEST(FprPicture, ScannerPixelsAndThresholds) {
  struct Case {
    unsigned char v;
    int threshold;
    QRgb want;
  } cases[] = {
      {127, 128, qRgba(255, 38, 88, 255)},
      {128, 128, 0x00FFFFFF},
      {0, 128, 0xFFFF0000},
      {10, 128, qRgba(255, 3, 7, 255)},
      {254, 255, qRgba(255, 76, 177, 255)},
      {255, 255, 0x00FFFFFF},
  };
  for (const auto& c : cases) {
    const QImage p = padprobe::scannerPicture(&c.v, 1, 1, c.threshold);
    EXPECT_EQ(p.pixel(0, 0), c.want) << int(c.v) << " / " << c.threshold;
  }
  // The argument selects the limit: a pixel of 254 is ink under 255 but blank under 128.
  EXPECT_EQ(padprobe::fprInkThreshold(1), 128);
  EXPECT_EQ(padprobe::fprInkThreshold(2), 255);
}

TEST(FprPicture, RowOrderAndPlacement) {
  // Only row 0 of the source is ink.
  for (int h : {360, 288, 3}) {
    std::vector<unsigned char> raw(4u * h, 255);
    std::fill(raw.begin(), raw.begin() + 4, 0);
    const QImage p = padprobe::scannerPicture(raw.data(), 4, h, 128);
    // Height 288 is the turned case: source row 0 lands on row 287, while heights 360 and 3 keep
    // it at the top. The opposite row is checked as well, so a picture inked all over would fail.
    const int inkRow = h == 288 ? 287 : 0;
    EXPECT_EQ(qAlpha(p.pixel(0, inkRow)), 255) << h;
    EXPECT_EQ(qAlpha(p.pixel(0, h - 1 - inkRow)), 0) << h;
  }
  // BMP row 0 is the picture's bottom row; 254 is ink, 255 not.
  std::vector<unsigned char> bmp(padprobe::kFprBmpHeaderBytes + 2 * 3, 255);
  // The buffer has 2 * 3 bytes after the header, so its rows are packed without padding: this byte
  // is column 0 of the bottom row and the next one column 1.
  bmp[padprobe::kFprBmpHeaderBytes] = 254;
  const QImage p = padprobe::capturePicture(bmp.data(), 2, 3);
  EXPECT_EQ(p.pixel(0, 2), 0xFFFF0000u);
  EXPECT_EQ(p.pixel(1, 2), 0x00FFFFFFu);
  EXPECT_EQ(p.pixel(0, 0), 0x00FFFFFFu);

  // The picture is drawn at half size, centred across the dialog, with its top at 50. For 256 x
  // 360 in a width of 300 that is 128 x 180 from x = (300 - 128) / 2 = 86. QRect corners are
  // inclusive, hence right 86 + 128 - 1 = 213 and bottom 50 + 180 - 1 = 229. Odd sizes round down:
  // 255 gives 127, so right is 212.
  struct Place {
    int dialogWidth, w, h;
    QRect want;
  } places[] = {
      {300, 256, 360, QRect(QPoint(86, 50), QPoint(213, 229))},
      {300, 256, 288, QRect(QPoint(86, 50), QPoint(213, 193))},
      {300, 192, 192, QRect(QPoint(102, 50), QPoint(197, 145))},
      {300, 255, 361, QRect(QPoint(86, 50), QPoint(212, 229))},
  };
  for (const auto& c : places)
    EXPECT_EQ(padprobe::fprPictureRect(c.dialogWidth, c.w, c.h), c.want) << c.w << "x" << c.h;
}

using FprDialog = FprDialogTest;

TEST_F(FprDialog, ScannerShowsBestOfFirstThreeGoodFrames) {
  // A score is good from 61 up. The best of the first three good frames is shown, but one more
  // frame is delivered before the loop ends, and it does not compete: in the last case frames 3, 4
  // and 5 (61, 62, 63) are the candidates, frame 5 wins, and frame 6 with 64 only raises the
  // delivered count.
  struct Case {
    std::vector<int> scores;
    int shown, delivered;
  } cases[] = {
      {{70, 90, 80, 65}, 2, 4},
      // Only the lowest byte counts: 0x146 is 70, 0x13C is 60 (not good).
      {{0x146, 80, 0x13C, 75, 61}, 2, 5},
      {{55, 60, 61, 62, 63, 64}, 5, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.scores));
    // The reset sets the frame counter back to 0, which both the ink height and the score lookup
    // depend on. It is done while no capture thread runs, since the score list is a plain vector
    // that the capture side reads without a lock.
    fprstub_scanner.reset(0);
    fprstub_scanner.scores = c.scores;
    ASSERT_EQ(dlg_->StartCapture(1), 1);
    ASSERT_TRUE(waitPicture());
    // The picture can arrive while the thread is still finishing, so the close and free counts
    // below are read only after it has gone.
    ASSERT_TRUE(waitThreadGone());
    EXPECT_EQ(shownFrame(dlg_->picture(), true), c.shown);
    EXPECT_EQ(fprstub_scanner.frames.load(), c.delivered);
    EXPECT_EQ(dlg_->picture().pixel(0, 0), 0xFFFF0000u);
    EXPECT_EQ(dlg_->picture().pixel(0, 359), 0x00FFFFFFu);
    EXPECT_EQ(dlg_->pictureRect(), QRect(QPoint(86, 50), QPoint(213, 229)));
    // The reader is closed and freed once, and never under a capture call.
    EXPECT_EQ(fprstub_scanner.closeCalls.load(), 1);
    EXPECT_EQ(fprstub_scanner.freeCalls.load(), 1);
    EXPECT_EQ(fprstub_scanner.overlaps.load(), 0);
    EXPECT_TRUE(logHas("FprThread quit"));
  }
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(FprDialog, ScannerFrame288IsTurned) {
  for (int h : {360, 288}) {
    SCOPED_TRACE(h);
    fprstub_scanner.reset(0);
    fprstub_scanner.height = h;
    fprstub_scanner.scores = {70};
    ASSERT_EQ(dlg_->StartCapture(1), 1);
    ASSERT_TRUE(waitPicture());
    ASSERT_TRUE(waitThreadGone());
    // The first of three equal scores is kept: frame 1, 10 ink rows.
    EXPECT_EQ(shownFrame(dlg_->picture(), h != 288), 1);
    // Counted from the opposite edge the run of ink is zero, which shows the rows were moved and
    // not copied to both ends.
    EXPECT_EQ(shownFrame(dlg_->picture(), h == 288), 0);
    // Top 50 plus half the height, less one for the inclusive corner: 229 for 360 and 193 for 288.
    EXPECT_EQ(dlg_->pictureRect().bottom(), h / 2 + 49);
  }
}

TEST_F(FprDialog, TypeTwoBecomesTypeOneOnceTheScannerIsOpen) {
  fprstub_scanner.scores = {70};
  ASSERT_EQ(dlg_->StartCapture(2), 1);
  EXPECT_EQ(dlg_->readerType(), 1);
  ASSERT_NE(dlg_->captureThread(), nullptr);
  EXPECT_EQ(dlg_->captureThread()->reader().type, 1);
  ASSERT_TRUE(waitPicture());
}

TEST_F(FprDialog, LowScoresNeverEndTheLoopButEndCaptureDoes) {
  fprstub_scanner.scores = {60};
  ASSERT_EQ(dlg_->StartCapture(1), 1);
  // A score of 60 is just short of good. Twenty frames are far more than the four that would end a
  // capture with good scores, so the loop is still running for want of one.
  ASSERT_TRUE(QTest::qWaitFor([] { return fprstub_scanner.frames.load() >= 20; }, 10000));
  ASSERT_NE(dlg_->captureThread(), nullptr);
  EXPECT_TRUE(dlg_->captureThread()->isRunning());
  dlg_->EndCapture();
  EXPECT_TRUE(logHas("EndCapture"));
  ASSERT_TRUE(waitThreadGone());
  EXPECT_TRUE(dlg_->picture().isNull());
  EXPECT_EQ(fprstub_scanner.closeCalls.load(), 1);
  EXPECT_EQ(fprstub_scanner.freeCalls.load(), 1);
  EXPECT_TRUE(logHas("FprThread quit"));
}

TEST_F(FprDialog, CaptureLibraryFrameChoice) {
  struct Case {
    const char* env;
    const char* value;
    int shown, delivered;
  } cases[] = {
      // Not rated: the first frame at once.
      {"RIDGEQUAL_FAIL", "1", 1, 1},
      {"RIDGEQUAL_SCORES", "70,90,80,65", 2, 4},
      // The quality function gets the pixels: one that refuses a BMP header
      // still rates every frame.
      {"RIDGEQUAL_REJECT_BM", "1", 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    fprstub_whorlkit.reset(1);
    setenv("RIDGEQUAL_SCORES", "70,90,80,65", 1);
    setenv(c.env, c.value, 1);
    // A fresh dialog each time, so that the quality library starts afresh.
    dlg_ = std::make_unique<padprobe::CapFingerDlg>(
        nullptr, [this](const QString&, const QString& t) { boxes_.push_back(t.toStdString()); });
    ASSERT_EQ(dlg_->StartCapture(0), 1);
    ASSERT_TRUE(waitPicture());
    ASSERT_TRUE(waitThreadGone());
    const QImage& p = dlg_->picture();
    EXPECT_EQ(shownFrame(p, false), c.shown);
    EXPECT_EQ(fprstub_whorlkit.frames.load(), c.delivered);
    EXPECT_EQ(p.pixel(5, 359), 0xFFFF0000u);
    EXPECT_EQ(p.pixel(5, 0), 0x00FFFFFFu);
    EXPECT_EQ(fprstub_whorlkit.endCaptureCalls.load(), 1);
    EXPECT_EQ(fprstub_whorlkit.closeCalls.load(), 1);
    EXPECT_EQ(fprstub_whorlkit.overlaps.load(), 0);
    // Either switch left set would carry over into the next row; the scores need no such step
    // because each pass writes them again.
    unsetenv("RIDGEQUAL_FAIL");
    unsetenv("RIDGEQUAL_REJECT_BM");
  }
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(FprDialog, LoaderFailures) {
  // Each script breaks one step of a reader that otherwise works, and the counts show how far the
  // start had got. A failed Init leaves nothing to undo; a scanner failure after GlobalInit frees
  // the library once, and one after OpenDevice also closes the device. Sizes of 0, 2049 and -1 are
  // refused although the size call itself succeeds.
  struct Case {
    const char* name;
    int type;
    void (*script)();
    int result;
    const char* box;  // "" none
    int closes, frees;
  } cases[] = {
      {"Init", 0, [] { fprstub_whorlkit.initResult = -4; }, 0, "指纹初始化失败", 0, 0},
      {"no channel", 0, [] { fprstub_whorlkit.count = 0; }, 0, "指纹未连接", 0, 0},
      {"size", 0, [] { fprstub_whorlkit.sizeResult = -5; }, -1, "打开指纹失败", 1, 0},
      {"width 0", 0, [] { fprstub_whorlkit.width = 0; }, -1, "打开指纹失败", 1, 0},
      {"height 2049", 0, [] { fprstub_whorlkit.height = 2049; }, -1, "打开指纹失败", 1, 0},
      {"GlobalInit", 1, [] { fprstub_scanner.initResult = -105; }, 0, "指纹初始化失败", 0, 0},
      {"no scanner", 1, [] { fprstub_scanner.count = 0; }, -1, "", 0, 1},
      {"OpenDevice", 1, [] { fprstub_scanner.openResult = -109; }, 0, "打开指纹设备失败", 0, 1},
      {"ImageInfo", 1, [] { fprstub_scanner.sizeResult = -103; }, 0, "", 1, 1},
      {"width 2049", 2, [] { fprstub_scanner.width = 2049; }, 0, "", 1, 1},
      {"negative size", 1, [] { fprstub_scanner.height = -1; }, 0, "", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fprstub_whorlkit.reset(1);
    fprstub_scanner.reset(0);
    boxes_.clear();
    c.script();
    EXPECT_EQ(dlg_->StartCapture(c.type), c.result);
    EXPECT_EQ(dlg_->captureThread(), nullptr);
    if (*c.box)
      EXPECT_EQ(boxes_, std::vector<std::string>{c.box});
    else
      EXPECT_TRUE(boxes_.empty());
    const FprStub& s = c.type == 0 ? fprstub_whorlkit : fprstub_scanner;
    EXPECT_EQ(s.closeCalls.load(), c.closes);
    EXPECT_EQ(s.freeCalls.load(), c.frees);
    // No capture call means the failure was caught before a thread began to use the reader.
    EXPECT_EQ(s.captureCalls.load(), 0);
  }
  // A negative type loads nothing.
  EXPECT_EQ(dlg_->StartCapture(-1), 0);
}

TEST_F(FprDialog, FailedPassesEndTheCaptureAfterTheLimit) {
  EXPECT_EQ(FprThread::failureLimitMs(), 30000);
  // The limit is static and so shared by all dialogs in the process, which is why the default is
  // checked before this line and put back at the end.
  FprThread::setFailureLimitMs(50);
  for (int type : {0, 1}) {
    SCOPED_TRACE(type);
    // The log is removed for each type, otherwise the quit message of the first pass would satisfy
    // the check in the second.
    std::remove(padprobe::kEventLogPath);
    FprStub& s = type == 0 ? fprstub_whorlkit : fprstub_scanner;
    s.reset(type == 0 ? 1 : 0);
    s.failCaptures = -1;
    ASSERT_EQ(dlg_->StartCapture(type), 1);
    ASSERT_TRUE(waitThreadGone());
    EXPECT_TRUE(dlg_->picture().isNull());
    // One failed call does not end the capture; it is tried again until the 50 ms have run out.
    EXPECT_GT(s.captureCalls.load(), 1);
    EXPECT_TRUE(logHas("FprThread quit"));
    EXPECT_EQ(s.closeCalls.load(), 1);
    // The capture library is wound up with an end-capture call and the scanner library with
    // GlobalFree, so the counter to look at depends on the type.
    EXPECT_EQ(type == 0 ? s.endCaptureCalls.load() : s.freeCalls.load(), 1);
  }
  FprThread::setFailureLimitMs(padprobe::kDefaultFprFailureLimitMs);
}

TEST_F(FprDialog, RestartDuringCaptureKeepsTheRunningThread) {
  fprstub_scanner.scores = {70};
  fprstub_scanner.hold = true;
  ASSERT_EQ(dlg_->StartCapture(1), 1);
  // From here the thread is known to be held inside a capture call, so the click and the second
  // start surely meet a running capture.
  ASSERT_TRUE(fprstub_scanner.waitInside());
  FprThread* running = dlg_->captureThread();

  dlg_->findChild<QPushButton*>("CapButton")->click();
  // The result is 1 although type 0 is never loaded: while a thread runs, a start reports success
  // and leaves reader, type and thread as they are.
  EXPECT_EQ(dlg_->StartCapture(0), 1);
  EXPECT_EQ(fprstub_scanner.initCalls.load(), 1);
  EXPECT_EQ(fprstub_whorlkit.loads.load(), 0);
  EXPECT_EQ(dlg_->readerType(), 1);
  EXPECT_EQ(dlg_->captureThread(), running);
  EXPECT_EQ(running->reader().type, 1);

  fprstub_scanner.release();
  ASSERT_TRUE(waitPicture());
  ASSERT_TRUE(waitThreadGone());
  EXPECT_EQ(fprstub_scanner.overlaps.load(), 0);

  // Once it has ended, the button starts the next capture.
  dlg_->findChild<QPushButton*>("CapButton")->click();
  EXPECT_EQ(fprstub_scanner.initCalls.load(), 2);
  // Starting again drops the old picture at once. Without that the wait below would return
  // immediately on the previous capture's picture.
  EXPECT_TRUE(dlg_->picture().isNull());
  ASSERT_TRUE(waitPicture());
}

TEST_F(FprDialog, ClosingDuringCaptureStopsIt) {
  fprstub_whorlkit.hold = true;
  setenv("RIDGEQUAL_SCORES", "50", 1);
  dlg_->show();
  ASSERT_EQ(dlg_->StartCapture(0), 1);
  ASSERT_TRUE(fprstub_whorlkit.waitInside());
  dlg_->close();
  EXPECT_TRUE(logHas("EndCapture"));
  // The held call keeps the thread alive here, so its stop flag can still be read; closing only
  // sets the flag and does not wait.
  EXPECT_TRUE(dlg_->captureThread()->stopFlag().load());
  fprstub_whorlkit.release();
  ASSERT_TRUE(waitThreadGone());
  EXPECT_TRUE(dlg_->picture().isNull());
  EXPECT_EQ(fprstub_whorlkit.endCaptureCalls.load(), 1);
  // An end or close call made while the capture call was still held would have been counted here.
  EXPECT_EQ(fprstub_whorlkit.overlaps.load(), 0);
}

TEST_F(FprDialog, DestroyingWaitsForTheThreadBeforeUnloading) {
  for (int type : {0, 1}) {
    SCOPED_TRACE(type);
    FprStub& s = type == 0 ? fprstub_whorlkit : fprstub_scanner;
    s.reset(type == 0 ? 1 : 0);
    s.hold = true;
    dlg_ = std::make_unique<padprobe::CapFingerDlg>();
    ASSERT_EQ(dlg_->StartCapture(type), 1);
    ASSERT_TRUE(s.waitInside());
    // Let the held call go only once the dialog has asked the thread to stop.
    const std::atomic<bool>& stop = dlg_->captureThread()->stopFlag();
    // The destructor blocks this thread until the capture call returns, so the release has to come
    // from another one. The wait sleeps while the flag is false. The flag outlives it, because the
    // dialog cannot finish destroying the thread until the release that follows the wait.
    std::thread releaser([&] {
      stop.wait(false);
      s.release();
    });
    const auto t0 = std::chrono::steady_clock::now();
    dlg_.reset();
    const auto waited = std::chrono::steady_clock::now() - t0;
    releaser.join();
    std::printf("dialog destruction waited %lld ms for the capture call\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    EXPECT_EQ(s.unloadedInside.load(), 0);
    EXPECT_EQ(s.overlaps.load(), 0);
    EXPECT_EQ(s.loads.load(), 1);
    EXPECT_EQ(s.unloads.load(), 1);
    EXPECT_EQ(s.closeCalls.load(), 1);
  }
}

TEST_F(FprDialog, PictureIsPaintedOnlyOnceHandedOver) {
  // Counts strongly red pixels inside the picture's place and reports through the second argument
  // whether one lies elsewhere. The flag is cleared on each call, so grabs do not affect one
  // another.
  const auto redInside = [this](const QImage& shot, bool& outside) {
    int red = 0;
    outside = false;
    const QRect r = padprobe::fprPictureRect(300, 256, 360);
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x) {
        const QRgb p = shot.pixel(x, y);
        if (qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60) {
          if (r.contains(x, y))
            ++red;
          else
            outside = true;
        }
      }
    return red;
  };
  fprstub_scanner.scores = {70};
  fprstub_scanner.hold = true;
  dlg_->show();
  ASSERT_EQ(dlg_->StartCapture(1), 1);
  ASSERT_TRUE(fprstub_scanner.waitInside());
  bool outside = false;
  // The first capture call is still held, so no picture exists yet and the grab must be free of
  // ink.
  EXPECT_EQ(redInside(dlg_->grab().toImage(), outside), 0);
  fprstub_scanner.release();
  ASSERT_TRUE(waitPicture());
  const QImage shot = dlg_->grab().toImage();
  ASSERT_EQ(shot.width(), 300);
  // Frame 1, drawn at half size: its 10 ink rows become 5 rows of 128 pixels.
  EXPECT_EQ(redInside(shot, outside), 5 * 128);
  EXPECT_FALSE(outside);
}

}  // namespace
