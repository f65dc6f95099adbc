// ksocket: TCP connections (IPv6 and IPv4) whose every step is bounded by a time-out.
//
// The descriptor is non-blocking from the connect on and every wait is a poll() on the
// descriptors concerned, so descriptors of any number work (a fixed-size descriptor set
// would overrun at 1024 and above).
//
// A host name stands for every address the system's resolver gives for it, in the
// resolver's order (which puts the addresses the machine can reach best first).  KSOpen
// tries them in turn within its one time-out: the next attempt starts as soon as the
// current one fails, or once it has been pending for its share of the time, at most
// kAttemptDelayMs; attempts that are already pending go on meanwhile, the first connection
// that stands wins and the others are closed.  So a name whose first address is refused
// or never answers is still reached through the next one, within the time-out, and a name
// with a single address gets the whole time-out for it, as an address given as such does.
#include "kgw/ksocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kgw/internal/kgw_alloc.h"
#include "kgw/internal/kgw_diag.h"
#include "kgw/internal/ksocket_read.h"
#include "net/ksocket_internal.h"

namespace kgw::net {

int WaitReady(int fd, short events, int32_t timeoutMs) noexcept {
  // A negative time-out waits without limit.  A signal that interrupts the wait is not a
  // failure of the connection: the wait goes on for the time that is left.
  const bool unlimited = timeoutMs < 0;
  const int64_t deadline = unlimited ? 0 : MonotonicMillis() + timeoutMs;
  for (;;) {
    int wait = -1;
    if (!unlimited) {
      int64_t left = deadline - MonotonicMillis();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, wait);
    if (n > 0) return (p.revents & POLLNVAL) ? -1 : 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int64_t MonotonicMillis() noexcept {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace kgw::net

namespace {

using kgw::net::WaitReady;

// Closes a descriptor that never became the object's connection.
[[nodiscard]] int Discard(int fd, int code) noexcept {
  ::close(fd);
  return code;
}

void PrepareSignal(KSSocket *sock) noexcept {
  if (sock->signalPrepared) return;
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  sock->signalPrepared = 1;
}

bool SetOptions(int fd) noexcept {
  int rcvbuf = KS_RECEIVE_BUFFER;
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) return false;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) return false;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

// The outcome of a connection attempt once the readiness wait has reported the socket: 0
// when the connection stands, else the system's error number for the attempt.  A refusal
// (or an unreachable host) that arrives after the attempt began also makes the socket
// writable, so readiness alone cannot tell a connection from a failed attempt; the error
// the system keeps for the socket can.
int ConnectError(int fd) noexcept {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// At most this many addresses of one name are tried; the rest of a longer answer is left.
constexpr size_t kMaxAddresses = 8;

// How long an attempt may be pending before the next address is tried beside it.
constexpr int32_t kAttemptDelayMs = 250;

// The addresses one KSOpen tries, in order, each with the port already in place.
struct AddressList {
  sockaddr_storage addr[kMaxAddresses];
  socklen_t length[kMaxAddresses];
  size_t count = 0;
};

void AddV4(AddressList *list, in_addr address, uint16_t port) noexcept {
  sockaddr_in *a = reinterpret_cast<sockaddr_in *>(&list->addr[list->count]);
  std::memset(a, 0, sizeof *a);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  a->sin_addr = address;
  list->length[list->count++] = sizeof *a;
}

void AddV6(AddressList *list, const in6_addr &address, uint32_t scope, uint16_t port) noexcept {
  sockaddr_in6 *a = reinterpret_cast<sockaddr_in6 *>(&list->addr[list->count]);
  std::memset(a, 0, sizeof *a);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  a->sin6_addr = address;
  a->sin6_scope_id = scope;
  list->length[list->count++] = sizeof *a;
}

// An IPv6 address written as such, with or without the brackets of a URL; false for
// anything else (which then goes to the resolver).
bool ParseV6Literal(const char *host, in6_addr *address) noexcept {
  char text[INET6_ADDRSTRLEN + 2];
  const char *literal = host;
  size_t length = strnlen(host, sizeof text);
  if (length >= sizeof text) return false;
  if (host[0] == '[') {
    if (length < 3 || host[length - 1] != ']') return false;
    std::memcpy(text, host + 1, length - 2);
    text[length - 2] = '\0';
    literal = text;
  }
  return ::inet_pton(AF_INET6, literal, address) == 1;
}

// Fills list with the addresses of host: a dotted IPv4 address (as inet_addr reads it) or
// an IPv6 address as such, without the resolver; anything else through getaddrinfo, IPv6
// and IPv4 addresses in the order it gives them.  false when there is none.
bool Resolve(const char *host, uint16_t port, AddressList *list) noexcept {
  list->count = 0;
  in_addr_t dotted = ::inet_addr(host);
  if (dotted != INADDR_NONE) {
    in_addr address;
    address.s_addr = dotted;
    AddV4(list, address, port);
    return true;
  }
  in6_addr literal;
  if (ParseV6Literal(host, &literal)) {
    AddV6(list, literal, 0, port);
    return true;
  }
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  // No AI_ADDRCONFIG: it hides the IPv6 addresses of a machine whose only IPv6 address
  // is the loopback one, and an address that cannot be reached fails its attempt at once.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *answer = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &answer) != 0) return false;
  size_t seen = 0;
  for (const addrinfo *a = answer; a != nullptr && list->count < kMaxAddresses &&
                                   seen < kMaxAddresses * 4;
       a = a->ai_next, ++seen) {
    if (a->ai_addr == nullptr) continue;
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      AddV4(list, reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr, port);
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      const sockaddr_in6 *v6 = reinterpret_cast<const sockaddr_in6 *>(a->ai_addr);
      AddV6(list, v6->sin6_addr, v6->sin6_scope_id, port);
    }
  }
  ::freeaddrinfo(answer);
  return list->count > 0;
}

// "127.0.0.1:80 (IPv4)" or "[::1]:80 (IPv6)": an address of the list as the notes show it.
void AddressText(const sockaddr_storage &addr, char *text, size_t size) noexcept {
  char address[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (addr.ss_family == AF_INET6) {
    const sockaddr_in6 *a = reinterpret_cast<const sockaddr_in6 *>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, address, sizeof address);
    port = ntohs(a->sin6_port);
    std::snprintf(text, size, "[%s]:%u (IPv6)", address, port);
  } else {
    const sockaddr_in *a = reinterpret_cast<const sockaddr_in *>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, address, sizeof address);
    port = ntohs(a->sin_port);
    std::snprintf(text, size, "%s:%u (IPv4)", address, port);
  }
}

void NoteResolved(const char *host, const AddressList &list, bool resolved,
                  int64_t start) noexcept {
  const long long ms = static_cast<long long>(kgw::diag::Millis() - start);
  if (!resolved) {
    kgw::diag::Note("resolve: %.255s could not be resolved (%lld ms)", host, ms);
    return;
  }
  char all[kMaxAddresses * (INET6_ADDRSTRLEN + 4)];
  size_t used = 0;
  all[0] = '\0';
  for (size_t i = 0; i < list.count && used + 1 < sizeof all; ++i) {
    char address[INET6_ADDRSTRLEN] = "?";
    const sockaddr_storage &addr = list.addr[i];
    if (addr.ss_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&addr)->sin6_addr, address,
                  sizeof address);
    else
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&addr)->sin_addr, address,
                  sizeof address);
    const int n = std::snprintf(all + used, sizeof all - used, "%s%s", i ? ", " : "", address);
    if (n < 0) break;
    used += static_cast<size_t>(n);
  }
  kgw::diag::Note("resolve: %.255s is %s (%lld ms)", host, all, ms);
}

