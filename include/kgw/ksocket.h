/* ksocket.h: TCP connections with time-outs (module ksocket of the network transport).
 *
 * A KSSocket opens a connection (IPv6 or IPv4) to a host and port within a time-out, writes whole
 * buffers, reads what has arrived and closes.  Every wait is a readiness wait (poll) on the
 * connection's descriptor, bounded by the caller's time-out in milliseconds: a negative
 * time-out means no limit, 0 means the state is looked at once without waiting.  The
 * descriptor is non-blocking from the connect on, so the SSL layer (kssl.h) can run its
 * sessions over it.  Descriptors of any number are handled (no fixed descriptor set).
 *
 * A socket object is used by one thread at a time.  The only process-wide effect is that
 * the first KSOpen of each object sets the broken-pipe signal (SIGPIPE) to be ignored, so a
 * write to a connection the peer has closed fails with KS_ERR_IO instead of ending the
 * process.
 */
#ifndef KGW_KSOCKET_H
#define KGW_KSOCKET_H

#include <stdint.h>

#include "kgw/kgw_api.h"

KGW_EXTERN_C_BEGIN

/* Status codes of the socket layer, shared by the SSL layer (which adds KSSL_CODES), as
 * XX(name, value, message) rows.  KS_ERR_NOSTACK is never produced by this layer; it is
 * named because the HTTP client's translation (KHC_ERR_NOSTACK) starts from it. */
#define KS_CODES(XX)                                                                       \
  XX(KS_ERR_FAILED, -1201,                                                                 \
     "the socket could not be created or prepared, the connection attempt failed "         \
     "(refused, unreachable), or a readiness wait failed during a write or read")          \
  XX(KS_ERR_INVALID, -1202,                                                                \
     "no socket object, host, buffer or out length, or the socket holds no connection")    \
  XX(KS_ERR_NOMEM, -1203, "no memory for the socket object")                               \
  XX(KS_ERR_CLOSED, -1204, "the peer closed the connection: a read delivered no bytes")    \
  XX(KS_ERR_NOSTACK, -1205, "the network protocol stack is missing or unusable")           \
  XX(KS_ERR_TIMEOUT, -1206, "not ready within the time-out, or a read found no data")      \
  XX(KS_ERR_NOHOST, -1207, "the host name could not be resolved")                          \
  XX(KS_ERR_IO, -1208, "a write or read failed")
KGW_DECLARE_CODE(KS_OK, 0)
KGW_DECLARE_CODES(KS_CODES)

/* The smallest receive buffer a connection has.  It is asked for (SO_RCVBUF) only where the
 * system's default for a new socket, learnt once per process, is smaller: a larger default
 * is left alone, since a size that is set also stops the system from growing the buffer
 * while data streams in. */
#define KS_RECEIVE_BUFFER 65536

/* The socket object.  Fields in this order; made by KSNew, released by KSFree. */
typedef struct KSSocket {
  int32_t fd;               /* the connected descriptor; -1 when holding no connection */
  uint8_t signalPrepared;   /* 1 once SIGPIPE was set to be ignored for this object */
} KSSocket;

/* Makes a socket object without connection.  *out is set to null first and receives the
 * object on success (release it with KSFree).
 * Returns KS_OK, KS_ERR_INVALID (out is null) or KS_ERR_NOMEM (*out stays null). */
KGW_API int KSNew(KSSocket **out) KGW_NOEXCEPT;

/* Closes any connection of sock, then releases the object; null does nothing. */
KGW_API void KSFree(KSSocket *sock) KGW_NOEXCEPT;

