// The signing window: the service's one top-level window and the holder of
// the whole signing state (request parameters, pad, ink image, threads and
// reply targets). Its methods live in three files: dialog.cpp (the window:
// form, layout, keys, paint, buttons), signflow.cpp (the signing's life) and
// commands.cpp (the command table of the browser protocol and its replies).
#ifndef INKSERVE_DIALOG_H
#define INKSERVE_DIALOG_H

#include "fprlibs.h"
#include "httpservice.h"
#include "layout.h"
#include "signparams.h"
#include "sourcedata.h"
#include "zqsdk.h"

#include <QByteArray>
#include <QDialog>
#include <QImage>
#include <QMutex>
#include <QRect>
#include <QVariant>
#include <QVector>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

class QLibrary;
class Ui_Dialog;
class RedrawThread;
class Thread;
class FprThread;

// Globals of a signing, shared by the window's parts.
extern unsigned char* g_pBmpBuf;  // ink buffer, B,G,R,A
extern uchar* imageData;          // pixel memory of the window image
extern QImage* Fprimg;            // captured fingerprint
extern int g_nImgWidth;
extern int g_nImgHeight;
extern QByteArray hexed;          // base64 text of the last reply image
extern std::string base64_title;  // its data-URL prefix
extern ZQRectangleRec g_rect;

// Window edges on the screen: right = left + width, bottom = top + height.
struct WindowEdges {
  int left = 0, top = 0, right = -1, bottom = -1;
};

class Dialog : public QDialog {
  Q_OBJECT
 public:
  explicit Dialog(QWidget* parent = nullptr);
  ~Dialog() override;

  // Starts the web server thread and waits for its listener; 1 when it
  // listens, 0 when it could not. Both arguments are unused.
  int CreateListen(char*, int);
  HTTPServiceThread* server() const { return m_pServer; }

  // Current signing parameters (the command dispatcher fills them).
  inkserve::SignSettings& settings() { return m_settings; }
  const inkserve::tagZQDEVINFO& deviceInfo() const { return m_devInfo; }
  QRect inkRect() const { return m_rcInk; }
  WindowEdges windowEdges() const { return m_rcWindow; }
  long currentClient() const { return m_nClient; }

  // The clock that times how long an HTTP page keeps its signing; a test
  // sets one it moves by hand.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  void setClock(Clock clock) { m_clock = std::move(clock); }

  // Device-status step: with id >= 1 it answers ZQGetDeviceStatus on that
  // connection, otherwise it only looks. Returns the SDK's result.
  int getDeviceStatus(long id);
  // Takes the signing parameters of a request under their rules.
  void GetParam(const SignDataParam& req);

  // Signing life, shared with the signing flow.
  bool Loadzqkvo();
  int on_openButton_clicked();
  int clearSign();
  int endSign(int code);
  void closeDialog();
  void resetParam();
  bool IsValideSign() const;
  // Ink bounding box of the reply, grown by 5 pixels (not clamped).
  void GetRealRect(QRect& box);
  // Sets up and starts a fingerprint capture: 1 when it runs (or will, once
  // the previous signing's capture thread has ended), 0 when it failed (its
  // reply has been sent: to the command being handled, or outside a command
  // to the signing's reply targets).
  int CapFinger();

