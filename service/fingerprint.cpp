// Fingerprint capture in the window: the set-up that binds and opens the
// reader of the pad's module and starts the capture thread, the hand-over of
// the finished image and its placement, and the capture's end with the
// signing. The thread itself is FprThread (fprthread.cpp), the library
// binding FprLibraries (fprlibs.cpp).
#include "dialog.h"

#include "fprbmp.h"
#include "fprimage.h"
#include "fprthread.h"
#include "replytext.h"
#include "servicelog.h"

#include <QTimer>

namespace {

constexpr const char* kCapFinger = "ZQCapFinger";

}  // namespace

void Dialog::releaseFprImage() {
  delete Fprimg;
  Fprimg = nullptr;
  // A later mode-1 placement starts from its own ink box (GetRealRect takes
  // the fingerprint's rectangle in while it is set).
  m_rcFinger = QRect();
}

int Dialog::Loadzqfpr(int type) {
  return m_fprLibs.Loadzqfpr(type, [this](int code, const char* message) {
    reply(kCapFinger, m_fprAsker, code, message);
  });
}

int Dialog::openFprReader() {
  const auto replyFail = [this](int code, const char* message) {
    reply(kCapFinger, m_fprAsker, code, message);
  };
  if (g_nFprType == inkserve::kFprCaptureLibrary) {
    if (Loadzqfpr(0) == 0) return 0;
    const int r = zqFprInit();
    if (r != 1) {
      WriteLog("zqFprInit fail ", r);
      replyFail(-2, replytext::kFprInitFail);
      return 0;
    }
    g_nFprCannel = zqFprGetChalCount();
    if (g_nFprCannel < 1) {
      WriteLog("zqFprGetChalCount fail ", g_nFprCannel);
      zqFprClose();
      replyFail(-2, replytext::kFprNotConnected);
      return 0;
    }
    int w = 0, h = 0;
    const int size = zqFprGetImageInfo(g_nFprCannel, &w, &h);
    // A size the tint buffer cannot hold is refused before the thread
    // allocates anything from it.
    if (size < 0 || !inkserve::fprFrameSizeOk(w, h)) {
      if (size >= 0) WriteLog("fingerprint frame size refused", w);
      zqFprClose();
      replyFail(-2, replytext::kFprOpenFail);
      return 0;
    }
    g_nImgWidth = w;
    g_nImgHeight = h;
    return 1;
  }
  if (g_nFprType == inkserve::kFprScanner) {
    if (Loadzqfpr(1) == 0) return 0;
    int r = BexInit();
    if (r != 0) {
      WriteLog("BexInit fail ", r);
      replyFail(-2, replytext::kBexInitFail);
      return 0;
    }
    unsigned int count = 0;
    r = BexGetDeviceCount(&count);
    g_nFprCannel = static_cast<int>(count);
    if (r != 0 || g_nFprCannel < 1) {
      BexFree();
      WriteLog("BexGetDevCont fail ", r);
      replyFail(-2, replytext::kFprNotConnected);
      return 0;
    }
    r = BexOpenDevice(&g_FprHandle, 0);
    if (r != 0) {
      BexFree();
      WriteLog("BexOpenDev fail ", r);
      replyFail(-2, replytext::kFprOpenFail);
      return 0;
    }
    int w = 0, h = 0, resolution = 0;
    r = BexGetImgInfo(g_FprHandle, &w, &h, &resolution);
    if (r != 0 || !inkserve::fprFrameSizeOk(w, h)) {
      BexCloseDevice(&g_FprHandle);
      BexFree();
      WriteLog(r != 0 ? "BexGetImgInfo fail " : "fingerprint frame size refused", r != 0 ? r : w);
      replyFail(-2, replytext::kFprInfoFail);
      return 0;
    }
    g_nImgWidth = w;
    g_nImgHeight = h;
    return 1;
  }
  replyFail(-1, replytext::kNoFingerprintDevice);
  return 0;
}

void Dialog::closeFprReader() {
  if (g_nFprType == inkserve::kFprCaptureLibrary) {
    zqFprClose();
  } else if (g_nFprType == inkserve::kFprScanner) {
    BexCloseDevice(&g_FprHandle);
    BexFree();
  }
}

