// kpf_util_config: the session's configuration (time-outs, proxy, credentials) from the
// collection's application data or, when that names none of them, from the environment.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "driver/kpf_internal.h"
#include "kgw/khttpc.h"
#include "kgw/kos_str.h"

namespace kgw::drv {

namespace {

// Application data beyond this many characters is not searched.
constexpr size_t kSearchChars = 511;
// Names longer than this (before trimming) are taken as empty.
constexpr size_t kMaxNameChars = 31;
// Values longer than this (before trimming) are taken as empty.
constexpr size_t kMaxValueChars = KGW_VALUE_BUFFER - 1;
// One read of the authentication file takes at most 254 characters; the rest of a longer
// line is read as a line of its own.
constexpr int kAuthLineBuffer = 255;
// Room for a note: the longest format plus a 255-character value.
constexpr size_t kNoteBuffer = KGW_VALUE_BUFFER + 64;
// A line without a password field gives an entry with an empty password.
constexpr char kNoPassword[] = "";

// The four values one source can supply.
struct Settings {
  char timeout[KGW_VALUE_BUFFER] = {};
  char proxy[KGW_VALUE_BUFFER] = {};
  char noProxy[KGW_VALUE_BUFFER] = {};
  char authFile[KGW_VALUE_BUFFER] = {};
};

void Note(KgwHttpDriver *driver, const char *format, const char *value) noexcept {
  char text[kNoteBuffer];
  std::snprintf(text, sizeof text, format, value);
  SendMessage(driver, KGW_MSG_INFO, text);
}

// Trims a counted text with the OS layer's rule and copies it into dst (cap bytes).
void TakeTrimmed(const char *start, size_t length, char *dst, size_t cap) noexcept {
  dst[0] = '\0';
  if (length >= cap) return;
  const char *text = start;
  auto n = static_cast<int16_t>(length);
  KosStrStripWhite(&text, &n);
  std::memcpy(dst, text, static_cast<size_t>(n));
  dst[n] = '\0';
}

// An environment value, or nothing when it is unset, empty, or longer than a value buffer
// holds (a cut value would be a different host name, proxy or path).
bool ReadEnv(const char *name, char *dst) noexcept {
  dst[0] = '\0';
  const char *value = KosStrGetEnv(name);
  if (value == nullptr) return false;
  return CopyIfFits(dst, KGW_VALUE_BUFFER, value) && dst[0] != '\0';
}

// Applies what one source found, reports it, and tells whether it found anything.
uint8_t Apply(KgwHttpDriver *driver, const Settings &s, bool fromEnvironment) noexcept {
  uint8_t found = 0;
  if (s.timeout[0] != '\0') {
    found = 1;
    const int32_t seconds = KosStrToInt(s.timeout);
    // The collection may restore the defaults with 0; the environment only sets a value.
    const bool apply = fromEnvironment ? seconds > 0 : seconds >= 0;
    if (apply) KHCSetOptions(seconds, seconds, 0);
    if (apply || fromEnvironment) Note(driver, "Using timeout: %s seconds", s.timeout);
  }
  if (s.proxy[0] != '\0') {
    found = 1;
    KHCSetProxy(s.proxy, s.noProxy);
    // host:port:user:password: the note stops before the third ':' so that the password
    // never reaches the host's log.
    char shown[KGW_VALUE_BUFFER];
    std::memcpy(shown, s.proxy, sizeof shown);
    int colons = 0;
    // The ':' characters of an IPv6 address in brackets are not separators.
    size_t i = 0;
    if (shown[0] == '[') {
      if (const char *close = std::strchr(shown, ']'); close != nullptr) i = static_cast<size_t>(close - shown);
    }
    for (; shown[i] != '\0'; ++i) {
      if (shown[i] == ':' && ++colons == 3) {
        shown[i] = '\0';
        break;
      }
    }
    Note(driver, "Using proxy: %s", shown);
    if (s.noProxy[0] != '\0') Note(driver, "Using proxy exclude: %s", s.noProxy);
  }
  if (s.authFile[0] != '\0') {
    found = 1;
    ParseAuthFile(driver, s.authFile);
    Note(driver, "Using auth. file: %s", s.authFile);
  }
  return found;
}

}  // namespace

void GetConfiguration(KgwHttpDriver *driver, void *collectionRef) noexcept {
  if (GetConfigFromColl(driver, collectionRef) == 0) GetConfigFromEnv(driver);
}

uint8_t GetConfigFromColl(KgwHttpDriver *driver, void *collectionRef) noexcept {
  if (collectionRef == nullptr) return 0;
  Settings s;
  uint8_t found = 0;
  TCollection *handle = nullptr;
  if (TCollectionNew(driver, &handle, collectionRef) < 0) return 0;
  const char *appData = nullptr;
  if (TCollectionGetAppData(driver, handle, &appData) >= 0 && appData != nullptr) {
    char search[kSearchChars + 1];
    const size_t n = strnlen(appData, kSearchChars);
    std::memcpy(search, appData, n);
    search[n] = '\0';
    GetValueFromSearchString(search, "HTTP_TIMEOUT", s.timeout);
    GetValueFromSearchString(search, "HTTP_PROXY", s.proxy);
    GetValueFromSearchString(search, "HTTP_NOPROXY", s.noProxy);
    GetValueFromSearchString(search, "AUTHFILE", s.authFile);
    found = Apply(driver, s, false);
  }
  TCollectionFree(driver, &handle);
  return found;
}

uint8_t GetConfigFromEnv(KgwHttpDriver *driver) noexcept {
  Settings s;
  ReadEnv("HTTP_PROXY", s.proxy);
  ReadEnv("HTTP_NOPROXY", s.noProxy);
  ReadEnv("HTTP_TIMEOUT", s.timeout);
  if (!ReadEnv("AUTHFILE", s.authFile)) ReadEnv("HTTP_AUTHFILE", s.authFile);
  return Apply(driver, s, true);
}

}  // namespace kgw::drv

