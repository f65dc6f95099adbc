// Named heaps and memory moves of the OS layer.  Under AddressSanitizer a block released
// twice, a block never released or a write past a block fails the test by itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kgw/kos_heap.h"

namespace {

// The blocks of a heap in list order, checking the back links on the way.
std::vector<void *> Blocks(KosHeap *heap) {
  std::vector<void *> out;
  KosHeapLink *link = heap->head.next;
  for (int guard = 0; link != &heap->head && guard < 1000; ++guard) {
    EXPECT_EQ(link->next->prev, link);
    out.push_back(link + 1);
    link = link->next;
  }
  return out;
}

TEST(KosHeap, CreateNamesAndEmptyList) {
  struct Case {
    const char *name;
    const char *kept;
  } cases[] = {{nullptr, "Heap"},
               {"", ""},
               {"docs", "docs"},
               {"abcdefghijklmnopqrst", "abcdefghijklmno"},
               {"exactly15chars!", "exactly15chars!"}};
  for (const Case &c : cases) {
    KosHeap *heap = nullptr;
    ASSERT_EQ(KosHeapCreate(&heap, c.name), KOS_OK);
    EXPECT_STREQ(heap->name, c.kept);
    EXPECT_EQ(heap->head.next, &heap->head);
    EXPECT_EQ(heap->head.prev, &heap->head);
    KosHeapDestroy(heap);
  }
  KosHeapDestroy(nullptr);
}

TEST(KosHeap, AllocZeroFillsRaisesToEightAndLinksAtTheTail) {
  KosHeap *heap = nullptr;
  ASSERT_EQ(KosHeapCreate(&heap, "t"), KOS_OK);
  unsigned char *a = static_cast<unsigned char *>(KosHeapAlloc(heap, 0));
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(a[i], 0);
  memset(a, 0xAB, 8);  // eight usable bytes
  void *b = KosHeapAlloc(heap, 100);
  void *c = KosHeapAlloc(heap, 3);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Blocks(heap), (std::vector<void *>{a, b, c}));
  EXPECT_EQ(KosHeapAlloc(heap, -1), nullptr);
  // b and c are never freed: destroying the heap releases them.
  KosHeapFree(heap, a);
  EXPECT_EQ(Blocks(heap), (std::vector<void *>{b, c}));
  KosHeapDestroy(heap);
}

TEST(KosHeap, FreeUnlinksFromAnyPosition) {
  KosHeap *heap = nullptr;
  ASSERT_EQ(KosHeapCreate(&heap, nullptr), KOS_OK);
  void *p[4];
  for (void *&b : p) b = KosHeapAlloc(heap, 16);
  KosHeapFree(heap, p[1]);
  EXPECT_EQ(Blocks(heap), (std::vector<void *>{p[0], p[2], p[3]}));
  KosHeapFree(heap, p[3]);
  EXPECT_EQ(Blocks(heap), (std::vector<void *>{p[0], p[2]}));
  KosHeapFree(heap, p[0]);
  KosHeapFree(heap, nullptr);
  EXPECT_EQ(Blocks(heap), (std::vector<void *>{p[2]}));
  KosHeapFree(heap, p[2]);
  EXPECT_EQ(heap->head.next, &heap->head);
  EXPECT_EQ(heap->head.prev, &heap->head);
  KosHeapDestroy(heap);
}

TEST(KosHeap, ReallocKeepsTheBlockInTheHeap) {
  KosHeap *heap = nullptr;
  ASSERT_EQ(KosHeapCreate(&heap, nullptr), KOS_OK);
  char *first = static_cast<char *>(KosHeapAlloc(heap, 8));
  char *grow = static_cast<char *>(KosHeapAlloc(heap, 8));
  char *last = static_cast<char *>(KosHeapAlloc(heap, 8));
  memcpy(grow, "1234567", 8);
  char *grown = static_cast<char *>(KosHeapRealloc(heap, grow, 100000));
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(grown, "1234567");
  memset(grown + 8, 'x', 100000 - 8);
  EXPECT_EQ(Blocks(heap), (std::vector<void *>{first, grown, last}));
  // A null block is a fresh allocation at the tail.
  void *fresh = KosHeapRealloc(heap, nullptr, 4);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Blocks(heap).back(), fresh);
  // The list head is no block; a failed resize leaves the block where it was.
  EXPECT_EQ(KosHeapRealloc(heap, &heap->head + 1, 16), nullptr);
  EXPECT_EQ(KosHeapRealloc(heap, grown, -5), nullptr);
  EXPECT_EQ(Blocks(heap).size(), 4u);
  // Released exactly once, by the destroy.
  KosHeapDestroy(heap);
}

TEST(KosHeap, WithoutAHeapUsesTheGeneralAllocator) {
  unsigned char *a = static_cast<unsigned char *>(KosHeapAlloc(nullptr, 32));
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(a[i], 0);
  a = static_cast<unsigned char *>(KosHeapRealloc(nullptr, a, 64));
  ASSERT_NE(a, nullptr);
  // Size 0 must not release the block behind the caller's back.
  unsigned char *b = static_cast<unsigned char *>(KosHeapRealloc(nullptr, a, 0));
  ASSERT_NE(b, nullptr);
  KosHeapFree(nullptr, b);
  void *z = KosHeapAlloc(nullptr, 0);
  EXPECT_NE(z, nullptr);
  free(z);  // blocks without a heap are the general allocator's
}

TEST(KosHeap, StrCpy) {
  KosHeap *heap = nullptr;
  ASSERT_EQ(KosHeapCreate(&heap, nullptr), KOS_OK);
  EXPECT_EQ(KosHeapStrCpy(heap, nullptr), nullptr);
  char *a = KosHeapStrCpy(heap, "hello");
  char *e = KosHeapStrCpy(heap, "");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(a, "hello");
  EXPECT_STREQ(e, "");
  EXPECT_EQ(Blocks(heap).size(), 2u);
  char *g = KosHeapStrCpy(nullptr, "general");
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g, "general");
  free(g);
  KosHeapDestroy(heap);
}

TEST(KosMemMove, OverlapBothWaysAndNoOps) {
  struct Case {
    int dstAt, srcAt;
    int32_t count;
  } cases[] = {{2, 0, 5}, {0, 2, 5}, {3, 3, 5}, {0, 2, 0}, {0, 2, -3}, {1, 0, 9}};
  for (const Case &c : cases) {
    char buf[16];
    memcpy(buf, "abcdefghijklmno", 16);
    char expect[16];
    memcpy(expect, buf, 16);
    if (c.count > 0) {
      char tmp[16];
      memcpy(tmp, buf + c.srcAt, static_cast<size_t>(c.count));
      memcpy(expect + c.dstAt, tmp, static_cast<size_t>(c.count));
    }
    KosMemMove(buf + c.dstAt, buf + c.srcAt, c.count);
    EXPECT_EQ(std::string(buf, 16), std::string(expect, 16))
        << c.dstAt << " <- " << c.srcAt << " x" << c.count;
  }
}

}  // namespace
