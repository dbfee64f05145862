// The SDK's control calls, reader thread and packet queue against simulated
// pads: command bytes from the transcript, packets from raw reports, and the
// failure roads.
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include "ringcases.h"
#include "sdkfixture.h"
#include "threadwait.h"

using namespace padctl;

namespace {
// Set by a test to refuse the next thread start, as in a process that has
// run out of threads.
std::atomic<bool> g_refuseNextThread{false};
}  // namespace

// Every thread of this program starts here, the SDK's reader among them.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (g_refuseNextThread.exchange(false)) return EAGAIN;
  return real(thread, attr, start, arg);
}

namespace {

std::string zeros(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += " 00";
  return s;
}

// The 64-byte sign-mode command: 01 0C, then the key rectangles from byte 14.
const std::string kWideSign = "01 0C" + zeros(12) +
                              " 00 00 5E 19 DE 27 9F 03"  // key bar
                              " FF 7F FF 7F 00 00 00 00"
                              " FF 7F FF 7F 00 00 00 00"
                              " E3 20 AB 19 FA 05 05 03"  // OK key
                              " FF 7F FF 7F 00 00 00 00"
                              " 4F 1A AB 19 FA 05 05 03"  // clear key
                              " 00 00";
const std::string kWideIdentity = "01 F1" + zeros(62);
const std::string kWideStart = "01 09" + zeros(62);

TEST_F(SdkTest, CommandSequencesPerModel) {
  struct Case {
    std::uint16_t pid;
    std::vector<std::string> init, close;
  } cases[] = {
      {0x8421, {"05 05 0A 00 00 00 00 14", "05 03 00 00 00 00 00 08"}, {"05 04 00 00 00 00 00 09"}},
      {0x8816, {"05 03 00 00 00 00 00 08"}, {"05 04 00 00 00 00 00 09", "05 05 06 00 00 00 00 10"}},
      {0x8420, {"05 88 70", "05 11 70"}, {"05 22 70"}},
      {0x880F, {kWideIdentity, kWideSign}, {kWideStart}},
      {0x8807, {kWideIdentity, kWideSign}, {kWideStart}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.pid);
    devsim_reset();
    const int dev = devsim_attach_pad(c.pid);
    ASSERT_EQ(ZQInit(800, 480), 1);
    EXPECT_EQ(sentReports(), c.init);
    EXPECT_EQ(devsim_pad_mode(dev), DEVSIM_MODE_SIGN);
    devsim_transcript_clear();
    EXPECT_EQ(ZQClose(), 1);
    EXPECT_EQ(sentReports(), c.close);
    EXPECT_EQ(devsim_pad_mode(dev), DEVSIM_MODE_LOGO);
    EXPECT_EQ(openHandles(), 0);
    if (c.pid == 0x8816) {
      EXPECT_EQ(devsim_pad_led(dev), 0);
    }
  }
}

TEST_F(SdkTest, ModeCallsDuringSigningSucceedOnceSent) {
  const int dev = devsim_attach_pad(0x8421);
  ASSERT_EQ(ZQInit(800, 480), 1);
  devsim_transcript_clear();
  EXPECT_EQ(ZQClearSign(), 1);
  EXPECT_EQ(devsim_pad_clears(dev), 1);
  EXPECT_EQ(ZQStartMode(), 1);
  EXPECT_EQ(ZQSignMode(), 1);
  EXPECT_EQ(sentReports(),
            (std::vector<std::string>{"05 03 21 00 00 00 00 29", "05 04 00 00 00 00 00 09",
                                      "05 03 00 00 00 00 00 08"}));
  EXPECT_EQ(ZQCloseLED(), 1);  // not a model with an LED command: nothing sent
  EXPECT_EQ(sentReports().size(), 3u);
}

TEST_F(SdkTest, WidePadClearResendsSignMode) {
  devsim_attach_pad(0x880F);
  ASSERT_EQ(ZQInit(800, 400), 1);
  devsim_transcript_clear();
  EXPECT_EQ(ZQClearSign(), 1);
  EXPECT_EQ(sentReports(), std::vector<std::string>{kWideSign});
}

TEST_F(SdkTest, FprModeOpensThePadAndWaitsForItsAnswer) {
  const int dev = devsim_attach_pad(0x8807);
  EXPECT_EQ(ZQFprMode(), 1);
  EXPECT_EQ(sentReports(), std::vector<std::string>{"01 0D" + zeros(62)});
  EXPECT_EQ(devsim_pad_mode(dev), DEVSIM_MODE_FPR);
  EXPECT_EQ(ZQClose(), 1);
  EXPECT_EQ(openHandles(), 0);
}

// A mode call just before the close, answered after the reader has gone
// (the answers come late): its answers are still queued when the close
// reads the answers to its own commands, and are passed over there.
TEST_F(SdkTest, CloseRightAfterAModeCallSendsEachCommandOnce) {
  const std::string start = "05 04 00 00 00 00 00 09", led = "05 05 06 00 00 00 00 10";
  struct Case {
    const char* call;
    int (*run)();
    int result;
    std::vector<std::string> sent;
  } cases[] = {
      // Sent three times while the reader runs; the result is the last send's length.
      {"ZQCloseLED", [] { return ZQCloseLED(); }, 8, {led, led, led, start, led}},
      {"ZQStartMode", [] { return ZQStartMode(); }, 1, {start, start, led}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ZQClose();
    devsim_reset();
    ::unlink(kLog);
    const int dev = devsim_attach_pad(0x8816);
    ASSERT_EQ(ZQInit(800, 480), 1);
    ASSERT_EQ(devsim_fault(dev, DEVSIM_FAULT_DELAY_MS, 200), 0);
    devsim_transcript_clear();
    EXPECT_EQ(c.run(), c.result);
    EXPECT_EQ(ZQClose(), 1);
    EXPECT_EQ(sentReports(), c.sent);
    EXPECT_EQ(devsim_pad_mode(dev), DEVSIM_MODE_LOGO);
    EXPECT_EQ(devsim_pad_led(dev), 0);
    const std::string log = readLog();
    EXPECT_EQ(log.find("start response"), std::string::npos) << log;
    EXPECT_EQ(log.find("no response"), std::string::npos) << log;
  }
}

// Opening or closing from two threads at once: the second caller waits for
// the first and then finds the state it left (an open signing refuses a
// second start; a closed one closes again harmlessly).
TEST_F(SdkTest, InitOrCloseFromTwoThreadsAtOnce) {
  const int dev = devsim_attach_pad(0x8421);
  // The second call starts only once the first waits inside its own call
  // for the pad's late answers (after `sent` commands went out), so the two
  // always overlap.
  auto both = [dev](int (*call)(), std::size_t sent) {
    EXPECT_EQ(devsim_fault(dev, DEVSIM_FAULT_DELAY_MS, 200), 0);
    std::atomic<pid_t> firstTid{0};
    auto a = std::async(std::launch::async, [&] {
      firstTid = testwait::threadId();
      return call();
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sentReports().size() < sent && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(sentReports().size(), sent);
    EXPECT_TRUE(testwait::waitUntilBlocked(firstTid));
    auto b = std::async(std::launch::async, call);
    std::vector<int> r{a.get(), b.get()};
    EXPECT_EQ(devsim_fault(dev, DEVSIM_FAULT_DELAY_MS, 0), 0);
    std::sort(r.begin(), r.end());
    return r;
  };
  EXPECT_EQ(both([] { return ZQInit(800, 480); }, 0), (std::vector<int>{-7, 1}));
  EXPECT_EQ(sentReports(),
            (std::vector<std::string>{"05 05 0A 00 00 00 00 14", "05 03 00 00 00 00 00 08"}));
  EXPECT_EQ(openHandles(), 1);
  ASSERT_EQ(devsim_pen(dev, 3120, 1000, 700, 1), 0);
  EXPECT_EQ(drain(1).size(), 1u);

  // The second close starts while the first waits for the answer to its
  // start-mode command, and runs only after the first has ended.
  devsim_transcript_clear();
  ::unlink(kLog);
  EXPECT_EQ(both([] { return ZQClose(); }, 1), (std::vector<int>{1, 1}));
  EXPECT_EQ(sentReports(), std::vector<std::string>{"05 04 00 00 00 00 00 09"});
  EXPECT_EQ(openHandles(), 0);
  EXPECT_EQ(devsim_pad_mode(dev), DEVSIM_MODE_LOGO);
  std::vector<std::string> closes;
  std::istringstream log(readLog());
  for (std::string line; std::getline(log, line);) {
    if (line.find("ZQClose!!!!") != std::string::npos) closes.push_back("begin");
    if (line.find("ZQClose####") != std::string::npos) closes.push_back("end");
  }
  EXPECT_EQ(closes, (std::vector<std::string>{"begin", "end", "begin", "end"}));
}

// ---- decoding through the reader thread ----------------------------------------

struct Pkt {
  int status;
  float x, y, p;
};

std::vector<std::uint8_t> wide(std::initializer_list<std::uint8_t> head) {
  std::vector<std::uint8_t> r(64, 0);
  std::size_t i = 0;
  for (auto b : head) r[i++] = b;
  return r;
}
std::vector<std::uint8_t> narrow(std::uint8_t status, int x, int y, int p) {
  return {0x02,
          status,
          std::uint8_t(x),
          std::uint8_t(x >> 8),
          std::uint8_t(y),
          std::uint8_t(y >> 8),
          std::uint8_t(p),
          std::uint8_t(p >> 8)};
}
float scale(int img, int v, int extent) {
  return static_cast<float>(img) * static_cast<float>(v) / static_cast<float>(extent);
}

// The full report table runs against the decoder alone (padsdk protocol
// tests). Through the reader thread a few cases show the wiring: the image
// size given to ZQInit, both report sizes, and the OK key's extra read, which
// only the reader does.
TEST_F(SdkTest, ReaderDecodesReportsIntoPackets) {
  const auto touch = wide({0x01, 0x01, 0x27, 0x6F, 0x19, 0x2F, 0x04, 0x00});  // (5103, 3247), p 512
  const auto okKey = wide({0x01, 0x02, 0x03});
  struct Case {
    const char* name;
    std::uint16_t pid;
    int w, h;
    std::vector<std::vector<std::uint8_t>> reports;
    std::vector<Pkt> packets;
  } cases[] = {
      {"wide touch", 0x880F, 800, 400, {touch}, {{1, 400, 200, 0.5f}}},
      // The OK that gives a packet drops the report after it; a latched OK
      // drops nothing. The latch holds until a sign acknowledgement.
      {"wide OK latch",
       0x880F,
       800,
       400,
       {okKey, touch, okKey, touch, wide({0x01, 0x0C}), okKey, touch},
       {{32, 0, 0, 0}, {1, 400, 200, 0.5f}, {32, 0, 0, 0}}},
      // Surface x = raw y of 8320, y = 6240 - raw x - 624 of 4992.
      {"8421 axis swap",
       0x8421,
       800,
       480,
       {narrow(0xA1, 0, 4160, 512), narrow(0xA1, 3120, 1000, 700)},
       {{0, 400, 480, 0}, {1, 96.153846f, 240, 0.68359375f}}},
      {"8816 leave",
       0x8816,
       800,
       480,
       {narrow(0xA1, 4176, 3223, 300),
        {0x02, 0xE0, 0, 0, 0, 0, 0, 0},
        {0x02, 0xE0, 0, 0, 0, 0, 0, 0}},
       {{1, 400, 239.942515f, 0.29296875f}, {0, 400, 239.942515f, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZQClose();
    devsim_reset();
    const int dev = devsim_attach_pad(c.pid);
    ASSERT_EQ(ZQInit(c.w, c.h), 1);
    devsim_transcript_clear();
    // Queued together, so the report after an OK key is there for the
    // reader's extra read however late this thread runs.
    for (const auto& r : c.reports) ASSERT_EQ(devsim_push_report(dev, r.data(), r.size()), 0);
    ASSERT_TRUE(waitReportsRead(c.reports.size()));
    const auto got = drain(c.packets.size());
    ASSERT_EQ(got.size(), c.packets.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].status, c.packets[i].status);
      EXPECT_NEAR(got[i].x, c.packets[i].x, 1e-3);
      EXPECT_NEAR(got[i].y, c.packets[i].y, 1e-3);
      EXPECT_NEAR(got[i].pressure, c.packets[i].p, 1e-6);
    }
    tagZQPACKET extra[4];
    EXPECT_EQ(ZQPacketGet(4, extra, 150), 0);
    const bool okSeen = std::any_of(c.packets.begin(), c.packets.end(),
                                    [](const Pkt& p) { return p.status == 32; });
    EXPECT_EQ(ZQSignOK(), okSeen ? 1 : 0);
  }
}

TEST_F(SdkTest, OkPacketAgainAfterSignModeCall) {
  const int dev = devsim_attach_pad(0x880F);
  ASSERT_EQ(ZQInit(800, 400), 1);
  ASSERT_EQ(devsim_key(dev, DEVSIM_KEY_OK), 0);
  EXPECT_EQ(drain(1).size(), 1u);
  ASSERT_EQ(devsim_key(dev, DEVSIM_KEY_OK), 0);
  EXPECT_TRUE(drain(1, 400).empty());  // latched
  EXPECT_EQ(ZQSignMode(), 1);
  ASSERT_EQ(devsim_key(dev, DEVSIM_KEY_OK), 0);
  const auto got = drain(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 32);
}

// ---- the ring and the getter -----------------------------------------------------

TEST_F(SdkTest, FullRingKeepsTheNewest127OldestFirst) {
  for (const RingCase& c : kRingCases) {
    if (!c.throughSdk) continue;
    SCOPED_TRACE(c.pushed);
    ZQClose();
    devsim_reset();
    const int dev = devsim_attach_pad(0x8816);
    ASSERT_EQ(ZQInit(800, 480), 1);
    devsim_transcript_clear();
    for (int i = 0; i < c.pushed; ++i) {
      const auto r = narrow(0xA0, 10 * (i + 1), 2000, 0);  // hover: one packet each
      ASSERT_EQ(devsim_push_report(dev, r.data(), r.size()), 0);
    }
    ASSERT_EQ(devsim_pen_leave(dev), 0);  // after hovers: no packet, marks the end
    ASSERT_TRUE(waitReportsRead(c.pushed + 1));
    std::vector<tagZQPACKET> buf(200);
    ASSERT_EQ(ZQPacketGet(200, buf.data(), 0), c.kept);
    for (int i = 0; i < c.kept; ++i)
      ASSERT_NEAR(buf[i].x, scale(800, 10 * (c.firstKept + i + 1), 8352), 1e-3) << i;
    EXPECT_EQ(buf[c.kept].status, 0);
    EXPECT_EQ(buf[c.kept].x, 0.0f);  // zero-filled beyond what was taken
  }
}

TEST_F(SdkTest, GetterTakesAtMostItsCountAndKeepsTheRest) {
  const int dev = devsim_attach_pad(0x8816);
  ASSERT_EQ(ZQInit(800, 480), 1);
  devsim_transcript_clear();
  for (int i = 0; i < 20; ++i) {
    const auto r = narrow(0xA0, 10 * (i + 1), 2000, 0);
    ASSERT_EQ(devsim_push_report(dev, r.data(), r.size()), 0);
  }
  ASSERT_EQ(devsim_pen_leave(dev), 0);  // no packet, marks the end
  ASSERT_TRUE(waitReportsRead(21));
  tagZQPACKET buf[16];
  EXPECT_EQ(ZQPacketGet(16, buf, 0), 16);
  // The rest comes at once, without waiting out the (long) time-out for a
  // full count.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ZQPacketGet(16, buf, 30000), 4);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(15000));
  EXPECT_NEAR(buf[0].x, scale(800, 170, 8352), 1e-3);
}

TEST_F(SdkTest, GetterWaitsBoundedAndWakesOnAPacket) {
  tagZQPACKET buf[16];
  EXPECT_EQ(ZQPacketGet(16, buf, 1000), 0);  // no signing: at once
  const int dev = devsim_attach_pad(0x8816);
  ASSERT_EQ(ZQInit(800, 480), 1);
  EXPECT_EQ(ZQPacketGet(16, nullptr, 10), 0);
  EXPECT_EQ(ZQPacketGet(0, buf, 10), 0);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ZQPacketGet(16, buf, 200), 0);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));

  // The report comes while the getter waits; a lost wake-up would show as
  // the whole minute waited out.
  std::atomic<pid_t> getter{0};
  std::thread pen([&] {
    ASSERT_TRUE(testwait::waitUntilBlocked(getter));
    const auto r = narrow(0xA1, 100, 2000, 500);
    devsim_push_report(dev, r.data(), r.size());
  });
  t0 = std::chrono::steady_clock::now();
  getter = testwait::threadId();
  EXPECT_EQ(ZQPacketGet(16, buf, 60000), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30000));
  EXPECT_EQ(buf[0].status, 1);
  pen.join();
}

// A reader thread's wait ends when the signing is closed or the pad goes
// away, not after its timeout, so the caller can stop that thread at once.
TEST_F(SdkTest, CloseAndRemovalEndARunningWait) {
  for (const bool unplug : {false, true}) {
    SCOPED_TRACE(unplug ? "unplugged" : "closed");
    devsim_reset();
    const int dev = devsim_attach_pad(0x8421);
    ASSERT_EQ(ZQInit(800, 480), 1);
    auto waiter = std::async(std::launch::async, [] {
      tagZQPACKET buf[16];
      return ZQPacketGet(16, buf, 600000);
    });
    if (unplug)
      ASSERT_EQ(devsim_unplug(dev), 0);
    else
      EXPECT_EQ(ZQClose(), 1);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 0);
    if (unplug) {
      EXPECT_EQ(ZQClose(), 1);
    }
  }
  // A new signing waits again until a packet or its timeout.
  devsim_attach_pad(0x8421);
  ASSERT_EQ(ZQInit(800, 480), 1);
  tagZQPACKET buf[16];
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ZQPacketGet(16, buf, 200), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  EXPECT_EQ(ZQClose(), 1);
}

