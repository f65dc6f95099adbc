// The idle large blocks kept for the next document (kgw/internal/kgw_alloc.h): one pool for
// every thread, bounded in bytes and in blocks whatever the number of threads, the
// smallest block that fits handed out, and emptied when it is dropped and when an
// allocation fails for want of memory.  LeakSanitizer (dev64) checks that every block that
// leaves the pool is freed.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "kgw/internal/kgw_alloc.h"

// Refused requests come back as null here, as they do from the system's allocator, instead
// of ending the program with a sanitizer's report.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options();
extern "C" [[gnu::visibility("default")]] const char *__asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_options();
extern "C" [[gnu::visibility("default")]] const char *__tsan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

namespace {

using kgw::mem::DropKeptBlocks;
using kgw::mem::KeepBlock;
using kgw::mem::KeptBlockBytes;
using kgw::mem::KeptBlockCount;
using kgw::mem::kKeptBudget;
using kgw::mem::kMaxKeptBlock;
using kgw::mem::kMaxKeptBlocks;
using kgw::mem::kMinKeptBlock;
using kgw::mem::TakeKeptBlock;

constexpr size_t kMiB = size_t{1} << 20;

TEST(KeptBlock, OnlyLargeBlocksWithinTheBoundAreKeptAndTheSmallestThatFitsIsTaken) {
  (void)DropKeptBlocks();
  size_t usable = 1;
  EXPECT_EQ(TakeKeptBlock(1, &usable), nullptr);
  EXPECT_EQ(usable, 0u);

  // Too small and too large are freed at once (LeakSanitizer sees a lost one).
  KeepBlock(std::malloc(1000));
  KeepBlock(std::malloc(kMaxKeptBlock + kMiB));
  KeepBlock(nullptr);
  EXPECT_EQ(KeptBlockCount(), 0u);

  void *one = std::malloc(kMiB);
  void *four = std::malloc(4 * kMiB);
  void *two = std::malloc(2 * kMiB);
  std::memset(one, 'm', kMiB);
  KeepBlock(one);
  KeepBlock(four);
  KeepBlock(two);
  EXPECT_EQ(KeptBlockCount(), 3u);
  EXPECT_EQ(KeptBlockBytes(), malloc_usable_size(one) + malloc_usable_size(two) +
                                  malloc_usable_size(four));
  // The smallest that holds what is asked for; one too small for it stays in the pool.
  void *taken = TakeKeptBlock(kMiB + kMiB / 2, &usable);
  EXPECT_EQ(taken, two);
  EXPECT_GE(usable, 2 * kMiB);
  EXPECT_EQ(TakeKeptBlock(5 * kMiB, &usable), nullptr);
  EXPECT_EQ(KeptBlockCount(), 2u);
  // The block is an ordinary one: it can grow and be kept again.
  taken = std::realloc(taken, 8 * kMiB);
  ASSERT_NE(taken, nullptr);
  KeepBlock(taken);
  EXPECT_EQ(KeptBlockCount(), 3u);
  EXPECT_TRUE(DropKeptBlocks());
  EXPECT_EQ(KeptBlockCount(), 0u);
  EXPECT_EQ(KeptBlockBytes(), 0u);
  EXPECT_FALSE(DropKeptBlocks());  // nothing kept: nothing happens
}

// Whatever is offered, the pool holds at most kKeptBudget bytes and kMaxKeptBlocks blocks;
// a larger block pushes smaller ones out when that makes room, and is not kept when the
// blocks in its way are as large as it is.
TEST(KeptBlock, ThePoolStaysWithinItsBudget) {
  (void)DropKeptBlocks();
  for (int i = 0; i < 40; ++i) {
    KeepBlock(std::malloc(kMinKeptBlock + static_cast<size_t>(i) * 4096));
    EXPECT_LE(KeptBlockCount(), kMaxKeptBlocks);
  }
  EXPECT_EQ(KeptBlockCount(), kMaxKeptBlocks);
  // The largest ones stayed: the smallest left is the 25th offered.
  size_t usable = 0;
  void *smallest = TakeKeptBlock(kMinKeptBlock, &usable);
  ASSERT_NE(smallest, nullptr);
  EXPECT_GE(usable, kMinKeptBlock + 24 * 4096);
  std::free(smallest);

  const size_t big = kMaxKeptBlock - kMiB;
  for (int i = 0; i < 5; ++i) {
    KeepBlock(std::malloc(big));
    EXPECT_LE(KeptBlockBytes(), kKeptBudget);
  }
  // One block of the largest kind fits the budget beside the small ones; a second does not,
  // and the first is not pushed out by one of its own size.
  EXPECT_GE(KeptBlockBytes(), big);
  EXPECT_LT(KeptBlockBytes(), 2 * big);
  void *taken = TakeKeptBlock(big, &usable);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(TakeKeptBlock(big, &usable), nullptr);
  std::free(taken);
  (void)DropKeptBlocks();
}

// A block kept by one thread serves the next document of another: the pool is shared, and
// a thread's end takes nothing out of it.
TEST(KeptBlock, OneThreadsBlockServesAnother) {
  (void)DropKeptBlocks();
  void *mine = std::malloc(kMiB);
  KeepBlock(mine);
  void *seen = nullptr;
  std::thread other([&] {
    size_t usable = 0;
    seen = TakeKeptBlock(kMiB, &usable);
    void *theirs = std::malloc(2 * kMiB);
    KeepBlock(theirs);
  });
  other.join();
  EXPECT_EQ(seen, mine);
  std::free(seen);
  EXPECT_EQ(KeptBlockCount(), 1u);
  (void)DropKeptBlocks();
}

// An allocation that the system refuses gives the idle blocks back and is tried once more.
TEST(KeptBlock, AFailedAllocationEmptiesThePoolAndIsTriedAgain) {
  (void)DropKeptBlocks();
  KeepBlock(std::malloc(4 * kMiB));
  ASSERT_EQ(KeptBlockCount(), 1u);
  // More than any address space holds: refused with or without the pool, but the pool is
  // given back first.
  EXPECT_EQ(kgw::mem::Malloc(SIZE_MAX - kMiB), nullptr);
  EXPECT_EQ(KeptBlockCount(), 0u);
  // An overflowing product is no shortage: the pool stays.
  KeepBlock(std::malloc(4 * kMiB));
  EXPECT_EQ(kgw::mem::Calloc(SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(KeptBlockCount(), 1u);
  (void)DropKeptBlocks();

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Under a bound on the address space that holds one idle block or one new block but not
  // both, the new block is had all the same, in a child process so that the bound stays
  // there.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    const size_t now = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t block = 48 * kMiB;
    struct rlimit bound = {now + block + block / 2, now + block + block / 2};
    if (setrlimit(RLIMIT_AS, &bound) != 0) _exit(3);
    void *idle = std::malloc(block);
    if (idle == nullptr) _exit(4);
    KeepBlock(idle);
    if (KeptBlockCount() != 1) _exit(5);
    if (std::malloc(block) != nullptr) _exit(6);  // the bound holds: the system refuses
    void *fresh = kgw::mem::Malloc(block);
    _exit(fresh != nullptr && KeptBlockCount() == 0 ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
