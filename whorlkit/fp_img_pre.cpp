/*
 * Turns an 8-bit grey fingerprint frame, in place, into a contrast-stretched print on white (255),
 * and returns a score from 20 to 100, or 0 for a rejected frame. ProImageE runs the steps in a
 * fixed order: finger detection, row and column cropping, threshold, stripe removal, outline mask
 * or row levelling, stretch, smoothing. The bounds sx, ex, sy, ey travel between steps as
 * half-open ranges, and one threshold feeds both the levelling and the stretch.
 */
#include "fp_img_pre.h"

#include <algorithm>

#include "tanh_tables.inc"

namespace {

constexpr int kMaxSide = 512;  // scratch arrays; the sensors are at most 360 rows

// Process-wide and without a lock; RemoveHLine8 reads it, RemoveLine8 runs regardless.
bool g_column_stripes = true;

// The outline's half-widths as value x run length.
constexpr std::uint8_t kOutlineRuns[][2] = {
    {0, 1},   {33, 2},  {42, 1},  {46, 1},  {52, 2},   {54, 1},   {59, 2},   {61, 1},   {65, 1},
    {66, 2},  {67, 1},  {71, 2},  {72, 1},  {74, 1},   {76, 2},   {78, 1},   {79, 2},   {80, 1},
    {81, 1},  {83, 2},  {84, 3},  {85, 1},  {87, 1},   {88, 2},   {89, 3},   {91, 1},   {92, 1},
    {93, 2},  {94, 3},  {96, 1},  {97, 1},  {98, 3},   {100, 3},  {101, 1},  {102, 3},  {104, 3},
    {105, 3}, {106, 3}, {107, 2}, {109, 3}, {110, 4},  {111, 3},  {113, 4},  {114, 5},  {115, 4},
    {116, 4}, {118, 4}, {119, 7}, {120, 7}, {122, 7},  {123, 10}, {124, 13}, {126, 61}, {124, 10},
    {123, 8}, {122, 7}, {120, 7}, {119, 9}, {118, 10}, {116, 5},  {115, 6},  {114, 4},  {113, 4},
    {111, 4}, {110, 3}, {109, 4}, {107, 3}, {106, 3},  {105, 3},  {104, 3},  {102, 2},  {101, 2},
    {100, 1}, {98, 3},  {97, 3},  {96, 1},  {94, 2},   {93, 1},   {92, 1},   {91, 2},   {89, 1},
    {88, 2},  {87, 1},  {85, 1},  {84, 2},  {81, 1},   {79, 2},   {76, 1},   {74, 1},   {68, 1}};

struct Outline {
  EllipseEntry e[328];
};

// Expands the runs to one entry per row: half-width 33 gives columns 95 and 161, and the widest,
// 126, gives 2 and 254, still within a byte. The run lengths must add up to 328, as rows left at
// zero would be masked completely.
constexpr Outline buildOutline() {
  Outline o{};
  int k = 0;
  for (const auto& run : kOutlineRuns)
    for (int i = 0; i < run[1] && k < 328; ++i, ++k)
      o.e[k] = {static_cast<std::uint8_t>(128 - run[0]), static_cast<std::uint8_t>(128 + run[0])};
  return o;
}
constexpr Outline kOutline = buildOutline();

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Variance-like spread of n samples with sum s and sum of squares q.
inline int spread(int s, int q, int n) { return (q - 2 * ((s / 2) * s / n)) / n; }

void fill(std::uint8_t* img, int W, int H) { pro_memset(img, 255, W * H); }

}  // namespace

const EllipseEntry EllipseParm1[328] = {
#define E(k) kOutline.e[k]
#define E8(k) E(k), E(k + 1), E(k + 2), E(k + 3), E(k + 4), E(k + 5), E(k + 6), E(k + 7)
    E8(0),   E8(8),   E8(16),  E8(24),  E8(32),  E8(40),  E8(48),  E8(56),  E8(64),
    E8(72),  E8(80),  E8(88),  E8(96),  E8(104), E8(112), E8(120), E8(128), E8(136),
    E8(144), E8(152), E8(160), E8(168), E8(176), E8(184), E8(192), E8(200), E8(208),
    E8(216), E8(224), E8(232), E8(240), E8(248), E8(256), E8(264), E8(272), E8(280),
    E8(288), E8(296), E8(304), E8(312), E8(320)
#undef E8
#undef E
};

void setColumnStripeRemoval(bool on) { g_column_stripes = on; }

int pro_abs(int v) { return v < 0 ? -v : v; }

void pro_memset(std::uint8_t* buf, std::uint8_t value, int count) {
  if (!buf || count <= 0) return;
  for (int i = 0; i < count; ++i) buf[i] = value;
}

int cf_image_preprocessE(std::uint8_t* img, std::uint16_t width, std::uint16_t height) {
  return ProImageE(img, width, height, 100);
}

