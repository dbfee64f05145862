// Placement of the signing window: pure geometry from the request parameters
// and the screen, so that it can be checked without a display.
#ifndef INKSERVE_LAYOUT_H
#define INKSERVE_LAYOUT_H

#include <QList>
#include <QRect>

namespace inkserve {

// Smallest ink area a signing accepts; anything smaller cannot hold a
// signature and usually comes from a window pushed off the screen.
constexpr int kMinInkSide = 16;

struct LayoutInput {
  int nWidth = 500;
  int nHeight = 300;
  int nOrgX = -1;
  int nOrgY = -1;
  int nTitleHeight = 50;
  int nButtonHeight = 0;
};

struct WindowLayout {
  bool ok = false;  // false: the ink area is too small or larger than the screen
  // Window edges on the screen: right = left + width, bottom = top + height.
  int left = 0, top = 0, right = -1, bottom = -1;
  int width = 0, height = 0;  // replaces the requested nWidth, nHeight
  bool titleLaidOut = false;  // title bar higher than 10 pixels
  QRect titleRect;            // title label
  QRect closeRect;            // close button
  int titleFontSize = 0;      // (int)(title height x 0.3)
  QRect inkRect;              // ink-area label, inclusive edges
  bool buttons = false;       // button row shown
  QRect confirmRect, clearRect;
  int buttonFontSize = 0;  // (int)((button height - 20) x 0.3)
  int inkBufWidth = 0;     // ink-area width rounded up to a multiple of 4
  int inkBufHeight = 0;
};

// Screen the window goes on: screen 0, or the last screen when that one is
// not the primary screen.
QRect chooseScreen(const QList<QRect>& screens, int primaryIndex);

WindowLayout computeLayout(const LayoutInput& in, const QRect& screen);

}  // namespace inkserve

#endif
