// Internal steps whose effect no host can see directly: the HTTP client settings that the
// configuration applies, the body buffer's growth and size limit, the code tables.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver_internal.h"
#include "host/kgw_host.h"
#include "httpclient/khttpc_internal.h"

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
