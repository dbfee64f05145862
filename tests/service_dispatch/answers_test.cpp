// Every HTTP request gets exactly one answer, in process: the signing window
// with its web server on the service's port and the real pad SDK on a
// simulated pad. Each command of the table in each state the window can be
// in for the asking page; every way a signing ends while ZQGetSign requests
// of its page wait, over HTTP and on WebSockets, each connection hearing the
// end once, also across tabs that take the signing from one another; the
// fifth of them. None of it may make the server close a request that the
// window left unanswered.
#include "localws.h"
#include "windowonpad.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace windowonpad;

const std::string kStatus =
    reply("ZQGetDeviceStatus", 0, R"("message":"Find Device Succeed!","aspectRatio":"5:3")");
const std::string kDeviceId =
    reply("ZQGetDeviceId", 0, R"("message":"Success","deviceId":"0288013412077856")");
const std::string kCleared = reply("ZQClearPenSign", 0, "\"message\":\"ZQClearSign success\"");
const std::string kNoFingerprintDevice = reply("ZQCapFinger", -1, "\"message\":\"没有指纹设备\"");
const std::string kReplayed = reply("ZQLoadSignSourceData", 0, "\"message\":\"success\"");
const std::string kReplayStopped =
    reply("ZQLoadSignSourceData", -1, "\"message\":\"replay stopped\"");
const std::string kNoFunction = reply("ZQGetos", -1, "\"message\":\"no function\"");
const std::string kNoSourceData =
    reply("ZQLoadSignSourceData", -1, "\"message\":\"no source data\"");
const std::string kCancelled = reply("ZQGetSign", 4, "\"message\":\"cancel sign\"");
const std::string kOpenFail = reply("ZQInitialize", 1, "\"message\":\"Open Sign Device fail\"");
// Stands for the signature: an image reply, the one a later ZQGetSign of the
// page reads.
const std::string kImage = "<image>";
// The request stays open until the signing ends; the pad's OK key ends it.
const std::string kWaits = "<waits>";

std::string sourceDataQuery(int records) {
  return "sourceData=" +
         QByteArray::fromStdString(sourceData(records)).toPercentEncoding().toStdString();
}

class HttpAnswers : public WindowOnPad {
 protected:
  // Waits until the service has logged `entry` since it held `from` bytes.
  void waitForLogged(size_t from, const std::string& entry) {
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return countOf(logSince(from), entry) >= 1; }, kWaitSeconds * 1000))
        << entry;
  }

  // `got`, a whole HTTP reply, is the signature: the image that a later
  // ZQGetSign of page A reads, byte for byte.
  void expectStoredImage(const std::string& got) {
    HttpAsk later("/VADudEzur/ZQGetSign", kPageA);
    const std::string kept = later.answer();
    EXPECT_EQ(kept.rfind(kImagePrefix, 0), 0u) << shortened(kept);
    EXPECT_TRUE(sameBytes(got, httpBytes(kept)));
  }

  // One more ZQGetSign of page A, once the window has taken it.
  void addWaiter(std::vector<std::unique_ptr<HttpAsk>>& waiting) {
    const size_t before = logSize();
    waiting.push_back(std::make_unique<HttpAsk>("/VADudEzur/ZQGetSign", kPageA));
    ASSERT_NO_FATAL_FAILURE(waitForDispatched(before, "ZQGetSign"));
  }

  // The connection of `ask` was left open and takes its next request: it
  // had one answer only.
  void expectStillServed(HttpAsk& ask) {
    ask.ask("/VADudEzur/ZQGetOS", kPageA);
    EXPECT_TRUE(sameBytes(ask.whole(), httpBytes(kOs)));
  }
};

