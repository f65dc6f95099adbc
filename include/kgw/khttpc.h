/* khttpc.h: the HTTP/1.0 client.
 *
 * A pump-driven client that fetches one document at a time, directly or through a proxy,
 * over plain TCP or over an SSL session (inside a CONNECT tunnel when a proxy is used).
 * A caller starts a transfer with KHCGet (or KHCHead) and then calls KHCService again and
 * again; each call performs one step (SSL handshake, request, reply head, one body piece)
 * and returns the client's state: 1 to 5 while the transfer goes on, 0 once it is complete,
 * a negative KHC_ERR_* code once it failed.  Every read of a step waits at most the time
 * the caller passes to KHCService.
 *
 * Typical use:
 *
 *   KHCClient *c;  KHCChunk chunk;  int rc;
 *   if (KHCNew(&c) == 0) {
 *     rc = KHCGet(c, "http://127.0.0.1:8080/doc", "Agent/1.0", NULL, NULL);
 *     if (rc == 0)
 *       while ((rc = KHCService(c, &chunk, 90000)) > 0)
 *         if (chunk.data) append(chunk.data, chunk.length);   (copy before the next call)
 *     if (rc == 0) { KHCInfo info; KHCGetInfo(c, &info); ... }
 *     KHCFree(c);
 *   }
 *
 * Settings (proxy, exclusion list, time-outs, read size, followed redirects, keep-alive,
 * the cap per server) are process-wide and shared by every client; their setters change them under a lock and every step of
 * every client works on a consistent copy, so they may be called while other threads run
 * transfers (a running transfer sees the new values from its next step on).
 *
 * The proxy connection order is read from the environment variable KORVANE_GWY_PROXY_FLAG
 * at every request (KHC_PROXY_FIRST, KHC_DIRECT_FIRST, KHC_DIRECT_ONLY; anything else
 * counts as KHC_PROXY_FIRST).
 *
 * Time limits: connecting and the SSL handshake take at most the connect time-out; each
 * write at most the time-out.  Once the request is sent, the whole reply head (status line
 * to the empty line) must arrive within the time-out, however the peer spaces its bytes;
 * after the head, the time-out is the limit of inactivity: a read that comes back empty
 * once the time-out has passed since the last data fails the transfer.  KHCSetMaxTime can
 * bound the whole transfer as well.  Each of these ends the transfer with KHC_ERR_TIMEOUT.
 *
 * A client is used by one thread at a time; different clients may run in different
 * threads at once.  No function here throws or lets an exception out.
 */
#ifndef KGW_KHTTPC_H
#define KGW_KHTTPC_H

#include <stddef.h>
#include <stdint.h>

#include "kgw/kgw_api.h"
#include "kgw/ksocket.h"
#include "kgw/kssl.h"

KGW_EXTERN_C_BEGIN

/* Status codes of the client (KHC_OK, 0, is success), as XX(name, value, message) rows. */
#define KHC_CODES(XX)                                                                      \
  XX(KHC_ERR_FAILED, -1201,                                                                \
     "reply status not 2xx (other than below), redirect to the same URL, too many "       \
     "follow-up requests or interim (1xx) replies, a Content-Length past 32 bits, "       \
     "socket or SSL failure, or a ranged request")                                         \
  XX(KHC_ERR_BADARG, -1202, "a required argument is null")                                 \
  XX(KHC_ERR_NOMEM, -1203, "memory could not be obtained")                                 \
  XX(KHC_ERR_BADURL, -1204,                                                                \
     "the URL is empty, has no host, is too long or holds a control character, or a "     \
     "host in brackets is not an IPv6 address or not closed")                              \
  XX(KHC_ERR_EOF, -1205,                                                                   \
     "the connection ended inside the head, the head passed KHC_MAX_HEAD, the body "      \
     "length differs from Content-Length, a chunked body is malformed or ended before "   \
     "its last chunk, Content-Length is not one number, or the body is in a transfer "    \
     "coding other than one final chunked")                                                \
  XX(KHC_ERR_NOSTACK, -1206, "the network protocol stack is missing")                      \
  XX(KHC_ERR_TIMEOUT, -1207, "a connect, write or read took longer than allowed")          \
  XX(KHC_ERR_HOSTNAME, -1208, "the host name could not be resolved")                       \
  XX(KHC_ERR_NETIO, -1209, "reading from or writing to the connection failed")             \
  XX(KHC_ERR_UNAUTHORIZED, -1210, "401, and no (further) usable credentials")              \
  XX(KHC_ERR_FORBIDDEN, -1211, "403")                                                      \
  XX(KHC_ERR_NOTFOUND, -1212, "404")                                                       \
  XX(KHC_ERR_NOSSL, -1300, "the SSL library could not be loaded")                          \
  XX(KHC_ERR_SSLCONNECT, -1301, "the proxy did not open the tunnel for an https: URL")    \
  XX(KHC_ERR_CAFILE, -1302,                                                                \
     "the SSL library's trust store could not be loaded (KSSL_CA_FILE missing, "           \
     "unreadable or not PEM)")                                      \
  XX(KHC_ERR_NOGSSAPI, -1303,                                                              \
     "a listed host asked for Negotiate and the GSS-API library could not be loaded")
