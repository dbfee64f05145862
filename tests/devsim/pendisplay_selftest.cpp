// Self-tests of the pen-display and touch-screen models and of 0x8816's
// identity request: the bytes each builder puts on the wire and the identity
// exchange, checked against byte strings worked out by hand.
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../padsdk/idcodec.h"
#include "devsim.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Works like a plain hex parser, but fills short input with zeros up to padTo bytes. Longer input
// isn't cut, so hex("02 80", 10) is ten bytes and padTo 0 changes nothing.
Bytes hex(const std::string& s, size_t padTo = 0) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  if (b.size() < padTo) b.resize(padTo, 0);
  return b;
}

// Copies the reply before freeing it, so tests can compare it as an ordinary string.
std::string command(const std::string& line) {
  char* r = devsim_command(line.c_str());
  std::string s = r;
  devsim_free(r);
  return s;
}

// Holds one open handle per test and closes it in TearDown, so tests normally needn't. A test that
// attaches again must first close h_ and set it to null.
class PenDisplaySim : public ::testing::Test {
 protected:
  void SetUp() override {
    devsim_reset();
    ASSERT_EQ(hid_init(), 0);
  }
  void TearDown() override {
    // The handle has to be closed before hid_exit shuts the library down.
    if (h_) hid_close(h_);
    hid_exit();
  }
  // Overwrites h_ without closing the old handle and returns the device number for the devsim
  // calls.
  int attach(uint16_t pid) {
    int d = devsim_attach_pad(pid);
    EXPECT_GT(d, 0);
    h_ = hid_open(0x0B57, pid, nullptr);
    EXPECT_NE(h_, nullptr);
    return d;
  }
  // ask must not exceed the 64-byte buffer. An empty result means a time-out or an error.
  Bytes read(size_t ask = 64, int ms = 200) {
    uint8_t buf[64];
    int n = hid_read_timeout(h_, buf, ask, ms);
    return n > 0 ? Bytes(buf, buf + n) : Bytes();
  }
  hid_device* h_ = nullptr;
};

// A pen position and the report it must produce. With contact false the pen hovers, and the report
// must carry no pressure whatever p says.
struct PenCase {
  const char* name;
  uint16_t pid;
  int x, y, p;
  bool contact;
  Bytes want;
};

