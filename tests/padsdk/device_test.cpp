// Internal device layer against simulated pads: opening, the command senders
// with their transport and retries, and the identity read.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commandsend.h"
#include "discovery.h"
#include "hidbackend.h"
#include "sdkstate.h"
#include "reader.h"
#include "sdktest.h"

using namespace zqkvo;
using namespace sdktest;

namespace {

// These tests work on the device layer's own globals, such as g_hDevice, m_pid and g_nSerial,
// which outlive a test. The state is therefore reset on both sides of each test, where the API
// tests reload the library.
class PadsdkDevice : public testing::Test {
 protected:
  void SetUp() override {
    devsim_reset();
    resetSdk();
    removeLog();
  }
  void TearDown() override {
    // The open handle is closed before the simulator drops the device behind it.
    resetSdk();
    devsim_reset();
  }
  // Closes the handle and clears the pointer before UnInit, so that no stale handle remains in the
  // globals. Tests with several rounds call it before resetting the simulator.
  static void resetSdk() {
    if (g_hDevice != nullptr) zq_hid_close(g_hDevice);
    g_hDevice = nullptr;
    UnInit();
  }
  // Attaches a pad, opens it and clears the transcript.
  int openPad(std::uint16_t pid, int flags = 0) {
    const int dev = devsim_attach_pad_ex(pid, flags);
    EXPECT_GT(dev, 0);
    EXPECT_EQ(Init(), 1);
    // Drops whatever the opening recorded, so that sentReports() afterwards holds just what the
    // test itself sends.
    devsim_transcript_clear();
    return dev;
  }
};

// ---- opening ---------------------------------------------------------------

TEST_F(PadsdkDevice, InitWithoutPadGivesMinus2) {
  EXPECT_EQ(Init(), -2);
  EXPECT_EQ(g_hDevice, nullptr);
  EXPECT_EQ(countLog("device not exist"), 1);
}

TEST_F(PadsdkDevice, InitOpenFailureGivesMinus4) {
  const int dev = devsim_attach_pad(0x8421);
  ASSERT_EQ(devsim_fault(dev, DEVSIM_FAULT_OPEN, 1), 0);
  EXPECT_EQ(Init(), -4);
  EXPECT_EQ(g_hDevice, nullptr);
  EXPECT_EQ(m_pid, 0x8421);  // found, just not opened
  EXPECT_EQ(countLog("fileopen fail"), 1);
}

TEST_F(PadsdkDevice, InitOpensEachModelAndEmptiesQueues) {
  for (std::uint16_t pid : {0x8420, 0x8421, 0x8816, 0x880F}) {
    SCOPED_TRACE(pid);
    resetSdk();
    devsim_reset();
    devsim_attach_pad(pid);
    // A leftover packet and a non-zero counter are planted before each open, to show that Init
    // clears them and does not merely find them empty.
    m_pDatas.push(tagZQPACKET{1, 1, 1, 1});
    g_nPoint = 5;
    ASSERT_EQ(Init(), 1);
    EXPECT_NE(g_hDevice, nullptr);
    EXPECT_EQ(m_pid, pid);
    EXPECT_EQ(m_pDatas.size(), 0u);
    EXPECT_EQ(g_nPoint, 0);
  }
  // The handle of the last round is still open here, yet the USB context and descriptors used
  // during the opening have to be gone.
  devsim_counters c{};
  devsim_get_counters(&c);
  EXPECT_EQ(c.usb_contexts_live, 0);  // the transport look-up released its context
  EXPECT_EQ(c.config_descs_live, 0);
}

TEST_F(PadsdkDevice, UnInitForgetsPadAndIdentity) {
  openPad(0x8420);
  // Fills the identity first, so that the zero count below shows it was forgotten.
  ASSERT_EQ(getSerial(false), 1);
  g_decoder.bSignOK = true;
  zq_hid_close(g_hDevice);
  g_hDevice = nullptr;
  UnInit();
  EXPECT_EQ(m_pid, 0);
  EXPECT_EQ(g_nSerial, 0);
  EXPECT_FALSE(g_decoder.bSignOK);
}

// A reader that ends at once (its pad pulled as the signing starts) has
// cleared bThread before the opener looks; it still counts as started.
TEST_F(PadsdkDevice, ReaderThatEndsAtOnceStillCountsAsStarted) {
  // With m_init at 0 no signing is running, which is what makes the reader thread return straight
  // away.
  ASSERT_EQ(m_init, 0);
  // Taken before the thread starts. The wait compares start counts and not bThread, so a reader
  // that has come and gone is still noticed.
  const unsigned before = readerStarts();
  std::thread reader(ReadThread, std::uint16_t{0x8816});  // no signing: ends at once
  reader.join();
  EXPECT_FALSE(bThread);
  // A zero wait is enough, because join() has returned and the start is already counted.
  EXPECT_TRUE(waitReaderStarted(before, std::chrono::milliseconds(0)));
  // Measured from the current count no new reader starts, so the wait runs out after 20 ms and
  // reports false.
  EXPECT_FALSE(waitReaderStarted(readerStarts(), std::chrono::milliseconds(20)));
}

// ---- senders: bytes and transport --------------------------------------------

const Bytes kSign8 = hex("05 03 00 00 00 00 00 08");
// In these 8-byte commands the last byte equals the sum of the seven before it: 05 + 04 = 09 here,
// and 05 + 03 + 21 = 29 in the next one.
const Bytes kStart8 = hex("05 04 00 00 00 00 00 09");
const Bytes kClear8 = hex("05 03 21 00 00 00 00 29");
// 62 bytes are written out and hex() adds two zeros to reach the 64 that are sent.
const Bytes kSign64 =
    hex("01 0C 00 00 00 00 00 00 00 00 00 00 00 00"
        " 00 00 5E 19 DE 27 9F 03  FF 7F FF 7F 00 00 00 00  FF 7F FF 7F 00 00 00 00"
        " E3 20 AB 19 FA 05 05 03  FF 7F FF 7F 00 00 00 00  4F 1A AB 19 FA 05 05 03",
        64);
const Bytes kStart64 = hex("01 09", 64);
const Bytes kFpr64 = hex("01 0D", 64);
const Bytes kIdent64 = hex("01 F1", 64);

// A model and transport with the reports that the six senders, called in a fixed order, must leave
// in the transcript.
struct SenderCase {
  const char* name;
  std::uint16_t pid;
  int flags;
  std::vector<Sent> expected;  // from: sign, start, fingerprint, clear, LED off, identity
};

constexpr int F = DEVSIM_T_FEATURE_SET;
constexpr int I = DEVSIM_T_INTR_OUT;

// A model without a certain command sends nothing for it and still reports success, so the lists
// are shorter than the six calls. The 880F gives three reports: sign, start and identity.
TEST_F(PadsdkDevice, SendersPerModelAndTransport) {
  const SenderCase cases[] = {
      {"8420",
       0x8420,
       0,
       {{F, 5, hex("05 11 70")},
        {F, 5, hex("05 22 70")},
        {F, 5, hex("05 FF 70")},
        {F, 5, hex("05 33 70")},
        {F, 5, hex("05 88 70")}}},
      {"8421",
       0x8421,
       0,
       {{F, 5, kSign8}, {F, 5, kStart8}, {F, 5, kClear8}, {F, 5, hex("05 05 0A 00 00 00 00 14")}}},
      {"8816",
       0x8816,
       0,
       {{F, 5, kSign8}, {F, 5, kStart8}, {F, 5, kClear8}, {F, 5, hex("05 05 06 00 00 00 00 10")}}},
      {"880F interrupt OUT", 0x880F, 0, {{I, 1, kSign64}, {I, 1, kStart64}, {I, 1, kIdent64}}},
      {"880F without interrupt OUT",
       0x880F,
       DEVSIM_PAD_NO_INTR_OUT,
       {{F, 1, kSign64}, {F, 1, kStart64}, {F, 1, kIdent64}}},
      {"8807", 0x8807, 0, {{I, 1, kSign64}, {I, 1, kStart64}, {I, 1, kFpr64}, {I, 1, kIdent64}}},
      {"8807 without interrupt OUT",
       0x8807,
       DEVSIM_PAD_NO_INTR_OUT,
       {{F, 1, kSign64}, {F, 1, kStart64}, {F, 1, kFpr64}, {F, 1, kIdent64}}},
  };
  for (const SenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    resetSdk();
    devsim_reset();
    openPad(c.pid, c.flags);
    // Only the sign of the result is checked, since 0 is the valid answer for a command the model
    // lacks.
    EXPECT_GE(enterSignMode(), 0);
    EXPECT_GE(enterLogoMode(), 0);
    EXPECT_GE(enterFprMode(), 0);
    EXPECT_GE(clearSign(), 0);
    EXPECT_GE(sendCloseLED(), 0);
    EXPECT_GE(sendIdentityRequest(), 0);
    const std::vector<Sent> sent = sentReports();
    // Stops on a count mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(sent.size(), c.expected.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i], c.expected[i]) << i;
      // Whichever transport is chosen, a report must not go out as an output report over the
      // control pipe.
      EXPECT_NE(sent[i].kind, DEVSIM_T_OUTPUT_SET);
    }
  }
}