// Returns 0 for no finger, 1 for strong texture, 2 for a weaker but accepted print. A 16 x 16
// block counts as covered by its spread or, when flat, by a mean below the limit; width 208
// overrides the caller's limit.
int DetectFinger6(const std::uint8_t* img, int H, int W, int limit) {
  int margin = 0, off = 0;
  if (W == 256 || W == 192) {
    margin = 16;
    off = (H % 16) / 2;
  } else if (W == 208) {
    margin = 16;
    off = 16;
    limit = 220;
  } else if (W == 160) {
    margin = 16;
  }
  // Fits the 22 rows of 16 blocks in a 256 x 360 frame, where off is 4 and y0 runs from 4 to 340.
  // Skipped margin blocks stay 0, which at widths 256 and 208 stops ContourTracker from crossing a
  // row end into the next row.
  std::uint8_t map[352] = {};
  int strong = 0, covered = 0, darkflat = 0, maxv = 0;
  auto P = [&](int x, int y) { return static_cast<int>(img[y * W + x]); };
  for (int y0 = off; y0 <= H - 16 - off; y0 += 16) {
    for (int x0 = margin; x0 <= W - 16 - margin; x0 += 16) {
      int S = 0, Q = 0;
      for (int dy = 1; dy <= 13; dy += 3)
        for (int dx = 1; dx <= 13; dx += 3) {
          int x = x0 + dx, y = y0 + dy;
          int s = (P(x, y - 1) + P(x, y) + P(x, y + 1) + P(x - 1, y) + P(x + 1, y)) / 5;
          S += s;
          Q += s * s;
        }
      // Integer rounding leaves flat blocks a small spread: 25 samples of 201 give S = 5025, Q =
      // 1010025 and a result of 8, far below the cut-off of 141.
      int v = spread(S, Q, 25);
      int idx = (y0 / 16) * (W / 16) + x0 / 16;
      // The cap of 251 keeps 255 free for ContourTracker's visited mark; v / 2 reaches 250 at
      // most.
      if (idx >= 0 && idx < 352) map[idx] = static_cast<std::uint8_t>(v >= 501 ? 251 : v / 2);
      int mean = S / 25;
      if (v >= 501) ++strong;
      if (v >= 141) {
        ++covered;
      } else if (mean < limit) {
        ++covered;
        ++darkflat;
      }
      maxv = std::max(maxv, v);
    }
  }
  // A frame without one textured block is refused before darkflat is looked at, so an evenly dark
  // surface doesn't pass as a finger.
  if (maxv < 141) return 0;
  if (maxv >= 501 && strong >= 9) return 1;
  if (covered < 6) return 0;
  if (W == 160 || W == 192) return 2;
  if (darkflat >= 11) return 2;
  if (ContourTracker(map, W / 16, H / 16) < 16) return 0;
  return 2;
}

// Walks around the first patch of active blocks, scoring 1 per new block and -3 per revisit, so a
// thin patch that forces the walk back over itself scores low. Returns -1 when no block exceeds
// 40, and overwrites visited blocks in the map.
int ContourTracker(std::uint8_t* map, int w, int h) {
  const int n = w * h;
  int start = -1;
  for (int i = 0; i < n; ++i)
    if (map[i] > 40) {
      start = i;
      break;
    }
  if (start < 0) return -1;
  const int off[8] = {-1, w - 1, w, w + 1, 1, 1 - w, -w, -w - 1};
  int pos = start, dir = 0, score = 0;
  // Once it only revisits marked blocks the walk has no other way out.
  const long bound = 8L * n;
  for (long moves = 0; moves < bound; ++moves) {
    int k = 0, next = -1;
    for (; k < 8; ++k) {
      int np = pos + off[(dir + k) % 8];
      if (np >= 0 && np < n && map[np] >= 40) {
        next = np;
        break;
      }
    }
    if (next < 0) break;
    score += map[next] == 255 ? -3 : 1;
    // The offsets are in turning order, so dir + k is the move just made and + 4 its reverse; + 5
    // resumes one neighbour past the block just left. After a move right (4) the search starts at
    // 9 % 8 = 1, down-left.
    dir = (dir + k + 5) % 8;
    map[next] = 255;
    if (score > 50) return score;
    pos = next;
    if (pos == start) break;
  }
  return std::max(score, 0);
}

