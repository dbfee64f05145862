// Raster bitmaps: the fixed-point type KRFIX64, the value types, and the
// 8- and 32-bit bitmap classes. Whole-bitmap operations live in KRBmp.cpp,
// scaling in KRBmpScale.cpp, transforms and compositing in KRBmpXform.cpp.
#pragma once

#include <cstdint>

// Signed 64-bit fixed point with 26 fraction bits: 1.0 is 0x4000000.
// Products and quotients never overflow: results beyond the 64-bit range
// saturate to ±0x7FFFFFFFFFFFFFFF.
struct KRFIX64 {
  int64_t value = 0;

  static constexpr int64_t kOne = int64_t{1} << 26;
  static constexpr int64_t kMax = INT64_MAX;

  static constexpr KRFIX64 raw(int64_t v) { return KRFIX64{v}; }
  // n × 2^26, saturated beyond ±2^37.
  static constexpr KRFIX64 from_int(int64_t n) {
    return KRFIX64{n > (kMax >> 26) ? kMax : n < -(kMax >> 26) ? -kMax : n * kOne};
  }

  // floor(v), floor(v + 0.5) and ceil(v), without overflowing the rounding add.
  constexpr int64_t floor() const { return value >> 26; }
  constexpr int64_t round() const { return (value >> 26) + ((value >> 25) & 1); }
  constexpr int64_t ceil() const { return (value >> 26) + ((value & (kOne - 1)) != 0); }

  friend bool operator==(KRFIX64, KRFIX64) = default;
};

// Product: operands outside ±4.0 are pre-shifted by 12 bits; all shifts are
// arithmetic, so results floor.
KRFIX64 operator*(KRFIX64 a, KRFIX64 b);
// Quotient, truncating toward 0; a 0 divisor gives 0x7FFFFFFFFFFFFFFF.
KRFIX64 operator/(KRFIX64 a, KRFIX64 b);
// Sums and differences saturate like the products.
inline KRFIX64 operator+(KRFIX64 a, KRFIX64 b) {
  int64_t r;
  if (__builtin_add_overflow(a.value, b.value, &r))
    r = a.value > 0 ? KRFIX64::kMax : -KRFIX64::kMax;
  return KRFIX64{r};
}
inline KRFIX64 operator-(KRFIX64 a) {
  return KRFIX64{a.value == INT64_MIN ? KRFIX64::kMax : -a.value};
}
inline KRFIX64 operator-(KRFIX64 a, KRFIX64 b) { return a + -b; }

struct _KRPOINT {
  int32_t x = 0;
  int32_t y = 0;
};

// Right and bottom are exclusive.
struct _KRRECT {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

struct _KRRECTF {
  KRFIX64 left, top, right, bottom;
};

// Affine map: x' = m11 x + m21 y + dx, y' = m12 x + m22 y + dy.
struct _KRMATRIX {
  KRFIX64 m11, m12, m21, m22, dx, dy;

  // Replaces the matrix by its inverse; a singular one becomes all 0x7FFF…F.
  void do_invert();
  void transform_point(KRFIX64& x, KRFIX64& y) const;
  // Replaces r by the integer bounding box of its image.
  void get_bound(_KRRECT& r) const;
};

class CKRBmp8;

// A bitmap whose bits are null (a failed allocation) is empty to every
// operation: nothing is read or written, results are 0 or null.
class CKRBmp {
 public:
  unsigned char* bits = nullptr;  // row 0
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes from one row to the next
  unsigned bpp = 0;

  CKRBmp() = default;
  CKRBmp(const CKRBmp&) = delete;
  CKRBmp& operator=(const CKRBmp&) = delete;
  virtual ~CKRBmp() = 0;

  // Copies this bitmap from (x, y) on into dst at (0, 0); a negative x or y
  // moves the copy right or down in dst instead.
  virtual int bmp_clip_to(int x, int y, CKRBmp* dst) const = 0;
  virtual int bmp_transform_to(const _KRMATRIX& m, const _KRPOINT& at, CKRBmp* dst) const = 0;
  // Transposed copy: pixel (x, y) of the result is pixel (y, x) here.
  virtual CKRBmp* clone_rotate() const = 0;
  virtual CKRBmp* clone() const = 0;
  virtual CKRBmp8* clone_gray() const = 0;
  virtual int compose_alpha(unsigned char a) = 0;
  virtual int mask_alpha(const CKRBmp8* mask, int x, int y) = 0;
  virtual int mask_rect(const _KRRECTF& r, const _KRPOINT& at) = 0;
  virtual int bmp_scale_fast_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                                CKRBmp* dst) const = 0;
  virtual int bmp_scale_normal_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                                  CKRBmp* dst) const = 0;
  virtual int bmp_scale_best_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                                CKRBmp* dst) const = 0;

 protected:
  // The pixel rows are there to read or write.
  bool has_pixels() const { return bits && width > 0 && height > 0; }
  // Memory the bitmap spans, height × stride bytes (0 when unusable).
  int64_t span_bytes() const;
};

