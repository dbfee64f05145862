// The capture interface against the simulated fingerprint module: closed
// state, identities and headers, both transport forms byte for byte, faults
// and the output's orientation.
#include <devsim.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fp_protocol.h"
#include "fp_usb_util.h"
#include "synthfinger.h"
#include "whorlkit.h"
#include "whorlkit_state.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Delays in milliseconds that the library asked for, in order. SetUp hands recordSleep to
// setFpSleep, so a requested wait returns at once and a test can check its length.
std::vector<int> g_sleeps;
void recordSleep(int ms) { g_sleeps.push_back(ms); }

// Copies the simulator's reply into a string before freeing it. A null reply reads as an empty
// string, so a comparison with "ok" fails rather than crashes.
std::string cmd(const std::string& line) {
  char* r = devsim_command(line.c_str());
  std::string s = r ? r : "";
  devsim_free(r);
  return s;
}

// Takes a snapshot of the simulator's transfer log, oldest first. Tests clear the log just before
// the step they examine, so that fixed indexes such as t[0] mean that step's own transfers.
std::vector<devsim_transfer> transcript() {
  std::vector<devsim_transfer> v(devsim_transcript_count());
  for (std::size_t i = 0; i < v.size(); ++i) devsim_transcript_get(i, &v[i]);
  return v;
}

// Counts the logged transfers of one kind. A negative len, the default, matches every length.
int count(int kind, int len = -1) {
  int n = 0;
  for (const auto& t : transcript())
    n += t.kind == kind && (len < 0 || static_cast<int>(t.len) == len);
  return n;
}

// Reads a little-endian 32-bit value: the bytes 36 04 00 00 give 0x436 = 1078. The top byte is
// cast to unsigned first, because a byte of 0x80 or more shifted by 24 would not fit a signed int.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Gives each test a reset simulator and an empty sleep record, and makes each one a leak check
// too: after the final close no handle and no USB context may be left. The helpers attach, frame
// and fault all work on the module last attached, whose number is kept in dev_.
class Whorlkit : public ::testing::Test {
 protected:
  void SetUp() override {
    devsim_reset();
    g_sleeps.clear();
    setFpSleep(recordSleep);
  }
  void TearDown() override {
    // Closing must come before the counters are read. It is expected to return 1 even when the
    // test has already closed the module or never opened it.
    EXPECT_EQ(LIVESCAN_Close(), 1);
    devsim_counters c;
    devsim_get_counters(&c);
    EXPECT_EQ(c.open_handles, 0);
    EXPECT_EQ(c.usb_contexts_live, 0);
  }
  int attach(const std::string& options = "") {
    // The simulator answers with the module's number. An answer that is no number makes stoi
    // throw, which fails the test here rather than at a later command.
    dev_ = std::stoi(cmd("attach-module " + options));
    return dev_;
  }
  void frame(const std::string& shape) {
    // An ASSERT in a helper ends only the helper; the calling test records the failure and goes
    // on.
    ASSERT_EQ(cmd("fpr-frame " + std::to_string(dev_) + " " + shape), "ok");
  }
  // A control command whose '$' stands for the attached module.
  void fault(std::string command) {
    // Only the first '$' is replaced, and there must be one: without it find gives npos and
    // replace throws.
    command.replace(command.find('$'), 1, std::to_string(dev_));
    ASSERT_EQ(cmd(command), "ok");
  }
  int dev_ = 0;
};

TEST_F(Whorlkit, ClosedStateTouchesNothing) {
  // The size is that of the largest output, 256 x 360 + 1078 = 93238 bytes. The 0xAB fill, like
  // the 0xABAB in w and h, shows up any write made while the library is closed.
  Bytes buf(93238, 0xAB);
  int w = 0xABAB, h = 0xABAB;
  EXPECT_EQ(LIVESCAN_GetChannelCount(), -5);
  EXPECT_EQ(LIVESCAN_GetMaxImageSize(0, &w, &h), -5);
  EXPECT_EQ(LIVESCAN_BeginCapture(0), -5);
  EXPECT_EQ(LIVESCAN_EndCapture(0), -5);
  EXPECT_EQ(LIVESCAN_GetFPBmpData_Red(0, buf.data()), -5);
  EXPECT_EQ(LIVESCAN_GetFPRawData(0, buf.data()), -5);
  EXPECT_EQ(w, 0xABAB);
  EXPECT_EQ(h, 0xABAB);
  EXPECT_EQ(buf, Bytes(93238, 0xAB));
  EXPECT_EQ(LIVESCAN_Close(), 1);
  EXPECT_EQ(devsim_transcript_count(), 0u);
  // No module: -4, and nothing left open.
  cmd("attach-desc vid=2309 pid=0606 iface=08");
  EXPECT_EQ(LIVESCAN_Init(), -4);
  EXPECT_EQ(LIVESCAN_GetChannelCount(), -5);
}

