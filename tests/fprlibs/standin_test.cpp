// The test stand-ins for the outside fingerprint libraries behave as the
// service expects of the real ones: scores from the loaded capture library's
// frame size, tint output in the agreed layout, refusal of bad images.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using QualityFn = int (*)(unsigned char*, unsigned char*);
using TintFn = int (*)(unsigned char*, int, int, unsigned char*, int*);

void* openLib(const std::string& folder, const char* file, int flags = RTLD_NOW | RTLD_LOCAL) {
  const std::string path = std::string(FPRLIBS_DIR) + "/" + folder + "/" + file;
  void* lib = dlopen(path.c_str(), flags);
  EXPECT_NE(lib, nullptr) << dlerror();
  return lib;
}

QualityFn qualityFn() {
  void* lib = openLib("ridgequal", "ridgequal.so");
  return lib ? reinterpret_cast<QualityFn>(dlsym(lib, "FP_GetQualityScore")) : nullptr;
}

// Loads the fake capture library under its soname, as the service would.
void loadCaptureLibrary() { openLib("fakewhorlkit", "whorlkit.so", RTLD_NOW | RTLD_GLOBAL); }

// Declared first: runs before any test of this program loads the capture library.
TEST(RidgeQual, NoScoreWithoutCaptureLibrary) {
  ASSERT_EQ(dlopen("whorlkit.so", RTLD_LAZY | RTLD_NOLOAD), nullptr);
  QualityFn score = qualityFn();
  ASSERT_NE(score, nullptr);
  std::vector<unsigned char> frame(256 * 360, 0);
  unsigned char value = 77;
  EXPECT_EQ(score(frame.data(), &value), 0);
  EXPECT_EQ(value, 77);
}

TEST(RidgeQual, ScoreIsTwiceTheShareOfInkedPixels) {
  loadCaptureLibrary();
  QualityFn score = qualityFn();
  ASSERT_NE(score, nullptr);
  unsetenv("RIDGEQUAL_SCORES");
  setenv("FAKEWK_SIZE", "4,5", 1);
  struct Case {
    int dark;  // pixels below 255 out of 20
    unsigned char dark_value;
    int expected;
  };
  const Case cases[] = {{0, 0, 0},    {1, 254, 10}, {3, 0, 30},
                        {6, 100, 60}, {10, 0, 100}, {20, 0, 100}};
  for (const Case& c : cases) {
    // Exactly w x h bytes: a read past the frame trips the address sanitizer.
    std::vector<unsigned char> frame(20, 255);
    for (int i = 0; i < c.dark; ++i) frame[i] = c.dark_value;
    unsigned char value = 0;
    EXPECT_EQ(score(frame.data(), &value), 1) << c.dark;
    EXPECT_EQ(value, c.expected) << c.dark;
  }
  unsetenv("FAKEWK_SIZE");
}

TEST(RidgeQual, NoScoreWhenTheSizeIsUnknown) {
  loadCaptureLibrary();
  QualityFn score = qualityFn();
  ASSERT_NE(score, nullptr);
  for (const char* size : {"0,0", "-9", "4,0"}) {
    setenv("FAKEWK_SIZE", size, 1);
    std::vector<unsigned char> frame(20, 0);
    unsigned char value = 0;
    EXPECT_EQ(score(frame.data(), &value), 0) << size;
  }
  unsetenv("FAKEWK_SIZE");
  unsigned char value = 0;
  EXPECT_EQ(score(nullptr, &value), 0);
}

TEST(RidgeQual, ScriptedScoresComeInTurnAndTheLastRepeats) {
  loadCaptureLibrary();
  QualityFn score = qualityFn();
  ASSERT_NE(score, nullptr);
  setenv("RIDGEQUAL_SCORES", "70,80,65,90", 1);
  std::vector<unsigned char> frame(256 * 360, 255);
  std::vector<int> got;
  for (int i = 0; i < 6; ++i) {
    unsigned char value = 0;
    EXPECT_EQ(score(frame.data(), &value), 1);
    got.push_back(value);
  }
  EXPECT_EQ(got, (std::vector<int>{70, 80, 65, 90, 90, 90}));
  // A new list starts from its beginning.
  setenv("RIDGEQUAL_SCORES", "61", 1);
  unsigned char value = 0;
  EXPECT_EQ(score(frame.data(), &value), 1);
  EXPECT_EQ(value, 61);
  unsetenv("RIDGEQUAL_SCORES");
}

// The padprobe dialog tests script refusals: every call, or only calls
// handed a BMP header in place of the pixels.
TEST(RidgeQual, ScriptedRefusals) {
  loadCaptureLibrary();
  QualityFn score = qualityFn();
  ASSERT_NE(score, nullptr);
  std::vector<unsigned char> pixels(256 * 360, 0);
  std::vector<unsigned char> header = pixels;
  header[0] = 'B';
  header[1] = 'M';
  struct Case {
    const char* env;
    int pixelsResult, headerResult;
  } cases[] = {{"RIDGEQUAL_FAIL", 0, 0}, {"RIDGEQUAL_REJECT_BM", 1, 0}};
  for (const Case& c : cases) {
    setenv(c.env, "1", 1);
    unsigned char value = 0;
    EXPECT_EQ(score(pixels.data(), &value), c.pixelsResult) << c.env;
    EXPECT_EQ(score(header.data(), &value), c.headerResult) << c.env;
    unsetenv(c.env);
  }
}

TEST(RidgeQual, VariantLacksTheSymbol) {
  void* lib = openLib("ridgequal_nosym", "ridgequal.so");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(dlsym(lib, "FP_GetQualityScore"), nullptr);
}

