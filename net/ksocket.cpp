// ksocket: TCP connections (IPv6 and IPv4) whose every step is bounded by a time-out.
//
// The descriptor is non-blocking from the connect on and every wait is a poll() on the
// descriptors concerned, so descriptors of any number work (a fixed-size descriptor set
// would overrun at 1024 and above).
//
// A host name stands for every address the system's resolver gives for it, its two
// families taken in turn (the resolver's order puts the addresses the machine can reach
// best first, but a whole family of them may be broken).  KSOpen tries them in turn
// within its one time-out: the next attempt starts as soon as the
// current one fails, or once it has been pending for its share of the time, at most
// kAttemptDelayMs; attempts that are already pending go on meanwhile, the first connection
// that stands wins and the others are closed.  So a name whose first address is refused
// or never answers is still reached through the next one, within the time-out, and a name
// with a single address gets the whole time-out for it, as an address given as such does.
#include "kgw/ksocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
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

// The broken-pipe signal is set to be ignored by the first connection of each socket object,
// not once per process: a host that puts its own disposition back between documents would
// otherwise have the SSL library's writes to a closed peer (which cannot ask for
// MSG_NOSIGNAL) raise the signal in its process.
void PrepareSignal(KSSocket *sock) noexcept {
  if (sock->signalPrepared) return;
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  sock->signalPrepared = 1;
}

// What the system gives a new connection's receive buffer: learnt from the first socket
// this process makes, before any option is set on it (0 until then, -1 when the system
// would not tell).  Linux sizes the buffer by itself from its default on and grows it
// while data streams in; a size set with SO_RCVBUF replaces that with a fixed buffer, so
// asking for KS_RECEIVE_BUFFER where the default is already larger shrinks the buffer.
std::atomic<int> gDefaultReceiveBuffer{0};

bool SetOptions(int fd) noexcept {
  int known = gDefaultReceiveBuffer.load(std::memory_order_relaxed);
  if (known == 0) {
    int size = 0;
    socklen_t length = sizeof size;
    known = ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 && size > 0 ? size : -1;
    // Two threads that learn it at once learn the same value.
    gDefaultReceiveBuffer.store(known, std::memory_order_relaxed);
  }
  // The size is asked for only when the default is smaller (or unknown).  The comparison is
  // with the default as the system reports it for a socket it sized itself; a size that was
  // set is reported doubled (Linux counts its bookkeeping in), so a socket of this process
  // would be the wrong one to learn it from.
  if (known < KS_RECEIVE_BUFFER) {
    int rcvbuf = KS_RECEIVE_BUFFER;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) return false;
  }
  int one = 1;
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

// At most this many addresses of one name are kept from the resolver's answer (the rest
// is left out, and the resolve note says how many); every one of them may be tried.
constexpr size_t kMaxAddresses = 32;

// At most this many attempts wait for an answer at once.  An attempt that fails (refused,
// unreachable) gives its place back at once, so only addresses that stay silent count
// against it: a name of this many addresses that never answer is still tried whole.
constexpr size_t kMaxPendingAttempts = 16;

// How far into the resolver's answer the addresses are looked for.
constexpr size_t kMaxAnswerWalk = 1024;

// How long an attempt may be pending before the next address is tried beside it.
constexpr int32_t kAttemptDelayMs = 250;

