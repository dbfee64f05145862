// Local web server thread: HTTP and WebSocket on one loopback port, a table of
// 20 client places, requests to the GUI thread as a queued signal, replies in
// the protocol's one reply form. The reply forms live in httpreply.h, one
// connection's state in clientsession.h, the table's rules of choice in
// clienttable.h; this is the thread that owns them.
#ifndef INKSERVE_HTTPSERVICE_H
#define INKSERVE_HTTPSERVICE_H

#include "clienttable.h"
#include "httpreply.h"
#include "protocol_browserproc.h"

#include <QThread>
#include <QVariant>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class ClientSession;

class HTTPServiceThread : public QThread {
  Q_OBJECT
 public:
  static constexpr unsigned short kDefaultPort = 29999;
  static constexpr int kMaxClients = clienttable::kPlaces;
  // Header and body/message limits: long queries and pen data must pass.
  static constexpr std::size_t kMaxRequestBytes = 3 * 1024 * 1024;
  // A connection without a client entry (one that never became a client,
  // or gave its entry up) is closed once it has been silent this long.
  // It also bounds how long any HTTP request may take to arrive whole.
  static constexpr std::chrono::milliseconds kIdleLimit{30000};
  // Connections without a client entry kept at most; over that, the oldest
  // of them is closed, so that a flood of them cannot use up descriptors.
  static constexpr std::size_t kMaxConnectionsWithoutEntry = 256;
  // One budget covers what all connections hold: bytes of requests and
  // messages read and not yet handed on, and answers queued and not yet
  // written. The largest answer is a signing's end, up to about 6.5 MB (a
  // 16000x16000 JPEG), written to up to four waiting ZQGetSign and to the
  // signing's owner: 64 MiB holds those five whole, with as much again for
  // requests arriving meanwhile.
  static constexpr std::size_t kMemoryBudget = std::size_t(64) << 20;
  // Over the budget, an answer that has not moved for this long is one its
  // page does not read, and its connection is closed.
  static constexpr std::chrono::milliseconds kAnswerStallLimit{5000};
  // Connections held at most, whatever their state (given up with a request
  // at the dispatcher included), well under the usual limit of 1,024
  // descriptors: at the bound the oldest without an entry that have
  // nothing under way give way to a newcomer, and when none can, newcomers
  // wait in the listen queue.
  static constexpr std::size_t kMaxConnections = 512;

  // `port` exists for tests (0 picks a free port); the service uses 29999.
  explicit HTTPServiceThread(unsigned short port = kDefaultPort);
  ~HTTPServiceThread() override;

  void setHeadTag(const std::string& tag) { m_headTag = tag; }
  int quitThread();
  bool isListening() const { return m_listening.load(); }
  unsigned short listeningPort() const { return m_boundPort.load(); }

  // Copy of the most recently parsed request record.
  void getParam(QVariant& out);
  // Queues a reply to request `to`; callable from any thread. Replies leave
  // in queue order. A WebSocket takes every reply addressed to it; an HTTP
  // connection takes one only as the answer to its unanswered request of
  // that number, and any other is not written.
  void sendMessage(std::string command, ReplyTarget to, int code, std::string message);

