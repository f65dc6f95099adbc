// kssl_us.so: the SSL library that the SSL layer (net/kssl.cpp) loads by file name, written on
// OpenSSL.  It exports the eight KSSL_* entry points and the optional KSSL_set_host and
// KSSL_describe and KSSL_get_state, with the results described in net/kssl_provider.h.
//
// KSSL_get_state reports which readiness an unfinished step waits for and whether the
// peer's closing alert has arrived.
//
// Security: the server is always checked unless KSSL_VERIFY=0 says otherwise.  Its chain is
// verified against the system trust store, or against the PEM bundle named by
// KSSL_CA_FILE; the name given through KSSL_set_host is sent as SNI (host names only) and
// checked against the certificate (host names against its DNS names, IP literals against
// its IP addresses).  TLS 1.2 is the oldest version spoken.
//
// One context serves the whole process.  The SSL layer asks for a context after every https
// document (it releases its own when a client that used SSL is freed); building one, and
// loading its trust store above all, costs more than a handshake, so KSSL_CTX_new hands
// out counted references to the context it made last and KSSL_CTX_free drops them.  A new
// context is made only when KSSL_VERIFY or KSSL_CA_FILE no longer say what the current one
// was made for; sessions of the old one keep it until they are freed.
//
// Handshakes of all sessions run at the same time over the one trust store.  What makes
// that safe is described at PrepareStore.
//
// Sessions are resumed.  Each context keeps the sessions that servers gave (TLS 1.3
// tickets, which arrive after the handshake, and TLS 1.2 tickets or session IDs) in a
// bounded cache of its own, keyed by the name given to KSSL_set_host and the port given
// to KSSL_set_port, and offers the newest one of a key on the next handshake to that
// server.  The cache lives and dies with its context: a change of KSSL_VERIFY or
// KSSL_CA_FILE makes a new context, so a session is never offered under other
// verification settings than the ones it was verified with.  KSSL_RESUME=0 (read with the
// other settings) makes a context without a cache.  A server that refuses the session
// makes a full handshake, verified as any other.
#include <arpa/inet.h>
#include <limits.h>
#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <type_traits>

#define KSSL_PROVIDER_PROTOTYPES 1
#include "net/kssl_provider.h"

#define KSSL_EXPORT extern "C" KSSL_ENTRY

namespace {

constexpr size_t kMaxHost = 255;

// Sessions kept by one context: enough for the servers of a crawl that returns to them
// (a TLS 1.2 server takes one, a TLS 1.3 server up to kTicketsPerServer), few enough that
// finding one is a short scan and that a 32-bit process affords them (a session holds the
// server's certificate: a few KiB each).  The oldest is given up for a new one.
constexpr int kSessionCacheSize = 256;

// TLS 1.3 tickets kept for one server: a server gives two with a full handshake (OpenSSL's
// and nginx's default) and one with each resumption, and each is used once.
constexpr int kTicketsPerServer = 4;

// A cache key: the name, a separator and the port.
constexpr size_t kMaxSessionKey = kMaxHost + 8;

// Room for the reason a trust store could not be loaded, and for a certificate's dates.
constexpr size_t kMaxStoreError = 512;
constexpr size_t kMaxVerifyDetail = 192;

struct UsSession {
  SSL_CTX *ctx;
  SSL *ssl;
  int fd;             // the descriptor the session is bound to, -1 before
  ino_t socketId;     // that socket's inode: tells a new connection on a reused number
  bool started;       // a handshake has begun on ssl
  bool over;          // that handshake finished or failed: the next connection needs a new ssl
  char host[kMaxHost + 1];  // empty: no name sent or checked
  uint16_t port;            // 0: no sessions kept or offered
  bool postHandshakeAuth;   // offer TLS 1.3 post-handshake authentication
  char lastError[160];      // the TLS library's reason for the last failed handshake
  int alert;                // the last alert of the peer that ended the session, -1: none
  char verifyDetail[kMaxVerifyDetail];  // the dates of a certificate out of its validity
};

// One kept session: what it is for, and the session (a reference of its own).
struct CacheEntry {
  char key[kMaxSessionKey];
  SSL_SESSION *session;  // null: a free slot
  uint64_t stored;       // the cache's clock when it was stored: the oldest goes first
};

// The sessions of one context.  The lock guards the table only: a session is looked up
// before a handshake and stored when the server gives it, never held across either.
struct SessionCache {
  std::mutex mutex;
  CacheEntry entries[kSessionCacheSize];
  uint64_t clock;
};

// What a context was made for: verification on or off, and the authority file (empty for
// the system store).
struct ContextKey {
  bool verify;
  bool resume;
  char caFile[PATH_MAX];
};

std::mutex gContextMutex;
SSL_CTX *gContext = nullptr;  // guarded by gContextMutex; the library's own reference
ContextKey gContextKey{};     // guarded by gContextMutex; what gContext was made for
bool gReleaseAtExit = false;  // guarded by gContextMutex
// Why the last context that failed could not load its trust store; empty when the last
// request made or found a context, or failed for another reason.  Guarded by gContextMutex.
char gStoreError[kMaxStoreError] = "";

// The indices of the library's data on OpenSSL's objects, made once.
int gCacheIndex = -1;    // SSL_CTX: its SessionCache
int gSessionIndex = -1;  // SSL: its UsSession
std::once_flag gIndexOnce;

// The settings in force now; false when the authority file's name cannot be a path.
bool CurrentKey(ContextKey *key) {
  const char *verify = std::getenv("KSSL_VERIFY");
  key->verify = verify == nullptr || std::strcmp(verify, "0") != 0;
  const char *resume = std::getenv("KSSL_RESUME");
  key->resume = resume == nullptr || std::strcmp(resume, "0") != 0;
  key->caFile[0] = '\0';
  if (!key->verify) return true;
  const char *caFile = std::getenv("KSSL_CA_FILE");
  if (caFile == nullptr) return true;
  const size_t length = strnlen(caFile, sizeof key->caFile);
  if (length == sizeof key->caFile) return false;
  std::memcpy(key->caFile, caFile, length + 1);
  return true;
}

bool SameKey(const ContextKey &a, const ContextKey &b) {
  return a.verify == b.verify && a.resume == b.resume && std::strcmp(a.caFile, b.caFile) == 0;
}

// Releases a context's cache with the context (OpenSSL calls it when the last reference
// to the context goes).
void FreeCache(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) {
  SessionCache *cache = static_cast<SessionCache *>(ptr);
  if (cache == nullptr) return;
  for (CacheEntry &e : cache->entries) SSL_SESSION_free(e.session);
  cache->~SessionCache();
  std::free(cache);
}

void MakeIndices() {
  gCacheIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeCache);
  gSessionIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
}

