/*
 * Checks the geometry of the signing window as plain arithmetic, without opening a window.
 * computeLayout turns a LayoutInput and a screen rectangle into window edges, ink area, ink buffer
 * size, title bar and buttons, and clears ok when the ink area is unusable; chooseScreen picks the
 * rectangle from a list. The tables fill LayoutInput by position, as width, height, left, top,
 * title height and button height, so a change in the order of its fields changes what the rows
 * mean. A left or top of -1 asks for centring.
 */
#include "layout.h"

#include <gtest/gtest.h>

#include <climits>

using inkserve::chooseScreen;
using inkserve::computeLayout;
using inkserve::LayoutInput;

namespace {

// QRect counts its last pixel as inside, so right() is 1919 and bottom() is 1079 here.
const QRect kFullHd(0, 0, 1920, 1080);

struct WindowCase {
  const char* name;
  LayoutInput in;
  QRect screen;
  int left, top, width, height;
  // A null rectangle marks a row that must be refused; its other expected numbers are then not
  // compared.
  QRect ink;
  int bufW, bufH;
};

TEST(Layout, WindowAndInkArea) {
  // Defaults, traced: left is (1920 - 500) / 2 = 710 and top is (1080 - 300) / 2 = 390. The ink
  // runs from x 20 to 500 - 20 = 480, both included, so it is 461 wide, and the buffer rounds that
  // up to 464, a multiple of 4. With left at 1700 the width is cut to 1919 - 1700 = 219.
  const WindowCase cases[] = {
      {"defaults",
       {},
       kFullHd,
       710,
       390,
       500,
       300,
       QRect(QPoint(20, 50), QPoint(480, 290)),
       464,
       241},
      {"2:1 pad height",
       {500, 250},
       kFullHd,
       710,
       415,
       500,
       250,
       QRect(QPoint(20, 50), QPoint(480, 240)),
       464,
       191},
      {"near right edge",
       {500, 300, 1700},
       kFullHd,
       1700,
       390,
       219,
       300,
       QRect(QPoint(20, 50), QPoint(199, 290)),
       180,
       241},
      {"title 10",
       {500, 300, -1, -1, 10},
       kFullHd,
       710,
       390,
       500,
       300,
       QRect(QPoint(20, 10), QPoint(480, 290)),
       464,
       281},
      {"explicit origin",
       {500, 300, 100, 200},
       kFullHd,
       100,
       200,
       500,
       300,
       QRect(QPoint(20, 50), QPoint(480, 290)),
       464,
       241},
      {"left 0 becomes 1",
       {1920, 300},
       kFullHd,
       1,
       390,
       1918,
       300,
       QRect(QPoint(20, 50), QPoint(1898, 290)),
       1880,
       241},
      {"second screen",
       {},
       QRect(1920, 0, 1280, 1024),
       2310,
       362,
       500,
       300,
       QRect(QPoint(20, 50), QPoint(480, 290)),
       464,
       241},
      // Larger than the screen: centring would put the left edge off the
      // screen; it is held on the screen instead.
      {"wider than screen",
       {5000, 3000},
       kFullHd,
       1,
       1,
       1918,
       1078,
       QRect(QPoint(20, 50), QPoint(1898, 1068)),
       1880,
       1019},
      {"huge origin and size",
       {INT_MAX, INT_MAX, INT_MAX - 5, 1000},
       kFullHd,
       1919,
       0,
       0,
       0,
       QRect(),
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto l = computeLayout(c.in, c.screen);
    if (c.ink.isNull()) {
      EXPECT_FALSE(l.ok);
      continue;
    }
    // A failure here ends the whole test, so the rows after it are not run.
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.left, c.left);
    EXPECT_EQ(l.top, c.top);
    EXPECT_EQ(l.width, c.width);
    EXPECT_EQ(l.height, c.height);
    // These edges are origin plus size, one more than QRect::right() and bottom() would give for
    // the same window.
    EXPECT_EQ(l.right, c.left + c.width);
    EXPECT_EQ(l.bottom, c.top + c.height);
    EXPECT_EQ(l.inkRect, c.ink);
    EXPECT_EQ(l.inkBufWidth, c.bufW);
    EXPECT_EQ(l.inkBufHeight, c.bufH);
    EXPECT_EQ(l.inkBufWidth % 4, 0);
    // Always on the chosen screen.
    EXPECT_GE(l.left, c.screen.left());
    EXPECT_GE(l.top, c.screen.top());
    EXPECT_LE(l.right, c.screen.right());
    EXPECT_LE(l.bottom, c.screen.bottom());
  }
}

TEST(Layout, TitleBarAndButtons) {
  // A button height of 60 lifts the ink's lower edge to 400 - 60 = 340; without buttons it would
  // be 400 - 10 = 390.
  const auto l = computeLayout({600, 400, -1, -1, 60, 60}, kFullHd);
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.inkRect, QRect(QPoint(20, 60), QPoint(580, 340)));
  EXPECT_TRUE(l.buttons);
  // Confirm ends 20 short of the right edge (580) and 10 short of the bottom (390). Clear has the
  // same size, 120 further left, which leaves a gap of 20.
  EXPECT_EQ(l.confirmRect, QRect(QPoint(481, 351), QPoint(580, 390)));
  EXPECT_EQ(l.clearRect, QRect(QPoint(361, 351), QPoint(460, 390)));
  EXPECT_EQ(l.confirmRect.width(), 100);
  EXPECT_EQ(l.confirmRect.height(), 40);
  EXPECT_EQ(l.buttonFontSize, 12);
  // Three tenths of the title height: 18 for 60 here, 15 for the default 50 below.
  EXPECT_EQ(l.titleFontSize, 18);
  EXPECT_TRUE(l.titleLaidOut);
  EXPECT_EQ(l.titleRect, QRect(QPoint(15, 0), QPoint(550, 59)));
  // The close button is a square of side th - 10 at the end of the title bar.
  EXPECT_EQ(l.closeRect, QRect(QPoint(536, 5), QPoint(585, 54)));
  EXPECT_EQ(l.closeRect.width(), 50);
  EXPECT_EQ(l.closeRect.height(), 50);
  EXPECT_EQ(l.inkBufWidth, 564);
  EXPECT_EQ(l.inkBufHeight, 281);

