// ksocket_read.h: the socket layer's read without the 16-bit length, and the reset of a
// socket object that its owner keeps for another connection (not exported).
//
// KSRead counts a read in 16 bits, as its callers expect.  A caller that gathers a large
// body into its own block gains from reads as large as the block's free room: each read
// takes whatever the socket holds by then, so fewer system calls move the same bytes.
#ifndef KGW_INTERNAL_KSOCKET_READ_H
#define KGW_INTERNAL_KSOCKET_READ_H

#ifndef __cplusplus
#error "ksocket_read.h is the library's internal C++ socket interface"
#endif

#include <cstddef>
#include <cstdint>

#include "kgw/ksocket.h"

namespace kgw::net {

// KSRead with a capacity of any size: the same codes, the same order of read and wait,
// the same time-out rules; *outLength tells the bytes read.
[[nodiscard]] int ReadInto(KSSocket *sock, void *buf, size_t capacity, size_t *outLength,
                           int32_t timeoutMs) noexcept;

// Closes any connection of the object and returns it to the state KSNew made it in, the
// broken-pipe signal not yet prepared, so that the next KSOpen meets it as a new object.
void ResetSocket(KSSocket *sock) noexcept;

}  // namespace kgw::net

#endif  // KGW_INTERNAL_KSOCKET_READ_H
