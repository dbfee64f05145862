// The command table of the browser protocol and its reply targets: the web
// server's start, the dispatch of each command, which connection a reply goes
// to, and the request parameters a command hands to the signing.
#include "dialog.h"

#include "replytext.h"
#include "servicelog.h"

#include <QDebug>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

// ---- web server -------------------------------------------------------------------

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

// ---- command dispatcher -----------------------------------------------------------

namespace {

// How long an HTTP page keeps its open signing after its last command: a
// page between its ZQInitialize and its ZQGetSign speaks within this.
constexpr std::chrono::seconds kHttpHold{10};

}  // namespace

void Dialog::reply(const std::string& command, const ReplyTarget& to, int code,
                   const std::string& message) {
  if (m_pServer) m_pServer->sendMessage(command, to, code, message);
}

void Dialog::reply(const std::string& command, long id, int code, const std::string& message) {
  reply(command, ReplyTarget{id, id == m_request.id ? m_request.request : 0}, code, message);
}

void Dialog::reply(const std::string& command, const std::vector<ReplyTarget>& to, int code,
                   const std::string& message) {
  for (const ReplyTarget& t : to)
    if (t.id >= 0) reply(command, t, code, message);
}

void Dialog::publishReplyTargets() {
  std::vector<ReplyTarget> targets;
  for (const ReplyTarget* t : {&m_nSignOwner, &m_nRedrawClient})
    if (t->id >= 0) targets.push_back(*t);
  targets.insert(targets.end(), m_nSignClient.begin(), m_nSignClient.end());
  if (!m_pServer || targets == m_publishedTargets) return;
  m_publishedTargets = targets;
  m_pServer->setReplyTargets(std::move(targets));
}

bool Dialog::signOwnerIsWebSocket() const {
  return m_nSignOwner.id >= 0 && m_pServer &&
         m_pServer->getClientKind(m_nSignOwner.id) == httpreply::kWebSocketClient;
}

std::vector<ReplyTarget> Dialog::signReplyTargets() const {
  // One reply per connection: the owner's WebSocket may also wait.
  std::vector<ReplyTarget> targets = m_nSignClient;
  const bool ownerWaits = std::any_of(targets.begin(), targets.end(), [this](const ReplyTarget& t) {
    return t.id == m_nSignOwner.id;
  });
  if (targets.empty() || (!ownerWaits && signOwnerIsWebSocket())) targets.push_back(m_nSignOwner);
  return targets;
}

void Dialog::waitForSignature(const ReplyTarget& request) {
  // A WebSocket page may ask on every Start: its connection hears the end
  // once, so it holds one place however often it asks.
  if (std::any_of(m_nSignClient.begin(), m_nSignClient.end(),
                  [&](const ReplyTarget& t) { return t.id == request.id; }))
    return;
  if (m_nSignClient.size() >= kMaxSignWaiters) {
    // The owner's WebSocket keeps its place: the page that draws is not
    // told "no Sign" while its pad still waits.
    auto oldest = m_nSignClient.begin();
    if (oldest->id == m_nSignOwner.id && signOwnerIsWebSocket()) ++oldest;
    reply("ZQGetSign", *oldest, 2, replytext::kNoSign);
    m_nSignClient.erase(oldest);
  }
  m_nSignClient.push_back(request);
}

void Dialog::noSignToWaiting() {
  reply("ZQGetSign", m_nSignClient, 2, replytext::kNoSign);
  m_nSignClient.clear();
}

int Dialog::getDeviceStatus(long id) { return deviceStatus(id, m_devInfo, m_settings.nHeight); }

int Dialog::deviceStatus(long id, inkserve::tagZQDEVINFO& info, int& nHeight) {
  if (!sdkBound() && !Loadzqkvo()) {
    if (id >= 1) reply("ZQGetDeviceStatus", id, 3, replytext::kLoadFail);
    return -20;
  }
  int r = zqGetDeviceStatus();
  const inkserve::StatusText st = inkserve::deviceStatusText(r);
  if (r != 1) WriteLog("zqGetDeviceStatus", r);
  std::string fragment = replytext::quotedMessage(st.text);
  if (r == 1) {
    // The SDK leaves the identity untouched when it reads none: start clean.
    std::memset(&info, 0, sizeof info);
    r = zqGetDeviceInfo ? zqGetDeviceInfo(&info) : -1;
    fragment += inkserve::fitAspectRatio(info.pid, m_settings.nWidth, nHeight);
  }
  if (id >= 1) reply("ZQGetDeviceStatus", id, st.code, fragment);
  return r;
}

