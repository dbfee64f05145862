// Who may act on an open signing, in process: the signing window with its web
// server on the service's port, the real pad SDK on a simulated pad, pages
// told apart by the Origin of their requests, and a clock the test moves for
// the time an HTTP page keeps its signing. Also the one answer that every
// ZQLoadSignSourceData gets, however its replay ends.
#include "localws.h"
#include "windowonpad.h"

#include <QByteArray>
#include <QUrl>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace windowonpad;

// Width and height of the PNG in a ZQGetSign reply; 0 x 0 when it holds none.
std::pair<int, int> pngSize(const std::string& signReply) {
  const std::string prefix = "data:image/png;base64,";
  const auto at = signReply.find(prefix);
  if (at == std::string::npos) return {0, 0};
  const auto end = signReply.find('"', at);
  const QByteArray png = QByteArray::fromBase64(
      QByteArray::fromStdString(signReply.substr(at + prefix.size(), end - at - prefix.size())));
  if (png.size() < 24) return {0, 0};
  const auto be32 = [&](int i) {
    return int(uchar(png[i]) << 24 | uchar(png[i + 1]) << 16 | uchar(png[i + 2]) << 8 |
               uchar(png[i + 3]));
  };
  return {be32(16), be32(20)};
}

// Every signing parameter, to compare.
auto settingsOf(const inkserve::SignSettings& s) {
  return std::make_tuple(s.nPenWidth, s.nWidth, s.nHeight, s.nImageWidth, s.nImageHeight, s.nOrgX,
                         s.nOrgY, s.nTitleHeight, s.nButtonHeight, s.nImageType, s.nPenColor,
                         s.nBackColor, s.nFingerCap, s.nConfirmTimeout, s.showDialog, s.m_strTitle,
                         s.m_strSourceData);
}

// The window on its pad, as every test here has it.
class SigningOwner : public WindowOnPad {};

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

