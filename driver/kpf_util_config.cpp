// kpf_util_config: the session's configuration (time-outs, proxy, credentials) from the
// collection's application data or, when that names none of them, from the environment.

#include <fcntl.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/driver_internal.h"
#include "kgw/internal/khttpc_proxy.h"
#include "kgw/internal/kos_status.h"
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
// Interrupted reads of the authentication file retried in a row before it is given up.
constexpr int kAuthReadRetries = 100;
// Room for a note: the longest format plus a 255-character value.
constexpr size_t kNoteBuffer = KGW_VALUE_BUFFER + 64;
// A line without a password field gives an entry with an empty password.
constexpr char kNoPassword[] = "";

// The values one source can supply.
struct Settings {
  char timeout[KGW_VALUE_BUFFER] = {};
  char maxTime[KGW_VALUE_BUFFER] = {};
  char proxy[KGW_VALUE_BUFFER] = {};
  char noProxy[KGW_VALUE_BUFFER] = {};
  char authFile[KGW_VALUE_BUFFER] = {};
  char redirects[KGW_VALUE_BUFFER] = {};
  char negotiate[KGW_VALUE_BUFFER] = {};
  char keepAlive[KGW_VALUE_BUFFER] = {};
  char maxPerHost[KGW_VALUE_BUFFER] = {};
};

void Note(KgwHttpDriver *driver, const char *format, const char *value) noexcept {
  char text[kNoteBuffer];
  std::snprintf(text, sizeof text, format, value);
  SendMessage(driver, KGW_MSG_INFO, text);
}

// "NAME=VALUE: reason, not applied", the note of a setting that was found but has no effect.
void NoteNotApplied(KgwHttpDriver *driver, const char *name, const char *value,
                    const char *reason) noexcept {
  char text[kNoteBuffer];
  std::snprintf(text, sizeof text, "%s=%s: %s, not applied", name, value, reason);
  SendMessage(driver, KGW_MSG_INFO, text);
}

// A level-2 report about the authentication file at path.
void Report(KgwHttpDriver *driver, const char *format, const char *path) noexcept {
  char text[kNoteBuffer + 96];
  std::snprintf(text, sizeof text, format, path);
  SendMessage(driver, KGW_MSG_ERROR, text);
}

// The level-16 note of an authentication file that names no readable file, with the
// system's reason: without it the host sees only the -80 of a server that asked for
// credentials, long after the session began.
void NoteUnreadable(KgwHttpDriver *driver, const char *path, int error) noexcept {
  char reason[128];
  const char *text = strerror_r(error, reason, sizeof reason);
  char note[kNoteBuffer + sizeof reason + 64];
  std::snprintf(note, sizeof note,
                "The auth. file %s could not be read (%s); no credentials are used.", path,
                text);
  SendMessage(driver, KGW_MSG_INFO, note);
}

// Hands out the lines of the authentication file as fgets() would with a buffer of the
// given size (a longer line comes in pieces), from at most KGW_AUTHFILE_MAX_BYTES bytes of
// it.  A line that the byte limit cuts is dropped: it was not read whole.
class AuthFileReader {
 public:
  explicit AuthFileReader(int fd) noexcept : fd_(fd) {}
  ~AuthFileReader() {
    explicit_bzero(chunk_, sizeof chunk_);
    close(fd_);
  }
  AuthFileReader(const AuthFileReader &) = delete;
  AuthFileReader &operator=(const AuthFileReader &) = delete;

  // The next line, line end included, terminated in line (size bytes); false at the end.
  bool NextLine(char *line, size_t size) noexcept {
    size_t n = 0;
    while (n + 1 < size) {
      if (at_ == have_ && !Fill()) {
        if (cutShort_) n = 0;
        break;
      }
      const char c = chunk_[at_++];
      line[n++] = c;
      if (c == '\n') break;
    }
    line[n] = '\0';
    return n > 0;
  }

  // True when the file held more than the bytes that are read.
  bool CutShort() const noexcept { return cutShort_; }
  // The errno of a read that failed, or 0.
  int ReadError() const noexcept { return readError_; }

