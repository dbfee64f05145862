// The scanner library against the simulated scanners: opening, the capture
// roads byte for byte, the key exchange, failure counting and faults.
#include <devsim.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bexvornprint.h"
#include "bexvornprint_symkey.h"
#include "models.h"
#include "scanstate.h"
#include "synthfinger.h"
#include "transport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Pauses the library asks for land here instead of being slept, so a test can assert a 2000 ms
// pause without spending it. SetUp empties the list.
std::vector<int> g_sleeps;
void recordSleep(int ms) { g_sleeps.push_back(ms); }

// Sends one command to the simulator and returns its reply. The text is copied before the reply is
// freed, and a null reply becomes an empty string.
std::string cmd(const std::string& line) {
  char* r = devsim_command(line.c_str());
  std::string s = r ? r : "";
  devsim_free(r);
  return s;
}

// Returns the number at the head of the reply, which tests pass on in later commands to aim a
// fault or a frame at this device. atoi gives 0 when the reply starts with no digits, so a refused
// attach is not reported here. Options such as rect= may follow the ids.
int attach(const std::string& vid_pid_and_options) {
  std::string r = cmd("attach-scanner " + vid_pid_and_options);
  return std::atoi(r.c_str());
}

// Copies the transcript out, so the result stays usable after devsim_transcript_clear.
std::vector<devsim_transfer> transcript() {
  std::vector<devsim_transfer> v(devsim_transcript_count());
  for (std::size_t i = 0; i < v.size(); ++i) devsim_transcript_get(i, &v[i]);
  return v;
}

// The copy is bounded by the size of the record's array, because len may be larger than what the
// array holds.
Bytes data(const devsim_transfer& t) {
  return Bytes(t.data, t.data + std::min<std::size_t>(t.len, sizeof t.data));
}

// A transfer line reduced to what the protocol fixes.
struct Line {
  int kind;
  Bytes bytes;  // OUT data / CONTROL setup; empty for IN
  int timeout;
  // Byte count asked for by an IN transfer; the key exchange test expects -1 here for control and
  // OUT transfers.
  int requested;
};

// Turns the transcript into comparable lines. The payload of a bulk IN is dropped, so two runs
// that differ in reply data alone still compare equal.
std::vector<Line> lines() {
  std::vector<Line> v;
  for (const auto& t : transcript()) {
    Line l{t.kind, {}, t.timeout_ms, t.requested};
    // A USB setup packet is 8 bytes long, so the cut keeps the request and leaves out whatever
    // follows it in the record.
    if (t.kind == DEVSIM_T_CONTROL)
      l.bytes = Bytes(t.data, t.data + 8);
    else if (t.kind != DEVSIM_T_BULK_IN)
      l.bytes = data(t);
    v.push_back(l);
  }
  return v;
}

// Setup packets of two vendor IN requests for 2 bytes. They differ in the wValue field alone: 0
// here, 0xFFFF in the restart request.
const Bytes kCtrl0 = {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00};
const Bytes kCtrlRestart = {0xC0, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00};

// Counts the lines of one kind. An empty `bytes` matches whatever the line holds, so it cannot be
// used to look for lines without bytes.
int count(const std::vector<Line>& v, int kind, const Bytes& bytes = {}) {
  int n = 0;
  for (const auto& l : v) n += l.kind == kind && (bytes.empty() || l.bytes == bytes);
  return n;
}

// Gives each test an empty simulated bus, zeroed failure counters and an initialised library, then
// checks that the handles and USB contexts are gone afterwards. Tests open scanners through
// open(), so that TearDown can close what they leave open.
class Scanner : public ::testing::Test {
 protected:
  void SetUp() override {
    devsim_reset();
    g_sleeps.clear();
    setScanSleep(recordSleep);
    // These counters are globals of the library and outlive a test. A failure left over from an
    // earlier test would shift the point at which a restart is due.
    sendFailedCnt = rcvFailedCnt = 0;
    ASSERT_EQ(BEXFPSCAN_GlobalInit(), 0);
  }
  void TearDown() override {
    // The loop takes references because closing sets the caller's handle to null. Slots a test has
    // already closed, or whose open failed, are null and merely give an error that is ignored
    // here. Closing comes before GlobalFree, and the leak counters are read after both.
    for (auto*& h : handles_) BEXFPSCAN_CloseDevice(&h);
    BEXFPSCAN_GlobalFree();
    devsim_counters c;
    devsim_get_counters(&c);
    EXPECT_EQ(c.open_handles, 0);
    EXPECT_EQ(c.usb_contexts_live, 0);
  }
  // Opens scanner `index` into a new slot and returns that slot by reference, so a test that
  // closes through it also clears the fixture's copy. The slot starts as null because OpenDevice
  // refuses a handle that is already set. Pass `expect` when the open should fail.
  BEXDEV_HANDLE& open(int index = 0, int expect = 0) {
    handles_.push_back(nullptr);
    EXPECT_EQ(BEXFPSCAN_OpenDevice(&handles_.back(), index), expect);
    return handles_.back();
  }
  std::deque<BEXDEV_HANDLE> handles_;  // references stay valid as it grows
};

