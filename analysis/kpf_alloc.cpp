// kpf_alloc: the allocation calls of the analysis layer.

#include <atomic>
#include <cstdlib>

#include "analysis/kpf_internal.h"

namespace kpf {

#if defined(KGW_FAULT_INJECTION)
namespace {
std::atomic<int32_t> gAllocFailAfter{-1};

bool ShouldFail() noexcept {
  int32_t left = gAllocFailAfter.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (gAllocFailAfter.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      return left == 0;
    }
  }
  return false;
}
}  // namespace

void SetAllocFailAfter(int32_t count) noexcept {
  gAllocFailAfter.store(count, std::memory_order_relaxed);
}
#else
namespace {
constexpr bool ShouldFail() noexcept { return false; }
}  // namespace
#endif

void *Alloc(size_t size) noexcept {
  if (ShouldFail()) return nullptr;
  // malloc(0) may return null on success; every caller asks for at least one byte.
  return std::malloc(size);
}

void *AllocZero(size_t size) noexcept {
  if (ShouldFail()) return nullptr;
  return std::calloc(1, size);
}

}  // namespace kpf
