// khttpc_pool.h: the HTTP client's pool of kept connections, as the driver sees it (not
// exported).
//
// Connections that a transfer with keep-alive has read to their end wait in one pool of
// the process for the next transfer to the same server.  The driver empties it when its
// last driver object is freed; the library empties it at unload.
#ifndef KGW_INTERNAL_KHTTPC_POOL_H
#define KGW_INTERNAL_KHTTPC_POOL_H

#ifndef __cplusplus
#error "khttpc_pool.h is the library's internal C++ client interface"
#endif

#include <cstddef>

#include "kgw/khttpc.h"

namespace kgw::http {

// Closes every kept connection.  Transfers running in other threads keep the connections
// they hold; those they give back later are kept again.
void ClosePool() noexcept;

// The number of connections kept now.
size_t PoolSize() noexcept;

// The client each thread keeps between its documents (khttpc_kept.cpp).  TakeThreadClient
// hands out the calling thread's idle client, or a new one (KHCNew's codes; *out is null
// on failure).  KeepThreadClient does everything KHCFree does but release the memory (the
// connection closed or given back, the use of the SSL layer ended, the authentication
// state dropped) and keeps the client, in the state KHCNew makes, for the thread's next
// document; a client it cannot keep is released.  DropThreadClients releases the idle
// clients of every thread (the driver calls it with ClosePool); the library's unload and
// each thread's end release them as well.
[[nodiscard]] int TakeThreadClient(KHCClient **out) noexcept;
void KeepThreadClient(KHCClient *client) noexcept;
void DropThreadClients() noexcept;
// How many threads hold an idle client now (for the tests).
size_t IdleThreadClients() noexcept;

}  // namespace kgw::http

#endif  // KGW_INTERNAL_KHTTPC_POOL_H
