// Affine transforms of bitmaps and the masking, tiling and shadow operations.
#include "KRBmp.h"

int CKRBmp8::bmp_transform_to(const _KRMATRIX&, const _KRPOINT&, CKRBmp*) const { return 0; }
int CKRBmp8::bmp_transform_to2(const _KRMATRIX&, const _KRPOINT&, CKRBmp*, CKRBmp*) const {
  return 0;
}
int CKRBmp8::mask_alpha(const CKRBmp8*, int, int) { return 0; }
int CKRBmp8::mask_rect(const _KRRECTF&, const _KRPOINT&) { return 0; }
int CKRBmp32::bmp_transform_to(const _KRMATRIX&, const _KRPOINT&, CKRBmp*) const { return 0; }
int CKRBmp32::mask_alpha(const CKRBmp8*, int, int) { return 0; }
int CKRBmp32::mask_rect(const _KRRECTF&, const _KRPOINT&) { return 0; }
