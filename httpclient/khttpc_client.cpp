// khttpc_client.cpp: the client object, the process-wide settings and the pump.
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "kgw/khttpc.h"
#include "kgw/kos_str.h"
#include "kgw/ksocket.h"
#include "kgw/kssl.h"
#include "khttpc_auth.h"
#include "khttpc_internal.h"
#include "kgw/internal/kgw_alloc.h"
#include "kgw/internal/kgw_diag.h"
#include "kgw/internal/khttpc_body.h"
#include "kgw/internal/khttpc_proxy.h"

namespace kgw::http {
namespace {

namespace diag = kgw::diag;

// The live settings block.  Setters write it under gSettingsLock; readers only ever see a
// copy taken under the same lock (CurrentSettings).
std::mutex gSettingsLock;
// Bumped by every setter, under gSettingsLock, after its change (see CurrentSettings).
std::atomic<uint64_t> gSettingsVersion{1};
Settings gSettings = {
    .proxyHost = {0}, .proxyPort = 0, .proxyUser = {0}, .proxyPassword = {0},
    .proxyExclusions = {0}, .proxySet = 0, .connectTimeout = kDefaultTimeout,
    .timeout = kDefaultTimeout, .readSize = kDefaultReadsize, .maxTime = 0,
    .redirects = KHC_REDIRECTS_DEFAULT, .negotiateHosts = {0}, .keepAlive = 0,
    .maxPerHost = 0};

[[nodiscard]] int Get(KHCClient *client, const char *url, uint8_t isHead, const char *userAgent,
                      KHCAuthFunc authFunc, void *authArg, int mode, bool fresh = false) noexcept;

// Borrows a connection to host:port (the proxy's when the client is proxied) for the
// current URL: a kept one when keep-alive allows it and fresh does not forbid it, else a
// newly opened one.  The code is the socket layer's; *capFull tells that the cap per host
// left no place within the connect time-out, which no other way to the server changes.
[[nodiscard]]
int Open(KHCClient *client, const char *host, uint16_t port, const Settings &settings,
         bool fresh, bool *capFull) {
  *capFull = false;
  // What an earlier attempt of this request left (a failed connect) goes first.
  CloseConnection(client);
  ConnKey key;
  const bool keyed = MakeKey(client, host, port, &key);
  const int32_t connectMs = BoundedWait(client, ToMillis(settings.connectTimeout));
  bool holdsSlot = false;
  if (settings.maxPerHost != 0) {
    bool waited = false;
    const bool got = TakeHostSlot(host, port, settings.maxPerHost, connectMs, &waited);
    if (waited && diag::On(KGW_DIAG_CONNECT))
      diag::Note(got ? "connect: waited for a free connection to %s:%u (HTTP_MAXPERHOST=%u)"
                     : "connect: no free connection to %s:%u within the connect time-out "
                       "(HTTP_MAXPERHOST=%u)",
                 host, port, settings.maxPerHost);
    if (!got) {
      *capFull = true;
      return KS_ERR_TIMEOUT;
    }
    holdsSlot = true;
  }
  KHCConnection *conn = nullptr;
  if (client->keepAlive && keyed && !fresh) conn = PoolTake(key);
  const bool reused = conn != nullptr;
  if (reused) {
    if (diag::On(KGW_DIAG_CONNECT)) {
      const bool bracketed = strchr(host, ':') != nullptr;
      diag::Note(bracketed ? "connect: reused connection to [%s]:%u (request %u on it)"
                           : "connect: reused connection to %s:%u (request %u on it)",
                 host, port, conn->requests + 1);
    }
  } else {
    const int made = TakeConnection(client, static_cast<ConnKind>(key.kind), &conn);
    if (made != 0) {
      if (holdsSlot) ReleaseHostSlot(host, port);
      return made;
    }
    conn->key = key;
    conn->keyed = keyed ? 1 : 0;
    const int rc = KSOpen(conn->socket, host, port, connectMs);
    if (rc != 0) {
      conn->holdsSlot = holdsSlot ? 1 : 0;
      RetireConnection(client, conn);
      return rc;
    }
  }
  conn->holdsSlot = holdsSlot ? 1 : 0;
  client->connection = conn;
  client->socket = conn->socket;
  client->ssl = conn->ssl;
  client->sslOpen = conn->secured;
  client->connectionReused = reused ? 1 : 0;
  return 0;
}

// Asks the proxy selection for the connection host and port (replaced by the proxy's when
// the host is proxied) and keeps the proxy credentials.  Returns KHC_ERR_NOMEM when the
// credentials cannot be kept, else 0.
[[nodiscard]]
int AskProxy(KHCClient *client, const Settings &settings, char *connHost, uint16_t *connPort) {
  char credentials[kCredentialsSize];
  client->proxied = IsProxied(settings, connHost, connPort, credentials);
  // A proxy user whose credentials came back empty means their encoding could not be
  // allocated: asking the proxy without them would only earn a refusal reported as some
  // other failure.
  if (client->proxied && settings.proxyUser[0] != '\0' && credentials[0] == '\0')
    return KHC_ERR_NOMEM;
  if (client->proxied && credentials[0] != '\0') {
    client->proxyAuth = DupText(credentials);
    if (client->proxyAuth == nullptr) return KHC_ERR_NOMEM;
  }
  return 0;
}

// Why a host is reached directly in the proxy-first mode (the note of the decision).
const char *WhyDirect(const Settings &settings, const char *host) {
  if (!settings.proxySet || settings.proxyHost[0] == '\0') return "without a proxy (none set)";
  if (strcmp(host, "localhost") == 0 || strcmp(host, "127.0.0.1") == 0)
    return "is a local name, bypassing the proxy";
  const char *name = settings.proxyExclusions;
  const char *end = settings.proxyExclusions + sizeof(settings.proxyExclusions);
  while (name < end && *name != '\0') {
    if (KosStrCaseCmp(name, host) == 0) return "is excluded by the no-proxy list";
    name += strlen(name) + 1;
  }
  return "without a proxy";
}

// The note of the proxy decision that Get made: the mode, whether the proxy was asked for
// and used, and whether an open fell back to the other way.
void NoteProxy(const KHCClient *client, const Settings &settings, int mode, bool fellBack) {
  const char *host = client->host;
  // Both ends as a note writes them, an IPv6 address in brackets before its port.
  char origin[KHC_HOST_SIZE + 8];
  char proxy[kProxyHostSize + 8];
  HostPort(origin, sizeof origin, host, client->port);
  HostPort(proxy, sizeof proxy, settings.proxyHost, settings.proxyPort);
  if (mode == KHC_DIRECT_ONLY) {
    diag::Note("proxy: direct to %s (KORVANE_GWY_PROXY_FLAG=2: direct only)", origin);
  } else if (mode == KHC_DIRECT_FIRST) {
    if (!fellBack)
      diag::Note("proxy: direct to %s (KORVANE_GWY_PROXY_FLAG=1: direct first)", origin);
    else if (client->proxied)
      diag::Note("proxy: direct connection failed, through %s", proxy);
  } else if (fellBack) {
    diag::Note("proxy: %s could not be reached, falling back to direct", proxy);
  } else if (client->proxied) {
    diag::Note("proxy: through %s%s", proxy,
               client->proxyAuth != nullptr ? " with proxy credentials" : "");
  } else {
    const char *why = WhyDirect(settings, host);
    if (why[0] == 'w')
      diag::Note("proxy: direct to %s, %s", origin, why);
    else
      diag::Note("proxy: direct to %s, %s %s", origin, host, why);
  }
}

// The phases of the note that ends a transfer.
constexpr uint32_t kEndNotes = KGW_DIAG_DONE | KGW_DIAG_FAILED;

// The note that ends a transfer: done with the final URL and the body, or failed.
void NoteEnd(const KHCClient *client) {
  const long long ms = static_cast<long long>(diag::Stamp() - client->diagStartMs);
  if (client->state == KHC_DONE) {
    if (!diag::On(KGW_DIAG_DONE)) return;  // the URL is not even copied
    char url[512];
    diag::Note("done: %s, status %d, %u body bytes in %lld ms", diag::Url(url, sizeof url,
               client->url != nullptr ? client->url : ""), client->status, client->bodyCount, ms);
  } else if (client->state < 0) {
    // The cause follows the code, so that a reader of the note that knows only its start
    // (the code and the time) still finds them where they always stood.
    diag::Note(client->failCause[0] != '\0' ? "failed: client code %d after %lld ms: %s"
                                             : "failed: client code %d after %lld ms%s",
               client->state, ms, client->failCause);
  }
}

[[nodiscard]]
int StartTransfer(KHCClient *client, const char *url, uint8_t isHead, const char *userAgent,
                  KHCAuthFunc authFunc, void *authArg) {
  if (client == nullptr || url == nullptr) return KHC_ERR_BADARG;
  int mode = ProxyMode();
  client->followUps = 0;
  client->beenOnTls = 0;
  AuthNewTransfer(client);
  // The maximum time runs from here, over every request this transfer makes.
  const uint32_t maxTime = CurrentSettings().maxTime;
  client->endDeadlineMs = maxTime != 0 ? NowMs() + static_cast<int64_t>(maxTime) * 1000 : 0;
  client->maxTimeSeconds = maxTime;
  const bool noting = diag::On(kEndNotes);
  if (noting) client->diagStartMs = diag::Stamp();
  const int rc = Get(client, url, isHead, userAgent, authFunc, authArg, mode);
  if (noting && rc != 0) NoteEnd(client);
  return rc;
}

// Starts the request that a reply asked for, within the bound on follow-ups.  Get copies
// the URL and the user agent before it resets the client they live in.
void StartFollowUp(KHCClient *client, const FollowUp &next) {
  if (client->followUps >= KHC_MAX_FOLLOWUPS) {
    FailBecause(client, KHC_ERR_FAILED,
                "more than %d follow-up requests (redirects, credential retries, repeats)",
                KHC_MAX_FOLLOWUPS);
    return;
  }
  ++client->followUps;
  // Only an answer to a 401 carries credentials: a redirect or a repeat gives up the
  // answer of another scheme as the reset gives up Basic's.
  if (next.kind != FollowUp::Kind::kCredentials) AuthDropAnswer(client);
  const char *url = next.kind == FollowUp::Kind::kRedirect ? next.url.get() : client->url;
  // The stored strings of the client are copied by Get before its reset releases them.
  // Get leaves its failure in client->state as well, which is where the pump reads it.
  (void)Get(client, url, client->isHead, client->userAgent, client->authFunc, client->authArg,
            ProxyMode());
  if (next.kind == FollowUp::Kind::kCredentials && next.basic && client->state > 0) {
    client->authorization = Base64Encode(next.credentials);
    // Without the credentials the request would only draw the same 401 again.
    if (client->authorization == nullptr) Fail(client, KHC_ERR_NOMEM);
  }
}

// A request that found its kept connection closed by the server (the end of the stream,
// a reset or a broken pipe before any byte of the reply) goes once more, on a connection
// of its own: a server may close an idle connection at any moment, and the request never
// reached it.  Only then; a time-out, a reply begun, or a new connection failing are
// reported as they are.
bool MayResend(const KHCClient *client) {
  if (!client->connectionReused || client->resent || !client->replyUnstarted) return false;
  return client->state == KHC_ERR_EOF || client->state == KHC_ERR_NETIO ||
         client->state == KHC_ERR_FAILED;
}

void Resend(KHCClient *client) {
  if (diag::On(KGW_DIAG_CONNECT))
    diag::Note("connect: the kept connection was closed by the server (client code %d), "
               "sending the request again on a new one", client->state);
  // The credentials of a request that already answered a 401 stay with it.
  char *authorization = client->authorization;
  client->authorization = nullptr;
  (void)Get(client, client->url, client->isHead, client->userAgent, client->authFunc,
            client->authArg, ProxyMode(), true);
  if (client->state > 0) {
    client->authorization = authorization;
  } else {
    StrFree(authorization);
  }
  client->resent = 1;
}

// Ends a transfer whose maximum time (or head's deadline) has passed, whatever step it is
// in: the waits of the steps only ever reach up to the deadline.  True when it did.
bool EndWhenTimeIsUp(KHCClient *client) {
  if (client->state < KHC_SSL_CONNECT || client->state > KHC_READ_BODY || !TimeIsUp(client))
    return false;
  FailTimeUp(client);
  if (diag::On(kEndNotes)) NoteEnd(client);
  return true;
}

}  // namespace

int ReadBodyInto(KHCClient *client, uint8_t *into, size_t room, int32_t wait,
                 uint32_t *count) noexcept {
  if (count != nullptr) *count = 0;
  if (client == nullptr || into == nullptr || count == nullptr || room == 0)
    return KHC_ERR_BADARG;
  if (client->state != KHC_READ_BODY) return client->state;
  if (EndWhenTimeIsUp(client)) return client->state;
  size_t ask = room;
  const bool counted = !client->chunked && client->contentLength != 0;
  if (counted && client->bodyCount <= client->contentLength) {
    const size_t left = client->contentLength - client->bodyCount;
    if (left < ask) ask = left;
    if (ask == left) ++ask;  // the spare byte that shows a longer body
    // The low-water mark (khttpc_body.h).  A mark that cannot be put back leaves the
    // connection unfit to be kept; its reads go on with the short wait.
    KHCConnection *conn = client->connection;
    if (conn != nullptr) {
      const bool large = left > kBodyLowWater && ask > kBodyLowWater;
      if ((large || conn->lowWater != 0) && !SetLowWater(conn, large ? kBodyLowWater : 0) &&
          !large)
        client->reuseRefused = 1;
      if (conn->lowWater != 0 && (wait < 0 || wait > kBodyLowWaterWaitMs))
        wait = kBodyLowWaterWaitMs;
    }
  }
  uint32_t delivered = 0;
  DownloadStep(client, into, ask, wait, &delivered);
  if (client->state == KHC_READ_BODY && counted && client->bodyCount > client->contentLength) {
    // More than the announced length came: such a body can only end with -1205, and the
    // byte past the room is not the caller's to keep.
    FailBodyEnd(client);
    delivered = 0;
  }
  *count = delivered;
  if (client->state <= 0 && diag::On(kEndNotes)) NoteEnd(client);
  return client->state;
}

// Each thread keeps the copy it read last and takes the lock only when a setter has
// changed the settings since: a transfer reads them at every step, and with one lock for
// the process every step of every thread would meet at it.  A setter bumps the version
// under the lock after its change, so a copy taken under the lock and the version read
// with it always belong together; a step that starts after a setter returned sees the new
// version (release by the setter, acquire here) and copies again.
const Settings &CurrentSettings() noexcept {
  thread_local Settings cached;
  thread_local uint64_t cachedVersion = 0;  // 0: nothing copied yet (versions start at 1)
  if (gSettingsVersion.load(std::memory_order_acquire) != cachedVersion) {
    std::lock_guard<std::mutex> lock(gSettingsLock);
    cached = gSettings;
    cachedVersion = gSettingsVersion.load(std::memory_order_relaxed);
  }
  return cached;
}

int32_t ToMillis(uint32_t seconds) noexcept {
  if (seconds > static_cast<uint32_t>(INT32_MAX / 1000)) return INT32_MAX;
  return static_cast<int32_t>(seconds * 1000u);
}

uint32_t Now() noexcept { return static_cast<uint32_t>(time(nullptr)); }

int64_t NowMs() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + 1;
}

