// fuzz_util.h: what the fuzz targets share: the libFuzzer entry point, a contract check
// that aborts with a message (so a broken promise is a finding like a crash), and exact
// heap copies of the input, so that AddressSanitizer sees any read past the bytes given.
#ifndef KGW_FUZZ_FUZZ_UTIL_H
#define KGW_FUZZ_FUZZ_UTIL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: contract broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace fuzz {

// A heap block of exactly n bytes holding a copy of bytes (n may be 0: a block of size 0
// that must never be read).  Released with free.
inline char *ExactCopy(const void *bytes, size_t n) {
  char *block = static_cast<char *>(std::malloc(n == 0 ? 0 : n));
  if (block == nullptr && n != 0) std::abort();
  if (n != 0) std::memcpy(block, bytes, n);
  return block;
}

// A heap copy of text with its terminating zero and nothing after it.
inline char *ExactString(const std::string &text) {
  return ExactCopy(text.c_str(), text.size() + 1);
}

// True when block (size bytes) holds a zero: the output is terminated within its buffer.
inline bool Terminated(const char *block, size_t size) {
  return std::memchr(block, '\0', size) != nullptr;
}

// Owns a malloc'ed block for the length of one input.
struct Block {
  char *p;
  explicit Block(char *block) : p(block) {}
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  ~Block() { std::free(p); }
};

}  // namespace fuzz

#endif  // KGW_FUZZ_FUZZ_UTIL_H