// Finds the print's top and bottom rows and blanks what lies outside. Each row's activity is the
// strongest spread among its 32-pixel segments; scans from both ends wait for a sustained rise,
// then step back outwards to where it began. For a height outside 1 to 512 or a non-positive
// width, top and bottom stay unset, so callers must preset them.
int Linediff5(std::uint8_t* img, int H, int W, int* top, int* bottom, int m) {
  if (m > 180) m = m * 9 / 10;
  if (H > kMaxSide || H <= 0 || W <= 0) return 0;
  const int total = W * H;
  auto activity = [&](int y) {
    int best = 0;
    for (int x = 0; x < W; x += 32) {
      int S = 0, Q = 0;
      for (int i = 0; i < 32; ++i) {
        int at = y * W + x + i;
        // At width 208 the last segment runs 16 pixels on into the next row; on the last row that
        // would leave the buffer, so white is read instead.
        int v = at < total ? img[at] : 255;
        S += v;
        Q += v * v;
      }
      int s = spread(S, Q, 32);
      // A flat segment darker than m counts as active, so solid dark parts of a print aren't
      // cropped as background.
      if (s < 1000 && S / 32 < m) s = 1000;
      best = std::max(best, s);
    }
    return best;
  };
  int A[kMaxSide], M[kMaxSide];
  int thre = 150, ridge = 50, minA = 10000, maxA = 0, diffsum = 0, flat = 0;
  int runsum = 0, runcnt = 0, streak = 0, limit = H;
  int y = 0, Y = -1;
  for (; y < limit && y < H; ++y) {
    A[y] = activity(y);
    if (y < 20) {
      maxA = std::max(maxA, A[y]);
      minA = std::min(minA, A[y]);
    }
    if (maxA < 20)
      ++flat;
    else if (maxA > 100 && A[y] < 20)
      flat = 0;
    if (y > 0) diffsum += pro_abs(A[y] - A[y - 1]);
    if (y >= 16) {
      // Adapts to the first rows: activity from 30 to 70 gives thre = 120, while 60 to 300 gives
      // ridge = 240 / 4 + 60 = 120. The test for a zero minA protects the division.
      int d = maxA - minA;
      if (d <= 100) {
        if (d < 50 && minA < 200) thre = maxA + 50;
      } else if (minA < 80 && maxA < 2300 && minA != 0) {
        if (maxA / minA < 6) {
          ridge = d / 4 + minA;
        } else {
          limit = 4 * minA;
          ridge = std::max(ridge, 4 * minA);
        }
      }
    }
    runsum += A[y];
    if (y >= 16)
      runsum -= A[y - 16];
    else
      ++runcnt;
    M[y] = runsum / runcnt;
    if (M[y] > thre && A[y] >= ridge) {
      // Seventeen consecutive rows must pass, so a speck doesn't start the print; Y then lies 16
      // rows past the start of that run.
      if (++streak == 17) {
        Y = y;
        break;
      }
    } else {
      streak = 0;
    }
  }
  if (Y < 0) Y = y;
  if (diffsum > 0 && Y - 1 > 0) diffsum /= Y - 1;
  // A quiet or weak start steps back to the first row under 100, a smooth one needs two such rows
  // together, and a busy one also stops where the 16-row mean levels off. The t < 3 test keeps M[t
  // - 2] inside the array.
  int t = Y - 8;
  if (flat >= 9 || maxA < 80) {
    while (t >= 0 && A[t] >= 100) --t;
    t = std::max(t, 0);
  } else if (diffsum < 80) {
    while (t > 0 && (A[t] >= 100 || A[t - 1] >= 100)) --t;
    t = std::max(t, 0);
  } else {
    const int L = maxA > 1500 ? 150 : 100;
    for (;;) {
      if (t < 3) {
        t = 0;
        break;
      }
      if ((M[t] - M[t - 2] < 5 && M[t] < L) || A[t] < L) break;
      --t;
    }
  }
  pro_memset(img, 255, t * W);
  *top = t;

  thre = 150;
  ridge = 50;
  minA = 10000;
  maxA = 0;
  diffsum = 0;
  runsum = 0;
  runcnt = 0;
  streak = 0;
  // The scan from below mirrors the one above, at first bounded five rows under the found top. A
  // is still indexed by row, but M by distance from the last row, k = H - 1 - y, and flat carries
  // its count over from the top scan.
  int stop = t + 5, k = 0, Z = -1;
  for (y = H - 1; y > stop && y >= 0; --y, ++k) {
    A[y] = activity(y);
    if (k < 20) {
      maxA = std::max(maxA, A[y]);
      minA = std::min(minA, A[y]);
    }
    if (maxA < 20)
      ++flat;
    else if (maxA > 100 && A[y] < 20)
      flat = 0;
    if (y < H - 1) diffsum += pro_abs(A[y] - A[y + 1]);
    if (k >= 16) {
      int d = maxA - minA;
      if (d <= 100) {
        if (d < 50 && minA < 200) thre = maxA + 50;
      } else if (minA < 80 && maxA < 2300 && minA != 0) {
        if (maxA / minA < 6) {
          ridge = d / 4 + minA;
        } else {
          stop = 4 * minA;
          ridge = std::max(ridge, 4 * minA);
        }
      }
    }
    runsum += A[y];
    if (k >= 16)
      runsum -= A[y + 16];
    else
      ++runcnt;
    M[k] = runsum / runcnt;
    if (M[k] > thre && A[y] >= ridge) {
      if (++streak == 17) {
        Z = y;
        break;
      }
    } else {
      streak = 0;
    }
  }
  if (Z < 0) Z = y;
  const int n = H - 1 - Z;
  int b = Z + 8;
  if (flat < 9 && diffsum > 0 && n > 0 && diffsum / n >= 80) {
    if (maxA < 80) {
      while (b < H && A[b] >= 100) ++b;
    } else {
      const int L = maxA > 1500 ? 150 : 100;
      for (;;) {
        if (b >= H) break;
        // Here M[H - 3 - b] would have a negative index, so b jumps to the end or past it and the
        // clamp below brings it back to H.
        if (b >= H - 2) {
          b += 2;
          break;
        }
        if ((M[H - 1 - b] - M[H - 3 - b] < 5 && M[H - 1 - b] < L) || A[b] < L) break;
        ++b;
      }
    }
  } else if (flat < 9) {
    while (b < H - 1 && (A[b] >= 100 || A[b + 1] >= 100)) ++b;
  } else {
    while (b < H && A[b] >= 100) ++b;
  }
  b = std::clamp(b, *top, H);
  pro_memset(img + b * W, 255, (H - b) * W);
  *bottom = b;
  return 0;
}

