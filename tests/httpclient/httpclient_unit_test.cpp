// Unit tests of the client's internal steps (linked against kgw_static): URL splitting,
// proxy choice, base64, the head scanner and parser, Location resolution and the settings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "httpclient/khttpc_auth.h"
#include "httpclient/khttpc_internal.h"
#include "kgw/khttpc.h"

namespace {

using namespace kgw::http;

struct SplitCase {
  const char *url;
  int result;
  const char *host;
  uint16_t port;
  const char *path;
  uint8_t isSSL;
};

// Splits the case's URL with a path room of the URL's own length and compares every part.
void CheckSplit(const SplitCase &c) {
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

TEST(KhcSplitUrl, Table) {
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
      // The host ends at a query or a fragment as well as at a '/'.
      {"http://example.com?q=1", 0, "example.com", 80, "?q=1", 0},
      {"http://example.com:81?q/x#f", 0, "example.com", 81, "?q/x", 0},
      {"http://example.com#top", 0, "example.com", 80, "", 0},
      {"https://h#a/b#c", 0, "h", 443, "", 1},
      {"http://?q", KHC_ERR_BADURL, "", 0, "", 0},
      {"", KHC_ERR_BADURL, "", 0, "", 0},
      {"    ", KHC_ERR_BADURL, "", 0, "", 0},
      {"http://", KHC_ERR_BADURL, "", 0, "", 0},
      {"https:///", KHC_ERR_BADURL, "", 0, "", 1},
      {"http://:81/x", KHC_ERR_BADURL, "", 0, "", 0},
      {"https://:443", KHC_ERR_BADURL, "", 0, "", 1},
      {longHostUrl.c_str(), KHC_ERR_BADURL, "", 0, "", 0},
      {maxHostUrl.c_str(), 0, maxHost.c_str(), 80, "x", 0},
  };
  for (const SplitCase &c : cases) CheckSplit(c);
}

TEST(KhcSplitUrl, PathMustFitTheRoom) {
  char host[KHC_HOST_SIZE];
  char path[64];
  uint16_t port = 0;
  uint8_t isSSL = 0;
  // "h/abcd": path of 4 characters needs a room of at least 6 (length below room - 1).
  EXPECT_EQ(SplitUrl("h/abcd", host, &port, path, 5, &isSSL), KHC_ERR_BADURL);
  EXPECT_EQ(SplitUrl("h/abcd", host, &port, path, 6, &isSSL), 0);
  EXPECT_STREQ(path, "abcd");
}

TEST(KhcSplitUrl, Ipv6AddressesInBrackets) {
  // The address goes to the host without its brackets; the port and path follow as usual.
  // A bracket that is not closed, text between the closing bracket and the port, or
  // brackets around anything but an IPv6 address make the URL unusable.  A zone (RFC 6874:
  // "%25" and the interface) reaches the host with a plain '%', as the system writes it;
  // one without its escape, empty, or of other characters is refused.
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
      {"https://[fe80::1%25eth0]/", 0, "fe80::1%eth0", 443, "", 1},
      {"http://[fe80::1%252]:8080/x", 0, "fe80::1%2", 8080, "x", 0},
      {"http://[fe80::1%eth0]/", KHC_ERR_BADURL, "", 0, "", 0},
      {"http://[fe80::1%25]/", KHC_ERR_BADURL, "", 0, "", 0},
      {"http://[fe80::1%25eth%200]/", KHC_ERR_BADURL, "", 0, "", 0},
      {"http://[fe80::1%25eth0%25x]/", KHC_ERR_BADURL, "", 0, "", 0},
  };
  for (const SplitCase &c : cases) CheckSplit(c);
}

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
    EXPECT_STREQ(s.proxyHost, c.host);
    EXPECT_EQ(s.proxyPort, c.port);
    EXPECT_STREQ(s.proxyUser, c.user);
    EXPECT_STREQ(s.proxyPassword, c.pswd);
  }
  KHCSetProxy(nullptr, nullptr);
}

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
    char host[KHC_HOST_SIZE];
    snprintf(host, sizeof host, "%s", c.host);
    uint16_t port = 8080;
    char credentials[kCredentialsSize];
    EXPECT_EQ(IsProxied(host, &port, credentials), c.proxied);
    EXPECT_STREQ(host, c.proxied ? "fd00::1" : c.host);
    EXPECT_EQ(port, c.proxied ? 3128 : 8080);
  }
  KHCSetProxy(nullptr, nullptr);
}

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

