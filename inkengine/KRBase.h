// Base of the raster library: its allocator and its text functions.
// Allocation goes to the C heap unless a host installs a block provider in
// g_heaps.callback; then requests above 256 bytes are carved first-fit out of
// the provided blocks, each block keeping its chunks on a ring of 24-byte
// headers in address order.
#pragma once

#include <cstdint>

#define KR_EXPORT __attribute__((visibility("default")))

// Header in front of every allocation inside a provided block. The caller's
// memory starts right after it.
struct _KRHEAPCHUNK {
  int size;  // bytes including this header
  _KRHEAPCHUNK* prev;
  _KRHEAPCHUNK* next;
};
static_assert(sizeof(_KRHEAPCHUNK) == 24, "chunk header is 24 bytes");

// One record per provided block, appended in the order the provider hands
// them over and never removed.
struct _KRHEAPBLOCK {
  unsigned char* base;  // first 8-aligned byte of the block; the ring's sentinel lives here
  int size;             // usable length, a multiple of 8
  _KRHEAPCHUNK* last;   // most recent chunk: where the next search starts
  int free;             // size less the chunks in use (the sentinel is not counted)
  _KRHEAPBLOCK* next;
};

// Provider: called with the requested size; stores a block's address and
// length through the two pointers, or leaves them 0. The blocks stay the
// provider's: the library never frees them.
using KRHeapProvider = void (*)(int size, void** block, int* length);

class CKRHeapSet {
 public:
  KRHeapProvider callback = nullptr;
  _KRHEAPBLOCK* head = nullptr;
  _KRHEAPBLOCK* tail = nullptr;

  constexpr CKRHeapSet() = default;
  CKRHeapSet(const CKRHeapSet&) = delete;
  CKRHeapSet& operator=(const CKRHeapSet&) = delete;
  // With a provider set, drops the block records (not the blocks).
  ~CKRHeapSet();
};

extern "C" {
KR_EXPORT extern CKRHeapSet g_heaps;

KR_EXPORT void* KRAlloc(int n);
// count × size bytes, cleared; null when the product is negative or exceeds INT_MAX.
KR_EXPORT void* KRCalloc(int count, int size);
KR_EXPORT void* KRRealloc(void* p, int n);
KR_EXPORT void KRFree(void* p);
}

// ---------------------------------------------------------------------------
// Text and character-code functions. Byte strings end with a 0 byte, wide
// strings (wchar_t, 32 bits here) with a 0 unit; UTF-8 is the original
// 31-bit form of up to 6 bytes (overlong forms and surrogates accepted).
//
// Output buffers are the caller's; each function writes at most:
//   ansi_from_u32 11 bytes, ansi_from_i32 12, ansi_from_u64 21 (terminator included);
//   ansi_from_f64 320 bytes ("%0.8lf" of -DBL_MAX), ansi_from_f32 50 ("%0.8f" of -FLT_MAX);
//     both follow LC_NUMERIC (the decimal point may be a comma);
//   cvt_ltou, cvt_ltou_inner, cvt_ltou2: count + 1 units;
//   cvt_utol, cvt_utol2, cvt_utourl: len + 6 bytes; cvt_utoxml: len + 8 bytes;
//   cvt_char_UCS4_To_UTF8: 6 bytes; cvt_ucs4_utf16: 2 units.
// The ansi_from_ functions return the characters written (without the terminator).
extern "C" {
KR_EXPORT int ansi_from_u32(char* dst, int v);  // v taken as unsigned
KR_EXPORT int ansi_from_u64(char* dst, unsigned long long v);
KR_EXPORT int ansi_from_i32(char* dst, int v);
KR_EXPORT int ansi_from_f64(char* dst, double v);
KR_EXPORT int ansi_from_f32(char* dst, float v);
KR_EXPORT unsigned ansi_to_u32_hex(const char* s);
KR_EXPORT int ansi_to_i32(const char* s);  // wraps modulo 2^32
KR_EXPORT int ansi_cmpi(const char* a, const char* b);
KR_EXPORT int ansi_find(const char* s, int c);
KR_EXPORT const char* ansi_chr(const char* s, int c);
KR_EXPORT const char* ansi_rchr(const char* s, int c);
KR_EXPORT char* ansi_dup(const char* s);  // release with KRFree
KR_EXPORT unsigned absolute32(int v);

KR_EXPORT const unsigned short* cvt_utf16_ucs4(const unsigned short* in, unsigned int* out);
KR_EXPORT void cvt_ucs4_utf16(unsigned cp, unsigned short out[2]);
KR_EXPORT int cvt_ltou(const char* utf8, unsigned int* out, int count);
KR_EXPORT int cvt_ltou_inner(const char* utf8, unsigned int* out, int count);
KR_EXPORT int cvt_ltou2(const char* utf8, int bytes, unsigned int* out, int count);
KR_EXPORT int cvt_utol(const unsigned int* in, char* out, int len);
KR_EXPORT int cvt_utol2(const unsigned int* in, int count, char* out, int len);
KR_EXPORT int cvt_utoxml(const unsigned int* in, char* out, int len);
KR_EXPORT int cvt_utourl(const unsigned int* in, char* out, int len);
}

KR_EXPORT int ucs_cmp(const wchar_t* a, const wchar_t* b);
KR_EXPORT int ucs_ncmp(const wchar_t* a, const wchar_t* b, int n);
KR_EXPORT int ucs_cmpi(const wchar_t* a, const wchar_t* b);
KR_EXPORT int ucs_len(const wchar_t* s);
KR_EXPORT void ucs_cpy(wchar_t* dst, const wchar_t* src);
KR_EXPORT wchar_t* ucs_ncpy(wchar_t* dst, const wchar_t* src, int n);  // no terminator written
KR_EXPORT void ucs_cat(wchar_t* dst, const wchar_t* src);
KR_EXPORT int ucs_find(const wchar_t* s, wchar_t c);
// Knuth-Morris-Pratt: the table holds min(len, pattern length) entries.
KR_EXPORT void ucs_getnexts_kmp(const wchar_t* pattern, unsigned short* next, unsigned short len);
KR_EXPORT int ucs_find_kmp(const wchar_t* text, const wchar_t* pattern, const unsigned short* next,
                           unsigned short len);
KR_EXPORT void ucs_getnextsi_kmp(const wchar_t* pattern, unsigned short* next, unsigned short len);
KR_EXPORT int ucs_findi_kmp(const wchar_t* text, const wchar_t* pattern, const unsigned short* next,
                            unsigned short len);
KR_EXPORT int ucs_to_i32(const wchar_t* s);
KR_EXPORT int ucs_valid_filename(const wchar_t* s);
KR_EXPORT int cvt_char_UTF8_To_UCS4(const unsigned char* s, unsigned& cp);
KR_EXPORT int cvt_char_UTF8_To_UCS4_inner(const unsigned char* s, unsigned& cp);
KR_EXPORT int cvt_char_UCS4_To_UTF8(unsigned cp, unsigned char* out);
KR_EXPORT void cvt_ending_ws(wchar_t* s);
