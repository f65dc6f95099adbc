// kgw_alloc: the library's allocation calls (see include/kgw/internal/kgw_alloc.h).
//
// This is the lowest layer, so every layer above can call it; keeping the fault-injection
// counter here, and only here, means one "fail the Nth allocation" reaches a whole
// document's work, from the driver down to the host look-ups.

#include "kgw/internal/kgw_alloc.h"

#include <sys/mman.h>

#include <cstdlib>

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

void *Malloc(size_t size) noexcept { return ShouldFail() ? nullptr : std::malloc(size); }

void *Calloc(size_t count, size_t size) noexcept {
  return ShouldFail() ? nullptr : std::calloc(count, size);
}

void *Realloc(void *block, size_t size) noexcept {
  return ShouldFail() ? nullptr : std::realloc(block, size);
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

}  // namespace kgw::mem