 protected:
  bool eventFilter(QObject* obj, QEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 public slots:
  // Lays the window out from the parameters and the screen and sizes the ink
  // buffer to the ink area; false when the parameters leave no usable ink
  // area (nothing is changed then).
  bool getSize();
  void getHttpProcessCmd(long fdclient, QVariant params);
  void on_clearButton_clicked();
  void on_confirmButton_clicked();
  void on_cancelButton_clicked();
  // Pen road and replay.
  void receiveMsg(const ZQPACKET& packet);
  // The pen reader found the SDK without a signing: when the pad is gone,
  // the signing ends without a signature.
  void checkPadGone();
  void receivePoint(PenPoint pt);
  void destroyth();
  // Fingerprint road: the finished image, and the capture thread's end.
  void receiveFpr(QImage image);
  void destroyFprth();

 private:
  bool sdkBound() const;
  void unloadSdk();
  bool isOpen() const { return isVisible() || isMinimized(); }
  void reply(const std::string& command, const ReplyTarget& to, int code,
             const std::string& message);
  // The same reply to each of `to`.
  void reply(const std::string& command, const std::vector<ReplyTarget>& to, int code,
             const std::string& message);
  // A reply on connection `id` while a command is handled: it answers that
  // command's request when `id` is its connection, and no request otherwise.
  void reply(const std::string& command, long id, int code, const std::string& message);
  // Device side of the open step: pad, ink buffer, engine, reader, timer.
  int openSigning();
  // The signing about to open belongs to connection `id` of `origin`.
  void takeSigning(long id, const std::string& origin);
  // Whether `command` of `origin` must leave the open signing alone: it is
  // another page's, and that page is still there to receive its result.
  bool signingHeldFrom(const std::string& command, const std::string& origin);
  // Whether the open signing is still its page's (see signingHeldFrom).
  bool signingHeld();
  // The device-status step on the given pad record and window height: the
  // window's own, or copies that leave another page's signing as it is.
  int deviceStatus(long id, inkserve::tagZQDEVINFO& info, int& nHeight);
  // Ends the signing like endSign; its end reply goes to `to` instead of the
  // signing's reply targets when `to` names a request. True when an end
  // reply (image, cancel, time-out or "no Sign") was sent.
  bool finishSigning(int code, const ReplyTarget& to);
  // The signing's end reply for `code` to `targets`; false when there is
  // none (an aborted signing, an image type without an encoder).
  bool SendImage(int code, const std::vector<ReplyTarget>& targets);
  // Where the signing's end reply goes, once to each connection: every
  // ZQGetSign waiting for it and the owner when it is a WebSocket; with none
  // waiting, the request that started the signing (over HTTP long answered,
  // so the result is only kept for a later ZQGetSign).
  std::vector<ReplyTarget> signReplyTargets() const;
  // Whether the connection that started the signing is a WebSocket now.
  bool signOwnerIsWebSocket() const;
  // A ZQGetSign of the signing's origin waits for its end reply, one place
  // per connection; the oldest of a full list (other than the owner's
  // WebSocket) is answered "no Sign" to make room.
  void waitForSignature(const ReplyTarget& request);
  // Answers every waiting ZQGetSign "no Sign" and forgets them.
  void noSignToWaiting();
  // Tells the server which connections the window may still answer later
  // (when they changed), so that none of them is closed to make room.
  void publishReplyTargets();
  void GetSignSourceData();
  void RedrawSign();
  // The ink buffer's area that both it and the window image cover.
  QRect inkBounds() const;
  // Notes an area the engine changed (its record, right and bottom
  // exclusive), to be copied into the window image and searched for ink.
  void markInkChanged(const ZQRectangleRec& changed);
  // Notes that the ink buffer was rewritten as a whole.
  void markAllInkChanged();
  // Copies the noted part of the ink buffer into the window image (the one
  // way ink reaches it); returns the area copied.
  QRect copyInkToWindow();
  // Copies the noted part and repaints it in the ink area.
  void showInk();
  // g_rect, preset for one stroke call of the engine.
  ZQRectangleRec* strokeRecord();
  // Places the fingerprint image in the window image (m_rcFinger).
  void DrawFinger();
  // Makes the reader library of `type` ready (FprLibraries::Loadzqfpr);
  // 0 when it cannot be used, its reply sent.
  int Loadzqfpr(int type);
  // Opens the reader of g_nFprType after its library is bound; 0 when it
  // failed (reply sent, nothing left open).
  int openFprReader();
  // Closes the reader opened by openFprReader (before the thread starts).
  void closeFprReader();
  // Stops the capture thread (at most 4 waits of 200 ms) and unloads the
  // reader and quality libraries once it has ended.
  void stopFprCapture();
  // Releases the fingerprint image and its placement.
  void releaseFprImage();
  // Stops the pen reader (at most 4 waits of 200 ms) and deletes it once ended.
  void stopPenReader();
  // Ends a running replay and answers its load (unless it had already run to
  // its end). Waits up to `waitMs` for the thread, without limit when
  // negative; one still finishing after that deletes itself once done. True
  // when the thread has ended (or there was none).
  bool stopRedraw(int waitMs);
  // The screen the window is laid out on.
  QRect layoutScreen() const;
  void freeImages();

  Ui_Dialog* ui;
  // The signing parameters: the defaults, then what the requests set.
  inkserve::SignSettings m_settings;
  QLibrary* m_pSdkLib = nullptr;
  QImage* m_pImage = nullptr;
  inkserve::tagZQDEVINFO m_devInfo{};
  long m_nClient = -1;
  // The request being handled (the last one handled, between commands).
  ReplyTarget m_request;
  // True while a command is handled: what its steps answer goes to it.
  bool m_bHandling = false;
  // The ZQGetSign requests waiting for the signature, oldest first, at most
  // kMaxSignWaiters and one per connection (a WebSocket's first): each
  // hears the signing's end reply. A tab that loses the signing to another
  // tab of its origin keeps its place.
  std::vector<ReplyTarget> m_nSignClient;
  static constexpr std::size_t kMaxSignWaiters = 4;
  // Request that started the current signing: a WebSocket there hears the
  // end reply; an HTTP one only when no ZQGetSign waits.
  ReplyTarget m_nSignOwner;
  // Connection that opened the current signing or took it last, and whether
  // it is a WebSocket: an open WebSocket keeps the signing its page's, while
  // an HTTP page keeps it only by speaking at least every 10 s.
  long m_nSignOpener = -1;
  bool m_bSignOpenerWs = false;
  // When a command of the signing's origin last reached the dispatcher.
  std::chrono::steady_clock::time_point m_tSignOriginSpoke{};
  Clock m_clock = [] { return std::chrono::steady_clock::now(); };
  // Origin of the request that started the last signing; its results are
  // given to this origin only.
  std::string m_strSignOrigin = httpreply::kNoOrigin;
  // The ZQLoadSignSourceData whose replay runs and which is still owed its
  // one answer; id -1 when none is.
  ReplyTarget m_nRedrawClient;
  // Where the fingerprint capture's failures go: the command that started
  // it, or the signing's reply targets for a capture the signing started.
  std::vector<ReplyTarget> m_fprAsker;
  // The reply targets as the server last heard of them.
  std::vector<ReplyTarget> m_publishedTargets;
  void* m_pEngine = nullptr;
  bool m_bOpen = false;
  int m_nLastStatus = 0;
  bool m_bFprMode = false;
  HTTPServiceThread* m_pServer = nullptr;
  QMutex m_mutex;
  int m_nPointCount = 0;
  int m_nLastCount = 0;
  int m_nIdle = 0;
  int m_nTimerId = 0;
  int m_nLastMode = -1;
  QVector<PenPoint> m_points;
  RedrawThread* m_pRedrawThread = nullptr;
  // Bumped whenever a replay is stopped: points it queued before the stop
  // carry an older number and are dropped instead of inking the next signing.
  quint64 m_nReplayGen = 0;
  bool m_bPenDown = false;
  int m_nInkWidth = 0;
  int m_nInkHeight = 0;
  Thread* m_pThread = nullptr;
  // The reader and quality library slots (m_pFprLib, m_pQualityLib).
  inkserve::FprLibraries m_fprLibs;
  FprThread* m_pFprThread = nullptr;
  // Receives the capture thread's image for the window; deleting it cuts
  // the link and drops an image still queued, so a stopped capture's image
  // never reaches a later signing.
  QObject* m_pFprLink = nullptr;
  // Bumped when a signing ends: an image or a timer of an earlier capture
  // that is still queued carries an older number and is dropped.
  quint64 m_nFprGen = 0;
  // The libraries wait for the stopping capture thread to end.
  bool m_bFprUnloadPending = false;
  // A set-up waits for the previous capture thread to end.
  bool m_bFprSetupPending = false;
  QRect m_rcInkBox;
  QRect m_rcFinger;
  WindowEdges m_rcWindow;
  QRect m_rcInk;
  // Part of the ink buffer not yet copied into the window image.
  QRect m_rcInkDirty;
  // Every pixel of the ink buffer that may be ink lies in here: what the
  // last whole rewrite left plus every area the engine reported since.
  QRect m_rcInkStrokes;
};

#endif
