// The HTTP client through the real shared library against real peers: nginx (plain HTTP,
// HTTPS with a test authority, Basic authentication, redirects, error statuses, files up
// to 64 MiB), tinyproxy (open and with BasicAuth, CONNECT to the nginx TLS port) and squid
// (a proxy that keeps its clients' connections, for keep-alive).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>
#include <string>

#include "integration/peers.h"
#include "kgw/kgw_diag.h"
#include "kgw/khttpc.h"
#include "support/scripted_server.h"

namespace {

using kgw::test::Nginx;
using kgw::test::NginxConfig;
using kgw::test::Squid;
using kgw::test::SquidConfig;
using kgw::test::TempDir;
using kgw::test::TestPki;
using kgw::test::Tinyproxy;
using kgw::test::TinyproxyConfig;

constexpr const char *kAgent = "Korvane-Page-Fetch/2.4";

// Folds each byte into a 64-bit value by exclusive or and a multiplication that wraps, so the
// order of the bytes matters. The loop variable is unsigned to keep bytes above 0x7f from being
// sign-extended. Results are only compared with others from this function.
uint64_t Fnv1a(const std::string &bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Deterministic bytes that are not the same block repeated.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  // A xorshift generator, whose state must not be zero: shifts and exclusive ors of zero stay
  // zero, and the whole file would be zero bytes. The fixed start makes every call yield the same
  // sequence, so a shorter pattern is a prefix of a longer one, and a lost or misplaced block
  // shows up in a comparison.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// rc is the error that kept the request from starting, or else the last state of KHCService,
// KHC_DONE for a complete document. The body holds what arrived, so it can be partly filled beside
// an error.
struct Result {
  int rc = 0;
  std::string body;
};

// Travels through the callback's void pointer in both directions: user and password go in, the
// number of calls and the realm come out. It has to live until the fetch is over.
struct Creds {
  const char *user;
  const char *password;
  int calls = 0;
  std::string realm;
};

// Notes the call and the realm, then fills in the answer. snprintf cuts the texts to the sizes the
// client gives and always terminates them. With the return value 0 the client goes on and tries
// the credentials.
int16_t GiveCreds(void *arg, const char *, uint16_t, const char *realm, char *user,
                  uint16_t userSize, char *password, uint16_t passwordSize) {
  auto *c = static_cast<Creds *>(arg);
  ++c->calls;
  c->realm = realm;
  snprintf(user, userSize, "%s", c->user);
  snprintf(password, passwordSize, "%s", c->password);
  return 0;
}

class KhcPeers : public ::testing::Test {
 protected:
  // The mode variable, proxy and options belong to the process, so they are set back here in case
  // another test has changed them. The documents and the certificate must exist before nginx is
  // configured with them.
  void SetUp() override {
    KGW_REQUIRE_PEERS("nginx", "tinyproxy", "openssl");
    unsetenv("KORVANE_GWY_PROXY_FLAG");
    KHCSetProxy(nullptr, nullptr);
    KHCSetOptions(5, 10, 0);
    docs_ = std::make_unique<TempDir>();
    docs_->Write("empty.txt", "");
    docs_->Write("five.txt", "hello");
    // 8191 is one byte below 8 KiB and 16385 one above 16 KiB, so neither file ends on a round
    // block boundary.
    docs_->Write("f8191.bin", Pattern(8191));
    docs_->Write("f16385.bin", Pattern(16385));
    docs_->Write("dir/five.txt", "dir hello");
    docs_->Write("private/secret.txt", "the secret");
    // One authority per process: the SSL library loads its trust store once per process.
    static const TestPki ca(std::vector<std::string>{"localhost"}, std::vector<std::string>{});
    // Borrowed from the static object above, which lives until the process ends; the fixture must
    // not delete it.
    ca_ = &ca;
    NginxConfig config;
    config.docRoot = docs_->path();
    config.tls = ca_;
    config.users = {{"alice", "wonderland"}};
    // The names with a dollar sign, such as $PORT, stand for values not known until the server is
    // set up. Turning absolute_redirect off makes nginx send the location as written, which is
    // what gives the client a relative one to resolve. /self points to itself, and /tls-redirect
    // names LOCALHOST so that its target is not exempt from the proxy.
    config.serverDirectives =
        "location = /r301abs { return 301 http://127.0.0.1:$PORT/five.txt; }\n"
        "location = /r302rel { absolute_redirect off; return 302 /five.txt; }\n"
        "location = /dir/r302seg { absolute_redirect off; return 302 five.txt; }\n"
        "location = /self { return 302 http://127.0.0.1:$PORT/self; }\n"
        "location = /tls-redirect { return 302 https://LOCALHOST:$TLSPORT/dir/five.txt; }\n"
        "location = /forbidden { return 403; }\n"
        "location = /error { return 500; }\n"
        "location /private/ { auth_basic \"Test Realm\"; auth_basic_user_file $HTPASSWD; }\n";
    nginx_ = std::make_unique<Nginx>(config);
    // Creating the client does not read this yet, so a test may still replace the value before its
    // first HTTPS request.
    setenv("KSSL_CA_FILE", ca_->caFile().c_str(), 1);
    ASSERT_EQ(KHCNew(&client_), 0);
  }
  void TearDown() override { KHCFree(client_); }

  std::string Http(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_->port()) + path;
  }
  std::string Https(const std::string &host, const std::string &path) const {
    return "https://" + host + ":" + std::to_string(nginx_->tlsPort()) + path;
  }
  void UseProxy(const Tinyproxy &proxy, const std::string &user = "",
                const char *exclusion = nullptr) {
    KHCSetProxy(("127.0.0.1:" + std::to_string(proxy.port()) + user).c_str(), exclusion);
  }
  void UseProxy(const Squid &proxy) {
    KHCSetProxy(("127.0.0.1:" + std::to_string(proxy.port())).c_str(), nullptr);
  }

  // Runs one whole request on the fixture's client, whose fields the test can inspect afterwards.
  // A start that fails skips the loop and its code is returned.
  Result Fetch(const std::string &url, bool head = false, KHCAuthFunc auth = nullptr,
               void *authArg = nullptr) {
    Result r;
    r.rc = head ? KHCHead(client_, url.c_str(), kAgent, auth, authArg)
                : KHCGet(client_, url.c_str(), kAgent, auth, authArg);
    while (r.rc == 0) {
      KHCChunk chunk;
      int state = KHCService(client_, &chunk, 90000);
      // Data is taken before the state is looked at, because the call that reports the end may
      // still deliver bytes. They are copied at once, so nothing depends on the chunk after the
      // next call.
      if (chunk.data != nullptr) r.body.append(reinterpret_cast<const char *>(chunk.data), chunk.length);
      if (state <= 0) {
        r.rc = state;
        break;
      }
    }
    return r;
  }

  // Members are destroyed in reverse order, so the server object goes before the directory it
  // serves from.
  std::unique_ptr<TempDir> docs_;
  const TestPki *ca_ = nullptr;
  std::unique_ptr<Nginx> nginx_;
  KHCClient *client_ = nullptr;
};

// Stands outside the fixture, so it also runs on a machine without the servers. A program that is
// present, here sh, must not be listed among the missing ones.
TEST(KgwPeers, MissingProgramsAreNamedWithWhatToInstall) {
  EXPECT_EQ(kgw::test::MissingPeers({"sh"}), "");
  const std::string why = kgw::test::MissingPeers({"sh", "kgw-no-such-program"});
  EXPECT_NE(why.find("kgw-no-such-program"), std::string::npos);
  EXPECT_EQ(why.find("sh,"), std::string::npos);
  EXPECT_NE(why.find("nginx"), std::string::npos);  // the packages to install
}

// --- nginx, plain HTTP ----------------------------------------------------------------------

TEST_F(KhcPeers, FilesOfEverySizeArriveIntact) {
  struct {
    const char *name;
    size_t size;
    const char *type;
  } cases[] = {{"empty.txt", 0, "text/plain"},
               {"five.txt", 5, "text/plain"},
               {"f8191.bin", 8191, "application/octet-stream"},
               {"f16385.bin", 16385, "application/octet-stream"}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Fetch(Http(std::string("/") + c.name));
    // Asserted rather than expected: after a failed fetch the checks of the header fields would
    // only add noise.
    ASSERT_EQ(r.rc, KHC_DONE);
    EXPECT_EQ(r.body, kgw::test::ReadFile(docs_->path() + "/" + c.name));
    EXPECT_EQ(r.body.size(), c.size);
    KHCInfo info;
    KHCGetInfo(client_, &info);
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.contentLength, c.size);
    EXPECT_STREQ(info.contentType, c.type);
    // Must stop the test on null, since the next line builds a string from the pointer.
    ASSERT_NE(info.lastModified, nullptr);
    EXPECT_NE(std::string(info.lastModified).find(" GMT"), std::string::npos);
  }
}

