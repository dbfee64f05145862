#include "httpservice.h"

#include "servicelog.h"

#include <QDebug>
#include <QLoggingCategory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <optional>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

HTTPServiceThread* g_pHttpServ = nullptr;

namespace {

constexpr std::size_t kMaxCallbackLength = 255;
constexpr std::size_t kMaxLoggedText = 1024;

std::string strprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string strprintf(const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return {};
  return std::string(buf, std::min<std::size_t>(std::size_t(n), sizeof buf - 1));
}

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 when it is
// not one (stray continuation byte, overlong form, surrogate, past U+10FFFF,
// cut short).
std::size_t utf8SequenceLength(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

// Text of a request placed inside a JSON string: quotes, backslashes and
// control characters escaped, and every byte that is not part of well-formed
// UTF-8 replaced by U+FFFD, so that every reply is valid UTF-8 JSON.
void appendJsonEscaped(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(s.substr(i));
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20)
          out += strprintf("\\u%04x", c);
        else
          out += static_cast<char>(c);
    }
  }
}

std::string_view sv(beast::string_view s) { return std::string_view(s.data(), s.size()); }

// Pen data and oversized messages never reach the log in full.
bool mayHoldPenData(std::string_view text) {
  return text.find("sourceData") != std::string_view::npos ||
         text.find("\"data\"") != std::string_view::npos;
}

}  // namespace

namespace httpreply {

std::string replyText(std::string_view command, int code, std::string_view message) {
  std::string text;
  text.reserve(command.size() + message.size() + 40);
  text += "{\"";
  text += kHeadTag;
  text += "\":\"";
  appendJsonEscaped(text, command);
  text += "\",\"msgID\":\"";
  text += std::to_string(code);
  text += "\",";
  text += message;
  text += '}';
  return text;
}

std::string httpReply(std::string_view text, std::string_view callback) {
  std::string body;
  if (callback.empty()) {
    body = text;
  } else {
    body.reserve(callback.size() + text.size() + 2);
    body += callback;
    body += '(';
    body += text;
    body += ')';
  }
  std::string out =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/json;charset=UTF-8\r\n"
      "Access-Control-Allow-Origin:* \r\n"
      "Access-Control-Allow-Methods: GET, POST, PUT, DELETE \r\n"
      "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

std::optional<std::string> allowedRequestHeaders(std::string_view requested) {
  static constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  std::string list;
  while (!requested.empty()) {
    auto comma = requested.find(',');
    std::string_view item = requested.substr(0, comma);
    requested.remove_prefix(comma == std::string_view::npos ? requested.size() : comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;
    for (unsigned char c : item) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                kTokenSymbols.find(char(c)) != std::string_view::npos;
      if (!ok) return std::nullopt;
    }
    if (!list.empty()) list += ", ";
    list += item;
  }
  if (list.empty()) return std::nullopt;
  return list;
}

std::string preflightReply(std::string_view requestedHeaders) {
  std::string out =
      "HTTP/1.1 200 OK\r\n"
      "Access-Control-Allow-Origin:* \r\n"
      "Access-Control-Allow-Methods: GET, POST, PUT, DELETE \r\n";
  if (auto allowed = allowedRequestHeaders(requestedHeaders)) {
    out += "Access-Control-Allow-Headers: ";
    out += *allowed;
    out += "\r\n";
  }
  out += "Content-Length: 0\r\n\r\n";
  return out;
}

std::string requestOrigin(std::optional<std::string_view> origin,
                          std::optional<std::string_view> referer, bool fetchMetadata,
                          long connection) {
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
  };
  if (origin && !origin->empty()) return lower(*origin);
  if (referer) {
    auto scheme = referer->find("://");
    if (scheme != std::string_view::npos && scheme > 0) {
      auto end = referer->find_first_of("/?#", scheme + 3);
      std::string_view sitePart = referer->substr(0, end);
      if (sitePart.size() > scheme + 3) return lower(sitePart);
    }
  }
  if (fetchMetadata) return "sec-fetch:" + std::to_string(connection);
  return kNoOrigin;
}

bool isPlainCallbackName(std::string_view name) {
  if (name.empty() || name.size() > kMaxCallbackLength) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '$' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string logFormOfReply(std::string_view command, std::string_view message,
                           std::string_view sent, int& lengthValue) {
  lengthValue = 0;
  bool image = message.size() >= 200 && message.find("image") != std::string_view::npos;
  bool penData = mayHoldPenData(message);
  if (!image && !penData && sent.size() <= kMaxLoggedText) return std::string(sent);
  std::string shortForm = "{\"";
  shortForm += kHeadTag;
  shortForm += "\":\"";
  shortForm += command.substr(0, 120);
  shortForm += "\"}";
  if (!image) lengthValue = static_cast<int>(std::min<std::size_t>(message.size(), INT32_MAX));
  return shortForm;
}

bool wantsWebSocket(bool hasVersionHeader, std::string_view requestText) {
  return hasVersionHeader || requestText.find("websocket") != std::string_view::npos;
}

}  // namespace httpreply

namespace {

// The TCP socket under a WebSocket. The library's handshake answer (the 101,
// or the 400 to a request that is no usable upgrade) carries a Server line
// naming the library, which no page needs to learn and which the library
// adds whatever its decorator does; this layer leaves that line out of the
// first write. Everything after it passes unchanged.
class WebSocketLayer {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit WebSocketLayer(tcp::socket socket) : m_socket(std::move(socket)) {}

