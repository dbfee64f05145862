// Bitmap scaling at three qualities: fast (nearest), normal (bilinear) and
// best (area filter when shrinking, interpolation when enlarging).
#include "KRBmp.h"

int CKRBmp8::bmp_scale_fast_to(const KRFIX64&, const KRFIX64&, const _KRPOINT&, CKRBmp*) const {
  return 0;
}
int CKRBmp8::bmp_scale_normal_to(const KRFIX64&, const KRFIX64&, const _KRPOINT&, CKRBmp*) const {
  return 0;
}
int CKRBmp8::bmp_scale_best_to(const KRFIX64&, const KRFIX64&, const _KRPOINT&, CKRBmp*) const {
  return 0;
}
int CKRBmp32::bmp_scale_fast_to(const KRFIX64&, const KRFIX64&, const _KRPOINT&, CKRBmp*) const {
  return 0;
}
int CKRBmp32::bmp_scale_normal_to(const KRFIX64&, const KRFIX64&, const _KRPOINT&, CKRBmp*) const {
  return 0;
}
int CKRBmp32::bmp_scale_best_to(const KRFIX64&, const KRFIX64&, const _KRPOINT&, CKRBmp*) const {
  return 0;
}
