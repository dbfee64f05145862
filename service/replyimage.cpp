#include "replyimage.h"

#include <QBuffer>
#include <QColor>
#include <QPainter>
#include <QSysInfo>

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <new>

namespace replyimage {

namespace {

constexpr uint32_t kColour = 0xFFFFFFu;

// First and last ink pixel of a row span, or false when it has none.
bool rowInk(const uint32_t* row, int from, int to, int& first, int& last) {
  int x = from;
  // Eight pixels at a time: an all-white run ANDs to white.
  for (; x + 8 <= to; x += 8) {
    uint32_t all = row[x];
    for (int k = 1; k < 8; ++k) all &= row[x + k];
    if ((all & kColour) != kColour) break;
  }
  for (; x < to && (row[x] & kColour) == kColour; ++x) {
  }
  if (x == to) return false;
  first = x;
  int r = to - 1;
  while ((row[r] & kColour) == kColour) --r;
  last = r;
  return true;
}

}  // namespace

QRect inkExtent(const uint32_t* pixels, int width, int height, const QRect& area) {
  if (!pixels || width <= 0 || height <= 0) return QRect();
  const QRect a = area.intersected(QRect(0, 0, width, height));
  if (a.isEmpty()) return QRect();
  int left = -1, top = -1, right = -1, bottom = -1;
  for (int y = a.top(); y <= a.bottom(); ++y) {
    const uint32_t* row = pixels + static_cast<size_t>(y) * static_cast<size_t>(width);
    int first = 0, last = 0;
    if (!rowInk(row, a.left(), a.right() + 1, first, last)) continue;
    if (left == -1 || first < left) left = first;
    if (last > right) right = last;
    if (top == -1) top = y;
    bottom = y;
  }
  if (top == -1) return QRect();
  return QRect(QPoint(left, top), QPoint(right, bottom));
}

QRect growBox(const QRect& extent, const QRect* finger) {
  int left = -1, top = -1, right = -2, bottom = -2;
  if (!extent.isNull()) {
    left = extent.left();
    top = extent.top();
    right = extent.right();
    bottom = extent.bottom();
  }
  if (finger && finger->right() >= finger->left()) {
    left = std::min(left, finger->left());
    top = std::min(top, finger->top());
    right = std::max(right, finger->right());
    bottom = std::max(bottom, finger->bottom());
  }
  return QRect(QPoint(left - 5, top - 5), QPoint(right + 5, bottom + 5));
}

QRect inkBox(const uint32_t* pixels, int width, int height, const QRect* finger) {
  return growBox(inkExtent(pixels, width, height, QRect(0, 0, width, height)), finger);
}

Plan plan(const QRect& box, int nWidth, int nHeight, int nImageWidth, int nImageHeight) {
  Plan p;
  const int rw = box.width();
  const int rh = box.height();
  if (rw <= 0 || rh <= 0) {
    p.kind = Plan::Whole;
    return p;
  }
  if (nImageWidth > 0 && nImageHeight > 0) {
    p.kind = Plan::Scaled;
    p.crop = box;
    // 64-bit: the three extra columns must not overflow a huge request.
    const int64_t wc = int64_t(nImageWidth) + 3;
    const int64_t hc = nImageHeight;
    if (wc > kMaxCanvasEdge || hc > kMaxCanvasEdge) {
      p.ok = false;
      return p;
    }
    float s = float(wc) / float(rw);
    if (int64_t(s * float(rh)) > hc) s = float(hc) / float(rh);
    if (s > 1.0f) s = 1.0f;
    const int sw = int(s * float(rw));
    const int sh = int(s * float(rh));
    p.canvas = QSize(int(wc), int(hc));
    p.target = QRect(int((wc - sw) / 2), int((hc - sh) / 2), sw, sh);
    return p;
  }
  if (nWidth <= 0 || nHeight <= 0 || (rw >= nWidth / 2 && rh >= nHeight / 2)) {
    p.kind = Plan::Whole;
    return p;
  }
  p.kind = Plan::Crop;
  const float r = float(nWidth) / float(nHeight);
  int left = box.left(), top = box.top(), right = box.right(), bottom = box.bottom();
  const int n = int(float(rh) * r);
  if (rw < n) {
    left = left + (rw - n) / 2;
    if (left < 0) left = 0;
    right = left + n - 1;
  } else {
    const int m = int(float(rw) / r);
    top = top + (rh - m) / 2;
    if (top < 0) top = 0;
    bottom = top + m - 1;
  }
  p.crop = QRect(QPoint(left, top), QPoint(right, bottom));
  return p;
}

QImage render(const QImage& window, const Plan& p) {
  if (window.isNull() || !p.ok) return QImage();
  switch (p.kind) {
    case Plan::Whole:
      return window;
    case Plan::Crop:
      // QImage::copy fills the part outside the image with zero (transparent) pixels.
      return window.copy(p.crop);
    case Plan::Scaled: {
      QImage canvas(p.canvas, QImage::Format_ARGB32);
      if (canvas.isNull()) return QImage();
      canvas.fill(Qt::transparent);
      if (p.target.width() > 0 && p.target.height() > 0) {
        const QImage scaled = window.copy(p.crop).scaled(p.target.size(), Qt::KeepAspectRatio,
                                                         Qt::SmoothTransformation);
        if (!scaled.isNull()) {
          QPainter painter(&canvas);
          painter.drawImage(p.target, scaled, scaled.rect());
        }
      }
      return canvas;
    }
  }
  return QImage();
}

const char* dataUrlPrefix(int nImageType) {
  switch (nImageType) {
    case 2:
      return "data:image/jpg;base64,";
    case 3:
      return "data:image/png;base64,";
    default:
      return "";
  }
}

const char* encoderFormat(int nImageType) {
  switch (nImageType) {
    case 2:
      return "jpg";
    case 3:
      return "png";
    default:
      return "";
  }
}

namespace {

void appendPng(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<QByteArray*>(png_get_io_ptr(png));
  // An exception must not cross libpng's C frames: a failed append is the
  // encoder's error instead.
  bool ok = true;
  try {
    out->append(reinterpret_cast<const char*>(data), static_cast<int>(length));
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) png_error(png, "out of memory");
}

void flushPng(png_structp) {}

// The encoding itself, apart from every C++ object, since libpng reports
// errors by a long jump.
bool writePngRows(png_structp png, png_infop info, const QImage& img, QByteArray* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, appendPng, flushPng);
  // The reply goes over the loopback to a page on the same machine: speed
  // matters far more than size. Unfiltered rows at level 1 with a small hash
  // table encode a full-screen signature several times faster than the
  // default settings; blank rows (one pixel repeated) still shrink to a few
  // bytes each.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 1);
  png_set_compression_mem_level(png, 1);
  png_set_IHDR(png, info, png_uint_32(img.width()), png_uint_32(img.height()), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  // The same physical size chunk as Qt's writer gives the image.
  if (img.dotsPerMeterX() > 0 || img.dotsPerMeterY() > 0)
    png_set_pHYs(png, info, png_uint_32(img.dotsPerMeterX()), png_uint_32(img.dotsPerMeterY()),
                 PNG_RESOLUTION_METER);
  png_write_info(png, info);
  // ARGB32 words lie in memory as B,G,R,A on a little-endian machine and as
  // A,R,G,B on a big-endian one; PNG wants R,G,B,A.
  if (QSysInfo::ByteOrder == QSysInfo::LittleEndian)
    png_set_bgr(png);
  else
    png_set_swap_alpha(png);
  for (int y = 0; y < img.height(); ++y)
    png_write_row(png, const_cast<png_bytep>(img.constScanLine(y)));
  png_write_end(png, info);
  return true;
}

// A non-premultiplied 32-bit image as an 8-bit RGBA PNG, chunk for chunk
// what Qt's writer makes of it except for the compressed data.
bool encodeArgbPng(const QImage& img, QByteArray* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  const bool ok = info && writePngRows(png, info, img, out);
  png_destroy_write_struct(&png, info ? &info : nullptr);
  return ok;
}

// A JPEG reply is first laid over its background in an opaque image. A fresh
// full-screen image costs many times the flattening itself (every page of it
// is faulted in anew), so the image is kept for the next reply of the same
// size on this thread, the full-screen one being the reply that repeats. An
// image larger than kMaxKeptFlatBytes is not kept.
constexpr size_t kMaxKeptFlatBytes = size_t(64) << 20;

thread_local QImage t_keptFlat;

// The opaque RGB32 image of `size` (contents undefined) to flatten into: the
// thread's kept image, made anew when its size differs, or a fresh one in
// `spare` when it is too large to keep. Null when memory is short. The kept
// image is never handed out by value: it stays the only owner of its pixels,
// so painting into it never copies them.
QImage& flatteningImage(QSize size, QImage& spare) {
  const size_t need = size_t(size.width()) * size_t(size.height()) * 4;
  if (need > kMaxKeptFlatBytes) {
    spare = QImage(size, QImage::Format_RGB32);
    return spare;
  }
  if (t_keptFlat.size() != size) {
    // The old pixels go first: both at once would be the peak.
    t_keptFlat = QImage();
    t_keptFlat = QImage(size, QImage::Format_RGB32);
  }
  return t_keptFlat;
}

}  // namespace

QSize keptFlatteningSize() { return t_keptFlat.size(); }

QByteArray encodeBase64(const QImage& img, int nImageType, int nBackColor) {
  const char* fmt = encoderFormat(nImageType);
  if (!*fmt || img.isNull()) return QByteArray();
  QByteArray bytes;
  if (nImageType == 3 && img.format() == QImage::Format_ARGB32) {
    bytes.reserve(img.width() * img.height() / 16 + 4096);
    return encodeArgbPng(img, &bytes) ? bytes.toBase64() : QByteArray();
  }
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly)) return QByteArray();
  bool saved = false;
  if (nImageType == 2) {
    QImage spare;
    QImage& flat = flatteningImage(img.size(), spare);
    if (flat.isNull()) return QByteArray();
    flat.fill(QColor::fromRgb(QRgb(0xFF000000u | (uint32_t(nBackColor) & 0xFFFFFFu))));
    {
      QPainter painter(&flat);
      painter.drawImage(0, 0, img);
    }
    saved = flat.save(&buffer, fmt);
  } else {
    saved = img.save(&buffer, fmt);
  }
  buffer.close();
  if (!saved) return QByteArray();
  return bytes.toBase64();
}

}  // namespace replyimage