  executor_type get_executor() { return m_socket.get_executor(); }
  tcp::socket& socket() { return m_socket; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return m_socket.async_read_some(buffers, std::forward<Token>(token));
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

  tcp::socket m_socket;
  bool m_answerPending = true;
};

// How the WebSocket library ends and shuts down the layer: as the socket.
void beast_close_socket(WebSocketLayer& layer) { beast::close_socket(layer.socket()); }

template <class TeardownHandler>
void async_teardown(beast::role_type role, WebSocketLayer& layer, TeardownHandler&& handler) {
  websocket::async_teardown(role, layer.socket(), std::forward<TeardownHandler>(handler));
}

}  // namespace

// One connection: starts as HTTP and may become a WebSocket. It owns its
// socket, buffers and write queue; only the server thread touches it.
class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  ClientSession(HTTPServiceThread& owner, tcp::socket socket, long id)
      : m_owner(owner), m_socket(std::move(socket)), m_id(id) {}

  long id() const { return m_id; }
  void start() { readRequest(); }
  std::chrono::steady_clock::time_point lastTraffic() const { return m_lastTraffic; }

  // The reply to HTTP request `n`: written only when it is this connection's
  // unanswered request; then the next request is read. False when not written.
  bool answer(std::uint64_t n, std::string bytes) {
    if (m_closed || m_closing || m_ws || n == 0 || n != m_awaiting) return false;
    m_awaiting = 0;
    if (m_leaving) m_closing = true;
    queue(std::move(bytes));
    if (!m_closing) {
      // Not from inside the reply writer: the next request may be handed on
      // and make room in the table, which writes replies itself.
      asio::post(m_owner.m_io,
                 [self = shared_from_this()] { self->guarded([&] { self->parseBuffered(); }); });
    }
    return true;
  }

  // The dispatcher has finished request `n` of this connection, and the
  // replies it queued for it have been handed to this session.
  void handled(std::uint64_t n, bool owed) {
    if (m_closed) return;
    if (m_ws) {
      if (n != m_atDispatcher) return;
      m_atDispatcher = 0;
      if (m_leaving)
        closeWhenSent();
      else
        maybeReadMessage();
      return;
    }
    if (n == m_awaiting && !owed) noAnswerComing();
  }

  // An HTTP request that the dispatcher has finished and that no reply will
  // answer any more: the connection ends, so that no later reply can be
  // taken for its answer.
  void noAnswerComing() {
    if (m_closed || m_closing || m_awaiting == 0) return;
    WriteLog(strprintf("request %llu of client %ld gets no answer, connection closed",
                       static_cast<unsigned long long>(m_awaiting), m_id),
             0);
    closeWhenSent();
  }
  std::uint64_t awaiting() const { return m_awaiting; }

