// padprobe's device layer against the simulated bus: opening every kind of
// device byte for byte, the reader and its callbacks, removal, modes, the
// fingerprint module look-up, the ink calls and the texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decode.h"
#include "devicelayer.h"
#include "devsim.h"
#include "fixedenv.h"
#include "pplog.h"
#include "testutil.h"

namespace {

using namespace padprobe;
using padprobe_test::Bytes;
using padprobe_test::hex;
using Clock = std::chrono::steady_clock;

// The transcript without the device numbers, which differ from test to test.
std::string transcript() {
  char* t = devsim_transcript_text();
  // The stream takes its own copy, so the simulator's text can be released at once. A line without
  // a space would be kept whole, because npos + 1 wraps to 0.
  std::istringstream in(t);
  devsim_free(t);
  std::string line, out;
  while (std::getline(in, line)) out += line.substr(line.find(' ') + 1) + "\n";
  return out;
}

std::string eventLog() {
  std::ifstream in(kEventLogPath);
  std::stringstream ss;
  // A log that does not exist gives an empty string, so a search in it simply finds nothing.
  ss << in.rdbuf();
  return ss.str();
}

std::string zeros(int n) {
  std::string s;
  // Same form as the bytes in a transcript line, a space before each one.
  for (int i = 0; i < n; ++i) s += " 00";
  return s;
}

// Copies just the valid part of the global buffer; with g_nSerial at 0 the result is empty.
Bytes identity() { return Bytes(g_bSerial, g_bSerial + g_nSerial); }

// Describes a device with a single interface. Endpoint 0x81 is IN endpoint 1, and the USB transfer
// type is 3 (interrupt) for HID and 2 (bulk) otherwise.
int attachDesc(uint16_t vid, uint16_t pid, uint8_t ifaceClass, bool hid) {
  devsim_device_desc d{};
  d.vid = vid;
  d.pid = pid;
  d.bcd_device = 0x0100;
  d.num_ifaces = 1;
  d.ifaces[0].iface_class = ifaceClass;
  d.ifaces[0].alt_settings = 1;
  d.ifaces[0].ep_in = 0x81;
  d.ifaces[0].ep_in_type = hid ? 3 : 2;
  d.is_hid = hid;
  return devsim_attach(&d);
}

// Records every dispatched record and lets a test wait for a number of them.
struct Recorder {
  // Guards the three vectors, which the callbacks fill while the test thread reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TOUCH_INFO> pens;
  std::vector<MULTITOUCH_INFO> touches;
  std::vector<char> order;  // callback names in call order

  void clear() {
    std::lock_guard<std::mutex> lk(mu);
    pens.clear();
    touches.clear();
    order.clear();
  }
  template <typename Pred>
  bool waitFor(Pred p, int ms = 3000) {
    std::unique_lock<std::mutex> lk(mu);
    // The predicate runs with mu held, so it may read the vectors but must not lock mu again. It
    // is tested before the first wait, so a record that came earlier is not missed. The result is
    // false if it still fails after ms milliseconds.
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return p(*this); });
  }
};
// Global because the callbacks are plain function pointers and carry no context of their own.
Recorder rec;

int penCb(TOUCH_INFO r) {
  std::lock_guard<std::mutex> lk(rec.mu);
  rec.pens.push_back(r);
  rec.cv.notify_all();
  // A result of 1 lets the dispatch go on to the next callback in the table; 0 would end it.
  return 1;
}
int touchCb(MULTITOUCH_INFO m) {
  std::lock_guard<std::mutex> lk(rec.mu);
  rec.touches.push_back(m);
  rec.cv.notify_all();
  return 1;
}

class DeviceLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FIXED_FILE(kEventLogPath);
    devsim_reset();
    rec.clear();
    // The pad state is shared by the whole process, so what one test leaves there would reach the
    // next.
    signPadState() = SignPadState{};
  }
  void TearDown() override {
    // The codes are ignored, since many tests do not register these callbacks and then get 11.
    UnregisterTouchInfoCallBack(penCb);
    UnregisterMultiTouchInfoCallBack(touchCb);
    testing::internal::CaptureStdout();
    // Also runs after tests that have closed the device themselves, so closing twice has to work.
    // The counter below then checks for every test of the fixture that no handle is left open.
    CloseDevice();
    testing::internal::GetCapturedStdout();
    devsim_counters c;
    devsim_get_counters(&c);
    EXPECT_EQ(c.open_handles, 0);
  }
  // Opens with standard output captured.
  int open(std::string* out = nullptr) {
    // Googletest allows one capture of standard output at a time, so a test must not call open()
    // inside a capture of its own.
    testing::internal::CaptureStdout();
    const int r = OpenDevice();
    const std::string s = testing::internal::GetCapturedStdout();
    if (out) *out = s;
    return r;
  }
};

// ---- opening ------------------------------------------------------------------

