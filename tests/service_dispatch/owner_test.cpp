// Who may act on an open signing, in process: the signing window with its web
// server on the service's port, the real pad SDK on a simulated pad, pages
// told apart by the Origin of their requests. Also the one answer that every
// ZQLoadSignSourceData gets, however its replay ends.
#include "devsim.h"
#include "dialog.h"
#include "fixedenv.h"
#include "guipump.h"
#include "localhttp.h"
#include "localws.h"
#include "servicelog.h"
#include "sourcedata.h"

#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kPageA = "http://a.example:8001";
const std::string kPageB = "http://b.example:8002";
const std::string kOpened = reply("ZQInitialize", 0, "\"message\":\"ZQInitialize success\"");

std::string inUse(const std::string& command) {
  return reply(command, -7, "\"message\":\"sign in use by another page\"");
}

std::string command(const std::string& name, const std::string& members = "") {
  return "{\"VADudEzur\":\"" + name + "\"" + members + "}";
}

// A load of `records` points along the top of the default ink area: a
// replay of about records x 5 ms plus its closing second.
std::string load(int records) {
  QVector<PenPoint> points;
  for (int i = 0; i < records; ++i)
    points.append(PenPoint{quint16(20 + i % 400), 20, quint16(i == 0 ? 0 : 600), 0});
  return command("ZQLoadSignSourceData",
                 ",\"data\":" + sourcedata::exportJson(points, 464, 241, 1024, 3));
}

std::string serviceLog() {
  std::ifstream in(kServiceLogPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The log's size now, the offset from which a test reads its own entries.
size_t logSize() {
  std::error_code ec;
  const auto n = std::filesystem::file_size(kServiceLogPath, ec);
  return ec ? 0 : static_cast<size_t>(n);
}

// What the service logged since the log held `from` bytes.
std::string logSince(size_t from) {
  std::string log = serviceLog();
  return log.size() < from ? log : log.substr(from);
}

size_t countOf(const std::string& text, const std::string& entry) {
  size_t n = 0;
  for (auto at = text.find(entry); at != std::string::npos; at = text.find(entry, at + 1)) ++n;
  return n;
}

// An HTTP GET of `target` as page `origin`, on a connection of its own that
// stays open until this goes.
struct HttpAsk {
  HttpAsk(const std::string& target, const std::string& origin)
      : fd(connectLocal(fixedenv::kServicePort)) {
    const std::string req =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin + "\r\n\r\n";
    if (fd >= 0) send(fd, req.data(), req.size(), MSG_NOSIGNAL);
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
  int fd;
};

// Sends a GET of `target` as page `origin` on the open connection `fd`.
void sendGet(int fd, const std::string& target, const std::string& origin) {
  const std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin + "\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
}

// The next reply on `fd` as it came, head and body; empty on time-out.
std::string wholeReply(int fd) {
  std::string buf;
  char tmp[65536];
  for (;;) {
    const auto head = buf.find("\r\n\r\n");
    const auto cl = buf.find("Content-Length: ");
    if (head != std::string::npos && cl != std::string::npos && cl < head) {
      const size_t whole = head + 4 + std::stoul(buf.substr(cl + 16));
      if (buf.size() >= whole) return buf.substr(0, whole);
    }
    const ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return {};
    buf.append(tmp, size_t(n));
  }
}

std::string httpBytes(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/json;charset=UTF-8\r\n"
         "Access-Control-Allow-Origin:* \r\nAccess-Control-Allow-Methods: GET, POST, PUT, DELETE "
         "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kOs = reply("ZQGetOS", 0, "\"message\":\"os:linux\"");
const std::string kImagePrefix =
    R"({"VADudEzur":"ZQGetSign","msgID":"0","message":"data:image/png;base64,)";

class SigningOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FIXED_PORT();
    ASSERT_FIXED_FILE(fixedenv::kServiceLog);
    ASSERT_FIXED_FILE(fixedenv::kSdkLog);
    ASSERT_FIXED_FILE(fixedenv::kLockFile);
    devsim_reset();
    pad_ = devsim_attach_pad(0x8421);
    ASSERT_GT(pad_, 0);
    dialog_ = std::make_unique<Dialog>();
    ASSERT_EQ(dialog_->CreateListen(nullptr, 0), 1);
  }
  void TearDown() override {
    dialog_.reset();
    devsim_reset();
  }

  // Pen input straight into the window: one stroke of 26 recorded points,
  // enough for a signature.
  void sign() {
    dialog_->receiveMsg(ZQPACKET{1, 60, 100, 0.5f});
    for (int i = 1; i <= 24; ++i) dialog_->receiveMsg(ZQPACKET{1, 60.0f + 12 * i, 100, 0.5f});
    dialog_->receiveMsg(ZQPACKET{0, 348, 100, 0});
  }

  // Blocks this (GUI) thread, so that the window handles nothing, until the
  // server has handed on a request newer than `before`.
  void waitHandedOn(std::uint64_t before) {
    for (int i = 0; i < 10000 && dialog_->server()->lastRequestHandedOn() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(dialog_->server()->lastRequestHandedOn(), before);
  }

  // Waits until the server holds `n` clients: closed connections are gone.
  void waitForClients(int n) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog_->server()->clientCount() == n; }, 10000));
  }

  int pad_ = 0;
  std::unique_ptr<Dialog> dialog_;
};