TEST_F(Whorlkit, IdentitiesHeadersAndOutputSizes) {
  struct Row {
    std::string options;
    // What LIVESCAN_Init must return and the image size that the identity selects. With a result
    // other than 1 the sizes are not looked at.
    int init, w, h;
  } rows[] = {{"id=408B", 1, 208, 288},
              {"id=408C", 1, 192, 192},
              {"id=0000", 1, 256, 360},
              {"id=408B idbyte2=0", -9, 0, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.options);
    devsim_reset();
    attach(r.options);
    ASSERT_EQ(LIVESCAN_Init(), r.init);
    if (r.init != 1) {
      // This row is the last one, so the module it leaves open is closed by TearDown.
      EXPECT_EQ(LIVESCAN_GetChannelCount(), 1);  // the module stays open
      continue;
    }
    int w = 0, h = 0;
    ASSERT_EQ(LIVESCAN_GetMaxImageSize(0, &w, &h), 1);
    EXPECT_EQ(w, r.w);
    EXPECT_EQ(h, r.h);
    const std::size_t size = static_cast<std::size_t>(w) * h;
    // The 1078 bytes ahead of the pixels are a 14-byte file header, a 40-byte info header and 256
    // palette entries of 4 bytes. The 16 bytes behind the pixels must keep their 0xAB.
    Bytes out(size + 1078 + 16, 0xAB);
    frame("white");
    // A white frame holds no finger, hence -10, yet the header, palette and white pixels are still
    // written in full, as the checks below show.
    EXPECT_EQ(LIVESCAN_GetFPBmpData_Red(0, out.data()), -10);
    const std::uint8_t* b = out.data();
    EXPECT_EQ(std::memcmp(b, "BM", 2), 0);
    EXPECT_EQ(le32(b + 2), size + 1078);
    EXPECT_EQ(le32(b + 10), 1078u);
    EXPECT_EQ(le32(b + 14), 40u);
    EXPECT_EQ(le32(b + 18), static_cast<std::uint32_t>(w));
    // A positive height in a BMP means that the bottom row is stored first; OutputIsBottomUp
    // checks the pixels for that.
    EXPECT_EQ(le32(b + 22), static_cast<std::uint32_t>(h));
    EXPECT_EQ(b[26] | b[27] << 8, 1);
    EXPECT_EQ(b[28] | b[29] << 8, 8);
    EXPECT_EQ(le32(b + 30), 0u);
    EXPECT_EQ(le32(b + 34), size);
    // Horizontal and vertical resolution in pixels per metre: 19686 x 0.0254 is about 500 dots per
    // inch.
    EXPECT_EQ(le32(b + 38), 19686u);
    EXPECT_EQ(le32(b + 42), 19686u);
    EXPECT_EQ(le32(b + 46), 256u);
    for (int i = 0; i < 256; ++i) {
      // Palette entry i is the grey of level i, so a pixel's byte is its brightness. The fourth
      // byte of an entry is reserved and stays 0.
      const std::uint8_t want[4] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i),
                                    static_cast<std::uint8_t>(i), 0};
      ASSERT_EQ(std::memcmp(b + 54 + 4 * i, want, 4), 0) << i;
    }
    EXPECT_EQ(Bytes(out.begin() + 1078, out.begin() + 1078 + static_cast<long>(size)),
              Bytes(size, 255));
    EXPECT_EQ(Bytes(out.end() - 16, out.end()), Bytes(16, 0xAB));  // nothing past the output
    EXPECT_EQ(LIVESCAN_Close(), 1);
  }
  EXPECT_EQ(fpr_maxWidth, 256);  // the close resets the sensor size
}

