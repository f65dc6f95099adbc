// kgw_alloc: the library's allocation calls (see include/kgw/internal/kgw_alloc.h).
//
// This is the lowest layer, so every layer above can call it; keeping the fault-injection
// counter here, and only here, means one "fail the Nth allocation" reaches a whole
// document's work, from the driver down to the host look-ups.

#include "kgw/internal/kgw_alloc.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>
#include <mutex>

#if defined(KGW_FAULT_INJECTION)
#include <atomic>
#endif

namespace kgw::mem {

#if defined(KGW_FAULT_INJECTION)
namespace {

std::atomic<int64_t> gFailAfter{-1};
std::atomic<int64_t> gCount{0};

// Counts the call and consumes one step of the countdown; true for the one call that must
// fail.  The compare-exchange keeps two threads from both taking the last step.
bool ShouldFail() noexcept {
  gCount.fetch_add(1, std::memory_order_relaxed);
  int64_t left = gFailAfter.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (gFailAfter.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      return left == 0;
    }
  }
  return false;
}

}  // namespace

void FailAfter(int64_t count) noexcept {
  gFailAfter.store(count < 0 ? -1 : count, std::memory_order_relaxed);
}

bool FailPending() noexcept { return gFailAfter.load(std::memory_order_relaxed) >= 0; }

int64_t Count() noexcept { return gCount.load(std::memory_order_relaxed); }
#else
namespace {
constexpr bool ShouldFail() noexcept { return false; }
}  // namespace
#endif

// A request that the system refuses is tried once more after the idle blocks of the pool
// are given back, when there were any: they are the library's own and no longer needed.
void *Malloc(size_t size) noexcept {
  if (ShouldFail()) return nullptr;
  void *block = std::malloc(size);
  if (block == nullptr && DropKeptBlocks()) block = std::malloc(size);
  return block;
}

void *Calloc(size_t count, size_t size) noexcept {
  if (ShouldFail()) return nullptr;
  void *block = std::calloc(count, size);
  // A product that overflows is no shortage: the pool stays.
  const bool fits = count == 0 || size <= SIZE_MAX / count;
  if (block == nullptr && fits && DropKeptBlocks()) block = std::calloc(count, size);
  return block;
}

namespace {

// realloc, out of the compiler's sight: a failed realloc leaves the block as it was, so
// the block may be passed again, but the compiler's use-after-free check takes every
// block passed to realloc for gone.
[[gnu::noinline]] void *SystemRealloc(void *block, size_t size) noexcept {
  return std::realloc(block, size);
}

}  // namespace

void *Realloc(void *block, size_t size) noexcept {
  if (ShouldFail()) return nullptr;
  void *grown = SystemRealloc(block, size);
  // realloc to 0 bytes may free the block and give null: that is no shortage, and the block
  // must not be passed again.
  if (grown == nullptr && size != 0 && DropKeptBlocks()) grown = SystemRealloc(block, size);
  return grown;
}

void AdviseHugePages(void *block, size_t size) noexcept {
  constexpr size_t kHintMin = size_t{4} << 20;
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (block == nullptr || size < kHintMin) return;
  const uintptr_t at = reinterpret_cast<uintptr_t>(block);
  const uintptr_t start = (at + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (at + size) & ~(kHugePage - 1);
  if (end > start) (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
}

namespace {

// The pool of idle blocks: entries [0, gIdleCount) are used, in no order.  A few entries, so
// a look through all of them under the lock costs next to nothing; the blocks are freed
// outside it.
struct IdleBlock {
  void *block;
  size_t size;
};

std::mutex gPoolLock;  // guards gIdle, gIdleCount and gIdleBytes
IdleBlock gIdle[kMaxKeptBlocks];
size_t gIdleCount = 0;
size_t gIdleBytes = 0;

// Takes entry i out of the pool and hands back its block.
void *Remove(size_t i) {
  void *block = gIdle[i].block;
  gIdleBytes -= gIdle[i].size;
  gIdle[i] = gIdle[--gIdleCount];
  return block;
}

// The library's unload (and the end of a program that links it) gives every idle block
// back.
struct IdleBlocksAtUnload {
  ~IdleBlocksAtUnload() { (void)DropKeptBlocks(); }
};
IdleBlocksAtUnload gAtUnload;

}  // namespace

void KeepBlock(void *block) noexcept {
  if (block == nullptr) return;
  const size_t usable = malloc_usable_size(block);
  if (usable < kMinKeptBlock || usable > kMaxKeptBlock) {
    std::free(block);
    return;
  }
  void *freed[kMaxKeptBlocks];
  size_t freedCount = 0;
  {
    std::lock_guard<std::mutex> lock(gPoolLock);
    // A larger block serves more documents than a smaller one: the smaller idle blocks
    // make room for it when together they can, and otherwise it is not kept.
    size_t smallerBytes = 0;
    size_t smallerCount = 0;
    for (size_t i = 0; i < gIdleCount; ++i) {
      if (gIdle[i].size >= usable) continue;
      smallerBytes += gIdle[i].size;
      ++smallerCount;
    }
    if (gIdleBytes - smallerBytes + usable <= kKeptBudget &&
        gIdleCount - smallerCount < kMaxKeptBlocks) {
      while (gIdleBytes + usable > kKeptBudget || gIdleCount == kMaxKeptBlocks) {
        size_t smallest = 0;
        for (size_t i = 1; i < gIdleCount; ++i)
          if (gIdle[i].size < gIdle[smallest].size) smallest = i;
        freed[freedCount++] = Remove(smallest);
      }
      gIdle[gIdleCount++] = {block, usable};
      gIdleBytes += usable;
      block = nullptr;
    }
  }
  for (size_t i = 0; i < freedCount; ++i) std::free(freed[i]);
  std::free(block);
}

void *TakeKeptBlock(size_t least, size_t *usable) noexcept {
  std::lock_guard<std::mutex> lock(gPoolLock);
  size_t best = gIdleCount;
  for (size_t i = 0; i < gIdleCount; ++i) {
    if (gIdle[i].size < least) continue;
    if (best == gIdleCount || gIdle[i].size < gIdle[best].size) best = i;
  }
  if (best == gIdleCount) {
    *usable = 0;
    return nullptr;
  }
  *usable = gIdle[best].size;
  return Remove(best);
}

bool DropKeptBlocks() noexcept {
  void *freed[kMaxKeptBlocks];
  size_t freedCount = 0;
  {
    std::lock_guard<std::mutex> lock(gPoolLock);
    while (gIdleCount > 0) freed[freedCount++] = Remove(gIdleCount - 1);
  }
  for (size_t i = 0; i < freedCount; ++i) std::free(freed[i]);
  return freedCount > 0;
}

size_t KeptBlockCount() noexcept {
  std::lock_guard<std::mutex> lock(gPoolLock);
  return gIdleCount;
}

size_t KeptBlockBytes() noexcept {
  std::lock_guard<std::mutex> lock(gPoolLock);
  return gIdleBytes;
}

}  // namespace kgw::mem