class KhcParseReply : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(KHCNew(&client_), 0); }
  void TearDown() override { KHCFree(client_); }
  int Parse(const std::string &reply, uint32_t *headerLength) {
    return ParseReply(client_, reinterpret_cast<const uint8_t *>(reply.data()),
                      static_cast<uint32_t>(reply.size()), headerLength);
  }
  KHCClient *client_ = nullptr;
};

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
    uint32_t headerLength = 999;
    EXPECT_EQ(Parse(c.reply, &headerLength), c.result);
    EXPECT_EQ(client_->status, c.status);
    EXPECT_EQ(headerLength, c.headerLength);
  }
}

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

TEST_F(KhcParseReply, HeaderNameAtTheEndOfTheBufferIsNotTaken) {
  uint32_t headerLength = 0;
  EXPECT_EQ(Parse("HTTP/1.0 200 OK\r\nContent-Type:", &headerLength), 0);
  EXPECT_EQ(client_->contentType, nullptr);
  EXPECT_EQ(Parse("HTTP/1.0 200 OK\r\nContent-Type:x", &headerLength), 0);
  EXPECT_STREQ(client_->contentType, "x");
}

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

TEST_F(KhcParseReply, StatusIsThreeDigitsOrNotUnderstood) {
  // Digits beyond three used to wrap in 16 bits: 65736 became 200 and 65837 became 301.
  struct {
    const char *status;
    int result;
    int16_t stored;
  } cases[] = {
      {"200 OK", 0, 200},
      {"65736 Not Found", KHC_ERR_FAILED, KHC_STATUS_INVALID},
      {"65837 Moved", KHC_ERR_FAILED, KHC_STATUS_INVALID},
      {"99999999999 Big", KHC_ERR_FAILED, KHC_STATUS_INVALID},
      {"0200 OK", KHC_ERR_FAILED, KHC_STATUS_INVALID},
      {"20 OK", KHC_ERR_FAILED, KHC_STATUS_INVALID},
      {"busy", KHC_ERR_FAILED, 0},  // no number at all: the reply without a status number
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.status);
    uint32_t headerLength = 0;
    EXPECT_EQ(Parse(std::string("HTTP/1.0 ") + c.status + "\r\n\r\n", &headerLength), c.result);
    EXPECT_EQ(client_->status, c.stored);
  }
}

TEST_F(KhcParseReply, TransferEncodingChunkedOverridesContentLength) {
  // Only one final chunked is a framing a body can be read by; any other list of codings
  // leaves the body refused (framingCode), whatever Content-Length says beside it.
  struct {
    const char *headers;
    uint8_t chunked;
    uint32_t contentLength;
    int result;
    int16_t framingCode;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\nContent-Length: 12\r\n", 1, 0, 0, 0},
      {"Content-Length: 12\r\ntransfer-encoding:  CHUNKED \r\n", 1, 0, 0, 0},
      {"Transfer-Encoding: gzip, chunked\r\n", 0, 0, 0, KHC_ERR_EOF},
      {"Transfer-Encoding: chunked, gzip\r\nContent-Length: 3\r\n", 0, 3, 0, KHC_ERR_EOF},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 0, 0, 0, KHC_ERR_EOF},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 0, 0, 0, KHC_ERR_EOF},
      {"Transfer-Encoding: chunkedx\r\n", 0, 0, 0, KHC_ERR_EOF},
      {"Transfer-Encoding: ,chunked, \r\n", 1, 0, 0, 0},  // empty elements count for nothing
      {"Transfer-Encoding: \r\n", 0, 0, 0, KHC_ERR_EOF},
      // A length beyond 32 bits fails a plain reply; beside chunked it is not read at all.
      {"Transfer-Encoding: chunked\r\nContent-Length: 99999999999\r\n", 1, 0, 0, 0},
      {"Content-Length: 99999999999\r\n", 0, 0, KHC_ERR_FAILED, KHC_ERR_FAILED},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.headers);
    uint32_t headerLength = 0;
    EXPECT_EQ(Parse(std::string("HTTP/1.0 200 OK\r\n") + c.headers + "\r\n", &headerLength),
              c.result);
    EXPECT_EQ(client_->chunked, c.chunked);
    EXPECT_EQ(client_->contentLength, c.contentLength);
    EXPECT_EQ(client_->framingCode, c.framingCode);
    EXPECT_EQ(client_->framingNote[0] != '\0', c.framingCode != 0) << client_->framingNote;
  }
}

