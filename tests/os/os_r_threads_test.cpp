// Host look-ups from many threads at once: every record is the caller's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kgw/kos_r.h"

namespace {

// One look-up of the round's kind; null name means a look-up by address.
hostent *LookUp(const char *name) {
  if (name) return kos_gethostbyname(name, nullptr);
  in_addr a;
  inet_pton(AF_INET, "127.0.0.1", &a);
  return kos_gethostbyaddr(&a, 4, AF_INET, nullptr);
}

TEST(KosHostThreads, ConcurrentLookUpsNeverShareRecords) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < kRounds; ++i) {
        const char *name = (i % 3 == 2) ? nullptr : (t % 2 ? "localhost" : "127.0.0.1");
        hostent *h = LookUp(name);
        if (!h || h->h_length != 4 || !h->h_addr_list[0] ||
            memcmp(h->h_addr_list[0], "\x7f\x00\x00\x01", 4) != 0 ||
            (name && strcmp(h->h_name, name) != 0)) {
          ++bad;
        }
        // Scribbling over one's own record must not disturb anyone else's.
        if (h) memset(h->h_name, 'x', strlen(h->h_name));
        kos_freehost(h);
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
