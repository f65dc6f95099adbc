// The dotted IPv4 address a socket is opened to, read without the system's parser for the
// usual form, against inet_addr itself: a table of the forms it reads and leaves to it,
// and generated texts of digits, dots and other bytes with every cut of each.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "net/ksocket_internal.h"

namespace {

using kgw::net::DottedQuad;

TEST(KsDottedQuad, AgreesWithInetAddr) {
  const char *cases[] = {
      "127.0.0.1", "0.0.0.0", "255.255.255.254", "255.255.255.255", "1.2.3.4", "10.0.0.01",
      "010.0.0.1", "0x7f.0.0.1", "127.1", "127.0.1", "127", "1.2.3.4.5", "1.2.3.256",
      "1.2.3.4 ", "1.2.3.4x", " 1.2.3.4", "1..2.3", "1.2.3.", ".1.2.3", "", "a.b.c.d",
      "1234.1.1.1", "1.2.3.0004", "00.0.0.0", "0.0.0.00", "+1.2.3.4", "-1.2.3.4", "999.1.1.1",
      "4294967295", "1.2.3.4\t", "localhost", "::1", "1.2.3.4%eth0",
  };
  for (const char *text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DottedQuad(text), inet_addr(text));
  }
}

TEST(KsDottedQuad, GeneratedTextsAndEveryCutAgreeWithInetAddr) {
  std::mt19937 rng(1203);
  const char alphabet[] = "0123456789012345678901234567890123456789....  x";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t length = 1 + rng() % 20;
    for (size_t i = 0; i < length; ++i) text += alphabet[rng() % (sizeof alphabet - 1)];
    for (size_t n = 0; n <= text.size(); ++n) {
      const std::string cut = text.substr(0, n);
      ASSERT_EQ(DottedQuad(cut.c_str()), inet_addr(cut.c_str())) << "[" << cut << "]";
    }
  }
}

}  // namespace