int32_t BoundedWait(const KHCClient *client, int32_t ms) noexcept {
  int64_t bound = ms;
  for (int64_t deadline : {client->headDeadlineMs, client->endDeadlineMs}) {
    if (deadline == 0) continue;
    int64_t left = deadline - NowMs();
    if (left < 0) left = 0;
    if (bound < 0 || left < bound) bound = left;
  }
  return bound > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bound);
}

bool TimeIsUp(const KHCClient *client) noexcept {
  // Without a fixed deadline nothing can have passed, and the clock is not read.
  if (client->headDeadlineMs == 0 && client->endDeadlineMs == 0) return false;
  const int64_t now = NowMs();
  return (client->headDeadlineMs != 0 && now >= client->headDeadlineMs) ||
         (client->endDeadlineMs != 0 && now >= client->endDeadlineMs);
}

int ProxyMode() noexcept {
  const char *value = KosStrGetEnv("KORVANE_GWY_PROXY_FLAG");
  if (value == nullptr) return KHC_PROXY_FIRST;
  int32_t mode = KosStrToInt(value);
  if (mode < KHC_PROXY_FIRST || mode > KHC_DIRECT_ONLY) return KHC_PROXY_FIRST;
  return static_cast<int>(mode);
}

void CloseConnection(KHCClient *client) noexcept {
  KHCConnection *conn = client->connection;
  client->connection = nullptr;
  client->socket = nullptr;
  client->ssl = nullptr;
  client->sslOpen = 0;
  RetireConnection(client, conn);
}

