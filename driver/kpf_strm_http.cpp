// kpf_strm_http: fetching a web document with one HTTP client of its own, answering a
// server's request for credentials from the session's list, and translating the client's
// codes into the driver's.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstring>

#include "driver/driver_internal.h"
#include "kgw/internal/khttpc_body.h"
#include "kgw/internal/khttpc_pool.h"
#include "kgw/khttpc.h"
#include "kgw/kos_r.h"

namespace kgw::drv {

namespace {

constexpr size_t kFirstCapacity = 8191;  // the body buffer's first capacity
constexpr int32_t kServiceWait = 90000;  // milliseconds each read of the client may wait
// The most the announced length may reserve before the body has arrived.  A reply's
// Content-Length is the peer's word: believed in full it lets any server take up most of a
// 32-bit host's address space with one line.  Up to this size a document still lands in
// one block of its own length; beyond it the buffer grows with what actually arrives.
constexpr size_t kMaxAnnouncedReserve = size_t{64} << 20;
// With a time-out of the session's own, no wait of the driver's: each read then waits at
// most until the client's inactivity deadline, so a silent server fails in about the
// time-out instead of after 90 seconds.
constexpr int32_t kUntilDeadline = -1;

// The thread keeps the client for its next document (kgw/internal/khttpc_pool.h).
struct ClientDeleter {
  void operator()(KHCClient *c) const noexcept { kgw::http::KeepThreadClient(c); }
};

struct HostDeleter {
  void operator()(struct hostent *h) const noexcept { kos_freehost(h); }
};
using HostRecord = std::unique_ptr<struct hostent, HostDeleter>;

// True when the forward look-up of name gives address among its addresses.
bool ResolvesTo(const char *name, const struct in_addr &address) {
  HostRecord forward(kos_gethostbyname(name, nullptr));
  if (!forward || forward->h_addr_list == nullptr) return false;
  for (char **a = forward->h_addr_list; *a != nullptr; ++a)
    if (std::memcmp(*a, &address, sizeof address) == 0) return true;
  return false;
}

// A host named by a dotted IPv4 address is looked up by address first, then (or else) by
// name.  The name a reverse look-up gives is only a claim of whoever controls that
// address's reverse record, who could name it after another machine and so be handed that
// machine's password: it counts only when it resolves forward to the same address.
// Otherwise the address stands for itself (its look-up by name gives the address as the
// official name).
HostRecord LookUp(const char *host) {
  struct in_addr address;
  if (inet_pton(AF_INET, host, &address) == 1) {
    HostRecord byAddress(kos_gethostbyaddr(&address, sizeof address, AF_INET, nullptr));
    if (byAddress && byAddress->h_name != nullptr && ResolvesTo(byAddress->h_name, address))
      return byAddress;
  }
  return HostRecord(kos_gethostbyname(host, nullptr));
}

// Room for an official name (NI_MAXHOST, terminating zero included).
constexpr size_t kMaxOfficialName = 1025;

// Copies text into out[kMaxOfficialName]; false when it does not fit.
bool CopyName(char *out, const char *text) {
  const size_t n = strnlen(text, kMaxOfficialName);
  if (n == 0 || n >= kMaxOfficialName) return false;
  std::memcpy(out, text, n + 1);
  return true;
}

// At most this many addresses of an entry's forward look-up are compared.
constexpr size_t kMaxForwardAddresses = 64;

// True when the forward look-up of name (its IPv6 addresses) gives `want`.
bool ResolvesToIpv6(const char *name, const in6_addr &want) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *answer = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &answer) != 0) return false;
  bool match = false;
  size_t seen = 0;
  for (const struct addrinfo *a = answer; a != nullptr && !match && seen < kMaxForwardAddresses;
       a = a->ai_next, ++seen) {
    if (a->ai_family != AF_INET6 || a->ai_addr == nullptr ||
        a->ai_addrlen < sizeof(struct sockaddr_in6))
      continue;
    const auto *v6 = reinterpret_cast<const struct sockaddr_in6 *>(a->ai_addr);
    match = std::memcmp(&v6->sin6_addr, &want, sizeof want) == 0;
  }
  freeaddrinfo(answer);
  return match;
}

