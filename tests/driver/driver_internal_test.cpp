// Internal steps whose effect no host can see directly: the HTTP client settings that the
// configuration applies, the body buffer's growth and size limit, the code tables.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver_internal.h"
#include "host/kgw_host.h"
#include "httpclient/khttpc_internal.h"
#include "kgw/internal/khttpc_pool.h"
#include "support/descriptors.h"
#include "support/scripted_server.h"

namespace kgw::drv {
namespace {

std::vector<std::string> gNotes;
int16_t Collect(void *, uint16_t level, const char *text) {
  gNotes.push_back(std::to_string(level) + " " + text);
  return 0;
}

struct DriverFromList {
  DriverFromList() {
    const KgwAttribute list[] = {{"ERRFUNC", reinterpret_cast<const void *>(&Collect)},
                                 {"CollGetInfo", reinterpret_cast<const void *>(
                                                     &host::Collection::GetInfo)},
                                 {"CollGetInfoFree", reinterpret_cast<const void *>(
                                                         &host::Collection::FreeInfo)},
                                 {nullptr, nullptr}};
    EXPECT_EQ(KgwHttpDriverNew(&driver, nullptr, nullptr, list), 0);
  }
  ~DriverFromList() { KgwHttpDriverFree(driver); }
  KgwHttpDriver *driver = nullptr;
};

struct Timeouts {
  uint32_t connect, timeout;
  uint16_t readSize;
  bool operator==(const Timeouts &) const = default;
};
Timeouts Current() {
  const kgw::http::Settings s = kgw::http::CurrentSettings();
  return {s.connectTimeout, s.timeout, s.readSize};
}

TEST(DriverInternal, ConfigurationAppliesTheClientSettings) {
  for (const char *name :
       {"HTTP_PROXY", "HTTP_NOPROXY", "HTTP_TIMEOUT", "HTTP_MAXTIME", "AUTHFILE",
        "HTTP_AUTHFILE"})
    unsetenv(name);
  DriverFromList d;
  ASSERT_NE(d.driver, nullptr);
  KHCSetOptions(0, 0, 3000);
  auto session = [&](const char *appData) {
    host::Collection coll(appData, "");
    GetConfiguration(d.driver, coll.Ref());
  };
  session("HTTP_TIMEOUT=60");
  EXPECT_EQ(Current(), (Timeouts{60, 60, 4096}));  // the read size returns to 4096
  session("HTTP_TIMEOUT=0");
  EXPECT_EQ(Current(), (Timeouts{30, 30, 4096}));  // the defaults
  session("HTTP_TIMEOUT=60");
  session("HTTP_TIMEOUT=-5");
  EXPECT_EQ(Current(), (Timeouts{60, 60, 4096}));  // not applied
  // Read as a number, "abc" would be 0 and restore the defaults: it is not applied.
  session("HTTP_TIMEOUT=abc");
  EXPECT_EQ(Current(), (Timeouts{60, 60, 4096}));
  setenv("HTTP_TIMEOUT", "0", 1);
  GetConfiguration(d.driver, nullptr);
  EXPECT_EQ(Current(), (Timeouts{60, 60, 4096}));  // the environment's 0 is not applied
  setenv("HTTP_TIMEOUT", "7", 1);
  GetConfiguration(d.driver, nullptr);
  EXPECT_EQ(Current(), (Timeouts{7, 7, 4096}));
  unsetenv("HTTP_TIMEOUT");

  // A time-out of the session's own makes the driver's reads wait only until the deadline;
  // the collection's 0 (the defaults) brings back the 90-second wait.
  session("HTTP_TIMEOUT=60");
  EXPECT_EQ(d.driver->timeoutSet, 1);
  session("HTTP_TIMEOUT=0");
  EXPECT_EQ(d.driver->timeoutSet, 0);
  session("HTTP_TIMEOUT=-5");
  EXPECT_EQ(d.driver->timeoutSet, 0);
  setenv("HTTP_TIMEOUT", "3", 1);
  GetConfiguration(d.driver, nullptr);
  EXPECT_EQ(d.driver->timeoutSet, 1);
  unsetenv("HTTP_TIMEOUT");

  session("HTTP_MAXTIME=6");
  EXPECT_EQ(kgw::http::CurrentSettings().maxTime, 6u);
  session("HTTP_MAXTIME=-2");
  EXPECT_EQ(kgw::http::CurrentSettings().maxTime, 6u);  // not applied
  setenv("HTTP_MAXTIME", "0", 1);
  GetConfiguration(d.driver, nullptr);
  EXPECT_EQ(kgw::http::CurrentSettings().maxTime, 6u);  // the environment's 0 is not applied
  unsetenv("HTTP_MAXTIME");
  session("HTTP_MAXTIME=0");
  EXPECT_EQ(kgw::http::CurrentSettings().maxTime, 0u);  // no bound

  session("HTTP_PROXY=proxy.example:3128:pu:p:w&HTTP_NOPROXY=a,b");
  kgw::http::Settings s = kgw::http::CurrentSettings();
  EXPECT_STREQ(s.proxyHost, "proxy.example");
  EXPECT_EQ(s.proxyPort, 3128);
  EXPECT_STREQ(s.proxyUser, "pu");
  EXPECT_STREQ(s.proxyPassword, "p:w");
  EXPECT_STREQ(s.proxyExclusions, "a");
  EXPECT_STREQ(s.proxyExclusions + 2, "b");
  session("HTTP_PROXY=other");  // no exclusion text: an empty list
  s = kgw::http::CurrentSettings();
  EXPECT_STREQ(s.proxyHost, "other");
  EXPECT_EQ(s.proxyPort, 80);
  EXPECT_STREQ(s.proxyExclusions, "");
  for (const auto &n : gNotes) EXPECT_EQ(n.find("p:w"), std::string::npos) << n;

  // HTTP_REDIRECTS: "all" (any case) adds 303, 307 and 308; another value is the default;
  // a source that does not name it leaves it as it was.
  const struct {
    const char *appData;
    uint8_t redirects;
  } redirects[] = {
      {"HTTP_REDIRECTS=all", KHC_REDIRECTS_ALL},   {"HTTP_TIMEOUT=9", KHC_REDIRECTS_ALL},
      {"HTTP_REDIRECTS=301", KHC_REDIRECTS_DEFAULT}, {"http_redirects= ALL ", KHC_REDIRECTS_ALL},
      {"HTTP_REDIRECTS=none", KHC_REDIRECTS_DEFAULT},
  };
  for (const auto &r : redirects) {
    session(r.appData);
    EXPECT_EQ(kgw::http::CurrentSettings().redirects, r.redirects) << r.appData;
  }
  setenv("HTTP_REDIRECTS", "All", 1);
  GetConfiguration(d.driver, nullptr);
  EXPECT_EQ(kgw::http::CurrentSettings().redirects, KHC_REDIRECTS_ALL);
  unsetenv("HTTP_REDIRECTS");
  KHCSetRedirects(KHC_REDIRECTS_DEFAULT);
}

// A time value is read as atoi reads it (the leading digits), and the note shows the
// number in force: the text alone when it is that number, else both.  Each form in both
// sources, for both time settings; 77 is the value in force before each case, so a case
// that applies nothing leaves 77.
TEST(DriverInternal, TimeValuesAreNotedAsTheNumberApplied) {
  for (const char *name :
       {"HTTP_PROXY", "HTTP_NOPROXY", "HTTP_TIMEOUT", "HTTP_MAXTIME", "AUTHFILE",
        "HTTP_AUTHFILE", "HTTP_REDIRECTS"})
    unsetenv(name);
  DriverFromList d;
  ASSERT_NE(d.driver, nullptr);
  const struct {
    bool environment;
    const char *name;
    const char *text;
    uint32_t applied;
    const char *note;
  } cases[] = {
      {false, "HTTP_TIMEOUT", "60", 60, "Using timeout: 60 seconds"},
      {false, "HTTP_TIMEOUT", "1e3", 1, "Using timeout: 1 seconds (from \"1e3\")"},
      {false, "HTTP_TIMEOUT", "1.5", 1, "Using timeout: 1 seconds (from \"1.5\")"},
      {false, "HTTP_TIMEOUT", "7abc", 7, "Using timeout: 7 seconds (from \"7abc\")"},
      {false, "HTTP_TIMEOUT", "060", 60, "Using timeout: 60 seconds (from \"060\")"},
      {false, "HTTP_TIMEOUT", "+60", 60, "Using timeout: 60 seconds (from \"+60\")"},
      {false, "HTTP_TIMEOUT", "99999999999", 2147483647,
       "Using timeout: 2147483647 seconds (from \"99999999999\")"},
      // 0 in the collection restores the default of 30 seconds.
      {false, "HTTP_TIMEOUT", "0", 30, "Using timeout: 0 seconds"},
      {false, "HTTP_TIMEOUT", "0.5", 30, "Using timeout: 0 seconds (from \"0.5\")"},
      {false, "HTTP_TIMEOUT", "abc", 77, "HTTP_TIMEOUT=abc: not a number, not applied"},
      {false, "HTTP_TIMEOUT", "-3", 77, "HTTP_TIMEOUT=-3: negative, not applied"},
      {false, "HTTP_TIMEOUT", "-1.5", 77,
       "HTTP_TIMEOUT=-1.5: read as -1, negative, not applied"},
      {true, "HTTP_TIMEOUT", "45", 45, "Using timeout: 45 seconds"},
      {true, "HTTP_TIMEOUT", "1e3", 1, "Using timeout: 1 seconds (from \"1e3\")"},
      {true, "HTTP_TIMEOUT", "1.5", 1, "Using timeout: 1 seconds (from \"1.5\")"},
      {true, "HTTP_TIMEOUT", "7abc", 7, "Using timeout: 7 seconds (from \"7abc\")"},
      {true, "HTTP_TIMEOUT", " 45 ", 45, "Using timeout: 45 seconds (from \" 45 \")"},
      {true, "HTTP_TIMEOUT", "0", 77, "HTTP_TIMEOUT=0: not above 0, not applied"},
      {true, "HTTP_TIMEOUT", "0.5", 77,
       "HTTP_TIMEOUT=0.5: read as 0, not above 0, not applied"},
      {true, "HTTP_TIMEOUT", "abc", 77, "HTTP_TIMEOUT=abc: not a number, not applied"},
      {true, "HTTP_TIMEOUT", "-3", 77, "HTTP_TIMEOUT=-3: not above 0, not applied"},
      {false, "HTTP_MAXTIME", "6", 6, "Using maximum time: 6 seconds"},
      {false, "HTTP_MAXTIME", "1e3", 1, "Using maximum time: 1 seconds (from \"1e3\")"},
      {false, "HTTP_MAXTIME", "1.5", 1, "Using maximum time: 1 seconds (from \"1.5\")"},
      {false, "HTTP_MAXTIME", "7abc", 7, "Using maximum time: 7 seconds (from \"7abc\")"},
      {false, "HTTP_MAXTIME", "0", 0, "Using maximum time: 0 seconds"},  // no bound
      {false, "HTTP_MAXTIME", "abc", 77, "HTTP_MAXTIME=abc: not a number, not applied"},
      {false, "HTTP_MAXTIME", "-3", 77, "HTTP_MAXTIME=-3: negative, not applied"},
      {true, "HTTP_MAXTIME", "1e3", 1, "Using maximum time: 1 seconds (from \"1e3\")"},
      {true, "HTTP_MAXTIME", "1.5", 1, "Using maximum time: 1 seconds (from \"1.5\")"},
      {true, "HTTP_MAXTIME", "7abc", 7, "Using maximum time: 7 seconds (from \"7abc\")"},
      {true, "HTTP_MAXTIME", "0", 77, "HTTP_MAXTIME=0: not above 0, not applied"},
      {true, "HTTP_MAXTIME", "abc", 77, "HTTP_MAXTIME=abc: not a number, not applied"},
      {true, "HTTP_MAXTIME", "-3", 77, "HTTP_MAXTIME=-3: not above 0, not applied"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.environment ? "environment " : "collection ") + c.name + "=" +
                 c.text);
    KHCSetOptions(77, 77, 0);
    KHCSetMaxTime(77);
    gNotes.clear();
    if (c.environment) {
      setenv(c.name, c.text, 1);
      GetConfiguration(d.driver, nullptr);
      unsetenv(c.name);
    } else {
      host::Collection coll(std::string(c.name) + "=" + c.text, "");
      GetConfiguration(d.driver, coll.Ref());
    }
    const kgw::http::Settings s = kgw::http::CurrentSettings();
    const bool timeout = std::strcmp(c.name, "HTTP_TIMEOUT") == 0;
    EXPECT_EQ(timeout ? s.timeout : s.maxTime, c.applied);
    if (timeout) {
      EXPECT_EQ(s.connectTimeout, c.applied);
    }
    EXPECT_EQ(gNotes, std::vector<std::string>{std::string("16 ") + c.note});
  }
  KHCSetOptions(0, 0, 0);
  KHCSetMaxTime(0);
}

TEST(DriverInternal, KeepAliveAndTheCapPerHostAreApplied) {
  for (const char *name : {"HTTP_KEEPALIVE", "HTTP_MAXPERHOST"}) unsetenv(name);
  DriverFromList d;
  ASSERT_NE(d.driver, nullptr);
  auto session = [&](const char *appData) {
    host::Collection coll(appData, "");
    GetConfiguration(d.driver, coll.Ref());
  };
  const struct {
    const char *appData;
    uint8_t keepAlive;
    uint32_t maxPerHost;
  } cases[] = {
      {"HTTP_KEEPALIVE=1", 1, 0},  {"HTTP_TIMEOUT=9", 1, 0},  // not named: as it was
      {"HTTP_KEEPALIVE=0", 0, 0},  {"HTTP_KEEPALIVE=1&HTTP_MAXPERHOST=2", 1, 2},
      {"HTTP_KEEPALIVE=yes", 0, 2}, {"HTTP_MAXPERHOST=-1", 0, 2},  // negative: not applied
      {"HTTP_MAXPERHOST=0", 0, 0},
  };
  for (const auto &c : cases) {
    session(c.appData);
    const kgw::http::Settings s = kgw::http::CurrentSettings();
    EXPECT_EQ(s.keepAlive, c.keepAlive) << c.appData;
    EXPECT_EQ(s.maxPerHost, c.maxPerHost) << c.appData;
  }
  setenv("HTTP_KEEPALIVE", "1", 1);
  setenv("HTTP_MAXPERHOST", "0", 1);  // the environment's 0 is not applied
  session("");
  EXPECT_EQ(kgw::http::CurrentSettings().keepAlive, 1);
  setenv("HTTP_MAXPERHOST", "3", 1);
  GetConfiguration(d.driver, nullptr);
  EXPECT_EQ(kgw::http::CurrentSettings().maxPerHost, 3u);
  for (const char *name : {"HTTP_KEEPALIVE", "HTTP_MAXPERHOST"}) unsetenv(name);
  KHCSetKeepAlive(0);
  KHCSetMaxPerHost(0);
}

// The kept connections outlive every transfer, but not the last driver object: the host
// that frees it gets its descriptors back.
TEST(DriverInternal, TheLastDriverFreedClosesTheKeptConnections) {
  using namespace std::chrono_literals;
  kgw::http::ClosePool();
  const size_t before = kgw::test::OpenDescriptors();
  auto server = std::make_unique<kgw::test::ScriptedServer>(
      kgw::test::Script()
          .Accept()
          .ExpectHead()
          .Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
          .Stall(5000ms));
  auto first = std::make_unique<DriverFromList>();
  auto second = std::make_unique<DriverFromList>();
  KHCSetKeepAlive(1);
  KHCClient *client = nullptr;
  ASSERT_EQ(KHCNew(&client), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
  ASSERT_EQ(KHCGet(client, url.c_str(), nullptr, nullptr, nullptr), 0);
  int rc = KHC_SEND_REQUEST;
  for (int calls = 0; rc > 0 && calls < 100; ++calls) rc = KHCService(client, nullptr, 3000);
  EXPECT_EQ(rc, KHC_DONE);
  KHCFree(client);
  KHCSetKeepAlive(0);
  EXPECT_EQ(kgw::http::PoolSize(), 1u);
  first.reset();
  EXPECT_EQ(kgw::http::PoolSize(), 1u);  // another driver is still alive
  second.reset();
  EXPECT_EQ(kgw::http::PoolSize(), 0u);
  server.reset();
  EXPECT_EQ(kgw::test::OpenDescriptors(), before);
}

// The client a thread keeps between its documents is one per thread: taken again by the
// same thread, released when the thread ends, and released for every thread by the last
// driver object freed.
TEST(DriverInternal, KeptClientsGoAtTheirThreadsEndAndAtTheLastDriverFree) {
  kgw::http::DropThreadClients();
  ASSERT_EQ(kgw::http::IdleThreadClients(), 0u);
  auto driver = std::make_unique<DriverFromList>();
  KHCClient *client = nullptr;
  ASSERT_EQ(kgw::http::TakeThreadClient(&client), 0);
  kgw::http::KeepThreadClient(client);
  EXPECT_EQ(kgw::http::IdleThreadClients(), 1u);
  KHCClient *again = nullptr;
  ASSERT_EQ(kgw::http::TakeThreadClient(&again), 0);
  EXPECT_EQ(again, client);
  EXPECT_EQ(kgw::http::IdleThreadClients(), 0u);
  kgw::http::KeepThreadClient(again);
  std::thread other([] {
    KHCClient *own = nullptr;
    ASSERT_EQ(kgw::http::TakeThreadClient(&own), 0);
    kgw::http::KeepThreadClient(own);
    EXPECT_EQ(kgw::http::IdleThreadClients(), 2u);
  });
  other.join();
  EXPECT_EQ(kgw::http::IdleThreadClients(), 1u);  // the other thread's end released its own
  driver.reset();
  EXPECT_EQ(kgw::http::IdleThreadClients(), 0u);
}

TEST(DriverInternal, BodyBufferGrowth) {
  size_t grown = 0;
  // Running short doubles the capacity; a piece longer than the whole buffer adds itself.
  EXPECT_EQ(NextCapacity(8191, 8000, 4096, &grown), 0);
  EXPECT_EQ(grown, 16382u);
  EXPECT_EQ(NextCapacity(16382, 16000, 4096, &grown), 0);
  EXPECT_EQ(grown, 32764u);
  EXPECT_EQ(NextCapacity(8191, 0, 10000, &grown), 0);
  EXPECT_EQ(grown, 18191u);
  // A body that would pass 2^31 - 1 bytes fails before any size wraps.
  EXPECT_EQ(NextCapacity(1u << 30, 2147483000u, 647, &grown), 0);
  EXPECT_EQ(grown, 2147483647u);
  grown = 1;
  EXPECT_EQ(NextCapacity(1u << 30, 2147483000u, 648, &grown), -22);
  EXPECT_EQ(NextCapacity(1u << 30, 2147483647u, 1, &grown), -22);
  EXPECT_EQ(NextCapacity(1u << 30, 0, 0xFFFFFFFFu, &grown), -22);
  EXPECT_EQ(grown, 1u);
}

TEST(DriverInternal, CodeTables) {
  const struct {
    int client, driver;
  } map[] = {{0, 0},         {-1201, -2},     {-1202, -14},    {-1203, -22},
             {-1204, -25},   {-1210, -80},    {-1212, -26},    {-1205, -1205},
             {-1206, -1206}, {-1207, -1207},  {-1208, -1208},  {-1209, -1209},
             {-1211, -1211}, {-1300, -1300},  {-1301, -1301},  {-7, -7}};
  for (const auto &m : map) EXPECT_EQ(MapKHCError(m.client), m.driver) << m.client;

  DriverFromList d;
  ASSERT_NE(d.driver, nullptr);
  gNotes.clear();
  for (int16_t code : {0, -26, -1210, -2, -145, -1300})
    StreamSendMessage(d.driver, nullptr, code);
  EXPECT_EQ(gNotes, (std::vector<std::string>{
                        "2 The file could not be found.",
                        "2 An unexpected error occurred (-1210).",
                        "2 An unexpected error occurred (-2).",
                        "2 An unexpected error occurred (-145).",
                        "2 SSL library could not be not found."}));
}

}  // namespace
}  // namespace kgw::drv