void Fail(KHCClient *client, int code) noexcept {
  client->state = static_cast<int16_t>(code);
  CloseConnection(client);
}

bool CauseWanted() noexcept { return diag::On(KGW_DIAG_FAILED); }

void SetCause(KHCClient *client, const char *format, ...) noexcept {
  if (!CauseWanted()) return;
  va_list args;
  va_start(args, format);
  vsnprintf(client->failCause, sizeof client->failCause, format, args);
  va_end(args);
}

void FailBecause(KHCClient *client, int code, const char *format, ...) noexcept {
  if (CauseWanted()) {
    va_list args;
    va_start(args, format);
    vsnprintf(client->failCause, sizeof client->failCause, format, args);
    va_end(args);
  }
  Fail(client, code);
}

const char *BodyBytes(const KHCClient *client, char *buffer, size_t size) noexcept {
  // A chunked body announces no length, and a Content-Length of 0 means "unknown" here.
  if (!client->chunked && client->contentLength != 0)
    snprintf(buffer, size, "%u of %u body bytes", client->bodyCount, client->contentLength);
  else
    snprintf(buffer, size, "%u body bytes", client->bodyCount);
  return buffer;
}

const char *Seconds(char *buffer, size_t size, int64_t ms) noexcept {
  if (ms % 1000 == 0)
    snprintf(buffer, size, "%lld", static_cast<long long>(ms / 1000));
  else
    snprintf(buffer, size, "%.3g", static_cast<double>(ms) / 1000.0);
  return buffer;
}