TEST_F(KhcPeers, SixtyFourMebibytesArriveIntact) {
  // 64 shifted left by 20 is 67,108,864 bytes. Size and hash are compared instead of the strings,
  // so a failure does not print both bodies.
  const std::string big = Pattern(64u << 20);
  docs_->Write("big.bin", big);
  Result r = Fetch(Http("/big.bin"));
  ASSERT_EQ(r.rc, KHC_DONE);
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_EQ(Fnv1a(r.body), Fnv1a(big));
  EXPECT_EQ(client_->contentLength, big.size());
}

// The announced length of 8191 is kept although no body follows, and the client must finish
// without waiting for those bytes.
TEST_F(KhcPeers, HeadRequest) {
  Result r = Fetch(Http("/f8191.bin"), true);
  EXPECT_EQ(r.rc, KHC_DONE);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(client_->contentLength, 8191u);
  EXPECT_NE(nginx_->AccessLogWith("HEAD /f8191.bin HTTP/1.0|127.0.0.1:")
                .find("HEAD /f8191.bin HTTP/1.0|127.0.0.1:"),
            std::string::npos);
}

// 403 and 404 have codes of their own, and 500 ends in the general one. So does /self, which shows
// that a chain of redirects is given up at some point instead of being followed for ever.
TEST_F(KhcPeers, ErrorStatuses) {
  struct {
    const char *path;
    int rc;
  } cases[] = {{"/forbidden", KHC_ERR_FORBIDDEN},
               {"/missing.txt", KHC_ERR_NOTFOUND},
               {"/error", KHC_ERR_FAILED},
               {"/self", KHC_ERR_FAILED}};
  for (auto &c : cases) EXPECT_EQ(Fetch(Http(c.path)).rc, c.rc) << c.path;
}

