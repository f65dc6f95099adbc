// kgw_diag: the process-wide hook of the diagnostic notes (see kgw/kgw_diag.h).
#include "kgw/internal/kgw_diag.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kgw::diag {

std::atomic<KgwDiagHook> gHook{nullptr};
std::atomic<uint32_t> gTopics{KGW_DIAG_ALL};

namespace {
std::atomic<void *> gArg{nullptr};

struct PhaseWord {
  const char *word;  // with its ": "
  size_t length;
  uint32_t topic;
};
constexpr PhaseWord kPhases[] = {
    {"proxy: ", 7, KGW_DIAG_PROXY},       {"resolve: ", 9, KGW_DIAG_RESOLVE},
    {"connect: ", 9, KGW_DIAG_CONNECT},   {"tls: ", 5, KGW_DIAG_TLS},
    {"request: ", 9, KGW_DIAG_REQUEST},   {"reply: ", 7, KGW_DIAG_REPLY},
    {"redirect: ", 10, KGW_DIAG_REDIRECT}, {"auth: ", 6, KGW_DIAG_AUTH},
    {"done: ", 6, KGW_DIAG_DONE},         {"failed: ", 8, KGW_DIAG_FAILED},
};

// The phase bit of a note's text (by its phase word), 0 for a text that names none.
uint32_t TopicOf(const char *text) noexcept {
  for (const PhaseWord &p : kPhases)
    if (std::strncmp(text, p.word, p.length) == 0) return p.topic;
  return 0;
}

// Appends to a note's text, cutting at its room as vsnprintf would.
struct NoteText {
  char *text;
  size_t used = 0;
  void Put(const char *bytes, size_t length) noexcept {
    const size_t room = kMaxNote - 1 - used;
    if (length > room) length = room;
    std::memcpy(text + used, bytes, length);
    used += length;
  }
  void PutDecimal(unsigned long long value, bool negative) noexcept {
    char digits[24];
    size_t at = sizeof digits;
    do {
      digits[--at] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    if (negative) digits[--at] = '-';
    Put(digits + at, sizeof digits - at);
  }
  void PutSigned(long long value) noexcept {
    const bool negative = value < 0;
    // Negated in unsigned arithmetic, so that the smallest value has its magnitude too.
    PutDecimal(negative ? 0ull - static_cast<unsigned long long>(value)
                        : static_cast<unsigned long long>(value),
               negative);
  }
};

// Formats the conversions that the notes use (%s with or without a precision, %d, %u,
// %lld, %zu and %%) without the general printf machinery, which costs several times as
// much per note and runs on every document of a host that keeps notes.  False, with the
// text unfinished, for anything else (a flag, a width, a null string): the caller then
// formats the whole note with vsnprintf, whose text this matches exactly.
bool FormatPlain(char *text, const char *format, va_list args) noexcept {
  NoteText out{text};
  const char *p = format;
  while (*p != '\0') {
    const char *percent = std::strchr(p, '%');
    if (percent == nullptr) {
      out.Put(p, std::strlen(p));
      break;
    }
    out.Put(p, static_cast<size_t>(percent - p));
    p = percent + 1;
    size_t precision = static_cast<size_t>(-1);
    if (*p == '.') {
      ++p;
      if (*p < '0' || *p > '9') return false;
      precision = 0;
      while (*p >= '0' && *p <= '9') precision = precision * 10 + static_cast<size_t>(*p++ - '0');
      if (*p != 's') return false;
    }
    switch (*p) {
      case '%': out.Put("%", 1); break;
      case 's': {
        const char *s = va_arg(args, const char *);
        if (s == nullptr) return false;
        const void *end = precision == static_cast<size_t>(-1) ? nullptr : std::memchr(s, 0, precision);
        out.Put(s, precision == static_cast<size_t>(-1) ? std::strlen(s)
                   : end != nullptr ? static_cast<size_t>(static_cast<const char *>(end) - s)
                                    : precision);
        break;
      }
      case 'd': out.PutSigned(va_arg(args, int)); break;
      case 'u': out.PutDecimal(va_arg(args, unsigned), false); break;
      case 'l':
        if (p[1] != 'l' || p[2] != 'd') return false;
        p += 2;
        out.PutSigned(va_arg(args, long long));
        break;
      case 'z':
        if (p[1] != 'u') return false;
        ++p;
        out.PutDecimal(va_arg(args, size_t), false);
        break;
      default: return false;
    }
    ++p;
  }
  text[out.used] = '\0';
  return true;
}

}  // namespace

void Note(const char *format, ...) noexcept {
  KgwDiagHook hook = gHook.load(std::memory_order_acquire);
  if (hook == nullptr) return;
  // A note of no known phase is always sent: only a chosen set of phases is left out.
  const uint32_t topic = TopicOf(format);
  if (topic != 0 && (gTopics.load(std::memory_order_relaxed) & topic) == 0) return;
  char text[kMaxNote];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const bool plain = FormatPlain(text, format, args);
  va_end(args);
  const int n = plain ? 0 : std::vsnprintf(text, sizeof text, format, again);
  va_end(again);
  if (n < 0) return;
  hook(gArg.load(std::memory_order_acquire), KGW_MSG_DIAG, text);
}

// A monotonic reading, so only differences between two calls mean anything; 2 s and 345678901 ns
// give 2345.
int64_t Millis() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Copies up to the first CR, LF or NUL and turns other control bytes into '?'; bytes from 0x80 up
// pass unchanged.
void Line(char *buffer, size_t size, const char *text, size_t length) noexcept {
  if (size == 0) return;
  size_t n = 0;
  for (size_t i = 0; i < length && n + 1 < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n' || c == '\0') break;
    buffer[n++] = (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  buffer[n] = '\0';
}

const char *Url(char *buffer, size_t size, const char *url) noexcept {
  if (size == 0) return buffer;
  size_t n = 0;
  const char *scheme = std::strstr(url, "://");
  const char *hostStart = scheme != nullptr ? scheme + 3 : nullptr;
  const char *at = nullptr;
  const char *colon = nullptr;
  if (hostStart != nullptr) {
    const char *end = hostStart + std::strcspn(hostStart, "/?#");
    for (const char *p = hostStart; p < end; ++p)
      if (*p == '@') at = p;
    if (at != nullptr) {
      colon = static_cast<const char *>(std::memchr(hostStart, ':', static_cast<size_t>(at - hostStart)));
    }
  }
  for (const char *p = url; *p != '\0' && n + 1 < size; ++p) {
    if (colon != nullptr && p == colon + 1) {
      for (const char *mask = "***"; *mask != '\0' && n + 1 < size; ++mask) buffer[n++] = *mask;
      p = at - 1;
      continue;
    }
    buffer[n++] = *p;
  }
  buffer[n] = '\0';
  return buffer;
}

}  // namespace kgw::diag

extern "C" {

KGW_API void KgwSetDiagHook(KgwDiagHook hook, void *arg) noexcept {
  // The argument is published first, so a note that sees the new hook also sees its
  // argument.
  kgw::diag::gArg.store(arg, std::memory_order_release);
  kgw::diag::gHook.store(hook, std::memory_order_release);
}

KGW_API void KgwSetDiagTopics(uint32_t topics) noexcept {
  kgw::diag::gTopics.store(topics & KGW_DIAG_ALL, std::memory_order_relaxed);
}

}  // extern "C"