SessionCache *CacheOf(SSL_CTX *ctx) {
  return gCacheIndex < 0 ? nullptr
                         : static_cast<SessionCache *>(SSL_CTX_get_ex_data(ctx, gCacheIndex));
}

UsSession *SessionOf(const SSL *ssl) {
  return gSessionIndex < 0 ? nullptr
                           : static_cast<UsSession *>(SSL_get_ex_data(ssl, gSessionIndex));
}

// The cache key of a session, false when it has none (no name or no port).
bool CacheKey(const UsSession *s, char (&key)[kMaxSessionKey]) {
  if (s->host[0] == '\0' || s->port == 0) return false;
  std::snprintf(key, sizeof key, "%s\n%u", s->host, static_cast<unsigned>(s->port));
  return true;
}

bool Expired(const SSL_SESSION *session, time_t now) {
  const time_t made = static_cast<time_t>(SSL_SESSION_get_time(session));
  const long lifetime = SSL_SESSION_get_timeout(session);
  return lifetime <= 0 || now < made || now - made >= lifetime;
}

bool IsTls13(const SSL_SESSION *session) {
  return SSL_SESSION_get_protocol_version(session) == TLS1_3_VERSION;
}

// The newest usable session kept for key (a reference of the caller's), or null.  A TLS 1.3
// ticket is handed out once (taken from the cache: a ticket shown on two connections links them, and
// servers that keep their tickets' state accept each one once); a TLS 1.2 session stays,
// as its protocol means it to be resumed again.  Expired sessions found on the way are
// dropped.
SSL_SESSION *TakeSession(SessionCache *cache, const char *key) {
  const time_t now = std::time(nullptr);
  SSL_SESSION *dropped[kSessionCacheSize];
  int count = 0;
  SSL_SESSION *taken = nullptr;
  {
    std::lock_guard<std::mutex> lock(cache->mutex);
    CacheEntry *newest = nullptr;
    for (CacheEntry &e : cache->entries) {
      if (e.session == nullptr || std::strcmp(e.key, key) != 0) continue;
      if (Expired(e.session, now) || SSL_SESSION_is_resumable(e.session) != 1) {
        dropped[count++] = e.session;
        e.session = nullptr;
        continue;
      }
      if (newest == nullptr || e.stored > newest->stored) newest = &e;
    }
    if (newest != nullptr) {
      if (IsTls13(newest->session)) {
        taken = newest->session;  // the cache's reference goes with it
        newest->session = nullptr;
      } else {
        // A copy: the connection that resumes it marks its session as not resumable when
        // it is released without a closing alert, and the kept one must stay usable.
        taken = SSL_SESSION_dup(newest->session);
      }
    }
  }
  for (int i = 0; i < count; ++i) SSL_SESSION_free(dropped[i]);
  return taken;
}

