// The HTTP client through the real shared library against nginx listening on ::1 only
// (plain and TLS) and tinyproxy: documents reached by an IPv6 address in the URL, by a name
// that has only an IPv6 address, and by a name whose IPv6 address refuses so that its IPv4
// address serves; through a proxy to an IPv6 origin, plain and in a CONNECT tunnel; and a
// certificate that does not name the address refused.  The names resolve through this
// program's own getaddrinfo (support/fake_resolver.h); /etc/hosts is not touched.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "integration/peers.h"
#include "kgw/khttpc.h"
#include "support/fake_resolver.h"
#include "support/scripted_server.h"

namespace {

using kgw::test::FakeHosts;
using kgw::test::Nginx;
using kgw::test::NginxConfig;
using kgw::test::TempDir;
using kgw::test::TestPki;
using kgw::test::Tinyproxy;
using kgw::test::TinyproxyConfig;
using Clock = std::chrono::steady_clock;

constexpr const char *kAgent = "Korvane-Page-Fetch/2.4";

struct Result {
  int rc = 0;
  std::string body;
  std::string peer;  // the address the connection reached, as KSGetPeerAddress tells it
};

// Two authorities of one process (its trust store is read once): the server certificate of
// `Good()` names v6only.test and ::1, the one of `Other()` names localhost and 127.0.0.1
// only.  Both authorities are trusted, so only the names decide.
const TestPki &Good() {
  static const TestPki ca(std::vector<std::string>{"v6only.test"}, std::vector<std::string>{"::1"});
  return ca;
}
const TestPki &Other() {
  static const TestPki ca(std::vector<std::string>{"localhost"},
                         std::vector<std::string>{"127.0.0.1"});
  return ca;
}
const std::string &TrustBundle() {
  static const TempDir dir;
  static const std::string file = dir.Write(
      "bundle.pem", kgw::test::ReadFile(Good().caFile()) + kgw::test::ReadFile(Other().caFile()));
  return file;
}

class KhcIpv6Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    KGW_REQUIRE_PEERS("nginx", "tinyproxy", "openssl");
    KGW_REQUIRE_IPV6_LOOPBACK();
    unsetenv("KORVANE_GWY_PROXY_FLAG");
    KHCSetProxy(nullptr, nullptr);
    KHCSetOptions(5, 10, 0);
    FakeHosts::Clear();
    FakeHosts::Set("v6only.test", {"::1"});
    docs_ = std::make_unique<TempDir>();
    docs_->Write("five.txt", "hello");
    docs_->Write("dir/five.txt", "dir hello");
    NginxConfig config;
    config.docRoot = docs_->path();
    config.tls = &Good();
    config.ipv6 = true;
    config.serverDirectives =
        "location = /moved { return 302 http://[::1]:$PORT/dir/five.txt; }\n"
        "location = /moved-rel { absolute_redirect off; return 302 /dir/five.txt; }\n";
    nginx_ = std::make_unique<Nginx>(config);
    setenv("KSSL_CA_FILE", TrustBundle().c_str(), 1);
    ASSERT_EQ(KHCNew(&client_), 0);
  }
  void TearDown() override {
    KHCFree(client_);
    FakeHosts::Clear();
  }

  std::string Url(const char *scheme, const std::string &host, uint16_t port,
                  const std::string &path) const {
    return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
  }

  Result Fetch(const std::string &url) {
    Result r;
    r.rc = KHCGet(client_, url.c_str(), kAgent, nullptr, nullptr);
    if (r.rc == 0) {
      char text[KS_ADDRESS_TEXT];
      int family = 0;
      if (KSGetPeerAddress(client_->socket, &family, text, sizeof text) == KS_OK)
        r.peer = std::to_string(family) + " " + text;
    }
    while (r.rc == 0) {
      KHCChunk chunk;
      int state = KHCService(client_, &chunk, 90000);
      if (chunk.data != nullptr) r.body.append(reinterpret_cast<const char *>(chunk.data), chunk.length);
      if (state <= 0) {
        r.rc = state;
        break;
      }
    }
    return r;
  }

  std::unique_ptr<TempDir> docs_;
  std::unique_ptr<Nginx> nginx_;
  KHCClient *client_ = nullptr;
};

TEST_F(KhcIpv6Peers, PlainDocumentByAddressAndByANameWithOnlyAnIpv6Address) {
  const uint16_t port = nginx_->port();
  struct {
    std::string url, hostHeader;
  } cases[] = {
      {Url("http", "[::1]", port, "/five.txt"), "[::1]:" + std::to_string(port)},
      {Url("http", "v6only.test", port, "/five.txt"), "v6only.test:" + std::to_string(port)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    Result r = Fetch(c.url);
    EXPECT_EQ(r.rc, KHC_DONE);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.peer, "6 ::1");
    const std::string line = "GET /five.txt HTTP/1.0|" + c.hostHeader + "|-|-|200";
    EXPECT_NE(nginx_->AccessLogWith(line).find(line), std::string::npos) << nginx_->AccessLog();
  }
  // Redirects to a literal, absolute and relative, stay on it.
  for (const char *path : {"/moved", "/moved-rel"}) {
    SCOPED_TRACE(path);
    Result r = Fetch(Url("http", "[::1]", port, path));
    EXPECT_EQ(r.rc, KHC_DONE);
    EXPECT_EQ(r.body, "dir hello");
  }
}

