// The SSL layer's process-wide state under threads that make, free and finish at once.
#include <atomic>
#include <thread>
#include <vector>

#include "net/kssl_loader_fixture.h"

namespace {

using kgw::test::Loader;

// Threads making and freeing sessions while others finish the layer: every context made is
// released exactly once, and none while a session made from it is alive (the fake would
// then free memory that a session still points to, which the sanitizers report).
TEST_F(Loader, SessionsAndFinishFromManyThreads) {
  Provide(FAKE_KSSL_FULL, "kssl_us.so");
  Load();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        KSSLSession *s = nullptr;
        if (api_.New(&s) != KS_OK) {
          ++failures;
          continue;
        }
        if ((i + t) % 3 == 0) api_.Finish();
        api_.Free(s);
      }
    });
  }
  for (auto &th : threads) th.join();
  api_.Finish();
  EXPECT_EQ(failures.load(), 0);
  Counts c = FakeCounts();
  EXPECT_EQ(c.sessionsMade, 1600);
  EXPECT_EQ(c.sessionsFreed, 1600);
  EXPECT_GE(c.ctxMade, 2);
  EXPECT_EQ(c.ctxFreed, c.ctxMade);
}

}  // namespace