// One address to connect to, with the port already in place.
union Address {
  sockaddr any;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

socklen_t LengthOf(const Address &a) noexcept {
  return a.any.sa_family == AF_INET6 ? sizeof a.v6 : sizeof a.v4;
}

// The addresses one KSOpen tries, in order, and how many of the answer were left out.
struct AddressList {
  Address addr[kMaxAddresses];
  size_t count = 0;
  size_t leftOut = 0;
  bool unknownZone = false;  // an IPv6 address whose zone names no interface
};

void AddV4(AddressList *list, in_addr address, uint16_t port) noexcept {
  sockaddr_in *a = &list->addr[list->count++].v4;
  std::memset(a, 0, sizeof *a);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  a->sin_addr = address;
}

void AddV6(AddressList *list, const in6_addr &address, uint32_t scope, uint16_t port) noexcept {
  sockaddr_in6 *a = &list->addr[list->count++].v6;
  std::memset(a, 0, sizeof *a);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  a->sin6_addr = address;
  a->sin6_scope_id = scope;
}

// How a host written as an IPv6 address reads.
enum class Literal { kNone, kAddress, kUnknownZone };

// An IPv6 address written as such, with or without the brackets of a URL, and with or
// without a zone after a '%' ("fe80::1%eth0": an interface name or number, RFC 4007),
// which selects the interface of a link-local address.  kNone for anything else (which
// then goes to the resolver); kUnknownZone for an address whose zone names no interface.
Literal ParseV6Literal(const char *host, in6_addr *address, uint32_t *scope) noexcept {
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 4];
  size_t length = strnlen(host, sizeof text);
  if (length >= sizeof text) return Literal::kNone;
  const char *from = host;
  if (host[0] == '[') {
    if (length < 3 || host[length - 1] != ']') return Literal::kNone;
    ++from;
    length -= 2;
  }
  std::memcpy(text, from, length);
  text[length] = '\0';
  *scope = 0;
  char *zone = std::strchr(text, '%');
  if (zone != nullptr) *zone++ = '\0';
  if (::inet_pton(AF_INET6, text, address) != 1) return Literal::kNone;
  if (zone == nullptr) return Literal::kAddress;
  if (*zone == '\0') return Literal::kUnknownZone;
  if (std::strspn(zone, "0123456789") == std::strlen(zone)) {
    const unsigned long long number = std::strtoull(zone, nullptr, 10);
    if (number == 0 || number > UINT32_MAX) return Literal::kUnknownZone;
    *scope = static_cast<uint32_t>(number);
  } else {
    *scope = ::if_nametoindex(zone);
  }
  return *scope != 0 ? Literal::kAddress : Literal::kUnknownZone;
}

// Whether an entry of the resolver's answer is an address this layer can connect to.
bool Usable(const addrinfo *a) noexcept {
  if (a->ai_addr == nullptr) return false;
  if (a->ai_family == AF_INET) return a->ai_addrlen >= sizeof(sockaddr_in);
  return a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6);
}

// The next usable entry of one family from `at` on (null: none before the walk's end).
const addrinfo *NextOf(const addrinfo *at, int family, const addrinfo *end) noexcept {
  for (; at != end; at = at->ai_next)
    if (at->ai_family == family && Usable(at)) return at;
  return nullptr;
}

}  // namespace

namespace kgw::net {

// A host written as four decimal numbers of 0 to 255 (no leading zero, no sign, nothing
// after them) is read here, without the system's parser; anything else (octal or
// hexadecimal parts, fewer parts, blanks after them, all ones) is left to inet_addr, so the
// result is always inet_addr's.
in_addr_t DottedQuad(const char *host) noexcept {
  uint32_t address = 0;
  const char *p = host;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *p++ != '.') return ::inet_addr(host);
    if (*p < '0' || *p > '9' || (p[0] == '0' && p[1] >= '0' && p[1] <= '9'))
      return ::inet_addr(host);
    unsigned value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 4; ++p, ++digits)
      value = value * 10 + static_cast<unsigned>(*p - '0');
    if (digits > 3 || value > 255) return ::inet_addr(host);
    address = address << 8 | value;
  }
  if (*p != '\0' || address == UINT32_MAX) return ::inet_addr(host);
  return htonl(address);
}

}  // namespace kgw::net