TEST_F(PenDisplaySim, PenReportsUseTheRowsLayout) {
  // Pressure has 11 bits, but its two bytes hold ten, shifted up by six. Categories 5 and 8 put
  // the lowest bit into the status byte: 42 gives A0 and 21 << 6 = 05 40, while 3 gives A1 and 00
  // 40. Category 6 moves the highest bit out instead: 2047 gives B0 and FF C0, 1023 gives A0 and
  // FF C0. The 20-byte form puts that bit in byte 4 and sends x and y low byte first.
  const PenCase cases[] = {
      {"cat 8, p 2047", 0x8811, 0x1234, 0x0567, 2047, true, hex("02 A1 12 34 05 67 FF C0 00 00")},
      {"cat 8, p 42", 0x8824, 1, 2, 42, true, hex("02 A0 00 01 00 02 05 40 00 00")},
      {"cat 5, p 3", 0x8534, 10206, 7422, 3, true, hex("02 A1 27 DE 1C FE 00 40 00 00")},
      {"cat 6 10-byte, p 2047", 0x3102, 0x1234, 0x0567, 2047, true,
       hex("02 B0 12 34 05 67 FF C0 00 00")},
      {"cat 6 10-byte, p 1023", 0x9010, 0, 1, 1023, true, hex("02 A0 00 00 00 01 FF C0 00 00")},
      {"20-byte, p 2047", 0x3101, 0x1234, 0x0567, 2047, true,
       hex("02 A0 01 00 10 34 12 67 05 FF C0", 20)},
      {"20-byte hover", 0x3106, 5, 6, 900, false, hex("02 A0 01 00 00 05 00 06 00 00 00", 20)},
      {"hover has p 0", 0x8811, 0x1234, 0x0567, 2047, false, hex("02 A0 12 34 05 67 00 00 00 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devsim_reset();
    int d = attach(c.pid);
    ASSERT_EQ(devsim_pen(d, c.x, c.y, c.p, c.contact), 0);
    EXPECT_EQ(read(), c.want);
    ASSERT_EQ(devsim_pen_leave(d), 0);
    // The leave report is as long as the model's pen report, zeros after the first two bytes.
    Bytes leave = hex("02 80", c.want.size());
    EXPECT_EQ(read(), leave);
    hid_close(h_);
    // TearDown would otherwise close the last row's handle a second time.
    h_ = nullptr;
  }
}

TEST_F(PenDisplaySim, BadPenValuesAndSignPadOnlyCallsAreRefused) {
  int d = attach(0x8811);
  // 2047 is the highest pressure, so 2048 is just outside; likewise 65536 doesn't fit the 16-bit
  // coordinate.
  EXPECT_EQ(devsim_pen(d, 0, 0, 2048, 1), DEVSIM_E_ARG);
  EXPECT_EQ(devsim_pen(d, 65536, 0, 1, 1), DEVSIM_E_ARG);
  EXPECT_EQ(devsim_key(d, DEVSIM_KEY_OK), DEVSIM_E_UNSUPPORTED);
  EXPECT_EQ(devsim_pad_mode(d), DEVSIM_E_UNSUPPORTED);
  EXPECT_EQ(devsim_attach_pad_ex(0x8811, DEVSIM_PAD_NO_INTR_OUT), DEVSIM_E_ARG);
  devsim_contact c[5] = {{1, 16384, 0}, {}, {}, {}, {}};
  EXPECT_EQ(devsim_touch(d, c, 0), DEVSIM_E_ARG);
  // With the coordinate valid again, only the split is wrong: 53 lies beyond the 52-byte report.
  c[0].x = 0;
  EXPECT_EQ(devsim_touch(d, c, 53), DEVSIM_E_ARG);
  EXPECT_EQ(devsim_touch(devsim_attach_pad(0x8420), c, 0), DEVSIM_E_UNSUPPORTED);
}

TEST_F(PenDisplaySim, TouchReportArrivesInTwoTransfersAtTheSplit) {
  int d = attach(0x3101);
  // Each contact takes five bytes from byte 2 on, and a dash leaves them zero. x = 8192 = 0x2000
  // is sent high byte first with 80 added to the first byte, giving A0 00; y = 4800 is 12 C0.
  Bytes whole = hex("0E 01 A0 00 12 C0 00 00 00 00 00 00 80 01 00 01 00", 52);
  EXPECT_EQ(command("touch " + std::to_string(d) + " 8192,4800 - 1,1 - -"), "ok");
  // Each read returns one transfer, so 64 requested bytes still give only the first 20. A caller
  // has to join the two parts itself.
  Bytes first = read(64), rest = read(64);
  EXPECT_EQ(first, Bytes(whole.begin(), whole.begin() + 20));
  EXPECT_EQ(rest, Bytes(whole.begin() + 20, whole.end()));
  EXPECT_EQ(command("touch " + std::to_string(d) + " split=52 8192,4800 - 1,1 - -"), "ok");
  EXPECT_EQ(read(64), whole);
  // All five contact places must be given, absent ones as dashes.
  EXPECT_EQ(command("touch " + std::to_string(d) + " 1,1 - -"), "error -2 bad argument");
}

TEST_F(PenDisplaySim, IdentityExchangeByteForByte) {
  int d = attach(0x8811);
  // The first byte names the wanted report. The answer overwrites it, so it has to be set again
  // before each request.
  uint8_t feat[64] = {0xA1};
  ASSERT_EQ(hid_get_feature_report(h_, feat, sizeof feat), 64);
  EXPECT_EQ(Bytes(feat, feat + 64), Bytes(64, 0));  // nothing before the request

  // Differs from the real request only in its last byte, which is enough to get no echo and no
  // identity.
  const Bytes other = hex("08 04 01 00 00 00 00 01");
  EXPECT_EQ(hid_send_feature_report(h_, other.data(), other.size()), 8);
  EXPECT_TRUE(read(64, 50).empty());
  const Bytes req = hex("08 04 01 00 00 00 00 00");
  EXPECT_EQ(hid_send_feature_report(h_, req.data(), req.size()), 8);
  EXPECT_EQ(read(64), hex("08 00 00 08 04", 10));
  feat[0] = 0xA1;
  ASSERT_EQ(hid_get_feature_report(h_, feat, sizeof feat), 64);
  // The answer starts with 09 01 00, and the identity follows from byte 3.
  EXPECT_EQ(Bytes(feat, feat + 64), hex("09 01 00 02 88 07 34 12 05 78 56", 64));

  const uint8_t id[16] = {0x5A, 1, 2, 3, 0xFF, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  ASSERT_EQ(devsim_pad_set_identity(d, id, 16, 0), 0);
  feat[0] = 0xA1;
  // No new request is sent: once unlocked, the display answers with whatever identity is set now.
  ASSERT_EQ(hid_get_feature_report(h_, feat, sizeof feat), 64);
  uint8_t back[16];
  ASSERT_TRUE(idcodec::restore(feat + 3, back));
  EXPECT_EQ(0, std::memcmp(back, id, 16));
  // 3 header bytes and 16 identity bytes leave 45 of the 64, which must be zero.
  EXPECT_EQ(Bytes(feat + 19, feat + 64), Bytes(45, 0));

  EXPECT_EQ(command("identity " + std::to_string(d) + " 00000000000000000000000000000000 raw"),
            "ok");
  feat[0] = 0xA1;
  ASSERT_EQ(hid_get_feature_report(h_, feat, sizeof feat), 64);
  EXPECT_EQ(Bytes(feat, feat + 64), hex("09 01 00", 64));

  char* t = devsim_transcript_text();
  std::string tr = t;
  devsim_free(t);
  EXPECT_NE(tr.find("1 UNRECOGNISED id=8 08 04 01 00 00 00 00 01"), std::string::npos) << tr;
  // The text runs across the line break, so it proves that the echo follows the accepted request
  // directly, with no UNRECOGNISED line between them.
  EXPECT_NE(tr.find("1 FEATURE_SET id=8 08 04 01 00 00 00 00 00 t=1000 r=8\n1 HID_READ"),
            std::string::npos)
      << tr;
}

// Even with no echo the send returns its full length, so a caller notices only through its read
// time-out.
TEST_F(PenDisplaySim, SilentDisplayTakesTheRequestWithoutEcho) {
  int d = attach(0x8811);
  ASSERT_EQ(devsim_fault(d, DEVSIM_FAULT_SILENT, 1), 0);
  const Bytes req = hex("08 04 01 00 00 00 00 00");
  EXPECT_EQ(hid_send_feature_report(h_, req.data(), req.size()), 8);
  EXPECT_TRUE(read(64, 50).empty());
}

TEST_F(PenDisplaySim, BcdDeviceIsSetForEveryModel) {
  EXPECT_GT(std::stoi(command("attach 8534 bcd=0102")), 0);
  EXPECT_GT(std::stoi(command("attach 8420 bcd=0203")), 0);
  EXPECT_GT(std::stoi(command("attach 8807")), 0);
  // A refused attach must add no device, or the list below would have a fourth entry.
  EXPECT_EQ(command("attach 8534 bcd=zz"), "error -2 bad argument");
  hid_device_info* list = hid_enumerate(0x0B57, 0);
  std::vector<unsigned> bcd;
  for (hid_device_info* n = list; n; n = n->next) bcd.push_back(n->release_number);
  hid_free_enumeration(list);
  // The value is read as hexadecimal, and a device attached without one reports 0x0100.
  EXPECT_EQ(bcd, (std::vector<unsigned>{0x0102, 0x0203, 0x0100}));
}

TEST_F(PenDisplaySim, Pad8816AnswersItsIdentityRequestOnlyWithAnIdentitySet) {
  int d = attach(0x8816);
  const Bytes req = hex("03 EE 00 00 02 F3 03 F2", 22);
  EXPECT_EQ(hid_send_feature_report(h_, req.data(), req.size()), 22);
  // No identity has been set yet, so the pad stays quiet, though the transcript check below shows
  // that it knew the request.
  EXPECT_TRUE(read(64, 50).empty());
  const Bytes id = hex("02 88 03 01 02 04 05 06");
  ASSERT_EQ(devsim_pad_set_identity(d, id.data(), id.size(), 0), 0);
  EXPECT_EQ(hid_send_feature_report(h_, req.data(), req.size()), 22);
  // This 8-byte identity is the whole answer and comes back unchanged.
  EXPECT_EQ(read(64), id);
  Bytes longer = req;
  longer.push_back(0);
  EXPECT_EQ(hid_send_feature_report(h_, longer.data(), longer.size()), 23);
  char* t = devsim_transcript_text();
  std::string tr = t;
  devsim_free(t);
  // The " t" after the 22nd byte ties the match to the request of the right length, since the
  // 23-byte one goes on with another 00. That longer one must be the unrecognised entry.
  EXPECT_EQ(tr.find("UNRECOGNISED id=3 03 EE 00 00 02 F3 03 F2 00 00 00 00 00 00 00 00 00 00 00 "
                    "00 00 00 t"),
            std::string::npos)
      << tr;
  EXPECT_NE(tr.find("UNRECOGNISED id=3"), std::string::npos) << tr;
}

}  // namespace