KGW_DECLARE_CODE(KHC_OK, 0)
KGW_DECLARE_CODES(KHC_CODES)

/* States of a client, as KHCService returns them (negative: an error code). */
#define KHC_DONE 0
#define KHC_SSL_CONNECT 1
#define KHC_SEND_REQUEST 2
#define KHC_READ_REPLY 3
#define KHC_READ_BODY 4
#define KHC_STOPPED 5

/* Proxy modes, the values of KORVANE_GWY_PROXY_FLAG. */
#define KHC_PROXY_FIRST 0  /* through the proxy when the host is proxied, else directly */
#define KHC_DIRECT_FIRST 1 /* directly; through the proxy when that cannot be opened */
#define KHC_DIRECT_ONLY 2  /* directly only */

/* Limits of the client. */
#define KHC_HOST_SIZE 256        /* host buffer: at most 255 characters of host name */
#define KHC_MAX_URL 32767        /* longest URL accepted, in characters */
#define KHC_MAX_FOLLOWUPS 10     /* redirects, credential retries and proxy repeats for one
                                    KHCGet/KHCHead together; one more fails with KHC_ERR_FAILED */
#define KHC_AUTH_BUFFER_SIZE 128 /* size of each buffer handed to the KHCAuthFunc */
#define KHC_MAX_HEAD 65536       /* longest reply head, its empty line included; a head
                                    still without its empty line then fails with KHC_ERR_EOF */
#define KHC_MAX_CHUNK_LINE 4096  /* longest chunk-size line of a chunked body, extensions
                                    and line end included */
#define KHC_MAX_TRAILER 16384    /* longest trailer of a chunked body */
#define KHC_MAX_INTERIM 16       /* interim (1xx) replies skipped before the final reply of one
                                    request; one more fails with KHC_ERR_FAILED */
#define KHC_MAX_INTERIM_BYTES 65536 /* their heads together, empty lines included; more fails
                                       with KHC_ERR_FAILED */
#define KHC_CAUSE_SIZE 192       /* the cause a failed transfer keeps for its diagnostic note,
                                    terminating zero included */
#define KHC_FRAMING_NOTE_SIZE 128 /* the description of a reply head's unusable framing,
                                     terminating zero included */
#define KHC_NEGOTIATE_SIZE 256   /* the HTTP_NEGOTIATE host list, terminating zero included */
#define KHC_GSSAPI_LIBRARY "libgssapi_krb5.so.2" /* the GSS-API library's file */

/* The status of a reply whose status line carries a number of other than three digits:
 * such a reply is not understood and fails with KHC_ERR_FAILED. */
#define KHC_STATUS_INVALID (-1)

/* Redirect statuses followed, the values of KHCSetRedirects. */
#define KHC_REDIRECTS_DEFAULT 0 /* 301 and 302 */
#define KHC_REDIRECTS_ALL 1     /* also 303, 307 and 308 */

/* The credentials callback.  Called when a server answers 401 with a realm: it returns 0
 * after writing a user name and a password (each terminated, at most size - 1 characters)
 * into the two buffers, any other value when it has none.  The client terminates both
 * buffers at size - 1 itself before reading them. */
typedef int16_t (*KHCAuthFunc)(void *authArg, const char *host, uint16_t port,
                               const char *realm, char *user, uint16_t userSize,
                               char *password, uint16_t passwordSize);

struct KHCAuthState; /* opaque: the transfer's authentication state */
/* A connection of the client (opaque): the socket, the SSL session over it and what it
 * leads to.  A transfer borrows one and gives it back at its end. */
struct KHCConnection;

