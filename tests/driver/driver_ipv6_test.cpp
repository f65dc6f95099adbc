// IPv6 as a host sees it: the proxy note of a setting that names an IPv6 proxy, credentials
// for a request to an IPv6 address (matched by address, or through a name's forward
// look-up), and a web document fetched from ::1 with the fields derived from its URL as
// written.  Test names resolve through this program's own getaddrinfo (fake_resolver.h).

#include <cstring>

#include "driver_fixture.h"
#include "support/fake_resolver.h"
#include "support/scripted_server.h"

namespace kgw::drvtest {
namespace {

using namespace std::chrono_literals;
using kgw::test::FakeHosts;
using kgw::test::Script;
using kgw::test::ScriptedServer;

using AuthFn = int16_t (*)(void *, const char *, uint16_t, const char *, char *, uint16_t,
                           char *, uint16_t);

void ClearEnvironment() {
  for (const char *name :
       {"HTTP_PROXY", "HTTP_NOPROXY", "HTTP_TIMEOUT", "AUTHFILE", "HTTP_AUTHFILE"})
    unsetenv(name);
}

TEST(DriverIpv6, ProxyNoteOfAnIpv6ProxyStillHidesThePassword) {
  ClearEnvironment();
  const struct {
    const char *setting, *note;
  } cases[] = {
      {"[fd00:1:2:3::1]:3128:user:secret", "Using proxy: [fd00:1:2:3::1]:3128:user"},
      {"[fd00::1]:3128", "Using proxy: [fd00::1]:3128"},
      {"[::1]", "Using proxy: [::1]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.setting);
    Collection coll(std::string("HTTP_PROXY=") + c.setting, "");
    auto host = LoadHost();
    ASSERT_TRUE(host);
    ASSERT_EQ(host->SessionNew(&coll), 0);
    EXPECT_EQ(Texts(host->Messages(16)), std::vector<std::string>{c.note});
    EXPECT_EQ(host->SessionFree(), 0);
  }
}

TEST(DriverIpv6, CredentialsForAnIpv6AddressMatchTheSameAddressOrANameThatResolvesToIt) {
  ClearEnvironment();
  FakeHosts::Clear();
  FakeHosts::Set("v6only.test", {"::1"});
  FakeHosts::Set("dual.test", {"fd00::9", "127.0.0.1", "::1"});
  FakeHosts::Set("v4only.test", {"127.0.0.1"});
  TempTree tree;
  const std::string file = tree.Write(
      "auth.txt",
      "[::1]:8080 realmA six pw6\n"
      "0:0:0:0:0:0:0:1 realmB bare pwb\n"  // without brackets: no port, so 80
      "v6only.test:8081 realmC named pwn\n"
      "[FD00::5]:8080 realmA other pwo\n"
      "127.0.0.1:8080 realmA four pw4\n"
      "dual.test:8082 realmD dual pwd\n"
      "v4only.test:8083 realmE four pwe\n"
      "nowhere.test:8084 realmF none pwf\n");
  Collection coll("AUTHFILE=" + file, "");
  auto host = LoadHost();
  ASSERT_TRUE(host);
  ASSERT_EQ(host->SessionNew(&coll), 0);
  auto fn = reinterpret_cast<AuthFn>(host->library().Symbol("KpfAuthFunc"));
  ASSERT_NE(fn, nullptr);
  const struct {
    const char *host;
    uint16_t port;
    const char *realm;
    int16_t rc;
    const char *user;
  } cases[] = {
      {"::1", 8080, "realmA", 0, "six"},
      {"0:0::1", 8080, "REALMA", 0, "six"},  // the same address written another way
      {"::1", 80, "realmB", 0, "bare"},
      {"::1", 8081, "realmC", 0, "named"},   // a name whose only address is ::1
      {"::1", 8082, "realmD", 0, "dual"},    // one of the name's addresses
      {"fd00::5", 8080, "realmA", 0, "other"},
      {"fd00::6", 8080, "realmA", -2, ""},
      {"::1", 8083, "realmE", -2, ""},       // the name has an IPv4 address only
      {"::1", 8084, "realmF", -2, ""},       // the name does not resolve
      {"::1", 8081, "realmA", -2, ""},       // right host, wrong port
      {"127.0.0.1", 8080, "realmA", 0, "four"},  // IPv4 requests as before
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port) + " " + c.realm);
    char user[128], password[128];
    std::memset(user, 'u', sizeof user);
    std::memset(password, 'p', sizeof password);
    EXPECT_EQ(fn(host->driver(), c.host, c.port, c.realm, user, sizeof user, password,
                 sizeof password),
              c.rc);
    if (c.rc == 0) {
      EXPECT_STREQ(user, c.user);
    } else {
      EXPECT_EQ(user[0], 'u');  // nothing written without a match
    }
  }
  EXPECT_EQ(host->SessionFree(), 0);
  FakeHosts::Clear();
}

TEST(DriverIpv6, DocumentAtAnIpv6AddressIsFetchedWithCredentialsAndKeepsItsUrl) {
  KGW_REQUIRE_IPV6_LOOPBACK();
  ClearEnvironment();
  kgw::test::ServerOptions v6;
  v6.ipv6 = true;
  ScriptedServer server(
      Script()
          .Accept().ExpectHead()
          .Send("HTTP/1.0 401 Who\r\nWWW-Authenticate: Basic realm=\"Six\"\r\n\r\n").Close()
          .Accept().ExpectHead()
          .Send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfrom six").Close(),
      v6);
  const std::string port = std::to_string(server.port());
  TempTree tree;
  const std::string file = tree.Write("auth.txt", "[::1]:" + port + " Six alice wonderland\n");
  Collection coll("AUTHFILE=" + file, "");
  auto host = LoadHost();
  ASSERT_TRUE(host);
  ASSERT_EQ(host->SessionNew(&coll), 0);
  const std::string url = "http://[::1]:" + port + "/dir/page.txt";
  Document doc;
  DocumentResult r = host->Fetch(url, &coll, &doc);
  ASSERT_EQ(r.rc, 0) << (r.messages.empty() ? "" : r.messages[0].text);
  EXPECT_EQ(r.content, "from six");
  ASSERT_NE(r.Find("URL"), nullptr);
  EXPECT_EQ(r.Find("URL")->value, url);
  ASSERT_NE(r.Find("_PARENTID"), nullptr);
  EXPECT_EQ(r.Find("_PARENTID")->value, "http://[::1]:" + port + "/dir");
  ASSERT_NE(r.Find("Ext"), nullptr);
  EXPECT_EQ(r.Find("Ext")->value, "txt");
  ASSERT_TRUE(server.WaitDone(5s)) << server.Error();
  // base64 of alice:wonderland
  EXPECT_NE(server.Received(1).find("Authorization: Basic YWxpY2U6d29uZGVybGFuZA==\r\n"),
            std::string::npos);
  EXPECT_NE(server.Received(1).find("Host: [::1]:" + port + "\r\n"), std::string::npos);
  EXPECT_EQ(host->SessionFree(), 0);
}

// An entry naming an IPv6 address serves a request by a name when both have the same
// official name, as an entry naming an IPv4 address does: the address's reverse record
// names the machine once that name resolves forward to the address again.  A name that
// merely resolves to the address (anyone may publish such a record for a name of their
// own) is not that machine.
TEST(DriverIpv6, AnEntryNamingAnIpv6AddressServesTheNamesOfThatMachine) {
  ClearEnvironment();
  FakeHosts::Clear();
  FakeHosts::Set("dual.example", {"fd00::2", "192.0.2.9"});
  FakeHosts::SetReverse("fd00::2", "dual.example");
  FakeHosts::Set("six.example", {"fd00::3"});
  FakeHosts::SetReverse("fd00::3", "six.example");
  FakeHosts::Set("borrowed.example", {"fd00::2", "198.51.100.7"});
  FakeHosts::SetReverse("fd00::4", "dual.example");  // a claim that does not resolve back
  TempTree tree;
  const std::string file = tree.Write(
      "auth.txt",
      "[fd00::2]:80 Dual six pw6\n"
      "[fd00::3]:80 Six only pwo\n"
      "[fd00::4]:80 Dual liar pwl\n");
  Collection coll("AUTHFILE=" + file, "");
  auto host = LoadHost();
  ASSERT_TRUE(host);
  ASSERT_EQ(host->SessionNew(&coll), 0);
  auto fn = reinterpret_cast<AuthFn>(host->library().Symbol("KpfAuthFunc"));
  ASSERT_NE(fn, nullptr);
  const struct {
    const char *host;
    const char *realm;
    int16_t rc;
    const char *user;
  } cases[] = {
      {"dual.example", "Dual", 0, "six"},      // the name of a dual-stack machine
      {"dual.example", "DUAL", 0, "six"},
      {"six.example", "Six", 0, "only"},       // a name with IPv6 addresses only
      {"fd00::2", "Dual", 0, "six"},           // the address itself, as before
      {"fd00::4", "Dual", 0, "liar"},
      {"borrowed.example", "Dual", -2, ""},    // resolves to fd00::2, but is not its name
      {"six.example", "Dual", -2, ""},
      {"nowhere.example", "Dual", -2, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.realm);
    char user[128], password[128];
    std::memset(user, 'u', sizeof user);
    std::memset(password, 'p', sizeof password);
    user[sizeof user - 1] = '\0';  // so that a failed case still reads a terminated text
    EXPECT_EQ(fn(host->driver(), c.host, 80, c.realm, user, sizeof user, password,
                 sizeof password),
              c.rc);
    if (c.rc == 0) {
      EXPECT_STREQ(user, c.user);
    } else {
      EXPECT_EQ(user[0], 'u');
    }
  }
  EXPECT_EQ(host->SessionFree(), 0);
  FakeHosts::Clear();
}

// The same through a whole fetch: a request by name whose connection goes to ::1 gets the
// credentials of the entry for [::1].
TEST(DriverIpv6, ADocumentByNameIsFetchedWithTheCredentialsOfItsIpv6Address) {
  KGW_REQUIRE_IPV6_LOOPBACK();
  ClearEnvironment();
  FakeHosts::Clear();
  FakeHosts::Set("dual.test", {"::1", "127.0.0.1"});
  FakeHosts::SetReverse("::1", "dual.test");
  kgw::test::ServerOptions v6;
  v6.ipv6 = true;
  ScriptedServer server(
      Script()
          .Accept().ExpectHead()
          .Send("HTTP/1.0 401 Who\r\nWWW-Authenticate: Basic realm=\"Six\"\r\n\r\n").Close()
          .Accept().ExpectHead()
          .Send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nby name").Close(),
      v6);
  const std::string port = std::to_string(server.port());
  TempTree tree;
  const std::string file = tree.Write("auth.txt", "[::1]:" + port + " Six alice wonderland\n");
  Collection coll("AUTHFILE=" + file, "");
  auto host = LoadHost();
  ASSERT_TRUE(host);
  ASSERT_EQ(host->SessionNew(&coll), 0);
  Document doc;
  DocumentResult r = host->Fetch("http://dual.test:" + port + "/page.txt", &coll, &doc);
  ASSERT_EQ(r.rc, 0) << (r.messages.empty() ? "" : r.messages[0].text);
  EXPECT_EQ(r.content, "by name");
  ASSERT_TRUE(server.WaitDone(5s)) << server.Error();
  EXPECT_NE(server.Received(1).find("Authorization: Basic YWxpY2U6d29uZGVybGFuZA==\r\n"),
            std::string::npos);
  EXPECT_EQ(host->SessionFree(), 0);
  FakeHosts::Clear();
}

// A link-local literal with a zone (RFC 6874: "%25" and the interface) is fetched through
// that interface; the zone stays out of the Host line.  A zone written without its escape,
// or empty, leaves the URL unusable as before.
TEST(DriverIpv6, AnAddressWithAZoneIsFetchedAndTheZoneStaysOutOfTheHostLine) {
  KGW_REQUIRE_IPV6_LOOPBACK();
  ClearEnvironment();
  kgw::test::ServerOptions v6;
  v6.ipv6 = true;
  ScriptedServer server(
      Script()
          .Accept().ExpectHead()
          .Send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nzoned").Close(),
      v6);
  const std::string port = std::to_string(server.port());
  Collection coll("", "");
  auto host = LoadHost();
  ASSERT_TRUE(host);
  ASSERT_EQ(host->SessionNew(&coll), 0);
  {
    Document doc;
    DocumentResult r = host->Fetch("http://[::1%25lo]:" + port + "/z.txt", &coll, &doc);
    ASSERT_EQ(r.rc, 0) << (r.messages.empty() ? "" : r.messages[0].text);
    EXPECT_EQ(r.content, "zoned");
    ASSERT_TRUE(server.WaitDone(5s)) << server.Error();
    EXPECT_EQ(server.Received(0).rfind("GET /z.txt HTTP/1.0\r\n", 0), 0u) << server.Received(0);
    EXPECT_NE(server.Received(0).find("\r\nHost: [::1]:" + port + "\r\n"), std::string::npos)
        << server.Received(0);
  }
  for (const char *bad : {"http://[::1%lo]/", "http://[::1%25]/", "http://[::1%25l/o]/"}) {
    SCOPED_TRACE(bad);
    Document doc;
    EXPECT_EQ(host->Fetch(bad, &coll, &doc).rc, -25);
  }
  EXPECT_EQ(host->SessionFree(), 0);
}

}  // namespace
}  // namespace kgw::drvtest