bool CredentialsMayGo(const KHCClient *client) noexcept {
  return client->isSSL || !client->beenOnTls;
}

void FailTimeUp(KHCClient *client, uint32_t headBytes) noexcept {
  char body[64];
  char seconds[32];
  if (client->endDeadlineMs != 0 && NowMs() >= client->endDeadlineMs) {
    FailBecause(client, KHC_ERR_TIMEOUT, "the maximum time (%u s) ended the transfer after %s",
                client->maxTimeSeconds, BodyBytes(client, body, sizeof body));
    return;
  }
  // The head's deadline: a head never stays half-read from one step to the next, so a
  // step that brought none of it means that nothing came since the request (or since the
  // last interim reply).
  Seconds(seconds, sizeof seconds, static_cast<int64_t>(CurrentSettings().timeout) * 1000);
  if (client->interimReplies > 0)
    FailBecause(client, KHC_ERR_TIMEOUT,
                "the reply head was not complete within %s s (%u interim replies and %u bytes "
                "of the final head came)",
                seconds, client->interimReplies, headBytes);
  else if (headBytes == 0)
    FailBecause(client, KHC_ERR_TIMEOUT,
                "no byte arrived for %s s while the reply head was awaited", seconds);
  else
    FailBecause(client, KHC_ERR_TIMEOUT,
                "the reply head was not complete within %s s (%u bytes of it came)", seconds,
                headBytes);
}

