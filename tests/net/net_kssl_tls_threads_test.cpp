// SSL sessions from several threads at once through kgw_url.so and the real SSL library.
#include "kgw/kssl.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