class CKRBmp8 : public CKRBmp {
 public:
  // stride (w + 3) & ~3, pixels not cleared.
  CKRBmp8(int w, int h);
  // Pixels cleared; bits stay null when the stride is shorter than a row.
  CKRBmp8(int w, int h, int stride);
  ~CKRBmp8() override;

  int bmp_clip_to(int x, int y, CKRBmp* dst) const override;
  int bmp_transform_to(const _KRMATRIX& m, const _KRPOINT& at, CKRBmp* dst) const override;
  CKRBmp8* clone_rotate() const override;
  CKRBmp8* clone() const override;
  CKRBmp8* clone_gray() const override;
  int compose_alpha(unsigned char a) override;
  int mask_alpha(const CKRBmp8* mask, int x, int y) override;
  int mask_rect(const _KRRECTF& r, const _KRPOINT& at) override;
  int bmp_scale_fast_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                        CKRBmp* dst) const override;
  int bmp_scale_normal_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                          CKRBmp* dst) const override;
  int bmp_scale_best_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                        CKRBmp* dst) const override;
  // Transform that also writes each pixel's coverage (0..255) into an 8-bit
  // bitmap at least as large as dst.
  virtual int bmp_transform_to2(const _KRMATRIX& m, const _KRPOINT& at, CKRBmp* dst,
                                CKRBmp* coverage) const;

  // Best-quality line functions: add one source row, scaled horizontally,
  // into an accumulator line of one uint32 per visible column (and channel).
  static void pro_scan_shrink_pos(unsigned char* src, int srcw, unsigned int* line, int linew,
                                  const KRFIX64& sx);
  static void pro_scan_shrink_neg(unsigned char* src, int srcw, unsigned int* line, int linew,
                                  const KRFIX64& sx);
  static void pro_scan_enlarge_pos(unsigned char* src, int srcw, unsigned int* line, int linew,
                                   const KRFIX64& sx);
  static void pro_scan_enlarge_neg(unsigned char* src, int srcw, unsigned int* line, int linew,
                                   const KRFIX64& sx);
  // Best-quality vertical passes; 0 when the accumulator lines cannot be had.
  int pro_vert_shrink_pos(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                          CKRBmp8* dst) const;
  int pro_vert_shrink_neg(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                          CKRBmp8* dst) const;
  int pro_vert_enlarge_pos(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                           CKRBmp8* dst) const;
  int pro_vert_enlarge_neg(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                           CKRBmp8* dst) const;
  // Normal-quality line functions: src is the first visible source pixel of
  // a row, stride the distance to the row below, hx the 16.16 step and v the
  // vertical fraction. "last" rows interpolate horizontally only.
  static void pro_scan_normal_line_last_pos(const unsigned char* src, unsigned srcw,
                                            unsigned stride, unsigned char* dst, unsigned dstw,
                                            unsigned hx, unsigned v);
  static void pro_scan_normal_line_last_neg(const unsigned char* src, unsigned srcw,
                                            unsigned stride, unsigned char* dst, unsigned dstw,
                                            unsigned hx, unsigned v);

 protected:
  CKRBmp8() = default;  // for the Ref
};

// A view over caller-owned memory; never frees it.
class CKRBmp8Ref : public CKRBmp8 {
 public:
  CKRBmp8Ref(unsigned char* bits, int w, int h, int stride);
  ~CKRBmp8Ref() override;
};

class CKRBmp32 : public CKRBmp {
 public:
  // stride w × 4, pixels not cleared.
  CKRBmp32(int w, int h);
  // Pixels cleared; bits stay null when the stride is shorter than a row.
  CKRBmp32(int w, int h, int stride);
  ~CKRBmp32() override;