// The official name of host into out[kMaxOfficialName], the same way for both families:
// - a dotted IPv4 address, as LookUp has it;
// - an IPv6 address, by its reverse record when that name resolves forward to the same
//   address (the same rule as for IPv4, for the same reason), else the address itself in
//   its one numeric form (so "::1" and "0:0::1" are one);
// - a name, by its look-up: the system's host look-up, or, for a name that has IPv6
//   addresses only (which that look-up does not see), getaddrinfo's canonical name.
// false when host cannot be resolved.
bool OfficialName(const char *host, char *out) {
  in6_addr v6;
  if (inet_pton(AF_INET6, host, &v6) == 1) {
    struct sockaddr_in6 address;
    std::memset(&address, 0, sizeof address);
    address.sin6_family = AF_INET6;
    address.sin6_addr = v6;
    char name[kMaxOfficialName];
    if (getnameinfo(reinterpret_cast<const struct sockaddr *>(&address), sizeof address, name,
                    sizeof name, nullptr, 0, NI_NAMEREQD) == 0 &&
        ResolvesToIpv6(name, v6) && CopyName(out, name))
      return true;
    char numeric[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &v6, numeric, sizeof numeric) != nullptr && CopyName(out, numeric);
  }
  {
    HostRecord record = LookUp(host);
    if (record && record->h_name != nullptr) return CopyName(out, record->h_name);
  }
  struct in_addr v4;
  if (inet_pton(AF_INET, host, &v4) == 1) return false;
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo *answer = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &answer) != 0) return false;
  const bool named = answer != nullptr && answer->ai_canonname != nullptr &&
                     CopyName(out, answer->ai_canonname);
  freeaddrinfo(answer);
  return named;
}

// KpfAuthFunc in the client's callback type (whose result is 16-bit).
int16_t AnswerChallenge(void *authArg, const char *host, uint16_t port, const char *realm,
                        char *user, uint16_t userSize, char *password,
                        uint16_t passwordSize) noexcept {
  return static_cast<int16_t>(
      KpfAuthFunc(authArg, host, port, realm, user, userSize, password, passwordSize));
}

// Whether an entry's host stands for the IPv6 address `want`: an IPv6 address equal to it
// (as addresses, so "::1" and "0:0:0:0:0:0:0:1" are one), or a name whose forward look-up
// gives it.  An IPv4 address never does.
bool NamesIpv6(const char *entryHost, const in6_addr &want) {
  in6_addr address;
  if (inet_pton(AF_INET6, entryHost, &address) == 1)
    return std::memcmp(&address, &want, sizeof want) == 0;
  struct in_addr v4;
  if (inet_pton(AF_INET, entryHost, &v4) == 1) return false;
  return ResolvesToIpv6(entryHost, want);
}

// Copies as much of src as dst[size] holds, always terminated: the credentials buffers of
// the client's callback.  Unlike CopyIfFits a long text is cut rather than emptied, and
// unlike DupTextN nothing is allocated.
void CopyTruncated(char *dst, uint16_t size, const char *src) {
  if (dst == nullptr || size == 0) return;
  const size_t n = strnlen(src, size - 1u);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

void FillFromReply(KgwHttpStream *s, char **field, const char *value) {
  if (*field == nullptr && value != nullptr) *field = StreamText(s, value);
}

}  // namespace

int NextCapacity(size_t capacity, size_t length, uint32_t incoming, size_t *grown) noexcept {
  // The stream's size is a signed 32-bit count: a longer document fails here, before any
  // count can wrap.
  if (static_cast<uint64_t>(length) + incoming > static_cast<uint64_t>(kMaxDocumentSize))
    return KGW_ERR_NO_MEMORY;
  uint64_t next = incoming > capacity ? static_cast<uint64_t>(capacity) + incoming
                                      : static_cast<uint64_t>(capacity) * 2;
  if (next > static_cast<uint64_t>(kMaxDocumentSize)) next = kMaxDocumentSize;
  *grown = static_cast<size_t>(next);
  return KGW_OK;
}

