// SSL sessions through kgw_url.so and the real SSL library (kssl_us.so, found beside it),
// against local TLS servers whose certificates come from an authority made at test time.
// The settings of the library are read from the environment when its context is made (at
// the first session after KSSLFinish), so each case sets them before its first session.
#include "kgw/kssl.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kgw/ksocket.h"
#include "support/scripted_server.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;
using kgw::test::Script;
using kgw::test::ScriptedServer;
using kgw::test::TestPki;
using Clock = std::chrono::steady_clock;

// A socket and its SSL session, released in the order the HTTP client uses.
struct Client {
  KSSocket *sock = nullptr;
  KSSLSession *ssl = nullptr;
  Client() {
    EXPECT_EQ(KSNew(&sock), KS_OK);
    EXPECT_EQ(KSSLNew(&ssl), KS_OK);
  }
  ~Client() {
    KSClose(sock);
    KSSLFree(ssl);
    KSFree(sock);
  }
  int Connect(uint16_t port, const char *host, int32_t timeoutMs = 5000) {
    int rc = KSOpen(sock, "127.0.0.1", port, 2000);
    if (rc != KS_OK) return rc;
    if (host) {
      rc = KSSLSetHost(ssl, host);
      if (rc != KS_OK) return rc;
    }
    return KSSLConnect(ssl, KSGetFD(sock), timeoutMs);
  }
  // Reads until the session ends; *end receives the code that ended it.
  std::string ReadToEnd(int *end, uint16_t capacity = 1024) {
    std::string got;
    std::vector<char> buf(capacity);
    for (int i = 0; i < 100000; ++i) {
      uint16_t n = 0;
      int rc = KSSLRead(ssl, buf.data(), capacity, &n, 2000);
      if (rc != KS_OK) {
        *end = rc;
        EXPECT_EQ(n, 0);
        return got;
      }
      got.append(buf.data(), n);
    }
    *end = KS_OK;
    return got;
  }
};

void UseAuthority(const TestPki &pki) { setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1); }

TEST(KsslTls, VerifiedHandshakeAndEchoRoundTrip) {
  TestPki pki;
  UseAuthority(pki);
  // The server drops the connection without close_notify, as many HTTP/1.0 servers do.
  ScriptedServer server(Script().Accept().Echo(6).Send("and bye").Close(), pki.ServerOptions());
  Client c;
  ASSERT_EQ(c.Connect(server.port(), "localhost"), KS_OK);
  ASSERT_EQ(KSSLWrite(c.ssl, "hello\n", 6, 2000), KS_OK);
  int end = 0;
  EXPECT_EQ(c.ReadToEnd(&end), "hello\nand bye");
  EXPECT_EQ(end, KS_ERR_CLOSED);
  // The end of the data, but not one the peer announced.
  EXPECT_EQ(KSSLClosedCleanly(c.ssl), 0);
  ASSERT_TRUE(server.WaitDone(5s)) << server.Error();
  EXPECT_EQ(server.Error(), "");
  EXPECT_EQ(server.Received(0), "hello\n");
  EXPECT_EQ(server.ServerName(0), "localhost");
}

// Which servers the client accepts.  Each row: the certificate the server shows, the
// authority the client trusts, the name it asks for, and the outcome.
struct TrustCase {
  const char *name;
  bool selfSigned;      // the server's certificate is its own issuer
  bool trustOtherCa;    // the client trusts an unrelated authority
  bool verifyOff;       // KSSL_VERIFY=0
  const char *host;     // passed to KSSLSetHost
  int expected;
  const char *sni;      // the server name the server saw; null: not checked
};

class KsslTrust : public ::testing::TestWithParam<TrustCase> {};

TEST_P(KsslTrust, Handshake) {
  const TrustCase &tc = GetParam();
  TestPki pki({"localhost"}, {"127.0.0.1"}, tc.selfSigned);
  TestPki other;
  if (tc.trustOtherCa) {
    UseAuthority(other);
  } else if (!tc.selfSigned) {
    UseAuthority(pki);
  }
  if (tc.verifyOff) setenv("KSSL_VERIFY", "0", 1);
  kgw::test::ServerOptions options = pki.ServerOptions();
  options.stepTimeout = 3000ms;
  ScriptedServer server(Script().Accept().Echo(2).Close(), options);
  Client c;
  EXPECT_EQ(c.Connect(server.port(), tc.host), tc.expected);
  if (tc.expected == KS_OK) {
    ASSERT_EQ(KSSLWrite(c.ssl, "ok", 2, 2000), KS_OK);
    int end = 0;
    EXPECT_EQ(c.ReadToEnd(&end), "ok");
  }
  server.Stop();
  if (tc.sni) {
    EXPECT_EQ(server.ServerName(0), tc.sni);
  }
}