namespace {

using kgw::net::DottedQuad;

// Fills list with the addresses of host: a dotted IPv4 address (as inet_addr reads it) or
// an IPv6 address as such, without the resolver; anything else through getaddrinfo.  The
// answer's two families are taken in turn, beginning with the family of its first address
// (RFC 8305): IPv6, IPv4, IPv6, IPv4..., each family in the resolver's order.  So a name
// whose addresses of one family never answer is reached through the other family after
// one attempt delay, however many addresses of the silent family come first in the
// answer.  KS_OK, or KS_ERR_NOHOST when there is no address.
int Resolve(const char *host, uint16_t port, AddressList *list) noexcept {
  list->count = 0;
  list->leftOut = 0;
  list->unknownZone = false;
  in_addr_t dotted = DottedQuad(host);
  if (dotted != INADDR_NONE) {
    in_addr address;
    address.s_addr = dotted;
    AddV4(list, address, port);
    return KS_OK;
  }
  in6_addr literal;
  uint32_t scope = 0;
  switch (ParseV6Literal(host, &literal, &scope)) {
    case Literal::kAddress: AddV6(list, literal, scope, port); return KS_OK;
    case Literal::kUnknownZone: list->unknownZone = true; return KS_ERR_NOHOST;
    case Literal::kNone: break;
  }
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  // No AI_ADDRCONFIG: it hides the IPv6 addresses of a machine whose only IPv6 address
  // is the loopback one, and an address that cannot be reached fails its attempt at once.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *answer = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &answer) != 0) return KS_ERR_NOHOST;
  // The walk ends after kMaxAnswerWalk entries, however long the answer is.
  const addrinfo *end = answer;
  size_t usable = 0;
  int first = 0;
  for (size_t seen = 0; end != nullptr && seen < kMaxAnswerWalk; end = end->ai_next, ++seen) {
    if (!Usable(end)) continue;
    if (first == 0) first = end->ai_family;
    ++usable;
  }
  const int second = first == AF_INET6 ? AF_INET : AF_INET6;
  const addrinfo *next[2] = {NextOf(answer, first, end), NextOf(answer, second, end)};
  for (size_t turn = 0; list->count < kMaxAddresses && (next[0] != nullptr || next[1] != nullptr);
       ++turn) {
    const size_t which = next[turn % 2] != nullptr ? turn % 2 : (turn + 1) % 2;
    const addrinfo *a = next[which];
    if (a->ai_family == AF_INET) {
      AddV4(list, reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr, port);
    } else {
      const sockaddr_in6 *v6 = reinterpret_cast<const sockaddr_in6 *>(a->ai_addr);
      AddV6(list, v6->sin6_addr, v6->sin6_scope_id, port);
    }
    next[which] = NextOf(a->ai_next, a->ai_family, end);
  }
  list->leftOut = usable - list->count;
  ::freeaddrinfo(answer);
  return list->count > 0 ? KS_OK : KS_ERR_NOHOST;
}

// The numeric text of an address, without the port.
void NumericText(const Address &addr, char *text, size_t size) noexcept {
  const void *bytes = addr.any.sa_family == AF_INET6
                          ? static_cast<const void *>(&addr.v6.sin6_addr)
                          : static_cast<const void *>(&addr.v4.sin_addr);
  if (::inet_ntop(addr.any.sa_family, bytes, text, static_cast<socklen_t>(size)) == nullptr)
    std::snprintf(text, size, "?");
}

// "127.0.0.1:80 (IPv4)" or "[::1]:80 (IPv6)": an address of the list as the notes show it.
// An IPv6 address stands in brackets, so that its own ':' characters are not taken for the
// port's.
// The IPv4 form is written by hand: it goes into the note of every connection, and
// inet_ntop with snprintf cost ten times as much for the same text.
void AddressText(const Address &addr, char *text, size_t size) noexcept {
  constexpr size_t kLongestV4 = sizeof "255.255.255.255:65535 (IPv4)";
  if (addr.any.sa_family == AF_INET && size >= kLongestV4) {
    const auto decimal = [](char *at, unsigned value) {
      char digits[5];
      size_t n = 0;
      do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
      } while (value != 0);
      for (size_t i = 0; i < n; ++i) at[i] = digits[n - 1 - i];
      return at + n;
    };
    const auto *octet = reinterpret_cast<const unsigned char *>(&addr.v4.sin_addr);
    char *at = text;
    for (int i = 0; i < 4; ++i) {
      at = decimal(at, octet[i]);
      *at++ = i < 3 ? '.' : ':';
    }
    at = decimal(at, ntohs(addr.v4.sin_port));
    std::memcpy(at, " (IPv4)", sizeof " (IPv4)");
    return;
  }
  char address[INET6_ADDRSTRLEN] = "?";
  NumericText(addr, address, sizeof address);
  if (addr.any.sa_family == AF_INET6)
    std::snprintf(text, size, "[%s]:%u (IPv6)", address, ntohs(addr.v6.sin6_port));
  else
    std::snprintf(text, size, "%s:%u (IPv4)", address, ntohs(addr.v4.sin_port));
}

void NoteResolved(const char *host, const AddressList &list, int resolved,
                  int64_t start) noexcept {
  const long long ms = static_cast<long long>(kgw::diag::Millis() - start);
  if (resolved != KS_OK && list.unknownZone) {
    kgw::diag::Note("resolve: %.255s: the zone after '%%' names no network interface here", host);
    return;
  }
  if (resolved != KS_OK) {
    kgw::diag::Note("resolve: %.255s could not be resolved (%lld ms)", host, ms);
    return;
  }
  // The addresses in the order they are tried; as many as the note holds.
  char all[640];
  size_t used = 0;
  all[0] = '\0';
  for (size_t i = 0; i < list.count; ++i) {
    char address[INET6_ADDRSTRLEN];
    NumericText(list.addr[i], address, sizeof address);
    if (used + std::strlen(address) + 8 >= sizeof all) {
      std::snprintf(all + used, sizeof all - used, ", ...");
      break;
    }
    used += static_cast<size_t>(
        std::snprintf(all + used, sizeof all - used, "%s%s", i ? ", " : "", address));
  }
  if (list.leftOut == 0) {
    kgw::diag::Note("resolve: %.255s is %s (%lld ms)", host, all, ms);
  } else {
    kgw::diag::Note("resolve: %.255s is %s (%lld ms); %zu more left out, at most %zu are tried",
                    host, all, ms, list.leftOut, kMaxAddresses);
  }
}