// The note of one connection attempt: error 0 is a connection that stands, -1 one still
// pending when the time ran out, anything else the system's error number for the attempt.
void NoteAttempt(const sockaddr_storage &addr, int error, int64_t start) noexcept {
  const long long ms = static_cast<long long>(kgw::diag::Millis() - start);
  char text[INET6_ADDRSTRLEN + 24];
  AddressText(addr, text, sizeof text);
  if (error == 0)
    kgw::diag::Note("connect: %s connected (%lld ms)", text, ms);
  else if (error < 0)
    kgw::diag::Note("connect: %s timed out after %lld ms", text, ms);
  else
    kgw::diag::Note("connect: %s failed: %s (%lld ms)", text, std::strerror(error), ms);
}

// The attempts of one KSOpen that are still pending.
struct Attempts {
  pollfd fds[kMaxAddresses];
  size_t which[kMaxAddresses];  // the index in the address list of each attempt
  size_t count = 0;

  void Add(int fd, size_t index) noexcept {
    fds[count] = pollfd{fd, POLLOUT, 0};
    which[count++] = index;
  }
  void CloseAll() noexcept {
    for (size_t i = 0; i < count; ++i) ::close(fds[i].fd);
    count = 0;
  }
  // Takes attempt i out of the set without closing it, and returns its descriptor; *index
  // is its address's place in the list.
  int Take(size_t i, size_t *index) noexcept {
    int fd = fds[i].fd;
    *index = which[i];
    fds[i] = fds[--count];
    which[i] = which[count];
    return fd;
  }
};

