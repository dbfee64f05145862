// Perspective rectification of the Quorin sensor's 800 x 600 raw image to
// the model's output size. Pure computation on caller-owned buffers.
#pragma once

#include <cstdint>

// Points are four (x, y) pairs: top-left, top-right, bottom-left, bottom-right.
void getBigFourPoints(const std::uint8_t* params, int start, float points[8]);
int getSmallFourPoints(int height, int width, int dpi_x, int dpi_y, float points[8]);
void squareToQuadrilateral(const double p[8], double m[9]);
void quadrilateralToSquare(const double p[8], double m[9]);
void matrixInversion(const double m[9], double out[9]);
void matrixMultiplication(const double a[9], const double b[9], double out[9]);
void quadrilateralToQuadrilateral(const double p[8], const double q[8], double m[9]);
// The matrix mapping the target corners onto the source corners, times scale.
int getPerspectiveTransform(const float src[8], const float dst[8], float scale, double m[9]);
// The matrix in fixed point (x 1000000, truncated); false when an element is
// not finite or does not fit 32 bits (device data we cannot use).
bool fixedPointMatrix(const double m[9], std::int32_t k[9]);
// 0, or -1 when the matrix cannot be used; the output keeps its values then.
int convertBigImage2SmallImage(const std::uint8_t* raw, int raw_h, int raw_w, std::uint8_t* out,
                               int out_h, int out_w, const double m[9]);
// 0, or -1 when the parameters give no usable matrix.
int FPDEV_ReadFM_ImgRectifyWithInWH_MCU(const std::uint8_t* raw, int raw_w, int raw_h,
                                        std::uint8_t* out, const std::uint8_t* params, int out_w,
                                        int out_h);