// ---- failures ----------------------------------------------------------------------

TEST_F(SdkTest, BadArgumentsAndRepeatedInit) {
  devsim_attach_pad(0x8421);
  for (auto wh : {std::pair{642, 480}, std::pair{0, 480}, std::pair{800, 0}, std::pair{-4, 480}})
    EXPECT_EQ(ZQInit(wh.first, wh.second), -8) << wh.first << "x" << wh.second;
  EXPECT_EQ(hidTraffic(), 0u);
  EXPECT_EQ(openHandles(), 0);
  ASSERT_EQ(ZQInit(800, 480), 1);
  EXPECT_EQ(ZQInit(800, 480), -7);
  EXPECT_EQ(ZQClose(), 1);
  EXPECT_EQ(ZQClose(), 1);  // closing twice is harmless
}

TEST_F(SdkTest, NoPad) {
  EXPECT_EQ(ZQInit(800, 480), -2);
  EXPECT_NE(readLog().find("device not exist"), std::string::npos);
  EXPECT_EQ(ZQClearSign(), -1);
  EXPECT_EQ(ZQSignMode(), -1);
  EXPECT_EQ(ZQStartMode(), -1);
  EXPECT_EQ(ZQSignOK(), 0);
}

TEST_F(SdkTest, IdentityRequestThatCannotBeSentFailsInit) {
  const int dev = devsim_attach_pad(0x8421);
  ASSERT_EQ(devsim_fault(dev, DEVSIM_FAULT_SEND_NTH, 1), 0);
  EXPECT_EQ(ZQInit(800, 480), -14);
  EXPECT_EQ(openHandles(), 0);
  EXPECT_NE(readLog().find("send gedit cmd fail"), std::string::npos);
  EXPECT_EQ(devsim_pad_mode(dev), DEVSIM_MODE_LOGO);
  EXPECT_EQ(ZQInit(800, 480), 1);  // the next send goes through
}

