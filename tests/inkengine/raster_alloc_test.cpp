// The raster allocator: C-heap path, provider blocks with first-fit chunks,
// release and every resize path.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "KRBase.h"

namespace {

// Hands out heap blocks of a set size (or none), counting the calls. The
// blocks outlive the test's allocations and are dropped in TearDown.
struct Provider {
  static inline int blockSize = 4096;
  static inline int offset = 0;  // hand over the block from this byte on
  static inline int calls = 0;
  static inline std::vector<std::unique_ptr<unsigned char[]>> blocks;

  static void give(int, void** block, int* length) {
    ++calls;
    if (blockSize <= 0) return;
    blocks.emplace_back(new unsigned char[blockSize]);
    *block = blocks.back().get() + offset;
    *length = blockSize - offset;
  }
  static unsigned char* lastBlock() { return blocks.back().get(); }
};

class RasterAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {g_heaps.callback, g_heaps.head, g_heaps.tail};
    g_heaps.callback = &Provider::give;
    g_heaps.head = g_heaps.tail = nullptr;
    Provider::blockSize = 4096;
    Provider::offset = 0;
    Provider::calls = 0;
  }
  void TearDown() override {
    for (_KRHEAPBLOCK* b = g_heaps.head; b;) {
      _KRHEAPBLOCK* next = b->next;
      delete b;
      b = next;
    }
    g_heaps.callback = saved_.callback;
    g_heaps.head = saved_.head;
    g_heaps.tail = saved_.tail;
    Provider::blocks.clear();
  }
  static int blockCount() {
    int n = 0;
    for (_KRHEAPBLOCK* b = g_heaps.head; b; b = b->next) ++n;
    return n;
  }

 private:
  struct {
    KRHeapProvider callback;
    _KRHEAPBLOCK* head;
    _KRHEAPBLOCK* tail;
  } saved_{};
};

TEST_F(RasterAlloc, FirstRequestOpensABlockAndSmallOnesStayOnTheCHeap) {
  void* small = KRAlloc(100);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(Provider::calls, 0);
  EXPECT_EQ(g_heaps.head, nullptr);
  void* p = KRAlloc(1000);
  ASSERT_EQ(Provider::calls, 1);
  unsigned char* base = Provider::lastBlock();
  EXPECT_EQ(p, base + 48);
  ASSERT_NE(g_heaps.head, nullptr);
  EXPECT_EQ(g_heaps.head->base, base);
  EXPECT_EQ(g_heaps.head->size, 4096);
  EXPECT_EQ(g_heaps.head->free, 4096 - 1024);
  EXPECT_EQ(g_heaps.head, g_heaps.tail);
  // The second request fits the same block: no new provider call.
  void* q = KRAlloc(1000);
  EXPECT_EQ(q, base + 48 + 1024);
  EXPECT_EQ(Provider::calls, 1);
  KRFree(small);
  KRFree(p);
  KRFree(q);
  EXPECT_EQ(g_heaps.head->free, 4096);
}

TEST_F(RasterAlloc, FreeingTheLatestChunkGivesItsPlaceToTheNextRequest) {
  void* p1 = KRAlloc(1000);
  void* p2 = KRAlloc(1000);
  auto* chunk1 = reinterpret_cast<_KRHEAPCHUNK*>(static_cast<unsigned char*>(p1) - 24);
  KRFree(p2);
  EXPECT_EQ(g_heaps.head->last, chunk1);
  EXPECT_EQ(g_heaps.head->free, 3072);
  EXPECT_EQ(KRAlloc(1000), p2);
  // The search starts at the latest chunk, the highest: the room above it
  // comes first, the hole left by the first chunk after that.
  KRFree(p1);
  void* p3 = KRAlloc(1000);
  EXPECT_EQ(p3, static_cast<unsigned char*>(p2) + 1024);
  EXPECT_EQ(KRAlloc(1000), p1);  // 1000 bytes left above: the walk wraps to the hole
  EXPECT_EQ(g_heaps.head->free, 1024);
  // Searching from the hole never looks above the highest chunk: a new block.
  void* p5 = KRAlloc(900);
  EXPECT_EQ(Provider::calls, 2);
  EXPECT_EQ(p5, Provider::lastBlock() + 48);
  EXPECT_EQ(g_heaps.head->free, 1024);
}

TEST_F(RasterAlloc, TooSmallBlockFailsButStaysListedAndUsable) {
  Provider::blockSize = 1000 + 40;  // less than the request + 48
  EXPECT_EQ(KRAlloc(1000), nullptr);
  ASSERT_EQ(blockCount(), 1);
  EXPECT_EQ(g_heaps.head->free, 1040);
  unsigned char* base = Provider::lastBlock();
  // A request that fits uses the registered block without asking again.
  EXPECT_EQ(KRAlloc(300), base + 48);
  EXPECT_EQ(Provider::calls, 1);
  // A failed provider call fails the request; a later one asks again.
  Provider::blockSize = 0;
  EXPECT_EQ(KRAlloc(2000), nullptr);
  EXPECT_EQ(Provider::calls, 2);
  EXPECT_EQ(blockCount(), 1);
}