TEST_F(DeviceLayer, NothingAttached) {
  EXPECT_EQ(GetDeviceStatus(), 1);
  EXPECT_EQ(open(), 1);
  EXPECT_EQ(g_uDevinfo_index.load(), -1);
}

TEST_F(DeviceLayer, ForeignVendorWithAListedProductIsFoundButNotOpened) {
  attachDesc(0x1234, 0x8420, 3, true);
  EXPECT_EQ(GetDeviceStatus(), 0);
  // The look-up sets the index although opening then fails, so an index other than -1 does not
  // mean that a device is open.
  EXPECT_EQ(g_uDevinfo_index.load(), 11);
  EXPECT_EQ(open(), 2);
  char text[32];
  GetErrorMessage(2, text);
  EXPECT_STREQ(text, "打开手写设备失败");
  EXPECT_NE(eventLog().find(" hid_open fail\n"), std::string::npos);
}

TEST_F(DeviceLayer, PenDisplayWithoutIdentityOpensWithoutFeatureTraffic) {
  ASSERT_GT(devsim_attach_model(0x8534, 0, 0x0102), 0);
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(transcript(), "");
  EXPECT_EQ(g_nSerial, 0);
  DEVICE_INFO info;
  // Filled with a pattern so that bytes GetDeviceInfo leaves alone can be recognised. The text
  // "1.4" and its terminator take bytes 0 to 3, and byte 4 still holds EE.
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(GetDeviceInfo(&info), 0);
  const auto* b = reinterpret_cast<const uint8_t*>(&info);
  EXPECT_STREQ(reinterpret_cast<const char*>(b), "1.4");
  EXPECT_EQ(b[4], 0xEE);  // not written
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 12), "Merocti Technologh");
  // The product number 0x8534 is stored low byte first, 34 and then 85.
  EXPECT_EQ(b[98], 0x34);
  EXPECT_EQ(b[99], 0x85);
  uint32_t v;
  // Copied out bytewise, which reads the 32-bit field without a typed pointer into the structure.
  std::memcpy(&v, b + 108, 4);
  EXPECT_EQ(v, 10206u);
  std::memcpy(&v, b + 112, 4);
  EXPECT_EQ(v, 7422u);
  std::memcpy(&v, b + 116, 4);
  EXPECT_EQ(v, 2048u);
  std::memcpy(&v, b + 120, 4);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(b[124], 0xEE);  // no identity bytes
  // The 0x0102 given when attaching appears here low byte first, 02 and then 01.
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 156), "0201");
  EXPECT_EQ(GetDeviceInfo(nullptr), 1);
}

TEST_F(DeviceLayer, PenDisplayIdentityExchangeByteForByte) {
  ASSERT_GT(devsim_attach_pad(0x8811), 0);
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(transcript(),
            "FEATURE_SET id=8 08 04 01 00 00 00 00 00 t=1000 r=8\n"
            "HID_READ id=8 08 00 00 08 04 00 00 00 00 00 t=500 r=10\n"
            "FEATURE_GET id=161 09 01 00 02 88 07 34 12 05 78 56" +
                zeros(53) + " t=1000 r=64\n");
  // Behind 09 01 00 the answer carries the eight bytes 02 88 07 34 12 05 78 56. They are spread to
  // eleven: the first five stay, two zeros follow, then 05, another zero, and the last two.
  EXPECT_EQ(identity(), hex("02 88 07 34 12 00 00 05 00 78 56"));
}

