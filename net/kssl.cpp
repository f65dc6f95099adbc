// kssl: SSL sessions over the SSL library that is loaded by file name at the first session.
//
// The process-wide state (load state, library handle, entry points, current context) is
// guarded by one mutex.  Every session holds a counted reference to the context it was made
// from, together with its own copy of the entry points, so a KSSLFinish in another thread
// neither frees that context nor rewrites what the session calls; the context is released
// when it has been retired and its last session is freed.
//
// A library that cannot be loaded leaves the loader's reason for every file tried; a
// library whose context cannot load its trust store leaves the store's reason.  Both are
// kept here, under the mutex, for the notes and for the callers that ask.
#include "kgw/kssl.h"

#include <dlfcn.h>
#include <limits.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kgw/internal/kgw_alloc.h"
#include "kgw/internal/kgw_diag.h"
#include "kgw/internal/kssl_peer.h"
#include "kgw/kose.h"
#include "net/ksocket_internal.h"
#include "net/kssl_provider.h"

struct KSSLContextRef {
  struct Library {
    KsslCtxNewFn KSSL_CTX_new;
    KsslCtxFreeFn KSSL_CTX_free;
    KsslNewFn KSSL_new;
    KsslSetFdFn KSSL_set_fd;
    KsslConnectFn KSSL_connect;
    KsslReadFn KSSL_read;
    KsslWriteFn KSSL_write;
    KsslFreeFn KSSL_free;
    KsslSetHostFn KSSL_set_host;  // optional: null when the library lacks it
    KsslDescribeFn KSSL_describe;  // optional, for the diagnostic notes
    KsslGetStateFn KSSL_get_state;  // optional: null when the library lacks it
    KsslSetPortFn KSSL_set_port;    // optional: without it no session is resumed
    KsslSetPostHandshakeAuthFn KSSL_set_post_handshake_auth;  // optional
  } lib;
  void *ctx;         // made by KSSL_CTX_new
  int32_t sessions;  // live sessions made from ctx
  bool retired;      // KSSLFinish has let go of it; freed with its last session
};

