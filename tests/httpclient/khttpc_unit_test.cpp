// Unit tests of the client's internal steps (linked against kgw_static): URL splitting,
// proxy choice, base64, the head scanner and parser, Location resolution and the settings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "httpclient/khttpc_internal.h"
#include "kgw/khttpc.h"

namespace {

using namespace khttpc;

// Drives the client's internal steps with rows of input and expected output, naming the failing
// row through SCOPED_TRACE or a streamed message. The proxy and time-out settings belong to the
// process, not to a client: KHCSetProxy and KHCSetOptions write them, CurrentSettings returns them
// for inspection and IsProxied acts on them, so a test sets what it needs before it looks. The
// reply tests share one fixture, which gives each test a new client. Strings from ResolveLocation
// and Base64Encode are the caller's and go back through StrFree. SplitUrl rows state every output
// for failures too: empty host and path, port 0, and isSSL from the scheme already read.
struct SplitCase {
  const char *url;
  int result;
  const char *host;
  uint16_t port;
  const char *path;
  uint8_t isSSL;
};

// Rules fixed by the rows: the scheme is matched in any case and, when repeated, the last one
// counts; only the text from the last '#' is cut, so "x#y#z" leaves "x#y"; an empty port gives the
// scheme's default, while letters give port 0 and still succeed. The path comes back without its
// leading slash.
TEST(KhcSplitUrl, Table) {
  // One character more than a host may have; with the 255 of the next string it pins the limit
  // from both sides.
  const std::string longHost(256, 'h');
  const std::string maxHost(255, 'h');
  const std::string longHostUrl = "http://" + longHost + "/x";
  const std::string maxHostUrl = "http://" + maxHost + "/x";
  const SplitCase cases[] = {
      {"http://example.com/a/b?c#d", 0, "example.com", 80, "a/b?c", 0},
      {"HTTP://Example.com:8080/x#y#z", 0, "Example.com", 8080, "x#y", 0},
      {"https://secure.example/", 0, "secure.example", 443, "", 1},
      {"HTTPS://secure.example:8443", 0, "secure.example", 8443, "", 1},
      {"http:https://h/p", 0, "h", 443, "p", 1},
      {"   example.com/page", 0, "example.com", 80, "page", 0},
      {"example.com", 0, "example.com", 80, "", 0},
      {"http://h:abc/", 0, "h", 0, "", 0},
      {"http://h:/x", 0, "h", 80, "x", 0},
      {"http://h: 81/x", 0, "h", 81, "x", 0},
      {"", KHC_ERR_BADURL, "", 0, "", 0},
      {"    ", KHC_ERR_BADURL, "", 0, "", 0},
      {"http://", KHC_ERR_BADURL, "", 0, "", 0},
      {"https:///", KHC_ERR_BADURL, "", 0, "", 1},
      {"http://:81/x", KHC_ERR_BADURL, "", 0, "", 0},
      {"https://:443", KHC_ERR_BADURL, "", 0, "", 1},
      {longHostUrl.c_str(), KHC_ERR_BADURL, "", 0, "", 0},
      {maxHostUrl.c_str(), 0, maxHost.c_str(), 80, "x", 0},
  };
  for (const SplitCase &c : cases) {
    SCOPED_TRACE(c.url);
    char host[KHC_HOST_SIZE];
    // One byte more than the room passed below, so that the terminator can be written even for the
    // empty URL, whose room is 0. The filler makes a path that was never written differ from the
    // expected empty one.
    std::string path(strlen(c.url) + 1, '\x7f');
    // 99 here and 9 for isSSL occur in no row, so an output that SplitUrl leaves alone fails the
    // comparison, on the error rows as well.
    uint16_t port = 99;
    uint8_t isSSL = 9;
    int rc = SplitUrl(c.url, host, &port, path.data(), static_cast<int16_t>(strlen(c.url)),
                      &isSSL);
    EXPECT_EQ(rc, c.result);
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_STREQ(path.c_str(), c.path);
    EXPECT_EQ(isSSL, c.isSSL);
  }
}

TEST(KhcSplitUrl, PathMustFitTheRoom) {
  char host[KHC_HOST_SIZE];
  char path[64];
  uint16_t port = 0;
  uint8_t isSSL = 0;
  // "h/abcd": path of 4 characters needs a room of at least 6 (length below room - 1).
  EXPECT_EQ(SplitUrl("h/abcd", host, &port, path, 5, &isSSL), KHC_ERR_BADURL);
  // 6 is also the length of the whole URL. A one-letter host without a scheme is the tightest
  // case, so a room as long as the URL, as the tables pass, is enough for any path in them.
  EXPECT_EQ(SplitUrl("h/abcd", host, &port, path, 6, &isSSL), 0);
  EXPECT_STREQ(path, "abcd");
}

TEST(KhcSplitUrl, Ipv6AddressesInBrackets) {
  // The address goes to the host without its brackets; the port and path follow as usual.
  // A bracket that is not closed, text between the closing bracket and the port, or
  // brackets around anything but an IPv6 address make the URL unusable.
  const SplitCase cases[] = {
      {"http://[::1]:8080/x", 0, "::1", 8080, "x", 0},
      {"https://[fd00::5]/", 0, "fd00::5", 443, "", 1},
      {"http://[FD00::5]", 0, "FD00::5", 80, "", 0},
      {"[::1]/a/b?c#d", 0, "::1", 80, "a/b?c", 0},
      {"http://[::ffff:127.0.0.1]:81/p", 0, "::ffff:127.0.0.1", 81, "p", 0},
      {"http://[0:0:0:0:0:0:0:1]:/p", 0, "0:0:0:0:0:0:0:1", 80, "p", 0},
      {"http://[::1", KHC_ERR_BADURL, "", 0, "", 0},
      {"http://[::1/x]", KHC_ERR_BADURL, "", 0, "", 0},
      {"http://[::1]x:80/", KHC_ERR_BADURL, "", 0, "", 0},
      {"http://[]:80/", KHC_ERR_BADURL, "", 0, "", 0},
      {"http://[example.com]/", KHC_ERR_BADURL, "", 0, "", 0},
      {"http://[127.0.0.1]/", KHC_ERR_BADURL, "", 0, "", 0},
      {"https://[fe80::1%25eth0]/", KHC_ERR_BADURL, "", 0, "", 1},
  };
  // Same checks as for the plain table: a refused address must also leave an empty host and path
  // and port 0, not the part read before the error.
  for (const SplitCase &c : cases) {
    SCOPED_TRACE(c.url);
    char host[KHC_HOST_SIZE];
    std::string path(strlen(c.url) + 1, '\x7f');
    uint16_t port = 99;
    uint8_t isSSL = 9;
    int rc = SplitUrl(c.url, host, &port, path.data(), static_cast<int16_t>(strlen(c.url)),
                      &isSSL);
    EXPECT_EQ(rc, c.result);
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_STREQ(path.c_str(), c.path);
    EXPECT_EQ(isSSL, c.isSSL);
  }
}

// The brackets have to survive in the result, because the resolved text is a URL again and a bare
// "::1:81" could not be told apart from an address. A location starting with "//" takes only the
// scheme from the old URL, so [::1]:81 gives way to [fd00::5]:82.
TEST(KhcResolveLocation, Ipv6Origins) {
  struct {
    const char *url;
    const char *location;
    const char *resolved;
  } cases[] = {
      {"http://[::1]:81/a/b?q", "/x", "http://[::1]:81/x"},
      {"http://[::1]:81/a/b", "x", "http://[::1]:81/a/x"},
      {"https://[fd00::5]", "x", "https://[fd00::5]/x"},
      {"http://[::1]:81/a", "//[fd00::5]:82/p", "http://[fd00::5]:82/p"},
      {"http://h/a", "http://[::1]:83/p", "http://[::1]:83/p"},
  };
  for (auto &c : cases) {
    char *out = ResolveLocation(c.url, c.location);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, c.resolved) << c.url << " + " << c.location;
    StrFree(out);
  }
}