// Keeps session (whose reference the cache takes over) for key.  A TLS 1.2 session takes
// the place of what was kept for key; TLS 1.3 tickets, which servers give several of and
// which are used once each, are kept up to kTicketsPerServer for a key, the oldest giving
// way.  A new key takes a free slot, else the oldest session of the cache.
void StoreSession(SessionCache *cache, const char *key, SSL_SESSION *session) {
  const bool ticket = IsTls13(session);
  SSL_SESSION *dropped[kSessionCacheSize];
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(cache->mutex);
    int kept = 0;
    CacheEntry *oldestOfKey = nullptr;
    for (CacheEntry &e : cache->entries) {
      if (e.session == nullptr || std::strcmp(e.key, key) != 0) continue;
      if (!ticket || !IsTls13(e.session)) {
        dropped[count++] = e.session;
        e.session = nullptr;
        continue;
      }
      ++kept;
      if (oldestOfKey == nullptr || e.stored < oldestOfKey->stored) oldestOfKey = &e;
    }
    CacheEntry *slot = kept >= kTicketsPerServer ? oldestOfKey : nullptr;
    if (slot == nullptr) {
      for (CacheEntry &e : cache->entries) {
        if (e.session == nullptr) {
          slot = &e;
          break;
        }
        if (slot == nullptr || e.stored < slot->stored) slot = &e;
      }
    }
    if (slot->session != nullptr) dropped[count++] = slot->session;
    std::snprintf(slot->key, sizeof slot->key, "%s", key);
    slot->session = session;
    slot->stored = ++cache->clock;
  }
  for (int i = 0; i < count; ++i) SSL_SESSION_free(dropped[i]);
}

// Drops every session kept for key.
void ForgetSessions(SessionCache *cache, const char *key) {
  SSL_SESSION *dropped[kSessionCacheSize];
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(cache->mutex);
    for (CacheEntry &e : cache->entries) {
      if (e.session == nullptr || std::strcmp(e.key, key) != 0) continue;
      dropped[count++] = e.session;
      e.session = nullptr;
    }
  }
  for (int i = 0; i < count; ++i) SSL_SESSION_free(dropped[i]);
}

// OpenSSL hands over every session a server gives: at the end of a TLS 1.2 handshake, and
// for TLS 1.3 with each ticket, which arrives after the handshake, during a read.  The
// cache keeps a copy: OpenSSL marks the connection's own session as not resumable when
// the connection is released without a closing alert, which is how HTTP connections end.
// A connection that fails with a fatal error drops its server's sessions instead
// (ForgetFailed).
int NewSession(SSL *ssl, SSL_SESSION *session) {
  UsSession *s = SessionOf(ssl);
  SessionCache *cache = CacheOf(SSL_get_SSL_CTX(ssl));
  char key[kMaxSessionKey];
  if (s == nullptr || cache == nullptr || !CacheKey(s, key) ||
      SSL_SESSION_is_resumable(session) != 1) {
    return 0;
  }
  SSL_SESSION *copy = SSL_SESSION_dup(session);
  if (copy != nullptr) StoreSession(cache, key, copy);
  return 0;  // OpenSSL keeps its own reference
}

// After a fatal error of a connection (an alert sent or received, a record that does not
// decrypt; not a peer that merely closed): its server's sessions are not offered again.
void ForgetFailed(const UsSession *s) {
  char key[kMaxSessionKey];
  SessionCache *cache = CacheOf(s->ctx);
  if (cache != nullptr && CacheKey(s, key)) ForgetSessions(cache, key);
}

// Keeps the alert that ended the session (the peer's closing alert and user_canceled end
// nothing by themselves).
void InfoCallback(const SSL *ssl, int where, int ret) {
  if ((where & SSL_CB_READ_ALERT) == 0) return;
  const int description = ret & 0xff;
  if (description == SSL_AD_CLOSE_NOTIFY || description == SSL_AD_USER_CANCELLED) return;
  if (UsSession *s = SessionOf(ssl)) s->alert = description;
}