// Walks the library through one run of states: initialised with an empty bus, with a foreign
// device, with a scanner open, closed, freed and initialised again. The order matters, since each
// expected code depends on the state the lines before it left.
TEST_F(Scanner, StateAndArgumentChecks) {
  EXPECT_EQ(BEXFPSCAN_GlobalInit(), BEX_ERR_INITED);
  unsigned n = 99;
  EXPECT_EQ(BEXFPSCAN_GetDeviceCount(&n), BEX_ERR_DEVICE_LIST);  // an empty bus
  devsim_attach_pad(0x8420);
  EXPECT_EQ(BEXFPSCAN_GetDeviceCount(&n), 0);  // other devices only: none of ours
  EXPECT_EQ(n, 0u);
  BEXDEV_HANDLE h = nullptr;
  // With no scanner listed, even index 0 is out of range.
  EXPECT_EQ(BEXFPSCAN_OpenDevice(&h, 0), BEX_ERR_PARAM);
  EXPECT_EQ(BEXFPSCAN_OpenDevice(nullptr, 0), BEX_ERR_NULL_POINTER);
  EXPECT_EQ(BEXFPSCAN_CloseDevice(nullptr), BEX_ERR_NOT_OPEN);
  EXPECT_EQ(BEXFPSCAN_CloseDevice(&h), BEX_ERR_NOT_OPEN);
  EXPECT_EQ(BEXFPSCAN_GetDeviceCount(nullptr), BEX_ERR_NULL_POINTER);
  EXPECT_EQ(BEXFPSCAN_GetDeviceDescription(0, nullptr), BEX_ERR_NULL_POINTER);
  int w, hh, dpi;
  // A pointer that is no record of ours is refused, not followed.
  BexDevRecord stranger{};
  EXPECT_EQ(BEXFPSCAN_GetImageInfo(&stranger, &w, &hh, &dpi), BEX_ERR_NOT_OPEN);
  EXPECT_EQ(BEXFPSCAN_CaptureRawData(&stranger, 8, nullptr), BEX_ERR_NOT_OPEN);

  attach("28ED 2043");
  BEXDEV_HANDLE& d = open();
  EXPECT_EQ(BEXFPSCAN_GetImageInfo(d, nullptr, &hh, &dpi), BEX_ERR_NULL_POINTER);
  EXPECT_EQ(BEXFPSCAN_CaptureRawData(d, 8, nullptr), BEX_ERR_NULL_POINTER);
  BEXDEV_HANDLE again = nullptr;
  // The handle is null this time, so the refusal comes from the device being open already.
  EXPECT_EQ(BEXFPSCAN_OpenDevice(&again, 0), BEX_ERR_ALREADY_OPEN);
  devsim_transcript_clear();
  // Here the handle itself is the reason for the refusal, and the empty transcript shows that it
  // comes before any transfer.
  EXPECT_EQ(BEXFPSCAN_OpenDevice(&d, 0), BEX_ERR_ALREADY_OPEN);  // non-NULL record
  EXPECT_EQ(devsim_transcript_count(), 0u);

  ASSERT_EQ(BEXFPSCAN_CloseDevice(&d), 0);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(BEXFPSCAN_GlobalFree(), 0);
  EXPECT_EQ(BEXFPSCAN_GlobalFree(), BEX_ERR_NOT_INITED);
  EXPECT_EQ(BEXFPSCAN_GetDeviceCount(&n), BEX_ERR_NOT_INITED);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(BEXFPSCAN_OpenDevice(&h, 0), BEX_ERR_NOT_INITED);
  EXPECT_EQ(BEXFPSCAN_GlobalInit(), 0);
}

