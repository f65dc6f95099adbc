/* kose_abi_default.c: a C caller of the system wrappers built the ordinary way, without
 * _FILE_OFFSET_BITS (the build removes the project's definition for this file): on the
 * 32-bit target its off_t and file structures are the default 32-bit ones. */
#if defined(_FILE_OFFSET_BITS)
#error "kose_abi_default.c must be built without _FILE_OFFSET_BITS"
#endif
#include <sys/types.h>
#if defined(__i386__)
_Static_assert(sizeof(off_t) == 4, "the ordinary 32-bit off_t");
#endif

#define KOSE_ABI_NAME kose_abi_default_types
#define KOSE_ABI_TAG "default"
#define KOSE_ABI_LARGE 0
#include "os/kose_abi_body.inc"
