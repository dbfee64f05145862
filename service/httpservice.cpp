// The web server's thread: it owns the io_context, the listener, every
// session (clientsession.h) and the client table, whose rules of choice live
// in clienttable.h. Other threads only queue replies and post to it.
#include "httpservice.h"

#include "clientsession.h"
#include "servicelog.h"

#include <QDebug>
#include <QLoggingCategory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>

HTTPServiceThread* g_pHttpServ = nullptr;

struct HTTPServiceThread::Acceptor {
  explicit Acceptor(asio::io_context& io) : acceptor(io), retry(io) {}
  tcp::acceptor acceptor;
  asio::steady_timer retry;
};

HTTPServiceThread::HTTPServiceThread(unsigned short port) : QThread(nullptr), m_port(port) {
  registerRequestTypes();
  g_pHttpServ = this;
}

HTTPServiceThread::~HTTPServiceThread() {
  quitThread();
  WriteLog("HTTPServiceThread  end \n", 0);
  // The owner waits; this only guards against a thread outliving its object.
  if (isRunning()) wait();
  if (g_pHttpServ == this) g_pHttpServ = nullptr;
}

int HTTPServiceThread::quitThread() {
  m_nStop = 1;
  // End the current poll step now rather than after up to 500 ms.
  asio::post(m_io, [this] { m_io.stop(); });
  return 1;
}

void HTTPServiceThread::getParam(QVariant& out) {
  std::lock_guard lock(m_parserMutex);
  m_parser.FillSignalParams(out);
}

void HTTPServiceThread::sendMessage(std::string command, ReplyTarget to, int code,
                                    std::string message) {
  if (m_nStop) return;
  {
    std::lock_guard lock(m_replyMutex);
    m_replies.push_back(QueuedReply{std::move(command), to, code, std::move(message)});
  }
  wake();
}

void HTTPServiceThread::setIdleLimit(std::chrono::milliseconds limit) {
  m_idleLimitMs = limit.count();
  asio::post(m_io, [this] { closeIdleConnections(); });
}

void HTTPServiceThread::setMemoryBudget(std::size_t bytes, std::chrono::milliseconds stallLimit) {
  m_memoryBudget = bytes;
  m_stallLimitMs = stallLimit.count();
  asio::post(m_io, [this] {
    m_heldPeak = m_held.load();
    makeRoomFor(nullptr, 0);
    resumePausedReaders();
  });
}

void HTTPServiceThread::wake() {
  asio::post(m_io, [this] { writeQueuedReplies(); });
}

int HTTPServiceThread::findClient(long id) const {
  for (std::size_t i = 0; i < m_clients.size(); ++i)
    if (m_clients[i].id == id) return int(i);
  return -1;
}

int HTTPServiceThread::getClientIndex(long id) {
  std::lock_guard lock(m_clientMutex);
  return findClient(id);
}

int HTTPServiceThread::getClientKind(long id) {
  std::lock_guard lock(m_clientMutex);
  int i = findClient(id);
  return i < 0 ? 0 : m_clients[i].kind;
}

int HTTPServiceThread::clientCount() {
  std::lock_guard lock(m_clientMutex);
  return int(m_clients.size());
}

void HTTPServiceThread::setReplyTargets(std::vector<ReplyTarget> targets) {
  {
    std::lock_guard lock(m_clientMutex);
    m_replyTargets = std::move(targets);
  }
  asio::post(m_io, [this] { dropUnowedRequests(); });
}

bool HTTPServiceThread::isOwed(long id, std::uint64_t n) {
  std::lock_guard lock(m_clientMutex);
  return std::find(m_replyTargets.begin(), m_replyTargets.end(), ReplyTarget{id, n}) !=
         m_replyTargets.end();
}

void HTTPServiceThread::dropUnowedRequests() {
  // Read before the replies are taken: every reply to a request that the
  // mark covers is then delivered before its connection is looked at.
  const std::uint64_t handled = m_nHandled.load();
  writeQueuedReplies();
  std::vector<std::shared_ptr<ClientSession>> unowed;
  std::vector<std::shared_ptr<ClientSession>> givenUp;
  std::vector<ReplyTarget> targets;
  {
    std::lock_guard lock(m_clientMutex);
    targets = m_replyTargets;
  }
  for (auto& [id, session] : m_sessions) {
    // Taken after the replies above: the signing's end, queued before its
    // targets changed, keeps the mark that spares it from the budget.
    session->setReplyTarget(clienttable::isReplyTargetConnection(targets, id));
    const std::uint64_t n = session->awaiting();
    if (n != 0 && n <= handled && !isOwed(id, n))
      unowed.push_back(session);
    else if (session->givenUp())
      givenUp.push_back(session);
  }
  for (auto& session : unowed) session->noAnswerComing();
  for (auto& session : givenUp) settleGivenUp(*session);
}