TEST_F(KhcParseReply, ChallengeLinesOfOneHeadAreJoined) {
  uint32_t headerLength = 0;
  EXPECT_EQ(Parse("HTTP/1.0 401 No\r\nWWW-Authenticate: Digest realm=\"d\"\r\n"
                  "WWW-Authenticate: Basic realm=\"b\"\r\n\r\n",
                  &headerLength),
            KHC_ERR_FAILED);
  EXPECT_STREQ(client_->wwwAuthenticate, "Digest realm=\"d\", Basic realm=\"b\"");
  // The next head starts a list of its own.
  EXPECT_EQ(Parse("HTTP/1.0 401 No\r\nWWW-Authenticate: Basic realm=\"c\"\r\n\r\n",
                  &headerLength),
            KHC_ERR_FAILED);
  EXPECT_STREQ(client_->wwwAuthenticate, "Basic realm=\"c\"");
}

// The realm Basic answers for, read from every kind of list a server sends: one or several
// challenges (and header lines, which the parser joins with ", "), quoted and bare values,
// escapes, Basic behind other schemes and their token68s, and lists that are malformed in
// the ways a server gets them wrong.
TEST(KhcBasicRealm, Table) {
  // Sixteen challenges of another scheme before Basic, and sixteen parameters before its
  // realm: Basic's realm is found past both.
  std::string manyChallenges, manyParams = "Basic";
  for (int i = 0; i < 16; ++i) {
    manyChallenges += "Other" + std::to_string(i) + " a=1, ";
    manyParams += (i == 0 ? " p" : ", p") + std::to_string(i) + "=v";
  }
  manyChallenges += "Basic realm=\"past sixteen\"";
  manyParams += ", realm=\"after sixteen\"";
  struct {
    std::string value;
    const char *realm;  // null: no Basic challenge with a realm
  } cases[] = {
      {"Basic realm=\"Interop Zone\", charset=\"UTF-8\"", "Interop Zone"},
      {"Basic charset=\"UTF-8\", realm=\"Late\"", "Late"},
      {"Basic realm=\"Quoted\"", "Quoted"},
      {"Basic realm=Bare", "Bare"},
      {"basic REALM = \"Spaced\" ", "Spaced"},
      {"Basic realm=\"say \\\"hi\\\", a\\\\b\"", "say \"hi\", a\\b"},
      {"Basic realm=\"with, comma\", charset=x", "with, comma"},
      {"Basic realm=\"\"", ""},
      {"Digest realm=\"d\", nonce=\"n,n\", Basic realm=\"b\"", "b"},
      {"Newauth realm=\"apps\", type=1, title=\"Login to \\\"apps\\\"\", Basic realm=\"simple\"",
       "simple"},
      {"Negotiate abc==, Basic realm=\"after token68\"", "after token68"},
      {"Basic realm=\"first\", Basic realm=\"second\"", "first"},
      {"Digest realm=\"only digest\"", nullptr},
      {"Basic", nullptr},
      {"Basic charset=\"UTF-8\"", nullptr},
      {"realm=\"no scheme\"", nullptr},
      {"Basicx realm=\"other scheme\"", nullptr},
      {"", nullptr},
      {",,, ,", nullptr},
      {"Basic realm=\"unterminated", "unterminated"},
      {"Basic realm=\"ends in a backslash\\", "ends in a backslash\\"},
      {"Basic realm=bare\\x", "bare"},
      {"Basic realm=a!#$%&'*+-.^_`|~z;rest", "a!#$%&'*+-.^_`|~z"},
      {"Basic realm= \"after a blank\"", "after a blank"},
      // Lines joined by the parser, with an empty line's value among them.
      {"Digest realm=\"d\", nonce=n, , Basic realm=\"second line\"", "second line"},
      {"Basic charset=x, Basic realm=\"second Basic\"", "second Basic"},
      {"Basic, realm=\"after a comma\"", "after a comma"},
      // A quoted string that holds what looks like a Basic challenge is not one.
      {"Digest realm=\"x, Basic realm=\\\"no\\\"\", Basic realm=\"yes\"", "yes"},
      {"Digest realm=\"Basic realm=no\"", nullptr},
      // An empty realm stands as "realm=" alone.
      {"Basic realm=", ""},
      {"Basic realm=, charset=x", ""},
      {"Basic realm==", ""},
      // A word after a scheme begins a scheme of its own, which the parameters after it
      // belong to.
      {"Basic abc, realm=\"of abc\"", nullptr},
      {"Basic realm, realm=\"of realm\"", nullptr},
      {"Digest Basic, realm=\"of Basic\"", "of Basic"},
      {"Negotiate YII+ab/c==, Basic realm=\"after a token\"", "after a token"},
      // A scheme's name run into other characters is no scheme; what follows it up to the
      // next one belongs to none.
      {"Basic/x, realm=\"not Basic\"", nullptr},
      {"Basic\"q\" realm=\"not Basic\"", nullptr},
      {"Basic a/b, realm=\"after a/b\"", nullptr},
      {"Basic /abc, realm=\"after /abc\"", "after /abc"},
      {"realm=\"before\", Basic", nullptr},
      {"=x, \"q\", Basic realm=r", "r"},
      {manyChallenges, "past sixteen"},
      {manyParams, "after sixteen"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.value);
    bool noMemory = true;
    Challenge challenges[kMaxChallenges];
    ChallengeParam found;
    ReadChallenges(c.value.c_str(), challenges, kMaxChallenges, &found);
    char *realm = BasicRealmCopy(found, &noMemory);
    EXPECT_FALSE(noMemory);
    if (c.realm == nullptr) {
      EXPECT_EQ(realm, nullptr) << realm;
    } else {
      ASSERT_NE(realm, nullptr);
      EXPECT_STREQ(realm, c.realm);
    }
    StrFree(realm);
  }
}

