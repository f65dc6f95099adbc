// khttpc_hash.cpp: MD5 (RFC 1321) and SHA-256 (FIPS 180-4) for the Digest answers.
//
// MD5 is broken as a collision-resistant hash, but Digest authentication still speaks it
// with most servers; what the answer needs from it is only that the password cannot be
// read back, which a fresh client nonce per answer keeps true enough.
#include "khttpc_hash.h"

#include <string.h>

namespace kgw::http {
namespace {

// The starting state of each digest, four words for MD5 and eight for SHA-256. The constructor
// copies the chosen set into state_, and Block then folds each 64-byte block into it.
constexpr uint32_t kMd5Init[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
constexpr uint32_t kSha256Init[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                     0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// MD5's per-round shifts and the sines table (RFC 1321, section 3.4).
constexpr uint8_t kMd5Shift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                   5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                   4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                   6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t kMd5Table[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u,
    0xfd469501u, 0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u,
    0xa679438eu, 0x49b40821u, 0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du,
    0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u, 0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu,
    0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au, 0xfffa3942u, 0x8771f681u, 0x6d9d6122u,
    0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u, 0x289b7ec6u, 0xeaa127fau,
    0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u, 0xf4292244u,
    0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu,
    0xeb86d391u};

constexpr uint32_t kSha256Table[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u};

// Both rotations need n from 1 to 31, since n = 0 would shift a 32-bit value by 32, which is
// undefined. The amounts used here run from 2 to 25.
uint32_t RotateLeft(uint32_t v, unsigned n) { return (v << n) | (v >> (32 - n)); }
uint32_t RotateRight(uint32_t v, unsigned n) { return (v >> n) | (v << (32 - n)); }

}  // namespace

// For MD5 only the first four words of state_ are set; the other four stay uninitialised, and
// neither Block nor Finish reads them for that kind.
Digest::Digest(Kind kind) noexcept : kind_(kind) {
  if (kind_ == Kind::kMd5) {
    memcpy(state_, kMd5Init, sizeof kMd5Init);
  } else {
    memcpy(state_, kSha256Init, sizeof kSha256Init);
  }
}

// The pending block may hold part of a password.
Digest::~Digest() { explicit_bzero(pending_, sizeof pending_); }

// Folds exactly 64 bytes at p into state_. Add calls it only once pending_ is full, so no length
// is passed.
void Digest::Block(const uint8_t *p) noexcept {
  if (kind_ == Kind::kMd5) {
    uint32_t m[16];
    // Words are put together byte by byte, so the host's byte order and the alignment of p don't
    // matter: bytes 01 02 03 04 give 0x04030201. Each byte is widened to uint32_t first, because a
    // shift by 24 could overflow a signed int.
    for (int i = 0; i < 16; ++i)
      m[i] = uint32_t{p[4 * i]} | uint32_t{p[4 * i + 1]} << 8 | uint32_t{p[4 * i + 2]} << 16 |
             uint32_t{p[4 * i + 3]} << 24;
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (unsigned i = 0; i < 64; ++i) {
      uint32_t f;
      unsigned g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        // Each group of 16 rounds reads all 16 words once, in its own order: here i = 16, 17, 18
        // picks words 1, 6, 11.
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      // The old d must be saved before d is overwritten, and a is replaced last because the new b
      // still needs the old a.
      const uint32_t next = d;
      d = c;
      c = b;
      b = b + RotateLeft(a + f + kMd5Table[i] + m[g], kMd5Shift[i]);
      a = next;
    }
    // The result is added to the state from before the block, modulo 2^32, so each block depends
    // on all earlier ones.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    // The words are a copy of the message and may hold part of a password; explicit_bzero is not
    // optimised away as a plain memset could be.
    explicit_bzero(m, sizeof m);
    return;
  }
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 | uint32_t{p[4 * i + 2]} << 8 |
           uint32_t{p[4 * i + 3]};
  // Stretches the 16 message words to 64, each from four earlier ones: w[16] comes from w[0],
  // w[1], w[9] and w[14].
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t s1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
    const uint32_t ch = (e & f) ^ (~e & g);
    const uint32_t t1 = h + s1 + ch + kSha256Table[i] + w[i];
    const uint32_t s0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
    const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = s0 + maj;
    h = g;
    g = f;
    f = e;
    // The shift runs from h down to a so that each word is read before it is overwritten; e needs
    // the old d.
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
  explicit_bzero(w, sizeof w);
}

// Collects input in pending_ and runs Block at every 64 bytes, so held_ is 0 to 63 between calls.
// 100 bytes added to a new digest process one block and leave 36 held. A length of 0 changes
// nothing.
void Digest::Add(const void *bytes, size_t length) noexcept {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  bytes_ += length;
  while (length > 0) {
    size_t take = sizeof pending_ - held_;
    if (take > length) take = length;
    memcpy(pending_ + held_, p, take);
    held_ += take;
    p += take;
    length -= take;
    if (held_ == sizeof pending_) {
      Block(pending_);
      held_ = 0;
    }
  }
}

void Digest::Add(const char *text) noexcept { Add(text, strlen(text)); }

size_t Digest::Finish(uint8_t *out) noexcept {
  // Taken before the padding, which goes through Add and so raises bytes_ too.
  const uint64_t bits = bytes_ * 8;
  const uint8_t one = 0x80;
  Add(&one, 1);
  // Zeros run up to byte 56, leaving eight for the length. A 3-byte message gets 52 zeros; a
  // 60-byte one fills its block with three and needs 56 more in the next.
  const uint8_t zero = 0;
  while (held_ != 56) Add(&zero, 1);
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) {
    // MD5 counts the length little-endian, SHA-256 big-endian.
    const int shift = kind_ == Kind::kMd5 ? 8 * i : 8 * (7 - i);
    length[i] = static_cast<uint8_t>(bits >> shift);
  }
  // These eight bytes complete the block, so Add runs Block a last time and state_ is final before
  // it is read below.
  Add(length, sizeof length);
  const size_t words = kind_ == Kind::kMd5 ? 4 : 8;
  for (size_t i = 0; i < words; ++i) {
    for (int j = 0; j < 4; ++j) {
      const int shift = kind_ == Kind::kMd5 ? 8 * j : 8 * (3 - j);
      out[4 * i + static_cast<size_t>(j)] = static_cast<uint8_t>(state_[i] >> shift);
    }
  }
  return words * 4;
}

size_t Digest::FinishHex(char *hex) noexcept {
  uint8_t raw[kSha256Size];
  const size_t n = Finish(raw);
  constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    hex[2 * i] = kHex[raw[i] >> 4];
    hex[2 * i + 1] = kHex[raw[i] & 15];
  }
  // The terminator is not counted in the result: MD5 writes 33 characters and returns 32, SHA-256
  // writes 65 and returns 64.
  hex[2 * n] = '\0';
  return 2 * n;
}

}  // namespace kgw::http
