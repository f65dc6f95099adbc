// kgw_alloc.h: the one place through which every layer of kgw_url.so allocates, with the
// owning kit that goes with it (Owned, DupText, DupTextN) and the case-insensitive prefix
// test that every layer shares.
//
// Internal: not part of the public interface.  Nothing here is exported (the calls are
// hidden like every other internal function of the library) and a host must not include
// this header; it sits under include/kgw/internal/ only so that every layer, from os/ up,
// can reach it without including another layer's folder.
//
// Every block comes from the general allocator, because much of what the library hands
// out is released by its callers with free(); release blocks from these calls with free().
// The calls behave exactly as malloc, calloc and realloc do (a failed Realloc leaves the
// old block as it was).  The exported kos_malloc family stays a plain wrapper of the system
// calls and does not come through here: its callers were promised the system's semantics.
//
// A build with KGW_FAULT_INJECTION (CMake option of that name) adds a process-wide counter
// of allocations and a hook that makes one chosen allocation fail, so that tests can walk
// every "no memory" path of every layer.  Neither exists in any other build.
#ifndef KGW_KGW_INTERNAL_KGW_ALLOC_H
#define KGW_KGW_INTERNAL_KGW_ALLOC_H

#ifndef __cplusplus
#error "kgw_alloc.h is the library's internal C++ allocation interface"
#endif

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kgw::mem {

// malloc(size); null without memory.
[[nodiscard]] void *Malloc(size_t size) noexcept;
// calloc(count, size): zero-filled; null without memory or when count * size overflows.
[[nodiscard]] void *Calloc(size_t count, size_t size) noexcept;
// realloc(block, size); null without memory, and block is then still valid and owned by
// the caller.
[[nodiscard]] void *Realloc(void *block, size_t size) noexcept;

// For a large block that is about to be filled from start to end: asks the kernel for
// transparent huge pages over the whole 2 MiB pages inside it, so that filling it does not
// fault in one small page at a time.  Blocks under 4 MiB are left alone.  Only a hint: the
// block stays an ordinary one of the general allocator, and a refusal changes nothing.
void AdviseHugePages(void *block, size_t size) noexcept;

// Idle large blocks, kept for the next large document of any thread.
//
// A document of a megabyte or more lands in a block that the general allocator serves
// with a fresh mapping of its own (on the 32-bit target from 512 KiB): each document then
// pays for the mapping, for the kernel zeroing every page it touches and for the unmap
// when the block is freed.  A thread that fetches one document after another instead
// hands its last large block on to the next document: KeepBlock takes a block that is no
// longer needed, TakeKeptBlock hands one out again.  The blocks wait in one pool that every
// thread shares, bounded by kKeptBudget bytes and kMaxKeptBlocks blocks in all, whatever
// the number of threads, so that a host whose many workers once fetched a large document
// each does not hold a block per worker.  The allocator's own settings stay as they are
// (the host's allocations must not change).  The pool is emptied by DropKeptBlocks (the
// driver calls it when its last driver object is freed), when the library is unloaded,
// and whenever an allocation of the calls above fails: the call then tries once more, so
// no allocation of the library fails while idle blocks could be given back.
//
// Kept blocks are plain blocks of the general allocator: whatever takes one may realloc
// or free it.  Their bytes are whatever the last owner left there.
constexpr size_t kMinKeptBlock = size_t{256} << 10;
constexpr size_t kMaxKeptBlock = (size_t{64} << 20) + (size_t{64} << 10);
// The usable bytes that all idle blocks together may hold: one block of the largest size
// kept, and room beside it for smaller ones.
constexpr size_t kKeptBudget = size_t{96} << 20;
constexpr size_t kMaxKeptBlocks = 16;

// Puts block into the pool when its usable size lies between kMinKeptBlock and
// kMaxKeptBlock and it fits the budget, if need be by freeing smaller idle blocks; frees it
// otherwise.  Null is ignored.
void KeepBlock(void *block) noexcept;
// The smallest idle block whose usable size is at least `least` bytes, now the caller's,
// with its usable size in *usable; null (and 0) when the pool has none that large.
[[nodiscard]] void *TakeKeptBlock(size_t least, size_t *usable) noexcept;
// Frees every idle block; returns whether there was any.
bool DropKeptBlocks() noexcept;
// The number of idle blocks and their usable bytes together (for tests).
size_t KeptBlockCount() noexcept;
size_t KeptBlockBytes() noexcept;

// The owning kit every layer uses for the blocks above.

// Releases a block of the calls above (or of the system's own malloc family).
struct FreeDeleter {
  void operator()(void *block) const noexcept { std::free(block); }
};
// A block that is freed when its owner goes: error paths release what they took by
// returning, and a success hands the block on with release().
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// A new terminated copy of the first n bytes at text (which need not be terminated there);
// null without memory.
[[nodiscard]] inline char *DupTextN(const char *text, size_t n) noexcept {
  auto *copy = static_cast<char *>(Malloc(n + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}
// A new copy of text; null for null text or without memory.
[[nodiscard]] inline char *DupText(const char *text) noexcept {
  return text == nullptr ? nullptr : DupTextN(text, std::strlen(text));
}

}  // namespace kgw::mem

namespace kgw {

// Upper case to lower case in the POSIX locale, whatever locale the host process has set.
constexpr unsigned char AsciiLower(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Whether the length bytes at text begin with the terminated prefix, without regard to
// case (POSIX locale).  text need not be terminated: nothing at or past text + length is
// read.
inline bool StartsWithNoCase(const char *text, size_t length, const char *prefix) noexcept {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (i >= length || AsciiLower(static_cast<unsigned char>(text[i])) !=
                           AsciiLower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}
inline bool StartsWithNoCase(const uint8_t *bytes, size_t length, const char *prefix) noexcept {
  return StartsWithNoCase(reinterpret_cast<const char *>(bytes), length, prefix);
}
// The same for a terminated text (its zero differs from every prefix character, so the
// comparison stops there); false for null text.
inline bool StartsWithNoCase(const char *text, const char *prefix) noexcept {
  return text != nullptr && StartsWithNoCase(text, SIZE_MAX, prefix);
}

}  // namespace kgw

namespace kgw::mem {

#if defined(KGW_FAULT_INJECTION)
// Test hook: the allocation after `count` more successful ones fails, once (0: the very
// next one); a negative count switches failing off.  Process-wide, for every thread.
void FailAfter(int64_t count) noexcept;
// True while the failure asked for by FailAfter has not happened yet.
bool FailPending() noexcept;
// The number of allocation calls made so far in the process (failed ones included): the
// difference of two readings is the number of allocations of what ran in between.
int64_t Count() noexcept;
#endif

}  // namespace kgw::mem

#endif  // KGW_KGW_INTERNAL_KGW_ALLOC_H