TEST_F(KhcIpv6Peers, ANameWhoseIpv6AddressRefusesIsReachedOverIpv4) {
  // An IPv4-only server; the name's first address, ::1, has nobody on that port.
  NginxConfig config;
  config.docRoot = docs_->path();
  Nginx v4(config);
  ASSERT_FALSE(kgw::test::WaitAccepting(v4.port(), 0, true)) << "::1 answers on that port";
  FakeHosts::Set("dual.test", {"::1", "127.0.0.1"});
  KHCSetOptions(5, 10, 0);
  auto start = Clock::now();
  Result r = Fetch(Url("http", "dual.test", v4.port(), "/five.txt"));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));  // within the 5 s time-out
  EXPECT_EQ(r.rc, KHC_DONE);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.peer, "4 127.0.0.1");
  EXPECT_EQ(FakeHosts::Lookups("dual.test"), 1);
}

TEST_F(KhcIpv6Peers, HttpsByAddressAndByNameVerifiesTheCertificate) {
  const uint16_t port = nginx_->tlsPort();
  for (const std::string host : {"[::1]", "v6only.test"}) {
    SCOPED_TRACE(host);
    Result r = Fetch(Url("https", host, port, "/dir/five.txt"));
    EXPECT_EQ(r.rc, KHC_DONE);
    EXPECT_EQ(r.body, "dir hello");
    EXPECT_EQ(r.peer, "6 ::1");
  }
}

TEST_F(KhcIpv6Peers, HttpsRefusedWhenTheCertificateDoesNotNameTheAddress) {
  NginxConfig config;
  config.docRoot = docs_->path();
  config.tls = &Other();  // trusted, but for localhost and 127.0.0.1 only
  config.ipv6 = true;
  Nginx wrong(config);
  for (const std::string host : {"[::1]", "v6only.test"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Fetch(Url("https", host, wrong.tlsPort(), "/five.txt")).rc, KHC_ERR_FAILED);
  }
  // The same server is accepted where the name fits, so the refusal was the name's.
  FakeHosts::Set("localhost", {"::1"});
  Result r = Fetch(Url("https", "localhost", wrong.tlsPort(), "/five.txt"));
  EXPECT_EQ(r.rc, KHC_DONE);
  EXPECT_EQ(r.body, "hello");
}

TEST_F(KhcIpv6Peers, ThroughTinyproxyToAnIpv6OriginPlainAndInATunnel) {
  // The origin is ::1 written out in full: the fixed exception covers the text "::1" only,
  // so this one goes to the proxy, which reaches nginx on ::1.
  const std::string origin = "[0:0:0:0:0:0:0:1]";
  for (bool proxyOnIpv6 : {false, true}) {
    SCOPED_TRACE(proxyOnIpv6 ? "proxy on [::1]" : "proxy on 127.0.0.1");
    TinyproxyConfig pc;
    pc.connectPorts = {nginx_->tlsPort()};
    pc.basicAuth = {"puser", "ppass"};
    pc.ipv6 = proxyOnIpv6;
    Tinyproxy proxy(pc);
    const std::string at = proxyOnIpv6 ? "[::1]:" : "127.0.0.1:";
    KHCSetProxy((at + std::to_string(proxy.port()) + ":puser:ppass").c_str(), nullptr);
    const std::string proxyPeer = proxyOnIpv6 ? "6 ::1" : "4 127.0.0.1";

    Result plain = Fetch(Url("http", origin, nginx_->port(), "/five.txt"));
    EXPECT_EQ(plain.rc, KHC_DONE) << proxy.Log();
    EXPECT_EQ(plain.body, "hello");
    EXPECT_EQ(client_->proxied, 1);
    EXPECT_EQ(plain.peer, proxyPeer);

    Result tunnel = Fetch(Url("https", origin, nginx_->tlsPort(), "/dir/five.txt"));
    EXPECT_EQ(tunnel.rc, KHC_DONE) << proxy.Log();
    EXPECT_EQ(tunnel.body, "dir hello");
    EXPECT_EQ(client_->proxied, 1);
    EXPECT_EQ(tunnel.peer, proxyPeer);
    EXPECT_NE(proxy.Log().find("CONNECT"), std::string::npos) << proxy.Log();
  }
  // Both requests named the origin in brackets, inside the tunnel too.
  for (uint16_t port : {nginx_->port(), nginx_->tlsPort()}) {
    const std::string host = origin + ":" + std::to_string(port);
    EXPECT_NE(nginx_->AccessLogWith("|" + host + "|").find("|" + host + "|"), std::string::npos)
        << nginx_->AccessLog();
  }
}

}  // namespace
