// kgw_alloc: the library's allocation calls (see include/kgw/internal/kgw_alloc.h).
//
// This is the lowest layer, so every layer above can call it; keeping the fault-injection
// counter here, and only here, means one "fail the Nth allocation" reaches a whole
// document's work, from the driver down to the host look-ups.

#include "kgw/internal/kgw_alloc.h"

#include <malloc.h>
#include <pthread.h>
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

namespace {

// The kept block of one thread.  The slot is thread-local plain data (no destructor of its
// own, so that no thread keeps the library loaded); a thread-specific key whose value is
// the slot frees the block when the thread ends.  Every slot that holds a block is also
// linked into one list, so that the unloading library can free the blocks of threads that
// are still alive.
struct KeptSlot {
  void *block;
  size_t size;
  KeptSlot *prev;
  KeptSlot *next;
  bool linked;
};

thread_local KeptSlot tSlot = {nullptr, 0, nullptr, nullptr, false};

std::mutex gKeptLock;       // guards the list, every slot's fields and gKeyState
KeptSlot *gKeptList = nullptr;
size_t gKeptCount = 0;
pthread_key_t gKeptKey;
enum class KeyState { kNone, kMade, kFailed, kUnloaded };
KeyState gKeyState = KeyState::kNone;

// Unlinks a slot and hands back its block; the caller frees it outside the lock.
void *Unlink(KeptSlot *slot) {
  void *block = slot->block;
  if (block != nullptr) --gKeptCount;
  slot->block = nullptr;
  slot->size = 0;
  if (slot->linked) {
    if (slot->prev != nullptr) slot->prev->next = slot->next;
    else gKeptList = slot->next;
    if (slot->next != nullptr) slot->next->prev = slot->prev;
    slot->prev = slot->next = nullptr;
    slot->linked = false;
  }
  return block;
}

// The thread's end: the key's value is its slot.
void FreeThreadSlot(void *value) {
  void *block = nullptr;
  {
    std::lock_guard<std::mutex> lock(gKeptLock);
    block = Unlink(static_cast<KeptSlot *>(value));
  }
  std::free(block);
}

// The library's unload (and the end of a program that links it): frees every kept block and
// removes the key, so that no thread that ends later calls into code that is gone.
struct KeptBlocksAtUnload {
  ~KeptBlocksAtUnload() {
    std::lock_guard<std::mutex> lock(gKeptLock);
    while (gKeptList != nullptr) std::free(Unlink(gKeptList));
    if (gKeyState == KeyState::kMade) pthread_key_delete(gKeptKey);
    gKeyState = KeyState::kUnloaded;
  }
};
KeptBlocksAtUnload gAtUnload;

}  // namespace

void KeepBlock(void *block) noexcept {
  if (block == nullptr) return;
  const size_t usable = malloc_usable_size(block);
  void *freed = block;
  if (usable >= kMinKeptBlock && usable <= kMaxKeptBlock) {
    std::lock_guard<std::mutex> lock(gKeptLock);
    if (gKeyState == KeyState::kNone)
      gKeyState = pthread_key_create(&gKeptKey, FreeThreadSlot) == 0 ? KeyState::kMade
                                                                    : KeyState::kFailed;
    KeptSlot *slot = &tSlot;
    if (gKeyState == KeyState::kMade && usable > slot->size &&
        (slot->linked || pthread_setspecific(gKeptKey, slot) == 0)) {
      freed = slot->block;
      if (freed == nullptr) ++gKeptCount;
      slot->block = block;
      slot->size = usable;
      if (!slot->linked) {
        slot->next = gKeptList;
        if (gKeptList != nullptr) gKeptList->prev = slot;
        gKeptList = slot;
        slot->linked = true;
      }
    }
  }
  std::free(freed);
}

void *TakeKeptBlock(size_t *usable) noexcept {
  KeptSlot *slot = &tSlot;
  std::lock_guard<std::mutex> lock(gKeptLock);
  void *block = slot->block;
  *usable = block != nullptr ? slot->size : 0;
  if (block != nullptr) {
    --gKeptCount;
    slot->block = nullptr;
    slot->size = 0;
  }
  return block;
}

void DropKeptBlock() noexcept {
  void *block = nullptr;
  {
    std::lock_guard<std::mutex> lock(gKeptLock);
    block = Unlink(&tSlot);
  }
  std::free(block);
}

size_t KeptBlockCount() noexcept {
  std::lock_guard<std::mutex> lock(gKeptLock);
  return gKeptCount;
}

}  // namespace kgw::mem
