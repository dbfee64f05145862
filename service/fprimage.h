// From a reader's kept frame to the window's fingerprint image, and where the
// window places it: pure functions, so orientation, colours and placement are
// checked without a window or a reader.
#ifndef INKSERVE_FPRIMAGE_H
#define INKSERVE_FPRIMAGE_H

#include <QRect>
#include <cstdint>
#include <vector>

namespace inkserve {

// Reader types the pad SDK reports.
constexpr int kFprCaptureLibrary = 0;  // ID-card module, whorlkit.so
constexpr int kFprScanner = 1;         // scanner, libBexVornprint.so

// The tint library's output buffer; its 54 + 3 x w x h bytes bound the
// frame sizes the service accepts.
constexpr int kTintBufferSize = 395000;
constexpr int64_t kMaxFramePixels = (kTintBufferSize - 54) / 3;  // 131 648

// The tint library's function: 8-bit BMP in, 24-bit BMP out.
using TintFunction = int (*)(unsigned char* bmp8, int length, int color, unsigned char* out,
                             int* outLength);

// A reader's frame size is usable: both sides positive and the tinted image
// fits the tint buffer. Checked before anything is allocated from it.
bool fprFrameSizeOk(int w, int h);

// Swaps row i with row h - 1 - i of a w x h byte image, in place.
void reverseFprRows(unsigned char* pixels, int w, int h);

// ARGB pixels of the tint output: (255,255,255) is transparent, every other
// colour opaque. Pixel k is column k mod w of row k / w.
std::vector<uint32_t> argbFromTint(const unsigned char* tintOut, int w, int h);

// Without the tint library. The capture library's BMP is stored bottom row
// first and comes out upright; byte 255 is transparent white, others opaque
// red.
std::vector<uint32_t> argbFromCaptureBmp(const unsigned char* bmp, int w, int h);
// The scanner's raw frame: byte < 128 opaque red, others transparent; a
// 288-row frame is drawn with its rows reversed.
std::vector<uint32_t> argbFromScannerRaw(const unsigned char* raw, int w, int h);

// The finished image of a kept frame, tinted when tint is given. kept is the
// capture library's BMP (w x h + 1078 bytes) or the scanner's raw frame
// (w x h bytes); its rows may be reordered in place. Both paths give the same
// orientation: the capture library's frame upright, a 288-row scanner frame
// reversed, any other scanner frame as stored.
std::vector<uint32_t> fingerprintArgb(int type, unsigned char* kept, int w, int h,
                                      TintFunction tint);

// Where the window paints the fingerprint. inkBox is the reference rectangle
// (inclusive corners), inkHeight the window image's height, frameW x frameH
// the reader's frame size.
QRect fingerPlacement(int nFingerCap, const QRect& inkBox, int inkHeight, int frameW, int frameH);

}  // namespace inkserve

#endif