  int bmp_clip_to(int x, int y, CKRBmp* dst) const override;
  int bmp_transform_to(const _KRMATRIX& m, const _KRPOINT& at, CKRBmp* dst) const override;
  CKRBmp32* clone_rotate() const override;
  CKRBmp32* clone() const override;
  CKRBmp8* clone_gray() const override;
  int compose_alpha(unsigned char a) override;
  int mask_alpha(const CKRBmp8* mask, int x, int y) override;
  int mask_rect(const _KRRECTF& r, const _KRPOINT& at) override;
  int bmp_scale_fast_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                        CKRBmp* dst) const override;
  int bmp_scale_normal_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                          CKRBmp* dst) const override;
  int bmp_scale_best_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                        CKRBmp* dst) const override;

  // Copies the rectangle (clipped to the bitmap) from src, which must have
  // the same width, height and stride.
  void copy_rect(const CKRBmp32* src, const _KRRECT& r);

  // Best-quality line functions: add one source row, scaled horizontally,
  // into an accumulator line of one uint32 per visible column (and channel).
  static void pro_scan_shrink_pos(unsigned char* src, int srcw, unsigned int* line, int linew,
                                  const KRFIX64& sx);
  static void pro_scan_shrink_neg(unsigned char* src, int srcw, unsigned int* line, int linew,
                                  const KRFIX64& sx);
  static void pro_scan_enlarge_pos(unsigned char* src, int srcw, unsigned int* line, int linew,
                                   const KRFIX64& sx);
  static void pro_scan_enlarge_neg(unsigned char* src, int srcw, unsigned int* line, int linew,
                                   const KRFIX64& sx);
  // Best-quality vertical passes; 0 when the accumulator lines cannot be had.
  int pro_vert_shrink_pos(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                          CKRBmp32* dst) const;
  int pro_vert_shrink_neg(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                          CKRBmp32* dst) const;
  int pro_vert_enlarge_pos(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                           CKRBmp32* dst) const;
  int pro_vert_enlarge_neg(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                           CKRBmp32* dst) const;
  // Normal-quality line functions: src is the first visible source pixel of
  // a row, stride the distance to the row below, hx the 16.16 step and v the
  // vertical fraction. "last" rows interpolate horizontally only.
  static void pro_scan_normal_line_last_pos(const unsigned char* src, unsigned srcw,
                                            unsigned stride, unsigned char* dst, unsigned dstw,
                                            unsigned hx, unsigned v);
  static void pro_scan_normal_line_last_neg(const unsigned char* src, unsigned srcw,
                                            unsigned stride, unsigned char* dst, unsigned dstw,
                                            unsigned hx, unsigned v);
  static void pro_scan_normal_line_mid_pos(const unsigned char* src, unsigned srcw, unsigned stride,
                                           unsigned char* dst, unsigned dstw, unsigned hx,
                                           unsigned v);
  static void pro_scan_normal_line_mid_neg(const unsigned char* src, unsigned srcw, unsigned stride,
                                           unsigned char* dst, unsigned dstw, unsigned hx,
                                           unsigned v);
  // The mid and last functions with bytes 0 and 2 exchanged.
  static void pro_iscan_normal_line_first_pos(const unsigned char* src, unsigned srcw,
                                              unsigned stride, unsigned char* dst, unsigned dstw,
                                              unsigned hx, unsigned v);
  static void pro_iscan_normal_line_first_neg(const unsigned char* src, unsigned srcw,
                                              unsigned stride, unsigned char* dst, unsigned dstw,
                                              unsigned hx, unsigned v);
  static void pro_iscan_normal_line_last_pos(const unsigned char* src, unsigned srcw,
                                             unsigned stride, unsigned char* dst, unsigned dstw,
                                             unsigned hx, unsigned v);
  static void pro_iscan_normal_line_last_neg(const unsigned char* src, unsigned srcw,
                                             unsigned stride, unsigned char* dst, unsigned dstw,
                                             unsigned hx, unsigned v);
  // The same passes writing bytes 0 and 2 exchanged (B,G,R,A <-> R,G,B,A).
  int pro_ivert_shrink_pos(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                           CKRBmp32* dst) const;
  int pro_ivert_shrink_neg(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                           CKRBmp32* dst) const;
  int pro_ivert_enlarge_pos(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                            CKRBmp32* dst) const;
  int pro_ivert_enlarge_neg(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                            CKRBmp32* dst) const;

  // Fills this bitmap with copies of t every (px, py) from the offset (x, y);
  // later copies win where they overlap, gaps keep their pixels.
  int tile(CKRBmp* t, KRFIX64 x, KRFIX64 y, KRFIX64 px, KRFIX64 py);
  // Darkens the pixels under the placed mask (values from 2) and makes them opaque.
  void fill_shadow(const CKRBmp8* mask, const _KRPOINT& at);

  // The three qualities with bytes 0 and 2 of every written pixel exchanged.
  int bmp_iscale_fast_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                         CKRBmp* dst) const;
  int bmp_iscale_normal_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                           CKRBmp* dst) const;
  int bmp_iscale_best_to(const KRFIX64& sx, const KRFIX64& sy, const _KRPOINT& at,
                         CKRBmp* dst) const;

 protected:
  CKRBmp32() = default;  // for the Ref
};

class CKRBmp32Ref : public CKRBmp32 {
 public:
  CKRBmp32Ref(unsigned char* bits, int w, int h, int stride);
  ~CKRBmp32Ref() override;
};