/* One client, made by KHCNew and released by KHCFree.  Its fields belong to the client:
 * callers read them through KHCGetInfo and never write them.  Owned strings are null when
 * absent.  isSSL survives a reset (each KHCGet/KHCHead resets the rest); socket and ssl
 * point into the connection a transfer holds and are null once it has given it back. */
typedef struct KHCClient {
  KSSocket *socket;       /* the socket of the borrowed connection; null while none */
  KSSLSession *ssl;       /* the SSL session of the borrowed connection; null while none
                             or while it is a plain one */
  uint8_t isSSL;          /* the current URL is https: */
  uint8_t *readBuffer;    /* readBufferSize bytes, allocated at the first read of a reply
                             and kept while the read size stays */
  uint32_t bodyCount;     /* body bytes received so far */
  uint8_t isHead;         /* 1 for HEAD, 0 for GET */
  int16_t state;          /* KHC_DONE ... KHC_STOPPED, or the negative code of a failure */
  uint32_t deadline;      /* clock seconds after which a read bringing nothing fails */
  char *userAgent;
  uint8_t proxied;        /* the socket leads to the proxy, not to the origin server */
  char *proxyAuth;        /* base64 of proxy user:password; null when the proxy has no user */
  KHCAuthFunc authFunc;
  void *authArg;
  char *authorization;    /* base64 credentials for the origin server, after a 401 */
  char *url;              /* the URL as given */
  char *host;             /* KHC_HOST_SIZE bytes: the origin host (an IPv6 address without
                             the brackets of the URL) */
  uint16_t port;          /* the origin port (80 or 443 unless the URL names one) */
  char *path;             /* after the host's '/', without that '/' and without fragment */
  int16_t status;         /* HTTP status of the reply; 0 when none was read */
  char *reason;
  uint32_t contentLength; /* Content-Length (0: unknown); the body's size once it ended */
  char *contentType;
  char *contentEncoding;
  char *contentLanguage;
  char *expires;
  char *lastModified;
  char *location;
  char *wwwAuthenticate;
  /* Appended after the fields above (nothing outside the client allocates a KHCClient): */
  uint16_t readBufferSize; /* the size readBuffer was allocated with */
  uint16_t followUps;      /* follow-up requests made since KHCGet/KHCHead */
  uint8_t sslOpen;         /* the SSL session runs over the current connection */
  /* Times of the diagnostic notes (kgw_diag.h), monotonic milliseconds, kept only while a
   * hook is installed: the start of the transfer, the last request sent, its first reply
   * byte. */
  uint32_t diagStartMs;
  uint32_t diagSentMs;
  uint32_t diagFirstByteMs;
  int64_t headDeadlineMs;  /* monotonic ms by which the reply head being read must be
                              complete; 0 while no head is awaited */
  int64_t endDeadlineMs;   /* monotonic ms by which the whole transfer must end (the
                              maximum time); 0 without a bound */
  /* A head longer than readBuffer is read into headBuffer (up to KHC_MAX_HEAD bytes); it
   * holds the first body bytes until the next KHCService call and is then released. */
  uint8_t *headBuffer;
  uint32_t headBufferSize;
  /* The body arrives in chunked framing (Transfer-Encoding: chunked), decoded as it is
   * read: where the decoder stands, the bytes left of the current chunk, and the bytes of
   * the current size line or of the trailer read so far. */
  uint8_t chunked;
  uint8_t chunkPhase;
  uint32_t chunkLeft;
  uint32_t chunkLineBytes;
  uint32_t chunkTrailerBytes;
  /* The reply named its length (Content-Length with digits), so a length of 0 is that
   * length and not "unknown". */
  uint8_t lengthAnnounced;
  /* A reply head whose framing no body can be read by: KHC_ERR_EOF for a Content-Length
   * that is not one number or a transfer coding other than one final chunked,
   * KHC_ERR_FAILED for a Content-Length past 32 bits, 0 when its framing is sound; and
   * what was wrong, for the note of the failure. */
  int16_t framingCode;
  char framingNote[KHC_FRAMING_NOTE_SIZE];
  /* Interim (1xx) replies skipped before the final reply of the current request, and the
   * bytes of their heads. */
  uint16_t interimReplies;
  uint32_t interimBytes;
  /* The transfer has been on https in its chain of requests (KHCGet/KHCHead and their
   * follow-ups): from then on no origin credentials are answered over plain http. */
  uint8_t beenOnTls;
  /* The maximum time of this transfer in seconds (0: none), for the note of its end. */
  uint32_t maxTimeSeconds;
  /* Why the transfer failed, in words, for the "failed:" diagnostic note; empty when no
   * cause was recorded (or no hook is installed). */
  char failCause[KHC_CAUSE_SIZE];
  /* What the transfer keeps of its authentication between its requests (the answer of a
   * scheme other than Basic, Digest's nonce count, the Kerberos context); made at the first
   * 401 that is answered, released by KHCFree. */
  struct KHCAuthState *authState;
  /* The connection the current transfer has borrowed (null when it holds none); socket
   * and ssl above point at its socket and SSL session meanwhile. */
  struct KHCConnection *connection;
  /* Keep-alive (KHCSetKeepAlive) as it stood when the transfer's request started. */
  uint8_t keepAlive;
  /* What the reply head says about its connection: its HTTP version (10 for 1.0, 11 for
   * 1.1; 0 without a status line), whether it said Connection: close or keep-alive, and
   * the seconds of Keep-Alive: timeout= (0 when not given). */
  uint8_t replyVersion;
  uint8_t replyCloses;
  uint8_t replyKeepsAlive;
  uint32_t keepAliveTimeout;
  /* The connection may not serve another request: bytes came after the end of the reply. */
  uint8_t reuseRefused;
  /* The connection came from the pool, and the request was already sent once more on a
   * new connection after a kept one had been closed by the server. */
  uint8_t connectionReused;
  uint8_t resent;
  /* No byte of the reply had come when the connection ended or failed. */
  uint8_t replyUnstarted;
  /* The texts of a reply head (reason and every header value but WWW-Authenticate's,
   * which is joined across lines) stand in this one block instead of a block each: it
   * holds replyTextSize bytes, of which the first replyTextUsed are taken.  ClearReply
   * lets go of the texts; the block itself is kept for the client's life. */
  char *replyText;
  uint32_t replyTextSize;
  uint32_t replyTextUsed;
  /* The texts of the current request stand in requestText: the URL and the user agent as
   * given, the host (KHC_HOST_SIZE bytes) and the path.  Get lays out the next request's
   * in spareText, since its caller may hand it texts of the current request, and the two
   * blocks then change places.  Both are kept for the client's life, and so is readBuffer,
   * so that a client that serves one document after another allocates them once.  A URL
   * too long to be split is kept in longUrl instead, for the failure's information. */
  char *requestText;
  uint32_t requestTextSize;
  char *spareText;
  uint32_t spareTextSize;
  char *longUrl;
  /* A connection object that served an earlier request and was not kept, closed and
   * cleared, for the client's next connection (null when none). */
  struct KHCConnection *spareConnection;
} KHCClient;

