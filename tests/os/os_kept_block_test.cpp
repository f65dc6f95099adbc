// The large block a thread keeps for its next document (kgw/internal/kgw_alloc.h): what is
// kept and what is freed, one block per thread, and nothing left behind when a thread ends
// or when the thread drops it.  LeakSanitizer (dev64) checks that every block that leaves
// the cache is freed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "kgw/internal/kgw_alloc.h"

namespace {

using kgw::mem::DropKeptBlock;
using kgw::mem::KeepBlock;
using kgw::mem::KeptBlockCount;
using kgw::mem::TakeKeptBlock;

TEST(KeptBlock, OnlyLargeBlocksWithinTheBoundAreKeptAndTheLargerWins) {
  const size_t before = KeptBlockCount();
  size_t usable = 1;
  EXPECT_EQ(TakeKeptBlock(&usable), nullptr);
  EXPECT_EQ(usable, 0u);

  // Too small and too large are freed at once (LeakSanitizer sees a lost one).
  KeepBlock(std::malloc(1000));
  KeepBlock(std::malloc(kgw::mem::kMaxKeptBlock + (size_t{1} << 20)));
  KeepBlock(nullptr);
  EXPECT_EQ(KeptBlockCount(), before);

  void *mid = std::malloc(size_t{1} << 20);
  std::memset(mid, 'm', size_t{1} << 20);
  KeepBlock(mid);
  EXPECT_EQ(KeptBlockCount(), before + 1);
  // A smaller one does not replace it; a larger one does (and the first is freed).
  KeepBlock(std::malloc(kgw::mem::kMinKeptBlock));
  EXPECT_EQ(KeptBlockCount(), before + 1);
  void *large = std::malloc(size_t{4} << 20);
  KeepBlock(large);
  EXPECT_EQ(KeptBlockCount(), before + 1);

  void *taken = TakeKeptBlock(&usable);
  EXPECT_EQ(taken, large);
  EXPECT_GE(usable, size_t{4} << 20);
  EXPECT_EQ(KeptBlockCount(), before);
  EXPECT_EQ(TakeKeptBlock(&usable), nullptr);
  // The block is an ordinary one: it can grow and be kept again.
  taken = std::realloc(taken, size_t{8} << 20);
  ASSERT_NE(taken, nullptr);
  KeepBlock(taken);
  EXPECT_EQ(KeptBlockCount(), before + 1);
  DropKeptBlock();
  EXPECT_EQ(KeptBlockCount(), before);
  DropKeptBlock();  // nothing kept: nothing happens
}

TEST(KeptBlock, EachThreadKeepsItsOwnAndItsEndFreesIt) {
  const size_t before = KeptBlockCount();
  void *mine = std::malloc(size_t{1} << 20);
  KeepBlock(mine);
  void *theirs = nullptr;
  size_t seenInThread = 0;
  std::thread other([&] {
    size_t usable = 0;
    // Another thread's block is not this one's.
    EXPECT_EQ(TakeKeptBlock(&usable), nullptr);
    theirs = std::malloc(size_t{2} << 20);
    KeepBlock(theirs);
    seenInThread = KeptBlockCount();
  });
  other.join();
  EXPECT_EQ(seenInThread, before + 2);
  // The thread has ended: its block is gone, this one's stays.
  EXPECT_EQ(KeptBlockCount(), before + 1);
  size_t usable = 0;
  EXPECT_EQ(TakeKeptBlock(&usable), mine);
  std::free(mine);
}

}  // namespace
