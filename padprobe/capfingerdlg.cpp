// padprobe's fingerprint dialog: the library loaders, the start and stop of
// the capture thread, and the picture (see capfingerdlg.h).
#include "capfingerdlg.h"

#include <QCloseEvent>
#include <QLibrary>
#include <QMessageBox>
#include <QPainter>
#include <memory>

#include "fprimage.h"
#include "pplog.h"
#include "ui_capfingerdlg.h"

namespace padprobe {

namespace {

const char* const kBoxTitle = "指纹采集";

// Resolves name into fn; false when it is missing.
template <typename Fn>
bool bind(QLibrary& lib, const char* name, Fn& fn) {
  // The cast checks nothing, so Fn must match the library's real signature. A failed lookup stores
  // null in fn, replacing an earlier address.
  fn = reinterpret_cast<Fn>(lib.resolve(name));
  return fn != nullptr;
}

// QLibrary's destructor does not unload, hence the explicit unload. Taking the pointer by
// reference lets it be cleared, so a second call does nothing.
void unloadAndDelete(QLibrary*& lib) {
  if (lib == nullptr) return;
  lib->unload();
  delete lib;
  lib = nullptr;
}

}  // namespace

CapFingerDlg::CapFingerDlg(QWidget* parent, MessageBoxFn box)
    : QDialog(parent), ui_(new Ui::CapFingerDlg), box_(std::move(box)) {
  ui_->setupUi(this);
  if (!box_) {
    box_ = [this](const QString& title, const QString& text) {
      QMessageBox::information(parentWidget(), title, text, QMessageBox::Ok);
    };
  }
  g_FprDlg = this;
}

CapFingerDlg::~CapFingerDlg() {
  // EndCapture waits about 300 ms at most, so the loop below waits without limit for each child
  // thread, including one that thread_ no longer points to.
  EndCapture();
  // The libraries stay mapped until no capture thread can call into them.
  for (FprThread* t : findChildren<FprThread*>()) {
    t->requestStop();
    t->wait();
  }
  delete[] g_pFPBmpData;
  g_pFPBmpData = nullptr;
  delete[] g_pFPRawData;
  g_pFPRawData = nullptr;
  releaseCaptureLib();
  zqFprGetQuality = nullptr;
  unloadAndDelete(qualityLib_);
  releaseScannerLib();
  // If another dialog was created later, g_FprDlg names that one and must stay.
  if (g_FprDlg == this) g_FprDlg = nullptr;
  delete ui_;
}

void CapFingerDlg::box(const QString& text) { box_(QString::fromUtf8(kBoxTitle), text); }

void CapFingerDlg::releaseCaptureLib() {
  // Pointers are cleared before the unload, as they lead into code that is about to be unmapped.
  zqFprInit = nullptr;
  zqFprClose = nullptr;
  zqFprGetChalCount = nullptr;
  zqFprGetImageInfo = nullptr;
  zqFprBeginCapture = nullptr;
  zqFprGetFPBmpData_Red = nullptr;
  zqFprEndCapture = nullptr;
  unloadAndDelete(captureLib_);
}

void CapFingerDlg::releaseScannerLib() {
  BexInit = nullptr;
  BexFree = nullptr;
  BexOpenDevice = nullptr;
  BexCloseDevice = nullptr;
  BexGetDeviceCount = nullptr;
  BexGetImgInfo = nullptr;
  BexCapRawData = nullptr;
  BexGetErrorInfo = nullptr;
  BexImgQuality = nullptr;
  unloadAndDelete(scannerLib_);
}

// Returns 1 when a capture runs or was started, otherwise the loader's 0 or -1, or 0 for a
// negative type. Type 0 uses the capture library and a positive type the scanner library.
int CapFingerDlg::StartCapture(int type) {
  // A running thread keeps its reader: loading again would close and reopen
  // the reader and change sizes and buffers under it.
  if (thread_ != nullptr && thread_->isRunning()) return 1;
  readerType_ = type;
  if (type < 0) return 0;
  const int loaded = type == 0 ? loadPWFpr() : loadBexFpr();
  if (loaded <= 0) return loaded;

  Fprimg = QImage();
  rect_ = QRect(QPoint(0, 0), QPoint(-1, -1));
  update();

  FprThread::Reader reader;
  // Read from the member, not from type: the loader has set it to 0 or 1, so StartCapture(5)
  // passes 1 here.
  reader.type = readerType_;
  reader.channel = g_nFprCannel;
  reader.handle = g_FprHandle;
  reader.width = g_nImgWidth;
  reader.height = g_nImgHeight;
  thread_ = new FprThread(reader, this);
  // Queued delivery runs both slots in the dialog's thread, where widgets may be touched.
  // Connecting before start keeps early signals from being lost.
  connect(thread_, &FprThread::sendFpr, this, &CapFingerDlg::receiveFpr, Qt::QueuedConnection);
  connect(thread_, &QThread::finished, this, &CapFingerDlg::destroyth, Qt::QueuedConnection);
  thread_->start();
  return 1;
}

void CapFingerDlg::EndCapture() {
  if (thread_ == nullptr || !thread_->isRunning()) return;
  WriteLog("EndCapture", 0);
  thread_->requestStop();
  // Three waits of 100 ms bound the delay for the user interface. A thread that needs longer keeps
  // running, and thread_ stays set until destroyth clears it.
  for (int i = 0; i < 3 && !thread_->wait(100); ++i) {
  }
}

int CapFingerDlg::loadPWFpr() {
  if (captureLib_ == nullptr) {
    auto lib = std::make_unique<QLibrary>(QString::fromLatin1(kCaptureLibName));
    if (!lib->load()) {
      WriteLog("加载whorlkit.so失败", 0);
      return 0;
    }
    // The chain stops at the first missing name and leaves the later pointers unset; the release
    // below clears the whole set.
    const bool all = bind(*lib, "LIVESCAN_Init", zqFprInit) &&
                     bind(*lib, "LIVESCAN_Close", zqFprClose) &&
                     bind(*lib, "LIVESCAN_GetChannelCount", zqFprGetChalCount) &&
                     bind(*lib, "LIVESCAN_GetMaxImageSize", zqFprGetImageInfo) &&
                     bind(*lib, "LIVESCAN_BeginCapture", zqFprBeginCapture) &&
                     bind(*lib, "LIVESCAN_GetFPBmpData_Red", zqFprGetFPBmpData_Red) &&
                     bind(*lib, "LIVESCAN_EndCapture", zqFprEndCapture);
    captureLib_ = lib.release();
    if (!all) {
      // Forgotten, so that the next start tries a fresh load.
      releaseCaptureLib();
      box(QString::fromUtf8("加载whorlkit.so接口函数失败"));
      return 0;
    }
    // The quality library is optional and tried once; its absence does not stop the capture.
    if (!qualityTried_) {
      qualityTried_ = true;
      auto quality = std::make_unique<QLibrary>(QString::fromLatin1(kQualityLibName));
      if (quality->load()) {
        if (bind(*quality, "FP_GetQualityScore", zqFprGetQuality))
          qualityLib_ = quality.release();
        else
          quality->unload();
      }
    }
  }

  g_nFprCannel = -1;
  // This library reports a successful start as 1, the scanner library in loadBexFpr as 0.
  if (zqFprInit() != 1) {
    box(QString::fromUtf8("指纹初始化失败"));
    return 0;
  }
  g_nFprCannel = zqFprGetChalCount();
  if (g_nFprCannel <= 0) {
    box(QString::fromUtf8("指纹未连接"));
    return 0;
  }
  int w = 0, h = 0;
  if (zqFprGetImageInfo(g_nFprCannel, &w, &h) < 0 || !fprSizeValid(w, h)) {
    zqFprClose();
    box(QString::fromUtf8("打开指纹失败"));
    return -1;
  }
  g_nImgWidth = w;
  g_nImgHeight = h;
  // No thread runs here, so the kept frame can take the size of this reader.
  delete[] g_pFPBmpData;
  // One byte per pixel plus the header, zeroed by the trailing parentheses; the cast makes the
  // product size_t rather than int.
  g_pFPBmpData = new unsigned char[static_cast<std::size_t>(w) * h + kFprBmpHeaderBytes]();
  readerType_ = 0;
  return 1;
}

int CapFingerDlg::loadBexFpr() {
  if (scannerLib_ == nullptr) {
    auto lib = std::make_unique<QLibrary>(QString::fromLatin1(kScannerLibName));
    const bool all = lib->load() && bind(*lib, "BEXFPSCAN_GlobalInit", BexInit) &&
                     bind(*lib, "BEXFPSCAN_GlobalFree", BexFree) &&
                     bind(*lib, "BEXFPSCAN_OpenDevice", BexOpenDevice) &&
                     bind(*lib, "BEXFPSCAN_CloseDevice", BexCloseDevice) &&
                     bind(*lib, "BEXFPSCAN_GetDeviceCount", BexGetDeviceCount) &&
                     bind(*lib, "BEXFPSCAN_GetImageInfo", BexGetImgInfo) &&
                     bind(*lib, "BEXFPSCAN_CaptureRawData", BexCapRawData) &&
                     bind(*lib, "BEXFPSCAN_GetErrorInfo", BexGetErrorInfo) &&
                     bind(*lib, "BEXFPSCAN_ImgQuality", BexImgQuality);
    // Stored even after a failed load, so that releaseScannerLib clears the pointers and deletes
    // the object in one place.
    scannerLib_ = lib.release();
    if (!all) {
      releaseScannerLib();
      box(QString::fromUtf8("加载libBexVornprint.so失败"));
      return 0;
    }
  }

  g_nFprCannel = -1;
  if (BexInit() != 0) {
    box(QString::fromUtf8("指纹初始化失败"));
    return 0;
  }
  unsigned count = 0;
  if (BexGetDeviceCount(&count) != 0 || count < 1) {
    BexFree();
    return -1;
  }
  // A count of 0x80000000 would turn negative as an int, so it is capped.
  g_nFprCannel = count > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(count);
  BEXDEV_HANDLE handle = nullptr;
  if (BexOpenDevice(&handle, 0) != 0) {
    BexFree();
    box(QString::fromUtf8("打开指纹设备失败"));
    return 0;
  }
  g_FprHandle = handle;
  readerType_ = 1;
  int w = 0, h = 0, resolution = 0;
  if (BexGetImgInfo(g_FprHandle, &w, &h, &resolution) != 0 || !fprSizeValid(w, h)) {
    // Undone in reverse order: the device is closed before the library is shut down.
    BexCloseDevice(&g_FprHandle);
    g_FprHandle = nullptr;
    BexFree();
    return 0;
  }
  g_nImgWidth = w;
  g_nImgHeight = h;
  delete[] g_pFPRawData;
  g_pFPRawData = new unsigned char[static_cast<std::size_t>(w) * h]();
  return 1;
}

void CapFingerDlg::on_CapButton_clicked() { StartCapture(readerType_); }

void CapFingerDlg::receiveFpr(QImage picture) {
  Fprimg = std::move(picture);
  // The place is worked out when a picture arrives, so a resize affects the next picture, not this
  // one.
  rect_ = fprPictureRect(width(), Fprimg.width(), Fprimg.height());
  update();
}

void CapFingerDlg::destroyth() {
  auto* finished = qobject_cast<FprThread*>(sender());
  if (finished == nullptr) return;
  // finished is emitted just before the thread's last steps.
  finished->wait();
  // A new capture may have begun before this queued slot ran; its thread must not be forgotten.
  if (finished == thread_) thread_ = nullptr;
  finished->deleteLater();
}

void CapFingerDlg::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  if (Fprimg.isNull()) return;
  QPainter painter(this);
  painter.drawImage(rect_, Fprimg);
}

void CapFingerDlg::closeEvent(QCloseEvent* event) {
  // Closing stops the capture but keeps the libraries loaded, so a later start skips the loading.
  EndCapture();
  QDialog::closeEvent(event);
}

}  // namespace padprobe
