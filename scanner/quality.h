// Fingerprint image quality 0..100 from a block-direction analysis of the
// contrast-normalised image. Integer image arithmetic; the final formula in
// 32-bit floats.
#pragma once

#include <cstdint>

// Row-based 8-bit image.
struct ByteImage {
  int width, height;
  std::uint8_t** rows;
  std::uint8_t* data;
};

ByteImage* CreateByteImage(int width, int height);  // zero-filled; nullptr on failure
void CopyByteImage(ByteImage* dst, const ByteImage* src);
void FreeImage(ByteImage* img);
// Nearest-neighbour copy of a width x height linear buffer into img.
void StretchImageFromLinear(const std::uint8_t* linear, int width, int height, ByteImage* img);

// Window sums of radius r (clipped at the borders) with a running column
// sum and a running sum of those along the row: a fixed cost per pixel
// whatever r. `sum` gets width x height values; `count`, when given, the
// number of pixels in each clipped window.
void boxSum(const std::int32_t* src, int width, int height, int r, std::int32_t* sum);
void boxCount(int width, int height, int r, int x, int y, std::int32_t* count);

void PuttyImage(ByteImage* img);          // box mean of radius 1
void SmoothImage(ByteImage* img, int r);  // box mean of radius r
void NormalizeImage(ByteImage* n, const ByteImage* i, int r);
void ComputeDirImageSimple(ByteImage* n, ByteImage* dir, int r, int factor);
void ComputeDirImage(ByteImage* n, ByteImage* dir, int r1, int r2, int factor, int option);
int ComputeBadAreaA(const ByteImage* c, ByteImage* dir, int r, int level);  // b
int ComputeA(const ByteImage* dir);                                         // a

// The score from the good area a and the mean coherence b.
int qualityScore(int a, int b);
int ExtractFeatures_GetQ(int width, int height, ByteImage* img);
int BexEx_GetQuality(int width, int height, const std::uint8_t* image);