void EndUse(KHCClient *client) noexcept {
  // A transfer that read its reply to the end has given its connection back already; one
  // still held is in the middle of a transfer and is closed.
  Reset(client);
  if (client->isSSL) KSSLFinish();
  AuthFree(client);
}

void Reset(KHCClient *client) noexcept {
  CloseConnection(client);
  // readBuffer stays for the next transfer (ReadHead makes it again when the read size
  // has changed since).
  client->headBuffer = reinterpret_cast<uint8_t *>(StrFree(client->headBuffer));
  client->headBufferSize = 0;
  client->chunked = 0;
  client->chunkPhase = 0;
  client->chunkLeft = 0;
  client->chunkLineBytes = 0;
  client->chunkTrailerBytes = 0;
  client->bodyCount = 0;
  client->interimReplies = 0;
  client->interimBytes = 0;
  client->failCause[0] = '\0';
  client->isHead = 0;
  client->state = KHC_DONE;
  client->deadline = 0;
  client->headDeadlineMs = 0;
  client->endDeadlineMs = 0;
  // The request's texts stand in requestText, which the client keeps.
  client->userAgent = nullptr;
  client->proxied = 0;
  client->proxyAuth = StrFree(client->proxyAuth);
  client->authFunc = nullptr;
  client->authArg = nullptr;
  client->authorization = StrFree(client->authorization);
  client->url = nullptr;
  client->host = nullptr;
  client->path = nullptr;
  client->longUrl = StrFree(client->longUrl);
  client->keepAlive = 0;
  client->reuseRefused = 0;
  client->connectionReused = 0;
  client->resent = 0;
  client->replyUnstarted = 0;
  ClearReply(client);
}

namespace {

// The fields a reply head fills with its texts.
constexpr char *KHCClient::*kReplyTexts[] = {
    &KHCClient::reason,       &KHCClient::contentType,     &KHCClient::contentEncoding,
    &KHCClient::contentLanguage, &KHCClient::expires,      &KHCClient::lastModified,
    &KHCClient::location,     &KHCClient::wwwAuthenticate,
};

}  // namespace

char *ReleaseReplyText(KHCClient *client, char *text) noexcept {
  if (text != nullptr && !InReplyText(client, text)) free(text);
  return nullptr;
}

void ClearReply(KHCClient *client) noexcept {
  client->status = 0;
  client->contentLength = 0;
  client->lengthAnnounced = 0;
  client->framingCode = 0;
  client->framingNote[0] = '\0';
  for (char *KHCClient::*field : kReplyTexts)
    client->*field = ReleaseReplyText(client, client->*field);
  client->replyTextUsed = 0;
  client->replyVersion = 0;
  client->replyCloses = 0;
  client->replyKeepsAlive = 0;
  client->keepAliveTimeout = 0;
}

