// Raw loopback clients for the service tests: exact bytes in, exact bytes out,
// every wait bounded.
#ifndef INKSERVE_TESTS_NETCLIENT_H
#define INKSERVE_TESTS_NETCLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

class TcpClient {
 public:
  // `bufferBytes`, when given, sets both socket buffers before the connect,
  // so that a slow reader is felt by the server at once.
  explicit TcpClient(unsigned short port, int bufferBytes = 0) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bufferBytes > 0) {
      setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
      setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
    int one = 1;
    if (m_fd >= 0) setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TcpClient() { close(); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return m_fd >= 0; }
  int fd() const { return m_fd; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }

  // Reads what arrives within `timeoutMs` into the buffer; false on timeout,
  // on error, or when the peer closed (see peerClosed()).
  bool fill(int timeoutMs) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0) {
      m_peerClosed = true;
      return false;
    }
    m_buffer.append(buf, size_t(n));
    return true;
  }

  bool readExact(size_t n, std::string& out, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_buffer.size() < n) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         deadline - std::chrono::steady_clock::now())
                         .count());
      if (left <= 0 || !fill(left)) return false;
    }
    out = m_buffer.substr(0, n);
    m_buffer.erase(0, n);
    return true;
  }

  // Everything up to and including the first blank line.
  std::optional<std::string> readHead(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto end = m_buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = m_buffer.substr(0, end + 4);
        m_buffer.erase(0, end + 4);
        return head;
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         deadline - std::chrono::steady_clock::now())
                         .count());
      if (left <= 0 || !fill(left)) return std::nullopt;
    }
  }

  // One complete HTTP reply (head and Content-Length body) as raw bytes.
  std::optional<std::string> readHttpReply(int timeoutMs = 5000) {
    auto head = readHead(timeoutMs);
    if (!head) return std::nullopt;
    size_t length = 0;
    auto pos = head->find("Content-Length: ");
    if (pos != std::string::npos) length = std::stoul(head->substr(pos + 16));
    std::string body;
    if (!readExact(length, body, timeoutMs)) return std::nullopt;
    return *head + body;
  }

  // True when nothing arrives within `timeoutMs`.
  bool silentFor(int timeoutMs) {
    if (!m_buffer.empty()) return false;
    return !fill(timeoutMs) && m_buffer.empty();
  }

  // Waits until the peer closes the connection.
  bool waitPeerClosed(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_peerClosed) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         deadline - std::chrono::steady_clock::now())
                         .count());
      if (left <= 0) return false;
      fill(left);
    }
    return true;
  }

  // Ends the sending side only, as a program does at the end of its input.
  void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }

  // Closes with a reset instead of an orderly shutdown.
  void abort() {
    linger l{1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

  void close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

  std::string& buffer() { return m_buffer; }

 private:
  int m_fd = -1;
  bool m_peerClosed = false;
  std::string m_buffer;
};

// A GET of `target`, with `headers` (whole lines) added.
inline std::string httpGet(std::string_view target, std::string_view headers = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) +
         "\r\n";
}

// A WebSocket upgrade request for `target`, with `headers` (whole lines) added.
inline std::string upgradeRequest(std::string_view target, std::string_view headers = {}) {
  return "GET " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
         std::string(headers) +
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A client's frame (final, masked) of `opcode` carrying `payload`.
inline std::string maskedFrame(int opcode, std::string_view payload) {
  std::string f;
  f += char(0x80 | opcode);
  if (payload.size() < 126) {
    f += char(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    f += char(0x80 | 126);
    f += char(payload.size() >> 8);
    f += char(payload.size() & 0xFF);
  } else {
    f += char(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += char((uint64_t(payload.size()) >> (8 * i)) & 0xFF);
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i) f += char(payload[i] ^ mask[i % 4]);
  return f;
}

// Minimal RFC 6455 client on top of TcpClient.
class WsClient {
 public:
  struct Frame {
    bool fin = false;
    int opcode = -1;
    std::string payload;
  };

  explicit WsClient(unsigned short port) : m_tcp(port) {}
  TcpClient& tcp() { return m_tcp; }

  bool handshake(std::string_view target = "/") {
    if (!m_tcp.send(upgradeRequest(target))) return false;
    auto head = m_tcp.readHead(5000);
    return head && head->rfind("HTTP/1.1 101", 0) == 0 &&
           head->find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") != std::string::npos;
  }

  bool sendFrame(int opcode, std::string_view payload) {
    return m_tcp.send(maskedFrame(opcode, payload));
  }

  bool sendText(std::string_view text) { return sendFrame(1, text); }
  bool sendClose() { return sendFrame(8, std::string("\x03\xe8", 2)); }

  std::optional<Frame> readFrame(int timeoutMs = 5000) {
    std::string h;
    if (!m_tcp.readExact(2, h, timeoutMs)) return std::nullopt;
    Frame fr;
    fr.fin = (h[0] & 0x80) != 0;
    fr.opcode = h[0] & 0x0F;
    uint64_t len = uint8_t(h[1]) & 0x7F;
    if ((uint8_t(h[1]) & 0x80) != 0) return std::nullopt;  // a server never masks
    std::string ext;
    if (len == 126) {
      if (!m_tcp.readExact(2, ext, timeoutMs)) return std::nullopt;
      len = (uint64_t(uint8_t(ext[0])) << 8) | uint8_t(ext[1]);
    } else if (len == 127) {
      if (!m_tcp.readExact(8, ext, timeoutMs)) return std::nullopt;
      len = 0;
      for (char c : ext) len = (len << 8) | uint8_t(c);
    }
    if (!m_tcp.readExact(size_t(len), fr.payload, timeoutMs)) return std::nullopt;
    return fr;
  }

 private:
  TcpClient m_tcp;
};

#endif
