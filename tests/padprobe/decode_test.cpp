// Report decoding tables: pen-display pen reports, multi-touch reports and
// the tool's sign-pad variant, all pure.
#include <gtest/gtest.h>

#include "decode.h"
#include "testutil.h"

namespace {

using namespace padprobe;
using padprobe_test::Bytes;
using padprobe_test::hex;

// Feeds hand-written report bytes to the pen-display, multi-touch and sign-pad decoders and
// compares the decoded coordinates, pressure, status and key. The pen-display and sign-pad
// decoders carry state from one report to the next: a leave report replays the last point, and an
// OK key needs an earlier OK report. The order of calls inside those tests is therefore part of
// what they check. The multi-touch decoder is given only the report and the structure it fills.
// The last test goes through the sign pad's shared state and also checks the printed text.
void expectRecord(const TOUCH_INFO& r, int x, int y, float p, int status, int key) {
  EXPECT_EQ(r.x, x);
  EXPECT_EQ(r.y, y);
  EXPECT_NEAR(r.pressure, p, 5e-7);
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.key, key);
}

// Category, report length and product of some rows.
struct Row {
  // Length alone does not settle the layout: among 10-byte reports, bytes 05 40 in category 5 and
  // 0A 80 in category 6 both mean p = 42.
  int length, category;
};
constexpr Row k8811{10, 8}, k3102{10, 6}, k3101{20, 6}, k8534{10, 5};