/* Connects sock to host and port, waiting at most timeoutMs for the connection (negative:
 * no limit).  host is a dotted IPv4 address or an IPv6 address (bare, or in the brackets of
 * a URL, with or without a zone after a '%': "fe80::1%eth0", an interface name or number),
 * both used without the resolver, or a name: the name stands for every address getaddrinfo
 * gives for it (at most 32), its two families taken in turn (IPv6, IPv4, IPv6... when the
 * first address is IPv6), each in getaddrinfo's order, all tried within the one time-out.
 * The next address is tried as soon as an attempt fails, or beside a pending attempt once
 * that has waited its share of the time-out (at most 250 ms); at most 16 attempts wait at
 * once (an attempt that fails gives its place back); the first connection made wins and
 * every other attempt is closed.
 * Any connection the object held is closed first.
 * Returns KS_OK (the connection stands: the socket can be written and read),
 * KS_ERR_INVALID (sock or host null), KS_ERR_FAILED (socket, options or connect failed, at
 * once or once the attempt ended: a refused connection, an unreachable host; for a name,
 * every address failed so), KS_ERR_NOHOST (no such host, no address, or a zone that names
 * no interface) or KS_ERR_TIMEOUT (an attempt was still pending, or an address not yet
 * tried, when the time ran out).  On any failure the object holds no connection
 * (descriptor -1) and nothing is left open. */
KGW_API int KSOpen(KSSocket *sock, const char *host, uint16_t port, int32_t timeoutMs) KGW_NOEXCEPT;

/* The descriptor of the connection, -1 when not connected (also for a null socket). */
KGW_API int KSGetFD(const KSSocket *sock) KGW_NOEXCEPT;

/* Address families reported by KSGetPeerAddress. */
#define KS_FAMILY_IPV4 4
#define KS_FAMILY_IPV6 6

/* Room for the longest address text of KSGetPeerAddress, terminating zero included. */
#define KS_ADDRESS_TEXT 46

/* The address the connection of sock reached (the proxy's when the caller went through
 * one): *family (may be null) receives KS_FAMILY_IPV4 or KS_FAMILY_IPV6 and text the
 * address in its numeric form ("127.0.0.1", "::1"), terminated, within size bytes
 * (KS_ADDRESS_TEXT always suffices).
 * Returns KS_OK; KS_ERR_INVALID (sock or text null, size 0, or no connection) or
 * KS_ERR_FAILED (the system cannot tell, or text is too small).  On failure *family is 0
 * and text is empty (when size is at least 1). */
KGW_API int KSGetPeerAddress(const KSSocket *sock, int *family, char *text,
                             uint16_t size) KGW_NOEXCEPT;

/* Shuts down both directions and closes the descriptor (set to -1).  Does nothing for null
 * or a socket without connection. */
KGW_API void KSClose(KSSocket *sock) KGW_NOEXCEPT;

/* Writes all length bytes of buf, waiting for writability before each system write, each
 * wait bounded by timeoutMs afresh.  A length of 0 writes nothing.
 * Returns KS_OK only when every byte was handed to the system; KS_ERR_INVALID (sock or buf
 * null, or no connection, also for length 0), KS_ERR_FAILED (the wait failed),
 * KS_ERR_TIMEOUT (not writable in time) or KS_ERR_IO (the write failed, e.g. the peer has
 * closed).  On failure an unknown part of the buffer may have been sent. */
KGW_API int KSWrite(KSSocket *sock, const void *buf, uint16_t length, int32_t timeoutMs) KGW_NOEXCEPT;

/* Waits once (at most timeoutMs) for data and reads once, up to capacity bytes, into buf.
 * *outLength is set to 0 first and to the count read on success.
 * Returns KS_OK with *outLength >= 1; KS_ERR_INVALID (sock, buf or outLength null, or no
 * connection), KS_ERR_FAILED (the wait failed), KS_ERR_TIMEOUT (nothing arrived in time;
 * the caller may try again), KS_ERR_CLOSED (the peer closed: the regular end of the data)
 * or KS_ERR_IO (the read failed).  A partial read returns at once with what arrived. */
KGW_API int KSRead(KSSocket *sock, void *buf, uint16_t capacity, uint16_t *outLength,
                   int32_t timeoutMs) KGW_NOEXCEPT;

KGW_EXTERN_C_END

#endif /* KGW_KSOCKET_H */
