// Test stand-in for the outside tint library: turns an 8-bit grey BMP into a
// 24-bit red fingerprint on white, white outside the inscribed ellipse.
// Every header field is checked before a byte is read or written, so a bad
// image is refused rather than read past its end.
#include <cstdint>
#include <cstring>

namespace {

constexpr int kGreyHeader = 1078;
constexpr int kTintHeader = 54;
constexpr int64_t kTintBufferSize = 395000;

uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put16(unsigned char* p, uint32_t v) {
  p[0] = v & 0xFF;
  p[1] = (v >> 8) & 0xFF;
}

void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int LIVESCAN_VENDOR_ChangeImageColorAndEllipse(
    unsigned char* bmp8, int length, int color, unsigned char* out, int* outLength) {
  (void)color;  // the stand-in only ever tints red, the one colour callers ask for
  if (!bmp8 || !out || !outLength || length < kGreyHeader) return 0;
  if (bmp8[0] != 'B' || bmp8[1] != 'M') return 0;
  if (le32(bmp8 + 10) != kGreyHeader) return 0;
  if ((bmp8[28] | (bmp8[29] << 8)) != 8) return 0;
  const int32_t w = static_cast<int32_t>(le32(bmp8 + 18));
  const int32_t h = static_cast<int32_t>(le32(bmp8 + 22));
  if (w <= 0 || h <= 0) return 0;
  const int64_t pixels = static_cast<int64_t>(w) * h;
  if (length != kGreyHeader + pixels) return 0;
  const int64_t outSize = kTintHeader + 3 * pixels;
  if (outSize > kTintBufferSize) return 0;

  std::memset(out, 0, kTintHeader);
  out[0] = 'B';
  out[1] = 'M';
  put32(out + 2, static_cast<uint32_t>(outSize));
  put32(out + 10, kTintHeader);
  put32(out + 14, 40);
  put32(out + 18, static_cast<uint32_t>(w));
  put32(out + 22, static_cast<uint32_t>(h));
  put16(out + 26, 1);
  put16(out + 28, 24);
  put32(out + 34, static_cast<uint32_t>(3 * pixels));
  put32(out + 38, 3780);
  put32(out + 42, 3780);

  // Inside the inscribed ellipse when ((x+0.5-a)/a)^2 + ((y+0.5-b)/b)^2 <= 1
  // with a = w/2, b = h/2; in integers: (2x+1-w)^2 h^2 + (2y+1-h)^2 w^2 <= w^2 h^2.
  const int64_t ww = static_cast<int64_t>(w) * w, hh = static_cast<int64_t>(h) * h;
  const unsigned char* src = bmp8 + kGreyHeader;
  unsigned char* dst = out + kTintHeader;
  for (int32_t y = 0; y < h; ++y) {
    const int64_t dy = 2 * static_cast<int64_t>(y) + 1 - h;
    for (int32_t x = 0; x < w; ++x, ++src, dst += 3) {
      const int64_t dx = 2 * static_cast<int64_t>(x) + 1 - w;
      const bool inside = dx * dx * hh + dy * dy * ww <= ww * hh;
      const unsigned char p = *src;
      if (!inside || p == 255) {
        dst[0] = dst[1] = dst[2] = 255;
      } else {
        dst[0] = p;
        dst[1] = p;
        dst[2] = 255;
      }
    }
  }
  *outLength = static_cast<int>(outSize);
  return 1;
}
