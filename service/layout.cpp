#include "layout.h"

#include <algorithm>
#include <cstdint>

namespace inkserve {

QRect chooseScreen(const QList<QRect>& screens, int primaryIndex) {
  if (screens.isEmpty()) return QRect();
  const int last = int(screens.size()) - 1;
  return last != primaryIndex ? screens.at(last) : screens.at(0);
}

namespace {

struct Span {
  int64_t start;  // left or top
  int64_t end;    // right or bottom, exclusive of the window's last pixel + 1
};

// One axis of the placement. Positions are computed in 64 bits and the window
// is kept on the screen on both sides, so no request can push it off the
// screen, make it negative or larger than the screen.
Span placeAxis(int64_t s1, int64_t s2, int64_t size, int org) {
  size = std::max<int64_t>(size, 0);
  int64_t start;
  if (org < 0)
    start = s1 + ((s2 - s1 + 1) - size) / 2;
  else
    start = s1 + org;
  start = std::clamp(start, s1, std::max(s1, s2));
  if (start == 0) start = 1;
  int64_t end;
  if (start + size > s2)
    end = std::max(start, s2);
  else
    end = start + size;
  return {start, end};
}

QRect edges(int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  return QRect(QPoint(int(x1), int(y1)), QPoint(int(x2), int(y2)));
}

}  // namespace

WindowLayout computeLayout(const LayoutInput& in, const QRect& screen) {
  WindowLayout out;
  if (!screen.isValid()) return out;

  const Span h = placeAxis(screen.left(), screen.right(), in.nWidth, in.nOrgX);
  const Span v = placeAxis(screen.top(), screen.bottom(), in.nHeight, in.nOrgY);
  const int64_t W = h.end - h.start;
  const int64_t H = v.end - v.start;
  out.left = int(h.start);
  out.right = int(h.end);
  out.top = int(v.start);
  out.bottom = int(v.end);
  out.width = int(W);
  out.height = int(H);

  const int64_t th = in.nTitleHeight;
  const int64_t bh = in.nButtonHeight;

  // Ink area and button row first: they decide whether the layout is usable.
  const int64_t inkBottom = bh > 10 ? H - bh : H - 10;
  const int64_t inkW = (W - 20) - 20 + 1;
  const int64_t inkH = inkBottom - th + 1;
  if (inkW < kMinInkSide || inkH < kMinInkSide || inkW > screen.width() || inkH > screen.height())
    return out;

  out.titleFontSize = int(double(th) * 0.3);
  if (th > 10) {
    out.titleLaidOut = true;
    out.titleRect = edges(15, 0, W - th + 10, th - 1);
    out.closeRect = edges(W - th - 4, 5, W - 15, th - 6);
  }
  out.inkRect = edges(20, th, W - 20, inkBottom);
  if (bh > 10) {
    out.buttons = true;
    out.buttonFontSize = int(double(bh - 20) * 0.3);
    out.confirmRect = edges(W - 119, H - bh + 11, W - 20, H - 10);
    out.clearRect = edges(W - 239, H - bh + 11, W - 140, H - 10);
  }
  out.inkBufWidth = int((inkW + 3) / 4 * 4);
  out.inkBufHeight = int(inkH);
  out.ok = true;
  return out;
}

}  // namespace inkserve
