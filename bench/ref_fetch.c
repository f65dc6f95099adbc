/* kgw_ref_fetch: the practical limit of fetching documents on this machine, for the
 * benchmark scripts to measure kgwhost against.
 *
 * It does the least a fetcher of the same documents can do: one connection per document,
 * an HTTP/1.0 GET, then large blocking reads until the server closes.  By default every
 * read lands in one buffer allocated once per thread ("limit"); with --hold each document's
 * body is received into one fresh block of its announced length (grown by doubling when
 * there is none), held until the document is done and then freed, as a driver that hands a
 * document out whole must do ("hold").  With https URLs it speaks TLS through OpenSSL with
 * one SSL_CTX for the whole run, a full handshake per document (no session is resumed),
 * the server's chain verified against --cacert (or the system store) and its name checked
 * the way the driver's SSL library does: SNI and a DNS name check for host names, an
 * address check for IP literals.
 *
 * Two modes measure what a fetcher gains by going past one new connection per document:
 * with --keepalive each thread keeps its connection and sends HTTP/1.1 requests over it,
 * reading each body to the end of its Content-Length (a connection the server closed is
 * opened again, and the document asked for once more); with --resume every document still
 * gets a connection of its own, but the TLS session of the thread's previous connection is
 * offered on the next handshake, so that the server can resume it.
 *
 * It resolves the server once (the URLs of one run name one server) and parses nothing of
 * the reply but the status line and Content-Length.  Every document must answer 200; the
 * program prints one line, "N documents, B bytes", B being the sum of the bodies, so that
 * the scripts can check the run as they check kgwhost's.
 *
 * usage: kgw_ref_fetch [--hold] [--keepalive | --resume] [--threads N] [--cacert FILE]
 *                      [--insecure] -i FILE | URL...
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef KGW_REF_NO_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

enum { kReadSize = 256 * 1024, kHeadMax = 65536, kMaxThreads = 256 };

struct Url {
  char *request; /* the whole GET request */
  size_t requestLength;
};

static struct Url *gUrls;
static size_t gCount;
static atomic_size_t gNext;
static atomic_ullong gBytes;
static atomic_size_t gFailed;
static int gHold;
static int gKeepAlive;
static int gResume;
static int gTls;
static char gHost[256];
static struct sockaddr_storage gAddr;
static socklen_t gAddrLength;
#ifndef KGW_REF_NO_TLS
static SSL_CTX *gCtx;
static int gIpLiteral;
#endif

static void Die(const char *what) {
  fprintf(stderr, "kgw_ref_fetch: %s\n", what);
  exit(2);
}

/* Splits scheme://host[:port]/path; the host and port of the first URL are the server. */
static void AddUrl(const char *url, int first) {
  int tls = 0;
  const char *rest;
  if (strncasecmp(url, "http://", 7) == 0) rest = url + 7;
  else if (strncasecmp(url, "https://", 8) == 0) rest = url + 8, tls = 1;
  else Die("only http:// and https:// URLs are fetched");
  const char *slash = strchr(rest, '/');
  if (slash == NULL) slash = rest + strlen(rest);
  size_t hostLength = (size_t)(slash - rest);
  if (hostLength == 0 || hostLength >= sizeof gHost) Die("a URL without a usable host");
  if (first) {
    char authority[sizeof gHost];
    memcpy(authority, rest, hostLength);
    authority[hostLength] = '\0';
    char *colon = strrchr(authority, ':');
    const char *port = tls ? "443" : "80";
    if (colon != NULL) *colon = '\0', port = colon + 1;
    snprintf(gHost, sizeof gHost, "%s", authority);
    struct addrinfo hints, *res = NULL;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(gHost, port, &hints, &res) != 0 || res == NULL) Die("cannot resolve the host");
    memcpy(&gAddr, res->ai_addr, res->ai_addrlen);
    gAddrLength = res->ai_addrlen;
    freeaddrinfo(res);
    gTls = tls;
  } else if (tls != gTls) {
    Die("all URLs must have the same scheme");
  }
  const char *path = *slash ? slash : "/";
  size_t size = strlen(path) + hostLength + 64;
  char *request = malloc(size);
  if (request == NULL) Die("out of memory");
  int n = snprintf(request, size, "GET %s HTTP/1.%d\r\nHost: %.*s\r\n\r\n", path,
                   gKeepAlive ? 1 : 0, (int)hostLength, rest);
  gUrls[gCount].request = request;
  gUrls[gCount].requestLength = (size_t)n;
  gCount++;
}