void HTTPServiceThread::closeIdleConnections() {
  const auto limit = std::chrono::milliseconds(m_idleLimitMs.load());
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<ClientSession>> idle;
  for (auto& [id, session] : m_sessions) {
    // A request must have arrived whole within the limit, however its
    // bytes trickle in: any connection, client or not, that is still
    // reading one after that long is dropped, without a reply.
    const auto since = session->requestSince();
    if (since && now - *since >= limit) {
      idle.push_back(session);
      continue;
    }
    // One given up to make room is let go here too: silent that long, it
    // can only be stuck on an answer its page does not read.
    if (now - session->lastTraffic() < limit || m_withoutEntry.count(id) == 0) continue;
    idle.push_back(session);
  }
  for (auto& session : idle) session->shutdown();
}

void HTTPServiceThread::limitConnectionsWithoutEntry() {
  // One given up to make room while its request is with the dispatcher
  // keeps its entry until that is settled, so it is not counted here; it
  // counts toward kMaxConnections.
  while (m_withoutEntry.size() > kMaxConnectionsWithoutEntry) giveWay(*m_withoutEntry.begin());
}

// ---- how many connections are held --------------------------------------------

void HTTPServiceThread::setMaxConnections(std::size_t bound) {
  m_maxConnections = std::max<std::size_t>(bound, 1);
  asio::post(m_io, [this] { resumeAccepting(); });
}

void HTTPServiceThread::noteEntryTaken(long id) { m_withoutEntry.erase(id); }

void HTTPServiceThread::noteEntryGone(long id) {
  // Still open (ending, or given up and settled to go), it may give way now.
  if (m_sessions.count(id) == 0) return;
  m_withoutEntry.insert(id);
  resumeAccepting();
}

void HTTPServiceThread::noteSessionOpened(long id) {
  m_withoutEntry.insert(id);
  m_connectionCount = m_sessions.size();
}

void HTTPServiceThread::noteSessionClosed(long id) {
  m_withoutEntry.erase(id);
  m_connectionCount = m_sessions.size();
  // Whatever ended it (a close, a give-up, the idle poll), a newcomer
  // waiting in the listen queue may come in now.
  resumeAccepting();
}

void HTTPServiceThread::giveWay(long id) {
  m_withoutEntry.erase(id);
  if (auto it = m_sessions.find(id); it != m_sessions.end()) {
    auto session = it->second;
    session->shutdown();
  }
}

long HTTPServiceThread::oldestQuietWithoutEntry() {
  // Runs only at the bound with a newcomer waiting, and stops at the first.
  for (long id : m_withoutEntry)
    if (auto it = m_sessions.find(id); it != m_sessions.end() && it->second->quiet()) return id;
  return -1;
}

bool HTTPServiceThread::atTheBound() const { return m_sessions.size() >= m_maxConnections.load(); }

void HTTPServiceThread::resumeAccepting() {
  if (!m_acceptPaused || (atTheBound() && m_withoutEntry.empty())) return;
  m_acceptPaused = false;
  acceptNext();
}

void HTTPServiceThread::retryAcceptSoon() {
  // Out of descriptors or similar: try again shortly instead of spinning.
  m_acceptor->retry.expires_after(std::chrono::milliseconds(100));
  m_acceptor->retry.async_wait([this](beast::error_code e) {
    if (!e && !m_nStop && m_acceptor) acceptNext();
  });
}

int HTTPServiceThread::addClient(int kind, long id, const std::string& origin) {
  int index;
  {
    std::lock_guard lock(m_clientMutex);
    if (int i = findClient(id); i >= 0) {
      // A connection that upgraded after its HTTP requests is a WebSocket now.
      if (kind == httpreply::kWebSocketClient && m_clients[i].kind != kind) {
        m_clients[i].kind = kind;
        m_clients[i].callback.clear();
      }
      m_clients[i].lastActive = ++m_nActivity;
      return i;
    }
    if (!clienttable::hasRoom(m_clients)) return -1;
    index = int(m_clients.size());
    m_clients.push_back(ClientEntry{kind, id, {}, ++m_nActivity, origin});
  }
  noteEntryTaken(id);
  WriteLog(formatted("~~~~~~add client [%d]: %ld", index, id), 0);
  return index;
}

