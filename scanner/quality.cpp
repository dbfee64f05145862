/*
 * Scores a fingerprint image from 0 to 100 by how much of it shows a clear local ridge direction
 * and how clear that direction is. A working copy is smoothed and its contrast stretched around
 * the local mean, then window sums of brightness changes in four directions give each pixel a
 * direction and a coherence byte, where low means clear. The coherence overwrites the normalised
 * image, and areas without enough clear pixels get the top bit set in the direction image. The
 * share of unmarked pixels and the mean coherence then feed the score. The steps pass data through
 * these two images, so their order matters.
 */
#include "quality.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

// Pixels sit in one block and rows only points into it, so both views see the same data. If either
// allocation fails, FreeImage cleans up the half-built image, since free accepts null.
ByteImage* CreateByteImage(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  auto* img = new (std::nothrow) ByteImage{width, height, nullptr, nullptr};
  if (!img) return nullptr;
  std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  img->data = static_cast<std::uint8_t*>(std::calloc(n, 1));
  img->rows = static_cast<std::uint8_t**>(std::malloc(sizeof(std::uint8_t*) * height));
  if (!img->data || !img->rows) {
    FreeImage(img);
    return nullptr;
  }
  for (int y = 0; y < height; ++y) img->rows[y] = img->data + static_cast<std::size_t>(y) * width;
  return img;
}

// The size comes from src, so dst must be at least as large. The row pointers are not copied and
// keep pointing into dst's own data.
void CopyByteImage(ByteImage* dst, const ByteImage* src) {
  std::memcpy(dst->data, src->data,
              static_cast<std::size_t>(src->width) * static_cast<std::size_t>(src->height));
}

void FreeImage(ByteImage* img) {
  if (!img) return;
  std::free(img->data);
  std::free(img->rows);
  delete img;
}

void StretchImageFromLinear(const std::uint8_t* linear, int width, int height, ByteImage* img) {
  for (int y = 0; y < img->height; ++y) {
    // Rounds down to the source row: stretching 2 rows to 4 picks 0, 0, 1, 1. Equal sizes give an
    // exact copy.
    int sy = static_cast<int>(static_cast<long long>(y) * height / img->height);
    for (int x = 0; x < img->width; ++x) {
      int sx = static_cast<int>(static_cast<long long>(x) * width / img->width);
      img->rows[y][x] = linear[static_cast<std::size_t>(sy) * width + sx];
    }
  }
}

namespace {

// Per-thread work arrays, kept between calls: the filters then allocate and
// fault in nothing after a thread's first image of a given size.
std::int32_t* scratch(int slot, std::size_t n) {
  // Arrays in use at the same time need different slots, and boxSum takes slot 7 for itself.
  // Contents are left over from earlier use, and a larger request for the same slot may move the
  // array, leaving older pointers invalid.
  thread_local std::vector<std::int32_t> buffers[8];
  auto& v = buffers[slot];
  if (v.size() < n) v.resize(n);
  return v.data();
}

}  // namespace

// col[x] holds the sum of column x over rows y - r to y + r. With r = 1, moving to row 2 adds row
// 3 and takes off row 0. Old rows of src are read again for that subtraction, so sum must not
// overlap src.
void boxSum(const std::int32_t* src, int w, int h, int r, std::int32_t* sum) {
  std::int32_t* col = scratch(7, static_cast<std::size_t>(w));
  std::fill(col, col + w, 0);
  auto addRow = [&](int y, int sign) {
    const std::int32_t* p = src + static_cast<std::size_t>(y) * w;
    for (int x = 0; x < w; ++x) col[x] += sign * p[x];
  };
  for (int y = 0; y <= std::min(r, h - 1); ++y) addRow(y, 1);
  for (int y = 0; y < h; ++y) {
    if (y > 0) {
      if (y + r < h) addRow(y + r, 1);
      if (y - r - 1 >= 0) addRow(y - r - 1, -1);
    }
    std::int32_t s = 0;
    for (int x = 0; x <= std::min(r, w - 1); ++x) s += col[x];
    std::int32_t* out = sum + static_cast<std::size_t>(y) * w;
    out[0] = s;
    for (int x = 1; x < w; ++x) {
      if (x + r < w) s += col[x + r];
      if (x - r - 1 >= 0) s -= col[x - r - 1];
      out[x] = s;
    }
  }
}