// The alerts by the names TLS gives them.
const char *AlertName(int description) {
  switch (description) {
    case SSL_AD_UNEXPECTED_MESSAGE: return "unexpected_message";
    case SSL_AD_BAD_RECORD_MAC: return "bad_record_mac";
    case SSL_AD_RECORD_OVERFLOW: return "record_overflow";
    case SSL_AD_HANDSHAKE_FAILURE: return "handshake_failure";
    case SSL_AD_BAD_CERTIFICATE: return "bad_certificate";
    case SSL_AD_UNSUPPORTED_CERTIFICATE: return "unsupported_certificate";
    case SSL_AD_CERTIFICATE_REVOKED: return "certificate_revoked";
    case SSL_AD_CERTIFICATE_EXPIRED: return "certificate_expired";
    case SSL_AD_CERTIFICATE_UNKNOWN: return "certificate_unknown";
    case SSL_AD_ILLEGAL_PARAMETER: return "illegal_parameter";
    case SSL_AD_UNKNOWN_CA: return "unknown_ca";
    case SSL_AD_ACCESS_DENIED: return "access_denied";
    case SSL_AD_DECODE_ERROR: return "decode_error";
    case SSL_AD_DECRYPT_ERROR: return "decrypt_error";
    case SSL_AD_PROTOCOL_VERSION: return "protocol_version";
    case SSL_AD_INSUFFICIENT_SECURITY: return "insufficient_security";
    case SSL_AD_INTERNAL_ERROR: return "internal_error";
    case SSL_AD_INAPPROPRIATE_FALLBACK: return "inappropriate_fallback";
    case SSL_AD_NO_RENEGOTIATION: return "no_renegotiation";
    case SSL_AD_MISSING_EXTENSION: return "missing_extension";
    case SSL_AD_UNSUPPORTED_EXTENSION: return "unsupported_extension";
    case SSL_AD_UNRECOGNIZED_NAME: return "unrecognized_name";
    case SSL_AD_BAD_CERTIFICATE_STATUS_RESPONSE: return "bad_certificate_status_response";
    case SSL_AD_UNKNOWN_PSK_IDENTITY: return "unknown_psk_identity";
    case SSL_AD_CERTIFICATE_REQUIRED: return "certificate_required";
    case SSL_AD_NO_APPLICATION_PROTOCOL: return "no_application_protocol";
    default: return nullptr;
  }
}

// One time of a certificate as OpenSSL prints it ("Jan  2 03:04:05 2027 GMT").
void PrintTime(const ASN1_TIME *t, char *out, size_t size) {
  out[0] = '\0';
  BIO *bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return;
  if (ASN1_TIME_print(bio, t) == 1) {
    const int n = BIO_read(bio, out, static_cast<int>(size - 1));
    out[n > 0 ? n : 0] = '\0';
  }
  BIO_free(bio);
}

// Keeps, for the first certificate that fails for its dates, when it is valid: the
// operator needs them to tell an expired certificate from a clock that is wrong.  The
// verification's outcome is left as OpenSSL decided it.
int VerifyCallback(int ok, X509_STORE_CTX *store) {
  if (ok == 1) return ok;
  const int error = X509_STORE_CTX_get_error(store);
  if (error != X509_V_ERR_CERT_HAS_EXPIRED && error != X509_V_ERR_CERT_NOT_YET_VALID) return ok;
  SSL *ssl = static_cast<SSL *>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  UsSession *s = ssl != nullptr ? SessionOf(ssl) : nullptr;
  X509 *cert = X509_STORE_CTX_get_current_cert(store);
  if (s == nullptr || cert == nullptr || s->verifyDetail[0] != '\0') return ok;
  char notBefore[64], notAfter[64];
  PrintTime(X509_get0_notBefore(cert), notBefore, sizeof notBefore);
  PrintTime(X509_get0_notAfter(cert), notAfter, sizeof notAfter);
  const int depth = X509_STORE_CTX_get_error_depth(store);
  std::snprintf(s->verifyDetail, sizeof s->verifyDetail, "%snotBefore %s, notAfter %s",
                depth > 0 ? "of an issuer: " : "", notBefore, notAfter);
  return ok;
}

// Makes every certificate of a freshly loaded store ready to be shared.  OpenSSL works out
// a certificate's extensions (key identifiers, constraints, key usage) the first time a
// verification looks at it, and stores the results in the certificate itself under the
// certificate's lock; but its test whether that was done already is a plain read taken
// without the lock, after which the results are read without it too.  A certificate of the
// trust store is used by every handshake, so two handshakes that met one such certificate
// for the first time at once had one filling in the key identifiers while the other
// compared them, with nothing ordering the two (the thread checker's report, in
// ASN1_STRING_set against ASN1_STRING_cmp on the authority's subject key identifier).
// Working the extensions out here, before the store is handed to any context (the mutex
// that publishes the context orders these writes before every handshake), leaves the
// handshakes nothing to write: each one takes the read-only path.  Certificates that a
// hashed-directory look-up of the system store adds later, during a handshake, are not
// covered; the system bundle file is loaded here whole and holds the same authorities.
void PrepareStore(X509_STORE *store) {
  STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(store);
  const int count = sk_X509_OBJECT_num(objects);
  for (int i = 0; i < count; ++i) {
    X509 *cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert != nullptr) (void)X509_check_purpose(cert, -1, 0);
  }
  ERR_clear_error();
}

