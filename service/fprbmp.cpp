// The 8-bit grey BMP of a fingerprint frame (see fprbmp.h).
#include "fprbmp.h"

#include <cstdint>
#include <cstring>

namespace {

// Low byte first whatever the host's byte order, as BMP fields need: 0x0102 is stored as 02 01.
void put16(unsigned char* p, uint32_t v) {
  p[0] = v & 0xFF;
  p[1] = (v >> 8) & 0xFF;
}

void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
}

constexpr uint32_t kPixelsPerMetre = 3780;  // 96 dpi

}  // namespace

int BMP_FillFileHeader(unsigned char* header, int fileSize) {
  if (!header) return -1;
  header[0] = 'B';
  header[1] = 'M';
  put32(header + 2, static_cast<uint32_t>(fileSize));
  put32(header + 6, 0);
  // The pixel offset counts from the file's start, so it has to span both headers and the palette:
  // 14 + 40 + 256 * 4 = 1078 bytes.
  put32(header + 10, kFprBmpHeaderSize);
  return 0;
}

int BMP_FillInfoHeader(unsigned char* header, int width, int height) {
  if (!header) return -1;
  put32(header, 40);
  put32(header + 4, static_cast<uint32_t>(width));
  // A positive height marks the rows as bottom-up: the first row in memory is shown lowest.
  put32(header + 8, static_cast<uint32_t>(height));
  put16(header + 12, 1);
  put16(header + 14, 8);
  put32(header + 16, 0);
  put32(header + 20, static_cast<uint32_t>(width) * static_cast<uint32_t>(height));
  put32(header + 24, kPixelsPerMetre);
  put32(header + 28, kPixelsPerMetre);
  // Zero colours used means the full 2^8 = 256 palette entries.
  put32(header + 32, 0);
  put32(header + 36, 0);
  return 0;
}

// The caller provides kFprBmpHeaderSize + width * height bytes in out; 1 means written, 0 refused
// with out untouched.
int SaveFprBmp(unsigned char* out, unsigned char* pixels, int width, int height) {
  // A negative side would make the size negative and the copy huge.
  if (!out || !pixels || width <= 0 || height <= 0) return 0;
  const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height);
  BMP_FillFileHeader(out, static_cast<int>(size + kFprBmpHeaderSize));
  BMP_FillInfoHeader(out + 14, width, height);
  unsigned char* palette = out + 54;
  // A grey ramp makes each pixel byte its own brightness: entry 200 is C8 C8 C8 00.
  for (int i = 0; i < 256; ++i) {
    palette[4 * i] = palette[4 * i + 1] = palette[4 * i + 2] = static_cast<unsigned char>(i);
    palette[4 * i + 3] = 0;
  }
  std::memcpy(out + kFprBmpHeaderSize, pixels, size);
  return 1;
}