TEST_F(DeviceLayer, PenDisplayMixedIdentityGivesTheFirstElevenRestoredBytes) {
  int d = devsim_attach_pad(0x8811);
  const Bytes id = hex("5A 01 02 03 FF 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
  ASSERT_EQ(devsim_pad_set_identity(d, id.data(), id.size(), 0), 0);
  ASSERT_EQ(open(), 0);
  // Sixteen bytes go in and the first eleven, 5A to 0A, come out unchanged, without the zeros that
  // are put into an eight-byte identity.
  EXPECT_EQ(identity(), Bytes(id.begin(), id.begin() + 11));
}

TEST_F(DeviceLayer, PenDisplayIdentityFailures) {
  struct Case {
    const char* name;
    bool silent;
    const char* logLine;
  } cases[] = {{"silent", true, " GetCustumID:get custom serial again\n"},
               {"neither form", false, " ID format error\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devsim_reset();
    // The log is removed for each case, so a line found below comes from this case and not from
    // the one before.
    unlink(kEventLogPath);
    int d = devsim_attach_pad(0x8811);
    if (c.silent) {
      devsim_fault(d, DEVSIM_FAULT_SILENT, 1);
    } else {
      const Bytes zero(16, 0);
      ASSERT_EQ(devsim_pad_set_identity(d, zero.data(), 16, 1), 0);
    }
    EXPECT_EQ(open(), 6);
    EXPECT_NE(eventLog().find(c.logLine), std::string::npos) << eventLog();
    EXPECT_NE(eventLog().find(" openDevice return err 6\n"), std::string::npos);
    // A failed identity check comes after the device was opened, so the open has to be undone: no
    // handle, no index and no identity bytes may remain.
    EXPECT_EQ(devsim_open_count(d), 0);
    EXPECT_EQ(g_uDevinfo_index.load(), -1);
    EXPECT_EQ(g_nSerial, 0);
  }
  char text[32];
  GetErrorMessage(6, text);
  EXPECT_STREQ(text, "设备验证错误");
}

TEST_F(DeviceLayer, Pad8420IdentityAndSignModeThenStartModeOnClose) {
  int d = devsim_attach_pad(0x8420);
  std::string out;
  ASSERT_EQ(open(&out), 0);
  EXPECT_EQ(out,
            "read serial: 8, 02 88 01 34 12 07  78 56\n"
            "read sign mode: 02 55 05 11 70 ff  ff ff\n");
  EXPECT_EQ(identity(), hex("02 88 01 34 12 00 00 07 00 78 56"));
  // The requests go out under report 5 and the answers come in under report 2. The answer to the
  // mode request is 02 55 followed by the request itself, 05 11 70, and then filler.
  EXPECT_EQ(transcript(),
            "FEATURE_SET id=5 05 88 70 t=1000 r=3\n"
            "HID_READ id=2 02 88 01 34 12 07 78 56 t=800 r=8\n"
            "FEATURE_SET id=5 05 11 70 t=1000 r=3\n"
            "HID_READ id=2 02 55 05 11 70 FF FF FF t=800 r=8\n");
  EXPECT_EQ(devsim_pad_mode(d), DEVSIM_MODE_SIGN);
  // Emptied so that the prefix check below sees the first thing CloseDevice sends.
  devsim_transcript_clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(CloseDevice(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "read start mode: 02 55 05 22 70 ff  ff ff\n");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(transcript().rfind("FEATURE_SET id=5 05 22 70 t=1000 r=3\n", 0), 0u);
  EXPECT_EQ(devsim_pad_mode(d), DEVSIM_MODE_LOGO);
  EXPECT_NE(eventLog().find(" ZQClose###########\n"), std::string::npos);
}

TEST_F(DeviceLayer, SignPadRequestsPerModel) {
  // Builds the expected 64-byte sign command for 0x8807: six rows of four 16-bit values from
  // offset 14, low byte first. Value 1 of row 0 is 6494, or 0x195E, so byte 16 is 5E and byte 17
  // is 19. The last value ends at byte 61.
  const Bytes sign64 = [] {
    Bytes c = hex("01 0C", 64);
    const uint16_t r[6][4] = {{0, 6494, 10206, 927},  {0x7FFF, 0x7FFF, 0, 0},
                              {0x7FFF, 0x7FFF, 0, 0}, {8419, 6571, 1530, 773},
                              {0x7FFF, 0x7FFF, 0, 0}, {6735, 6571, 1530, 773}};
    for (int s = 0; s < 6; ++s)
      for (int k = 0; k < 4; ++k) {
        c[14 + 8 * s + 2 * k] = static_cast<uint8_t>(r[s][k]);
        c[15 + 8 * s + 2 * k] = static_cast<uint8_t>(r[s][k] >> 8);
      }
    return c;
  }();
  // Writes a packet as the transcript shows it, with the report id in decimal and the bytes in
  // hex. It stops before the result field, so the comparison does not depend on the returned
  // length.
  auto line = [](const char* kind, const Bytes& b) {
    std::string s = std::string(kind) + " ";
    char t[8];
    std::snprintf(t, sizeof t, "id=%d", b[0]);
    s += t;
    for (uint8_t v : b) {
      std::snprintf(t, sizeof t, " %02X", v);
      s += t;
    }
    return s + " t=1000";
  };
  struct Case {
    uint16_t pid;
    std::vector<std::string> sends;
    Bytes id;
  } cases[] = {
      {0x8807,
       {line("INTR_OUT", hex("01 F1", 64)), line("INTR_OUT", sign64)},
       hex("10 32 54 76 B5 01 23 45 67 89 AB")},
      {0x8421,
       {line("FEATURE_SET", hex("05 05 0A 00 00 00 00 14")),
        line("FEATURE_SET", hex("05 03 00 00 00 00 00 08"))},
       hex("02 88 01 34 12 00 00 07 00 78 56")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    devsim_reset();
    int d = devsim_attach_pad(c.pid);
    ASSERT_EQ(open(), 0);
    const std::string t = transcript();
    std::size_t at = 0;
    for (const auto& s : c.sends) {
      // Each search starts where the last one matched, so the commands must appear in the given
      // order. Once one is missing, at is npos and the later searches fail as well.
      at = t.find(s, at);
      EXPECT_NE(at, std::string::npos) << s << "\n" << t;
    }
    EXPECT_EQ(t.find("UNRECOGNISED"), std::string::npos) << t;
    EXPECT_EQ(identity(), c.id);
    EXPECT_EQ(devsim_pad_mode(d), DEVSIM_MODE_SIGN);
    EXPECT_EQ(CloseDevice(), 0);
  }
}

TEST_F(DeviceLayer, Pad8816AsksThreeTimesThenTakesItsIdentityWhenItHasOne) {
  int d = devsim_attach_pad(0x8816);
  ASSERT_EQ(open(), 0);
  const std::string req =
      "FEATURE_SET id=3 03 EE 00 00 02 F3 03 F2 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
      "t=1000 r=22\n";
  // The request is repeated while no identity comes back, and after the third try the sign command
  // follows. Unlike 0x8811, this model still opens without an identity.
  EXPECT_EQ(transcript().rfind(req + req + req + "FEATURE_SET id=5 05 03 00 00 00 00 00 08", 0), 0u)
      << transcript();
  EXPECT_EQ(g_nSerial, 0);
  EXPECT_EQ(devsim_pad_mode(d), DEVSIM_MODE_SIGN);
  // Closed first, because opening a device that is already open does not repeat the identity
  // exchange, as OpenTwiceKeepsOneReaderAndOneIdentityExchange shows for 0x8811.
  ASSERT_EQ(CloseDevice(), 0);

  const Bytes id = hex("02 88 03 01 02 04 05 06");
  ASSERT_EQ(devsim_pad_set_identity(d, id.data(), id.size(), 0), 0);
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(identity(), hex("02 88 03 01 02 00 00 04 00 05 06"));
}

TEST_F(DeviceLayer, SilentSignPadFailsAfterItsTriesInRealTime) {
  int d = devsim_attach_pad(0x8420);
  devsim_fault(d, DEVSIM_FAULT_SILENT, 1);
  const auto t0 = Clock::now();
  EXPECT_EQ(open(), -10);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // The lower bound shows that the tries wait their full time, the upper one that they come to an
  // end. The test therefore really takes about five seconds.
  EXPECT_GE(s, 4.6);
  EXPECT_LE(s, 5.5);
  EXPECT_EQ(devsim_open_count(d), 0);
}

// ---- lifecycle ------------------------------------------------------------------

TEST_F(DeviceLayer, NoStaleIdentityAfterAnotherDevice) {
  int a = devsim_attach_pad(0x8811);
  ASSERT_EQ(open(), 0);
  // The first device leaves eleven identity bytes in the globals. The second one has none, so
  // opening it must bring the count back to 0.
  ASSERT_EQ(g_nSerial, 11);
  ASSERT_EQ(CloseDevice(), 0);
  devsim_unplug(a);
  devsim_attach_pad(0x8534);
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(g_nSerial, 0);
  DEVICE_INFO info{};
  ASSERT_EQ(GetDeviceInfo(&info), 0);
  // The structure starts zeroed, so a leftover first byte, 02 for the earlier pad, would show
  // here.
  EXPECT_EQ(info.identity[0], 0);
}

TEST_F(DeviceLayer, OpenTwiceKeepsOneReaderAndOneIdentityExchange) {
  devsim_attach_pad(0x8811);
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(open(), 0);
  EXPECT_TRUE(readerRunning());
  const std::string t = transcript();
  // First and last position being equal means that the text occurs no more than once.
  EXPECT_EQ(t.find("FEATURE_SET"), t.rfind("FEATURE_SET")) << t;
  devsim_counters c;
  devsim_get_counters(&c);
  EXPECT_EQ(c.open_handles, 1);
}

TEST_F(DeviceLayer, UnplugDuringAStrokeEndsTheReader) {
  int d = devsim_attach_pad(0x8811);
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(RegisterTouchInfoCallBack(penCb), 0);
  std::vector<devsim_point> pts;
  for (int i = 0; i < 200; ++i) pts.push_back({100 + i, 200 + i, 1000});
  ASSERT_EQ(devsim_stroke(d, pts.data(), pts.size(), 1000), 0);
  // Waits until some points have been delivered, so that the unplug falls into a running stroke.
  ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.pens.size() >= 3; }));
  ASSERT_EQ(devsim_unplug(d), 0);
  ASSERT_TRUE(waitReaderEnded(3000));
  EXPECT_EQ(g_uDevinfo_index.load(), -1);
  const std::string log = eventLog();
  const auto gone = log.find(" reader_loop:手写设备拔掉\n");
  ASSERT_NE(gone, std::string::npos);
  // Searched from the removal line onwards, so the exit line must come after it.
  EXPECT_NE(log.find(" reader_loop: exit\n", gone), std::string::npos);
  // Code 3 means that no device is open, although CloseDevice has not been called yet.
  EXPECT_EQ(ZQClearSign(), 3);
  devsim_counters before;
  devsim_get_counters(&before);
  EXPECT_EQ(CloseDevice(), 0);
  devsim_counters after;
  devsim_get_counters(&after);
  EXPECT_EQ(after.open_handles, 0);
  // The reader has ended by itself, but the HID library is shut down only by CloseDevice, and
  // exactly once.
  EXPECT_EQ(after.hid_exit, before.hid_exit + 1);
}

TEST_F(DeviceLayer, UnplugWhileModesAreSetOnAnotherThread) {
  int d = devsim_attach_pad(0x8807);
  ASSERT_EQ(open(), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::thread t([&] {
    // The capture covers the whole loop, so the main thread must not start one, for instance
    // through open(), before the join.
    testing::internal::CaptureStdout();
    while (!stop) {
      SetMode(calls % 2 ? 1 : 3);
      ++calls;
    }
    testing::internal::GetCapturedStdout();
  });
  // Does not wait for the loop, so the removal may fall before, between or inside SetMode calls.
  ASSERT_EQ(devsim_unplug(d), 0);
  ASSERT_TRUE(waitReaderEnded(3000));
  // Let the mode loop run against the vanished device as well.
  const int seen = calls.load();
  while (calls.load() < seen + 3) std::this_thread::yield();
  // Of the three further calls the first may have begun before the reader ended; the other two ran
  // wholly after it.
  stop = true;
  t.join();
  EXPECT_EQ(SetMode(1), 1);
  EXPECT_EQ(CloseDevice(), 0);
}

// ---- reader and callbacks -----------------------------------------------------

TEST_F(DeviceLayer, MultiTouchReportsHoldForEveryDelivery) {
  struct Case {
    const char* name;
    uint16_t pid;
    // Bytes in the first of two transfers, which together make 52. With 0 the device's own length
    // applies, 10 for 0x8811 and 20 for 0x3101.
    int split;
  } cases[] = {{"10 + 42", 0x8811, 0}, {"20 + 32", 0x3101, 0}, {"6 + 46", 0x8811, 6}};
  // Contacts 0 and 2 touch. The delivered record packs them to the front, so raw contact 2 is
  // expected in contacts[1]. Coordinates are scaled: x 8192 becomes 28149, about 3.44 per unit,
  // and y 4800 becomes 15835, about 3.30, so a raw 1 gives 3 in both.
  const devsim_contact c[5] = {{1, 8192, 4800}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}};
  auto check = [](const MULTITOUCH_INFO& m) {
    EXPECT_EQ(m.count, 2);
    EXPECT_EQ(m.contacts[0].x, 28149);
    EXPECT_EQ(m.contacts[0].y, 15835);
    EXPECT_EQ(m.contacts[1].x, 3);
    EXPECT_EQ(m.contacts[1].y, 3);
    EXPECT_EQ(m.contacts[1].touching, 128);
    EXPECT_EQ(m.contacts[2].touching, 0);
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Ends the reader of the previous case before the bus under it is reset.
    CloseDevice();
    devsim_reset();
    rec.clear();
    int d = devsim_attach_model(k.pid, 0, 0x0100);
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(RegisterMultiTouchInfoCallBack(touchCb), 0);
    // penCb is not removed at the end of a case. Registering it again gives 0 even if it is still
    // in the table.
    ASSERT_EQ(RegisterTouchInfoCallBack(penCb), 0);
    ASSERT_EQ(devsim_touch(d, c, k.split), 0);
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.touches.size() == 1; }));
    // Read without the lock, which works because no further touch report is sent until the check
    // is over.
    check(rec.touches[0]);
    // Right after a touch report the reader asks for 52 bytes: a whole
    // report arrives whole, and a pen report after it is decoded.
    ASSERT_EQ(devsim_touch(d, c, 52), 0);
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.touches.size() == 2; }));
    check(rec.touches[1]);
    ASSERT_EQ(devsim_pen(d, 0x1234, 0x0567, 2047, 1), 0);
    ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.pens.size() == 1; }));
    EXPECT_EQ(rec.pens[0].x, 0x1234);
    EXPECT_EQ(rec.pens[0].status, 1);
    UnregisterMultiTouchInfoCallBack(touchCb);
  }
}

