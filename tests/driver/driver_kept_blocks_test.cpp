// What the driver holds between documents: the idle content blocks that serve a thread's
// next large document are one process-wide pool, bounded whatever the number of threads,
// so that a host's long-lived workers that once fetched a large document each do not fill
// a 32-bit address space, and the last DriverFree gives them all back.

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "driver_fixture.h"
#include "integration/peers.h"

namespace kgw::drvtest {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// The bytes of the process's anonymous writable mappings of at least 16 MiB: the content
// blocks of large documents, each a mapping of its own.  Thread stacks (8 MiB) and the
// allocator's arenas stay below that size.
size_t LargeAnonymousBytes() {
  std::ifstream maps("/proc/self/maps");
  size_t total = 0;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, device, inode, path;
    in >> range >> perms >> offset >> device >> inode >> path;
    if (inode != "0" || !path.empty() || perms.compare(0, 2, "rw") != 0) continue;
    unsigned long long start = 0, end = 0;
    if (std::sscanf(range.c_str(), "%llx-%llx", &start, &end) != 2) continue;
    if (end - start >= 16 * kMiB) total += static_cast<size_t>(end - start);
  }
  return total;
}

struct Fetched {
  int rc = -1;
  size_t bytes = 0;
};

Fetched FetchDropping(Host *host, const std::string &url) {
  DocumentResult r = host->Fetch(url, nullptr, nullptr, host::ContentSink());
  return {r.rc, static_cast<size_t>(r.contentBytes)};
}

// The sanitizers' allocators keep freed blocks in quarantine and map their own regions, so
// the address space is measured only in the plain builds (the 32-bit target among them).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasureMappings = false;
#else
constexpr bool kMeasureMappings = true;
#endif

TEST(DriverKeptBlocks, SixtyFourWorkersThatOnceFetchedALargeDocumentHoldOneBudget) {
  KGW_REQUIRE_PEERS("nginx");
  for (const char *name : {"HTTP_PROXY", "HTTP_NOPROXY", "HTTP_TIMEOUT", "HTTP_MAXTIME",
                           "AUTHFILE", "HTTP_AUTHFILE", "KORVANE_GWY_PROXY_FLAG"})
    unsetenv(name);
  test::TempDir docs;
  constexpr size_t kLarge = 60 * kMiB;
  constexpr size_t kHuge = 150 * kMiB;
  // Sparse files: nginx serves their zeros without the test writing them.
  ASSERT_EQ(truncate(docs.Write("large.bin", "").c_str(), kLarge), 0);
  ASSERT_EQ(truncate(docs.Write("huge.bin", "").c_str(), kHuge), 0);
  test::NginxConfig config;
  config.docRoot = docs.path();
  test::Nginx nginx(config);
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());

  HostOptions options;
  options.keepReads = false;
  auto host = LoadHost(options);
  ASSERT_TRUE(host);
  ASSERT_EQ(host->SessionNew(nullptr), 0);
  const size_t before = LargeAnonymousBytes();

  // 64 workers, each fetching one large document in its turn and then staying alive, as a
  // host's worker threads do.
  constexpr int kWorkers = 64;
  std::mutex lock;
  std::condition_variable changed;
  int turn = 0;
  bool release = false;
  std::vector<Fetched> results(kWorkers);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return turn == i; });
      guard.unlock();
      results[i] = FetchDropping(host.get(), base + "/large.bin");
      guard.lock();
      ++turn;
      changed.notify_all();
      changed.wait(guard, [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return turn == kWorkers; });
  }
  for (int i = 0; i < kWorkers; ++i) {
    EXPECT_EQ(results[i].rc, 0) << "worker " << i;
    EXPECT_EQ(results[i].bytes, kLarge) << "worker " << i;
  }
  // What the driver holds between documents stays within its budget (96 MiB of idle
  // blocks), whatever the number of threads that fetched.
  if (kMeasureMappings) {
    EXPECT_LE(LargeAnonymousBytes() - before, 100 * kMiB);
  }

  // A larger document than any kept block, and a new thread's document, while every worker
  // lives on.
  const Fetched huge = FetchDropping(host.get(), base + "/huge.bin");
  EXPECT_EQ(huge.rc, 0);
  EXPECT_EQ(huge.bytes, kHuge);
  Fetched fresh;
  std::thread newcomer([&] { fresh = FetchDropping(host.get(), base + "/large.bin"); });
  newcomer.join();
  EXPECT_EQ(fresh.rc, 0);
  EXPECT_EQ(fresh.bytes, kLarge);
  EXPECT_TRUE(host->Messages(2).empty());

  // The last DriverFree gives every idle block back, although the threads that used them
  // are still alive.
  EXPECT_EQ(host->SessionFree(), 0);
  host.reset();
  if (kMeasureMappings) {
    EXPECT_LE(LargeAnonymousBytes(), before);
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  changed.notify_all();
  for (auto &w : workers) w.join();
}

}  // namespace
}  // namespace kgw::drvtest