TEST_F(Whorlkit, OpeningWithABoundDriverAndReopening) {
  attach("kdriver=1");
  ASSERT_EQ(LIVESCAN_Init(), 1);
  // Keeps the log entries from DEVSIM_T_CLAIM upward, as "kind:result". This relies on the order
  // of the kind constants, which must put reset, claim and detach in that range and the bulk
  // transfers below it.
  std::vector<std::string> kinds;
  for (const auto& t : transcript())
    if (t.kind >= DEVSIM_T_CLAIM)
      kinds.push_back(std::to_string(t.kind) + ":" + std::to_string(t.result));
  // The first claim fails with -6, libusb's busy error, because a driver holds the interface. Only
  // after the detach can the second claim succeed.
  const std::vector<std::string> want = {std::to_string(DEVSIM_T_RESET) + ":0",
                                         std::to_string(DEVSIM_T_CLAIM) + ":" + std::to_string(-6),
                                         std::to_string(DEVSIM_T_DETACH) + ":0",
                                         std::to_string(DEVSIM_T_CLAIM) + ":0"};
  EXPECT_EQ(kinds, want);
  EXPECT_EQ(g_sleeps, (std::vector<int>{1000, 500}));
  // A second Init closes the open module first: close command, release.
  devsim_transcript_clear();
  ASSERT_EQ(LIVESCAN_Init(), 1);
  EXPECT_EQ(cmd("module-closes " + std::to_string(dev_)), "1");
  auto t = transcript();
  // The close command, one entry that is not examined, then the release of the interface. The
  // command has to go out while the interface is still claimed.
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t[0].kind, DEVSIM_T_BULK_OUT);
  // In the report form the 8-byte packet starts after 4 leading bytes. Its seventh byte is the XOR
  // of the command and the four parameters, here 0xC9 ^ 0 = 0xC9.
  EXPECT_EQ(Bytes(t[0].data + 4, t[0].data + 12), (Bytes{0xCA, 0xC9, 0, 0, 0, 0, 0xC9, 0xCA}));
  EXPECT_EQ(t[2].kind, DEVSIM_T_RELEASE);
}

TEST_F(Whorlkit, ReportFormTranscripts) {
  struct Row {
    // Packet size and the reads needed for a 256 x 360 frame. Each report gives up 4 bytes to its
    // lead-in: 92160 / 508 = 181.4, so 182 reads, and 92160 / 60 = 1536 exactly.
    int mps, data_reads;
  } rows[] = {{512, 182}, {64, 1536}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mps);
    devsim_reset();
    attach("mps=" + std::to_string(r.mps));
    devsim_transcript_clear();
    ASSERT_EQ(LIVESCAN_Init(), 1);
    auto t = transcript();
    Bytes id_out(static_cast<std::size_t>(r.mps), 0), id_in(static_cast<std::size_t>(r.mps), 0);
    // Both reports are padded with zeros to the packet size. The check byte of the request is 0xA1
    // itself; the reply carries a parameter of 1, so its check byte is 0xA1 ^ 0x01 = 0xA0.
    const Bytes out_head = {0xF0, 0x00, 0x08, 0x01, 0xCA, 0xA1, 0, 0, 0, 0, 0xA1, 0xCA};
    const Bytes in_head = {0xF0, 0x00, 0x08, 0x01, 0xCA, 0xA1, 0x00, 0x00, 0x01, 0x00, 0xA0, 0xCA};
    std::copy(out_head.begin(), out_head.end(), id_out.begin());
    std::copy(in_head.begin(), in_head.end(), id_in.begin());
    int outs = 0;
    for (const auto& x : t) {
      if (x.kind == DEVSIM_T_BULK_OUT) {
        EXPECT_EQ(Bytes(x.data, x.data + x.len), id_out);
        EXPECT_EQ(x.timeout_ms, 2000);
        ++outs;
      }
      if (x.kind == DEVSIM_T_BULK_IN) {
        EXPECT_EQ(Bytes(x.data, x.data + x.len), id_in);
      }
    }
    EXPECT_EQ(outs, 1);

    frame("finger");
    devsim_transcript_clear();
    Bytes out(256 * 360 + 1078);
    // The result is not checked: this test is about the traffic, whatever the processing makes of
    // the finger.
    LIVESCAN_GetFPBmpData_Red(0, out.data());
    t = transcript();
    // One command and one reply, then the frame's data reads.
    ASSERT_EQ(t.size(), 2u + r.data_reads);
    // The capture command has 1 as its first parameter, so the check byte is 0xCB ^ 0x01 = 0xCA,
    // the same value as the framing byte after it. The reply's parameters are 0 and its check byte
    // is 0xCB.
    EXPECT_EQ(Bytes(t[0].data + 4, t[0].data + 12), (Bytes{0xCA, 0xCB, 0x01, 0, 0, 0, 0xCA, 0xCA}));
    EXPECT_EQ(Bytes(t[1].data + 4, t[1].data + 12), (Bytes{0xCA, 0xCB, 0, 0, 0, 0, 0xCB, 0xCA}));
    for (const auto& x : t) {
      EXPECT_EQ(x.timeout_ms, 2000);
      if (x.kind == DEVSIM_T_BULK_IN) {
        EXPECT_EQ(x.requested, r.mps);
      }
    }
    EXPECT_EQ(LIVESCAN_Close(), 1);
  }
}