int HTTPServiceThread::deleteClient(long id) {
  int index;
  {
    std::lock_guard lock(m_clientMutex);
    if (m_clients.empty()) return -1;
    index = findClient(id);
    if (index < 0) return int(m_clients.size());
    if (std::size_t(index) + 1 != m_clients.size())
      m_clients[std::size_t(index)] = std::move(m_clients.back());
    m_clients.pop_back();
  }
  noteEntryGone(id);
  WriteLog(formatted("~~~~~~delete client [%d]: %ld\n", index, id), 0);
  return index;
}

int HTTPServiceThread::enterClient(int kind, long id, const std::string& origin) {
  const int index = addClient(kind, id, origin);
  if (index >= 0 || !freeIdlestClient()) return index;
  return addClient(kind, id, origin);
}

bool HTTPServiceThread::freeIdlestClient() {
  // A connection closed to make room has had its answers: the replies
  // queued so far go out first.
  writeQueuedReplies();
  long victim = -1;
  {
    std::lock_guard lock(m_clientMutex);
    const int i = clienttable::entryToGiveUp(m_clients, m_replyTargets);
    if (i >= 0) {
      victim = m_clients[std::size_t(i)].id;
      m_clients[std::size_t(i)].givenUp = true;
    }
  }
  if (victim < 0) return false;
  if (auto it = m_sessions.find(victim); it != m_sessions.end()) {
    auto session = it->second;
    session->leave();
  } else {
    releaseClient(victim);
  }
  return true;
}

void HTTPServiceThread::settleGivenUp(ClientSession& s) {
  if (!s.givenUp() || s.closing()) return;
  clienttable::GivenUp fate;
  {
    std::lock_guard lock(m_clientMutex);
    fate = clienttable::givenUpFate(m_replyTargets, s.id(), s.withDispatcher());
  }
  switch (fate) {
    case clienttable::GivenUp::Waits:
      return;
    case clienttable::GivenUp::Stays:
      s.stay();
      return;
    case clienttable::GivenUp::Goes:
      // Nothing more of it reaches the dispatcher: it hears now that the
      // client is gone, while the last answer may still be on its way out.
      releaseClient(s.id());
      s.closeWithTryAgainLater();
      return;
  }
}

void HTTPServiceThread::noteRequestHandedOn(long id, std::uint64_t n, const std::string& origin) {
  {
    std::lock_guard lock(m_clientMutex);
    const int i = findClient(id);
    if (i >= 0) {
      m_clients[i].lastActive = ++m_nActivity;
      m_clients[i].origin = origin;
    }
  }
  m_nLastRequest = n;
  // Queued events reach the thread that owns this object (the dispatcher's)
  // in the order they were sent: this one runs once the request is handled,
  // after every reply the dispatcher queued for it.
  QMetaObject::invokeMethod(
      this,
      [this, id, n] {
        m_nHandled = n;
        asio::post(m_io, [this, id, n] { onRequestHandled(id, n); });
      },
      Qt::QueuedConnection);
}

void HTTPServiceThread::onRequestHandled(long id, std::uint64_t n) {
  writeQueuedReplies();
  auto it = m_sessions.find(id);
  if (it == m_sessions.end()) return;
  auto session = it->second;
  session->handled(n, isOwed(id, n));
}

void HTTPServiceThread::releaseClient(long id) {
  if (getClientIndex(id) < 0) return;
  HttpDataInfo notice;
  notice.clientClosed = true;
  emit sendHttpProcessCmd(id, QVariant::fromValue(notice));
  deleteClient(id);
}

bool HTTPServiceThread::openListener() {
  auto acc = std::make_unique<Acceptor>(m_io);
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), m_port);
  acc->acceptor.open(endpoint.protocol(), ec);
  if (!ec) acc->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->acceptor.bind(endpoint, ec);
  if (!ec) acc->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return false;
  m_boundPort = acc->acceptor.local_endpoint(ec).port();
  m_acceptor = std::move(acc);
  m_listening = true;
  return true;
}

