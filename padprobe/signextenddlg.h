// The full-screen handwriting test for pen displays: a dialog that covers
// the pen display's own screen, draws the pen's ink where it touches, and
// offers a clear button along the bottom edge that the pen itself presses.
#pragma once

#include <QDialog>
#include <QImage>
#include <QRect>
#include <QVector>

#include "devicelayer.h"

class QPushButton;

namespace padprobe {

// The screen the dialog covers: the last non-primary screen, or, when the
// last screen is the primary one, the last non-primary 1280 x 800 screen.
// Without one (or with a single screen) the 800 x 600 fallback at the origin.
struct ScreenChoice {
  int index = -1;  // -1: the fallback
  QRect rect{0, 0, 800, 600};
};
ScreenChoice chooseScreen(const QVector<QRect>& screens, int primary);

// Areas of the test on a screen rectangle (global coordinates, inclusive).
struct SignGeometry {
  QRect screen;
  QRect signArea;  // the screen less its bottom 40 rows
  QRect hitArea;   // the clear button as the pen meets it, 100 x 30
  QSize image;     // width raised to a multiple of 4, height less 50
};
SignGeometry signGeometry(const QRect& screen);

// The clear button's place in a window of `size`.
QRect clearButtonRect(const QSize& size);

// The changed rectangle the stroke calls of the tool report into (defined
// with the main window). The handwriting test resets it before each call.
extern ZQRectangle g_rect;

// Copies the pixels of `r` from an ink buffer laid out as the image (rows
// of width x 4 bytes) into the image; `r` is clipped to the image.
void copyInkRect(QImage& image, const unsigned char* buffer, const QRect& r);

// The pixels a stroke call reported as changed (its right and bottom are
// exclusive); empty when it changed none.
inline QRect changedPixels(const ZQRectangle& c) {
  return c.IsEmpty() ? QRect() : QRect(QPoint(c.left, c.top), QPoint(c.right - 1, c.bottom - 1));
}

// A device point in global screen coordinates (0 for an extent of 0).
QPoint mapToScreen(int x, int y, const QRect& screen, int maxX, int maxY);

class SignExtendDlg : public QDialog {
  Q_OBJECT
 public:
  // How a pen record's ink reaches the image. Copying the whole buffer costs
  // 7.9 MB and a full repaint per record on a 1920 x 1080 screen, more than
  // a 200 reports/s pen leaves time for; the changed rectangle gives the same
  // image bytes. The whole copy stays selectable so that the benchmark can
  // compare the two on the same work.
  enum class InkCopy { Whole, Changed };

  SignExtendDlg(int maxX, int maxY, QWidget* parent = nullptr);
  ~SignExtendDlg() override;

  bool StartSign();

  const SignGeometry& geometryOfTest() const { return geo_; }
  const QImage* image() const { return image_; }
  const unsigned char* inkBuffer() const { return buffer_; }
  QPushButton* clearButton() const { return clearButton_; }
  void setInkCopy(InkCopy c) { inkCopy_ = c; }

 public slots:
  void receiveMsg(const TOUCH_INFO& record);

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void copyInk();

  int maxX_, maxY_;
  int screenIndex_ = -1;
  SignGeometry geo_;
  QPushButton* clearButton_ = nullptr;
  QImage* image_ = nullptr;
  unsigned char* buffer_ = nullptr;
  void* engine_ = nullptr;
  int lastStatus_ = 0;
  QPoint lastPoint_;
  bool pressLatch_ = false;
  InkCopy inkCopy_ = InkCopy::Changed;
  // The image and the buffer differ outside any changed rectangle (start,
  // clear): the next record copies everything.
  bool copyAll_ = true;
};

}  // namespace padprobe