// Why a file cannot be a trust store before OpenSSL reads it (it is missing, not a
// regular file, not readable), written to why; false when nothing is wrong yet.
bool FileProblem(const char *path, char *why, size_t size) {
  struct stat st;
  if (::stat(path, &st) != 0) {
    std::snprintf(why, size, "%s", std::strerror(errno));
    return true;
  }
  if (S_ISDIR(st.st_mode)) {
    std::snprintf(why, size, "%s", std::strerror(EISDIR));
    return true;
  }
  if (FILE *f = std::fopen(path, "r")) {
    std::fclose(f);
    return false;
  }
  std::snprintf(why, size, "%s", std::strerror(errno));
  return true;
}

// A trust store for key, null when it cannot be loaded; why then holds the reason.
X509_STORE *LoadStore(const ContextKey &key, char *why, size_t size) {
  why[0] = '\0';
  if (key.caFile[0] != '\0' && FileProblem(key.caFile, why, size)) return nullptr;
  X509_STORE *store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  ERR_clear_error();
  int ok = key.caFile[0] != '\0' ? X509_STORE_load_file(store, key.caFile)
                                  : X509_STORE_set_default_paths(store);
  // A file that OpenSSL reads without finding a certificate in it trusts nobody: that is
  // a mistake in the file, not a store to run with.
  if (ok == 1 && key.caFile[0] != '\0' &&
      sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) == 0) {
    ok = 0;
    std::snprintf(why, size, "no certificate in PEM form in it");
  }
  if (ok != 1) {
    if (why[0] == '\0') {
      const unsigned long queued = ERR_peek_last_error();
      const char *reason = queued != 0 ? ERR_reason_error_string(queued) : nullptr;
      std::snprintf(why, size, "%s", reason != nullptr ? reason : "it could not be read");
    }
    X509_STORE_free(store);
    ERR_clear_error();
    return nullptr;
  }
  PrepareStore(store);
  return store;
}

// A new context for key, null on failure (with the trust store's reason in storeError when
// that was the cause).
SSL_CTX *MakeContext(const ContextKey &key, char *storeError, size_t size) {
  storeError[0] = '\0';
  std::call_once(gIndexOnce, MakeIndices);
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_info_callback(ctx, InfoCallback);
  if (key.resume && gCacheIndex >= 0) {
    void *room = std::calloc(1, sizeof(SessionCache));
    SessionCache *cache = room != nullptr ? new (room) SessionCache() : nullptr;
    if (cache == nullptr || SSL_CTX_set_ex_data(ctx, gCacheIndex, cache) != 1) {
      FreeCache(nullptr, cache, nullptr, 0, 0, nullptr);
      SSL_CTX_free(ctx);
      return nullptr;
    }
    // The sessions go to the cache of our own (keyed by server, which OpenSSL's client
    // side cannot do), never to OpenSSL's internal store.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, NewSession);
  } else {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that closes without close_notify is not taken for one that sent it: the read
  // still reports the end (0), and KSSL_get_state tells the two apart, so that the client
  // can refuse a body without a length that was cut short.  (The option that makes OpenSSL
  // treat such an end as close_notify is therefore not set.)
  // Partial writes let a write report the records it sent before the socket filled up.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!key.verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  X509_STORE *store = LoadStore(key, storeError, size);
  if (store == nullptr) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_cert_store(ctx, store);  // the context owns the store from here on
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
  return ctx;
}

// Drops the library's own reference when the process ends (or the library is unloaded):
// sessions and the SSL layer still holding theirs keep the context until they let go.
// Registered after OpenSSL's own end-of-process clean-up, so it runs before that.
void ReleaseContextAtExit() {
  std::lock_guard<std::mutex> lock(gContextMutex);
  SSL_CTX_free(gContext);
  gContext = nullptr;
}

bool IsIpLiteral(const char *host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// Puts the server name on a fresh ssl.  false when OpenSSL refuses it.
bool ApplyHost(UsSession *s) {
  if (s->host[0] == '\0') return true;
  if (IsIpLiteral(s->host)) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), s->host) == 1;
  }
  char name[kMaxHost + 1];
  std::memcpy(name, s->host, sizeof name);
  size_t length = std::strlen(name);
  if (length > 0 && name[length - 1] == '.') name[--length] = '\0';
  if (length == 0) return false;
  SSL_set_hostflags(s->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(s->ssl, name) == 1 && SSL_set1_host(s->ssl, name) == 1;
}

