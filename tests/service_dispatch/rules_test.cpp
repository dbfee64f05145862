/*
 * Checks the rules that turn a parsed request into signing settings and a device record or status
 * number into reply text, by calling the functions directly with no window or server. The settings
 * tests pass a settings object, a request and a pad record to applyRequestParams, then read the
 * settings it changed in place. The status tests compare returned codes and text, and for
 * fitAspectRatio also the height it rewrites through its argument.
 */
#include "signparams.h"

#include <gtest/gtest.h>

using namespace inkserve;

namespace {

// A request record with the parser's field names and unset values.
struct Req {
  // The colours and showDialog start at -1 because 0 is a real value for them: the table below
  // expects pen colour 0 and showDialog 0 to be taken.
  int nPenColor = -1, nBackColor = -1, nPenWidth = 0, nWidth = 0, nHeight = 0;
  int nImageWidth = 0, nImageHeight = 0, nOrgX = -1, nOrgY = -1;
  int nTitleHeight = 0, nButtonHeight = 0, nImageType = 0, nFingerCap = -1;
  int nConfirmTimeout = -1, showDialog = -1;
  std::string title, sourceData;
};

tagZQDEVINFO pad(uint16_t pid) {
  // Value initialisation zeroes the rest of the record, so only the two ids can influence a
  // result.
  tagZQDEVINFO d{};
  d.vid = kPadVendor;
  d.pid = pid;
  return d;
}
// The zeroed record matches no pad id; a fingerprint request made with it is still kept.
const tagZQDEVINFO kNoPad{};

TEST(GetParamRules, UnsetRequestKeepsDefaults) {
  SignSettings s;
  applyRequestParams(s, Req{}, kNoPad);
  const SignSettings d;
  EXPECT_EQ(s.nPenWidth, d.nPenWidth);
  EXPECT_EQ(s.nWidth, 500);
  EXPECT_EQ(s.nHeight, 300);
  EXPECT_EQ(s.nImageWidth, -1);
  EXPECT_EQ(s.nOrgX, -1);
  EXPECT_EQ(s.nTitleHeight, 50);
  EXPECT_EQ(s.nImageType, 3);
  EXPECT_EQ(s.nPenColor, 0);
  EXPECT_EQ(s.nBackColor, 0xFFFFFF);
  EXPECT_EQ(s.nFingerCap, 0);
  EXPECT_EQ(s.nConfirmTimeout, 30);
  EXPECT_EQ(s.showDialog, 1);
  EXPECT_TRUE(s.m_strTitle.isEmpty());
}

// One field at a time: the request value and the setting that results.
TEST(GetParamRules, Table) {
  struct Case {
    const char* name;
    // Member pointers let a row name its input and output fields, so one loop serves all the int
    // settings.
    int Req::*in;
    int SignSettings::*out;
    int value;
    int expected;
  };
  // Rows sit on both sides of a limit where there is one: height 200 stays at 300 while 301 is
  // taken, and finger cap 2 is taken while -1 and 3 leave 0.
  const Case cases[] = {
      {"width 400 does not shrink 500", &Req::nWidth, &SignSettings::nWidth, 400, 500},
      {"width 900 is taken", &Req::nWidth, &SignSettings::nWidth, 900, 900},
      {"height 200 kept at 300", &Req::nHeight, &SignSettings::nHeight, 200, 300},
      {"height 301 taken", &Req::nHeight, &SignSettings::nHeight, 301, 301},
      {"image type 1 becomes 2", &Req::nImageType, &SignSettings::nImageType, 1, 2},
      {"image type 4 taken", &Req::nImageType, &SignSettings::nImageType, 4, 4},
      {"image type 0 keeps 3", &Req::nImageType, &SignSettings::nImageType, 0, 3},
      {"finger cap -1 ignored", &Req::nFingerCap, &SignSettings::nFingerCap, -1, 0},
      {"finger cap 3 ignored", &Req::nFingerCap, &SignSettings::nFingerCap, 3, 0},
      {"finger cap 2 taken", &Req::nFingerCap, &SignSettings::nFingerCap, 2, 2},
      {"orgX 0 keeps centring", &Req::nOrgX, &SignSettings::nOrgX, 0, -1},
      {"orgX 10 taken", &Req::nOrgX, &SignSettings::nOrgX, 10, 10},
      {"pen width 0 ignored", &Req::nPenWidth, &SignSettings::nPenWidth, 0, 3},
      {"pen width 7 taken", &Req::nPenWidth, &SignSettings::nPenWidth, 7, 7},
      {"pen colour 0 taken", &Req::nPenColor, &SignSettings::nPenColor, 0, 0},
      {"pen colour red", &Req::nPenColor, &SignSettings::nPenColor, 0xFF0000, 0xFF0000},
      {"back colour -1 ignored", &Req::nBackColor, &SignSettings::nBackColor, -1, 0xFFFFFF},
      {"show dialog 0 taken", &Req::showDialog, &SignSettings::showDialog, 0, 0},
      {"timeout 0 ignored", &Req::nConfirmTimeout, &SignSettings::nConfirmTimeout, 0, 30},
      {"timeout 5 taken", &Req::nConfirmTimeout, &SignSettings::nConfirmTimeout, 5, 5},
      {"title height 60", &Req::nTitleHeight, &SignSettings::nTitleHeight, 60, 60},
      {"button height 0 ignored", &Req::nButtonHeight, &SignSettings::nButtonHeight, 0, 0},
      {"image width 320", &Req::nImageWidth, &SignSettings::nImageWidth, 320, 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh objects for each row keep an earlier value from leaking in, so a changed setting can
    // come only from the one field set here.
    SignSettings s;
    Req r;
    r.*c.in = c.value;
    applyRequestParams(s, r, kNoPad);
    EXPECT_EQ(s.*c.out, c.expected);
  }
}

TEST(GetParamRules, FingerprintOnlyOnFingerprintPads) {
  // The setting defaults to 0, so an expected 0 means the requested 1 was not kept for that pad.
  const struct {
    tagZQDEVINFO dev;
    int expected;
  } cases[] = {{pad(0x8420), 1}, {pad(0x8807), 1}, {pad(0x8421), 0},
               {pad(0x8816), 0}, {pad(0x880F), 0}, {kNoPad, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dev.pid);
    SignSettings s;
    Req r;
    r.nFingerCap = 1;
    applyRequestParams(s, r, c.dev);
    EXPECT_EQ(s.nFingerCap, c.expected);
  }
}

TEST(GetParamRules, TextsAndSourceData) {
  SignSettings s;
  Req r;
  // Two characters of three bytes each; the title must be decoded as UTF-8 to equal the QString
  // below.
  r.title = "\xe7\xad\xbe\xe5\x90\x8d";  // UTF-8
  r.sourceData = "{\"a\":1}";
  applyRequestParams(s, r, kNoPad);
  EXPECT_EQ(s.m_strTitle, QString::fromUtf8("签名"));
  EXPECT_EQ(s.m_strSourceData, "{\"a\":1}");
  applyRequestParams(s, Req{}, kNoPad);  // empty texts leave them
  EXPECT_EQ(s.m_strTitle, QString::fromUtf8("签名"));
  EXPECT_EQ(s.m_strSourceData, "{\"a\":1}");
}

TEST(DeviceStatusRules, CodeTable) {
  // Results -4 and 0 have no text of their own and share code -20 with an empty string.
  const struct {
    int r, code;
    const char* text;
  } cases[] = {{1, 0, "Find Device Succeed!"},
               {-6, -101, "Libusb init error!"},
               {-2, -102, "No Device!"},
               {-4, -20, ""},
               {0, -20, ""}};
  for (const auto& c : cases) {
    const auto t = deviceStatusText(c.r);
    EXPECT_EQ(t.code, c.code) << c.r;
    // Compares the characters; a plain equality check on C strings would compare addresses.
    EXPECT_STREQ(t.text, c.text) << c.r;
  }
}

TEST(DeviceStatusRules, AspectRatio) {
  // The expected height follows from the width and the pad's ratio: 800 at 5:3 gives 800 * 3 / 5 =
  // 480, and 501 at 2:1 gives 250 after whole-number division. The expected member starts with a
  // comma, so it can follow earlier members of a JSON object.
  const struct {
    uint16_t pid;
    int w, h, expectedH;
    const char* member;
  } cases[] = {
      {0x8421, 500, 300, 300, ",\"aspectRatio\":\"5:3\""},
      {0x8421, 800, 300, 480, ",\"aspectRatio\":\"5:3\""},
      {0x8816, 500, 250, 300, ",\"aspectRatio\":\"5:3\""},
      {0x880F, 501, 300, 250, ",\"aspectRatio\":\"2:1\""},
      {0x8420, 500, 300, 250, ",\"aspectRatio\":\"2:1\""},
      {0x8807, 500, 250, 250, ",\"aspectRatio\":\"2:1\""},
      {0x8807, 500, 240, 240, ",\"aspectRatio\":\"2:1\""},  // 500/240 is 2 in whole numbers
      {0x8420, 500, 0, 250, ",\"aspectRatio\":\"2:1\""},    // no division by zero
      {0x8421, 500, 0, 300, ",\"aspectRatio\":\"5:3\""},
      {0x1234, 500, 300, 300, ",\"aspectRatio\":\"\""},  // complete member, height untouched
      {0x8800, 500, 300, 300, ",\"aspectRatio\":\"\""},
  };
  for (const auto& c : cases) {
    // The id is traced in decimal, so a failure on 0x8421 shows 33825.
    SCOPED_TRACE(c.pid);
    // The height is passed by reference and may be overwritten, so the const row needs a copy.
    int h = c.h;
    EXPECT_EQ(fitAspectRatio(c.pid, c.w, h), c.member);
    EXPECT_EQ(h, c.expectedH);
  }
}

TEST(DeviceStatusRules, IdentityTextStaysInRecord) {
  tagZQDEVINFO d{};
  EXPECT_EQ(deviceIdText(d), "");
  // Copies 16 digits and the terminating zero, so serial must hold at least 17 bytes.
  std::memcpy(d.serial, "0288112233445566", 17);
  EXPECT_EQ(deviceIdText(d), "0288112233445566");
  std::memset(d.serial, 'a', sizeof d.serial);  // no terminating zero
  // With the array full, the length must stop at its size; reading on to a zero byte would run
  // past the field.
  EXPECT_EQ(deviceIdText(d).size(), sizeof d.serial);
}

}  // namespace
