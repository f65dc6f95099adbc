// kos_alloc: the allocation calls of the OS layer.

#include <atomic>
#include <cstdlib>

#include "kos_alloc_internal.h"

namespace kos_alloc {

#if defined(KGW_FAULT_INJECTION)
namespace {
std::atomic<int32_t> gFailAfter{-1};

// With a count of 2, two calls pass (2 to 1, 1 to 0); the third finds 0, leaves -1 and fails, and
// later calls pass again.
bool ShouldFail() noexcept {
  int32_t left = gFailAfter.load(std::memory_order_relaxed);
  while (left >= 0) {
    // A failed exchange reloads left, so the loop tests the fresh value.
    if (gFailAfter.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      return left == 0;
    }
  }
  return false;
}
}  // namespace

void SetFailAfter(int32_t count) noexcept { gFailAfter.store(count, std::memory_order_relaxed); }
#else
namespace {
constexpr bool ShouldFail() noexcept { return false; }
}  // namespace
#endif

void *Malloc(size_t size) noexcept { return ShouldFail() ? nullptr : malloc(size); }

void *Calloc(size_t count, size_t size) noexcept {
  return ShouldFail() ? nullptr : calloc(count, size);
}

// An injected failure leaves the old block untouched and still the caller's, as a real realloc
// failure does.
void *Realloc(void *block, size_t size) noexcept {
  return ShouldFail() ? nullptr : realloc(block, size);
}

}  // namespace kos_alloc