TEST_F(Whorlkit, BulkFormTranscripts) {
  struct Row {
    std::string options;
    // Sizes requested by the bulk reads, in order. The first read adds 512 bytes to the pixels:
    // 46080 + 512 = 46592 for half of a 256 x 360 frame, and 208 x 288 + 512 = 60416 for a frame
    // read in one part.
    std::vector<int> in_lengths;
  } rows[] = {{"form=bulk", {46592, 46080}}, {"form=bulk id=408B", {60416}}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.options);
    devsim_reset();
    attach(r.options);
    ASSERT_EQ(LIVESCAN_Init(), 1);
    int w, h;
    LIVESCAN_GetMaxImageSize(0, &w, &h);
    frame("finger");
    devsim_transcript_clear();
    Bytes out(static_cast<std::size_t>(w) * h + 1078);
    // Any result but -9 will do, since only the exchange itself has to succeed here.
    EXPECT_NE(LIVESCAN_GetFPBmpData_Red(0, out.data()), -9);
    std::vector<int> ins;
    std::vector<Bytes> packets;
    for (const auto& x : transcript()) {
      if (x.kind == DEVSIM_T_BULK_IN) ins.push_back(x.requested);
      if (x.kind == DEVSIM_T_BULK_OUT) {
        EXPECT_EQ(x.len, 512u);
        // In the bulk form the packet starts at the first byte, with no lead-in, and is sent as a
        // full 512 bytes.
        packets.emplace_back(x.data, x.data + 8);
      }
    }
    EXPECT_EQ(ins, r.in_lengths);
    // Only the 256 x 360 frame takes two commands. The second parameter numbers the half, 0 or 1,
    // which turns the check byte from 0xCB ^ 1 ^ 0 = 0xCA into 0xCB ^ 1 ^ 1 = 0xCB.
    if (packets.size() == 2) {
      EXPECT_EQ(packets[0], (Bytes{0xCA, 0xCB, 0x01, 0x00, 0, 0, 0xCA, 0xCA}));
      EXPECT_EQ(packets[1], (Bytes{0xCA, 0xCB, 0x01, 0x01, 0, 0, 0xCB, 0xCA}));
    }
    devsim_transcript_clear();
    EXPECT_EQ(LIVESCAN_Close(), 1);
    EXPECT_EQ(count(DEVSIM_T_BULK_OUT), 0);  // the bulk form carries no close command
  }
}

TEST_F(Whorlkit, FaultsGiveNoFrame) {
  struct Row {
    std::string options, fault;
    // Of the exchange values only 2 has a check of its own, below: a reply whose packet is broken
    // must leave rev_params as it was. A capture of 1 marks a fault that the library gets over,
    // such as a single stalled write in the bulk form.
    int exchange, capture;
  } rows[] = {
      {"", "fault $ garble 1", 2, -9},
      {"", "lenfield $ 10", 4, -9},
      {"", "stall $ 81", 1, -9},
      {"form=bulk", "stall $ 02", 3, 1},
      {"form=bulk", "stall $ 02 2", 1, -9},
      {"", "short-write $ 100", 3, 1},
      {"form=bulk", "short-write $ 100", 3, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.options + " / " + r.fault);
    devsim_reset();
    attach(r.options);
    ASSERT_EQ(LIVESCAN_Init(), 1);
    frame("finger");
    Bytes out(256 * 360 + 1078, 0xAB);
    // Taken after Init, so it holds what the last good reply left behind.
    std::uint8_t before[4];
    std::memcpy(before, rev_params, 4);
    fault(r.fault);
    devsim_transcript_clear();
    EXPECT_EQ(LIVESCAN_GetFPBmpData_Red(0, out.data()), r.capture);
    if (r.capture == -9) {
      EXPECT_EQ(Bytes(out.begin() + 1078, out.end()), Bytes(256 * 360, 255));
      if (r.exchange == 2) {
        EXPECT_EQ(std::memcmp(before, rev_params, 4), 0);
      }
    }
    if (r.fault.find("stall") != std::string::npos) {
      EXPECT_GE(count(DEVSIM_T_CONTROL), 1);  // the halt was cleared
    }
    cmd("fault " + std::to_string(dev_) + " garble 0");
    EXPECT_EQ(LIVESCAN_Close(), 1);
  }
}