TEST_F(HttpAnswers, EveryCommandInEveryStateIsAnsweredOnce) {
  const std::string getSourceNoSign =
      reply("getSignSourceData", 2, "\"message\":\"no Sign\"");  // the name of an open window
  const struct {
    const char* command;
    std::string target;
    // A's answer with the window hidden, with A's own signing open, with B's
    // signing open and held by B's WebSocket, and while a replay of A's
    // shows after A's signing.
    std::string answers[4];
  } cases[] = {
      {"ZQGetDeviceStatus", "ZQGetDeviceStatus", {kStatus, kStatus, kStatus, kStatus}},
      {"ZQGetDeviceId", "ZQGetDeviceId", {kDeviceId, kDeviceId, kDeviceId, kDeviceId}},
      {"ZQInitialize", "ZQInitialize", {kOpened, kOpened, inUse("ZQInitialize"), kOpened}},
      {"ZQFinalize", "ZQFinalize", {kFinalized, kImage, inUse("ZQFinalize"), kFinalized}},
      {"ZQClearPenSign", "ZQClearPenSign", {kCleared, kCleared, inUse("ZQClearPenSign"), kCleared}},
      // A replay is no signing for a ZQGetSign to wait for: the image A's
      // signing left is the answer.
      {"ZQGetSign", "ZQGetSign", {kNoSign, kWaits, kNoSign, kImage}},
      {"ZQCapFinger",
       "ZQCapFinger",
       {kNoFingerprintDevice, kNoFingerprintDevice, inUse("ZQCapFinger"), kNoFingerprintDevice}},
      {"ZQGetSignSourceData",
       "ZQGetSignSourceData",
       {reply("ZQGetSignSourceData", 2, "\"message\":\"no Sign\""), getSourceNoSign,
        getSourceNoSign, getSourceNoSign}},
      {"ZQLoadSignSourceData",
       "ZQLoadSignSourceData?" + sourceDataQuery(20),
       {kReplayed, kReplayed, inUse("ZQLoadSignSourceData"), kReplayed}},
      {"ZQLoadSignSourceData without data",
       "ZQLoadSignSourceData",
       {kNoSourceData, kNoSourceData, inUse("ZQLoadSignSourceData"), kNoSourceData}},
      {"ZQGetOS", "ZQGetOS", {kOs, kOs, kOs, kOs}},
      {"an unknown command", "ZQGetos", {kNoFunction, kNoFunction, kNoFunction, kNoFunction}},
  };
  enum State { kHidden, kOwn, kOthers, kReplay };
  const char* const stateNames[] = {"window hidden", "the page's own signing open",
                                    "another page's signing held", "a replay showing"};
  for (const auto& c : cases) {
    for (const State state : {kHidden, kOwn, kOthers, kReplay}) {
      SCOPED_TRACE(std::string(c.command) + ", " + stateNames[state]);
      ASSERT_NO_FATAL_FAILURE(freshWindow());
      const size_t logged = logSize();
      std::optional<HttpAsk> open, replaying;
      std::optional<LocalWs> b;
      if (state == kOwn || state == kReplay) {
        open.emplace("/VADudEzur/ZQInitialize", kPageA);
        ASSERT_EQ(open->answer(), kOpened);
        sign();
      } else if (state == kOthers) {
        b.emplace(fixedenv::kServicePort, kWaitSeconds, kPageB);
        ASSERT_EQ(pumped([&] { return b->ask(command("ZQInitialize")); }), kOpened);
        sign();
      }
      if (state == kReplay) {
        confirmKey();
        // About two seconds of replay, answered when it ends or stops.
        replaying.emplace("/VADudEzur/ZQLoadSignSourceData?" + sourceDataQuery(200), kPageA);
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialog_->isVisible(); }, kWaitSeconds * 1000));
      }
      const std::string& expected = c.answers[state];
      const size_t asked = logSize();
      HttpAsk ask("/VADudEzur/" + c.target, kPageA);
      if (expected == kWaits) {
        waitForDispatched(asked, "ZQGetSign");
        EXPECT_TRUE(postedEventsHandled(dialog_.get()));
        EXPECT_EQ(ask.unread(), "");
        confirmKey();
      }
      const std::string got = ask.whole();
      if (expected == kImage || expected == kWaits) {
        expectStoredImage(got);
      } else {
        EXPECT_TRUE(sameBytes(got, httpBytes(expected)));
      }
      expectStillServed(ask);
      if (replaying) {
        const std::string replayed = replaying->whole();
        EXPECT_TRUE(replayed == httpBytes(kReplayed) || replayed == httpBytes(kReplayStopped))
            << shortened(replayed);
        expectStillServed(*replaying);
      }
      EXPECT_EQ(countOf(logSince(logged), kNoAnswerClose), 0u);
    }
  }
}

// Who waits for a signing of page A, step by step: A's tabs speak over HTTP
// (a request of their own each) or on one of two WebSockets.
enum class Step { kHttpOpens, kHttpAsks, kWs1Opens, kWs1Asks, kWs2Opens, kWs2Asks };