namespace {

using kgw::net::MonotonicMillis;
using kgw::net::WaitReady;

// kStoreFailed: the library loaded but its context could not load the trust store; it
// holds for the trust settings it failed for (gFailedTrust) and is tried again, library
// and all, once they change.
enum : uint8_t { kNotLoaded = 0, kReady = 1, kFailed = 2, kStoreFailed = 3 };

// A handshake step that is not finished waits at most this long for the peer before the
// library is asked again.
constexpr int32_t kHandshakeStepMs = 1000;

// The library is loaded with lazy binding.
constexpr int kLazyBinding = 1;

std::mutex gSslMutex;
uint8_t KSSLinit = kNotLoaded;       // guarded by gSslMutex
void *KSSLDllHandle = nullptr;       // guarded by gSslMutex
KSSLContextRef *KSSLContext = nullptr;  // guarded by gSslMutex
// The loader's reasons for the files tried by the load that failed, "; " between them, and
// the last of them alone (for KSSLGetMessage).  Written only while loading; a failed load
// is never tried again, so once KSSLinit is kFailed they stay as they are.
char gLoadMessages[KSSL_MAX_LOAD_MESSAGES] = "";  // guarded by gSslMutex
char gLastLoadMessage[KSSL_MAX_LOAD_MESSAGES] = "";  // guarded by gSslMutex
// What the trust store failed for, and why (the library's words).
kgw::net::TrustIdentity gFailedTrust{};             // guarded by gSslMutex
constexpr size_t kStoreNoteRoom = KSSL_MAX_STORE_REASON + kgw::net::kMaxCaFile + 64;
char gStoreReason[kStoreNoteRoom] = "";             // guarded by gSslMutex

// Appends one loader text to the reasons kept of this load.
void KeepLoadMessage(const char *text) noexcept {
  if (text == nullptr || text[0] == '\0') return;
  std::snprintf(gLastLoadMessage, sizeof gLastLoadMessage, "%s", text);
  const size_t used = strnlen(gLoadMessages, sizeof gLoadMessages);
  if (used + 3 >= sizeof gLoadMessages) return;
  std::snprintf(gLoadMessages + used, sizeof gLoadMessages - used, "%s%s",
                used > 0 ? "; " : "", text);
}

// Loads one library file: by its name through the dynamic loader's search (which finds a
// file beside kgw_url.so through the library's $ORIGIN run path), and failing that from the
// folder of the library that holds this code.  The second try gives the same result where
// the loader honours the run path; it matters where something between this code and the
// loader (a sanitizer's dlopen interceptor, for one) makes the loader look at another
// object's run path.
//
// Of the two tries of a file that fails, the reason of the second is the one kept (it
// names the file where it was looked for, beside the driver), unless the second could not
// be made.  Called with gSslMutex held.
void *LoadLibraryFile(const char *name) noexcept {
  void *handle = kos_dlopen(name, kLazyBinding);
  if (handle != nullptr) return handle;
  char searched[KSSL_MAX_LOAD_MESSAGES];
  const char *why = kos_dlerror();
  std::snprintf(searched, sizeof searched, "%s", why != nullptr ? why : name);
  Dl_info self;
  const char *slash = nullptr;
  if (dladdr(reinterpret_cast<const void *>(&LoadLibraryFile), &self) != 0 &&
      self.dli_fname != nullptr) {
    slash = std::strrchr(self.dli_fname, '/');
  }
  size_t dirLength = slash != nullptr ? static_cast<size_t>(slash - self.dli_fname) + 1 : 0;
  size_t nameLength = std::strlen(name);
  char path[PATH_MAX];
  if (slash == nullptr || dirLength + nameLength + 1 > sizeof path) {
    KeepLoadMessage(searched);
    return nullptr;
  }
  std::memcpy(path, self.dli_fname, dirLength);
  std::memcpy(path + dirLength, name, nameLength + 1);
  handle = kos_dlopen(path, kLazyBinding);
  if (handle == nullptr) {
    why = kos_dlerror();
    KeepLoadMessage(why != nullptr ? why : searched);
  }
  return handle;
}

// Looks up one entry point; false when it is missing.
template <typename Fn>
bool Lookup(void *handle, const char *name, Fn *out) noexcept {
  void *address = kos_dlsym(handle, name);
  *out = reinterpret_cast<Fn>(address);
  return address != nullptr;
}

// A required entry point; a missing one is kept among the reasons of the load.
template <typename Fn>
bool Require(void *handle, const char *name, Fn *out) noexcept {
  if (Lookup(handle, name, out)) return true;
  const char *why = kos_dlerror();
  char text[KSSL_MAX_LOAD_MESSAGES];
  std::snprintf(text, sizeof text, "%s", why != nullptr ? why : name);
  KeepLoadMessage(text);
  return false;
}

// What KSSLInit found, for the note it leaves to its caller (notes are not sent under the
// lock).
struct InitOutcome {
  char text[KSSL_MAX_LOAD_MESSAGES + kStoreNoteRoom];
};

// Loads the library and makes the shared context.  0, KSSL_ERR_NOLIB, KSSL_ERR_NOCONTEXT or
// KSSL_ERR_CAFILE; on a failure outcome->text says why.  A failure leaves the state at
// kFailed for good, except two: running out of memory for our own record of the context
// says nothing about the library, so the next session tries again; and a trust store that
// could not be loaded holds only for the trust settings it failed for.  Called with
// gSslMutex held.
int KSSLInit(InitOutcome *outcome) noexcept {
  outcome->text[0] = '\0';
  if (KSSLinit == kReady) return KS_OK;
  if (KSSLinit == kFailed) return KSSL_ERR_NOLIB;
  kgw::net::TrustIdentity trust{};
  const bool named = kgw::net::CurrentTrust(&trust);
  if (KSSLinit == kStoreFailed) {
    if (named && kgw::net::SameTrust(trust, gFailedTrust)) {
      std::snprintf(outcome->text, sizeof outcome->text, "%s", gStoreReason);
      return KSSL_ERR_CAFILE;
    }
    KSSLinit = kNotLoaded;
  }
  KSSLinit = kFailed;
  gLoadMessages[0] = '\0';
  gLastLoadMessage[0] = '\0';

  void *handle = LoadLibraryFile(KSSL_LIBRARY_NAME);
  if (handle == nullptr) handle = LoadLibraryFile(KSSL_LIBRARY_FALLBACK);
  if (handle == nullptr) {
    std::snprintf(outcome->text, sizeof outcome->text,
                  "no library: neither %s nor %s could be loaded (%s)", KSSL_LIBRARY_NAME,
                  KSSL_LIBRARY_FALLBACK, gLoadMessages);
    return KSSL_ERR_NOLIB;
  }

  KSSLContextRef::Library lib{};
  if (!Require(handle, "KSSL_CTX_new", &lib.KSSL_CTX_new) ||
      !Require(handle, "KSSL_CTX_free", &lib.KSSL_CTX_free) ||
      !Require(handle, "KSSL_new", &lib.KSSL_new) ||
      !Require(handle, "KSSL_set_fd", &lib.KSSL_set_fd) ||
      !Require(handle, "KSSL_connect", &lib.KSSL_connect) ||
      !Require(handle, "KSSL_read", &lib.KSSL_read) ||
      !Require(handle, "KSSL_write", &lib.KSSL_write) ||
      !Require(handle, "KSSL_free", &lib.KSSL_free)) {
    kos_dlclose(handle);
    std::snprintf(outcome->text, sizeof outcome->text, "no library: %s", gLoadMessages);
    return KSSL_ERR_NOLIB;
  }
  // A missing optional entry point is no failure: clear the loader's text of that look-up
  // so that KSSLGetMessage keeps describing real failures only.
  if (!Lookup(handle, "KSSL_set_host", &lib.KSSL_set_host)) (void)kos_dlerror();
  if (!Lookup(handle, "KSSL_get_state", &lib.KSSL_get_state)) (void)kos_dlerror();
  if (!Lookup(handle, "KSSL_describe", &lib.KSSL_describe)) (void)kos_dlerror();
  if (!Lookup(handle, "KSSL_set_port", &lib.KSSL_set_port)) (void)kos_dlerror();
  if (!Lookup(handle, "KSSL_set_post_handshake_auth", &lib.KSSL_set_post_handshake_auth))
    (void)kos_dlerror();

  KSSLContextRef *ref =
      static_cast<KSSLContextRef *>(kgw::mem::Calloc(1, sizeof(KSSLContextRef)));
  if (ref == nullptr) {
    kos_dlclose(handle);
    KSSLinit = kNotLoaded;
    return KSSL_ERR_NOCONTEXT;
  }
  ref->lib = lib;
  ref->ctx = lib.KSSL_CTX_new();
  if (ref->ctx == nullptr) {
    std::free(ref);
    kos_dlclose(handle);
    // A library that says its trust store was the cause is there and working: the
    // failure is the store's, and it holds only while the settings stay as they are.
    char reason[KSSL_MAX_STORE_REASON];
    if (lib.KSSL_describe != nullptr &&
        lib.KSSL_describe(nullptr, KSSL_DESCRIBE_TRUST_STORE, reason, sizeof reason) > 0) {
      reason[sizeof reason - 1] = '\0';
      if (trust.caFile[0] != '\0')
        std::snprintf(gStoreReason, sizeof gStoreReason, "the CA file %s could not be loaded (%s)",
                      trust.caFile, reason);
      else if (!named)
        std::snprintf(gStoreReason, sizeof gStoreReason,
                      "the CA file named by KSSL_CA_FILE could not be loaded (%s)", reason);
      else
        std::snprintf(gStoreReason, sizeof gStoreReason,
                      "the system trust store could not be loaded (%s)", reason);
      gFailedTrust = trust;
      KSSLinit = kStoreFailed;
      std::snprintf(outcome->text, sizeof outcome->text, "%s", gStoreReason);
      return KSSL_ERR_CAFILE;
    }
    std::snprintf(outcome->text, sizeof outcome->text, "no library: %s made no context",
                  KSSL_LIBRARY_NAME);
    return KSSL_ERR_NOCONTEXT;
  }
  KSSLDllHandle = handle;
  KSSLContext = ref;
  KSSLinit = kReady;
  return KS_OK;
}

// Drops one session's hold on its context.  Called with gSslMutex held.
void ReleaseContext(KSSLContextRef *ref) noexcept {
  --ref->sessions;
  if (ref->retired && ref->sessions == 0) {
    ref->lib.KSSL_CTX_free(ref->ctx);
    std::free(ref);
  }
}

bool NotFinished(int result, int savedErrno) noexcept {
  return result == KSSL_RESULT_AGAIN ||
         (result == KSSL_RESULT_SYSCALL && (savedErrno == EINPROGRESS || savedErrno == EAGAIN));
}

// The readiness that an unfinished step of the session waits for.  A TLS read may have to
// send first (the answer to a key update, say): waiting for bytes then would return at once
// while the peer keeps sending, and the step would be retried in a busy loop.  A library
// that cannot tell is waited for bytes.
short WaitEvents(const KSSLContextRef::Library &lib, void *handle) noexcept {
  if (lib.KSSL_get_state != nullptr && (lib.KSSL_get_state(handle) & KSSL_STATE_WANT_WRITE) != 0)
    return POLLOUT;
  return POLLIN;
}

// The code of a read or write result that is not a count.
int MapTransferResult(int result, int savedErrno) noexcept {
  if (result == KSSL_RESULT_CLOSED) return KS_ERR_CLOSED;
  if (NotFinished(result, savedErrno)) return KS_ERR_TIMEOUT;
  return KS_ERR_FAILED;
}

// One fact of KSSL_describe into buf (empty when the library cannot tell).
const char *Describe(const KSSLSession *session, int what, char *buf, uint16_t size) noexcept {
  buf[0] = '\0';
  KsslDescribeFn describe = session->context->lib.KSSL_describe;
  if (describe == nullptr || describe(session->handle, what, buf, size) < 0) buf[0] = '\0';
  buf[size - 1] = '\0';
  return buf;
}

// The note of a handshake that ended with code after the milliseconds since start.
void NoteHandshake(const KSSLSession *session, int code, int64_t start) noexcept {
  const long long ms = static_cast<long long>(kgw::diag::Millis() - start);
  char a[128], b[128], c[320], d[320];
  if (code == KS_OK) {
    char resumed[32];
    if (Describe(session, KSSL_DESCRIBE_RESUMED, resumed, sizeof resumed)[0] == '\0')
      std::snprintf(resumed, sizeof resumed, "full handshake");
    kgw::diag::Note("tls: %s, %s, cipher %s, certificate subject %s, issuer %s (%lld ms)",
                    resumed, Describe(session, KSSL_DESCRIBE_PROTOCOL, a, sizeof a),
                    Describe(session, KSSL_DESCRIBE_CIPHER, b, sizeof b),
                    Describe(session, KSSL_DESCRIBE_SUBJECT, c, sizeof c),
                    Describe(session, KSSL_DESCRIBE_ISSUER, d, sizeof d), ms);
    return;
  }
  if (code == KS_ERR_FAILED && Describe(session, KSSL_DESCRIBE_VERIFY, a, sizeof a)[0] != '\0') {
    kgw::diag::Note("tls: verify failed: %s; certificate subject %s, issuer %s (%lld ms)", a,
                    Describe(session, KSSL_DESCRIBE_SUBJECT, c, sizeof c),
                    Describe(session, KSSL_DESCRIBE_ISSUER, d, sizeof d), ms);
    return;
  }
  const char *why = code == KS_ERR_CLOSED    ? "the peer closed the connection"
                    : code == KS_ERR_TIMEOUT ? "not finished in time"
                                             : Describe(session, KSSL_DESCRIBE_ERROR, b, sizeof b);
  kgw::diag::Note("tls: handshake failed: %s (%lld ms)", why[0] != '\0' ? why : "unknown reason",
                  ms);
}

// The note of a read or write that failed after the handshake: the alert that ended the
// session when the peer sent one, else the system's reason when there is one.
void NoteTransferFailure(const KSSLSession *session, const char *what, int result,
                         int savedErrno) noexcept {
  char alert[64];
  if (Describe(session, KSSL_DESCRIBE_ALERT, alert, sizeof alert)[0] != '\0')
    kgw::diag::Note("tls: %s failed: the server sent the fatal alert %s", what, alert);
  else if (result == KSSL_RESULT_SYSCALL && savedErrno != 0)
    kgw::diag::Note("tls: %s failed: %s", what, std::strerror(savedErrno));
  else
    kgw::diag::Note("tls: %s failed", what);
}

}  // namespace

