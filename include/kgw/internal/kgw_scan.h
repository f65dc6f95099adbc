// kgw_scan.h: searches over bytes from outside (a page, a reply head) that look at a word
// of bytes at a time (eight on a 64-bit build, four on the 32-bit target, where a 64-bit
// word would cost two registers for every step), for the scanners whose inner loops would
// otherwise test each byte; keywords compared in one step; and two sets of lanes (a word,
// or sixteen bytes with SSE2) for the scanners that are written once for either.
// Each one is bounded by the end it is given and reads nothing at or past it; each is
// linear in what it passes over.
//
// Internal: not part of the public interface (see kgw_alloc.h).
#ifndef KGW_INTERNAL_KGW_SCAN_H
#define KGW_INTERNAL_KGW_SCAN_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>  // (on the 32-bit target usable in the functions that target SSE2)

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

// Keywords compared a word at a time.  A keyword (at most eight bytes, given in lower case)
// is kept as three masks over the eight bytes that follow a position: the bytes that must
// match, the letters (whose 0x20 bit is set before the comparison, so that "T" and "t"
// compare alike and nothing else does: only two bytes of 256 give a lower-case letter once
// that bit is set) and the keyword's own bytes.
struct Keyword {
  uint64_t want = 0;
  uint64_t keep = 0;
  uint64_t fold = 0;
  unsigned length = 0;
};

template <size_t N>
constexpr Keyword Folded(const char (&text)[N]) {
  static_assert(N >= 2 && N <= 9, "a keyword of one to eight bytes");
  Keyword k;
  k.length = N - 1;
  for (unsigned i = 0; i < N - 1; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    k.want |= uint64_t{c} << (8 * i);
    k.keep |= uint64_t{0xFF} << (8 * i);
    if (c >= 'a' && c <= 'z') k.fold |= uint64_t{0x20} << (8 * i);
  }
  return k;
}

// Whether the eight bytes at p (all of them readable) begin with the keyword, its letters
// in either case (ASCII only).
inline bool StartsWithAt8(const char *p, const Keyword &k) noexcept {
  if constexpr (kWordBytes >= 8) {
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    return ((x | k.fold) & k.keep) == k.want;
  } else {
    // Two words, each compared as the whole would be (a keyword of up to four bytes leaves
    // nothing to compare in the second, which a constant keyword folds away).
    uint32_t lo, hi;
    std::memcpy(&lo, p, sizeof lo);
    std::memcpy(&hi, p + 4, sizeof hi);
    const auto part = [](uint64_t v, int half) { return static_cast<uint32_t>(v >> (32 * half)); };
    return ((lo | part(k.fold, 0)) & part(k.keep, 0)) == part(k.want, 0) &&
           (part(k.keep, 1) == 0 || ((hi | part(k.fold, 1)) & part(k.keep, 1)) == part(k.want, 1));
  }
}

// Whether [p, end) begins with the keyword, its letters in either case (ASCII only).
inline bool StartsWith(const char *p, const char *end, const Keyword &k) noexcept {
  if (end - p >= 8) return StartsWithAt8(p, k);
  if (end - p < static_cast<ptrdiff_t>(k.length)) return false;
  for (unsigned i = 0; i < k.length; ++i) {
    const auto c = static_cast<unsigned char>(p[i]) | static_cast<unsigned char>(k.fold >> (8 * i));
    if (c != static_cast<unsigned char>(k.want >> (8 * i))) return false;
  }
  return true;
}