// The attempts of one KSOpen that are still pending.
struct Attempts {
  pollfd fds[kMaxPendingAttempts];
  size_t which[kMaxPendingAttempts];    // the index in the address list of each attempt
  int64_t started[kMaxPendingAttempts]; // when each began (MonotonicMillis)
  size_t count = 0;

  void Add(int fd, size_t index, int64_t now) noexcept {
    fds[count] = pollfd{fd, POLLOUT, 0};
    which[count] = index;
    started[count++] = now;
  }
  void CloseAll() noexcept {
    for (size_t i = 0; i < count; ++i) ::close(fds[i].fd);
    count = 0;
  }
  // Takes attempt i out of the set without closing it, and returns its descriptor; *index
  // is its address's place in the list and *began when it started.
  int Take(size_t i, size_t *index, int64_t *began) noexcept {
    int fd = fds[i].fd;
    *index = which[i];
    *began = started[i];
    --count;
    fds[i] = fds[count];
    which[i] = which[count];
    started[i] = started[count];
    return fd;
  }
};

// Whether the notes of one KSOpen's attempts are wanted, and when its first attempt began.
struct AttemptNotes {
  bool on = false;
  int64_t first = 0;  // MonotonicMillis of the first attempt
};

enum class Outcome { kConnected, kFailed, kTimedOut, kAbandoned };

// The note of one connection attempt, with the milliseconds that attempt took itself; an
// attempt after the first also says when it began.  `error` is the system's error number
// of a failed attempt; `winner` the address that connected, for an abandoned attempt.
void NoteAttempt(const AttemptNotes &notes, const Address &addr, Outcome outcome, int error,
                 int64_t began, const Address *winner) noexcept {
  const long long ms = static_cast<long long>(kgw::net::MonotonicMillis() - began);
  char text[INET6_ADDRSTRLEN + 24];
  AddressText(addr, text, sizeof text);
  // The same words inside the parentheses of a note that has them, or in their own.
  char inner[64] = "";
  char own[64] = "";
  if (began != notes.first) {
    const long long after = static_cast<long long>(began - notes.first);
    std::snprintf(inner, sizeof inner, ", begun %lld ms after the first", after);
    std::snprintf(own, sizeof own, " (begun %lld ms after the first)", after);
  }
  switch (outcome) {
    case Outcome::kConnected:
      kgw::diag::Note("connect: %s connected (%lld ms%s)", text, ms, inner);
      break;
    case Outcome::kFailed:
      kgw::diag::Note("connect: %s failed: %s (%lld ms%s)", text, std::strerror(error), ms,
                      inner);
      break;
    case Outcome::kTimedOut:
      kgw::diag::Note("connect: %s timed out after %lld ms%s", text, ms, own);
      break;
    case Outcome::kAbandoned: {
      char won[INET6_ADDRSTRLEN + 24] = "?";
      if (winner != nullptr) AddressText(*winner, won, sizeof won);
      kgw::diag::Note("connect: %s abandoned after %lld ms without an answer%s: %s connected first",
                      text, ms, own, won);
      break;
    }
  }
}

// Closes the attempts still pending when the time is up, each with its note; first says
// how many addresses were never tried, if any.
void GiveUp(const AddressList &list, Attempts *pending, size_t next,
            const AttemptNotes &notes) noexcept {
  if (notes.on) {
    if (next < list.count) {
      const size_t untried = list.count - next;
      kgw::diag::Note("connect: %zu more address%s not tried: %s", untried,
                      untried == 1 ? "" : "es",
                      pending->count >= kMaxPendingAttempts
                          ? "every place for a pending attempt stayed taken"
                          : "the time-out ran out first");
    }
    for (size_t i = 0; i < pending->count; ++i)
      NoteAttempt(notes, list.addr[pending->which[i]], Outcome::kTimedOut, 0,
                  pending->started[i], nullptr);
  }
  pending->CloseAll();
}

