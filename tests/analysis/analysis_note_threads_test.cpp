// GetBaseURL and GetDominoUrl on many threads at once (also run under ThreadSanitizer).

#include "kgw/kpf_note.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Many threads at once: each sees only its own results (one buffer per thread, private
// tokenizing).
TEST(NoteThreads, BaseAndDominoUrlsOnManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      std::string host = "http://host" + std::to_string(t);
      std::string url = host + "/doc/" + std::to_string(t);
      std::string serverDb = "srv" + std::to_string(t) + ",db" + std::to_string(t);
      std::string want = "http://srv" + std::to_string(t) + "/db" + std::to_string(t) +
                         "/$defaultView/ID";
      for (int i = 0; i < kRounds; ++i) {
        const char *base = GetBaseURL(static_cast<uint8_t>(i & 1), url.c_str());
        std::string expect = (i & 1) ? "<BASE HREF=\"" + host + "\">\n" : host;
        if (expect != base) ++failures[t];
        char out[128];
        if (GetDominoUrl(nullptr, "ID", serverDb.c_str(), out, sizeof out) != 1 ||
            want != out) {
          ++failures[t];
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
