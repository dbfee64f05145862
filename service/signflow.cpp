// The life of a signing: binding the pad SDK, opening the pad, the ink road
// (pen packets -> SDK ink engine -> window image), clearing, the idle timer,
// ending and closing, the reply image, and the export and replay of the
// recorded pen points. Also the globals a signing shares with the window.
#include "dialog.h"

#include "replyimage.h"
#include "replytext.h"
#include "servicelog.h"
#include "signthreads.h"
#include "sourcedata.h"

#include <QGuiApplication>
#include <QLibrary>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <QTimerEvent>

#include <cstdlib>
#include <cstring>

unsigned char* g_pBmpBuf = nullptr;
uchar* imageData = nullptr;
QImage* Fprimg = nullptr;
QByteArray hexed;
std::string base64_title;
ZQRectangleRec g_rect{};

namespace {

size_t bufferBytes(int w, int h) { return size_t(w) * size_t(h) * 4; }

// How long a new load waits for the replay it stops: three waits of 6 ms.
constexpr int kReplayHandOverMs = 3 * 6;

}  // namespace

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
  releaseFprImage();
  m_rcInkDirty = QRect();
  m_rcInkStrokes = QRect();
}

// ---- signing life ---------------------------------------------------------------

void Dialog::resetParam() {
  // A ZQGetSign still waiting hears that the signing ended without a
  // signature, rather than nothing at all.
  noSignToWaiting();
  m_nSignOwner = {};
  m_nSignOpener = -1;
  m_settings = inkserve::SignSettings{};
  m_nLastMode = -1;
  publishReplyTargets();
}

bool Dialog::IsValideSign() const {
  switch (m_settings.nFingerCap) {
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
    reply("ZQInitialize", m_nClient, 3, replytext::kLoadFail);
    return -20;
  }
  clearSign();
  if (m_devInfo.vid != inkserve::kPadVendor) {
    const int r = getDeviceStatus(-1);
    if (r != 1) {
      reply("ZQInitialize", m_nClient, -102, replytext::kNoDevice);
      return r;
    }
  }
  if (!getSize()) {
    // No usable ink area on this screen: refused like a pad that cannot open,
    // and the pad, opened for its identity, closed before the page hears it.
    closeDialog();
    reply("ZQInitialize", m_nClient, 1, replytext::kOpenFail);
    return -4;
  }
  return openSigning();
}

int Dialog::clearSign() {
  if (!hexed.isEmpty()) hexed.clear();
  m_nIdle = 0;
  // A cleared fingerprint no longer ends the signing.
  ++m_nFprGen;
  releaseFprImage();
  if (m_bOpen && (m_settings.nFingerCap == 0 || m_settings.nFingerCap == 1)) {
    if (m_bFprMode && zqSignMode) zqSignMode();
    m_bFprMode = false;
    if (g_pBmpBuf && zqClearSign) zqClearSign();
  }
  m_nPointCount = 0;
  m_points.clear();
  m_nLastCount = 0;
  // The next pen-down begins a stroke of its own: the engine's points are gone.
  m_nLastStatus = 0;
  markAllInkChanged();
  copyInkToWindow();
  update();
  return 1;
}

int Dialog::endSign(int code) {
  finishSigning(code, ReplyTarget{});
  return 1;
}

bool Dialog::finishSigning(int code, const ReplyTarget& to) {
  if (code == 1 && !isOpen()) return false;
  WriteLog("endSign ", code);
  bool replied = false;
  if (isOpen()) replied = SendImage(code, to.id >= 0 ? std::vector{to} : signReplyTargets());
  // The waiting requests have had their answer; without one (an aborted
  // signing, an image type without an encoder, a window already closed)
  // resetParam answers them "no Sign".
  if (replied && to.id < 0) m_nSignClient.clear();
  closeDialog();
  resetParam();
  return replied;
}

