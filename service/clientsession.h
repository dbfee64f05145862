// One connection of the web server: its socket, buffers, write queue and
// the state of the request or message it has with the dispatcher. It starts
// as HTTP and may become a WebSocket (through WebSocketLayer, the socket
// under it, whose FrameWatch follows the frames as they arrive). The client
// table's rules live in clienttable.h, the server thread that owns every
// session in httpservice.cpp. Included only by the server's own files.
#ifndef INKSERVE_CLIENTSESSION_H
#define INKSERVE_CLIENTSESSION_H

#include "httpreply.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

class HTTPServiceThread;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Follows the frames a WebSocket peer sends, from the bytes as they arrive,
// to tell since when a message has been arriving and is not whole yet. A
// control frame between messages counts only while it is itself cut off:
// pings between messages are no message in progress, but one inside a
// message does not stop its clock.
class FrameWatch {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // The next `n` bytes of the stream, arrived at `now`.
  void take(const unsigned char* bytes, std::size_t n, time_point now);
  // Since the first byte of the message (or lone control frame) still
  // arriving; none between messages.
  std::optional<time_point> openSince() const { return m_since; }

 private:
  void frameDone();

  unsigned char m_head[14] = {};
  std::size_t m_headHave = 0;
  std::size_t m_headNeed = 2;
  std::uint64_t m_payloadLeft = 0;
  bool m_inPayload = false;
  bool m_control = false;
  bool m_final = false;
  bool m_messageOpen = false;
  std::optional<time_point> m_since;
};

// The TCP socket under a WebSocket. The library's handshake answer (the 101,
// or the 400 to a request that is no usable upgrade) carries a Server line
// naming the library, which no page needs to learn and which the library
// adds whatever its decorator does; this layer leaves that line out of the
// first write. Everything after it passes unchanged. What the library reads
// passes through a FrameWatch on its way.
class WebSocketLayer {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit WebSocketLayer(tcp::socket socket) : m_socket(std::move(socket)) {}

  executor_type get_executor() { return m_socket.get_executor(); }
  tcp::socket& socket() { return m_socket; }
  const FrameWatch& frames() const { return m_frames; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          auto executor = asio::get_associated_executor(handler, m_socket.get_executor());
          m_socket.async_read_some(
              bufs, asio::bind_executor(executor, [this, bufs, h = std::move(handler)](
                                                      beast::error_code ec, std::size_t n) mutable {
                watch(bufs, n);
                std::move(h)(ec, n);
              }));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          if (!m_answerPending) {
            m_socket.async_write_some(bufs, std::move(handler));
            return;
          }
          // The answer's head comes whole in this first write; it is sent
          // in full, so the caller is told that all it gave was taken.
          m_answerPending = false;
          const std::size_t given = asio::buffer_size(bufs);
          auto bytes = std::make_shared<std::string>(beast::buffers_to_string(bufs));
          dropServerLine(*bytes);
          auto executor = asio::get_associated_executor(handler, m_socket.get_executor());
          asio::async_write(
              m_socket, asio::buffer(*bytes),
              asio::bind_executor(executor, [h = std::move(handler), bytes, given](
                                                beast::error_code ec, std::size_t) mutable {
                std::move(h)(ec, ec ? 0 : given);
              }));
        },
        token, buffers);
  }

 private:
  static void dropServerLine(std::string& answer) {
    const auto headEnd = answer.find("\r\n\r\n");
    const auto line = answer.find("\r\nServer:");
    if (headEnd == std::string::npos || line == std::string::npos || line >= headEnd) return;
    answer.erase(line, answer.find("\r\n", line + 2) - line);
  }

  template <class MutableBuffers>
  void watch(const MutableBuffers& bufs, std::size_t n) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = asio::buffer_sequence_begin(bufs);
         n > 0 && it != asio::buffer_sequence_end(bufs); ++it) {
      const asio::mutable_buffer b(*it);
      const std::size_t k = std::min(n, b.size());
      m_frames.take(static_cast<const unsigned char*>(b.data()), k, now);
      n -= k;
    }
  }

  tcp::socket m_socket;
  bool m_answerPending = true;
  FrameWatch m_frames;
};

// How the WebSocket library ends and shuts down the layer: as the socket.
inline void beast_close_socket(WebSocketLayer& layer) { beast::close_socket(layer.socket()); }

template <class TeardownHandler>
void async_teardown(beast::role_type role, WebSocketLayer& layer, TeardownHandler&& handler) {
  websocket::async_teardown(role, layer.socket(), std::forward<TeardownHandler>(handler));
}

