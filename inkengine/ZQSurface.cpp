/*
 * Holds a grid of four-byte pixels and creates, fills, tests, flips and copies it. Width counts
 * the pixels used in a row and stride the pixels from one row to the next, so loops go row by row
 * unless the two are equal. A surface frees its pixels unless they are borrowed. The clipped
 * copies first cut the request down to both surfaces, then pass it to one block mover that checks
 * nothing.
 */
#include "ZQSurface.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zq {
// A wrapped count would allocate too little. With a 32-bit size_t, 32768 x 32768 gives 2^30
// pixels, which fits, but 4 bytes each makes 2^32 and returns false.
bool PixelBytes(int width, int height, size_t& bytes) {
  if (width <= 0 || height <= 0) return false;
  size_t count = 0;
  if (__builtin_mul_overflow(static_cast<size_t>(width), static_cast<size_t>(height), &count))
    return false;
  return !__builtin_mul_overflow(count, sizeof(ZQPixel), &bytes);
}
}  // namespace zq

ZQSurface::ZQSurface(int width, int height) {
  size_t bytes = 0;
  if (!zq::PixelBytes(width, height, bytes)) return;
  m_data = static_cast<ZQPixel*>(std::calloc(1, bytes));
  if (!m_data) return;
  m_width = width;
  m_height = height;
  m_stride = width;
}

// With borrowed false this takes ownership, so data must come from malloc or calloc: the
// destructor passes it to free.
ZQSurface::ZQSurface(int width, int height, int stride, ZQPixel* data, bool borrowed)
    : m_width(width), m_height(height), m_stride(stride), m_data(data), m_borrowed(borrowed) {}

// Overwrites m_data without freeing it, so it must not run on a surface that owns pixels. The copy
// drops row padding: width 10 with stride 16 becomes stride 10.
void ZQSurface::AdoptPackedCopy(const ZQSurface& other) {
  m_width = m_height = m_stride = 0;
  m_data = nullptr;
  m_borrowed = false;
  size_t bytes = 0;
  if (!other.m_data || !zq::PixelBytes(other.m_width, other.m_height, bytes)) return;
  auto* data = static_cast<ZQPixel*>(std::malloc(bytes));
  if (!data) return;
  for (int y = 0; y < other.m_height; ++y)
    std::memcpy(data + static_cast<size_t>(y) * other.m_width, other.Row(y),
                static_cast<size_t>(other.m_width) * sizeof(ZQPixel));
  m_width = other.m_width;
  m_height = other.m_height;
  m_stride = other.m_width;
  m_data = data;
}

ZQSurface::ZQSurface(const ZQSurface& other) { AdoptPackedCopy(other); }

ZQSurface& ZQSurface::operator=(const ZQSurface& other) {
  if (this == &other) return *this;
  // Copying first keeps the current pixels when the allocation fails; an empty source also leaves
  // this surface unchanged.
  ZQSurface copy(other);
  if (!copy.m_data) return *this;
  if (!m_borrowed) std::free(m_data);
  m_width = copy.m_width;
  m_height = copy.m_height;
  m_stride = copy.m_stride;
  m_data = std::exchange(copy.m_data, nullptr);
  m_borrowed = false;
  return *this;
}

ZQSurface::~ZQSurface() {
  if (!m_borrowed) std::free(m_data);
}

void ZQSurface::Fill(const ZQPixel& p) { FillRect(ZQRectangle{0, 0, m_width, m_height}, p); }

void ZQSurface::FillRect(const ZQRectangle& r, const ZQPixel& p) {
  if (!m_data) return;
  int l = std::max(0, r.left), t = std::max(0, r.top);
  int rr = std::min(m_width, r.right), b = std::min(m_height, r.bottom);
  if (l >= rr) return;
  // Clearing and the 0xFF start fill are single-byte patterns.
  const bool bytewise = p.c0 == p.c1 && p.c1 == p.c2 && p.c2 == p.a;
  // Without padding or side clipping the rows are contiguous, so one call fills (b - t) * m_width
  // pixels and the loop ends.
  const bool packed = l == 0 && rr == m_width && m_stride == m_width;
  for (int y = t; y < b; ++y) {
    const size_t count =
        packed ? static_cast<size_t>(b - t) * m_width : static_cast<size_t>(rr - l);
    if (bytewise)
      std::memset(static_cast<void*>(Row(y) + l), p.a, count * sizeof(ZQPixel));
    else
      std::fill_n(Row(y) + l, count, p);
    if (packed) break;
  }
}

void ZQSurface::ResetScanColor(int v) {
  ZQPixel p;
  std::memcpy(&p, &v, sizeof p);  // the word in the machine's own byte order
  Fill(p);
}

void ZQSurface::ResetScan(const int* src) {
  if (!m_data || !src) return;
  // src holds m_width * m_height words without padding, whatever this surface's stride.
  for (int y = 0; y < m_height; ++y)
    std::memcpy(Row(y), src + static_cast<size_t>(y) * m_width,
                static_cast<size_t>(m_width) * sizeof(ZQPixel));
}