TEST(FakeCaptureLibrary, VariantLacksRawData) {
  void* full = openLib("fakewhorlkit", "whorlkit.so");
  void* lacking = openLib("fakewhorlkit_norawdata", "whorlkit.so");
  ASSERT_NE(full, nullptr);
  ASSERT_NE(lacking, nullptr);
  EXPECT_NE(dlsym(full, "LIVESCAN_GetFPRawData"), nullptr);
  EXPECT_EQ(dlsym(lacking, "LIVESCAN_GetFPRawData"), nullptr);
  EXPECT_NE(dlsym(lacking, "LIVESCAN_GetFPBmpData_Red"), nullptr);
}

// An 8-bit grey BMP as the capture library writes it: 1078-byte header, then
// w x h pixel bytes.
std::vector<unsigned char> greyBmp(int w, int h, unsigned char fill) {
  const size_t pixels = static_cast<size_t>(w) * h;
  std::vector<unsigned char> bmp(1078 + pixels, fill);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp[at + i] = (v >> (8 * i)) & 0xFF;
  };
  std::fill(bmp.begin(), bmp.begin() + 1078, 0);
  bmp[0] = 'B';
  bmp[1] = 'M';
  put32(2, 1078 + pixels);
  put32(10, 1078);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  bmp[26] = 1;
  bmp[28] = 8;
  return bmp;
}

TintFn tintFn() {
  void* lib = openLib("tintprint", "tintprint.so");
  return lib ? reinterpret_cast<TintFn>(dlsym(lib, "LIVESCAN_VENDOR_ChangeImageColorAndEllipse"))
             : nullptr;
}

struct Bgr {
  int b, g, r;
  bool operator==(const Bgr& o) const { return b == o.b && g == o.g && r == o.r; }
};

TEST(TintPrint, RedInsideTheEllipseWhiteElsewhereRowsKept) {
  TintFn tint = tintFn();
  ASSERT_NE(tint, nullptr);
  std::vector<unsigned char> bmp = greyBmp(5, 5, 0);
  unsigned char* px = bmp.data() + 1078;
  px[2] = 10;    // row 0, centre column: inside
  px[22] = 20;   // row 4, centre column: inside
  px[12] = 255;  // centre, but white stays white
  px[13] = 254;  // nearly white stays red
  std::vector<unsigned char> out(395000, 0);
  int outLength = 0;
  ASSERT_EQ(tint(bmp.data(), static_cast<int>(bmp.size()), 0xFF0000, out.data(), &outLength), 1);
  EXPECT_EQ(outLength, 54 + 75);
  EXPECT_EQ(out[0], 'B');
  EXPECT_EQ(out[1], 'M');
  EXPECT_EQ(out[10], 54);
  EXPECT_EQ(out[28], 24);
  auto at = [&](int k) { return Bgr{out[54 + 3 * k], out[55 + 3 * k], out[56 + 3 * k]}; };
  struct Case {
    int k;
    Bgr expected;
  };
  const Case cases[] = {
      {0, {255, 255, 255}},                          // corner: outside the ellipse
      {24, {255, 255, 255}},                         // other corner
      {2, {10, 10, 255}},                            // first row stays first
      {22, {20, 20, 255}},   {12, {255, 255, 255}},  // white pixel
      {13, {254, 254, 255}},                         // never white
      {1, {0, 0, 255}},                              // edge of the ellipse, inside
  };
  for (const Case& c : cases) EXPECT_EQ(at(c.k), c.expected) << "pixel " << c.k;
  // Nothing written past the image.
  EXPECT_EQ(out[54 + 75], 0);
}

TEST(TintPrint, RefusesBadImages) {
  TintFn tint = tintFn();
  ASSERT_NE(tint, nullptr);
  struct Case {
    const char* what;
    int w, h;
    size_t at;  // byte to spoil, 0 for none
    unsigned char value;
    int lengthDelta;
    int expected;
  };
  const Case cases[] = {
      {"valid", 8, 8, 0, 0, 0, 1},
      {"not BM", 8, 8, 1, 'X', 0, 0},
      {"24 bpp", 8, 8, 28, 24, 0, 0},
      {"offset", 8, 8, 10, 0x37, 0, 0},
      {"width 0", 0, 8, 0, 0, 0, 0},
      {"negative height", 8, 8, 25, 0xFF, 0, 0},
      {"length short", 8, 8, 0, 0, -1, 0},
      {"length long", 8, 8, 0, 0, 1, 0},
      {"largest that fits", 64, 2057, 0, 0, 0, 1},
      {"one row too many", 64, 2058, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> bmp = greyBmp(c.w, c.h, 0);
    if (c.at) bmp[c.at] = c.value;
    bmp.resize(bmp.size() + (c.lengthDelta > 0 ? c.lengthDelta : 0));
    std::vector<unsigned char> out(395000, 0);
    int outLength = 0;
    const int length = static_cast<int>(1078 + static_cast<int64_t>(c.w) * c.h) + c.lengthDelta;
    EXPECT_EQ(tint(bmp.data(), length, 0xFF0000, out.data(), &outLength), c.expected) << c.what;
    if (!c.expected) {
      EXPECT_EQ(outLength, 0) << c.what;
    }
  }
  int outLength = 0;
  std::vector<unsigned char> out(395000, 0);
  EXPECT_EQ(tint(nullptr, 1078, 0xFF0000, out.data(), &outLength), 0);
}

}  // namespace
