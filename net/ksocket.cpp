// ksocket: IPv4 TCP connections whose every step is bounded by a time-out.
//
// The descriptor is non-blocking from the connect on and every wait is a poll() on that one
// descriptor, so descriptors of any number work (a fixed-size descriptor set would overrun
// at 1024 and above).
#include "kgw/ksocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kgw/internal/kgw_alloc.h"
#include "kgw/internal/kgw_diag.h"
#include "kgw/kos_r.h"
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
int Discard(int fd, int code) noexcept {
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
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return false;
  int flags = ::fcntl(fd, F_GETFL, 0);
  return flags != -1 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void NoteResolved(const char *host, const struct hostent *record, int64_t start) noexcept {
  const long long ms = static_cast<long long>(kgw::diag::Millis() - start);
  char address[INET_ADDRSTRLEN] = "?";
  if (record == nullptr) {
    kgw::diag::Note("resolve: %.255s could not be resolved (%lld ms)", host, ms);
    return;
  }
  if (record->h_addr_list != nullptr && record->h_addr_list[0] != nullptr &&
      record->h_length == static_cast<int>(sizeof(in_addr)))
    ::inet_ntop(AF_INET, record->h_addr_list[0], address, sizeof address);
  kgw::diag::Note("resolve: %.255s is %s (%lld ms)", host, address, ms);
}

// The note of one connection attempt that the readiness wait ended with ready (1, 0 or -1);
// error is the attempt's own error number when the socket became ready.
void NoteConnect(const sockaddr_in &addr, int ready, int error, int64_t start) noexcept {
  const long long ms = static_cast<long long>(kgw::diag::Millis() - start);
  char address[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &addr.sin_addr, address, sizeof address);
  const unsigned port = ntohs(addr.sin_port);
  if (ready == 1 && error != 0) {
    kgw::diag::Note("connect: %s:%u failed: %s (%lld ms)", address, port, std::strerror(error),
                    ms);
  } else if (ready == 1) {
    kgw::diag::Note("connect: %s:%u connected (%lld ms)", address, port, ms);
  } else if (ready == 0) {
    kgw::diag::Note("connect: %s:%u timed out after %lld ms", address, port, ms);
  } else {
    kgw::diag::Note("connect: %s:%u failed: %s (%lld ms)", address, port, std::strerror(errno),
                    ms);
  }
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

// Fills addr with host: a dotted address as such, anything else through the resolver.
bool ResolveInto(const char *host, in_addr *addr) noexcept {
  in_addr_t dotted = ::inet_addr(host);
  if (dotted != INADDR_NONE) {
    addr->s_addr = dotted;
    return true;
  }
  const int64_t start = kgw::diag::On() ? kgw::diag::Millis() : 0;
  struct hostent *record = kos_gethostbyname(host, nullptr);
  if (start != 0) NoteResolved(host, record, start);
  if (record == nullptr) return false;
  bool ok = record->h_addr_list != nullptr && record->h_addr_list[0] != nullptr &&
            record->h_length > 0;
  if (ok) {
    size_t n = static_cast<size_t>(record->h_length);
    std::memcpy(addr, record->h_addr_list[0], n < sizeof *addr ? n : sizeof *addr);
  }
  kos_freehost(record);
  return ok;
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

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return KS_ERR_FAILED;
  if (!SetOptions(fd)) return Discard(fd, KS_ERR_FAILED);

  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (!ResolveInto(host, &addr.sin_addr)) return Discard(fd, KS_ERR_NOHOST);

  const int64_t start = kgw::diag::On() ? kgw::diag::Millis() : 0;
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    if (start != 0) NoteConnect(addr, -1, 0, start);
    return Discard(fd, KS_ERR_FAILED);
  }
  const int ready = WaitReady(fd, POLLOUT, timeoutMs);
  const int error = ready == 1 ? ConnectError(fd) : 0;
  if (start != 0) NoteConnect(addr, ready, error, start);
  if (ready != 1) return Discard(fd, KS_ERR_TIMEOUT);
  if (error != 0) return Discard(fd, KS_ERR_FAILED);
  sock->fd = fd;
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
  if (sock == nullptr || buf == nullptr || outLength == nullptr || sock->fd == -1) {
    return KS_ERR_INVALID;
  }
  *outLength = 0;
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
    *outLength = static_cast<uint16_t>(n);
    return KS_OK;
  }
  if (n == 0) return KS_ERR_CLOSED;
  return (errno == EAGAIN || errno == EWOULDBLOCK) ? KS_ERR_TIMEOUT : KS_ERR_IO;
}

}  // extern "C"
