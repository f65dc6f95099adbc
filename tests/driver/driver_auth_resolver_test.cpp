// Credentials and the host look-ups behind them, over a resolver of the test program's
// own: its gethostbyname_r and gethostbyaddr_r stand in for the C library's, so that the
// reverse record of an address can name any machine, as its owner can make it do.

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kgw/kgw_driver.h"

namespace {

// The names and addresses this resolver knows.  127.0.0.3's reverse record names
// intranet.test, which resolves to 127.0.0.3 (a true record); 127.0.0.2's reverse record
// claims the same name (a false one).
struct Record {
  const char *name;
  const char *address;
};
constexpr Record kForward[] = {{"intranet.test", "127.0.0.3"}, {"other.test", "127.0.0.4"}};
constexpr Record kReverse[] = {{"intranet.test", "127.0.0.3"}, {"intranet.test", "127.0.0.2"}};

// Fills a one-address record in buf; ERANGE when it does not fit.
int Fill(const char *name, const in_addr &address, hostent *result, char *buf, size_t len,
         hostent **out) {
  const size_t n = std::strlen(name) + 1;
  struct Layout {
    char *aliases[1];
    char *addrs[2];
    in_addr addr;
  };
  if (len < sizeof(Layout) + n + alignof(Layout)) return ERANGE;
  auto *layout = reinterpret_cast<Layout *>(
      (reinterpret_cast<uintptr_t>(buf) + alignof(Layout) - 1) & ~(alignof(Layout) - 1));
  char *text = reinterpret_cast<char *>(layout + 1);
  std::memcpy(text, name, n);
  layout->addr = address;
  layout->aliases[0] = nullptr;
  layout->addrs[0] = reinterpret_cast<char *>(&layout->addr);
  layout->addrs[1] = nullptr;
  result->h_name = text;
  result->h_aliases = layout->aliases;
  result->h_addrtype = AF_INET;
  result->h_length = 4;
  result->h_addr_list = layout->addrs;
  *out = result;
  return 0;
}

}  // namespace

// Default visibility: the build hides symbols by default, and a hidden one would not stand
// in for the C library's.
extern "C" __attribute__((visibility("default"))) int gethostbyname_r(
    const char *name, hostent *result, char *buf, size_t len, hostent **out, int *herr) {
  *out = nullptr;
  in_addr address;
  // A dotted address names itself, as the C library's resolver has it.
  if (inet_pton(AF_INET, name, &address) == 1) return Fill(name, address, result, buf, len, out);
  for (const Record &r : kForward) {
    if (strcasecmp(r.name, name) == 0) {
      inet_pton(AF_INET, r.address, &address);
      return Fill(r.name, address, result, buf, len, out);
    }
  }
  *herr = HOST_NOT_FOUND;
  return 0;
}

extern "C" __attribute__((visibility("default"))) int gethostbyaddr_r(
    const void *addr, socklen_t addrLen, int type, hostent *result, char *buf, size_t len,
    hostent **out, int *herr) {
  *out = nullptr;
  if (addrLen == 4 && type == AF_INET) {
    in_addr address;
    std::memcpy(&address, addr, 4);
    for (const Record &r : kReverse) {
      in_addr known;
      inet_pton(AF_INET, r.address, &known);
      if (known.s_addr == address.s_addr) return Fill(r.name, address, result, buf, len, out);
    }
  }
  *herr = HOST_NOT_FOUND;
  return 0;
}

namespace {

int16_t IgnoreMessage(void *, uint16_t, const char *) { return 0; }

class ResolverAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    const KgwAttribute callbacks[] = {
        {"ERRFUNC", reinterpret_cast<const void *>(&IgnoreMessage)}, {nullptr, nullptr}};
    ASSERT_EQ(KgwHttpDriverNew(&driver_, nullptr, nullptr, callbacks), 0);
    char tmpl[] = "/tmp/kgw_auth_XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    file_ = tmpl;
  }
  void TearDown() override {
    KgwHttpSessionFree(driver_);
    KgwHttpDriverFree(driver_);
    unlink(file_.c_str());
  }
  void Entries(const std::string &lines) {
    std::ofstream(file_) << lines;
    ParseAuthFile(driver_, file_.c_str());
  }
  // The user handed out for host, or "-" when none is.
  std::string UserFor(const char *host) {
    char user[128] = "untouched", password[128] = "untouched";
    const int rc = KpfAuthFunc(driver_, host, 80, "Staff", user, sizeof user, password,
                               sizeof password);
    if (rc != 0) {
      EXPECT_EQ(rc, -2);
      EXPECT_STREQ(user, "untouched");
      EXPECT_STREQ(password, "untouched");
      return "-";
    }
    return user;
  }

  KgwHttpDriver *driver_ = nullptr;
  std::string file_;
};

// A reverse record that names another machine does not make an address that machine: the
// name counts only when it resolves forward to the same address.
TEST_F(ResolverAuth, ReverseNameCountsOnlyWhenItResolvesBack) {
  Entries("intranet.test Staff alice secret\n");
  EXPECT_EQ(UserFor("127.0.0.2"), "-") << "a false reverse record got the intranet password";
  EXPECT_EQ(UserFor("127.0.0.3"), "alice") << "a confirmed reverse name is the machine";
  EXPECT_EQ(UserFor("intranet.test"), "alice");
  EXPECT_EQ(UserFor("INTRANET.test"), "alice");
  EXPECT_EQ(UserFor("other.test"), "-");
}

// Entries that name an address keep matching that address, and the name it is confirmed as;
// an entry for the falsely named address matches only that address.
TEST_F(ResolverAuth, ExactAddressesKeepMatching) {
  Entries("127.0.0.2 Staff bob pw2\n127.0.0.3 Staff carol pw3\n");
  EXPECT_EQ(UserFor("127.0.0.2"), "bob");
  EXPECT_EQ(UserFor("127.0.0.3"), "carol");
  EXPECT_EQ(UserFor("intranet.test"), "carol");
}

}  // namespace
