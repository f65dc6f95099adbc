// kssl_peer.h: what the HTTP client tells the SSL layer about a connection, and what it
// asks of it, beyond the exported interface (not exported).
//
// A TLS session that a server gave is offered again only to the same server: the SSL layer
// knows the host name (KSSLSetHost) but not the port, which the client names here.  And a
// client that keeps connections must not hand a connection made under one set of trust
// settings to a transfer under another: CurrentTrust tells the settings in force, as the
// SSL library reads them.
#ifndef KGW_INTERNAL_KSSL_PEER_H
#define KGW_INTERNAL_KSSL_PEER_H

#ifndef __cplusplus
#error "kssl_peer.h is the library's internal C++ SSL interface"
#endif

#include <cstdint>

#include "kgw/kssl.h"

namespace kgw::net {

// Longest CA file name of a trust identity (the longest path).
constexpr int kMaxCaFile = 4095;

// The settings that decide whom a TLS connection trusts.
struct TrustIdentity {
  bool verify;                 // KSSL_VERIFY is not "0"
  char caFile[kMaxCaFile + 1];  // KSSL_CA_FILE; empty: the system store (always empty
                                // when verify is off, where no store is used)
};

// The trust settings in force now, read from the environment as the SSL library reads
// them when it makes its context.  false when KSSL_CA_FILE is longer than kMaxCaFile
// (*out then holds verify and an empty caFile; no context can be made for it).
[[nodiscard]] bool CurrentTrust(TrustIdentity *out) noexcept;

// True when a and b trust the same servers.
[[nodiscard]] bool SameTrust(const TrustIdentity &a, const TrustIdentity &b) noexcept;

// Names the port of the server that the next handshakes of session lead to (the origin's,
// also through a proxy's tunnel), so that the library may offer the sessions kept for that
// host name and port.  0 names none: every handshake is then a full one.
void SetServerPort(KSSLSession *session, uint16_t port) noexcept;

}  // namespace kgw::net

#endif  // KGW_INTERNAL_KSSL_PEER_H