TEST_F(SigningOwner, AnotherOriginCannotTakeOverWhileTheOpeningPageIsThere) {
  Dialog& d = *dialog_;
  LocalWs a(fixedenv::kServicePort, 10, kPageA), b(fixedenv::kServicePort, 10, kPageB);
  ASSERT_EQ(pumped([&] { return a.ask(command("ZQInitialize")); }), kOpened);
  sign();
  const long owner = d.currentClient();
  const inkserve::SignSettings was = d.settings();
  const WindowEdges edges = d.windowEdges();
  const int opens = devsim_open_count(pad_);
  const int clears = devsim_pad_clears(pad_);

  const struct {
    const char* command;
    std::string message;
  } cases[] = {
      {"ZQInitialize", command("ZQInitialize", R"(,"nWidth":900,"nPenWidth":9,"title":"B")")},
      {"ZQCapFinger", command("ZQCapFinger", R"(,"nConfirmTimeout":5)")},
      {"ZQClearPenSign", command("ZQClearPenSign")},
      {"ZQFinalize", command("ZQFinalize")},
      {"ZQLoadSignSourceData", load(40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const size_t logged = logSize();
    EXPECT_EQ(pumped([&] { return b.ask(c.message); }), inUse(c.command));
    EXPECT_EQ(countOf(logSince(logged), std::string("sign in use, refused: ") + c.command + "\n"),
              1u);
    // Nothing of A's signing changed.
    EXPECT_EQ(d.currentClient(), owner);
    EXPECT_EQ(d.settings().nWidth, was.nWidth);
    EXPECT_EQ(d.settings().nHeight, was.nHeight);
    EXPECT_EQ(d.settings().nPenWidth, was.nPenWidth);
    EXPECT_EQ(d.settings().nFingerCap, was.nFingerCap);
    EXPECT_EQ(d.settings().nConfirmTimeout, was.nConfirmTimeout);
    EXPECT_EQ(d.settings().m_strTitle, was.m_strTitle);
    EXPECT_EQ(d.settings().m_strSourceData, was.m_strSourceData);
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(d.windowEdges().left, edges.left);
    EXPECT_EQ(d.windowEdges().right, edges.right);
    EXPECT_EQ(d.windowEdges().bottom, edges.bottom);
    EXPECT_EQ(devsim_pad_mode(pad_), DEVSIM_MODE_SIGN);
    EXPECT_EQ(devsim_open_count(pad_), opens);
    EXPECT_EQ(devsim_pad_clears(pad_), clears);
  }
  // Over HTTP the refusal comes in the JSONP form like every reply.
  HttpAsk jsonp("/VADudEzur/ZQInitialize?callback=cb&nWidth=900", kPageB);
  EXPECT_EQ(jsonp.answer(), "cb(" + inUse("ZQInitialize") + ")");

  // A's signature, with the ink drawn before the refusals, goes to A.
  a.send(command("ZQFinalize"));
  const std::string signature = pumped([&] { return a.next(); });
  EXPECT_EQ(signature.rfind(
                R"({"VADudEzur":"ZQGetSign","msgID":"0","message":"data:image/png;base64,)", 0),
            0u)
      << signature.substr(0, 120);
  EXPECT_EQ(pumped([&] { return a.next(); }),
            reply("ZQFinalize", 0, "\"message\":\"ZQFinalize success\""));
  // B heard nothing but its refusals.
  EXPECT_EQ(pumped([&] { return b.ask(command("ZQGetOS")); }),
            reply("ZQGetOS", 0, "\"message\":\"os:linux\""));
}

TEST_F(SigningOwner, AWaitingZQGetSignHoldsTheSigningAndAGonePageDoesNot) {
  Dialog& d = *dialog_;
  {
    // A opens over HTTP on a connection that then goes; its ZQGetSign
    // waits on another.
    HttpAsk open("/VADudEzur/ZQInitialize", kPageA);
    ASSERT_EQ(open.answer(), kOpened);
  }
  waitForClients(0);
  const long opened = d.currentClient();
  HttpAsk waiting("/VADudEzur/ZQGetSign", kPageA);
  ASSERT_TRUE(QTest::qWaitFor([&] { return d.currentClient() != opened; }, 10000));
  {
    LocalWs b(fixedenv::kServicePort, 10, kPageB);
    EXPECT_EQ(pumped([&] { return b.ask(command("ZQInitialize")); }), inUse("ZQInitialize"));
    sign();
    EXPECT_EQ(pumped([&] { return b.ask(command("ZQFinalize")); }), inUse("ZQFinalize"));
  }
  // The pad's OK key ends A's signing: the image goes to A's waiting request.
  d.receiveMsg(ZQPACKET{32, 0, 0, 0});
  const std::string image = waiting.answer();
  EXPECT_EQ(
      image.rfind(R"({"VADudEzur":"ZQGetSign","msgID":"0","message":"data:image/png;base64,)", 0),
      0u)
      << image.substr(0, 120);
  waitForClients(1);

  // A page that opened a signing and left holds nothing: another origin's
  // command acts on it as on any signing.
  {
    LocalWs a(fixedenv::kServicePort, 10, kPageA);
    ASSERT_EQ(pumped([&] { return a.ask(command("ZQInitialize")); }), kOpened);
  }
  waitForClients(1);
  LocalWs b(fixedenv::kServicePort, 10, kPageB);
  EXPECT_EQ(pumped([&] { return b.ask(command("ZQInitialize")); }), kOpened);
  // Now B's while B is there: A is refused, B's own origin may open again.
  LocalWs a(fixedenv::kServicePort, 10, kPageA), b2(fixedenv::kServicePort, 10, kPageB);
  EXPECT_EQ(pumped([&] { return a.ask(command("ZQClearPenSign")); }), inUse("ZQClearPenSign"));
  EXPECT_EQ(pumped([&] { return b2.ask(command("ZQInitialize")); }), kOpened);
  EXPECT_EQ(pumped([&] { return a.ask(command("ZQFinalize")); }), inUse("ZQFinalize"));
  EXPECT_TRUE(d.isVisible());
}

// ---- replay answers ----------------------------------------------------------------

const std::string kReplayStopped =
    reply("ZQLoadSignSourceData", -1, "\"message\":\"replay stopped\"");
const std::string kReplayed = reply("ZQLoadSignSourceData", 0, "\"message\":\"success\"");

TEST_F(SigningOwner, ALoadStoppedByASigningHearsSoBeforeTheSigning) {
  LocalWs page(fixedenv::kServicePort, 10, kPageA);
  // The open comes right behind the load, while the replay runs.
  page.send(load(400));
  page.send(command("ZQInitialize"));
  EXPECT_EQ(pumped([&] { return page.next(); }), kReplayStopped);
  EXPECT_EQ(pumped([&] { return page.next(); }), kOpened);
  page.send(command("ZQFinalize"));
  EXPECT_EQ(pumped([&] { return page.next(); }), reply("ZQGetSign", 2, "\"message\":\"no Sign\""));
  EXPECT_EQ(pumped([&] { return page.next(); }),
            reply("ZQFinalize", 0, "\"message\":\"ZQFinalize success\""));
  // The same with the fingerprint capture's open: this pad has no module,
  // and that refusal too comes after the stopped load's answer.
  page.send(load(400));
  page.send(command("ZQCapFinger"));
  EXPECT_EQ(pumped([&] { return page.next(); }), kReplayStopped);
  EXPECT_EQ(pumped([&] { return page.next(); }),
            reply("ZQCapFinger", -1, "\"message\":\"没有指纹设备\""));
}

TEST_F(SigningOwner, EveryLoadIsAnsweredOnce) {
  Dialog& d = *dialog_;
  LocalWs page(fixedenv::kServicePort, 10, kPageA);
  const size_t logged = logSize();
  page.send(load(400));
  page.send(load(20));
  // The first replay is stopped by the second load and hears so first.
  EXPECT_EQ(pumped([&] { return page.next(); }), kReplayStopped);
  // The second is replayed when the first had ended in time, and then
  // answered at its end; otherwise it is stopped as well. Never both.
  const std::string second = pumped([&] { return page.next(); });
  if (second == kReplayed) {
    EXPECT_EQ(countOf(logSince(logged), "RedrawThread exit\n"), 2u) << "success without a replay";
  } else {
    EXPECT_EQ(second, kReplayStopped);
  }
  EXPECT_TRUE(d.isHidden());
  // A load without data is answered once and replays nothing an earlier
  // load left.
  EXPECT_EQ(pumped([&] { return page.ask(command("ZQLoadSignSourceData")); }),
            reply("ZQLoadSignSourceData", -1, "\"message\":\"no source data\""));
  EXPECT_TRUE(d.isHidden());
  EXPECT_EQ(pumped([&] { return page.ask(command("ZQGetOS")); }),
            reply("ZQGetOS", 0, "\"message\":\"os:linux\""));
}

TEST_F(SigningOwner, AReplayWithoutAnEngineFails) {
  LocalWs page(fixedenv::kServicePort, 10, kPageA);
  devsim_unplug(pad_);
  // The SDK makes no engine without a pad.
  EXPECT_EQ(pumped([&] { return page.ask(load(20)); }),
            reply("ZQLoadSignSourceData", -1, "\"message\":\"replay failed\""));
  EXPECT_TRUE(dialog_->isHidden());
}

}  // namespace

namespace {

// ---- each reply answers its own request ---------------------------------------------

// Another page's request can travel on the connection that opened a signing
// (a browser pools idle connections per site). Whichever way the signing
// ends while that request is with the window, the request gets its own
// answer only; the signature stays for the opening page's ZQGetSign.
TEST_F(SigningOwner, ASigningsEndNeverAnswersAnotherPagesRequestOnItsConnection) {
  Dialog& d = *dialog_;
  const struct {
    const char* way;
    std::function<void()> end;
    std::string kept;  // what A's ZQGetSign reads afterwards
  } cases[] = {
      {"OK key",
       [&] {
         d.receiveMsg(ZQPACKET{32, 0, 0, 0});
       },
       kImagePrefix},
      {"time-out", [&] { d.endSign(1); }, kImagePrefix},
      {"cancel", [&] { d.on_cancelButton_clicked(); },
       reply("ZQGetSign", 2, "\"message\":\"no Sign\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    const size_t logged = logSize();
    const int fd = connectLocal(fixedenv::kServicePort);
    ASSERT_GE(fd, 0);
    sendGet(fd, "/VADudEzur/ZQInitialize", kPageA);
    ASSERT_EQ(pumped([fd] { return readReply(fd); }), kOpened);
    sign();
    const std::uint64_t before = d.server()->lastRequestHandedOn();
    sendGet(fd, "/VADudEzur/ZQGetOS", kPageB);
    ASSERT_NO_FATAL_FAILURE(waitHandedOn(before));
    c.end();
    EXPECT_EQ(pumped([fd] { return wholeReply(fd); }), httpBytes(kOs));
    EXPECT_EQ(countOf(logSince(logged), "reply not written: ZQGetSign\n"), 1u);
    sendGet(fd, "/VADudEzur/ZQGetSign", kPageA);
    const std::string kept = pumped([fd] { return readReply(fd); });
    EXPECT_EQ(kept.rfind(c.kept, 0), 0u) << kept.substr(0, 120);
    close(fd);
    waitForClients(0);
  }
}

// The opening page alone: its ZQFinalize is answered as such, and the
// signature is read with ZQGetSign, each answer to its own request.
TEST_F(SigningOwner, ZQFinalizeOnTheOpeningConnectionIsAnsweredAsSuch) {
  const int fd = connectLocal(fixedenv::kServicePort);
  ASSERT_GE(fd, 0);
  sendGet(fd, "/VADudEzur/ZQInitialize", kPageA);
  ASSERT_EQ(pumped([fd] { return readReply(fd); }), kOpened);
  sign();
  sendGet(fd, "/VADudEzur/ZQFinalize", kPageA);
  EXPECT_EQ(pumped([fd] { return wholeReply(fd); }),
            httpBytes(reply("ZQFinalize", 0, "\"message\":\"ZQFinalize success\"")));
  sendGet(fd, "/VADudEzur/ZQGetSign", kPageA);
  const std::string image = pumped([fd] { return readReply(fd); });
  EXPECT_EQ(image.rfind(kImagePrefix, 0), 0u) << image.substr(0, 120);
  close(fd);
}

// A capture that the signing starts (mode 1, the pad's OK key) and that
// cannot start answers the signing's waiting ZQGetSign, not the page of
// another origin that spoke last; the "no Sign" behind it answers nothing.
TEST_F(SigningOwner, ACaptureTheSigningStartsAnswersTheSigningsPage) {
  Dialog& d = *dialog_;
  devsim_unplug(pad_);
  pad_ = devsim_attach_pad(0x8420);  // a model with a module, none fitted
  ASSERT_GT(pad_, 0);
  HttpAsk open("/VADudEzur/ZQInitialize?nFingerCap=1", kPageA);
  ASSERT_EQ(open.answer(), kOpened);
  sign();
  const std::uint64_t before = d.server()->lastRequestHandedOn();
  HttpAsk waiting("/VADudEzur/ZQGetSign", kPageA);
  ASSERT_NO_FATAL_FAILURE(waitHandedOn(before));
  ASSERT_TRUE(postedEventsHandled(&d));
  LocalWs b(fixedenv::kServicePort, 10, kPageB);
  ASSERT_EQ(pumped([&] { return b.ask(command("ZQGetOS")); }), kOs);

  const size_t logged = logSize();
  d.receiveMsg(ZQPACKET{32, 0, 0, 0});
  EXPECT_EQ(pumped([&] { return wholeReply(waiting.fd); }),
            httpBytes(reply("ZQCapFinger", -1, "\"message\":\"没有指纹设备\"")));
  EXPECT_EQ(countOf(logSince(logged), "reply not written: ZQGetSign\n"), 1u);
  // That connection's next request gets its own answer, and B heard nothing.
  sendGet(waiting.fd, "/VADudEzur/ZQGetOS", kPageA);
  EXPECT_EQ(waiting.answer(), kOs);
  EXPECT_EQ(pumped([&] { return b.ask(command("ZQGetOS")); }), kOs);
  // A page's command "close" is only a command: it is unknown, and it takes
  // no reply target from anyone.
  EXPECT_EQ(pumped([&] { return b.ask(command("close")); }),
            reply("close", -1, "\"message\":\"no function\""));
}

// A full table never gives up the page that opened the signing over its
// WebSocket, nor the load whose replay runs: the newcomer takes the place of
// another entry of that origin, however long those two have been idle.
TEST_F(SigningOwner, AFullTableKeepsTheSigningsPageAndTheReplaysLoad) {
  Dialog& d = *dialog_;
  for (bool replay : {false, true}) {
    SCOPED_TRACE(replay ? "replay" : "signing");
    waitForClients(0);
    LocalWs kept(fixedenv::kServicePort, 10, kPageA);
    if (replay) {
      kept.send(load(4000));  // twenty seconds of replay, stopped below
      ASSERT_TRUE(QTest::qWaitFor([&] { return d.isVisible(); }, 10000));
    } else {
      ASSERT_EQ(pumped([&] { return kept.ask(command("ZQInitialize")); }), kOpened);
      sign();
    }
    std::vector<std::unique_ptr<LocalWs>> others;
    for (int i = 0; i < 19; ++i) {
      others.push_back(std::make_unique<LocalWs>(fixedenv::kServicePort, 10, kPageA));
      ASSERT_EQ(pumped([&] { return others.back()->ask(command("ZQGetOS")); }), kOs) << i;
    }
    waitForClients(20);
    {
      HttpAsk newcomer("/VADudEzur/ZQGetOS", kPageB);
      EXPECT_EQ(newcomer.answer(), kOs);
    }
    const std::string gone = pumped([&] { return others[0]->next(); });
    EXPECT_EQ(gone.rfind("<", 0), 0u) << gone;
    if (replay) {
      // The load is still there to hear that the next signing stopped it.
      others[1]->send(command("ZQInitialize"));
      EXPECT_EQ(pumped([&] { return kept.next(); }), kReplayStopped);
      EXPECT_EQ(pumped([&] { return others[1]->next(); }), kOpened);
    } else {
      kept.send(command("ZQFinalize"));
      const std::string image = pumped([&] { return kept.next(); });
      EXPECT_EQ(image.rfind(kImagePrefix, 0), 0u) << image.substr(0, 120);
      EXPECT_EQ(pumped([&] { return kept.next(); }),
                reply("ZQFinalize", 0, "\"message\":\"ZQFinalize success\""));
    }
  }
}

}  // namespace
