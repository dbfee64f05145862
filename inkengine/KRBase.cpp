// The raster library's base: the allocator (C heap by default, first-fit
// chunks inside provider blocks when a host installs a provider) and the
// byte-string, wide-string and character-code functions (see KRBase.h).
#include "KRBase.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

CKRHeapSet g_heaps;

CKRHeapSet::~CKRHeapSet() {
  // Only the records, which newBlock made, are deleted; the memory they describe came from the
  // provider and is left alone.
  if (!callback) return;
  for (_KRHEAPBLOCK* b = head; b;) {
    _KRHEAPBLOCK* next = b->next;
    delete b;
    b = next;
  }
  head = tail = nullptr;
}

namespace {

constexpr int kHeader = static_cast<int>(sizeof(_KRHEAPCHUNK));
// Requests up to this size always go to the C heap.
constexpr unsigned kSmallRequest = 256;

unsigned char* bytes(_KRHEAPCHUNK* c) { return reinterpret_cast<unsigned char*>(c); }
_KRHEAPCHUNK* chunkAt(unsigned char* p) { return reinterpret_cast<_KRHEAPCHUNK*>(p); }

// Chunk size for a request of n bytes: payload rounded up to 8 so that every
// header stays 8-aligned, plus the header. Larger than any block can hold
// when it does not fit an int.
int64_t chunkSize(int n) { return ((static_cast<int64_t>(n) + 7) & ~int64_t{7}) + kHeader; }

// The cast makes a negative n huge, so it is never taken for a small request.
bool useCHeap(int n) { return static_cast<unsigned>(n) <= kSmallRequest || !g_heaps.callback; }

// Ownership is decided by address alone: on null, KRFree and KRRealloc treat the pointer as C heap
// memory.
_KRHEAPBLOCK* blockOf(const void* p) {
  if (!p) return nullptr;
  const auto* q = static_cast<const unsigned char*>(p);
  for (_KRHEAPBLOCK* b = g_heaps.head; b; b = b->next)
    if (q >= b->base && q < b->base + b->size) return b;
  return nullptr;
}

// Distance in bytes from a to b (may be negative).
int64_t gap(const unsigned char* a, const unsigned char* b) { return b - a; }

// Links a new chunk of a bytes right behind c, where the caller has already found the room. The
// ring stays in ascending address order, wrapping once from the highest chunk to the sentinel. The
// next search starts at the new chunk.
void* placeAfter(_KRHEAPBLOCK* b, _KRHEAPCHUNK* c, int a) {
  _KRHEAPCHUNK* d = c->next;
  _KRHEAPCHUNK* h = chunkAt(bytes(c) + c->size);
  h->size = a;
  h->prev = c;
  h->next = d;
  c->next = h;
  d->prev = h;
  b->last = h;
  b->free -= a;
  return bytes(h) + kHeader;
}

// First fit inside one block, starting at its most recent chunk.
void* searchBlock(_KRHEAPBLOCK* b, int n, int64_t a) {
  // free also counts the sentinel's header, so passing this test does not prove a fit; it only
  // rejects early, and the gap tests below decide.
  if (n <= 0 || b->free < a) return nullptr;
  _KRHEAPCHUNK* last = b->last;
  unsigned char* end = b->base + b->size;
  if (last->next == last) {
    if (b->size - last->size >= a) return placeAfter(b, last, static_cast<int>(a));
    return nullptr;
  }
  // The room above the highest chunk is only looked at when the search starts there.
  if (bytes(last->next) < bytes(last) && gap(bytes(last) + last->size, end) >= a)
    return placeAfter(b, last, static_cast<int>(a));
  _KRHEAPCHUNK* c = last;
  // Goes up from last and wraps to the sentinel, trying the hole behind each chunk. Behind the
  // highest chunk the successor lies lower in memory, so the gap is negative and cannot match.
  do {
    _KRHEAPCHUNK* d = c->next;
    if (gap(bytes(c) + c->size, bytes(d)) >= a) return placeAfter(b, c, static_cast<int>(a));
    c = d;
  } while (c != last);
  return nullptr;
}

void* searchAll(int n, int64_t a, const _KRHEAPBLOCK* skip) {
  for (_KRHEAPBLOCK* b = g_heaps.head; b; b = b->next)
    if (b != skip)
      if (void* p = searchBlock(b, n, a)) return p;
  return nullptr;
}

// Asks the provider for a block, registers it and places the chunk at its start.
void* newBlock(int n, int64_t a) {
  void* block = nullptr;
  int length = 0;
  g_heaps.callback(n, &block, &length);
  if (!block || length <= 0) return nullptr;
  // Headers hold pointers: the block is used from its first 8-aligned byte.
  auto* raw = static_cast<unsigned char*>(block);
  // An address with remainder 3 skips 5 bytes; the outer % 8 turns the 8 of an aligned address
  // into 0.
  const int skip = static_cast<int>((8 - reinterpret_cast<uintptr_t>(raw) % 8) % 8);
  if (length - skip < kHeader) return nullptr;  // no room for the sentinel: not registered
  auto* rec = new (std::nothrow) _KRHEAPBLOCK;
  if (!rec) return nullptr;
  rec->base = raw + skip;
  rec->size = (length - skip) & ~7;
  rec->free = rec->size;
  rec->next = nullptr;
  // The sentinel is a chunk without payload at the start of the block. It keeps the ring from ever
  // being empty, so prev and next need no null checks.
  _KRHEAPCHUNK* sentinel = chunkAt(rec->base);
  sentinel->size = kHeader;
  sentinel->prev = sentinel->next = sentinel;
  rec->last = sentinel;
  if (g_heaps.tail)
    g_heaps.tail->next = rec;
  else
    g_heaps.head = rec;
  g_heaps.tail = rec;
  // The block stays registered even if this request does not fit, so later smaller ones can use
  // it.
  if (n <= 0 || rec->size < a || rec->size - kHeader < a) return nullptr;
  return placeAfter(rec, sentinel, static_cast<int>(a));
}

void* blockAlloc(int n) {
  const int64_t a = chunkSize(n);
  if (a > INT_MAX) return nullptr;
  if (void* p = searchAll(n, a, nullptr)) return p;
  return newBlock(n, a);
}

// p must be the payload address of a chunk in b. Free space is simply the gap between neighbours,
// so unlinking the chunk joins its room with the holes on both sides and no merge step is needed.
void releaseChunk(_KRHEAPBLOCK* b, void* p) {
  _KRHEAPCHUNK* c = chunkAt(static_cast<unsigned char*>(p) - kHeader);
  c->prev->next = c->next;
  c->next->prev = c->prev;
  b->free += c->size;
  if (b->last == c) b->last = c->prev;
}

}  // namespace

