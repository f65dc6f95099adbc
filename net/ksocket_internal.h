// ksocket_internal.h: what the modules of the network transport share (not exported).
#ifndef KGW_NET_KSOCKET_INTERNAL_H
#define KGW_NET_KSOCKET_INTERNAL_H

#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>

#include "kgw/internal/kgw_codes.h"

namespace kgw::net {

// The socket layer's codes (KS_CODES) and the SSL layer's own (KSSL_CODES, which the SSL
// layer adds to the socket layer's), for the name and message look-ups of kgw_codes.h.
CodeTable SocketCodes() noexcept;
CodeTable SslCodes() noexcept;

// Waits until fd reports one of `events` (POLLIN, POLLOUT), an error or a hang-up, for at
// most timeoutMs (negative: no limit; 0: look once).  1: ready, 0: time-out, -1: the wait
// failed.
[[nodiscard]] int WaitReady(int fd, short events, int32_t timeoutMs) noexcept;

// The address of a host written as a dotted IPv4 address, exactly as inet_addr reads it
// (INADDR_NONE, all ones, for anything else): the usual four decimal parts are read here,
// every other form by inet_addr itself.
[[nodiscard]] in_addr_t DottedQuad(const char *host) noexcept;

// Milliseconds of the monotonic clock, for deadlines that the wall clock cannot move.
[[nodiscard]] int64_t MonotonicMillis() noexcept;

}  // namespace kgw::net

#endif  // KGW_NET_KSOCKET_INTERNAL_H
