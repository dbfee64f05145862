// Base of the raster library: its allocator. Every request goes to the C heap
// unless a host installs a block provider in g_heaps.callback; then requests
// above 256 bytes are carved first-fit out of the provided blocks, each block
// keeping its chunks on a ring of 24-byte headers in address order.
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