extern "C" {

void* KRAlloc(int n) {
  if (n < 0 && !g_heaps.callback) return nullptr;  // what malloc of the huge size would give
  if (useCHeap(n)) return std::malloc(static_cast<size_t>(n));
  return blockAlloc(n);
}

void* KRCalloc(int count, int size) {
  const int64_t n = static_cast<int64_t>(count) * size;
  if (n < 0 || n > INT_MAX) return nullptr;
  if (useCHeap(static_cast<int>(n))) return std::calloc(1, static_cast<size_t>(n));
  void* p = blockAlloc(static_cast<int>(n));
  if (p) std::memset(p, 0, static_cast<size_t>(n));
  return p;
}

// Null is in no block and so reaches std::free, which ignores it.
void KRFree(void* p) {
  if (_KRHEAPBLOCK* b = blockOf(p))
    releaseChunk(b, p);
  else
    std::free(p);
}

// The route depends on where p lives now and on the new size, so data may move from a block to the
// C heap. The old chunk is released only once its data has been copied.
void* KRRealloc(void* p, int n) {
  _KRHEAPBLOCK* b = blockOf(p);
  if (useCHeap(n)) {
    if (!b) {
      if (n < 0) return nullptr;  // p stays valid, as after a failed realloc
      return p ? std::realloc(p, static_cast<size_t>(n)) : std::malloc(static_cast<size_t>(n));
    }
    void* q = KRAlloc(n);
    if (!q) return nullptr;
    const int payload = chunkAt(static_cast<unsigned char*>(p) - kHeader)->size - kHeader;
    std::memcpy(q, p, static_cast<size_t>(n < payload ? (n > 0 ? n : 0) : payload));
    releaseChunk(b, p);
    return q;
  }
  if (!p) return KRAlloc(n);
  if (n < 0) return nullptr;  // p stays valid
  // C heap memory stays there however large it grows, because its old length, needed for a copy
  // into a block, is not known here.
  if (!b) return std::realloc(p, static_cast<size_t>(n));

  _KRHEAPCHUNK* c = chunkAt(static_cast<unsigned char*>(p) - kHeader);
  const int64_t a = chunkSize(n);
  if (a > INT_MAX) return nullptr;
  const int j = c->size;
  // a - j is the growth, negative when shrinking, so a shrink passes both tests and stays in
  // place. A chunk of 320 bytes can grow to 400 if its header lies at least 400 bytes below the
  // limit.
  if (b->free >= a - j) {
    const unsigned char* limit =
        bytes(c->next) > bytes(c) ? bytes(c->next) : b->base + b->size;  // successor or block end
    if (gap(bytes(c), limit) >= a) {
      c->size = static_cast<int>(a);
      b->free += j - static_cast<int>(a);
      return p;
    }
  }
  void* q = nullptr;
  // The old chunk stays linked during these searches, so a new one cannot overlap the data still
  // to be copied. Its own block comes first, then the others, then the provider.
  if (b->free >= a - j) q = searchBlock(b, n, a);
  if (!q) q = searchAll(n, a, b);
  if (!q) q = newBlock(n, a);
  if (!q) return nullptr;
  // Only growth gets here, so the whole old payload fits in the new chunk.
  std::memcpy(q, p, static_cast<size_t>(j - kHeader));
  releaseChunk(b, p);
  return q;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Byte strings

namespace {

// Decimal digits of v, most significant first, terminated.
int writeDecimal(char* dst, unsigned long long v) {
  // Room for the 20 digits of 18446744073709551615, the largest 64-bit value; dst needs one more
  // for the terminator.
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (int i = 0; i < n; ++i) dst[i] = tmp[n - 1 - i];
  dst[n] = 0;
  return n;
}

unsigned char upperAscii(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

}  // namespace

extern "C" {

int ansi_from_u32(char* dst, int v) { return writeDecimal(dst, static_cast<unsigned>(v)); }

int ansi_from_u64(char* dst, unsigned long long v) { return writeDecimal(dst, v); }

int ansi_from_i32(char* dst, int v) {
  if (v >= 0) return writeDecimal(dst, static_cast<unsigned>(v));
  dst[0] = '-';
  // absolute32 also covers the lowest int, giving -2147483648; the 1 counts the sign.
  return 1 + writeDecimal(dst + 1, absolute32(v));
}

// The lowest double takes a sign, 309 digits, a point and 8 decimals: 319 characters and the
// terminator, exactly 320 bytes.
int ansi_from_f64(char* dst, double v) { return std::snprintf(dst, 320, "%0.8lf", v); }

int ansi_from_f32(char* dst, float v) { return std::snprintf(dst, 50, "%0.8f", v); }

// Stops at the first non-hex character, so 0x1F gives 0 because of the x. Beyond eight digits only
// the low 32 bits remain: 123456789 gives 0x23456789.
unsigned ansi_to_u32_hex(const char* s) {
  unsigned v = 0;
  for (; s && *s; ++s) {
    const char c = *s;
    unsigned d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    v = v << 4 | d;
  }
  return v;
}

int ansi_to_i32(const char* s) {
  if (!s) return 0;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  // Unsigned, so that too many digits wrap instead of overflowing a signed int: 4294967297 gives
  // 1.
  unsigned v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) v = v * 10 + static_cast<unsigned>(*s - '0');
  return static_cast<int>(negative ? 0u - v : v);
}

// Neither pointer may be null. The sign follows the upper-case bytes: a against B is 65 - 66 = -1.
int ansi_cmpi(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const int ua = upperAscii(static_cast<unsigned char>(*a));
    const int ub = upperAscii(static_cast<unsigned char>(*b));
    if (ua != ub) return ua - ub;
    if (!ua) return 0;
  }
}

int ansi_find(const char* s, int c) {
  const char* p = ansi_chr(s, c);
  return p ? static_cast<int>(p - s) : -1;
}

// Unlike strchr, never finds the terminator: c = 0 gives null.
const char* ansi_chr(const char* s, int c) {
  if (!s) return nullptr;
  for (; *s; ++s)
    if (*s == static_cast<char>(c)) return s;
  return nullptr;
}

const char* ansi_rchr(const char* s, int c) {
  if (!s) return nullptr;
  for (const char* p = s + std::strlen(s); p != s;)
    if (*--p == static_cast<char>(c)) return p;
  return nullptr;
}

// The caller owns the copy and must release it with KRFree, as it may lie in a provider block.
char* ansi_dup(const char* s) {
  if (!s) return nullptr;
  const size_t n = std::strlen(s) + 1;
  if (n > INT_MAX) return nullptr;
  char* d = static_cast<char*>(KRAlloc(static_cast<int>(n)));
  if (d) std::memcpy(d, s, n);
  return d;
}

unsigned absolute32(int v) {
  return v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Wide strings

namespace {

unsigned unit(wchar_t c) { return static_cast<unsigned>(c); }
int diff(wchar_t a, wchar_t b) { return static_cast<int>(unit(a) - unit(b)); }
unsigned foldAscii(wchar_t c) { return c >= L'a' && c <= L'z' ? unit(c) - 32 : unit(c); }

bool same(wchar_t a, wchar_t b) { return a == b; }
bool sameFolded(wchar_t a, wchar_t b) { return foldAscii(a) == foldAscii(b); }

// next[j] is the length of the longest proper prefix of the first j characters that is also their
// suffix, which is where a search resumes after a mismatch at j. For ababc the table is 0, 0, 0,
// 1, 2. next needs one entry per pattern character, up to len; an empty pattern leaves it
// untouched.
template <bool (*Eq)(wchar_t, wchar_t)>
void kmpTable(const wchar_t* p, unsigned short* next, unsigned short len) {
  if (!p || !next) return;
  unsigned n = 0;
  while (n < len && p[n]) ++n;
  if (n == 0) return;
  next[0] = 0;
  if (n > 1) next[1] = 0;
  for (unsigned j = 2; j < n; ++j) {
    unsigned k = next[j - 1];
    while (k > 0 && !Eq(p[k], p[j - 1])) k = next[k];
    if (Eq(p[k], p[j - 1])) ++k;
    next[j] = static_cast<unsigned short>(k);
  }
}

// Needs the table made with the same Eq, pattern and len. i never moves back: in abababc the
// pattern ababc fails at index 4 with j = 4, j falls to next[4] = 2, and the match ends at index
// 6, giving 2.
template <bool (*Eq)(wchar_t, wchar_t)>
int kmpFind(const wchar_t* text, const wchar_t* p, const unsigned short* next, unsigned short len) {
  unsigned n = 0;
  while (p && n < len && p[n]) ++n;
  // An empty or null pattern matches at 0, even in a null text, because this test comes first.
  if (n == 0) return 0;
  if (!text || !next) return -1;
  unsigned j = 0;
  for (size_t i = 0; text[i];) {
    if (Eq(text[i], p[j])) {
      ++i;
      if (++j == n) return static_cast<int>(i - n);
    } else if (j > 0) {
      j = next[j];
    } else {
      ++i;
    }
  }
  return -1;
}

}  // namespace

int ucs_cmp(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b)
    if (*a != *b || !*a) return diff(*a, *b);
}

int ucs_ncmp(const wchar_t* a, const wchar_t* b, int n) {
  for (int i = 0; i < n; ++i)
    if (a[i] != b[i] || !a[i]) return diff(a[i], b[i]);
  return 0;
}

int ucs_cmpi(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b) {
    // Equality ignores ASCII case, but the result is the difference of the unfolded characters: a
    // against B gives 97 - 66 = 31.
    if (!sameFolded(*a, *b)) return diff(*a, *b);
    if (!*a) return 0;
  }
}

int ucs_len(const wchar_t* s) {
  if (!s) return 0;
  int n = 0;
  while (s[n]) ++n;
  return n;
}

void ucs_cpy(wchar_t* dst, const wchar_t* src) {
  while ((*dst++ = *src++)) {
  }
}

// Adds neither a terminator nor padding; that is left to the caller.
wchar_t* ucs_ncpy(wchar_t* dst, const wchar_t* src, int n) {
  for (int i = 0; i < n && src[i]; ++i) dst[i] = src[i];
  return dst;
}

// dst must already be terminated and have room for both texts and one terminator.
void ucs_cat(wchar_t* dst, const wchar_t* src) { ucs_cpy(dst + ucs_len(dst), src); }

int ucs_find(const wchar_t* s, wchar_t c) {
  for (int i = 0; s && s[i]; ++i)
    if (s[i] == c) return i;
  return -1;
}

// This table is for ucs_find_kmp; ucs_findi_kmp needs the one from ucs_getnextsi_kmp, whose
// prefixes ignore ASCII case.
void ucs_getnexts_kmp(const wchar_t* pattern, unsigned short* next, unsigned short len) {
  kmpTable<same>(pattern, next, len);
}
int ucs_find_kmp(const wchar_t* text, const wchar_t* pattern, const unsigned short* next,
                 unsigned short len) {
  return kmpFind<same>(text, pattern, next, len);
}
void ucs_getnextsi_kmp(const wchar_t* pattern, unsigned short* next, unsigned short len) {
  kmpTable<sameFolded>(pattern, next, len);
}
int ucs_findi_kmp(const wchar_t* text, const wchar_t* pattern, const unsigned short* next,
                  unsigned short len) {
  return kmpFind<sameFolded>(text, pattern, next, len);
}

// Accepts a leading minus but, unlike ansi_to_i32, no plus: +5 gives 0.
int ucs_to_i32(const wchar_t* s) {
  if (!s) return 0;
  const bool negative = *s == L'-';
  if (negative) ++s;
  unsigned v = 0;
  for (; *s >= L'0' && *s <= L'9'; ++s) v = v * 10 + unit(*s - L'0');
  return static_cast<int>(negative ? 0u - v : v);
}

int ucs_valid_filename(const wchar_t* s) {
  for (; s && *s; ++s) switch (*s) {
      case L'*':
      case L'/':
      case L':':
      case L'<':
      case L'>':
      case L'?':
      case L'\\':
      case L'|':
        return 0;
      default:
        break;
    }
  return 1;
}

// ---------------------------------------------------------------------------
// Character codes

namespace {

// Bytes of the sequence that this lead byte starts, 0 for a byte that starts none.
int sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  if (lead < 0xFE) return 6;
  return 0;
}

inline int decodeUtf8(const unsigned char* s, unsigned& cp) {
  if (!s) return 0;
  if (s[0] < 0x80) {
    cp = s[0];
    return 1;
  }
  const int n = sequenceLength(s[0]);
  if (n == 0) return 0;
  if (n == 1) {
    cp = s[0];
    return 1;
  }
  // Strips the length marker from the lead: for n = 3 the mask is 0x0F, so E2 82 AC gives 2, then
  // 0x82, then 0x20AC.
  unsigned v = s[0] & (0x7Fu >> n);
  for (int i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;  // also stops at a terminator
    v = v << 6 | (s[i] & 0x3Fu);
  }
  cp = v;
  return n;
}

// The "inner" flavour also reads 0x90 's' as a right single quotation mark.
int decodeUtf8Inner(const unsigned char* s, unsigned& cp) {
  if (s && s[0] == 0x90) {
    if (s[1] != 0x73) return 0;
    cp = 0x2019;
    // Only the 0x90 is consumed, so the s is decoded next as an ordinary letter.
    return 1;
  }
  return decodeUtf8(s, cp);
}

// Decodes up to count code points; bytes < 0 means up to the terminator only.
template <int (*Decode)(const unsigned char*, unsigned&)>
int decodeText(const char* utf8, int64_t bytes, unsigned int* out, int count) {
  // out needs count + 1 entries, as the closing 0 comes after up to count code points.
  if (count < 0 || !out) return 0;
  int n = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8);
  for (int64_t used = 0; s && n < count && (bytes < 0 || used < bytes) && s[used];) {
    // A sequence counts only when all of its bytes lie inside the range.
    if (bytes >= 0 && used + std::max(1, sequenceLength(s[used])) > bytes) break;
    unsigned cp = 0;
    const int len = Decode(s + used, cp);
    // A malformed sequence ends the decoding; what came before it is kept.
    if (len == 0) break;
    out[n++] = cp;
    used += len;
  }
  out[n] = 0;
  return n;
}