TEST_F(Whorlkit, AFailedExchangeCostsOnlyItsOwnCapture) {
  // Frames seed=1, 2, ... are queued, one per capture: capture k takes seed
  // k + 1 whether or not its exchange succeeds.
  constexpr int kCaptures = 5;
  // The size depends on the module's identity, so it can be asked for only after a successful
  // Init.
  auto outSize = [] {
    int w = 0, h = 0;
    EXPECT_EQ(LIVESCAN_GetMaxImageSize(0, &w, &h), 1);
    return static_cast<std::size_t>(w) * h + 1078;
  };
  // What a fresh module's first capture of each frame gives.
  auto freshCapture = [&](const std::string& options, int seed) {
    devsim_reset();
    attach(options);
    EXPECT_EQ(LIVESCAN_Init(), 1);
    frame("finger seed=" + std::to_string(seed));
    Bytes out(outSize());
    EXPECT_EQ(LIVESCAN_GetFPBmpData_Red(0, out.data()), 1);
    EXPECT_EQ(LIVESCAN_Close(), 1);
    return out;
  };
  // A late identity reply, as the module frames it, waiting ahead of the
  // capture's own answer.
  Bytes stray(512, 0);
  const Bytes stray_head = {0xF0, 0x00, 0x08, 0x01, 0xCA, 0xA1, 0x00, 0x00, 0x01, 0x00, 0xA0, 0xCA};
  std::copy(stray_head.begin(), stray_head.end(), stray.begin());
  // Marks a row whose failing capture may return any result. No row uses 0 as a real expectation.
  constexpr int kAny = 0;
  const std::string twoPart = "form=bulk", onePart = "form=bulk id=408C";
  struct Row {
    std::string options, fault, undo;
    int result;     // of the failing capture
    // Faults strike the first capture unless stated. In the last row the cut hits the second
    // answer; a one-part frame uses one answer per capture, so that is capture 1.
    int fails = 0;  // which capture fails
  } rows[] = {
      {"", "fault $ garble 1", "fault $ garble 0", -9},
      {"", "truncate $ 5000 1", "", -9},  // the frame's reports cut short
      {"", "truncate $ 0", "", -9},       // an empty reply; the frame follows it
      {"", "stall $ 81", "", -9},
      {"", "stray", "", kAny},
      // Bulk form, two halves of 46080 bytes: the answer to the first half
      // is left queued (stall, stray message read in its place) or cut.
      {twoPart, "stall $ 81", "", -9},
      {twoPart, "report $ 0102030405", "", -9},
      {twoPart, "truncate $ 20000", "", -9},    // the first half short
      {twoPart, "truncate $ 20000 1", "", -9},  // the second half short
      // One part: the second answer cut is the next capture's.
      {onePart, "stall $ 81", "", -9},
      {onePart, "report $ 0102030405", "", -9},
      {onePart, "truncate $ 20000", "", -9},
      {onePart, "truncate $ 20000 1", "", -9, 1},
  };
  // Reference frames for each set of options, made once and shared by the rows that use the same
  // options.
  std::map<std::string, std::vector<Bytes>> fresh;
  for (const auto& r : rows) {
    if (fresh.count(r.options)) continue;
    auto& f = fresh[r.options];
    for (int seed = 1; seed <= kCaptures; ++seed) {
      f.push_back(freshCapture(r.options, seed));
      // All reference frames must differ from one another; otherwise a capture that returned an
      // older frame would pass the comparison below.
      for (int older = 1; older < seed; ++older)
        ASSERT_NE(f.back(), f[static_cast<std::size_t>(older - 1)]) << r.options << " " << seed;
    }
  }
  auto onDev = [this](std::string line) {
    line.replace(line.find('$'), 1, std::to_string(dev_));
    return cmd(line);
  };
  // Recognises the read that ends a drain: a bulk read that times out after 20 ms. The ordinary
  // transfers of an exchange wait 2000 ms, so the two cannot be confused.
  auto quietRead = [](const devsim_transfer& t) {
    return t.kind == DEVSIM_T_BULK_IN && t.result == LIBUSB_ERROR_TIMEOUT && t.timeout_ms == 20;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.options + " / " + r.fault);
    devsim_reset();
    attach(r.options);
    ASSERT_EQ(LIVESCAN_Init(), 1);
    // All frames are queued before the fault is set, so a capture that took the wrong frame shifts
    // every later comparison.
    for (int seed = 1; seed <= kCaptures; ++seed) frame("finger seed=" + std::to_string(seed));
    if (r.fault == "stray")
      ASSERT_EQ(devsim_push_report(dev_, stray.data(), stray.size()), 0);
    else
      ASSERT_EQ(onDev(r.fault), "ok");
    // After a failed exchange the rest of its answer is read and dropped, up
    // to a short read that finds nothing, and once more before the next
    // command; every other exchange reads nothing extra.
    bool drained = false;
    // Here drained tells whether the capture before this one failed, and so whether this one must
    // start with a quiet read ahead of its command.
    for (int k = 0; k < kCaptures; ++k) {
      SCOPED_TRACE("capture " + std::to_string(k));
      Bytes out(outSize(), 0xAB);
      devsim_transcript_clear();
      const int rc = LIVESCAN_GetFPBmpData_Red(0, out.data());
      const auto t = transcript();
      ASSERT_GE(t.size(), 2u);
      EXPECT_EQ(quietRead(t[0]), drained);
      EXPECT_EQ(t[drained ? 1 : 0].kind, DEVSIM_T_BULK_OUT);
      if (k == r.fails) {
        if (r.result != kAny) {
          EXPECT_EQ(rc, r.result);
        }
        // Follows the actual result rather than the expected one, because the stray row leaves its
        // result open.
        drained = rc != 1;
        if (!r.undo.empty()) {
          ASSERT_EQ(onDev(r.undo), "ok");
        }
      } else {
        EXPECT_EQ(rc, 1);
        drained = false;
      }
      // A failed capture must end with the quiet read that found the queue empty, and a good one
      // must not contain it as its last transfer.
      EXPECT_EQ(quietRead(t.back()), rc != 1);
      // A capture gives its own frame whole, or none at all.
      if (rc == 1) {
        // Capture k must match seed k + 1, stored at index k. If the rest of capture 0's answer
        // were still queued, capture 1 would return the frame of seed 1 and fail here.
        EXPECT_EQ(out, fresh[r.options][static_cast<std::size_t>(k)]);
      } else {
        // The buffer was filled with 0xAB, so white pixels prove that the failed capture wrote
        // them. The header is not compared.
        EXPECT_EQ(Bytes(out.begin() + 1078, out.end()), Bytes(out.size() - 1078, 255));
      }
    }
    EXPECT_EQ(LIVESCAN_Close(), 1);
  }
}

