/*
 * Drives the test window: it opens a device, shows its identity, draws pen input and starts
 * fingerprint capture. Pen records arrive on the reader thread and are queued to receiveMsg on the
 * GUI thread, which passes them to the signing dialog or, for sign pads, to the ink engine. The
 * engine draws into buffer_, changed parts are copied to image_, and view_ paints from that image.
 * Opening must set up the engine, buffer and image before records are drawn, and closing clears
 * open_ so that records still queued are dropped.
 */
#include "mainwindow.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QStandardItemModel>
#include <cstring>

#include "pplog.h"
#include "signextenddlg.h"
#include "ui_mainwindow.h"

namespace padprobe {

// The device layer's callback takes no context argument, so the listener finds its window through
// this pointer.
MainWindow* g_signWnd = nullptr;
// Area changed by the latest stroke call; receiveMsg resets it before each record it draws.
ZQRectangle g_rect{};
// 1 makes the next timeout open the device, 0 makes it close it.
int timeFlag = 1;

namespace {

const char* const kTitle = "padprobe";

// The top byte is shifted as unsigned because a value of 128 or more would not fit a signed int.
// Bytes 78 56 34 12 (hex) give 0x12345678.
std::int32_t le32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (p[1] << 8) | (p[2] << 16) |
                                   (static_cast<std::uint32_t>(p[3]) << 24));
}
// The result is signed, so bytes FF FF read as -1.
std::int16_t le16(const std::uint8_t* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

}  // namespace

drawWidget::drawWidget(QWidget* parent) : QWidget(parent) {
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::CustomizeWindowHint);
}

// Only the pointer is kept: the image must outlive its use here, and a replacement has to be set
// before the next paint.
void drawWidget::SetBackImg(const QImage* image) {
  image_ = image;
  update();
}

void drawWidget::paintEvent(QPaintEvent* e) {
  if (image_ == nullptr) return;
  QPainter p(this);
  const QRect r = e->rect();
  // Image and widget pixels match one to one, so the exposed rectangle serves as both target and
  // source.
  p.drawImage(r.topLeft(), *image_, r);
}

// Runs on the reader thread and must not touch widgets; the queued call carries a copy of the
// record to the GUI thread.
int pen_event_listener(TOUCH_INFO record) {
  if (MainWindow* w = g_signWnd)
    QMetaObject::invokeMethod(w, "receiveMsg", Qt::QueuedConnection, Q_ARG(TOUCH_INFO, record));
  return 1;
}

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), ui_(new Ui::MainWindow), model_(new QStandardItemModel(this)) {
  // Queued calls copy their arguments by registered type, so this must precede the first record.
  qRegisterMetaType<TOUCH_INFO>("TOUCH_INFO");
  ui_->setupUi(this);
  char line[64];
  std::snprintf(line, sizeof line, "\n\t\t\t\tversion:%.2f", kVersion);
  WriteLog(line, 0);
  imgW_ = 400;
  imgH_ = 250;
  backColour_ = 0xFFFFFF;
  if (QScreen* s = QGuiApplication::screens().value(0)) {
    const QRect g = s->geometry();
    move(g.center() - rect().center());
  }
  setWindowTitle(QString::asprintf("Merocti手写设备测试程序V%.2f", kVersion));
  g_signWnd = this;
  view_ = new drawWidget(this);
  ui_->horizontalLayout_4->addWidget(view_);
  view_->setFixedSize(400, 250);
  view_->show();
  ui_->listView->move(10, 330);
  ui_->listView->setFixedSize(400, 165);
  ui_->listView->setModel(model_);
  ui_->listView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ui_->listView->setContextMenuPolicy(Qt::CustomContextMenu);
}

// Closing comes first because it unregisters the listener and still uses the view, image and form
// fields. The view goes before the image it points to, and the form last.
MainWindow::~MainWindow() {
  on_button_Close_clicked();
  if (fprDlg_ != nullptr) {
    fprDlg_->close();
    delete fprDlg_;
    fprDlg_ = nullptr;
  }
  if (view_ != nullptr) {
    view_->close();
    delete view_;
    view_ = nullptr;
  }
  delete image_;
  delete[] buffer_;
  if (g_signWnd == this) g_signWnd = nullptr;
  delete ui_;
}

void MainWindow::showMessage(const QString& title, const QString& text) {
  QMessageBox::information(this, title, text, QMessageBox::Ok);
}

QString MainWindow::errorText(int code) const {
  char text[32] = {};
  // The device layer needs at least 25 bytes here.
  GetErrorMessage(code, text);
  return QString::fromUtf8(text);
}

