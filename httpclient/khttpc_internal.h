// khttpc_internal.h: what the files of the HTTP client share (not exported).
//
//   khttpc_client.cpp   the client object, the settings block, Get and the pump (which
//                       also starts the follow-up requests that a reply asks for)
//   khttpc_request.cpp  URL splitting, proxy choice, the request
//   khttpc_reply.cpp    reading and interpreting the reply head, the body
//   khttpc_text.cpp     the string and code helpers every file uses (base64, blocks,
//                       the socket layer's codes)
//   khttpc_tunnel.cpp   the SSL handshake and the CONNECT tunnel
//   khttpc_proxy.cpp    the proxy setting's two forms (kgw/internal/khttpc_proxy.h)
//   khttpc_framing.cpp  the chunked body decoder and the WWW-Authenticate challenge reader
//   khttpc_auth*.cpp    the authentication schemes, one room each (khttpc_auth.h)
//   khttpc_hash.cpp     MD5 and SHA-256 for Digest (khttpc_hash.h)
//   khttpc_connection.cpp  the connection object and its transport kinds (TCP, TLS, TLS
//                       through a proxy's tunnel), and where a reply's body ends
//   khttpc_pool.cpp     the process-wide pool of kept connections and the cap on the
//                       connections in use to one server
//
// Everything here lives in namespace kgw::http with C++ linkage and hidden visibility, so the
// client's own StrFree never meets the exported URL helper of the same name.
#ifndef KGW_HTTPCLIENT_KHTTPC_INTERNAL_H
#define KGW_HTTPCLIENT_KHTTPC_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kgw/khttpc.h"
#include "kgw/internal/kgw_alloc.h"
#include "kgw/internal/kgw_codes.h"
#include "kgw/internal/khttpc_proxy.h"