namespace kgw::net {

bool CurrentTrust(TrustIdentity *out) noexcept {
  const char *verify = std::getenv("KSSL_VERIFY");
  out->verify = verify == nullptr || std::strcmp(verify, "0") != 0;
  out->caFile[0] = '\0';
  if (!out->verify) return true;
  const char *caFile = std::getenv("KSSL_CA_FILE");
  if (caFile == nullptr) return true;
  const size_t length = strnlen(caFile, sizeof out->caFile);
  if (length == sizeof out->caFile) return false;
  std::memcpy(out->caFile, caFile, length + 1);
  return true;
}

bool SameTrust(const TrustIdentity &a, const TrustIdentity &b) noexcept {
  return a.verify == b.verify && std::strcmp(a.caFile, b.caFile) == 0;
}

void SetServerPort(KSSLSession *session, uint16_t port) noexcept {
  if (session != nullptr) session->port = port;
}

}  // namespace kgw::net

extern "C" {

KGW_API int KSSLNew(KSSLSession **out) noexcept {
  KSSLContextRef *ref = nullptr;
  {
    InitOutcome outcome;
    int rc;
    {
      std::lock_guard<std::mutex> lock(gSslMutex);
      rc = KSSLInit(&outcome);
      if (rc == KS_OK) {
        if (out == nullptr) return KS_ERR_INVALID;
        *out = nullptr;
        ref = KSSLContext;
        ++ref->sessions;
      }
    }
    if (rc != KS_OK) {
      // Every session that fails says why, so that each document's notes hold the cause.
      if (outcome.text[0] != '\0' && kgw::diag::On(KGW_DIAG_TLS))
        kgw::diag::Note("tls: %s", outcome.text);
      return rc == KSSL_ERR_CAFILE ? KSSL_ERR_CAFILE : KSSL_ERR_NOLIB;
    }
  }
  KSSLSession *session = static_cast<KSSLSession *>(kgw::mem::Malloc(sizeof(KSSLSession)));
  void *handle = session != nullptr ? ref->lib.KSSL_new(ref->ctx) : nullptr;
  if (handle == nullptr) {
    std::free(session);
    std::lock_guard<std::mutex> lock(gSslMutex);
    ReleaseContext(ref);
    return KS_ERR_NOMEM;
  }
  // The driver has no certificate of its own, but a server may ask for one after the
  // handshake, on one path only, and accept none: offering the extension (which a server
  // may ignore) lets such a server answer instead of refusing the request.
  if (ref->lib.KSSL_set_post_handshake_auth != nullptr)
    (void)ref->lib.KSSL_set_post_handshake_auth(handle, 1);
  session->handle = handle;
  session->fd = -1;
  session->context = ref;
  session->port = 0;
  *out = session;
  return KS_OK;
}

KGW_API void KSSLFree(KSSLSession *session) noexcept {
  if (session == nullptr) return;
  KSSLContextRef *ref = session->context;
  if (session->handle != nullptr) ref->lib.KSSL_free(session->handle);
  {
    std::lock_guard<std::mutex> lock(gSslMutex);
    ReleaseContext(ref);
  }
  std::free(session);
}

KGW_API void KSSLFinish(void) noexcept {
  std::lock_guard<std::mutex> lock(gSslMutex);
  if (KSSLinit != kReady || KSSLDllHandle == nullptr) return;
  KSSLContextRef *ref = KSSLContext;
  KSSLContext = nullptr;
  if (ref != nullptr) {
    // Sessions still alive keep the context; the last one to be freed releases it.
    ref->retired = true;
    ++ref->sessions;
    ReleaseContext(ref);
  }
  kos_dlclose(KSSLDllHandle);
  KSSLDllHandle = nullptr;
  KSSLinit = kNotLoaded;
}

KGW_API int KSSLSetHost(KSSLSession *session, const char *host) noexcept {
  if (session == nullptr || host == nullptr) return KS_ERR_INVALID;
  size_t length = strnlen(host, KSSL_MAX_HOST + 1);
  if (length == 0 || length > KSSL_MAX_HOST) return KS_ERR_INVALID;
  KsslSetHostFn setHost = session->context->lib.KSSL_set_host;
  if (setHost == nullptr) return KS_OK;
  return setHost(session->handle, host) == 1 ? KS_OK : KS_ERR_FAILED;
}

}  // extern "C"

