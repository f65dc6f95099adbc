// The "no memory" paths of the OS layer: with KGW_FAULT_INJECTION the Nth allocation of the
// layer fails.  Each failure must give the documented code, store nothing and leak nothing
// (AddressSanitizer's leak check fails the test otherwise).
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>

#include "kgw/kos_file.h"
#include "kgw/kos_heap.h"
#include "kgw/kos_r.h"
#include "kgw/internal/kgw_alloc.h"
#include "kgw/kose.h"
#include "os_test_util.h"

namespace {

#if defined(KGW_FAULT_INJECTION)

struct FailGuard {
  explicit FailGuard(int32_t after) { kgw::mem::FailAfter(after); }
  ~FailGuard() { kgw::mem::FailAfter(-1); }
};

TEST(KosNoMemory, FileHandleAndLineBuffer) {
  kos_test::ScratchDir dir;
  std::string path = dir.Write("f", "line\n");
  KosFile *f = nullptr;
  {
    FailGuard fail(0);
    EXPECT_EQ(KosFileOpen(&f, path.c_str(), KOS_OPEN_READ), KOS_ERR_NOMEM);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(KosFileStdio(&f, KOS_STDOUT), KOS_OK);  // the failure was used up
    KosFileClose(f);
    f = nullptr;
  }
  ASSERT_EQ(KosFileOpen(&f, path.c_str(), KOS_OPEN_READ), KOS_OK);
  char dst[16];
  {
    FailGuard fail(0);
    EXPECT_EQ(KosFileGets(f, dst, 8, nullptr), KOS_ERR_NOMEM);
    EXPECT_EQ(f->lineMode, KOS_LINE_NONE);  // no direction fixed by a failed first call
  }
  EXPECT_EQ(KosFileGets(f, dst, 8, nullptr), KOS_OK);
  EXPECT_STREQ(dst, "line");
  KosFileClose(f);

  ASSERT_EQ(KosFileOpen(&f, dir.File("out").c_str(), KOS_OPEN_TRUNCATE), KOS_OK);
  {
    FailGuard fail(0);
    EXPECT_EQ(KosFilePuts(f, "x", -1), KOS_ERR_NOMEM);
  }
  EXPECT_EQ(KosFilePuts(f, "x", -1), KOS_OK);
  KosFileClose(f);
  EXPECT_EQ(dir.Read("out"), "x\n");
}

TEST(KosNoMemory, Heaps) {
  KosHeap *heap = reinterpret_cast<KosHeap *>(&heap);
  KosHeap *const untouched = heap;
  {
    FailGuard fail(0);
    EXPECT_EQ(KosHeapCreate(&heap, "h"), KOS_ERR_NOMEM);
    EXPECT_EQ(heap, untouched);
  }
  ASSERT_EQ(KosHeapCreate(&heap, "h"), KOS_OK);
  void *a = KosHeapAlloc(heap, 16);
  ASSERT_NE(a, nullptr);
  {
    FailGuard fail(0);
    EXPECT_EQ(KosHeapAlloc(heap, 16), nullptr);
  }
  {
    FailGuard fail(0);
    EXPECT_EQ(KosHeapRealloc(heap, a, 4096), nullptr);
  }
  {
    FailGuard fail(0);
    EXPECT_EQ(KosHeapStrCpy(heap, "text"), nullptr);
  }
  // The old block is unchanged and still the heap's only block.
  EXPECT_EQ(heap->head.next, static_cast<KosHeapLink *>(a) - 1);
  EXPECT_EQ(heap->head.prev, static_cast<KosHeapLink *>(a) - 1);
  KosHeapDestroy(heap);
}

TEST(KosNoMemory, HostLookUpsAndLocks) {
  for (int32_t after : {0, 1}) {  // the resolver's scratch buffer, then the record
    FailGuard fail(after);
    int32_t err = -7;
    EXPECT_EQ(kos_gethostbyname("127.0.0.1", &err), nullptr) << after;
    EXPECT_EQ(err, ENOMEM) << after;
  }
  kos_test::ScratchDir dir;
  KosFlock lock;
  {
    FailGuard fail(0);
    EXPECT_EQ(kos_flock_init(&lock, O_RDWR | O_CREAT, dir.File("l").c_str(), 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(lock.fd, -1);  // the descriptor was closed again
    EXPECT_EQ(lock.path, nullptr);
  }
}

#else

TEST(KosNoMemory, NeedsFaultInjection) {
  GTEST_SKIP() << "configure with -DKGW_FAULT_INJECTION=ON to run the no-memory paths";
}

#endif

}  // namespace