int encodedLength(unsigned cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  if (cp < 0x200000) return 4;
  if (cp < 0x4000000) return 5;
  if (cp < 0x80000000) return 6;
  return 0;
}

// What cvt_utoxml and cvt_utourl write instead of a code point, or null.
const char* xmlEscape(unsigned cp) {
  switch (cp) {
    case '\n':
      return "&#x000A;";
    case '\r':
      return "&#x000D;";
    case '"':
      return "&quot;";
    case '&':
      return "&amp;";
    case '\'':
      return "&apos;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return nullptr;
  }
}

const char* urlEscape(unsigned cp) {
  switch (cp) {
    case ' ':
      return "%20";
    case '#':
      return "%23";
    case '%':
      return "%25";
    case '&':
      return "%26";
    case '+':
      return "%2B";
    case '/':
      return "%2F";
    case '=':
      return "%3D";
    case '?':
      return "%3F";
    default:
      return nullptr;
  }
}

// Bytes written for cp (0, writing nothing, from 0x80000000 on); a null out counts only.
inline int encodeUtf8(unsigned cp, unsigned char* out) {
  static constexpr unsigned char kLead[7] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  if (cp < 0x80) {
    if (out) out[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  const int n = encodedLength(cp);
  if (!out || n == 0) return n;
  // Filled from the end, six bits at a time, leaving the top bits for the lead: 0x20AC gives AC,
  // then 82, then E2.
  for (int i = n - 1; i > 0; --i) {
    out[i] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  out[0] = static_cast<unsigned char>(kLead[n] | cp);
  return n;
}

const char* noEscape(unsigned) { return nullptr; }

enum class Unencodable { Stop, Skip };

// Encodes code points until a 0 unit, count of them (count < 0: no limit),
// or until at least len bytes are written; always terminates.
template <const char* (*Escape)(unsigned), Unencodable OnBad>
int encodeText(const unsigned int* in, int64_t count, char* out, int len) {
  if (!out) return 0;
  int n = 0;
  auto* o = reinterpret_cast<unsigned char*>(out);
  // len is tested before each code point, not within one, so the text can run past it: with len 4,
  // two 3-byte characters give 6 bytes and the terminator. out must have room for len - 1 bytes,
  // the longest single write and the terminator.
  for (int64_t i = 0; in && n < len && (count < 0 || i < count) && in[i]; ++i) {
    const unsigned cp = in[i];
    if (const char* e = Escape(cp)) {
      const size_t k = std::strlen(e);
      std::memcpy(o + n, e, k);
      n += static_cast<int>(k);
      continue;
    }
    const int k = encodeUtf8(cp, o + n);
    if (k == 0) {
      if (OnBad == Unencodable::Stop) break;
      continue;
    }
    n += k;
  }
  o[n] = 0;
  return n;
}

}  // namespace

int cvt_char_UTF8_To_UCS4(const unsigned char* s, unsigned& cp) { return decodeUtf8(s, cp); }

int cvt_char_UTF8_To_UCS4_inner(const unsigned char* s, unsigned& cp) {
  return decodeUtf8Inner(s, cp);
}

int cvt_char_UCS4_To_UTF8(unsigned cp, unsigned char* out) { return encodeUtf8(cp, out); }

void cvt_ending_ws(wchar_t* s) {
  for (; s && *s; ++s) {
    // Swaps the low two bytes, 0x1234 to 0x3412; higher bits of a wider wchar_t are dropped.
    const unsigned u = unit(*s);
    *s = static_cast<wchar_t>((u & 0xFF) << 8 | (u >> 8 & 0xFF));
  }
}

extern "C" {

const unsigned short* cvt_utf16_ucs4(const unsigned short* in, unsigned int* out) {
  *out = *in;
  return in + 1;
}

void cvt_ucs4_utf16(unsigned cp, unsigned short out[2]) {
  if (cp < 0x10000) {
    out[0] = static_cast<unsigned short>(cp);
    out[1] = 0;
  } else if (cp < 0xF0000) {
    // 0x1F600 gives D83D and DE00. The low half needs no subtraction, as 0x10000 has no bits
    // within 0x3FF.
    out[0] = static_cast<unsigned short>(0xD800 + ((cp - 0x10000) >> 10));
    out[1] = static_cast<unsigned short>(0xDC00 + (cp & 0x3FF));
  } else {
    // Code points from 0xF0000 on are not converted; the two zeros are the same result as for code
    // point 0.
    out[0] = out[1] = 0;
  }
}

int cvt_ltou(const char* utf8, unsigned int* out, int count) {
  return decodeText<decodeUtf8>(utf8, -1, out, count);
}

int cvt_ltou_inner(const char* utf8, unsigned int* out, int count) {
  return decodeText<decodeUtf8Inner>(utf8, -1, out, count);
}

int cvt_ltou2(const char* utf8, int bytes, unsigned int* out, int count) {
  return decodeText<decodeUtf8>(utf8, bytes < 0 ? -1 : bytes, out, count);
}

int cvt_utol(const unsigned int* in, char* out, int len) {
  return encodeText<noEscape, Unencodable::Stop>(in, -1, out, len);
}

int cvt_utol2(const unsigned int* in, int count, char* out, int len) {
  return encodeText<noEscape, Unencodable::Stop>(in, count, out, len);
}

int cvt_utoxml(const unsigned int* in, char* out, int len) {
  return encodeText<xmlEscape, Unencodable::Skip>(in, -1, out, len);
}

int cvt_utourl(const unsigned int* in, char* out, int len) {
  return encodeText<urlEscape, Unencodable::Skip>(in, -1, out, len);
}

}  // extern "C"
