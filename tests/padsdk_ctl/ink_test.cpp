// Inking and export through the SDK: colours in the buffer, the pen-size
// factor, the point record's limit, and the BMP, PNG and point-text exports.
#include <dlfcn.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>

#include <cstring>
#include <vector>

#include "sdkfixture.h"

using namespace padctl;

namespace {
// Set by a test to make libpng refuse its write structure, as it does when
// memory runs out: every PNG the SDK encodes fails at its first step.
std::atomic<bool> g_refusePngWriter{false};
}  // namespace

// The SDK's PNG encoder starts here.
extern "C" png_structp png_create_write_struct(png_const_charp version, png_voidp errorPtr,
                                               png_error_ptr errorFn, png_error_ptr warnFn) {
  using Create = png_structp (*)(png_const_charp, png_voidp, png_error_ptr, png_error_ptr);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "png_create_write_struct"));
  if (g_refusePngWriter) return nullptr;
  return real(version, errorPtr, errorFn, warnFn);
}

extern "C" {
void* API_Initialize(int width, int height, void* pixels);
void API_SetColor(void* e, unsigned char c0, unsigned char c1, unsigned char c2, unsigned char c3);
void API_SetPenSize(void* e, float size);
void API_FillSurface(void* e, unsigned int colour);
void API_SetPenStyle(void* e, int id);
void API_BeginStroke(void* e);
void API_StrokePoint(void* e, float x, float y, float pressure, ZQRectangle* changed);
void API_EndStroke(void* e, ZQRectangle* changed);
int API_DestroyEngine(void* e);
}

namespace {

class InkTest : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    dev_ = devsim_attach_pad(0x8421);
  }
  int dev_ = 0;
};

using Buffer = std::vector<std::uint8_t>;

void strokeLine(void* h, float x0, float y, int n, float p) {
  ZQRectangle r{};
  ZQBeginStroke(h);
  for (int i = 0; i < n; ++i) ZQStrokePoint(h, x0 + i, y, p, &r);
  ZQEndStroke(h, &r);
}

int inked(const Buffer& b) {
  int n = 0;
  for (std::size_t i = 0; i < b.size(); i += 4)
    if (b[i + 3] != 0x00) ++n;
  return n;
}

TEST_F(InkTest, InkAndBackgroundLandInBgraOrder) {
  ASSERT_EQ(ZQInit(40, 20), 1);
  Buffer buf(40 * 20 * 4);
  void* h = ZQPenSet(40, 20, buf.data(), 0x00FF0000, 3, 3.0f);
  ASSERT_NE(h, nullptr);
  for (std::size_t i = 0; i < buf.size(); i += 4)  // white, alpha 0
    ASSERT_EQ(0, std::memcmp(&buf[i], "\xFF\xFF\xFF\x00", 4));
  strokeLine(h, 10, 10, 10, 1.0f);
  int red = 0;
  for (std::size_t i = 0; i < buf.size(); i += 4) {
    if (buf[i + 3] == 0) continue;
    ++red;
    EXPECT_EQ(buf[i + 0], 0x00);
    EXPECT_EQ(buf[i + 1], 0x00);
    EXPECT_EQ(buf[i + 2], 0xFF);
  }
  EXPECT_GT(red, 10);

  EXPECT_EQ(ZQSetBkColor(h, 0x000000FF), 1);
  for (std::size_t i = 0; i < buf.size(); i += 4)
    ASSERT_EQ(0, std::memcmp(&buf[i], "\xFF\x00\x00\x1F", 4)) << i;
  EXPECT_EQ(ZQSetBkColor(nullptr, 0), 0);
  EXPECT_EQ(ZQSetPenSize(reinterpret_cast<void*>(0x10), 3), 0);
}

