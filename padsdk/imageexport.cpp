// Image and point-text encodings of the signature (see imageexport.h).
#include "imageexport.h"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace zqkvo {

namespace {

// The cast keeps only the low 8 bits, so the order comes from the shifts and not from the host:
// 0x4D42 goes out as 0x42, 0x4D, the letters B and M.
void putLE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void putLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

int BMP_FillFileHeader(BMPFileHeader* header, std::uint32_t imageBytes) {
  if (!header) return -1;
  header->bfType = 0x4D42;  // "BM"
  // This 32-bit sum cannot wrap for sizes that bmpFileSize accepted, since it returns 0 once
  // pixels plus headers exceed the 32-bit maximum.
  header->bfSize = static_cast<std::uint32_t>(kBmpHeaderSize) + imageBytes;
  header->bfReserved1 = 0;
  header->bfReserved2 = 0;
  header->bfOffBits = static_cast<std::uint32_t>(kBmpHeaderSize);
  return 0;
}

int BMP_FillInfoHeader(BMPInfoHeader* header, int width, int height) {
  if (!header) return -1;
  header->biSize = sizeof(BMPInfoHeader);
  header->biWidth = width;
  header->biHeight = height;  // positive: rows stored bottom-up
  header->biPlanes = 1;
  header->biBitCount = 32;
  header->biCompression = 0;
  header->biSizeImage = static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) * 4u;
  header->biXPelsPerMeter = 3780;
  header->biYPelsPerMeter = 3780;
  header->biClrUsed = 0;
  header->biClrImportant = 0;
  return 0;
}

// The product is formed in 64 bits, where even two maximal int dimensions times 4 still fit, so
// the limit test sees the true size. A 100 x 50 image gives 20000 + 54 = 20054.
std::size_t bmpFileSize(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  const std::uint64_t bytes =
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4u;
  if (bytes + kBmpHeaderSize > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::size_t>(bytes + kBmpHeaderSize);
}

// Checks nothing itself: the dimensions must be ones for which bmpFileSize returned a non-zero
// size, and both buffers must be large enough.
void writeBmp(const std::uint8_t* bgra, int width, int height, std::uint8_t* out) {
  const std::size_t row = static_cast<std::size_t>(width) * 4u;
  BMPFileHeader fh;
  BMPInfoHeader ih;
  BMP_FillFileHeader(&fh, static_cast<std::uint32_t>(row * static_cast<std::size_t>(height)));
  BMP_FillInfoHeader(&ih, width, height);
  // Field by field so that the file is little-endian on every target.
  putLE16(out + 0, fh.bfType);
  putLE32(out + 2, fh.bfSize);
  putLE16(out + 6, fh.bfReserved1);
  putLE16(out + 8, fh.bfReserved2);
  putLE32(out + 10, fh.bfOffBits);
  std::uint8_t* i = out + 14;
  putLE32(i + 0, ih.biSize);
  putLE32(i + 4, static_cast<std::uint32_t>(ih.biWidth));
  putLE32(i + 8, static_cast<std::uint32_t>(ih.biHeight));
  putLE16(i + 12, ih.biPlanes);
  putLE16(i + 14, ih.biBitCount);
  putLE32(i + 16, ih.biCompression);
  putLE32(i + 20, ih.biSizeImage);
  putLE32(i + 24, static_cast<std::uint32_t>(ih.biXPelsPerMeter));
  putLE32(i + 28, static_cast<std::uint32_t>(ih.biYPelsPerMeter));
  putLE32(i + 32, ih.biClrUsed);
  putLE32(i + 36, ih.biClrImportant);
  std::uint8_t* px = out + kBmpHeaderSize;
  // The source is top-down and the file bottom-up, so with height 3 file row 0 is source row 2.
  // Rows of 4-byte pixels already meet BMP's 4-byte row alignment, hence no padding.
  for (int y = 0; y < height; ++y)
    std::memcpy(px + static_cast<std::size_t>(y) * row,
                bgra + static_cast<std::size_t>(height - 1 - y) * row, row);
}

// ---- PNG -------------------------------------------------------------------

namespace {

// libpng hands over each piece of output here, and it is appended to the tData set as the io
// pointer. With 39000 of 40000 bytes used, a piece of 3000 doubles the capacity to 80000 before
// the copy.
void png_own_write_data(png_structp png, png_bytep bytes, png_size_t n) {
  auto* out = static_cast<tData*>(png_get_io_ptr(png));
  // length never exceeds capacity, so this subtraction cannot wrap, whereas length + n could.
  if (n > out->capacity - out->length) {
    // Capacity is 0 when no initial block was requested or its allocation failed; doubling needs a
    // non-zero start.
    std::size_t cap = out->capacity ? out->capacity : 4096;
    while (cap - out->length < n) {
      // png_error does not return: it reaches pngError, which jumps back to the setjmp in
      // encodeRows.
      if (cap > std::numeric_limits<std::size_t>::max() / 2) png_error(png, "png buffer too large");
      cap *= 2;
    }
    auto* grown = static_cast<unsigned char*>(std::realloc(out->data, cap));
    if (!grown) png_error(png, "out of memory");  // the old block stays in `out`
    out->data = grown;
    out->capacity = cap;
  }
  std::memcpy(out->data + out->length, bytes, n);
  out->length += n;
}

void png_own_flush(png_structp) { std::puts("png_own_flush"); }

// The SDK logs its own texts; libpng's messages are not wanted on stderr.
[[noreturn]] void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

// Everything that needs releasing is created before setjmp or owned by the
// caller, so a longjmp out of libpng skips no destructor.
PngResult encodeRows(png_bytepp rows, int width, int height, tData* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (!png) return PngResult::CreateWrite;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return PngResult::CreateInfo;
  }
  // Changed after setjmp and read after a longjmp, so it must be volatile or its value would be
  // indeterminate. Each value is set before the calls it covers, so a failure reports the step
  // that was running.
  volatile PngResult stage = PngResult::InitIo;
  if (setjmp(png_jmpbuf(png))) {
    // Only libpng's structures are released here; the partial output stays in `out` for encodePng
    // to free.
    png_destroy_write_struct(&png, &info);
    return stage;
  }
  png_set_write_fn(png, out, png_own_write_data, png_own_flush);
  stage = PngResult::Header;
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The buffer is B,G,R,A; libpng swaps to R,G,B,A in its own row copy.
  png_set_bgr(png);
  stage = PngResult::Image;
  png_write_image(png, rows);
  stage = PngResult::End;
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return PngResult::Ok;
}

}  // namespace