// A sender returns the length of its report, 64 bytes on the 880F and 8 on the 8421. A negative
// value means failure, and 0 means there was nothing to send.
TEST_F(PadsdkDevice, SenderResultIsTheSentLength) {
  openPad(0x880F);
  EXPECT_EQ(enterSignMode(), 64);
  resetSdk();
  devsim_reset();
  openPad(0x8421);
  EXPECT_EQ(enterSignMode(), 8);
  EXPECT_EQ(sendCloseLED(), 0);  // no LED command: nothing sent, success
  EXPECT_EQ(countLog("  send signmode cmd 8"), 1);
}

TEST_F(PadsdkDevice, SignModeRetriesAFailedSend) {
  for (int flags : {0, int(DEVSIM_PAD_NO_INTR_OUT)}) {
    SCOPED_TRACE(flags);
    resetSdk();
    devsim_reset();
    // The failure message is counted per round, so the log of the previous transport must not
    // remain.
    removeLog();
    const int dev = openPad(0x880F, flags);
    // Makes the first send fail. The retry has to repeat the complete command, which gives two
    // transcript entries and a normal result of 64.
    ASSERT_EQ(devsim_fault(dev, DEVSIM_FAULT_SEND_NTH, 1), 0);
    EXPECT_EQ(enterSignMode(), 64);
    const std::vector<Sent> sent = sentReports();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].result, -1);
    EXPECT_EQ(sent[1].bytes, kSign64);
    EXPECT_EQ(countLog("send signmode cmd fail"), 1);
  }
}