int MapKHCError(int code) noexcept {
  switch (code) {
    case KHC_OK: return KGW_OK;
    case KHC_ERR_FAILED: return KGW_ERR_GENERAL;
    case KHC_ERR_BADARG: return KGW_ERR_INVALID_ARGS;
    case KHC_ERR_NOMEM: return KGW_ERR_NO_MEMORY;
    case KHC_ERR_BADURL: return KGW_ERR_BAD_LOCATION;
    case KHC_ERR_UNAUTHORIZED: return KGW_ERR_BAD_LOGIN;
    case KHC_ERR_NOTFOUND: return KGW_ERR_NOT_FOUND;
    default: return code;
  }
}

namespace {

// Makes room in the body buffer for `incoming` more bytes after `length`: the capacity of
// NextCapacity, or, when the announced length covers what has come, straight that length
// (one block instead of a doubling series, large enough for huge pages), as far as
// kMaxAnnouncedReserve at once; and the doubling never goes past it, since the client
// fails a body that would.  A block the announcement asked for that cannot be had is no
// failure: the buffer then grows by doubling as it would have anyway.  An idle block of the
// pool (kgw::mem::KeepBlock) serves when it is large enough, so that a document after
// another costs no fresh mapping.
int GrowBody(Owned<char> *body, size_t *capacity, size_t length, uint32_t incoming,
             uint32_t announced) noexcept {
  size_t grown = 0;
  const int grow = NextCapacity(*capacity, length, incoming, &grown);
  if (grow != KGW_OK) return grow;
  size_t wanted = grown;
  if (announced >= static_cast<uint64_t>(length) + incoming &&
      announced <= static_cast<uint64_t>(kMaxDocumentSize)) {
    const uint64_t reserve = grown > kMaxAnnouncedReserve ? grown : kMaxAnnouncedReserve;
    wanted = static_cast<size_t>(announced < reserve ? announced : reserve);
  }
  // The first block: no smaller than kFirstCapacity, so that a body without an announced
  // length does not start in a block of the few bytes that came with the head.
  if (body->get() == nullptr && wanted < kFirstCapacity) wanted = kFirstCapacity;
  if (wanted + 1 >= kgw::mem::kMinKeptBlock) {
    // An idle block smaller than this would only be copied on a growth: it stays for a
    // smaller document.
    size_t usable = 0;
    char *kept = static_cast<char *>(kgw::mem::TakeKeptBlock(wanted + 1, &usable));
    if (kept != nullptr) {
      if (length > 0) std::memcpy(kept, body->get(), length);
      body->reset(kept);
      // The whole block serves, within what a stream can hold.
      const size_t most = static_cast<size_t>(kMaxDocumentSize);
      *capacity = usable - 1 < most ? usable - 1 : most;
      return KGW_OK;
    }
  }
  char *bigger = static_cast<char *>(kgw::mem::Realloc(body->get(), wanted + 1));
  if (bigger == nullptr && wanted > grown) {
    wanted = grown;
    bigger = static_cast<char *>(kgw::mem::Realloc(body->get(), wanted + 1));
  }
  if (bigger == nullptr) return KGW_ERR_NO_MEMORY;
  if (wanted > grown) kgw::mem::AdviseHugePages(bigger, wanted + 1);
  body->release();
  body->reset(bigger);
  *capacity = wanted;
  return KGW_OK;
}

}  // namespace

