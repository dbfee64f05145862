// The exported discovery and identity calls of libzqkvo.so, loaded by file
// name the way its callers load it, against simulated USB devices.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdktest.h"
#include "zqkvo.h"

using namespace sdktest;

namespace {

// The library, loaded fresh for each test so that its process-global state
// starts empty.
class PadsdkApi : public testing::Test {
 protected:
  // Runs before each test, and again inside tests that call dlclose(lib_) first to get an empty
  // library. It also resets the simulator, so pads have to be attached after it, and it looks
  // every function up again because the old pointers lead into the unloaded copy.
  void SetUp() override {
    devsim_reset();
    removeLog();
    // RTLD_NOW makes an unresolved symbol fail here, at the load, and not in the middle of a test.
    // RTLD_LOCAL keeps the library's names out of the global scope, so they are reached through
    // this handle.
    lib_ = dlopen(ZQKVO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    status_ = sym<int (*)()>("ZQGetDeviceStatus");
    fprType_ = sym<int (*)(int*)>("ZQGetFprType");
    devInfo_ = sym<int (*)(tagZQDEVINFO*)>("ZQGetDeviceInfo");
    enumerate_ = sym<usb_device_info* (*)(unsigned short, unsigned short)>("usb_enumerate");
    freeEnum_ = sym<void (*)(usb_device_info*)>("usb_free_enumeration");
  }
  // The library goes first, while the simulated devices it may hold open still exist. The handle
  // is null when a test has already unloaded the library itself.
  void TearDown() override {
    if (lib_ != nullptr) dlclose(lib_);
    devsim_reset();
  }
  // A missing name is reported with EXPECT, since ASSERT cannot be used in a function that returns
  // a value. Fn must match the exported signature exactly, because the cast checks nothing.
  template <typename Fn>
  Fn sym(const char* name) {
    void* p = dlsym(lib_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<Fn>(p);
  }

  // Plain copy of the compared fields, so that a test can look at them after the library's list
  // has been freed.
  struct Node {
    unsigned vid, pid, bcd, cls;
  };
  std::vector<Node> listInterfaces() {
    std::vector<Node> out;
    usb_device_info* list = enumerate_(0x1234, 0x5678);  // arguments do not filter
    for (usb_device_info* n = list; n != nullptr; n = n->next)
      out.push_back({n->vendor_id, n->product_id, n->release_number, n->interface_class});
    // The list goes back to the library that allocated it. An empty listing arrives here as null,
    // which the call has to accept.
    freeEnum_(list);
    return out;
  }

  void* lib_ = nullptr;
  int (*status_)() = nullptr;
  int (*fprType_)(int*) = nullptr;
  int (*devInfo_)(tagZQDEVINFO*) = nullptr;
  usb_device_info* (*enumerate_)(unsigned short, unsigned short) = nullptr;
  void (*freeEnum_)(usb_device_info*) = nullptr;
};

// Builds a device that is not marked as HID. Each pair in ifaces is an interface class and its
// number of alternate settings, so {0xDC, 2} is one interface with two settings.
devsim_device_desc plainDevice(
    std::uint16_t vid, std::uint16_t pid, std::uint8_t deviceClass,
    std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> ifaces) {
  devsim_device_desc d{};
  d.vid = vid;
  d.pid = pid;
  d.bcd_device = 0x0210;
  d.device_class = deviceClass;
  for (auto [cls, alts] : ifaces) {
    // The count starts at zero, so the increment both picks the next free slot and keeps
    // num_ifaces right.
    devsim_iface& f = d.ifaces[d.num_ifaces++];
    f.iface_class = cls;
    f.alt_settings = alts;
    f.ep_in = 0x81;
    f.ep_in_type = 2;
  }
  return d;
}

// ---- pad discovery -----------------------------------------------------------

// The library unloaded in the middle of a signing, without ZQClose: its
// reader thread stops before anything it uses goes away, and the pad's
// handle is closed with the library.
TEST_F(PadsdkApi, UnloadDuringASigningIsClean) {
  const int dev = devsim_attach_pad(0x8421);
  const auto init = sym<int (*)(int, int)>("ZQInit");
  const auto packetGet = sym<int (*)(int, tagZQPACKET*, int)>("ZQPacketGet");
  ASSERT_EQ(init(800, 480), 1);
  std::vector<devsim_point> line;
  // 400 points with x running from 2000 to 2798 at a fixed y, to give the reader thread a stroke
  // to work through.
  for (int i = 0; i < 400; ++i) line.push_back({2000 + 2 * i, 3000, 500});
  ASSERT_EQ(devsim_stroke(dev, line.data(), line.size(), 200), 0);
  tagZQPACKET packets[16];
  ASSERT_GT(packetGet(16, packets, 2000), 0);  // the reader is at work
  ASSERT_EQ(dlclose(lib_), 0);
  // Keeps TearDown from closing the same handle a second time.
  lib_ = nullptr;
  // RTLD_NOLOAD loads nothing and returns a handle only if the library is still resident, so null
  // proves that no reference kept it in memory.
  EXPECT_EQ(dlopen(ZQKVO_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);  // really unloaded
  EXPECT_EQ(devsim_open_count(dev), 0);
}

// The log was removed in SetUp, so entry 0 is the first message of this load: the version comes
// before the line of the call itself.
TEST_F(PadsdkApi, NoPadGivesMinus2AndLogsVersion) {
  EXPECT_EQ(status_(), -2);
  tagZQDEVINFO info{};
  EXPECT_EQ(devInfo_(&info), -2);
  const std::vector<std::string> log = logMessages();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "\t\t version 2.7.68");
  EXPECT_EQ(log[1], "ZQGetDeviceStatus~~~~~~~~~~~~~~~~~~~~~~~");
}

// With several supported pads attached, the one found last in the listing is used: 8420 then 8816
// gives 8816. The second half reverses the order to show that position decides, not the product
// id.
TEST_F(PadsdkApi, LastListedPadWins) {
  devsim_attach_pad(0x8420);
  devsim_attach_pad(0x8816);
  EXPECT_EQ(status_(), 1);
  EXPECT_EQ(countLog("\tpid :8816"), 1);
  tagZQDEVINFO info{};
  ASSERT_EQ(devInfo_(&info), 1);
  EXPECT_EQ(info.wProductId, 0x8816);

  // Same pads, other bus order, fresh library.
  dlclose(lib_);
  // Also resets the simulator, which is why both pads are attached again below.
  SetUp();
  devsim_attach_pad(0x8420);
  const int second = devsim_attach_pad(0x8816);
  // Moves 8816 to the front, so the listing reads 8816, 8420 and the expected product becomes
  // 8420.
  ASSERT_EQ(devsim_move(second, 0), 0);
  ASSERT_EQ(devInfo_(&info), 1);
  EXPECT_EQ(info.wProductId, 0x8420);
}

TEST_F(PadsdkApi, UnsupportedProductIsNotAPad) {
  // Same vendor id as the pads and a HID interface, which leaves the product id as the reason for
  // rejecting it.
  devsim_device_desc other = plainDevice(0x0B57, 0x1111, 0, {{3, 1}});
  other.is_hid = 1;
  ASSERT_GT(devsim_attach(&other), 0);
  EXPECT_EQ(status_(), -2);
  devsim_attach_pad(0x8421);
  // An unsupported device at the end of the listing must not displace the pad found before it.
  ASSERT_GT(devsim_attach(&other), 0);  // listed after the pad
  EXPECT_EQ(status_(), 1);
  EXPECT_EQ(countLog("\tpid :8421"), 1);
}

TEST_F(PadsdkApi, ListingFailureGivesMinus2) {
  devsim_attach_pad(0x8421);
  // The fault is set on number 0 and not on a pad. It still holds for the second call below.
  ASSERT_EQ(devsim_fault(0, DEVSIM_FAULT_ENUMERATE, 1), 0);
  EXPECT_EQ(status_(), -2);
  // The 7 is a marker. A listing that works but finds no module returns -2 as well, yet stores -1,
  // so the stored value tells the two cases apart.
  int type = 7;
  EXPECT_EQ(fprType_(&type), -2);
  EXPECT_EQ(type, 7);  // unchanged when the listing failed
}

// The product id and pressure come from the model and are filled in before the open, so they are
// valid even though the call returns -4. The text needs an open pad and stays empty.
TEST_F(PadsdkApi, OpenFailureGivesMinus4AfterTheFixedFields) {
  const int dev = devsim_attach_pad(0x8421);
  ASSERT_EQ(devsim_fault(dev, DEVSIM_FAULT_OPEN, 1), 0);
  tagZQDEVINFO info{};
  EXPECT_EQ(devInfo_(&info), -4);
  EXPECT_EQ(info.wProductId, 0x8421);
  EXPECT_EQ(info.wPressure, 1024);
  EXPECT_EQ(info.szSerial[0], '\0');
  EXPECT_EQ(countLog("fileopen fail"), 1);
}

TEST_F(PadsdkApi, NullArgumentsGiveAnErrorCode) {
  // A pad is present so that the parameter error cannot be confused with the -2 for no pad.
  devsim_attach_pad(0x8421);
  EXPECT_EQ(devInfo_(nullptr), ZQ_ERR_PARAM);
  EXPECT_EQ(fprType_(nullptr), ZQ_ERR_PARAM);
  // Has no result to check; the test passes this point if the call returns.
  freeEnum_(nullptr);
}

// ---- identity and device information ------------------------------------------

struct InfoCase {
  // One model and transport, with the record, text and reports that a first ZQGetDeviceInfo on a
  // fresh library must produce.
  std::uint16_t pid;
  int flags;
  // Little-endian 16-bit values: 57 0B 20 84 F0 00 78 00 00 04 reads 0x0B57, 0x8420, 240, 120 and
  // 1024.
  Bytes record;  // first 10 bytes
  // The identity bytes as two lower-case hex digits each, so 8 bytes give 16 characters and 16
  // bytes give 32. It is empty for the model that sends no request.
  const char* text;
  // Every report of the call in order. Discovery and opening must add none of their own.
  std::vector<Sent> sent;
};

// The 880F appears twice: without an interrupt OUT endpoint the same 64 bytes must go out as a
// feature report.
TEST_F(PadsdkApi, DeviceInfoPerModel) {
  const InfoCase cases[] = {
      {0x8420,
       0,
       hex("57 0B 20 84 F0 00 78 00 00 04"),
       "0288013412077856",
       {{DEVSIM_T_FEATURE_SET, 5, hex("05 88 70")}}},
      {0x8421,
       0,
       hex("57 0B 21 84 80 02 81 01 00 04"),
       "0288013412077856",
       {{DEVSIM_T_FEATURE_SET, 5, hex("05 05 0A 00 00 00 00 14")}}},
      {0x8816, 0, hex("57 0B 16 88 E0 01 22 01 00 04"), "", {}},
      {0x880F,
       0,
       hex("57 0B 0F 88 20 03 A4 01 00 04"),
       "10325476b50123456789abcdef123456",
       {{DEVSIM_T_INTR_OUT, 1, hex("01 F1", 64)}}},
      {0x880F,
       DEVSIM_PAD_NO_INTR_OUT,
       hex("57 0B 0F 88 20 03 A4 01 00 04"),
       "10325476b50123456789abcdef123456",
       {{DEVSIM_T_FEATURE_SET, 1, hex("01 F1", 64)}}},
      {0x8807,
       0,
       hex("57 0B 07 88 20 03 A4 01 00 04"),
       "10325476b50123456789abcdef123456",
       {{DEVSIM_T_INTR_OUT, 1, hex("01 F1", 64)}}},
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.pid << " flags " << c.flags);
    // The library keeps the open pad and its identity between calls, so each row needs a fresh
    // load. The pad is attached afterwards because SetUp resets the simulator.
    dlclose(lib_);
    SetUp();
    devsim_attach_pad_ex(c.pid, c.flags);
    // The caller's 74-byte record, zero-filled up to 43 bytes; nothing may land beyond.
    unsigned char buf[74];
    std::memset(buf, 0, 43);
    // The 0xEE fill makes a write past the record visible. The ten leading bytes plus 32 digits
    // and a terminator come to 10 + 33 = 43, so the longest text leaves no room to spare.
    std::memset(buf + 43, 0xEE, sizeof buf - 43);
    auto* info = reinterpret_cast<tagZQDEVINFO*>(buf);
    ASSERT_EQ(devInfo_(info), 1);
    EXPECT_EQ(Bytes(buf, buf + 10), c.record);
    EXPECT_STREQ(info->szSerial, c.text);
    for (std::size_t i = 43; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xEE) << i;
    EXPECT_EQ(sentReports(), c.sent);
    EXPECT_EQ(countLog("ZQGetDeviceInfo!!!!!!!!!!!!"), 1);

    // The identity is read once per open; the handle stays open.
    devsim_transcript_clear();
    // A second, zeroed record, so that the text cannot be left over from the first call.
    tagZQDEVINFO again{};
    ASSERT_EQ(devInfo_(&again), 1);
    EXPECT_STREQ(again.szSerial, c.text);
    EXPECT_TRUE(sentReports().empty());
  }
}

TEST_F(PadsdkApi, UnmarkedIdentityGivesEmptyText) {
  const int dev = devsim_attach_pad(0x880F);
  // The fifth byte is 00 where the accepted identity has B5. The call still succeeds, and the bad
  // identity costs only the text.
  const Bytes id = hex("10 32 54 76 00 01 23 45 67 89 AB CD EF 12 34 56");
  ASSERT_EQ(devsim_pad_set_identity(dev, id.data(), id.size(), 1), 0);
  tagZQDEVINFO info{};
  EXPECT_EQ(devInfo_(&info), 1);
  EXPECT_STREQ(info.szSerial, "");
  EXPECT_EQ(countLog("id format error"), 1);
}

TEST_F(PadsdkApi, SilentPadGivesEmptyText) {
  const int dev = devsim_attach_pad(0x8420);
  ASSERT_EQ(devsim_fault(dev, DEVSIM_FAULT_SILENT, 1), 0);
  tagZQDEVINFO info{};
  EXPECT_EQ(devInfo_(&info), 1);
  EXPECT_STREQ(info.szSerial, "");
  // Three unanswered reads are logged before the library gives up, and device information is still
  // returned with result 1.
  EXPECT_EQ(countLog("read serial no response"), 3);
}

// ---- USB interface listing and fingerprint module --------------------------------

TEST_F(PadsdkApi, EnumerateClassRules) {
  // Device class decides when non-zero.
  devsim_device_desc vendorDev = plainDevice(0x1111, 0x0001, 0xFF, {{0x08, 1}});
  // The mirror image of vendorDev: its device class 0x08 gets it listed and is the class reported,
  // while its interface class 0xFF is ignored.
  devsim_device_desc massStorageDev = plainDevice(0x1111, 0x0002, 0x08, {{0xFF, 1}});
  // Interface classes decide when the device class is 0; every alternate
  // setting counts.
  devsim_device_desc mixed =
      plainDevice(0x2222, 0x0003, 0x00, {{0x08, 1}, {0x03, 1}, {0xDC, 2}, {0x00, 1}});
  // Stays listed although it has no active configuration.
  devsim_device_desc unconfigured = plainDevice(0x3333, 0x0004, 0x00, {{0x08, 1}});
  devsim_attach_pad(0x8421);  // HID: not listed
  ASSERT_GT(devsim_attach(&vendorDev), 0);
  ASSERT_GT(devsim_attach(&massStorageDev), 0);
  ASSERT_GT(devsim_attach(&mixed), 0);
  const int u = devsim_attach(&unconfigured);
  ASSERT_GT(u, 0);
  ASSERT_EQ(devsim_set_no_active_config(u, 1), 0);

  // Six entries: one for the mass storage device, four for the mixed one (08, DC twice for its two
  // settings, 00, with 03 left out) and one for the unconfigured one.
  const std::vector<Node> expected = {
      {0x1111, 0x0002, 0x0210, 0x08}, {0x2222, 0x0003, 0x0210, 0x08},
      {0x2222, 0x0003, 0x0210, 0xDC}, {0x2222, 0x0003, 0x0210, 0xDC},
      {0x2222, 0x0003, 0x0210, 0x00}, {0x3333, 0x0004, 0x0210, 0x08},
  };
  const std::vector<Node> got = listInterfaces();
  // Has to stop the test on a mismatch, since the loop indexes both vectors by the same counter.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].vid, expected[i].vid) << i;
    EXPECT_EQ(got[i].pid, expected[i].pid) << i;
    EXPECT_EQ(got[i].bcd, expected[i].bcd) << i;
    EXPECT_EQ(got[i].cls, expected[i].cls) << i;
  }

