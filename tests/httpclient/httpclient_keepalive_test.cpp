// Keep-alive (KHCSetKeepAlive) against the scripted server: which replies leave their
// connection for the next request and which close it, the request sent once more when a
// kept connection was closed by the server, a followed redirect and an answered 401 on the
// same connection, a kept connection that heard something while it waited, and the pool's
// bounds.  Whether a second request went on the first connection is read from what the
// server received on each connection, never from timing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kgw/internal/khttpc_pool.h"
#include "kgw/khttpc.h"
#include "support/scripted_server.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;
using kgw::test::Script;
using kgw::test::ScriptedServer;

constexpr char kAgent[] = "Agent/1.0";

struct Outcome {
  int rc = 0;
  std::string body;
};

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class KeepAlive : public ::testing::Test {
 protected:
  void SetUp() override {
    kgw::http::ClosePool();
    KHCSetOptions(5, 5, 0);
    KHCSetKeepAlive(1);
    ASSERT_EQ(KHCNew(&client_), 0);
  }
  void TearDown() override {
    KHCFree(client_);
    KHCSetKeepAlive(0);
    KHCSetOptions(0, 0, 0);
    kgw::http::ClosePool();
  }

  Outcome Fetch(const std::string &url, bool head = false, KHCAuthFunc auth = nullptr,
                void *arg = nullptr) {
    Outcome out;
    out.rc = head ? KHCHead(client_, url.c_str(), kAgent, auth, arg)
                  : KHCGet(client_, url.c_str(), kAgent, auth, arg);
    for (int calls = 0; out.rc == 0 && calls < 100000; ++calls) {
      KHCChunk chunk;
      const int state = KHCService(client_, &chunk, 3000);
      if (chunk.data != nullptr)
        out.body.append(reinterpret_cast<const char *>(chunk.data), chunk.length);
      if (state <= 0) {
        out.rc = state;
        break;
      }
    }
    return out;
  }

  static std::string Url(const ScriptedServer &server, const std::string &path) {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
  }

  KHCClient *client_ = nullptr;
};

// Replies whose end the framing tells: the connection carries the next request.  Each
// case is the first reply; the second is always a plain one with a length.
struct KeptCase {
  const char *name;
  bool head;
  const char *reply;
  const char *body;
};

