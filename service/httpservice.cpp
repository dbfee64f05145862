#include "httpservice.h"

#include "servicelog.h"

#include <QDebug>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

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

constexpr const char* kReplyTag = "VADudEzur";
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

void appendJsonEscaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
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
  text += kReplyTag;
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

std::string preflightReply() {
  return "HTTP/1.1 200 OK\r\n"
         "Access-Control-Allow-Origin:* \r\n"
         "Access-Control-Allow-Methods: GET, POST, PUT, DELETE \r\n"
         "Content-Length: 0\r\n\r\n";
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
  shortForm += kReplyTag;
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

// One connection: starts as HTTP and may become a WebSocket. It owns its
// socket, buffers and write queue; only the server thread touches it.
class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  ClientSession(HTTPServiceThread& owner, tcp::socket socket, long id)
      : m_owner(owner), m_socket(std::move(socket)), m_id(id) {}

  long id() const { return m_id; }
  void start() { readRequest(); }

  void sendHttp(std::string bytes) {
    if (m_closed || m_ws || m_upgradePending) return;
    queue(std::move(bytes));
  }

  void sendText(std::string text) {
    if (m_closed || !m_ws || !m_handshakeDone) return;
    queue(std::move(text));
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

  void queue(std::string bytes) {
    m_out.push_back(std::move(bytes));
    if (!m_writing) writeNext();
  }

  void readRequest() {
    m_parser.emplace();
    m_parser->header_limit(HTTPServiceThread::kMaxRequestBytes);
    m_parser->body_limit(HTTPServiceThread::kMaxRequestBytes);
    http::async_read(
        m_socket, m_buffer, *m_parser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRequest(ec); });
  }

  void onRequest(beast::error_code ec) {
    if (ended(ec)) return;
    const auto& req = m_parser->get();
    bool hasVersion = req.find("Sec-WebSocket-Version") != req.end();
    // The request as received, less the separators (which cannot be part
    // of the word looked for).
    std::string text(sv(req.method_string()));
    text += ' ';
    text += sv(req.target());
    for (const auto& field : req) {
      text += sv(field.name_string());
      text += ':';
      text += sv(field.value());
      text += '\n';
    }
    text += req.body();
    bool wanted = httpreply::wantsWebSocket(hasVersion, text);
    m_owner.onHttpRequest(*this, std::string(sv(req.method_string())),
                          std::string(sv(req.target())), wanted);
    if (!wanted && !m_closed) readRequest();
  }

  void startHandshake() {
    m_ws.emplace(std::move(m_socket));
    m_ws->auto_fragment(false);  // one reply, one frame
    m_ws->read_message_max(HTTPServiceThread::kMaxRequestBytes);
    m_ws->text(true);
    m_ws->control_callback(
        [this](websocket::frame_type, beast::string_view) { m_owner.onWebSocketReady(m_id); });
    m_buffer.consume(m_buffer.size());
    m_ws->async_accept(m_parser->get(), [self = shared_from_this()](beast::error_code ec) {
      self->onHandshake(ec);
    });
  }

  void onHandshake(beast::error_code ec) {
    if (ended(ec)) return;
    m_handshakeDone = true;
    m_parser.reset();
    m_owner.onWebSocketReady(m_id);
    readMessage();
  }

  void readMessage() {
    m_ws->async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onMessage(ec);
    });
  }

  void onMessage(beast::error_code ec) {
    if (ended(ec)) return;
    std::string text = beast::buffers_to_string(m_buffer.data());
    m_buffer.consume(m_buffer.size());
    m_owner.onWebSocketMessage(m_id, text);
    if (!m_closed) readMessage();
  }

  void writeNext() {
    m_writing = true;
    auto handler = [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onWrite(ec);
    };
    if (m_ws)
      m_ws->async_write(asio::buffer(m_out.front()), std::move(handler));
    else
      asio::async_write(m_socket, asio::buffer(m_out.front()), std::move(handler));
  }

  void onWrite(beast::error_code ec) {
    m_writing = false;
    if (ended(ec)) return;
    m_out.pop_front();
    if (!m_out.empty())
      writeNext();
    else if (m_upgradePending && !m_ws)
      startHandshake();
  }

  void finish() {
    if (m_closed) return;
    m_closed = true;
    beast::error_code ignored;
    tcp::socket& sock = m_ws ? m_ws->next_layer() : m_socket;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    m_owner.onSessionClosed(m_id);
  }

  HTTPServiceThread& m_owner;
  tcp::socket m_socket;
  std::optional<websocket::stream<tcp::socket>> m_ws;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  std::deque<std::string> m_out;
  long m_id;
  bool m_writing = false;
  bool m_closed = false;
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