// With r = 1 a corner pixel has 2 x 2 = 4 pixels in its window and an inner one 9.
void boxCount(int w, int h, int r, int x, int y, std::int32_t* count) {
  int rows = std::min(y + r, h - 1) - std::max(y - r, 0) + 1;
  int cols = std::min(x + r, w - 1) - std::max(x - r, 0) + 1;
  *count = rows * cols;
}

namespace {

// Extents of the clipped windows along one axis.
std::vector<std::int32_t> spans(int n, int r) {
  std::vector<std::int32_t> s(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) s[i] = std::min(i + r, n - 1) - std::max(i - r, 0) + 1;
  return s;
}

// dst = box mean of radius r of src (truncated); dst may be src.
void boxMean(const std::uint8_t* src, int w, int h, int r, std::uint8_t* dst) {
  std::size_t n = static_cast<std::size_t>(w) * h;
  std::int32_t *v = scratch(0, n), *s = scratch(1, n);
  // The copy into v is what lets dst be src: the source is no longer read once results are
  // written.
  std::copy(src, src + n, v);
  boxSum(v, w, h, r, s);
  auto sy = spans(h, r), sx = spans(w, r);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::size_t i = static_cast<std::size_t>(y) * w + x;
      dst[i] = static_cast<std::uint8_t>(s[i] / (sy[y] * sx[x]));
    }
}

}  // namespace

void PuttyImage(ByteImage* img) { boxMean(img->data, img->width, img->height, 1, img->data); }

void SmoothImage(ByteImage* img, int r) {
  boxMean(img->data, img->width, img->height, r, img->data);
}

// On entry nimg holds the local mean m and iimg the pixel v. With d the mean absolute difference
// over the window, the range m - d to m + d is stretched to 0..255 and values outside it are
// clipped. For m = 100, d = 20, v = 110 the range is 80 to 120 and the result 30 * 255 / 40 = 191.
void NormalizeImage(ByteImage* nimg, const ByteImage* iimg, int r) {
  int w = nimg->width, h = nimg->height;
  std::size_t n = static_cast<std::size_t>(w) * h;
  std::int32_t *diff = scratch(0, n), *s = scratch(1, n);
  for (std::size_t i = 0; i < n; ++i) diff[i] = std::abs(nimg->data[i] - iimg->data[i]);
  boxSum(diff, w, h, r, s);
  auto sy = spans(h, r), sx = spans(w, r);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::size_t i = static_cast<std::size_t>(y) * w + x;
      int d = static_cast<std::uint8_t>(s[i] / (sy[y] * sx[x]));
      int m = nimg->data[i], v = iimg->data[i];
      int lo = m < d ? 0 : m - d;
      int hi = m > 255 - d ? 255 : m + d;
      int out;
      // Happens only when d is 0; the pixel is kept and a division by zero avoided.
      if (hi == lo)
        out = v;
      else if (v <= lo)
        out = 0;
      else if (v >= hi)
        out = 255;
      else
        out = (v - lo) * 255 / (hi - lo);
      nimg->data[i] = static_cast<std::uint8_t>(out);
    }
  }
}