const KeptCase kKept[] = {
    {"Length", false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
    {"Chunked", false,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
     "hello"},
    {"LengthZero", false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
    {"NoContent", false, "HTTP/1.1 204 No Content\r\n\r\n", ""},
    {"HeadWithLength", true, "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", ""},
    {"Http10WithKeepAlive", false,
     "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", "ok"},
    // Interim replies before the final one are skipped; what ends the exchange is the
    // final reply's framing.
    {"InterimRepliesFirst", false,
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n"
     "\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
     "hello"},
    {"KeepAliveTimeout", false,
     "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=3, max=100\r\nContent-Length: 2\r\n\r\nok", "ok"},
};

TEST_F(KeepAlive, ARepliesReadToItsEndLeavesTheConnectionForTheNext) {
  for (const KeptCase &c : kKept) {
    SCOPED_TRACE(c.name);
    kgw::http::ClosePool();
    ScriptedServer server(Script()
                              .Accept()
                              .ExpectHead()
                              .Send(c.reply)
                              .ExpectHead()
                              .Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond")
                              .Stall(2000ms));
    const Outcome first = Fetch(Url(server, "/a"), c.head);
    EXPECT_EQ(first.rc, KHC_DONE);
    EXPECT_EQ(first.body, c.body);
    // The transfer gave its connection back: the client holds none.
    EXPECT_EQ(client_->socket, nullptr);
    EXPECT_EQ(kgw::http::PoolSize(), 1u);
    const Outcome second = Fetch(Url(server, "/b"));
    EXPECT_EQ(second.rc, KHC_DONE);
    EXPECT_EQ(second.body, "second");
    server.Stop();
    EXPECT_EQ(server.Connections(), 1u);
    const std::string wire = server.Received(0);
    EXPECT_EQ(Count(wire, " HTTP/1.1\r\n"), 2u) << wire;
    EXPECT_NE(wire.find(c.head ? "HEAD /a HTTP/1.1\r\n" : "GET /a HTTP/1.1\r\n"),
              std::string::npos) << wire;
  }
}

// Replies after which the connection must be closed: the next request opens a new one and
// the first connection carries exactly one request.  The server keeps the first one open
// (the next Accept ends it), so a client that kept it would send its request there.
struct ClosedCase {
  const char *name;
  const char *reply;
  bool serverCloses;
  const char *body;
};

const ClosedCase kClosed[] = {
    {"ConnectionClose", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
     false, "ok"},
    {"ConnectionCloseAmongOptions",
     "HTTP/1.1 200 OK\r\nConnection: Upgrade, CLOSE\r\nContent-Length: 2\r\n\r\nok", false, "ok"},
    {"Http10", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, "ok"},
    {"CloseDelimited", "HTTP/1.1 200 OK\r\n\r\nuntil the close", true, "until the close"},
    {"BytesAfterTheLength", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n",
     false, "ok"},
    {"BytesAfterTheLastChunk",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\nstray", false,
     "ok"},
    {"NoStatusLine", "<html>a page without a head</html>", true,
     "<html>a page without a head</html>"},
};

TEST_F(KeepAlive, ARepliesThatMayNotBeTrustedWithAnotherClosesItsConnection) {
  for (const ClosedCase &c : kClosed) {
    SCOPED_TRACE(c.name);
    kgw::http::ClosePool();
    Script script;
    script.Accept().ExpectHead().Send(c.reply);
    if (c.serverCloses) script.Close();
    script.Accept().ExpectHead().Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond").Stall(2000ms);
    ScriptedServer server(script);
    const Outcome first = Fetch(Url(server, "/a"));
    EXPECT_EQ(first.rc, KHC_DONE);
    EXPECT_EQ(first.body, c.body);
    EXPECT_EQ(kgw::http::PoolSize(), 0u);
    const Outcome second = Fetch(Url(server, "/b"));
    EXPECT_EQ(second.rc, KHC_DONE);
    EXPECT_EQ(second.body, "second");
    server.Stop();
    EXPECT_EQ(server.Connections(), 2u);
    EXPECT_EQ(Count(server.Received(0), "GET "), 1u) << server.Received(0);
  }
}

TEST_F(KeepAlive, OffSendsHttp10AndKeepsNothing) {
  KHCSetKeepAlive(0);
  ScriptedServer server(Script()
                            .Accept()
                            .ExpectHead()
                            .Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                            .Close());
  const Outcome first = Fetch(Url(server, "/a"));
  EXPECT_EQ(first.rc, KHC_DONE);
  EXPECT_EQ(kgw::http::PoolSize(), 0u);
  server.Stop();
  EXPECT_EQ(server.Received(0).rfind("GET /a HTTP/1.0\r\n", 0), 0u) << server.Received(0);
}

// A server that closes (or resets) a kept connection while it is idle, as it may at any
// moment: the request that found it so goes once more, on a new connection, and only once.
TEST_F(KeepAlive, ARequestOnAConnectionTheServerClosedIsSentOnceMore) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    kgw::http::ClosePool();
    Script script;
    script.Accept().ExpectHead().Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok").ExpectHead();
    if (reset) script.Reset(); else script.Close();
    script.Accept().ExpectHead().Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain").Stall(2000ms);
    ScriptedServer server(script);
    EXPECT_EQ(Fetch(Url(server, "/a")).rc, KHC_DONE);
    const Outcome second = Fetch(Url(server, "/b"));
    EXPECT_EQ(second.rc, KHC_DONE);
    EXPECT_EQ(second.body, "again");
    server.Stop();
    EXPECT_EQ(server.Connections(), 2u);
    EXPECT_NE(server.Received(1).find("GET /b HTTP/1.1\r\n"), std::string::npos);
  }
}