// One connection: starts as HTTP and may become a WebSocket. It owns its
// socket, buffers and write queue; only the server thread touches it.
class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  ClientSession(HTTPServiceThread& owner, tcp::socket socket, long id)
      : m_owner(owner), m_socket(std::move(socket)), m_id(id) {}

  long id() const { return m_id; }
  void start() { readRequest(); }
  std::chrono::steady_clock::time_point lastTraffic() const { return m_lastTraffic; }
  // Since when the server has been reading an HTTP request or a WebSocket
  // message that is not complete yet, or waiting for the page to answer its
  // WebSocket close frame; none while it awaits none of these.
  std::optional<std::chrono::steady_clock::time_point> requestSince() const {
    return m_ws ? messageSince() : m_requestSince;
  }

  // The reply to HTTP request `n`: written only when it is this connection's
  // unanswered request; then the next request is read. False when not written.
  bool answer(std::uint64_t n, std::string bytes);

  // The dispatcher has finished request `n` of this connection, and the
  // replies it queued for it have been handed to this session.
  void handled(std::uint64_t n, bool owed);

  // An HTTP request that the dispatcher has finished and that no reply will
  // answer any more: the connection ends, so that no later reply can be
  // taken for its answer.
  void noAnswerComing();
  std::uint64_t awaiting() const { return m_awaiting; }

  // Its place went to a newcomer. What becomes of it is settled once
  // nothing of it is with the dispatcher (HTTPServiceThread::settleGivenUp);
  // until then it reads and hands on nothing more.
  void leave();
  bool givenUp() const { return m_leaving; }
  bool withDispatcher() const { return m_atDispatcher != 0; }
  // Given up, it keeps its entry as a reply target: it is served on.
  void stay();
  bool closing() const { return m_closed || m_closing; }
  // Nothing of it is under way: no request arriving or waiting unread, no
  // answer leaving, no handshake or close. Such a connection without an
  // entry may give way to a newcomer; one whose request is still on its
  // way in is not dropped for a later one.
  bool quiet();

  void sendHttp(std::string bytes);

  // The last answer of this connection: nothing more is read or handed on.
  void sendHttpAndClose(std::string bytes);

  void sendText(std::string text);

  // Ends the connection once what is queued for it has been written;
  // requests that arrive meanwhile are not handed on.
  void closeWhenSent();

  // As closeWhenSent; a WebSocket is then sent a close frame with code 1013
  // (try again later), and ends once the page answers it or closes its side.
  // What it sends meanwhile is dropped.
  void closeWithTryAgainLater();

  void upgrade();

  void shutdown() { finish(); }

  // ---- memory it holds, for the server's one budget (HTTPServiceThread)
  // Bytes of a request or message read and not yet handed on: those
  // buffered, and those the parser has taken of the request it is reading.
  std::size_t heldRequestBytes() const { return m_heldRequest; }
  // Whether the budget may close it: nothing of it is with the dispatcher,
  // no answer waits for it or is leaving, so that closing it makes no
  // command run twice when its page sends the request again.
  bool closableForBudget() const;
  // Since when its answer has been leaving without a byte written; none
  // while no answer leaves. One the window owes as the signing's end (see
  // setReplyTarget) is never given.
  std::optional<std::chrono::steady_clock::time_point> answerStuckSince() const;
  // Ends it without a reply, as the budget asks: a WebSocket hears why.
  void closeForBudget();
  // Whether one of its requests is among the window's reply targets; an
  // answer queued while it is keeps that mark until written.
  void setReplyTarget(bool target) { m_replyTarget = target; }
  // The server had it read nothing more while over the budget; it reads on.
  void resumeReading();

 private:
  // After each completed operation: true when the session is over, ending
  // it first when the operation failed.
  bool ended(beast::error_code ec);

  // Whatever a request makes the HTTP/WebSocket stack or our own handling
  // throw ends this connection only, without a reply; the server and every
  // other client go on.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      refuse(e.what());
    } catch (...) {
      refuse("unknown error");
    }
  }

  void refuse(const char* why);

  void queue(std::string bytes);

  void readRequest();

  // While a request waits for its answer, or an answer is still being
  // written, the next is not parsed: a peer that never reads its answers is
  // not read on. Bytes are still read (up to a bound) so that a peer that
  // goes away is noticed.
  static constexpr std::size_t kMaxHeldBytes = 65536;

  void newParser();

  // Feeds the buffered bytes to the parser and reads more while it needs
  // more. The parser is driven here rather than inside a composed read so
  // that its throws (a header field of 64 KiB or more does not fit Beast's
  // field table) are caught with this connection in hand. Pipelined requests
  // are taken one after another in this loop, never by recursion.
  void parseBuffered();

  void readSome();

  void onRead(beast::error_code ec, std::size_t n);

  // Hands a complete request on; true when the connection stays HTTP and
  // open for the next one.
  bool onRequest();

  // Starts the WebSocket handshake once no operation of the HTTP stage is
  // pending on the socket.
  void beginHandshake();

  void startHandshake();

  void onHandshake(beast::error_code ec);

  // No entry for this WebSocket: it is asked to come back later (close code
  // 1013, no reason), and what it sends until the close is done is dropped.
  void refuseWebSocket();

  // The close frame of closeWithTryAgainLater, once no write is under way.
  void sendCloseFrame();

  // After the last queued write: the close frame when one is due, else the end.
  void endWhenWritten();

  std::optional<std::chrono::steady_clock::time_point> messageSince() const;

  // One message at a time: the next is read once the dispatcher has
  // finished the last and what was queued for this connection is written,
  // so a page that floods waits for its own answers and a page that never
  // reads stops being read.
  void maybeReadMessage();

  void onMessage(beast::error_code ec);

  void writeNext();

  void onWrite(beast::error_code ec, std::size_t n);

  void finish();

  // Given up and not yet settled to stay: it reads and hands on nothing.
  bool heldBack() const { return m_leaving && !m_kept; }

  // Bytes a read brought, appended behind those held; false when the
  // budget closed this connection instead.
  bool takeRead(std::size_t n);

  // The peer sent all it will (HTTP): what arrived whole before is
  // answered, then the connection ends.
  void onPeerDone();

  // More bytes are needed for the request being read: a read, or the end
  // when the peer has sent all it will.
  void needMore();

  // Whether it may start a read: over the budget it reads nothing, and the
  // server resumes it once the total is back under.
  bool mayRead();

  // Reports what it holds now to the server's budget.
  void updateHeldBytes();

  void answerBytesWritten(std::size_t n);

  // The next piece of a WebSocket message, or the next message.
  void readMessage();

  // An HTTP read's own buffer: no one consumes from it while the read is
  // pending, and what the read brought is appended to m_buffer once it
  // completes, so each byte is parsed once and in order.
  static constexpr std::size_t kReadChunk = 16384;
  // Answers leave in pieces of this size, so that a page that reads a long
  // answer slowly is seen to make progress.
  static constexpr std::size_t kWriteChunk = 65536;

  HTTPServiceThread& m_owner;
  tcp::socket m_socket;
  std::optional<websocket::stream<WebSocketLayer>> m_ws;
  std::array<char, kReadChunk> m_readBuffer;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  // Bytes the parser has taken of the request it is reading.
  std::size_t m_parsed = 0;
  std::deque<std::string> m_out;
  // Bytes of m_out's first answer already written (HTTP).
  std::size_t m_outWritten = 0;
  std::string m_origin = httpreply::kNoOrigin;
  long m_id;
  bool m_writing = false;
  bool m_reading = false;
  // HTTP: number of the request handed on and not yet answered (0 none).
  std::uint64_t m_awaiting = 0;
  // Number of the newest request or message handed on that the dispatcher
  // has not finished (0 none).
  std::uint64_t m_atDispatcher = 0;
  // Its entry was given up to make room (see leave()), and whether it has
  // been settled to stay since then or since its last answer: until it is,
  // a given-up session reads and hands on nothing.
  bool m_leaving = false;
  bool m_kept = false;
  std::chrono::steady_clock::time_point m_lastTraffic = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> m_requestSince;
  bool m_closed = false;
  // Its last answer is queued or it was closed to make room: it reads and
  // hands on nothing more.
  bool m_closing = false;
  bool m_upgradePending = false;
  bool m_handshakeDone = false;
  // HTTP: the peer has ended its side; nothing more is read.
  bool m_peerDone = false;
  // What this connection holds as counted in the server's budget.
  std::size_t m_heldRequest = 0;
  std::size_t m_queuedAnswer = 0;
  // The server has it read nothing until the budget allows.
  bool m_readPaused = false;
  bool m_replyTarget = false;
  // The first answers in m_out that were queued while it was a reply
  // target: the signing's end is never cut for the budget.
  std::size_t m_owedAnswers = 0;
  std::chrono::steady_clock::time_point m_answerProgress = std::chrono::steady_clock::now();
  // WebSocket: a close frame waits for the writes queued before it, and
  // since when the page's answer to it is awaited.
  bool m_closeFrameDue = false;
  std::optional<std::chrono::steady_clock::time_point> m_closeSent;
  // When the read of the current message began: bytes of it that came with
  // the message before were held, not awaited, until then.
  std::chrono::steady_clock::time_point m_messageReadSince;
};

#endif