// The two five.txt files differ in content, so the body tells which was fetched: "five.txt" seen
// from /dir/r302seg has to become dir/five.txt. The client keeps the final path without its
// leading slash.
TEST_F(KhcPeers, Redirects) {
  struct {
    const char *path;
    const char *body;
    const char *finalPath;
  } cases[] = {{"/r301abs", "hello", "five.txt"},
               {"/r302rel", "hello", "five.txt"},
               {"/dir/r302seg", "dir hello", "dir/five.txt"}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    Result r = Fetch(Http(c.path));
    EXPECT_EQ(r.rc, KHC_DONE);
    EXPECT_EQ(r.body, c.body);
    EXPECT_STREQ(client_->path, c.finalPath);
  }
}

TEST_F(KhcPeers, BasicAuthentication) {
  Creds good{"alice", "wonderland", 0, {}};
  Result r = Fetch(Http("/private/secret.txt"), false, GiveCreds, &good);
  EXPECT_EQ(r.rc, KHC_DONE);
  EXPECT_EQ(r.body, "the secret");
  EXPECT_EQ(good.calls, 1);
  EXPECT_EQ(good.realm, "Test Realm");
  Creds bad{"alice", "wrong", 0, {}};
  EXPECT_EQ(Fetch(Http("/private/secret.txt"), false, GiveCreds, &bad).rc, KHC_ERR_UNAUTHORIZED);
  // Wrong credentials are tried once. The second 401 ends the request instead of asking the
  // callback again, which would loop with a callback that gives the same answer each time.
  EXPECT_EQ(bad.calls, 1);
  EXPECT_EQ(Fetch(Http("/private/secret.txt")).rc, KHC_ERR_UNAUTHORIZED);  // no callback
}

// --- nginx, HTTPS -----------------------------------------------------------------------------