// The same over TLS: a server that drops a kept connection without its closing alert, or
// with it, before answering; and the kept session is used for the next document.
TEST_F(KeepAlive, AKeptTlsConnectionTheServerClosedCarriesTheRequestOnceMore) {
  kgw::test::TestPki pki;
  setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1);
  for (bool alert : {false, true}) {
    SCOPED_TRACE(alert ? "closing alert" : "dropped");
    kgw::http::ClosePool();
    Script script;
    script.Accept().ExpectHead().Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    script.ExpectHead().Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nkept").ExpectHead();
    if (alert) script.CloseNotify(); else script.Close();
    script.Accept().ExpectHead().Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain").Stall(2000ms);
    ScriptedServer server(script, pki.ServerOptions());
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(Fetch(base + "/a").body, "ok");
    EXPECT_EQ(Fetch(base + "/b").body, "kept");
    const Outcome third = Fetch(base + "/c");
    EXPECT_EQ(third.rc, KHC_DONE);
    EXPECT_EQ(third.body, "again");
    server.Stop();
    EXPECT_EQ(server.Connections(), 2u) << server.Error();
  }
  unsetenv("KSSL_CA_FILE");
}

TEST_F(KeepAlive, ASecondFailureOnTheNewConnectionIsReported) {
  ScriptedServer server(Script()
                            .Accept().ExpectHead()
                            .Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                            .ExpectHead().Close()
                            .Accept().ExpectHead().Close()
                            .Accept().ExpectHead().Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno")
                            .Close());
  EXPECT_EQ(Fetch(Url(server, "/a")).rc, KHC_DONE);
  EXPECT_EQ(Fetch(Url(server, "/b")).rc, KHC_ERR_EOF);
  // The new connection's failure ended it: no third connection was opened.
  EXPECT_EQ(server.Connections(), 2u);
  server.Stop();
}

TEST_F(KeepAlive, ATimeOutOnAKeptConnectionIsNotRetried) {
  KHCSetOptions(1, 1, 0);
  ScriptedServer server(Script()
                            .Accept().ExpectHead()
                            .Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                            .ExpectHead().Stall(4000ms)
                            .Accept().ExpectHead().Close());
  EXPECT_EQ(Fetch(Url(server, "/a")).rc, KHC_DONE);
  EXPECT_EQ(Fetch(Url(server, "/b")).rc, KHC_ERR_TIMEOUT);
  EXPECT_EQ(server.Connections(), 1u);
  server.Stop();
}

// A server that sent something on an idle connection (a stray or smuggled reply, or its
// own close): the connection is closed, never read as the answer to the next request.
TEST_F(KeepAlive, AKeptConnectionThatHeardSomethingIsNotUsed) {
  ScriptedServer server(Script()
                            .Accept().ExpectHead()
                            .Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                            .Sleep(100ms)
                            .Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil")
                            .Accept().ExpectHead()
                            .Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood")
                            .Stall(2000ms));
  EXPECT_EQ(Fetch(Url(server, "/a")).rc, KHC_DONE);
  std::this_thread::sleep_for(600ms);  // the stray reply reaches the idle connection
  const Outcome second = Fetch(Url(server, "/b"));
  EXPECT_EQ(second.rc, KHC_DONE);
  EXPECT_EQ(second.body, "good");
  server.Stop();
  EXPECT_EQ(server.Connections(), 2u);
}

