// Host look-ups and UTC time of the OS layer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "kgw/kos_r.h"

namespace {

// Gives the empty string for a null record or one without addresses, so a failed look-up shows as
// a mismatch instead of a crash. It reads four bytes as IPv4, whatever h_addrtype says.
std::string FirstAddress(const hostent *h) {
  char text[INET_ADDRSTRLEN] = "";
  if (h && h->h_addr_list && h->h_addr_list[0]) inet_ntop(AF_INET, h->h_addr_list[0], text, sizeof text);
  return text;
}

TEST(KosHost, ByNameGivesAnIPv4RecordOwnedByTheCaller) {
  // -7 is no error number, so a call that forgets to set the output is noticed; success must store
  // 0.
  int32_t err = -7;
  hostent *h = kos_gethostbyname("127.0.0.1", &err);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(h->h_addrtype, AF_INET);
  EXPECT_EQ(h->h_length, 4);
  EXPECT_STREQ(h->h_name, "127.0.0.1");
  EXPECT_EQ(FirstAddress(h), "127.0.0.1");
  // The alias list has to exist even when there are no aliases, so callers can walk it without a
  // null check.
  ASSERT_NE(h->h_aliases, nullptr);
  EXPECT_EQ(kos_freehost(h), 0);
  EXPECT_EQ(kos_freehost(nullptr), 0);
}

TEST(KosHost, TwoRecordsStayDistinctUntilReleased) {
  hostent *a = kos_gethostbyname("localhost", nullptr);
  hostent *b = kos_gethostbyname("127.0.0.1", nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  // Not only the records but also their names, address lists and addresses must be separate
  // storage, or releasing one would damage the other.
  EXPECT_NE(a->h_name, b->h_name);
  EXPECT_NE(a->h_addr_list, b->h_addr_list);
  EXPECT_NE(a->h_addr_list[0], b->h_addr_list[0]);
  // The second look-up did not overwrite the first one's record.
  EXPECT_STREQ(a->h_name, "localhost");
  EXPECT_STREQ(b->h_name, "127.0.0.1");
  EXPECT_EQ(FirstAddress(a), "127.0.0.1");
  // b is released first and a is read again, so storage shared between them would show up here, at
  // the latest under AddressSanitizer.
  kos_freehost(b);
  EXPECT_STREQ(a->h_name, "localhost");
  EXPECT_EQ(FirstAddress(a), "127.0.0.1");
  kos_freehost(a);
}

TEST(KosHost, ByAddrIgnoresLengthAndType) {
  in_addr loop;
  ASSERT_EQ(inet_pton(AF_INET, "127.0.0.1", &loop), 1);
  // The address is a four-byte in_addr, so honouring the row with length 16 and AF_INET6 would
  // read past it. Every row must act like the first.
  struct {
    int len, type;
  } args[] = {{4, AF_INET}, {16, AF_INET6}, {0, 0}, {-1, 12345}};
  for (const auto &a : args) {
    int32_t err = -7;
    hostent *h = kos_gethostbyaddr(&loop, a.len, a.type, &err);
    ASSERT_NE(h, nullptr) << "len " << a.len << " type " << a.type;
    EXPECT_EQ(err, 0);
    EXPECT_EQ(h->h_addrtype, AF_INET);
    EXPECT_EQ(h->h_length, 4);
    // The host name depends on the machine's own configuration, so it only has to be non-empty.
    EXPECT_NE(h->h_name, nullptr);
    EXPECT_GT(strlen(h->h_name), 0u);
    EXPECT_EQ(FirstAddress(h), "127.0.0.1");
    kos_freehost(h);
  }
}

TEST(KosHost, FailuresGiveNullAndAnErrorNumber) {
  int32_t err = -7;
  EXPECT_EQ(kos_gethostbyname(nullptr, &err), nullptr);
  EXPECT_EQ(err, EINVAL);
  err = -7;
  EXPECT_EQ(kos_gethostbyaddr(nullptr, 4, AF_INET, &err), nullptr);
  EXPECT_EQ(err, EINVAL);
  // An unknown name is no system failure: the error number is that of the resolver, 0
  // when it set none, and never the caller's stale value.
  err = -7;
  // The .invalid domain is reserved and never resolves, so this fails with or without a network.
  EXPECT_EQ(kos_gethostbyname("no-such-host.invalid", &err), nullptr);
  EXPECT_GE(err, 0);
  EXPECT_EQ(kos_gethostbyname("no-such-host.invalid", nullptr), nullptr);
}

TEST(KosTime, AsctimeOfGmtimeTable) {
  struct Case {
    int32_t t;
    const char *text;
  } cases[] = {
      {0, "Thu Jan  1 00:00:00 1970\n"},
      {-1, "Wed Dec 31 23:59:59 1969\n"},
      {951782400, "Tue Feb 29 00:00:00 2000\n"},
      {INT32_MAX, "Tue Jan 19 03:14:07 2038\n"},
      {INT32_MIN, "Fri Dec 13 20:45:52 1901\n"},
  };
  for (const Case &c : cases) {
    struct tm tm;
    // Filling the structure with a non-zero pattern exposes any field kos_gmtime leaves unset.
    memset(&tm, 0x5A, sizeof tm);
    EXPECT_EQ(kos_gmtime(&c.t, &tm), 0);
    char text[KOS_ASCTIME_SIZE + 4];
    memset(text, 'Z', sizeof text);
    EXPECT_EQ(kos_asctime(&tm, text), text);
    EXPECT_STREQ(text, c.text) << c.t;
    // The text is 25 characters including the newline, so 26 bytes with the zero; the next check
    // guards the byte just past KOS_ASCTIME_SIZE.
    EXPECT_EQ(strlen(text), 25u);
    EXPECT_EQ(text[KOS_ASCTIME_SIZE], 'Z');
  }
}

TEST(KosTime, GmtimeFillsEveryField) {
  // 1970 had 365 days, so this is one year plus 1 h, 1 min and 1 s. It began on a Thursday (4),
  // and 365 days move the weekday on by one, to 5.
  int32_t t = 86400 * 365 + 3661;  // 1971-01-01 01:01:01
  struct tm tm;
  memset(&tm, 0x5A, sizeof tm);
  kos_gmtime(&t, &tm);
  EXPECT_EQ(tm.tm_year, 71);
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_mday, 1);
  EXPECT_EQ(tm.tm_hour, 1);
  EXPECT_EQ(tm.tm_min, 1);
  EXPECT_EQ(tm.tm_sec, 1);
  EXPECT_EQ(tm.tm_wday, 5);
  EXPECT_EQ(tm.tm_yday, 0);
  EXPECT_EQ(tm.tm_isdst, 0);
  EXPECT_EQ(tm.tm_gmtoff, 0);
  ASSERT_NE(tm.tm_zone, nullptr);
  EXPECT_STREQ(tm.tm_zone, "GMT");
}

TEST(KosTime, AsctimeNeverPassesItsDestination) {
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_mday = 1;
  tm.tm_year = 10000 - 1900;  // a five-digit year would need 27 bytes
  char text[KOS_ASCTIME_SIZE + 4];
  memset(text, 'Z', sizeof text);
  EXPECT_EQ(kos_asctime(&tm, text), text);
  // A date that does not fit still returns the destination, holding an empty string, so callers
  // cannot detect it by a null result.
  EXPECT_STREQ(text, "");
  EXPECT_EQ(text[1], 'Z');
  // Out-of-range names are shown as "???" like the system's asctime does.
  tm.tm_year = 70;
  // Valid weekdays are 0 to 6 and months 0 to 11, so both values lie outside the name tables and
  // must not be used as indexes.
  tm.tm_wday = 9;
  tm.tm_mon = -1;
  EXPECT_STREQ(kos_asctime(&tm, text), "??? ???  1 00:00:00 1970\n");
}

}  // namespace