void Dialog::closeDialog() {
  // Closing the pad first ends the reader's packet wait at once, so the
  // reader is stopped within the close's own pause instead of after it.
  if (m_pThread) m_pThread->m_bStop = true;
  if (sdkBound() && zqClose) {
    const int r = zqClose();
    if (r != 1) WriteLog("zqClose fail", r);
  }
  stopPenReader();
  std::memset(&m_devInfo, 0, sizeof m_devInfo);
  m_bOpen = false;
  m_bFprMode = false;
  stopFprCapture();
  WriteLog("closeDialog", 0);
  freeImages();
  if (isOpen()) hide();
  if (m_nTimerId != 0) m_nIdle = m_settings.nConfirmTimeout;
}

// ---- open --------------------------------------------------------------------

int Dialog::openSigning() {
  const bool signMode = m_settings.nFingerCap == 0 || m_settings.nFingerCap == 1;
  const QSize ink(m_nInkWidth, m_nInkHeight);
  // A second open with another window size: the SDK keeps the size of its
  // ZQInit, so the signing is closed and opened anew rather than letting the
  // engine draw past a buffer of the new size.
  // A replay still running would go on drawing into this signing and, at its
  // end, close it; it stops here and its window image goes with it.
  const bool replaying = m_pRedrawThread != nullptr;
  if (replaying) stopRedraw(50);
  if (replaying || (m_pImage && m_pImage->size() != ink)) {
    // Same pad, same request: what is known of the pad stays known (its model
    // decides the fingerprint rule and the aspect ratio of later requests).
    const inkserve::tagZQDEVINFO pad = m_devInfo;
    closeDialog();
    m_devInfo = pad;
    m_nIdle = 0;
  }
  if (signMode) {
    if (!m_bOpen) {
      const int r = zqInit(m_nInkWidth, m_nInkHeight);
      if (r != 1) {
        WriteLog("zqInit fail", r);
        if (r == -7) zqClose();
        reply("ZQInitialize", m_nClient, 1, replytext::kOpenFail);
        return -4;
      }
    }
    m_bOpen = true;
    m_bFprMode = false;
    // Every stroke of a new signing begins with a pen-down, also when the
    // last signing ended in the middle of one.
    m_nLastStatus = 0;
  }
  if (!m_pImage) {
    m_pImage = new QImage(m_nInkWidth, m_nInkHeight, QImage::Format_ARGB32);
    imageData = nullptr;
  }
  if (!imageData) imageData = m_pImage->bits();
  if (!g_pBmpBuf)
    g_pBmpBuf = static_cast<unsigned char*>(std::calloc(bufferBytes(m_nInkWidth, m_nInkHeight), 1));
  if (!g_pBmpBuf || !imageData) {
    WriteLog("ink buffer allocation fail", 0);
    reply("ZQInitialize", m_nClient, 1, replytext::kOpenFail);
    return -4;
  }

  if (signMode) {
    m_pEngine = zqPenSet(m_nInkWidth, m_nInkHeight, g_pBmpBuf, m_settings.nPenColor, 3,
                         float(m_settings.nPenWidth));
    zqSetBkColor(m_pEngine, m_settings.nBackColor);
    markAllInkChanged();
    copyInkToWindow();
    update();
    if (!m_pThread) {
      registerSignThreadTypes();
      m_pThread = new Thread();
      m_pThread->m_bStop = false;
      connect(m_pThread, &Thread::sendMsg, this, &Dialog::receiveMsg, Qt::QueuedConnection);
      connect(m_pThread, &Thread::signingGone, this, &Dialog::checkPadGone, Qt::QueuedConnection);
    }
    m_pThread->start(QThread::InheritPriority);
  } else {
    m_pImage->fill(Qt::transparent);
    update();
    if (CapFinger() == 0) return 0;
  }
  if (m_nTimerId == 0) m_nTimerId = startTimer(1000, Qt::CoarseTimer);
  if (m_settings.showDialog == 0)
    showMinimized();
  else
    show();
  m_nLastMode = m_settings.nFingerCap;
  return 1;
}

// ---- idle timer ------------------------------------------------------------------

