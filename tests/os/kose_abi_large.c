/* kose_abi_large.c: a C caller of the system wrappers built with _FILE_OFFSET_BITS=64 (as
 * the whole project is): kose.h maps the plain names to the ...64 entry points. */
#include <sys/types.h>
_Static_assert(sizeof(off_t) == 8, "the large-file off_t");

#define KOSE_ABI_NAME kose_abi_large_file_types
#define KOSE_ABI_TAG "large"
#define KOSE_ABI_LARGE 1
#include "os/kose_abi_body.inc"
