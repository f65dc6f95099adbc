// khttpc_hash.h: the two message digests that Digest authentication needs (MD5 and
// SHA-256), written here so that the client links no cryptographic library: the only one the
// library uses is the SSL library, loaded at run time.
//
// Both work in one pass over bounded texts (a challenge's parameters, a user name and a
// password), so they offer one call each; the hex form is what the digest answers carry.
#ifndef KGW_HTTPCLIENT_KHTTPC_HASH_H
#define KGW_HTTPCLIENT_KHTTPC_HASH_H

#include <stddef.h>
#include <stdint.h>

namespace kgw::http {

constexpr size_t kMd5Size = 16;
constexpr size_t kSha256Size = 32;
// The longest digest in hex, terminating zero included.
constexpr size_t kMaxHexDigest = 2 * kSha256Size + 1;

// An incremental digest of one of the two kinds, so that a text made of several parts
// ("user:realm:password") is hashed without joining them first.
class Digest {
 public:
  enum class Kind : uint8_t { kMd5, kSha256 };
  explicit Digest(Kind kind) noexcept;
  ~Digest();
  Digest(const Digest &) = delete;
  Digest &operator=(const Digest &) = delete;

  void Add(const void *bytes, size_t length) noexcept;
  void Add(const char *text) noexcept;
  // Ends the digest and writes it in lower-case hex into hex (kMaxHexDigest bytes);
  // returns the number of hex digits.  The object is spent afterwards.
  size_t FinishHex(char *hex) noexcept;
  // Ends the digest and writes its raw bytes (16 or 32) into out; returns their number.
  size_t Finish(uint8_t *out) noexcept;

 private:
  void Block(const uint8_t *block) noexcept;

  Kind kind_;
  uint32_t state_[8];
  uint64_t bytes_ = 0;   // message length so far
  uint8_t pending_[64];  // the part of a block not processed yet
  size_t held_ = 0;
};

}  // namespace kgw::http

#endif  // KGW_HTTPCLIENT_KHTTPC_HASH_H
