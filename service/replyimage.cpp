#include "replyimage.h"

#include <QBuffer>
#include <QColor>
#include <QPainter>

#include <algorithm>

namespace replyimage {

QRect inkBox(const uint32_t* pixels, int width, int height, const QRect* finger) {
  int left = -1, top = -1, right = -2, bottom = -2;
  if (pixels && width > 0 && height > 0) {
    for (int y = 0; y < height; ++y) {
      const uint32_t* row = pixels + static_cast<size_t>(y) * static_cast<size_t>(width);
      for (int x = 0; x < width; ++x) {
        if ((row[x] & 0xFFFFFFu) == 0xFFFFFFu) continue;
        if (left == -1 || x < left) left = x;
        if (x > right) right = x;
        if (top == -1 || y < top) top = y;
        if (y > bottom) bottom = y;
      }
    }
  }
  if (finger && finger->right() >= finger->left()) {
    left = std::min(left, finger->left());
    top = std::min(top, finger->top());
    right = std::max(right, finger->right());
    bottom = std::max(bottom, finger->bottom());
  }
  return QRect(QPoint(left - 5, top - 5), QPoint(right + 5, bottom + 5));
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

QByteArray encodeBase64(const QImage& img, int nImageType, int nBackColor) {
  const char* fmt = encoderFormat(nImageType);
  if (!*fmt || img.isNull()) return QByteArray();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly)) return QByteArray();
  bool saved = false;
  if (nImageType == 2) {
    QImage flat(img.size(), QImage::Format_RGB32);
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