// Starts a connection attempt to one address.  Returns the descriptor of the pending (or,
// rarely, already made) connection, or -1 when the attempt failed at once: no socket of
// that family, its options refused, or a connect that did not even begin.
[[nodiscard]]
int StartAttempt(const sockaddr_storage &addr, socklen_t length, int *error) noexcept {
  // Non-blocking from its creation: the same descriptor that setting the flag afterwards
  // gives, without the two system calls per connection that it costs.
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  if (!SetOptions(fd)) {
    *error = errno;
    return Discard(fd, -1);
  }
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), length) != 0 &&
      errno != EINPROGRESS) {
    *error = errno;
    return Discard(fd, -1);
  }
  return fd;
}

// Closes the attempts still pending when the time is up, each with its note.
void GiveUp(const AddressList &list, Attempts *pending, int64_t noteStart) noexcept {
  if (noteStart != 0)
    for (size_t i = 0; i < pending->count; ++i)
      NoteAttempt(list.addr[pending->which[i]], -1, noteStart);
  pending->CloseAll();
}

// Runs the attempts of list within timeoutMs (negative: no limit).  Returns the connected
// descriptor, or -1 with *code set to KS_ERR_TIMEOUT (an attempt was still pending when
// the time ran out, or the wait failed) or KS_ERR_FAILED (every attempt failed).
[[nodiscard]] int Connect(const AddressList &list, int32_t timeoutMs, int *code) noexcept {
  using kgw::net::MonotonicMillis;
  const bool unlimited = timeoutMs < 0;
  const int64_t start = MonotonicMillis();
  const int64_t deadline = unlimited ? 0 : start + timeoutMs;
  const int64_t noteStart = kgw::diag::On(KGW_DIAG_CONNECT) ? kgw::diag::Millis() : 0;
  // Each address may have the time-out's equal share before the next is started beside
  // it, and never longer than the attempt delay.
  int64_t delay = kAttemptDelayMs;
  if (!unlimited) {
    int64_t share = timeoutMs / static_cast<int64_t>(list.count);
    if (share < delay) delay = share;
  }
  Attempts pending;
  size_t next = 0;
  int64_t lastStart = start;
  bool startNow = true;  // the first address, and the next one after every failure
  for (;;) {
    int64_t now = MonotonicMillis();
    // Start the next attempt at once when one has just failed or nothing is pending, else
    // once the latest one has had its time.
    while (next < list.count && (startNow || pending.count == 0 || now - lastStart >= delay)) {
      startNow = false;
      int error = 0;
      int fd = StartAttempt(list.addr[next], list.length[next], &error);
      if (fd < 0) {
        if (noteStart != 0) NoteAttempt(list.addr[next], error != 0 ? error : EINVAL, noteStart);
        ++next;
        startNow = true;
        continue;
      }
      pending.Add(fd, next);
      ++next;
      lastStart = now;
    }
    if (pending.count == 0) {
      *code = KS_ERR_FAILED;
      return -1;
    }
    int wait = -1;
    if (!unlimited) {
      int64_t left = deadline - now;
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    if (next < list.count) {
      int64_t untilNext = lastStart + delay - now;
      if (untilNext < 0) untilNext = 0;
      if (wait < 0 || untilNext < wait) wait = static_cast<int>(untilNext);
    }
    for (size_t i = 0; i < pending.count; ++i) pending.fds[i].revents = 0;
    int n = ::poll(pending.fds, pending.count, wait);
    if (n < 0 && errno != EINTR) {
      GiveUp(list, &pending, noteStart);
      *code = KS_ERR_TIMEOUT;
      return -1;
    }
    for (size_t i = 0; n > 0 && i < pending.count;) {
      if (pending.fds[i].revents == 0) {
        ++i;
        continue;
      }
      // Writable without an error or a hang-up is a connection that stands; only the
      // others need the pending error asked for.
      const bool troubled = (pending.fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      size_t index = 0;
      int fd = pending.Take(i, &index);
      const int error = troubled ? ConnectError(fd) : 0;
      if (noteStart != 0) NoteAttempt(list.addr[index], error, noteStart);
      if (error == 0) {
        pending.CloseAll();
        return fd;
      }
      ::close(fd);
      startNow = true;
    }
    // Once the time is up, an attempt still pending, or an address not yet tried, makes
    // the result a time-out; a time-out of 0 thereby looks at the attempts once.
    if (!unlimited && MonotonicMillis() >= deadline &&
        (pending.count > 0 || next < list.count)) {
      GiveUp(list, &pending, noteStart);
      *code = KS_ERR_TIMEOUT;
      return -1;
    }
  }
}

}  // namespace

extern "C" {

KGW_API int KSNew(KSSocket **out) noexcept {
  if (out == nullptr) return KS_ERR_INVALID;
  *out = nullptr;
  KSSocket *sock = static_cast<KSSocket *>(kgw::mem::Malloc(sizeof(KSSocket)));
  if (sock == nullptr) return KS_ERR_NOMEM;
  sock->fd = -1;
  sock->signalPrepared = 0;
  *out = sock;
  return KS_OK;
}

KGW_API void KSFree(KSSocket *sock) noexcept {
  if (sock == nullptr) return;
  KSClose(sock);
  std::free(sock);
}

KGW_API int KSOpen(KSSocket *sock, const char *host, uint16_t port, int32_t timeoutMs) noexcept {
  if (sock == nullptr || host == nullptr) return KS_ERR_INVALID;
  KSClose(sock);
  PrepareSignal(sock);

  AddressList list;
  const int64_t start = kgw::diag::On(KGW_DIAG_RESOLVE) ? kgw::diag::Millis() : 0;
  const bool resolved = Resolve(host, port, &list);
  if (start != 0) NoteResolved(host, list, resolved, start);
  if (!resolved) return KS_ERR_NOHOST;
  int code = KS_OK;
  int fd = Connect(list, timeoutMs, &code);
  if (fd < 0) return code;
  sock->fd = fd;
  return KS_OK;
}

KGW_API int KSGetPeerAddress(const KSSocket *sock, int *family, char *text,
                             uint16_t size) noexcept {
  if (family != nullptr) *family = 0;
  if (text != nullptr && size > 0) text[0] = '\0';
  if (sock == nullptr || text == nullptr || size == 0 || sock->fd == -1) return KS_ERR_INVALID;
  sockaddr_storage peer;
  socklen_t length = sizeof peer;
  if (::getpeername(sock->fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) {
    return KS_ERR_FAILED;
  }
  char numeric[INET6_ADDRSTRLEN];
  int which = 0;
  const char *done = nullptr;
  if (peer.ss_family == AF_INET) {
    which = KS_FAMILY_IPV4;
    done = ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&peer)->sin_addr,
                       numeric, sizeof numeric);
  } else if (peer.ss_family == AF_INET6) {
    which = KS_FAMILY_IPV6;
    done = ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_addr,
                       numeric, sizeof numeric);
  }
  if (done == nullptr || std::strlen(numeric) >= size) return KS_ERR_FAILED;
  std::memcpy(text, numeric, std::strlen(numeric) + 1);
  if (family != nullptr) *family = which;
  return KS_OK;
}