int ZQSurface::IsOpaque() const {
  for (int y = 0; y < m_height && m_data; ++y)
    for (int x = 0; x < m_width; ++x)
      if (Row(y)[x].a != 255) return 0;
  return 1;
}

int ZQSurface::IsAllZero() const {
  for (int y = 0; y < m_height && m_data; ++y)
    for (int x = 0; x < m_width; ++x)
      if (Row(y)[x] != ZQPixel{}) return 0;
  return 1;
}

void ZQSurface::FlipX() {
  for (int y = 0; y < m_height && m_data; ++y) std::reverse(Row(y), Row(y) + m_width);
}

void ZQSurface::FlipY() {
  if (!m_data) return;
  for (int y = 0, z = m_height - 1; y < z; ++y, --z)
    std::swap_ranges(Row(y), Row(y) + m_width, Row(z));
}

ZQSurface* ZQSurface::SubSurface(int x, int y, int w, int h) {
  // The bounds test is strict on purpose: the full area is refused here.
  if (!m_data || x < 0 || y < 0 || w <= 0 || h <= 0 || static_cast<int64_t>(x) + w >= m_width ||
      static_cast<int64_t>(y) + h >= m_height)
    return nullptr;
  // The view points into this surface's pixels with its stride, so those pixels must outlive it;
  // the caller deletes the view.
  return new ZQSurface(w, h, m_stride, &At(x, y), true);
}

ZQSurface* ZQSurface::SubSurface(const ZQRectangle& r) {
  if (!m_data || r.left < 0 || r.top < 0 || r.right > m_width || r.bottom > m_height ||
      r.right <= r.left || r.bottom <= r.top)
    return nullptr;
  return new ZQSurface(r.right - r.left, r.bottom - r.top, m_stride, &At(r.left, r.top), true);
}

void ZQSurface::CopyBlock(const ZQSurface& src, int sx, int sy, int dx, int dy, int w, int h) {
  // Bottom-up when a surface copies onto itself further down.
  bool reverse = &src == this && dy > sy;
  // Moving rows 0 to 2 down by one copies row 2, then 1, then 0; going top-down would overwrite
  // row 1 before it is read.
  for (int k = 0; k < h; ++k) {
    int j = reverse ? h - 1 - k : k;
    std::memmove(Row(dy + j) + dx, src.Row(sy + j) + sx, static_cast<size_t>(w) * sizeof(ZQPixel));
  }
}

void ZQSurface::CopyFrom(const ZQSurface* src) {
  if (!src || src == this || !src->m_data || !m_data || m_height <= 0) return;
  int w = std::min(src->m_width, m_width);
  if (w <= 0) return;
  // Five source rows on a three-row surface put rows 2, 3 and 4 on row 2, so row 4 stays there; a
  // shorter source leaves the lower rows untouched.
  for (int y = 0; y < src->m_height; ++y) {
    // Rows past the last row land on the last row.
    int dy = std::min(y, m_height - 1);
    std::memmove(Row(dy), src->Row(y), static_cast<size_t>(w) * sizeof(ZQPixel));
  }
}

void ZQSurface::CopyFrom(ZQSurface* src, int x, int y) {
  if (!src || !src->m_data || !m_data) return;
  // 64-bit sums cannot overflow here. A source 10 wide at x = -3 on a surface 20 wide gives l = 0
  // and r = 7: seven columns, read from source column 3.
  int64_t l = std::max<int64_t>(0, x), t = std::max<int64_t>(0, y);
  int64_t r = std::min<int64_t>(m_width, static_cast<int64_t>(x) + src->m_width);
  int64_t b = std::min<int64_t>(m_height, static_cast<int64_t>(y) + src->m_height);
  if (l >= r || t >= b) return;
  CopyBlock(*src, static_cast<int>(l - x), static_cast<int>(t - y), static_cast<int>(l),
            static_cast<int>(t), static_cast<int>(r - l), static_cast<int>(b - t));
}

void ZQSurface::CopyFrom(ZQSurface* src, const ZQRectangle& area, const ZQPoint& at) {
  if (!src || !src->m_data || !m_data) return;
  if (at.x < 0 || at.y < 0 || at.x >= m_width || at.y >= m_height) return;
  ZQRectangle a = area;
  a.sort();
  a.Intersect(ZQRectangle{0, 0, src->m_width, src->m_height});
  if (a.IsEmpty()) return;
  // Clip to this surface as well, so nothing is written past its edges.
  int w = std::min(a.right - a.left, m_width - at.x);
  int h = std::min(a.bottom - a.top, m_height - at.y);
  CopyBlock(*src, a.left, a.top, at.x, at.y, w, h);
}

void ZQSurface::SaveSurface(const char*) {}

ZQSurface* ZQSurface::CreateSurfaceByImage(const char*) { return nullptr; }