// Sums, over each window, how much pixels differ from their two neighbours along four lines:
// horizontal, one diagonal, vertical, the other diagonal. Variation is lowest along a ridge, so
// the two adjacent lines with the smallest sum enclose its direction. On return dir holds 0 to
// 119, or 127 for none, and nimg holds the coherence in place of its pixels.
void ComputeDirImageSimple(ByteImage* nimg, ByteImage* dir, int r, int factor) {
  int w = nimg->width, h = nimg->height;
  std::size_t n = static_cast<std::size_t>(w) * h;
  // One variation at a time into d, then its window sums into s[k].
  std::int32_t* d = scratch(0, n);
  std::int32_t* s[4] = {scratch(1, n), scratch(2, n), scratch(3, n), scratch(4, n)};
  static constexpr int kNeighbours[4][2][2] = {
      {{0, -1}, {0, 1}}, {{-1, -1}, {1, 1}}, {{-1, 0}, {1, 0}}, {{-1, 1}, {1, -1}}};
  for (int k = 0; k < 4; ++k) {
    std::fill(d, d + n, 0);  // border pixels contribute nothing
    const auto& nb = kNeighbours[k];
    for (int y = 1; y < h - 1; ++y) {
      const std::uint8_t *a = nimg->rows[y + nb[0][0]], *row = nimg->rows[y],
                         *b = nimg->rows[y + nb[1][0]];
      const int da = nb[0][1], db = nb[1][1];
      std::int32_t* out = d + static_cast<std::size_t>(y) * w;
      for (int x = 1; x < w - 1; ++x)
        out[x] = std::abs(row[x] - a[x + da]) + std::abs(row[x] - b[x + db]);
    }
    boxSum(d, w, h, r, s[k]);
  }
  // A window whose largest variation sum stays under this is flat.
  const std::int64_t flat = static_cast<std::int64_t>(2 * r + 1) * factor * (2 * r + 1) * 2;
  for (std::size_t i = 0; i < n; ++i) {
    // Diagonal neighbours lie about 1.41 times further apart, and 71/100 is close to the inverse
    // of that.
    std::int32_t S[4] = {s[0][i], s[1][i] * 71 / 100, s[2][i], s[3][i] * 71 / 100};
    std::int32_t M = std::max(std::max(S[0], S[1]), std::max(S[2], S[3]));
    // Directions run in steps of 30 units, with 120 a half turn, and base is the midpoint of the
    // chosen pair. The strict comparisons keep the earlier pair on a tie.
    int base = 45, first = 0;  // first = index of P0 in S
    std::int32_t best = S[1] + S[2];
    if (S[2] + S[3] < best) {
      best = S[2] + S[3];
      base = 75;
      first = 1;
    }
    if (S[3] + S[0] < best) {
      best = S[3] + S[0];
      base = 105;
      first = 2;
    }
    if (S[0] + S[1] < best) {
      base = 15;
      first = 3;
    }
    std::int32_t P0 = S[first], P1 = S[(first + 1) % 4], P2 = S[(first + 2) % 4],
                 P3 = S[(first + 3) % 4];
    std::int32_t total = P0 + P1 + P2 + P3;
    std::uint8_t dv, cv;
    if (total == 4 * M) {
      dv = 127;
      cv = 255;
    } else {
      // With S = 40000, 25000, 30000, 35000 the pair is S[1] and S[2], o is 5 and the direction
      // 50. Then lo = 25000, hi = 35000 and k = 6666, giving 18334 * 255 / 41666 = 112. As P1 and
      // P2 form the smallest pair, o stays within -15 to 15.
      std::int32_t o = 15 * ((P2 - P1) + 3 * (P3 - P0)) / (total - 4 * M);
      dv = static_cast<std::uint8_t>(base + o);
      if (dv == 120) dv = 0;
      std::int64_t lo = P2 < P1 ? P2 : P1, hi = P2 < P1 ? P0 : P3;
      std::int64_t k = (hi - lo) * (15 - std::abs(static_cast<std::int64_t>(o))) / 15;
      std::int64_t lo2 = lo < k ? 0 : lo - k, hi2 = hi + k;
      cv = hi2 == 0 ? 255 : static_cast<std::uint8_t>(lo2 * 255 / hi2);
    }
    if (M <= flat) cv = 255;
    dir->data[i] = dv;
    nimg->data[i] = cv;
  }
}

void ComputeDirImage(ByteImage* nimg, ByteImage* dir, int r1, int, int factor, int) {
  ComputeDirImageSimple(nimg, dir, r1, factor);
}

