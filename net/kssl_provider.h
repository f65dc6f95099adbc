/* kssl_provider.h: the entry points of the loadable SSL library, as the SSL layer calls
 * them.  The SSL layer (net/kssl.cpp) looks them up by name; the library itself
 * (sslprovider/, and the fake libraries of the tests) defines them with these types.
 *
 * Results of KSSL_connect, KSSL_read and KSSL_write:
 *   1 or more  done (connect: handshake finished; read/write: bytes delivered/accepted)
 *   0          the peer closed the connection
 *   -1         cannot go on without waiting (call again once the socket is ready)
 *   -2         failure at system level, with errno set (EINPROGRESS/EAGAIN: not finished)
 *   -3         any other failure (also any value not listed here)
 * KSSL_set_host (optional) returns 1 when the name was taken, anything else on failure.
 * KSSL_describe (optional) writes one fact about a session (or, for KSSL_DESCRIBE_LIBRARY
 * with a null session, about the library) into buf as terminated text of at most size - 1
 * bytes and returns its length; -1 when it has nothing to say.  It is for diagnostics only.
 *
 * KSSL_get_state (optional) describes the session after its last call, as a set of bits:
 *   KSSL_STATE_WANT_WRITE   the step that gave -1 can go on only once the socket takes
 *                           bytes (a read that must first send an answer, such as the
 *                           reply to a key update); without the bit it waits for bytes
 *   KSSL_STATE_CLOSE_NOTIFY the peer's closing alert has arrived: a 0 from KSSL_read is the
 *                           end the peer announced, not a connection that was merely cut
 * A library without it is treated as one that always waits for bytes and whose ends are
 * all announced.
 *
 * KSSL_set_port (optional) names the port of the server the next handshake of the session
 * leads to.  Together with the name given to KSSL_set_host it tells the library which
 * server's sessions it may offer again (TLS session resumption): the library keeps the
 * sessions that servers give (TLS 1.3 tickets, TLS 1.2 tickets or session IDs) in its
 * context and offers one on a later handshake only for the same name, port and server
 * name sent, within the session's lifetime; a context is made for one set of verification
 * settings, so a session is never offered under other ones.  Port 0 turns it off for the
 * session.  Returns 1 when the library will keep and offer sessions for it, 0 when not
 * (KSSL_RESUME=0, no name, port 0).  Without it every handshake is a full one.
 * KSSL_set_post_handshake_auth (optional) with on = 1 offers TLS 1.3 post-handshake
 * authentication on the session's next handshakes; the library answers a server's later
 * request for a certificate with none.  Returns 1 when it is offered.  Without it nothing
 * is offered, and such a request fails the connection as the TLS library decides.
 */
#ifndef KGW_NET_KSSL_PROVIDER_H
#define KGW_NET_KSSL_PROVIDER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *(*KsslCtxNewFn)(void);
typedef void (*KsslCtxFreeFn)(void *ctx);
typedef void *(*KsslNewFn)(void *ctx);
typedef void (*KsslSetFdFn)(void *ssl, int fd);
typedef int (*KsslConnectFn)(void *ssl);
typedef int (*KsslReadFn)(void *ssl, void *buf, uint16_t capacity);
typedef int (*KsslWriteFn)(void *ssl, const void *buf, uint16_t count);
typedef void (*KsslFreeFn)(void *ssl);
typedef int (*KsslSetHostFn)(void *ssl, const char *host);
typedef int (*KsslDescribeFn)(void *ssl, int what, char *buf, uint16_t size);

/* What KSSL_describe tells. */
#define KSSL_DESCRIBE_LIBRARY 0  /* the TLS library's name and version (session may be null) */
#define KSSL_DESCRIBE_PROTOCOL 1 /* the protocol of the finished handshake, e.g. TLSv1.3 */
#define KSSL_DESCRIBE_CIPHER 2   /* its cipher suite */
#define KSSL_DESCRIBE_SUBJECT 3  /* the server certificate's subject, one line */
#define KSSL_DESCRIBE_ISSUER 4   /* its issuer, one line */
#define KSSL_DESCRIBE_VERIFY 5   /* why the certificate was not accepted, after a failure */
#define KSSL_DESCRIBE_ERROR 6    /* the TLS library's reason for the last failed handshake */
#define KSSL_DESCRIBE_RESUMED 7  /* "resumed" or "full handshake", after a finished handshake */
#define KSSL_DESCRIBE_ALERT 8    /* the name of the last alert the peer sent that ended the
                                    session (not close_notify or user_canceled), as TLS names
                                    it: "certificate_required" */
#define KSSL_DESCRIBE_TRUST_STORE 9 /* with a null session: why the last KSSL_CTX_new that
                                       failed could not load the trust store (the CA file's
                                       or the system store's reason); -1 when the last
                                       KSSL_CTX_new did not fail for its trust store */
typedef int (*KsslSetPortFn)(void *ssl, uint16_t port);
typedef int (*KsslSetPostHandshakeAuthFn)(void *ssl, int on);
typedef int (*KsslGetStateFn)(void *ssl);

/* The library's own declarations of its entry points (defined by a library that provides
 * them; the SSL layer only looks them up). */
#ifdef KSSL_PROVIDER_PROTOTYPES
#define KSSL_ENTRY __attribute__((visibility("default")))
KSSL_ENTRY void *KSSL_CTX_new(void);
KSSL_ENTRY void KSSL_CTX_free(void *ctx);
KSSL_ENTRY void *KSSL_new(void *ctx);
KSSL_ENTRY void KSSL_set_fd(void *ssl, int fd);
KSSL_ENTRY int KSSL_connect(void *ssl);
KSSL_ENTRY int KSSL_read(void *ssl, void *buf, uint16_t capacity);
KSSL_ENTRY int KSSL_write(void *ssl, const void *buf, uint16_t count);
KSSL_ENTRY void KSSL_free(void *ssl);
KSSL_ENTRY int KSSL_set_host(void *ssl, const char *host);
KSSL_ENTRY int KSSL_describe(void *ssl, int what, char *buf, uint16_t size);
KSSL_ENTRY int KSSL_get_state(void *ssl);
KSSL_ENTRY int KSSL_set_port(void *ssl, uint16_t port);
KSSL_ENTRY int KSSL_set_post_handshake_auth(void *ssl, int on);
#endif

#define KSSL_RESULT_CLOSED 0
#define KSSL_RESULT_AGAIN (-1)
#define KSSL_RESULT_SYSCALL (-2)
#define KSSL_RESULT_FAILED (-3)

#define KSSL_STATE_WANT_WRITE 0x1
#define KSSL_STATE_CLOSE_NOTIFY 0x2

#ifdef __cplusplus
}
#endif

#endif /* KGW_NET_KSSL_PROVIDER_H */