  // Its entry went to a newcomer: the request still with the dispatcher
  // gets its answer, then the connection closes; without one it closes now.
  void leave() {
    m_leaving = true;
    if (m_awaiting == 0 && m_atDispatcher == 0) closeWhenSent();
  }

  void sendHttp(std::string bytes) {
    if (m_closed || m_closing || m_ws || m_upgradePending) return;
    queue(std::move(bytes));
  }

  // The last answer of this connection: nothing more is read or handed on.
  void sendHttpAndClose(std::string bytes) {
    if (m_closed || m_closing || m_ws || m_upgradePending) return;
    m_closing = true;
    queue(std::move(bytes));
  }

  void sendText(std::string text) {
    if (m_closed || m_closing || !m_ws || !m_handshakeDone) return;
    queue(std::move(text));
  }

  // Ends the connection once what is queued for it has been written;
  // requests that arrive meanwhile are not handed on.
  void closeWhenSent() {
    if (m_closed) return;
    m_closing = true;
    if (!m_writing) finish();
  }

  void upgrade() {
    m_upgradePending = true;
    if (!m_writing) startHandshake();
  }

  void shutdown() { finish(); }

 private:
  // After each completed operation: true when the session is over, ending
  // it first when the operation failed.
  bool ended(beast::error_code ec) {
    if (ec && !m_closed) finish();
    return m_closed;
  }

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

  void refuse(const char* why) {
    if (m_closed) return;
    WriteLog(std::string("request refused, connection closed: ") + why, 0);
    finish();
  }

  void queue(std::string bytes) {
    m_out.push_back(std::move(bytes));
    if (!m_writing) writeNext();
  }

  void readRequest() {
    newParser();
    parseBuffered();
  }

  // While a request waits for its answer, or an answer is still being
  // written, the next is not parsed: a peer that never reads its answers is
  // not read on. Bytes are still read (up to a bound) so that a peer that
  // goes away is noticed.
  static constexpr std::size_t kMaxHeldBytes = 65536;

  void newParser() {
    m_parser.emplace();
    m_parser->header_limit(HTTPServiceThread::kMaxRequestBytes);
    m_parser->body_limit(HTTPServiceThread::kMaxRequestBytes);
  }

  // Feeds the buffered bytes to the parser and reads more while it needs
  // more. The parser is driven here rather than inside a composed read so
  // that its throws (a header field of 64 KiB or more does not fit Beast's
  // field table) are caught with this connection in hand. Pipelined requests
  // are taken one after another in this loop, never by recursion.
  void parseBuffered() {
    for (;;) {
      if (m_closed || m_closing) return;
      if (m_awaiting != 0 || m_writing) {
        if (m_buffer.size() < kMaxHeldBytes) readSome();
        return;
      }
      if (m_parser->is_done()) {
        if (!onRequest()) return;
        newParser();
        continue;
      }
      if (m_buffer.size() == 0) {
        readSome();
        return;
      }
      beast::error_code ec;
      const std::size_t used = m_parser->put(m_buffer.data(), ec);
      m_buffer.consume(used);
      if (ec == http::error::need_more || (!ec && used == 0 && !m_parser->is_done())) {
        readSome();
        return;
      }
      if (ec) {
        finish();
        return;
      }
    }
  }

  void readSome() {
    if (m_reading) return;
    const std::size_t size = beast::read_size(m_buffer, 65536);
    if (size == 0) {
      finish();
      return;
    }
    m_reading = true;
    m_socket.async_read_some(m_buffer.prepare(size),
                             [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                               self->guarded([&] { self->onRead(ec, n); });
                             });
  }

  void onRead(beast::error_code ec, std::size_t n) {
    m_reading = false;
    m_buffer.commit(n);
    if (n > 0) m_lastTraffic = std::chrono::steady_clock::now();
    if (ec == asio::error::eof && m_awaiting == 0 && m_parser->got_some() && !m_closed &&
        !m_closing) {
      // The peer sent its last request and closed its side: a request that
      // ends with the connection is complete.
      beast::error_code eofError;
      m_parser->put_eof(eofError);
      if (!eofError && m_parser->is_done()) {
        if (onRequest()) readRequest();
        return;
      }
    }
    if (ended(ec)) return;
    parseBuffered();
  }