// Draws one sample at pressure 0.5 through the SDK with `size`, and the same
// sample straight through the engine at `expectedPressure`; the buffers match.
TEST_F(InkTest, PenSizeFactorTable) {
  struct Case {
    float setSize;
    float expectedFactor;
  } cases[] = {{1.0f, 0.6f},  {1.9f, 0.6f}, {2.0f, 0.65f}, {2.4f, 0.65f}, {2.5f, 0.68f},
               {2.9f, 0.68f}, {3.0f, 0.7f}, {3.9f, 0.7f},  {4.0f, 0.75f}, {4.5f, 0.75f},
               {5.0f, 0.8f},  {5.5f, 1.0f}, {12.0f, 1.0f}};
  const int w = 64, h = 32;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setSize);
    Buffer viaSdk(w * h * 4), direct(w * h * 4);
    void* hs = ZQPenSet(w, h, viaSdk.data(), 0, 3, c.setSize);
    ASSERT_NE(hs, nullptr);
    ZQRectangle r{};
    ZQBeginStroke(hs);
    ZQStrokePoint(hs, 30.0f, 16.0f, 0.5f, &r);
    ZQEndStroke(hs, &r);

    void* e = API_Initialize(w, h, direct.data());
    ASSERT_NE(e, nullptr);
    API_SetColor(e, 0, 0, 0, 255);
    API_FillSurface(e, 0x00FFFFFF);
    API_SetPenStyle(e, 3);
    API_SetPenSize(e, c.setSize);
    API_SetPenSize(e, c.setSize);
    API_BeginStroke(e);
    API_StrokePoint(e, 30.0f, 16.0f, 0.5f * c.expectedFactor, &r);
    API_EndStroke(e, &r);
    API_DestroyEngine(e);
    EXPECT_EQ(viaSdk, direct);
    EXPECT_GT(inked(viaSdk), 0);
  }
  // Below 1 the factor stays: 0.5 after 4.5 still draws with 0.75.
  Buffer viaSdk(w * h * 4);
  void* hs = ZQPenSet(w, h, viaSdk.data(), 0, 3, 4.5f);
  ASSERT_EQ(ZQSetPenSize(hs, 0.5f), 1);
  Buffer direct(w * h * 4);
  ZQRectangle r{};
  ZQBeginStroke(hs);
  ZQStrokePoint(hs, 30.0f, 16.0f, 0.5f, &r);
  ZQEndStroke(hs, &r);
  void* e = API_Initialize(w, h, direct.data());
  API_SetColor(e, 0, 0, 0, 255);
  API_FillSurface(e, 0x00FFFFFF);
  API_SetPenStyle(e, 3);
  API_SetPenSize(e, 0.5f);
  API_BeginStroke(e);
  API_StrokePoint(e, 30.0f, 16.0f, 0.5f * 0.75f, &r);
  API_EndStroke(e, &r);
  API_DestroyEngine(e);
  EXPECT_EQ(viaSdk, direct);
}

TEST_F(InkTest, TheRecordHolds9000SamplesAndDrawsNoMore) {
  const int w = 400, h = 200;
  Buffer buf(w * h * 4);
  void* hd = ZQPenSet(w, h, buf.data(), 0, 3, 6.0f);
  ASSERT_NE(hd, nullptr);
  ZQRectangle r{};
  // 8999 samples in one stroke plus its pen-up entry: 9000 entries.
  ZQBeginStroke(hd);
  for (int i = 0; i < 8999; ++i)
    ZQStrokePoint(hd, 20.0f + (i % 300), 20.0f + (i / 300) % 60, 0.5f, &r);
  ZQEndStroke(hd, &r);
  int len = 0;
  ASSERT_EQ(ZQGetSourceData(nullptr, &len), 1);
  const Buffer before = buf;
  r = {1, 2, 3, 4};
  ZQBeginStroke(hd);
  ZQStrokePoint(hd, 350.0f, 150.0f, 1.0f, &r);  // the 9001st sample
  ZQEndStroke(hd, &r);
  EXPECT_EQ(buf, before);
  EXPECT_EQ(r.left, 1);  // not written
  int len2 = 0;
  ASSERT_EQ(ZQGetSourceData(nullptr, &len2), 1);
  EXPECT_EQ(len2, len);
}

