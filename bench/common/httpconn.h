// A keep-alive HTTP client of the service for the benchmarks that drive the
// window in their own process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <string>

namespace benchhttp {

// One keep-alive HTTP connection to the service; reading pumps the GUI
// thread so that the window keeps working while the client waits.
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
  // The body of the next reply; empty after `timeoutMs`. With `pumpGui`
  // false it only waits on the socket (for a client thread).
  std::string receive(int timeoutMs, bool pumpGui = true) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (fd_ >= 0 && Clock::now() < end) {
      const size_t head = buf_.find("\r\n\r\n");
      if (head != std::string::npos) {
        const size_t cl = buf_.find("Content-Length:");
        const size_t len = cl < head ? std::stoul(buf_.substr(cl + 15)) : 0;
        if (buf_.size() >= head + 4 + len) {
          std::string body = buf_.substr(head + 4, len);
          buf_.erase(0, head + 4 + len);
          return body;
        }
      }
      if (pumpGui) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, pumpGui ? 1 : 50) == 1) {
        char chunk[65536];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n <= 0) return {};
        buf_.append(chunk, size_t(n));
      }
    }
    return {};
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace benchhttp