// Does for columns what Linediff5 does for rows, and must run after it, as only rows sy to ey are
// measured. Columns are judged in bands of 30 rows; a last band under 15 is ignored. A width
// outside 1 to 512 leaves left and right unset.
int Coldiff2(std::uint8_t* img, int W, int sy, int ey, int* left, int* right, int m) {
  if (m > 180) m = m * 9 / 10;
  if (W > kMaxSide || W <= 0) return 0;
  auto activity = [&](int x) {
    int best = 0;
    for (int y0 = sy; y0 < ey; y0 += 30) {
      int yEnd = std::min(y0 + 29, ey - 1), n = yEnd - y0 + 1;
      if (n < 15) continue;
      int S = 0, Q = 0;
      for (int y = y0; y <= yEnd; ++y) {
        int v = img[y * W + x];
        S += v;
        Q += v * v;
      }
      int s = spread(S, Q, n);
      if (s < 350 && S / n < m) s = 400;
      best = std::max(best, s);
    }
    return best;
  };
  int C[kMaxSide], M[kMaxSide];
  int runsum = 0, runcnt = 0, X = W;
  for (int x = 0; x < W; ++x) {
    C[x] = activity(x);
    runsum += C[x];
    if (x < 10)
      ++runcnt;
    else
      runsum -= C[x - 10];
    M[x] = runsum / runcnt;
    if (M[x] > 150 && runcnt > 5) {
      X = x;
      break;
    }
  }
  int l;
  // Away from the border, an X of 60 puts the left edge between 52 and 44, wherever the 10-column
  // mean first changes by less than 5 over two columns. The s < 3 test keeps s - 2 in range.
  for (int s = X - 8;; --s) {
    if (s < 3) {
      l = std::max(s, 0);
      break;
    }
    if (M[s] - M[s - 2] < 5) {
      l = s;
      break;
    }
    if (s - 1 == X - 16) {
      l = s - 1;
      break;
    }
  }
  for (int y = sy; y < ey; ++y) pro_memset(img + y * W, 255, l);
  *left = l;

  runsum = 0;
  runcnt = 0;
  // If no edge turns up, X2 stays at l and right ends at most 16 columns past left, which
  // ProImageE refuses as narrower than 20. M is refilled, now indexed by distance from the last
  // column.
  int X2 = l, k = 0;
  for (int x = W - 1; x > l; --x, ++k) {
    C[x] = activity(x);
    runsum += C[x];
    if (k < 10)
      ++runcnt;
    else
      runsum -= C[x + 10];
    M[k] = runsum / runcnt;
    if (M[k] > 150 && runcnt > 5) {
      X2 = x;
      break;
    }
  }
  int s = X2 + 8;
  for (;;) {
    if (s >= W - 2 || M[W - 1 - s] - M[W - 3 - s] < 5) break;
    ++s;
    if (s == X2 + 16) break;
  }
  int r = std::clamp(s, l, W);
  for (int y = sy; y < ey; ++y) pro_memset(img + y * W + r, 255, W - r);
  *right = r;
  return 0;
}

