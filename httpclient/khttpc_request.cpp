// khttpc_request.cpp: what the client puts on the wire, and the helpers that prepare it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kgw/khttpc.h"
#include "kgw/kos_str.h"
#include "kgw/ksocket.h"
#include "kgw/kssl.h"
#include "khttpc_auth.h"
#include "khttpc_internal.h"
#include "kgw/internal/kgw_alloc.h"
#include "kgw/internal/kgw_diag.h"
#include "kgw/internal/kgw_scan.h"

namespace kgw::http {
namespace {

// The largest count one transport write takes.
constexpr size_t kMaxWrite = 0xFFFF;

// A request head up to this size is composed on the stack; a longer one (a long URL or
// user agent) in a block of its own.
constexpr size_t kHeadOnStack = 2048;

// ":port\r\n" at out, which has room for ":65535\r\n"; returns the bytes written.
size_t PutPortLine(char *out, uint16_t port) {
  char digits[5];
  size_t n = 0;
  unsigned value = port;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  size_t used = 0;
  out[used++] = ':';
  while (n > 0) out[used++] = digits[--n];
  out[used++] = '\r';
  out[used++] = '\n';
  return used;
}

// Appends text to a request buffer whose room was computed beforehand.
void Put(char *buffer, size_t *used, const char *text) {
  size_t n = strlen(text);
  memcpy(buffer + *used, text, n);
  *used += n;
  buffer[*used] = '\0';
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '-' || c == '.';
}

// A location that starts with a scheme (letters, then letters, digits, '+', '-' or '.',
// then ':') is absolute.
bool HasScheme(const char *location) {
  const char *p = location;
  if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) return false;
  while (IsSchemeChar(*p)) ++p;
  return *p == ':';
}

// Joins up to three pieces into a new string.
char *Join(const char *a, size_t an, const char *b, size_t bn, const char *c, size_t cn) {
  char *out = StrAlloc(static_cast<int32_t>(an + bn + cn + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, a, an);
  memcpy(out + an, b, bn);
  memcpy(out + an + bn, c, cn);
  return out;
}

// Whether the length bytes at text hold a control character (0x00 to 0x1F, 0x7F): a word
// at a time, then byte by byte.
bool HasControlCharacter(const char *text, size_t length) {
  using namespace kgw::scan;
  const char *p = text;
  const char *const end = text + length;
  for (; static_cast<size_t>(end - p) >= kWordBytes; p += kWordBytes) {
    const Word x = Load(p);
    if ((Below(x, 0x20) | Equal(x, 0x7F)) != 0) return true;
  }
  for (; p < end; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return true;
  return false;
}

// A URL laid out the way SplitUrl reads it: blanks, an optional "http:", an optional
// "https:", any number of slashes, then the host (with its port) up to the first '/', '?'
// or '#'.  Every part of the client that looks at a URL's parts finds them here.
struct UrlLayout {
  const char *http = nullptr;         // the "http:" as written, or null
  bool https = false;                 // "https:" follows (or stands alone)
  const char *afterScheme = nullptr;  // where the slashes begin
  const char *host = nullptr;         // the host's first character
  const char *hostEnd = nullptr;      // the '/', '?' or '#' after the host, or the end
};

// Whether p begins with "http" in any case (a terminating zero stops the comparison at the
// first byte that differs).
bool StartsWithHttp(const char *p) {
  return (p[0] | 0x20) == 'h' && (p[1] | 0x20) == 't' && (p[2] | 0x20) == 't' &&
         (p[3] | 0x20) == 'p';
}

UrlLayout LayOut(const char *url) {
  UrlLayout u;
  const char *p = url;
  while (*p == ' ') ++p;
  // "http:" and then "https:", compared ignoring case as KosStrCaseCmpN compares them.
  if (StartsWithHttp(p) && p[4] == ':') {
    u.http = p;
    p += 5;
  }
  if (StartsWithHttp(p) && (p[4] | 0x20) == 's' && p[5] == ':') {
    u.https = true;
    p += 6;
  }
  u.afterScheme = p;
  while (*p == '/') ++p;
  u.host = p;
  u.hostEnd = p + strcspn(p, "/?#");
  return u;
}

// Where the fragment begins in what follows a URL's host: at a '#' right after the host,
// else at the last '#' (a path keeps its earlier ones); null without one.
const char *FragmentStart(const char *afterHost) {
  return *afterHost == '#' ? afterHost : strrchr(afterHost, '#');
}

size_t CountSpaces(const char *text) {
  size_t n = 0;
  for (const char *p = strchr(text, ' '); p != nullptr; p = strchr(p + 1, ' ')) ++n;
  return n;
}

// Appends text with each space written as %20, as browsers send a space in a path: a bare
// space would end the request target early.
void PutEscapingSpaces(char *buffer, size_t *used, const char *text, const char *end) {
  const char *p = text;
  // Each round copies the run before the next space, then the space as %20.
  while (p < end) {
    const auto *space = static_cast<const char *>(memchr(p, ' ', static_cast<size_t>(end - p)));
    const char *runEnd = space != nullptr ? space : end;
    memcpy(buffer + *used, p, static_cast<size_t>(runEnd - p));
    *used += static_cast<size_t>(runEnd - p);
    if (space == nullptr) break;
    memcpy(buffer + *used, "%20", 3);
    *used += 3;
    p = space + 1;
  }
  buffer[*used] = '\0';
}

// The characters of a zone in a URL: RFC 3986's unreserved ones.
constexpr char kZoneCharacters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

// An IPv6 address written as such, bare or in brackets ("[::1]"), into *address.
bool ParseIpv6(const char *text, in6_addr *address) {
  char bare[INET6_ADDRSTRLEN + 1];
  size_t length = strnlen(text, sizeof(bare) + 2);
  if (length > 0 && text[0] == '[') {
    if (length < 3 || length - 2 >= sizeof(bare) || text[length - 1] != ']') return false;
    memcpy(bare, text + 1, length - 2);
    bare[length - 2] = '\0';
    return inet_pton(AF_INET6, bare, address) == 1;
  }
  return inet_pton(AF_INET6, text, address) == 1;
}

}  // namespace

bool IsIpv6Literal(const char *host) noexcept {
  in6_addr address;
  return ParseIpv6(host, &address);
}

bool SameIpv6(const char *a, const char *b) noexcept {
  in6_addr x, y;
  return ParseIpv6(a, &x) && ParseIpv6(b, &y) && memcmp(&x, &y, sizeof x) == 0;
}

// The port of a URL, read as KosStrToInt reads it (the system library's atoi) and stored
// in 16 bits: the usual one to five digits with nothing else before them by hand, any
// other text by KosStrToInt.
static uint16_t PortNumber(const char *text) {
  uint32_t value = 0;
  size_t digits = 0;
  for (; digits < 6 && text[digits] >= '0' && text[digits] <= '9'; ++digits)
    value = value * 10 + static_cast<uint32_t>(text[digits] - '0');
  if (digits == 0 || digits > 5) return static_cast<uint16_t>(KosStrToInt(text));
  return static_cast<uint16_t>(value);
}

// URLs up to this length are split in a stack copy.
constexpr size_t kSplitOnStack = 1024;

int SplitUrl(const char *url, char *host, uint16_t *port, char *path, int16_t pathRoom,
             uint8_t *isSSL) noexcept {
  *isSSL = 0;
  host[0] = '\0';
  path[0] = '\0';
  *port = 0;

  // A control character would end or add a line of the request head (the request line,
  // the Host line or the CONNECT line carry parts of the URL), so such a URL is refused
  // whole, whichever part holds it and whether it came from the caller or a Location.
  const size_t urlLength = strlen(url);
  if (HasControlCharacter(url, urlLength)) return KHC_ERR_BADURL;
  // The copy that is cut up below sits on the stack when the URL is of a usual length:
  // a block for it would be taken and given back for every request.
  char onStack[kSplitOnStack];
  char *copy = urlLength < sizeof onStack ? onStack : kgw::mem::DupTextN(url, urlLength);
  if (copy == nullptr) return KHC_ERR_NOMEM;
  if (copy == onStack) memcpy(onStack, url, urlLength + 1);
  int result = KHC_ERR_BADURL;
  const UrlLayout u = LayOut(copy);
  if (u.https) *isSSL = 1;
  const uint16_t defaultPort = u.https ? 443 : 80;
  if (*u.host != '\0') {
    // The host ends at the first '/', '?' or '#': "http://host?q" asks the host for "/?q",
    // as every client reads it, instead of looking up a host named "host?q".  The '/'
    // that ends it is dropped; a query stays at the start of the path, and a fragment is
    // dropped below.
    const size_t hostSpan = static_cast<size_t>(u.hostEnd - u.host);
    char *hostEnd = copy + (u.hostEnd - copy);
    char *hash = const_cast<char *>(FragmentStart(hostEnd));
    if (hash != nullptr) *hash = '\0';
    char *pathPart = *hostEnd == '/' ? hostEnd + 1 : hostEnd;
    char hostText[KHC_HOST_SIZE + 1];
    bool wellFormed = hostSpan < sizeof hostText;
    char *hostPart = hostText;
    memcpy(hostText, u.host, wellFormed ? hostSpan : 0);
    hostText[wellFormed ? hostSpan : 0] = '\0';
    uint16_t thePort = defaultPort;
    // A host in brackets is an IPv6 address: its own ':' characters are not the port's.
    // The address goes to the host buffer without the brackets; the text after the
    // closing bracket is nothing or the port.
    char *portPart = nullptr;
    if (hostPart[0] == '[') {
      char *close = strchr(hostPart, ']');
      if (close == nullptr || (close[1] != '\0' && close[1] != ':')) {
        wellFormed = false;
      } else {
        if (close[1] == ':') portPart = close + 1;
        *close = '\0';
        ++hostPart;
        // A zone after the address (RFC 6874: "%25", the escaped '%', and the zone of RFC
        // 4007, "[fe80::1%25eth0]") selects the interface of a link-local address.  The host
        // keeps it in the system's form, "fe80::1%eth0", which the socket layer reads.
        char *zone = strchr(hostPart, '%');
        bool zoneWellFormed = true;
        if (zone != nullptr) {
          const char *name = zone + 3;
          zoneWellFormed = strncmp(zone, "%25", 3) == 0 && *name != '\0' &&
                           strspn(name, kZoneCharacters) == strlen(name);
          *zone = '\0';
        }
        in6_addr address;
        wellFormed = zoneWellFormed && inet_pton(AF_INET6, hostPart, &address) == 1;
        if (zone != nullptr && wellFormed) {
          *zone = '%';
          memmove(zone + 1, zone + 3, strlen(zone + 3) + 1);
        }
      }
    } else {
      portPart = strchr(hostPart, ':');
    }
    if (portPart != nullptr) {
      *portPart = '\0';
      if (portPart[1] != '\0') thePort = PortNumber(portPart + 1);
    }
    size_t hostLength = strlen(hostPart);
    size_t pathLength = strlen(pathPart);
    // The lengths are compared at full width: a 16-bit view of a long path could wrap and
    // let it pass into a buffer sized for the room.  A host of more than 255 characters
    // does not fit the host buffer and is refused like a path that does not fit; a URL
    // whose host is empty ("http://:81/x") has no host and is refused as well, instead of
    // reaching the resolver with an empty name.
    if (wellFormed && pathRoom > 0 && pathLength + 1 < static_cast<size_t>(pathRoom) &&
        hostLength > 0 && hostLength < KHC_HOST_SIZE) {
      memcpy(host, hostPart, hostLength + 1);
      memcpy(path, pathPart, pathLength + 1);
      *port = thePort;
      result = 0;
    }
  }
  if (copy != onStack) StrFree(copy);
  return result;
}

uint8_t IsProxied(char *host, uint16_t *port, char *credentials) noexcept {
  const Settings settings = CurrentSettings();
  return IsProxied(settings, host, port, credentials);
}

uint8_t IsProxied(const Settings &settings, char *host, uint16_t *port,
                  char *credentials) noexcept {
  credentials[0] = '\0';
  // Like the other two, the IPv6 loopback address is recognised as written: another
  // spelling of it goes to the proxy unless the exclusion list names it.
  if (strcmp(host, "localhost") == 0 || strcmp(host, "127.0.0.1") == 0 ||
      strcmp(host, "::1") == 0)
    return 0;
  const bool ipv6 = IsIpv6Literal(host);
  // The list ends with an empty name, and its last byte is always a zero: the walk stays
  // inside the block.  An IPv6 address in the list matches the same address, written with
  // or without brackets.
  const char *name = settings.proxyExclusions;
  const char *end = settings.proxyExclusions + sizeof(settings.proxyExclusions);
  while (name < end && *name != '\0') {
    if (KosStrCaseCmp(name, host) == 0) return 0;
    if (ipv6 && SameIpv6(name, host)) return 0;
    name += strlen(name) + 1;
  }
  if (!settings.proxySet || settings.proxyHost[0] == '\0') return 0;
  memcpy(host, settings.proxyHost, kProxyHostSize);
  *port = settings.proxyPort;
  if (settings.proxyUser[0] != '\0') {
    char plain[kCredentialsSize];
    snprintf(plain, sizeof(plain), "%s:%s", settings.proxyUser, settings.proxyPassword);
    char *encoded = Base64Encode(plain);
    if (encoded != nullptr) {
      snprintf(credentials, kCredentialsSize, "%s", encoded);
      StrFree(encoded);
    }
  }
  return 1;
}

int WriteAll(KHCClient *client, const char *bytes, size_t length, int32_t timeoutMs) noexcept {
  KHCConnection *conn = client->connection;
  if (conn == nullptr) return MapKSError(KS_ERR_INVALID);
  // A head normally leaves in one write; only a head beyond the transport's 16-bit count
  // (a user agent of tens of kilobytes) is cut into several, never truncated.
  do {
    uint16_t piece = static_cast<uint16_t>(length > kMaxWrite ? kMaxWrite : length);
    const int32_t bounded = BoundedWait(client, timeoutMs);
    int rc = conn->transport->write(conn, bytes, piece, bounded);
    if (rc != 0) return MapKSError(rc);
    bytes += piece;
    length -= piece;
  } while (length > 0);
  return 0;
}

int SendRequest(KHCClient *client) noexcept {
  const uint32_t timeout = CurrentSettings().timeout;
  const bool absoluteTarget = client->proxied && !client->isSSL;
  const bool proxyCredentials = absoluteTarget && client->proxyAuth != nullptr;
  const char *target = absoluteTarget ? client->url : client->path;
  // The part of the target that is sent as written: the host and port of an absolute
  // target.  Spaces after it, in the path and query, go out as %20.
  // The absolute target begins with the scheme and two slashes, as a proxy reads it,
  // however the URL wrote them: SplitUrl takes blanks before it, a missing scheme and
  // any number of slashes, and a proxy refuses a target such as "http:/host/" or
  // "host:81/".  The scheme keeps the case it was written in.
  // Only an absolute target is laid out: an origin-form one is sent as the path stands.
  const UrlLayout layout = absoluteTarget ? LayOut(target) : UrlLayout();
  const char *scheme = layout.http != nullptr ? layout.http : "http:";
  const char *authority = absoluteTarget ? layout.host : target;
  const size_t asWritten = absoluteTarget ? static_cast<size_t>(layout.hostEnd - target) : 0;
  // The fragment names a place inside the document for the reader: it is no part of the
  // resource, and a request target that carries it is refused by common proxies and
  // servers.  It is cut where SplitUrl cuts it from the path of a direct request.
  const char *targetEnd = target + strlen(target);
  if (absoluteTarget) {
    if (const char *hash = FragmentStart(layout.hostEnd)) targetEnd = hash;
  }

  // The exact room of every line, so the head is composed in one block of its size.
  size_t room = strlen("HEAD / HTTP/1.0\r\n") + strlen("http://") + strlen(target) +
                2 * CountSpaces(target + asWritten) + strlen("Accept: */*\r\n") +
                strlen("Host: []:65535\r\n") + strlen(client->host) + strlen("\r\n") + 1;
  if (client->userAgent != nullptr)
    room += strlen("User-agent: \r\n") + strlen(client->userAgent);
  if (client->authorization != nullptr)
    room += strlen("Authorization: Basic \r\n") + strlen(client->authorization);
  if (proxyCredentials)
    room += strlen("Proxy-Authorization: Basic \r\n") + strlen(client->proxyAuth);

  char onStack[kHeadOnStack];
  char *head = room <= sizeof onStack ? onStack : static_cast<char *>(kgw::mem::Malloc(room));
  if (head == nullptr) return KHC_ERR_NOMEM;
  // The block of a long head is released on every path from here.
  kgw::mem::Owned<char> headOwner(head != onStack ? head : nullptr);
  size_t used = 0;
  head[0] = '\0';
  Put(head, &used, client->isHead ? "HEAD " : "GET ");
  if (absoluteTarget) {
    memcpy(head + used, scheme, 5);
    used += 5;
    Put(head, &used, "//");
    memcpy(head + used, authority, static_cast<size_t>(target + asWritten - authority));
    used += static_cast<size_t>(target + asWritten - authority);
  } else {
    Put(head, &used, "/");
  }
  PutEscapingSpaces(head, &used, target + asWritten, targetEnd);
  // The answer of Digest covers the target exactly as this request line carries it, so it
  // is made from the line itself; its room is added once it is known.
  const size_t methodLength = client->isHead ? strlen("HEAD ") : strlen("GET ");
  char *authLine = nullptr;
  if (AuthorizationLine(client, head + methodLength, used - methodLength, &authLine) != 0)
    return KHC_ERR_NOMEM;
  kgw::mem::Owned<char> authLineOwner(authLine);
  if (authLine != nullptr) {
    room += strlen(authLine);
    char *bigger = nullptr;
    if (head == onStack && room > sizeof onStack) {
      bigger = static_cast<char *>(kgw::mem::Malloc(room));
      if (bigger != nullptr) memcpy(bigger, onStack, used + 1);
    } else if (head != onStack) {
      bigger = static_cast<char *>(kgw::mem::Realloc(head, room));
    } else {
      bigger = onStack;
    }
    if (bigger == nullptr) {
      explicit_bzero(authLine, strlen(authLine));
      return KHC_ERR_NOMEM;
    }
    if (bigger != onStack) {
      (void)headOwner.release();
      headOwner.reset(bigger);
    }
    head = bigger;
  }
  // Keep-alive asks for HTTP/1.1, whose connections stay open unless a side says otherwise.
  Put(head, &used, client->keepAlive ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
  if (client->userAgent != nullptr) {
    Put(head, &used, "User-agent: ");
    Put(head, &used, client->userAgent);
    Put(head, &used, "\r\n");
  }
  Put(head, &used, "Accept: */*\r\n");
  if (client->authorization != nullptr) {
    Put(head, &used, "Authorization: Basic ");
    Put(head, &used, client->authorization);
    Put(head, &used, "\r\n");
  }
  if (authLine != nullptr) {
    Put(head, &used, authLine);
    explicit_bzero(authLine, strlen(authLine));
  }
  if (proxyCredentials) {
    Put(head, &used, "Proxy-Authorization: Basic ");
    Put(head, &used, client->proxyAuth);
    Put(head, &used, "\r\n");
  }
  // An IPv6 address is written in brackets, as in the URL, so that the port stands apart.
  const bool bracketed = strchr(client->host, ':') != nullptr;
  Put(head, &used, bracketed ? "Host: [" : "Host: ");
  // A zone names an interface of this machine, nothing the server knows: it stays out of
  // the Host line (RFC 9110 has no place for it).
  const size_t hostShown = bracketed ? strcspn(client->host, "%") : strlen(client->host);
  memcpy(head + used, client->host, hostShown);
  used += hostShown;
  head[used] = '\0';
  if (bracketed) head[used++] = ']';
  used += PutPortLine(head + used, client->port);
  memcpy(head + used, "\r\n", 3);
  used += 2;

  int result = WriteAll(client, head, used, ToMillis(timeout));
  if (result == 0) ++client->connection->requests;
  // The reply note tells the time from the request to its first byte.
  if (kgw::diag::On(KGW_DIAG_REPLY)) client->diagSentMs = kgw::diag::Stamp();
  if (kgw::diag::On(KGW_DIAG_REQUEST)) {
    // The request line only: the headers after it may carry credentials.
    char line[600];
    kgw::diag::Url(line, sizeof line, head);
    line[strcspn(line, "\r\n")] = '\0';
    if (result == 0)
      kgw::diag::Note("request: %s (%zu bytes%s)", line, used,
                      client->authorization != nullptr || authLine != nullptr
                          ? ", with credentials" : "");
    else
      kgw::diag::Note("request: %s could not be sent (client code %d)", line, result);
  }
  return result;
}

namespace {

// The reference of a Location value resolved against url (RFC 3986, section 5.2), before
// its dot segments are removed.  The value is taken without the blanks and tabs after it:
// they are no part of the field's value, though some servers send them.
char *JoinLocation(const char *url, const char *location) {
  size_t locationLength = strlen(location);
  while (locationLength > 0 &&
         (location[locationLength - 1] == ' ' || location[locationLength - 1] == '\t'))
    --locationLength;
  if (HasScheme(location)) return Join(location, locationLength, "", 0, "", 0);
  // An empty reference names the current document.
  if (locationLength == 0) return DupText(url);

  // The origin part of the current URL, found the way SplitUrl reads it.
  const UrlLayout u = LayOut(url);
  const char *afterScheme = u.afterScheme;
  const char *hostEnd = u.hostEnd;

  if (location[0] == '/' && location[1] == '/') {
    // A network-path reference: the current scheme, the rest from the location.
    if (u.http == nullptr && !u.https) return Join("http:", 5, location, locationLength, "", 0);
    return Join(url, static_cast<size_t>(afterScheme - url), location, locationLength, "", 0);
  }
  const size_t originLength = static_cast<size_t>(hostEnd - url);
  if (location[0] == '/') return Join(url, originLength, location, locationLength, "", 0);

  // A relative path: the location replaces the last segment of the current path (the part
  // after the last '/' before any query or fragment).  A lone query or fragment keeps the
  // current path.
  const char *path = *hostEnd == '/' ? hostEnd + 1 : hostEnd;
  size_t pathEnd = strcspn(path, "?#");
  size_t keep = 0;
  if (location[0] == '?' || location[0] == '#') {
    keep = location[0] == '#' ? strcspn(path, "#") : pathEnd;
  } else {
    for (size_t i = 0; i < pathEnd; ++i) {
      if (path[i] == '/') keep = i + 1;
    }
  }
  char *out = StrAlloc(static_cast<int32_t>(originLength + 1 + keep + locationLength + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, url, originLength);
  out[originLength] = '/';
  memcpy(out + originLength + 1, path, keep);
  memcpy(out + originLength + 1 + keep, location, locationLength);
  return out;
}

// Whether the segment that starts at p (after a '/') and ends at end is s ("." or "..").
bool IsSegment(const char *p, const char *end, const char *s) {
  const size_t n = strlen(s);
  return static_cast<size_t>(end - p) >= n && memcmp(p, s, n) == 0 &&
         (p + n == end || p[n] == '/');
}

// Removes the "." and ".." segments of the path of an http or https URL in place (RFC
// 3986, section 5.2.4), as every resolver of references does: a server is asked for the
// document the reference names, not for a path that climbs, which some servers refuse.
// A ".." at the top stays at the top.  The query and fragment are left as they are, and a
// URL of another scheme is left whole.
void RemoveDotSegments(char *url) {
  const char *p = url;
  while (*p == ' ') ++p;
  if (HasScheme(p) && KosStrCaseCmpN(p, "http:", 5) != 0 && KosStrCaseCmpN(p, "https:", 6) != 0)
    return;
  char *path = url + (LayOut(url).hostEnd - url);
  if (*path != '/') return;
  char *const pathEnd = path + strcspn(path, "?#");
  // The output never grows past the input, so the path is rewritten in place: `in` reads
  // a '/' and the segment after it, `out` writes the segments kept.
  char *in = path;
  char *out = path;
  while (in < pathEnd) {
    const char *segment = in + 1;
    if (IsSegment(segment, pathEnd, ".")) {
      in += 2;
      if (in == pathEnd) *out++ = '/';
    } else if (IsSegment(segment, pathEnd, "..")) {
      in += 3;
      while (out > path && *--out != '/') {
      }
      if (in == pathEnd) *out++ = '/';
    } else {
      *out++ = *in++;
      while (in < pathEnd && *in != '/') *out++ = *in++;
    }
  }
  if (out == path) *out++ = '/';
  memmove(out, pathEnd, strlen(pathEnd) + 1);
}

}  // namespace

char *ResolveLocation(const char *url, const char *location) noexcept {
  char *resolved = JoinLocation(url, location);
  if (resolved != nullptr) RemoveDotSegments(resolved);
  return resolved;
}

}  // namespace kgw::http