// Within brackets colons belong to the address, and the port, user and password fields follow the
// closing one. Without a proper bracket form the text is simply split at its colons: "[fd00::1"
// becomes host "[fd00", an empty port, which means 80, and user "1". The password is the last
// field and keeps its own colons, as in "pa:ss".
TEST(KhcSettings, SetProxyWithAnIpv6Address) {
  struct {
    const char *proxy;
    const char *host;
    uint16_t port;
    const char *user;
    const char *pswd;
  } cases[] = {
      {"[fd00::1]:3128", "fd00::1", 3128, "", ""},
      {"[fd00::1]", "fd00::1", 80, "", ""},
      {"[fd00::1]:3128:user:pa:ss", "fd00::1", 3128, "user", "pa:ss"},
      {"[::1]::bob:x", "::1", 80, "bob", "x"},
      // Not the bracket form: read by the plain rule.
      {"[fd00::1", "[fd00", 80, "1", ""},
      {"[fd00::1]x:3128", "[fd00", 80, "1]x", "3128"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.proxy);
    KHCSetProxy(c.proxy, nullptr);
    Settings s = CurrentSettings();
    EXPECT_STREQ(s.gProxyHost, c.host);
    EXPECT_EQ(s.gProxyPort, c.port);
    EXPECT_STREQ(s.gProxyUser, c.user);
    EXPECT_STREQ(s.gProxyPswd, c.pswd);
  }
  // The setting outlives the test, so it is cleared for whatever runs next in the same process.
  KHCSetProxy(nullptr, nullptr);
}

