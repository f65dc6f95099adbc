// kgw_scan.h: searches over bytes from outside (a page, a reply head) that look at a word
// of bytes at a time (eight on a 64-bit build, four on the 32-bit target, where a 64-bit
// word would cost two registers for every step), for the scanners whose inner loops would
// otherwise test each byte.
// Each one is bounded by the end it is given and reads nothing at or past it; each is
// linear in what it passes over.
//
// Internal: not part of the public interface (see kgw_alloc.h).
#ifndef KGW_INTERNAL_KGW_SCAN_H
#define KGW_INTERNAL_KGW_SCAN_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kgw::scan {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the word searches count bytes from the low end of a word");
static_assert(sizeof(uintptr_t) == sizeof(unsigned long), "FirstFlag counts with ctzl");

// The machine's word: what one load, one subtraction and one mask handle at once.
using Word = uintptr_t;
inline constexpr size_t kWordBytes = sizeof(Word);
inline constexpr Word kOnes = static_cast<Word>(~Word{0}) / 0xFF;
inline constexpr Word kHighs = kOnes * 0x80;

// The high bit of each byte of x that equals c.  The lowest flag is exact (a borrow only
// flags bytes above a true match), which is all that the searches below use.
inline Word Equal(Word x, unsigned char c) noexcept {
  const Word y = x ^ (kOnes * c);
  return (y - kOnes) & ~y & kHighs;
}

// The high bit of each byte of x below n (n at most 0x80); the lowest flag is exact.
inline Word Below(Word x, unsigned char n) noexcept {
  return (x - kOnes * n) & ~x & kHighs;
}

// The index (in memory order) of the byte of the lowest flag of a non-zero mask.
inline unsigned FirstFlag(Word mask) noexcept {
  return static_cast<unsigned>(__builtin_ctzl(mask)) / 8u;
}

inline Word Load(const void *p) noexcept {
  Word x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// The first byte of [p, end) that is a or b; end when there is none.
inline const char *FindEither(const char *p, const char *end, char a, char b) noexcept {
  const auto ua = static_cast<unsigned char>(a), ub = static_cast<unsigned char>(b);
  while (static_cast<size_t>(end - p) >= kWordBytes) {
    const Word x = Load(p);
    const Word m = Equal(x, ua) | Equal(x, ub);
    if (m != 0) return p + FirstFlag(m);
    p += kWordBytes;
  }
  while (p < end && *p != a && *p != b) ++p;
  return p;
}

inline const uint8_t *FindEither(const uint8_t *p, const uint8_t *end, char a, char b) noexcept {
  return reinterpret_cast<const uint8_t *>(FindEither(reinterpret_cast<const char *>(p),
                                                      reinterpret_cast<const char *>(end), a, b));
}

}  // namespace kgw::scan

#endif  // KGW_INTERNAL_KGW_SCAN_H