// Prepares a fresh ssl for its handshake: the server's name, the offer of post-handshake
// authentication, and the session kept for this server, if any.  false when OpenSSL
// refuses the name.
bool PrepareHandshake(UsSession *s) {
  if (!ApplyHost(s)) return false;
  if (s->postHandshakeAuth) SSL_set_post_handshake_auth(s->ssl, 1);
  char key[kMaxSessionKey];
  SessionCache *cache = CacheOf(s->ctx);
  if (cache != nullptr && CacheKey(s, key)) {
    if (SSL_SESSION *kept = TakeSession(cache, key)) {
      // A session the server no longer knows is simply not resumed: the handshake is then
      // a full one, verified as any other.
      (void)SSL_set_session(s->ssl, kept);
      SSL_SESSION_free(kept);
    }
  }
  ERR_clear_error();
  return true;
}

// The entry points' result for an OpenSSL call that did not succeed, keeping errno as the
// system left it for the -2 result.
int MapError(const UsSession *s, int ret, int savedErrno) {
  SSL *ssl = s->ssl;
  int err = SSL_get_error(ssl, ret);
  unsigned long queued = ERR_peek_error();
  ERR_clear_error();
  int result = KSSL_RESULT_FAILED;
  switch (err) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      result = KSSL_RESULT_AGAIN;
      break;
    case SSL_ERROR_ZERO_RETURN:
      result = KSSL_RESULT_CLOSED;
      break;
    case SSL_ERROR_SYSCALL:
      // No error number means the peer just closed the connection (without close_notify,
      // which KSSL_get_state then reports missing).
      result = savedErrno == 0 ? KSSL_RESULT_CLOSED : KSSL_RESULT_SYSCALL;
      break;
    case SSL_ERROR_SSL:
      // The same end as OpenSSL 3 reports it.
      if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) result = KSSL_RESULT_CLOSED;
      else ForgetFailed(s);
      break;
    default:
      break;
  }
  errno = savedErrno;
  return result;
}

}  // namespace

KSSL_EXPORT void *KSSL_CTX_new(void) {
  ContextKey key;
  const bool named = CurrentKey(&key);
  std::lock_guard<std::mutex> lock(gContextMutex);
  gStoreError[0] = '\0';
  if (!named) {
    std::snprintf(gStoreError, sizeof gStoreError, "%s", std::strerror(ENAMETOOLONG));
    return nullptr;
  }
  if (gContext == nullptr || !SameKey(key, gContextKey)) {
    // Made under the lock so that threads asking at once share one load of the store.
    SSL_CTX *ctx = MakeContext(key, gStoreError, sizeof gStoreError);
    if (ctx == nullptr) return nullptr;  // the next request tries again
    SSL_CTX_free(gContext);
    gContext = ctx;
    gContextKey = key;
    if (!gReleaseAtExit) gReleaseAtExit = std::atexit(ReleaseContextAtExit) == 0;
  }
  if (SSL_CTX_up_ref(gContext) != 1) return nullptr;
  return gContext;
}

KSSL_EXPORT void KSSL_CTX_free(void *ctx) { SSL_CTX_free(static_cast<SSL_CTX *>(ctx)); }

KSSL_EXPORT void *KSSL_new(void *ctx) {
  if (ctx == nullptr) return nullptr;
  UsSession *s = static_cast<UsSession *>(std::calloc(1, sizeof(UsSession)));
  if (s == nullptr) return nullptr;
  s->ctx = static_cast<SSL_CTX *>(ctx);
  s->ssl = SSL_new(s->ctx);
  if (s->ssl == nullptr) {
    std::free(s);
    return nullptr;
  }
  s->fd = -1;
  s->alert = -1;
  SSL_set_ex_data(s->ssl, gSessionIndex, s);
  return s;
}

KSSL_EXPORT void KSSL_set_fd(void *handle, int fd) {
  UsSession *s = static_cast<UsSession *>(handle);
  if (s == nullptr) return;
  struct stat st;
  ino_t id = ::fstat(fd, &st) == 0 ? st.st_ino : 0;
  // The SSL layer binds before every attempt of a handshake.  The same socket in the middle
  // of a handshake keeps its state; anything else (a finished or failed session, another
  // socket, even one that reuses the number) starts over on a fresh OpenSSL session.
  if (s->started && !s->over && s->fd == fd && s->socketId == id) return;
  if (s->started) {
    SSL_free(s->ssl);
    s->ssl = SSL_new(s->ctx);
    s->started = false;
    s->over = false;
    s->alert = -1;
    s->verifyDetail[0] = '\0';
    if (s->ssl == nullptr) return;
    SSL_set_ex_data(s->ssl, gSessionIndex, s);
  }
  if (s->ssl != nullptr && SSL_set_fd(s->ssl, fd) == 1) {
    s->fd = fd;
    s->socketId = id;
  }
  ERR_clear_error();
}