// Excluded addresses are compared by value and not by spelling: the entry FD00:0:0:0:0:0:0:6
// matches the host fd00::6, and brackets around an entry are dropped. The built-in loopback
// exception is a text comparison instead, which is why the long form of ::1 goes to the proxy.
TEST(KhcIsProxied, Ipv6LoopbackAndExcludedAddresses) {
  KHCSetProxy("[fd00::1]:3128", "[fd00::5],FD00:0:0:0:0:0:0:6,fd00::7:80,[fd00::8");
  struct {
    const char *host;
    uint8_t proxied;
  } cases[] = {
      {"::1", 0},     {"0:0:0:0:0:0:0:1", 1},  // the fixed exception is the text "::1"
      {"::2", 1},
      {"fd00::5", 0}, {"FD00:0::5", 0},       {"fd00::6", 0},
      {"fd00::7", 1},  // "fd00::7:80" is another address, not a port
      {"fd00::8", 1},  // an unclosed bracket names nothing
      {"fd00::9", 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.host);
    // IsProxied overwrites the host and port in place with those of the proxy, so it needs a
    // writable buffer of full host size rather than the table's literal.
    char host[KHC_HOST_SIZE];
    snprintf(host, sizeof host, "%s", c.host);
    uint16_t port = 8080;
    char credentials[kCredentialsSize];
    EXPECT_EQ(IsProxied(host, &port, credentials), c.proxied);
    // A host that is reached directly must come back in its own spelling, with its port still
    // 8080.
    EXPECT_STREQ(host, c.proxied ? "fd00::1" : c.host);
    EXPECT_EQ(port, c.proxied ? 3128 : 8080);
  }
  KHCSetProxy(nullptr, nullptr);
}

// The rows cover input lengths with remainders 0, 1 and 2 after division by three, hence no, two
// and one padding signs. The last one has bytes above 0x7f: ff fe fd splits into the values 63,
// 63, 59 and 61, which is "//79". Extending the sign of a char would spoil those bits.
TEST(KhcBase64, KnownVectors) {
  const char *cases[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                            {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                            {"foobar", "Zm9vYmFy"}, {"user:", "dXNlcjo="},
                            {"\xff\xfe\xfd", "//79"}};
  for (auto &c : cases) {
    char *out = Base64Encode(c[0]);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, c[1]) << c[0];
    StrFree(out);
  }
}

