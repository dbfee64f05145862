// Frame selection, the image built from a kept frame on both paths and for
// both readers, the fingerprint's placement and the 8-bit BMP.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fprbmp.h"
#include "fprimage.h"
#include "fprselect.h"

namespace inkserve {
namespace {

using Step = FrameSelector::Step;

// One thing the capture loop reports: a rated frame ('r', score), an
// unrated frame ('u') or a failed call ('f', at this many ms after start).
struct Event {
  // Picks the selector call; the loop treats a kind other than 'r' and 'u' as a failed call.
  char kind;
  int64_t value;
  // What the selector must answer to this event, given all the events before it in the same case.
  Step expected;
};

// The events go in order to one fresh selector, so each expected step depends on the ones before
// it; best and useLast are compared once, after the last event.
struct SelectorCase {
  const char* what;
  std::vector<Event> events;
  int best;
  // True in the cases where no frame was ever answered with Keep, so there is no best frame to
  // build the image from.
  bool useLast;
};

TEST(FrameSelector, Paths) {
  // In the second case the 60s get Next and do not count. 61 is kept as the first counted frame,
  // 62 replaces it as the second, and the next 61 is the third. The 99 then only ends the capture,
  // so the best score stays 62 although 99 is higher.
  const SelectorCase cases[] = {
      {"best of three, fourth ends unused",
       {{'r', 70, Step::Keep},
        {'r', 80, Step::Keep},
        {'r', 65, Step::Next},
        {'r', 90, Step::Finish}},
       80,
       false},
      {"60 neither kept nor counted, 61 counts",
       {{'r', 60, Step::Next},
        {'r', 60, Step::Next},
        {'r', 60, Step::Next},
        {'r', 61, Step::Keep},
        {'r', 60, Step::Next},
        {'r', 62, Step::Keep},
        {'r', 61, Step::Next},
        {'r', 99, Step::Finish}},
       62,
       false},
      {"no quality function: third frame",
       {{'u', 0, Step::Next}, {'u', 0, Step::Next}, {'u', 0, Step::Finish}},
       0,
       true},
      {"unrated frames count after a rated one",
       {{'r', 70, Step::Keep}, {'u', 0, Step::Next}, {'u', 0, Step::Finish}},
       70,
       false},
      {"failures go on until the limit is passed",
       {{'f', 0, Step::Next}, {'f', 30000, Step::Next}, {'f', 30001, Step::GiveUp}},
       0,
       true},
      {"failures between frames keep the count",
       {{'r', 90, Step::Keep},
        {'f', 12000, Step::Next},
        {'r', 95, Step::Keep},
        {'r', 70, Step::Next},
        {'f', 29000, Step::Next},
        {'r', 61, Step::Finish}},
       95,
       false},
  };
  for (const SelectorCase& c : cases) {
    // The clock starts at 1000, not 0, so the limit must be measured from the start: a failure at
    // 31000 is 30000 ms in and goes on, one at 31001 gives up.
    FrameSelector sel(1000);
    for (size_t i = 0; i < c.events.size(); ++i) {
      const Event& e = c.events[i];
      Step got = e.kind == 'r'   ? sel.rated(static_cast<int>(e.value))
                 : e.kind == 'u' ? sel.unrated()
                                 : sel.captureFailed(1000 + e.value);
      // Compared as ints so that a mismatch prints the step's number.
      EXPECT_EQ(static_cast<int>(got), static_cast<int>(e.expected)) << c.what << ", event " << i;
    }
    EXPECT_EQ(sel.bestScore(), c.best) << c.what;
    EXPECT_EQ(sel.useLastFrame(), c.useLast) << c.what;
  }
}

// A capture-library BMP (bottom row first) or scanner frame with one dark
// stored row.
std::vector<unsigned char> frame(int w, int h, int header, int darkRow) {
  // White throughout; the header is 1078 bytes for the capture library and 0 for the scanner,
  // whose frames are bare pixels.
  std::vector<unsigned char> f(static_cast<size_t>(header) + static_cast<size_t>(w) * h, 255);
  // The pixels passed in already lie where the BMP keeps its own, so this only puts the headers
  // and palette in front of them.
  if (header) SaveFprBmp(f.data(), f.data() + header, w, h);
  // Counts rows as stored, not as shown: in a bottom-first BMP, row 0 is the lowest row of the
  // picture.
  for (int x = 0; x < w; ++x) f[header + static_cast<size_t>(darkRow) * w + x] = 0;
  return f;
}

// Stands in for the tint library: grey p becomes (p, p, 255), white stays
// white, rows in the input's order.
int identityTint(unsigned char* bmp8, int length, int, unsigned char* out, int* outLength) {
  // Reads just the low two bytes of the BMP's width and height, which is enough for the frames
  // used here, at most 300 x 400.
  const int w = bmp8[18] | (bmp8[19] << 8), h = bmp8[22] | (bmp8[23] << 8);
  // The tint function must be handed a whole 8-bit BMP for both readers, so a scanner frame needs
  // a header put in front of it first. The sum has no row padding, which holds because the widths
  // used, 256 and 300, are multiples of four.
  EXPECT_EQ(length, 1078 + w * h);
  for (int k = 0; k < w * h; ++k) {
    const unsigned char p = bmp8[1078 + k];
    out[54 + 3 * k] = p;
    out[55 + 3 * k] = p;
    out[56 + 3 * k] = 255;
  }
  *outLength = 54 + 3 * w * h;
  return 1;
}

// Rows of the built image that hold opaque pixels.
std::vector<int> opaqueRows(const std::vector<uint32_t>& argb, int w, int h) {
  std::vector<int> rows;
  for (int y = 0; y < h; ++y) {
    // A row counts as soon as one pixel has alpha 255. White becomes transparent, so just the dark
    // row should be left.
    bool any = false;
    for (int x = 0; x < w; ++x) any |= (argb[static_cast<size_t>(y) * w + x] >> 24) == 0xFF;
    if (any) rows.push_back(y);
  }
  return rows;
}

TEST(FingerprintImage, Orientation) {
  struct Case {
    const char* what;
    int type, w, h;
    int storedRow;  // dark row as the reader stores it
    int shownRow;   // where it must appear
  };
  // A flipped row lands at h - 1 - storedRow: 359 - 10 = 349 for the capture library, 287 - 0 =
  // 287 for the 256 x 288 scanner. The other scanner sizes keep the stored row.
  const Case cases[] = {
      {"capture library, top of the finger", kFprCaptureLibrary, 256, 360, 359, 0},
      {"capture library, bottom of the finger", kFprCaptureLibrary, 256, 360, 10, 349},
      {"scanner 256x288 reversed", kFprScanner, 256, 288, 0, 287},
      {"scanner 256x360 as stored", kFprScanner, 256, 360, 0, 0},
      {"scanner 300x400 as stored", kFprScanner, 300, 400, 5, 5},
  };
  for (const Case& c : cases) {
    const int header = c.type == kFprCaptureLibrary ? 1078 : 0;
    for (bool tinted : {false, true}) {
      std::vector<unsigned char> kept = frame(c.w, c.h, header, c.storedRow);
      std::vector<uint32_t> argb =
          fingerprintArgb(c.type, kept.data(), c.w, c.h, tinted ? identityTint : nullptr);
      // Fatal on a mismatch, because opaqueRows indexes w * h pixels without checking.
      ASSERT_EQ(argb.size(), static_cast<size_t>(c.w) * c.h) << c.what;
      EXPECT_EQ(opaqueRows(argb, c.w, c.h), std::vector<int>{c.shownRow})
          << c.what << (tinted ? ", tinted" : ", fallback");
    }
  }
}

TEST(FingerprintImage, Colours) {
  // Tint output: one pixel each.
  struct TintCase {
    unsigned char b, g, r;
    uint32_t argb;
  };
  // Only pure white turns transparent, and it keeps its white colour bits; one step less in a
  // single channel, 254, is already opaque. Blue and green 200 with red 255 give 0xFFFFC8C8.
  const TintCase tintCases[] = {{255, 255, 255, 0x00FFFFFFu},
                                {254, 255, 255, 0xFFFFFFFEu},
                                {0, 0, 255, 0xFFFF0000u},
                                {200, 200, 255, 0xFFFFC8C8u}};
  for (const TintCase& c : tintCases) {
    std::vector<unsigned char> out(54 + 3, 0);
    out[54] = c.b;
    out[55] = c.g;
    out[56] = c.r;
    EXPECT_EQ(argbFromTint(out.data(), 1, 1), std::vector<uint32_t>{c.argb})
        << int(c.b) << "," << int(c.g) << "," << int(c.r);
  }
  // Fallback bytes.
  struct ByteCase {
    int type;
    unsigned char p;
    uint32_t argb;
  };
  // The two readers have different limits: for the capture library everything below 255 is ridge,
  // for the scanner everything below 128.
  const ByteCase byteCases[] = {{kFprCaptureLibrary, 255, 0x00FFFFFFu},
                                {kFprCaptureLibrary, 254, 0xFFFF0000u},
                                {kFprCaptureLibrary, 0, 0xFFFF0000u},
                                {kFprScanner, 127, 0xFFFF0000u},
                                {kFprScanner, 128, 0x00FFFFFFu}};
  for (const ByteCase& c : byteCases) {
    const int header = c.type == kFprCaptureLibrary ? 1078 : 0;
    std::vector<unsigned char> kept(header + 1, c.p);
    if (header) SaveFprBmp(kept.data(), kept.data() + header, 1, 1);
    EXPECT_EQ(fingerprintArgb(c.type, kept.data(), 1, 1, nullptr), std::vector<uint32_t>{c.argb})
        << "type " << c.type << " byte " << int(c.p);
  }
}

TEST(FingerprintImage, FrameSizesCheckedBeforeUse) {
  struct Case {
    int w, h;
    bool ok;
  };
  // 64 x 2057 is 131648 pixels and passes, 64 x 2058 is 131712 and does not. The two negative
  // sides multiply to a positive 92160, so the product alone cannot reject them.
  const Case cases[] = {{256, 360, true},
                        {300, 400, true},
                        {64, 2057, true},
                        {64, 2058, false},
                        {0, 360, false},
                        {256, 0, false},
                        {-256, -360, false},
                        // 65536 x 65536 wraps to 0 in 32 bits
                        {65536, 65536, false}};
  for (const Case& c : cases) EXPECT_EQ(fprFrameSizeOk(c.w, c.h), c.ok) << c.w << "x" << c.h;
  unsigned char byte = 0;
  // The buffer is a single byte, so the size has to be refused before any pixel is read. An
  // unknown reader type also gives an empty image, even at a valid size.
  EXPECT_TRUE(fingerprintArgb(kFprScanner, &byte, 65536, 65536, nullptr).empty());
  EXPECT_TRUE(fingerprintArgb(7, &byte, 1, 1, nullptr).empty());
}

TEST(FingerPlacement, Table) {
  struct Case {
    const char* what;
    int cap;
    QRect box;  // from corners
    int inkHeight;
    QRect expected;
  };
  // QRect's corners are inclusive: r(0, 0, 499, 299) is 500 x 300.
  const auto r = [](int x1, int y1, int x2, int y2) {
    return QRect(QPoint(x1, y1), QPoint(x2, y2));
  };
  // First case: the scale 300/360 makes the 256 wide print 213 wide, and (500 - 213) / 2 puts its
  // left edge at 143 and its right at 143 + 213 - 1 = 355. With cap 1 the print is half as wide as
  // the box. In the fifth case it is 256 x 360 around row 155, so its top would be -25 and is
  // moved to 0.
  const Case cases[] = {
      {"only the fingerprint, s = 300/360", 2, r(0, 0, 499, 299), 300, r(143, 0, 355, 299)},
      {"only the fingerprint, s above 1: own size", 2, r(0, 0, 599, 399), 400, r(10, 0, 265, 359)},
      {"only the fingerprint, flat window", 2, r(0, 0, 599, 99), 100, r(264, 0, 334, 99)},
      {"after the signature, centred in the box", 1, r(50, 50, 305, 409), 400,
       r(114, 140, 241, 319)},
      {"taller than the box, top clamped to 0", 1, r(100, 5, 611, 304), 400, r(228, 0, 483, 359)},
      {"taller than the box, bottom clamped to the image", 1, r(0, 80, 511, 379), 400,
       r(128, 40, 383, 399)},
  };
  for (const Case& c : cases) {
    const QRect got = fingerPlacement(c.cap, c.box, c.inkHeight, 256, 360);
    EXPECT_EQ(got, c.expected) << c.what << ": got (" << got.left() << "," << got.top() << ","
                               << got.right() << "," << got.bottom() << ")";
  }
}

uint32_t le32(const std::vector<unsigned char>& b, size_t at) {
  // The top byte is widened before the shift, since 128 or more shifted by 24 does not fit in an
  // int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

TEST(FprBmp, SavedImage) {
  std::vector<unsigned char> pixels(256 * 288);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
  // The file takes 1078 + 256 * 288 = 74806 bytes; the 16 after it show whether the call writes
  // too far.
  std::vector<unsigned char> out(74806 + 16, 0xAA);
  ASSERT_EQ(SaveFprBmp(out.data(), pixels.data(), 256, 288), 1);
  EXPECT_EQ(out[0], 'B');
  EXPECT_EQ(out[1], 'M');
  struct Field {
    size_t at;
    uint32_t value;
  };
  // Offset 10 holds 14 + 40 + 4 * 256 = 1078, where the pixels start, and offset 34 their size,
  // 73728. The positive height at 22 marks the rows as bottom first.
  const Field fields[] = {{2, 74806}, {6, 0},      {10, 1078}, {14, 40},   {18, 256}, {22, 288},
                          {30, 0},    {34, 73728}, {38, 3780}, {42, 3780}, {46, 0},   {50, 0}};
  for (const Field& f : fields) EXPECT_EQ(le32(out, f.at), f.value) << "offset " << f.at;
  // Planes and bits per pixel are two-byte fields, so le32 would read both at once.
  EXPECT_EQ(out[26] | (out[27] << 8), 1);
  EXPECT_EQ(out[28] | (out[29] << 8), 8);
  EXPECT_EQ(le32(out, 54 + 4 * 200), 0x00C8C8C8u);  // entry 200 = 200,200,200,0
  EXPECT_EQ(le32(out, 54 + 4 * 255), 0x00FFFFFFu);
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), out.begin() + 1078));
  EXPECT_EQ(out[74806], 0xAA);  // nothing past the image
}

