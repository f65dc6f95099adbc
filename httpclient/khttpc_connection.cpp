// khttpc_connection.cpp: the connection object that a transfer borrows, its three transport
// kinds, and the one rule for where the body of a reply ends.
//
// A connection owns its socket and, for the TLS kinds, the SSL session that runs over it.
// The kinds differ in how they read and write (the table below) and in how they are set
// up: TCP needs nothing after the connect, TLS needs the handshake, and the tunnel first
// asks the proxy for it in HTTP (khttpc_tunnel.cpp, since that speaks the client's
// protocol).  Whether a connection may serve a second request is decided here too, from
// where the body ended and what the reply said about its connection.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "kgw/khttpc.h"
#include "kgw/kos_str.h"
#include "kgw/ksocket.h"
#include "kgw/kssl.h"
#include "khttpc_internal.h"
#include "kgw/internal/kgw_alloc.h"
#include "kgw/internal/kgw_diag.h"
#include "kgw/internal/kssl_peer.h"
#include "kgw/internal/ksocket_read.h"

namespace kgw::http {
namespace {

int PlainWrite(KHCConnection *conn, const char *bytes, uint16_t length, int32_t ms) {
  return KSWrite(conn->socket, bytes, length, ms);
}

// The first bytes of a reply have hardly ever come yet when the read is made, so the read
// that the socket tries before its wait would only fail: waiting first saves that system
// call.  A wait that finds nothing is the time-out the read would have reported; a wait
// that fails leaves the outcome to the read.
int PlainRead(KHCConnection *conn, uint8_t *into, size_t room, size_t *count, int32_t ms,
              bool waitFirst) {
  *count = 0;
  const int fd = waitFirst ? KSGetFD(conn->socket) : -1;
  if (fd >= 0) {
    pollfd p = {fd, POLLIN, 0};
    int n = 0;
    do n = poll(&p, 1, ms);
    while (n < 0 && errno == EINTR);
    if (n == 0) return KS_ERR_TIMEOUT;
  }
  return kgw::net::ReadInto(conn->socket, into, room, count, ms);
}

// A plain connection has no closing alert; its close is all there is.
bool PlainEnd(const KHCConnection *) { return true; }

// Before the handshake a TLS connection is still plain: the proxy's answer to CONNECT is
// read from the socket itself.
int SecuredWrite(KHCConnection *conn, const char *bytes, uint16_t length, int32_t ms) {
  if (!conn->secured) return PlainWrite(conn, bytes, length, ms);
  return KSSLWrite(conn->ssl, bytes, length, ms);
}

// A session's read is counted in 16 bits (a TLS record holds at most 16 KiB anyway).
int SecuredRead(KHCConnection *conn, uint8_t *into, size_t room, size_t *count, int32_t ms,
                bool waitFirst) {
  if (!conn->secured) return PlainRead(conn, into, room, count, ms, waitFirst);
  uint16_t got = 0;
  const int rc = KSSLRead(conn->ssl, into, room > UINT16_MAX ? UINT16_MAX
                                            : static_cast<uint16_t>(room), &got, ms);
  *count = got;
  return rc;
}

// Over TLS only the peer's closing alert announces the end: a connection that merely stops
// is also what an attacker who cuts it produces.
bool SecuredEnd(const KHCConnection *conn) {
  if (!conn->secured) return true;
  return KSSLClosedCleanly(conn->ssl) != 0;
}

constexpr Transport kTransports[] = {
    {"tcp", PlainWrite, PlainRead, PlainEnd},
    {"tls", SecuredWrite, SecuredRead, SecuredEnd},
    {"tunnel", SecuredWrite, SecuredRead, SecuredEnd},
};

bool CopyFits(char *into, size_t size, const char *text) {
  const size_t n = strnlen(text, size);
  if (n == size) return false;
  memcpy(into, text, n + 1);
  return true;
}

}  // namespace

const Transport &TransportOf(ConnKind kind) noexcept {
  return kTransports[static_cast<size_t>(kind)];
}

int NewConnection(ConnKind kind, KHCConnection **out) noexcept {
  *out = nullptr;
  auto *conn = static_cast<KHCConnection *>(kgw::mem::Calloc(1, sizeof(KHCConnection)));
  if (conn == nullptr) return KHC_ERR_NOMEM;
  const int rc = KSNew(&conn->socket);
  if (rc != 0) {
    free(conn);
    return MapKSError(rc);
  }
  conn->transport = &TransportOf(kind);
  conn->key.kind = static_cast<uint8_t>(kind);
  *out = conn;
  return 0;
}

void FreeConnection(KHCConnection *conn) noexcept {
  if (conn == nullptr) return;
  if (conn->holdsSlot) ReleaseHostSlot(conn->key.host, conn->key.port);
  KSSLFree(conn->ssl);
  KSFree(conn->socket);
  free(conn);
}

bool SetLowWater(KHCConnection *conn, uint32_t bytes) noexcept {
  if (conn->secured) return bytes == 0;
  if (conn->lowWater == bytes) return true;
  const int fd = KSGetFD(conn->socket);
  const int value = bytes != 0 ? static_cast<int>(bytes) : 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) != 0)
    return false;
  conn->lowWater = bytes;
  return true;
}