int ComputeBadAreaA(const ByteImage* c, ByteImage* dir, int r, int level) {
  int w = c->width, h = c->height;
  std::size_t n = static_cast<std::size_t>(w) * h;
  std::int32_t *low = scratch(0, n), *cnt = scratch(1, n);
  for (std::size_t i = 0; i < n; ++i) low[i] = c->data[i] < level ? 1 : 0;
  boxSum(low, w, h, r, cnt);
  // Half of the full window, even where the window is clipped. With r = 16 this is 544, while a
  // corner window has at most 17 x 17 = 289 pixels, so image corners are marked bad.
  const std::int32_t half = (2 * r + 1) * (2 * r + 1) / 2;
  std::int64_t sum = 0, good = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (cnt[i] > half) {
      sum += c->data[i];
      ++good;
    } else {
      // Directions stay below 128, which leaves the top bit free as the mark that ComputeA tests.
      dir->data[i] |= 0x80;
    }
  }
  return good ? static_cast<std::uint8_t>(sum / good) : 255;
}

// The one-pixel frame is not counted but stays in the divisor: a 100 x 100 image without marks
// gives 9604 * 100 / 10000 = 96.
int ComputeA(const ByteImage* dir) {
  int w = dir->width, h = dir->height;
  long long count = 0;
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x)
      if (dir->rows[y][x] < 128) ++count;
  return static_cast<int>(count * 100 / (static_cast<long long>(w) * h));
}

// Each term is weighted by the square of its own shortfall from 100, so the worse of a and q
// counts more. For a = 80, b = 100: q = 96, D = 2 * 16 + 400 = 432, the truncated terms are 2 and
// 47, s = 51 and the score is 61. A b below about 90 can push q over 100, which the squares and
// the final clamp absorb.
int qualityScore(int a, int b) {
  // Each step is stored as a float, as the score has always been computed.
  int q = static_cast<int>(static_cast<float>((255 - b) * 100 / 256) * 1.6f);
  int e1 = 100 - q, e2 = 100 - a;
  int D = 2 * e1 * e1 + e2 * e2;
  float s;
  if (D == 0) {
    s = 100.0f;
  } else {
    float t1 = static_cast<float>(a + q) / 300.0f;
    t1 = t1 * static_cast<float>(q);
    t1 = t1 * static_cast<float>(e1);
    t1 = t1 * static_cast<float>(e1);
    t1 = t1 / static_cast<float>(D);
    float t2 = static_cast<float>(2 * q) / 300.0f;
    t2 = t2 * static_cast<float>(a);
    t2 = t2 * static_cast<float>(e2);
    t2 = t2 * static_cast<float>(e2);
    t2 = t2 / static_cast<float>(D);
    s = 2.0f * std::trunc(t1) + std::trunc(t2);
  }
  float scaled = s * 1.2f;
  int score = static_cast<int>(scaled);
  return std::clamp(score, 0, 100);
}

// Smooths img in place, so the caller must not need its original pixels. If an allocation fails
// the score is 0.
int ExtractFeatures_GetQ(int width, int height, ByteImage* img) {
  ByteImage* nimg = CreateByteImage(width, height);
  ByteImage* dir = CreateByteImage(width, height);
  int score = 0;
  if (nimg && dir) {
    PuttyImage(img);
    // nimg becomes the 9 x 9 local mean while img keeps the detail; NormalizeImage needs both.
    CopyByteImage(nimg, img);
    SmoothImage(nimg, 4);
    NormalizeImage(nimg, img, 128);
    PuttyImage(nimg);
    ComputeDirImage(nimg, dir, 12, 12, 19, 0);
    int b = ComputeBadAreaA(nimg, dir, 16, 196);
    int a = ComputeA(dir);
    score = qualityScore(a, b);
  }
  FreeImage(nimg);
  FreeImage(dir);
  return score;
}

int BexEx_GetQuality(int width, int height, const std::uint8_t* image) {
  // Images too small for a 3 x 3 neighbourhood, or too large to index, have
  // no measurable quality.
  if (width < 3 || height < 3 || width > 16384 || height > 16384) return 0;
  ByteImage* img = CreateByteImage(width, height);
  if (!img) return 0;
  StretchImageFromLinear(image, width, height, img);
  int q = ExtractFeatures_GetQ(width, height, img);
  FreeImage(img);
  return q;
}