TEST_F(DeviceLayer, WholeTouchTransferReadAtTheRowLengthIsDropped) {
  int d = devsim_attach_pad(0x8811);
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(RegisterMultiTouchInfoCallBack(touchCb), 0);
  ASSERT_EQ(RegisterTouchInfoCallBack(penCb), 0);
  const devsim_contact c[5] = {{1, 8192, 4800}, {}, {}, {}, {}};
  ASSERT_EQ(devsim_touch(d, c, 52), 0);  // cut to 10 bytes, no rest follows
  ASSERT_EQ(devsim_pen(d, 0x1234, 0x0567, 2047, 1), 0);
  // One higher in x than the report before it, so the wait can tell the decoded report from the
  // one used up as the missing rest.
  ASSERT_EQ(devsim_pen(d, 0x1235, 0x0567, 2047, 1), 0);
  // The pen report read as the missing rest drops the touch report; the
  // next pen report is decoded, and nothing comes from the stale bytes.
  ASSERT_TRUE(
      rec.waitFor([](Recorder& r) { return !r.pens.empty() && r.pens.back().x == 0x1235; }));
  EXPECT_TRUE(rec.touches.empty());
}

char g_names[5] = {'A', 'B', 'C', 'D', 'E'};
// Atomic because the test thread sets it while the callback reads it during dispatch.
std::atomic<bool> g_dStops{false};
template <int I>
int named(TOUCH_INFO) {
  std::lock_guard<std::mutex> lk(rec.mu);
  rec.order.push_back(g_names[I]);
  rec.cv.notify_all();
  // Only callback D can stop the dispatch, and only while the flag is set.
  return (I == 3 && g_dStops) ? 0 : 1;
}
int sixth(TOUCH_INFO) { return 1; }
int otherMulti(MULTITOUCH_INFO) { return 1; }