namespace kgw::http {

// The client's codes (KHC_CODES), for the name and message look-ups of kgw_codes.h.
kgw::CodeTable ClientCodes() noexcept;

// Sizes of the settings' text fields, terminating zero included.
constexpr size_t kProxyHostSize = kProxySettingHost;
constexpr size_t kProxyUserSize = kProxySettingUser;
constexpr size_t kProxyPswdSize = kProxySettingPassword;
constexpr size_t kProxyExcSize = 256;
constexpr size_t kProxyPortField = 31;  // characters of the port field looked at
constexpr size_t kCredentialsSize = 256;

constexpr uint32_t kDefaultTimeout = 30;
constexpr uint16_t kDefaultReadsize = 4096;
constexpr uint16_t kMinReadsize = 2048;

// The URL's length must fit the signed 16-bit path room with its terminating zero.
constexpr size_t kMaxUrl = KHC_MAX_URL;

// One consistent copy of the process-wide settings.  The live block sits behind a mutex in
// khttpc_client.cpp; every step takes a copy with CurrentSettings() and works on it, so a
// setter running in another thread never shows a step half of the old and half of the new
// values.  The members are the process-wide settings gProxyHost, gProxyPort, gProxyUser,
// gProxyPswd, gProxyExc, gProxySet, gConnTimeout, gTimeout, gReadsize, gMaxTime and
// gRedirects (and the Negotiate host list), in that order, without their prefix (proxyPassword, proxyExclusions,
// connectTimeout and readSize spelt out).
struct Settings {
  char proxyHost[kProxyHostSize];
  uint16_t proxyPort;
  char proxyUser[kProxyUserSize];
  char proxyPassword[kProxyPswdSize];
  char proxyExclusions[kProxyExcSize];  // names each ended by a zero byte, then an empty name
  uint8_t proxySet;
  uint32_t connectTimeout;  // seconds
  uint32_t timeout;         // seconds
  uint16_t readSize;        // bytes
  uint32_t maxTime;         // seconds a whole transfer may take; 0: no bound
  uint8_t redirects;        // KHC_REDIRECTS_DEFAULT or KHC_REDIRECTS_ALL
  char negotiateHosts[KHC_NEGOTIATE_SIZE];  // HTTP_NEGOTIATE, as written; empty: none
  uint8_t keepAlive;        // 1: HTTP/1.1 requests and connections kept (KHCSetKeepAlive)
  uint32_t maxPerHost;      // connections in use at once to one host and port; 0: no cap
};

// The thread's copy, valid until this thread's next call: a step that works on several
// values keeps its own copy (`const Settings settings = CurrentSettings();`), a step that
// reads one value reads it from the reference without copying the whole block.
const Settings &CurrentSettings() noexcept;

// Seconds of a setting as the milliseconds of a transport call, saturated so that a huge
// setting never turns into a negative ("no limit") wait.
int32_t ToMillis(uint32_t seconds) noexcept;

// Seconds of the system clock, the unit of a client's deadline.
uint32_t Now() noexcept;

// Milliseconds of a monotonic clock, the unit of the client's two fixed deadlines: the one
// by which a reply head must be complete and the one by which the whole transfer must
// end.  Always above 0, so that 0 can mean "no such deadline".
int64_t NowMs() noexcept;

// A transport time-out (milliseconds, negative: none) cut to what the fixed deadlines
// leave; 0 once one of them has passed.
int32_t BoundedWait(const KHCClient *client, int32_t ms) noexcept;

// One of the fixed deadlines has passed: the transfer fails with KHC_ERR_TIMEOUT, however steadily
// the peer keeps sending.
bool TimeIsUp(const KHCClient *client) noexcept;
// Fails the transfer with KHC_ERR_TIMEOUT once TimeIsUp, naming the deadline that passed:
// the maximum time, or the head's (headBytes: the bytes of the head that came in this
// step, none when it is not reading a head).
void FailTimeUp(KHCClient *client, uint32_t headBytes = 0) noexcept;

// The proxy mode from KORVANE_GWY_PROXY_FLAG (0 when absent or outside 0 to 2).
int ProxyMode() noexcept;

// khttpc_client.cpp
void Reset(KHCClient *client) noexcept;
// What the end of a client's use does before its memory goes (KHCFree) or is kept for the
// thread's next document (khttpc_kept.cpp): a connection still held mid-transfer closed,
// the SSL layer's use ended, the authentication state released.
void EndUse(KHCClient *client) noexcept;
// Releases everything a reply head set (status, reason, Content-Length and every header
// field); Reset calls it, and so does the tunnel once the proxy's answer has been read.
void ClearReply(KHCClient *client) noexcept;
// Whether text stands in the client's block of reply texts (KHCClient::replyText).
inline bool InReplyText(const KHCClient *client, const char *text) noexcept {
  const auto at = reinterpret_cast<uintptr_t>(text);
  const auto start = reinterpret_cast<uintptr_t>(client->replyText);
  return client->replyText != nullptr && at >= start && at - start < client->replyTextSize;
}
// Lets go of a text of a reply head: a block of its own is released, one in the block of
// reply texts is left there.  Always returns null, for the field.
char *ReleaseReplyText(KHCClient *client, char *text) noexcept;
// Closes the connection; the one place the client calls KSClose.
void CloseConnection(KHCClient *client) noexcept;
// Ends the transfer with code: the state holds it and the connection is closed.
void Fail(KHCClient *client, int code) noexcept;
// Fail, keeping the cause (printf rules) for the "failed:" note, which appends it to the
// code; the cause is formatted only while that note is wanted.
void FailBecause(KHCClient *client, int code, const char *format, ...) noexcept
    __attribute__((format(printf, 3, 4)));
// Keeps the cause of a failure that another step will report (the code comes later).
void SetCause(KHCClient *client, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
// Whether a cause is wanted at all: the "failed:" note is chosen by an installed hook.
bool CauseWanted() noexcept;
// The body received so far, in words for a cause: "N of M body bytes" when a length was
// announced, else "N body bytes".  Returns buffer.
const char *BodyBytes(const KHCClient *client, char *buffer, size_t size) noexcept;
// The seconds of a wait in milliseconds as a note writes them: "3", "0.25".
const char *Seconds(char *buffer, size_t size, int64_t ms) noexcept;
// Whether the origin's credentials may be answered on the current request.  Every
// authentication scheme asks this before it answers a challenge: once a transfer has been
// on https, nothing that proves who the user is goes over plain http in the rest of its
// chain, since anyone on the path of that request can answer it with a challenge.
bool CredentialsMayGo(const KHCClient *client) noexcept;

// The client's blocks come from the library's allocation calls (kgw/internal/kgw_alloc.h,
// general allocator: blocks are released with free), so that a test build can fail any
// one of them and reach every "no memory" path.

// khttpc_request.cpp
[[nodiscard]]
int SplitUrl(const char *url, char *host, uint16_t *port, char *path, int16_t pathRoom,
             uint8_t *isSSL) noexcept;
uint8_t IsProxied(char *host, uint16_t *port, char *credentials) noexcept;
uint8_t IsProxied(const Settings &settings, char *host, uint16_t *port,
                  char *credentials) noexcept;
[[nodiscard]] int SendRequest(KHCClient *client) noexcept;
// Whether host is an IPv6 address (bare or in brackets), and whether two texts are the
// same IPv6 address however each is written ("::1", "[0:0:0:0:0:0:0:1]").
bool IsIpv6Literal(const char *host) noexcept;
bool SameIpv6(const char *a, const char *b) noexcept;
// A Location value resolved against the current URL: absolute locations as written,
// "//host/x" with the current scheme, "/x" with the current scheme, host and port, "x" in
// place of the last segment of the current path.  A new string, or null without memory.
char *ResolveLocation(const char *url, const char *location) noexcept;
// Writes the whole of bytes through the borrowed connection's transport (plain until its
// TLS session runs), in writes of at most 65535 bytes (the transport's count is 16-bit).
// Returns the client code.
[[nodiscard]] int WriteAll(KHCClient *client, const char *bytes, size_t length,
                           int32_t timeoutMs) noexcept;

// khttpc_text.cpp
// host and port as a note writes them, an IPv6 address in brackets ("[fd00::3]:3128"),
// cut to size - 1 bytes.  Returns buffer.
const char *HostPort(char *buffer, size_t size, const char *host, unsigned port) noexcept;
// text in base64, a new string; null without memory.
char *Base64Encode(const char *text) noexcept;
// A zero-filled block of size bytes; null for a size under 1 or without memory.
char *StrAlloc(int32_t size) noexcept;
// Releases block and returns null, so that p = StrFree(p) clears the field.  Most fields a
// reset releases are null: the system's call is made only for a block.
inline char *StrFree(void *block) noexcept {
  if (block != nullptr) free(block);
  return nullptr;
}
// The client code of a socket layer code (other codes pass as they are).
[[nodiscard]] int MapKSError(int code) noexcept;
// Copies of texts come from the owning kit of kgw/internal/kgw_alloc.h.
using kgw::mem::DupText;

// Size of each credentials buffer handed to the callback, and of their "%s:%s" join.
constexpr size_t kAuthBufferSize = KHC_AUTH_BUFFER_SIZE;
constexpr size_t kAuthJoinSize = 2 * kAuthBufferSize;

// What a reply head that was not accepted asks for next.  The reply step only decides;
// the pump (KHCService) starts the request, within the bound on follow-ups, so that
// reading a reply never starts the next request itself.
struct FollowUp {
  enum class Kind : uint8_t {
    kNone,         // nothing: the transfer goes on or has ended (the state tells)
    kRedirect,     // the request again for url, the Location resolved
    kCredentials,  // the same URL again, with the answer of the scheme chosen: Basic's
                   // "user:password" here, Digest's and Negotiate's in the client's
                   // AuthState
    kRepeat,       // the same URL again through the proxy choice (a proxy's reply
                   // without a status)
  };
  Kind kind = Kind::kNone;
  bool basic = false;                 // kCredentials: the answer is Basic's credentials
  kgw::mem::Owned<char> url;          // kRedirect only
  char credentials[kAuthJoinSize];    // kCredentials only, wiped when the step is gone

  FollowUp() noexcept { credentials[0] = '\0'; }
  ~FollowUp() { explicit_bzero(credentials, sizeof credentials); }
  FollowUp(const FollowUp &) = delete;
  FollowUp &operator=(const FollowUp &) = delete;
};

// khttpc_reply.cpp
// The step of state 3: reads and interprets the reply head.  A head that asks for another
// request fills *next and leaves the state as it is; the pump starts that request.
void ServiceReply(KHCClient *client, KHCChunk *chunk, int32_t wait, FollowUp *next) noexcept;
void ServiceDownload(KHCClient *client, KHCChunk *chunk, int32_t wait) noexcept;
// Fails a body whose end is not sound with KHC_ERR_EOF, saying how it ended: the
// connection ended short of the announced length or before the last chunk, the body ran
// past its length, or a body without a length ended over TLS without the server's closing
// alert.  Every step that finds such an end words it here.
void FailBodyEnd(KHCClient *client) noexcept;
// One body step of state 4: one read of at most room bytes into `into` (readBuffer for
// KHCService, the caller's own block for ReadBodyInto), the chunked framing decoded in
// place, the count checked against Content-Length and the end of the body detected.
// *delivered tells how many body bytes now stand at into.  False when the step ended
// without a piece: nothing arrived within the wait (the state stays 4 unless the deadline
// has passed), or the transfer failed (the state holds the code, the connection is
// closed).
bool DownloadStep(KHCClient *client, uint8_t *into, size_t room, int32_t wait,
                  uint32_t *delivered) noexcept;
[[nodiscard]] int ParseReply(KHCClient *client, const uint8_t *buffer, uint32_t length,
               uint32_t *headerLength) noexcept;
// The first CR or LF of [p, end), or end: the line end of a reply head.  FindLineEnd is
// the search chosen for the processor once (FindLineEndSse2 where it has SSE2), the
// others are there for the tests that compare them.
const uint8_t *FindLineEnd(const uint8_t *p, const uint8_t *end) noexcept;
const uint8_t *FindLineEndPortable(const uint8_t *p, const uint8_t *end) noexcept;
#if defined(__x86_64__) || defined(__i386__)
const uint8_t *FindLineEndSse2(const uint8_t *p, const uint8_t *end) noexcept;
#endif
int ContainsSkip(const uint8_t *bytes, uint32_t length) noexcept;
// Decodes the chunked framing of the body bytes [bytes, bytes + length) in place, carrying
// its position across calls in the client (chunkPhase, chunkLeft, ...).  The data bytes
// end up at the front of the block: *out tells how many.  Returns 1 once the last chunk
// and the trailer were read (bytes after it are ignored), 0 when more is needed, and
// KHC_ERR_EOF for framing that is malformed or passes a limit; *rule (when rule is not
// null) then names the rule that the framing broke.
[[nodiscard]]
int DecodeChunked(KHCClient *client, uint8_t *bytes, uint32_t length, uint32_t *out,
                  const char **rule = nullptr) noexcept;
// Reads and parses a reply head without acting on it (no redirect, no credentials, no
// repeat): the CONNECT answer of a proxy.  Returns 0 when a head was read and parsed
// (whatever its status), KHC_ERR_NOMEM without memory, else the failure (the connection is then
// closed).
[[nodiscard]] int ReadHeadOnly(KHCClient *client, int32_t wait) noexcept;

// khttpc_tunnel.cpp
[[nodiscard]] int SSLConnect(KHCClient *client) noexcept;
[[nodiscard]] int SSLProxyConnect(KHCClient *client) noexcept;

// khttpc_connection.cpp
//
// A connection is an object of its own: the socket, the SSL session that runs over it for
// the TLS kinds, and the key that says what it leads to.  A transfer borrows one (from the
// pool or newly opened) and gives it back at its end; only a connection whose reply was
// read to its end by its framing may go back to the pool, every other one is closed.
enum class ConnKind : uint8_t {
  kTcp,     // plain TCP, to the origin server or to the proxy
  kTls,     // TLS over TCP to the origin server
  kTunnel,  // TLS through a proxy's CONNECT tunnel
};

// Bytes of the trust settings kept in a key (kgw::net::CurrentTrust); a connection made
// under a longer name of the authority file is never kept.
constexpr size_t kTrustKeySize = 512;
// Room for the base64 proxy credentials in a key (31 + 1 + 31 characters encoded).
constexpr size_t kProxyAuthKeySize = 96;

// Everything that makes one connection different from another: a kept one serves only a
// transfer whose key is the same.
struct ConnKey {
  uint8_t kind;                   // ConnKind
  char host[KHC_HOST_SIZE];       // where the socket leads: the proxy's host when proxied
  uint16_t port;
  char origin[KHC_HOST_SIZE];     // the origin host of a TLS connection or a tunnel
  uint16_t originPort;
  char proxyAuth[kProxyAuthKeySize];  // the proxy credentials sent on it
  uint8_t verify;                 // the SSL layer checks the server (KSSL_VERIFY)
  char trust[kTrustKeySize];      // the authority file (KSSL_CA_FILE); empty: the system's
                                  // store, or none when the server is not checked
};

// One row of the transport table: how a kind reads, writes and tells an announced end.
// The codes are the transport's (KS_*).
struct Transport {
  const char *name;
  int (*write)(KHCConnection *conn, const char *bytes, uint16_t length, int32_t ms);
  int (*read)(KHCConnection *conn, uint8_t *into, size_t room, size_t *count, int32_t ms,
              bool waitFirst);
  // Whether the end of the stream that a read reported was announced by the peer.
  bool (*endAnnounced)(const KHCConnection *conn);
};

const Transport &TransportOf(ConnKind kind) noexcept;

}  // namespace kgw::http

struct KHCConnection {
  const kgw::http::Transport *transport;
  KSSocket *socket;
  KSSLSession *ssl;           // TLS kinds: made at the handshake
  uint8_t secured;            // the TLS session runs over the socket
  uint8_t keyed;              // key holds what the connection leads to (it may be kept)
  uint8_t holdsSlot;          // it counts against the cap of its host while borrowed
  uint32_t requests;          // requests sent on it
  int64_t idleSinceMs;        // monotonic ms it went back to the pool
  int64_t idleUntilMs;        // monotonic ms after which it is no longer used
  uint32_t lowWater;          // the receive low-water mark a body step set (0: the system's)
  kgw::http::ConnKey key;
};

namespace kgw::http {

// Sets the receive low-water mark of a plain connection's socket to `bytes` (0: the
// system's, one byte), when it is not that already.  False when the system refused it: the
// mark is then the one it was.  A TLS session reads whole records and is never given one.
bool SetLowWater(KHCConnection *conn, uint32_t bytes) noexcept;

// A new connection of the kind, without a socket connection yet.  KHC_ERR_NOMEM or the
// translated code of the socket object's failure; *out is null then.
[[nodiscard]] int NewConnection(ConnKind kind, KHCConnection **out) noexcept;
// Closes and releases a connection (null: nothing).
void FreeConnection(KHCConnection *conn) noexcept;
// A connection of the kind for the client: its spare one (KHCClient::spareConnection),
// else a new one (NewConnection's codes).
[[nodiscard]] int TakeConnection(KHCClient *client, ConnKind kind, KHCConnection **out) noexcept;
// Closes a connection of the client that is not kept and keeps the object as the client's
// spare, as NewConnection made it (its socket object too), or releases it when the client
// has one already.  Null: nothing.
void RetireConnection(KHCClient *client, KHCConnection *conn) noexcept;
// Fills *key for a connection to host:port (the proxy's when the client is proxied) for
// the client's current URL.  False when the key cannot describe it (the connection is then
// never kept).
bool MakeKey(const KHCClient *client, const char *host, uint16_t port, ConnKey *key) noexcept;
bool SameKey(const ConnKey &a, const ConnKey &b) noexcept;

// Where the body of the reply just read ends.  The one place that says it: the reply's
// head, the body steps, the drain of a refused reply and the reuse of the connection all
// ask here.
enum class BodyEnd : uint8_t {
  kNone,     // no body: HEAD, and with keep-alive 1xx, 204, 304 and Content-Length: 0
  kLength,   // after Content-Length bytes
  kChunked,  // at the last chunk and its trailer
  kClose,    // when the server closes the connection
};
BodyEnd HowBodyEnds(const KHCClient *client) noexcept;

// Whether the connection may serve another request once this reply was read to its end.
bool MayKeep(const KHCClient *client) noexcept;

// Hands the client's connection back at the end of a transfer that read its reply to the
// end: to the pool when it may be kept, else closed.  socket and ssl become null.
void GiveBackConnection(KHCClient *client) noexcept;

// Reads the body of a reply that asks for another request (a redirect, a 401) to its end,
// at most kMaxDrain bytes, so that the connection may carry that request; held bytes of
// the body are at [held, held + heldCount).  Gives the connection back when the body was
// read to its end, else closes it.
void DrainRefusedBody(KHCClient *client, uint8_t *held, uint32_t heldCount) noexcept;
constexpr uint32_t kMaxDrain = 65536;

// khttpc_pool.cpp
// A kept connection for key, or null.  A kept one that has passed its idle time or has
// received bytes or its end while it waited is closed, never handed out.
KHCConnection *PoolTake(const ConnKey &key) noexcept;
// Keeps conn for idleMs (at most kMaxIdleMs) or closes it when it cannot be kept.
void PoolPut(KHCConnection *conn, uint32_t idleMs) noexcept;
// The connections kept for one key, and in the process.
constexpr size_t kMaxIdlePerKey = 4;
constexpr size_t kMaxIdle = 64;
constexpr uint32_t kMaxIdleMs = 5000;

// The cap on connections in use to one host and port (HTTP_MAXPERHOST).  Takes a place
// for host:port, waiting for one at most waitMs; false when none came free in time (or
// the table of servers is full).  *waited tells whether it had to wait.
bool TakeHostSlot(const char *host, uint16_t port, uint32_t cap, int32_t waitMs,
                  bool *waited) noexcept;
void ReleaseHostSlot(const char *host, uint16_t port) noexcept;

}  // namespace kgw::http

#endif  // KGW_HTTPCLIENT_KHTTPC_INTERNAL_H