// Decodes `framed` handed over in pieces of `piece` bytes; the decoded data, or the code.
struct Decoded {
  int result = 0;  // 1 done, 0 more needed, or the error
  std::string data;
  size_t consumedAt = 0;  // bytes handed over when it ended
};

Decoded DecodeInPieces(const std::string &framed, size_t piece) {
  KHCClient client;
  memset(&client, 0, sizeof client);
  Decoded d;
  for (size_t at = 0; at < framed.size() || framed.empty(); at += piece) {
    std::string block = framed.substr(at, piece);
    uint32_t out = 12345;
    d.result = DecodeChunked(&client, reinterpret_cast<uint8_t *>(block.data()),
                             static_cast<uint32_t>(block.size()), &out);
    EXPECT_LE(out, block.size());
    d.data.append(block.data(), out);
    d.consumedAt = at + block.size();
    if (d.result != 0 || framed.empty()) break;
  }
  return d;
}

TEST(KhcDecodeChunked, FramingInEveryPieceSize) {
  const std::string big(70000, 'z');
  struct {
    const char *name;
    std::string framed;
    int result;
    std::string data;
  } cases[] = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 1, "hello world"},
      {"hex sizes either case", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n", 1,
       "0123456789abcdefghijk"},
      {"extensions and blanks", "3;name=\"va;lue\"\r\nabc\r\n2 ; x\r\nde\r\n0;last\r\n\r\n", 1,
       "abcde"},
      {"trailers dropped", "4\r\ndata\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", 1, "data"},
      {"LF line ends", "4\ndata\n0\n\n", 1, "data"},
      {"leading zeros", "0000000004\r\ndata\r\n000\r\n\r\n", 1, "data"},
      {"bytes after the end are ignored", "1\r\nx\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", 1, "x"},
      {"empty body", "0\r\n\r\n", 1, ""},
      {"one large chunk", "11170\r\n" + big + "\r\n0\r\n\r\n", 1, big},
      {"truncated in the data", "5\r\nhel", 0, "hel"},
      {"truncated before the trailer ends", "1\r\nx\r\n0\r\n", 0, "x"},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", KHC_ERR_EOF, "ab"},
      {"no size", "\r\nabc\r\n", KHC_ERR_EOF, ""},
      {"not hex", "g\r\nabc\r\n", KHC_ERR_EOF, ""},
      {"blank before the size", " 3\r\nabc\r\n0\r\n\r\n", KHC_ERR_EOF, ""},
      {"CR without LF after the size", "3\rabc\r\n", KHC_ERR_EOF, ""},
      {"size beyond 32 bits", "100000000\r\n", KHC_ERR_EOF, ""},
      {"largest 32-bit size is taken", "ffffffff\r\nab", 0, "ab"},
      {"size line at its limit", "1;" + std::string(KHC_MAX_CHUNK_LINE - 4, 'e') +
                                     "\r\nx\r\n0\r\n\r\n",
       1, "x"},
      {"size line past its limit", "1;" + std::string(KHC_MAX_CHUNK_LINE - 3, 'e') +
                                       "\r\nx\r\n0\r\n\r\n",
       KHC_ERR_EOF, ""},
      {"trailer past its limit", "0\r\nX: " + std::string(KHC_MAX_TRAILER, 't') + "\r\n\r\n",
       KHC_ERR_EOF, ""},
      {"CR then other at the trailer's end", "0\r\n\rX\r\n", KHC_ERR_EOF, ""},
  };
  for (auto &c : cases) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{100000}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Decoded d = DecodeInPieces(c.framed, piece);
      EXPECT_EQ(d.result, c.result);
      EXPECT_TRUE(d.data == c.data) << d.data.substr(0, 80);
    }
  }
}