TEST_F(KeepAlive, ARedirectToTheSameServerTakesTheSameConnection) {
  struct Case {
    const char *name;
    std::string refusal;
    size_t connections;
  };
  const std::string big(70000, 'x');
  const Case cases[] = {
      {"LengthBody",
       "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 10\r\n\r\n0123456789", 1},
      {"ChunkedBody",
       "HTTP/1.1 301 Moved\r\nLocation: /b\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nmove\r\n0\r\n\r\n",
       1},
      {"BodyOverTheDrainLimit",
       "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 70000\r\n\r\n" + big, 2},
      {"CloseDelimitedBody", "HTTP/1.1 302 Found\r\nLocation: /b\r\n\r\nmoved", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kgw::http::ClosePool();
    Script script;
    script.Accept().ExpectHead().Send(c.refusal);
    if (c.connections == 2) script.Accept();
    script.ExpectHead().Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntarget").Stall(2000ms);
    ScriptedServer server(script);
    const Outcome out = Fetch(Url(server, "/a"));
    EXPECT_EQ(out.rc, KHC_DONE);
    EXPECT_EQ(out.body, "target");
    server.Stop();
    EXPECT_EQ(server.Connections(), c.connections);
  }
}

int16_t Credentials(void *, const char *, uint16_t, const char *, char *user, uint16_t,
                    char *password, uint16_t) {
  strcpy(user, "alice");
  strcpy(password, "secret");
  return 0;
}

TEST_F(KeepAlive, AnAnswered401GoesOnTheSameConnection) {
  ScriptedServer server(Script()
                            .Accept().ExpectHead()
                            .Send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic "
                                  "realm=\"r\"\r\nContent-Length: 12\r\n\r\nlog in first")
                            .ExpectHead()
                            .Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nin")
                            .Stall(2000ms));
  const Outcome out = Fetch(Url(server, "/a"), false, Credentials, nullptr);
  EXPECT_EQ(out.rc, KHC_DONE);
  EXPECT_EQ(out.body, "in");
  server.Stop();
  EXPECT_EQ(server.Connections(), 1u);
  EXPECT_NE(server.Received(0).find("Authorization: Basic YWxpY2U6c2VjcmV0\r\n"),
            std::string::npos);
}

// A proxy that keeps its client connections carries the plain requests for any origin on
// one connection; other proxy credentials are another connection.
TEST_F(KeepAlive, APlainProxyConnectionServesEveryOriginWithTheSameCredentials) {
  ScriptedServer proxy(Script()
                           .Accept()
                           .ExpectHead()
                           .Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none")
                           .ExpectHead()
                           .Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo")
                           .Accept()
                           .ExpectHead()
                           .Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthree")
                           .Stall(2000ms));
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  KHCSetProxy(at.c_str(), nullptr);
  EXPECT_EQ(Fetch("http://origin.test/a").body, "one");
  EXPECT_EQ(Fetch("http://other.test:81/b").body, "two");
  KHCSetProxy((at + ":user:pw").c_str(), nullptr);
  EXPECT_EQ(Fetch("http://origin.test/c").body, "three");
  KHCSetProxy(nullptr, nullptr);
  proxy.Stop();
  EXPECT_EQ(proxy.Connections(), 2u);
  const std::string first = proxy.Received(0);
  EXPECT_NE(first.find("GET http://origin.test/a HTTP/1.1\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("GET http://other.test:81/b HTTP/1.1\r\n"), std::string::npos) << first;
  EXPECT_NE(proxy.Received(1).find("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"),
            std::string::npos);
}

// Kept connections of one key are at most four; the fifth given back lets the oldest go.
TEST_F(KeepAlive, ThePoolKeepsAtMostFourForOneServer) {
  constexpr int kClients = 6;
  // Six clients each hold a connection to the one server (one key) until all six have
  // sent their request; their replies then give the six back in turn.
  Script script;
  for (int i = 0; i < kClients; ++i)
    script.Accept().ExpectHead().Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  script.Stall(3000ms);
  ScriptedServer server(script);
  std::vector<KHCClient *> clients(kClients, nullptr);
  const std::string url = Url(server, "/x");
  for (int i = 0; i < kClients; ++i) {
    ASSERT_EQ(KHCNew(&clients[i]), 0);
    ASSERT_EQ(KHCGet(clients[i], url.c_str(), kAgent, nullptr, nullptr), 0);
    ASSERT_EQ(KHCService(clients[i], nullptr, 3000), KHC_READ_REPLY);
  }
  for (int i = 0; i < kClients; ++i) {
    int rc = KHC_READ_REPLY;
    for (int calls = 0; rc > 0 && calls < 100; ++calls) rc = KHCService(clients[i], nullptr, 3000);
    EXPECT_EQ(rc, KHC_DONE);
  }
  EXPECT_EQ(kgw::http::PoolSize(), 4u);
  for (KHCClient *c : clients) KHCFree(c);
  server.Stop();
}

}  // namespace
