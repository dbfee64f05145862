// A blocking WebSocket client on the service's local port, shared by the test
// programs that talk to a running service.
#ifndef INKSERVE_TESTS_LOCALWS_H
#define INKSERVE_TESTS_LOCALWS_H

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <string>

class LocalWs {
 public:
  // Connected and upgraded; reads give up after `timeoutSeconds`. A page's
  // socket names the page in its handshake's Origin header.
  explicit LocalWs(unsigned short port, int timeoutSeconds = 5, const std::string& origin = {})
      : timeout_(timeoutSeconds) {
    namespace net = boost::asio;
    ws_.next_layer().connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    timeval tv{timeoutSeconds, 0};
    setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!origin.empty())
      ws_.set_option(boost::beast::websocket::stream_base::decorator(
          [origin](boost::beast::websocket::request_type& req) {
            req.set(boost::beast::http::field::origin, origin);
          }));
    ws_.handshake("127.0.0.1", "/");
    ws_.text(true);
  }

  void send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }

  // The next message, or the read's error in angle brackets. A read that
  // outlasts the time-out gives up: the connection is closed, and this and
  // every later read answer "<timed out>". (A blocking read would not stop:
  // the library waits again when the socket's own time-out strikes.)
  std::string next() {
    if (timedOut_) return "<timed out>";
    boost::beast::flat_buffer b;
    boost::beast::error_code ec;
    bool done = false;
    ws_.async_read(b, [&](boost::beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(timeout_));
    if (!done) {
      timedOut_ = true;
      boost::beast::error_code ignored;
      ws_.next_layer().close(ignored);
      ioc_.restart();
      ioc_.run();  // the read ends with the close
      return "<timed out>";
    }
    if (ec) return "<" + ec.message() + ">";
    return boost::beast::buffers_to_string(b.data());
  }

  std::string ask(const std::string& text) {
    send(text);
    return next();
  }

 private:
  int timeout_;
  bool timedOut_ = false;
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
};

#endif
