// Fingerprint image building and placement (see fprimage.h).
#include "fprimage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "fprbmp.h"

namespace inkserve {

namespace {

// Turns a reader's kept frame into ARGB pixels and works out where the window paints them.
// fingerprintArgb is the entry: it checks the size, then either passes an 8-bit BMP through the
// tint and reads the 24-bit result, or maps the grey bytes straight to red and transparent. Each
// route settles the row order exactly once, so the result has the same orientation with and
// without the tint. The placement is separate arithmetic and shares no state with the conversion.
constexpr uint32_t kOpaqueRed = 0xFFFF0000u;
constexpr uint32_t kTransparentWhite = 0x00FFFFFFu;
constexpr int kReversedScannerRows = 288;

}  // namespace

bool fprFrameSizeOk(int w, int h) {
  // The product is formed in 64 bits, because two large int sides could overflow before the
  // comparison. At the limit of 131648 pixels the tinted image takes 54 + 394944 = 394998 bytes,
  // just inside the buffer.
  return w > 0 && h > 0 && static_cast<int64_t>(w) * h <= kMaxFramePixels;
}

void reverseFprRows(unsigned char* pixels, int w, int h) {
  if (!pixels || w <= 0 || h < 2) return;
  // Stopping at h / 2 keeps a pair from being swapped back. With h = 5, rows 0 and 4 and rows 1
  // and 3 change places, and row 2 stays.
  for (int i = 0; i < h / 2; ++i) {
    unsigned char* a = pixels + static_cast<size_t>(i) * w;
    unsigned char* b = pixels + static_cast<size_t>(h - 1 - i) * w;
    std::swap_ranges(a, a + w, b);
  }
}

std::vector<uint32_t> argbFromTint(const unsigned char* tintOut, int w, int h) {
  const size_t n = static_cast<size_t>(w) * h;
  std::vector<uint32_t> argb(n);
  const unsigned char* p = tintOut + 54;
  for (size_t k = 0; k < n; ++k, p += 3) {
    // The tint output stores blue, green, red, so bytes 0, 0, 255 give 0x00FF0000 and, with the
    // alpha added, 0xFFFF0000. White keeps alpha 0.
    uint32_t v = (static_cast<uint32_t>(p[2]) << 16) | (p[1] << 8) | p[0];
    if (v != 0xFFFFFFu) v |= 0xFF000000u;
    argb[k] = v;
  }
  return argb;
}

std::vector<uint32_t> argbFromCaptureBmp(const unsigned char* bmp, int w, int h) {
  std::vector<uint32_t> argb(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    // With h = 3, output row 0 reads stored row 2. This does the flip that the tinted route gets
    // from reverseFprRows, and it leaves the kept buffer unchanged.
    const unsigned char* src = bmp + kFprBmpHeaderSize + static_cast<size_t>(h - 1 - y) * w;
    uint32_t* dst = argb.data() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) dst[x] = src[x] == 255 ? kTransparentWhite : kOpaqueRed;
  }
  return argb;
}

std::vector<uint32_t> argbFromScannerRaw(const unsigned char* raw, int w, int h) {
  std::vector<uint32_t> argb(static_cast<size_t>(w) * h);
  const bool reversed = h == kReversedScannerRows;
  for (int y = 0; y < h; ++y) {
    const unsigned char* src = raw + static_cast<size_t>(y) * w;
    uint32_t* dst = argb.data() + static_cast<size_t>(reversed ? h - 1 - y : y) * w;
    for (int x = 0; x < w; ++x) dst[x] = src[x] < 128 ? kOpaqueRed : kTransparentWhite;
  }
  return argb;
}

std::vector<uint32_t> fingerprintArgb(int type, unsigned char* kept, int w, int h,
                                      TintFunction tint) {
  if (!kept || !fprFrameSizeOk(w, h)) return {};
  // The int product cannot overflow here, since the size check above has capped w * h at 131648.
  const int length = w * h + kFprBmpHeaderSize;
  if (type == kFprCaptureLibrary) {
    if (!tint) return argbFromCaptureBmp(kept, w, h);
    // The tint keeps the row order; the BMP is bottom row first.
    reverseFprRows(kept + kFprBmpHeaderSize, w, h);
    // Zero-filled so that the conversion reads defined bytes even where the tint writes nothing;
    // such pixels come out opaque black.
    std::vector<unsigned char> out(kTintBufferSize, 0);
    int outLength = 0;
    tint(kept, length, 0xFF0000, out.data(), &outLength);
    return argbFromTint(out.data(), w, h);
  }
  if (type == kFprScanner) {
    if (!tint) return argbFromScannerRaw(kept, w, h);
    // Flipped before the BMP is built, because the tint keeps the order it is given. The untinted
    // route above does the same flip while converting.
    if (h == kReversedScannerRows) reverseFprRows(kept, w, h);
    std::vector<unsigned char> bmp(static_cast<size_t>(length));
    SaveFprBmp(bmp.data(), kept, w, h);
    std::vector<unsigned char> out(kTintBufferSize, 0);
    int outLength = 0;
    tint(bmp.data(), length, 0xFF0000, out.data(), &outLength);
    return argbFromTint(out.data(), w, h);
  }
  return {};
}

// Scales a 256 x 360 shape to half the ink box's width, shrinks it where the height is short, and
// centres it in the box. For a box from (0,0) to (511,399) and inkHeight 600, s is 1, d is 20, and
// the result runs from (128,20) to (383,379).
QRect fingerPlacement(int nFingerCap, const QRect& inkBox, int inkHeight, int frameW, int frameH) {
  const int x1 = inkBox.left(), y1 = inkBox.top();
  const int x2 = inkBox.right(), y2 = inkBox.bottom();
  const int rw = x2 - x1 + 1, rh = y2 - y1 + 1, H = inkHeight;
  // Single precision throughout, truncating toward zero, so that placements
  // match pixel for pixel on every machine.
  float s = static_cast<float>(rw / 2) * (1.0f / 256.0f);
  if (H < static_cast<int>(s * 360.0f)) s = static_cast<float>(H) / 360.0f;
  // The shape may stand out of the box by a factor of up to 1.4. At s = 1 a box height of 257
  // gives 359.8 and shrinks the shape, while 258 gives 361.2 and leaves it at 360.
  if (static_cast<double>(rh) * 1.4 < static_cast<double>(s * 360.0f))
    s = static_cast<float>(rh) / 360.0f;
  if (nFingerCap == 2 && s > 1.0f) return QRect(QPoint(10, 0), QPoint(frameW + 9, frameH - 1));
  const int fw = static_cast<int>(s * 256.0f);
  const int fh = static_cast<int>(s * 360.0f);
  const float d = static_cast<float>(rh - fh) * 0.5f;
  const int left = static_cast<int>(static_cast<float>(x1) + std::abs(rw - fw) * 0.5f);
  int top = static_cast<int>(static_cast<float>(y1) + d);
  // Only a shape taller than the box needs this: it is pushed back inside the window image. With
  // y1 = 200, y2 = 457, H = 480 and s = 1, d is -51 and the bottom would pass 480, so top moves
  // from 149 to 120 and the last row is 479.
  if (static_cast<int>(d) < 0) {
    if (top < 0) top = 0;
    if (H < static_cast<int>(static_cast<float>(y2) - d))
      top = static_cast<int>(static_cast<float>(H) - s * 360.0f);
  }
  return QRect(QPoint(left, top), QPoint(left + fw - 1, top + fh - 1));
}

}  // namespace inkserve
