/* A fake SSL library for the loader tests: it provides the entry points (all eight, or
 * without KSSL_read when FAKE_NO_READ is defined, plus KSSL_set_host when FAKE_SET_HOST is
 * defined and KSSL_get_state when FAKE_GET_STATE is), counts what the SSL layer does with them, and plays scripted results so that
 * the layer's waiting and result mapping can be checked without a TLS peer.  With the
 * environment variable FAKE_KSSL_FAIL_CONTEXT set, KSSL_CTX_new fails.  With FAKE_OFFERS
 * defined it also provides KSSL_set_port, KSSL_set_post_handshake_auth and a KSSL_describe
 * that tells a trust store's failure (FAKE_KSSL_FAIL_CONTEXT=store). */
#define KSSL_PROVIDER_PROTOTYPES 1
#include "net/kssl_provider.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#define FAKE_API __attribute__((visibility("default")))
#define FAKE_MAX_SCRIPT 16

typedef struct FakeCtx {
  int serial; /* 1 for the first context made, 2 for the second, ... */
} FakeCtx;

typedef struct FakeSession {
  FakeCtx *ctx;
  int fd;
} FakeSession;

/* One scripted sequence of results per operation; the last entry repeats. */
typedef struct FakeScript {
  int results[FAKE_MAX_SCRIPT];
  int errnos[FAKE_MAX_SCRIPT];
  int count;
  int next;
} FakeScript;

/* Sessions are made and freed from several threads at once: the counters are atomic. */
#define BUMP(counter) __atomic_add_fetch(&(counter), 1, __ATOMIC_SEQ_CST)
#define PEEK(counter) __atomic_load_n(&(counter), __ATOMIC_SEQ_CST)
static int gCtxMade, gCtxFreed, gSessionsMade, gSessionsFreed, gSetFdCalls;
static int gConnectCalls, gReadCalls, gWriteCalls, gStateCalls, gPortCalls, gAuthCalls;
static int gLastPort = -1;
static char gHost[300];
static char gWritten[4096];
static size_t gWrittenLength;
static FakeScript gConnect, gRead, gWrite, gState;

FAKE_API void fake_counts(int *ctxMade, int *ctxFreed, int *sessionsMade, int *sessionsFreed);
FAKE_API int fake_calls(const char *which);
FAKE_API void fake_script(const char *which, const int *results, const int *errnos, int count);
FAKE_API int fake_session_context(void *ssl);
FAKE_API const char *fake_host(void);
FAKE_API const char *fake_written(size_t *length);

void fake_counts(int *ctxMade, int *ctxFreed, int *sessionsMade, int *sessionsFreed) {
  *ctxMade = PEEK(gCtxMade);
  *ctxFreed = PEEK(gCtxFreed);
  *sessionsMade = PEEK(gSessionsMade);
  *sessionsFreed = PEEK(gSessionsFreed);
}

int fake_calls(const char *which) {
  if (strcmp(which, "connect") == 0) return gConnectCalls;
  if (strcmp(which, "read") == 0) return gReadCalls;
  if (strcmp(which, "write") == 0) return gWriteCalls;
  if (strcmp(which, "set_fd") == 0) return gSetFdCalls;
  if (strcmp(which, "state") == 0) return gStateCalls;
  if (strcmp(which, "set_port") == 0) return PEEK(gPortCalls);
  if (strcmp(which, "last_port") == 0) return PEEK(gLastPort);
  if (strcmp(which, "post_handshake_auth") == 0) return PEEK(gAuthCalls);
  return -1;
}

static FakeScript *ScriptOf(const char *which) {
  if (strcmp(which, "connect") == 0) return &gConnect;
  if (strcmp(which, "read") == 0) return &gRead;
  if (strcmp(which, "state") == 0) return &gState;
  return &gWrite;
}

void fake_script(const char *which, const int *results, const int *errnos, int count) {
  FakeScript *s = ScriptOf(which);
  if (count > FAKE_MAX_SCRIPT) count = FAKE_MAX_SCRIPT;
  memcpy(s->results, results, sizeof(int) * (size_t)count);
  if (errnos) {
    memcpy(s->errnos, errnos, sizeof(int) * (size_t)count);
  } else {
    memset(s->errnos, 0, sizeof s->errnos);
  }
  s->count = count;
  s->next = 0;
}