void MainWindow::AddListTxt(const QString& text) {
  auto* item = new QStandardItem(text);
  model_->appendRow(item);
  ui_->listView->setCurrentIndex(model_->indexFromItem(item));
}

void MainWindow::clearFields() {
  ui_->lineEdit_productid->clear();
  ui_->lineEdit_vid->clear();
  ui_->lineEdit_category->clear();
  ui_->lineEdit_pid->clear();
  ui_->lineEdit_industry->clear();
  ui_->lineEdit_serial->clear();
}

void MainWindow::on_button_Open_clicked() {
  if (GetDeviceStatus() != 0) {
    const QString t = QStringLiteral("未连接Merocti手写设备");
    showMessage(kTitle, t);
    AddListTxt(t);
    return;
  }
  AddListTxt(QStringLiteral("打开手写设备测试手写"));
  // Rounds the width up to a multiple of four: 400 stays 400, 401 would become 404.
  imgW_ = (imgW_ + 3) / 4 * 4;
  if (int r = OpenDevice(); r != 0) {
    showMessage(kTitle, errorText(r));
    AddListTxt(QStringLiteral("打开手写设备失败"));
    return;
  }
  // A device without an identity must not show the previous one's fields.
  std::memset(&info_, 0, sizeof info_);
  if (int r = GetDeviceInfo(&info_); r != 0) {
    showMessage(kTitle, errorText(r));
    AddListTxt(QStringLiteral("获取设备信息失败"));
    return;
  }
  if (RegisterTouchInfoCallBack(pen_event_listener) != 0) {
    showMessage(kTitle, QStringLiteral("注册回调函数失败"));
    AddListTxt(QStringLiteral("注册回调函数失败"));
  }
  open_ = true;
  // Makes the first touching record start a new stroke, whatever state the last session ended in.
  prevStatus_ = 0;
  ui_->lineEdit_vid->setText("0B57");
  ui_->lineEdit_productid->setText(QString::number(info_.productId, 16));
  // The identity is packed without alignment: byte 2, then four bytes from 3, two from 7 and two
  // from 9, little-endian, which makes 11 bytes in all.
  ui_->lineEdit_category->setText(QString::number(info_.identity[2]));
  ui_->lineEdit_pid->setText(QString::number(le32(info_.identity + 3)));
  ui_->lineEdit_industry->setText(QString::number(le16(info_.identity + 7)));
  ui_->lineEdit_serial->setText(QString::number(le16(info_.identity + 9)));
  ui_->lineEdit_version->setText(
      QString::fromLatin1(info_.firmware, static_cast<int>(strnlen(info_.firmware, 6))));

  if (info_.signPad == 0) {
    if (signDlg_ == nullptr)
      signDlg_ =
          new SignExtendDlg(static_cast<int>(info_.maxX), static_cast<int>(info_.maxY), this);
    // An existing dialog is reused on a repeated open; the unique connection keeps it from
    // receiving each record twice.
    connect(this, &MainWindow::sendMsg, signDlg_.data(), &SignExtendDlg::receiveMsg,
            Qt::UniqueConnection);
    if (signDlg_->StartSign())
      signDlg_->show();
    else
      signDlg_->close();
  } else if (info_.signPad == 1) {
    delete image_;
    delete[] buffer_;
    image_ = new QImage(imgW_, imgH_, QImage::Format_ARGB32);
    // Four bytes per pixel match the ARGB32 image, so whole-buffer copies fit: 400 × 250 × 4 =
    // 400000 bytes.
    buffer_ = new unsigned char[static_cast<std::size_t>(imgW_) * imgH_ * 4];
    engine_ = ZQPenSet(imgW_, imgH_, buffer_, 0, 3, 3.0f);
    ZQSetBkColor(engine_, static_cast<int>(backColour_));
    std::memcpy(image_->bits(), buffer_, static_cast<std::size_t>(image_->sizeInBytes()));
    view_->SetBackImg(image_);
    repaintAll_ = false;
  }
}

