// Many streams on many threads at once, as the attribute "Multithreading" allows: local
// documents and documents from a real nginx, through one driver and one session.

#include <atomic>
#include <thread>

#include "driver_fixture.h"
#include "integration/peers.h"

namespace kgw::drvtest {
namespace {

constexpr int kThreads = 8;
constexpr int kStreamsPerThread = 200;

TEST(DriverThreads, StreamsOpenReadAndFreeOnEightThreads) {
  KGW_REQUIRE_PEERS("nginx");
  for (const char *name : {"HTTP_PROXY", "HTTP_NOPROXY", "HTTP_TIMEOUT", "AUTHFILE",
                           "HTTP_AUTHFILE", "KORVANE_GWY_PROXY_FLAG"})
    unsetenv(name);
  test::TempDir docs;
  const std::string web = "<html><head><meta name=\"Author\" content=\"W\"></head>"
                          "<body>web page</body></html>";
  docs.Write("page.html", web);
  docs.Write("big.bin", std::string(40000, 'b'));
  test::NginxConfig config;
  config.docRoot = docs.path();
  test::Nginx nginx(config);
  TempTree tree;
  const std::string local = tree.Write("coll/local.html", "<p>local page</p>");
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());

  auto host = LoadHost();
  ASSERT_TRUE(host);
  Collection coll("HTTP_TIMEOUT=20", tree.path() + "/coll/coll.cfg");
  ASSERT_EQ(host->SessionNew(&coll), 0);

  std::atomic<int> failures{0};
  std::atomic<int> fetched{0};
  auto worker = [&](int t) {
    Document doc;
    doc.Set("Author", "");
    for (int i = 0; i < kStreamsPerThread; ++i) {
      std::string key, expected;
      switch ((i + t) % 4) {
        case 0: key = local; expected = "<p>local page</p>"; break;
        case 1: key = "local.html"; expected = "<p>local page</p>"; break;  // completed
        case 2: key = base + "/page.html"; expected = web; break;
        default: key = base + "/big.bin"; expected = std::string(40000, 'b'); break;
      }
      DocumentResult r = host->Fetch(key, &coll, &doc);
      const bool metaOk = (i + t) % 4 != 2 || (r.meta.size() == 1 && r.meta[0].value == "W");
      if (!r.opened || r.content != expected || !r.problems.empty() || !metaOk) {
        if (failures++ < 5) ADD_FAILURE() << key << ": rc " << r.rc;
      } else {
        fetched++;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fetched.load(), kThreads * kStreamsPerThread);
  EXPECT_TRUE(host->Messages(2).empty());
  EXPECT_EQ(coll.LiveBlocks(), 0);
  EXPECT_EQ(host->SessionFree(), 0);
}

// A host may make the session of a driver again while that driver's streams fetch, as
// long as the credentials stay as they are: the process-wide settings and what the driver
// keeps of them are read by the streams while the session writes them.  Under
// ThreadSanitizer this shows any such setting that is read as a plain field.
TEST(DriverThreads, SessionMadeAgainWhileEightThreadsFetch) {
  KGW_REQUIRE_PEERS("nginx");
  for (const char *name : {"HTTP_PROXY", "HTTP_NOPROXY", "HTTP_TIMEOUT", "HTTP_MAXTIME",
                           "AUTHFILE", "HTTP_AUTHFILE", "KORVANE_GWY_PROXY_FLAG"})
    unsetenv(name);
  test::TempDir docs;
  docs.Write("page.html", "<html><body>page</body></html>");
  test::NginxConfig config;
  config.docRoot = docs.path();
  test::Nginx nginx(config);
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/page.html";

  auto host = LoadHost();
  ASSERT_TRUE(host);
  // Two configurations that differ in every setting but the credentials: a time-out of the
  // session's own and none (the collection's 0), a maximum time and none, both redirect
  // rules.
  Collection first("HTTP_TIMEOUT=20&HTTP_MAXTIME=60&HTTP_REDIRECTS=all", "");
  Collection second("HTTP_TIMEOUT=0&HTTP_MAXTIME=0&HTTP_REDIRECTS=301", "");
  ASSERT_EQ(host->SessionNew(&first), 0);

  constexpr int kFetchesPerThread = 60;
  std::atomic<int> running{kThreads};
  std::atomic<int> failures{0};
  auto worker = [&] {
    for (int i = 0; i < kFetchesPerThread; ++i) {
      DocumentResult r = host->Fetch(url, nullptr, nullptr);
      if (!r.opened || r.content != "<html><body>page</body></html>") {
        if (failures++ < 5) ADD_FAILURE() << "rc " << r.rc;
      }
    }
    running--;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker);
  int sessions = 0;
  while (running.load() > 0) {
    EXPECT_EQ(host->SessionNew(sessions % 2 == 0 ? &second : &first), 0);
    ++sessions;
    std::this_thread::yield();
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(sessions, 0);
  EXPECT_TRUE(host->Messages(2).empty());
  EXPECT_EQ(host->SessionFree(), 0);
}

}  // namespace
}  // namespace kgw::drvtest
