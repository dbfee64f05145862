#include "replyimage.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <climits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using replyimage::Plan;

namespace {

struct PlanCase {
  const char* name;
  QRect box;
  int nWidth, nHeight, imgW, imgH;
  Plan::Kind kind;
  QRect crop;    // Crop / Scaled
  QSize canvas;  // Scaled
  QRect target;  // Scaled
  bool ok;
};

TEST(ReplyPlan, Table) {
  const PlanCase cases[] = {
      // Grown box 310 x 210 in a 500 x 300 window: at least half each way.
      {"half or more sends whole",
       QRect(95, 45, 310, 210),
       500,
       300,
       -1,
       -1,
       Plan::Whole,
       {},
       {},
       {},
       true},
      // 110 x 50: n = 83 <= 110, so the box keeps its width and is 66 high, 8 higher up.
      {"short stroke widens height",
       QRect(200, 100, 110, 50),
       500,
       300,
       -1,
       -1,
       Plan::Crop,
       QRect(200, 92, 110, 66),
       {},
       {},
       true},
      // 20 x 100: n = 166 > 20, widened around its centre, left clamped at 0.
      {"tall stroke widens width",
       QRect(50, 100, 20, 100),
       500,
       300,
       -1,
       -1,
       Plan::Crop,
       QRect(0, 100, 166, 100),
       {},
       {},
       true},
      {"tall stroke away from edge",
       QRect(200, 100, 20, 100),
       500,
       300,
       -1,
       -1,
       Plan::Crop,
       QRect(127, 100, 166, 100),
       {},
       {},
       true},
      // Clamped top near the image edge.
      {"short stroke at top edge",
       QRect(0, 2, 200, 20),
       500,
       300,
       -1,
       -1,
       Plan::Crop,
       QRect(0, 0, 200, 120),
       {},
       {},
       true},
      // Requested 200 x 100, box 400 x 100: s = 0.5075, 203 x 50 at (0, 25).
      {"scaled down to width", QRect(10, 10, 400, 100), 500, 300, 200, 100, Plan::Scaled,
       QRect(10, 10, 400, 100), QSize(203, 100), QRect(0, 25, 203, 50), true},
      // Requested 400 x 300, box 100 x 50: never enlarged, centred at (151, 125).
      {"never enlarged", QRect(10, 10, 100, 50), 500, 300, 400, 300, Plan::Scaled,
       QRect(10, 10, 100, 50), QSize(403, 300), QRect(151, 125, 100, 50), true},
      // Tall box limited by height: s = 100 / 400 = 0.25 -> 25 x 100.
      {"scaled down to height", QRect(0, 0, 100, 400), 500, 300, 200, 100, Plan::Scaled,
       QRect(0, 0, 100, 400), QSize(203, 100), QRect(89, 0, 25, 100), true},
      // Only one requested edge: not a requested size.
      {"one edge is no size",
       QRect(95, 45, 310, 210),
       500,
       300,
       200,
       -1,
       Plan::Whole,
       {},
       {},
       {},
       true},
      // A requested width near INT_MAX must not overflow the three extra columns.
      {"huge request refused",
       QRect(0, 0, 100, 50),
       500,
       300,
       INT_MAX,
       100,
       Plan::Scaled,
       QRect(0, 0, 100, 50),
       {},
       {},
       false},
      // A window height of 0 (never valid) sends the whole image instead of dividing by it.
      {"zero window height", QRect(0, 0, 10, 10), 500, 0, -1, -1, Plan::Whole, {}, {}, {}, true},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Plan p = replyimage::plan(c.box, c.nWidth, c.nHeight, c.imgW, c.imgH);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.ok, c.ok);
    if (c.kind != Plan::Whole) {
      EXPECT_EQ(p.crop, c.crop);
    }
    if (c.kind == Plan::Scaled && c.ok) {
      EXPECT_EQ(p.canvas, c.canvas);
      EXPECT_EQ(p.target, c.target);
    }
  }
}

constexpr uint32_t kBack = 0x1FFFFFFFu;  // the SDK's white background, alpha 0x1F

std::vector<uint32_t> blank(int w, int h) { return std::vector<uint32_t>(size_t(w) * h, kBack); }

TEST(InkBox, GrowsInkByFive) {
  const int w = 40, h = 30;
  auto buf = blank(w, h);
  buf[size_t(12) * w + 7] = 0xFF000000u;   // (7, 12)
  buf[size_t(20) * w + 25] = 0x80102030u;  // (25, 20)
  // Pure white with full alpha is never ink.
  buf[size_t(2) * w + 2] = 0xFFFFFFFFu;
  EXPECT_EQ(replyimage::inkBox(buf.data(), w, h), QRect(QPoint(2, 7), QPoint(30, 25)));
}