TEST(FprBmp, RefusesEmptyAndNull) {
  std::vector<unsigned char> out(2000, 0xAA);
  unsigned char pixel = 0;
  EXPECT_EQ(SaveFprBmp(out.data(), &pixel, 0, 288), 0);
  EXPECT_EQ(SaveFprBmp(out.data(), &pixel, 256, 0), 0);
  EXPECT_EQ(SaveFprBmp(out.data(), &pixel, -1, -1), 0);
  EXPECT_EQ(SaveFprBmp(nullptr, &pixel, 1, 1), 0);
  // Refused calls must leave the output untouched. This has to be checked before the header calls
  // below, which write into the same buffer.
  EXPECT_EQ(std::count(out.begin(), out.end(), 0xAA), 2000);
  EXPECT_EQ(BMP_FillFileHeader(nullptr, 100), -1);
  EXPECT_EQ(BMP_FillInfoHeader(nullptr, 1, 1), -1);
  // These two return 0 on success and -1 on null, whereas SaveFprBmp returns 1 on success and 0 on
  // refusal.
  EXPECT_EQ(BMP_FillFileHeader(out.data(), 1079), 0);
  EXPECT_EQ(BMP_FillInfoHeader(out.data() + 14, 1, 1), 0);
  EXPECT_EQ(le32(out, 2), 1079u);
  EXPECT_EQ(le32(out, 34), 1u);
}

TEST(FprBmp, SafeFreeClears) {
  unsigned char* block = new unsigned char[16];
  // Takes the address of the pointer so that it can set the caller's copy to null.
  Safe_Free(&block);
  EXPECT_EQ(block, nullptr);
  Safe_Free(&block);  // a second call is harmless
  EXPECT_EQ(block, nullptr);
}

}  // namespace
}  // namespace inkserve