// A device is listed when its vendor and its product are both known, whether or not they belong
// together.
TEST_F(Scanner, FilterMatchesVendorsAndProductsIndependently) {
  attach("0453 2023");  // a vendor with another vendor's product: still ours
  attach("28ED 9999");
  attach("1234 2043");
  attach("2010 1024");
  cmd("attach-desc vid=28ED pid=1061 iface=00");  // no firmware, listed all the same
  unsigned n = 0;
  ASSERT_EQ(BEXFPSCAN_GetDeviceCount(&n), 0);
  // Of the five devices attached, 28ED 9999 drops out by its product and 1234 2043 by its vendor,
  // which leaves three.
  EXPECT_EQ(n, 3u);
  // The first scanner sends its description encrypted: opening it needs the key.
  if (!BEX_SYM_KEY_SET)
    GTEST_SKIP() << "no key in this build: the filter is checked, not the opens";
  // Indexes count listed scanners, not attached devices: index 1 is 2010 1024, the fourth one
  // attached.
  struct {
    int index, w, h;
  } rows[] = {{0, 256, 288}, {1, 300, 400}};
  for (const auto& r : rows) {
    BEXDEV_HANDLE& d = open(r.index);
    int w = 0, h = 0, dpi = 0;
    ASSERT_EQ(BEXFPSCAN_GetImageInfo(d, &w, &h, &dpi), 0);
    EXPECT_EQ(w, r.w);
    EXPECT_EQ(h, r.h);
    EXPECT_EQ(dpi, 500);
  }
  BEXDEV_HANDLE h = nullptr;
  // Three scanners are listed, so the indexes run from 0 to 2 and 3 is the first one refused.
  EXPECT_EQ(BEXFPSCAN_OpenDevice(&h, 3), BEX_ERR_PARAM);
}

// The count is not capped but the index is: eleven scanners are reported, yet index 10, the
// eleventh, is refused while index 9 opens.
TEST_F(Scanner, IndexTenIsRefusedWhateverIsAttached) {
  for (int i = 0; i < 11; ++i) attach("28ED 2043");
  unsigned n = 0;
  ASSERT_EQ(BEXFPSCAN_GetDeviceCount(&n), 0);
  EXPECT_EQ(n, 11u);
  BEXDEV_HANDLE h = nullptr;
  EXPECT_EQ(BEXFPSCAN_OpenDevice(&h, 10), BEX_ERR_PARAM);
  EXPECT_EQ(BEXFPSCAN_OpenDevice(&h, -1), BEX_ERR_PARAM);
  open(9);
}

TEST_F(Scanner, GenericCaptureOn2043ByteForByte) {
  int dev = attach("28ED 2043");
  BEXDEV_HANDLE& d = open();
  // The open read the description: model number from bytes 100-101.
  unsigned char desc[256];
  ASSERT_EQ(BEXFPSCAN_GetDeviceDescription(0, desc), 0);
  // The model number is stored low byte first: 0x43 | 0x20 << 8 gives 0x2043.
  EXPECT_EQ(desc[100] | desc[101] << 8, 0x2043);
  EXPECT_EQ(std::memcmp(desc, "BXVP", 4), 0);
  for (int i = 107; i < 256; ++i) ASSERT_EQ(desc[i], 0) << i;

  ASSERT_EQ(cmd("fpr-frame " + std::to_string(dev) + " finger seed=7"), "ok");
  // Drops the transfers of the open and the description read, so that the line numbers below count
  // from the start of the capture.
  devsim_transcript_clear();
  Bytes img(256 * 360, 0xAB);
  ASSERT_EQ(BEXFPSCAN_CaptureRawData(d, 8, img.data()), 0);
  // The expected picture comes from the simulator's own renderer with the same shape and seed,
  // which allows a comparison of the full image and not just of its size.
  devsim::FrameSpec shape;
  ASSERT_TRUE(devsim::parseFrameSpec({"finger", "seed=7"}, 0, shape));
  EXPECT_EQ(img, devsim::renderFrame(shape, 256, 360));

  auto v = lines();
  // Five transfers come before the image: control, capture command, reply, control, upload
  // command. The image is 256 * 360 = 92160 bytes, which is 22 chunks of 4096 and a last one of
  // 2048, so 23 reads.
  ASSERT_EQ(v.size(), 5u + 23);
  EXPECT_EQ(v[0].bytes, kCtrl0);
  EXPECT_EQ(v[0].timeout, 0);
  EXPECT_EQ(v[1].bytes, (Bytes{0xFF, 0xAA, 0x01, 0x00, 0x0C, 0x01, 0, 0, 0, 0, 0, 0x0C}));
  EXPECT_EQ(v[1].timeout, 5000);
  EXPECT_EQ(v[2].kind, DEVSIM_T_BULK_IN);
  EXPECT_EQ(v[2].requested, 12);
  // The reply may take the caller's 8 seconds plus 10 seconds: 8 * 1000 + 10000.
  EXPECT_EQ(v[2].timeout, 18000);
  EXPECT_EQ(v[3].bytes, kCtrl0);
  EXPECT_EQ(v[4].bytes, (Bytes{0xFF, 0xAA, 0x01, 0x68, 0x01, 0x0A, 0, 0, 0, 0, 0, 0x62}));
  for (int i = 0; i < 23; ++i) {
    EXPECT_EQ(v[5 + i].requested, i < 22 ? 4096 : 2048) << i;
    EXPECT_EQ(v[5 + i].timeout, 5000);
  }
}

