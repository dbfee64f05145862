// The signing window's fingerprint set-up in process, with the real pad SDK,
// the real capture library and the test stand-ins on the simulated bus: the
// refusal that no command can reach (too few points in mode 1), what the
// end of a signing leaves of the library bindings, and the ZQGetSign
// requests waiting for a capture whose set-up waits for the last one.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "devsim.h"
#include "devsim_client.h"
#include "dialog.h"
#include "fixedenv.h"
#include "guipump.h"
#include "localhttp.h"
#include "localws.h"
#include "fprlibs.h"
#include "readerpointers.h"
#include "fprthread.h"
#include "servicelog.h"
#include "windowonpad.h"

namespace {

std::string g_control;  // the simulator's control socket of this process

bool loaded(const char* file) {
  void* h = dlopen(file, RTLD_LAZY | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

class WindowCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FIXED_PORT();
    ASSERT_FIXED_FILE(kServiceLogPath);
    ASSERT_TRUE(sim_.connect(g_control, 10000));
    ASSERT_EQ(sim_.command("reset"), "ok");
    pad_ = sim_.command("attach 8420");
    module_ = sim_.command("attach-module");
  }

  devsim::Client sim_;
  std::string pad_, module_;
};

TEST_F(WindowCapture, ConfirmedCaptureNeedsTwentyPoints) {
  ASSERT_EQ(sim_.command("fpr-frame " + module_ + " finger"), "ok");
  Dialog d;
  ASSERT_EQ(d.CreateListen(nullptr, 0), 1);
  LocalWs ws(29999, 10);
  EXPECT_EQ(pumped([&] { return ws.ask(R"({"VADudEzur":"ZQInitialize","nFingerCap":1})"); }),
            reply("ZQInitialize", 0, "\"message\":\"ZQInitialize success\""));
  ASSERT_EQ(sim_.command("transcript-clear"), "ok");
  EXPECT_EQ(d.CapFinger(), 0);
  EXPECT_EQ(pumped([&] { return ws.next(); }),
            reply("ZQCapFinger", -3, "\"message\":\"no sign data\""));
  // Nothing started: the pad stays in signing mode, the module untouched,
  // no library bound.
  EXPECT_EQ(sim_.command("mode " + pad_), "sign");
  EXPECT_EQ(sim_.command("transcript"), "");
  EXPECT_EQ(boundReaderPointers(), 0);
  d.closeDialog();
}

TEST_F(WindowCapture, EndOfSigningUnbindsTheReaderAndKeepsTheTint) {
  // No finger: the capture runs until the signing ends.
  ASSERT_EQ(sim_.command("fpr-frame " + module_ + " none"), "ok");
  Dialog d;
  ASSERT_EQ(d.CreateListen(nullptr, 0), 1);
  LocalWs ws(29999, 10);
  EXPECT_EQ(pumped([&] { return ws.ask(R"({"VADudEzur":"ZQCapFinger"})"); }),
            reply("ZQCapFinger", 0, "\"message\":\"ZQCapFinger success\""));
  // Capture library, its quality library and the tint function bound.
  EXPECT_EQ(boundReaderPointers(), 9);
  EXPECT_NE(zqFprGetQuality, nullptr);
  const auto tint = ChangeColor;
  ASSERT_NE(tint, nullptr);
  EXPECT_EQ(sim_.command("mode " + pad_), "fpr");
  // A set-up while the capture runs leaves it as it is.
  ASSERT_EQ(sim_.command("transcript-clear"), "ok");
  EXPECT_EQ(d.CapFinger(), 1);
  EXPECT_EQ(sim_.command("transcript").find(" CA A1 "), std::string::npos);
  EXPECT_EQ(ChangeColor, tint);

  // The signing ends during the capture.
  const std::string finalize = pumped([&] {
    ws.send(R"({"VADudEzur":"ZQFinalize"})");
    std::string m;
    do m = ws.next();
    while (m.find("\"ZQFinalize\"") == std::string::npos && m[0] != '<');
    return m;
  });
  EXPECT_EQ(finalize, reply("ZQFinalize", 0, "\"message\":\"ZQFinalize success\""));
  // Unloaded once the capture thread has ended, which may be after the
  // window's waits.
  EXPECT_TRUE(QTest::qWaitFor([] { return boundReaderPointers() == 0; }, 20000));
  EXPECT_FALSE(loaded("whorlkit.so"));
  EXPECT_FALSE(loaded("ridgequal.so"));
  EXPECT_EQ(ChangeColor, tint);
  EXPECT_TRUE(loaded("tintprint.so"));
  EXPECT_EQ(std::stoi(sim_.command("module-closes " + module_)), 1);
}

// Closing the window is the page's cancel: the capture stops, the page
// hears "cancel sign", and the reader library goes once its thread has ended.
TEST_F(WindowCapture, ClosingTheWindowCancelsTheCapture) {
  ASSERT_EQ(sim_.command("fpr-frame " + module_ + " none"), "ok");
  Dialog d;
  ASSERT_EQ(d.CreateListen(nullptr, 0), 1);
  LocalWs ws(29999, 10);
  EXPECT_EQ(pumped([&] { return ws.ask(R"({"VADudEzur":"ZQCapFinger"})"); }),
            reply("ZQCapFinger", 0, "\"message\":\"ZQCapFinger success\""));
  ASSERT_EQ(sim_.command("mode " + pad_), "fpr");
  ASSERT_GT(boundReaderPointers(), 0);

  EXPECT_TRUE(d.close());
  EXPECT_EQ(pumped([&] { return ws.next(); }),
            reply("ZQGetSign", 4, "\"message\":\"cancel sign\""));
  EXPECT_FALSE(d.isVisible());
  EXPECT_TRUE(QTest::qWaitFor([] { return boundReaderPointers() == 0; }, 20000));
  EXPECT_FALSE(loaded("whorlkit.so"));
  EXPECT_EQ(std::stoi(sim_.command("module-closes " + module_)), 1);
  EXPECT_NE(sim_.command("mode " + pad_), "fpr");
  // The window serves the next signing.
  EXPECT_EQ(pumped([&] { return ws.ask(R"({"VADudEzur":"ZQInitialize"})"); }),
            reply("ZQInitialize", 0, "\"message\":\"ZQInitialize success\""));
  d.closeDialog();
}

// While a capture's set-up waits for the last capture thread, still inside a
// reader call, the page's ZQGetSign requests wait for a signing whose pad is
// not open: it ends when another origin takes it over (the signing does not
// hold the pad against it) or when a replay takes the window. Each waiting
// request hears that end once.
TEST_F(WindowCapture, TheEndOfACaptureWaitingForTheLastAnswersEveryWaitingZQGetSign) {
  using namespace windowonpad;
  const std::string capturing = reply("ZQCapFinger", 0, "\"message\":\"ZQCapFinger success\"");
  const std::string replay =
      "/VADudEzur/ZQLoadSignSourceData?sourceData=" +
      QByteArray::fromStdString(sourceData(20)).toPercentEncoding().toStdString();
  const struct {
    const char* way;
    std::function<void()> end;
    std::string heard;
  } cases[] = {
      {"another origin takes it over",
       [] {
         LocalWs b(29999, 10, kPageB);
         EXPECT_EQ(pumped([&] { return b.ask(R"({"VADudEzur":"ZQInitialize","nFingerCap":0})"); }),
                   kOpened);
       },
       kNoSign},
      {"a replay of the page",
       [&] {
         HttpAsk load(replay, kPageA);
         EXPECT_EQ(load.answer(), reply("ZQLoadSignSourceData", 0, "\"message\":\"success\""));
       },
       reply("ZQGetSign", 4, "\"message\":\"cancel sign\"")},
  };
  ASSERT_EQ(sim_.command("fpr-frame " + module_ + " none"), "ok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    Dialog d;
    ASSERT_EQ(d.CreateListen(nullptr, 0), 1);
    const size_t logged = logSize();
    {
      HttpAsk capture("/VADudEzur/ZQCapFinger", kPageA);
      ASSERT_EQ(capture.answer(), capturing);
    }
    // From now on every answer of the module takes 4 s: the capture thread
    // is inside a reader call when the signing ends, and stays there past
    // the window's waits.
    ASSERT_EQ(sim_.command("fault " + module_ + " delay 4000"), "ok");
    {
      HttpAsk finalize("/VADudEzur/ZQFinalize", kPageA);
      EXPECT_EQ(finalize.answer(), kNoSign);
    }
    HttpAsk again("/VADudEzur/ZQCapFinger", kPageA);
    ASSERT_EQ(again.answer(), capturing);
    ASSERT_EQ(countOf(logSince(logged), "CapFinger waits for the last capture\n"), 1u);
    std::vector<std::unique_ptr<HttpAsk>> waiting;
    for (int i = 0; i < 2; ++i) {
      const size_t before = logSize();
      waiting.push_back(std::make_unique<HttpAsk>("/VADudEzur/ZQGetSign", kPageA));
      ASSERT_TRUE(QTest::qWaitFor(
          [&] { return countOf(logSince(before), " @@@@@ZQGetSign\n") == 1; }, 10000));
    }
    EXPECT_TRUE(postedEventsHandled(&d));
    for (auto& w : waiting) EXPECT_EQ(w->unread(), "");

    c.end();
    for (auto& w : waiting) {
      EXPECT_TRUE(sameBytes(w->whole(), httpBytes(c.heard)));
      w->ask("/VADudEzur/ZQGetOS", kPageA);
      EXPECT_TRUE(sameBytes(w->whole(), httpBytes(kOs)));
    }
    EXPECT_EQ(countOf(logSince(logged), kNoAnswerClose), 0u);
    ASSERT_EQ(sim_.command("fault " + module_ + " delay 0"), "ok");
    d.closeDialog();
    EXPECT_TRUE(QTest::qWaitFor([] { return boundReaderPointers() == 0; }, 20000));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // The simulator of this process listens on a socket of the test's own.
  char tmpl[] = "/tmp/svcfprwinXXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  g_control = std::string(tmpl) + "/devsim.sock";
  setenv("DEVSIM_CONTROL", g_control.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  // The first call into the simulator opens its control socket.
  devsim_counters counters{};
  devsim_get_counters(&counters);
  const int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(tmpl);
  return rc;
}