TEST_F(InkTest, PenSetSizeRules) {
  Buffer small(8 * 4 * 4), big(800 * 480 * 4);
  // Outside a signing the arguments decide, even after a larger signing.
  ASSERT_EQ(ZQInit(800, 480), 1);
  ASSERT_EQ(ZQClose(), 1);
  void* h = ZQPenSet(8, 4, small.data(), 0, 3, 3);
  ASSERT_NE(h, nullptr);
  strokeLine(h, 1, 2, 5, 1.0f);
  ASSERT_EQ(ZQClose(), 1);
  // During a signing a buffer smaller than the signing size is refused.
  ASSERT_EQ(ZQInit(800, 480), 1);
  EXPECT_EQ(ZQPenSet(8, 4, small.data(), 0, 3, 3), nullptr);
  EXPECT_EQ(ZQPenSet(800, 480, nullptr, 0, 3, 3), nullptr);
  void* hb = ZQPenSet(800, 480, big.data(), 0, 3, 3);
  ASSERT_NE(hb, nullptr);
  // The replaced handle is ignored.
  void* hc = ZQPenSet(800, 480, big.data(), 0, 3, 3);
  ASSERT_NE(hc, nullptr);
  ASSERT_NE(hb, hc);  // never the replaced engine's address
  const Buffer before = big;
  strokeLine(hb, 100, 100, 20, 1.0f);
  EXPECT_EQ(big, before);
  // A stroke end with nothing recorded neither crashes nor records.
  ZQRectangle r{};
  ZQBeginStroke(hc);
  ZQEndStroke(hc, &r);
  ZQEndStroke(hc, nullptr);
  ZQStrokePoint(hc, 5, 5, 0.5f, nullptr);
}

TEST_F(InkTest, CloseDestroysAnEngineMadeWithoutInit) {
  Buffer buf(40 * 20 * 4);
  void* h = ZQPenSet(40, 20, buf.data(), 0, 3, 3.0f);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ZQClose(), 1);
  EXPECT_EQ(openHandles(), 0);
  const Buffer before = buf;
  strokeLine(h, 5, 5, 20, 1.0f);  // a stale handle is ignored
  EXPECT_EQ(buf, before);
  EXPECT_EQ(ZQSetPenSize(h, 3.0f), 0);
  EXPECT_EQ(ZQSetBkColor(h, 0), 0);
}

TEST_F(InkTest, ClearKeyAndClearSignRefillTheSurface) {
  ASSERT_EQ(ZQInit(40, 20), 1);
  Buffer buf(40 * 20 * 4);
  void* h = ZQPenSet(40, 20, buf.data(), 0x0000FF00, 3, 3.0f);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ZQSetBkColor(h, 0x00123456), 1);
  strokeLine(h, 5, 5, 20, 1.0f);
  ASSERT_EQ(devsim_key(dev_, DEVSIM_KEY_CLEAR), 0);
  const auto got = drain(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 16);
  for (std::size_t i = 0; i < buf.size(); i += 4)
    ASSERT_EQ(0, std::memcmp(&buf[i], "\x56\x34\x12\x1F", 4)) << i;
  strokeLine(h, 5, 5, 20, 1.0f);
  EXPECT_EQ(ZQClearSign(), 1);
  for (std::size_t i = 0; i < buf.size(); i += 4)
    ASSERT_EQ(0, std::memcmp(&buf[i], "\x56\x34\x12\x1F", 4)) << i;
  int len = 0;
  EXPECT_EQ(ZQGetSourceData(nullptr, &len), 0);  // record emptied
}