 private:
  // Refills the chunk; false at the end of the file, on a failed read, or at the limit.
  bool Fill() noexcept {
    at_ = have_ = 0;
    if (done_) return false;
    const size_t room = KGW_AUTHFILE_MAX_BYTES - total_;
    if (room == 0) {
      // One more byte tells a file of exactly the limit from a longer one.
      char probe;
      cutShort_ = ReadRetrying(&probe, 1) > 0;
      done_ = true;
      return false;
    }
    const ssize_t got = ReadRetrying(chunk_, room < sizeof chunk_ ? room : sizeof chunk_);
    if (got <= 0) {
      if (got < 0) readError_ = errno;
      done_ = true;
      return false;
    }
    have_ = static_cast<size_t>(got);
    total_ += have_;
    return true;
  }

  ssize_t ReadRetrying(char *buf, size_t count) noexcept {
    ssize_t got;
    int tries = 0;
    do {
      got = read(fd_, buf, count);
    } while (got < 0 && errno == EINTR && ++tries < kAuthReadRetries);
    return got;
  }

  int fd_;
  char chunk_[4096];
  size_t at_ = 0;
  size_t have_ = 0;
  size_t total_ = 0;
  bool done_ = false;
  bool cutShort_ = false;
  int readError_ = 0;
};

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

// A number of seconds is read as the system library's atoi reads it (so "60s" is 60), but a
// text that does not begin with a number at all ("abc") is not taken for 0: in the
// collection 0 would silently restore the defaults.
bool BeginsWithNumber(const char *text) noexcept {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (std::isspace(*p)) ++p;
  if (*p == '+' || *p == '-') ++p;
  return std::isdigit(*p) != 0;
}

// Whether text is exactly the decimal form of seconds, so that a note may show the text
// alone: "60" is, "060", "+60", " 60", "60s", "1.5" and "1e3" are not.
bool WrittenAs(const char *text, int32_t seconds) noexcept {
  char shown[16];
  std::snprintf(shown, sizeof shown, "%d", static_cast<int>(seconds));
  return std::strcmp(shown, text) == 0;
}

// The note of an applied number of seconds: the format with the text as written when that
// is the number, else with the number read from it and the text beside it ("Using
// timeout: 1 seconds (from "1e3")"), so that a note never shows a number that is not the
// one in force.
void NoteSeconds(KgwHttpDriver *driver, const char *format, const char *text,
                 int32_t seconds) noexcept {
  if (WrittenAs(text, seconds)) {
    Note(driver, format, text);
    return;
  }
  char number[16];
  std::snprintf(number, sizeof number, "%d", static_cast<int>(seconds));
  char applied[kNoteBuffer];
  std::snprintf(applied, sizeof applied, format, number);
  char note[2 * kNoteBuffer];
  std::snprintf(note, sizeof note, "%s (from \"%s\")", applied, text);
  SendMessage(driver, KGW_MSG_INFO, note);
}

// "NAME=VALUE: reason, not applied" for a number of seconds, with the number that the text
// was read as when the text is not that number ("HTTP_TIMEOUT=0.5: read as 0, not above 0,
// not applied").
void NoteSecondsNotApplied(KgwHttpDriver *driver, const char *name, const char *text,
                           int32_t seconds, const char *reason) noexcept {
  if (WrittenAs(text, seconds)) {
    NoteNotApplied(driver, name, text, reason);
    return;
  }
  char why[64];
  std::snprintf(why, sizeof why, "read as %d, %s", static_cast<int>(seconds), reason);
  NoteNotApplied(driver, name, text, why);
}

// Takes the seconds (or, for the cap per host, the count) of a setting found in one source,
// or says at level 16 why they are not applied.  The collection may give 0 (the default); the environment only sets a value
// above 0.  Returns whether *seconds is to be applied.
bool TakeSeconds(KgwHttpDriver *driver, const char *name, const char *text,
                 bool fromEnvironment, int32_t *seconds) noexcept {
  if (!BeginsWithNumber(text)) {
    NoteNotApplied(driver, name, text, "not a number");
    return false;
  }
  *seconds = KosStrToInt(text);
  if (fromEnvironment && *seconds <= 0) {
    NoteSecondsNotApplied(driver, name, text, *seconds, "not above 0");
    return false;
  }
  if (*seconds < 0) {
    NoteSecondsNotApplied(driver, name, text, *seconds, "negative");
    return false;
  }
  return true;
}