TEST_F(HttpAnswers, EveryWaitingZQGetSignHearsTheSigningsEndOnce) {
  const struct {
    const char* way;
    std::string param;  // of A's opens, "name=value" or empty
    // Ends the signing; the answer to a request of A's it sent for that.
    std::function<std::optional<std::string>(size_t logged)> end;
    std::optional<std::string> endAnswer;
    std::string heard;  // by every waiting ZQGetSign
    // Whether a WebSocket that opened the signing and never asked for it
    // hears it too: its end reply, not a "no Sign" the end leaves for those
    // waiting, nor the end of a signing another tab of A has taken.
    bool ownerAloneHears;
  } ways[] = {
      {"the OK key", "",
       [&](size_t) {
         confirmKey();
         return std::nullopt;
       },
       std::nullopt, kImage, true},
      {"ZQFinalize", "",
       [&](size_t) {
         HttpAsk finalize("/VADudEzur/ZQFinalize", kPageA);
         return std::optional(finalize.whole());
       },
       httpBytes(kFinalized), kImage, true},
      {"the time-out", "",
       [&](size_t logged) {
         // Set only now, by a tab of A that opens again, so that the idle
         // second cannot run out while the others are still being set up.
         // The open starts the ink over: the drawing follows it with no
         // tick of the idle timer handled in between.
         const std::uint64_t before = dialog_->server()->lastRequestHandedOn();
         HttpAsk reopen("/VADudEzur/ZQInitialize?nConfirmTimeout=1", kPageA);
         waitHandedOn(before);
         QCoreApplication::sendPostedEvents();
         sign();
         const std::string opened = reopen.whole();
         waitForLogged(logged, "endSign  1\n");
         return std::optional(opened);
       },
       httpBytes(kOpened), kImage, false},
      {"the cancel button", "",
       [&](size_t) {
         dialog_->on_cancelButton_clicked();
         return std::nullopt;
       },
       std::nullopt, kCancelled, true},
      {"the pad removed", "",
       [&](size_t logged) {
         devsim_unplug(pad_);
         waitForLogged(logged, "pad removed");
         return std::nullopt;
       },
       std::nullopt, kNoSign, true},
      {"an image type without an encoder", "nImageType=4",
       [&](size_t) {
         confirmKey();
         return std::nullopt;
       },
       std::nullopt, kNoSign, false},
      {"a re-open of the page that fails", "",
       [&](size_t) {
         // A title bar taller than the screen leaves no ink area.
         HttpAsk reopen("/VADudEzur/ZQInitialize?nTitleHeight=5000", kPageA);
         return std::optional(reopen.whole());
       },
       httpBytes(kOpenFail), kNoSign, false},
      {"a command without a connection, the window open", "",
       [&](size_t) {
         // Aborted: what was drawn is no signature for anyone.
         dialog_->getHttpProcessCmd(0, QVariant());
         return std::nullopt;
       },
       std::nullopt, kNoSign, false},
  };
  using S = Step;
  const struct {
    const char* who;
    std::vector<Step> steps;
    // The first HTTP requests waiting that a later one of A's answers
    // "no Sign" to take their place.
    int answeredAtOnce = 0;
  } setups[] = {
      {"1 HTTP waiting", {S::kHttpOpens, S::kHttpAsks}},
      {"2 HTTP waiting", {S::kHttpOpens, S::kHttpAsks, S::kHttpAsks}},
      {"a WebSocket waiting alone", {S::kHttpOpens, S::kWs1Asks}},
      {"a WebSocket waiting beside 2 HTTP",
       {S::kHttpOpens, S::kHttpAsks, S::kWs1Asks, S::kHttpAsks}},
      {"a WebSocket asking twice", {S::kHttpOpens, S::kWs1Asks, S::kWs1Asks}},
      {"the owner WebSocket waiting beside 2 HTTP",
       {S::kWs1Opens, S::kWs1Asks, S::kHttpAsks, S::kHttpAsks}},
      {"the owner WebSocket not asking, 2 HTTP waiting",
       {S::kWs1Opens, S::kHttpAsks, S::kHttpAsks}},
      {"a WebSocket tab taken over by another",
       {S::kWs1Opens, S::kWs1Asks, S::kWs2Opens, S::kWs2Asks}},
      {"two WebSocket tabs open, then ask", {S::kWs1Opens, S::kWs2Opens, S::kWs1Asks, S::kWs2Asks}},
      {"a WebSocket tab taken over by an HTTP tab",
       {S::kWs1Opens, S::kWs1Asks, S::kHttpOpens, S::kHttpAsks}},
      {"an HTTP tab taken over by a WebSocket tab",
       {S::kHttpOpens, S::kHttpAsks, S::kWs1Opens, S::kWs1Asks}},
      // The page that draws keeps its place among the 4.
      {"the owner WebSocket waiting, then 4 HTTP",
       {S::kWs1Opens, S::kWs1Asks, S::kHttpAsks, S::kHttpAsks, S::kHttpAsks, S::kHttpAsks},
       1},
  };
  for (const auto& c : ways) {
    for (const auto& s : setups) {
      SCOPED_TRACE(std::string(c.way) + ", " + s.who);
      ASSERT_NO_FATAL_FAILURE(freshWindow());
      const size_t logged = logSize();
      std::string query, members;
      if (const auto eq = c.param.find('='); eq != std::string::npos) {
        query = "?" + c.param;
        members = ",\"" + c.param.substr(0, eq) + "\":" + c.param.substr(eq + 1);
      }
      std::vector<std::unique_ptr<HttpAsk>> opened, waiting;
      struct Tab {
        std::unique_ptr<LocalWs> ws;
        bool asked = false;
      } tabs[2];
      for (const Step step : s.steps) {
        const size_t before = logSize();
        Tab& tab = tabs[step == S::kWs2Opens || step == S::kWs2Asks ? 1 : 0];
        switch (step) {
          case S::kHttpOpens:
            opened.push_back(std::make_unique<HttpAsk>("/VADudEzur/ZQInitialize" + query, kPageA));
            ASSERT_EQ(opened.back()->answer(), kOpened);
            break;
          case S::kHttpAsks:
            waiting.push_back(std::make_unique<HttpAsk>("/VADudEzur/ZQGetSign", kPageA));
            ASSERT_NO_FATAL_FAILURE(waitForDispatched(before, "ZQGetSign"));
            break;
          case S::kWs1Opens:
          case S::kWs2Opens:
            if (!tab.ws)
              tab.ws = std::make_unique<LocalWs>(fixedenv::kServicePort, kWaitSeconds, kPageA);
            ASSERT_EQ(pumped([&] { return tab.ws->ask(command("ZQInitialize", members)); }),
                      kOpened);
            break;
          case S::kWs1Asks:
          case S::kWs2Asks:
            if (!tab.ws)
              tab.ws = std::make_unique<LocalWs>(fixedenv::kServicePort, kWaitSeconds, kPageA);
            tab.ws->send(command("ZQGetSign"));
            tab.asked = true;
            ASSERT_NO_FATAL_FAILURE(waitForDispatched(before, "ZQGetSign"));
            break;
        }
      }
      // Drawn once every tab has opened: each open starts the ink over.
      sign();
      for (int i = 0; i < s.answeredAtOnce; ++i) {
        EXPECT_TRUE(sameBytes(waiting.front()->whole(), httpBytes(kNoSign)));
        expectStillServed(*waiting.front());
        waiting.erase(waiting.begin());
      }
      EXPECT_TRUE(postedEventsHandled(dialog_.get()));
      for (auto& w : waiting) EXPECT_EQ(w->unread(), "");

      const std::optional<std::string> endAnswer = c.end(logged);
      EXPECT_EQ(endAnswer.has_value(), c.endAnswer.has_value());
      if (endAnswer && c.endAnswer) {
        EXPECT_TRUE(sameBytes(*endAnswer, *c.endAnswer));
      }
      EXPECT_TRUE(dialog_->isHidden());
      std::vector<std::string> heardHttp, heardWs;
      for (auto& w : waiting) heardHttp.push_back(w->whole());
      for (Tab& tab : tabs) {
        if (tab.ws && (tab.asked || c.ownerAloneHears)) {
          heardWs.push_back(pumped([&] { return tab.ws->next(); }));
          // A read that failed has closed the socket: nothing more to ask.
          if (heardWs.back().rfind("<", 0) == 0) tab.ws.reset();
        }
      }
      // The image heard is the one a later ZQGetSign of A reads.
      std::string expected = c.heard;
      if (c.heard == kImage) {
        HttpAsk later("/VADudEzur/ZQGetSign", kPageA);
        expected = later.answer();
        EXPECT_EQ(expected.rfind(kImagePrefix, 0), 0u) << shortened(expected);
      }
      for (const std::string& h : heardHttp) EXPECT_TRUE(sameBytes(h, httpBytes(expected)));
      for (const std::string& h : heardWs) EXPECT_TRUE(sameBytes(h, expected));
      // Heard once: each connection's next answer is to its next request.
      for (auto& w : waiting) expectStillServed(*w);
      for (Tab& tab : tabs) {
        if (tab.ws) {
          EXPECT_EQ(pumped([&] { return tab.ws->ask(command("ZQGetOS")); }), kOs);
        }
      }
      EXPECT_EQ(countOf(logSince(logged), kNoAnswerClose), 0u);
    }
  }
}