void Dialog::takeSigning(long id, const std::string& origin) {
  if (origin != m_strSignOrigin) {
    // Another origin's signing: what the last one left is not for it, and
    // the ZQGetSign requests waiting from the old origin do not get the new
    // signature. They are answered now, as a signing that ended without one.
    noSignToWaiting();
    hexed.clear();
    m_points.clear();
    m_nPointCount = 0;
    m_strSignOrigin = origin;
  }
  m_nSignOwner = {id, id == m_request.id ? m_request.request : 0};
  m_nSignOpener = id;
  m_bSignOpenerWs = m_pServer && m_pServer->getClientKind(id) == httpreply::kWebSocketClient;
}

bool Dialog::signingHeldFrom(const std::string& command, const std::string& origin) {
  static const char* const kTakeOver[] = {"ZQInitialize", "ZQCapFinger", "ZQClearPenSign",
                                          "ZQFinalize", "ZQLoadSignSourceData"};
  if (!m_bOpen || origin == m_strSignOrigin) return false;
  if (std::none_of(std::begin(kTakeOver), std::end(kTakeOver),
                   [&](const char* c) { return command == c; }))
    return false;
  return signingHeld();
}

bool Dialog::signingHeld() {
  // A page that has gone cannot lock every other page out. A browser keeps
  // an HTTP page's idle connection open after the page has gone, so an open
  // connection proves a page is there only when it is a WebSocket; an HTTP
  // page shows it is there by a ZQGetSign waiting or by speaking now and
  // then. Connection ids are never reused.
  const auto liveWs = [this](long id) {
    return id >= 0 && m_pServer && m_pServer->getClientKind(id) == httpreply::kWebSocketClient;
  };
  const auto live = [this](long id) {
    return id >= 0 && m_pServer && m_pServer->getClientIndex(id) >= 0;
  };
  // The WebSocket that opened or took the signing (or the connection that
  // did, upgraded since), or a ZQGetSign waiting over HTTP or WebSocket.
  if ((m_bSignOpenerWs && liveWs(m_nSignOpener)) || liveWs(m_nSignOwner.id)) return true;
  if (std::any_of(m_nSignClient.begin(), m_nSignClient.end(),
                  [&](const ReplyTarget& t) { return live(t.id); }))
    return true;
  return !m_bSignOpenerWs && m_clock() - m_tSignOriginSpoke < kHttpHold;
}

void Dialog::GetParam(const SignDataParam& req) {
  qDebug("wnd: %d %d %d %d", req.nOrgX, req.nOrgY, req.nWidth, req.nHeight);
  inkserve::applyRequestParams(m_settings, req, m_devInfo);
  WriteLog("nFingerCap", m_settings.nFingerCap);
}