// Applies what one source found, reports it, and tells whether it found anything.  A value
// that is found but not applied is reported too, with the reason, so that an operator who
// reads the notes sees why a setting has no effect.
uint8_t Apply(KgwHttpDriver *driver, const Settings &s, bool fromEnvironment) noexcept {
  uint8_t found = 0;
  int32_t seconds = 0;
  if (s.timeout[0] != '\0') {
    found = 1;
    if (TakeSeconds(driver, "HTTP_TIMEOUT", s.timeout, fromEnvironment, &seconds)) {
      KHCSetOptions(seconds, seconds, 0);
      // A time-out of the session's own also bounds each read (the default keeps the
      // 90-second wait of a read).
      SetTimeoutSet(driver, seconds > 0);
      NoteSeconds(driver, "Using timeout: %s seconds", s.timeout, seconds);
    }
  }
  // The maximum time of a whole document follows the time-out's rules: 0 in the
  // collection removes the bound, the environment only sets one.
  if (s.maxTime[0] != '\0') {
    found = 1;
    if (TakeSeconds(driver, "HTTP_MAXTIME", s.maxTime, fromEnvironment, &seconds)) {
      KHCSetMaxTime(seconds);
      NoteSeconds(driver, "Using maximum time: %s seconds", s.maxTime, seconds);
    }
  }
  if (s.proxy[0] == '\0' && s.noProxy[0] != '\0')
    NoteNotApplied(driver, "HTTP_NOPROXY", s.noProxy, "no HTTP_PROXY");
  if (s.proxy[0] != '\0') {
    found = 1;
    KHCSetProxy(s.proxy, s.noProxy);
    // The note shows the setting as written without its password (in either form), read
    // by the same function as the client reads it, so that the password never reaches the
    // host's log.
    kgw::http::ProxySetting setting;
    kgw::http::ParseProxySetting(s.proxy, &setting);
    Note(driver, "Using proxy: %s", setting.shown);
    explicit_bzero(&setting, sizeof setting);
    if (s.noProxy[0] != '\0') Note(driver, "Using proxy exclude: %s", s.noProxy);
  }
  if (s.authFile[0] != '\0') {
    found = 1;
    // The note comes first, so that what the reading reports follows the file's name.
    Note(driver, "Using auth. file: %s", s.authFile);
    ParseAuthFile(driver, s.authFile);
  }
  if (s.redirects[0] != '\0') {
    found = 1;
    // "all" adds 303, 307 and 308 to the followed redirects; any other value returns to
    // the default of 301 and 302 only.
    const bool all = KosStrCaseCmp(s.redirects, "all") == 0;
    KHCSetRedirects(all ? KHC_REDIRECTS_ALL : KHC_REDIRECTS_DEFAULT);
    Note(driver, "Using redirects: %s", s.redirects);
  }
  if (s.negotiate[0] != '\0') {
    found = 1;
    // The hosts to which a Kerberos ticket may be offered; a source that names none leaves
    // the list as it was, like every other setting.
    KHCSetNegotiate(s.negotiate);
    Note(driver, "Using negotiate hosts: %s", s.negotiate);
  }
  if (s.keepAlive[0] != '\0') {
    found = 1;
    // 1 turns keep-alive on; 0 and any other value keep the described connection per
    // document.
    KHCSetKeepAlive(std::strcmp(s.keepAlive, "1") == 0 ? 1 : 0);
    Note(driver, "Using keep-alive: %s", s.keepAlive);
  }
  // The cap follows the time-out's rules: 0 in the collection removes it, the environment
  // only sets one.
  if (s.maxPerHost[0] != '\0') {
    found = 1;
    int32_t connections = 0;
    if (TakeSeconds(driver, "HTTP_MAXPERHOST", s.maxPerHost, fromEnvironment, &connections)) {
      KHCSetMaxPerHost(connections);
      NoteSeconds(driver, "Using connections per host: %s", s.maxPerHost, connections);
    }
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
    GetValueFromSearchString(search, "HTTP_MAXTIME", s.maxTime);
    GetValueFromSearchString(search, "HTTP_PROXY", s.proxy);
    GetValueFromSearchString(search, "HTTP_NOPROXY", s.noProxy);
    GetValueFromSearchString(search, "AUTHFILE", s.authFile);
    GetValueFromSearchString(search, "HTTP_REDIRECTS", s.redirects);
    GetValueFromSearchString(search, "HTTP_NEGOTIATE", s.negotiate);
    GetValueFromSearchString(search, "HTTP_KEEPALIVE", s.keepAlive);
    GetValueFromSearchString(search, "HTTP_MAXPERHOST", s.maxPerHost);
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
  ReadEnv("HTTP_MAXTIME", s.maxTime);
  // AUTHFILE set, even to nothing, is the choice made: HTTP_AUTHFILE is only its stand-in
  // when AUTHFILE is not set at all.
  if (KosStrGetEnv("AUTHFILE") != nullptr) {
    ReadEnv("AUTHFILE", s.authFile);
  } else {
    ReadEnv("HTTP_AUTHFILE", s.authFile);
  }
  ReadEnv("HTTP_REDIRECTS", s.redirects);
  ReadEnv("HTTP_NEGOTIATE", s.negotiate);
  ReadEnv("HTTP_KEEPALIVE", s.keepAlive);
  ReadEnv("HTTP_MAXPERHOST", s.maxPerHost);
  const uint8_t found = Apply(driver, s, true);
  // Other programs take their proxy from the lower-case variable; this driver reads only
  // HTTP_PROXY.  The value is not shown: such a URL may carry a password.
  if (s.proxy[0] == '\0') {
    const char *lower = KosStrGetEnv("http_proxy");
    if (lower != nullptr && lower[0] != '\0')
      SendMessage(driver, KGW_MSG_INFO,
                  "http_proxy is set but not read: the proxy comes from HTTP_PROXY");
  }
  return found;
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
  // Non-blocking, so that a named pipe without a writer cannot hold up the session; the
  // opened descriptor must then be a regular file, so that a device that never ends
  // (/dev/zero, /dev/urandom) is not read at all.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    NoteUnreadable(driver, path, errno);
    return;
  }
  KosFileStatus status;
  if (!kgw::os::StatusOfDescriptor(fd, &status) || !kgw::os::IsRegular(status)) {
    close(fd);
    Report(driver, "The auth. file %s is not a regular file and was not read.", path);
    return;
  }
  AuthFileReader reader(fd);
  char line[kAuthLineBuffer];
  int entries = 0;
  while (reader.NextLine(line, sizeof line)) {
    char *cursor = line;
    char *host = GetNextArg(&cursor);
    char *realm = GetNextArg(&cursor);
    char *user = GetNextArg(&cursor);
    const char *password = GetNextArg(&cursor);
    if (host == nullptr || realm == nullptr || user == nullptr) continue;
    if (entries == KGW_AUTHFILE_MAX_ENTRIES) {
      Report(driver, "The auth. file %s has more entries than are read; only the first "
             "10000 were taken.", path);
      break;
    }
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
    entry->host = DupText(host);
    entry->realm = DupText(realm);
    entry->user = DupText(user);
    entry->password = DupText(password);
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
    ++entries;
  }
  if (entries == 0 && reader.ReadError() != 0) NoteUnreadable(driver, path, reader.ReadError());
  if (reader.CutShort()) {
    Report(driver, "The auth. file %s is larger than is read; only its first 1048576 "
           "bytes were taken.", path);
  }
  // The line buffer held a password: leave no copy of it on the stack.
  explicit_bzero(line, sizeof line);
}

}  // extern "C"