// Derives a quality score from the contrast of blocks in the middle of the region, and a grey
// threshold from the histogram of the whole region. persent is also an input: its value stands in
// when no block has enough samples.
int DetectThreshold3(const std::uint8_t* img, int W, int* persent, int sx, int ex, int sy, int ey) {
  const int lx = sx + (ex - sx) / 4, rx = ex - (ex - sx) / 4;
  const int uy = sy + (ey - sy) / 4, dy = ey - (ey - sy) / 4;
  int bad = 0, sum = 0, blocks = 0, maxHi = 0;
  for (int by = uy; by < dy; by += 16) {
    for (int bx = lx; bx < rx; bx += 16) {
      int hist[256] = {};
      int n = 0;
      const int yEnd = std::min(by + 16, ey), xEnd = std::min(bx + 16, ex);
      for (int y = by; y < yEnd; y += 3)
        for (int x = bx; x < xEnd; x += 3) {
          ++hist[img[y * W + x]];
          ++n;
        }
      if (n < 16) continue;
      // A full block has 36 samples and n / 10 is 3, so lo and hi are the fourth darkest and
      // fourth brightest; a stray pixel can't fake contrast.
      int lo = 255, hi = 0, cum = 0;
      bool has_hi = false;
      for (int l = 0; l <= 254; ++l) {
        cum += hist[l];
        if (cum > n / 10) {
          lo = l;
          break;
        }
      }
      cum = 0;
      for (int l = 255; l >= 1; --l) {
        cum += hist[l];
        if (cum > n / 10) {
          hi = l;
          has_hi = true;
          break;
        }
      }
      if (has_hi) {
        if (lo > 220) {
          ++bad;
          if (hi <= 179) ++bad;
        } else if (hi <= 179 && hi - lo <= 79) {
          ++bad;
        }
      } else {
        ++bad;
        if (lo > 220) ++bad;
      }
      sum += std::min(hi - lo, 88);
      ++blocks;
      maxHi = std::max(maxHi, hi);
    }
  }
  int p = *persent;
  if (blocks > 0) p = sum / blocks;
  // A mean contrast of 60 with a bright maximum and no bad block gives 60 + 40 + 20, capped to
  // 100; 40 with six bad blocks gives 20 + 20 = 40. The floor of 20 keeps a processed frame apart
  // from the 0 of a rejected one.
  if (maxHi > 250 && p >= 21 && bad <= 1) p += 40;
  if (p < 50 && bad > 5) p = 20;
  p = clampi(p + 20, 20, 100);
  *persent = p;

  int hist[256] = {};
  int minG = 255, maxG = 0;
  for (int y = sy; y < ey; ++y)
    for (int x = sx; x < ex; ++x) {
      int v = img[y * W + x];
      if (v > maxHi) continue;
      ++hist[v];
      minG = std::min(minG, v);
      maxG = std::max(maxG, v);
    }
  // Each pass moves T halfway between the mean greys below and above it: 60 and 200 give 130. A
  // side without pixels keeps its last mean, which avoids dividing by zero.
  int T = (minG + maxG) / 2, prev = 0, m1 = 0, m2 = 0;
  // The iteration settles within a few passes on real frames; the bound
  // keeps a two-value oscillation from running for ever.
  for (int pass = 0; T != prev && pass < 256; ++pass) {
    int c1 = 0, s1 = 0, c2 = 0, s2 = 0;
    for (int l = minG; l <= T - 1; ++l) {
      c1 += hist[l];
      s1 += l * hist[l];
    }
    for (int l = T + 1; l <= maxG - 1; ++l) {
      c2 += hist[l];
      s2 += l * hist[l];
    }
    if (c1) m1 = s1 / c1;
    if (c2) m2 = s2 / c2;
    prev = T;
    T = (m1 + m2) / 2;
  }
  return static_cast<std::uint8_t>(std::min(T, 235) - (100 - p) / 8);
}