// The end of a head is a line feed, then any number of carriage returns, then another line feed.
// So "\n\r\r\r\n" counts, while "\r\r" has no line feed and "\n \n" has a blank between.
TEST(KhcContainsSkip, Table) {
  struct {
    const char *bytes;
    int found;
  } cases[] = {
      {"a\r\n\r\nb", 1}, {"a\n\n", 1},   {"a\n\r\n", 1}, {"a\n\r\r\r\n", 1},
      {"a\r\nb\r\n", 0}, {"a\r\r", 0},   {"a\nx\n", 0},  {"", 0},
      {"\n\n", 1},       {"a\n \n", 0},
  };
  for (auto &c : cases) {
    EXPECT_EQ(ContainsSkip(reinterpret_cast<const uint8_t *>(c.bytes),
                           static_cast<uint32_t>(strlen(c.bytes))),
              c.found)
        << c.bytes;
  }
}

// Calls of Parse within one test go to the same client, so later rows also show that a value from
// an earlier reply does not linger where the test checks it, such as the status.
class KhcParseReply : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(KHCNew(&client_), 0); }
  void TearDown() override { KHCFree(client_); }
  // Hands over the bytes with their exact length; the tests for cut-off replies depend on the
  // parser stopping at that length. The head's length comes back through headerLength, and the
  // body starts at that offset.
  int Parse(const std::string &reply, uint32_t *headerLength) {
    return ParseReply(client_, reinterpret_cast<const uint8_t *>(reply.data()),
                      static_cast<uint32_t>(reply.size()), headerLength);
  }
  KHCClient *client_ = nullptr;
};

// The head mixes line ends on purpose: a line feed, a carriage return with line feed, and a lone
// carriage return after the first Content-Type. Blanks before the version and around values are
// dropped, and unknown names are passed over.
TEST_F(KhcParseReply, KnownHeadersAnyCaseAndLineEnds) {
  const std::string head =
      "  http/1.1 200 Fine Thanks\n"
      "content-length:   42\r\n"
      "Content-Type:\ttext/plain; charset=utf-8  \r"
      "CONTENT-ENCODING: gzip\r\n"
      "Content-Language: de\r\n"
      "Expires: Thu, 01 Jan 2037 00:00:00 GMT\r\n"
      "Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n"
      "X-Other: ignored\r\n"
      "Location: /elsewhere\r\n"
      "WWW-Authenticate: Basic realm=\"r\"\r\n"
      "Content-Type: text/html\r\n"
      "\r\n";
  uint32_t headerLength = 0;
  EXPECT_EQ(Parse(head + "BODY", &headerLength), 0);
  // The blank line counts as part of the head, so the offset points straight at "BODY".
  EXPECT_EQ(headerLength, head.size());
  EXPECT_EQ(client_->status, 200);
  EXPECT_STREQ(client_->reason, "Fine Thanks");
  EXPECT_EQ(client_->contentLength, 42u);
  EXPECT_STREQ(client_->contentType, "text/html");  // the repeated header wins
  EXPECT_STREQ(client_->contentEncoding, "gzip");
  EXPECT_STREQ(client_->contentLanguage, "de");
  EXPECT_STREQ(client_->expires, "Thu, 01 Jan 2037 00:00:00 GMT");
  EXPECT_STREQ(client_->lastModified, "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_STREQ(client_->location, "/elsewhere");
  EXPECT_STREQ(client_->wwwAuthenticate, "Basic realm=\"r\"");
}

// Only 200 to 299 succeed, with 199 and 300 as the nearest refusals. The length is reported for
// refused replies too. For example, "HTTP/1.0 299 x" has 14 bytes and its two line feeds make 16,
// so the "B" after them is not counted.
TEST_F(KhcParseReply, StatusCodesAndHeadEnds) {
  struct {
    const char *reply;
    int result;
    int16_t status;
    uint32_t headerLength;
  } cases[] = {
      {"HTTP/1.0 204 No Content\r\n\r\n", 0, 204, 27},
      {"HTTP/1.0 299 x\n\nB", 0, 299, 16},
      {"HTTP/1.0 199 x\r\n\r\n", KHC_ERR_FAILED, 199, 18},
      {"HTTP/1.0 300 x\r\n\r\n", KHC_ERR_FAILED, 300, 18},
      {"HTTP/1.0 404 Not Found\r\n\r\n", KHC_ERR_FAILED, 404, 26},
      {"HTTP/1.0 200 OK\n\r\nB", 0, 200, 18},
      {"HTTP/1.0 abc\r\n\r\n", KHC_ERR_FAILED, 0, 16},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.reply);
    // 999 is the length of no row, so a call that fails without setting the output is noticed.
    uint32_t headerLength = 999;
    EXPECT_EQ(Parse(c.reply, &headerLength), c.result);
    // The "abc" row follows one with status 200 on the same client: the 0 expected there shows
    // that each parse starts the status afresh.
    EXPECT_EQ(client_->status, c.status);
    EXPECT_EQ(headerLength, c.headerLength);
  }
}

