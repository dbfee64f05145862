// Every HTTP request gets exactly one answer, in process: the signing window
// with its web server on the service's port and the real pad SDK on a
// simulated pad. Each command of the table in each state the window can be
// in for the asking page; every way a signing ends while one or two
// ZQGetSign requests of its page wait; the fifth of them. None of it may
// make the server close a request that the window left unanswered.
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

TEST_F(HttpAnswers, EveryWaitingZQGetSignHearsTheSigningsEndOnce) {
  const struct {
    const char* way;
    std::string open;  // query of A's open
    // Ends the signing; the answer to a request of A's it sent for that.
    std::function<std::optional<std::string>(size_t logged)> end;
    std::optional<std::string> endAnswer;
    std::string heard;  // by every waiting ZQGetSign
  } cases[] = {
      {"the OK key", "",
       [&](size_t) {
         confirmKey();
         return std::nullopt;
       },
       std::nullopt, kImage},
      {"ZQFinalize", "",
       [&](size_t) {
         HttpAsk finalize("/VADudEzur/ZQFinalize", kPageA);
         return std::optional(finalize.whole());
       },
       httpBytes(kFinalized), kImage},
      {"the time-out", "?nConfirmTimeout=1",
       [&](size_t logged) {
         waitForLogged(logged, "endSign  1\n");
         return std::nullopt;
       },
       std::nullopt, kImage},
      {"the cancel button", "",
       [&](size_t) {
         dialog_->on_cancelButton_clicked();
         return std::nullopt;
       },
       std::nullopt, kCancelled},
      {"the pad removed", "",
       [&](size_t logged) {
         devsim_unplug(pad_);
         waitForLogged(logged, "pad removed");
         return std::nullopt;
       },
       std::nullopt, kNoSign},
      {"an image type without an encoder", "?nImageType=4",
       [&](size_t) {
         confirmKey();
         return std::nullopt;
       },
       std::nullopt, kNoSign},
      {"a re-open of the page that fails", "",
       [&](size_t) {
         // A title bar taller than the screen leaves no ink area.
         HttpAsk reopen("/VADudEzur/ZQInitialize?nTitleHeight=5000", kPageA);
         return std::optional(reopen.whole());
       },
       httpBytes(kOpenFail), kNoSign},
  };
  for (const auto& c : cases) {
    for (const int n : {1, 2}) {
      SCOPED_TRACE(std::string(c.way) + ", " + std::to_string(n) + " waiting");
      ASSERT_NO_FATAL_FAILURE(freshWindow());
      const size_t logged = logSize();
      HttpAsk open("/VADudEzur/ZQInitialize" + c.open, kPageA);
      ASSERT_EQ(open.answer(), kOpened);
      sign();
      std::vector<std::unique_ptr<HttpAsk>> waiting;
      for (int i = 0; i < n; ++i) {
        const size_t before = logSize();
        waiting.push_back(std::make_unique<HttpAsk>("/VADudEzur/ZQGetSign", kPageA));
        ASSERT_NO_FATAL_FAILURE(waitForDispatched(before, "ZQGetSign"));
      }
      EXPECT_TRUE(postedEventsHandled(dialog_.get()));
      for (auto& w : waiting) EXPECT_EQ(w->unread(), "");

      const std::optional<std::string> endAnswer = c.end(logged);
      EXPECT_EQ(endAnswer.has_value(), c.endAnswer.has_value());
      if (endAnswer && c.endAnswer) {
        EXPECT_TRUE(sameBytes(*endAnswer, *c.endAnswer));
      }
      std::vector<std::string> heard;
      for (auto& w : waiting) heard.push_back(w->whole());
      EXPECT_TRUE(dialog_->isHidden());
      if (c.heard == kImage) {
        expectStoredImage(heard[0]);
      } else {
        EXPECT_TRUE(sameBytes(heard[0], httpBytes(c.heard)));
      }
      for (const std::string& h : heard) EXPECT_TRUE(sameBytes(h, heard[0]));
      for (auto& w : waiting) expectStillServed(*w);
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
  for (int i = 0; i < 4; ++i) {
    const size_t before = logSize();
    waiting.push_back(std::make_unique<HttpAsk>("/VADudEzur/ZQGetSign", kPageA));
    ASSERT_NO_FATAL_FAILURE(waitForDispatched(before, "ZQGetSign"));
  }
  EXPECT_TRUE(postedEventsHandled(dialog_.get()));
  for (auto& w : waiting) EXPECT_EQ(w->unread(), "");

  const size_t before = logSize();
  waiting.push_back(std::make_unique<HttpAsk>("/VADudEzur/ZQGetSign", kPageA));
  ASSERT_NO_FATAL_FAILURE(waitForDispatched(before, "ZQGetSign"));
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

}  // namespace