  // Hands a complete request on; true when the connection stays HTTP and
  // open for the next one.
  bool onRequest() {
    const auto& req = m_parser->get();
    bool hasVersion = req.find("Sec-WebSocket-Version") != req.end();
    // The request as received, piece by piece: the separators between the
    // pieces cannot be part of the word looked for.
    bool wanted = httpreply::wantsWebSocket(hasVersion, sv(req.method_string())) ||
                  httpreply::wantsWebSocket(false, sv(req.target())) ||
                  httpreply::wantsWebSocket(false, req.body());
    for (auto field = req.begin(); !wanted && field != req.end(); ++field)
      wanted = httpreply::wantsWebSocket(false, sv(field->name_string())) ||
               httpreply::wantsWebSocket(false, sv(field->value()));
    auto header = [&req](http::field f) -> std::optional<std::string_view> {
      auto it = req.find(f);
      if (it == req.end()) return std::nullopt;
      return sv(it->value());
    };
    // Sent by browsers only, and no page can take them out.
    const bool fetchMetadata = req.find("Sec-Fetch-Site") != req.end() ||
                               req.find("Sec-Fetch-Mode") != req.end() ||
                               req.find("Sec-Fetch-Dest") != req.end();
    m_origin = httpreply::requestOrigin(header(http::field::origin), header(http::field::referer),
                                        fetchMetadata, m_id);
    std::string requestedHeaders(
        header(http::field::access_control_request_headers).value_or(std::string_view()));
    m_awaiting =
        m_owner.onHttpRequest(*this, std::string(sv(req.method_string())),
                              std::string(sv(req.target())), wanted, m_origin, requestedHeaders);
    return !wanted && !m_closed && !m_closing;
  }

  void startHandshake() {
    m_ws.emplace(std::move(m_socket));
    m_ws->auto_fragment(false);  // one reply, one frame
    m_ws->read_message_max(HTTPServiceThread::kMaxRequestBytes);
    m_ws->text(true);
    m_ws->control_callback([this](websocket::frame_type, beast::string_view) {
      m_lastTraffic = std::chrono::steady_clock::now();
      if (!m_closing && !m_leaving) m_owner.onWebSocketReady(m_id, m_origin);
    });
    m_buffer.consume(m_buffer.size());
    m_ws->async_accept(m_parser->get(), [self = shared_from_this()](beast::error_code ec) {
      self->guarded([&] { self->onHandshake(ec); });
    });
  }

  void onHandshake(beast::error_code ec) {
    if (ended(ec)) return;
    m_handshakeDone = true;
    m_parser.reset();
    if (!m_owner.onWebSocketReady(m_id, m_origin)) {
      refuseWebSocket();
      return;
    }
    maybeReadMessage();
  }

  // No entry for this WebSocket: it is asked to come back later (close code
  // 1013, no reason), and what it sends until the close is done is dropped.
  void refuseWebSocket() {
    m_closing = true;
    m_ws->async_close(
        websocket::close_reason(websocket::close_code::try_again_later),
        [self = shared_from_this()](beast::error_code) { self->guarded([&] { self->finish(); }); });
  }

