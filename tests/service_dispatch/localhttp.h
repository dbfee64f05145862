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

// Sends a GET of `target` on `fd` as a page of `origin` would.
inline void sendGet(int fd, const std::string& target, const std::string& origin) {
  const std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin + "\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
}

// Reads one HTTP reply (headers and Content-Length body) and returns it as it
// came; empty on time-out or a closed connection.
inline std::string readWholeReply(int fd) {
  std::string buf;
  char tmp[65536];
  for (;;) {
    const auto hdrEnd = buf.find("\r\n\r\n");
    const auto cl = buf.find("Content-Length: ");
    if (hdrEnd != std::string::npos && cl != std::string::npos && cl < hdrEnd) {
      const size_t whole = hdrEnd + 4 + std::stoul(buf.substr(cl + 16));
      if (buf.size() >= whole) return buf.substr(0, whole);
    }
    const ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return {};
    buf.append(tmp, size_t(n));
  }
}

// The body of the next HTTP reply; empty on time-out or a closed connection.
inline std::string readReply(int fd) {
  const std::string whole = readWholeReply(fd);
  const auto hdrEnd = whole.find("\r\n\r\n");
  return hdrEnd == std::string::npos ? std::string() : whole.substr(hdrEnd + 4);
}

// The text the service answers a command with, over HTTP and WebSocket alike.
inline std::string reply(const std::string& cmd, int code, const std::string& message) {
  return "{\"VADudEzur\":\"" + cmd + "\",\"msgID\":\"" + std::to_string(code) + "\"," + message +
         "}";
}

#endif
