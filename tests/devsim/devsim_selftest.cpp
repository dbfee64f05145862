// Self-tests of the device simulator: firmware command tables, hidapi and
// libusb stand-in semantics, faults, transcript and the stroke player.
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../padsdk/idcodec.h"
#include "devsim.h"
#include "threadwait.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Spaces may stand between byte pairs but not inside one. A lone last digit is dropped, and
// std::stoi throws on a pair that doesn't start with a hex digit.
Bytes hex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return b;
}

// Builds the 64-byte sign command that the 880F and 8807 cases share. The six rectangles fill
// bytes 14 to 61; what isn't set here stays zero, and the simulated firmware refuses a command
// with a changed rectangle.
Bytes signCmd64() {
  Bytes c(64, 0);
  c[0] = 0x01;
  c[1] = 0x0C;
  const uint16_t r[6][4] = {{0, 6494, 10206, 927},  {0x7FFF, 0x7FFF, 0, 0},
                            {0x7FFF, 0x7FFF, 0, 0}, {8419, 6571, 1530, 773},
                            {0x7FFF, 0x7FFF, 0, 0}, {6735, 6571, 1530, 773}};
  for (int s = 0; s < 6; ++s)
    for (int k = 0; k < 4; ++k) {
      // Each value goes out low byte first. Row 0, column 1 is 6494 = 0x195E, so c[16] is 5E and
      // c[17] is 19.
      c[14 + 8 * s + 2 * k] = static_cast<uint8_t>(r[s][k]);
      c[15 + 8 * s + 2 * k] = static_cast<uint8_t>(r[s][k] >> 8);
    }
  return c;
}

// Commands without parameters are just these two bytes and 62 zeros. The expected 64-byte answers
// have the same form, so this builds both.
Bytes cmd64(uint8_t type) {
  Bytes c(64, 0);
  c[0] = 0x01;
  c[1] = type;
  return c;
}

// Copies the text before handing the buffer back to devsim_free, so callers have nothing to
// release.
std::string transcript() {
  char* t = devsim_transcript_text();
  std::string s = t;
  devsim_free(t);
  return s;
}

// Every test starts from a reset simulator with hidapi initialised and ends with a leak check. A
// test therefore has to close each handle and free each list and descriptor it obtained, even when
// the device has been unplugged.
class Devsim : public ::testing::Test {
 protected:
  void SetUp() override {
    devsim_reset();
    ASSERT_EQ(hid_init(), 0);
  }
  void TearDown() override {
    // hid_exit comes before the counters are read, so the figures describe the state after
    // shutdown.
    hid_exit();
    devsim_counters c;
    devsim_get_counters(&c);
    EXPECT_EQ(c.open_handles, 0);
    EXPECT_EQ(c.device_lists, c.device_lists_freed);
    EXPECT_EQ(c.usb_devices_live, 0);
    EXPECT_EQ(c.config_descs_live, 0);
  }
  // EXPECT doesn't stop the test, so a failed open hands null back to the caller. ASSERT can't be
  // used here because it returns void.
  hid_device* openPad(uint16_t pid) {
    hid_device* h = hid_open(0x0B57, pid, nullptr);
    EXPECT_NE(h, nullptr);
    return h;
  }
  // Reads one report (up to 64 bytes) within 300 ms; empty when none came.
  static Bytes readReport(hid_device* h, int ms = 300) {
    uint8_t buf[64];
    int n = hid_read_timeout(h, buf, sizeof buf, ms);
    // A time-out (0) and a read error (-1) both become an empty result. Tests that must tell them
    // apart call hid_read_timeout directly.
    return n > 0 ? Bytes(buf, buf + n) : Bytes();
  }
};

// Selects hid_send_feature_report or hid_write for a command case.
enum Transport { FEATURE, WRITE };

// One command sent to a newly attached pad, with all that can be observed afterwards: the answer,
// the transcript entry and the mode.
struct CommandCase {
  const char* name;
  uint16_t pid;
  // Passed to devsim_attach_pad_ex; 0 gives the plain model, DEVSIM_PAD_NO_INTR_OUT one without
  // the interrupt OUT endpoint.
  int flags;
  Transport how;
  Bytes cmd;
  Bytes reply;  // empty: no answer
  bool taken;   // false: recorded as unrecognised
  int mode;     // mode afterwards
};