// At most four ZQGetSign requests of a page wait: a fifth answers the oldest
// "no Sign" at once and takes its place.
TEST_F(HttpAnswers, AFifthWaitingZQGetSignAnswersTheOldest) {
  const size_t logged = logSize();
  HttpAsk open("/VADudEzur/ZQInitialize", kPageA);
  ASSERT_EQ(open.answer(), kOpened);
  sign();
  std::vector<std::unique_ptr<HttpAsk>> waiting;
  for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(addWaiter(waiting));
  EXPECT_TRUE(postedEventsHandled(dialog_.get()));
  for (auto& w : waiting) EXPECT_EQ(w->unread(), "");

  ASSERT_NO_FATAL_FAILURE(addWaiter(waiting));
  EXPECT_TRUE(sameBytes(waiting[0]->whole(), httpBytes(kNoSign)));
  EXPECT_TRUE(postedEventsHandled(dialog_.get()));
  for (size_t i = 1; i < waiting.size(); ++i) EXPECT_EQ(waiting[i]->unread(), "") << i;
  expectStillServed(*waiting[0]);

  // The four left hear the signature.
  confirmKey();
  std::vector<std::string> heard;
  for (size_t i = 1; i < waiting.size(); ++i) heard.push_back(waiting[i]->whole());
  expectStoredImage(heard[0]);
  for (const std::string& h : heard) EXPECT_TRUE(sameBytes(h, heard[0]));
  for (auto& w : waiting) expectStillServed(*w);
  EXPECT_EQ(countOf(logSince(logged), kNoAnswerClose), 0u);
}

