// SSL sessions from several threads at once through kgw_url.so and the real SSL library.
#include "kgw/kssl.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kgw/ksocket.h"
#include "support/scripted_server.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;
using kgw::test::Script;
using kgw::test::ScriptedServer;
using kgw::test::TestPki;

// Several threads fetch over TLS at once, each finishing the layer after its session as
// the HTTP client does.
TEST(KsslTlsThreads, ConcurrentSessionsWithFinish) {
  TestPki pki;
  setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1);
  constexpr int kThreads = 4, kRounds = 3;
  Script script;
  for (int i = 0; i < kThreads * kRounds; ++i) script.Accept().Echo(4).Close();
  ScriptedServer server(std::move(script), pki.ServerOptions());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        KSSocket *sock = nullptr;
        KSSLSession *ssl = nullptr;
        if (KSNew(&sock) != KS_OK) continue;
        if (KSSLNew(&ssl) == KS_OK && KSOpen(sock, "127.0.0.1", server.port(), 5000) == KS_OK &&
            KSSLSetHost(ssl, "localhost") == KS_OK && KSSLConnect(ssl, KSGetFD(sock), 20000) == KS_OK &&
            KSSLWrite(ssl, "ping", 4, 5000) == KS_OK) {
          char buf[8];
          uint16_t n = 0;
          if (KSSLRead(ssl, buf, sizeof buf, &n, 5000) == KS_OK && std::string(buf, n) == "ping") ++ok;
        }
        KSClose(sock);
        KSSLFree(ssl);
        KSFree(sock);
        KSSLFinish();
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kRounds);
  ASSERT_TRUE(server.WaitDone(10s)) << server.Error();
}

// Handshakes of many threads verify against one trust store at the same moment, each
// thread with its own server so that the verifications really overlap.  Every round trusts
// the same authority under another file name, which makes the SSL library load a fresh
// store, whose authority certificate no verification has looked at yet: the first
// verifications of a store are where shared data of the store could be written, and the
// thread checker watches this test.
TEST(KsslTlsThreads, FirstHandshakesOverAFreshTrustStoreRunAtOnce) {
  TestPki pki;
  const std::string copy = pki.dir() + "/same-authority.pem";
  ASSERT_EQ(symlink(pki.caFile().c_str(), copy.c_str()), 0);
  const std::string names[] = {pki.caFile(), copy};
  constexpr int kThreads = 8, kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    // Only this thread runs now: the environment is changed while nobody reads it.
    setenv("KSSL_CA_FILE", names[round % 2].c_str(), 1);
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    for (int t = 0; t < kThreads; ++t) {
      servers.push_back(
          std::make_unique<ScriptedServer>(Script().Accept().Echo(4).Close(), pki.ServerOptions()));
    }
    std::latch start(kThreads);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        KSSocket *sock = nullptr;
        KSSLSession *ssl = nullptr;
        const bool made = KSNew(&sock) == KS_OK && KSSLNew(&ssl) == KS_OK &&
                          KSOpen(sock, "127.0.0.1", servers[t]->port(), 5000) == KS_OK &&
                          KSSLSetHost(ssl, "localhost") == KS_OK;
        start.arrive_and_wait();
        if (made && KSSLConnect(ssl, KSGetFD(sock), 20000) == KS_OK &&
            KSSLWrite(ssl, "ping", 4, 5000) == KS_OK) {
          char buf[8];
          uint16_t n = 0;
          if (KSSLRead(ssl, buf, sizeof buf, &n, 5000) == KS_OK && std::string(buf, n) == "ping")
            ++ok;
        }
        KSClose(sock);
        KSSLFree(ssl);
        KSFree(sock);
        KSSLFinish();
      });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(ok.load(), kThreads) << "round " << round;
    for (auto &server : servers) ASSERT_TRUE(server->WaitDone(10s)) << server->Error();
  }
}

}  // namespace