TEST_F(DeviceLayer, CallbackTableOrderAndCodes) {
  int d = devsim_attach_pad(0x8534);
  ASSERT_EQ(open(), 0);
  TouchInfoCallBack cbs[5] = {named<0>, named<1>, named<2>, named<3>, named<4>};
  for (auto cb : cbs) ASSERT_EQ(RegisterTouchInfoCallBack(cb), 0);
  // The table holds five entries; a sixth is refused with 13. Registering one that is already in
  // it succeeds even when the table is full.
  EXPECT_EQ(RegisterTouchInfoCallBack(sixth), 13);
  EXPECT_EQ(RegisterTouchInfoCallBack(cbs[0]), 0);
  EXPECT_EQ(RegisterTouchInfoCallBack(nullptr), -11);
  EXPECT_EQ(UnregisterTouchInfoCallBack(cbs[1]), 0);
  EXPECT_EQ(UnregisterTouchInfoCallBack(cbs[1]), 11);
  EXPECT_EQ(UnregisterTouchInfoCallBack(nullptr), -11);
  // Null gives 11 here, as any unregistered callback does, while the pen version answers null with
  // -11.
  EXPECT_EQ(UnregisterMultiTouchInfoCallBack(nullptr), 11);
  EXPECT_EQ(UnregisterMultiTouchInfoCallBack(otherMulti), 11);
  EXPECT_EQ(RegisterMultiTouchInfoCallBack(nullptr), -11);

  g_dStops = false;
  ASSERT_EQ(devsim_pen(d, 100, 100, 1000, 1), 0);
  ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.order.size() == 4; }));
  // The newest registration is called first. B was removed, so A, C, D and E run in the reverse of
  // the order they were added.
  EXPECT_EQ(std::string(rec.order.begin(), rec.order.end()), "EDCA");
  rec.clear();
  g_dStops = true;
  ASSERT_EQ(devsim_pen(d, 100, 100, 1000, 1), 0);
  // Two reports bring the count to four. Had C or A still run after D returned 0, their letters
  // would stand between the two pairs.
  ASSERT_EQ(devsim_pen(d, 100, 100, 1000, 1), 0);
  ASSERT_TRUE(rec.waitFor([](Recorder& r) { return r.order.size() == 4; }));
  EXPECT_EQ(std::string(rec.order.begin(), rec.order.end()), "EDED");
  // TearDown removes only penCb and touchCb, so these must be taken out here. B is already gone
  // and its code is ignored.
  for (auto cb : cbs) UnregisterTouchInfoCallBack(cb);
}

