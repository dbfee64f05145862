// padprobe's main window: opens the attached sign pad or pen display,
// shows its identity and an event list, draws a sign pad's ink live and
// hands a pen display's records to the full-screen handwriting test.
#pragma once

#include <QImage>
#include <QMainWindow>
#include <QPointer>
#include <QWidget>

#include "capfingerdlg.h"
#include "devicelayer.h"
#include "signextenddlg.h"

using padprobe::TOUCH_INFO;
Q_DECLARE_METATYPE(padprobe::TOUCH_INFO)

class QStandardItemModel;
namespace Ui {
class MainWindow;
}

namespace padprobe {

inline constexpr double kVersion = 1.51;

// The ink view: shows an image it does not own.
class drawWidget : public QWidget {
  Q_OBJECT
 public:
  explicit drawWidget(QWidget* parent = nullptr);
  void SetBackImg(const QImage* image);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  const QImage* image_ = nullptr;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  void AddListTxt(const QString& text);

  // Every message box of the window goes through here (title, text, one OK
  // button); tests replace it so that no modal box blocks them.
  virtual void showMessage(const QString& title, const QString& text);

  // For tests and tools.
  Ui::MainWindow* form() const { return ui_; }
  QStandardItemModel* eventList() const { return model_; }
  drawWidget* inkView() const { return view_; }
  const QImage* inkImage() const { return image_; }
  const unsigned char* inkBuffer() const { return buffer_; }
  SignExtendDlg* handwritingTest() const { return signDlg_; }
  CapFingerDlg* fingerprintDialog() const { return fprDlg_; }

 signals:
  void sendMsg(TOUCH_INFO record);

 public slots:
  void receiveMsg(TOUCH_INFO record);
  void on_button_Open_clicked();
  void on_button_Close_clicked();
  void on_button_CapFinger_clicked();
  void onTimeOut();

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QString errorText(int code) const;
  void clearFields();

  Ui::MainWindow* ui_;
  QStandardItemModel* model_;
  DEVICE_INFO info_{};
  QImage* image_ = nullptr;
  unsigned char* buffer_ = nullptr;
  int imgW_ = 400, imgH_ = 250;
  void* engine_ = nullptr;
  unsigned int backColour_ = 0xFFFFFF;
  int prevStatus_ = 0;
  // The image differs from the buffer outside any changed rectangle (open,
  // clear key): the next record copies and repaints everything.
  bool repaintAll_ = true;
  bool open_ = false;  // a device is open: records are handled
  drawWidget* view_ = nullptr;
  QPointer<SignExtendDlg> signDlg_;
  CapFingerDlg* fprDlg_ = nullptr;  // created on first use, kept until the window goes
};

// The window the pen callback hands its records to.
extern MainWindow* g_signWnd;
extern int timeFlag;

// The touch callback: hands the record to the GUI thread (queued).
int pen_event_listener(TOUCH_INFO record);

}  // namespace padprobe
