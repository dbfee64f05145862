// Client of the simulator's control socket (DEVSIM_CONTROL), for tests that
// drive another process: sends one text command per call and returns the
// reply (see devsim/README.md for the commands).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace devsim {

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { close(); }

  // Connects, retrying until the other process has started listening.
  bool connect(const std::string& path, int timeout_ms = 5000) {
    close();
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ < 0) return false;
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
      close();
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool connected() const { return fd_ >= 0; }

  // Sends one command line; returns the reply line, or for the block
  // commands ("transcript", "list") the block's lines without the closing
  // ".", each ending in "\n". Returns "error -1 disconnected" when the
  // socket is gone.
  std::string command(const std::string& line) {
    if (fd_ < 0 || line.find('\n') != std::string::npos) return "error -1 disconnected";
    std::string msg = line + "\n";
    for (std::size_t off = 0; off < msg.size();) {
      ssize_t w = ::send(fd_, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return "error -1 disconnected";
      off += static_cast<std::size_t>(w);
    }
    std::string name = line.substr(0, line.find(' '));
    bool block = name == "transcript" || name == "list";
    std::string out, l;
    for (;;) {
      if (!readLine(l)) return "error -1 disconnected";
      if (!block) return l;
      if (l == ".") return out;
      out += l + "\n";
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

 private:
  bool readLine(std::string& l) {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      char chunk[4096];
      ssize_t r = ::recv(fd_, chunk, sizeof chunk, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(r));
    }
  }

  int fd_ = -1;
  std::string buf_;
};

}  // namespace devsim
