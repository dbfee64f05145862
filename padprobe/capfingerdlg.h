// padprobe's fingerprint dialog: loads the library that fits the reader,
// opens the reader, runs an FprThread and shows the picture it hands over.
#pragma once

#include <QDialog>
#include <QImage>
#include <QRect>
#include <functional>

#include "fprthread.h"

class QLibrary;
namespace Ui {
class CapFingerDlg;
}

namespace padprobe {

inline constexpr const char* kCaptureLibName = "whorlkit.so";
inline constexpr const char* kQualityLibName = "ridgequal.so";
inline constexpr const char* kScannerLibName = "libBexVornprint.so";

class CapFingerDlg : public QDialog {
  Q_OBJECT
 public:
  // Shows an information box with one OK button; the main window passes its
  // own box function so that every box of the tool goes one way.
  using MessageBoxFn = std::function<void(const QString& title, const QString& text)>;

  explicit CapFingerDlg(QWidget* parent = nullptr, MessageBoxFn box = {});
  ~CapFingerDlg() override;

  // 1 when a capture thread runs (also when one already ran), else the
  // loader's 0 or -1; a negative type gives 0.
  int StartCapture(int type);
  // Asks the thread to stop and waits a little for it.
  void EndCapture();
  int loadPWFpr();
  int loadBexFpr();

  // For tests and tools.
  int readerType() const { return readerType_; }
  FprThread* captureThread() const { return thread_; }
  const QImage& picture() const { return Fprimg; }
  QRect pictureRect() const { return rect_; }

 public slots:
  void on_CapButton_clicked();
  void receiveFpr(QImage picture);
  void destroyth();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void box(const QString& text);
  void releaseCaptureLib();
  void releaseScannerLib();

  Ui::CapFingerDlg* ui_;
  MessageBoxFn box_;
  QLibrary* captureLib_ = nullptr;
  QLibrary* qualityLib_ = nullptr;
  bool qualityTried_ = false;
  QLibrary* scannerLib_ = nullptr;
  FprThread* thread_ = nullptr;
  int readerType_ = -1;
  QImage Fprimg;  // installed on the GUI thread only
  QRect rect_{QPoint(0, 0), QPoint(-1, -1)};
};

}  // namespace padprobe