// Lanes: the same few tests over a chunk of bytes, for scanners written once for two widths.
// A scanner takes a lanes type as its template argument and uses only what both give:
//   kBytes            the bytes of one chunk
//   Chunk, Mask       a loaded chunk, and a set of flags, one per byte
//   Load(p), Store(q, x)   kBytes bytes from p, to q (neither needs alignment)
//   Equal(x, c)       the bytes equal to c
//   EqualAny(x, a, b, c)   the bytes equal to any of the three
//   Below(x, n)       the bytes below n (1 <= n <= 0x80)
//   Next(m)           each byte's flag taken from the byte after it (the last one has none)
//   kLast             the flag of the last byte
//   Flag(i)           the flag of byte i (i < kBytes)
//   First(m)          the index of the first flagged byte of a non-zero mask
// The masks of WordLanes are exact only up to their first flag: above a true flag a byte
// one away from the one looked for (c ^ 1 for Equal, n for Below) may be flagged as well.
// A scanner that uses them treats every flag as a candidate that it tests once more; a
// byte that is not flagged is never a match, so whatever a scanner steps over unflagged it
// may step over.
struct WordLanes {
  static constexpr size_t kBytes = kWordBytes;
  using Chunk = Word;
  using Mask = Word;
  static constexpr Mask kLast = Word{0x80} << (8 * (kWordBytes - 1));
  static Chunk Load(const char *p) noexcept { return scan::Load(p); }
  static void Store(char *q, Chunk x) noexcept { std::memcpy(q, &x, sizeof x); }
  static Mask Equal(Chunk x, unsigned char c) noexcept { return scan::Equal(x, c); }
  static Mask EqualAny(Chunk x, unsigned char a, unsigned char b, unsigned char c) noexcept {
    return scan::Equal(x, a) | scan::Equal(x, b) | scan::Equal(x, c);
  }
  static Mask Below(Chunk x, unsigned char n) noexcept { return scan::Below(x, n); }
  static Mask Next(Mask m) noexcept { return m >> 8; }
  static Mask Flag(unsigned i) noexcept { return Word{0x80} << (8 * i); }
  static size_t First(Mask m) noexcept { return FirstFlag(m); }
};

// Whether the processor runs SSE2: always on x86-64, where it is part of the baseline; on
// the 32-bit target the processor is asked once per process.
inline bool HaveSse2() noexcept {
#if defined(__SSE2__)
  return true;
#else
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2") != 0;
  }();
  return have;
#endif
}

// What a function that runs Sse2Lanes is declared with.  On the 32-bit target SSE2 is not
// part of the baseline, so only such a function is compiled for it (target), and everything
// it calls with a body is inlined into it (flatten), since a helper compiled for the
// baseline could not take the SSE2 helpers inline.  It must be called only when HaveSse2().
#define KGW_SCAN_SSE2 __attribute__((target("sse2"), flatten))

// Sixteen bytes a step with SSE2; every mask is exact.  See WordLanes for the interface.
struct Sse2Lanes {
  static constexpr size_t kBytes = 16;
  using Chunk = __m128i;
  using Mask = unsigned;
  static constexpr Mask kLast = 0x8000;
  __attribute__((target("sse2"))) static Chunk Load(const char *p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  }
  __attribute__((target("sse2"))) static void Store(char *q, Chunk x) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(q), x);
  }
  __attribute__((target("sse2"))) static Mask Equal(Chunk x, unsigned char c) noexcept {
    return static_cast<Mask>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(c)))));
  }
  // (The compares joined before the one move of their mask.)
  __attribute__((target("sse2"))) static Mask EqualAny(Chunk x, unsigned char a,
                                                        unsigned char b,
                                                        unsigned char c) noexcept {
    const __m128i m = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(a))),
                     _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(b)))),
        _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(c))));
    return static_cast<Mask>(_mm_movemask_epi8(m));
  }
  // x < n as unsigned bytes: the smaller of x and n - 1 is x.
  __attribute__((target("sse2"))) static Mask Below(Chunk x, unsigned char n) noexcept {
    const __m128i top = _mm_set1_epi8(static_cast<char>(n - 1));
    return static_cast<Mask>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, top), x)));
  }
  static Mask Next(Mask m) noexcept { return m >> 1; }
  static Mask Flag(unsigned i) noexcept { return Mask{1} << i; }
  static size_t First(Mask m) noexcept { return static_cast<size_t>(__builtin_ctz(m)); }
};

}  // namespace kgw::scan

#endif  // KGW_INTERNAL_KGW_SCAN_H