/* The reply information that KHCGetInfo copies out.  The pointers are borrowed from the
 * client and stay valid until the next KHCGet, KHCHead or KHCFree on it. */
typedef struct KHCInfo {
  const char *url;
  const char *host;
  uint16_t port;
  const char *path;
  int16_t status;
  const char *reason;
  uint32_t contentLength;
  const char *contentType;
  const char *contentEncoding;
  const char *contentLanguage;
  const char *expires;
  const char *lastModified;
} KHCInfo;

/* The body piece of one KHCService call.  data points into the client's read buffer (null
 * when the call delivered no bytes, so also whenever length is 0) and is overwritten by
 * the next KHCService call: copy the bytes first. */
typedef struct KHCChunk {
  const uint8_t *data;
  uint32_t length;   /* bytes at data */
  uint32_t offset;   /* body bytes delivered before this call */
  uint32_t total;    /* body bytes received so far, these included */
  uint32_t expected; /* Content-Length as known after this call (0 while unknown) */
} KHCChunk;

KGW_ASSERT_LAYOUT32(sizeof(KHCChunk) == 20, "KHCChunk is 20 bytes");
KGW_ASSERT_LAYOUT32(offsetof(KHCChunk, expected) == 16, "KHCChunk expected at 16");
KGW_ASSERT_LAYOUT32(sizeof(KHCInfo) == 48, "KHCInfo is 48 bytes");
KGW_ASSERT_LAYOUT32(offsetof(KHCInfo, port) == 8, "KHCInfo port at 8");
KGW_ASSERT_LAYOUT32(offsetof(KHCInfo, status) == 16, "KHCInfo status at 16");
KGW_ASSERT_LAYOUT32(offsetof(KHCInfo, contentLength) == 24, "KHCInfo contentLength at 24");
KGW_ASSERT_LAYOUT32(offsetof(KHCInfo, lastModified) == 44, "KHCInfo lastModified at 44");
KGW_ASSERT_LAYOUT32(offsetof(KHCClient, state) == 22, "KHCClient state at 22");
KGW_ASSERT_LAYOUT32(offsetof(KHCClient, host) == 56, "KHCClient host at 56");
KGW_ASSERT_LAYOUT32(offsetof(KHCClient, wwwAuthenticate) == 104,
                    "KHCClient wwwAuthenticate at 104");