// A new pad is in logo mode, so a refused command must leave DEVSIM_MODE_LOGO behind. The accepted
// logo cases can't show a mode change for the same reason; there the answer is the evidence.
std::vector<CommandCase> commandCases() {
  const Bytes none;
  Bytes sign8421 = hex("02 03 00 00 00 00 00 05");
  // The answer to a 64-byte command repeats only its first two bytes. The rectangles of the sign
  // command don't come back.
  Bytes r64c = cmd64(0x0C), r64_9 = cmd64(0x09), r64d = cmd64(0x0D);
  // 05 + 03 is 08, so a last byte of 09 breaks the checksum while everything else matches the sign
  // command.
  Bytes bad_sum = hex("05 03 00 00 00 00 00 09");
  Bytes sign64 = signCmd64();
  Bytes sign64_bad = sign64;
  // Byte 38 is the low byte of 8419 (0x20E3), so E3 becomes E2 and the value 8418.
  sign64_bad[14 + 8 * 3] ^= 1;  // OK-key rectangle moved by one unit
  return {
      {"8420 sign", 0x8420, 0, FEATURE, hex("05 11 70"), hex("02 55 05 11 70 FF FF FF"), true,
       DEVSIM_MODE_SIGN},
      {"8420 logo", 0x8420, 0, FEATURE, hex("05 22 70"), hex("02 55 05 22 70 FF FF FF"), true,
       DEVSIM_MODE_LOGO},
      {"8420 fpr", 0x8420, 0, FEATURE, hex("05 FF 70"), hex("02 55 05 FF 70 FF FF FF"), true,
       DEVSIM_MODE_FPR},
      {"8420 clear", 0x8420, 0, FEATURE, hex("05 33 70"), none, true, DEVSIM_MODE_LOGO},
      {"8420 identity", 0x8420, 0, FEATURE, hex("05 88 70"), hex("02 88 01 34 12 07 78 56"), true,
       DEVSIM_MODE_LOGO},
      {"8420 padded to 8 bytes", 0x8420, 0, FEATURE, hex("05 11 70 00 00 00 00 86"), none, false,
       DEVSIM_MODE_LOGO},
      {"8420 by hid_write", 0x8420, 0, WRITE, hex("05 11 70"), none, false, DEVSIM_MODE_LOGO},
      {"8421 sign", 0x8421, 0, FEATURE, hex("05 03 00 00 00 00 00 08"), sign8421, true,
       DEVSIM_MODE_SIGN},
      {"8421 logo", 0x8421, 0, FEATURE, hex("05 04 00 00 00 00 00 09"),
       hex("02 04 00 00 00 00 00 06"), true, DEVSIM_MODE_LOGO},
      {"8421 clear", 0x8421, 0, FEATURE, hex("05 03 21 00 00 00 00 29"), none, true,
       DEVSIM_MODE_LOGO},
      {"8421 identity", 0x8421, 0, FEATURE, hex("05 05 0A 00 00 00 00 14"),
       hex("02 88 01 34 12 07 78 56"), true, DEVSIM_MODE_LOGO},
      {"8421 bad checksum", 0x8421, 0, FEATURE, bad_sum, none, false, DEVSIM_MODE_LOGO},
      {"8421 short", 0x8421, 0, FEATURE, hex("05 03 00 00 00 00 08"), none, false,
       DEVSIM_MODE_LOGO},
      {"8421 has no LED command", 0x8421, 0, FEATURE, hex("05 05 06 00 00 00 00 10"), none, false,
       DEVSIM_MODE_LOGO},
      {"8421 by hid_write", 0x8421, 0, WRITE, hex("05 03 00 00 00 00 00 08"), none, false,
       DEVSIM_MODE_LOGO},
      {"8816 sign", 0x8816, 0, FEATURE, hex("05 03 00 00 00 00 00 08"), sign8421, true,
       DEVSIM_MODE_SIGN},
      {"8816 LED off", 0x8816, 0, FEATURE, hex("05 05 06 00 00 00 00 10"),
       hex("02 05 06 00 00 00 00 0D"), true, DEVSIM_MODE_LOGO},
      {"8816 has no identity", 0x8816, 0, FEATURE, hex("05 05 0A 00 00 00 00 14"), none, false,
       DEVSIM_MODE_LOGO},
      {"880F sign", 0x880F, 0, WRITE, sign64, r64c, true, DEVSIM_MODE_SIGN},
      {"880F sign, wrong rectangle", 0x880F, 0, WRITE, sign64_bad, none, false, DEVSIM_MODE_LOGO},
      {"880F logo", 0x880F, 0, WRITE, cmd64(0x09), r64_9, true, DEVSIM_MODE_LOGO},
      {"880F has no fpr mode", 0x880F, 0, WRITE, cmd64(0x0D), none, false, DEVSIM_MODE_LOGO},
      {"880F as Feature with OUT endpoint", 0x880F, 0, FEATURE, sign64, none, false,
       DEVSIM_MODE_LOGO},
      {"880F without OUT: Feature", 0x880F, DEVSIM_PAD_NO_INTR_OUT, FEATURE, sign64, r64c, true,
       DEVSIM_MODE_SIGN},
      {"880F without OUT: hid_write", 0x880F, DEVSIM_PAD_NO_INTR_OUT, WRITE, sign64, none, false,
       DEVSIM_MODE_LOGO},
      {"8807 fpr", 0x8807, 0, WRITE, cmd64(0x0D), r64d, true, DEVSIM_MODE_FPR},
      {"8807 63 bytes", 0x8807, 0, WRITE, Bytes(sign64.begin(), sign64.end() - 1), none, false,
       DEVSIM_MODE_LOGO},
  };
}

