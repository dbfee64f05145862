// Image and point-text encodings of the signature: pure functions over a
// B,G,R,A pixel buffer and the point record, no SDK state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zqkvo {

#pragma pack(push, 1)
struct BMPFileHeader {
  std::uint16_t bfType;
  std::uint32_t bfSize;
  std::uint16_t bfReserved1;
  std::uint16_t bfReserved2;
  std::uint32_t bfOffBits;
};
struct BMPInfoHeader {
  std::uint32_t biSize;
  std::int32_t biWidth;
  std::int32_t biHeight;
  std::uint16_t biPlanes;
  std::uint16_t biBitCount;
  std::uint32_t biCompression;
  std::uint32_t biSizeImage;
  std::int32_t biXPelsPerMeter;
  std::int32_t biYPelsPerMeter;
  std::uint32_t biClrUsed;
  std::uint32_t biClrImportant;
};
#pragma pack(pop)
static_assert(sizeof(BMPFileHeader) == 14 && sizeof(BMPInfoHeader) == 40);

inline constexpr std::size_t kBmpHeaderSize = 54;

// Fill the two headers for `imageBytes` of 32-bit pixels; -1 for a NULL header.
int BMP_FillFileHeader(BMPFileHeader* header, std::uint32_t imageBytes);
int BMP_FillInfoHeader(BMPInfoHeader* header, int width, int height);

// Size of the 32-bit BMP of a width x height image, 0 when the size does not
// fit the format's 32-bit fields or a dimension is not positive.
std::size_t bmpFileSize(int width, int height);

// Writes the BMP (headers, then the rows bottom-up) into `out`, which holds
// bmpFileSize(width, height) bytes.
void writeBmp(const std::uint8_t* bgra, int width, int height, std::uint8_t* out);

// Growing output of the in-memory PNG writer.
struct tData {
  unsigned char* data = nullptr;
  std::size_t length = 0;
  std::size_t capacity = 0;
};

// Where a PNG encoding stopped.
enum class PngResult { Ok, CreateWrite, CreateInfo, InitIo, Header, Image, End };

// Encodes a B,G,R,A buffer as an 8-bit RGBA PNG into `out` (which starts with
// `initialCapacity` bytes of room and doubles as needed). On failure nothing
// is leaked and `out` is left empty. The caller frees out.data with std::free.
PngResult encodePng(const std::uint8_t* bgra, int width, int height, tData* out,
                    std::size_t initialCapacity = 40000);

// One entry of the point record: pixel coordinates and the caller's pressure.
struct PointEntry {
  float x;
  float y;
  float pressure;
};

// Declared pressure range of the point text.
inline constexpr int kPointTextLevels = 1024;

// The compact point text: "w,h,P1024,(" then "x,y,p;" per pen sample, strokes
// closed by ")" at each pen-up entry. The record holds the caller's pressure
// before the pen-size factor, so it maps straight to 0..1024.
std::string formatPointText(const PointEntry* points, std::size_t count, int width, int height);

}  // namespace zqkvo