TEST(KhcResolveLocation, Table) {
  struct {
    const char *url;
    const char *location;
    const char *resolved;
  } cases[] = {
      {"http://h:81/a/b?q", "/x", "http://h:81/x"},
      {"http://h:81/a/b?q", "x", "http://h:81/a/x"},
      // A query or fragment right after the host ends the host, as SplitUrl reads it.
      {"http://h:81?q", "x", "http://h:81/x"},
      {"http://h#f", "/x", "http://h/x"},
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
      // Dot segments go, in every kind of reference; the query and fragment keep theirs.
      {"http://h/a/b/c", "../../x", "http://h/x"},
      {"http://h/a/b", "../../../x", "http://h/x"},
      {"http://h/a/b", "..", "http://h/"},
      {"http://h/a/b", ".", "http://h/a/"},
      {"http://h", "../x", "http://h/x"},
      {"http://h/a", "/p/./q/../r?s=/../t#/./u", "http://h/p/r?s=/../t#/./u"},
      {"http://h/a", "HTTPS://o:1/a/../b/./", "HTTPS://o:1/b/"},
      {"http://h/a", "//o/x/../y", "http://o/y"},
      {"http://h/a", "/..a/.b/...", "http://h/..a/.b/..."},
      {"http://h/a", "/a//../b", "http://h/a/b"},
      {"http://h/a", "ftp://o/a/../b", "ftp://o/a/../b"},
      // Blanks and tabs after the value are dropped, those inside kept.
      {"http://h/a", "/x y \t", "http://h/x y"},
      {"http://h/a", "http://o/z\t ", "http://o/z"},
      {"http://h/a", "  ", "http://h/a"},
  };
  for (auto &c : cases) {
    char *out = ResolveLocation(c.url, c.location);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, c.resolved) << c.url << " + " << c.location;
    StrFree(out);
  }
}