void HTTPServiceThread::acceptNext() {
  if (m_nStop || !m_acceptor) return;
  if (atTheBound()) {
    if (m_withoutEntry.empty()) {
      // None can give way: newcomers wait in the listen queue until one
      // ends or loses its entry (resumeAccepting).
      m_acceptPaused = true;
      return;
    }
    // One may give way, but only to a newcomer that is there. When none is
    // quiet yet, accepting pauses; the server's poll looks again.
    m_acceptor->acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
      if (m_nStop || !m_acceptor || ec == asio::error::operation_aborted) return;
      if (ec) {
        retryAcceptSoon();
        return;
      }
      while (atTheBound()) {
        const long id = oldestQuietWithoutEntry();
        if (id < 0) {
          m_acceptPaused = true;
          return;
        }
        giveWay(id);
      }
      acceptNext();
    });
    return;
  }
  m_acceptor->acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (m_nStop || !m_acceptor || ec == asio::error::operation_aborted) return;
    if (ec) {
      retryAcceptSoon();
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    long id = ++m_nextId;  // never reused while the service runs
    auto session = std::make_shared<ClientSession>(*this, std::move(socket), id);
    m_sessions.emplace(id, session);
    noteSessionOpened(id);
    session->start();
    limitConnectionsWithoutEntry();
    acceptNext();
  });
}

void HTTPServiceThread::run() {
  // A write to a connection the peer has closed must never end the service.
  std::signal(SIGPIPE, SIG_IGN);
  for (int attempt = 0; attempt < 3 && !m_listening; ++attempt) {
    if (openListener()) break;
    WriteLog("Failed to create listen event for http message", 0);
    QThread::msleep(300);
  }
  if (!m_listening) return;
  if (!m_nStop) {
    auto guard = asio::make_work_guard(m_io);
    acceptNext();
    while (!m_nStop) {
      try {
        m_io.run_for(std::chrono::milliseconds(500));
        if (m_io.stopped()) m_io.restart();
        writeQueuedReplies();
        closeIdleConnections();
        // Answers that stop moving are seen here too.
        makeRoomFor(nullptr, 0);
        resumePausedReaders();
        // A connection without an entry may have become quiet since.
        resumeAccepting();
      } catch (const std::exception& e) {
        // Sessions catch what their own steps throw; this is the last line
        // for a throw from inside the library's operations.
        WriteLog(std::string("server step failed: ") + e.what(), 0);
        closeOrphanedSessions();
      } catch (...) {
        WriteLog("server step failed", 0);
        closeOrphanedSessions();
      }
    }
  }
  closeEverything();
}

void HTTPServiceThread::closeOrphanedSessions() {
  // Every live session has an operation pending, and the operation holds a
  // reference to it. A throw unwinds that operation: a session held by
  // nothing but the table is one whose connection would never be served
  // again, so it is closed.
  std::vector<std::shared_ptr<ClientSession>> orphans;
  for (auto& [id, session] : m_sessions)
    if (session.use_count() == 1) orphans.push_back(session);
  for (auto& session : orphans) session->shutdown();
}

void HTTPServiceThread::closeEverything() {
  if (m_acceptor) {
    beast::error_code ignored;
    m_acceptor->acceptor.close(ignored);
    m_acceptor->retry.cancel();
    WriteLog("http close", 0);
  }
  auto sessions = m_sessions;
  for (auto& entry : sessions) entry.second->shutdown();
  sessions.clear();
  m_sessions.clear();
  m_withoutEntry.clear();
  m_connectionCount = 0;
  // Let the aborted operations finish so that every session is released.
  m_io.restart();
  m_io.poll();
  m_acceptor.reset();
  m_listening = false;
  std::lock_guard lock(m_replyMutex);
  m_replies.clear();
}

void HTTPServiceThread::writeQueuedReplies() {
  std::deque<QueuedReply> batch;
  {
    std::lock_guard lock(m_replyMutex);
    batch.swap(m_replies);
  }
  for (const auto& r : batch) deliverReply(r);
}