  const auto d = computeLayout({}, kFullHd);
  EXPECT_FALSE(d.buttons);
  EXPECT_EQ(d.closeRect, QRect(QPoint(446, 5), QPoint(485, 44)));
  EXPECT_EQ(d.titleFontSize, 15);

  // At a title height of 10 the close square would have a side of 10 - 10 = 0.
  const auto t = computeLayout({500, 300, -1, -1, 10, 10}, kFullHd);
  EXPECT_FALSE(t.titleLaidOut);
  EXPECT_FALSE(t.buttons);
}

TEST(Layout, RefusesUnusableInkArea) {
  // The INT_MAX row needs sums that do not wrap round into a plausible size. The last row leaves
  // 300 - 10 - 276 + 1 = 15 rows of ink, one too few.
  const struct {
    const char* name;
    LayoutInput in;
  } cases[] = {
      {"origin past the right edge", {500, 300, 5000, 10}},
      {"origin past the bottom", {500, 300, 10, 1079}},
      {"title taller than window", {500, 300, -1, -1, 400}},
      {"buttons eat the ink", {500, 300, -1, -1, 50, 280}},
      {"huge title", {500, 300, -1, -1, INT_MAX, INT_MAX}},
      {"ink just below minimum", {500, 300, -1, -1, 276, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(computeLayout(c.in, kFullHd).ok);
  }
  // Exactly the minimum is taken: 300 - 10 - 275 + 1 = 16 rows.
  EXPECT_TRUE(computeLayout({500, 300, -1, -1, 275, 0}, kFullHd).ok);
}

TEST(Layout, ScreenChoice) {
  const QRect a(0, 0, 1920, 1080), b(1920, 0, 1280, 1024), c(-1280, 0, 1280, 1024);
  EXPECT_EQ(chooseScreen({a}, 0), a);
  EXPECT_EQ(chooseScreen({a, b}, 0), b);
  EXPECT_EQ(chooseScreen({a, b}, 1), a);
  // The index names a screen that is passed over while another exists. Here that is a, and c is
  // taken although b stands first in the list.
  EXPECT_EQ(chooseScreen({b, a, c}, 1), c);
  // No screens give a null rectangle, not a failure.
  EXPECT_EQ(chooseScreen({}, 0), QRect());
}

}  // namespace