/* Makes a client (state 0, no connection: socket and ssl are null until a transfer
 * borrows one) and stores it in *out.
 * Returns KHC_OK; KHC_ERR_BADARG when out is null; KHC_ERR_NOMEM without memory.  *out is
 * null on every failure (when out is not null). */
KGW_API int KHCNew(KHCClient **out) KGW_NOEXCEPT;

/* Releases a client in any state: its buffer and strings, and the connection of a transfer
 * still under way, which is closed (a transfer that read its reply to the end gave its
 * connection back already: to the pool with keep-alive, else closed).  Null is ignored.
 * Ends the SSL layer's process-wide use (KSSLFinish) when the client's last URL was
 * https:. */
KGW_API void KHCFree(KHCClient *client) KGW_NOEXCEPT;

/* Resets the client and starts a GET of url: splits the URL, chooses the proxy, opens the
 * TCP connection.  userAgent (copied; may be null) fills the User-agent line; authFunc
 * (may be null) is asked for credentials after a 401, with authArg.  url and userAgent are
 * copied before the reset, so strings this client handed out (KHCInfo.url) may be passed.
 * A URL holding a control character (0x00 to 0x1F, 0x7F), from the caller or from a
 * Location, is refused with KHC_ERR_BADURL before anything is sent; a space in its path or query
 * is sent as %20, and its fragment is never sent (through a proxy neither).
 * Returns 0 when the connection is open (state 1 for https:, else 2); KHC_ERR_BADARG for a null
 * client or url (the client is then left untouched); otherwise the error code, which is
 * also the client's state (KHC_ERR_NOMEM, KHC_ERR_BADURL, or the translated connection failure). */
KGW_API int KHCGet(KHCClient *client, const char *url, const char *userAgent,
                   KHCAuthFunc authFunc, void *authArg) KGW_NOEXCEPT;

/* As KHCGet, with the method HEAD: the transfer ends (state 0) once the head is read. */
KGW_API int KHCHead(KHCClient *client, const char *url, const char *userAgent,
                    KHCAuthFunc authFunc, void *authArg) KGW_NOEXCEPT;

/* Ranged requests are not supported: always KHC_ERR_FAILED, nothing is changed. */
KGW_API int KHCGetRange(KHCClient *client, const char *url, uint32_t offset,
                        uint32_t length) KGW_NOEXCEPT;

/* Performs one step of the transfer and returns the state after it: 1 to 5 while it goes
 * on, 0 once it is complete, a negative code once it failed (the state stays so until the
 * next KHCGet/KHCHead).  chunk (may be null) is zeroed on entry and describes the body
 * bytes this call delivered.  wait bounds each read in milliseconds (negative: no limit
 * of the caller's, so a read waits at most until the inactivity deadline); the head's
 * deadline and the maximum time cut every wait shorter.  Returns KHC_ERR_BADARG for a null
 * client. */
KGW_API int KHCService(KHCClient *client, KHCChunk *chunk, int32_t wait) KGW_NOEXCEPT;

/* Stops the transfer: state 5, connection closed.  Null is ignored. */
KGW_API void KHCStop(KHCClient *client) KGW_NOEXCEPT;

/* Copies the reply information into *info (borrowed pointers, see KHCInfo).  Nothing
 * happens when either argument is null. */
KGW_API void KHCGetInfo(const KHCClient *client, KHCInfo *info) KGW_NOEXCEPT;

