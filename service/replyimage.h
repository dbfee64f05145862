// Reply image of a signing: which part of the window image is sent, at what
// size, and how it is encoded. Pure functions over plain values so that the
// geometry can be checked from a table and the window only cuts and paints.
#ifndef INKSERVE_REPLYIMAGE_H
#define INKSERVE_REPLYIMAGE_H

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <string>

namespace replyimage {

// Bounding box of the ink in a B,G,R,A buffer (inclusive edges), grown by 5
// pixels on every side and not clamped to the buffer. A pixel is ink when its
// colour bytes are not pure white, whatever its alpha. `finger`, when valid
// (right >= left), is merged into the box before it is grown. Without any ink
// the box starts at left = top = -1, right = bottom = -2.
QRect inkBox(const uint32_t* pixels, int width, int height, const QRect* finger = nullptr);

// Smallest rectangle (inclusive edges) holding every ink pixel of `area`
// (clipped to the buffer); a null rectangle when there is none.
QRect inkExtent(const uint32_t* pixels, int width, int height, const QRect& area);

// inkBox's result from an ink extent (null for no ink) and the fingerprint.
QRect growBox(const QRect& extent, const QRect* finger = nullptr);

// How the reply is cut out of the window image.
struct Plan {
  enum Kind { Whole, Crop, Scaled } kind = Whole;
  QRect crop;      // Crop and Scaled: area cut out of the window image (may reach outside it)
  QSize canvas;    // Scaled: transparent canvas, (requested width + 3) x requested height
  QRect target;    // Scaled: where the scaled crop lands on the canvas
  bool ok = true;  // false when the requested canvas cannot be made
};

// Largest canvas edge a requested size may give; larger requests cannot be
// painted and produce no image.
constexpr int kMaxCanvasEdge = 16384;

// `box` from inkBox; window size nWidth x nHeight (the request's parameters);
// requested image size (<= 0 when not given).
Plan plan(const QRect& box, int nWidth, int nHeight, int nImageWidth, int nImageHeight);

// Applies a plan to the window image: the whole image, the crop (pixels
// outside the image transparent), or the crop scaled smoothly onto a
// transparent canvas. A null image when the plan cannot be carried out.
QImage render(const QImage& window, const Plan& p);

// Data-URL prefix and encoder name for an image type; empty for a type that
// has no encoder (2 JPEG, 3 PNG).
const char* dataUrlPrefix(int nImageType);
const char* encoderFormat(int nImageType);

// Encodes `img` for `nImageType` and returns the base64 text (empty when the
// type has no encoder or encoding failed). JPEG has no alpha: the image is
// first laid over the opaque background colour (0xRRGGBB) so that
// transparent margins keep that colour instead of turning black; that opaque
// image is kept for the next call of the same size on the same thread.
QByteArray encodeBase64(const QImage& img, int nImageType, int nBackColor);

// Size of the opaque image this thread keeps for its next JPEG reply (0 x 0
// when it keeps none): what the replies leave resident between signings.
QSize keptFlatteningSize();

}  // namespace replyimage

#endif
