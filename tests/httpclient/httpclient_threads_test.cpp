// Settings changed while other threads read them: every reader must see one whole
// setting, never the host of one and the port or credentials of another.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "httpclient/khttpc_internal.h"
#include "kgw/khttpc.h"

namespace {

using namespace kgw::http;

TEST(KhcSettingsThreads, ReadersSeeConsistentCopies) {
  // Two settings whose every field differs; base64("ua:pa") and base64("ub:pb").
  struct Variant {
    const char *setting, *host, *credentials;
    uint16_t port;
    int32_t timeout;
    uint16_t readSize;
  } variants[] = {
      {"proxy-a.test:1111:ua:pa", "proxy-a.test", "dWE6cGE=", 1111, 11, 2222},
      {"proxy-b.other.test:2222:ub:pb", "proxy-b.other.test", "dWI6cGI=", 2222, 22, 4444},
  };
  KHCSetProxy(variants[0].setting, "skip.test");
  KHCSetOptions(variants[0].timeout, variants[0].timeout, variants[0].readSize);

  std::atomic<bool> stop{false};
  std::atomic<long> torn{0}, reads{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      const Variant &v = variants[i % 2];
      KHCSetProxy(v.setting, "skip.test");
      KHCSetOptions(v.timeout, v.timeout, v.readSize);
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        char host[KHC_HOST_SIZE] = "origin.test";
        uint16_t port = 80;
        char credentials[kCredentialsSize];
        if (IsProxied(host, &port, credentials) != 1) {
          ++torn;
          continue;
        }
        bool ok = false;
        for (const Variant &v : variants) {
          if (strcmp(host, v.host) == 0 && port == v.port &&
              strcmp(credentials, v.credentials) == 0)
            ok = true;
        }
        Settings s = CurrentSettings();
        bool optionsOk = (s.timeout == 11 && s.readSize == 2222) ||
                         (s.timeout == 22 && s.readSize == 4444);
        if (!ok || !optionsOk) ++torn;
        ++reads;
      }
    });
  }
  for (auto &r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

// A thread that has read the settings once and then reads them again after another thread
// changed them sees the change, however many reads it made before: a thread's kept copy
// must never outlive a change.
TEST(KhcSettingsThreads, AThreadThatReadBeforeSeesEveryLaterChange) {
  KHCSetOptions(31, 32, 3333);
  std::atomic<int> step{0};
  std::atomic<int> seen{0};
  std::thread reader([&] {
    for (int i = 0; i < 100; ++i) (void)CurrentSettings();
    for (int round = 0; round < 50; ++round) {
      step.store(2 * round + 1);  // read done: the main thread may change the settings
      while (step.load() != 2 * round + 2) std::this_thread::yield();
      const Settings s = CurrentSettings();
      if (s.timeout == static_cast<uint32_t>(100 + round) &&
          s.readSize == static_cast<uint16_t>(4000 + round) &&
          s.maxTime == static_cast<uint32_t>(round + 1) &&
          s.redirects == (round % 2 ? KHC_REDIRECTS_ALL : KHC_REDIRECTS_DEFAULT))
        ++seen;
    }
  });
  for (int round = 0; round < 50; ++round) {
    while (step.load() != 2 * round + 1) std::this_thread::yield();
    KHCSetOptions(100 + round, 100 + round, static_cast<uint16_t>(4000 + round));
    KHCSetMaxTime(round + 1);
    KHCSetRedirects(round % 2 ? KHC_REDIRECTS_ALL : KHC_REDIRECTS_DEFAULT);
    step.store(2 * round + 2);
  }
  reader.join();
  EXPECT_EQ(seen.load(), 50);
  KHCSetOptions(0, 0, 0);
  KHCSetMaxTime(0);
  KHCSetRedirects(KHC_REDIRECTS_DEFAULT);
}

}  // namespace
