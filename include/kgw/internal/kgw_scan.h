// kgw_scan.h: searches over bytes from outside (a page, a reply head) that look at eight
// bytes at a time, for the scanners whose inner loops would otherwise test each byte.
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

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each byte of x that equals c.  The lowest flag is exact (a borrow only
// flags bytes above a true match), which is all that the searches below use.
inline uint64_t Equal(uint64_t x, unsigned char c) noexcept {
  const uint64_t y = x ^ (kOnes * c);
  return (y - kOnes) & ~y & kHighs;
}

// The high bit of each byte of x below n (n at most 0x80); the lowest flag is exact.
inline uint64_t Below(uint64_t x, unsigned char n) noexcept {
  return (x - kOnes * n) & ~x & kHighs;
}

// The index (in memory order) of the byte of the lowest flag of a non-zero mask.
inline unsigned FirstFlag(uint64_t mask) noexcept {
  return static_cast<unsigned>(__builtin_ctzll(mask)) / 8u;
}

inline uint64_t Load(const void *p) noexcept {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// The first byte of [p, end) that is a or b; end when there is none.
inline const char *FindEither(const char *p, const char *end, char a, char b) noexcept {
  const auto ua = static_cast<unsigned char>(a), ub = static_cast<unsigned char>(b);
  while (end - p >= 8) {
    const uint64_t x = Load(p);
    const uint64_t m = Equal(x, ua) | Equal(x, ub);
    if (m != 0) return p + FirstFlag(m);
    p += 8;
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
