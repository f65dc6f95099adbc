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
#include <arpa/inet.h>
#include <limits.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#define KSSL_PROVIDER_PROTOTYPES 1
#include "net/kssl_provider.h"

#define KSSL_EXPORT extern "C" KSSL_ENTRY

namespace {

constexpr size_t kMaxHost = 255;

struct UsSession {
  SSL_CTX *ctx;
  SSL *ssl;
  int fd;             // the descriptor the session is bound to, -1 before
  ino_t socketId;     // that socket's inode: tells a new connection on a reused number
  bool started;       // a handshake has begun on ssl
  bool over;          // that handshake finished or failed: the next connection needs a new ssl
  char host[kMaxHost + 1];  // empty: no name sent or checked
  char lastError[160];      // the TLS library's reason for the last failed handshake
};

// What a context was made for: verification on or off, and the authority file (empty for
// the system store).
struct ContextKey {
  bool verify;
  char caFile[PATH_MAX];
};

std::mutex gContextMutex;
SSL_CTX *gContext = nullptr;  // guarded by gContextMutex; the library's own reference
ContextKey gContextKey{};     // guarded by gContextMutex; what gContext was made for
bool gReleaseAtExit = false;  // guarded by gContextMutex

// The settings in force now; false when the authority file's name cannot be a path.
bool CurrentKey(ContextKey *key) {
  const char *verify = std::getenv("KSSL_VERIFY");
  key->verify = verify == nullptr || std::strcmp(verify, "0") != 0;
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
  return a.verify == b.verify && std::strcmp(a.caFile, b.caFile) == 0;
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

// A trust store for key, null when it cannot be loaded.
X509_STORE *LoadStore(const ContextKey &key) {
  X509_STORE *store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  int ok = key.caFile[0] != '\0' ? X509_STORE_load_file(store, key.caFile)
                                  : X509_STORE_set_default_paths(store);
  if (ok != 1) {
    X509_STORE_free(store);
    ERR_clear_error();
    return nullptr;
  }
  PrepareStore(store);
  return store;
}

// A new context for key, null on failure.
SSL_CTX *MakeContext(const ContextKey &key) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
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
  X509_STORE *store = LoadStore(key);
  if (store == nullptr) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_cert_store(ctx, store);  // the context owns the store from here on
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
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

// The entry points' result for an OpenSSL call that did not succeed, keeping errno as the
// system left it for the -2 result.
int MapError(SSL *ssl, int ret, int savedErrno) {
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
  if (!CurrentKey(&key)) return nullptr;
  std::lock_guard<std::mutex> lock(gContextMutex);
  if (gContext == nullptr || !SameKey(key, gContextKey)) {
    // Made under the lock so that threads asking at once share one load of the store.
    SSL_CTX *ctx = MakeContext(key);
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
    if (s->ssl == nullptr) return;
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

KSSL_EXPORT int KSSL_connect(void *handle) {
  UsSession *s = static_cast<UsSession *>(handle);
  if (s == nullptr || s->ssl == nullptr || s->fd == -1) return KSSL_RESULT_FAILED;
  if (!s->started) {
    s->started = true;
    if (!ApplyHost(s)) {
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
  int result = MapError(s->ssl, ret, savedErrno);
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
  return ret > 0 ? ret : MapError(s->ssl, ret, savedErrno);
}

KSSL_EXPORT int KSSL_write(void *handle, const void *buf, uint16_t count) {
  UsSession *s = static_cast<UsSession *>(handle);
  if (s == nullptr || s->ssl == nullptr || buf == nullptr || count == 0) return KSSL_RESULT_FAILED;
  ERR_clear_error();
  errno = 0;
  int ret = SSL_write(s->ssl, buf, count);
  int savedErrno = errno;
  return ret > 0 ? ret : MapError(s->ssl, ret, savedErrno);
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
      return Describe(X509_verify_cert_error_string(result), buf, size);
    }
    case KSSL_DESCRIBE_ERROR:
      return Describe(s->lastError, buf, size);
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
