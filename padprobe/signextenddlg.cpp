/*
 * Runs the full-screen handwriting test on a pen display. The constructor picks a screen and
 * derives the writing area, clear-key area and image size from it; StartSign must then run before
 * records have any effect. Each record is mapped to screen coordinates and either works the clear
 * key or feeds the ink engine, which draws into buffer_. Changed pixels are copied from there into
 * image_, the only thing paintEvent draws.
 */
#include "signextenddlg.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QWindow>
#include <QtDebug>
#include <cstring>

namespace padprobe {

namespace {

const char* const kClearButtonStyle =
    "QPushButton {\n    border-radius: 10px; \n    border: none; \n    width: 35px; \n    height: "
    "35px; \n    background-color: rgb(114, 159, 207);\n    font: bold 25px;\n}";

constexpr int kButtonBand = 40;  // rows at the bottom that belong to the button
constexpr int kImageCut = 50;    // rows the image is shorter than the screen

}  // namespace

ScreenChoice chooseScreen(const QVector<QRect>& screens, int primary) {
  ScreenChoice c;
  if (screens.size() > 1) {
    const int last = static_cast<int>(screens.size()) - 1;
    for (int i = 0; i <= last; ++i) {
      if (i == primary) continue;
      if (screens[i].size() == QSize(1280, 800) || i == last) {
        c.index = i;
        c.rect = screens[i];
      }
    }
  }
  // A negative index means no screen was chosen. The substitute rectangle still gives signGeometry
  // usable numbers, and the constructor then skips assigning a screen.
  if (c.index < 0) {
    c.rect = QRect(0, 0, 800, 600);
    qDebug("手写屏未连接\n");
  }
  return c;
}

SignGeometry signGeometry(const QRect& screen) {
  SignGeometry g;
  g.screen = screen;
  // QRect corners are inclusive. For a 1280 by 800 screen at the origin, bottom is 799 and this
  // area ends at row 759.
  g.signArea = QRect(QPoint(screen.left(), screen.top()),
                     QPoint(screen.right(), screen.bottom() - kButtonBand));
  const int left = screen.left() + screen.width() / 2 - 50;
  g.hitArea =
      QRect(QPoint(left, screen.bottom() - kButtonBand), QPoint(left + 99, screen.bottom() - 11));
  // The width is rounded up to a multiple of 4, so 1366 becomes 1368.
  g.image = QSize((screen.width() + 3) / 4 * 4, screen.height() - kImageCut);
  return g;
}

QRect clearButtonRect(const QSize& size) {
  return QRect(QPoint(size.width() / 2 - 50, size.height() - kButtonBand),
               QPoint(size.width() / 2 + 49, size.height() - 11));
}

QPoint mapToScreen(int x, int y, const QRect& screen, int maxX, int maxY) {
  // Multiplying before dividing keeps the precision, in 64 bits so that the product cannot
  // overflow: x 5000 of 10000 on a 1280-wide screen gives 640. A maximum of 0 maps to the screen's
  // left or top edge instead of dividing by zero.
  const long long gx = maxX == 0 ? 0 : static_cast<long long>(x) * screen.width() / maxX;
  const long long gy = maxY == 0 ? 0 : static_cast<long long>(y) * screen.height() / maxY;
  return QPoint(screen.left() + static_cast<int>(gx), screen.top() + static_cast<int>(gy));
}

void copyInkRect(QImage& image, const unsigned char* buffer, const QRect& r) {
  // Clipping keeps the row copies inside both pixel arrays. The buffer must have the image's width
  // and height at 4 bytes per pixel, because its stride is taken from the image.
  const QRect box = r.intersected(image.rect());
  if (box.isEmpty()) return;
  const std::size_t stride = static_cast<std::size_t>(image.width()) * 4;
  const std::size_t offset = static_cast<std::size_t>(box.left()) * 4;
  const std::size_t bytes = static_cast<std::size_t>(box.width()) * 4;
  for (int y = box.top(); y <= box.bottom(); ++y)
    std::memcpy(image.scanLine(y) + offset, buffer + static_cast<std::size_t>(y) * stride + offset,
                bytes);
}

SignExtendDlg::SignExtendDlg(int maxX, int maxY, QWidget* parent)
    : QDialog(parent), maxX_(maxX), maxY_(maxY) {
  setObjectName("SignExtendDlg");
  setWindowTitle(QStringLiteral("手写测试"));
  resize(1280, 800);
  clearButton_ = new QPushButton(QStringLiteral("清除"), this);
  clearButton_->setObjectName("clearButton");
  clearButton_->setAutoFillBackground(false);
  clearButton_->setStyleSheet(kClearButtonStyle);
  clearButton_->setGeometry(360, 760, 97, 30);

  QVector<QRect> rects;
  const QList<QScreen*> screens = QGuiApplication::screens();
  // Keeps the order of screens, so the index that chooseScreen returns is valid for both lists.
  for (QScreen* s : screens) rects.push_back(s->geometry());
  const int primary = static_cast<int>(screens.indexOf(QGuiApplication::primaryScreen()));
  const ScreenChoice c = chooseScreen(rects, primary);
  screenIndex_ = c.index;
  geo_ = signGeometry(c.rect);
  resize(c.rect.size());
  move(c.rect.topLeft());
  if (c.index >= 0) {
    // Separate X screens all report the origin: moving alone would leave
    // the dialog on the first one.
    winId();
    // windowHandle returns null until a native window exists, which the winId call above brings
    // about.
    if (QWindow* w = windowHandle()) w->setScreen(screens[c.index]);
    move(c.rect.topLeft());
  }
}

SignExtendDlg::~SignExtendDlg() {
  delete image_;
  delete[] buffer_;
}

bool SignExtendDlg::StartSign() {
  const QSize s = geo_.image;
  // Image and buffer are created once and reused by later calls; their size follows geo_, which is
  // fixed in the constructor.
  if (image_ == nullptr) {
    image_ = new QImage(s, QImage::Format_ARGB32);
    image_->fill(0xFFFFFF);
  }
  if (buffer_ == nullptr)
    buffer_ = new unsigned char[static_cast<std::size_t>(s.width()) * s.height() * 4];
  engine_ = ZQPenSet(s.width(), s.height(), buffer_, 0, 3, 3.0f);
  ZQSetBkColor(engine_, 0xFFFFFF);
  // Image and buffer now match, so copyAll_ can be off and later records need to copy only what
  // changed.
  copyInk();
  copyAll_ = false;
  pressLatch_ = false;
  lastStatus_ = 0;
  return true;
}

void SignExtendDlg::copyInk() {
  if (image_ == nullptr || buffer_ == nullptr) return;
  std::memcpy(image_->bits(), buffer_, static_cast<std::size_t>(image_->sizeInBytes()));
}

void SignExtendDlg::receiveMsg(const TOUCH_INFO& r) {
  if (image_ == nullptr) return;
  const QPoint g = mapToScreen(r.x, r.y, geo_.screen, maxX_, maxY_);
  if (!geo_.signArea.contains(g)) {
    // The latch makes one press clear once: pressures 0, 300, 320, 0 on the key clear at 300 only,
    // and the final 0 rearms it.
    if (r.pressure > 0 && !pressLatch_ && geo_.hitArea.contains(g)) {
      image_->fill(0xFFFFFF);
      ZQClearSign();
      update();
      pressLatch_ = true;
      // The buffer's clear pixels are 0x1FFFFFFF, the image's 0x00FFFFFF.
      copyAll_ = true;
    } else if (r.pressure == 0 && pressLatch_) {
      pressLatch_ = false;
    }
    return;
  }
  pressLatch_ = false;
  const QPoint w = g - geo_.screen.topLeft();
  if (w.y() < 0) return;
  // Emptied first, because a record that calls no engine function would otherwise repaint the
  // previous rectangle.
  g_rect = ZQRectangle{};
  // The first pen-down record only opens the stroke; its position is not passed on. Status 1, 1,
  // 1, 0 gives begin, point, point, end.
  if (r.status == 1 && lastStatus_ == 0) {
    ZQBeginStroke(engine_);
  } else if (r.status == 1) {
    ZQStrokePoint(engine_, static_cast<float>(w.x()), static_cast<float>(w.y()), r.pressure,
                  &g_rect);
  } else if (r.status == 0 && lastStatus_ == 1) {
    ZQEndStroke(engine_, &g_rect);
  }
  lastStatus_ = r.status;
  lastPoint_ = w;
  if (inkCopy_ == InkCopy::Whole || copyAll_) {
    copyInk();
    copyAll_ = false;
    update();
    return;
  }
  // The engine writes only inside the rectangle it reports (right and
  // bottom exclusive); nothing else of the image is stale.
  const QRect changed = changedPixels(g_rect);
  // A hovering pen usually ends here, with nothing to copy or repaint.
  if (changed.isEmpty()) return;
  copyInkRect(*image_, buffer_, changed);
  // Image and dialog coordinates are the same, as paintEvent draws the image unscaled from the top
  // left corner.
  update(changed);
}

void SignExtendDlg::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  clearButton_->setGeometry(clearButtonRect(size()));
}

void SignExtendDlg::paintEvent(QPaintEvent* e) {
  // Until StartSign has created the image there is nothing to draw.
  if (image_ == nullptr) return;
  QPainter p(this);
  // Only the part being repainted: a pen record repaints a few pixels.
  const QRect r = e->rect();
  p.drawImage(r.topLeft(), *image_, r);
}

void SignExtendDlg::closeEvent(QCloseEvent* e) { e->accept(); }

}  // namespace padprobe