// Inks while the pad's clear key fills the same surface from the reader
// thread. Every key gives exactly one clear packet, and the packet comes only
// after its fill: with inking stopped, the buffer is all background once the
// last one has arrived, and the same stroke then draws what it drew first.
// (Under the sanitizers the run also shows that the two never overlap.)
TEST_F(InkTest, ClearKeyDuringInkingIsSerialised) {
  ASSERT_EQ(ZQInit(200, 100), 1);
  Buffer buf(200 * 100 * 4);
  void* h = ZQPenSet(200, 100, buf.data(), 0, 3, 3.0f);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ZQSetBkColor(h, 0x00FFFFFF), 1);  // the fill the clear key repeats
  const Buffer background = buf;
  strokeLine(h, 10, 50, 100, 0.8f);
  const Buffer firstStroke = buf;
  ASSERT_NE(firstStroke, background);
  int keys = 0;
  for (int s = 0; s < 40; ++s) {
    if (s % 2 == 0) {
      ASSERT_EQ(devsim_key(dev_, DEVSIM_KEY_CLEAR), 0);  // filled while the next stroke inks
      ++keys;
    }
    strokeLine(h, 10, 10 + s % 80, 100, 0.8f);
  }
  ASSERT_EQ(devsim_key(dev_, DEVSIM_KEY_CLEAR), 0);
  ++keys;
  const std::vector<tagZQPACKET> got = drain(keys);
  ASSERT_EQ(got.size(), std::size_t(keys));
  for (const tagZQPACKET& p : got) EXPECT_EQ(p.status, 16);
  tagZQPACKET extra[4];
  EXPECT_EQ(ZQPacketGet(4, extra, 0), 0);
  EXPECT_TRUE(buf == background);
  strokeLine(h, 10, 50, 100, 0.8f);
  EXPECT_TRUE(buf == firstStroke);
  EXPECT_EQ(ZQClose(), 1);
}

// ---- exports -----------------------------------------------------------------------

class ExportTest : public InkTest {
 protected:
  void SetUp() override {
    InkTest::SetUp();
    buf_.assign(4 * 2 * 4, 0);
    h_ = ZQPenSet(4, 2, buf_.data(), 0, 3, 6.0f);
    ASSERT_NE(h_, nullptr);
    // Nine entries: not ready yet.
    ZQRectangle r{};
    ZQBeginStroke(h_);
    for (int i = 0; i < 8; ++i) ZQStrokePoint(h_, 1.0f, 1.0f, 0.5f, &r);
    ZQEndStroke(h_, &r);
    // A known picture: red half coverage at (0,0), a ramp elsewhere.
    for (std::size_t i = 0; i < buf_.size(); ++i) buf_[i] = static_cast<std::uint8_t>(i * 7);
    std::memcpy(&buf_[0], "\x00\x00\xFF\x80", 4);
  }
  void makeReady() {
    ZQRectangle r{};
    ZQStrokePoint(h_, 2.0f, 1.0f, 0.25f, &r);
    // The drawing changed the buffer; put the picture back.
    for (std::size_t i = 0; i < buf_.size(); ++i) buf_[i] = static_cast<std::uint8_t>(i * 7);
    std::memcpy(&buf_[0], "\x00\x00\xFF\x80", 4);
  }
  Buffer buf_;
  void* h_ = nullptr;
};

std::string tmpPath(const char* name) {
  return std::string("/tmp/padctl_") + std::to_string(::getpid()) + "_" + name;
}

Buffer readFile(const std::string& path) {
  Buffer b;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::uint8_t tmp[4096];
    std::size_t n;
    while ((n = std::fread(tmp, 1, sizeof tmp, f)) > 0) b.insert(b.end(), tmp, tmp + n);
    std::fclose(f);
  }
  return b;
}

TEST_F(ExportTest, NotReadyWithNineEntries) {
  int n = 1000;
  Buffer out(1000);
  EXPECT_EQ(ZQGetBmp(out.data(), &n), 0);
  EXPECT_EQ(ZQGetPng(out.data(), &n), 0);
  EXPECT_EQ(ZQGetSourceData(reinterpret_cast<char*>(out.data()), &n), 0);
  const std::string p = tmpPath("nine.bmp");
  EXPECT_EQ(ZQSaveBmp(p.c_str()), 0);
  EXPECT_EQ(ZQSavePng(p.c_str()), 0);
  struct stat st;
  EXPECT_NE(::stat(p.c_str(), &st), 0);
}