TEST(InkBox, NoInkAndColouredBackground) {
  auto buf = blank(20, 10);
  // No ink: -1/-2 grown by five.
  EXPECT_EQ(replyimage::inkBox(buf.data(), 20, 10), QRect(QPoint(-6, -6), QPoint(3, 3)));
  // A background other than white counts as ink everywhere.
  std::fill(buf.begin(), buf.end(), 0x1F00FF00u);
  EXPECT_EQ(replyimage::inkBox(buf.data(), 20, 10), QRect(QPoint(-5, -5), QPoint(24, 14)));
}

TEST(InkBox, MergesFingerprintRect) {
  auto buf = blank(100, 80);
  buf[size_t(40) * 100 + 50] = 0xFF000000u;
  const QRect finger(QPoint(60, 10), QPoint(90, 70));
  EXPECT_EQ(replyimage::inkBox(buf.data(), 100, 80, &finger), QRect(QPoint(45, 5), QPoint(95, 75)));
  const QRect none;  // null rectangle: right < left, ignored
  EXPECT_EQ(replyimage::inkBox(buf.data(), 100, 80, &none), QRect(QPoint(45, 35), QPoint(55, 45)));
}

TEST(InkBox, ExtentWithinAnArea) {
  // 21 wide: rows are searched eight pixels at a time, and a row's last
  // pixels fall outside any block of eight.
  const int w = 21, h = 12;
  auto buf = blank(w, h);
  buf[size_t(3) * w + 20] = 0xFF000000u;  // (20, 3): last pixel of its row
  buf[size_t(5) * w + 0] = 0xFF101010u;   // (0, 5): first pixel of its row
  buf[size_t(9) * w + 11] = 0x00000000u;  // (11, 9): transparent black is ink too
  buf[size_t(9) * w + 12] = 0x00FFFFFFu;  // transparent white is not
  struct Case {
    QRect area;
    QRect extent;  // null: no ink
  } const cases[] = {
      {QRect(0, 0, w, h), QRect(QPoint(0, 3), QPoint(20, 9))},
      {QRect(1, 0, 20, h), QRect(QPoint(11, 3), QPoint(20, 9))},
      {QRect(0, 4, 20, 8), QRect(QPoint(0, 5), QPoint(11, 9))},
      {QRect(12, 4, 9, 8), QRect()},
      {QRect(-10, -10, 100, 100), QRect(QPoint(0, 3), QPoint(20, 9))},
      {QRect(11, 9, 1, 1), QRect(11, 9, 1, 1)},
      {QRect(), QRect()},
      {QRect(30, 0, 5, 5), QRect()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.area.x() << "," << c.area.y() << " " << c.area.width()
                                      << "x" << c.area.height());
    EXPECT_EQ(replyimage::inkExtent(buf.data(), w, h, c.area), c.extent);
  }
  EXPECT_TRUE(replyimage::inkExtent(nullptr, w, h, QRect(0, 0, w, h)).isNull());
}

QImage windowImage(int w, int h) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(QColor(255, 255, 255, 31));
  return img;
}

TEST(ReplyRender, CropOutsideImageIsTransparent) {
  QImage img = windowImage(50, 40);
  img.setPixel(10, 10, qRgba(0, 0, 0, 255));
  Plan p;
  p.kind = Plan::Crop;
  p.crop = QRect(-5, -5, 20, 20);
  const QImage out = replyimage::render(img, p);
  ASSERT_EQ(out.size(), QSize(20, 20));
  EXPECT_EQ(out.pixel(0, 0), 0u);                        // outside: transparent
  EXPECT_EQ(out.pixel(5, 5), qRgba(255, 255, 255, 31));  // inside: the background
  EXPECT_EQ(out.pixel(15, 15), qRgba(0, 0, 0, 255));     // the ink
}

TEST(ReplyRender, ScaledCanvasTransparentOutsideTarget) {
  QImage img = windowImage(464, 241);
  for (int y = 100; y < 140; ++y)
    for (int x = 100; x < 300; ++x) img.setPixel(x, y, qRgba(0, 0, 0, 255));
  const QRect box =
      replyimage::inkBox(reinterpret_cast<const uint32_t*>(img.constBits()), 464, 241);
  const Plan p = replyimage::plan(box, 500, 300, 200, 100);
  const QImage out = replyimage::render(img, p);
  ASSERT_EQ(out.size(), QSize(203, 100));
  EXPECT_EQ(qAlpha(out.pixel(0, 0)), 0);
  EXPECT_EQ(qAlpha(out.pixel(101, p.target.top() - 1)), 0);
  const QRgb mid = out.pixel(101, 50);
  EXPECT_EQ(qAlpha(mid), 255);
  EXPECT_LT(qRed(mid), 40);
}