TEST_F(Whorlkit, ACommandNeverWrittenLeavesNothingToDrain) {
  // The module never saw the command, so no answer of it can be queued: the
  // failure reads nothing, and the next capture is an ordinary one.
  struct Row {
    // The report form fails on a single stalled write, while the bulk form needs two stalls
    // because it tries the write again.
    std::string options, fault;
  } rows[] = {
      {"", "stall $ 02"},
      {"", "fault $ send 1"},
      {"form=bulk", "stall $ 02 2"},  // the write's one retry stalls too
      {"form=bulk", "fault $ send 1"},
      {"form=bulk id=408C", "fault $ send 1"},
  };
  auto ins = [] {
    std::vector<int> v;
    for (const auto& t : transcript())
      if (t.kind == DEVSIM_T_BULK_IN) v.push_back(t.requested);
    return v;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.options + " / " + r.fault);
    devsim_reset();
    attach(r.options);
    ASSERT_EQ(LIVESCAN_Init(), 1);
    int w = 0, h = 0;
    ASSERT_EQ(LIVESCAN_GetMaxImageSize(0, &w, &h), 1);
    Bytes out(static_cast<std::size_t>(w) * h + 1078);
    // Two frames are enough for three captures: the middle one's command never reaches the module
    // and takes none.
    frame("finger seed=1");
    frame("finger seed=2");
    devsim_transcript_clear();
    ASSERT_EQ(LIVESCAN_GetFPBmpData_Red(0, out.data()), 1);
    // The reads of an undisturbed capture, the pattern that the capture after the failure must
    // repeat exactly.
    const std::vector<int> clean = ins();
    ASSERT_FALSE(clean.empty());

    fault(r.fault);
    devsim_transcript_clear();
    EXPECT_EQ(LIVESCAN_GetFPBmpData_Red(0, out.data()), -9);
    // Not even the 20 ms quiet read may appear.
    EXPECT_EQ(ins(), std::vector<int>{});

    devsim_transcript_clear();
    EXPECT_EQ(LIVESCAN_GetFPBmpData_Red(0, out.data()), 1);
    const auto t = transcript();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t[0].kind, DEVSIM_T_BULK_OUT);
    EXPECT_EQ(ins(), clean);
    EXPECT_EQ(LIVESCAN_Close(), 1);
  }
}