TEST_F(ExportTest, BmpBufferAndFile) {
  makeReady();
  int n = 0;
  EXPECT_EQ(ZQGetBmp(nullptr, &n), -3);
  EXPECT_EQ(n, 86);
  EXPECT_EQ(ZQGetBmp(nullptr, &n), 86);  // size query
  EXPECT_EQ(ZQGetBmp(nullptr, nullptr), -8);
  Buffer out(100, 0xEE);
  n = 100;
  ASSERT_EQ(ZQGetBmp(out.data(), &n), 86);
  EXPECT_EQ(out[0], 'B');
  EXPECT_EQ(out[1], 'M');
  EXPECT_EQ(out[2], 86);
  EXPECT_EQ(out[34], 32);                              // image size
  EXPECT_EQ(0, std::memcmp(&out[54], &buf_[16], 16));  // last row first
  EXPECT_EQ(0, std::memcmp(&out[70], &buf_[0], 16));
  EXPECT_EQ(0, std::memcmp(&out[70], "\x00\x00\xFF\x80", 4));
  EXPECT_EQ(out[86], 0xEE);

  const std::string p = tmpPath("sig.bmp");
  ASSERT_EQ(ZQSaveBmp(p.c_str()), 1);
  const Buffer file = readFile(p);
  std::remove(p.c_str());
  EXPECT_EQ(file, Buffer(out.begin(), out.begin() + 86));
  EXPECT_EQ(ZQSaveBmp("/nonexistent-dir/x.bmp"), -13);
  EXPECT_NE(readLog().find("create file /nonexistent-dir/x.bmp error"), std::string::npos);
}

Buffer decodeRgba(const std::uint8_t* data, std::size_t n, int* w, int* h) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data, n)) return {};
  img.format = PNG_FORMAT_RGBA;
  Buffer out(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) return {};
  *w = static_cast<int>(img.width);
  *h = static_cast<int>(img.height);
  return out;
}

TEST_F(ExportTest, PngBufferAndFileDecodeToRgba) {
  makeReady();
  int n = 0;
  EXPECT_EQ(ZQGetPng(nullptr, &n), -3);
  EXPECT_GT(n, 8);
  const int size = n;
  int big = 1 << 16;
  EXPECT_EQ(ZQGetPng(nullptr, &big), -3);  // a NULL buffer is never filled
  EXPECT_EQ(ZQGetPng(nullptr, nullptr), -8);
  int small = size - 1;
  Buffer out(size);
  EXPECT_EQ(ZQGetPng(out.data(), &small), -3);
  EXPECT_EQ(small, size);
  n = size;
  ASSERT_EQ(ZQGetPng(out.data(), &n), size);
  int w = 0, h = 0;
  const Buffer rgba = decodeRgba(out.data(), out.size(), &w, &h);
  ASSERT_EQ(w, 4);
  ASSERT_EQ(h, 2);
  EXPECT_EQ(0, std::memcmp(&rgba[0], "\xFF\x00\x00\x80", 4));
  for (std::size_t i = 4; i < rgba.size(); i += 4) {
    EXPECT_EQ(rgba[i + 0], buf_[i + 2]);
    EXPECT_EQ(rgba[i + 1], buf_[i + 1]);
    EXPECT_EQ(rgba[i + 2], buf_[i + 0]);
    EXPECT_EQ(rgba[i + 3], buf_[i + 3]);
  }
  const std::string p = tmpPath("sig.png");
  ASSERT_EQ(ZQSavePng(p.c_str()), 1);
  EXPECT_EQ(readFile(p), out);
  std::remove(p.c_str());
  EXPECT_EQ(ZQSavePng("/nonexistent-dir/x.png"), -12);
}