namespace {

// Starts a request: also used to follow a redirect, to send credentials and to repeat a
// request through the proxy.  The follow-up count and the end of the maximum time belong
// to the whole transfer and survive the reset.
int Get(KHCClient *client, const char *url, uint8_t isHead, const char *userAgent,
        KHCAuthFunc authFunc, void *authArg, int mode, bool fresh) noexcept {
  // The URL and the user agent are copied before the reset: a caller may hand back a
  // string this client handed out (KHCInfo.url, the stored user agent), which the reset
  // releases.
  // They go into the spare block, with room for the host and the path after them; the
  // current request's block (where they may stand) becomes the spare once the reset is
  // done.
  const size_t urlLength = strlen(url);
  const size_t agentLength = userAgent != nullptr ? strlen(userAgent) : 0;
  const bool tooLong = urlLength > kMaxUrl;
  char *urlCopy = nullptr;
  char *agentCopy = nullptr;
  char *hostRoom = nullptr;
  char *pathRoom = nullptr;
  if (!tooLong) {
    const size_t need = urlLength + 1 + (userAgent != nullptr ? agentLength + 1 : 0) +
                        KHC_HOST_SIZE + urlLength + 1;
    if (client->spareTextSize < need && need <= UINT32_MAX) {
      char *bigger = static_cast<char *>(kgw::mem::Malloc(need));
      if (bigger != nullptr) {
        free(client->spareText);
        client->spareText = bigger;
        client->spareTextSize = static_cast<uint32_t>(need);
      }
    }
    if (client->spareTextSize >= need) {
      char *at = client->spareText;
      urlCopy = at;
      memcpy(at, url, urlLength + 1);
      at += urlLength + 1;
      if (userAgent != nullptr) {
        agentCopy = at;
        memcpy(at, userAgent, agentLength + 1);
        at += agentLength + 1;
      }
      hostRoom = at;
      pathRoom = at + KHC_HOST_SIZE;
    }
  } else {
    // Too long to be split (it is refused below): only the URL is kept, as given.
    urlCopy = DupText(url);
  }
  const bool copied = urlCopy != nullptr;

  const uint16_t followUps = client->followUps;
  const int64_t endDeadlineMs = client->endDeadlineMs;
  const uint8_t beenOnTls = client->beenOnTls;
  Reset(client);
  client->followUps = followUps;
  client->endDeadlineMs = endDeadlineMs;
  client->beenOnTls = beenOnTls;
  if (copied && !tooLong) {
    char *const spare = client->spareText;
    const uint32_t spareSize = client->spareTextSize;
    client->spareText = client->requestText;
    client->spareTextSize = client->requestTextSize;
    client->requestText = spare;
    client->requestTextSize = spareSize;
  }
  if (tooLong) client->longUrl = urlCopy;
  client->url = urlCopy;
  client->userAgent = agentCopy;

  const Settings settings = CurrentSettings();
  int result = 0;
  if (!copied) {
    result = KHC_ERR_NOMEM;
  } else if (tooLong) {
    // The path room is a signed 16-bit count: a longer URL could not be described to
    // SplitUrl without wrapping, so it is refused before any buffer is sized from it.
    result = KHC_ERR_BADURL;
  } else {
    client->authFunc = authFunc;
    client->authArg = authArg;
    // Cleared as a fresh block would be: the host buffer is handed out whole.
    memset(hostRoom, 0, KHC_HOST_SIZE);
    pathRoom[0] = '\0';
    client->host = hostRoom;
    client->path = pathRoom;
    result = SplitUrl(client->url, client->host, &client->port, client->path,
                      static_cast<int16_t>(urlLength), &client->isSSL);
    if (result == 0 && client->isSSL) client->beenOnTls = 1;
  }

  if (result == 0) {
    client->isHead = isHead;
    client->keepAlive = settings.keepAlive;
    client->state = KHC_SSL_CONNECT;
    char connHost[KHC_HOST_SIZE];
    memcpy(connHost, client->host, KHC_HOST_SIZE);
    uint16_t connPort = client->port;
    int rc = 0;
    bool capFull = false;
    switch (mode) {
      case KHC_DIRECT_FIRST:
        client->proxied = 0;
        if (diag::On(KGW_DIAG_PROXY)) NoteProxy(client, settings, mode, false);
        rc = Open(client, client->host, client->port, settings, fresh, &capFull);
        if (rc != 0 && rc != KS_ERR_NOMEM && !capFull) {
          result = AskProxy(client, settings, connHost, &connPort);
          if (result == 0 && diag::On(KGW_DIAG_PROXY)) NoteProxy(client, settings, mode, true);
          if (result == 0 && client->proxied) rc = Open(client, connHost, connPort, settings, fresh, &capFull);
        }
        break;
      case KHC_DIRECT_ONLY:
        client->proxied = 0;
        if (diag::On(KGW_DIAG_PROXY)) NoteProxy(client, settings, mode, false);
        rc = Open(client, client->host, client->port, settings, fresh, &capFull);
        break;
      default:
        result = AskProxy(client, settings, connHost, &connPort);
        if (result == 0) {
          if (diag::On(KGW_DIAG_PROXY)) NoteProxy(client, settings, mode, false);
          rc = Open(client, connHost, connPort, settings, fresh, &capFull);
          // Without memory for a connection there is nothing the other way would change.
          if (rc != 0 && rc != KS_ERR_NOMEM && !capFull && client->proxied) {
            // The proxy cannot be reached: go directly, and without its credentials.
            if (diag::On(KGW_DIAG_PROXY)) NoteProxy(client, settings, mode, true);
            client->proxied = 0;
            client->proxyAuth = StrFree(client->proxyAuth);
            rc = Open(client, client->host, client->port, settings, fresh, &capFull);
          }
        }
        break;
    }
    if (result == 0 && rc != 0) result = MapKSError(rc);
    if (result == 0) {
      // A kept TLS connection has had its handshake.
      client->state = client->isSSL && !client->connection->secured ? KHC_SSL_CONNECT
                                                                    : KHC_SEND_REQUEST;
      client->deadline = Now() + settings.timeout;
    }
  }
  if (result != 0) {
    CloseConnection(client);
    client->state = static_cast<int16_t>(result);
  }
  return result;
}

}  // namespace
}  // namespace kgw::http