TEST_F(PadsdkDevice, SendersLogTheirFailures) {
  const int dev = openPad(0x8421);
  ASSERT_EQ(devsim_unplug(dev), 0);
  // Sign mode is tried three times, with a result line and a failure line logged for each try. The
  // start and clear commands below log a single failure each.
  EXPECT_EQ(enterSignMode(), -1);
  EXPECT_EQ(sentReports().size(), 3u);  // three sends at most
  EXPECT_EQ(countLog("  send signmode cmd -1"), 3);
  EXPECT_EQ(countLog("send signmode cmd fail"), 3);
  EXPECT_EQ(enterLogoMode(), -1);
  EXPECT_EQ(countLog("send start mode cmd fail"), 1);
  EXPECT_EQ(clearSign(), -1);
  EXPECT_EQ(countLog("send clear cmd fail"), 1);
  EXPECT_EQ(enterFprMode(), 0);  // no fingerprint mode on this model: nothing to send
}

TEST_F(PadsdkDevice, SendWithoutOpenPadFails) {
  // The model is set by hand without opening anything, so the missing handle is what makes the
  // senders fail.
  m_pid = 0x8421;
  EXPECT_EQ(enterSignMode(), -1);
  EXPECT_EQ(sendIdentityRequest(), -1);
}

// ---- HID backend -------------------------------------------------------------

