// kos_str: string operations of the portable OS layer.
//
// Everything here is a thin, allocation-free layer over the C library with the widths the
// exported interface fixes: comparisons answer in 16 bits, counts arrive in 16 bits.

#include "kgw/kos_str.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// The C library promises only the sign of a comparison, not its magnitude, so a plain
// truncation to 16 bits could turn 65536 into 0.  Saturating keeps the sign.
int16_t ReduceComparison(int r) {
  if (r > SHRT_MAX) return SHRT_MAX;
  if (r < SHRT_MIN) return SHRT_MIN;
  return static_cast<int16_t>(r);
}

unsigned char UpperByte(unsigned char c) {
  return static_cast<unsigned char>(toupper(c));
}

bool IsStripWhite(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

extern "C" {

const char *const KosStrNull = "";

const uint8_t Hashtab[256] = {
    0xA6, 0xE7, 0x94, 0x3D, 0x32, 0x83, 0x00, 0x39, 0x7E, 0xDF, 0x2C, 0xF5, 0x8A, 0xFB, 0x18, 0x71,
    0x56, 0xD7, 0xC4, 0xAD, 0xE2, 0x73, 0x30, 0xA9, 0x2E, 0xCF, 0x5C, 0x65, 0x3A, 0xEB, 0x48, 0xE1,
    0x06, 0xC7, 0xF4, 0x1D, 0x92, 0x63, 0x60, 0x19, 0xDE, 0xBF, 0x8C, 0xD5, 0xEA, 0xDB, 0x78, 0x51,
    0xB6, 0xB7, 0x24, 0x8D, 0x42, 0x53, 0x90, 0x89, 0x8E, 0xAF, 0xBC, 0x45, 0x9A, 0xCB, 0xA8, 0xC1,
    0x66, 0xA7, 0x54, 0xFD, 0xF2, 0x43, 0xC0, 0xF9, 0x3E, 0x9F, 0xEC, 0xB5, 0x4A, 0xBB, 0xD8, 0x31,
    0x16, 0x97, 0x84, 0x6D, 0xA2, 0x33, 0xF0, 0x69, 0xEE, 0x8F, 0x1C, 0x25, 0xFA, 0xAB, 0x08, 0xA1,
    0xC6, 0x87, 0xB4, 0xDD, 0x52, 0x23, 0x20, 0xD9, 0x9E, 0x7F, 0x4C, 0x95, 0xAA, 0x9B, 0x38, 0x11,
    0x76, 0x77, 0xE4, 0x4D, 0x02, 0x13, 0x50, 0x49, 0x4E, 0x6F, 0x7C, 0x05, 0x5A, 0x8B, 0x68, 0x81,
    0x26, 0x67, 0x14, 0xBD, 0xB2, 0x03, 0x80, 0xB9, 0xFE, 0x5F, 0xAC, 0x75, 0x0A, 0x7B, 0x98, 0xF1,
    0xD6, 0x57, 0x44, 0x2D, 0x62, 0xF3, 0xB0, 0x29, 0xAE, 0x4F, 0xDC, 0xE5, 0xBA, 0x6B, 0xC8, 0x61,
    0x86, 0x47, 0x74, 0x9D, 0x12, 0xE3, 0xE0, 0x99, 0x5E, 0x3F, 0x0C, 0x55, 0x6A, 0x5B, 0xF8, 0xD1,
    0x36, 0x37, 0xA4, 0x0D, 0xC2, 0xD3, 0x10, 0x09, 0x0E, 0x2F, 0x3C, 0xC5, 0x1A, 0x4B, 0x28, 0x41,
    0xE6, 0x27, 0xD4, 0x7D, 0x72, 0xC3, 0x40, 0x79, 0xBE, 0x1F, 0x6C, 0x35, 0xCA, 0x3B, 0x58, 0xB1,
    0x96, 0x17, 0x04, 0xED, 0x22, 0xB3, 0x70, 0xE9, 0x6E, 0x0F, 0x9C, 0xA5, 0x7A, 0x2B, 0x88, 0x21,
    0x46, 0x07, 0x34, 0x5D, 0xD2, 0xA3, 0xA0, 0x59, 0x1E, 0xFF, 0xCC, 0x15, 0x2A, 0x1B, 0xB8, 0x91,
    0xF6, 0xF7, 0x64, 0xCD, 0x82, 0x93, 0xD0, 0xC9, 0xCE, 0xEF, 0xFC, 0x85, 0xDA, 0x0B, 0xE8, 0x01,
};

int KosStrCmp(const char *a, const char *b) noexcept {
  return ReduceComparison(strcmp(a, b));
}

int KosStrCmpN(const char *a, const char *b, int16_t count) noexcept {
  if (count < 0) return ReduceComparison(strcmp(a, b));
  return ReduceComparison(strncmp(a, b, static_cast<size_t>(count)));
}

int KosStrCaseCmp(const char *a, const char *b) noexcept {
  return ReduceComparison(strcasecmp(a, b));
}

int KosStrCaseCmpN(const char *a, const char *b, int16_t count) noexcept {
  if (count < 0) return ReduceComparison(strcasecmp(a, b));
  return ReduceComparison(strncasecmp(a, b, static_cast<size_t>(count)));
}

uint32_t KosStrLen(const char *text) noexcept {
  return text ? static_cast<uint32_t>(strlen(text)) : 0u;
}

char *KosStrCpy(char *dst, const char *src) noexcept {
  // Unbounded by definition: the caller vouches for the room, as with the C function.
  size_t n = strlen(src);
  memmove(dst, src, n + 1);
  return dst;
}

char *KosStrNCpy(char *dst, const char *src, int16_t size) noexcept {
  if (size <= 0) return dst;
  size_t room = static_cast<size_t>(size) - 1;
  size_t n = strnlen(src, room);
  memcpy(dst, src, n);
  memset(dst + n, 0, room - n + 1);
  return dst;
}

char *KosStrCat(char *dst, const char *src) noexcept {
  size_t at = strlen(dst);
  size_t n = strlen(src);
  memmove(dst + at, src, n + 1);
  return dst;
}

char *KosStrToLower(char *text) noexcept {
  for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p; ++p) {
    if (isupper(*p)) *p = static_cast<unsigned char>(tolower(*p));
  }
  return text;
}

char *KosStrTok(char *text, const char *delimiters) noexcept {
  // The exported semantics are exactly the system tokenizer's, process-wide position
  // included; callers that need a private position use strtok_r themselves.
  return strtok(text, delimiters);
}

int32_t KosStrToInt(const char *text) noexcept {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (isspace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = (*p == '-');
    ++p;
  }
  // Accumulate in the negative range, which holds INT32_MIN; a value past the range
  // saturates instead of overflowing.
  int64_t value = 0;
  const int64_t limit = static_cast<int64_t>(INT32_MAX) + 1;
  while (*p >= '0' && *p <= '9') {
    if (value < limit) value = value * 10 + (*p - '0');
    ++p;
  }
  if (value > limit) value = limit;
  if (negative) return static_cast<int32_t>(-value);
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

char *KosStrGetEnv(const char *name) noexcept { return getenv(name); }

int KosStrPutEnv(char *text) noexcept { return putenv(text) == 0 ? 0 : -1; }

char *KosStrStr(const char *text, const char *part) noexcept {
  return const_cast<char *>(strstr(text, part));
}

void KosStrStripWhite(const char **text, int16_t *length) noexcept {
  const char *p = *text;
  int16_t n = *length;
  while (n > 0 && IsStripWhite(*p)) {
    ++p;
    --n;
  }
  while (n > 0 && IsStripWhite(p[n - 1])) --n;
  *text = p;
  *length = n;
}

int KosStrHash(const char *text) noexcept {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  unsigned h1 = 0;
  // The start value of h2 is taken modulo 256: a first byte whose upper-case form is 0xFF
  // starts it at 0 and so stays inside the table.
  unsigned h2 = (UpperByte(p[0]) + 1u) & 0xFFu;
  for (; *p; ++p) {
    unsigned u = UpperByte(*p);
    h1 = Hashtab[h1 ^ u];
    h2 = Hashtab[h2 ^ u];
  }
  return static_cast<int16_t>(static_cast<uint16_t>(h1 * 256u + h2));
}

}  // extern "C"