static int Play(FakeScript *s, int fallback) {
  if (s->count == 0) return fallback;
  int i = s->next < s->count ? s->next : s->count - 1;
  if (s->next < s->count) s->next++;
  errno = s->errnos[i];
  return s->results[i];
}

int fake_session_context(void *ssl) { return ((FakeSession *)ssl)->ctx->serial; }

const char *fake_host(void) { return gHost; }

const char *fake_written(size_t *length) {
  *length = gWrittenLength;
  return gWritten;
}

void *KSSL_CTX_new(void) {
  if (getenv("FAKE_KSSL_FAIL_CONTEXT") != NULL) {
    BUMP(gCtxMade);
    return NULL;
  }
  FakeCtx *ctx = (FakeCtx *)calloc(1, sizeof(FakeCtx));
  if (ctx) ctx->serial = BUMP(gCtxMade);
  return ctx;
}

void KSSL_CTX_free(void *ctx) {
  BUMP(gCtxFreed);
  free(ctx);
}

void *KSSL_new(void *ctx) {
  FakeSession *s = (FakeSession *)calloc(1, sizeof(FakeSession));
  if (!s) return NULL;
  s->ctx = (FakeCtx *)ctx;
  s->fd = -1;
  BUMP(gSessionsMade);
  return s;
}

void KSSL_set_fd(void *ssl, int fd) {
  BUMP(gSetFdCalls);
  ((FakeSession *)ssl)->fd = fd;
}

int KSSL_connect(void *ssl) {
  (void)ssl;
  BUMP(gConnectCalls);
  return Play(&gConnect, 1);
}

#ifndef FAKE_NO_READ
int KSSL_read(void *ssl, void *buf, uint16_t capacity) {
  (void)ssl;
  BUMP(gReadCalls);
  int r = Play(&gRead, -1);
  if (r > 0) memset(buf, 'r', r < capacity ? (size_t)r : capacity);
  return r;
}
#endif

int KSSL_write(void *ssl, const void *buf, uint16_t count) {
  (void)ssl;
  BUMP(gWriteCalls);
  int r = Play(&gWrite, count);
  size_t take = r > 0 ? (size_t)(r < count ? r : count) : 0;
  if (take > sizeof gWritten - gWrittenLength) take = sizeof gWritten - gWrittenLength;
  memcpy(gWritten + gWrittenLength, buf, take);
  gWrittenLength += take;
  return r;
}

void KSSL_free(void *ssl) {
  BUMP(gSessionsFreed);
  free(ssl);
}

#ifdef FAKE_SET_HOST
int KSSL_set_host(void *ssl, const char *host) {
  (void)ssl;
  strncpy(gHost, host, sizeof gHost - 1);
  return strcmp(host, "refused.example") == 0 ? 0 : 1;
}
#endif

#ifdef FAKE_GET_STATE
int KSSL_get_state(void *ssl) {
  (void)ssl;
  BUMP(gStateCalls);
  return Play(&gState, 0);
}
#endif

#ifdef FAKE_OFFERS
int KSSL_set_port(void *ssl, uint16_t port) {
  (void)ssl;
  BUMP(gPortCalls);
  __atomic_store_n(&gLastPort, (int)port, __ATOMIC_SEQ_CST);
  return port != 0;
}

int KSSL_set_post_handshake_auth(void *ssl, int on) {
  (void)ssl;
  if (on == 1) BUMP(gAuthCalls);
  return on == 1;
}

int KSSL_describe(void *ssl, int what, char *buf, uint16_t size) {
  const char *fail = getenv("FAKE_KSSL_FAIL_CONTEXT");
  if (ssl != NULL || what != KSSL_DESCRIBE_TRUST_STORE || fail == NULL || strcmp(fail, "store") != 0 ||
      size == 0)
    return -1;
  strncpy(buf, "fake store reason", size - 1);
  buf[size - 1] = '\0';
  return (int)strlen(buf);
}
#endif
