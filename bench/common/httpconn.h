// A keep-alive HTTP client of the service for the benchmarks that drive the
// window in their own process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <string>

namespace benchhttp {

// One keep-alive HTTP connection to the service.
class Conn {
  using Clock = std::chrono::steady_clock;

 public:
  Conn() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(29999);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }
  void send(const std::string& target) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (fd_ >= 0) (void)!::write(fd_, req.data(), req.size());
  }
  // The body of the next reply; empty after `timeoutMs` or when the
  // service closed the connection. With `runGui` the GUI thread's event loop
  // runs (and sleeps, as the program's does) until the reply is in, so that
  // the window keeps working; without, it only waits on the socket (for a
  // client thread).
  std::string receive(int timeoutMs, bool runGui = true) {
    std::string body;
    if (fd_ < 0 || takeReply(body)) return body;
    if (runGui) {
      QEventLoop loop;
      QSocketNotifier readable(fd_, QSocketNotifier::Read);
      QObject::connect(&readable, &QSocketNotifier::activated, &loop, [&] {
        if (!readSome() || takeReply(body)) loop.quit();
      });
      QTimer timeout;
      timeout.setSingleShot(true);
      QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
      timeout.start(timeoutMs);
      loop.exec();
      return body;
    }
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) == 1 && (!readSome() || takeReply(body))) break;
    }
    return body;
  }

 private:
  // Reads what the socket holds; false when the service closed it.
  bool readSome() {
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, size_t(n));
    return true;
  }

  // Moves the first complete reply's body out of the buffer.
  bool takeReply(std::string& body) {
    const size_t head = buf_.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    const size_t cl = buf_.find("Content-Length:");
    const size_t len = cl < head ? std::stoul(buf_.substr(cl + 15)) : 0;
    if (buf_.size() < head + 4 + len) return false;
    body = buf_.substr(head + 4, len);
    buf_.erase(0, head + 4 + len);
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

}  // namespace benchhttp