// Starts a connection attempt to one address.  Returns the descriptor of the pending (or,
// rarely, already made) connection, or -1 when the attempt failed at once: no socket of
// that family, its options refused, or a connect that did not even begin.
[[nodiscard]]
int StartAttempt(const Address &addr, int *error) noexcept {
  // Non-blocking from its creation: the same descriptor that setting the flag afterwards
  // gives, without the two system calls per connection that it costs.
  int fd = ::socket(addr.any.sa_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  if (!SetOptions(fd)) {
    *error = errno;
    return Discard(fd, -1);
  }
  if (::connect(fd, &addr.any, LengthOf(addr)) != 0 && errno != EINPROGRESS) {
    *error = errno;
    return Discard(fd, -1);
  }
  return fd;
}

// Runs the attempts of list within timeoutMs (negative: no limit).  Returns the connected
// descriptor, or -1 with *code set to KS_ERR_TIMEOUT (an attempt was still pending when
// the time ran out, or the wait failed) or KS_ERR_FAILED (every attempt failed).
[[nodiscard]] int Connect(const AddressList &list, int32_t timeoutMs, int *code) noexcept {
  using kgw::net::MonotonicMillis;
  const bool unlimited = timeoutMs < 0;
  const int64_t start = MonotonicMillis();
  const int64_t deadline = unlimited ? 0 : start + timeoutMs;
  AttemptNotes notes;
  notes.on = kgw::diag::On(KGW_DIAG_CONNECT);
  notes.first = start;
  // Each address may have the time-out's equal share before the next is started beside
  // it, and never longer than the attempt delay.
  int64_t delay = kAttemptDelayMs;
  if (!unlimited) {
    const size_t shares = list.count < kMaxPendingAttempts ? list.count : kMaxPendingAttempts;
    int64_t share = timeoutMs / static_cast<int64_t>(shares);
    if (share < delay) delay = share;
  }
  Attempts pending;
  size_t next = 0;
  int64_t lastStart = start;
  bool startNow = true;  // the first address, and the next one after every failure
  // The first round starts at the time just read; every later one reads the clock again.
  int64_t now = start;
  for (bool first = true;; first = false) {
    if (!first) now = MonotonicMillis();
    // Start the next attempt at once when one has just failed or nothing is pending, else
    // once the latest one has had its time; never more than kMaxPendingAttempts at once.
    while (next < list.count && pending.count < kMaxPendingAttempts &&
           (startNow || pending.count == 0 || now - lastStart >= delay)) {
      startNow = false;
      int error = 0;
      int fd = StartAttempt(list.addr[next], &error);
      if (next == 0) notes.first = now;
      if (fd < 0) {
        if (notes.on)
          NoteAttempt(notes, list.addr[next], Outcome::kFailed, error != 0 ? error : EINVAL, now,
                      nullptr);
        ++next;
        startNow = true;
        continue;
      }
      pending.Add(fd, next, now);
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
    if (next < list.count && pending.count < kMaxPendingAttempts) {
      int64_t untilNext = lastStart + delay - now;
      if (untilNext < 0) untilNext = 0;
      if (wait < 0 || untilNext < wait) wait = static_cast<int>(untilNext);
    }
    for (size_t i = 0; i < pending.count; ++i) pending.fds[i].revents = 0;
    int n = ::poll(pending.fds, pending.count, wait);
    if (n < 0 && errno != EINTR) {
      GiveUp(list, &pending, next, notes);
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
      int64_t began = 0;
      int fd = pending.Take(i, &index, &began);
      const int error = troubled ? ConnectError(fd) : 0;
      if (error == 0) {
        // The attempts still pending lost the race: each is listed, since an address that
        // never answers (a broken IPv6 route, say) shows nowhere else.
        if (notes.on) {
          NoteAttempt(notes, list.addr[index], Outcome::kConnected, 0, began, nullptr);
          for (size_t j = 0; j < pending.count; ++j)
            NoteAttempt(notes, list.addr[pending.which[j]], Outcome::kAbandoned, 0,
                        pending.started[j], &list.addr[index]);
        }
        pending.CloseAll();
        return fd;
      }
      if (notes.on) NoteAttempt(notes, list.addr[index], Outcome::kFailed, error, began, nullptr);
      ::close(fd);
      startNow = true;
    }
    // Once the time is up, an attempt still pending, or an address not yet tried, makes
    // the result a time-out; a time-out of 0 thereby looks at the attempts once.
    if (!unlimited && MonotonicMillis() >= deadline &&
        (pending.count > 0 || next < list.count)) {
      GiveUp(list, &pending, next, notes);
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
  const int resolved = Resolve(host, port, &list);
  if (start != 0) NoteResolved(host, list, resolved, start);
  if (resolved != KS_OK) return resolved;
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

void ResetSocket(KSSocket *sock) noexcept {
  if (sock == nullptr) return;
  KSClose(sock);
  sock->signalPrepared = 0;
}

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
