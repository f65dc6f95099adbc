// Strings of the OS layer: widths, nulls, the hash and the trimming of counted texts.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "kgw/kos_r.h"
#include "kgw/kos_str.h"

namespace {

TEST(KosStr, LenCountsCharactersAndTakesNull) {
  EXPECT_EQ(KosStrLen(nullptr), 0u);
  EXPECT_EQ(KosStrLen(""), 0u);
  EXPECT_EQ(KosStrLen("abc"), 3u);
  ASSERT_NE(KosStrNull, nullptr);
  EXPECT_STREQ(KosStrNull, "");
}

TEST(KosStr, NCpyBoundsAndTerminates) {
  struct Case {
    int16_t size;
    const char *expect;  // null: destination untouched
  } cases[] = {{4, "abc"}, {1, ""}, {0, nullptr}, {-5, nullptr}, {7, "abcdef"}, {10, "abcdef"}};
  for (const Case &c : cases) {
    char dst[16];
    memset(dst, 'Z', sizeof dst);
    EXPECT_EQ(KosStrNCpy(dst, "abcdef", c.size), dst);
    if (!c.expect) {
      for (char ch : dst) EXPECT_EQ(ch, 'Z') << "size " << c.size;
      continue;
    }
    EXPECT_STREQ(dst, c.expect) << "size " << c.size;
    // The first size bytes are the text and zeros; nothing past them is written.
    for (int i = static_cast<int>(strlen(c.expect)); i < c.size; ++i) EXPECT_EQ(dst[i], 0);
    EXPECT_EQ(dst[c.size], 'Z') << "size " << c.size;
  }
}

TEST(KosStr, ComparisonsKeepSignAndCountRules) {
  EXPECT_EQ(KosStrCaseCmp("Content-Type", "content-type"), 0);
  EXPECT_EQ(KosStrCaseCmpN("HTTP/1.0", "http", 4), 0);
  EXPECT_NE(KosStrCaseCmpN("HTTP/1.0", "http", 5), 0);
  EXPECT_LT(KosStrCmp("abc", "abd"), 0);
  EXPECT_GT(KosStrCmp("b", "a"), 0);
  EXPECT_EQ(KosStrCmp("same", "same"), 0);
  EXPECT_NE(KosStrCmp("A", "a"), 0);
  EXPECT_EQ(KosStrCmpN("abcX", "abcY", 3), 0);
  EXPECT_EQ(KosStrCmpN("abcX", "abcY", 0), 0);
  // A negative count compares without a limit.
  EXPECT_LT(KosStrCmpN("abcX", "abcY", -1), 0);
  EXPECT_LT(KosStrCaseCmpN("abcX", "ABCY", -1), 0);
  // Bytes above 0x7F order after ASCII (the comparison is unsigned bytewise).
  EXPECT_GT(KosStrCmp("\xff", "a"), 0);
}

TEST(KosStr, CopyCatStrLower) {
  char buf[32];
  EXPECT_EQ(KosStrCpy(buf, "Ab"), buf);
  EXPECT_EQ(KosStrCat(buf, "C9z"), buf);
  EXPECT_STREQ(buf, "AbC9z");
  EXPECT_EQ(KosStrToLower(buf), buf);
  EXPECT_STREQ(buf, "abc9z");
  EXPECT_EQ(KosStrStr(buf, "c9"), buf + 2);
  EXPECT_EQ(KosStrStr(buf, "x"), nullptr);
}

TEST(KosStr, ToIntTable) {
  struct Case {
    const char *text;
    int32_t value;
  } cases[] = {
      {"42", 42},           {"  -42x", -42},        {"\t\n +7", 7},
      {"abc", 0},           {"", 0},                {"-", 0},
      {"12 34", 12},        {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
      {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}, {"007", 7},
  };
  for (const Case &c : cases) EXPECT_EQ(KosStrToInt(c.text), c.value) << c.text;
}

TEST(KosStr, StripWhiteTable) {
  struct Case {
    const char *text;
    int16_t length;
    int skipped;  // characters the pointer moves on
    int16_t left;
  } cases[] = {
      {" \tx \r", 5, 2, 1},  // blank, tab, x, blank, CR
      {"    ", 4, 4, 0},     // only blanks: pointer past them, length 0
      {"x\n", 2, 0, 2},      // a line feed is kept
      {"\r\nx", 3, 1, 2},    // CR dropped, LF stops the scan
      {"ab  cd", 4, 0, 2},   // only the counted part is looked at
      {"  ", 0, 0, 0},       // length 0: nothing moves
  };
  for (const Case &c : cases) {
    const char *p = c.text;
    int16_t n = c.length;
    KosStrStripWhite(&p, &n);
    EXPECT_EQ(p - c.text, c.skipped) << '"' << c.text << '"';
    EXPECT_EQ(n, c.left) << '"' << c.text << '"';
  }
}

TEST(KosStr, HashtabIsThePermutation) {
  std::set<int> seen(Hashtab, Hashtab + 256);
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_EQ(Hashtab[0x00], 0xA6);
  EXPECT_EQ(Hashtab[0x3A], 0xBC);
  EXPECT_EQ(Hashtab[0xE9], 0xFF);
  EXPECT_EQ(Hashtab[0xFF], 0x01);
}

TEST(KosStr, HashTable) {
  struct Case {
    const char *text;
    int value;
  } cases[] = {
      {"", 0x0001},
      {"abc", 0x46D4},
      {"ABC", 0x46D4},
      {"Content-Type", 0x5C58},
      {"a", -22723},      // 0xA73D: h1 above 0x7F gives a negative result
      {"\xff", 0x0101},   // first byte 0xFF: h2 starts at 0, inside the table
      {"\xff" "a", 0x6666},
  };
  for (const Case &c : cases) EXPECT_EQ(KosStrHash(c.text), c.value) << '"' << c.text << '"';
}

TEST(KosStr, TokenizersShareTheSystemPosition) {
  char text[] = ",a,,b;c";
  EXPECT_STREQ(KosStrTok(text, ",;"), "a");
  // kos_strtok is the same tokenizer: it continues where KosStrTok stopped, and empty
  // tokens are skipped.
  EXPECT_STREQ(kos_strtok(nullptr, ",;"), "b");
  EXPECT_STREQ(KosStrTok(nullptr, ",;"), "c");
  EXPECT_EQ(KosStrTok(nullptr, ",;"), nullptr);
}

TEST(KosStr, EnvironmentIsTheProcessOne) {
  static char entry[] = "KOS_STR_TEST_VAR=value1";
  ASSERT_EQ(KosStrPutEnv(entry), 0);
  const char *value = KosStrGetEnv("KOS_STR_TEST_VAR");
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "value1");
  // Not a copy: the caller's text is the environment entry.
  EXPECT_EQ(value, entry + strlen("KOS_STR_TEST_VAR="));
  EXPECT_EQ(KosStrGetEnv("KOS_STR_TEST_MISSING_VAR"), nullptr);
}

}  // namespace