using namespace kgw::http;

extern "C" {

KGW_API int KHCNew(KHCClient **out) noexcept {
  if (out == nullptr) return KHC_ERR_BADARG;
  *out = nullptr;
  KHCClient *client = static_cast<KHCClient *>(kgw::mem::Calloc(1, sizeof(KHCClient)));
  if (client == nullptr) return KHC_ERR_NOMEM;
  // The socket and the SSL session come with the connection a transfer borrows.
  client->socket = nullptr;
  client->ssl = nullptr;
  client->isSSL = 0;
  *out = client;
  return 0;
}

KGW_API void KHCFree(KHCClient *client) noexcept {
  if (client == nullptr) return;
  EndUse(client);
  FreeConnection(client->spareConnection);
  free(client->replyText);
  free(client->requestText);
  free(client->spareText);
  free(client->readBuffer);
  free(client);
}

KGW_API int KHCGet(KHCClient *client, const char *url, const char *userAgent,
                   KHCAuthFunc authFunc, void *authArg) noexcept {
  return StartTransfer(client, url, 0, userAgent, authFunc, authArg);
}

KGW_API int KHCHead(KHCClient *client, const char *url, const char *userAgent,
                    KHCAuthFunc authFunc, void *authArg) noexcept {
  return StartTransfer(client, url, 1, userAgent, authFunc, authArg);
}

KGW_API int KHCGetRange(KHCClient *, const char *, uint32_t, uint32_t) noexcept {
  return KHC_ERR_FAILED;
}

KGW_API int KHCService(KHCClient *client, KHCChunk *chunk, int32_t wait) noexcept {
  if (client == nullptr) return KHC_ERR_BADARG;
  if (chunk != nullptr) memset(chunk, 0, sizeof(*chunk));
  const int16_t before = client->state;
  if (EndWhenTimeIsUp(client)) return client->state;
  switch (client->state) {
    case KHC_SSL_CONNECT: {
      // Get never leaves state 1 for a plain URL; the guard keeps a plain transfer from
      // ever touching the SSL layer.
      int rc = client->isSSL ? SSLConnect(client) : 0;
      if (rc == 0) {
        client->state = KHC_SEND_REQUEST;
        client->deadline = Now() + CurrentSettings().timeout;
      } else {
        CloseConnection(client);
        client->state = static_cast<int16_t>(rc);
      }
      break;
    }
    case KHC_SEND_REQUEST: {
      int rc = SendRequest(client);
      if (rc == KHC_ERR_NETIO || rc == KHC_ERR_EOF) client->replyUnstarted = 1;
      if (rc == 0) {
        // From here the whole head must come within the time-out, not only each byte.
        const uint32_t timeout = CurrentSettings().timeout;
        client->state = KHC_READ_REPLY;
        client->deadline = Now() + timeout;
        client->headDeadlineMs = NowMs() + static_cast<int64_t>(timeout) * 1000;
      } else {
        CloseConnection(client);
        client->state = static_cast<int16_t>(rc);
        if (MayResend(client)) Resend(client);
      }
      break;
    }
    case KHC_READ_REPLY: {
      // The reply step only says what comes next; the next request starts here.
      FollowUp next;
      ServiceReply(client, chunk, wait, &next);
      if (next.kind != FollowUp::Kind::kNone) {
        StartFollowUp(client, next);
      } else if (client->state < 0 && MayResend(client)) {
        Resend(client);
      }
      break;
    }
    case KHC_READ_BODY:
      ServiceDownload(client, chunk, wait);
      break;
    default:
      break;
  }
  if (before > 0 && before != KHC_STOPPED && client->state <= 0 && diag::On(kEndNotes)) NoteEnd(client);
  return client->state;
}

KGW_API void KHCStop(KHCClient *client) noexcept {
  if (client == nullptr) return;
  client->state = KHC_STOPPED;
  CloseConnection(client);
}

KGW_API void KHCGetInfo(const KHCClient *client, KHCInfo *info) noexcept {
  if (client == nullptr || info == nullptr) return;
  info->url = client->url;
  info->host = client->host;
  info->port = client->port;
  info->path = client->path;
  info->status = client->status;
  info->reason = client->reason;
  info->contentLength = client->contentLength;
  info->contentType = client->contentType;
  info->contentEncoding = client->contentEncoding;
  info->contentLanguage = client->contentLanguage;
  info->expires = client->expires;
  info->lastModified = client->lastModified;
}

KGW_API void KHCSetProxy(const char *proxy, const char *exclusion) noexcept {
  // Parse into a private block first, so the lock is held only for the copy.
  Settings parsed = CurrentSettings();
  parsed.proxyHost[0] = '\0';
  parsed.proxyUser[0] = '\0';
  parsed.proxyPassword[0] = '\0';
  memset(parsed.proxyExclusions, 0, sizeof(parsed.proxyExclusions));
  parsed.proxyPort = 0;
  parsed.proxySet = 1;

  if (proxy != nullptr) {
    ProxySetting setting;
    ParseProxySetting(proxy, &setting);
    memcpy(parsed.proxyHost, setting.host, sizeof(parsed.proxyHost));
    parsed.proxyPort = setting.port;
    memcpy(parsed.proxyUser, setting.user, sizeof(parsed.proxyUser));
    memcpy(parsed.proxyPassword, setting.password, sizeof(parsed.proxyPassword));
    // The parsed copy held the password too.
    explicit_bzero(&setting, sizeof(setting));

    if (exclusion != nullptr) {
      // At most 254 characters, so that the two closing zero bytes always fit.
      size_t n = 0;
      for (; exclusion[n] != '\0' && n < kProxyExcSize - 2; ++n) {
        parsed.proxyExclusions[n] = exclusion[n] == ',' ? '\0' : exclusion[n];
      }
      parsed.proxyExclusions[n] = '\0';
      parsed.proxyExclusions[n + 1] = '\0';
    }
  }

  std::lock_guard<std::mutex> lock(gSettingsLock);
  memcpy(gSettings.proxyHost, parsed.proxyHost, sizeof(gSettings.proxyHost));
  gSettings.proxyPort = parsed.proxyPort;
  memcpy(gSettings.proxyUser, parsed.proxyUser, sizeof(gSettings.proxyUser));
  memcpy(gSettings.proxyPassword, parsed.proxyPassword, sizeof(gSettings.proxyPassword));
  memcpy(gSettings.proxyExclusions, parsed.proxyExclusions, sizeof(gSettings.proxyExclusions));
  gSettings.proxySet = 1;
  gSettingsVersion.fetch_add(1, std::memory_order_release);
}

KGW_API void KHCSetOptions(int32_t connectTimeout, int32_t timeout,
                           uint16_t readSize) noexcept {
  uint16_t size = readSize;
  if (size == 0) {
    size = kDefaultReadsize;
  } else if (size < kMinReadsize) {
    size = kMinReadsize;
  }
  std::lock_guard<std::mutex> lock(gSettingsLock);
  gSettings.connectTimeout = connectTimeout > 0 ? static_cast<uint32_t>(connectTimeout)
                                              : kDefaultTimeout;
  gSettings.timeout = timeout > 0 ? static_cast<uint32_t>(timeout) : kDefaultTimeout;
  gSettings.readSize = size;
  gSettingsVersion.fetch_add(1, std::memory_order_release);
}

KGW_API void KHCSetMaxTime(int32_t seconds) noexcept {
  std::lock_guard<std::mutex> lock(gSettingsLock);
  gSettings.maxTime = seconds > 0 ? static_cast<uint32_t>(seconds) : 0;
  gSettingsVersion.fetch_add(1, std::memory_order_release);
}

KGW_API void KHCSetKeepAlive(int32_t on) noexcept {
  std::lock_guard<std::mutex> lock(gSettingsLock);
  gSettings.keepAlive = on == 1 ? 1 : 0;
  gSettingsVersion.fetch_add(1, std::memory_order_release);
}

KGW_API void KHCSetMaxPerHost(int32_t connections) noexcept {
  std::lock_guard<std::mutex> lock(gSettingsLock);
  gSettings.maxPerHost = connections > 0 ? static_cast<uint32_t>(connections) : 0;
  gSettingsVersion.fetch_add(1, std::memory_order_release);
}

KGW_API void KHCSetRedirects(int32_t which) noexcept {
  std::lock_guard<std::mutex> lock(gSettingsLock);
  gSettings.redirects = which == KHC_REDIRECTS_ALL ? KHC_REDIRECTS_ALL : KHC_REDIRECTS_DEFAULT;
  gSettingsVersion.fetch_add(1, std::memory_order_release);
}

KGW_API void KHCSetNegotiate(const char *hosts) noexcept {
  // A list cut short would name other hosts than the one written: a list that does not fit
  // names none.
  char list[KHC_NEGOTIATE_SIZE] = {0};
  if (hosts != nullptr && strlen(hosts) < sizeof list) memcpy(list, hosts, strlen(hosts));
  std::lock_guard<std::mutex> lock(gSettingsLock);
  memcpy(gSettings.negotiateHosts, list, sizeof list);
  gSettingsVersion.fetch_add(1, std::memory_order_release);
}

}  // extern "C"