TEST(ReplyEncode, PngKeepsAlpha) {
  QImage img = windowImage(16, 8);
  img.setPixel(3, 3, qRgba(0, 0, 0, 255));
  const QByteArray b64 = replyimage::encodeBase64(img, 3, 0xFFFFFF);
  ASSERT_TRUE(b64.startsWith("iVBORw0KGgo"));
  QImage back;
  ASSERT_TRUE(back.loadFromData(QByteArray::fromBase64(b64), "PNG"));
  back = back.convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(back.size(), QSize(16, 8));
  EXPECT_EQ(back.pixel(0, 0), qRgba(255, 255, 255, 31));
  EXPECT_EQ(back.pixel(3, 3), qRgba(0, 0, 0, 255));
  EXPECT_STREQ(replyimage::dataUrlPrefix(3), "data:image/png;base64,");
}

// PNG chunks in file order: type and, except for IDAT, the whole chunk.
std::vector<std::pair<std::string, QByteArray>> pngChunks(const QByteArray& png) {
  std::vector<std::pair<std::string, QByteArray>> chunks;
  int pos = 8;
  while (pos + 12 <= png.size()) {
    const auto* p = reinterpret_cast<const uchar*>(png.constData()) + pos;
    const int len = int((uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
    const std::string type(png.constData() + pos + 4, 4);
    chunks.emplace_back(type, type == "IDAT" ? QByteArray() : png.mid(pos, 12 + len));
    pos += 12 + len;
  }
  return chunks;
}

TEST(ReplyEncode, PngDecodesToTheSamePixelsInQtsChunks) {
  // Every kind of pixel a reply holds: the SDK's background, ink, opaque and
  // transparent canvas margins, half-transparent smoothing; an odd width.
  QImage img(333, 61, QImage::Format_ARGB32);
  uint32_t seed = 12345;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      seed = seed * 1103515245u + 12345u;
      const uint32_t pick = (seed >> 16) % 5;
      const uint32_t px = pick == 0   ? 0x1FFFFFFFu
                          : pick == 1 ? 0xFF000000u
                          : pick == 2 ? 0u
                          : pick == 3 ? 0xFFFFFFFFu
                                      : (seed ^ (seed << 7));
      reinterpret_cast<uint32_t*>(img.scanLine(y))[x] = px;
    }
  // Long blank runs as well, where the compressor has most to do.
  for (int y = 20; y < 50; ++y)
    for (int x = 0; x < img.width(); ++x) img.setPixel(x, y, 0x1FFFFFFFu);

  const QByteArray png = QByteArray::fromBase64(replyimage::encodeBase64(img, 3, 0xFFFFFF));
  QImage back;
  ASSERT_TRUE(back.loadFromData(png, "PNG"));
  EXPECT_EQ(back.convertToFormat(QImage::Format_ARGB32), img);

  // Apart from the compressed data, the file is what Qt's writer makes.
  QByteArray qt;
  QBuffer buffer(&qt);
  ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
  ASSERT_TRUE(img.save(&buffer, "png"));
  auto ours = pngChunks(png), theirs = pngChunks(qt);
  auto dropRepeatedIdat = [](std::vector<std::pair<std::string, QByteArray>>& c) {
    c.erase(std::unique(c.begin(), c.end()), c.end());
  };
  dropRepeatedIdat(ours);
  dropRepeatedIdat(theirs);
  EXPECT_EQ(png.left(8), qt.left(8));
  EXPECT_EQ(ours, theirs);
}

TEST(ReplyEncode, JpegLaidOverBackground) {
  // Transparent margins (as a scaled canvas has) must come out in the
  // background colour, not black.
  QImage img(32, 32, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  for (int y = 12; y < 20; ++y)
    for (int x = 12; x < 20; ++x) img.setPixel(x, y, qRgba(0, 0, 0, 255));
  const QByteArray b64 = replyimage::encodeBase64(img, 2, 0xFFFFFF);
  ASSERT_TRUE(b64.startsWith("/9j/"));
  QImage back;
  ASSERT_TRUE(back.loadFromData(QByteArray::fromBase64(b64), "JPG"));
  EXPECT_GT(qGray(back.pixel(1, 1)), 240);
  EXPECT_LT(qGray(back.pixel(16, 16)), 40);
  EXPECT_STREQ(replyimage::dataUrlPrefix(2), "data:image/jpg;base64,");
  // A coloured background shows through too.
  const QImage blueBack = [&] {
    QImage i;
    i.loadFromData(QByteArray::fromBase64(replyimage::encodeBase64(img, 2, 0x0000FF)), "JPG");
    return i;
  }();
  EXPECT_GT(qBlue(blueBack.pixel(1, 1)), 220);
  EXPECT_LT(qRed(blueBack.pixel(1, 1)), 40);
}

// JPEG as it was encoded before the flattening memory was kept between
// replies: a fresh opaque image of the background colour, the reply drawn
// over it, Qt's writer.
QByteArray jpegOverFreshImage(const QImage& img, int back) {
  QImage flat(img.size(), QImage::Format_RGB32);
  flat.fill(QColor::fromRgb(QRgb(0xFF000000u | (uint32_t(back) & 0xFFFFFFu))));
  {
    QPainter painter(&flat);
    painter.drawImage(0, 0, img);
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  flat.save(&buffer, "jpg");
  return bytes;
}

TEST(ReplyEncode, JpegBytesAreThoseOfAFreshFlatImage) {
  // One reply after another, as the flattening image is kept: the same size
  // twice with another background, smaller images (odd widths) after a
  // larger one, a larger one after them, then the first size again; one too
  // large to keep (over 64 MiB of pixels) between two of the kept size.
  // Transparent, half-transparent and opaque pixels, so that a background or
  // pixels left from the previous reply would show.
  struct Case {
    QSize size;
    int back;
  };
  const Case cases[] = {{{640, 360}, 0xFFFFFF}, {{640, 360}, 0x123456},   {{333, 61}, 0xFFFFFF},
                        {{17, 9}, 0x0000FF},    {{640, 360}, 0x123456},   {{1001, 401}, 0xFFFFFF},
                        {{640, 360}, 0xFFFFFF}, {{4100, 4100}, 0x00FF00}, {{640, 360}, 0xFF00FF},
                        {{1, 1}, 0xFF0000}};
  uint32_t seed = 4711;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size.width()) + "x" + std::to_string(c.size.height()));
    QImage img(c.size, QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        seed = seed * 1103515245u + 12345u;
        const uint32_t pick = (seed >> 16) % 4;
        reinterpret_cast<uint32_t*>(img.scanLine(y))[x] = pick == 0   ? 0u
                                                          : pick == 1 ? 0xFF000000u
                                                          : pick == 2 ? 0x1FFFFFFFu
                                                                      : (seed ^ (seed << 9));
      }
    const QByteArray ours = QByteArray::fromBase64(replyimage::encodeBase64(img, 2, c.back));
    ASSERT_FALSE(ours.isEmpty());
    EXPECT_TRUE(ours == jpegOverFreshImage(img, c.back));
  }
}