KGW_API int KSGetFD(const KSSocket *sock) noexcept { return sock == nullptr ? -1 : sock->fd; }

KGW_API void KSClose(KSSocket *sock) noexcept {
  if (sock == nullptr || sock->fd == -1) return;
  ::shutdown(sock->fd, SHUT_RDWR);
  ::close(sock->fd);
  sock->fd = -1;
}

KGW_API int KSWrite(KSSocket *sock, const void *buf, uint16_t length, int32_t timeoutMs) noexcept {
  if (sock == nullptr || buf == nullptr || sock->fd == -1) return KS_ERR_INVALID;
  const char *at = static_cast<const char *>(buf);
  uint16_t left = length;
  while (left > 0) {
    // The send is tried first and the wait made only when the socket has no room: a
    // request almost always fits at once, and asking poll() beforehand costs a system call
    // that tells nothing new.  A descriptor that is not open fails as the wait would have
    // failed on it.
    // MSG_NOSIGNAL keeps a broken connection from raising SIGPIPE even where the host has
    // put its own handler back after KSOpen ignored the signal.
    ssize_t n = ::send(sock->fd, at, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EBADF) return KS_ERR_FAILED;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return KS_ERR_IO;
      int ready = WaitReady(sock->fd, POLLOUT, timeoutMs);
      if (ready < 0) return KS_ERR_FAILED;
      if (ready == 0) return KS_ERR_TIMEOUT;
      continue;
    }
    at += n;
    left = static_cast<uint16_t>(left - n);
  }
  return KS_OK;
}