TEST_F(RasterAlloc, BlockTooSmallForItsSentinelIsNeitherWrittenNorListed) {
  Provider::blockSize = 16;  // ASan reports any write past the 16 bytes
  EXPECT_EQ(KRAlloc(1000), nullptr);
  EXPECT_EQ(Provider::calls, 1);
  EXPECT_EQ(g_heaps.head, nullptr);
  EXPECT_EQ(g_heaps.tail, nullptr);
}

TEST_F(RasterAlloc, ChunksAreEightAligned) {
  Provider::blockSize = 1 << 16;
  std::vector<void*> got;
  for (int n = 257; n <= 300; ++n) {
    void* p = KRAlloc(n);
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << n;
    std::memset(p, 0xAB, static_cast<size_t>(n));  // ASan: the chunks do not overlap headers
    got.push_back(p);
  }
  EXPECT_EQ(Provider::calls, 1);
  for (void* p : got) KRFree(p);
  EXPECT_EQ(g_heaps.head->free, 1 << 16);
}

TEST_F(RasterAlloc, UnalignedBlockIsUsedFromItsFirstAlignedByte) {
  Provider::offset = 3;
  void* p = KRAlloc(1000);
  unsigned char* aligned = Provider::lastBlock() + 8;  // new[] returns at least 8-aligned memory
  EXPECT_EQ(g_heaps.head->base, aligned);
  EXPECT_EQ(g_heaps.head->size, 4088);
  EXPECT_EQ(p, aligned + 48);
}

TEST_F(RasterAlloc, ReallocInPlaceMovedAndToTheCHeap) {
  auto* p1 = static_cast<unsigned char*>(KRAlloc(1000));
  void* p2 = KRAlloc(1000);
  unsigned char* base = Provider::lastBlock();
  for (int i = 0; i < 1000; ++i) p1[i] = static_cast<unsigned char>(i * 7);
  _KRHEAPBLOCK* b = g_heaps.head;

  // Shrinking keeps the address and returns the difference.
  EXPECT_EQ(KRRealloc(p1, 500), p1);
  EXPECT_EQ(b->free, 4096 - 2048 + (1024 - 528));
  // Growing into the gap before the next chunk keeps it too.
  EXPECT_EQ(KRRealloc(p1, 1000), p1);
  EXPECT_EQ(b->free, 4096 - 2048);
  // Past the next chunk it moves above it and brings the payload along.
  auto* moved = static_cast<unsigned char*>(KRRealloc(p1, 1100));
  EXPECT_EQ(moved, base + 24 + 1024 + 1024 + 24);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(moved[i], static_cast<unsigned char>(i * 7)) << i;
  EXPECT_EQ(b->free, 4096 - 1024 - 1128);
  // Down to 100 bytes it leaves the block for the C heap with its first 100 bytes.
  auto* small = static_cast<unsigned char*>(KRRealloc(moved, 100));
  ASSERT_NE(small, nullptr);
  EXPECT_TRUE(small < base || small >= base + 4096);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(small[i], static_cast<unsigned char>(i * 7)) << i;
  EXPECT_EQ(b->free, 4096 - 1024);
  EXPECT_EQ(Provider::calls, 1);
  // A C-heap pointer grows on the C heap; a null one allocates.
  small = static_cast<unsigned char*>(KRRealloc(small, 2000));
  ASSERT_NE(small, nullptr);
  EXPECT_TRUE(small < base || small >= base + 4096);
  EXPECT_EQ(small[99], static_cast<unsigned char>(99 * 7));
  KRFree(small);
  KRFree(p2);
  EXPECT_EQ(b->free, 4096);
  void* fresh = KRRealloc(nullptr, 600);
  EXPECT_EQ(fresh, base + 48);
  KRFree(fresh);
}

TEST_F(RasterAlloc, FailedReallocKeepsTheOldChunk) {
  auto* p = static_cast<unsigned char*>(KRAlloc(2000));
  std::memset(p, 5, 2000);
  Provider::blockSize = 0;
  EXPECT_EQ(KRRealloc(p, 5000), nullptr);
  EXPECT_EQ(KRRealloc(p, -5), nullptr);
  EXPECT_EQ(p[1999], 5);
  KRFree(p);
  EXPECT_EQ(g_heaps.head->free, 4096);
}

TEST(RasterAllocNoProvider, UsesTheCHeapAndListsNothing) {
  ASSERT_EQ(g_heaps.callback, nullptr);
  void* p = KRAlloc(1000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(g_heaps.head, nullptr);
  p = KRRealloc(p, 5000);
  ASSERT_NE(p, nullptr);
  KRFree(p);
  auto* z = static_cast<unsigned char*>(KRCalloc(10, 30));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(z[i], 0);
  KRFree(z);
  KRFree(nullptr);
}

TEST(RasterAllocNoProvider, OversizedAndNegativeRequestsFail) {
  EXPECT_EQ(KRCalloc(65536, 65537), nullptr);  // 2^32 + 2^16 bytes: not wrapped to 65536
  EXPECT_EQ(KRCalloc(-1, 16), nullptr);
  EXPECT_EQ(KRAlloc(-1), nullptr);
}

}  // namespace