TEST_F(Scanner, PacketsAndEndpointsOf9005And1023) {
  struct Row {
    const char* pid;
    Bytes capture, upload;
    std::uint8_t out_ep;
  } rows[] = {
      {"9005",
       {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x01, 0x00, 0x05},
       {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x0A, 0x00, 0x0E},
       0x02},
      {"1023",
       {0xFF, 0xAA, 0x01, 0x00, 0x0C, 0x90, 0, 0, 0, 0, 0, 0x9D},
       {0xFF, 0xAA, 0x01, 0x68, 0x01, 0x0A, 0, 0, 0, 0, 0, 0x62},
       0x01},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pid);
    // Emptying the bus for each row makes the row's scanner index 0 again. The handle is closed at
    // the end of the row, before the next reset takes its device away.
    devsim_reset();
    attach(std::string("28ED ") + r.pid);
    BEXDEV_HANDLE& d = open();
    int w, h, dpi;
    ASSERT_EQ(BEXFPSCAN_GetImageInfo(d, &w, &h, &dpi), 0);
    devsim_transcript_clear();
    // The buffer is sized from GetImageInfo, since the rows are different models.
    Bytes img(static_cast<std::size_t>(w) * h);
    ASSERT_EQ(BEXFPSCAN_CaptureRawData(d, 8, img.data()), 0);
    auto v = lines();
    EXPECT_EQ(count(v, DEVSIM_T_BULK_OUT, r.capture), 1);
    EXPECT_EQ(count(v, DEVSIM_T_BULK_OUT, r.upload), 1);
    EXPECT_EQ(count(v, DEVSIM_T_UNRECOGNISED), 0);
    // EP_OUT is shared library state that depends on the model, so it is read while this row's
    // scanner is still the one in use.
    EXPECT_EQ(EP_OUT, r.out_ep);
    ASSERT_EQ(BEXFPSCAN_CloseDevice(&d), 0);
  }
}

// Generic reply status bytes are not examined; a Quorin status fails the capture.
TEST_F(Scanner, StatusBytes) {
  int g = attach("28ED 2043");
  int q = attach("28ED 1024");
  BEXDEV_HANDLE& dg = open(0);
  BEXDEV_HANDLE& dq = open(1);
  cmd("scanner-status " + std::to_string(g) + " 5");
  cmd("scanner-status " + std::to_string(q) + " 3");
  Bytes a(256 * 360), b(300 * 400, 0xAB);
  EXPECT_EQ(BEXFPSCAN_CaptureRawData(dg, 8, a.data()), 0);
  EXPECT_EQ(BEXFPSCAN_CaptureRawData(dq, 8, b.data()), BEX_ERR_CAPTURE);
  // A failed capture leaves the caller's buffer as it was; the 0xAB fill makes a partial write
  // visible.
  EXPECT_EQ(b, Bytes(300 * 400, 0xAB));
}

TEST_F(Scanner, QuorinOpenCaptureAndIdentityRectification) {
  attach("28ED 1124");
  // Cleared before the open, because the transfers of the open itself are checked first.
  devsim_transcript_clear();
  BEXDEV_HANDLE& d = open();
  auto v = lines();
  // Description, then the rectification parameters.
  ASSERT_GE(v.size(), 2u);
  // Counted from the end, so the check does not depend on how many transfers the description took.
  // The last two are the request for the parameters and the 256-byte read that answers it.
  EXPECT_EQ(v[v.size() - 2].bytes,
            (Bytes{0xFF, 0xAA, 0x01, 0x01, 0x00, 0xA4, 0, 0, 0, 0, 0, 0xF1}));
  EXPECT_EQ(v.back().requested, 256);

  // The reply time-out is the caller's seconds plus 5 seconds, so 8 gives 13000 ms and 0 gives
  // 5000 ms. The generic scanners add 10 seconds instead.
  struct {
    int t;
    Bytes packet;
    int reply_timeout;
  } rows[] = {{8, {0xFF, 0xAA, 0x01, 0x00, 0x0C, 0x90, 0x01, 0x1F, 0x40, 0x00, 0x00, 0x96}, 13000},
              {0, {0xFF, 0xAA, 0x01, 0x00, 0x0C, 0x90, 0, 0, 0, 0, 0, 0xC8}, 5000}};
  for (const auto& r : rows) {
    devsim_transcript_clear();
    Bytes img(300 * 400, 0xAB);
    ASSERT_EQ(BEXFPSCAN_CaptureRawData(d, r.t, img.data()), 0);
    v = lines();
    // Two commands and two replies, with no control transfer before either command, unlike the
    // generic road.
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(count(v, DEVSIM_T_CONTROL), 0);
    EXPECT_EQ(v[0].bytes, r.packet);
    EXPECT_EQ(v[1].requested, 12);
    EXPECT_EQ(v[1].timeout, r.reply_timeout);
    EXPECT_EQ(v[2].bytes, (Bytes{0xFF, 0xAA, 0x01, 0x53, 0x00, 0x0A, 0, 0, 0, 0, 0, 0x58}));
    // The raw image comes in one read of 480000 bytes, four times the 300 * 400 = 120000 bytes the
    // caller gets.
    EXPECT_EQ(v[3].requested, 480000);
    EXPECT_EQ(v[3].timeout, 5000);
    // Identity corners: out(c, r) = coded raw (c, r) = (7c + 13r) mod 256.
    for (int y = 0; y < 400; y += 37)
      for (int x = 0; x < 300; x += 29)
        ASSERT_EQ(img[y * 300 + x], (7 * x + 13 * y) % 256) << x << "," << y;
  }
}