  // Both also answer for an entry given up to make room, for as long as it
  // stays in the table (clienttable::givenUpFate).
  int getClientIndex(long id);
  // Kind of the client entered under `id` (1 WebSocket, 2 HTTP), 0 when none.
  int getClientKind(long id);
  // Entries in the table, the given-up ones that stay included.
  int clientCount();
  // The requests the window may still answer later (its reply targets), any
  // number of them: their connections keep their entries when a newcomer
  // needs room in the full table, and an HTTP request among them stays open
  // for its answer.
  void setReplyTargets(std::vector<ReplyTarget> targets);
  // Number of the newest request handed to the dispatcher; 0 before any.
  std::uint64_t lastRequestHandedOn() const { return m_nLastRequest.load(); }
  // How long a connection without a client entry may stay silent, and an
  // HTTP request may take to arrive (tests shorten it; the service keeps
  // kIdleLimit).
  void setIdleLimit(std::chrono::milliseconds limit);
  std::chrono::milliseconds idleLimit() const {
    return std::chrono::milliseconds(m_idleLimitMs.load());
  }
  // The memory budget and the stall limit in use (tests lower them; the
  // service keeps kMemoryBudget and kAnswerStallLimit).
  void setMemoryBudget(std::size_t bytes, std::chrono::milliseconds stallLimit = kAnswerStallLimit);
  // What the connections hold under the budget now, and the most they have
  // held since it was last set.
  std::size_t memoryHeld() const { return m_held.load(); }
  std::size_t memoryHeldPeak() const { return m_heldPeak.load(); }
  // The bound on connections held (tests lower it; the service keeps
  // kMaxConnections), and how many are held now.
  void setMaxConnections(std::size_t bound);
  std::size_t connectionCount() const { return m_connectionCount.load(); }

 signals:
  void sendHttpProcessCmd(long fd, QVariant params);

 protected:
  void run() override;

 private:
  friend class ClientSession;
  using ClientEntry = clienttable::Entry;
  struct QueuedReply {
    std::string command;
    ReplyTarget to;
    int code;
    std::string message;
  };

  // Index of the entry for `id`, -1 when none; the caller holds m_clientMutex.
  int findClient(long id) const;
  int addClient(int kind, long id, const std::string& origin);
  int deleteClient(long id);
  // addClient that, when the table is full, first frees a place that is
  // none of the reply targets; -1 when there is none such.
  int enterClient(int kind, long id, const std::string& origin);
  bool freeIdlestClient();
  // Applies clienttable::givenUpFate to session `s`, when its entry was
  // given up and nothing of it is with the dispatcher.
  void settleGivenUp(ClientSession& s);
  // Whether request `n` of `id` is one the window may still answer.
  bool isOwed(long id, std::uint64_t n);
  // Request `n` of `id` has been handed on; the dispatcher's end of it is
  // reported back to this thread (onRequestHandled).
  void noteRequestHandedOn(long id, std::uint64_t n, const std::string& origin);
  void onRequestHandled(long id, std::uint64_t n);
  // After the reply targets changed: an HTTP request that the dispatcher has
  // finished and that no reply will answer any more ends its connection,
  // and so does a given-up entry that is no reply target any more.
  void dropUnowedRequests();
  // Ends the connections without an entry (never entered, or given up to
  // make room) that have been silent for the idle limit, and every
  // connection whose HTTP request has not arrived whole within it.
  void closeIdleConnections();
  // Closes the oldest connections without an entry over
  // kMaxConnectionsWithoutEntry.
  void limitConnectionsWithoutEntry();
  // The counts of connections, kept as they change state: an entry taken or
  // dropped, a session opened or closed.
  void noteEntryTaken(long id);
  void noteEntryGone(long id);
  void noteSessionOpened(long id);
  void noteSessionClosed(long id);
  // Closes connection `id`, one without an entry, to make room.
  void giveWay(long id);
  // The oldest connection without an entry that is quiet, -1 when none.
  long oldestQuietWithoutEntry();
  // Accepting stops at the bound when no connection can give way, and
  // starts again once one can or the count has fallen below it.
  bool atTheBound() const;
  void resumeAccepting();
  void retryAcceptSoon();
  // Tells the dispatcher that `id` is gone and drops its entry: when its
  // connection ends, or once it is sure to end with nothing more of it
  // reaching the dispatcher. Never while a request of it is there.
  void releaseClient(long id);
  bool openListener();
  void acceptNext();
  void wake();
  void writeQueuedReplies();
  void deliverReply(const QueuedReply& r);
  void closeEverything();