// A reply without a status line is accepted whole: the head has length 0, the status stays 0 and
// the content type is taken to be text/html. A caller therefore cannot rely on a status of 200
// after success.
TEST_F(KhcParseReply, NoStatusLineIsAllBody) {
  uint32_t headerLength = 7;
  EXPECT_EQ(Parse("<html><body>x</body></html>", &headerLength), 0);
  EXPECT_EQ(headerLength, 0u);
  EXPECT_EQ(client_->status, 0);
  EXPECT_STREQ(client_->contentType, "text/html");
  // Fewer than six bytes cannot hold a status line either.
  EXPECT_EQ(Parse("HTTP/", &headerLength), 0);
  EXPECT_EQ(client_->status, 0);
}

// A value needs at least one byte after the colon. With none the field stays null, not empty; with
// a single "x" it is taken although no line end follows.
TEST_F(KhcParseReply, HeaderNameAtTheEndOfTheBufferIsNotTaken) {
  uint32_t headerLength = 0;
  EXPECT_EQ(Parse("HTTP/1.0 200 OK\r\nContent-Type:", &headerLength), 0);
  EXPECT_EQ(client_->contentType, nullptr);
  EXPECT_EQ(Parse("HTTP/1.0 200 OK\r\nContent-Type:x", &headerLength), 0);
  EXPECT_STREQ(client_->contentType, "x");
}

// 4294967295 is the largest value of 32 bits and must pass; one more must fail instead of wrapping
// to 0. The last number exceeds 64 bits as well, so a wider sum that wraps must not let it
// through.
TEST_F(KhcParseReply, ContentLengthBeyond32BitsFails) {
  uint32_t headerLength = 0;
  EXPECT_EQ(Parse("HTTP/1.0 200 OK\r\nContent-Length: 4294967295\r\n\r\n", &headerLength), 0);
  EXPECT_EQ(client_->contentLength, 4294967295u);
  EXPECT_EQ(Parse("HTTP/1.0 200 OK\r\nContent-Length: 4294967296\r\n\r\n", &headerLength),
            KHC_ERR_FAILED);
  EXPECT_EQ(Parse("HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
                  &headerLength),
            KHC_ERR_FAILED);
}

// A relative location replaces what follows the last slash of the path, and slashes in the query
// do not count: "/a/b?q=1/2" with "c" gives "/a/c". A location that is only a query keeps the
// path, and an empty one gives the URL back. The origin keeps its spelling, including a missing
// scheme.
TEST(KhcResolveLocation, Table) {
  struct {
    const char *url;
    const char *location;
    const char *resolved;
  } cases[] = {
      {"http://h:81/a/b?q", "/x", "http://h:81/x"},
      {"http://h:81/a/b?q", "x", "http://h:81/a/x"},
      {"http://h:81/a/b/", "x?y", "http://h:81/a/b/x?y"},
      {"http://h", "x", "http://h/x"},
      {"http://h/top", "x", "http://h/x"},
      {"HTTPS://H:8443/a/b#f", "c", "HTTPS://H:8443/a/c"},
      {"http://h/a/b?q=1/2", "c", "http://h/a/c"},
      {"http://h/a/b?q", "?z", "http://h/a/b?z"},
      {"h:90/a/b", "/x", "h:90/x"},
      {"http://h/a", "https://other/p", "https://other/p"},
      {"http://h/a", "ftp://other/p", "ftp://other/p"},
      {"https://h/a", "//other:99/p", "https://other:99/p"},
      {"http://h/a", "", "http://h/a"},
  };
  for (auto &c : cases) {
    char *out = ResolveLocation(c.url, c.location);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, c.resolved) << c.url << " + " << c.location;
    StrFree(out);
  }
}

