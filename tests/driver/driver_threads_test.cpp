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

}  // namespace
}  // namespace kgw::drvtest
