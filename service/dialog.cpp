#include "dialog.h"

#include "servicelog.h"
#include "signthreads.h"
#include "ui_dialog.h"

#include <QCloseEvent>
#include <QDebug>
#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLibrary>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <QTimerEvent>

#include <cstdio>
#include <cstdlib>
#include <cstring>

unsigned char* g_pBmpBuf = nullptr;
uchar* imageData = nullptr;
QImage* Fprimg = nullptr;
int g_nImgWidth = 0;
int g_nImgHeight = 0;
QByteArray hexed;
std::string base64_title;
ZQRectangleRec g_rect{};

namespace {

constexpr const char* kHeadTag = "VADudEzur";
constexpr const char* kLoadFail = "\"message\":\"load libzqkvo.so fail\"";
constexpr const char* kOpenFail = "\"message\":\"Open Sign Device fail\"";

std::string quotedMessage(const char* text) { return std::string("\"message\":\"") + text + "\""; }

}  // namespace

// ---- construction -----------------------------------------------------------

Dialog::Dialog(QWidget* parent) : QDialog(parent), ui(new Ui_Dialog) {
  ui->setupUi(this);
  resetParam();
  // A failure is only logged: every command that needs the SDK binds again.
  Loadzqkvo();
  setWindowFlags(windowFlags() | Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  ui->label->installEventFilter(this);
  setWindowTitle(" ");
}

Dialog::~Dialog() {
  WriteLog("~Dialog", 0);
  stopRedraw(true);
  // The pad may still be open (a signing, or the identity read); it is closed
  // before the SDK goes away so that no SDK or USB thread outlives its code.
  if (m_bOpen || m_devInfo.vid != 0) closeDialog();
  if (m_pThread) {
    // A pen reader that outlasted closeDialog's waits is still inside the
    // SDK: it must end before the SDK is unloaded.
    m_pThread->m_bStop = true;
    m_pThread->wait();
    delete m_pThread;
    m_pThread = nullptr;
  }
  delete ui;
  ui = nullptr;
  unloadSdk();
  if (m_pServer) {
    m_pServer->quitThread();
    for (int i = 0; i < 3 && m_pServer->isRunning(); ++i) QThread::msleep(200);
    m_pServer->quit();
    // Never delete a thread that still runs: its poll step ends within 500 ms.
    m_pServer->wait();
    delete m_pServer;
    m_pServer = nullptr;
  }
  freeImages();
}

int Dialog::CreateListen(char*, int) {
  m_pServer = new HTTPServiceThread();
  m_pServer->setHeadTag(kHeadTag);
  // Connected before the thread starts so that no early request is lost.
  connect(m_pServer, &HTTPServiceThread::sendHttpProcessCmd, this, &Dialog::getHttpProcessCmd,
          Qt::AutoConnection);
  m_pServer->start(QThread::InheritPriority);

  for (int i = 0; i < 6 && !m_pServer->isListening(); ++i) QThread::usleep(170000);
  if (m_pServer->isListening()) return 1;

  for (int i = 0; i < 3 && m_pServer->isRunning(); ++i) QThread::usleep(200000);
  m_pServer->quitThread();
  m_pServer->wait();
  delete m_pServer;
  m_pServer = nullptr;
  return 0;
}

// ---- SDK binding --------------------------------------------------------------

bool Dialog::sdkBound() const { return m_pSdkLib && m_pSdkLib->isLoaded(); }

void Dialog::unloadSdk() {
  inkserve::clearSdk();
  if (m_pSdkLib) {
    if (m_pSdkLib->isLoaded()) m_pSdkLib->unload();
    delete m_pSdkLib;
    m_pSdkLib = nullptr;
  }
}

bool Dialog::Loadzqkvo() {
  unloadSdk();
  m_pSdkLib = new QLibrary(QString::fromLatin1(inkserve::kSdkFileName));
  if (!m_pSdkLib->load()) {
    WriteLog(m_pSdkLib->errorString().toLocal8Bit().toStdString(), 0);
    delete m_pSdkLib;
    m_pSdkLib = nullptr;
    return false;
  }
  if (!inkserve::resolveSdk(*m_pSdkLib)) {
    WriteLog("load library Interface faild \n", 0);
    unloadSdk();
    return false;
  }
  return true;
}

// Releases the window image, the ink buffer and the fingerprint image.
void Dialog::freeImages() {
  delete m_pImage;
  m_pImage = nullptr;
  imageData = nullptr;
  std::free(g_pBmpBuf);
  g_pBmpBuf = nullptr;
  delete Fprimg;
  Fprimg = nullptr;
}

// ---- layout -------------------------------------------------------------------

bool Dialog::getSize() {
  const QRect screen = layoutScreen();
  const inkserve::WindowLayout l =
      inkserve::computeLayout({nWidth, nHeight, nOrgX, nOrgY, nTitleHeight, nButtonHeight}, screen);
  if (!l.ok) {
    WriteLog("window geometry refused", 0);
    return false;
  }
  nWidth = l.width;
  nHeight = l.height;
  m_rcWindow = {l.left, l.top, l.right, l.bottom};

  QFont font;
  font.setFamily(QStringLiteral("Ubuntu"));
  if (l.titleFontSize > 0) font.setPointSize(l.titleFontSize);
  font.setWeight(50);
  font.setItalic(false);

  ui->labelTitle->clear();
  if (l.titleLaidOut) {
    ui->labelTitle->setGeometry(l.titleRect);
    ui->labelTitle->setFont(font);
    ui->labelTitle->clear();
    if (!m_strTitle.isEmpty()) ui->labelTitle->setText(m_strTitle);
    ui->cancelButton->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
    ui->cancelButton->setGeometry(l.closeRect);
  }
  resize(nWidth, nHeight);
  move(l.left, l.top);
  m_rcInk = l.inkRect;
  m_nInkWidth = l.inkBufWidth;
  m_nInkHeight = l.inkBufHeight;
  ui->label->setGeometry(m_rcInk);
  if (!l.buttons) {
    ui->confirmButton->hide();
    ui->clearButton->hide();
  } else {
    if (l.buttonFontSize > 0) font.setPointSize(l.buttonFontSize);
    ui->confirmButton->show();
    ui->clearButton->show();
    ui->confirmButton->setGeometry(l.confirmRect);
    ui->clearButton->setGeometry(l.clearRect);
    ui->confirmButton->setFont(font);
    ui->clearButton->setFont(font);
  }
  return true;
}

// ---- events -------------------------------------------------------------------

bool Dialog::eventFilter(QObject* obj, QEvent* event) {
  if (ui && obj == ui->label && event->type() == QEvent::Paint) {
    QPainter painter(ui->label);
    if (m_pImage) painter.drawImage(0, 0, *m_pImage);
    if (Fprimg) painter.drawImage(QRectF(m_rcFinger), *Fprimg, QRectF(0, 0, 256.0, 360.0));
    painter.end();
  }
  return QObject::eventFilter(obj, event);
}

void Dialog::paintEvent(QPaintEvent*) {}

void Dialog::resizeEvent(QResizeEvent*) { update(); }

void Dialog::keyPressEvent(QKeyEvent* event) {
  // A dialog would close on Escape; the signing ends only by its own ways.
  if (event->key() == Qt::Key_Escape) return;
  QDialog::keyPressEvent(event);
}

void Dialog::closeEvent(QCloseEvent* event) {
  endSign(2);
  event->accept();
}

void Dialog::timerEvent(QTimerEvent* event) {
  if (event->timerId() != m_nTimerId) return;
  if (m_nIdle < nConfirmTimeout) {
    if (m_nPointCount > m_nLastCount) {
      m_nLastCount = m_nPointCount;
      m_nIdle = 0;
    } else {
      ++m_nIdle;
    }
    return;
  }
  endSign(1);
  killTimer(m_nTimerId);
  m_nIdle = 0;
  m_nTimerId = 0;
}

void Dialog::on_clearButton_clicked() { clearSign(); }
void Dialog::on_confirmButton_clicked() { endSign(0); }
void Dialog::on_cancelButton_clicked() { endSign(2); }

// ---- signing life ---------------------------------------------------------------

void Dialog::resetParam() {
  m_nSignClient = -1;
  m_nSignOwner = -1;
  static_cast<inkserve::SignSettings&>(*this) = inkserve::SignSettings{};
  m_nLastMode = -1;
}

bool Dialog::IsValideSign() const {
  switch (nFingerCap) {
    case 0:
      return m_nPointCount >= 20;
    case 1:
      return m_nPointCount >= 20 && Fprimg;
    case 2:
      return Fprimg;
    default:
      return false;
  }
}

int Dialog::on_openButton_clicked() {
  if (!sdkBound() && !Loadzqkvo()) {
    reply("ZQInitialize", m_nClient, 3, kLoadFail);
    return -20;
  }
  clearSign();
  if (m_devInfo.vid != inkserve::kPadVendor) {
    const int r = getDeviceStatus(-1);
    if (r != 1) {
      reply("ZQInitialize", m_nClient, -102, "\"message\":\" no Device\"");
      return r;
    }
  }
  if (!getSize()) {
    // No usable ink area on this screen: refused like a pad that cannot open.
    reply("ZQInitialize", m_nClient, 1, kOpenFail);
    return -4;
  }
  return openSigning();
}

int Dialog::clearSign() {
  if (!hexed.isEmpty()) hexed.clear();
  m_nIdle = 0;
  if (Fprimg) {
    delete Fprimg;
    Fprimg = nullptr;
  }
  if (m_bOpen && (nFingerCap == 0 || nFingerCap == 1)) {
    if (m_bFprMode && zqSignMode) zqSignMode();
    m_bFprMode = false;
    if (g_pBmpBuf && zqClearSign) zqClearSign();
  }
  m_nPointCount = 0;
  m_points.clear();
  m_nLastCount = 0;
  // The next pen-down begins a stroke of its own: the engine's points are gone.
  m_nLastStatus = 0;
  if (m_pImage && imageData && g_pBmpBuf)
    std::memcpy(imageData, g_pBmpBuf, size_t(m_nInkWidth) * size_t(m_nInkHeight) * 4);
  update();
  return 1;
}

int Dialog::endSign(int code) {
  if (code == 1 && !isOpen()) return 1;
  WriteLog("endSign ", code);
  if (isOpen()) SendImage(code);
  closeDialog();
  resetParam();
  return 1;
}

void Dialog::closeDialog() {
  stopPenReader();
  if (sdkBound() && zqClose) {
    const int r = zqClose();
    if (r != 1) WriteLog("zqClose fail", r);
  }
  std::memset(&m_devInfo, 0, sizeof m_devInfo);
  m_bOpen = false;
  m_bFprMode = false;
  WriteLog("closeDialog", 0);
  freeImages();
  if (isOpen()) hide();
  if (m_nTimerId != 0) m_nIdle = nConfirmTimeout;
}

// ---- command dispatcher -----------------------------------------------------------

void Dialog::reply(const std::string& command, long id, int code, const std::string& message) {
  if (m_pServer) m_pServer->sendMessage(command, id, code, message);
}

int Dialog::getDeviceStatus(long id) {
  if (!sdkBound() && !Loadzqkvo()) {
    if (id >= 1) reply("ZQGetDeviceStatus", id, 3, kLoadFail);
    return -20;
  }
  int r = zqGetDeviceStatus();
  const inkserve::StatusText st = inkserve::deviceStatusText(r);
  if (r != 1) WriteLog("zqGetDeviceStatus", r);
  std::string fragment = quotedMessage(st.text);
  if (r == 1) {
    // The SDK leaves the identity untouched when it reads none: start clean.
    std::memset(&m_devInfo, 0, sizeof m_devInfo);
    r = zqGetDeviceInfo ? zqGetDeviceInfo(&m_devInfo) : -1;
    fragment += inkserve::fitAspectRatio(m_devInfo.pid, nWidth, nHeight);
  }
  if (id >= 1) reply("ZQGetDeviceStatus", id, st.code, fragment);
  return r;
}

void Dialog::takeSigning(long id, const std::string& origin) {
  if (origin != m_strSignOrigin) {
    // Another origin's signing: what the last one left is not for it, and a
    // ZQGetSign waiting from the old origin does not get the new signature.
    hexed.clear();
    m_points.clear();
    m_nPointCount = 0;
    m_nSignClient = -1;
    m_strSignOrigin = origin;
  }
  m_nSignOwner = id;
}

void Dialog::GetParam() {
  const SignDataParam req = m_request.signParam.value<SignDataParam>();
  qDebug("wnd: %d %d %d %d", req.nOrgX, req.nOrgY, req.nWidth, req.nHeight);
  inkserve::applyRequestParams(settings(), req, m_devInfo);
  WriteLog("nFingerCap", nFingerCap);
}

void Dialog::getHttpProcessCmd(long fdclient, QVariant params) {
  if (fdclient <= 0) {
    endSign(3);
    return;
  }
  if (!m_mutex.tryLock()) return;
  m_request = params.canConvert<HttpDataInfo>() ? params.value<HttpDataInfo>() : HttpDataInfo{};
  const std::string& cmd = m_request.command;

  if (cmd == "close") {
    // The connection is gone: it can no longer be the target of any reply.
    for (long* target : {&m_nClient, &m_nSignClient, &m_nSignOwner, &m_nRedrawClient})
      if (*target == fdclient) *target = -1;
    m_mutex.unlock();
    return;
  }
  m_nClient = fdclient;
  char line[128];
  std::snprintf(line, sizeof line, "\t @@@@@%s", cmd.c_str());
  WriteLog(line, 0);

  const bool httpClient = m_pServer && m_pServer->getClientKind(fdclient) == httpreply::kHttpClient;
  // The results of a signing (image, pen data) are given only to requests of
  // the origin that started it.
  const bool sameOrigin = m_request.origin == m_strSignOrigin;

  if (cmd == "ZQGetDeviceStatus") {
    getDeviceStatus(fdclient);
  } else if (cmd == "ZQGetDeviceId") {
    if (!sdkBound() && !Loadzqkvo()) {
      reply(cmd, fdclient, 3, kLoadFail);
    } else {
      if (m_devInfo.pid == 0 && zqGetDeviceInfo) zqGetDeviceInfo(&m_devInfo);
      const std::string id = inkserve::deviceIdText(m_devInfo);
      if (!id.empty())
        reply(cmd, fdclient, 0, "\"message\":\"Success\",\"deviceId\":\"" + id + "\"");
      else
        reply(cmd, fdclient, 5, "\"message\":\"No Id\"");
    }
  } else if (cmd == "ZQInitialize") {
    takeSigning(fdclient, m_request.origin);
    GetParam();
    if (nFingerCap != m_nLastMode && isOpen() && (nWidth != m_nInkWidth || nHeight != m_nInkHeight))
      closeDialog();
    if (on_openButton_clicked() == 1)
      reply(cmd, fdclient, 0, "\"message\":\"ZQInitialize success\"");
    else
      endSign(3);
  } else if (cmd == "ZQFinalize") {
    if (isOpen()) endSign(0);
    reply(cmd, fdclient, 0, "\"message\":\"ZQFinalize success\"");
  } else if (cmd == "ZQClearPenSign") {
    // A hidden window opens a signing; otherwise, or when that fails, clear.
    if (isHidden()) takeSigning(fdclient, m_request.origin);
    if (!(isHidden() && on_openButton_clicked() == 1)) clearSign();
    reply(cmd, fdclient, 0, "\"message\":\"ZQClearSign success\"");
  } else if (cmd == "ZQGetSign") {
    if (isHidden() || !sameOrigin) {
      // Answered now, from the stored image: this connection does not stay
      // the target of the next signing's reply.
      if (sameOrigin && !hexed.isEmpty())
        reply(cmd, fdclient, 0, "\"message\":\"" + base64_title + hexed.toStdString() + "\"");
      else
        reply(cmd, fdclient, 2, "\"message\":\"no Sign\"");
    } else if (httpClient) {
      m_nSignClient = m_nClient;
    } else if (m_nSignClient < 0) {
      // The page asks on its WebSocket: the signature comes there.
      m_nSignOwner = fdclient;
    }
  } else if (cmd == "ZQCapFinger") {
    takeSigning(fdclient, m_request.origin);
    GetParam();
    if (isOpen()) closeDialog();
    nFingerCap = 2;
    if (on_openButton_clicked() == 1)
      reply(cmd, fdclient, 0, "\"message\":\"ZQCapFinger success\"");
    else
      endSign(3);
  } else if (cmd == "ZQGetSignSourceData") {
    if (!isHidden())
      reply("getSignSourceData", fdclient, 2, "\"message\":\"no Sign\"");
    else if (sameOrigin)
      GetSignSourceData();
    else
      reply(cmd, fdclient, 2, "\"message\":\"no Sign\"");
  } else if (cmd == "ZQLoadSignSourceData") {
    const SignDataParam req = m_request.signParam.value<SignDataParam>();
    if (req.sourceData.empty())
      reply(cmd, fdclient, -1, "\"message\":\"no source data\"");
    else
      m_strSourceData = req.sourceData;
    if (!m_strSourceData.empty()) RedrawSign();
  } else if (cmd == "ZQGetOS") {
    reply(cmd, fdclient, 0, "\"message\":\"os:linux\"");
  } else {
    reply(cmd, fdclient, -1, "\"message\":\"no function\"");
  }
  m_mutex.unlock();
}