TEST(KhcMapKSError, Table) {
  const int cases[][2] = {{0, 0},         {-1201, -1201}, {-1202, -1202}, {-1203, -1203},
                          {-1204, -1205}, {-1205, -1206}, {-1206, -1207}, {-1207, -1208},
                          {-1208, -1209}, {-2, -2},       {-1301, -1301}, {5, 5}};
  for (auto &c : cases) EXPECT_EQ(MapKSError(c[0]), c[1]) << c[0];
}

TEST(KhcStrHelpers, AllocDupFree) {
  EXPECT_EQ(StrAlloc(0), nullptr);
  EXPECT_EQ(StrAlloc(-3), nullptr);
  char *block = StrAlloc(8);
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(block[i], 0);
  EXPECT_EQ(StrFree(block), nullptr);
  EXPECT_EQ(DupText(nullptr), nullptr);
  char *copy = DupText("abc");
  EXPECT_STREQ(copy, "abc");
  EXPECT_EQ(StrFree(copy), nullptr);
  EXPECT_EQ(StrFree(nullptr), nullptr);
}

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
    EXPECT_EQ(s.connectTimeout, c.wantConnect);
    EXPECT_EQ(s.timeout, c.wantTimeout);
    EXPECT_EQ(s.readSize, c.wantReadsize);
  }
  EXPECT_EQ(ToMillis(30), 30000);
  EXPECT_EQ(ToMillis(4000000), INT32_MAX);
}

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
    EXPECT_STREQ(s.proxyHost, c.host);
    EXPECT_EQ(s.proxyPort, c.port);
    EXPECT_STREQ(s.proxyUser, c.user);
    EXPECT_STREQ(s.proxyPassword, c.pswd);
    EXPECT_EQ(s.proxySet, 1);
  }
  // A host of more than 255 characters is cut, and the port field starts with the 256th.
  std::string tooLong = std::string(255, 'p') + "8080:u";
  KHCSetProxy(tooLong.c_str(), nullptr);
  Settings s = CurrentSettings();
  EXPECT_EQ(strlen(s.proxyHost), 255u);
  EXPECT_EQ(s.proxyPort, 8080);
  EXPECT_STREQ(s.proxyUser, "u");
  // No proxy setting: no proxy, and the exclusion list is ignored.
  KHCSetProxy(nullptr, "a,b");
  s = CurrentSettings();
  EXPECT_STREQ(s.proxyHost, "");
  EXPECT_EQ(s.proxyPort, 0);
  EXPECT_EQ(s.proxyExclusions[0], '\0');
  EXPECT_EQ(s.proxySet, 1);
}