// Runs each row on its own pad. Being carried by the transport and being understood by the
// firmware are checked separately, because a refused command still counts as sent.
TEST_F(Devsim, CommandsAreMatchedByteForByteAndAnsweredPerModel) {
  for (const auto& c : commandCases()) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's pad and transcript. Otherwise an old UNRECOGNISED line would
    // decide the check below.
    devsim_reset();
    int dev = devsim_attach_pad_ex(c.pid, c.flags);
    ASSERT_GT(dev, 0);
    hid_device* h = openPad(c.pid);
    ASSERT_NE(h, nullptr);
    int rc = c.how == FEATURE ? hid_send_feature_report(h, c.cmd.data(), c.cmd.size())
                              : hid_write(h, c.cmd.data(), c.cmd.size());
    // The full length is expected for refused commands too, so the return code can't tell a caller
    // whether the pad obeyed.
    EXPECT_EQ(rc, static_cast<int>(c.cmd.size()));
    // When no answer is due the read has to run into its time-out, so those rows wait only 50 ms.
    Bytes got = readReport(h, c.reply.empty() ? 50 : 300);
    EXPECT_EQ(got, c.reply);
    EXPECT_EQ(devsim_pad_mode(dev), c.mode);
    // The two sides are opposites: an accepted command must leave no UNRECOGNISED line, and a
    // refused one must leave one.
    EXPECT_EQ(transcript().find("UNRECOGNISED") != std::string::npos, !c.taken) << transcript();
    hid_close(h);
  }
}

// Without an OUT endpoint hidapi sends the data as an Output report over the control pipe. The
// bytes are a valid sign command, but this pad takes commands only as Feature reports.
TEST_F(Devsim, StockHidWriteOnPadWithoutOutEndpointIsAnIgnoredOutputReport) {
  devsim_attach_pad(0x8421);
  hid_device* h = openPad(0x8421);
  Bytes cmd = hex("05 03 00 00 00 00 00 08");
  EXPECT_EQ(hid_write(h, cmd.data(), cmd.size()), 8);
  hid_close(h);
  // One send leaves two lines: the transfer with its 8 bytes, then the firmware's refusal with
  // r=0.
  EXPECT_EQ(transcript(),
            "1 OUTPUT_SET id=5 05 03 00 00 00 00 00 08 t=1000 r=8\n"
            "1 UNRECOGNISED id=5 05 03 00 00 00 00 00 08 t=1000 r=0\n");
}