// Works on columns, whatever the name suggests: a column brighter or darker than its surroundings
// is shifted by the difference. The shift covers just the stretch between its first and last dark
// samples, leaving the background outside as it is.
void RemoveHLine8(std::uint8_t* img, int W, int threshold, int sx, int ex, int sy, int ey) {
  if (!g_column_stripes || W > kMaxSide || sx >= ex) return;
  const int D = threshold < 210 ? threshold + 20 : threshold;
  int colMean[kMaxSide] = {};
  std::uint8_t first[kMaxSide], span[kMaxSide] = {};
  int corr[kMaxSide] = {};
  std::uint8_t sp = 0;
  int follow = 0;
  for (int x = sx; x < ex; ++x) {
    std::uint8_t f = 255;
    int sum = 0, cnt = 0;
    for (int y = sy; y < ey; y += 3) {
      int P = img[y * W + x];
      if (P < D) {
        if (f == 255)
          f = static_cast<std::uint8_t>(y / 2);
        else
          sp = static_cast<std::uint8_t>(y / 2 - f);
        follow = 2;
        sum += P;
        ++cnt;
      } else if (follow > 0) {
        sum += P;
        ++cnt;
        --follow;
      }
    }
    colMean[x] = cnt > 20 ? sum / cnt : 0;
    first[x] = f;
    span[x] = sp;
  }
  if (sx == 0 && ex > 1) colMean[0] = colMean[1];
  auto spanOf = [&](int x) { return x >= sx && x < ex ? static_cast<int>(span[x]) : 0; };
  int L = 0, R = 0;
  for (int x = sx; x < ex; ++x)
    if (colMean[x] != 0) {
      L = x;
      break;
    }
  for (int x = ex - 1; x > sx; --x)
    if (colMean[x] != 0) {
      R = x;
      break;
    }
  // Running reference: it starts with the usable columns among the first 32, then the loop below
  // adds x + 32 and drops x - 32. A column mean of 140 against a reference of 128 gives a
  // correction of 12.
  int wsum = 0, wcnt = 0;
  for (int x = sx; x <= sx + 31 && x < ex; ++x)
    if (span[x] > 20 && colMean[x] > 0) {
      wsum += colMean[x];
      ++wcnt;
    }
  for (int x = sx; x < ex; ++x) {
    corr[x] = 0;
    bool ok = span[x] >= 20 && L <= sx + 32 && R >= sx + 32 &&
              (x < 2 || x >= W - 2 || (spanOf(x - 1) >= 20 && spanOf(x + 1) >= 20));
    if (ok && x == W - 1) ok = pro_abs(corr[x - 1] - colMean[x - 1] + colMean[x]) >= 2;
    if (!ok) continue;
    if (x + 32 < ex && span[x + 32] > 20 && colMean[x + 32] > 0) {
      wsum += colMean[x + 32];
      ++wcnt;
    }
    if (x - 32 >= sx && span[x - 32] > 20 && colMean[x - 32] > 0) {
      wsum -= colMean[x - 32];
      --wcnt;
    }
    if (wcnt > 0 && colMean[x] > 0) corr[x] = clampi(colMean[x] - wsum / wcnt, -30, 30);
  }
  // Columns outside L have no mean of their own, so the correction fades towards the border
  // instead of ending abruptly. With corr[L] = 12 and 6 columns to go, step is (12 + 3) / 6 = 2,
  // reaching 0 at sx.
  if (L - sx > 5) {
    int step = std::max((corr[L] + (L - sx) / 2) / (L - sx), 1);
    const int v0 = corr[L];
    for (int x = L, k = 0; x >= sx; --x, ++k) {
      corr[x] = static_cast<std::int16_t>(v0 - k * step);
      if (corr[x] < 2) break;
    }
  }
  if (R != 0 && ex - R - 1 > 5) {
    int step = std::max((corr[R] + (ex - R) / 2) / (ex - R), 1);
    const int v0 = corr[R];
    for (int x = R, k = 0; x < ex; ++x, ++k) {
      corr[x] = static_cast<std::int16_t>(v0 - k * step);
      if (corr[x] < 2) break;
    }
  }
  for (int x = sx; x < ex; ++x) {
    if (corr[x] == 0 || first[x] == 255) continue;
    const int y0 = std::max(sy, 2 * first[x]), y1 = std::min(ey - 1, 2 * (first[x] + span[x]));
    for (int y = y0; y <= y1; ++y) {
      std::uint8_t& P = img[y * W + x];
      P = static_cast<std::uint8_t>(clampi(P - corr[x], 0, 255));
    }
  }
}

