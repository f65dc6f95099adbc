/* kssl.h: SSL sessions over the loadable SSL library (module kssl of the network transport).
 *
 * A KSSLSession runs a session of the SSL library over the descriptor of a connected
 * KSSocket (ksocket.h): it performs the handshake within a time-out, writes whole buffers
 * and reads what has arrived, with the socket layer's codes and time-out conventions
 * (milliseconds; negative means no limit).  The session never owns the descriptor: the
 * KSSocket that holds it closes it.
 *
 * The SSL library is a separate shared library, loaded at the first KSSLNew of the process
 * by file name: "kssl_us.so", else "kssl_exp.so", each found by the dynamic loader's
 * normal search (kgw_url.so carries an $ORIGIN run path, so a library installed beside it
 * is found) or, failing that, in the folder that holds kgw_url.so itself.  Its entry
 * points KSSL_CTX_new, KSSL_CTX_free, KSSL_new, KSSL_set_fd, KSSL_connect, KSSL_read,
 * KSSL_write and KSSL_free are required; KSSL_set_host, KSSL_get_state, KSSL_describe,
 * KSSL_set_port and KSSL_set_post_handshake_auth are optional (without the first no server
 * name is sent and none is checked; without the second every unfinished step waits for the
 * socket to become readable, and every end of the data counts as announced by the peer;
 * without the third the notes say less and a trust store that fails counts as no library;
 * without the last two no session is resumed and post-handshake authentication is not
 * offered).  A failed load leaves SSL unavailable for the life of the process.  All
 * sessions share one context of the library.
 *
 * Threads: loading, making the shared context and KSSLFinish run under one lock.  A
 * context lives until KSSLFinish has been called and the last session made from it is
 * freed, so KSSLFinish in one thread never pulls the context from under another thread's
 * session.  A session is used by one thread at a time.
 */
#ifndef KGW_KSSL_H
#define KGW_KSSL_H

#include <stdint.h>

#include "kgw/kgw_api.h"
#include "kgw/ksocket.h"

KGW_EXTERN_C_BEGIN

/* The SSL layer returns the socket layer's codes (KS_OK, KS_ERR_FAILED for a failure the
 * library reports, KS_ERR_INVALID, KS_ERR_NOMEM, KS_ERR_CLOSED, KS_ERR_TIMEOUT) and adds
 * these rows XX(name, value, message): */
#define KSSL_CODES(XX)                                                                     \
  XX(KSSL_ERR_NOLIB, -2,                                                                   \
     "the SSL library is not available (not found, an entry point missing, no context, "   \
     "or an earlier attempt failed)")                                                      \
  XX(KSSL_ERR_NOCONTEXT, -22,                                                              \
     "the shared context could not be made (internal to the loader; KSSLNew reports it "   \
     "as KSSL_ERR_NOLIB)")                                                                 \
  XX(KSSL_ERR_CAFILE, -1302,                                                               \
     "the trust store could not be loaded: the CA file (KSSL_CA_FILE) is missing, "        \
     "unreadable or holds no PEM certificate (or the system store failed)")
KGW_DECLARE_CODES(KSSL_CODES)

/* The file names tried, in this order. */
#define KSSL_LIBRARY_NAME "kssl_us.so"
#define KSSL_LIBRARY_FALLBACK "kssl_exp.so"

/* Longest host name accepted by KSSLSetHost. */
#define KSSL_MAX_HOST 255

/* Longest text of KSSLGetLoadMessages: the loader's reasons for every file tried. */
#define KSSL_MAX_LOAD_MESSAGES 1024

/* Longest reason kept for a trust store that could not be loaded. */
#define KSSL_MAX_STORE_REASON 512

struct KSSLContextRef;

/* The session object.  The first two fields are the session handle of the library and the
 * descriptor (-1 before KSSLConnect); the others tie the session to the context it was
 * made from and to the server's port, and belong to this layer. */
typedef struct KSSLSession {
  void *handle;
  int32_t fd;
  struct KSSLContextRef *context;
  uint16_t port; /* the server's port for resumed sessions; 0: none named */
} KSSLSession;

/* Makes a session, loading the SSL library and making the shared context first if needed.
 * Returns KS_OK (*out receives the session; release it with KSSLFree), KSSL_ERR_NOLIB (no
 * SSL library; checked before out, so *out is untouched), KSSL_ERR_CAFILE (the library is
 * there but its trust store could not be loaded: the diagnostic note names the file and
 * the reason; the failure holds, without a new attempt, until KSSL_CA_FILE or KSSL_VERIFY
 * change; *out untouched), KS_ERR_INVALID (out null) or KS_ERR_NOMEM (no memory, or the
 * library made no session; *out stays null).
 *
 * Sessions are resumed: a library that provides KSSL_set_port keeps the TLS sessions that
 * servers give in its context and offers them again on a later handshake to the same host
 * name and port (the port is named by the HTTP client; a caller of this interface that
 * names none gets full handshakes) under the same verification settings; KSSL_RESUME=0 in
 * the environment, read with KSSL_CA_FILE and KSSL_VERIFY, turns that off.  Every session
 * also offers TLS 1.3 post-handshake authentication when the library provides
 * KSSL_set_post_handshake_auth, and answers a server's request with no certificate. */