TEST_F(DeviceLayer, RegisteringWhileAStrokeIsDispatched) {
  int d = devsim_attach_pad(0x8534);
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(RegisterTouchInfoCallBack(penCb), 0);
  std::vector<devsim_point> pts;
  // y is twice x and x counts up from 1, so a lost, repeated or torn record shows in the checks
  // below.
  for (int i = 1; i <= 300; ++i) pts.push_back({i, 2 * i, 1000});
  ASSERT_EQ(devsim_stroke(d, pts.data(), pts.size(), 1000), 0);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    // These three return 1. They are registered after penCb and so run before it, and a 0 from one
    // of them would keep the record from penCb.
    TouchInfoCallBack cbs[3] = {named<0>, named<1>, named<2>};
    while (!stop)
      for (auto cb : cbs) {
        RegisterTouchInfoCallBack(cb);
        UnregisterTouchInfoCallBack(cb);
      }
  });
  // The stroke ends with a leave, dispatched as the last point with status 0.
  const bool done =
      rec.waitFor([](Recorder& r) { return !r.pens.empty() && r.pens.back().status == 0; }, 5000);
  // The thread is joined before the assertion, because a failed ASSERT returns from the test and
  // destroying a joinable std::thread ends the program.
  stop = true;
  churn.join();
  ASSERT_TRUE(done);
  std::lock_guard<std::mutex> lk(rec.mu);
  // The 300 points and the leave, which repeats the last position: nothing may be lost or
  // delivered twice while the table changes.
  ASSERT_EQ(rec.pens.size(), 301u);
  for (std::size_t i = 0; i < 300; ++i) {
    EXPECT_EQ(rec.pens[i].x, static_cast<int>(i) + 1);
    EXPECT_EQ(rec.pens[i].y, 2 * rec.pens[i].x);
    EXPECT_EQ(rec.pens[i].status, 1);
  }
  EXPECT_EQ(rec.pens[300].x, 300);
}

