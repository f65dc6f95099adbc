// khttpc_tunnel.cpp: the SSL handshake of an https: transfer, and the CONNECT tunnel that
// precedes it when the connection leads to the proxy.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kgw/khttpc.h"
#include "kgw/ksocket.h"
#include "kgw/kssl.h"
#include "khttpc_internal.h"
#include "kgw/internal/kgw_alloc.h"
#include "kgw/internal/kgw_diag.h"
#include "kgw/internal/kssl_peer.h"

namespace kgw::http {

int SSLProxyConnect(KHCClient *client) noexcept {
  const Settings settings = CurrentSettings();
  // The request is sized to what it holds: the host is at most 255 characters, but the
  // user agent has no bound of its own.
  size_t room = strlen("CONNECT []:65535 HTTP/1.0\r\n") + strlen(client->host) + 2 + 1;
  if (client->userAgent != nullptr) room += strlen("User-agent: \r\n") + strlen(client->userAgent);
  if (client->proxyAuth != nullptr)
    room += strlen("Proxy-Authorization: Basic \r\n") + strlen(client->proxyAuth);
  char *request = static_cast<char *>(kgw::mem::Malloc(room));
  if (request == nullptr) return KHC_ERR_NOMEM;
  // An IPv6 origin is written in brackets, so that the proxy can tell its port.
  const bool bracketed = strchr(client->host, ':') != nullptr;
  int used = snprintf(request, room,
                      bracketed ? "CONNECT [%s]:%d HTTP/1.0\r\n" : "CONNECT %s:%d HTTP/1.0\r\n",
                      client->host, static_cast<int>(client->port));
  if (client->userAgent != nullptr)
    used += snprintf(request + used, room - static_cast<size_t>(used), "User-agent: %s\r\n",
                     client->userAgent);
  // An authenticating proxy refuses the tunnel without its credentials; they go to the
  // proxy only, on the plain connection, never into the tunnel.
  if (client->proxyAuth != nullptr)
    used += snprintf(request + used, room - static_cast<size_t>(used),
                     "Proxy-Authorization: Basic %s\r\n", client->proxyAuth);
  used += snprintf(request + used, room - static_cast<size_t>(used), "\r\n");

  int rc = WriteAll(client, request, static_cast<size_t>(used), ToMillis(settings.timeout));
  // The reply note tells the time from the request to its first byte.
  if (kgw::diag::On(KGW_DIAG_REPLY)) client->diagSentMs = kgw::diag::Stamp();
  if (kgw::diag::On(KGW_DIAG_REQUEST)) {
    char origin[KHC_HOST_SIZE + 8];
    kgw::diag::Note("request: CONNECT %s HTTP/1.0 to the proxy (%d bytes%s)%s",
                    HostPort(origin, sizeof origin, client->host, client->port), used,
                    client->proxyAuth != nullptr ? ", with proxy credentials" : "",
                    rc != 0 ? ": could not be sent" : "");
  }
  free(request);
  if (rc != 0) return rc;

  const uint8_t wasHead = client->isHead;
  client->isHead = 0;
  client->deadline = Now() + settings.timeout;
  // The caller's wait does not bound this step.  The proxy's whole answer must come within
  // the time-out: one that drips it byte by byte would otherwise hold the call until the
  // buffer is full, and one that has not answered by then refuses the tunnel.
  client->headDeadlineMs = NowMs() + static_cast<int64_t>(settings.timeout) * 1000;
  rc = ReadHeadOnly(client, ToMillis(settings.timeout));
  client->headDeadlineMs = 0;
  int result = 0;
  if (rc == KHC_ERR_NOMEM) {
    result = KHC_ERR_NOMEM;
  } else if (rc != 0 || client->status != 200) {
    result = KHC_ERR_SSLCONNECT;
    if (kgw::diag::On(KGW_DIAG_TLS))
      kgw::diag::Note("tls: the proxy did not open the tunnel (%s)",
                      rc != 0 ? "no answer" : "its answer was not 200");
    // What the proxy answered, and whether it had its credentials: a 407 is fixed in the
    // proxy setting, anything else at the proxy.
    const char *credentials = client->proxyAuth != nullptr ? "proxy credentials were sent"
                                                           : "no proxy credentials were given";
    if (rc != 0)
      SetCause(client, "the proxy did not answer CONNECT (client code %d)", rc);
    else if (client->status == 407)
      SetCause(client, "the proxy answered 407 to CONNECT: %s", credentials);
    else
      SetCause(client, "the proxy answered %d to CONNECT (%s)", client->status, credentials);
  }
  client->isHead = wasHead;
  client->bodyCount = 0;
  // Whatever the proxy's answer said (a Last-Modified, a Location, a realm ...) describes
  // the proxy, not the document: none of it may pass for the origin's reply, which the
  // tunnel's reader would otherwise find already filled in.
  ClearReply(client);
  return result;
}

int SSLConnect(KHCClient *client) noexcept {
  if (client->proxied) {
    int rc = SSLProxyConnect(client);
    if (rc != 0) return rc;
    client->state = KHC_SSL_CONNECT;
  }
  const Settings settings = CurrentSettings();
  KHCConnection *conn = client->connection;
  if (conn == nullptr) return MapKSError(KS_ERR_INVALID);
  // The session belongs to the connection: it runs over this socket only, and goes with it
  // into the pool or is freed with it.
  if (conn->ssl == nullptr) {
    int rc = KSSLNew(&conn->ssl);
    if (rc == KSSL_ERR_NOLIB) return KHC_ERR_NOSSL;
    if (rc == KSSL_ERR_CAFILE) return KHC_ERR_CAFILE;
    if (rc != 0) return MapKSError(rc);
    client->ssl = conn->ssl;
  }
  // The origin host goes to the SSL layer before the handshake: it is sent as the server
  // name and the server's certificate must be issued for it.  With its port it also names
  // the server whose kept TLS sessions may be offered.
  int rc = KSSLSetHost(conn->ssl, client->host);
  if (rc != 0) return MapKSError(rc);
  kgw::net::SetServerPort(conn->ssl, client->port);
  rc = KSSLConnect(conn->ssl, KSGetFD(conn->socket),
                   BoundedWait(client, ToMillis(settings.connectTimeout)));
  if (rc == 0) {
    conn->secured = 1;
    client->sslOpen = 1;
  }
  return MapKSError(rc);
}

}  // namespace kgw::http
