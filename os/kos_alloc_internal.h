// kos_alloc_internal.h: the allocation calls of the OS layer (not exported).
//
// Every block of the layer comes from the general allocator, because callers release much
// of it with free().  Going through these calls lets a build with KGW_FAULT_INJECTION make
// the Nth allocation fail, so tests can walk the "no memory" paths.
#ifndef KGW_OS_KOS_ALLOC_INTERNAL_H
#define KGW_OS_KOS_ALLOC_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

namespace kos_alloc {

void *Malloc(size_t size) noexcept;
void *Calloc(size_t count, size_t size) noexcept;
void *Realloc(void *block, size_t size) noexcept;

#if defined(KGW_FAULT_INJECTION)
// The allocation after `count` more successful ones fails (0: the next one); -1 turns
// failing off.
void SetFailAfter(int32_t count) noexcept;
#endif

}  // namespace kos_alloc

#endif  // KGW_OS_KOS_ALLOC_INTERNAL_H