KSSL_EXPORT int KSSL_set_host(void *handle, const char *host) {
  UsSession *s = static_cast<UsSession *>(handle);
  if (s == nullptr || host == nullptr) return 0;
  size_t length = strnlen(host, kMaxHost + 1);
  if (length > kMaxHost) return 0;
  std::memcpy(s->host, host, length);
  s->host[length] = '\0';
  return 1;
}

KSSL_EXPORT int KSSL_set_port(void *handle, uint16_t port) {
  UsSession *s = static_cast<UsSession *>(handle);
  if (s == nullptr) return 0;
  s->port = port;
  return port != 0 && s->host[0] != '\0' && CacheOf(s->ctx) != nullptr ? 1 : 0;
}

KSSL_EXPORT int KSSL_set_post_handshake_auth(void *handle, int on) {
  UsSession *s = static_cast<UsSession *>(handle);
  if (s == nullptr) return 0;
  s->postHandshakeAuth = on == 1;
  return s->postHandshakeAuth ? 1 : 0;
}

KSSL_EXPORT int KSSL_connect(void *handle) {
  UsSession *s = static_cast<UsSession *>(handle);
  if (s == nullptr || s->ssl == nullptr || s->fd == -1) return KSSL_RESULT_FAILED;
  if (!s->started) {
    s->started = true;
    if (!PrepareHandshake(s)) {
      s->over = true;
      ERR_clear_error();
      return KSSL_RESULT_FAILED;
    }
  }
  ERR_clear_error();
  errno = 0;
  int ret = SSL_connect(s->ssl);
  int savedErrno = errno;
  if (ret == 1) {
    s->over = true;
    return 1;
  }
  // The reason is kept for KSSL_describe before MapError clears the error queue.
  s->lastError[0] = '\0';
  if (unsigned long queued = ERR_peek_error(); queued != 0) {
    const char *reason = ERR_reason_error_string(queued);
    if (reason != nullptr) std::snprintf(s->lastError, sizeof s->lastError, "%s", reason);
  }
  int result = MapError(s, ret, savedErrno);
  if (result != KSSL_RESULT_AGAIN) s->over = true;
  return result;
}

KSSL_EXPORT int KSSL_read(void *handle, void *buf, uint16_t capacity) {
  UsSession *s = static_cast<UsSession *>(handle);
  if (s == nullptr || s->ssl == nullptr || buf == nullptr || capacity == 0) return KSSL_RESULT_FAILED;
  ERR_clear_error();
  errno = 0;
  int ret = SSL_read(s->ssl, buf, capacity);
  int savedErrno = errno;
  return ret > 0 ? ret : MapError(s, ret, savedErrno);
}

KSSL_EXPORT int KSSL_write(void *handle, const void *buf, uint16_t count) {
  UsSession *s = static_cast<UsSession *>(handle);
  if (s == nullptr || s->ssl == nullptr || buf == nullptr || count == 0) return KSSL_RESULT_FAILED;
  ERR_clear_error();
  errno = 0;
  int ret = SSL_write(s->ssl, buf, count);
  int savedErrno = errno;
  return ret > 0 ? ret : MapError(s, ret, savedErrno);
}

KSSL_EXPORT int KSSL_get_state(void *handle) {
  UsSession *s = static_cast<UsSession *>(handle);
  if (s == nullptr || s->ssl == nullptr) return 0;
  int state = 0;
  // OpenSSL keeps the direction its last call was blocked on: a read that must send the
  // answer to a key update first reports "writing" once the socket's buffer is full.
  if (SSL_want_write(s->ssl)) state |= KSSL_STATE_WANT_WRITE;
  if ((SSL_get_shutdown(s->ssl) & SSL_RECEIVED_SHUTDOWN) != 0) state |= KSSL_STATE_CLOSE_NOTIFY;
  return state;
}

// No close_notify is sent: the socket may already be closed (and its number reused) when
// the session is released.
KSSL_EXPORT void KSSL_free(void *handle) {
  UsSession *s = static_cast<UsSession *>(handle);
  if (s == nullptr) return;
  SSL_free(s->ssl);
  std::free(s);
}