// Both forms of a proxy setting, read by the one function that KHCSetProxy and the
// session's note share: the same host, port, user and password, and a shown text that
// never holds the password.
TEST(KhcProxySetting, BothFormsGiveTheSameFieldsAndHideThePassword) {
  const std::string user40(40, 'u');
  const std::string user31 = user40.substr(9);
  const std::string password40(40, 'w');
  const std::string password31 = password40.substr(9);
  const std::string longCredentials = "http://" + user40 + ":" + password40 + "@p:1";
  const std::string longShown = "http://" + user40 + "@p:1";
  struct {
    const char *text;
    const char *host;
    uint16_t port;
    const char *user;
    const char *password;
    const char *shown;
  } cases[] = {
      {"proxy.example:3128:user:password", "proxy.example", 3128, "user", "password",
       "proxy.example:3128:user"},
      {"http://user:password@proxy.example:3128/", "proxy.example", 3128, "user", "password",
       "http://user@proxy.example:3128/"},
      {"HTTP://user:password@proxy.example:3128", "proxy.example", 3128, "user", "password",
       "HTTP://user@proxy.example:3128"},
      {"http://proxy.example/", "proxy.example", 80, "", "", "http://proxy.example/"},
      {"http://proxy.example", "proxy.example", 80, "", "", "http://proxy.example"},
      {"http://proxy.example:/", "proxy.example", 80, "", "", "http://proxy.example:/"},
      {"http://proxy.example:0", "proxy.example", 80, "", "", "http://proxy.example:0"},
      {"http://user@proxy.example:8080", "proxy.example", 8080, "user", "",
       "http://user@proxy.example:8080"},
      {"http://:secret@proxy.example:8080/", "proxy.example", 8080, "", "secret",
       "http://proxy.example:8080/"},
      // Escapes are decoded in the credentials; a '@' written bare ends them at the last one.
      {"http://us%65r:p%40ss%3Aword@proxy.example:3128/", "proxy.example", 3128, "user",
       "p@ss:word", "http://us%65r@proxy.example:3128/"},
      {"http://user:p@ss@proxy.example:3128/", "proxy.example", 3128, "user", "p@ss",
       "http://user@proxy.example:3128/"},
      {"http://user:pw%00x%zz@p:1", "p", 1, "user", "pw%00x%zz", "http://user@p:1"},
      // Nothing after the first '/' is read (it cannot hold credentials).
      {"http://proxy.example:3128/path@x:9", "proxy.example", 3128, "", "",
       "http://proxy.example:3128/path@x:9"},
      {"http://proxy.example:3128:u:p", "proxy.example", 3128, "", "",
       "http://proxy.example:3128:u:p"},
      // Another scheme is no proxy this client speaks to; its password stays hidden all
      // the same.
      {"https://user:password@proxy.example:3128/", "", 80, "", "",
       "https://user@proxy.example:3128/"},
      {"socks5://user:password@proxy.example:1080", "", 80, "", "",
       "socks5://user@proxy.example:1080"},
      // Limits: user and password 31 characters in both forms.
      {longCredentials.c_str(), "p", 1, user31.c_str(), password31.c_str(), longShown.c_str()},
      {"h:81:u:se:cret", "h", 81, "u", "se:cret", "h:81:u"},
      {"first", "first", 80, "", "", "first"},
      {"", "", 80, "", "", ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    ProxySetting setting;
    memset(&setting, 'x', sizeof setting);
    ParseProxySetting(c.text, &setting);
    EXPECT_STREQ(setting.host, c.host);
    EXPECT_EQ(setting.port, c.port);
    EXPECT_STREQ(setting.user, c.user);
    EXPECT_STREQ(setting.password, c.password);
    EXPECT_STREQ(setting.shown, c.shown);
    if (c.password[0] != '\0') {
      EXPECT_EQ(std::string(setting.shown).find(c.password), std::string::npos);
    }
    // KHCSetProxy keeps what the function read.
    KHCSetProxy(c.text, nullptr);
    Settings s = CurrentSettings();
    EXPECT_STREQ(s.proxyHost, c.host);
    EXPECT_EQ(s.proxyPort, c.port);
    EXPECT_STREQ(s.proxyUser, c.user);
    EXPECT_STREQ(s.proxyPassword, c.password);
  }
  ProxySetting none;
  ParseProxySetting(nullptr, &none);
  EXPECT_STREQ(none.host, "");
  EXPECT_EQ(none.port, 0);
  EXPECT_STREQ(none.shown, "");
  KHCSetProxy(nullptr, nullptr);
}

TEST(KhcSettings, ExclusionListIsBoundedAndEndsWithAnEmptyName) {
  KHCSetProxy("p:1", "one,two, three");
  Settings s = CurrentSettings();
  EXPECT_EQ(std::string(s.proxyExclusions, 16), std::string("one\0two\0 three\0\0", 16));
  const std::string huge(400, 'x');
  KHCSetProxy("p:1", huge.c_str());
  s = CurrentSettings();
  EXPECT_EQ(strlen(s.proxyExclusions), 254u);
  EXPECT_EQ(s.proxyExclusions[254], '\0');
  EXPECT_EQ(s.proxyExclusions[255], '\0');
}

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