TEST(ReplyEncode, AJpegReplyKeepsItsFlatteningImageUpTo64MiB) {
  // Replies one after another on one thread, and the opaque image each
  // leaves behind: a PNG reply keeps none, a JPEG reply of at most 64 MiB of
  // pixels keeps one of its own size, a larger one leaves what was kept
  // before. A thread of its own, so that the order of tests does not matter.
  struct Step {
    int type;
    QSize size;
    QSize kept;
  };
  const QSize none(0, 0);
  const Step steps[] = {
      {3, {640, 360}, none},            // a PNG reply is not flattened
      {2, {640, 360}, {640, 360}},      // the first JPEG reply
      {2, {17, 9}, {17, 9}},            // a smaller one takes the place
      {3, {333, 61}, {17, 9}},          // a PNG reply leaves it
      {2, {4096, 4096}, {4096, 4096}},  // exactly 64 MiB
      {2, {4097, 4096}, {4096, 4096}},  // one column more
      {2, {640, 360}, {640, 360}},      // a kept size again
      {2, {16385, 1024}, {640, 360}},   // a wide one over 64 MiB
      {2, {6000, 4000}, {640, 360}},    // a photograph-sized one
  };
  std::thread([&] {
    EXPECT_EQ(replyimage::keptFlatteningSize(), none);
    for (const Step& s : steps) {
      SCOPED_TRACE(std::to_string(s.type) + ": " + std::to_string(s.size.width()) + "x" +
                   std::to_string(s.size.height()));
      QImage img(s.size, QImage::Format_ARGB32);
      ASSERT_FALSE(img.isNull());
      img.fill(Qt::transparent);
      EXPECT_FALSE(replyimage::encodeBase64(img, s.type, 0xFFFFFF).isEmpty());
      EXPECT_EQ(replyimage::keptFlatteningSize(), s.kept);
    }
  }).join();
}

TEST(ReplyEncode, TypesWithoutEncoderGiveNothing) {
  const QImage img = windowImage(8, 8);
  for (int type : {0, 1, 4, -1}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(replyimage::encodeBase64(img, type, 0xFFFFFF).isEmpty());
    EXPECT_STREQ(replyimage::dataUrlPrefix(type), "");
  }
  EXPECT_TRUE(replyimage::encodeBase64(QImage(), 3, 0xFFFFFF).isEmpty());
}

}  // namespace