// ---- modes and the fingerprint module --------------------------------------------

TEST_F(DeviceLayer, SetModeWithoutReader) {
  EXPECT_EQ(SetMode(2), 1);  // no device

  int d = devsim_attach_pad(0x8420);
  testing::internal::CaptureStdout();
  // Works without OpenDevice having been called: the pad only has to be attached.
  EXPECT_EQ(SetMode(2), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(transcript().rfind("FEATURE_SET id=5 05 FF 70 t=1000 r=3\n", 0), 0u);
  EXPECT_EQ(devsim_pad_mode(d), DEVSIM_MODE_FPR);
  testing::internal::CaptureStdout();
  CloseDevice();
  testing::internal::GetCapturedStdout();

  devsim_reset();
  devsim_attach_pad(0x8421);
  EXPECT_EQ(SetMode(2), 0);
  // For 0x8421 mode 2 is accepted with 0, yet nothing is sent to the pad.
  EXPECT_EQ(transcript(), "");
  CloseDevice();

  devsim_reset();
  d = devsim_attach_pad(0x8807);
  EXPECT_EQ(SetMode(2), 0);
  EXPECT_EQ(transcript().rfind("INTR_OUT id=1 01 0D 00", 0), 0u) << transcript();
  EXPECT_EQ(devsim_pad_mode(d), DEVSIM_MODE_FPR);
}

TEST_F(DeviceLayer, SetModeWithTheReaderRunningLeavesThePadInTheModeSent) {
  int d = devsim_attach_pad(0x8807);
  ASSERT_EQ(open(), 0);
  testing::internal::CaptureStdout();
  SetMode(2);  // the reader may take the answer
  testing::internal::GetCapturedStdout();
  // Looks at the pad's own mode and not at the result of SetMode, which depends on who reads the
  // answer.
  EXPECT_EQ(devsim_pad_mode(d), DEVSIM_MODE_FPR);
}

TEST_F(DeviceLayer, FingerprintModuleType) {
  // 42 is a marker for "not written". GetFprType leaves the value alone when no interface has a
  // class it looks at, and stores -1 when the class fits but the ids are unknown.
  int type = 42;
  devsim_attach_pad(0x8420);  // HID only: nothing of class 00, 08 or DC
  EXPECT_EQ(GetFprType(&type), 1);
  EXPECT_EQ(type, 42);

  struct Case {
    uint16_t vid, pid;
    int type;
  } cases[] = {{0x2309, 0x0606, 0}, {0x28ED, 0x2043, 1}, {0x0453, 0x9005, 2}};
  for (const auto& c : cases) {
    devsim_reset();
    attachDesc(c.vid, c.pid, 0x08, false);
    type = 42;
    EXPECT_EQ(GetFprType(&type), 0);
    EXPECT_EQ(type, c.type);
  }
  devsim_reset();
  attachDesc(0x0453, 0x9005, 0x08, false);
  attachDesc(0x2309, 0x0606, 0x08, false);
  EXPECT_EQ(GetFprType(&type), 0);
  // On its own 0x0453:0x9005 gives 2, but the module attached after it replaces that with 0.
  EXPECT_EQ(type, 0);  // the last listed wins

  devsim_reset();
  // The ids are the known ones of type 0. Class FF alone is enough for the device to be passed
  // over.
  attachDesc(0x2309, 0x0606, 0xFF, false);
  type = 42;
  EXPECT_EQ(GetFprType(&type), 1);
  EXPECT_EQ(type, 42);

  devsim_reset();
  attachDesc(0x1111, 0x2222, 0x08, false);
  EXPECT_EQ(GetFprType(&type), 1);
  EXPECT_EQ(type, -1);
}

// ---- ink --------------------------------------------------------------------------

TEST_F(DeviceLayer, InkCalls) {
  // One 32-bit value per pixel, 64 by 32. The ink calls work directly in this memory, so it must
  // outlive the use of the handle.
  std::vector<uint32_t> buf(64 * 32, 0xDEADBEEF);
  auto* bytes = reinterpret_cast<unsigned char*>(buf.data());
  EXPECT_EQ(ZQPenSet(64, 32, bytes, 0, 3, 3.0f), nullptr);
  EXPECT_EQ(ZQClearSign(), 3);

  devsim_attach_pad(0x8534);
  ASSERT_EQ(open(), 0);
  struct Factor {
    float size, scale;
  } factors[] = {{1, 0.4f}, {2, 0.55f}, {2.5f, 0.55f}, {3, 0.6f}, {4, 0.7f}, {5, 0.8f}, {6, 0.8f}};
  for (const auto& f : factors) {
    ASSERT_NE(ZQPenSet(64, 32, bytes, 0, 3, f.size), nullptr);
    EXPECT_EQ(g_fPenScale.load(), f.scale) << f.size;
  }
  void* h = ZQPenSet(64, 32, bytes, 0, 3, 3.0f);
  ASSERT_NE(h, nullptr);
  // ZQPenSet has already overwritten the old content with white under a top byte of 1F.
  EXPECT_EQ(buf[0], 0x1FFFFFFFu);
  // Only the three colour bytes change. In memory they lie as blue, green, red, so 0x123456 is
  // stored as 56 34 12, followed by the kept 1F.
  EXPECT_EQ(ZQSetBkColor(h, 0x123456), 0);
  for (std::size_t i = 0; i < buf.size(); ++i) {
    ASSERT_EQ(bytes[4 * i], 0x56);
    ASSERT_EQ(bytes[4 * i + 1], 0x34);
    ASSERT_EQ(bytes[4 * i + 2], 0x12);
    ASSERT_EQ(bytes[4 * i + 3], 0x1F);
  }
  // An address that did not come from ZQPenSet. Setting the colour with it is refused with 3, and
  // a whole stroke drawn with it must not change a single pixel.
  int foreign = 0;
  EXPECT_EQ(ZQSetBkColor(&foreign, 0), 3);
  ZQRectangle changed{};
  ZQBeginStroke(&foreign);
  for (int i = 0; i < 20; ++i) ZQStrokePoint(&foreign, 10.0f + i, 10.0f, 1.0f, &changed);
  ZQEndStroke(&foreign, &changed);
  for (uint32_t v : buf) ASSERT_EQ(v, 0x1F123456u);

  ZQBeginStroke(h);
  // The same points as with the foreign handle, x from 10 to 29 at y 10, well inside the canvas,
  // so now ink must appear.
  for (int i = 0; i < 20; ++i) ZQStrokePoint(h, 10.0f + i, 10.0f, 1.0f, &changed);
  ZQEndStroke(h, &changed);
  int inked = 0;
  for (uint32_t v : buf) inked += v != 0x1F123456u;
  EXPECT_GT(inked, 0);
  // Emptied so that the check below shows that clearing the ink sends nothing to this model.
  devsim_transcript_clear();
  EXPECT_EQ(ZQClearSign(), 0);
  // Clearing goes back to the background colour that was set, not to white.
  for (uint32_t v : buf) ASSERT_EQ(v, 0x1F123456u);
  EXPECT_EQ(transcript(), "");

  EXPECT_EQ(CloseDevice(), 0);
  EXPECT_EQ(ZQClearSign(), 3);
}

// ---- texts ------------------------------------------------------------------------

TEST(Texts, EveryCodeOfBothTables) {
  // Codes without a text of their own, such as 7, -10 and 99, get the same general text as 0.
  const std::pair<int, const char*> errors[] = {{0, "其它"},
                                                {1, "设备未连接"},
                                                {2, "打开手写设备失败"},
                                                {3, "未打开手写设备"},
                                                {5, "创建读取线程失败"},
                                                {6, "设备验证错误"},
                                                {7, "其它"},
                                                {10, "未反注册回调函数"},
                                                {11, "未注册回调函数"},
                                                {13, "回调函数超数量"},
                                                {-10, "其它"},
                                                {-11, "无效值"},
                                                {99, "其它"}};
  for (const auto& [code, text] : errors) {
    // Just large enough for the longest text, eight characters of three UTF-8 bytes and the
    // terminator. The filling with 'x' makes a missing terminator visible.
    char buf[25];
    std::memset(buf, 'x', sizeof buf);
    GetErrorMessage(code, buf);
    EXPECT_STREQ(buf, text) << code;
  }
  // The second table has its own wording for the same codes: -10 has a text here but falls under
  // the general one above.
  const std::pair<int, const char*> second[] = {
      {-14, "下发命令失败"}, {-11, "无效的值"},     {-10, "设备通信失败"}, {1, "设备未连接"},
      {2, "打开设备失败"},   {5, "创建读线程失败"}, {0, "其它返回值"}};
  for (const auto& [code, text] : second) {
    // The longest text here is seven characters, so 21 bytes and the terminator.
    char buf[22];
    ZQGetErrorMessage(code, buf);
    EXPECT_STREQ(buf, text) << code;
  }
  GetErrorMessage(1, nullptr);  // ignored
  unsigned char r[64];
  get_random_bytes(r, sizeof r);
  // Zero is left out, so the values run from 1 to 255.
  for (unsigned char v : r) EXPECT_NE(v, 0);
}

}  // namespace