  // One message at a time: the next is read once the dispatcher has
  // finished the last and what was queued for this connection is written,
  // so a page that floods waits for its own answers and a page that never
  // reads stops being read.
  void maybeReadMessage() {
    if (m_closed || m_closing || m_reading || m_atDispatcher != 0 || m_writing || !m_out.empty())
      return;
    m_reading = true;
    m_ws->async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->guarded([&] { self->onMessage(ec); });
    });
  }

  void onMessage(beast::error_code ec) {
    m_reading = false;
    if (ended(ec) || m_closing) return;
    m_lastTraffic = std::chrono::steady_clock::now();
    std::string text = beast::buffers_to_string(m_buffer.data());
    m_buffer.consume(m_buffer.size());
    // A WebSocket's messages speak for the page that opened it.
    m_atDispatcher = m_owner.onWebSocketMessage(m_id, text, m_origin);
    maybeReadMessage();
  }

  void writeNext() {
    m_writing = true;
    auto handler = [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->guarded([&] { self->onWrite(ec); });
    };
    if (m_ws)
      m_ws->async_write(asio::buffer(m_out.front()), std::move(handler));
    else
      asio::async_write(m_socket, asio::buffer(m_out.front()), std::move(handler));
  }

  void onWrite(beast::error_code ec) {
    m_writing = false;
    if (ended(ec)) return;
    m_lastTraffic = std::chrono::steady_clock::now();
    m_out.pop_front();
    if (!m_out.empty())
      writeNext();
    else if (m_closing)
      finish();
    else if (m_upgradePending && !m_ws)
      startHandshake();
    else if (m_ws && m_handshakeDone)
      maybeReadMessage();
    else if (!m_ws && !m_upgradePending)
      parseBuffered();
  }

  void finish() {
    if (m_closed) return;
    m_closed = true;
    beast::error_code ignored;
    tcp::socket& sock = m_ws ? m_ws->next_layer().socket() : m_socket;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    m_owner.onSessionClosed(m_id);
  }

  HTTPServiceThread& m_owner;
  tcp::socket m_socket;
  std::optional<websocket::stream<WebSocketLayer>> m_ws;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  std::deque<std::string> m_out;
  std::string m_origin = httpreply::kNoOrigin;
  long m_id;
  bool m_writing = false;
  bool m_reading = false;
  // HTTP: number of the request handed on and not yet answered (0 none).
  std::uint64_t m_awaiting = 0;
  // WebSocket: number of the message the dispatcher has not finished (0 none).
  std::uint64_t m_atDispatcher = 0;
  // Its entry was given up to make room (see leave()).
  bool m_leaving = false;
  std::chrono::steady_clock::time_point m_lastTraffic = std::chrono::steady_clock::now();
  bool m_closed = false;
  // Its last answer is queued or it was closed to make room: it reads and
  // hands on nothing more.
  bool m_closing = false;
  bool m_upgradePending = false;
  bool m_handshakeDone = false;
};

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

void HTTPServiceThread::wake() {
  asio::post(m_io, [this] { writeQueuedReplies(); });
}

int HTTPServiceThread::findClient(long id) const {
  for (int i = 0; i < m_nClientCount; ++i)
    if (m_clients[i].id == id) return i;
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
  return m_nClientCount;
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
  for (auto& [id, session] : m_sessions) {
    const std::uint64_t n = session->awaiting();
    if (n != 0 && n <= handled && !isOwed(id, n)) unowed.push_back(session);
  }
  for (auto& session : unowed) session->noAnswerComing();
}

void HTTPServiceThread::closeIdleConnections() {
  const auto limit = std::chrono::milliseconds(m_idleLimitMs.load());
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<ClientSession>> idle;
  for (auto& [id, session] : m_sessions) {
    // One given up to make room is let go here too: silent that long, it
    // can only be stuck on an answer its page does not read.
    if (now - session->lastTraffic() < limit || getClientIndex(id) >= 0) continue;
    idle.push_back(session);
  }
  for (auto& session : idle) session->shutdown();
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
    if (m_nClientCount >= kMaxClients) return -1;
    index = m_nClientCount++;
    m_clients[index] = ClientEntry{kind, id, {}, ++m_nActivity, origin};
  }
  WriteLog(strprintf("~~~~~~add client [%d]: %ld", index, id), 0);
  return index;
}