TEST_F(PadsdkDevice, ReportIdZeroStaysOnTheWire) {
  for (int flags : {0, int(DEVSIM_PAD_NO_INTR_OUT)}) {
    SCOPED_TRACE(flags);
    resetSdk();
    devsim_reset();
    openPad(0x880F, flags);
    // The leading 00 has to be sent and counted like any other byte: three bytes in, three in the
    // transcript and a result of 3.
    const Bytes data = hex("00 AA BB");
    EXPECT_EQ(zq_hid_write(g_hDevice, data.data(), data.size()), 3);
    const std::vector<Sent> sent = sentReports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, flags ? DEVSIM_T_FEATURE_SET : DEVSIM_T_INTR_OUT);
    EXPECT_EQ(sent[0].bytes, data);
  }
  // The handle from the last round is still open, so this -1 is due to the null data. The next
  // line checks the null handle.
  EXPECT_EQ(zq_hid_write(g_hDevice, nullptr, 3), -1);
  EXPECT_EQ(zq_hid_write(nullptr, hex("01").data(), 1), -1);
}

// Two pads of one vendor are attached, 8421 first. The product argument is a filter when non-zero,
// and a serial narrows the choice further.
TEST_F(PadsdkDevice, OpenByVendorWithProductInAndOut) {
  devsim_device_desc other{};
  other.vid = 0x0B57;
  other.pid = 0x8420;
  other.num_ifaces = 1;
  other.ifaces[0] = {3, 1, 0x81, 0, 3, 0, 0, 0};
  other.is_hid = 1;
  other.serial = "PAD-2";
  const int pad = devsim_attach_pad(0x8421);
  const int second = devsim_attach(&other);
  ASSERT_GT(second, 0);

  std::uint16_t pid = 0;  // any product: the first listed, written back
  hid_device* h = zq_hid_open(0x0B57, &pid, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(pid, 0x8421);
  zq_hid_close(h);

  // Product and serial both point at the second pad, so being listed first gives the 8421 no
  // advantage here.
  pid = 0x8420;
  h = zq_hid_open(0x0B57, &pid, L"PAD-2");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(pid, 0x8420);
  zq_hid_close(h);

  pid = 0;  // with a serial the product id is left alone
  h = zq_hid_open(0x0B57, &pid, L"PAD-2");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(pid, 0);
  zq_hid_close(h);

  // The product exists but no pad has this serial, so nothing is opened.
  pid = 0x8420;
  EXPECT_EQ(zq_hid_open(0x0B57, &pid, L"PAD-9"), nullptr);
  // An absent product gives null and leaves the caller's value as it was. A null product pointer,
  // tried next, is refused too.
  pid = 0x8807;
  EXPECT_EQ(zq_hid_open(0x0B57, &pid, nullptr), nullptr);
  EXPECT_EQ(pid, 0x8807);
  EXPECT_EQ(zq_hid_open(0x0B57, nullptr, nullptr), nullptr);
  // Every successful open was paired with a close, so a count above zero would mean that a failed
  // open had kept a handle.
  EXPECT_EQ(devsim_open_count(pad), 0);
  EXPECT_EQ(devsim_open_count(second), 0);
}

// ---- identity --------------------------------------------------------------

TEST_F(PadsdkDevice, IdentityOfEachModel) {
  // The 842x models give 8 identity bytes and the 880F and 8807 give 16, the latter with B5 as the
  // fifth byte.
  struct Row {
    std::uint16_t pid;
    int count;
    Bytes identity;
  } rows[] = {
      {0x8420, 8, hex("02 88 01 34 12 07 78 56")},
      {0x8421, 8, hex("02 88 01 34 12 07 78 56")},
      {0x880F, 16, hex("10 32 54 76 B5 01 23 45 67 89 AB CD EF 12 34 56")},
      {0x8807, 16, hex("10 32 54 76 B5 01 23 45 67 89 AB CD EF 12 34 56")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pid);
    resetSdk();
    devsim_reset();
    openPad(r.pid);
    EXPECT_EQ(getSerial(false), 1);
    // The count must be right before it is used as the length of the comparison below.
    ASSERT_EQ(g_nSerial, r.count);
    EXPECT_EQ(Bytes(g_bSerial, g_bSerial + g_nSerial), r.identity);
    // Cached: a second read sends nothing.
    devsim_transcript_clear();
    EXPECT_EQ(getSerial(false), 1);
    EXPECT_TRUE(sentReports().empty());
  }
}

// A request that cannot be sent is an error even with the argument true, which in the next test
// lets an unanswered request pass.
TEST_F(PadsdkDevice, IdentitySendFailureGivesMinus14) {
  const int dev = openPad(0x8420);
  ASSERT_EQ(devsim_fault(dev, DEVSIM_FAULT_SEND_NTH, 1), 0);
  EXPECT_EQ(getSerial(true), -14);
  EXPECT_EQ(countLog("send gedit cmd fail"), 1);
}

TEST_F(PadsdkDevice, UnansweredIdentityFailsOnlyForDeviceInfo) {
  const int dev = openPad(0x880F);
  ASSERT_EQ(devsim_fault(dev, DEVSIM_FAULT_SILENT, 1), 0);
  // The result is 1 although nothing was read, so callers have to look at g_nSerial to know
  // whether there is an identity.
  EXPECT_EQ(getSerial(true), 1);  // opening goes on without an identity
  EXPECT_EQ(g_nSerial, 0);
  EXPECT_EQ(countLog("  getserial"), 1);
  // Three reads in a row go unanswered, each followed by its own retry message, while the start of
  // the identity read is logged once.
  EXPECT_EQ(countLog("read serial no response"), 3);
  EXPECT_EQ(countLog("read serial again"), 3);
}

TEST_F(PadsdkDevice, GarbledIdentityIsRejected) {
  const int dev = openPad(0x8421);
  ASSERT_EQ(devsim_fault(dev, DEVSIM_FAULT_GARBLE, 1), 0);
  // An answer that arrives but is malformed gives -10, and none of its bytes are kept.
  EXPECT_EQ(getSerial(false), -10);
  EXPECT_EQ(g_nSerial, 0);
  bool logged = false;
  // Compares only the beginning of each message, because more text follows this prefix.
  for (const std::string& m : logMessages()) logged |= m.rfind("id format error ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(PadsdkDevice, UnmarkedIdentityBlockIsRejected) {
  const int dev = openPad(0x8807);
  // Differs from the accepted identity in its fifth byte, 00 in place of B5, and that alone has to
  // cause the rejection.
  const Bytes id = hex("10 32 54 76 00 01 23 45 67 89 AB CD EF 12 34 56");  // no mark
  ASSERT_EQ(devsim_pad_set_identity(dev, id.data(), id.size(), 1), 0);
  EXPECT_EQ(getSerial(false), -10);
  EXPECT_EQ(g_nSerial, 0);
  EXPECT_EQ(countLog("id format error"), 1);
}

TEST_F(PadsdkDevice, PadWithoutIdentitySendsNothing) {
  openPad(0x8816);
  // A model without an identity counts as success, so opening it is not held up by a request it
  // would not answer.
  EXPECT_EQ(getSerial(true), 1);
  EXPECT_TRUE(sentReports().empty());
}

}  // namespace
