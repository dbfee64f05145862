// The capture thread against scripted reader functions bound in process:
// which frame becomes the image, how many captures it takes, the time limit,
// the stop flag, and the clean-up calls on every way out.
#include <gtest/gtest.h>

#include <QImage>
#include <string>
#include <vector>

#include "fprbmp.h"
#include "fprlibs.h"
#include "fprthread.h"

// Runs FprThread on its own thread while the reader functions bound for it are fakes answering
// from one shared Script. The test points the global function pointers at the fakes, sets the
// reader type and image size, then starts the thread and waits for it to end. Each capture call
// moves on to the next Shot and advances the scripted clock, and the image and quality calls after
// it answer for that same shot. Images and call counts are read only after wait() has returned, so
// the plain counters need no lock.
extern "C" int LIVESCAN_VENDOR_ChangeImageColorAndEllipse(unsigned char*, int, int, unsigned char*,
                                                          int*);

namespace {

// One scripted capture: call result (0 = success), quality (-1 unrated or
// failed), and the stored row the finger covers.
struct Shot {
  // True makes beginCapture return 1 and capRaw return 0; false gives -9 and -100.
  bool ok;
  int score;
  int darkRow;
};

struct Script {
  int type = 0;
  // BMP rows are padded to multiples of 4 bytes; a width of 8 needs no padding, so fillRows can
  // treat the rows as contiguous.
  int w = 8, h = 20;
  std::vector<Shot> shots;
  size_t next = 0;
  int captures = 0, ends = 0, closes = 0, frees = 0;
  int64_t now = 0;
  int64_t stepMs = 0;  // the clock moves on this much per capture call
};
Script* script = nullptr;

// The shot of the current capture call; the last one repeats.
const Shot& current() {
  // nextShot() has already moved next on, so the shot in hand is next - 1. The list must not be
  // empty, or size() - 1 would wrap round.
  const size_t i = script->next - 1;
  return script->shots[i < script->shots.size() ? i : script->shots.size() - 1];
}

void nextShot() {
  ++script->captures;
  ++script->next;
  script->now += script->stepMs;
}

void fillRows(unsigned char* px, int darkRow) {
  std::fill(px, px + script->w * script->h, 255);
  // darkRow must stay below h, or this writes past the buffer.
  std::fill(px + darkRow * script->w, px + (darkRow + 1) * script->w, 0);
}

int beginCapture(int) {
  nextShot();
  return current().ok ? 1 : -9;
}
int getBmp(int, unsigned char* bmp) {
  SaveFprBmp(bmp, bmp + 1078, script->w, script->h);
  fillRows(bmp + 1078, current().darkRow);
  return 1;
}
int quality(unsigned char*, unsigned char* score) {
  const Shot& s = current();
  if (s.score < 0) return 0;
  *score = static_cast<unsigned char>(s.score);
  return 1;
}
int endCapture(int) { return ++script->ends, 1; }
int closeCapture() { return ++script->closes, 1; }
int capRaw(void*, int, unsigned char* raw) {
  nextShot();
  if (!current().ok) return -100;
  fillRows(raw, current().darkRow);
  return 0;
}
// Success is 0 here, while the capture library's quality call above reports it with 1.
int imgQuality(int, int, unsigned char*, int* score) {
  const Shot& s = current();
  if (s.score < 0) return -1;
  *score = s.score;
  return 0;
}
int closeDevice(void** d) { return *d = nullptr, ++script->closes, 0; }
int freeScanner() { return ++script->frees, 0; }

// Rows of the image holding opaque pixels.
std::vector<int> opaqueRows(const QImage& img) {
  std::vector<int> rows;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (qAlpha(img.pixel(x, y)) == 255) {
        rows.push_back(y);
        break;
      }
  return rows;
}

struct Case {
  const char* what;
  int type, h;
  bool withQuality;
  std::vector<Shot> shots;
  int64_t stepMs;
  bool stopFirst;
  std::vector<int> shownRows;  // empty: no image
  int captures;
};

TEST(FprThread, Captures) {
  // Stored row r is expected at image row h - 1 - r. In the first case the 80 on row 18 of 20
  // gives row 1; the fourth capture's 90 is not used. In the second, 61, 62 and 61 count, and the
  // 62 on row 16 gives row 3. At 10001 ms a capture the clock reads 20002 after two and 30003
  // after three, hence three captures before the limit ends the run.
  const Case cases[] = {
      {"best of the first three above 60",
       0,
       20,
       true,
       {{true, 70, 19}, {true, 80, 18}, {true, 65, 17}, {true, 90, 16}},
       0,
       false,
       {1},
       4},
      {"60 not counted",
       0,
       20,
       true,
       {{true, 60, 19},
        {true, 61, 18},
        {true, 60, 17},
        {true, 62, 16},
        {true, 61, 15},
        {true, 99, 14}},
       0,
       false,
       {3},
       6},
      {"no quality function: third frame",
       0,
       20,
       false,
       {{true, 0, 19}, {true, 0, 18}, {true, 0, 17}},
       0,
       false,
       {2},
       3},
      {"quality returning 0 is unrated",
       0,
       20,
       true,
       {{true, -1, 19}, {true, -1, 18}, {true, -1, 17}},
       0,
       false,
       {2},
       3},
      {"no finger for more than 30 s", 0, 20, true, {{false, 0, 0}}, 10001, false, {}, 3},
      {"stopped", 0, 20, true, {{true, 90, 0}}, 0, true, {}, 1},
      {"scanner 288 rows reversed",
       1,
       288,
       true,
       {{true, 70, 0}, {true, 80, 1}, {true, 65, 2}, {true, 90, 3}},
       0,
       false,
       {286},
       4},
      {"scanner: unrated frames count as failures",
       1,
       360,
       true,
       {{true, -1, 0}},
       15001,
       false,
       {},
       2},
  };
  // Both paths, with the tint stand-in and without, give the same rows.
  for (bool tinted : {false, true})
    for (const Case& c : cases) {
      Script s;
      s.type = c.type;
      s.h = c.h;
      s.shots = c.shots;
      s.stepMs = c.stepMs;
      script = &s;
      g_nFprType = c.type;
      g_nFprCannel = 1;
      g_nImgWidth = s.w;
      g_nImgHeight = s.h;
      zqFprBeginCapture = beginCapture;
      zqFprGetFPBmpData_Red = getBmp;
      // Only type 0 can run without a quality function; BexImgQuality is bound in every case.
      zqFprGetQuality = c.withQuality ? quality : nullptr;
      zqFprEndCapture = endCapture;
      zqFprClose = closeCapture;
      BexCapRawData = capRaw;
      BexImgQuality = imgQuality;
      BexCloseDevice = closeDevice;
      BexFree = freeScanner;
      ChangeColor = tinted ? LIVESCAN_VENDOR_ChangeImageColorAndEllipse : nullptr;

      FprThread thread;
      thread.setHandOverPauseMs(0);
      // With the scripted clock the 30 s limit passes without real waiting.
      thread.setClock([&s] { return s.now; });
      std::vector<QImage> images;
      // A direct connection runs the lambda in the emitting thread; a queued one would need an
      // event loop, which this test does not run.
      QObject::connect(
          &thread, &FprThread::sendFpr, &thread, [&images](QImage img) { images.push_back(img); },
          Qt::DirectConnection);
      if (c.stopFirst) thread.m_bStop = true;
      thread.start();
      ASSERT_TRUE(thread.wait(10000)) << c.what << (tinted ? " (tinted)" : "");

      if (c.shownRows.empty()) {
        EXPECT_TRUE(images.empty()) << c.what << (tinted ? " (tinted)" : "");
      } else {
        ASSERT_EQ(images.size(), 1u) << c.what << (tinted ? " (tinted)" : "");
        EXPECT_EQ(images[0].size(), QSize(s.w, s.h)) << c.what << (tinted ? " (tinted)" : "");
        EXPECT_EQ(opaqueRows(images[0]), c.shownRows) << c.what << (tinted ? " (tinted)" : "");
      }
      EXPECT_EQ(s.captures, c.captures) << c.what << (tinted ? " (tinted)" : "");
      if (c.type == 0) {
        // Expected once even when the run was stopped or timed out without an image.
        EXPECT_EQ(s.ends, 1) << c.what << (tinted ? " (tinted)" : "");
        EXPECT_EQ(s.closes, 1) << c.what << (tinted ? " (tinted)" : "");
      } else {
        EXPECT_EQ(s.closes, 1) << c.what << (tinted ? " (tinted)" : "");
        EXPECT_EQ(s.frees, 1) << c.what << (tinted ? " (tinted)" : "");
      }
      EXPECT_EQ(g_pFPBmpData, nullptr) << c.what << (tinted ? " (tinted)" : "");
      EXPECT_EQ(g_pFPRawData, nullptr) << c.what << (tinted ? " (tinted)" : "");
    }
  // The last Script went out of scope with the loop, so the pointer must not outlive it.
  script = nullptr;
  ChangeColor = nullptr;
}

}  // namespace
