// The signing window in process for the dispatcher's tests: the window with
// its web server on the service's port, the real pad SDK on a simulated pad,
// pages told apart by the Origin of their requests, and the helpers those
// tests share (commands, raw HTTP, the service log from a point on).
#ifndef INKSERVE_TESTS_WINDOWONPAD_H
#define INKSERVE_TESTS_WINDOWONPAD_H

#include "devsim.h"
#include "dialog.h"
#include "fixedenv.h"
#include "guipump.h"
#include "localhttp.h"
#include "servicelog.h"
#include "sourcedata.h"

#include <QTest>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace windowonpad {

inline const std::string kPageA = "http://a.example:8001";
inline const std::string kPageB = "http://b.example:8002";
inline const std::string kOpened = reply("ZQInitialize", 0, "\"message\":\"ZQInitialize success\"");
inline const std::string kOs = reply("ZQGetOS", 0, "\"message\":\"os:linux\"");
inline const std::string kNoSign = reply("ZQGetSign", 2, "\"message\":\"no Sign\"");
inline const std::string kFinalized = reply("ZQFinalize", 0, "\"message\":\"ZQFinalize success\"");
inline const std::string kImagePrefix =
    R"({"VADudEzur":"ZQGetSign","msgID":"0","message":"data:image/png;base64,)";

inline std::string inUse(const std::string& command) {
  return reply(command, -7, "\"message\":\"sign in use by another page\"");
}

// A WebSocket message of command `name` with the JSON members `members`.
inline std::string command(const std::string& name, const std::string& members = "") {
  return "{\"VADudEzur\":\"" + name + "\"" + members + "}";
}

// The source data of `records` points along the top of the default ink area:
// a replay of about records x 5 ms plus its closing second.
inline std::string sourceData(int records) {
  QVector<PenPoint> points;
  for (int i = 0; i < records; ++i)
    points.append(PenPoint{quint16(20 + i % 400), 20, quint16(i == 0 ? 0 : 600), 0});
  return sourcedata::exportJson(points, 464, 241, 1024, 3);
}

inline std::string load(int records) {
  return command("ZQLoadSignSourceData", ",\"data\":" + sourceData(records));
}

inline std::string serviceLog() {
  std::ifstream in(kServiceLogPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The log's size now, the offset from which a test reads its own entries.
inline size_t logSize() {
  std::error_code ec;
  const auto n = std::filesystem::file_size(kServiceLogPath, ec);
  return ec ? 0 : static_cast<size_t>(n);
}

// What the service logged since the log held `from` bytes.
inline std::string logSince(size_t from) {
  std::string log = serviceLog();
  return log.size() < from ? log : log.substr(from);
}

inline size_t countOf(const std::string& text, const std::string& entry) {
  size_t n = 0;
  for (auto at = text.find(entry); at != std::string::npos; at = text.find(entry, at + 1)) ++n;
  return n;
}

// The longest a test waits for what the window or its server is to do (an
// answer, a dispatch, a connection's end): far more than a loaded machine
// makes of that work, and well inside ctest's limit for one test, so that
// what never comes still fails on its own line.
inline constexpr int kWaitSeconds = 120;

// The log line of the server's guard: a request the dispatcher finished
// without an answer.
inline constexpr const char* kNoAnswerClose = "gets no answer, connection closed";

// An HTTP GET of `target` as page `origin`, on a connection of its own that
// stays open until this goes.
struct HttpAsk {
  HttpAsk(const std::string& target, const std::string& origin)
      : fd(connectLocal(fixedenv::kServicePort)) {
    if (fd < 0) return;
    // Its answer may come only when the window has done some work.
    timeval tv{kWaitSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sendGet(fd, target, origin);
  }
  ~HttpAsk() {
    if (fd >= 0) close(fd);
  }
  HttpAsk(const HttpAsk&) = delete;
  HttpAsk& operator=(const HttpAsk&) = delete;
  // The reply body; the window answers meanwhile.
  std::string answer() {
    return pumped([fd = fd] { return readReply(fd); });
  }
  // The whole reply, status line and headers included.
  std::string whole() {
    return pumped([fd = fd] { return readWholeReply(fd); });
  }
  // The next request on the same connection.
  void ask(const std::string& target, const std::string& origin) { sendGet(fd, target, origin); }
  // What has arrived on the connection and was not read: nothing, for a
  // page that is owed no reply.
  std::string unread() const {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, size_t(n));
    return got;
  }
  int fd;
};

inline std::string httpBytes(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/json;charset=UTF-8\r\n"
         "Access-Control-Allow-Origin:* \r\nAccess-Control-Allow-Methods: GET, POST, PUT, DELETE "
         "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `text` for a failure message: runs of base64 longer than 40 characters
// (image data) cut short.
inline std::string shortened(const std::string& text) {
  std::string out;
  size_t run = 0;
  for (char ch : text) {
    const bool b64 =
        std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/' || ch == '=';
    run = b64 ? run + 1 : 0;
    if (run <= 40) out += ch;
    if (run == 41) out += "...";
  }
  return out;
}

// Byte for byte the same; a failure shows both with their image data cut.
inline ::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got:  " << shortened(got) << "\nwant: " << shortened(want);
}

class WindowOnPad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FIXED_PORT();
    ASSERT_FIXED_FILE(fixedenv::kServiceLog);
    ASSERT_FIXED_FILE(fixedenv::kSdkLog);
    ASSERT_FIXED_FILE(fixedenv::kLockFile);
    ASSERT_NO_FATAL_FAILURE(freshWindow());
  }
  void TearDown() override {
    dialog_.reset();
    devsim_reset();
  }

  // A new window on a new 0x8421 pad: nothing of an earlier case is left.
  void freshWindow() {
    dialog_.reset();
    devsim_reset();
    pad_ = devsim_attach_pad(0x8421);
    ASSERT_GT(pad_, 0);
    dialog_ = std::make_unique<Dialog>();
    ASSERT_EQ(dialog_->CreateListen(nullptr, 0), 1);
  }

  // Pen input straight into the window: one stroke of 26 recorded points,
  // enough for a signature.
  void sign() {
    dialog_->receiveMsg(ZQPACKET{1, 60, 100, 0.5f});
    for (int i = 1; i <= 24; ++i) dialog_->receiveMsg(ZQPACKET{1, 60.0f + 12 * i, 100, 0.5f});
    dialog_->receiveMsg(ZQPACKET{0, 348, 100, 0});
  }

  // The pad's OK key.
  void confirmKey() { dialog_->receiveMsg(ZQPACKET{32, 0, 0, 0}); }

  // Blocks this (GUI) thread, so that the window handles nothing, until the
  // server has handed on a request newer than `before`.
  void waitHandedOn(std::uint64_t before) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
    while (dialog_->server()->lastRequestHandedOn() == before &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(dialog_->server()->lastRequestHandedOn(), before);
  }

  // Waits until the server holds `n` clients: closed connections are gone.
  void waitForClients(int n) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog_->server()->clientCount() == n; },
                                kWaitSeconds * 1000));
  }

  // Hands the window a clock that stands still until the test moves it.
  void useHandClock() {
    dialog_->setClock([this] { return now_; });
  }

  // Waits until the window has dispatched `n` commands `name` since the log
  // held `from` bytes.
  void waitForDispatched(size_t from, const std::string& name, size_t n = 1) {
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return countOf(logSince(from), " @@@@@" + name + "\n") == n; }, kWaitSeconds * 1000));
  }

  int pad_ = 0;
  std::unique_ptr<Dialog> dialog_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

}  // namespace windowonpad

#endif
