// The yardstick for the service's request path: a bare Boost.Beast server on
// one thread of its own, the same loopback port setup as the service's (one
// io_context, a session per connection, Nagle off) and the same reply bytes
// for the benchmark's requests, but no client table, no log, no parser and
// no hop to another thread. The command is the request path after
// "/VADudEzur/"; every WebSocket message is answered as ZQGetOS.
// Given a `hop`, each reply is instead decided by a call that the hop runs
// elsewhere (the benchmark: one Qt queued call to the main thread) and
// written after an asio post back to the server thread. That is one way of
// answering on another thread, with two thread wake-ups per request; other
// ways cost less or more, and the wake-ups cost what the CPU placement
// makes them cost.
#ifndef INKSERVE_BENCH_BARE_SERVER_H
#define INKSERVE_BENCH_BARE_SERVER_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace bare {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The reply the service gives to a command with no table entry and to ZQGetOS.
inline std::string replyText(std::string_view command) {
  const bool getOs = command == "ZQGetOS";
  std::string text = "{\"VADudEzur\":\"";
  text += command;
  text += getOs ? "\",\"msgID\":\"0\",\"message\":\"os:linux\"}"
                : "\",\"msgID\":\"-1\",\"message\":\"no function\"}";
  return text;
}

inline std::string httpReply(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  constexpr std::string_view kPrefix = "/VADudEzur/";
  std::string_view command =
      path.substr(0, kPrefix.size()) == kPrefix ? path.substr(kPrefix.size()) : std::string_view();
  const std::string body = replyText(command);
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

// Runs the given call on another thread.
using Hop = std::function<void(std::function<void()>)>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, const Hop& hop)
      : m_executor(s.get_executor()), m_socket(std::move(s)), m_hop(hop) {}

  void readRequest() {
    m_request = {};
    http::async_read(m_socket, m_buffer, m_request,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->onRequest();
                     });
  }

 private:
  void onRequest() {
    if (websocket::is_upgrade(m_request)) {
      m_ws.emplace(std::move(m_socket));
      m_ws->auto_fragment(false);
      m_ws->text(true);
      m_ws->async_accept(m_request, [self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->readMessage();
      });
      return;
    }
    std::string target(m_request.target().data(), m_request.target().size());
    answer([self = shared_from_this(), target] {
      self->m_out = httpReply(target);
      asio::async_write(self->m_socket, asio::buffer(self->m_out),
                        [self](beast::error_code ec, std::size_t) {
                          if (!ec) self->readRequest();
                        });
    });
  }

  // Writes the reply here, or decides it on the hop's thread and writes it
  // back on this one.
  void answer(std::function<void()> write) {
    if (!m_hop) return write();
    m_hop([executor = m_executor, write = std::move(write)] { asio::post(executor, write); });
  }

  void readMessage() {
    m_buffer.consume(m_buffer.size());
    m_ws->async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->answer([self] {
        self->m_out = replyText("ZQGetOS");
        self->m_ws->async_write(asio::buffer(self->m_out),
                                [self](beast::error_code e, std::size_t) {
                                  if (!e) self->readMessage();
                                });
      });
    });
  }

  tcp::socket::executor_type m_executor;
  tcp::socket m_socket;
  const Hop& m_hop;
  std::optional<websocket::stream<tcp::socket>> m_ws;
  beast::flat_buffer m_buffer;
  http::request<http::string_body> m_request;
  std::string m_out;
};

class Server {
 public:
  explicit Server(Hop hop = {})
      : m_hop(std::move(hop)),
        m_acceptor(m_io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    accept();
    m_thread = std::thread([this] { m_io.run(); });
  }
  ~Server() {
    m_io.stop();
    m_thread.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  unsigned short port() const { return m_acceptor.local_endpoint().port(); }
  // The thread that reads, answers and writes.
  std::thread::native_handle_type thread() { return m_thread.native_handle(); }

 private:
  void accept() {
    m_acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      beast::error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(std::move(s), m_hop)->readRequest();
      accept();
    });
  }

  const Hop m_hop;
  asio::io_context m_io;
  tcp::acceptor m_acceptor;
  std::thread m_thread;
};

}  // namespace bare

#endif