KGW_API int KSSLNew(KSSLSession **out) KGW_NOEXCEPT;

/* Releases the library's session and the object; null does nothing.  The socket stays
 * open.  Freeing the last session of a context that KSSLFinish retired releases it. */
KGW_API void KSSLFree(KSSLSession *session) KGW_NOEXCEPT;

/* Ends the process-wide use of the library when it is loaded: the shared context is
 * released (at once, or when its last live session is freed) and the next KSSLNew loads
 * the library again and makes a new context.  Does nothing in any other state. */
KGW_API void KSSLFinish(void) KGW_NOEXCEPT;

/* Names the server for the next handshake of session: sent as SNI for a host name
 * (without a trailing dot, not for an IP literal) and checked against the server's
 * certificate (an IP literal against its IP addresses).  Call it before KSSLConnect.
 * Returns KS_OK (also when the library has no KSSL_set_host: then nothing is sent or
 * checked), KS_ERR_INVALID (session or host null, host empty or longer than
 * KSSL_MAX_HOST) or KS_ERR_FAILED (the library refused the name). */
KGW_API int KSSLSetHost(KSSLSession *session, const char *host) KGW_NOEXCEPT;

/* Performs the handshake over fd (the descriptor of a connected KSSocket) within
 * timeoutMs.  Each unfinished step waits for the socket to become readable (or writable,
 * when the library says the step must send) for at most one second; the time actually
 * waited is deducted from the time-out.
 * Returns KS_OK, KS_ERR_INVALID (session null or fd -1), KS_ERR_FAILED (the handshake
 * failed, e.g. a certificate that fails verification), KS_ERR_CLOSED (the peer closed) or
 * KS_ERR_TIMEOUT (not finished in time; a time-out of 0 or below gives it at once).  A
 * session that served an earlier connection may be connected again. */
KGW_API int KSSLConnect(KSSLSession *session, int fd, int32_t timeoutMs) KGW_NOEXCEPT;

/* Writes all length bytes of buf through the session, waiting for writability (timeoutMs
 * afresh) before each write of the library.
 * Returns KS_OK only when every byte was accepted; KS_ERR_INVALID (session or buf null, or
 * not connected), KS_ERR_TIMEOUT (not writable in time, or the library could not go on
 * without waiting), KS_ERR_CLOSED or KS_ERR_FAILED. */
KGW_API int KSSLWrite(KSSLSession *session, const void *buf, uint16_t length,
                      int32_t timeoutMs) KGW_NOEXCEPT;

/* Reads up to capacity bytes of what has arrived.  Bytes the library already holds are
 * delivered at once; otherwise the read waits for the socket, within timeoutMs in all
 * (records without data, such as session tickets, do not end the wait).  The wait is for
 * the socket to become readable, or writable while the library must send before it can
 * read on (the answer to the peer's key update, for one), so a peer that sends without
 * reading never makes the read spin.  *outLength is set to 0 first and to the count read
 * on success.
 * Returns KS_OK with *outLength >= 1; KS_ERR_INVALID (session, buf or outLength null, or
 * not connected), KS_ERR_TIMEOUT (nothing arrived in time), KS_ERR_CLOSED (the peer
 * closed: the end of the data; KSSLClosedCleanly tells whether the peer announced it) or
 * KS_ERR_FAILED. */
KGW_API int KSSLRead(KSSLSession *session, void *buf, uint16_t capacity, uint16_t *outLength,
                     int32_t timeoutMs) KGW_NOEXCEPT;

/* After KSSLRead gave KS_ERR_CLOSED: 1 when the peer ended the data with its closing alert
 * (close_notify), or when the SSL library cannot tell (it lacks KSSL_get_state); 0 when the
 * connection just ended, which is also what an attacker who cuts the connection produces,
 * so data of unknown length that ends so may be incomplete.  0 for a null session or one
 * that was never connected. */
KGW_API int KSSLClosedCleanly(const KSSLSession *session) KGW_NOEXCEPT;

/* The dynamic loader's text for its last failure (why a library file or entry point could
 * not be loaded), or null.  The loader's own text when it has one for the calling thread,
 * else the text the SSL layer kept of its failed load.  The text is not the caller's. */
KGW_API const char *KSSLGetMessage(void) KGW_NOEXCEPT;

/* After a failed load of the SSL library: the loader's reason for every file tried, in the
 * order tried ("kssl_us.so: wrong ELF class: ELFCLASS64; kssl_exp.so: cannot open shared
 * object file: No such file or directory"), written to buf as terminated text of at most
 * size - 1 bytes (KSSL_MAX_LOAD_MESSAGES is always enough).  Returns the length written,
 * 0 (buf empty when size > 0) when no load has failed, or KS_ERR_INVALID for a null buf. */
KGW_API int KSSLGetLoadMessages(char *buf, uint32_t size) KGW_NOEXCEPT;

KGW_EXTERN_C_END

#endif /* KGW_KSSL_H */