struct Conn {
  int fd;
#ifndef KGW_REF_NO_TLS
  SSL *ssl;
  SSL_SESSION *last; /* --resume: the session of the thread's previous connection */
#endif
};

static ssize_t ConnRead(struct Conn *c, char *buf, size_t n) {
#ifndef KGW_REF_NO_TLS
  if (c->ssl != NULL) {
    int r = SSL_read(c->ssl, buf, n > 0x7fffffff ? 0x7fffffff : (int)n);
    if (r > 0) return r;
    int e = SSL_get_error(c->ssl, r);
    ERR_clear_error();
    /* The end: close_notify, or a close without it (nginx sends it). */
    return e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL ? 0 : -1;
  }
#endif
  for (;;) {
    ssize_t r = read(c->fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

static int ConnWrite(struct Conn *c, const char *buf, size_t n) {
#ifndef KGW_REF_NO_TLS
  if (c->ssl != NULL) return SSL_write(c->ssl, buf, (int)n) == (int)n ? 0 : -1;
#endif
  while (n > 0) {
    ssize_t w = write(c->fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    buf += w, n -= (size_t)w;
  }
  return 0;
}

static int Connect(struct Conn *c) {
  c->fd = socket(gAddr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd < 0) return -1;
  if (connect(c->fd, (struct sockaddr *)&gAddr, gAddrLength) != 0) return -1;
  int one = 1;
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifndef KGW_REF_NO_TLS
  c->ssl = NULL;
  if (gTls) {
    c->ssl = SSL_new(gCtx);
    if (c->ssl == NULL) return -1;
    if (gIpLiteral) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl), gHost);
    } else {
      SSL_set_hostflags(c->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set_tlsext_host_name(c->ssl, gHost);
      SSL_set1_host(c->ssl, gHost);
    }
    if (gResume && c->last != NULL) SSL_set_session(c->ssl, c->last);
    SSL_set_fd(c->ssl, c->fd);
    if (SSL_connect(c->ssl) != 1) {
      ERR_print_errors_fp(stderr);
      return -1;
    }
  }
#endif
  return 0;
}

static void Close(struct Conn *c) {
#ifndef KGW_REF_NO_TLS
  if (c->ssl != NULL && gResume) {
    /* Taken at the end, after the reads that processed the server's tickets, and after an
     * orderly shutdown: a session freed without one is marked as never to be resumed. */
    SSL_shutdown(c->ssl);
    SSL_SESSION *s = SSL_get1_session(c->ssl);
    if (s != NULL && SSL_SESSION_is_resumable(s)) {
      if (c->last != NULL) SSL_SESSION_free(c->last);
      c->last = s;
    } else if (s != NULL) {
      SSL_SESSION_free(s);
    }
  }
  if (c->ssl != NULL) SSL_free(c->ssl);
  c->ssl = NULL;
#endif
  if (c->fd >= 0) close(c->fd);
  c->fd = -1;
}

/* The body length the head announces, or -1. */
static long long ContentLength(const char *head, size_t length) {
  const char *p = head, *end = head + length;
  while (p < end) {
    const char *eol = memchr(p, '\n', (size_t)(end - p));
    if (eol == NULL) break;
    if ((size_t)(eol - p) > 15 && strncasecmp(p, "Content-Length:", 15) == 0)
      return strtoll(p + 15, NULL, 10);
    p = eol + 1;
  }
  return -1;
}

/* One document; 0 when it answered 200. */
static int FetchOne(const struct Url *u, char *buf, struct Conn *conn) {
  struct Conn c = *conn;
  int ok = -1;
  if (c.fd < 0 && Connect(&c) != 0) goto out;
  if (ConnWrite(&c, u->request, u->requestLength) != 0) goto out;
  /* The head: read until the empty line (the first read normally holds it and more). */
  size_t have = 0;
  char *body = NULL;
  for (;;) {
    ssize_t r = ConnRead(&c, buf + have, (size_t)kReadSize - have);
    if (r <= 0) goto out;
    have += (size_t)r;
    char *eoh = memmem(buf, have, "\r\n\r\n", 4);
    if (eoh != NULL) {
      body = eoh + 4;
      break;
    }
    if (have >= kHeadMax) goto out;
  }
  if (have < 12 || memcmp(buf + 8, " 200", 4) != 0) goto out;
  size_t first = have - (size_t)(body - buf);
  unsigned long long total = first;
  if (gKeepAlive) {
    /* The body ends at its length; the connection stays for the next document. */
    long long announced = ContentLength(buf, (size_t)(body - buf));
    if (announced < 0 || (unsigned long long)announced < first) goto out;
    while (total < (unsigned long long)announced) {
      unsigned long long left = (unsigned long long)announced - total;
      ssize_t r = ConnRead(&c, buf, left < kReadSize ? (size_t)left : (size_t)kReadSize);
      if (r <= 0) goto out;
      total += (unsigned long long)r;
    }
  } else if (!gHold) {
    for (;;) {
      ssize_t r = ConnRead(&c, buf, kReadSize);
      if (r < 0) goto out;
      if (r == 0) break;
      total += (unsigned long long)r;
    }
  } else {
    long long announced = ContentLength(buf, (size_t)(body - buf));
    size_t capacity = announced >= 0 ? (size_t)announced : (size_t)kReadSize;
    if (capacity < first) capacity = first;
    if (capacity == 0) capacity = 1;
    char *block = malloc(capacity);
    if (block == NULL) goto out;
    memcpy(block, body, first);
    size_t used = first;
    for (;;) {
      ssize_t r;
      if (used == capacity) {
        /* Full: the end is normally next; anything more makes the block grow. */
        r = ConnRead(&c, buf, kReadSize);
        if (r > 0) {
          size_t want = capacity * 2 > used + (size_t)r ? capacity * 2 : used + (size_t)r;
          char *grown = realloc(block, want);
          if (grown == NULL) {
            free(block);
            goto out;
          }
          block = grown, capacity = want;
          memcpy(block + used, buf, (size_t)r);
        }
      } else {
        r = ConnRead(&c, block + used, capacity - used);
      }
      if (r < 0) {
        free(block);
        goto out;
      }
      if (r == 0) break;
      used += (size_t)r;
    }
    /* Touch the block once so that holding it is not optimised into nothing. */
    volatile char sink = used > 0 ? block[used - 1] : 0;
    (void)sink;
    total = used;
    free(block);
  }
  atomic_fetch_add(&gBytes, total);
  ok = 0;
out:
  if (!gKeepAlive || ok != 0) Close(&c);
  *conn = c;
  return ok;
}

static void *Worker(void *arg) {
  (void)arg;
  char *buf = malloc(kReadSize);
  if (buf == NULL) Die("out of memory");
  struct Conn conn = {.fd = -1};
  for (;;) {
    size_t i = atomic_fetch_add(&gNext, 1);
    if (i >= gCount) break;
    /* A kept connection that the server closed fails the request once: it goes again on
     * a new connection. */
    const int kept = conn.fd >= 0;
    if (FetchOne(&gUrls[i], buf, &conn) != 0 && (!kept || FetchOne(&gUrls[i], buf, &conn) != 0))
      atomic_fetch_add(&gFailed, 1);
  }
  Close(&conn);
#ifndef KGW_REF_NO_TLS
  if (conn.last != NULL) SSL_SESSION_free(conn.last);
#endif
  free(buf);
  return NULL;
}

int main(int argc, char **argv) {
  int threads = 1, insecure = 0;
  const char *input = NULL, *cacert = NULL;
  int firstUrl = argc;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--hold") == 0) gHold = 1;
    else if (strcmp(argv[i], "--keepalive") == 0) gKeepAlive = 1;
    else if (strcmp(argv[i], "--resume") == 0) gResume = 1;
    else if (strcmp(argv[i], "--insecure") == 0) insecure = 1;
    else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc) threads = atoi(argv[++i]);
    else if (strcmp(argv[i], "--cacert") == 0 && i + 1 < argc) cacert = argv[++i];
    else if (strcmp(argv[i], "-i") == 0 && i + 1 < argc) input = argv[++i];
    else if (argv[i][0] == '-') Die("usage: kgw_ref_fetch [--hold] [--keepalive | --resume] [--threads N] [--cacert FILE] [--insecure] -i FILE | URL...");
    else {
      firstUrl = i;
      break;
    }
  }
  if (threads < 1 || threads > kMaxThreads) Die("--threads takes 1 to 256");
  if (gKeepAlive && (gResume || gHold)) Die("--keepalive goes with neither --resume nor --hold");
  size_t capacity = 1024;
  gUrls = malloc(capacity * sizeof *gUrls);
  if (gUrls == NULL) Die("out of memory");
  FILE *in = input != NULL ? (strcmp(input, "-") == 0 ? stdin : fopen(input, "r")) : NULL;
  if (input != NULL && in == NULL) Die("cannot read the input file");
  char line[4096];
  for (int i = firstUrl;; ++i) {
    const char *url;
    if (i < argc) {
      url = argv[i];
    } else if (in != NULL && fgets(line, sizeof line, in) != NULL) {
      line[strcspn(line, "\r\n")] = '\0';
      if (line[0] == '\0') continue;
      url = line;
    } else {
      break;
    }
    if (gCount == capacity) {
      capacity *= 2;
      gUrls = realloc(gUrls, capacity * sizeof *gUrls);
      if (gUrls == NULL) Die("out of memory");
    }
    AddUrl(url, gCount == 0);
  }
  if (gCount == 0) Die("no URL given");
#ifndef KGW_REF_NO_TLS
  if (gTls) {
    unsigned char ip[16];
    gIpLiteral = inet_pton(AF_INET, gHost, ip) == 1 || inet_pton(AF_INET6, gHost, ip) == 1;
    gCtx = SSL_CTX_new(TLS_client_method());
    if (gCtx == NULL) Die("SSL_CTX_new failed");
    /* The client side keeps no cache of its own: --resume hands each thread's last
     * session to its next connection itself. */
    SSL_CTX_set_session_cache_mode(gCtx, gResume ? SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL
                                                 : SSL_SESS_CACHE_OFF);
    SSL_CTX_set_min_proto_version(gCtx, TLS1_2_VERSION);
    if (insecure) {
      SSL_CTX_set_verify(gCtx, SSL_VERIFY_NONE, NULL);
    } else {
      if (cacert != NULL ? SSL_CTX_load_verify_locations(gCtx, cacert, NULL) != 1
                         : SSL_CTX_set_default_verify_paths(gCtx) != 1)
        Die("cannot load the trusted certificates");
      SSL_CTX_set_verify(gCtx, SSL_VERIFY_PEER, NULL);
    }
  }
#else
  (void)insecure, (void)cacert;
  if (gTls) Die("built without TLS");
#endif
  pthread_t tids[kMaxThreads];
  for (int t = 0; t < threads; ++t)
    if (pthread_create(&tids[t], NULL, Worker, NULL) != 0) Die("cannot start a thread");
  for (int t = 0; t < threads; ++t) pthread_join(tids[t], NULL);
  printf("%zu documents, %llu bytes\n", gCount - atomic_load(&gFailed),
         (unsigned long long)atomic_load(&gBytes));
  if (atomic_load(&gFailed) != 0) {
    fprintf(stderr, "kgw_ref_fetch: %zu documents failed\n", atomic_load(&gFailed));
    return 1;
  }
  return 0;
}