TEST_F(Scanner, QuorinUnusableCornersFailTheCapture) {
  // Collinear corners give NaN; corners at the coordinate limits give
  // elements beyond 32 bits. Both are device data we cannot use.
  for (const char* rect :
       {"rect=100,100,200,200,300,300,400,400", "rect=0,0,65535,0,0,65535,65535,65535"}) {
    SCOPED_TRACE(rect);
    devsim_reset();
    attach(std::string("28ED 7000 ") + rect);
    // The open succeeds even with these corners; the error shows up at the capture.
    BEXDEV_HANDLE& d = open();
    Bytes img(300 * 400, 0xAB);
    EXPECT_EQ(BEXFPSCAN_CaptureRawData(d, 8, img.data()), BEX_ERR_CAPTURE);
    EXPECT_EQ(img, Bytes(300 * 400, 0xAB));
    ASSERT_EQ(BEXFPSCAN_CloseDevice(&d), 0);
  }
}

TEST_F(Scanner, CcidExchangeOn1200) {
  int dev = attach("28ED 1200");
  BEXDEV_HANDLE& d = open();
  cmd("fpr-frame " + std::to_string(dev) + " finger seed=3");
  std::vector<Line> runs[2];
  // Captures the same frame with time-outs 8 and 0 and keeps both runs, to be compared with each
  // other at the end.
  for (int i = 0; i < 2; ++i) {
    devsim_transcript_clear();
    Bytes img(256 * 288);
    ASSERT_EQ(BEXFPSCAN_CaptureRawData(d, i == 0 ? 8 : 0, img.data()), 0);
    devsim::FrameSpec shape;
    devsim::parseFrameSpec({"finger", "seed=3"}, 0, shape);
    EXPECT_EQ(img, devsim::renderFrame(shape, 256, 288));
    runs[i] = lines();
  }
  const auto& v = runs[0];
  ASSERT_FALSE(v.empty());
  // A CCID message has a 10-byte header whose length field, low byte first, is 9 here. Header and
  // command make 19 bytes, the length by which capture messages are counted below.
  EXPECT_EQ(v[0].bytes, (Bytes{0x6F, 0x09, 0, 0, 0, 0, 0x00, 0, 0, 0, 0x90, 0x0C, 0x80, 0x00, 0x04,
                               0x00, 0x00, 0x1F, 0x46}));
  std::vector<Bytes> gets;
  int captures = 0, data_replies = 0, short_replies = 0;
  auto tr = transcript();
  for (const auto& t : tr) {
    // A GET RESPONSE command is 5 bytes, so its message is 10 + 5 = 15 bytes long.
    if (t.kind == DEVSIM_T_BULK_OUT && t.len == 15) gets.push_back(data(t));
    if (t.kind == DEVSIM_T_BULK_OUT && t.len == 19) ++captures;
    // 204 bytes are the 10-byte header, 192 image bytes and a 2-byte status.
    if (t.kind == DEVSIM_T_BULK_IN && t.len == 204) ++data_replies;
  }
  // 12-byte replies that answer GET RESPONSE (not the capture messages).
  for (std::size_t i = 1; i < tr.size(); ++i)
    short_replies += tr[i].kind == DEVSIM_T_BULK_IN && tr[i].len == 12 &&
                     tr[i - 1].kind == DEVSIM_T_BULK_OUT && tr[i - 1].len == 15;
  ASSERT_GE(gets.size(), 2u);
  // Byte 6 of a CCID message is its sequence number. It is 0 in the capture message and stays 1
  // over the first two GET RESPONSE messages.
  EXPECT_EQ(gets[0][6], 1);
  EXPECT_EQ(gets[1][6], 1);
  EXPECT_EQ(captures, 16);
  // 384 replies of 192 bytes make 73728 bytes, exactly 256 * 288. Spread over 16 captures that is
  // 24 replies each, or 18 image rows per capture.
  EXPECT_EQ(data_replies, 384);
  EXPECT_EQ(short_replies, 16);
  // The caller's time-out changes nothing on the wire.
  ASSERT_EQ(runs[0].size(), runs[1].size());
  for (std::size_t i = 0; i < runs[0].size(); ++i) {
    EXPECT_EQ(runs[0][i].bytes, runs[1][i].bytes) << i;
    EXPECT_EQ(runs[0][i].timeout, runs[1][i].timeout) << i;
  }
}