int HTTPServiceThread::deleteClient(long id) {
  int index;
  {
    std::lock_guard lock(m_clientMutex);
    if (m_nClientCount == 0) return -1;
    index = findClient(id);
    if (index < 0) return m_nClientCount;
    m_clients[index] = std::move(m_clients[m_nClientCount - 1]);
    m_clients[m_nClientCount - 1] = ClientEntry{};
    --m_nClientCount;
  }
  WriteLog(strprintf("~~~~~~delete client [%d]: %ld\n", index, id), 0);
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
  ClientEntry given;
  {
    std::lock_guard lock(m_clientMutex);
    const auto owed = [this](long id) {
      return std::any_of(m_replyTargets.begin(), m_replyTargets.end(),
                         [id](const ReplyTarget& t) { return t.id == id; });
    };
    // The room comes from the origin that holds the most entries, so that
    // no page can keep the others out by opening connections; among its
    // entries, from the one idle longest.
    std::map<std::string, int> perOrigin;
    for (int i = 0; i < m_nClientCount; ++i)
      if (!owed(m_clients[i].id)) ++perOrigin[m_clients[i].origin];
    int most = 0;
    for (const auto& [origin, n] : perOrigin) most = std::max(most, n);
    std::uint64_t oldest = UINT64_MAX;
    for (int i = 0; i < m_nClientCount; ++i) {
      const ClientEntry& e = m_clients[i];
      if (owed(e.id) || perOrigin[e.origin] != most || e.lastActive >= oldest) continue;
      oldest = e.lastActive;
      victim = e.id;
      given = e;
    }
  }
  if (victim < 0) return false;
  releaseClient(victim);
  if (auto it = m_sessions.find(victim); it != m_sessions.end()) {
    auto session = it->second;
    // One whose request is still with the dispatcher takes that answer on
    // the way out.
    m_leaving[victim] = given;
    session->leave();
  }
  return true;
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
  m_acceptor->acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (m_nStop || !m_acceptor || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or similar: try again shortly instead of spinning.
      m_acceptor->retry.expires_after(std::chrono::milliseconds(100));
      m_acceptor->retry.async_wait([this](beast::error_code e) {
        if (!e && !m_nStop && m_acceptor) acceptNext();
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    long id = ++m_nextId;  // never reused while the service runs
    auto session = std::make_shared<ClientSession>(*this, std::move(socket), id);
    m_sessions.emplace(id, session);
    session->start();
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
    if (index >= 0) {
      kind = m_clients[index].kind;
      callback = m_clients[index].callback;
      m_clients[index].lastActive = ++m_nActivity;
    }
  }
  if (index < 0) {
    // An entry given up to make room still takes its one answer.
    auto leaving = m_leaving.find(id);
    if (leaving == m_leaving.end()) return;
    kind = leaving->second.kind;
    callback = leaving->second.callback;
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
      WriteLog(strprintf("sendMessage: no request %llu waits on client %ld, reply not written: %s",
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
  int index = enterClient(httpreply::kHttpClient, s.id(), origin);
  if (index < 0) {
    s.sendHttpAndClose(std::string(httpreply::kTableFullReply));
    return 0;
  }
  auto q = target.find('?');
  std::string_view path = std::string_view(target).substr(0, q);
  std::string_view query =
      q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
  WriteLogEntries({{path.substr(0, kMaxLoggedText)}});
  const std::uint64_t before = m_nLastRequest.load();
  resolverequest(path, query, index, s.id(), origin);
  return m_nLastRequest.load() != before ? m_nLastRequest.load() : 0;
}

void HTTPServiceThread::resolverequest(std::string_view path, std::string_view query, int index,
                                       long id, const std::string& origin) {
  QVariant record;
  std::string callback;
  {
    std::lock_guard lock(m_parserMutex);
    if (!m_parser.resolv_http_request(m_headTag, path, query)) return;
    m_parser.setOrigin(origin);
    m_parser.FillCallback(callback);
    HttpDataInfo info = m_parser.record();
    info.request = m_nLastRequest.load() + 1;
    record = QVariant::fromValue(info);
  }
  if (!callback.empty() && httpreply::isPlainCallbackName(callback)) {
    std::lock_guard lock(m_clientMutex);
    if (index < m_nClientCount && m_clients[index].id == id) m_clients[index].callback = callback;
  }
  emit sendHttpProcessCmd(id, record);
  noteRequestHandedOn(id, record.value<HttpDataInfo>().request, origin);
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
    mayLogText = parsed && !m_parser.holdsSourceData() && text.size() <= kMaxLoggedText;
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
  m_leaving.erase(id);
  m_sessions.erase(id);
}
