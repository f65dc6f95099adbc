// khttpc_proxy.cpp: a proxy setting taken apart into host, port, user and password, in
// either of its two forms (kgw/internal/khttpc_proxy.h).
#include <string.h>

#include "kgw/internal/khttpc_proxy.h"

namespace kgw::http {
namespace {

constexpr uint16_t kDefaultProxyPort = 80;
constexpr size_t kPortField = 31;  // characters of the client form's port field looked at
constexpr char kHttpScheme[] = "http://";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The port's text read like the system library's atoi (leading white space and a sign
// allowed, saturating instead of overflowing, as the OS layer's KosStrToInt does), stored
// in 16 bits; 0 becomes the default port.
uint16_t ReadPort(const char *text, size_t length) {
  size_t i = 0;
  while (i < length && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const int64_t limit = static_cast<int64_t>(INT32_MAX) + 1;
  int64_t value = 0;
  for (; i < length && IsDigit(text[i]); ++i) {
    if (value < limit) value = value * 10 + (text[i] - '0');
  }
  if (value > limit) value = limit;
  int64_t number = negative ? -value : (value > INT32_MAX ? INT32_MAX : value);
  uint16_t port = static_cast<uint16_t>(static_cast<int32_t>(number));
  return port == 0 ? kDefaultProxyPort : port;
}

// Copies characters of *text into dst until the end of the text, the separator (which is
// skipped) or limit characters; *text is left at the first character not taken.
void TakeField(const char **text, char *dst, size_t limit, char separator) {
  size_t n = 0;
  const char *p = *text;
  while (*p != '\0' && n < limit) {
    if (separator != '\0' && *p == separator) {
      ++p;
      break;
    }
    dst[n++] = *p++;
  }
  dst[n] = '\0';
  *text = p;
}

// Copies [from, to) into dst (size bytes), cut to size - 1 characters, decoding %XX
// escapes.  An escape of the zero byte, or one without two hex digits, stays as written.
void CopyDecoded(const char *from, const char *to, char *dst, size_t size) {
  size_t n = 0;
  for (const char *p = from; p < to && n + 1 < size;) {
    if (*p == '%' && to - p >= 3 && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0 &&
        (HexValue(p[1]) | HexValue(p[2])) != 0) {
      dst[n++] = static_cast<char>(HexValue(p[1]) * 16 + HexValue(p[2]));
      p += 3;
    } else {
      dst[n++] = *p++;
    }
  }
  dst[n] = '\0';
}

// Appends [from, to) to the shown text, as far as it has room.
void Show(ProxySetting *out, size_t *used, const char *from, const char *to) {
  for (const char *p = from; p < to && *used + 1 < sizeof(out->shown); ++p) {
    out->shown[(*used)++] = *p;
  }
  out->shown[*used] = '\0';
}

// The length of a URL scheme with its "://" at the start of text ("http://" gives 7), or 0
// when the text does not begin with one: a letter, then letters, digits, '+', '-' or '.'.
size_t SchemeLength(const char *text) {
  if (!IsAlpha(text[0])) return 0;
  size_t i = 1;
  while (IsAlpha(text[i]) || IsDigit(text[i]) || text[i] == '+' || text[i] == '-' ||
         text[i] == '.') {
    ++i;
  }
  return strncmp(text + i, "://", 3) == 0 ? i + 3 : 0;
}

bool IsHttpScheme(const char *text, size_t schemeLength) {
  if (schemeLength != sizeof(kHttpScheme) - 1) return false;
  for (size_t i = 0; i < schemeLength; ++i) {
    if (Lower(text[i]) != kHttpScheme[i]) return false;
  }
  return true;
}

// The host and port of a URL's authority [from, to): the host runs to the first ':' (the
// port follows it) or to the end.  An IPv6 address in brackets ("[fd00::1]:3128") keeps its
// own ':' characters and is stored without the brackets.
void TakeUrlHost(const char *from, const char *to, ProxySetting *out) {
  const char *hostFrom = from;
  const char *hostEnd = nullptr;
  const char *colon = nullptr;
  const char *close = from < to && from[0] == '['
                          ? static_cast<const char *>(memchr(from, ']', static_cast<size_t>(to - from)))
                          : nullptr;
  if (close != nullptr && (close + 1 == to || close[1] == ':')) {
    hostFrom = from + 1;
    hostEnd = close;
    colon = close + 1 < to ? close + 1 : nullptr;
  } else {
    colon = static_cast<const char *>(memchr(from, ':', static_cast<size_t>(to - from)));
    hostEnd = colon != nullptr ? colon : to;
  }
  size_t n = static_cast<size_t>(hostEnd - hostFrom);
  if (n > sizeof(out->host) - 1) n = sizeof(out->host) - 1;
  memcpy(out->host, hostFrom, n);
  out->host[n] = '\0';
  out->port = colon != nullptr ? ReadPort(colon + 1, static_cast<size_t>(to - colon - 1))
                               : kDefaultProxyPort;
}

void ParseUrlForm(const char *text, size_t schemeLength, ProxySetting *out) {
  const char *authority = text + schemeLength;
  const char *end = strchr(authority, '/');
  if (end == nullptr) end = authority + strlen(authority);
  // The credentials end at the last '@' of the authority; a '@' of the password is
  // written %40 by those who follow the rules, and taken as it stands by the others.
  const char *at = nullptr;
  for (const char *p = authority; p < end; ++p) {
    if (*p == '@') at = p;
  }
  const char *hostStart = authority;
  size_t used = 0;
  Show(out, &used, text, authority);
  if (at != nullptr) {
    const char *colon =
        static_cast<const char *>(memchr(authority, ':', static_cast<size_t>(at - authority)));
    const char *userEnd = colon != nullptr ? colon : at;
    CopyDecoded(authority, userEnd, out->user, sizeof(out->user));
    if (colon != nullptr) CopyDecoded(colon + 1, at, out->password, sizeof(out->password));
    if (userEnd > authority) {
      Show(out, &used, authority, userEnd);
      Show(out, &used, at, at + 1);
    }
    hostStart = at + 1;
  }
  Show(out, &used, hostStart, authority + strlen(authority));
  if (IsHttpScheme(text, schemeLength)) {
    TakeUrlHost(hostStart, end, out);
  } else {
    // A proxy of another kind: not one to send plain HTTP to, so none is used.
    out->port = kDefaultProxyPort;
    out->user[0] = '\0';
    out->password[0] = '\0';
  }
}

void ParseClientForm(const char *text, ProxySetting *out) {
  const char *p = text;
  // "[address]:port:...": an IPv6 address in brackets keeps its own ':' characters and is
  // stored without the brackets.  A bracket that is not closed, or closed by anything but
  // the end or the port's ':', is read by the plain rule.
  const char *close = p[0] == '[' ? strchr(p, ']') : nullptr;
  const char *fieldsFrom = text;
  if (close != nullptr && (close[1] == '\0' || close[1] == ':') &&
      static_cast<size_t>(close - p - 1) < sizeof(out->host)) {
    memcpy(out->host, p + 1, static_cast<size_t>(close - p - 1));
    out->host[close - p - 1] = '\0';
    p = close[1] == ':' ? close + 2 : close + 1;
    fieldsFrom = close + 1;
  } else {
    TakeField(&p, out->host, sizeof(out->host) - 1, ':');
  }
  char portText[kPortField + 1];
  TakeField(&p, portText, kPortField, ':');
  out->port = ReadPort(portText, strlen(portText));
  TakeField(&p, out->user, sizeof(out->user) - 1, ':');
  TakeField(&p, out->password, sizeof(out->password) - 1, '\0');

  // The note stops before the third ':', where the password begins.
  size_t used = 0;
  int colons = 0;
  const char *q = fieldsFrom;  // an address's own ':' characters do not count
  for (; *q != '\0'; ++q) {
    if (*q == ':' && ++colons == 3) break;
  }
  Show(out, &used, text, q);
}

}  // namespace

void ParseProxySetting(const char *text, ProxySetting *out) noexcept {
  memset(out, 0, sizeof(*out));
  if (text == nullptr) return;
  const size_t schemeLength = SchemeLength(text);
  if (schemeLength != 0) {
    ParseUrlForm(text, schemeLength, out);
  } else {
    ParseClientForm(text, out);
  }
}

}  // namespace kgw::http