TEST_F(Scanner, CcidFaultsEndTheExchange) {
  int dev = attach("28ED 1200");
  BEXDEV_HANDLE& d = open();
  Bytes img(256 * 288, 0xAB);
  cmd("ccid-nodata " + std::to_string(dev));
  devsim_transcript_clear();
  EXPECT_EQ(BEXFPSCAN_CaptureRawData(d, 8, img.data()), BEX_ERR_RECEIVE);
  int gets = 0;
  for (const auto& l : lines()) gets += l.kind == DEVSIM_T_BULK_OUT && l.bytes.size() == 15;
  // A scanner that keeps answering without data would hold the loop for good; the limit on GET
  // RESPONSE messages ends it with a receive error.
  EXPECT_EQ(gets, kMaxGetResponses);
  cmd("ccid-nodata " + std::to_string(dev) + " 0");
  cmd("truncate " + std::to_string(dev) + " 11 1");  // the first data reply
  EXPECT_EQ(BEXFPSCAN_CaptureRawData(d, 8, img.data()), BEX_ERR_RECEIVE);
  EXPECT_EQ(img, Bytes(256 * 288, 0xAB));
  EXPECT_EQ(BEXFPSCAN_CaptureRawData(d, 8, img.data()), 0);  // and the next one works
}

TEST_F(Scanner, KeyExchangeDescriptionOn2021) {
  if (!BEX_SYM_KEY_SET) {
    // A build without a key cannot read these scanners.
    attach("28ED 2021");
    // The attach works and the scanner is found; the open fails at the description.
    open(0, BEX_ERR_DESCRIPTION);
    return;
  }
  attach("28ED 2043");
  attach("28ED 2021");
  unsigned char plain[256], decrypted[256];
  ASSERT_EQ(BEXFPSCAN_GetDeviceDescription(0, plain), 0);
  // The plain scanner was read as the reference. Clearing now leaves just the exchange with the
  // encrypted one.
  devsim_transcript_clear();
  ASSERT_EQ(BEXFPSCAN_GetDeviceDescription(1, decrypted), 0);
  // Same description text, sent encrypted: equal in bytes 0-106 but the
  // model number, zero after.
  EXPECT_EQ(std::memcmp(plain, decrypted, 100), 0);
  EXPECT_EQ(decrypted[100] | decrypted[101] << 8, 0x2021);
  EXPECT_EQ(std::memcmp(plain + 102, decrypted + 102, 5), 0);
  for (int i = 107; i < 256; ++i) ASSERT_EQ(decrypted[i], 0) << i;

  std::vector<Line> v;
  for (const auto& l : lines())
    if (l.kind == DEVSIM_T_CONTROL || l.kind == DEVSIM_T_BULK_OUT || l.kind == DEVSIM_T_BULK_IN)
      v.push_back(l);
  // Three rounds of control, send and read. The filter above keeps other kinds of transfer out of
  // the count.
  ASSERT_EQ(v.size(), 9u);
  const int kinds[] = {DEVSIM_T_CONTROL, DEVSIM_T_BULK_OUT, DEVSIM_T_BULK_IN,
                       DEVSIM_T_CONTROL, DEVSIM_T_BULK_OUT, DEVSIM_T_BULK_IN,
                       DEVSIM_T_CONTROL, DEVSIM_T_BULK_OUT, DEVSIM_T_BULK_IN};
  // Columns follow `kinds`: control transfers have time-out 0 and sends 1000 ms, while the three
  // reads get 3000, 5000 and 6000 ms.
  const int timeouts[] = {0, 1000, 3000, 0, 1000, 5000, 0, 1000, 6000};
  const int requested[] = {-1, -1, 64, -1, -1, 24, -1, -1, 1024};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(v[i].kind, kinds[i]) << i;
    EXPECT_EQ(v[i].timeout, timeouts[i]) << i;
    EXPECT_EQ(v[i].requested, requested[i]) << i;
  }
  EXPECT_EQ(v[1].bytes, (Bytes{0xFF, 0xAA, 0x01, 0x00, 0x0C, 0xF0, 0x00, 0x18, 0, 0, 0, 0xE5}));
  // Just the length of this message is checked, not its content.
  EXPECT_EQ(v[4].bytes.size(), 24u);
  EXPECT_EQ(v[7].bytes, (Bytes{0xFF, 0xAA, 0x01, 0x04, 0x00, 0xA6, 0, 0, 0, 0, 0, 0xA3}));
  // The list has been filling since SetUp, so this one pause of 100 ms covers the plain and the
  // encrypted read together.
  EXPECT_EQ(g_sleeps, std::vector<int>{100});
}