int Dialog::CapFinger() {
  // The command that asks for the capture hears of its failure; a capture
  // that the signing starts (the pad's OK key) answers whoever the signing
  // answers, never whichever page spoke last.
  m_fprAsker = m_bHandling ? std::vector{m_request} : signReplyTargets();
  if (m_settings.nFingerCap == 1 && m_nPointCount < 20) {
    reply(kCapFinger, m_fprAsker, -3, replytext::kNoSignData);
    return 0;
  }
  if (m_pFprThread && m_pFprThread->isRunning()) {
    if (m_pFprThread->m_bStop) {
      // The previous signing's capture is still inside a reader call: no
      // two threads may be in a reader library at once, and its end unloads
      // the libraries. The set-up goes on when it has ended (destroyFprth).
      m_bFprSetupPending = true;
      WriteLog("CapFinger waits for the last capture", 0);
      return 1;
    }
    if (!m_bFprMode) {
      if (zqFprMode) zqFprMode();
      m_bFprMode = true;
    }
    return 1;
  }
  WriteLog("CapFinger", 0);
  if (zqGetFprType) {
    zqGetFprType(&g_nFprType);
    WriteLog("g_nFprType", g_nFprType);
  } else {
    g_nFprType = 0;
    WriteLog("g_nFprType", 0);
  }
  if (openFprReader() == 0) return 0;
  m_fprLibs.bindTint();
  if (!m_bFprMode) {
    if (!zqFprMode || zqFprMode() != 1) {
      WriteLog("zqFprMode fail", 1);
      closeFprReader();
      reply(kCapFinger, m_fprAsker, 1, replytext::kOpenFail);
      return 0;
    }
    m_bFprMode = true;
  }
  m_bOpen = true;
  if (Fprimg) {
    releaseFprImage();
    update();
  }
  if (!m_pFprThread) {
    m_pFprThread = new FprThread();
    connect(m_pFprThread, &QThread::finished, this, &Dialog::destroyFprth, Qt::QueuedConnection);
  }
  if (!m_pFprLink) {
    m_pFprLink = new QObject(this);
    connect(
        m_pFprThread, &FprThread::sendFpr, m_pFprLink,
        [this](QImage image) { receiveFpr(std::move(image)); }, Qt::QueuedConnection);
  }
  m_pFprThread->m_bStop = false;
  m_pFprThread->start(QThread::InheritPriority);
  WriteLog("Fprthread isRun", m_pFprThread->isRunning() ? 1 : 0);
  return 1;
}

void Dialog::receiveFpr(QImage image) {
  releaseFprImage();
  Fprimg = new QImage(std::move(image));
  DrawFinger();
  // The signing ends on the confirm timer's next tick, two seconds from
  // now, unless it ended or was cleared meanwhile.
  const quint64 gen = m_nFprGen;
  QTimer::singleShot(2000, this, [this, gen] {
    if (gen == m_nFprGen) m_nIdle = m_settings.nConfirmTimeout;
  });
}

void Dialog::DrawFinger() {
  if (m_settings.nFingerCap == 1)
    GetRealRect(m_rcInkBox);
  else if (m_settings.nFingerCap == 2)
    m_rcInkBox = QRect(QPoint(0, 0),
                       QPoint(m_rcInk.right() - m_rcInk.left(), m_rcInk.bottom() - m_rcInk.top()));
  m_rcFinger = inkserve::fingerPlacement(m_settings.nFingerCap, m_rcInkBox, m_nInkHeight,
                                         g_nImgWidth, g_nImgHeight);
  update();
}

void Dialog::destroyFprth() {
  // A capture started again on the same object keeps it until its own end.
  if (!m_pFprThread || m_pFprThread->isRunning()) return;
  m_pFprThread->wait();
  if (m_bFprUnloadPending) {
    m_bFprUnloadPending = false;
    m_fprLibs.unload();
  }
  delete m_pFprLink;
  m_pFprLink = nullptr;
  delete m_pFprThread;
  m_pFprThread = nullptr;
  if (m_bFprSetupPending) {
    m_bFprSetupPending = false;
    // As the caller would have: the command's signing ends without a further
    // reply; after the confirm key the waiting ZQGetSign gets "no Sign".
    if (CapFinger() == 0) endSign(m_settings.nFingerCap == 1 ? 0 : 3);
  }
}

void Dialog::stopFprCapture() {
  ++m_nFprGen;
  m_bFprSetupPending = false;
  delete m_pFprLink;
  m_pFprLink = nullptr;
  if (m_pFprThread && m_pFprThread->isRunning()) {
    m_pFprThread->requestStop();
    for (int i = 0; i < 4 && m_pFprThread->isRunning(); ++i) m_pFprThread->wait(200);
  }
  // A reader call still under way must never find its library gone.
  if (m_pFprThread && m_pFprThread->isRunning())
    m_bFprUnloadPending = true;
  else
    m_fprLibs.unload();
}