using namespace kgw::drv;

extern "C" {

int GetValueFromSearchString(const char *search, const char *name, char *value) noexcept {
  if (value != nullptr) value[0] = '\0';
  if (search == nullptr || name == nullptr || value == nullptr) return 0;
  const char *p = search;
  // Every pass consumes at least the '=' it found, so the loop ends with the text.
  while (*p != '\0') {
    const char *eq = std::strchr(p, '=');
    if (eq == nullptr) return 0;
    char pairName[kMaxNameChars + 1];
    TakeTrimmed(p, static_cast<size_t>(eq - p), pairName, sizeof pairName);
    const char *start = eq + 1;
    const char *amp = std::strchr(start, '&');
    const char *end = amp != nullptr ? amp : start + std::strlen(start);
    p = amp != nullptr ? amp + 1 : end;
    if (KosStrCaseCmp(pairName, name) == 0) {
      TakeTrimmed(start, static_cast<size_t>(end - start), value, kMaxValueChars + 1);
      return 1;
    }
  }
  return 0;
}

char *GetNextArg(char **cursor) noexcept {
  if (cursor == nullptr || *cursor == nullptr) return nullptr;
  char *p = *cursor;
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '\0') return nullptr;
  bool quoted = false;
  if (*p == '"') {
    quoted = true;
    ++p;
  }
  char *field = p;
  if (quoted) {
    while (*p != '\0' && *p != '"') ++p;
  } else {
    while (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p))) ++p;
  }
  if (*p != '\0') {
    *p = '\0';
    ++p;
  } else {
    quoted = false;  // the end of the text ended the field
  }
  *cursor = p;
  return quoted || *field != '\0' ? field : nullptr;
}

void ParseAuthFile(KgwHttpDriver *driver, const char *path) noexcept {
  if (driver == nullptr || path == nullptr) return;
  FILE *file = std::fopen(path, "r");
  if (file == nullptr) return;
  char line[kAuthLineBuffer];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    char *cursor = line;
    char *host = GetNextArg(&cursor);
    char *realm = GetNextArg(&cursor);
    char *user = GetNextArg(&cursor);
    const char *password = GetNextArg(&cursor);
    if (host == nullptr || realm == nullptr || user == nullptr) continue;
    if (password == nullptr) password = kNoPassword;
    uint16_t port = 80;
    // An IPv6 address is written in brackets when a port follows ("[::1]:8080"), or bare
    // without one; either way the entry holds the address alone.
    char *colon = std::strchr(host, ':');
    in6_addr address;
    if (char *close = host[0] == '[' ? std::strchr(host, ']') : nullptr; close != nullptr) {
      *close = '\0';
      if (inet_pton(AF_INET6, host + 1, &address) == 1) {
        colon = close[1] == ':' ? close + 1 : nullptr;
        ++host;
      } else {
        *close = ']';  // not an address: the field is read as any other
      }
    } else if (colon != nullptr && inet_pton(AF_INET6, host, &address) == 1) {
      colon = nullptr;
    }
    if (colon != nullptr) {
      *colon = '\0';
      port = static_cast<uint16_t>(KosStrToInt(colon + 1));
      if (port == 0) port = 80;
    }
    auto *entry = static_cast<AuthEntry *>(kgw::mem::Calloc(1, sizeof(AuthEntry)));
    if (entry == nullptr) break;
    entry->port = port;
    entry->host = CopyText(host);
    entry->realm = CopyText(realm);
    entry->user = CopyText(user);
    entry->password = CopyText(password);
    if (!entry->host || !entry->realm || !entry->user || !entry->password) {
      std::free(entry->host);
      std::free(entry->realm);
      std::free(entry->user);
      std::free(entry->password);
      std::free(entry);
      break;
    }
    entry->next = driver->authList;
    driver->authList = entry;
  }
  // The line buffer held a password: leave no copy of it on the stack.
  explicit_bzero(line, sizeof line);
  std::fclose(file);
}

}  // extern "C"