// Sets one identity first mixed and then raw, and reads both back with the same request.
TEST_F(Devsim, IdentityOf64BytePadsIsMixedAndRestorable) {
  int dev = devsim_attach_pad(0x8807);
  const uint8_t id[16] = {0x5A, 1, 2, 3, 0xFF, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // The last argument chooses the form: 0 mixes the identity before it is sent, 1 sends the block
  // as given.
  ASSERT_EQ(devsim_pad_set_identity(dev, id, 16, 0), 0);
  hid_device* h = openPad(0x8807);
  Bytes q = cmd64(0xF1);
  ASSERT_EQ(hid_write(h, q.data(), q.size()), 64);
  Bytes r = readReport(h);
  ASSERT_EQ(r.size(), 64u);
  EXPECT_EQ(r[1], 0xF1);
  uint8_t back[16];
  // The identity takes bytes 16 to 31 of the answer. idcodec::restore must undo the mixing
  // exactly.
  ASSERT_TRUE(idcodec::restore(&r[16], back));
  EXPECT_EQ(0, memcmp(back, id, 16));
  EXPECT_NE(0, memcmp(&r[16], id, 16));  // not sent in clear

  ASSERT_EQ(devsim_pad_set_identity(dev, id, 16, 1), 0);  // raw block
  // The same handle and request are used again, so a changed identity takes effect without
  // reopening the pad.
  ASSERT_EQ(hid_write(h, q.data(), q.size()), 64);
  r = readReport(h);
  ASSERT_EQ(r.size(), 64u);
  EXPECT_EQ(0, memcmp(&r[16], id, 16));

  const uint8_t unmixable[16] = {0};
  // Mixing can refuse a value, and this model also refuses an identity of 8 bytes.
  EXPECT_EQ(devsim_pad_set_identity(dev, unmixable, 16, 0), DEVSIM_E_ARG);
  EXPECT_EQ(devsim_pad_set_identity(dev, id, 8, 0), DEVSIM_E_ARG);
  hid_close(h);
  // The 0x8816 refuses a 16-byte identity.
  EXPECT_EQ(devsim_pad_set_identity(devsim_attach_pad(0x8816), id, 16, 0), DEVSIM_E_ARG);
}

// One simulator call and the exact report it must put on the wire.
struct InputCase {
  const char* name;
  uint16_t pid;
  // Takes the device number from the attach call and returns the simulator's result code, where 0
  // means the report was accepted.
  std::function<int(int)> push;
  Bytes want;
};

// Covers the 8-byte layouts, which differ between models, and the 64-byte layout of 0x880F and
// 0x8807.
TEST_F(Devsim, InputReportBuildersUseEachModelsLayout) {
  Bytes pen64(64, 0), hover64(64, 0), leave64(64, 0), ok64(64, 0), clear64(64, 0), key7(64, 0);
  pen64[0] = 1;
  pen64[1] = 1;
  // The 64-byte layout splits each value into a high part and its low seven bits. x = 10206 gives
  // 79 and 94, since 79 * 128 + 94 = 10206; y = 6494 gives 50 and 94.
  pen64[2] = 10206 >> 7;
  pen64[3] = 10206 & 0x7F;
  pen64[4] = 6494 >> 7;
  pen64[5] = 6494 & 0x7F;
  pen64[6] = 11 >> 7;
  pen64[7] = 11;
  // Only the contact byte changes, so on this model a hovering pen still reports its pressure of
  // 11. The 8420 hover row passes 0 itself.
  hover64 = pen64;
  hover64[1] = 0;
  leave64[0] = 1;
  ok64[0] = 1;
  // A key report has 2 in byte 1 and the key code in byte 2: 3 for OK, 5 for clear, or the number
  // given to devsim_key_code.
  ok64[1] = 2;
  ok64[2] = 3;
  clear64 = ok64;
  clear64[2] = 5;
  key7 = ok64;
  key7[2] = 7;
  // The 8-byte pads send values low byte first: x = 100 is 64 00 and y = 956 is BC 03. In the
  // surface row, 6240 - 1000 = 5240 = 0x1478 is sent as 78 14.
  std::vector<InputCase> cases = {
      {"8420 pen", 0x8420, [](int d) { return devsim_pen(d, 100, 956, 512, 1); },
       hex("02 A1 64 00 BC 03 00 02")},
      {"8420 hover", 0x8420, [](int d) { return devsim_pen(d, 100, 956, 0, 0); },
       hex("02 A0 64 00 BC 03 00 00")},
      {"8420 leave", 0x8420, [](int d) { return devsim_pen_leave(d); },
       hex("02 E0 00 00 00 00 00 00")},
      {"8420 OK", 0x8420, [](int d) { return devsim_key(d, DEVSIM_KEY_OK); },
       hex("02 55 FF FF FF FF 00 FF")},
      {"8420 clear", 0x8420, [](int d) { return devsim_key(d, DEVSIM_KEY_CLEAR); },
       hex("02 55 FF FF FF FF 00 00")},
      {"8421 raw", 0x8421, [](int d) { return devsim_pen(d, 0, 4160, 300, 1); },
       hex("02 A1 00 00 40 10 2C 01")},
      // surface (4160, 1000) is raw x = 6240 - 1000, raw y = 4160
      {"8421 surface", 0x8421, [](int d) { return devsim_pen_surface(d, 4160, 1000, 300, 1); },
       hex("02 A1 78 14 40 10 2C 01")},
      {"8421 OK", 0x8421, [](int d) { return devsim_key(d, DEVSIM_KEY_OK); },
       hex("02 03 12 00 00 00 00 17")},
      {"8816 clear", 0x8816, [](int d) { return devsim_key(d, DEVSIM_KEY_CLEAR); },
       hex("02 03 11 00 00 00 00 16")},
      {"880F pen in key bar", 0x880F, [](int d) { return devsim_pen(d, 10206, 6494, 11, 1); },
       pen64},
      {"880F hover", 0x880F, [](int d) { return devsim_pen(d, 10206, 6494, 11, 0); }, hover64},
      {"8807 leave", 0x8807, [](int d) { return devsim_pen_leave(d); }, leave64},
      {"8807 OK", 0x8807, [](int d) { return devsim_key(d, DEVSIM_KEY_OK); }, ok64},
      {"8807 clear", 0x8807, [](int d) { return devsim_key(d, DEVSIM_KEY_CLEAR); }, clear64},
      {"8807 other key", 0x8807, [](int d) { return devsim_key_code(d, 7); }, key7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devsim_reset();
    int dev = devsim_attach_pad(c.pid);
    hid_device* h = openPad(c.pid);
    // With nothing queued the read would only time out, so a refused call ends the test here.
    ASSERT_EQ(c.push(dev), 0);
    EXPECT_EQ(readReport(h), c.want);
    hid_close(h);
  }
  devsim_reset();
  int d8 = devsim_attach_pad(0x8421);
  // The 8421 has the OK and clear keys but takes no free key codes.
  EXPECT_EQ(devsim_key_code(d8, 3), DEVSIM_E_UNSUPPORTED);
  EXPECT_EQ(devsim_pen(d8, 70000, 0, 0, 1), DEVSIM_E_ARG);
  // The limit depends on the model. 40000 would fit in 16 bits, but its high part, 40000 >> 7 =
  // 312, doesn't fit in the one byte this layout gives it.
  EXPECT_EQ(devsim_pen(devsim_attach_pad(0x8807), 40000, 0, 0, 1), DEVSIM_E_ARG);
}

// Walks one handle through short, non-blocking, timed and blocking reads and then an unplug. The
// steps share one report queue, so each has to leave it empty for the next.
TEST_F(Devsim, HidReadSemantics) {
  int dev = devsim_attach_pad(0x8807);
  hid_device* h = openPad(0x8807);
  uint8_t buf[64];

  // A short read returns the first bytes and drops the rest of the report.
  devsim_key(dev, DEVSIM_KEY_OK);
  // The second report has another key code, so the next read shows whether it starts at a new
  // report or continues the cut one.
  devsim_key(dev, DEVSIM_KEY_CLEAR);
  ASSERT_EQ(hid_read_timeout(h, buf, 3, 100), 3);
  EXPECT_EQ(buf[2], 3);
  ASSERT_EQ(hid_read_timeout(h, buf, 64, 100), 64);
  EXPECT_EQ(buf[2], 5);

  // Non-blocking: 0 at once; the time-out is honoured in real time.
  ASSERT_EQ(hid_set_nonblocking(h, 1), 0);
  auto t = Clock::now();
  EXPECT_EQ(hid_read(h, buf, 64), 0);
  // An explicit time-out still waits although the handle is non-blocking. The elapsed time covers
  // both reads, and the lower limit of 115 ms leaves 5 ms of tolerance.
  EXPECT_EQ(hid_read_timeout(h, buf, 64, 120), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  EXPECT_GE(ms, 115);

  // A blocking read is woken by a report pushed from another thread.
  hid_set_nonblocking(h, 0);
  // Carries the reading thread's id to the pusher; 0 stands until the main thread has stored it.
  std::atomic<pid_t> reader{0};
  std::thread pusher([&] {
    // Pushing before the reader sleeps would let hid_read find a waiting report, and the wake-up
    // would go untested.
    ASSERT_TRUE(testwait::waitUntilBlocked(reader));
    devsim_pen(dev, 1, 2, 3, 1);
  });
  // Stored just before the read, so the blocked state the pusher sees is meant to be that of
  // hid_read.
  reader = testwait::threadId();
  EXPECT_EQ(hid_read(h, buf, 64), 64);
  pusher.join();

  // Unplug: queued reports first, then -1; sends fail.
  devsim_pen_leave(dev);
  ASSERT_EQ(devsim_unplug(dev), 0);
  EXPECT_EQ(hid_read(h, buf, 64), 64);
  // The handle is in blocking mode here, so this must return an error at once instead of waiting
  // for a device that has gone.
  EXPECT_EQ(hid_read(h, buf, 64), -1);
  Bytes q = cmd64(0x09);
  EXPECT_EQ(hid_write(h, q.data(), q.size()), -1);
  EXPECT_EQ(hid_open(0x0B57, 0x8807, nullptr), nullptr);
  hid_close(h);

  // Replug: listed again (last), fresh state, opens again.
  ASSERT_EQ(devsim_replug(dev), 0);
  h = openPad(0x8807);
  EXPECT_EQ(devsim_pad_mode(dev), DEVSIM_MODE_LOGO);
  hid_close(h);
}

// The list follows the order of attaching until devsim_move changes it.
TEST_F(Devsim, EnumerationFollowsBusOrderAndMove) {
  int a = devsim_attach_pad(0x8420);
  int b = devsim_attach_pad(0x8807);
  devsim_device_desc fp{};
  fp.vid = 0x2309;
  fp.pid = 0x0606;
  fp.num_ifaces = 1;
  // 8 isn't the HID interface class, which is 3, so hidapi must not list this device.
  fp.ifaces[0].iface_class = 8;
  fp.ifaces[0].alt_settings = 1;
  int c = devsim_attach(&fp);
  ASSERT_GT(c, 0);
  auto pids = [] {
    std::vector<uint16_t> v;
    // Product id 0 matches any product of the vendor.
    hid_device_info* l = hid_enumerate(0x0B57, 0);
    for (hid_device_info* n = l; n; n = n->next) v.push_back(n->product_id);
    hid_free_enumeration(l);
    return v;
  };
  EXPECT_EQ(pids(), (std::vector<uint16_t>{0x8420, 0x8807}));
  // Position 0 is the front of the bus, so b now comes before a.
  ASSERT_EQ(devsim_move(b, 0), 0);
  EXPECT_EQ(pids(), (std::vector<uint16_t>{0x8807, 0x8420}));
  EXPECT_EQ(hid_enumerate(0x2309, 0), nullptr);  // not a HID device
  // The fault is set with device number 0, not on one pad, and fails a single enumeration: the
  // next call returns null and the one after lists both pads again.
  ASSERT_EQ(devsim_fault(0, DEVSIM_FAULT_ENUMERATE, 1), 0);
  EXPECT_EQ(hid_enumerate(0, 0), nullptr);
  EXPECT_EQ(pids().size(), 2u);
  (void)a;
}

// Some faults are used up by one call, while others stay until set to 0. The steps rely on that,
// because one left on would disturb the next.
TEST_F(Devsim, FaultsOnSendsReadsAndAnswers) {
  int dev = devsim_attach_pad(0x8421);
  hid_device* h = openPad(0x8421);
  Bytes sign = hex("05 03 00 00 00 00 00 08");
  auto send = [&] { return hid_send_feature_report(h, sign.data(), sign.size()); };

  // Counting starts when the fault is set: the first send works, the second fails and the third
  // works again.
  devsim_fault(dev, DEVSIM_FAULT_SEND_NTH, 2);
  EXPECT_EQ(send(), 8);
  EXPECT_EQ(send(), -1);
  EXPECT_EQ(send(), 8);
  // Answers queue up while nobody reads, so two sends that arrived give exactly two reports.
  EXPECT_EQ(readReport(h).size(), 8u);
  EXPECT_EQ(readReport(h).size(), 8u);
  EXPECT_TRUE(readReport(h, 20).empty());  // the failed send reached nobody

  // The send itself still succeeds; only the answer is missing.
  devsim_fault(dev, DEVSIM_FAULT_SILENT, 1);
  EXPECT_EQ(send(), 8);
  EXPECT_TRUE(readReport(h, 50).empty());
  devsim_fault(dev, DEVSIM_FAULT_SILENT, 0);

  devsim_fault(dev, DEVSIM_FAULT_GARBLE, 1);
  EXPECT_EQ(send(), 8);
  // The second byte is inverted, 03 to FC, and the last byte stays 05, so the checksum no longer
  // fits.
  EXPECT_EQ(readReport(h), hex("02 FC 00 00 00 00 00 05"));
  devsim_fault(dev, DEVSIM_FAULT_GARBLE, 0);

  // A delayed answer is never early; how late it is depends on the machine.
  devsim_fault(dev, DEVSIM_FAULT_DELAY_MS, 150);
  const auto sent = Clock::now();
  EXPECT_EQ(send(), 8);
  // The long limit keeps a slow machine from failing the test; only the lower bound of 150 ms is
  // strict.
  EXPECT_EQ(readReport(h, 10000), hex("02 03 00 00 00 00 00 05"));
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(150));
  devsim_fault(dev, DEVSIM_FAULT_DELAY_MS, 0);

  // The report is queued before the fault is set. The first read fails once, and the second still
  // delivers all 8 bytes, so an error loses no data.
  devsim_pen(dev, 1, 1, 1, 1);
  devsim_fault(dev, DEVSIM_FAULT_READ_ERROR, 1);
  uint8_t buf[8];
  EXPECT_EQ(hid_read_timeout(h, buf, 8, 100), -1);
  EXPECT_EQ(hid_read_timeout(h, buf, 8, 100), 8);

  // The fault hits only the new open. The handle already held stays valid and is closed as usual.
  devsim_fault(dev, DEVSIM_FAULT_OPEN, 1);
  EXPECT_EQ(hid_open(0x0B57, 0x8421, nullptr), nullptr);
  hid_close(h);
}

// The player runs on its own after devsim_stroke, so the test waits for idle first and then reads
// the queued reports in order.
TEST_F(Devsim, StrokePlayerPacesReportsAndEndsWithLeave) {
  int dev = devsim_attach_pad(0x8421);
  hid_device* h = openPad(0x8421);
  devsim_point pts[] = {{100, 200, 300}, {110, 210, 310}, {120, 220, 320}};
  auto t = Clock::now();
  ASSERT_EQ(devsim_stroke(dev, pts, 3, 100), 0);
  ASSERT_EQ(devsim_wait_idle(dev, 2000), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  // Three points and the leave report have three gaps of 10 ms, about 30 ms together; 28 leaves a
  // little tolerance.
  EXPECT_GE(ms, 28);  // four reports 10 ms apart
  EXPECT_EQ(readReport(h), hex("02 A1 64 00 C8 00 2C 01"));
  EXPECT_EQ(readReport(h), hex("02 A1 6E 00 D2 00 36 01"));
  EXPECT_EQ(readReport(h), hex("02 A1 78 00 DC 00 40 01"));
  EXPECT_EQ(readReport(h), hex("02 E0 00 00 00 00 00 00"));
  hid_close(h);
}

// A pad and a vendor-specific scanner are looked at through libusb, then the pad is driven with
// transfers. Order matters: the kernel driver has to be detached before the interface can be
// claimed.
TEST_F(Devsim, LibusbSeesTheSameDevicesAndFirmware) {
  int pad = devsim_attach_pad(0x8807);
  devsim_device_desc scanner{};
  scanner.vid = 0x28ED;
  scanner.pid = 0x2043;
  scanner.device_class = 0xFF;
  scanner.num_ifaces = 1;
  scanner.ifaces[0] = {8, 2, 0x81, 0x02, 2, 2, 0, 0};
  int sc = devsim_attach(&scanner);
  // Makes the active-configuration request fail for the scanner, while reading the configuration
  // by index still works.
  ASSERT_EQ(devsim_set_no_active_config(sc, 1), 0);

  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device** list = nullptr;
  // The list follows the order of attaching: the pad is list[0] and the scanner list[1].
  ASSERT_EQ(libusb_get_device_list(ctx, &list), 2);

  libusb_config_descriptor* cfg = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(list[0], &cfg), 0);
  ASSERT_EQ(cfg->bNumInterfaces, 1);
  const libusb_interface_descriptor& alt = cfg->interface[0].altsetting[0];
  EXPECT_EQ(alt.bInterfaceClass, 3);
  ASSERT_EQ(alt.bNumEndpoints, 2);
  // The top bit of an endpoint address gives the direction: 0x81 is IN and 0x01 is OUT.
  EXPECT_EQ(alt.endpoint[0].bEndpointAddress, 0x81);
  EXPECT_EQ(alt.endpoint[1].bEndpointAddress, 0x01);
  EXPECT_EQ(alt.endpoint[1].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_INTERRUPT);
  libusb_free_config_descriptor(cfg);

  EXPECT_EQ(libusb_get_active_config_descriptor(list[1], &cfg), LIBUSB_ERROR_NOT_FOUND);
  ASSERT_EQ(libusb_get_config_descriptor(list[1], 0, &cfg), 0);
  EXPECT_EQ(cfg->interface[0].num_altsetting, 2);
  EXPECT_EQ(cfg->interface[0].altsetting[1].endpoint[0].bmAttributes & 3,
            LIBUSB_TRANSFER_TYPE_BULK);
  libusb_free_config_descriptor(cfg);
  libusb_device_descriptor dd;
  ASSERT_EQ(libusb_get_device_descriptor(list[1], &dd), 0);
  EXPECT_EQ(dd.bDeviceClass, 0xFF);

  libusb_device_handle* h = nullptr;
  ASSERT_EQ(libusb_open(list[0], &h), 0);
  // The 1 also drops the list's device references. The open handle holds its own, so the pad stays
  // usable.
  libusb_free_device_list(list, 1);
  EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);  // usbhid bound
  EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
  EXPECT_EQ(libusb_detach_kernel_driver(h, 0), 0);
  EXPECT_EQ(libusb_claim_interface(h, 0), 0);

  // Interrupt OUT and IN reach the same firmware as hidapi.
  Bytes sign = signCmd64();
  int done = 0;
  ASSERT_EQ(libusb_interrupt_transfer(h, 0x01, sign.data(), 64, &done, 1000), 0);
  EXPECT_EQ(done, 64);
  uint8_t in[64];
  ASSERT_EQ(libusb_interrupt_transfer(h, 0x81, in, 64, &done, 500), 0);
  // Byte 1 repeats the command type 0x0C, the sign answer seen through hidapi.
  EXPECT_EQ(in[1], 0x0C);
  EXPECT_EQ(devsim_pad_mode(pad), DEVSIM_MODE_SIGN);
  // The one answer has been read, so a further read finds nothing and times out.
  EXPECT_EQ(libusb_interrupt_transfer(h, 0x81, in, 64, &done, 30), LIBUSB_ERROR_TIMEOUT);

  // A Feature SET_REPORT on a pad that has its OUT endpoint is not a command.
  Bytes logo = cmd64(0x09);
  // 0x21 and 0x09 form a class request SET_REPORT to the interface, and 0x0301 means Feature
  // report number 1. The transfer reports all 64 bytes as sent although the firmware ignores them.
  EXPECT_EQ(libusb_control_transfer(h, 0x21, 0x09, 0x0301, 0, logo.data(), 64, 1000), 64);
  // An obeyed command would have switched to logo mode, so staying in sign mode shows it was
  // ignored.
  EXPECT_EQ(devsim_pad_mode(pad), DEVSIM_MODE_SIGN);
  unsigned char s[64];
  EXPECT_GT(libusb_get_string_descriptor_ascii(h, 1, s, sizeof s), 0);
  EXPECT_EQ(libusb_release_interface(h, 0), 0);
  libusb_close(h);
  libusb_exit(ctx);

  // The transcript names the kind of transfer, so both libusb routes can be told apart, and the
  // ignored command appears both as sent and as unrecognised.
  std::string t = transcript();
  EXPECT_NE(t.find("1 INTR_OUT id=1 01 0C"), std::string::npos) << t;
  EXPECT_NE(t.find("1 INTR_IN id=1 01 0C 00"), std::string::npos) << t;
  EXPECT_NE(t.find("1 FEATURE_SET id=1 01 09 00"), std::string::npos) << t;
  EXPECT_NE(t.find("1 UNRECOGNISED id=1 01 09 00"), std::string::npos) << t;
}

// The opposite of the pad with an OUT endpoint: here the Feature request is the command route and
// the interrupt endpoint doesn't exist.
TEST_F(Devsim, LibusbControlSetReportFeatureFor880FWithoutOut) {
  int pad = devsim_attach_pad_ex(0x880F, DEVSIM_PAD_NO_INTR_OUT);
  // A null context selects libusb's default one, so the same null has to be passed to libusb_exit.
  ASSERT_EQ(libusb_init(nullptr), 0);
  libusb_device_handle* h = libusb_open_device_with_vid_pid(nullptr, 0x0B57, 0x880F);
  ASSERT_NE(h, nullptr);
  Bytes sign = signCmd64();
  EXPECT_EQ(libusb_control_transfer(h, 0x21, 0x09, 0x0301, 0, sign.data(), 64, 1000), 64);
  EXPECT_EQ(devsim_pad_mode(pad), DEVSIM_MODE_SIGN);
  int done = 0;
  EXPECT_EQ(libusb_interrupt_transfer(h, 0x01, sign.data(), 64, &done, 1000),
            LIBUSB_ERROR_NOT_FOUND);
  libusb_close(h);
  libusb_exit(nullptr);
  devsim_counters c;
  devsim_get_counters(&c);
  // The counters are read after the close and the exit, so each open and initialisation must
  // already have its counterpart.
  EXPECT_EQ(c.usb_init, 1);
  EXPECT_EQ(c.usb_exit, 1);
  EXPECT_EQ(c.usb_contexts_live, 0);
  EXPECT_EQ(c.opens, c.closes);
}

// model_ns takes the whole of each transfer call, a read's wait for an
// answer included, on both stand-ins, and nothing outside them.
TEST_F(Devsim, ModelTimeIsTheTimeInsideTransferCalls) {
  devsim_attach_pad(0x8807);
  hid_device* hid = openPad(0x8807);
  ASSERT_EQ(libusb_init(nullptr), 0);
  libusb_device_handle* usb = libusb_open_device_with_vid_pid(nullptr, 0x0B57, 0x8807);
  ASSERT_NE(usb, nullptr);
  devsim_counters c;
  devsim_get_counters(&c);
  // Opening the pad through both libraries must not have added any time.
  EXPECT_EQ(c.model_ns, 0u);

  // Nothing comes in, so both reads wait out their 40 ms inside the call.
  uint8_t buf[64];
  int got = 0;
  auto t = Clock::now();
  EXPECT_EQ(hid_read_timeout(hid, buf, sizeof buf, 40), 0);
  auto inCalls = Clock::now() - t;
  // Restarting the clock keeps the check between the two calls out of the measured time, which is
  // the upper bound below.
  t = Clock::now();
  EXPECT_EQ(libusb_interrupt_transfer(usb, 0x81, buf, sizeof buf, &got, 40), LIBUSB_ERROR_TIMEOUT);
  inCalls += Clock::now() - t;
  devsim_get_counters(&c);
  // Two waits of 40 ms make at least 80,000,000 ns. The clock is read just outside the calls, so
  // the counter can't exceed that measurement either.
  EXPECT_GE(c.model_ns, 80'000'000u);
  EXPECT_LE(c.model_ns, static_cast<uint64_t>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(inCalls).count()));

  char* line = devsim_command("counters");
  // The space before the name keeps a longer name ending in model_ns from matching.
  EXPECT_NE(std::string(line).find(" model_ns=" + std::to_string(c.model_ns)), std::string::npos)
      << line;
  devsim_free(line);

  libusb_close(usb);
  libusb_exit(nullptr);
  hid_close(hid);
  // Both handles are closed before the reset, which must set the counter back to zero.
  devsim_reset();
  devsim_get_counters(&c);
  EXPECT_EQ(c.model_ns, 0u);
}

