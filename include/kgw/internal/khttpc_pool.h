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

namespace kgw::http {

// Closes every kept connection.  Transfers running in other threads keep the connections
// they hold; those they give back later are kept again.
void ClosePool() noexcept;

// The number of connections kept now.
size_t PoolSize() noexcept;

}  // namespace kgw::http

#endif  // KGW_INTERNAL_KHTTPC_POOL_H
