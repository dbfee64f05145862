// Capture pre-processing: finger detection and extents, grey threshold and
// contrast measure, stripe removal, the fingertip outline of the 256-wide
// sensor, tanh contrast stretch and smoothing. Everything runs in place on
// the caller's image with fixed stack scratch, in 32-bit integers.
#pragma once

#include <cstdint>

struct EllipseEntry {
  std::uint8_t l, r;
};
// Fingertip outline: entry k is the row k - 164 rows from the centre row.
extern const EllipseEntry EllipseParm1[328];
extern const std::uint8_t TanHT1[256];
extern const std::uint8_t TanHT13[256];

int pro_abs(int v);
void pro_memset(std::uint8_t* buf, std::uint8_t value, int count);

int cf_image_preprocessE(std::uint8_t* img, std::uint16_t width, std::uint16_t height);
int ProImageE(std::uint8_t* img, int W, int H, int gain);
int DetectFinger6(const std::uint8_t* img, int H, int W, int mean_limit);
// Walks the outline of the strong blocks of the map; it marks what it visits.
int ContourTracker(std::uint8_t* map, int w, int h);
int Linediff5(std::uint8_t* img, int H, int W, int* top, int* bottom, int mean_limit);
int Coldiff2(std::uint8_t* img, int W, int sy, int ey, int* left, int* right, int mean_limit);

int DetectThreshold3(const std::uint8_t* img, int W, int* persent, int sx, int ex, int sy, int ey);
void RemoveHLine8(std::uint8_t* img, int W, int threshold, int sx, int ex, int sy, int ey);
void RemoveLine8(std::uint8_t* img, int H, int W, int threshold, int sx, int ex, int sy, int ey);
int ellipse(std::uint8_t* img, int H, int W, int* sx, int* ex, int* sy, int* ey,
            std::uint8_t background);
void TanHENI3(std::uint8_t* img, int H, int W, int centre, int gain, int sx, int ex, int sy,
              int ey);
void TanHENI5(std::uint8_t* img, int H, int W, int centre, int gain, int sx, int ex, int sy,
              int ey);
void Mean96(std::uint8_t* img, int H, int W, int sx, int ex, int sy, int ey);

// Test switch: the chain without its column-stripe removal.
void setColumnStripeRemoval(bool on);