void MainWindow::receiveMsg(TOUCH_INFO r) {
  // Records queued before a close (the hover and leave after the OK key)
  // would otherwise copy the old ink back into the cleared view.
  if (!open_) return;
  if (info_.signPad == 0) {
    emit sendMsg(r);
    return;
  }
  if (info_.signPad != 1) return;
  // A clear wipes the engine's ink and the shown image, but leaves prevStatus_ as it was.
  if (r.key == 16) {
    ZQClearSign();
    if (image_ != nullptr) image_->fill(0xFFFFFF);
    view_->update();
    // The buffer's clear pixels (0x1FFFFFFF) differ from the image's: the
    // next record's copy changes every pixel.
    repaintAll_ = true;
    AddListTxt(QStringLiteral("点击签名板【重签】按键"));
    return;
  }
  if (r.key == 32) {
    AddListTxt(QStringLiteral("点击签名板【确定】按键"));
    on_button_Close_clicked();
    return;
  }
  if (r.key != 0) return;
  // The limits are converted to signed first; otherwise a negative coordinate would turn into a
  // huge unsigned value in the division.
  const std::int32_t rangeX =
      static_cast<std::int32_t>(info_.maxX) - static_cast<std::int32_t>(info_.minX);
  const std::int32_t rangeY =
      static_cast<std::int32_t>(info_.maxY) - static_cast<std::int32_t>(info_.minY);
  g_rect = ZQRectangle{};
  // The first touching record only opens the stroke; its coordinates are not passed on. Later ones
  // add points, and the first lifted record ends the stroke. Hovering calls nothing.
  if (r.status == 1 && prevStatus_ == 0) {
    ZQBeginStroke(engine_);
  } else if (r.status == 1) {
    // Multiplying first keeps the precision: x 8000 in a range of 16000 gives 200 at width 400.
    // The product is 32-bit, so at that width x must not exceed 5368709.
    const std::int32_t x = rangeX == 0 ? 0 : r.x * imgW_ / rangeX;
    const std::int32_t y = rangeY == 0 ? 0 : r.y * imgH_ / rangeY;
    ZQStrokePoint(engine_, static_cast<float>(x), static_cast<float>(y), r.pressure, &g_rect);
  } else if (r.status == 0 && prevStatus_ == 1) {
    ZQEndStroke(engine_, &g_rect);
  }
  prevStatus_ = r.status;
  if (image_ == nullptr || buffer_ == nullptr) return;
  // Only the ink view shows the image, and only what the stroke call changed
  // needs copying and repainting: the view is not opaque, so each repaint
  // first paints the window's gradient style sheet beneath it.
  if (repaintAll_) {
    std::memcpy(image_->bits(), buffer_, static_cast<std::size_t>(image_->sizeInBytes()));
    view_->SetBackImg(image_);
    repaintAll_ = false;
    return;
  }
  const QRect changed = changedPixels(g_rect);
  // A record that changed no pixels ends here without a copy or repaint.
  if (changed.isEmpty()) return;
  copyInkRect(*image_, buffer_, changed);
  view_->update(changed);
}

// Also runs from the destructor, the OK key and the timer, so it must cope with nothing being
// open. The signing dialog is deleted, so the next open builds one with that device's ranges.
void MainWindow::on_button_Close_clicked() {
  if (signDlg_ != nullptr) {
    signDlg_->close();
    delete signDlg_.data();
  }
  UnregisterTouchInfoCallBack(pen_event_listener);
  CloseDevice();
  open_ = false;
  if (image_ != nullptr) {
    image_->fill(0xFFFFFF);
    view_->update();
  }
  clearFields();
  model_->clear();
}

// Switches the pad to fingerprint mode for the capture. Result 1 ends the attempt at once; other
// errors are shown and the attempt goes on. From there each path ends with SetMode(3).
void MainWindow::on_button_CapFinger_clicked() {
  if (int r = SetMode(2); r != 0) {
    showMessage(kTitle, errorText(r));
    if (r == 1) return;
  }
  // Starts negative so that a type left unwritten counts as no fingerprint module.
  int type = -1;
  GetFprType(&type);
  if (type < 0) {
    AddListTxt(QStringLiteral("未连接指纹设备"));
    SetMode(3);
    return;
  }
  if (fprDlg_ == nullptr) {
    fprDlg_ = new CapFingerDlg(
        this, [this](const QString& title, const QString& text) { showMessage(title, text); });
  }
  // exec() blocks until the dialog ends, so the mode is switched back only after the capture
  // dialog is done.
  if (fprDlg_->StartCapture(type) > 0) fprDlg_->exec();
  fprDlg_->close();
  SetMode(3);
}

// Alternates open and close on successive timeouts; the flag flips even when the open fails.
void MainWindow::onTimeOut() {
  if (timeFlag) {
    on_button_Open_clicked();
    timeFlag = 0;
  } else {
    on_button_Close_clicked();
    timeFlag = 1;
  }
}

void MainWindow::paintEvent(QPaintEvent*) {}

}  // namespace padprobe