TEST_F(Whorlkit, AReopenedModuleStartsWithNothingToDrain) {
  // A failed capture leaves the mark that its answer may still trickle in;
  // the handle it belonged to is gone once the module is closed.
  struct Row {
    std::string options, fault;
  } rows[] = {
      {"", "fault $ garble 1"},
      {"form=bulk", "truncate $ 20000"},
      {"form=bulk", "stall $ 81"},
      {"form=bulk id=408C", "report $ 0102030405"},
  };
  // Counts the same 20 ms timed-out reads that end a drain.
  auto quietReads = [] {
    int n = 0;
    for (const auto& t : transcript())
      n += t.kind == DEVSIM_T_BULK_IN && t.result == LIBUSB_ERROR_TIMEOUT && t.timeout_ms == 20;
    return n;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.options + " / " + r.fault);
    devsim_reset();
    attach(r.options);
    ASSERT_EQ(LIVESCAN_Init(), 1);
    frame("finger");
    fault(r.fault);
    // Sized for the largest frame, so it also holds the smaller one of id=408C.
    Bytes out(256 * 360 + 1078);
    devsim_transcript_clear();
    ASSERT_EQ(LIVESCAN_GetFPBmpData_Red(0, out.data()), -9);
    ASSERT_GE(quietReads(), 1);  // the failure drained what had come
    // Switched off so that neither the close nor the Init below meets a garbled reply.
    cmd("fault " + std::to_string(dev_) + " garble 0");
    EXPECT_EQ(LIVESCAN_Close(), 1);
    devsim_transcript_clear();
    ASSERT_EQ(LIVESCAN_Init(), 1);
    EXPECT_EQ(quietReads(), 0);
    const auto t = transcript();
    // Skips entries such as reset and claim. The first bulk transfer must be the command going
    // out; a read ahead of it would mean that the mark outlived the closed handle.
    const auto first_out = std::find_if(t.begin(), t.end(), [](const devsim_transfer& x) {
      return x.kind == DEVSIM_T_BULK_OUT || x.kind == DEVSIM_T_BULK_IN;
    });
    ASSERT_NE(first_out, t.end());
    EXPECT_EQ(first_out->kind, DEVSIM_T_BULK_OUT);
    EXPECT_EQ(LIVESCAN_Close(), 1);
  }
}