namespace {

// Copies text into buf as KSSL_describe promises; -1 for no text.
int Describe(const char *text, char *buf, uint16_t size) {
  if (text == nullptr || text[0] == '\0' || buf == nullptr || size == 0) return -1;
  const size_t n = strnlen(text, static_cast<size_t>(size) - 1);
  std::memcpy(buf, text, n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

int DescribeName(X509_NAME *name, char *buf, uint16_t size) {
  if (name == nullptr) return -1;
  char line[512];
  if (X509_NAME_oneline(name, line, sizeof line) == nullptr) return -1;
  return Describe(line, buf, size);
}

}  // namespace

KSSL_EXPORT int KSSL_describe(void *handle, int what, char *buf, uint16_t size) {
  if (what == KSSL_DESCRIBE_LIBRARY) return Describe(OpenSSL_version(OPENSSL_VERSION), buf, size);
  if (what == KSSL_DESCRIBE_TRUST_STORE) {
    std::lock_guard<std::mutex> lock(gContextMutex);
    return Describe(gStoreError, buf, size);
  }
  UsSession *s = static_cast<UsSession *>(handle);
  if (s == nullptr || s->ssl == nullptr) return -1;
  switch (what) {
    case KSSL_DESCRIBE_PROTOCOL:
      return s->over && SSL_is_init_finished(s->ssl) ? Describe(SSL_get_version(s->ssl), buf, size)
                                                     : -1;
    case KSSL_DESCRIBE_CIPHER:
      return Describe(SSL_get_cipher_name(s->ssl), buf, size);
    case KSSL_DESCRIBE_SUBJECT:
    case KSSL_DESCRIBE_ISSUER: {
      X509 *cert = SSL_get0_peer_certificate(s->ssl);
      // After a failed verification the certificate is not the session's; the chain the
      // server sent still names it.
      STACK_OF(X509) *chain = cert == nullptr ? SSL_get_peer_cert_chain(s->ssl) : nullptr;
      if (chain != nullptr && sk_X509_num(chain) > 0) cert = sk_X509_value(chain, 0);
      if (cert == nullptr) return -1;
      return DescribeName(what == KSSL_DESCRIBE_SUBJECT ? X509_get_subject_name(cert)
                                                        : X509_get_issuer_name(cert),
                          buf, size);
    }
    case KSSL_DESCRIBE_VERIFY: {
      const long result = SSL_get_verify_result(s->ssl);
      if (result == X509_V_OK) return -1;
      // The name checks are told in the words of this library's users.
      if (result == X509_V_ERR_HOSTNAME_MISMATCH) return Describe("host name mismatch", buf, size);
      if (result == X509_V_ERR_IP_ADDRESS_MISMATCH)
        return Describe("IP address mismatch", buf, size);
      if ((result == X509_V_ERR_CERT_HAS_EXPIRED || result == X509_V_ERR_CERT_NOT_YET_VALID) &&
          s->verifyDetail[0] != '\0') {
        char text[kMaxVerifyDetail + 128];
        std::snprintf(text, sizeof text, "%s (%s)", X509_verify_cert_error_string(result),
                      s->verifyDetail);
        return Describe(text, buf, size);
      }
      return Describe(X509_verify_cert_error_string(result), buf, size);
    }
    case KSSL_DESCRIBE_ERROR:
      return Describe(s->lastError, buf, size);
    case KSSL_DESCRIBE_RESUMED:
      if (!s->over || !SSL_is_init_finished(s->ssl)) return -1;
      return Describe(SSL_session_reused(s->ssl) == 1 ? "resumed" : "full handshake", buf, size);
    case KSSL_DESCRIBE_ALERT: {
      if (s->alert < 0) return -1;
      const char *name = AlertName(s->alert);
      char text[32];
      if (name == nullptr) {
        std::snprintf(text, sizeof text, "alert %d", s->alert);
        name = text;
      }
      return Describe(name, buf, size);
    }
    default:
      return -1;
  }
}

// The entry points keep exactly the types that the SSL layer calls them with.
static_assert(std::is_same_v<decltype(&KSSL_CTX_new), KsslCtxNewFn>);
static_assert(std::is_same_v<decltype(&KSSL_CTX_free), KsslCtxFreeFn>);
static_assert(std::is_same_v<decltype(&KSSL_new), KsslNewFn>);
static_assert(std::is_same_v<decltype(&KSSL_set_fd), KsslSetFdFn>);
static_assert(std::is_same_v<decltype(&KSSL_connect), KsslConnectFn>);
static_assert(std::is_same_v<decltype(&KSSL_read), KsslReadFn>);
static_assert(std::is_same_v<decltype(&KSSL_write), KsslWriteFn>);
static_assert(std::is_same_v<decltype(&KSSL_free), KsslFreeFn>);
static_assert(std::is_same_v<decltype(&KSSL_set_host), KsslSetHostFn>);
static_assert(std::is_same_v<decltype(&KSSL_describe), KsslDescribeFn>);
static_assert(std::is_same_v<decltype(&KSSL_get_state), KsslGetStateFn>);
static_assert(std::is_same_v<decltype(&KSSL_set_port), KsslSetPortFn>);
static_assert(std::is_same_v<decltype(&KSSL_set_post_handshake_auth), KsslSetPostHandshakeAuthFn>);