// The lines form one session: later ones name the devices that earlier ones attached, so their
// order matters.
TEST_F(Devsim, TextCommands) {
  struct Case {
    const char* line;
    const char* reply;
  };
  // The refused attach uses up no number, so the next device is 2. It isn't a pad and therefore
  // has no mode. The second unplug fails only because the first one worked.
  const Case cases[] = {
      {"attach 8421", "1"},
      {"attach 1234", "error -2 bad argument"},
      {"attach-desc vid=2309 pid=0606 iface=8,in=81:bulk,out=02:bulk", "2"},
      {"mode 1", "logo"},
      {"identity 1 0288013412077856", "ok"},
      {"identity 1 02880134", "error -2 bad argument"},
      {"key 1 ok", "ok"},
      {"mode 2", "error -5 not supported by this device"},
      {"fault 1 silent 1", "ok"},
      {"fault 1 bogus", "error -2 bad argument"},
      {"stroke 1 rate=500 10,20,30 40,50,60", "ok"},
      {"wait-idle 1 2000", "ok"},
      {"unplug 1", "ok"},
      {"unplug 1", "error -3 not possible now"},
      {"frobnicate", "error -2 unknown command"},
  };
  for (const auto& c : cases) {
    char* r = devsim_command(c.line);
    EXPECT_STREQ(r, c.reply) << c.line;
    // Error replies are allocated like any other and are released the same way.
    devsim_free(r);
  }
}

}  // namespace