// A waiting ZQGetSign whose page goes, closing its connection or only its
// sending side, leaves the waiters at once: a fifth then finds a place, and
// no one hears "no Sign".
TEST_F(HttpAnswers, AWaitingZQGetSignWhosePageGoesLeavesItsPlace) {
  for (const bool halfClose : {false, true}) {
    SCOPED_TRACE(halfClose ? "its sending side closed" : "its connection closed");
    ASSERT_NO_FATAL_FAILURE(freshWindow());
    const size_t logged = logSize();
    HttpAsk open("/VADudEzur/ZQInitialize", kPageA);
    ASSERT_EQ(open.answer(), kOpened);
    sign();
    std::vector<std::unique_ptr<HttpAsk>> waiting;
    for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(addWaiter(waiting));
    EXPECT_TRUE(postedEventsHandled(dialog_.get()));
    ASSERT_NO_FATAL_FAILURE(waitForClients(5));

    // The second waiter's page goes.
    if (halfClose) {
      ASSERT_EQ(shutdown(waiting[1]->fd, SHUT_WR), 0);
      ASSERT_NO_FATAL_FAILURE(waitForClients(4));
      // Its connection ended without an answer.
      char byte;
      EXPECT_EQ(recv(waiting[1]->fd, &byte, 1, MSG_DONTWAIT), 0);
    }
    waiting.erase(waiting.begin() + 1);
    ASSERT_NO_FATAL_FAILURE(waitForClients(4));

    ASSERT_NO_FATAL_FAILURE(addWaiter(waiting));
    EXPECT_TRUE(postedEventsHandled(dialog_.get()));
    for (size_t i = 0; i < waiting.size(); ++i) EXPECT_EQ(waiting[i]->unread(), "") << i;

    // The four hear the signature.
    confirmKey();
    std::vector<std::string> heard;
    for (auto& w : waiting) heard.push_back(w->whole());
    expectStoredImage(heard[0]);
    for (const std::string& h : heard) EXPECT_TRUE(sameBytes(h, heard[0]));
    for (auto& w : waiting) expectStillServed(*w);
    EXPECT_EQ(countOf(logSince(logged), kNoAnswerClose), 0u);
  }
}

}  // namespace