KGW_API int KSRead(KSSocket *sock, void *buf, uint16_t capacity, uint16_t *outLength,
                   int32_t timeoutMs) noexcept {
  if (outLength == nullptr) return KS_ERR_INVALID;
  size_t got = 0;
  const int rc = kgw::net::ReadInto(sock, buf, capacity, &got, timeoutMs);
  // An argument refused leaves the caller's length as it was.
  if (rc != KS_ERR_INVALID) *outLength = static_cast<uint16_t>(got);
  return rc;
}

}  // extern "C"

namespace kgw::net {

int ReadInto(KSSocket *sock, void *buf, size_t capacity, size_t *outLength,
             int32_t timeoutMs) noexcept {
  if (sock == nullptr || buf == nullptr || outLength == nullptr || sock->fd == -1) {
    return KS_ERR_INVALID;
  }
  *outLength = 0;
  // One read() never moves more than SSIZE_MAX bytes.
  if (capacity > static_cast<size_t>(SSIZE_MAX)) capacity = static_cast<size_t>(SSIZE_MAX);
  // The read is tried before any wait: while a reply streams in, bytes are nearly always
  // there already, and the wait is needed only when nothing is.  The results are those of
  // waiting first: the same bytes, the end of the stream, a reset, and a time-out only
  // after the wait finds nothing (at once for a time-out of 0).
  ssize_t n = ::read(sock->fd, buf, capacity);
  if (n < 0 && errno == EBADF) return KS_ERR_FAILED;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    int ready = WaitReady(sock->fd, POLLIN, timeoutMs);
    if (ready < 0) return KS_ERR_FAILED;
    if (ready == 0) return KS_ERR_TIMEOUT;
    n = ::read(sock->fd, buf, capacity);
  }
  if (n > 0) {
    *outLength = static_cast<size_t>(n);
    return KS_OK;
  }
  if (n == 0) return KS_ERR_CLOSED;
  return (errno == EAGAIN || errno == EWOULDBLOCK) ? KS_ERR_TIMEOUT : KS_ERR_IO;
}

}  // namespace kgw::net