  // Read after listInterfaces has freed the list, so every context, device and configuration
  // descriptor taken for it must be back.
  devsim_counters c{};
  devsim_get_counters(&c);
  EXPECT_EQ(c.usb_contexts_live, 0);
  EXPECT_EQ(c.usb_devices_live, 0);
  EXPECT_EQ(c.config_descs_live, 0);
}

// An empty listing and a failed one both come back as null, so a caller cannot tell them apart by
// the result.
TEST_F(PadsdkApi, EnumerateNothingOrFailure) {
  devsim_attach_pad(0x8421);
  EXPECT_EQ(enumerate_(0, 0), nullptr);
  // A device that would be listed is attached, so the null that follows comes from the fault and
  // not from an empty bus.
  devsim_device_desc d = plainDevice(0x1111, 0x0002, 0x00, {{0x08, 1}});
  devsim_attach(&d);
  ASSERT_EQ(devsim_fault(0, DEVSIM_FAULT_ENUMERATE, 1), 0);
  EXPECT_EQ(enumerate_(0, 0), nullptr);
}

// As with pads, the module listed last decides the type when both are present. With no module the
// result is -2 and the type is set to -1.
TEST_F(PadsdkApi, FingerprintType) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> modules;
    int result;
    int type;
  } rows[] = {
      {"none", {}, -2, -1},
      {"other device only", {{0x1111, 0x0002}}, -2, -1},
      {"type 0", {{0x2309, 0x0606}}, 1, 0},
      {"type 1", {{0x28ED, 0x2043}}, 1, 1},
      {"both, type 1 last", {{0x2309, 0x0606}, {0x28ED, 0x2043}}, 1, 1},
      {"both, type 0 last", {{0x28ED, 0x2043}, {0x2309, 0x0606}}, 1, 0},
      {"capture-library ids are no module", {{0xABCD, 0x1234}}, -2, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    dlclose(lib_);
    SetUp();
    // A listed device is always there, so that the listing itself succeeds.
    devsim_device_desc filler = plainDevice(0x4444, 0x0001, 0x00, {{0x00, 1}});
    devsim_attach(&filler);
    for (auto [vid, pid] : r.modules) {
      // The 0x08 interface is enough to bring the module into the listing, by the class rules
      // tested above.
      devsim_device_desc m = plainDevice(vid, pid, 0x00, {{0xFF, 1}, {0x08, 1}});
      ASSERT_GT(devsim_attach(&m), 0);
    }
    // No row expects 9, so a type that was not written would show up as a failure.
    int type = 9;
    EXPECT_EQ(fprType_(&type), r.result);
    EXPECT_EQ(type, r.type);
    if (r.result == 1) {
      EXPECT_EQ(countLog(r.type == 0 ? "ZQGetFprType" : "ZQGetFprType 1"), 1);
    }
  }
}

}  // namespace