TEST_F(SigningOwner, AnHttpPageKeepsItsSigningWhileItSpeaksOrWaits) {
  using std::chrono::milliseconds;
  Dialog& d = *dialog_;
  useHandClock();
  const struct {
    const char* what;
    milliseconds quiet;  // from A's last command to B's
    bool getSignWaits;
    bool held;
  } cases[] = {
      {"B 9.999 s after A's last command", milliseconds(9999), false, true},
      {"B 10 s after A's last command", milliseconds(10000), false, false},
      {"B a minute after, A's ZQGetSign waiting", milliseconds(60000), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    waitForClients(0);
    now_ += std::chrono::minutes(5);
    // A opens over HTTP. The browser keeps that connection open, idle, also
    // after A's page has gone: it holds nothing.
    HttpAsk open("/VADudEzur/ZQInitialize", kPageA);
    ASSERT_EQ(open.answer(), kOpened);
    sign();
    const int opens = devsim_open_count(pad_);
    // A's last command comes 5 s later, on another connection.
    now_ += std::chrono::seconds(5);
    HttpAsk os("/VADudEzur/ZQGetOS", kPageA);
    EXPECT_EQ(os.answer(), kOs);
    std::optional<HttpAsk> waiting;
    if (c.getSignWaits) {
      const size_t logged = logSize();
      waiting.emplace("/VADudEzur/ZQGetSign", kPageA);
      waitForDispatched(logged, "ZQGetSign");
    }
    now_ += c.quiet;
    LocalWs b(fixedenv::kServicePort, 10, kPageB);
    if (c.held) {
      EXPECT_EQ(pumped([&] { return b.ask(command("ZQFinalize")); }), inUse("ZQFinalize"));
      EXPECT_TRUE(d.isVisible());
      EXPECT_EQ(devsim_open_count(pad_), opens);
    } else {
      // Taken over: nothing of it goes to A.
      EXPECT_EQ(pumped([&] { return b.ask(command("ZQInitialize")); }), kOpened);
    }
    if (waiting) {
      // A's page goes, and its waiting request with it: the signing is free.
      const int clients = d.server()->clientCount();
      waiting.reset();
      waitForClients(clients - 1);
      EXPECT_EQ(pumped([&] { return b.ask(command("ZQInitialize")); }), kOpened);
    }
    EXPECT_EQ(open.unread(), "");
    EXPECT_EQ(os.unread(), "");
  }
}

TEST_F(SigningOwner, AnOpenWebSocketOfThePageKeepsItsSigningAndFreesItOnClose) {
  Dialog& d = *dialog_;
  useHandClock();
  // The page opens on its WebSocket, or opens over HTTP and asks for the
  // signature on its WebSocket (which makes that WebSocket the signature's
  // target).
  for (const bool openOverHttp : {false, true}) {
    SCOPED_TRACE(openOverHttp ? "opened over HTTP, ZQGetSign on the WebSocket"
                              : "opened on the WebSocket");
    waitForClients(0);
    now_ += std::chrono::minutes(5);
    std::optional<LocalWs> a(std::in_place, fixedenv::kServicePort, 10, kPageA);
    std::optional<HttpAsk> open;
    if (openOverHttp) {
      open.emplace("/VADudEzur/ZQInitialize", kPageA);
      ASSERT_EQ(open->answer(), kOpened);
      const size_t logged = logSize();
      a->send(command("ZQGetSign"));
      waitForDispatched(logged, "ZQGetSign");
    } else {
      ASSERT_EQ(pumped([&] { return a->ask(command("ZQInitialize")); }), kOpened);
    }
    sign();
    // No command of A for an hour: the open WebSocket alone holds the signing.
    now_ += std::chrono::hours(1);
    LocalWs b(fixedenv::kServicePort, 10, kPageB);
    for (const char* cmd : {"ZQFinalize", "ZQClearPenSign", "ZQInitialize"})
      EXPECT_EQ(pumped([&] { return b.ask(command(cmd)); }), inUse(cmd));
    EXPECT_TRUE(d.isVisible());
    // The page goes: at once, with no time passing, B may take the signing.
    const int clients = d.server()->clientCount();
    a.reset();
    waitForClients(clients - 1);
    EXPECT_EQ(pumped([&] { return b.ask(command("ZQInitialize")); }), kOpened);
    if (open) {
      EXPECT_EQ(open->unread(), "");
    }
  }
}

TEST_F(SigningOwner, AnotherOriginsDeviceStatusLeavesTheSigningsShapeAlone) {
  Dialog& d = *dialog_;
  LocalWs a(fixedenv::kServicePort, 10, kPageA), b(fixedenv::kServicePort, 10, kPageB);
  const std::string status =
      reply("ZQGetDeviceStatus", 0, R"("message":"Find Device Succeed!","aspectRatio":"5:3")");
  // A's signing in a window that the 5:3 fit would reshape, with B asking
  // for the pad's status in the middle when `withB`; A's signature.
  const auto signing = [&](int width, int height, bool withB) {
    EXPECT_EQ(pumped([&] { return a.ask(command("ZQGetDeviceStatus")); }), status);
    const std::string size =
        ",\"nWidth\":" + std::to_string(width) + ",\"nHeight\":" + std::to_string(height);
    EXPECT_EQ(pumped([&] { return a.ask(command("ZQInitialize", size)); }), kOpened);
    sign();
    if (withB) {
      const auto settings = settingsOf(d.settings());
      const inkserve::tagZQDEVINFO pad = d.deviceInfo();
      EXPECT_EQ(pumped([&] { return b.ask(command("ZQGetDeviceStatus")); }), status);
      EXPECT_EQ(settingsOf(d.settings()), settings);
      EXPECT_EQ(std::memcmp(&pad, &d.deviceInfo(), sizeof pad), 0);
    }
    a.send(command("ZQFinalize"));
    const std::string image = pumped([&] { return a.next(); });
    EXPECT_EQ(pumped([&] { return a.next(); }),
              reply("ZQFinalize", 0, "\"message\":\"ZQFinalize success\""));
    return image;
  };
  for (const auto& [width, height] : {std::pair{500, 400}, std::pair{800, 300}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    const std::string alone = signing(width, height, false);
    ASSERT_NE(pngSize(alone), std::make_pair(0, 0)) << alone.substr(0, 120);
    const std::string withB = signing(width, height, true);
    const std::string next = signing(width, height, false);
    EXPECT_EQ(pngSize(withB), pngSize(alone));
    EXPECT_EQ(withB, alone);
    EXPECT_EQ(next, alone);
  }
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
  ASSERT_EQ(pumped([&] { return page.ask(command("ZQGetOS")); }), kOs);
  const long pageId = d.currentClient();
  const auto loadOf = [&](int records) {
    SignDataParam param;
    param.sourceData = sourceData(records);
    return QVariant::fromValue(
        HttpDataInfo{"ZQLoadSignSourceData", "", QVariant::fromValue(param), kPageA});
  };
  const size_t logged = logSize();
  {
    // While this thread holds the service log, a replay cannot write its
    // last line and end. So the second load finds the first, stopped, still
    // running after its waits: the first is answered as stopped, and the
    // second is not replayed and is answered so.
    LogBatch held;
    d.getHttpProcessCmd(pageId, loadOf(400));
    ASSERT_TRUE(d.isVisible());
    d.getHttpProcessCmd(pageId, loadOf(20));
  }
  EXPECT_EQ(pumped([&] { return page.next(); }), kReplayStopped);
  EXPECT_EQ(pumped([&] { return page.next(); }), kReplayStopped);
  EXPECT_TRUE(d.isHidden());
  // The stopped replay ends once the log is free, and nothing more comes.
  ASSERT_TRUE(QTest::qWaitFor([&] { return countOf(logSince(logged), "RedrawThread exit\n") == 1; },
                              10000));
  EXPECT_TRUE(postedEventsHandled(&d));
  // A load without data is answered once and replays nothing an earlier
  // load left.
  EXPECT_EQ(pumped([&] { return page.ask(command("ZQLoadSignSourceData")); }),
            reply("ZQLoadSignSourceData", -1, "\"message\":\"no source data\""));
  EXPECT_TRUE(d.isHidden());
  EXPECT_EQ(pumped([&] { return page.ask(command("ZQGetOS")); }), kOs);
  EXPECT_EQ(countOf(logSince(logged), "RedrawThread exit\n"), 1u);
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
    EXPECT_EQ(pumped([fd] { return readWholeReply(fd); }), httpBytes(kOs));
    EXPECT_EQ(countOf(logSince(logged), "reply not written: ZQGetSign\n"), 1u);
    sendGet(fd, "/VADudEzur/ZQGetSign", kPageA);
    const std::string kept = pumped([fd] { return readReply(fd); });
    EXPECT_EQ(kept.rfind(c.kept, 0), 0u) << kept.substr(0, 120);
    close(fd);
    waitForClients(0);
  }
}

// Over HTTP a ZQFinalize of the signing's origin is answered with the
// signing's end reply, unless ZQGetSign requests of that origin wait for it;
// then it is answered as such. Another origin's ZQFinalize ends the signing
// but never reads it. What the signing left is read with a later ZQGetSign.
TEST_F(SigningOwner, AnHttpZQFinalizeIsAnsweredWithItsOwnSigningsEnd) {
  // Stands for the signature image: the answer starts as one, and a later
  // ZQGetSign of the signing's origin reads the same bytes.
  const std::string image = "<image>";
  const struct {
    const char* what;
    std::string open;      // query of A's open, on the connection the ZQFinalize takes
    bool openOnWebSocket;  // A opens on its WebSocket instead, which stays open
    bool draw;
    int waiting;         // A's ZQGetSign requests waiting when the ZQFinalize comes
    bool fromB;          // the ZQFinalize is B's, 10 s after A last spoke
    std::string answer;  // to the ZQFinalize
    std::string kept;    // what A's later ZQGetSign reads
  } cases[] = {
      {"on the opening connection", "", false, true, 0, false, image, image},
      {"nothing drawn", "", false, false, 0, false, kNoSign, kNoSign},
      {"the signing opened on the page's WebSocket", "", true, true, 0, false, image, image},
      {"a ZQGetSign of the page waiting", "", false, true, 1, false, kFinalized, image},
      {"another origin's, the signing no longer held", "", false, true, 0, true, kFinalized, image},
      {"an image type without an encoder", "?nImageType=4", false, true, 0, false, kFinalized,
       kNoSign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(freshWindow());
    useHandClock();
    const size_t logged = logSize();
    std::optional<LocalWs> ws;
    HttpAsk conn("/VADudEzur/ZQGetOS", kPageA);
    ASSERT_EQ(conn.answer(), kOs);
    if (c.openOnWebSocket) {
      ws.emplace(fixedenv::kServicePort, 10, kPageA);
      ASSERT_EQ(pumped([&] { return ws->ask(command("ZQInitialize")); }), kOpened);
    } else {
      conn.ask("/VADudEzur/ZQInitialize" + c.open, kPageA);
      ASSERT_EQ(conn.answer(), kOpened);
    }
    if (c.draw) sign();
    std::vector<std::unique_ptr<HttpAsk>> waiting;
    for (int i = 0; i < c.waiting; ++i) {
      const size_t before = logSize();
      waiting.push_back(std::make_unique<HttpAsk>("/VADudEzur/ZQGetSign", kPageA));
      waitForDispatched(before, "ZQGetSign");
    }
    if (c.fromB) now_ += std::chrono::seconds(10);
    conn.ask("/VADudEzur/ZQFinalize", c.fromB ? kPageB : kPageA);
    const std::string answer = conn.whole();
    EXPECT_TRUE(dialog_->isHidden());
    conn.ask("/VADudEzur/ZQGetSign", kPageA);
    const std::string kept = conn.answer();
    if (c.kept == image) {
      EXPECT_EQ(kept.rfind(kImagePrefix, 0), 0u) << shortened(kept);
    } else {
      EXPECT_TRUE(sameBytes(kept, c.kept));
    }
    EXPECT_TRUE(sameBytes(answer, httpBytes(c.answer == image ? kept : c.answer)));
    for (auto& w : waiting) EXPECT_TRUE(sameBytes(w->whole(), httpBytes(kept)));
    // Nothing else came: the WebSocket's next message answers its next
    // command, and no HTTP request went unanswered.
    if (ws) {
      EXPECT_EQ(pumped([&] { return ws->ask(command("ZQGetOS")); }), kOs);
    }
    EXPECT_EQ(countOf(logSince(logged), kNoAnswerClose), 0u);
    // Over HTTP the ZQFinalize's second reply is not even sent. (B's ends a
    // signing whose HTTP opener was long answered: the image is only kept.)
    if (!c.fromB) {
      EXPECT_EQ(countOf(logSince(logged), "reply not written"), 0u);
    }
  }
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
  EXPECT_EQ(pumped([&] { return readWholeReply(waiting.fd); }),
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

namespace {

// A request that the window handles after its connection's entry was given
// up to make room keeps what it made that connection: the HTTP load whose
// replay it started gets the replay's answer, and the WebSocket whose
// ZQInitialize opened the signing keeps its socket and holds the signing.
// Each goes once nothing holds it any more.
TEST_F(SigningOwner, AnEntryGivenUpWhileItsRequestIsAtTheWindowKeepsWhatTheRequestMadeIt) {
  Dialog& d = *dialog_;
  useHandClock();
  for (const bool replay : {true, false}) {
    SCOPED_TRACE(replay ? "a load over HTTP" : "a ZQInitialize on a WebSocket");
    waitForClients(0);
    std::vector<std::unique_ptr<LocalWs>> others;
    for (int i = 0; i < 19; ++i) {
      others.push_back(std::make_unique<LocalWs>(fixedenv::kServicePort, kWaitSeconds, kPageA));
      ASSERT_EQ(pumped([&] { return others.back()->ask(command("ZQGetOS")); }), kOs) << i;
    }
    std::optional<LocalWs> opener;
    if (!replay) {
      opener.emplace(fixedenv::kServicePort, kWaitSeconds, kPageA);
      ASSERT_EQ(pumped([&] { return opener->ask(command("ZQGetOS")); }), kOs);
    }
    waitForClients(replay ? 19 : 20);
    // The window handles nothing until the newcomer has its entry: the
    // request at the window is then the one idle longest, and gives way.
    std::uint64_t before = d.server()->lastRequestHandedOn();
    std::optional<HttpAsk> loading;
    if (replay) {
      const QByteArray data = QUrl::toPercentEncoding(QByteArray::fromStdString(sourceData(20)));
      loading.emplace("/VADudEzur/ZQLoadSignSourceData?sourceData=" + data.toStdString(), kPageA);
    } else {
      opener->send(command("ZQInitialize"));
    }
    ASSERT_NO_FATAL_FAILURE(waitHandedOn(before));
    for (auto& other : others) {
      before = d.server()->lastRequestHandedOn();
      other->send(command("ZQGetOS"));
      ASSERT_NO_FATAL_FAILURE(waitHandedOn(before));
    }
    {
      before = d.server()->lastRequestHandedOn();
      HttpAsk newcomer("/VADudEzur/ZQGetOS", kPageB);
      ASSERT_NO_FATAL_FAILURE(waitHandedOn(before));
      EXPECT_EQ(newcomer.answer(), kOs);
    }
    for (auto& other : others) EXPECT_EQ(pumped([&] { return other->next(); }), kOs);
    if (replay) {
      EXPECT_EQ(pumped([&] { return readWholeReply(loading->fd); }), httpBytes(kReplayed));
      // Nothing holds it any more: its connection ends.
      EXPECT_EQ(pumped([&] {
                  char byte;
                  return recv(loading->fd, &byte, 1, 0);
                }),
                0);
      EXPECT_TRUE(d.isHidden());
    } else {
      EXPECT_EQ(pumped([&] { return opener->next(); }), kOpened);
      sign();
      // No command of A for an hour: its WebSocket alone holds the signing.
      now_ += std::chrono::hours(1);
      LocalWs b(fixedenv::kServicePort, kWaitSeconds, kPageB);
      EXPECT_EQ(pumped([&] { return b.ask(command("ZQInitialize")); }), inUse("ZQInitialize"));
      EXPECT_TRUE(d.isVisible());
      opener->send(command("ZQFinalize"));
      const std::string image = pumped([&] { return opener->next(); });
      EXPECT_EQ(image.rfind(kImagePrefix, 0), 0u) << image.substr(0, 120);
      EXPECT_EQ(pumped([&] { return opener->next(); }),
                reply("ZQFinalize", 0, "\"message\":\"ZQFinalize success\""));
      // The signing has ended: nothing holds its socket any more.
      const std::string gone = pumped([&] { return opener->next(); });
      EXPECT_EQ(gone.rfind("<", 0), 0u) << gone;
    }
  }
}

}  // namespace