void Dialog::timerEvent(QTimerEvent* event) {
  if (event->timerId() != m_nTimerId) return;
  if (m_nIdle < m_settings.nConfirmTimeout) {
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

// ---- pen road -------------------------------------------------------------------

// The ink buffer and the window image are made together at one size; the
// image's own size bounds every copy, whatever the layout has set meanwhile.
QRect Dialog::inkBounds() const {
  return m_pImage ? m_pImage->rect().intersected(QRect(0, 0, m_nInkWidth, m_nInkHeight)) : QRect();
}

void Dialog::markInkChanged(const ZQRectangleRec& changed) {
  // The engine's rectangles have exclusive right and bottom edges.
  if (changed.left >= changed.right || changed.top >= changed.bottom) return;
  const QRect r =
      QRect(QPoint(changed.left, changed.top), QPoint(changed.right - 1, changed.bottom - 1))
          .intersected(inkBounds());
  m_rcInkDirty |= r;
  m_rcInkStrokes |= r;
}

void Dialog::markAllInkChanged() {
  const QRect all = inkBounds();
  m_rcInkDirty = all;
  // The buffer was rewritten as a whole (background, clear): where ink lies
  // is found once here; from now on the engine reports every change, so the
  // reply's ink box need not scan the whole buffer again.
  m_rcInkStrokes = g_pBmpBuf && m_pImage
                       ? replyimage::inkExtent(reinterpret_cast<const uint32_t*>(g_pBmpBuf),
                                               m_pImage->width(), m_pImage->height(), all)
                       : QRect();
}

// Shows what the ink engine drew: the part of the ink buffer changed since the
// last copy into the window image, both B,G,R,A at the ink size. Returns the
// area copied (image coordinates, empty when nothing was to copy).
QRect Dialog::copyInkToWindow() {
  const QRect r = m_rcInkDirty.intersected(inkBounds());
  m_rcInkDirty = QRect();
  if (!imageData || !g_pBmpBuf || r.isEmpty()) return QRect();
  const size_t stride = size_t(m_pImage->width()) * 4;
  const size_t offset = size_t(r.top()) * stride + size_t(r.left()) * 4;
  const size_t rowBytes = size_t(r.width()) * 4;
  if (rowBytes == stride) {
    std::memcpy(imageData + offset, g_pBmpBuf + offset, rowBytes * size_t(r.height()));
  } else {
    for (int y = 0; y < r.height(); ++y)
      std::memcpy(imageData + offset + size_t(y) * stride, g_pBmpBuf + offset + size_t(y) * stride,
                  rowBytes);
  }
  return r;
}

// A pen stroke call of the engine: the record is preset to the whole buffer so
// that an engine that leaves it untouched still gets everything shown.
ZQRectangleRec* Dialog::strokeRecord() {
  g_rect = {0, 0, m_nInkWidth, m_nInkHeight};
  return &g_rect;
}

void Dialog::receiveMsg(const ZQPACKET& packet) {
  if (!m_bOpen) return;
  if (packet.status == 16) {
    clearSign();
    return;
  }
  if (packet.status == 32) {
    if (m_settings.nFingerCap == 2) {
      if (CapFinger() == 0) endSign(0);
    } else if (m_nPointCount < 20) {
      // Too little to be a signature: the signing starts over, the count
      // and the recorded points together with the pad and the ink, so that
      // a later OK cannot count points whose ink is gone.
      clearSign();
    } else if (m_settings.nFingerCap == 0) {
      endSign(0);
    } else if (CapFinger() == 0) {
      endSign(0);
    }
    return;
  }
  const int x = int(packet.x);
  const int y = int(packet.y);
  PenPoint point;
  point.x = quint16(x);
  point.y = quint16(y);
  point.pressure = quint16(int(double(packet.pressure) * 1024.0));
  point.state = 0;

  if (m_nLastStatus == 0 && packet.status == 1) {
    ++m_nPointCount;
    zqBeginStroke(m_pEngine);
    point.pressure = 0;
    m_points.append(point);
  } else if (m_nLastStatus == 1 && packet.status == 1) {
    ++m_nPointCount;
    m_points.append(point);
    zqStrokePoint(m_pEngine, float(x), float(y), packet.pressure, strokeRecord());
    markInkChanged(g_rect);
  } else if (m_nLastStatus == 1 && packet.status == 0) {
    ++m_nPointCount;
    m_points.append(point);
    zqEndStroke(m_pEngine, strokeRecord());
    markInkChanged(g_rect);
  }
  m_nLastStatus = packet.status == 1 ? 1 : 0;
  // Only what the engine changed is copied and repainted: at full screen a
  // whole copy and repaint per packet would cost several milliseconds.
  showInk();
}

void Dialog::checkPadGone() {
  if (!m_bOpen || m_bFprMode || !isOpen()) return;
  if (zqGetDeviceStatus && zqGetDeviceStatus() == 1) return;
  // The SDK ended the signing when the pad was pulled out; nothing more can
  // be signed, so the page waiting for the result hears now that there is
  // no signature rather than when it gives up.
  WriteLog("pad removed", 0);
  hexed.clear();
  reply("ZQGetSign", signReplyTargets(), 2, replytext::kNoSign);
  m_nSignClient.clear();
  closeDialog();
  resetParam();
}

void Dialog::stopPenReader() {
  if (!m_pThread) return;
  if (m_pThread->isRunning()) {
    m_pThread->m_bStop = true;
    for (int i = 0; i < 4 && m_pThread->isRunning(); ++i) m_pThread->wait(200);
  }
  if (!m_pThread->isRunning()) {
    disconnect(m_pThread, nullptr, this, nullptr);
    delete m_pThread;
    m_pThread = nullptr;
  }
}

// ---- reply image ------------------------------------------------------------------

void Dialog::GetRealRect(QRect& box) {
  const QRect* finger = (m_settings.nFingerCap == 1 && Fprimg) ? &m_rcFinger : nullptr;
  // No pixel outside the noted stroke areas can be ink, so only they are
  // searched: the same box as a scan of the whole buffer.
  const QRect extent =
      g_pBmpBuf && m_pImage
          ? replyimage::inkExtent(reinterpret_cast<const uint32_t*>(g_pBmpBuf), m_pImage->width(),
                                  m_pImage->height(), m_rcInkStrokes.intersected(inkBounds()))
          : QRect();
  box = replyimage::growBox(extent, finger);
}

bool Dialog::SendImage(int code, const std::vector<ReplyTarget>& targets) {
  // The page that started the signing and its ZQGetSign requests waiting
  // for the result; never merely the connection that spoke last.
  if (code == 2) {
    reply("ZQGetSign", targets, 4, replytext::kCancelSign);
    return true;
  }
  if (code == 3) return false;
  if (!m_pImage || !IsValideSign()) {
    hexed.clear();
    if (code == 1) reply("ZQGetSign", targets, 3, replytext::kTimeout);
    if (code == 0) reply("ZQGetSign", targets, 2, replytext::kNoSign);
    return code == 0 || code == 1;
  }
  if (m_settings.nImageType == 2 || m_settings.nImageType == 3)
    base64_title = replyimage::dataUrlPrefix(m_settings.nImageType);

  if (m_settings.nFingerCap == 2) {
    // The fingerprint alone is always PNG, and its prefix says so.
    hexed = replyimage::encodeBase64(*Fprimg, 3, m_settings.nBackColor);
    base64_title = replyimage::dataUrlPrefix(3);
  } else {
    if (Fprimg) {
      QPainter painter(m_pImage);
      painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
      painter.drawImage(m_rcFinger, *Fprimg, QRect(0, 0, g_nImgWidth, g_nImgHeight));
    }
    QRect box;
    GetRealRect(box);
    const replyimage::Plan plan = replyimage::plan(box, m_settings.nWidth, m_settings.nHeight,
                                                   m_settings.nImageWidth, m_settings.nImageHeight);
    hexed = replyimage::encodeBase64(replyimage::render(*m_pImage, plan), m_settings.nImageType,
                                     m_settings.nBackColor);
  }
  if (hexed.isEmpty()) {
    WriteLog("no reply image", m_settings.nImageType);
    return false;
  }
  std::string message;
  message.reserve(size_t(hexed.size()) + base64_title.size() + 16);
  message += replytext::kMessageKey;
  message += base64_title;
  message.append(hexed.constData(), size_t(hexed.size()));
  message += "\"";
  reply("ZQGetSign", targets, 0, message);
  return true;
}

// ---- pen source data ---------------------------------------------------------------

void Dialog::GetSignSourceData() {
  // Answered on the spot: the reply goes to the connection that asked.
  const long target = m_nClient;
  if (m_points.isEmpty()) {
    reply("ZQGetSignSourceData", target, 2, replytext::kNoSign);
    return;
  }
  const std::string data =
      sourcedata::exportJson(m_points, m_nInkWidth, m_nInkHeight,
                             int(int16_t(m_devInfo.pressLevels)), m_settings.nPenWidth);
  reply("ZQGetSignSourceData", target, 0, std::string(replytext::kSuccess) + ",\"data\":" + data);
}

void Dialog::RedrawSign() {
  const std::string text = m_settings.m_strSourceData;
  // A replay takes the window over: a signing still open ends as cancelled
  // (also one whose capture set-up waits for the last capture thread, and
  // with it every ZQGetSign waiting for it), and the idle timer of an
  // earlier signing must not end the replay.
  if (m_bOpen || m_bFprSetupPending) endSign(2);
  if (m_nTimerId != 0) {
    killTimer(m_nTimerId);
    m_nTimerId = 0;
    m_nIdle = 0;
  }

  const sourcedata::Load load = sourcedata::parse(text);
  if (!load.json) resetParam();
  QByteArray records;
  const sourcedata::Verdict verdict =
      sourcedata::check(load, m_settings.nTitleHeight, layoutScreen().size(), &records);
  if (verdict == sourcedata::Verdict::BadWindow || verdict == sourcedata::Verdict::BadPen ||
      verdict == sourcedata::Verdict::TooMany) {
    WriteLog("source data refused", int(verdict));
    reply("ZQLoadSignSourceData", m_nClient, -1, replytext::kInvalidSourceData);
    return;
  }
  if (load.wndWidth) m_settings.nWidth = *load.wndWidth;
  if (load.wndHeight) m_settings.nHeight = m_settings.nTitleHeight + *load.wndHeight + 10;
  if (load.pressLevel) m_devInfo.pressLevels = uint16_t(*load.pressLevel);
  if (load.penWidth) m_settings.nPenWidth = *load.penWidth;
  if (verdict == sourcedata::Verdict::TooShort) {
    // Nothing to replay; the page is told so rather than left waiting.
    reply("ZQLoadSignSourceData", m_nClient, -1, replytext::kInvalidSourceData);
    return;
  }

  if (!getSize()) {
    reply("ZQLoadSignSourceData", m_nClient, -1, replytext::kInvalidSourceData);
    return;
  }
  // A replay still running gives way, its load answered now. This load is
  // replayed only when that replay has ended within its three short waits;
  // otherwise it is stopped as well, and the window goes.
  if (!stopRedraw(kReplayHandOverMs)) {
    reply("ZQLoadSignSourceData", m_nClient, -1, replytext::kReplayStopped);
    closeDialog();
    return;
  }
  const auto replayFailed = [this] {
    reply("ZQLoadSignSourceData", m_nClient, -1, replytext::kReplayFailed);
    if (isOpen()) closeDialog();
  };
  if (!sdkBound()) {
    replayFailed();
    return;
  }
  m_nInkWidth = (m_settings.nWidth + 3) / 4 * 4;
  m_nInkHeight = m_settings.nHeight;
  const QSize ink(m_nInkWidth, m_nInkHeight);
  if (!m_pImage || m_pImage->size() != ink) {
    // The SDK's engine may still point into the buffer about to be freed
    // (a replay that has just been stopped); close it first.
    if (m_pEngine) zqClose();
    m_pEngine = nullptr;
    delete m_pImage;
    m_pImage = new QImage(ink, QImage::Format_ARGB32);
    std::free(g_pBmpBuf);
    g_pBmpBuf = nullptr;
  }
  m_pImage->fill(Qt::transparent);
  imageData = m_pImage->bits();
  if (!g_pBmpBuf)
    g_pBmpBuf = static_cast<unsigned char*>(std::calloc(bufferBytes(m_nInkWidth, m_nInkHeight), 1));
  update();
  if (!g_pBmpBuf || !imageData) {
    replayFailed();
    return;
  }

  // Outside a signing the SDK draws at the size given to ZQPenSet, so the
  // replay binds its own buffer without opening the pad.
  m_pEngine = zqPenSet(m_nInkWidth, m_nInkHeight, g_pBmpBuf, m_settings.nPenColor, 3,
                       float(m_settings.nPenWidth));
  if (!m_pEngine) {
    replayFailed();
    return;
  }
  zqSetBkColor(m_pEngine, m_settings.nBackColor);
  markAllInkChanged();
  copyInkToWindow();
  show();

  // The replay's one answer goes to this load, at its end or when it is stopped.
  m_nRedrawClient = m_request;
  registerSignThreadTypes();
  m_pRedrawThread = new RedrawThread(records);
  const quint64 gen = ++m_nReplayGen;
  connect(
      m_pRedrawThread, &RedrawThread::sendPoint, this,
      [this, gen](PenPoint p) {
        if (gen == m_nReplayGen) receivePoint(p);
      },
      Qt::QueuedConnection);
  // The end of a replay stopped meanwhile may still be queued; it must not
  // end the replay that took its place.
  connect(
      m_pRedrawThread, &QThread::finished, this,
      [this, gen] {
        if (gen == m_nReplayGen) destroyth();
      },
      Qt::QueuedConnection);
  m_pRedrawThread->start(QThread::InheritPriority);
}

void Dialog::receivePoint(PenPoint p) {
  if (!isVisible()) return;
  if (int16_t(p.pressure) > 0) {
    m_bPenDown = true;
    if (m_nLastStatus == 0) {
      zqBeginStroke(m_pEngine);
    } else {
      zqStrokePoint(m_pEngine, float(int16_t(p.x)), float(int16_t(p.y)),
                    float(p.pressure) * (1.0f / 1024.0f), strokeRecord());
      markInkChanged(g_rect);
    }
  } else {
    m_bPenDown = false;
    if (m_nLastStatus == 1) {
      zqEndStroke(m_pEngine, strokeRecord());
      markInkChanged(g_rect);
    }
  }
  showInk();
  m_nLastStatus = m_bPenDown ? 1 : 0;
}

void Dialog::destroyth() {
  WriteLog("destroyth", 0);
  if (!m_pRedrawThread) return;
  m_pRedrawThread->deleteLater();
  m_pRedrawThread = nullptr;
  if (sdkBound()) zqClose();
  closeDialog();
  if (m_nRedrawClient.id >= 0)
    reply("ZQLoadSignSourceData", m_nRedrawClient, 0, replytext::kSuccess);
  m_nRedrawClient = {};
  publishReplyTargets();
}

bool Dialog::stopRedraw(int waitMs) {
  if (!m_pRedrawThread) return true;
  // Disconnecting does not take back points already queued to this thread.
  ++m_nReplayGen;
  RedrawThread* t = m_pRedrawThread;
  m_pRedrawThread = nullptr;
  disconnect(t, nullptr, this, nullptr);
  // A replay that has run to its end, its end not yet handled here, was
  // not stopped: its load hears so.
  const bool complete = t->isFinished();
  t->stop();
  if (m_nRedrawClient.id >= 0)
    reply("ZQLoadSignSourceData", m_nRedrawClient, complete ? 0 : -1,
          complete ? replytext::kSuccess : replytext::kReplayStopped);
  m_nRedrawClient = {};
  // A stopped replay ends within moments. Should it still be finishing (its
  // last log line) after the wait, it deletes itself once done rather than
  // holding up the GUI thread.
  if (waitMs < 0 || t->wait(static_cast<unsigned long>(waitMs))) {
    t->wait();
    delete t;
    return true;
  }
  connect(t, &QThread::finished, t, &QObject::deleteLater);
  if (t->isFinished()) t->deleteLater();
  return false;
}