TEST_F(Scanner, KeyExchangeFaults) {
  if (!BEX_SYM_KEY_SET) GTEST_SKIP() << "no key in this build";
  int dev = attach("28ED 2022");
  libusb_device_handle* h = nullptr;
  {
    // Status 5: the read returns 5, the open fails after exactly two key requests.
    cmd("scanner-status " + std::to_string(dev) + " 5");
    devsim_transcript_clear();
    open(0, BEX_ERR_DESCRIPTION);
    const Bytes key_req = {0xFF, 0xAA, 0x01, 0x00, 0x0C, 0xF0, 0x00, 0x18, 0, 0, 0, 0xE5};
    EXPECT_EQ(count(lines(), DEVSIM_T_BULK_OUT, key_req), 2);
    cmd("scanner-status " + std::to_string(dev) + " 0");
  }
  // The rows call the description read directly on a raw handle, because OpenDevice retries and
  // would hide the result of a single attempt.
  h = libusb_open_device_with_vid_pid(nullptr, 0x28ED, 0x2022);
  ASSERT_NE(h, nullptr);
  Bytes buf(1024);
  // In the truncate commands the last number selects the reply to cut, counting from 0. The
  // description is the third read of the exchange, hence 2; without a number the first reply, the
  // key, is cut. Just that short key reply raises the receive failure counter.
  struct {
    std::string fault;
    int result;
    unsigned rcv_failures;
  } rows[] = {
      {"truncate " + std::to_string(dev) + " 11", 2, 1},     // short key reply
      {"fault " + std::to_string(dev) + " garble 1", 3, 0},  // bad checksum
      {"truncate " + std::to_string(dev) + " 100 2", 2, 0},  // partial description block
      {"truncate " + std::to_string(dev) + " 0 2", 2, 0},    // empty description
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.fault);
    rcvFailedCnt = 0;
    ASSERT_EQ(cmd(r.fault), "ok");
    EXPECT_EQ(Bexolin_GetDeviceDescription(buf.data(), h, 0x2022), r.result);
    EXPECT_EQ(rcvFailedCnt, r.rcv_failures);
    // Garbling stays on until it is switched off, so without this line it would spoil the rows
    // that follow.
    cmd("fault " + std::to_string(dev) + " garble 0");
  }
  EXPECT_EQ(Bexolin_GetDeviceDescription(buf.data(), h, 0x2022), 0);
  // Left open, this handle would fail the open_handles check in TearDown.
  libusb_close(h);
  // A truncated description is retried by the open: it succeeds.
  cmd("truncate " + std::to_string(dev) + " 100 2");
  devsim_transcript_clear();
  open(0);
  const Bytes desc_req = {0xFF, 0xAA, 0x01, 0x04, 0x00, 0xA6, 0, 0, 0, 0, 0, 0xA3};
  // Two requests: the first reply is cut to 100 bytes, the second arrives whole.
  EXPECT_EQ(count(lines(), DEVSIM_T_BULK_OUT, desc_req), 2);
}

// The library counts failed sends in a row: the first gives just an error, the second also
// restarts the scanner and pauses 2000 ms.
TEST_F(Scanner, EverySecondFailedSendRestartsTheScanner) {
  int dev = attach("28ED 2043");
  BEXDEV_HANDLE& d = open();
  Bytes img(256 * 360, 0xAB);
  auto failNextSend = [&] { cmd("fault " + std::to_string(dev) + " send 1"); };
  devsim_transcript_clear();
  failNextSend();
  EXPECT_EQ(BEXFPSCAN_CaptureRawData(d, 8, img.data()), BEX_ERR_CAPTURE_CMD);
  EXPECT_TRUE(g_sleeps.empty());
  failNextSend();
  EXPECT_EQ(BEXFPSCAN_CaptureRawData(d, 8, img.data()), BEX_ERR_CAPTURE_CMD);
  // The transcript has been running since before the first failure, so this count shows that the
  // restart came once over both captures.
  EXPECT_EQ(count(lines(), DEVSIM_T_CONTROL, kCtrlRestart), 1);
  EXPECT_EQ(cmd("scanner-restarts " + std::to_string(dev)), "1");
  EXPECT_EQ(g_sleeps, std::vector<int>{2000});
  EXPECT_EQ(img, Bytes(256 * 360, 0xAB));
  // A good send in between clears the count.
  failNextSend();
  EXPECT_EQ(BEXFPSCAN_CaptureRawData(d, 8, img.data()), BEX_ERR_CAPTURE_CMD);
  EXPECT_EQ(BEXFPSCAN_CaptureRawData(d, 8, img.data()), 0);
  failNextSend();
  EXPECT_EQ(BEXFPSCAN_CaptureRawData(d, 8, img.data()), BEX_ERR_CAPTURE_CMD);
  // Failure, good send, failure: the good send set the count back, so the last failure is again a
  // first one. The restart total stays at 1 and no second pause is recorded.
  EXPECT_EQ(cmd("scanner-restarts " + std::to_string(dev)), "1");
  EXPECT_EQ(g_sleeps.size(), 1u);
}