TEST_F(KhcPeers, HttpsVerifiedWithTheTestAuthority) {
  ASSERT_EQ(KHCGet(client_, Https("localhost", "/five.txt").c_str(), kAgent, nullptr, nullptr), 0);
  EXPECT_EQ(client_->state, KHC_SSL_CONNECT);
  KHCChunk chunk;
  EXPECT_EQ(KHCService(client_, &chunk, 90000), KHC_SEND_REQUEST);  // the handshake
  // The session belongs to the connection the transfer borrowed, and the client shows it.
  ASSERT_NE(client_->connection, nullptr);
  EXPECT_NE(client_->ssl, nullptr);
  std::string body;
  int state;
  while ((state = KHCService(client_, &chunk, 90000)) > 0)
    if (chunk.data) body.append(reinterpret_cast<const char *>(chunk.data), chunk.length);
  if (chunk.data) body.append(reinterpret_cast<const char *>(chunk.data), chunk.length);
  EXPECT_EQ(state, KHC_DONE);
  EXPECT_EQ(body, "hello");
  {
    const std::string line = "GET /five.txt HTTP/1.0|localhost:" + std::to_string(nginx_->tlsPort()) + "|-|-|200";
    const std::string log = nginx_->AccessLogWith(line);
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  // Once the transfer has given its connection back, the client holds neither socket nor
  // session; a second document on the same client gets a connection of its own.
  EXPECT_EQ(client_->ssl, nullptr);
  EXPECT_EQ(client_->socket, nullptr);
  KHCSetOptions(5, 10, 0);
  Result again = Fetch(Https("localhost", "/dir/five.txt"));
  EXPECT_EQ(again.rc, KHC_DONE);
  EXPECT_EQ(again.body, "dir hello");
  EXPECT_EQ(client_->ssl, nullptr);
}

TEST_F(KhcPeers, HttpsRefusedWithTheWrongHostName) {
  // The certificate names localhost only; 127.0.0.1 is the same server under another name.
  EXPECT_EQ(Fetch(Https("127.0.0.1", "/five.txt")).rc, KHC_ERR_FAILED);
}

// Needs a process of its own (as every case has under CTest): the trust store is read at the
// first SSL session of the process.
TEST_F(KhcPeers, HttpsRefusedWithAnotherAuthority) {
  // An authority that did not sign nginx's certificate. Its file replaces the fixture's before any
  // session has been opened.
  TestPki other;
  setenv("KSSL_CA_FILE", other.caFile().c_str(), 1);
  EXPECT_EQ(Fetch(Https("localhost", "/five.txt")).rc, KHC_ERR_FAILED);
}

// --- tinyproxy --------------------------------------------------------------------------------

TEST_F(KhcPeers, PlainGetThroughTheOpenProxy) {
  Tinyproxy proxy(TinyproxyConfig{});
  UseProxy(proxy);
  // LOCALHOST is not covered by the fixed exception of localhost and 127.0.0.1.
  const std::string url = "http://LOCALHOST:" + std::to_string(nginx_->port()) + "/five.txt";
  Result r = Fetch(url);
  EXPECT_EQ(r.rc, KHC_DONE);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(client_->proxied, 1);
  // The proxy's own log confirms the route independently of the client's flag.
  EXPECT_NE(proxy.Log().find("LOCALHOST"), std::string::npos) << proxy.Log();
}

TEST_F(KhcPeers, PlainGetThroughTheAuthenticatingProxy) {
  Tinyproxy proxy(TinyproxyConfig{{}, {"puser", "ppass"}});
  const std::string url = "http://LOCALHOST:" + std::to_string(nginx_->port()) + "/five.txt";
  UseProxy(proxy, ":puser:ppass");
  Result r = Fetch(url);
  EXPECT_EQ(r.rc, KHC_DONE);
  EXPECT_EQ(r.body, "hello");
  // The proxy's credentials stay with the proxy.
  const std::string log = nginx_->AccessLogWith("GET /five.txt HTTP/1.0|");
  EXPECT_NE(log.find("GET /five.txt HTTP/1.0|"), std::string::npos);
  EXPECT_EQ(log.find("Basic"), std::string::npos) << log;
  UseProxy(proxy, ":puser:wrong");
  // This proxy answers a plain request with wrong credentials by 401, not 407.
  EXPECT_EQ(Fetch(url).rc, KHC_ERR_UNAUTHORIZED);
}

// A refused CONNECT ends in KHC_ERR_SSLCONNECT, before any TLS with the origin, unlike a plain
// request, where the proxy's status is mapped like any other reply. The successful rows also show
// that LOCALHOST passes for the certificate's localhost, so the name is compared without regard to
// case.
TEST_F(KhcPeers, HttpsThroughConnectTunnel) {
  struct {
    const char *name;
    std::pair<std::string, std::string> proxyAuth;
    std::string user;
    int rc;
  } cases[] = {{"open proxy", {}, "", KHC_DONE},
               {"proxy with user", {"puser", "ppass"}, ":puser:ppass", KHC_DONE},
               {"proxy user missing", {"puser", "ppass"}, "", KHC_ERR_SSLCONNECT},
               {"proxy password wrong", {"puser", "ppass"}, ":puser:nope", KHC_ERR_SSLCONNECT}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new proxy for each row, because its user is part of its configuration; the port is
    // therefore read again for the setting.
    Tinyproxy proxy(TinyproxyConfig{{nginx_->tlsPort()}, c.proxyAuth});
    KHCSetProxy(("127.0.0.1:" + std::to_string(proxy.port()) + c.user).c_str(), nullptr);
    Result r = Fetch(Https("LOCALHOST", "/five.txt"));
    EXPECT_EQ(r.rc, c.rc);
    if (c.rc == KHC_DONE) {
      EXPECT_EQ(r.body, "hello");
      EXPECT_EQ(client_->proxied, 1);
    }
  }
  // Inside the tunnel the request is in origin form and carries no proxy credentials.
  {
    const std::string line = "GET /five.txt HTTP/1.0|LOCALHOST:" + std::to_string(nginx_->tlsPort()) + "|-|-|200";
    const std::string log = nginx_->AccessLogWith(line);
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  // Looks through the whole log, so it covers the requests of all rows.
  EXPECT_EQ(nginx_->AccessLog().find("Basic"), std::string::npos);
}

TEST_F(KhcPeers, ConnectOnlyToAllowedPorts) {
  Tinyproxy proxy(TinyproxyConfig{{nginx_->tlsPort()}, {}});
  UseProxy(proxy);
  // A CONNECT to the plain port is refused by the proxy.
  const std::string url = "https://LOCALHOST:" + std::to_string(nginx_->port()) + "/five.txt";
  EXPECT_EQ(Fetch(url).rc, KHC_ERR_SSLCONNECT);
}

// The scheme changes on the way: the first request goes to the proxy as plain HTTP, and the second
// needs a CONNECT to the TLS port, which is why that port is allowed.
TEST_F(KhcPeers, RedirectFromPlainToHttpsThroughTheProxy) {
  Tinyproxy proxy(TinyproxyConfig{{nginx_->tlsPort()}, {}});
  UseProxy(proxy);
  Result r = Fetch("http://LOCALHOST:" + std::to_string(nginx_->port()) + "/tls-redirect");
  EXPECT_EQ(r.rc, KHC_DONE);
  EXPECT_EQ(r.body, "dir hello");
  EXPECT_EQ(client_->isSSL, 1);
  EXPECT_EQ(client_->proxied, 1);
}

TEST_F(KhcPeers, HttpsRedirectThroughTheProxyOpensASecondTunnel) {
  Tinyproxy proxy(TinyproxyConfig{{nginx_->tlsPort()}, {}});
  UseProxy(proxy);
  Result r = Fetch(Https("LOCALHOST", "/tls-redirect"));
  EXPECT_EQ(r.rc, KHC_DONE);
  EXPECT_EQ(r.body, "dir hello");
  EXPECT_EQ(client_->followUps, 1);
  const std::string log = proxy.Log();
  size_t first = log.find("CONNECT LOCALHOST:" + std::to_string(nginx_->tlsPort()));
  ASSERT_NE(first, std::string::npos) << log;
  // The search resumes one character after the first hit, so it can only succeed on a second
  // CONNECT. One tunnel reused for both requests would fail here.
  EXPECT_NE(log.find("CONNECT LOCALHOST:" + std::to_string(nginx_->tlsPort()), first + 1),
            std::string::npos)
      << log;
}

TEST_F(KhcPeers, ProxyDownInModeZeroFallsBackToDirect) {
  // A connect limit of one second keeps the wait for the silent proxy short.
  KHCSetOptions(1, 10, 0);
  kgw::test::UnansweringPort deadProxy;
  KHCSetProxy(("127.0.0.1:" + std::to_string(deadProxy.port()) + ":puser:ppass").c_str(),
              nullptr);
  Result r = Fetch("http://LOCALHOST:" + std::to_string(nginx_->port()) + "/five.txt");
  EXPECT_EQ(r.rc, KHC_DONE);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(client_->proxied, 0);
  {
    // The log line has the path alone after GET and the origin's own host, and no credentials: the
    // request was made anew for the direct route.
    const std::string line = "GET /five.txt HTTP/1.0|LOCALHOST:" + std::to_string(nginx_->port()) + "|-|-|200";
    const std::string log = nginx_->AccessLogWith(line);
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
}

TEST_F(KhcPeers, ModesOneAndTwoGoDirect) {
  // The proxy would refuse every request (its user is not configured here), so a success
  // shows that it was not used.
  Tinyproxy proxy(TinyproxyConfig{{}, {"puser", "ppass"}});
  UseProxy(proxy);
  const std::string url = "http://LOCALHOST:" + std::to_string(nginx_->port()) + "/five.txt";
  // This has to fail first; otherwise the successes below would not prove that the proxy was left
  // out.
  EXPECT_EQ(Fetch(url).rc, KHC_ERR_FAILED);  // mode 0: through the proxy, which says 407
  for (const char *mode : {"1", "2"}) {
    SCOPED_TRACE(mode);
    setenv("KORVANE_GWY_PROXY_FLAG", mode, 1);
    Result r = Fetch(url);
    EXPECT_EQ(r.rc, KHC_DONE);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(client_->proxied, 0);
  }
  unsetenv("KORVANE_GWY_PROXY_FLAG");
}

// The proxy demands a user that is not configured, so a success can only come from a direct
// connection. The same host, Localhost, is fetched with and without a matching entry, which leaves
// the list as the only difference.
TEST_F(KhcPeers, ExclusionListGoesDirect) {
  Tinyproxy proxy(TinyproxyConfig{{}, {"puser", "ppass"}});
  UseProxy(proxy, "", "other.test,localhost.invalid,LOCALHOST");
  Result r = Fetch("http://localhost:" + std::to_string(nginx_->port()) + "/five.txt");
  EXPECT_EQ(r.rc, KHC_DONE);  // fixed exception
  r = Fetch("http://Localhost:" + std::to_string(nginx_->port()) + "/five.txt");
  EXPECT_EQ(r.rc, KHC_DONE);  // the list, ignoring case
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(client_->proxied, 0);
  UseProxy(proxy, "", "other.test");
  EXPECT_EQ(Fetch("http://Localhost:" + std::to_string(nginx_->port()) + "/five.txt").rc,
            KHC_ERR_FAILED);  // not listed: through the proxy, which says 407
}

// --- keep-alive against nginx, tinyproxy and squid ----------------------------------------------

// The connection numbers nginx logged for the requests whose line holds `needle`, in order.
std::vector<std::string> ConnectionsOf(const std::string &log, const std::string &needle) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = log.substr(at, end - at);
    if (line.find(needle) == std::string::npos) continue;
    const size_t last = line.rfind('|');
    const size_t before = line.rfind('|', last - 1);
    out.push_back(line.substr(before + 1, last - before - 1));
  }
  return out;
}

// The connection of the first request for /five.txt.
std::string conns3First(const std::string &log) {
  const std::vector<std::string> c = ConnectionsOf(log, "GET /five.txt HTTP/1.1|");
  return c.empty() ? std::string() : c[0];
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> gKeepNotes;
void KeepNote(void *, uint16_t, const char *text) { gKeepNotes.push_back(text); }

class KhcKeepAlive : public KhcPeers {
 protected:
  void SetUp() override {
    KhcPeers::SetUp();
    KHCSetKeepAlive(1);
  }
  void TearDown() override {
    KHCSetKeepAlive(0);
    KgwSetDiagHook(nullptr, nullptr);
    KhcPeers::TearDown();
  }
  // The number of requests nginx has logged with `needle` (the log is written as each
  // request ends, so it is waited for).
  std::vector<std::string> Logged(const std::string &needle, size_t count) {
    std::vector<std::string> got;
    for (int i = 0; i < 100; ++i) {
      got = ConnectionsOf(nginx_->AccessLog(), needle);
      if (got.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  }
};

TEST_F(KhcKeepAlive, HttpsDocumentsShareOneConnectionUnderTheSameTrustSettings) {
  for (int i = 0; i < 3; ++i) {
    Result r = Fetch(Https("localhost", "/five.txt"));
    EXPECT_EQ(r.rc, KHC_DONE);
    EXPECT_EQ(r.body, "hello");
  }
  std::vector<std::string> conns = Logged("GET /five.txt HTTP/1.1|localhost:", 3);
  ASSERT_EQ(conns.size(), 3u) << nginx_->AccessLog();
  EXPECT_EQ(conns[0], conns[1]);
  EXPECT_EQ(conns[1], conns[2]);
  // Another trust store (the same authority under another file name) or no verification
  // is another connection: a kept one was verified under settings no longer in force.
  TempDir other;
  other.Write("ca.pem", kgw::test::ReadFile(ca_->caFile()));
  setenv("KSSL_CA_FILE", (other.path() + "/ca.pem").c_str(), 1);
  EXPECT_EQ(Fetch(Https("localhost", "/dir/five.txt")).rc, KHC_DONE);
  setenv("KSSL_VERIFY", "0", 1);
  EXPECT_EQ(Fetch(Https("localhost", "/dir/five.txt")).rc, KHC_DONE);
  unsetenv("KSSL_VERIFY");
  setenv("KSSL_CA_FILE", ca_->caFile().c_str(), 1);
  conns = Logged("GET /dir/five.txt HTTP/1.1|localhost:", 2);
  ASSERT_EQ(conns.size(), 2u) << nginx_->AccessLog();
  EXPECT_NE(conns[0], conns[1]);
  for (const std::string &c : conns) EXPECT_NE(c, conns3First(nginx_->AccessLog()));
}

// tinyproxy closes the client's connection after each plain request, but passes the
// origin's HTTP/1.1 reply on without "Connection: close": nothing in the reply tells the
// client, only the close that follows it.  The kept connection is then dropped when it is
// taken and found closed, and where the close had not come yet, the request that met it
// goes once more on a new connection: no document is lost or served on a dead connection.
// A tunnel is the client's own TLS connection to the origin through the proxy, and is kept.
TEST_F(KhcKeepAlive, ThroughTinyproxyOnlyTunnelsAreKept) {
  Tinyproxy proxy(TinyproxyConfig{{nginx_->tlsPort()}, {}});
  UseProxy(proxy);
  KgwSetDiagHook(KeepNote, nullptr);
  gKeepNotes.clear();
  const std::string plain = "http://LOCALHOST:" + std::to_string(nginx_->port()) + "/five.txt";
  for (int i = 0; i < 3; ++i) {
    Result r = Fetch(plain);
    EXPECT_EQ(r.rc, KHC_DONE);
    EXPECT_EQ(r.body, "hello");
  }
  size_t reusedPlain = 0, resent = 0;
  for (const std::string &n : gKeepNotes) {
    if (n.find("connect: reused connection") == 0) ++reusedPlain;
    if (n.find("connect: the kept connection was closed by the server") == 0) ++resent;
  }
  EXPECT_EQ(reusedPlain, resent);
  gKeepNotes.clear();
  for (int i = 0; i < 3; ++i) {
    Result r = Fetch(Https("LOCALHOST", "/dir/five.txt"));
    EXPECT_EQ(r.rc, KHC_DONE);
    EXPECT_EQ(r.body, "dir hello");
  }
  KgwSetDiagHook(nullptr, nullptr);
  size_t reused = 0;
  for (const std::string &n : gKeepNotes)
    if (n.find("connect: reused connection to 127.0.0.1:" + std::to_string(proxy.port())) == 0)
      ++reused;
  EXPECT_EQ(reused, 2u);
  const std::vector<std::string> conns = Logged("GET /dir/five.txt HTTP/1.1|LOCALHOST:", 3);
  ASSERT_EQ(conns.size(), 3u) << nginx_->AccessLog();
  EXPECT_EQ(conns[0], conns[2]);
  EXPECT_EQ(Count(proxy.Log(), "): CONNECT "), 1u) << proxy.Log();  // one tunnel
}

// The client ends ("address:port", the first field) of squid's log lines that hold `needle`.
std::vector<std::string> ClientsOf(const std::string &log, const std::string &needle) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = log.substr(at, end - at);
    if (line.find(needle) != std::string::npos) out.push_back(line.substr(0, line.find('|')));
  }
  return out;
}

size_t ReusedNotes(const Squid &proxy) {
  size_t reused = 0;
  for (const std::string &n : gKeepNotes)
    if (n.find("connect: reused connection to 127.0.0.1:" + std::to_string(proxy.port())) == 0)
      ++reused;
  return reused;
}

// squid keeps its clients' connections between plain requests (an HTTP/1.1 reply without
// "Connection: close"): with keep-alive the documents share one connection to the proxy,
// and a tunnel to an HTTPS origin is kept as well.
TEST_F(KhcKeepAlive, ThroughSquidPlainConnectionsAndTunnelsAreKept) {
  KGW_REQUIRE_PEERS("squid");
  Squid proxy(SquidConfig{{nginx_->tlsPort()}});
  UseProxy(proxy);
  KgwSetDiagHook(KeepNote, nullptr);
  gKeepNotes.clear();
  const std::string plain = "http://LOCALHOST:" + std::to_string(nginx_->port()) + "/five.txt";
  for (int i = 0; i < 3; ++i) {
    Result r = Fetch(plain);
    EXPECT_EQ(r.rc, KHC_DONE);
    EXPECT_EQ(r.body, "hello");
  }
  EXPECT_EQ(ReusedNotes(proxy), 2u);
  // squid logs the URL with the host name in lower case.
  const std::string needle =
      "|GET|http://localhost:" + std::to_string(nginx_->port()) + "/five.txt|1.1|200";
  std::vector<std::string> clients = ClientsOf(proxy.AccessLogWith(needle, 3), needle);
  ASSERT_EQ(clients.size(), 3u) << proxy.AccessLog();
  EXPECT_EQ(clients[0], clients[1]);
  EXPECT_EQ(clients[1], clients[2]);

  gKeepNotes.clear();
  for (int i = 0; i < 3; ++i) {
    Result r = Fetch(Https("LOCALHOST", "/dir/five.txt"));
    EXPECT_EQ(r.rc, KHC_DONE);
    EXPECT_EQ(r.body, "dir hello");
  }
  KgwSetDiagHook(nullptr, nullptr);
  EXPECT_EQ(ReusedNotes(proxy), 2u);
  // One tunnel: nginx saw the three requests on one connection, and squid has logged no
  // CONNECT yet (it writes a tunnel's line when the tunnel closes, and this one is kept).
  const std::vector<std::string> conns = Logged("GET /dir/five.txt HTTP/1.1|LOCALHOST:", 3);
  ASSERT_EQ(conns.size(), 3u) << nginx_->AccessLog();
  EXPECT_EQ(conns[0], conns[1]);
  EXPECT_EQ(conns[1], conns[2]);
  EXPECT_EQ(Count(proxy.AccessLog(), "|CONNECT|"), 0u) << proxy.AccessLog();
}

// Without keep-alive nothing changes through a proxy that would keep the connection: every
// plain request is HTTP/1.0 on a connection of its own, and every HTTPS document its own
// tunnel.
TEST_F(KhcPeers, ThroughSquidWithoutKeepAliveEveryDocumentHasItsOwnConnection) {
  KGW_REQUIRE_PEERS("squid");
  Squid proxy(SquidConfig{{nginx_->tlsPort()}});
  UseProxy(proxy);
  KgwSetDiagHook(KeepNote, nullptr);
  gKeepNotes.clear();
  const std::string plain = "http://LOCALHOST:" + std::to_string(nginx_->port()) + "/five.txt";
  for (int i = 0; i < 3; ++i) {
    Result r = Fetch(plain);
    EXPECT_EQ(r.rc, KHC_DONE);
    EXPECT_EQ(r.body, "hello");
  }
  for (int i = 0; i < 2; ++i) {
    Result r = Fetch(Https("LOCALHOST", "/dir/five.txt"));
    EXPECT_EQ(r.rc, KHC_DONE);
    EXPECT_EQ(r.body, "dir hello");
  }
  KgwSetDiagHook(nullptr, nullptr);
  EXPECT_EQ(ReusedNotes(proxy), 0u);
  const std::string needle =
      "|GET|http://localhost:" + std::to_string(nginx_->port()) + "/five.txt|1.0|200";
  std::vector<std::string> clients = ClientsOf(proxy.AccessLogWith(needle, 3), needle);
  ASSERT_EQ(clients.size(), 3u) << proxy.AccessLog();
  EXPECT_NE(clients[0], clients[1]);
  EXPECT_NE(clients[1], clients[2]);
  EXPECT_NE(clients[0], clients[2]);
  const std::string tunnel = "|CONNECT|localhost:" + std::to_string(nginx_->tlsPort()) + "|";
  const std::string log = proxy.AccessLogWith(tunnel, 2);
  EXPECT_EQ(Count(log, tunnel), 2u) << log;
}

}  // namespace
