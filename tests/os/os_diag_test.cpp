// The diagnostic notes' own formatting: every text equals what printf makes of the same
// format and arguments, including the cut at the note's size.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kgw/internal/kgw_diag.h"

namespace {

std::vector<std::string> gReceived;

void Keep(void *, uint16_t, const char *text) { gReceived.emplace_back(text); }

class DiagNote : public ::testing::Test {
 protected:
  void SetUp() override {
    gReceived.clear();
    KgwSetDiagHook(&Keep, nullptr);
  }
  void TearDown() override { KgwSetDiagHook(nullptr, nullptr); }
};

template <typename... Args>
std::string Printf(const char *format, Args... args) {
  char text[kgw::diag::kMaxNote];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

#define EXPECT_NOTE(...)                                   \
  do {                                                     \
    gReceived.clear();                                     \
    kgw::diag::Note(__VA_ARGS__);                          \
    ASSERT_EQ(gReceived.size(), 1u);                       \
    EXPECT_EQ(gReceived[0], Printf(__VA_ARGS__));          \
  } while (0)

TEST_F(DiagNote, TextsEqualPrintf) {
  const std::string big(3000, 'x');
  const char shortText[] = {'a', 'b', 'c', '\0', 'z'};
  EXPECT_NOTE("connect: %s connected (%lld ms%s)", "127.0.0.1:80 (IPv4)", 3LL, "");
  EXPECT_NOTE("failed: client code %d after %lld ms: %s", -1300, -9223372036854775807LL - 1,
              "cause");
  EXPECT_NOTE("reply: %u %zu %d%%", 4294967295u, static_cast<size_t>(-1), 0);
  EXPECT_NOTE("auth: realm \"%.200s\" as %.3s, %.10s", big.c_str(), "abcdef", shortText);
  EXPECT_NOTE("auth: %.0s|%s|", "gone", "");
  EXPECT_NOTE("tls: %s", big.c_str());                        // cut at the note's size
  EXPECT_NOTE("done: %s and %lld", big.c_str() + 2000, 123456789012LL);  // cut inside a number
  EXPECT_NOTE("plain text without conversions");
  // Conversions beyond the notes' own set go to printf itself, with the same text.
  EXPECT_NOTE("resolve: %5d|%-4s|%x|%c", 42, "ab", 255u, 'q');
  EXPECT_NOTE("resolve: %s then %.*s", "a", 2, "bcd");
}

}  // namespace
