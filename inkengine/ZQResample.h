// Resamplers behind ZQSurface::Resample and their kernels. Integer kernels
// return weights scaled so that 128 stands for 1.0; every resampler also has
// a form that takes a float kernel (1.0 meaning 1), which Resample does not use.
#pragma once

#include "ZQSurface.h"

using ZQKernelX128 = int (*)(float x);
using ZQKernelF = float (*)(float x);

int BilinearX128(float x);
int HermiteX128(float x);
int BiCubicInterpolatorX128(float x);
int BiCubicCatmullRomInterpolatorX128(float x);
int BiCubicBSplineInterpolatorX128(float x);
int BiCubicMitchellInterpolatorX128(float x);
int BiCubicBellInterpolatorX128(float x);
int Lanczos3FilterX128(float x);
int Lanczos4FilterX128(float x);
int Lanczos5FilterX128(float x);

// Each operation does nothing when either surface has no pixels or a size
// <= 0, or when its working memory cannot be allocated. Source and
// destination may share pixels: the source is then read from a copy.
class ZQNearestResampler {
 public:
  static void Resample(const ZQSurface* src, ZQSurface* dst);
};

// Two source pixels per axis.
class ZQBilinearResampler {
 public:
  static void Resample(const ZQSurface* src, ZQSurface* dst, ZQKernelX128 kernel);
  static void Resample(const ZQSurface* src, ZQSurface* dst, ZQKernelF kernel);
};

// Four source pixels per axis.
class ZQCubicResampler {
 public:
  static void Resample(const ZQSurface* src, ZQSurface* dst, ZQKernelX128 kernel);
  static void Resample(const ZQSurface* src, ZQSurface* dst, ZQKernelF kernel);
};

// (int)(2 * support) source pixels per axis.
class ZQDoResampler {
 public:
  static void Resample(const ZQSurface* src, ZQSurface* dst, ZQKernelX128 kernel, float support);
  static void Resample(const ZQSurface* src, ZQSurface* dst, ZQKernelF kernel, float support);
};
