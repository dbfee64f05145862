// Fingerprint pictures of padprobe's capture dialog: the conversion of a
// scanner's raw frame and of a capture library's 8-bit BMP into the ARGB
// picture shown, and where the dialog draws it. Pure functions.
#pragma once

#include <QImage>
#include <QRect>

namespace padprobe {

// Header and grey palette in front of the pixels of a capture-library BMP.
inline constexpr int kFprBmpHeaderBytes = 1078;
// Largest image side taken from a library; nothing larger is allocated.
inline constexpr int kFprMaxSide = 2048;

inline bool fprSizeValid(int width, int height) {
  return width >= 1 && height >= 1 && width <= kFprMaxSide && height <= kFprMaxSide;
}

// Ink threshold of a scanner picture: reader type 2 inks every pixel below 255.
inline int fprInkThreshold(int readerType) { return readerType == 2 ? 255 : 128; }

// A raw scanner frame (width × height bytes, top row first): a pixel v below
// the threshold becomes opaque (255, trunc(0.3 v), trunc(0.7 v)), any other
// transparent white. A frame 288 rows high arrives upside down and is turned.
QImage scannerPicture(const unsigned char* raw, int width, int height, int threshold);

// A capture-library BMP (header, then bottom-up rows): a pixel below 255
// becomes opaque red, 255 transparent white.
QImage capturePicture(const unsigned char* bmp, int width, int height);

// Where a width × height picture is drawn, at half size, centred in a dialog
// dialogWidth wide, from 50 pixels down.
QRect fprPictureRect(int dialogWidth, int width, int height);

}  // namespace padprobe