namespace {

// The handshake itself; KSSLConnect around it adds the note when a hook is installed.
int Handshake(KSSLSession *session, int fd, int32_t timeoutMs) noexcept {
  if (session == nullptr || fd == -1) return KS_ERR_INVALID;
  session->fd = fd;
  const KSSLContextRef::Library &lib = session->context->lib;
  if (lib.KSSL_set_port != nullptr) (void)lib.KSSL_set_port(session->handle, session->port);
  int32_t remaining = timeoutMs;
  // Each unfinished step waits for the peer's answer instead of sleeping, and the time
  // really spent waiting (at least 1 ms a round, so the loop always ends) is deducted.
  while (remaining > 0) {
    lib.KSSL_set_fd(session->handle, fd);
    errno = 0;
    int result = lib.KSSL_connect(session->handle);
    int savedErrno = errno;
    if (result == 1) return KS_OK;
    if (result == KSSL_RESULT_CLOSED) return KS_ERR_CLOSED;
    if (!NotFinished(result, savedErrno)) return KS_ERR_FAILED;

    int32_t step = remaining < kHandshakeStepMs ? remaining : kHandshakeStepMs;
    int64_t start = MonotonicMillis();
    int ready = WaitReady(fd, WaitEvents(lib, session->handle), step);
    int64_t waited = MonotonicMillis() - start;
    // A wait that cannot be made (the descriptor is gone) counts as a full step, so the
    // attempts stay paced by the time-out rather than spinning.
    if (ready < 0 || waited > step) waited = step;
    remaining -= static_cast<int32_t>(waited < 1 ? 1 : waited);
  }
  return KS_ERR_TIMEOUT;
}

}  // namespace