void HTTPServiceThread::sendMessage(std::string command, long id, int code, std::string message) {
  if (m_nStop) return;
  {
    std::lock_guard lock(m_replyMutex);
    m_replies.push_back(QueuedReply{std::move(command), id, code, std::move(message)});
  }
  wake();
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

int HTTPServiceThread::addClient(int kind, long id) {
  int index;
  {
    std::lock_guard lock(m_clientMutex);
    if (int i = findClient(id); i >= 0) {
      // A connection that upgraded after its HTTP requests is a WebSocket now.
      if (kind == httpreply::kWebSocketClient && m_clients[i].kind != kind) {
        m_clients[i].kind = kind;
        m_clients[i].callback.clear();
      }
      return i;
    }
    if (m_nClientCount >= kMaxClients) return -1;
    index = m_nClientCount++;
    m_clients[index] = ClientEntry{kind, id, {}};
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
      m_io.run_for(std::chrono::milliseconds(500));
      if (m_io.stopped()) m_io.restart();
      writeQueuedReplies();
    }
  }
  closeEverything();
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
  int index;
  int kind;
  std::string callback;
  {
    std::lock_guard lock(m_clientMutex);
    index = findClient(r.id);
    if (index < 0) return;
    kind = m_clients[index].kind;
    callback = m_clients[index].callback;
  }
  WriteLog(strprintf("sendMessage: client[%d] %ld", index, r.id), 0);
  std::string text = httpreply::replyText(r.command, r.code, r.message);
  auto it = m_sessions.find(r.id);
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
    if (it != m_sessions.end()) it->second->sendHttp(std::move(bytes));
  }
  WriteLog(logged, value);
  WriteLog("", 0);
}

void HTTPServiceThread::onHttpRequest(ClientSession& s, const std::string& method,
                                      const std::string& target, bool upgradeWanted) {
  if (upgradeWanted) {
    WriteLog("\n\t\t\t\t websocket", 0);
    s.upgrade();
    return;
  }
  // A browser's preflight gets the CORS lines and is not a command.
  if (method == "OPTIONS") {
    s.sendHttp(httpreply::preflightReply());
    return;
  }
  WriteLog(" http msg", 0);
  int index = addClient(httpreply::kHttpClient, s.id());
  if (index < 0) return;
  auto q = target.find('?');
  std::string path = target.substr(0, q);
  std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
  WriteLog(path.substr(0, kMaxLoggedText), 0);
  resolverequest(path, query, index, s.id());
}

void HTTPServiceThread::resolverequest(const std::string& path, const std::string& query, int index,
                                       long id) {
  QVariant record;
  std::string callback;
  {
    std::lock_guard lock(m_parserMutex);
    if (!m_parser.resolv_http_request(m_headTag, path, query)) return;
    m_parser.FillCallback(callback);
    m_parser.FillSignalParams(record);
  }
  if (!callback.empty() && httpreply::isPlainCallbackName(callback)) {
    std::lock_guard lock(m_clientMutex);
    if (index < m_nClientCount && m_clients[index].id == id) m_clients[index].callback = callback;
  }
  emit sendHttpProcessCmd(id, record);
}

void HTTPServiceThread::onWebSocketReady(long id) { addClient(httpreply::kWebSocketClient, id); }

void HTTPServiceThread::onWebSocketMessage(long id, const std::string& text) {
  get_websocket_payload(text, id);
}

int HTTPServiceThread::get_websocket_payload(const std::string& text, long id) {
  if (mayHoldPenData(text) || text.size() > kMaxLoggedText) {
    WriteLog("websocket message, length",
             static_cast<int>(std::min<std::size_t>(text.size(), INT32_MAX)));
    qDebug() << "websocket message, length" << text.size();
  } else {
    WriteLog(text, 0);
    qDebug() << text.c_str();
  }
  QVariant record;
  {
    std::lock_guard lock(m_parserMutex);
    if (!m_parser.resolv_websocket_payload_json(m_headTag, text)) return 1;
    m_parser.FillSignalParams(record);
  }
  WriteLog(strprintf("request client: %ld", id), 0);
  emit sendHttpProcessCmd(id, record);
  return 1;
}

void HTTPServiceThread::onSessionClosed(long id) {
  WriteLog("http close", 0);
  if (getClientIndex(id) >= 0) {
    HttpDataInfo notice;
    notice.command = "close";
    emit sendHttpProcessCmd(id, QVariant::fromValue(notice));
    deleteClient(id);
  }
  m_sessions.erase(id);
}