// Levels rows against one mean of all usable rows, not a sliding reference as RemoveHLine8 does.
// With no usable row the image stays unchanged, which also avoids dividing by a zero gcnt.
void RemoveLine8(std::uint8_t* img, int H, int W, int threshold, int sx, int ex, int sy, int ey) {
  if (H > kMaxSide || sy >= ey) return;
  const int D = std::min(threshold < 210 ? threshold + 58 : threshold, 230);
  int rowMean[kMaxSide] = {}, corr[kMaxSide] = {};
  std::uint8_t first[kMaxSide], span[kMaxSide] = {};
  int follow = 0;
  for (int y = sy; y < ey; ++y) {
    std::uint8_t f = 255, sp = 0;
    int sum = 0, cnt = 0;
    for (int x = sx; x < ex; x += 2) {
      int P = img[y * W + x];
      if (P < D) {
        if (f == 255)
          f = static_cast<std::uint8_t>(x / 2);
        else
          sp = static_cast<std::uint8_t>(x / 2 - f);
        follow = 9;
        sum += P;
        ++cnt;
      } else if (follow > 0) {
        sum += P;
        ++cnt;
        --follow;
      }
    }
    rowMean[y] = cnt > 20 ? sum / cnt : 0;
    first[y] = f;
    span[y] = sp;
  }
  if (sy == 0 && ey > 1) rowMean[0] = rowMean[1];
  int gsum = 0, gcnt = 0;
  for (int y = sy; y < ey; ++y)
    if (span[y] > 20 && rowMean[y] > 0) {
      gsum += rowMean[y];
      ++gcnt;
    }
  if (gcnt == 0) return;
  const int G = gsum / gcnt;
  auto spanOf = [&](int y) { return y >= sy && y < ey ? static_cast<int>(span[y]) : 0; };
  for (int y = sy; y < ey; ++y) {
    if (span[y] >= 20 && (y < 2 || y >= H - 2 || (spanOf(y - 1) >= 20 && spanOf(y + 1) >= 20)) &&
        rowMean[y] > 0)
      corr[y] = clampi(rowMean[y] - G, -60, 60);
  }
  int s[kMaxSide] = {};
  for (int y = sy; y < ey; ++y) {
    // A lone correction of 35 becomes 5 on each of seven rows, so levelling draws no new hard
    // line; at the region's ends the divisor shrinks with the window.
    int a = std::max(sy, y - 3), b = std::min(y + 3, ey - 1), t = 0;
    for (int i = a; i <= b; ++i) t += corr[i];
    s[y] = t / (b - a + 1);
  }
  for (int y = sy; y < ey; ++y) {
    if (s[y] == 0 || first[y] == 255) continue;
    const int x0 = std::max(sx, 2 * first[y]), x1 = std::min(ex - 1, 2 * (first[y] + span[y]));
    for (int x = x0; x <= x1; ++x) {
      std::uint8_t& P = img[y * W + x];
      P = static_cast<std::uint8_t>(clampi(P - s[y], 0, 255));
    }
  }
}

// Paints everything outside a fixed outline with the background and shrinks the caller's bounds to
// at most 256 x 328. Rows are looked up relative to the region's middle, d = 164 to -163 being
// entries 0 to 327, but the table's columns are absolute, centred on 128.
int ellipse(std::uint8_t* img, int, int W, int* sx, int* ex, int* sy, int* ey,
            std::uint8_t background) {
  const int cx = (*sx + *ex) / 2, cy = (*sy + *ey) / 2;
  for (int y = *sy; y < *ey; ++y) {
    std::uint8_t* row = img + y * W;
    const int d = cy - y;
    if (d >= -163 && d <= 164) {
      const EllipseEntry& e = EllipseParm1[164 - d];
      for (int x = *sx; x < std::min<int>(e.l, *ex); ++x) row[x] = background;
      for (int x = std::max<int>(e.r, *sx); x < *ex; ++x) row[x] = background;
    } else {
      for (int x = *sx; x < *ex; ++x) row[x] = background;
    }
  }
  *sx = std::max(*sx, cx - 128);
  *ex = std::min(*ex, cx + 128);
  *sy = std::max(*sy, cy - 164);
  *ey = std::min(*ey, cy + 164);
  return 0;
}

namespace {

// quantile_mul counts fiftieths of the pixels darker than the centre, so 4 means 8 %. The spans
// are curve indices reached at the quantiles; a bright span of 500 gets to the curve's end about
// halfway there.
struct StretchStyle {
  bool sparse;  // histogram of every second row and column
  int quantile_mul;
  const std::uint8_t* curve;
  int dark_span, bright_span;
};

void tanhStretch(std::uint8_t* img, int W, int c, int g, int sx, int ex, int sy, int ey,
                 const StretchStyle& st) {
  std::uint16_t hist[256] = {};
  const int step = st.sparse ? 2 : 1;
  const int y0 = st.sparse ? sy + 1 : sy, y1 = st.sparse ? ey - 1 : ey;
  const int x0 = st.sparse ? sx + 1 : sx, x1 = st.sparse ? ex - 1 : ex;
  for (int y = y0; y < y1; y += step)
    for (int x = x0; x < x1; x += step) ++hist[img[y * W + x]];
  int dark = 0;
  for (int l = 0; l < c && l < 256; ++l) dark += hist[l];
  const int q = st.quantile_mul * dark / 50;
  int lo = 0, hi = 255;
  if (q > 0) {
    int cum = 0, l = 0;
    for (; l < 256 && cum < q; ++l) cum += hist[l];
    lo = l;
    cum = 0;
    int k = 0;
    for (; k < 256 && cum < q; ++k) cum += hist[255 - k];
    hi = 255 - k;
  }
  // A quantile at the centre leaves that side without a slope: take its
  // range as 1, so that side steps straight to the end of the curve. An
  // upper quantile below the centre (a frame with hardly anything brighter
  // than the centre) gives a negative index, kept at 0: those few bright
  // levels stay just above the middle instead of jumping to white.
  const int dark_range = c == lo ? 1 : c - lo, bright_range = hi == c ? 1 : hi - c;
  std::uint16_t T[256];
  for (int level = 0; level < 256; ++level) {
    const int d = level - c;
    int v;
    if (d <= 0) {
      // With c = 130, lo = 50 and a dark span of 256, level 90 gives 40 * 256 / 80 = index 128.
      // The gain g scales this dark side alone.
      int idx = clampi(-d * st.dark_span / dark_range, 0, 255);
      v = 127 - st.curve[idx] * g / 100;
    } else {
      int idx = clampi(d * st.bright_span / bright_range, 0, 255);
      v = st.curve[idx] + 128;
    }
    T[level] = static_cast<std::uint16_t>(clampi(v, 0, 255));
  }
  for (int y = sy; y < ey; ++y)
    for (int x = sx; x < ex; ++x) {
      std::uint8_t& P = img[y * W + x];
      P = static_cast<std::uint8_t>(std::min<int>(T[P], 255));
    }
}

}  // namespace