void Dialog::getHttpProcessCmd(long fdclient, QVariant params) {
  // Whatever the command changes among the reply targets reaches the server
  // before the server may count this request as handled.
  struct PublishOnReturn {
    Dialog& d;
    ~PublishOnReturn() { d.publishReplyTargets(); }
  } publish{*this};
  if (fdclient <= 0) {
    endSign(3);
    return;
  }
  if (!m_mutex.tryLock()) return;
  const HttpDataInfo request =
      params.canConvert<HttpDataInfo>() ? params.value<HttpDataInfo>() : HttpDataInfo{};
  const SignDataParam req = request.signParam.value<SignDataParam>();
  const std::string& cmd = request.command;

  if (request.clientClosed) {
    // The connection is gone: it can no longer be the target of any reply.
    if (m_nClient == fdclient) m_nClient = -1;
    for (ReplyTarget* target : {&m_nSignOwner, &m_nRedrawClient})
      if (target->id == fdclient) *target = {};
    m_nSignClient.erase(std::remove_if(m_nSignClient.begin(), m_nSignClient.end(),
                                       [&](const ReplyTarget& t) { return t.id == fdclient; }),
                        m_nSignClient.end());
    m_mutex.unlock();
    return;
  }
  // Every reply of this command's own steps answers this request.
  m_request = {fdclient, request.request};
  m_bHandling = true;
  struct HandlingScope {
    bool& flag;
    ~HandlingScope() { flag = false; }
  } handling{m_bHandling};
  if (signingHeldFrom(cmd, request.origin)) {
    // Refused before anything is touched: the signing, its reply targets and
    // its settings stay the opening page's.
    WriteLog("sign in use, refused: " + cmd, 0);
    reply(cmd, fdclient, -7, replytext::kSignInUse);
    m_mutex.unlock();
    return;
  }
  m_nClient = fdclient;
  const auto arrived = m_clock();
  char line[128];
  std::snprintf(line, sizeof line, "\t @@@@@%s", cmd.c_str());
  WriteLog(line, 0);

  // A request that is not a WebSocket's is answered as an HTTP one: it
  // takes exactly one answer.
  const bool webSocket =
      m_pServer && m_pServer->getClientKind(fdclient) == httpreply::kWebSocketClient;
  // The results of a signing (image, pen data) are given only to requests of
  // the origin that started it.
  const bool sameOrigin = request.origin == m_strSignOrigin;
  // Another page's signing that is still held keeps its pad record and its
  // window's shape: what this command reads of the pad it reads into copies.
  const bool othersSigning = !sameOrigin && m_bOpen && signingHeld();
  inkserve::tagZQDEVINFO padCopy = m_devInfo;
  int heightCopy = m_settings.nHeight;
  inkserve::tagZQDEVINFO& pad = othersSigning ? padCopy : m_devInfo;
  int& height = othersSigning ? heightCopy : m_settings.nHeight;

  if (cmd == "ZQGetDeviceStatus") {
    deviceStatus(fdclient, pad, height);
  } else if (cmd == "ZQGetDeviceId") {
    if (!sdkBound() && !Loadzqkvo()) {
      reply(cmd, fdclient, 3, replytext::kLoadFail);
    } else {
      if (pad.pid == 0 && zqGetDeviceInfo) zqGetDeviceInfo(&pad);
      const std::string id = inkserve::deviceIdText(pad);
      if (!id.empty())
        reply(cmd, fdclient, 0,
              replytext::quotedMessage("Success") + ",\"deviceId\":\"" + id + "\"");
      else
        reply(cmd, fdclient, 5, replytext::kNoId);
    }
  } else if (cmd == "ZQInitialize") {
    takeSigning(fdclient, request.origin);
    GetParam(req);
    if (m_settings.nFingerCap != m_nLastMode && isOpen() &&
        (m_settings.nWidth != m_nInkWidth || m_settings.nHeight != m_nInkHeight))
      closeDialog();
    if (on_openButton_clicked() == 1)
      reply(cmd, fdclient, 0, replytext::kInitializeSuccess);
    else
      endSign(3);
  } else if (cmd == "ZQFinalize") {
    // Over HTTP the signing's own page reads the signature as the answer to
    // this request when no ZQGetSign of it waits; the request takes one
    // answer, so "ZQFinalize success" is then left out. Another origin's
    // request ends the signing but never reads its result, and a replay
    // has none.
    bool answered = false;
    if (isOpen()) {
      if (!webSocket && sameOrigin && m_nSignClient.empty() && !m_pRedrawThread)
        answered = finishSigning(0, m_request);
      else
        endSign(0);
    }
    if (!answered) reply(cmd, fdclient, 0, replytext::kFinalizeSuccess);
  } else if (cmd == "ZQClearPenSign") {
    // A hidden window opens a signing; otherwise, or when that fails, clear.
    if (isHidden()) takeSigning(fdclient, request.origin);
    if (!(isHidden() && on_openButton_clicked() == 1)) clearSign();
    reply(cmd, fdclient, 0, replytext::kClearSignSuccess);
  } else if (cmd == "ZQGetSign") {
    // A replay shows in the window, but no signing is open to answer later.
    if (isHidden() || !sameOrigin || m_pRedrawThread) {
      // Answered now, from the stored image: this connection does not stay
      // the target of the next signing's reply.
      if (sameOrigin && !hexed.isEmpty())
        reply(cmd, fdclient, 0, replytext::quotedMessage(base64_title + hexed.toStdString()));
      else
        reply(cmd, fdclient, 2, replytext::kNoSign);
    } else {
      // Over HTTP or on a WebSocket alike, the request waits for the end.
      waitForSignature(m_request);
    }
  } else if (cmd == "ZQCapFinger") {
    takeSigning(fdclient, request.origin);
    GetParam(req);
    if (isOpen()) closeDialog();
    m_settings.nFingerCap = 2;
    if (on_openButton_clicked() == 1)
      reply(cmd, fdclient, 0, replytext::kCapFingerSuccess);
    else
      endSign(3);
  } else if (cmd == "ZQGetSignSourceData") {
    if (!isHidden())
      reply("getSignSourceData", fdclient, 2, replytext::kNoSign);
    else if (sameOrigin)
      GetSignSourceData();
    else
      reply(cmd, fdclient, 2, replytext::kNoSign);
  } else if (cmd == "ZQLoadSignSourceData") {
    // A load without data is answered at once and replays nothing: data an
    // earlier request left would answer it a second time.
    if (req.sourceData.empty()) {
      reply(cmd, fdclient, -1, replytext::kNoSourceData);
    } else {
      m_settings.m_strSourceData = req.sourceData;
      RedrawSign();
    }
  } else if (cmd == "ZQGetOS") {
    reply(cmd, fdclient, 0, replytext::kOs);
  } else {
    reply(cmd, fdclient, -1, replytext::kNoFunction);
  }
  // Also the command that has just taken the signing for its origin.
  if (request.origin == m_strSignOrigin) m_tSignOriginSpoke = arrived;
  m_mutex.unlock();
}