// A write that fails part-way leaves no file claimed as the image; a special
// file the caller named is never removed.
TEST_F(ExportTest, FailedWritesLeaveNoFileBehind) {
  makeReady();
  struct stat st;
  EXPECT_EQ(ZQSavePng("/dev/full"), -13);
  EXPECT_EQ(ZQSaveBmp("/dev/full"), -13);
  ASSERT_EQ(::stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string png = tmpPath("cut.png"), bmp = tmpPath("cut.bmp");
  auto cutShort = [&] {
    makeReady();
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = 20;  // files may not grow past 20 bytes
    setrlimit(RLIMIT_FSIZE, &lim);
    struct stat s;
    const bool ok = ZQSavePng(png.c_str()) == -13 && ::stat(png.c_str(), &s) != 0 &&
                    ZQSaveBmp(bmp.c_str()) == -13 && ::stat(bmp.c_str(), &s) != 0;
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(cutShort(), ::testing::ExitedWithCode(0), "");
}

// The encoder fails: the PNG file, already created, is removed again, and
// the buffer export leaves the caller's buffer and length as they were.
TEST_F(ExportTest, EncoderFailureLeavesNoFileAndNoImage) {
  makeReady();
  const std::string p = tmpPath("unencoded.png");
  g_refusePngWriter = true;
  const int saved = ZQSavePng(p.c_str());
  Buffer out(4096, 0xEE);
  int n = static_cast<int>(out.size());
  const int got = ZQGetPng(out.data(), &n);
  g_refusePngWriter = false;
  EXPECT_EQ(saved, -13);
  struct stat st;
  EXPECT_NE(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(got, -13);
  EXPECT_EQ(n, 4096);
  EXPECT_EQ(out, Buffer(4096, 0xEE));
  const std::string log = readLog();
  const auto save = log.find("ZQSavePng##"), get = log.find("ZQGetPng##");
  ASSERT_NE(save, std::string::npos);
  ASSERT_NE(get, std::string::npos);
  EXPECT_LT(log.find("png_create_write_struct failed ", save), get);
  EXPECT_NE(log.find("png_create_write_struct failed ", get), std::string::npos);
  // With the encoder back, the same path is written.
  ASSERT_EQ(ZQSavePng(p.c_str()), 1);
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  std::remove(p.c_str());
}

TEST_F(ExportTest, PointText) {
  // Start over: a 400 x 200 image, pen size above 5 (factor 1.0).
  Buffer b(400 * 200 * 4);
  void* h = ZQPenSet(400, 200, b.data(), 0, 3, 6.0f);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ZQClearSign(), -1);  // no signing runs, but the record is emptied
  ZQRectangle r{};
  ZQBeginStroke(h);
  ZQStrokePoint(h, 10.7f, 20.2f, 0.5f, &r);
  ZQStrokePoint(h, 11, 21, 0.6f, &r);
  ZQEndStroke(h, &r);
  ZQBeginStroke(h);
  ZQStrokePoint(h, 50, 60, 0.25f, &r);
  for (int i = 0; i < 6; ++i) ZQStrokePoint(h, 51 + i, 60, 1.0f, &r);
  ZQEndStroke(h, &r);
  int n = 0;
  ASSERT_EQ(ZQGetSourceData(nullptr, &n), 1);
  std::string text(n, '\0');
  int small = n - 1;
  EXPECT_EQ(ZQGetSourceData(text.data(), &small), -3);
  EXPECT_EQ(small, n);
  ASSERT_EQ(ZQGetSourceData(text.data(), &n), 1);
  EXPECT_EQ(text,
            "400,200,P1024,(10,20,512;11,21,614;)(50,60,256;51,60,1024;52,60,1024;53,60,1024;"
            "54,60,1024;55,60,1024;56,60,1024;)");
  EXPECT_EQ(ZQGetSourceData(nullptr, nullptr), -8);
}

}  // namespace