extern "C" {

KGW_API int KSSLConnect(KSSLSession *session, int fd, int32_t timeoutMs) noexcept {
  if (!kgw::diag::On(KGW_DIAG_TLS) || session == nullptr || fd == -1) return Handshake(session, fd, timeoutMs);
  const int64_t start = kgw::diag::Millis();
  const int code = Handshake(session, fd, timeoutMs);
  NoteHandshake(session, code, start);
  return code;
}

KGW_API int KSSLWrite(KSSLSession *session, const void *buf, uint16_t length,
                      int32_t timeoutMs) noexcept {
  if (session == nullptr || buf == nullptr || session->fd == -1) return KS_ERR_INVALID;
  const KSSLContextRef::Library &lib = session->context->lib;
  const char *at = static_cast<const char *>(buf);
  uint16_t left = length;
  while (left > 0) {
    if (WaitReady(session->fd, POLLOUT, timeoutMs) != 1) return KS_ERR_TIMEOUT;
    errno = 0;
    int result = lib.KSSL_write(session->handle, at, left);
    int savedErrno = errno;
    if (result <= 0) {
      const int code = MapTransferResult(result, savedErrno);
      if (code == KS_ERR_FAILED && kgw::diag::On(KGW_DIAG_TLS)) NoteTransferFailure(session, "write", result, savedErrno);
      return code;
    }
    // The library never accepts more than it was given; a larger count would be a fault of
    // the library and must not move the position past the buffer.
    if (result > left) return KS_ERR_FAILED;
    at += result;
    left = static_cast<uint16_t>(left - result);
  }
  return KS_OK;
}

KGW_API int KSSLRead(KSSLSession *session, void *buf, uint16_t capacity, uint16_t *outLength,
                     int32_t timeoutMs) noexcept {
  if (session == nullptr || buf == nullptr || outLength == nullptr || session->fd == -1) {
    return KS_ERR_INVALID;
  }
  *outLength = 0;
  const KSSLContextRef::Library &lib = session->context->lib;
  // The library is asked first: it may hold decrypted bytes of a record that an earlier,
  // smaller read left behind, which the socket would never announce.  When it has nothing,
  // the read waits for the socket within the time-out: for bytes to arrive, or for room to
  // send when the library must answer the peer before it can read on.  Records that carry
  // no data (such as the session tickets a TLS 1.3 server sends just after the handshake)
  // make the socket readable without giving the library anything to deliver; the read then
  // waits again for the rest of the time-out instead of reporting a time-out that did not
  // happen.
  const bool unlimited = timeoutMs < 0;
  const int64_t deadline = unlimited ? 0 : MonotonicMillis() + timeoutMs;
  errno = 0;
  int result = lib.KSSL_read(session->handle, buf, capacity);
  int savedErrno = errno;
  while (NotFinished(result, savedErrno)) {
    int32_t wait = -1;
    if (!unlimited) {
      int64_t left = deadline - MonotonicMillis();
      wait = left > 0 ? static_cast<int32_t>(left) : 0;
    }
    if (WaitReady(session->fd, WaitEvents(lib, session->handle), wait) != 1) return KS_ERR_TIMEOUT;
    errno = 0;
    result = lib.KSSL_read(session->handle, buf, capacity);
    savedErrno = errno;
    if (wait == 0) break;
  }
  if (result <= 0) {
    const int code = MapTransferResult(result, savedErrno);
    if (code == KS_ERR_FAILED && kgw::diag::On(KGW_DIAG_TLS)) NoteTransferFailure(session, "read", result, savedErrno);
    return code;
  }
  if (result > capacity) return KS_ERR_FAILED;
  *outLength = static_cast<uint16_t>(result);
  return KS_OK;
}

KGW_API int KSSLClosedCleanly(const KSSLSession *session) noexcept {
  if (session == nullptr || session->fd == -1) return 0;
  KsslGetStateFn getState = session->context->lib.KSSL_get_state;
  if (getState == nullptr) return 1;
  return (getState(session->handle) & KSSL_STATE_CLOSE_NOTIFY) != 0 ? 1 : 0;
}

KGW_API const char *KSSLGetMessage(void) noexcept {
  const char *loader = kos_dlerror();
  if (loader != nullptr) return loader;
  std::lock_guard<std::mutex> lock(gSslMutex);
  // Once the load has failed for good the kept text is never written again.
  return KSSLinit == kFailed && gLastLoadMessage[0] != '\0' ? gLastLoadMessage : nullptr;
}

KGW_API int KSSLGetLoadMessages(char *buf, uint32_t size) noexcept {
  if (buf == nullptr) return KS_ERR_INVALID;
  if (size == 0) return 0;
  std::lock_guard<std::mutex> lock(gSslMutex);
  const char *text = KSSLinit == kFailed ? gLoadMessages : "";
  const size_t length = strnlen(text, size - 1);
  std::memcpy(buf, text, length);
  buf[length] = '\0';
  return static_cast<int>(length);
}

}  // extern "C"