TEST_F(Scanner, UploadFaults) {
  int g = attach("28ED 2043");
  int q = attach("28ED 1024");
  BEXDEV_HANDLE& dg = open(0);
  BEXDEV_HANDLE& dq = open(1);
  Bytes a(256 * 360, 0xAB), b(300 * 400, 0xAB);
  // A chunk that arrives empty is a failed upload, not a short image.
  cmd("truncate " + std::to_string(g) + " 0 1");
  EXPECT_EQ(BEXFPSCAN_CaptureRawData(dg, 8, a.data()), BEX_ERR_UPLOAD);
  // A frame cut short: the chunk after it times out.
  cmd("truncate " + std::to_string(g) + " 8192 1");
  // 8192 bytes fill two chunks of 4096, so the third read finds nothing.
  EXPECT_EQ(BEXFPSCAN_CaptureRawData(dg, 8, a.data()), BEX_ERR_UPLOAD);
  // Two chunks had arrived in the second case, yet the caller's buffer is untouched: the image is
  // handed over when it is complete.
  EXPECT_EQ(a, Bytes(256 * 360, 0xAB));
  // A short raw image from a Quorin.
  cmd("truncate " + std::to_string(q) + " 479999 1");
  // One byte less than the 480000 asked for is enough to fail. A Quorin reports it as a capture
  // error, where the generic road reports an upload error.
  EXPECT_EQ(BEXFPSCAN_CaptureRawData(dq, 8, b.data()), BEX_ERR_CAPTURE);
  EXPECT_EQ(b, Bytes(300 * 400, 0xAB));
}

// Two scanners of different sizes open at once: each capture fills exactly
// its own buffer (the sanitizer build catches a write past either).
TEST_F(Scanner, TwoScannersOfDifferentSizes) {
  if (!BEX_SYM_KEY_SET) GTEST_SKIP() << "no key in this build";
  int big = attach("28ED 2043");
  int small = attach("28ED 2021");
  BEXDEV_HANDLE& db = open(0);
  BEXDEV_HANDLE& ds = open(1);
  cmd("fpr-frame " + std::to_string(big) + " level=17");
  cmd("fpr-frame " + std::to_string(small) + " level=99");
  std::vector<std::uint8_t> a(256 * 360), c(192 * 192);
  // The small scanner is captured before and after the big one, so a size kept from the last open
  // or the last capture would show. The buffers hold 192 * 192 = 36864 and 256 * 360 = 92160
  // bytes, and the constant levels 99 and 17 tell the images apart.
  ASSERT_EQ(BEXFPSCAN_CaptureRawData(ds, 8, c.data()), 0);
  ASSERT_EQ(BEXFPSCAN_CaptureRawData(db, 8, a.data()), 0);
  ASSERT_EQ(BEXFPSCAN_CaptureRawData(ds, 8, c.data()), 0);
  EXPECT_EQ(a, Bytes(256 * 360, 17));
  EXPECT_EQ(c, Bytes(192 * 192, 99));
}

}  // namespace

namespace {

TEST_F(Scanner, TimeoutsAndAnUnopenableDevice) {
  int dev = attach("28ED 2043");
  BEXDEV_HANDLE& d = open();
  Bytes img(256 * 360);
  // A negative time-out counts as 0; a huge one does not overflow.
  struct {
    // The reply time-out is t * 1000 + 10000 ms, with t below 0 taken as 0. For 2147483647 the
    // product does not fit in 32 bits; the result is held at 86400000 ms, which is 24 hours.
    int t, reply_ms;
  } rows[] = {{-5, 10000}, {0, 10000}, {8, 18000}, {2147483647, 86400000}};
  for (const auto& r : rows) {
    devsim_transcript_clear();
    ASSERT_EQ(BEXFPSCAN_CaptureRawData(d, r.t, img.data()), 0) << r.t;
    auto v = lines();
    ASSERT_GT(v.size(), 2u);
    EXPECT_EQ(v[2].requested, 12);
    EXPECT_EQ(v[2].timeout, r.reply_ms) << r.t;
  }
  // The description of a scanner not open here, when it cannot be opened.
  ASSERT_EQ(BEXFPSCAN_CloseDevice(&d), 0);
  cmd("fault " + std::to_string(dev) + " open 1");
  unsigned char desc[256];
  EXPECT_EQ(BEXFPSCAN_GetDeviceDescription(0, desc), BEX_ERR_OPEN);
}

}  // namespace