void HTTPServiceThread::deliverReply(const QueuedReply& r) {
  const long id = r.to.id;
  int index;
  int kind;
  std::string callback;
  {
    std::lock_guard lock(m_clientMutex);
    index = findClient(id);
    if (index < 0) return;
    kind = m_clients[std::size_t(index)].kind;
    callback = m_clients[std::size_t(index)].callback;
    m_clients[std::size_t(index)].lastActive = ++m_nActivity;
  }
  const std::string sending =
      "sendMessage: client[" + std::to_string(index) + "] " + std::to_string(id);
  std::string text = httpreply::replyText(r.command, r.code, r.message);
  auto it = m_sessions.find(id);
  // The log shows what went out: the frame, or the HTTP body behind the
  // blank line. It is taken before the reply moves into its session.
  int value = 0;
  std::string logged;
  if (kind == httpreply::kWebSocketClient) {
    logged = httpreply::logFormOfReply(r.command, r.message, text, value);
    if (it != m_sessions.end()) it->second->sendText(std::move(text));
  } else {
    std::string bytes = httpreply::httpReply(text, callback);
    std::string_view body(bytes);
    body.remove_prefix(body.find("\r\n\r\n") + 4);
    logged = httpreply::logFormOfReply(r.command, r.message, body, value);
    // An HTTP reply is the answer to one request: never to another that
    // happens to wait on the same connection.
    if (it == m_sessions.end() || !it->second->answer(r.to.request, std::move(bytes))) {
      WriteLog(formatted("sendMessage: no request %llu waits on client %ld, reply not written: %s",
                         static_cast<unsigned long long>(r.to.request), id,
                         std::string(r.command.substr(0, 120)).c_str()),
               0);
      return;
    }
  }
  WriteLogEntries({{sending}, {logged, value}, {""}});
}

std::uint64_t HTTPServiceThread::onHttpRequest(ClientSession& s, const std::string& method,
                                               const std::string& target, bool upgradeWanted,
                                               const std::string& origin,
                                               const std::string& requestedHeaders) {
  if (upgradeWanted) {
    WriteLog("\n\t\t\t\t websocket", 0);
    s.upgrade();
    return 0;
  }
  // A browser's preflight gets the CORS lines and is not a command.
  if (method == "OPTIONS") {
    s.sendHttp(httpreply::preflightReply(requestedHeaders));
    return 0;
  }
  // The request's lines reach the log in one write, once it is handed on.
  LogBatch batch;
  WriteLog(" http msg", 0);
  auto q = target.find('?');
  std::string_view path = std::string_view(target).substr(0, q);
  std::string_view query =
      q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
  // Parsed before the table is touched: a request the parser rejects takes
  // no entry, so it gives up no one's. It gets no reply, and its connection
  // ends rather than hold a place in a browser's connection pool for ever.
  HttpDataInfo info;
  if (!parseHttpRequest(path, query, origin, info)) {
    WriteLogEntries({{path.substr(0, httpreply::kMaxLoggedText)}});
    s.closeWhenSent();
    return 0;
  }
  int index = enterClient(httpreply::kHttpClient, s.id(), origin);
  if (index < 0) {
    s.sendHttpAndClose(std::string(httpreply::kTableFullReply));
    return 0;
  }
  WriteLogEntries({{path.substr(0, httpreply::kMaxLoggedText)}});
  return resolverequest(std::move(info), index, s.id(), origin);
}

bool HTTPServiceThread::parseHttpRequest(std::string_view path, std::string_view query,
                                         const std::string& origin, HttpDataInfo& info) {
  std::lock_guard lock(m_parserMutex);
  if (!m_parser.resolv_http_request(m_headTag, path, query)) return false;
  m_parser.setOrigin(origin);
  info = m_parser.record();
  return true;
}

std::uint64_t HTTPServiceThread::resolverequest(HttpDataInfo info, int index, long id,
                                                const std::string& origin) {
  if (!info.callback.empty() && httpreply::isPlainCallbackName(info.callback)) {
    std::lock_guard lock(m_clientMutex);
    if (std::size_t(index) < m_clients.size() && m_clients[std::size_t(index)].id == id)
      m_clients[std::size_t(index)].callback = info.callback;
  }
  info.request = m_nLastRequest.load() + 1;
  const std::uint64_t n = info.request;
  emit sendHttpProcessCmd(id, QVariant::fromValue(std::move(info)));
  noteRequestHandedOn(id, n, origin);
  return n;
}

bool HTTPServiceThread::onWebSocketReady(long id, const std::string& origin) {
  return enterClient(httpreply::kWebSocketClient, id, origin) >= 0;
}

std::uint64_t HTTPServiceThread::onWebSocketMessage(long id, const std::string& text,
                                                    const std::string& origin) {
  const std::uint64_t before = m_nLastRequest.load();
  get_websocket_payload(text, id, origin);
  return m_nLastRequest.load() != before ? m_nLastRequest.load() : 0;
}

