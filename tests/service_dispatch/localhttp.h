// Plain HTTP on the service's local port, shared by the test programs that
// talk to a running service.
#ifndef INKSERVE_TESTS_LOCALHTTP_H
#define INKSERVE_TESTS_LOCALHTTP_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

// A connection to 127.0.0.1:port whose reads time out after 5 s; -1 when
// nothing listens.
inline int connectLocal(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one HTTP reply (headers and Content-Length body) and returns its
// body; empty on time-out or a closed connection.
inline std::string readReply(int fd) {
  std::string buf;
  char tmp[4096];
  for (;;) {
    const auto hdrEnd = buf.find("\r\n\r\n");
    if (hdrEnd != std::string::npos) {
      const auto cl = buf.find("Content-Length: ");
      if (cl != std::string::npos) {
        const size_t len = std::stoul(buf.substr(cl + 16));
        if (buf.size() >= hdrEnd + 4 + len) return buf.substr(hdrEnd + 4, len);
      }
    }
    const ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return {};
    buf.append(tmp, size_t(n));
  }
}

// The text the service answers a command with, over HTTP and WebSocket alike.
inline std::string reply(const std::string& cmd, int code, const std::string& message) {
  return "{\"VADudEzur\":\"" + cmd + "\",\"msgID\":\"" + std::to_string(code) + "\"," + message +
         "}";
}

#endif