// Earlier contents of `out` are overwritten without being freed, so pass an empty one. A null
// buffer or non-positive dimension returns Header without calling libpng.
PngResult encodePng(const std::uint8_t* bgra, int width, int height, tData* out,
                    std::size_t initialCapacity) {
  out->data = nullptr;
  out->length = 0;
  out->capacity = 0;
  std::vector<png_bytep> rows;
  PngResult r = PngResult::Header;
  if (bgra && width > 0 && height > 0) {
    rows.resize(static_cast<std::size_t>(height));
    const std::size_t stride = static_cast<std::size_t>(width) * 4u;
    for (int y = 0; y < height; ++y)
      rows[static_cast<std::size_t>(y)] =
          const_cast<png_bytep>(bgra + static_cast<std::size_t>(y) * stride);
    if (initialCapacity) {
      // A failed allocation is not an error here, because the write callback then starts from an
      // empty buffer.
      out->data = static_cast<unsigned char*>(std::malloc(initialCapacity));
      if (out->data) out->capacity = initialCapacity;
    }
    r = encodeRows(rows.data(), width, height, out);
  }
  if (r != PngResult::Ok) {
    std::free(out->data);
    out->data = nullptr;
    out->length = out->capacity = 0;
  }
  return r;
}

// ---- point text --------------------------------------------------------------

namespace {

int toLevel(float pressure) {
  if (!(pressure > 0.0f)) return 0;
  if (pressure >= 1.0f) return kPointTextLevels;
  return static_cast<int>(pressure * static_cast<float>(kPointTextLevels));
}

// Casting an out-of-range float to int is undefined, so such values are clamped first; NaN and
// infinities become 0. The upper bound rounds to 2147483648 as a float, hence >=. Fractions are
// cut toward zero.
int toCoord(float v) {
  if (!std::isfinite(v)) return 0;
  if (v >= 2147483647.0f) return std::numeric_limits<int>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace

// For 800 x 480 and the entries (10,20,0.5), (10,20,0), (30,40,0.25), (30,40,0) the text is
// "800,480,P1024,(10,20,512;)(30,40,256;)".
std::string formatPointText(const PointEntry* points, std::size_t count, int width, int height) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d,%d,P%d,(", width, height, kPointTextLevels);
  std::string text = buf;
  for (std::size_t i = 0; i < count; ++i) {
    const PointEntry& e = points[i];
    const bool last = i + 1 == count;
    // Tests the raw pressure and not the level, so a faint sample that rounds down to 0 does not
    // end the stroke.
    if (e.pressure == 0.0f) {  // pen-up entry
      text += ')';
      // A new group opens only when more entries follow, so a final pen-up leaves no empty group
      // behind.
      if (!last) text += '(';
      continue;
    }
    std::snprintf(buf, sizeof buf, "%d,%d,%d;", toCoord(e.x), toCoord(e.y), toLevel(e.pressure));
    text += buf;
    // Closes the group when the record ends in mid-stroke, without a pen-up entry.
    if (last) text += ')';
  }
  return text;
}

}  // namespace zqkvo