// The reader thread cannot be started: ZQInit gives -5 and leaves no
// signing, no open handle and the pad in its start screen; the next ZQInit
// signs.
TEST_F(SdkTest, ReaderThatCannotStartFailsInitAndCleansUp) {
  const int dev = devsim_attach_pad(0x8421);
  g_refuseNextThread = true;
  EXPECT_EQ(ZQInit(800, 480), -5);
  ASSERT_FALSE(g_refuseNextThread);  // the one refused was the reader's
  EXPECT_EQ(openHandles(), 0);
  EXPECT_EQ(devsim_pad_mode(dev), DEVSIM_MODE_LOGO);
  tagZQPACKET buf[4];
  EXPECT_EQ(ZQPacketGet(4, buf, 10), 0);
  EXPECT_EQ(ZQClearSign(), -1);

  ASSERT_EQ(ZQInit(800, 480), 1);
  EXPECT_EQ(devsim_pad_mode(dev), DEVSIM_MODE_SIGN);
  ASSERT_EQ(devsim_pen(dev, 3120, 1000, 700, 1), 0);
  EXPECT_EQ(drain(1).size(), 1u);
  EXPECT_EQ(ZQClose(), 1);
  EXPECT_EQ(openHandles(), 0);
}

TEST_F(SdkTest, SilentPadFailsSignModeAndClosesTheHandle) {
  const int dev = devsim_attach_pad(0x8816);
  ASSERT_EQ(devsim_fault(dev, DEVSIM_FAULT_SILENT, 1), 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ZQInit(800, 480), -10);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5500));
  EXPECT_EQ(openHandles(), 0);
  const std::string log = readLog();
  EXPECT_NE(log.find("sign no response"), std::string::npos);
  // It took the command without answering: sent back to its start screen.
  EXPECT_EQ(devsim_pad_mode(dev), DEVSIM_MODE_LOGO);
  ASSERT_EQ(devsim_fault(dev, DEVSIM_FAULT_SILENT, 0), 0);
  EXPECT_EQ(ZQInit(800, 480), 1);
}