/* Sets the proxy for every client of the process: proxy is host[:port[:user[:password]]]
 * (port 0 or none: 80; host at most 255, port field 31, user and password 31 characters
 * each; a ':' in the password is kept; a field that fills its limit ends there and the next
 * field begins with the character after it, so a 31-character user leaves its ':' to the
 * password), or http://[user[:password]@]host[:port][/] with the same defaults and limits
 * (user and password may carry %XX escapes; another scheme names no usable proxy); in
 * either form the host may be an IPv6 address in brackets ("[fd00::1]:3128:user:pw"),
 * kept without them.  exclusion is a comma-separated list of host names (at most 254
 * characters, names kept exactly as written) reached directly; an IPv6 address in it,
 * with or without brackets, matches that address however the URL writes it.  localhost,
 * 127.0.0.1 and ::1, written exactly so, are never proxied.  A null proxy removes the proxy
 * and ignores the exclusion list. */
KGW_API void KHCSetProxy(const char *proxy, const char *exclusion) KGW_NOEXCEPT;

/* Sets the time-outs in seconds (0 or below: 30) and the read size in bytes (0: 4096,
 * below 2048: 2048) for every client of the process. */
KGW_API void KHCSetOptions(int32_t connectTimeout, int32_t timeout,
                           uint16_t readSize) KGW_NOEXCEPT;

/* Sets the maximum time in seconds of every transfer started from now on in the process
 * (0 or below: no bound, the initial setting).  The time runs from KHCGet/KHCHead and
 * covers the connections, redirects, credential retries and repeats of that transfer:
 * once it has passed, the transfer fails with KHC_ERR_TIMEOUT (every wait of the transport
 * is cut to what is left of it).  The body pieces already delivered are then not a document; the
 * caller discards them. */
KGW_API void KHCSetMaxTime(int32_t seconds) KGW_NOEXCEPT;
/* Chooses the redirect statuses that every client of the process follows:
 * KHC_REDIRECTS_ALL follows 301, 302, 303, 307 and 308 with a Location, any other value
 * only 301 and 302 (the initial setting).  A followed redirect always asks for the new
 * location with the method of the original request (GET or HEAD). */
KGW_API void KHCSetRedirects(int32_t which) KGW_NOEXCEPT;

/* Sets the hosts to which every client of the process may answer a Negotiate challenge
 * with the process's Kerberos credentials: a comma-separated list of host names and
 * domain suffixes (".corp.example.com" names corp.example.com and every name below it),
 * compared without regard to case with the host of the URL (at most KHC_NEGOTIATE_SIZE - 1
 * characters; a longer list is refused and leaves none).  Null or empty: no host (the
 * initial setting), so a ticket is never offered to a server nobody listed.  The GSS-API
 * library (KHC_GSSAPI_LIBRARY, or the file named by the environment variable
 * KGW_GSSAPI_LIBRARY) is loaded at the first Negotiate challenge of a listed host; when it
 * cannot be loaded such a transfer fails with KHC_ERR_NOGSSAPI unless another scheme the
 * server offered can be answered. */
KGW_API void KHCSetNegotiate(const char *hosts) KGW_NOEXCEPT;
/* Keep-alive for every transfer started from now on in the process: 1 turns it on, any
 * other value off (the initial setting, under which nothing differs from a client that
 * knows no keep-alive).  On, requests are HTTP/1.1 and a connection whose reply was read
 * to its end by its framing (Content-Length, chunked, or no body for HEAD, 1xx, 204, 304
 * and Content-Length: 0) goes back to one pool of the process when the reply did not say
 * Connection: close and was not HTTP/1.0 without Connection: keep-alive; a transfer to the
 * same server, through the same proxy with the same credentials, under the same TLS trust
 * settings (KSSL_VERIFY, KSSL_CA_FILE) takes it from there.  At most 4 connections are
 * kept for one such key and 64 in the process, each for the server's Keep-Alive timeout or
 * 5 seconds, whichever is shorter; one that received anything while it waited is closed.
 * The body of a followed redirect or of an answered 401 is read to its end (up to 64 KiB)
 * so that the next request can use the same connection.  A request that finds its kept
 * connection closed by the server before any byte of the reply is sent once more on a new
 * connection. */
KGW_API void KHCSetKeepAlive(int32_t on) KGW_NOEXCEPT;

/* Caps the connections that transfers of the process hold at once to one host and port
 * (the proxy's when one is used; kept idle connections not counted): 0 or below removes
 * the cap (the initial setting).  A transfer over the cap waits for a free connection
 * within its connect time-out and then fails with KHC_ERR_TIMEOUT.  Takes effect for
 * connections opened from now on. */
KGW_API void KHCSetMaxPerHost(int32_t connections) KGW_NOEXCEPT;

KGW_EXTERN_C_END

#endif /* KGW_KHTTPC_H */
