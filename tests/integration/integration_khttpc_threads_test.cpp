// Many clients on many threads at once against nginx, while another thread keeps changing
// the process-wide settings: every document must arrive whole (run under ThreadSanitizer
// with the label "threads").
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "integration/peers.h"
#include "kgw/kgw_diag.h"
#include "kgw/khttpc.h"
#include "support/test_pki.h"

namespace {

// Eight clients, each on its own thread, fetch a large and a small document in turn from a local
// nginx, while one more thread keeps rewriting the process-wide options and proxy. Each worker
// keeps its own client and body, so the settings are the client state the threads share. Two
// atomic counters gather the results, checked once all threads are joined.
TEST(KhcPeersThreads, ParallelClientsWhileSettingsChange) {
  KGW_REQUIRE_PEERS("nginx");
  kgw::test::TempDir docs;
  std::string big(100000, '\0');
  // Letters repeat every 23 bytes. 2048 is 89 * 23 + 1, so neighbouring 2048-byte blocks start one
  // letter apart and a swap between them shows.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  docs.Write("small.txt", "hello");
  docs.Write("big.txt", big);
  kgw::test::NginxConfig config;
  config.docRoot = docs.path();
  kgw::test::Nginx nginx(config);
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());

  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop.load(); ++i) {
      KHCSetOptions(10 + i % 3, 10 + i % 5, static_cast<uint16_t>(i % 2 ? 2048 : 8192));
      KHCSetProxy(i % 2 ? "proxy.invalid:3128:u:p" : nullptr, "127.0.0.1");
      std::this_thread::yield();
    }
  });
  std::atomic<int> failures{0}, fetched{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      KHCClient *client = nullptr;
      if (KHCNew(&client) != 0) {
        ++failures;
        return;
      }
      for (int i = 0; i < 15; ++i) {
        const bool wantBig = (i + t) % 2 == 0;
        std::string body;
        int rc = KHCGet(client, (base + (wantBig ? "/big.txt" : "/small.txt")).c_str(),
                        "Korvane-Page-Fetch/2.4", nullptr, nullptr);
        while (rc == 0) {
          KHCChunk chunk;
          int state = KHCService(client, &chunk, 90000);
          // Append before looking at the state, so bytes handed over with the last call still
          // count.
          if (chunk.data) body.append(reinterpret_cast<const char *>(chunk.data), chunk.length);
          if (state <= 0) {
            rc = state;
            break;
          }
        }
        if (rc != 0 || body != (wantBig ? big : std::string("hello"))) ++failures;
        // Failed fetches count too; a client that could not be created leaves the total 15 short.
        ++fetched;
      }
      KHCFree(client);
    });
  }
  for (auto &w : workers) w.join();
  // Stopped only after the workers end, so the settings change throughout the fetches.
  stop = true;
  changer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fetched.load(), 8 * 15);
}

// Many threads fetch https documents from one server, each with a client of its own per
// document as the driver does: the kept TLS sessions (TLS 1.3 tickets here, each used once)
// are taken and stored by all of them at once, and every document must arrive whole.
std::atomic<int> gResumed{0};
void CountResumed(void *, uint16_t, const char *text) {
  if (std::string(text).rfind("tls: resumed, ", 0) == 0) ++gResumed;
}

TEST(KhcPeersThreads, ParallelHttpsFetchesShareTheKeptSessions) {
  KGW_REQUIRE_PEERS("nginx");
  kgw::test::TestPki pki;
  setenv("KSSL_CA_FILE", pki.caFile().c_str(), 1);
  unsetenv("KSSL_RESUME");
  kgw::test::TempDir docs;
  docs.Write("doc.txt", std::string(20000, 'x'));
  kgw::test::NginxConfig config;
  config.docRoot = docs.path();
  config.tls = &pki;
  config.serverDirectives = "ssl_protocols TLSv1.3;";
  kgw::test::Nginx nginx(config);
  const std::string url = "https://localhost:" + std::to_string(nginx.tlsPort()) + "/doc.txt";
  KHCSetProxy(nullptr, nullptr);
  KgwSetDiagTopics(KGW_DIAG_TLS);
  KgwSetDiagHook(CountResumed, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        KHCClient *client = nullptr;
        if (KHCNew(&client) != 0) {
          ++failures;
          return;
        }
        std::string body;
        int rc = KHCGet(client, url.c_str(), "Korvane-Page-Fetch/2.4", nullptr, nullptr);
        while (rc == 0) {
          KHCChunk chunk;
          int state = KHCService(client, &chunk, 90000);
          if (chunk.data) body.append(reinterpret_cast<const char *>(chunk.data), chunk.length);
          if (state <= 0) {
            rc = state;
            break;
          }
        }
        if (rc != 0 || body != std::string(20000, 'x')) ++failures;
        KHCFree(client);
      }
    });
  }
  for (auto &w : workers) w.join();
  KgwSetDiagHook(nullptr, nullptr);
  EXPECT_EQ(failures.load(), 0);
  // Each thread's fetches follow one another, so tickets of earlier ones are there to take.
  EXPECT_GT(gResumed.load(), 0);
}

}  // namespace