TEST_F(SdkTest, UnplugDuringSigning) {
  const int dev = devsim_attach_pad(0x880F);
  ASSERT_EQ(ZQInit(800, 400), 1);
  ASSERT_EQ(devsim_pen(dev, 5103, 3247, 512, 1), 0);
  ASSERT_EQ(drain(1).size(), 1u);
  ASSERT_EQ(devsim_unplug(dev), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (readLog().find("device removed") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(readLog().find("device removed"), std::string::npos);
  tagZQPACKET buf[4];
  EXPECT_EQ(ZQPacketGet(4, buf, 50), 0);
  EXPECT_EQ(ZQClearSign(), -1);
  EXPECT_EQ(ZQSignMode(), -1);
  EXPECT_EQ(openHandles(), 0);
  EXPECT_EQ(ZQClose(), 1);
  EXPECT_EQ(openHandles(), 0);

  // Back again: a new signing starts its own reader.
  ASSERT_EQ(devsim_replug(dev), 0);
  ASSERT_EQ(ZQInit(800, 400), 1);
  ASSERT_EQ(devsim_pen(dev, 5103, 3247, 512, 1), 0);
  EXPECT_EQ(drain(1).size(), 1u);
  EXPECT_EQ(ZQClose(), 1);
}

// The pad pulled in the middle of a stroke, while the simulator waits to
// play the stroke's next point: the SDK sees the removal, and the pad
// plugged in again signs.
TEST_F(SdkTest, UnplugMidStroke) {
  const int dev = devsim_attach_pad(0x8421);
  ASSERT_EQ(ZQInit(800, 480), 1);
  const std::vector<devsim_point> line = penLine(400);
  ASSERT_EQ(devsim_stroke(dev, line.data(), line.size(), 200), 0);
  ASSERT_GE(drain(5).size(), 5u);
  ASSERT_EQ(devsim_unplug(dev), 0);
  EXPECT_TRUE(waitForLog("device removed"));
  tagZQPACKET buf[4];
  EXPECT_EQ(ZQPacketGet(4, buf, 50), 0);
  EXPECT_EQ(ZQClose(), 1);

  ASSERT_EQ(devsim_replug(dev), 0);
  ASSERT_EQ(ZQInit(800, 480), 1);
  ASSERT_EQ(devsim_stroke(dev, line.data(), 10, 200), 0);
  const std::vector<tagZQPACKET> got = drain(11);
  ASSERT_EQ(got.size(), 11u);  // ten points and the leave
  EXPECT_EQ(got[0].status, 1);
  EXPECT_EQ(got[10].status, 0);
  EXPECT_EQ(ZQClose(), 1);
  EXPECT_EQ(openHandles(), 0);
}

// A signer whose pen already touches the pad when the signing opens. The
// pad's answers come late, so pen reports are always read first: they are
// skipped while ZQInit waits for the identity and the sign-mode answer, and
// the rest of the stroke reaches the packet getter.
TEST_F(SdkTest, PenOnThePadWhileInitWaitsForAnswers) {
  for (std::uint16_t pid : {0x8420, 0x8421, 0x8816, 0x880F, 0x8807}) {
    SCOPED_TRACE(::testing::Message() << std::hex << pid);
    ZQClose();
    devsim_reset();
    const int dev = devsim_attach_pad(pid);
    ASSERT_EQ(devsim_fault(dev, DEVSIM_FAULT_DELAY_MS, 150), 0);
    const std::vector<devsim_point> line = penLine(400);
    ASSERT_EQ(devsim_stroke(dev, line.data(), line.size(), 200), 0);
    ASSERT_EQ(ZQInit(800, 480), 1);
    EXPECT_EQ(devsim_pad_mode(dev), DEVSIM_MODE_SIGN);
    std::size_t touching = 0;
    for (const tagZQPACKET& p : drain(20)) touching += p.status == 1;
    EXPECT_GE(touching, 20u);
    // The identity was read past the pen reports (0x8816 has none).
    tagZQDEVINFO info{};
    ASSERT_EQ(ZQGetDeviceInfo(&info), 1);
    EXPECT_EQ(std::strlen(info.szSerial), pid == 0x8816 ? 0u : pid >= 0x8800 ? 32u : 16u);
    EXPECT_EQ(ZQClose(), 1);
    EXPECT_EQ(devsim_pad_mode(dev), DEVSIM_MODE_LOGO);
    EXPECT_EQ(readLog().find("sign response error"), std::string::npos);
  }
}

// The reader's first read fails: the signing starts and ends at once, and
// ZQInit does not wait out its start-up deadline for a reader that came and went.
TEST_F(SdkTest, PadLostAsTheReaderStarts) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ZQClose();
    devsim_reset();
    const int dev = devsim_attach_pad(0x8816);
    ASSERT_EQ(devsim_fault(dev, DEVSIM_FAULT_READ_ERROR, 2), 0);  // 1: the sign answer
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ZQInit(800, 480), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (readLog().find("readthread quit") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(readLog().find("device removed"), std::string::npos);
    EXPECT_EQ(readLog().find("ZQInit wait thread fail"), std::string::npos);
    tagZQPACKET buf[4];
    EXPECT_EQ(ZQPacketGet(4, buf, 10), 0);
    EXPECT_EQ(ZQClose(), 1);
    EXPECT_EQ(openHandles(), 0);
    ::unlink(kLog);
  }
}

TEST_F(SdkTest, UnplugWithoutClosingThenInitAgain) {
  const int dev = devsim_attach_pad(0x8421);
  ASSERT_EQ(ZQInit(800, 480), 1);
  ASSERT_EQ(devsim_unplug(dev), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (readLog().find("device removed") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(devsim_replug(dev), 0);
  // The ended reader is joined before the new one starts.
  ASSERT_EQ(ZQInit(800, 480), 1);
  ASSERT_EQ(devsim_pen(dev, 3120, 1000, 700, 1), 0);
  EXPECT_EQ(drain(1).size(), 1u);
}

// Device information asked for during a signing (no identity cached, so it
// reads from the pad) while the pad is pulled: the reader's close after the
// removal must wait for the identity read, never free the handle under it.
TEST_F(SdkTest, DeviceInfoDuringSigningSurvivesARemoval) {
  const int dev = devsim_attach_pad(0x880F);
  const std::uint8_t id[16] = {0x10, 0x32, 0x54, 0x76, 0x00, 0x01};
  ASSERT_EQ(devsim_pad_set_identity(dev, id, sizeof id, 1), 0);  // unmarked: never cached
  ASSERT_EQ(ZQInit(800, 400), 1);
  ::unlink(kLog);  // ZQInit's own identity reads are not the ones watched
  tagZQDEVINFO info{};
  int result = 0;
  std::thread asker([&] { result = ZQGetDeviceInfo(&info); });
  // The first answer is refused; the pad goes while the next read waits.
  const bool retrying = waitForLog("read serial again");
  ASSERT_EQ(devsim_unplug(dev), 0);
  asker.join();
  ASSERT_TRUE(retrying);
  EXPECT_EQ(result, 1);
  EXPECT_STREQ(info.szSerial, "");
  // The reader's close came only after the last identity read. It notices
  // the removal on its own thread, so it may log it after the read returned.
  ASSERT_TRUE(waitForLog("device removed"));
  const std::string log = readLog();
  const auto removed = log.find("device removed");
  ASSERT_NE(removed, std::string::npos);
  EXPECT_GT(removed, log.rfind("read serial again"));
  EXPECT_EQ(ZQClose(), 1);
  EXPECT_EQ(openHandles(), 0);
}

// A caller that exits in the middle of a signing, without ZQClose.
TEST_F(SdkTest, ExitDuringSigningEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        devsim_attach_pad(0x8421);
        if (ZQInit(800, 480) != 1) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SdkErrorText, Table) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{1, "其它返回值"},      {0, "其它返回值"},        {-1, "其它返回值"},
               {-2, "设备未连接"},     {-3, "内存不足"},         {-4, "打开设备失败"},
               {-5, "创建读线程失败"}, {-6, "libusb初始化失败"}, {-7, "重复初始化"},
               {-8, "无效的参数"},     {-9, "其它返回值"},       {-10, "设备通信失败"},
               {-11, "无效的值"},      {-12, "打开文件失败"},    {-13, "其它"},
               {-14, "下发命令失败"},  {5, "其它返回值"},        {-15, "其它返回值"}};
  for (const auto& c : cases) {
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    ZQGetErrorMessage(c.code, buf);
    EXPECT_STREQ(buf, c.text) << c.code;
    EXPECT_LE(std::strlen(buf) + 1, 22u);
  }
  ZQGetErrorMessage(-2, nullptr);  // ignored
}

}  // namespace