TEST(PenDisplayDecoding, LayoutsAndPressureFormulas) {
  struct Case {
    const char* name;
    Row row;
    Bytes report;
    float scale;
    int x, y;
    float pressure;
    int status;
  };
  // Pressure is scale * p / 2048: 0.6 * 2047 / 2048 = 0.5997071. The 10-byte rows store
  // coordinates high byte first from byte 2, the 20-byte row low byte first from byte 5. The two
  // category 5 reports differ only in bit 0 of byte 1, the lowest bit of p: 0x0540 >> 5 = 42, and
  // with that bit 43.
  const Case cases[] = {
      {"cat 8", k8811, hex("02 01 12 34 05 67 FF C0 00 00"), 0.6f, 4660, 1383, 0.5997071f, 1},
      {"cat 6, 10 bytes", k3102, hex("02 B0 12 34 05 67 FF C0 00 00"), 0.6f, 4660, 1383, 0.5997071f,
       1},
      {"20 bytes", k3101, hex("02 A0 01 00 10 34 12 67 05 FF C0", 20), 0.6f, 0x1234, 0x0567,
       0.5997071f, 1},
      // p = 42: not touching, pressure as computed.
      {"cat 5, p 42", k8534, hex("02 A0 00 10 00 20 05 40 00 00"), 0.6f, 16, 32, 0.0123047f, 0},
      // p = 43: touching, pressure raised to 0.1.
      {"cat 5, p 43", k8534, hex("02 A1 00 10 00 20 05 40 00 00"), 0.6f, 16, 32, 0.1f, 1},
      {"cat 6, p 42", k3102, hex("02 A0 00 10 00 20 0A 80 00 00"), 0.6f, 16, 32, 0.0123047f, 0},
      {"20 bytes, p 43", k3101, hex("02 A0 01 00 00 10 00 20 00 0A C0", 20), 0.6f, 16, 32, 0.1f, 1},
      {"factor 0.8", k8811, hex("02 01 12 34 05 67 FF C0 00 00"), 0.8f, 4660, 1383, 0.7996094f, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case keeps a cached point from one layout out of the next.
    PenDisplayState st;
    TOUCH_INFO r{};
    ASSERT_EQ(
        decodePenDisplayReport(st, c.report.data(), c.row.length, c.row.category, c.scale, &r), 1);
    expectRecord(r, c.x, c.y, c.pressure, c.status, 0);
  }
}

TEST(PenDisplayDecoding, LeaveDispatchesTheCachedPointOnceAndNoiseIsIgnored) {
  PenDisplayState st;
  TOUCH_INFO r{};
  const Bytes pen = hex("02 01 12 34 05 67 FF C0 00 00");
  ASSERT_EQ(decodePenDisplayReport(st, pen.data(), 10, 8, 0.6f, &r), 1);
  const Bytes leave = hex("02 80", 10);
  bool left = false;
  // The leave report carries no position; the coordinates come from the preceding pen report, with
  // pressure and status set to 0.
  ASSERT_EQ(decodePenDisplayReport(st, leave.data(), 10, 8, 0.6f, &r, &left), 1);
  EXPECT_TRUE(left);
  expectRecord(r, 4660, 1383, 0.0f, 0, 0);
  // The cached point is used up, so there is nothing to dispatch, yet the leave itself is still
  // reported through the flag.
  EXPECT_EQ(decodePenDisplayReport(st, leave.data(), 10, 8, 0.6f, &r, &left), 0);
  EXPECT_TRUE(left);

  // The first differs from the accepted pen report only in byte 1; the second has zero for both
  // coordinates.
  const Bytes ignored[] = {hex("02 C2 12 34 05 67 FF C0 00 00"), hex("02 A1 00 00 00 00 FF C0")};
  for (const auto& b : ignored) {
    Bytes r10 = b;
    r10.resize(10, 0);
    EXPECT_EQ(decodePenDisplayReport(st, r10.data(), 10, 8, 0.6f, &r), 0);
  }
  // 20-byte rows: byte 4 = E0 is a leave as well.
  ASSERT_EQ(decodePenDisplayReport(st, hex("02 A0 01 00 10 34 12 67 05 FF C0", 20).data(), 20, 6,
                                   0.6f, &r),
            1);
  ASSERT_EQ(decodePenDisplayReport(st, hex("02 A0 01 00 E0 34 12 67 05 FF C0", 20).data(), 20, 6,
                                   0.6f, &r, &left),
            1);
  EXPECT_TRUE(left);
  expectRecord(r, 0x1234, 0x0567, 0.0f, 0, 0);
}

TEST(MultiTouchDecoding, ContactsScaledInSinglePrecision) {
  MULTITOUCH_INFO m{};
  // Contacts start at byte 2 and lie ten bytes apart, so the second begins at byte 12. In A0 00
  // the bit 0x80 is the touch flag and the rest is raw x 0x2000 = 8192; 12 C0 is raw y 4800.
  Bytes r = hex("0E 01 A0 00 12 C0 00 00 00 00 00 00 80 01 00 01 00", 52);
  ASSERT_TRUE(decodeMultiTouchReport(r.data(), &m));
  EXPECT_EQ(m.count, 2);
  EXPECT_EQ(m.contacts[0].x, 28149);
  EXPECT_EQ(m.contacts[0].y, 15835);
  EXPECT_EQ(m.contacts[0].touching, 128);
  EXPECT_EQ(m.contacts[1].x, 3);
  EXPECT_EQ(m.contacts[1].y, 3);
  EXPECT_EQ(m.contacts[1].touching, 128);
  for (int k = 2; k < 5; ++k) {
    EXPECT_EQ(m.contacts[k].x, 0);
    EXPECT_EQ(m.contacts[k].touching, 0);
  }

  r = hex("0E 01 BF FF 25 7F 00", 52);  // x 16383, y 9599
  ASSERT_TRUE(decodeMultiTouchReport(r.data(), &m));
  ASSERT_EQ(m.count, 1);
  EXPECT_EQ(m.contacts[0].x, 56296);
  EXPECT_EQ(m.contacts[0].y, 31666);  // integer arithmetic would give 31667

  // Byte 1 is 0, so the contact that follows is not taken, and the count left by the previous call
  // is reset.
  EXPECT_FALSE(decodeMultiTouchReport(hex("0E 00 A0 00 12 C0", 52).data(), &m));
  EXPECT_EQ(m.count, 0);
  // Byte 1 is 0 here as well, but 02 in byte 2 makes the report acceptable.
  EXPECT_TRUE(decodeMultiTouchReport(hex("0E 00 02", 52).data(), &m));
}

// Each test gets a new fixture and so a clean state, while successive decode calls within one test
// share it. The flags of the latest call stay in last and must be checked before the next one.
class SignPadDecoding : public ::testing::Test {
 protected:
  TOUCH_INFO decode(const Bytes& b, std::uint16_t pid) {
    // Starts zeroed, so a report that fills nothing reads back as an all-zero record.
    TOUCH_INFO r{};
    last = decodeSignPadReport(st, b.data(), static_cast<int>(b.size()), pid, &r);
    return r;
  }
  SignPadState st;
  unsigned last = 0;
};

TEST_F(SignPadDecoding, WidePadPenReports) {
  struct Case {
    const char* name;
    Bytes report;
    int x, y;
    float p;
    int status;
  };
  // Each value is two 7-bit groups, high group first: 27 6F is 39 * 128 + 111 = 5103, and 07 68 is
  // 7 * 128 + 104 = 1000. Pressure is 0.6 * p / 1024, so p 1000 gives 0.5859375. Points on the key
  // bar or OK key lose their pressure and get the 0.1 minimum without touching, whereas a hover
  // stays at 0.
  const Case cases[] = {
      {"p 44 touches, pressure raised", hex("01 01 27 6F 19 2F 00 2C", 64), 5103, 3247, 0.1f, 1},
      {"p 43 does not touch", hex("01 01 27 6F 19 2F 00 2B", 64), 5103, 3247, 0.1f, 0},
      {"p 1000", hex("01 01 27 6F 19 2F 07 68", 64), 5103, 3247, 0.5859375f, 1},
      {"key bar: y 6494", hex("01 01 27 6F 32 5E 07 68", 64), 5103, 6494, 0.1f, 0},
      {"OK key x 10206", hex("01 01 4F 5E 19 2F 07 68", 64), 10206, 3247, 0.1f, 0},
      {"hover", hex("01 00 27 6F 19 2F 00 00", 64), 5103, 3247, 0.0f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRecord(decode(c.report, 0x8807), c.x, c.y, c.p, c.status, 0);
  }
  // A report shorter than the row's 64 bytes is not decoded.
  expectRecord(decode(hex("01 01 27 6F 19 2F 00 2C", 63), 0x8807), 0, 0, 0, 0, 0);
}

TEST_F(SignPadDecoding, WidePadKeysAndOkLatch) {
  const Bytes ok = hex("01 02 03", 64);
  // The first OK report only sets the latch; the second delivers key 32 and the release flag.
  expectRecord(decode(ok, 0x880F), 0, 0, 0, 0, 0);
  EXPECT_EQ(last & kSignOkReleased, 0u);
  expectRecord(decode(ok, 0x880F), 0, 0, 0, 0, 32);
  EXPECT_NE(last & kSignOkReleased, 0u);
  // Key 16 needs no latch and comes from a single report.
  expectRecord(decode(hex("01 02 05", 64), 0x880F), 0, 0, 0, 0, 16);
  expectRecord(decode(hex("01 02 07", 64), 0x880F), 0, 0, 0, 0, 0);
  // A mode acknowledgement clears the latch: the next OK report only sets it.
  decode(ok, 0x880F);
  decode(hex("01 0C", 64), 0x880F);
  EXPECT_NE(last & kSignModeAck, 0u);
  expectRecord(decode(ok, 0x880F), 0, 0, 0, 0, 0);
}

TEST_F(SignPadDecoding, NarrowPadsWindowsLeaveAndKeys) {
  // Values are low byte first: E8 03 is x 1000, D0 07 is 2000, and F4 01 is p 500, giving 0.6 *
  // 500 / 1024. This product's window starts at 955, so y is 2000 - 955 = 1045.
  expectRecord(decode(hex("02 A1 E8 03 D0 07 F4 01"), 0x8420), 1000, 1045, 0.2929688f, 1, 0);
  expectRecord(decode(hex("02 E0 00 00 00 00 00 00"), 0x8420), 1000, 1045, 0, 0, 0);
  expectRecord(decode(hex("02 E0 00 00 00 00 00 00"), 0x8420), 0, 0, 0, 0, 0);
  // A hover: status 0, pressure 0 raised to 0.1; the leave after it gives nothing.
  expectRecord(decode(hex("02 A0 E8 03 D0 07 F4 01"), 0x8420), 1000, 1045, 0.1f, 0, 0);
  expectRecord(decode(hex("02 E0 00 00 00 00 00 00"), 0x8420), 0, 0, 0, 0, 0);
  // 0xB0 status: not touching, pressure still from p.
  expectRecord(decode(hex("02 B1 E8 03 D0 07 F4 01"), 0x8420), 1000, 1045, 0.2929688f, 0, 0);
  // Window edges of 0x8420: y 955 and 7237 give p = 0.
  expectRecord(decode(hex("02 A1 E8 03 BB 03 F4 01"), 0x8420), 1000, 0, 0.1f, 0, 0);
  expectRecord(decode(hex("02 A1 E8 03 45 1C F4 01"), 0x8420), 1000, 6282, 0.1f, 0, 0);
  // 0x8421 swaps the axes: raw x 0, raw y 4160 -> x 4160, y above the window.
  expectRecord(decode(hex("02 A1 00 00 40 10 F4 01"), 0x8421), 4160, 4992, 0.1f, 0, 0);
  // The window offset depends on the product: raw y 2048 becomes 912 here, an offset of 1136
  // instead of 955.
  expectRecord(decode(hex("02 A1 10 00 00 08 F4 01"), 0x8816), 16, 912, 0.2929688f, 1, 0);

  // These pads give either key from one report, with no latch. For 0x8420 the last byte alone
  // tells key 16 from key 32.
  expectRecord(decode(hex("02 55 FF FF FF FF 00 00"), 0x8420), 0, 0, 0, 0, 16);
  expectRecord(decode(hex("02 55 FF FF FF FF 00 FF"), 0x8420), 0, 0, 0, 0, 32);
  expectRecord(decode(hex("02 03 11 00 00 00 00 16"), 0x8421), 0, 0, 0, 0, 16);
  expectRecord(decode(hex("02 03 12 00 00 00 00 17"), 0x8816), 0, 0, 0, 0, 32);
  // Begins with 02 55 like the key reports above, so the bytes after those two must tell them
  // apart.
  decode(hex("02 55 05 11 70 FF FF FF"), 0x8420);
  EXPECT_NE(last & kSignModeAck, 0u);
  // Another product's 8-byte pen report: window 0, so y and pressure 0.
  expectRecord(decode(hex("02 A1 E8 03 D0 07 F4 01"), 0x8534), 1000, 0, 0.1f, 0, 0);
  // Shorter than 8 bytes: not decoded.
  expectRecord(decode(hex("02 A1 E8 03 D0 07 F4"), 0x8420), 0, 0, 0, 0, 0);
}

TEST(SignPadDecodingOutput, SecondOkReportPrintsTheKeyBytes) {
  // This state outlives a single test, so a latch left set elsewhere would make the first OK
  // report print.
  signPadState() = SignPadState{};
  const Bytes ok = hex("01 02 03", 64);
  TOUCH_INFO r{};
  testing::internal::CaptureStdout();
  Analize_TabletPacket(ok.data(), 64, 0x8807, &r);
  EXPECT_EQ(r.key, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Output is captured separately for each call, to show that the first one prints nothing.
  testing::internal::CaptureStdout();
  Analize_TabletPacket(ok.data(), 64, 0x8807, &r);
  EXPECT_EQ(r.key, 32);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "read btn 01 02 03\n");
}

}  // namespace