TEST_F(Whorlkit, ExchangeResultsAndReplyChecks) {
  attach();
  ASSERT_EQ(LIVESCAN_Init(), 1);
  frame("finger");
  // The test calls cf_send_cmd directly, so it has to set the parameters and the expected data
  // length itself: the first parameter 1 as in a normal capture, and 92160 bytes.
  send_params[0] = 1;
  send_params[1] = send_params[2] = send_params[3] = 0;
  g_need_data_len = 256 * 360;
  cmd("lenfield " + std::to_string(dev_) + " 7");
  EXPECT_EQ(cf_send_cmd(0xCB), 4);
  cmd("lenfield " + std::to_string(dev_) + " 0");
  // Packets with mismatched framing or check bytes leave the record alone.
  std::memcpy(rev_params, "\x11\x22\x33\x44", 4);
  // The first packet has the right check byte, 0xA1 ^ 1 ^ 2 ^ 3 ^ 4 = 0xA5, but opens with 0xCA
  // and closes with 0xEA. The second is framed properly and has 0x00 where 0xA5 belongs.
  const std::uint8_t bad[][8] = {{0xCA, 0xA1, 1, 2, 3, 4, 0xA1 ^ 1 ^ 2 ^ 3 ^ 4, 0xEA},
                                 {0xCA, 0xA1, 1, 2, 3, 4, 0x00, 0xCA}};
  for (const auto& p : bad) EXPECT_EQ(cf_check_packet(p), 0xEE);
  EXPECT_EQ(std::memcmp(rev_params, "\x11\x22\x33\x44", 4), 0);
  // 0xEA is accepted as a framing byte as well, provided it stands at both ends. The check byte is
  // 0x53 ^ 4 = 0x57, since 1 ^ 2 ^ 3 is 0.
  const std::uint8_t good[8] = {0xEA, 0x53, 1, 2, 3, 4, 0x53 ^ 1 ^ 2 ^ 3 ^ 4, 0xEA};
  EXPECT_EQ(cf_check_packet(good), 1);
  EXPECT_EQ(std::memcmp(rev_params, "\x01\x02\x03\x04", 4), 0);

  // A reply naming another command after a good frame: no frame, and not
  // the previous one either.
  Bytes first(256 * 360 + 1078), second(256 * 360 + 1078);
  // Leaves a good frame in the library, so that the failing capture has something stale it could
  // wrongly hand out.
  ASSERT_EQ(LIVESCAN_GetFPBmpData_Red(0, first.data()), 1);
  cmd("wrong-cmd " + std::to_string(dev_));
  EXPECT_EQ(LIVESCAN_GetFPBmpData_Red(0, second.data()), -9);
  EXPECT_EQ(Bytes(second.begin() + 1078, second.end()), Bytes(256 * 360, 255));
  // A module without an image answers "none": no finger.
  frame("none");
  EXPECT_EQ(LIVESCAN_GetFPBmpData_Red(0, second.data()), -10);
  EXPECT_EQ(Bytes(second.begin() + 1078, second.end()), Bytes(256 * 360, 255));
  EXPECT_EQ(LIVESCAN_GetFPBmpData_Red(0, nullptr), -9);
  EXPECT_EQ(LIVESCAN_GetMaxImageSize(0, nullptr, nullptr), -9);
}

TEST_F(Whorlkit, PacketSizesThatCannotWork) {
  // A report needs 4 lead-in bytes and an 8-byte packet, 12 in all, so 11 is one byte short and 4
  // leaves no room for data.
  for (int mps : {1024, 4, 11}) {
    SCOPED_TRACE(mps);
    devsim_reset();
    attach("mps=" + std::to_string(mps));
    EXPECT_EQ(LIVESCAN_Init(), -4);
    devsim_counters c;
    devsim_get_counters(&c);
    // Read before any close, so it is the failed Init itself that must have released the handle
    // and the context.
    EXPECT_EQ(c.open_handles, 0);
    EXPECT_EQ(c.usb_contexts_live, 0);
  }
}

TEST_F(Whorlkit, OutputIsBottomUp) {
  attach("id=408C");  // 192 x 192: no outline
  ASSERT_EQ(LIVESCAN_Init(), 1);
  // A finger in the top half of the module's frame only.
  frame("finger cy=50 ay=40 ax=60 cx=96 seed=2");
  Bytes bmp(192 * 192 + 1078), raw(192 * 192);
  ASSERT_EQ(LIVESCAN_GetFPBmpData_Red(0, bmp.data()), 1);
  bool dark_low = false;
  // Image row y lands in BMP row 191 - y, so the frame's top half, rows 0 to 95, must fill BMP
  // rows 96 to 191 and leave the rest white.
  for (int r = 0; r < 192; ++r)
    for (int x = 0; x < 192; ++x) {
      std::uint8_t v = bmp[1078 + r * 192 + x];
      if (v < 255) {
        ASSERT_GE(r, 96) << "dark pixel in BMP row " << r;
        dark_low = true;
      }
    }
  // Without this an entirely white output would pass the loop above.
  EXPECT_TRUE(dark_low);
  // A second capture, through the call that delivers pixels without a header; they come in the
  // same bottom-up order.
  ASSERT_EQ(LIVESCAN_GetFPRawData(0, raw.data()), 1);
  EXPECT_EQ(raw, Bytes(bmp.begin() + 1078, bmp.end()));
  // Offset 1078 is the bottom-left pixel of the processed image, the last
  // byte its top-right one.
  EXPECT_EQ(bmp[1078], fpr_image_buf[191 * 192]);
  EXPECT_EQ(bmp.back(), fpr_image_buf[191]);
  // Samples every seventh row and fifth column. The steps spread the points over the whole image
  // while keeping the number of checks small.
  for (int r = 0; r < 192; r += 7)
    for (int x = 0; x < 192; x += 5)
      ASSERT_EQ(bmp[1078 + r * 192 + x], fpr_image_buf[(191 - r) * 192 + x]) << r << "," << x;
}

}  // namespace