const TrustCase kTrustCases[] = {
    {"RightAuthority", false, false, false, "localhost", KS_OK, "localhost"},
    {"TrailingDotIsDroppedFromTheName", false, false, false, "localhost.", KS_OK, "localhost"},
    {"IpLiteralMatchesTheIpAddressAndSendsNoName", false, false, false, "127.0.0.1", KS_OK, ""},
    {"WrongAuthority", false, true, false, "localhost", KS_ERR_FAILED, nullptr},
    {"RightAuthorityWrongName", false, false, false, "www.example.test", KS_ERR_FAILED, nullptr},
    {"IpLiteralNotInTheCertificate", false, false, false, "127.0.0.2", KS_ERR_FAILED, nullptr},
    {"SelfSignedIsRejected", true, false, false, "localhost", KS_ERR_FAILED, nullptr},
    {"SelfSignedWithVerifyOff", true, false, true, "localhost", KS_OK, "localhost"},
    {"VerifyOffAlsoSkipsTheName", false, true, true, "www.example.test", KS_OK, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Cases, KsslTrust, ::testing::ValuesIn(kTrustCases),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(KsslTls, AnyValueButZeroKeepsVerification) {
  TestPki pki({"localhost"}, {"127.0.0.1"}, true);
  setenv("KSSL_VERIFY", "no", 1);
  ScriptedServer server(Script().Accept().Close(), pki.ServerOptions());
  Client c;
  EXPECT_EQ(c.Connect(server.port(), "localhost"), KS_ERR_FAILED);
}

TEST(KsslTls, HandshakeCompletesWellUnderASecond) {
  TestPki pki;
  UseAuthority(pki);
  ScriptedServer server(Script().Accept().Echo(1).Close(), pki.ServerOptions());
  KSSocket *sock = nullptr;
  KSSLSession *ssl = nullptr;
  ASSERT_EQ(KSNew(&sock), KS_OK);
  ASSERT_EQ(KSSLNew(&ssl), KS_OK);
  ASSERT_EQ(KSOpen(sock, "127.0.0.1", server.port(), 2000), KS_OK);
  ASSERT_EQ(KSSLSetHost(ssl, "localhost"), KS_OK);
  auto start = Clock::now();
  ASSERT_EQ(KSSLConnect(ssl, KSGetFD(sock), 30000), KS_OK);
  auto ms = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count() / 1000.0;
  RecordProperty("handshake_ms", std::to_string(ms));
  std::printf("handshake took %.2f ms\n", ms);
  // Pacing the handshake by a clock would cost at least one full second here.
  EXPECT_LT(ms, 900.0);
  KSSLFree(ssl);
  KSFree(sock);
}

TEST(KsslTls, PeerThatClosesDuringTheHandshake) {
  ScriptedServer server(Script().Accept().Capture(5).Close());  // plain TCP: takes the hello, drops it
  setenv("KSSL_VERIFY", "0", 1);
  Client c;
  EXPECT_EQ(c.Connect(server.port(), "localhost"), KS_ERR_CLOSED);
}

TEST(KsslTls, PeerThatIsNotTls) {
  ScriptedServer server(Script().Accept().Capture(5).Send("HTTP/1.0 400 Bad Request\r\n\r\n").Stall(5s));
  setenv("KSSL_VERIFY", "0", 1);
  Client c;
  EXPECT_EQ(c.Connect(server.port(), "localhost"), KS_ERR_FAILED);
}

TEST(KsslTls, HandshakeThatNeverFinishesTimesOut) {
  ScriptedServer server(Script().Accept().Stall(10s));
  setenv("KSSL_VERIFY", "0", 1);
  Client c;
  auto start = Clock::now();
  EXPECT_EQ(c.Connect(server.port(), "localhost", 1500), KS_ERR_TIMEOUT);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 5s);
}

TEST(KsslTls, ArgumentsAndStateAreChecked) {
  setenv("KSSL_VERIFY", "0", 1);
  Client c;
  ASSERT_NE(c.ssl, nullptr);
  char buf[8];
  uint16_t n = 3;
  EXPECT_EQ(KSSLNew(nullptr), KS_ERR_INVALID);
  EXPECT_EQ(KSSLWrite(c.ssl, "x", 1, 100), KS_ERR_INVALID);  // never connected
  EXPECT_EQ(KSSLRead(c.ssl, buf, sizeof buf, &n, 100), KS_ERR_INVALID);
  EXPECT_EQ(KSSLConnect(c.ssl, -1, 1000), KS_ERR_INVALID);
  EXPECT_EQ(KSSLConnect(nullptr, 3, 1000), KS_ERR_INVALID);
  EXPECT_EQ(KSSLConnect(c.ssl, 0, 0), KS_ERR_TIMEOUT);
  EXPECT_EQ(KSSLConnect(c.ssl, 0, -1), KS_ERR_TIMEOUT);
  EXPECT_EQ(KSSLWrite(nullptr, "x", 1, 100), KS_ERR_INVALID);
  EXPECT_EQ(KSSLWrite(c.ssl, nullptr, 1, 100), KS_ERR_INVALID);
  EXPECT_EQ(KSSLRead(c.ssl, nullptr, 8, &n, 100), KS_ERR_INVALID);
  EXPECT_EQ(KSSLRead(c.ssl, buf, sizeof buf, nullptr, 100), KS_ERR_INVALID);
  KSSLFree(nullptr);
}

TEST(KsslTls, SmallReadsDeliverARecordThatTheSocketNoLongerAnnounces) {
  TestPki pki;
  UseAuthority(pki);
  // One write of 12000 bytes goes out as one record; the server then stays silent with the
  // connection open, so the socket has nothing more to announce.
  std::string body(12000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  ScriptedServer server(Script().Accept().Send(body).Stall(10s), pki.ServerOptions());
  Client c;
  ASSERT_EQ(c.Connect(server.port(), "localhost"), KS_OK);
  std::string got;
  char buf[100];
  for (int i = 0; i < 1000 && got.size() < body.size(); ++i) {
    uint16_t n = 0;
    int rc = KSSLRead(c.ssl, buf, sizeof buf, &n, 1000);
    ASSERT_EQ(rc, KS_OK) << "after " << got.size() << " bytes";
    got.append(buf, n);
  }
  EXPECT_EQ(got, body);
  uint16_t n = 9;
  EXPECT_EQ(KSSLRead(c.ssl, buf, sizeof buf, &n, 100), KS_ERR_TIMEOUT);
  EXPECT_EQ(n, 0);
}

TEST(KsslTls, CloseNotifyEndsTheDataAndFreeLeavesTheSocketOpen) {
  TestPki pki;
  UseAuthority(pki);
  ScriptedServer server(Script().Accept().Send("last words").CloseNotify(), pki.ServerOptions());
  Client c;
  ASSERT_EQ(c.Connect(server.port(), "localhost"), KS_OK);
  int end = 0;
  EXPECT_EQ(c.ReadToEnd(&end), "last words");
  EXPECT_EQ(end, KS_ERR_CLOSED);
  EXPECT_EQ(KSSLClosedCleanly(c.ssl), 1);
  EXPECT_EQ(KSSLClosedCleanly(nullptr), 0);
  int fd = KSGetFD(c.sock);
  KSSLFree(c.ssl);
  c.ssl = nullptr;
  EXPECT_EQ(KSGetFD(c.sock), fd);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
}

// Processor time of the calling thread.
Clock::duration ThreadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(KsslTls, APeerThatFloodsKeyUpdatesAndNeverReadsMakesTheReadWaitNotSpin) {
  TestPki pki;
  UseAuthority(pki);
  // Every key update asks for one in return.  The answers fill the client's sending side,
  // and from then on the library can read on only once the socket takes bytes again, while
  // the socket stays readable with more requests: a wait for readability would return at
  // once, again and again, until the time-out.  Small buffers on both sides (the server's
  // receive buffer, the client's send buffer) bring that state after a few hundred answers
  // rather than after megabytes of them.
  kgw::test::ServerOptions options = pki.ServerOptions();
  options.receiveBuffer = 4096;
  ScriptedServer server(Script().Accept().FloodKeyUpdates(20s).Close(), options);
  Client c;
  ASSERT_EQ(c.Connect(server.port(), "localhost"), KS_OK);
  const int sendBuffer = 4096;
  ASSERT_EQ(setsockopt(KSGetFD(c.sock), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
  char buf[64];
  uint16_t n = 9;
  // The first read answers requests until the sending side is full, then waits; the second
  // one starts in that state and must spend its whole time-out asleep.
  EXPECT_EQ(KSSLRead(c.ssl, buf, sizeof buf, &n, 2000), KS_ERR_TIMEOUT);
  const auto cpuBefore = ThreadCpuTime();
  const auto start = Clock::now();
  EXPECT_EQ(KSSLRead(c.ssl, buf, sizeof buf, &n, 3000), KS_ERR_TIMEOUT);
  const auto wall = Clock::now() - start;
  const auto cpu = ThreadCpuTime() - cpuBefore;
  EXPECT_EQ(n, 0);
  EXPECT_GE(wall, 2900ms);
  EXPECT_LT(wall, 9s);
  std::printf("read of a key-update flood: %lld ms wall, %lld ms processor\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count()));
  EXPECT_LT(cpu, wall / 10) << "the read kept the processor busy while it waited";
  server.Stop();
  EXPECT_EQ(server.Error(), "");
}

TEST(KsslTls, OneSessionServesSeveralConnections) {
  TestPki pki;
  UseAuthority(pki);
  // As for a redirect: the same session object is connected again over a new connection,
  // which may even get the same descriptor number.
  ScriptedServer server(Script().Accept().Echo(3).Close().Accept().Echo(3).Close(),
                        pki.ServerOptions());
  Client c;
  for (const char *word : {"one", "two"}) {
    ASSERT_EQ(c.Connect(server.port(), "localhost"), KS_OK) << word;
    ASSERT_EQ(KSSLWrite(c.ssl, word, 3, 2000), KS_OK);
    int end = 0;
    EXPECT_EQ(c.ReadToEnd(&end), word);
    KSClose(c.sock);
  }
  ASSERT_TRUE(server.WaitDone(5s)) << server.Error();
  EXPECT_EQ(server.Received(1), "two");
}

TEST(KsslTls, FinishThenNewGivesAWorkingSessionAndLiveSessionsKeepWorking) {
  TestPki pki;
  UseAuthority(pki);
  ScriptedServer server(Script().Accept().Echo(2).Echo(2).Close().Accept().Echo(2).Close(),
                        pki.ServerOptions());
  auto first = std::make_unique<Client>();
  ASSERT_EQ(first->Connect(server.port(), "localhost"), KS_OK);
  ASSERT_EQ(KSSLWrite(first->ssl, "ab", 2, 2000), KS_OK);
  // Another client ends the layer's use while this session is alive: it keeps working.
  KSSLFinish();
  char buf[8];
  uint16_t n = 0;
  ASSERT_EQ(KSSLRead(first->ssl, buf, sizeof buf, &n, 2000), KS_OK);
  EXPECT_EQ(std::string(buf, n), "ab");
  ASSERT_EQ(KSSLWrite(first->ssl, "cd", 2, 2000), KS_OK);
  ASSERT_EQ(KSSLRead(first->ssl, buf, sizeof buf, &n, 2000), KS_OK);
  EXPECT_EQ(std::string(buf, n), "cd");
  first.reset();

  Client second;  // made from a new context
  ASSERT_EQ(second.Connect(server.port(), "localhost"), KS_OK);
  ASSERT_EQ(KSSLWrite(second.ssl, "ef", 2, 2000), KS_OK);
  int end = 0;
  EXPECT_EQ(second.ReadToEnd(&end), "ef");
}

// The authority trusted is the one KSSL_CA_FILE names when the layer makes its context,
// which the HTTP client does for the first session after each client that used SSL: a
// process whose setting changes trusts the new authority, and only it, from then on.
TEST(KsslTls, TheTrustSettingsInForceWhenTheContextIsMadeAreTheOnesUsed) {
  TestPki a, b;
  struct Step {
    const char *caFile;  // null: KSSL_VERIFY=0
    int withA, withB;    // the handshake's result against each server
  };
  const Step steps[] = {
      {a.caFile().c_str(), KS_OK, KS_ERR_FAILED},
      {b.caFile().c_str(), KS_ERR_FAILED, KS_OK},
      {nullptr, KS_OK, KS_OK},
  };
  for (const Step &step : steps) {
    if (step.caFile != nullptr) {
      unsetenv("KSSL_VERIFY");
      setenv("KSSL_CA_FILE", step.caFile, 1);
    } else {
      setenv("KSSL_VERIFY", "0", 1);
    }
    KSSLFinish();
    // A refused handshake ends its server's script, so each connection gets a new server.
    for (const TestPki *pki : {&a, &b}) {
      ScriptedServer server(Script().Accept().Close(), pki->ServerOptions());
      Client c;
      EXPECT_EQ(c.Connect(server.port(), "localhost"), pki == &a ? step.withA : step.withB)
          << (step.caFile ? step.caFile : "verification off") << ", server of "
          << (pki == &a ? "a" : "b");
      server.Stop();
    }
  }
  unsetenv("KSSL_VERIFY");
}

}  // namespace
