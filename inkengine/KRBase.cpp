// The raster library's allocator: C heap by default, first-fit chunks inside
// provider blocks when a host installs a provider (see KRBase.h).
#include "KRBase.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

CKRHeapSet g_heaps;

CKRHeapSet::~CKRHeapSet() {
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

bool useCHeap(int n) { return static_cast<unsigned>(n) <= kSmallRequest || !g_heaps.callback; }

_KRHEAPBLOCK* blockOf(const void* p) {
  if (!p) return nullptr;
  const auto* q = static_cast<const unsigned char*>(p);
  for (_KRHEAPBLOCK* b = g_heaps.head; b; b = b->next)
    if (q >= b->base && q < b->base + b->size) return b;
  return nullptr;
}

// Distance in bytes from a to b (may be negative).
int64_t gap(const unsigned char* a, const unsigned char* b) { return b - a; }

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
  const int skip = static_cast<int>((8 - reinterpret_cast<uintptr_t>(raw) % 8) % 8);
  if (length - skip < kHeader) return nullptr;  // no room for the sentinel: not registered
  auto* rec = new (std::nothrow) _KRHEAPBLOCK;
  if (!rec) return nullptr;
  rec->base = raw + skip;
  rec->size = (length - skip) & ~7;
  rec->free = rec->size;
  rec->next = nullptr;
  _KRHEAPCHUNK* sentinel = chunkAt(rec->base);
  sentinel->size = kHeader;
  sentinel->prev = sentinel->next = sentinel;
  rec->last = sentinel;
  if (g_heaps.tail)
    g_heaps.tail->next = rec;
  else
    g_heaps.head = rec;
  g_heaps.tail = rec;
  if (n <= 0 || rec->size < a || rec->size - kHeader < a) return nullptr;
  return placeAfter(rec, sentinel, static_cast<int>(a));
}

void* blockAlloc(int n) {
  const int64_t a = chunkSize(n);
  if (a > INT_MAX) return nullptr;
  if (void* p = searchAll(n, a, nullptr)) return p;
  return newBlock(n, a);
}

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

void KRFree(void* p) {
  if (_KRHEAPBLOCK* b = blockOf(p))
    releaseChunk(b, p);
  else
    std::free(p);
}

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
  if (!b) return std::realloc(p, static_cast<size_t>(n));

  _KRHEAPCHUNK* c = chunkAt(static_cast<unsigned char*>(p) - kHeader);
  const int64_t a = chunkSize(n);
  if (a > INT_MAX) return nullptr;
  const int j = c->size;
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
  if (b->free >= a - j) q = searchBlock(b, n, a);
  if (!q) q = searchAll(n, a, b);
  if (!q) q = newBlock(n, a);
  if (!q) return nullptr;
  std::memcpy(q, p, static_cast<size_t>(j - kHeader));
  releaseChunk(b, p);
  return q;
}

}  // extern "C"
