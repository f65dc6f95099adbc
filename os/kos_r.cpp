// kos_r: host look-ups, UTC time and the tokenizer of the portable OS layer.
//
// The look-ups run the re-entrant resolvers into a scratch buffer of their own and then
// copy the answer into one block that the caller owns: the record, its pointer lists, the
// addresses and the names all live in that block, so kos_freehost releases it with one
// free() and no two records ever share storage.

#include "kgw/kos_r.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "kgw/internal/kgw_alloc.h"

namespace {

// The resolver's scratch buffer starts at this size and doubles while the resolver asks
// for more (ERANGE), up to the cap; a record that needs more is reported as ERANGE.
constexpr size_t kResolverBufferStart = 2048;
constexpr size_t kResolverBufferCap = 256 * 1024;

// At most this many aliases and addresses are copied into a caller's record.
constexpr size_t kHostListCap = 64;

// IPv4 addresses only: the family and length every record carries.
constexpr int kAddrLength = 4;

size_t CountList(char *const *list) {
  size_t n = 0;
  if (list) {
    while (n < kHostListCap && list[n]) ++n;
  }
  return n;
}

size_t AlignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Builds the caller's copy of a resolver answer; null (errno ENOMEM) when it cannot be
// allocated.
hostent *CopyHost(const hostent &src) {
  const size_t aliases = CountList(src.h_aliases);
  const size_t addrs = CountList(src.h_addr_list);
  const char *name = src.h_name ? src.h_name : "";

  size_t size = sizeof(hostent);
  size = AlignUp(size, alignof(char *));
  const size_t aliasesAt = size;
  size += (aliases + 1) * sizeof(char *);
  const size_t addrListAt = size;
  size += (addrs + 1) * sizeof(char *);
  const size_t addrBytesAt = size;
  size += addrs * kAddrLength;
  const size_t stringsAt = size;
  size += strlen(name) + 1;
  for (size_t i = 0; i < aliases; ++i) size += strlen(src.h_aliases[i]) + 1;

  char *block = static_cast<char *>(kgw::mem::Calloc(1, size));
  if (!block) {
    errno = ENOMEM;
    return nullptr;
  }
  hostent *dst = reinterpret_cast<hostent *>(block);
  char **aliasList = reinterpret_cast<char **>(block + aliasesAt);
  char **addrList = reinterpret_cast<char **>(block + addrListAt);
  char *addrBytes = block + addrBytesAt;
  char *strings = block + stringsAt;

  auto put = [&strings](const char *s) {
    size_t n = strlen(s) + 1;
    memcpy(strings, s, n);
    char *at = strings;
    strings += n;
    return at;
  };
  dst->h_name = put(name);
  for (size_t i = 0; i < aliases; ++i) aliasList[i] = put(src.h_aliases[i]);
  aliasList[aliases] = nullptr;
  for (size_t i = 0; i < addrs; ++i) {
    memcpy(addrBytes + i * kAddrLength, src.h_addr_list[i], kAddrLength);
    addrList[i] = addrBytes + i * kAddrLength;
  }
  addrList[addrs] = nullptr;
  dst->h_aliases = aliasList;
  dst->h_addr_list = addrList;
  dst->h_addrtype = AF_INET;
  dst->h_length = kAddrLength;
  return dst;
}

// One look-up through a re-entrant resolver, given as a callable that runs it on a
// scratch buffer.  Returns the caller's copy or null, with *err set as kos_r.h describes.
template <typename Resolve>
hostent *LookUp(Resolve resolve, int32_t *err) {
  size_t bufSize = kResolverBufferStart;
  char *buf = nullptr;
  int failure = 0;
  hostent *copy = nullptr;
  for (;;) {
    char *grown = static_cast<char *>(kgw::mem::Realloc(buf, bufSize));
    if (!grown) {
      failure = ENOMEM;
      break;
    }
    buf = grown;
    hostent entry;
    hostent *result = nullptr;
    int herr = 0;
    errno = 0;
    int rc = resolve(&entry, buf, bufSize, &result, &herr);
    if (rc == ERANGE && bufSize < kResolverBufferCap) {
      bufSize *= 2;
      continue;
    }
    if (rc == 0 && result) {
      if (result->h_addrtype != AF_INET || result->h_length != kAddrLength) {
        failure = EAFNOSUPPORT;
      } else {
        copy = CopyHost(*result);
        if (!copy) failure = ENOMEM;
      }
    } else {
      // The resolver reports a system failure through its result or errno; "not found"
      // and its kin set no system error, which the caller sees as 0.
      failure = rc != 0 ? rc : (herr == NETDB_INTERNAL ? errno : 0);
    }
    break;
  }
  free(buf);
  if (err) *err = copy ? 0 : failure;
  if (!copy && failure) errno = failure;
  return copy;
}

}  // namespace

extern "C" {

struct hostent *kos_gethostbyname(const char *name, int32_t *err) noexcept {
  if (!name) {
    if (err) *err = EINVAL;
    errno = EINVAL;
    return nullptr;
  }
  return LookUp(
      [name](hostent *e, char *buf, size_t len, hostent **res, int *herr) {
        return gethostbyname_r(name, e, buf, len, res, herr);
      },
      err);
}

struct hostent *kos_gethostbyaddr(const void *addr, int len, int type,
                                  int32_t *err) noexcept {
  // Only IPv4 exists at this layer; the caller's length and type are not trusted.
  (void)len;
  (void)type;
  if (!addr) {
    if (err) *err = EINVAL;
    errno = EINVAL;
    return nullptr;
  }
  return LookUp(
      [addr](hostent *e, char *buf, size_t blen, hostent **res, int *herr) {
        return gethostbyaddr_r(addr, kAddrLength, AF_INET, e, buf, blen, res, herr);
      },
      err);
}

int kos_freehost(struct hostent *host) noexcept {
  free(host);
  return 0;
}

char *kos_asctime(const struct tm *tm, char *dst) noexcept {
  static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (!dst) return dst;
  dst[0] = '\0';
  if (!tm) return dst;
  const char *day = (tm->tm_wday >= 0 && tm->tm_wday < 7) ? kDays[tm->tm_wday] : "???";
  const char *month = (tm->tm_mon >= 0 && tm->tm_mon < 12) ? kMonths[tm->tm_mon] : "???";
  char text[64];
  int n = snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld\n", day, month,
                   tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec,
                   1900LL + tm->tm_year);
  // Years past 9999 or out-of-range fields would make a longer text than the destination
  // promises to hold; those give the empty string rather than an overrun.
  if (n > 0 && n < KOS_ASCTIME_SIZE) memcpy(dst, text, static_cast<size_t>(n) + 1);
  return dst;
}

int kos_gmtime(const int32_t *t, struct tm *out) noexcept {
  if (!t || !out) return 0;
  time_t seconds = static_cast<time_t>(*t);
  if (!gmtime_r(&seconds, out)) memset(out, 0, sizeof *out);
  return 0;
}

char *kos_strtok(char *text, const char *delimiters) noexcept {
  // Exactly the system tokenizer, with its one process-wide continuation point.
  return strtok(text, delimiters);
}

}  // extern "C"
