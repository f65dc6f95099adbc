/* kos_heap.h: named heaps and memory moves of the portable OS layer.
 *
 * A KosHeap owns every block allocated from it and releases them all at once in
 * KosHeapDestroy.  A block is a link header (next, previous) followed by the caller's
 * bytes; callers see only the address past the header.  Blocks are zero-filled, at least
 * 8 bytes, and linked in from the oldest to the newest.  Every operation also works
 * without a heap (a null heap), on the general allocator (malloc family), so such blocks
 * may be released with free().  A heap is used by one thread at a time.
 */
#ifndef KGW_KOS_HEAP_H
#define KGW_KOS_HEAP_H

#include <stddef.h>
#include <stdint.h>

#include "kgw/kgw_api.h"
#include "kgw/kos_file.h" /* KOS_OK, KOS_ERR_NOMEM */

KGW_EXTERN_C_BEGIN

#define KOS_HEAP_NAME_SIZE 16     /* up to 15 characters and a terminating zero */
#define KOS_HEAP_MIN_BLOCK 8      /* smaller requests are raised to this */

typedef struct KosHeapLink {
  struct KosHeapLink *next;
  struct KosHeapLink *prev;
} KosHeapLink;

typedef struct KosHeap {
  char name[KOS_HEAP_NAME_SIZE]; /* "Heap" when created without a name */
  KosHeapLink head;              /* circular list of blocks; empty: both links point here */
} KosHeap;
KGW_ASSERT_LAYOUT32(sizeof(KosHeapLink) == 8, "a heap block header is two pointers");
KGW_ASSERT_LAYOUT32(offsetof(KosHeap, head) == 16, "KosHeap list head at 16");
KGW_ASSERT_LAYOUT32(sizeof(KosHeap) == 24, "KosHeap is 24 bytes");

/* Creates a heap named by the first 15 characters of name ("Heap" for null) and stores it.
 * Returns 0, or KOS_ERR_NOMEM when it cannot be allocated (*out untouched). */
KGW_API int KosHeapCreate(KosHeap **out, const char *name) KGW_NOEXCEPT;

/* Releases every block still in the heap, then the heap.  Null is ignored.  Addresses
 * handed out from the heap are invalid afterwards. */
KGW_API void KosHeapDestroy(KosHeap *heap) KGW_NOEXCEPT;

/* A zero-filled block of size bytes from heap (sizes below 8 are raised to 8), or from the
 * general allocator when heap is null.  Null when memory runs out or size is negative. */
KGW_API void *KosHeapAlloc(KosHeap *heap, int32_t size) KGW_NOEXCEPT;

/* Resizes block to size bytes (new bytes are not zeroed); a null block is allocated as by
 * KosHeapAlloc.  With a heap the block stays in the heap.  Null on failure (also for the
 * heap's own list head or a negative size); the old block is then unchanged and still in
 * its heap. */
KGW_API void *KosHeapRealloc(KosHeap *heap, void *block, int32_t size) KGW_NOEXCEPT;

/* Releases block (null is ignored).  With a heap the block is unlinked from the list that
 * holds it; heap is only tested for null. */
KGW_API void KosHeapFree(KosHeap *heap, void *block) KGW_NOEXCEPT;

/* A copy of text with its terminating zero, from heap or the general allocator; null for a
 * null text or when memory runs out. */
KGW_API char *KosHeapStrCpy(KosHeap *heap, const char *text) KGW_NOEXCEPT;

/* Overlap-safe move of count bytes from src to dst; nothing when count is 0 or below or
 * the two addresses are equal. */
KGW_API void KosMemMove(void *dst, const void *src, int32_t count) KGW_NOEXCEPT;

KGW_EXTERN_C_END

#endif /* KGW_KOS_HEAP_H */