void TanHENI3(std::uint8_t* img, int, int W, int c, int g, int sx, int ex, int sy, int ey) {
  tanhStretch(img, W, c, g, sx, ex, sy, ey, StretchStyle{true, 4, TanHT1, 256, 330});
}

void TanHENI5(std::uint8_t* img, int, int W, int c, int g, int sx, int ex, int sy, int ey) {
  tanhStretch(img, W, c, g, sx, ex, sy, ey, StretchStyle{false, 1, TanHT13, 255, 500});
}

// Inside the region a pixel weighs 8 of 16 and its eight neighbours 1 each. At the borders the
// weight of absent neighbours goes to the pixel itself, so the total stays 16.
void Mean96(std::uint8_t* img, int, int W, int sx, int ex, int sy, int ey) {
  if (W > kMaxSide || sx >= ex || sy >= ey) return;
  // The rows above and at the current one as they were before this step;
  // the row below is still unchanged in the image.
  std::uint8_t prev[kMaxSide], cur[kMaxSide];
  for (int y = sy; y < ey; ++y) {
    std::uint8_t* row = img + y * W;
    std::copy(row + sx, row + ex, cur + sx);
    const std::uint8_t* up = y > sy ? prev : nullptr;
    const std::uint8_t* down = y + 1 < ey ? img + (y + 1) * W : nullptr;
    for (int x = sx; x < ex; ++x) {
      int n = 0, S = 0;
      for (int dx = -1; dx <= 1; ++dx) {
        int xx = x + dx;
        if (xx < sx || xx >= ex) continue;
        S += cur[xx];
        ++n;
        if (up) {
          S += up[xx];
          ++n;
        }
        if (down) {
          S += down[xx];
          ++n;
        }
      }
      const int p = cur[x];
      int v = (16 - n) * p + S;
      // Lightens dark pixels: p = 100 among neighbours of 140 gives 700 + 1220 = 1920, then 284 *
      // 1920 / 256 = 2130 and finally 133. The result still fits a byte.
      if (p < 128) v = ((384 - p) * v) / 256;
      row[x] = static_cast<std::uint8_t>(v / 16);
    }
    std::copy(cur + sx, cur + ex, prev + sx);
  }
}

// Returns 0 both for unusable arguments, which leave the image untouched, and for a refused frame,
// which is painted white. The size check must stay first, as later steps use scratch arrays of 512
// entries.
int ProImageE(std::uint8_t* img, int W, int H, int gain) {
  int persent = 88;
  if (!img || W <= 0 || H <= 0 || W > kMaxSide || H > kMaxSide) return 0;
  if (DetectFinger6(img, H, W, 200) == 0) {
    fill(img, W, H);
    return 0;
  }
  int sx = 0, ex = W, sy = 0, ey = H;
  Linediff5(img, H, W, &sy, &ey, 200);
  Coldiff2(img, W, sy, ey, &sx, &ex, 200);
  if (ey - sy < 20 || ex - sx < 20) {
    fill(img, W, H);
    return 0;
  }
  // Takes the threshold from the middle half each way, away from ragged edges; of 240 columns,
  // DetectThreshold3's contrast blocks then start within the central 60.
  const int dx = (ex - sx) / 4, dy = (ey - sy) / 4;
  const int thr = DetectThreshold3(img, W, &persent, sx + dx, ex - dx, sy + dy, ey - dy);
  // Levelling precedes the stretch, which would amplify any stripes. ellipse also narrows the
  // bounds, so the steps after it work on the reduced region.
  RemoveHLine8(img, W, thr, sx, ex, sy, ey);
  if (W == 192 || W == 208) {
    RemoveLine8(img, H, W, thr, sx, ex, sy, ey);
    TanHENI3(img, H, W, thr, gain, sx, ex, sy, ey);
  } else {
    ellipse(img, H, W, &sx, &ex, &sy, &ey, 255);
    TanHENI5(img, H, W, thr, gain, sx, ex, sy, ey);
  }
  Mean96(img, H, W, sx, ex, sy, ey);
  return persent;
}