// Codes -1204 to -1208 each move down by one, so -1204 becomes -1205 and -1208 becomes -1209. The
// neighbours -1201 to -1203 and the other values in the table pass unchanged.
TEST(KhcMapKSError, Table) {
  const int cases[][2] = {{0, 0},         {-1201, -1201}, {-1202, -1202}, {-1203, -1203},
                          {-1204, -1205}, {-1205, -1206}, {-1206, -1207}, {-1207, -1208},
                          {-1208, -1209}, {-2, -2},       {-1301, -1301}, {5, 5}};
  for (auto &c : cases) EXPECT_EQ(MapKSError(c[0]), c[1]) << c[0];
}

// StrAlloc returns zeroed memory, and null for a size of zero or less. StrFree returns null, so a
// caller can release and clear a pointer in one assignment, and it accepts null.
TEST(KhcStrHelpers, AllocDupFree) {
  EXPECT_EQ(StrAlloc(0), nullptr);
  EXPECT_EQ(StrAlloc(-3), nullptr);
  char *block = StrAlloc(8);
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(block[i], 0);
  EXPECT_EQ(StrFree(block), nullptr);
  EXPECT_EQ(StrDup(nullptr), nullptr);
  char *copy = StrDup("abc");
  EXPECT_STREQ(copy, "abc");
  EXPECT_EQ(StrFree(copy), nullptr);
  EXPECT_EQ(StrFree(nullptr), nullptr);
}

// Times of zero or less fall back to 30 seconds. A read size of 0 means the default of 4096,
// whereas a small one is raised to 2048: 100 and 2047 both end there, and 2048 stays.
TEST(KhcSettings, SetOptionsTable) {
  struct {
    int32_t connect, timeout;
    uint16_t readSize;
    uint32_t wantConnect, wantTimeout;
    uint16_t wantReadsize;
  } cases[] = {
      {0, -5, 100, 30, 30, 2048},   {0, 0, 0, 30, 30, 4096},   {10, 20, 65535, 10, 20, 65535},
      {1, 1, 2047, 1, 1, 2048},     {5, 6, 2048, 5, 6, 2048},
  };
  for (auto &c : cases) {
    KHCSetOptions(c.connect, c.timeout, c.readSize);
    Settings s = CurrentSettings();
    EXPECT_EQ(s.gConnTimeout, c.wantConnect);
    EXPECT_EQ(s.gTimeout, c.wantTimeout);
    EXPECT_EQ(s.gReadsize, c.wantReadsize);
  }
  EXPECT_EQ(ToMillis(30), 30000);
  // 4,000,000 seconds would be 4,000,000,000 milliseconds, beyond a signed 32-bit integer, so the
  // result stops at its maximum instead of turning negative.
  EXPECT_EQ(ToMillis(4000000), INT32_MAX);
}