  // Called by sessions on the server thread.
  // The number of the request handed on, 0 when none was (the session then
  // reads its next request at once).
  std::uint64_t onHttpRequest(ClientSession& s, const std::string& method,
                              const std::string& target, bool upgradeWanted,
                              const std::string& origin, const std::string& requestedHeaders);
  // False when the WebSocket finds no entry and must be turned away.
  bool onWebSocketReady(long id, const std::string& origin);
  // The number of the request handed on, 0 when the message was none.
  std::uint64_t onWebSocketMessage(long id, const std::string& text, const std::string& origin);
  void onSessionClosed(long id);
  // False when the parser rejects the request (it logs why).
  bool parseHttpRequest(std::string_view path, std::string_view query, const std::string& origin,
                        HttpDataInfo& info);
  // Hands the parsed request of the client at `index` on; its number.
  std::uint64_t resolverequest(HttpDataInfo info, int index, long id, const std::string& origin);
  int get_websocket_payload(const std::string& text, long id, const std::string& origin);
  void closeOrphanedSessions();

  // ---- the memory budget (server thread)
  // A session's held request bytes or queued answer bytes changed.
  void heldBytesChanged(std::int64_t delta);
  bool overBudget() const { return m_held > m_memoryBudget.load(); }
  // Over the budget, once `incoming` more bytes of `reader` are counted:
  // closes the connections whose answers have not moved for the stall
  // limit, then those that hold bytes of a request not yet handed on,
  // largest first, until the total fits, when closing them can make it
  // fit. False when `reader` itself was closed.
  bool makeRoomFor(ClientSession* reader, std::size_t incoming);
  void scheduleBudgetCheck();
  // `s` reads nothing until the total is back under the budget.
  void pauseReading(const std::shared_ptr<ClientSession>& s);
  void resumePausedReaders();

  boost::asio::io_context m_io;  // first member: outlives every socket
  protocol_browserproc m_parser;
  std::mutex m_parserMutex;
  std::string m_headTag;
  unsigned short m_port;
  std::atomic<bool> m_listening{false};
  std::atomic<unsigned short> m_boundPort{0};
  std::atomic<int> m_nStop{0};

  std::mutex m_clientMutex;
  // The places and, beyond them, the entries given up that still stay.
  std::vector<ClientEntry> m_clients;
  std::vector<ReplyTarget> m_replyTargets;
  std::uint64_t m_nActivity = 0;
  // Numbers of the newest request handed on and of the newest the
  // dispatcher has finished with (it takes them in order).
  std::atomic<std::uint64_t> m_nLastRequest{0};
  std::atomic<std::uint64_t> m_nHandled{0};
  std::atomic<std::int64_t> m_idleLimitMs{kIdleLimit.count()};
  std::atomic<std::size_t> m_maxConnections{kMaxConnections};
  // Written by the server thread as sessions open and close.
  std::atomic<std::size_t> m_connectionCount{0};

  std::mutex m_replyMutex;
  std::deque<QueuedReply> m_replies;

  // Server-thread only.
  struct Acceptor;
  std::unique_ptr<Acceptor> m_acceptor;
  std::map<long, std::shared_ptr<ClientSession>> m_sessions;
  // The open connections without an entry, oldest first (ids grow with
  // each accept).
  std::set<long> m_withoutEntry;
  bool m_acceptPaused = false;
  long m_nextId = 0;
  std::vector<std::weak_ptr<ClientSession>> m_pausedReaders;
  bool m_budgetCheckPosted = false;
  bool m_resumePosted = false;
  // What the connections hold (written by the server thread alone), the
  // budget in use, and the peak as tests see it: read from any thread.
  std::atomic<std::size_t> m_held{0};
  std::atomic<std::size_t> m_memoryBudget{kMemoryBudget};
  std::atomic<std::int64_t> m_stallLimitMs{kAnswerStallLimit.count()};
  std::atomic<std::size_t> m_heldPeak{0};
};

extern HTTPServiceThread* g_pHttpServ;

#endif
