// kos_heap: named heaps and memory moves of the portable OS layer.
//
// A heap block is a KosHeapLink header followed by the caller's bytes.  The heap keeps its
// blocks on a circular doubly linked list whose head lives inside the KosHeap itself, so
// an empty heap is a head pointing at itself and destroying a heap is one walk round the
// circle.

#include "kgw/kos_heap.h"

#include <cstdlib>
#include <cstring>

#include "kgw/internal/kgw_alloc.h"

namespace {

KosHeapLink *HeaderOf(void *block) { return static_cast<KosHeapLink *>(block) - 1; }

void *BytesOf(KosHeapLink *header) { return header + 1; }

// The header plus size bytes; a non-negative 32-bit size plus the header always fits a
// size_t, also on the 32-bit target.
size_t BlockBytes(int32_t size) {
  return sizeof(KosHeapLink) + static_cast<size_t>(size);
}

}  // namespace

extern "C" {

int KosHeapCreate(KosHeap **out, const char *name) noexcept {
  if (!out) return KOS_ERR_INVALID;
  KosHeap *heap = static_cast<KosHeap *>(kgw::mem::Calloc(1, sizeof(KosHeap)));
  if (!heap) return KOS_ERR_NOMEM;
  const char *source = name ? name : "Heap";
  size_t n = strnlen(source, KOS_HEAP_NAME_SIZE - 1);
  memcpy(heap->name, source, n);
  heap->name[n] = '\0';
  heap->head.next = &heap->head;
  heap->head.prev = &heap->head;
  *out = heap;
  return KOS_OK;
}

void KosHeapDestroy(KosHeap *heap) noexcept {
  if (!heap) return;
  KosHeapLink *link = heap->head.prev;
  while (link && link != &heap->head) {
    KosHeapLink *prev = link->prev;
    free(link);
    link = prev;
  }
  free(heap);
}

void *KosHeapAlloc(KosHeap *heap, int32_t size) noexcept {
  if (size < 0) return nullptr;
  if (!heap) {
    // calloc(0) may legitimately answer null; a request for nothing still gets a block of
    // its own so that null keeps meaning "out of memory".
    return kgw::mem::Calloc(1, size > 0 ? static_cast<size_t>(size) : 1);
  }
  if (size < KOS_HEAP_MIN_BLOCK) size = KOS_HEAP_MIN_BLOCK;
  KosHeapLink *header = static_cast<KosHeapLink *>(kgw::mem::Calloc(1, BlockBytes(size)));
  if (!header) return nullptr;
  header->next = &heap->head;
  header->prev = heap->head.prev;
  heap->head.prev->next = header;
  heap->head.prev = header;
  return BytesOf(header);
}

void *KosHeapRealloc(KosHeap *heap, void *block, int32_t size) noexcept {
  if (size < 0) return nullptr;
  if (!block) return KosHeapAlloc(heap, size);
  if (!heap) {
    // realloc(block, 0) would release the block and answer null, which the caller reads
    // as "failed, old block still valid"; ask for one byte instead.
    return kgw::mem::Realloc(block, size > 0 ? static_cast<size_t>(size) : 1);
  }
  if (block == &heap->head || HeaderOf(block) == &heap->head) return nullptr;
  KosHeapLink *moved =
      static_cast<KosHeapLink *>(kgw::mem::Realloc(HeaderOf(block), BlockBytes(size)));
  if (!moved) return nullptr;
  // The neighbours still point at the old place; the moved header's own links were
  // carried along with it.
  moved->prev->next = moved;
  moved->next->prev = moved;
  return BytesOf(moved);
}

void KosHeapFree(KosHeap *heap, void *block) noexcept {
  if (!block) return;
  if (!heap) {
    free(block);
    return;
  }
  KosHeapLink *header = HeaderOf(block);
  header->prev->next = header->next;
  header->next->prev = header->prev;
  free(header);
}

char *KosHeapStrCpy(KosHeap *heap, const char *text) noexcept {
  if (!text) return nullptr;
  size_t n = strlen(text);
  if (n >= static_cast<size_t>(INT32_MAX)) return nullptr;
  char *copy = static_cast<char *>(KosHeapAlloc(heap, static_cast<int32_t>(n + 1)));
  if (!copy) return nullptr;
  memcpy(copy, text, n + 1);
  return copy;
}

void KosMemMove(void *dst, const void *src, int32_t count) noexcept {
  if (count <= 0 || dst == src) return;
  memmove(dst, src, static_cast<size_t>(count));
}

}  // extern "C"