int TakeConnection(KHCClient *client, ConnKind kind, KHCConnection **out) noexcept {
  KHCConnection *conn = client->spareConnection;
  if (conn == nullptr) return NewConnection(kind, out);
  client->spareConnection = nullptr;
  conn->transport = &TransportOf(kind);
  conn->key.kind = static_cast<uint8_t>(kind);
  *out = conn;
  return 0;
}

void RetireConnection(KHCClient *client, KHCConnection *conn) noexcept {
  if (conn == nullptr) return;
  if (client->spareConnection != nullptr) {
    FreeConnection(conn);
    return;
  }
  if (conn->holdsSlot) ReleaseHostSlot(conn->key.host, conn->key.port);
  KSSLFree(conn->ssl);
  KSSocket *socket = conn->socket;
  kgw::net::ResetSocket(socket);
  // Everything but the socket object as a new connection has it; the key's texts are
  // emptied (a connection's key is set whole by the Open that takes it).
  memset(conn, 0, offsetof(KHCConnection, key));
  conn->key.kind = 0;
  conn->key.host[0] = '\0';
  conn->key.origin[0] = '\0';
  conn->key.proxyAuth[0] = '\0';
  conn->key.trust[0] = '\0';
  conn->key.port = 0;
  conn->key.originPort = 0;
  conn->key.verify = 0;
  conn->socket = socket;
  client->spareConnection = conn;
}

bool MakeKey(const KHCClient *client, const char *host, uint16_t port, ConnKey *key) noexcept {
  // Every field is set, the texts each terminated (SameKey compares them as texts).
  key->origin[0] = '\0';
  key->originPort = 0;
  key->proxyAuth[0] = '\0';
  key->verify = 0;
  key->trust[0] = '\0';
  ConnKind kind = ConnKind::kTcp;
  if (client->isSSL) kind = client->proxied ? ConnKind::kTunnel : ConnKind::kTls;
  key->kind = static_cast<uint8_t>(kind);
  key->port = port;
  if (!CopyFits(key->host, sizeof key->host, host)) return false;
  if (client->proxied && client->proxyAuth != nullptr &&
      !CopyFits(key->proxyAuth, sizeof key->proxyAuth, client->proxyAuth))
    return false;
  if (kind == ConnKind::kTcp) return true;
  key->originPort = client->port;
  if (!CopyFits(key->origin, sizeof key->origin, client->host)) return false;
  // The trust settings in force, as the SSL layer tells them: a connection verified under
  // other settings is another connection.
  kgw::net::TrustIdentity trust;
  if (!kgw::net::CurrentTrust(&trust)) return false;
  key->verify = trust.verify ? 1 : 0;
  return CopyFits(key->trust, sizeof key->trust, trust.caFile);
}

bool SameKey(const ConnKey &a, const ConnKey &b) noexcept {
  return a.kind == b.kind && a.port == b.port && a.originPort == b.originPort &&
         a.verify == b.verify && KosStrCaseCmp(a.host, b.host) == 0 &&
         KosStrCaseCmp(a.origin, b.origin) == 0 && strcmp(a.proxyAuth, b.proxyAuth) == 0 &&
         strcmp(a.trust, b.trust) == 0;
}

BodyEnd HowBodyEnds(const KHCClient *client) noexcept {
  if (client->isHead) return BodyEnd::kNone;
  if (client->keepAlive) {
    // These replies never carry a body, whatever their head says.
    const int16_t status = client->status;
    if ((status >= 100 && status <= 199) || status == 204 || status == 304)
      return BodyEnd::kNone;
  }
  if (client->chunked) return BodyEnd::kChunked;
  if (client->contentLength != 0) return BodyEnd::kLength;
  // Without keep-alive a length of 0 is read as no length at all, up to the close, as the
  // client always did; a kept connection takes it at its word.
  if (client->keepAlive && client->lengthAnnounced) return BodyEnd::kNone;
  return BodyEnd::kClose;
}

bool MayKeep(const KHCClient *client) noexcept {
  if (!client->keepAlive || client->connection == nullptr || !client->connection->keyed)
    return false;
  if (client->reuseRefused || client->replyCloses) return false;
  if (HowBodyEnds(client) == BodyEnd::kClose) return false;
  // An HTTP/1.0 reply keeps its connection only when it says so; a reply without a status
  // line is no HTTP at all.
  if (client->replyVersion < 10) return false;
  if (client->replyVersion == 10 && !client->replyKeepsAlive) return false;
  if (client->isSSL && !client->connection->secured) return false;
  return true;
}

void GiveBackConnection(KHCClient *client) noexcept {
  KHCConnection *conn = client->connection;
  if (conn == nullptr) return;
  const bool keep = MayKeep(client);
  client->connection = nullptr;
  client->socket = nullptr;
  client->ssl = nullptr;
  // A body read in one go may end while the body step's low-water mark is still set; the
  // next reply on the connection must be reported as soon as its first byte comes.
  if (!keep || (conn->lowWater != 0 && !SetLowWater(conn, 0))) {
    RetireConnection(client, conn);
    return;
  }
  // The server's Keep-Alive timeout says when it will close the connection; it is kept for
  // that long at most, and never longer than our own bound.
  uint32_t idleMs = kMaxIdleMs;
  if (client->keepAliveTimeout != 0 && client->keepAliveTimeout < kMaxIdleMs / 1000)
    idleMs = client->keepAliveTimeout * 1000;
  PoolPut(conn, idleMs);
}

}  // namespace kgw::http
