// Drawing surface, rectangles and points.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ZQRectangle.h"
#include "ZQSurface.h"

namespace {

// Checks the pixel surface and the integer and float rectangles on areas a few pixels wide, so
// expected values can be worked out by hand. Several surface tests start from a numbered surface,
// where a pixel's first byte names its original place, and read pixels back after a flip, copy or
// sub-surface to see which source pixel landed there. Borrowed surfaces lie over a caller's array
// or another surface's pixels, so writes through them are checked in that memory too. The
// Intersect and Cover tables change a copy of each entry in place and compare the result.
ZQPixel Px(uint8_t v, uint8_t a = 255) { return ZQPixel{v, v, v, a}; }

// Surface whose pixel (x, y) holds byte 0 = 10 * y + x.
std::unique_ptr<ZQSurface> Numbered(int w, int h) {
  // Widths up to 10 and heights up to 25 keep the values distinct: 23 can only be column 3 of row
  // 2. Alpha is 255 throughout, so even pixel (0, 0), whose colour is 0, differs from a cleared
  // pixel.
  auto s = std::make_unique<ZQSurface>(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) s->At(x, y) = Px(static_cast<uint8_t>(10 * y + x));
  return s;
}

TEST(InkEngineSurface, OwnedSurfaceIsPackedAndZero) {
  ZQSurface s(3, 2);
  EXPECT_EQ(s.Width(), 3);
  EXPECT_EQ(s.Height(), 2);
  EXPECT_EQ(s.Stride(), 3);
  EXPECT_FALSE(s.IsBorrowed());
  ASSERT_NE(s.Data(), nullptr);
  EXPECT_EQ(s.IsAllZero(), 1);
}

TEST(InkEngineSurface, InvalidSizesGiveEmptySurface) {
  // Both sides of the last pair are negative, so their product is a positive 9; a check on the
  // area alone would let it through.
  for (auto [w, h] : std::vector<std::pair<int, int>>{{0, 5}, {5, -1}, {-3, -3}}) {
    ZQSurface s(w, h);
    EXPECT_EQ(s.Data(), nullptr);
    EXPECT_EQ(s.Width(), 0);
    s.Fill(Px(1));  // harmless without pixels
  }
}

TEST(InkEngineSurface, BorrowedSurfaceLeavesCallerPixels) {
  ZQPixel buf[6] = {};
  {
    ZQSurface s(3, 2, 3, buf, true);
    s.Fill(Px(7, 9));
  }  // destroying must not free the stack buffer (ASan would report it)
  for (const ZQPixel& p : buf) EXPECT_EQ(p, Px(7, 9));
}

TEST(InkEngineSurface, FillAndScanRespectStride) {
  std::vector<ZQPixel> buf(5 * 3, Px(1));
  ZQSurface sub(2, 2, 5, &buf[6], true);  // (1,1)..(2,2) of a 5 x 3 area
  sub.Fill(Px(9));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(buf[y * 5 + x].c0, (x >= 1 && x <= 2 && y >= 1 && y <= 2) ? 9 : 1) << x << "," << y;

  // The words are packed by the view's width of 2, not its stride of 5: words 0 and 1 belong to
  // the first row, words 2 and 3 to the second, which starts at buf[6 + 5].
  const int words[4] = {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
  sub.ResetScan(words);
  EXPECT_EQ(std::memcmp(&buf[6], &words[0], 8), 0);
  EXPECT_EQ(std::memcmp(&buf[11], &words[2], 8), 0);

  sub.ResetScanColor(0);
  // The three pixels between the view's rows still hold 1, so this passes only if the scan skips
  // them.
  EXPECT_EQ(sub.IsAllZero(), 1);
  EXPECT_EQ(buf[5].c0, 1);
}

TEST(InkEngineSurface, OpaqueAndZeroChecks) {
  ZQSurface s(4, 4);
  s.Fill(Px(0, 255));
  EXPECT_EQ(s.IsOpaque(), 1);
  // The colour bytes are 0 here, so alpha alone makes the surface count as non-zero.
  EXPECT_EQ(s.IsAllZero(), 0);
  s.At(3, 2).a = 254;
  EXPECT_EQ(s.IsOpaque(), 0);
  ZQSurface empty(0, 0);
  EXPECT_EQ(empty.IsOpaque(), 1);
  ZQSurface z(2, 2);
  z.At(1, 1).c2 = 1;  // any non-zero byte counts
  EXPECT_EQ(z.IsAllZero(), 0);
}

TEST(InkEngineSurface, FlipMirrorsRowsAndColumns) {
  // The rows are 0 1 2 and 10 11 12. FlipX turns them into 2 1 0 and 12 11 10, leaving the middle
  // column in place; FlipY then swaps the two rows.
  auto s = Numbered(3, 2);
  s->FlipX();
  EXPECT_EQ(s->At(0, 0).c0, 2);
  EXPECT_EQ(s->At(2, 1).c0, 10);
  EXPECT_EQ(s->At(1, 1).c0, 11);
  s->FlipY();
  EXPECT_EQ(s->At(0, 0).c0, 12);
  EXPECT_EQ(s->At(2, 1).c0, 0);
}

// The four-number form needs x + w and y + h strictly below the parent's size: {2, 0, 4, 2} ends
// at 6 in a width of 6 and is refused. The rectangle form accepts edges equal to the size. Both
// refuse negative origins and zero widths.
TEST(InkEngineSurface, SubSurfaceBounds) {
  auto s = Numbered(6, 4);
  struct Case {
    int x, y, w, h;
    bool ok;
  } cases[] = {
      {0, 0, 6, 4, false},  // strict test refuses the full area
      {0, 0, 5, 3, true},   {1, 1, 4, 2, true},  {-1, 0, 2, 2, false},
      {0, -1, 2, 2, false}, {2, 0, 4, 2, false}, {0, 0, 0, 2, false},
  };
  for (const Case& c : cases) {
    // The caller owns the returned object but not its pixels, which belong to s, so s must outlive
    // it.
    std::unique_ptr<ZQSurface> sub(s->SubSurface(c.x, c.y, c.w, c.h));
    EXPECT_EQ(sub != nullptr, c.ok) << c.x << "," << c.y << "," << c.w << "," << c.h;
    if (sub) {
      EXPECT_TRUE(sub->IsBorrowed());
      EXPECT_EQ(sub->Stride(), 6);
      EXPECT_EQ(sub->At(0, 0).c0, 10 * c.y + c.x);
    }
  }
  struct RCase {
    ZQRectangle r;
    bool ok;
  } rcases[] = {
      {{0, 0, 6, 4}, true},  {{1, 0, 7, 4}, false},  {{2, 1, 4, 3}, true},
      {{2, 1, 2, 3}, false}, {{-1, 0, 3, 3}, false}, {{0, 0, 6, 5}, false},
  };
  for (const RCase& c : rcases) {
    std::unique_ptr<ZQSurface> sub(s->SubSurface(c.r));
    EXPECT_EQ(sub != nullptr, c.ok)
        << c.r.left << "," << c.r.top << "," << c.r.right << "," << c.r.bottom;
    if (sub) {
      EXPECT_EQ(sub->Width(), c.r.right - c.r.left);
      EXPECT_EQ(sub->At(0, 0).c0, 10 * c.r.top + c.r.left);
    }
  }
}

TEST(InkEngineSurface, CopyConstructAndAssignMakePackedOwnedCopies) {
  auto s = Numbered(6, 4);
  std::unique_ptr<ZQSurface> sub(s->SubSurface(1, 1, 3, 2));
  ZQSurface copy(*sub);
  EXPECT_FALSE(copy.IsBorrowed());
  EXPECT_EQ(copy.Stride(), 3);
  EXPECT_EQ(copy.At(2, 1).c0, 23);
  // This writes into the pixels of s as well, because sub only borrows them; the copy has its own
  // and keeps 11.
  sub->At(0, 0) = Px(99);
  EXPECT_EQ(copy.At(0, 0).c0, 11);

  ZQSurface target(1, 1);
  target = *s;
  EXPECT_EQ(target.Width(), 6);
  EXPECT_EQ(target.At(5, 3).c0, 35);
  target = target;  // self-assignment changes nothing
  EXPECT_EQ(target.At(5, 3).c0, 35);
  ZQSurface empty(0, 0);
  target = empty;  // a copy without pixels is not taken
  EXPECT_EQ(target.Width(), 6);

  ZQPixel caller[4] = {};
  ZQSurface borrowed(2, 2, 2, caller, true);
  borrowed = *s;  // the caller's pixels must not be freed
  EXPECT_FALSE(borrowed.IsBorrowed());
  // Column 2 did not exist in the 2 x 2 surface, so this also shows that the assignment took over
  // the new size.
  EXPECT_EQ(borrowed.At(2, 1).c0, 12);
}

TEST(InkEngineSurface, CopyFromWholeSurfaceFoldsExtraRowsIntoLastRow) {
  auto src = Numbered(4, 3);
  ZQSurface dst(2, 2);
  // Rows 1 and 2 are both written to destination row 1 and the later one wins, replacing 10 and 11
  // with 20 and 21. Columns past the destination's width are dropped.
  dst.CopyFrom(src.get());
  EXPECT_EQ(dst.At(0, 0).c0, 0);
  EXPECT_EQ(dst.At(1, 0).c0, 1);
  EXPECT_EQ(dst.At(0, 1).c0, 20);  // row 2 of src landed on the last row
  EXPECT_EQ(dst.At(1, 1).c0, 21);
  dst.CopyFrom(&dst);  // nothing
  EXPECT_EQ(dst.At(0, 0).c0, 0);
}

TEST(InkEngineSurface, CopyFromAtOffsetCopiesTheOverlap) {
  auto src = Numbered(3, 3);
  // x and y say where the source's corner lands, and may be negative. Destination pixel (dx, dy)
  // therefore holds source pixel (dx - x, dy - y): with offset (-1, -2), pixel (0, 0) gets source
  // (1, 2), which is 21.
  struct Case {
    int x, y;
    int dx, dy, expect;
  } cases[] = {
      {1, 1, 1, 1, 0}, {1, 1, 3, 3, 22}, {-1, -2, 0, 0, 21}, {-1, -2, 1, 0, 22}, {3, 3, 3, 3, 0},
  };
  for (const Case& c : cases) {
    ZQSurface dst(4, 4);
    // Source pixel (0, 0) has colour 0, so a cleared destination could not tell a copied pixel
    // from an untouched one by byte 0.
    dst.Fill(Px(77));
    dst.CopyFrom(src.get(), c.x, c.y);
    EXPECT_EQ(dst.At(c.dx, c.dy).c0, c.expect) << c.x << "," << c.y;
    if (c.x == 1) {
      EXPECT_EQ(dst.At(0, 0).c0, 77);
    }
  }
  ZQSurface dst(4, 4);
  dst.CopyFrom(src.get(), 4, 0);  // no overlap
  EXPECT_EQ(dst.IsAllZero(), 1);
}

TEST(InkEngineSurface, CopyFromAreaClipsToSourceAndDestination) {
  auto src = Numbered(5, 5);
  ZQSurface dst(3, 3);
  // The corners are sorted to (2, 2)-(4, 4). Right and bottom are exclusive, so 2 x 2 pixels are
  // copied and destination (2, 2) stays clear.
  dst.CopyFrom(src.get(), ZQRectangle{4, 4, 2, 2}, ZQPoint{0, 0});  // unsorted area
  EXPECT_EQ(dst.At(0, 0).c0, 22);
  EXPECT_EQ(dst.At(1, 1).c0, 33);
  EXPECT_EQ(dst.At(2, 2).c0, 0);

  ZQSurface d2(3, 3);
  d2.CopyFrom(src.get(), ZQRectangle{3, 3, 9, 9}, ZQPoint{1, 1});  // clipped to src's 3..4
  EXPECT_EQ(d2.At(1, 1).c0, 33);
  EXPECT_EQ(d2.At(2, 2).c0, 44);
  EXPECT_EQ(d2.At(0, 0).c0, 0);

  ZQSurface d3(3, 3);
  d3.CopyFrom(src.get(), ZQRectangle{0, 0, 5, 5}, ZQPoint{3, 0});  // outside
  d3.CopyFrom(src.get(), ZQRectangle{6, 6, 9, 9}, ZQPoint{0, 0});  // nothing in src
  EXPECT_EQ(d3.IsAllZero(), 1);
  d3.CopyFrom(src.get(), ZQRectangle{0, 0, 5, 5}, ZQPoint{2, 2});  // only one pixel fits
  EXPECT_EQ(d3.At(2, 2).c0, 0);
  // The copied pixel is source (0, 0) with colour 0, so only its alpha proves that it arrived.
  EXPECT_EQ(d3.At(2, 2).a, 255);
}

TEST(InkEngineSurface, ImageFileHooksDoNothing) {
  ZQSurface s(1, 1);
  s.SaveSurface("/nonexistent/x.png");
  EXPECT_EQ(ZQSurface::CreateSurfaceByImage("/nonexistent/x.png"), nullptr);
}

TEST(InkEngineRectangle, Intersect) {
  struct Case {
    ZQRectangle a, b, expect;
  } cases[] = {
      {{0, 0, 10, 10}, {5, -5, 15, 5}, {5, 0, 10, 5}},
      {{0, 0, 10, 10}, {20, 20, 30, 30}, {0, 0, 0, 0}},
      {{0, 0, 10, 10}, {2, 2, 4, 4}, {2, 2, 4, 4}},
      {{0, 0, 10, 10}, {10, 0, 20, 10}, {0, 0, 0, 0}},  // touching edges do not overlap
      {{0, 0, 10, 10}, {3, 3, 3, 8}, {0, 0, 0, 0}},     // empty other
      {{4, 4, 4, 4}, {4, 4, 4, 4}, {4, 4, 4, 4}},       // same empty rectangle stays
  };
  for (const Case& c : cases) {
    // Intersect changes the rectangle it is called on, so the table entry is copied first.
    // Disjoint input gives all zeros rather than crossed edges.
    ZQRectangle r = c.a;
    r.Intersect(c.b);
    EXPECT_EQ(r, c.expect) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
  }
}

TEST(InkEngineRectangle, CoverIgnoresEmptyRectangles) {
  struct Case {
    ZQRectangle a, b, expect;
  } cases[] = {
      {{0, 0, 10, 10}, {5, -5, 15, 5}, {0, -5, 15, 10}},
      {{0, 0, 0, 0}, {2, 2, 4, 4}, {2, 2, 4, 4}},          // an empty start takes the other
      {{0, 0, 10, 10}, {30, 30, 30, 40}, {0, 0, 10, 10}},  // an empty other adds nothing
      {{7, 7, 7, 7}, {1, 1, 3, 3}, {1, 1, 3, 3}},          // empty away from the origin
  };
  for (const Case& c : cases) {
    // The result takes the outermost edges of both: {0, 0, 10, 10} with {5, -5, 15, 5} gives top
    // -5 and right 15.
    ZQRectangle r = c.a;
    r.Cover(c.b);
    EXPECT_EQ(r, c.expect) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
  }
}

TEST(InkEngineRectangle, InflateSortsAndConversionsRound) {
  ZQRectangle r{0, 0, 10, 10};
  // Shrinking by 6 on each side moves left to 6 and right to 4; the crossed edges are then
  // swapped.
  r.Inflate(-6, 0);
  EXPECT_EQ(r, (ZQRectangle{4, 0, 6, 10}));
  r.Inflate(1, 2);
  EXPECT_EQ(r, (ZQRectangle{3, -2, 7, 12}));

  // Ceiling forgives a tiny excess, so 2.00005 stays 2 while 2.4 becomes 3. Round takes halves
  // away from zero, and Truncate goes towards zero. Values too large for an int saturate, as a
  // plain cast would be undefined.
  struct Case {
    float v;
    int ceil, round, trunc;
  } cases[] = {
      {2.00005f, 2, 2, 2},
      {2.5f, 3, 3, 2},
      {-2.5f, -2, -3, -2},
      {0.0f, 0, 0, 0},
      {2.4f, 3, 2, 2},
      {-0.4f, 0, 0, 0},
      {1e20f, INT32_MAX, INT32_MAX, INT32_MAX},
  };
  for (const Case& c : cases) {
    ZQRectangleF f{c.v, c.v, c.v, c.v};
    EXPECT_EQ(ZQRectangle::Ceiling(f).left, c.ceil) << c.v;
    EXPECT_EQ(ZQRectangle::Round(f).left, c.round) << c.v;
    EXPECT_EQ(ZQRectangle::Truncate(f).left, c.trunc) << c.v;
  }
  // Truncation gives left 5 and right 2, top 1 and bottom 0, so both pairs are then sorted.
  EXPECT_EQ(ZQRectangle::Truncate(ZQRectangleF{5.5f, 1, 2.5f, 0}), (ZQRectangle{2, 0, 5, 1}));
}

TEST(InkEngineRectangle, FloatRectangleToleratesTinyDifferences) {
  ZQRectangleF r{0, 0, 10, 10};
  r.Inflate(-6.0f, 0.0f);
  EXPECT_EQ(r, (ZQRectangleF{4, 0, 6, 10}));

  ZQRectangleF a{0, 0, 10, 10};
  a.Intersect(ZQRectangleF{5, -5, 15, 5});
  EXPECT_EQ(a, (ZQRectangleF{5, 0, 10, 5}));

  ZQRectangleF b{0, 0, 10, 10};
  b.Intersect(ZQRectangleF{9.99995f, 0, 20, 10});  // closer than 0.0001: only touching
  EXPECT_EQ(b, (ZQRectangleF{}));

  ZQRectangleF c{1, 1, 10, 10};
  c.Intersect(ZQRectangleF{0.99995f, 2, 5, 12});  // edge within the tolerance is taken
  // A strict maximum of the two left edges would give 1.
  EXPECT_FLOAT_EQ(c.left, 0.99995f);
  EXPECT_FLOAT_EQ(c.bottom, 10.0f);
}

}  // namespace