// User and password hold 31 characters each. An overlong password is cut, but an overlong user
// spills over: of its 34 digits the first 31 are kept and the remaining "123" begins the password,
// giving "123:pw".
TEST(KhcSettings, SetProxyFields) {
  const std::string longHost(300, 'p');
  struct {
    const char *proxy;
    const char *host;
    uint16_t port;
    const char *user;
    const char *pswd;
  } cases[] = {
      {"proxy.example", "proxy.example", 80, "", ""},
      {"proxy.example:0", "proxy.example", 80, "", ""},
      {"proxy.example:3128", "proxy.example", 3128, "", ""},
      {"p:3128:alice", "p", 3128, "alice", ""},
      {"p:3128:alice:pa:ss:word", "p", 3128, "alice", "pa:ss:word"},
      {"p::bob:x", "p", 80, "bob", "x"},
      {"p:8080:u:0123456789012345678901234567890123456789", "p", 8080, "u",
       "0123456789012345678901234567890"},
      {"p:8080:0123456789012345678901234567890123:pw", "p", 8080,
       "0123456789012345678901234567890", "123:pw"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.proxy);
    KHCSetProxy(c.proxy, nullptr);
    Settings s = CurrentSettings();
    EXPECT_STREQ(s.gProxyHost, c.host);
    EXPECT_EQ(s.gProxyPort, c.port);
    EXPECT_STREQ(s.gProxyUser, c.user);
    EXPECT_STREQ(s.gProxyPswd, c.pswd);
    EXPECT_EQ(s.gProxySet, 1);
  }
  // A host of more than 255 characters is cut, and the port field starts with the 256th.
  std::string tooLong = std::string(255, 'p') + "8080:u";
  KHCSetProxy(tooLong.c_str(), nullptr);
  Settings s = CurrentSettings();
  EXPECT_EQ(strlen(s.gProxyHost), 255u);
  EXPECT_EQ(s.gProxyPort, 8080);
  EXPECT_STREQ(s.gProxyUser, "u");
  // No proxy setting: no proxy, and the exclusion list is ignored.
  KHCSetProxy(nullptr, "a,b");
  s = CurrentSettings();
  EXPECT_STREQ(s.gProxyHost, "");
  EXPECT_EQ(s.gProxyPort, 0);
  EXPECT_EQ(s.gProxyExc[0], '\0');
  // The flag tells that a proxy setting was made, and "no proxy" counts as one.
  EXPECT_EQ(s.gProxySet, 1);
}

TEST(KhcSettings, ExclusionListIsBoundedAndEndsWithAnEmptyName) {
  KHCSetProxy("p:1", "one,two, three");
  Settings s = CurrentSettings();
  // Names are stored one after another, each with its terminator, and an empty name closes the
  // list. The blank before "three" is kept. Both strings are built with a length of 16 because a
  // plain C string comparison would stop after "one".
  EXPECT_EQ(std::string(s.gProxyExc, 16), std::string("one\0two\0 three\0\0", 16));
  const std::string huge(400, 'x');
  KHCSetProxy("p:1", huge.c_str());
  s = CurrentSettings();
  // 254 characters leave room for two zero bytes in the 256: the name's own terminator and the
  // empty name that ends the list.
  EXPECT_EQ(strlen(s.gProxyExc), 254u);
  EXPECT_EQ(s.gProxyExc[254], '\0');
  EXPECT_EQ(s.gProxyExc[255], '\0');
}

// The built-in exceptions match exactly, so "LOCALHOST" is proxied, while names from the list
// match in any case. Only whole names count: "sub.excluded.test" is not covered by
// "Excluded.Test".
TEST(KhcIsProxied, Table) {
  KHCSetProxy("proxy.test:3128:user:", "Excluded.Test,other");
  struct {
    const char *host;
    uint8_t proxied;
  } cases[] = {
      {"localhost", 0},      {"127.0.0.1", 0},        {"LOCALHOST", 1},
      {"excluded.test", 0},  {"EXCLUDED.TEST", 0},    {"sub.excluded.test", 1},
      {"other", 0},          {"origin.test", 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.host);
    char host[KHC_HOST_SIZE];
    snprintf(host, sizeof host, "%s", c.host);
    uint16_t port = 8080;
    char credentials[kCredentialsSize];
    EXPECT_EQ(IsProxied(host, &port, credentials), c.proxied);
    if (c.proxied) {
      EXPECT_STREQ(host, "proxy.test");
      EXPECT_EQ(port, 3128);
      EXPECT_STREQ(credentials, "dXNlcjo=");  // "user:" with the empty password
    } else {
      EXPECT_STREQ(host, c.host);
      EXPECT_EQ(port, 8080);
      // Credentials are emptied for a direct host, so that nothing meant for the proxy is sent to
      // the origin.
      EXPECT_STREQ(credentials, "");
    }
  }
  // Without a proxy host nothing is proxied.
  KHCSetProxy(nullptr, nullptr);
  char host[KHC_HOST_SIZE] = "origin.test";
  uint16_t port = 80;
  char credentials[kCredentialsSize];
  EXPECT_EQ(IsProxied(host, &port, credentials), 0);
}

}  // namespace