int StreamReadHttp(KgwHttpDriver *driver, KgwHttpStream *s) noexcept {
  KHCClient *raw = nullptr;
  int rc = kgw::http::TakeThreadClient(&raw);
  std::unique_ptr<KHCClient, ClientDeleter> client(raw);
  if (rc != 0) return MapKHCError(rc);
  rc = KHCGet(client.get(), s->url, driver->userAgent, &AnswerChallenge, driver);
  if (rc != 0) return MapKHCError(rc);

  // The buffer is made when the first body bytes come, after the head: its announced
  // length then sizes it at once, so a document of a known length lands in one block with
  // no copy.  Nothing in it is read before it is written (the terminating zero is set at
  // the end), so it is not cleared.
  size_t capacity = 0;
  Owned<char> body;
  size_t length = 0;
  const int32_t wait = TimeoutSet(driver) ? kUntilDeadline : kServiceWait;
  uint32_t announced = 0;
  KHCChunk chunk;
  do {
    if (rc == KHC_READ_BODY) {
      // Past the head the body goes straight into the buffer, in reads as large as its
      // free room; the buffer grows once that is used up.  Its last byte (for the
      // terminating zero) is the spare byte the client may read into to see a body longer
      // than announced, which it then fails.
      if (capacity == length) {
        const int grow = GrowBody(&body, &capacity, length, 1, announced);
        if (grow != KGW_OK) return grow;
      }
      uint32_t got = 0;
      rc = kgw::http::ReadBodyInto(client.get(), reinterpret_cast<uint8_t *>(body.get() + length),
                                capacity - length, wait, &got);
      length += got;
      continue;
    }
    // The head, and the body bytes that came with it, through the exported step.
    rc = KHCService(client.get(), &chunk, wait);
    if (chunk.data == nullptr || chunk.length == 0) continue;
    announced = chunk.expected;
    if (capacity - length < chunk.length) {
      const int grow = GrowBody(&body, &capacity, length, chunk.length, announced);
      if (grow != KGW_OK) return grow;
    }
    std::memcpy(body.get() + length, chunk.data, chunk.length);
    length += chunk.length;
  } while (rc > 0);
  if (rc != 0) return MapKHCError(rc);

  if (!body) {  // an empty body
    body.reset(static_cast<char *>(kgw::mem::Malloc(1)));
    if (!body) return KGW_ERR_NO_MEMORY;
  }
  body.get()[length] = '\0';
  s->content = ReleaseText(s->content);
  s->content = body.release();
  s->size = static_cast<int32_t>(length);

  KHCInfo info;
  std::memset(&info, 0, sizeof info);
  KHCGetInfo(client.get(), &info);
  FillFromReply(s, &s->mimeType, info.contentType);
  FillFromReply(s, &s->encoding, info.contentEncoding);
  FillFromReply(s, &s->language, info.contentLanguage);
  FillFromReply(s, &s->modified, info.lastModified);
  return KGW_OK;
}

}  // namespace kgw::drv

using namespace kgw::drv;

extern "C" {

int KpfAuthFunc(void *authArg, const char *host, uint16_t port, const char *realm,
                char *user, uint16_t userSize, char *password,
                uint16_t passwordSize) noexcept {
  auto *driver = static_cast<KgwHttpDriver *>(authArg);
  if (driver == nullptr || host == nullptr || realm == nullptr) return KGW_ERR_GENERAL;
  // Hosts match when they resolve to the same official name, whichever family names them.
  // A request to an IPv6 address also matches an entry for the same address, or for a name
  // whose forward look-up gives it, since a reverse look-up of the address proves nothing.
  in6_addr wanted;
  const bool ipv6 = inet_pton(AF_INET6, host, &wanted) == 1;
  char requested[kMaxOfficialName];
  bool looked = false;
  for (const AuthEntry *e = driver->authList; e != nullptr; e = e->next) {
    if (e->port != port || e->realm == nullptr || strcasecmp(e->realm, realm) != 0) continue;
    if (e->host == nullptr) continue;
    bool match = ipv6 && NamesIpv6(e->host, wanted);
    if (!match) {
      if (!looked) {
        looked = true;
        if (!OfficialName(host, requested)) return KGW_ERR_GENERAL;
      }
      char candidate[kMaxOfficialName];
      match = OfficialName(e->host, candidate) && strcasecmp(candidate, requested) == 0;
    }
    if (match) {
      CopyTruncated(user, userSize, e->user);
      CopyTruncated(password, passwordSize, e->password);
      return KGW_OK;
    }
  }
  return KGW_ERR_GENERAL;
}

}  // extern "C"