int HTTPServiceThread::get_websocket_payload(const std::string& text, long id,
                                             const std::string& origin) {
  QVariant record;
  bool parsed;
  bool mayLogText;
  {
    std::lock_guard lock(m_parserMutex);
    parsed = m_parser.resolv_websocket_payload_json(m_headTag, text);
    if (parsed) {
      m_parser.setOrigin(origin);
      HttpDataInfo info = m_parser.record();
      info.request = m_nLastRequest.load() + 1;
      record = QVariant::fromValue(info);
    }
    // Whether the message carries pen data is decided on what it says once
    // read, not on its spelling: a key can be written with escapes. A message
    // that could not be read is not shown either.
    mayLogText = parsed && !m_parser.holdsSourceData() && text.size() <= httpreply::kMaxLoggedText;
  }
  const servicelog::Entry shown =
      mayLogText
          ? servicelog::Entry{text}
          : servicelog::Entry{"websocket message, length",
                              static_cast<int>(std::min<std::size_t>(text.size(), INT32_MAX))};
  // The message is built for the debug output only when that output is on.
  if (QLoggingCategory::defaultCategory()->isDebugEnabled()) {
    if (mayLogText)
      qDebug() << text.c_str();
    else
      qDebug() << "websocket message, length" << text.size();
  }
  if (!parsed) {
    WriteLogEntries({shown});
    return 1;
  }
  // The lines reach the log in one write, once the request is handed on.
  LogBatch batch;
  WriteLogEntries({shown, {"request client: " + std::to_string(id)}});
  emit sendHttpProcessCmd(id, record);
  noteRequestHandedOn(id, record.value<HttpDataInfo>().request, origin);
  return 1;
}

void HTTPServiceThread::onSessionClosed(long id) {
  WriteLog("http close", 0);
  releaseClient(id);
  m_sessions.erase(id);
  noteSessionClosed(id);
}

// ---- the memory budget

void HTTPServiceThread::heldBytesChanged(std::int64_t delta) {
  m_held = std::size_t(std::int64_t(m_held.load()) + delta);
  if (m_held > m_heldPeak.load()) m_heldPeak = m_held.load();
  if (delta > 0 && overBudget()) scheduleBudgetCheck();
  if (delta < 0 && !overBudget() && !m_pausedReaders.empty() && !m_resumePosted) {
    m_resumePosted = true;
    asio::post(m_io, [this] {
      m_resumePosted = false;
      resumePausedReaders();
    });
  }
}

void HTTPServiceThread::scheduleBudgetCheck() {
  // Not from inside the session whose bytes grew: closing connections
  // there could end one that is in the middle of its own step.
  if (m_budgetCheckPosted) return;
  m_budgetCheckPosted = true;
  asio::post(m_io, [this] {
    m_budgetCheckPosted = false;
    makeRoomFor(nullptr, 0);
  });
}

bool HTTPServiceThread::makeRoomFor(ClientSession* reader, std::size_t incoming) {
  const std::size_t budget = m_memoryBudget.load();
  if (m_held + incoming <= budget) return true;
  const auto now = std::chrono::steady_clock::now();
  const auto stallLimit = std::chrono::milliseconds(m_stallLimitMs.load());
  std::vector<std::pair<std::size_t, std::shared_ptr<ClientSession>>> holders;
  std::vector<std::shared_ptr<ClientSession>> stuck;
  std::size_t closable = 0;
  for (auto& [id, session] : m_sessions) {
    const std::size_t held = session->heldRequestBytes() + (session.get() == reader ? incoming : 0);
    if (held > 0 && session->closableForBudget()) {
      holders.emplace_back(held, session);
      closable += held;
      continue;
    }
    const auto since = session->answerStuckSince();
    if (since && now - *since >= stallLimit) stuck.push_back(session);
  }
  for (auto& session : stuck) session->closeForBudget();
  // What is left is held by answers still leaving and by requests with the
  // dispatcher: closing the others would not make it fit, so reading waits
  // instead (see ClientSession::mayRead).
  if (m_held + incoming <= budget || m_held + incoming > budget + closable)
    return reader == nullptr || !reader->closing();
  std::stable_sort(holders.begin(), holders.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [held, session] : holders) {
    if (m_held + incoming <= budget) break;
    // The bytes a read just brought go with their connection.
    if (session.get() == reader) incoming = 0;
    session->closeForBudget();
  }
  return reader == nullptr || !reader->closing();
}

void HTTPServiceThread::pauseReading(const std::shared_ptr<ClientSession>& s) {
  m_pausedReaders.push_back(s);
  scheduleBudgetCheck();
}

void HTTPServiceThread::resumePausedReaders() {
  if (overBudget() || m_pausedReaders.empty()) return;
  auto paused = std::move(m_pausedReaders);
  m_pausedReaders.clear();
  for (auto& weak : paused)
    if (auto session = weak.lock()) session->resumeReading();
}
