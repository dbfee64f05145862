// Fingerprint picture conversions and placement (see fprimage.h).
#include "fprimage.h"

namespace padprobe {

namespace {
// Alpha is zero, so these pixels let the dialog show through, although the colour part stays
// white.
constexpr QRgb kTransparentWhite = 0x00FFFFFF;
constexpr QRgb kInkRed = 0xFFFF0000;
constexpr int kFlippedScannerRows = 288;
}  // namespace

QImage scannerPicture(const unsigned char* raw, int width, int height, int threshold) {
  // A size QImage cannot allocate gives a null image, so bad sizes and a null frame both return an
  // empty picture.
  QImage image(width, height, QImage::Format_ARGB32);
  if (image.isNull() || raw == nullptr) return QImage();
  for (int y = 0; y < height; ++y) {
    // With 288 rows, input row 0 lands on picture row 287; any other height keeps its order.
    const int row = height == kFlippedScannerRows ? height - 1 - y : y;
    auto* out = reinterpret_cast<QRgb*>(image.scanLine(row));
    const unsigned char* in = raw + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      const int v = in[x];
      // The casts truncate: v = 101 gives green 30 and blue 70, from 30.3 and 70.7.
      out[x] = v < threshold ? qRgba(255, static_cast<int>(0.3 * v), static_cast<int>(0.7 * v), 255)
                             : kTransparentWhite;
    }
  }
  return image;
}

QImage capturePicture(const unsigned char* bmp, int width, int height) {
  QImage image(width, height, QImage::Format_ARGB32);
  if (image.isNull() || bmp == nullptr) return QImage();
  const unsigned char* pixels = bmp + kFprBmpHeaderBytes;
  for (int y = 0; y < height; ++y) {
    // The BMP's first row is the picture's bottom one, so rows fill upwards.
    auto* out = reinterpret_cast<QRgb*>(image.scanLine(height - 1 - y));
    const unsigned char* in = pixels + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) out[x] = in[x] < 255 ? kInkRed : kTransparentWhite;
  }
  return image;
}

QRect fprPictureRect(int dialogWidth, int width, int height) {
  const int left = (dialogWidth - width / 2) / 2;
  const int top = 50;
  // Both corners are inclusive, hence the minus one and the 49. A 256 × 288 picture in a dialog
  // 400 wide spans x 136 to 263 and y 50 to 193, which is 128 × 144.
  return QRect(QPoint(left, top), QPoint(left + width / 2 - 1, height / 2 + 49));
}

}  // namespace padprobe
