// Every allocation of opening a document, failed once, through the driver's boundary.
//
// Each kind of document (local files, a cache file, http, https, through a proxy, with
// credentials, HTML pages with META pairs) is first opened cleanly to count the library's
// allocations; then it is opened again once per allocation index N, with the Nth
// allocation failing.  Every such run must either fail with the driver's no-memory code
// (-22, reported once as "Out of memory.") or, where the failed allocation was optional,
// succeed with the document intact.  Nothing may crash, and LeakSanitizer (the dev64 build
// runs with detect_leaks=1) fails the case at exit if any run leaked.
//
// The host stand-in drives the library's own objects, linked into this program: see
// tests/faults/CMakeLists.txt for why, and the first check of each case for the proof that
// the table the host found is the one whose allocations the hook controls.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/kgw_host.h"
#include "integration/peers.h"
#include "kgw/internal/kgw_alloc.h"
#include "kgw/kgw_driver.h"
#include "kgw/khttpc.h"

namespace {

using kgw::host::Collection;
using kgw::host::Document;
using kgw::host::DocumentResult;
using kgw::host::Host;
using kgw::host::HostOptions;
using kgw::test::Nginx;
using kgw::test::NginxConfig;
using kgw::test::TempDir;
using kgw::test::TestPki;
using kgw::test::Tinyproxy;
using kgw::test::TinyproxyConfig;

// The program itself: its exported entry points are the linked objects of the library.
const char kThisProgram[] = "";

const char kPage[] =
    "<html><head><title>Faults</title>\n"
    "<meta name=\"Author\" content=\"Ann\">\n"
    "<meta name=\"Keywords\" content=\"memory, failure\">\n"
    "<meta http-equiv=\"Content-Language\" content=\"en\">\n"
    "</head><body><p>Every allocation fails once.</p></body></html>";
const char kSecret[] = "the secret";
const char kCached[] = "<p>cached page</p>";
const char kRelative[] = "relative text";

const char kNoMemory[] = "Out of memory.";
const char kBadCredentials[] = "An invalid user name or password was specified.";
const char kNoSsl[] = "SSL library could not be not found.";

enum Kind {
  kLocalHtml,
  kLocalRelative,
  kCacheFile,
  kHttpHtml,
  kHttps,
  kProxyHttp,
  kProxyHttps,
  kCredentials,
};

struct Case {
  const char *name;
  Kind kind;
};

const Case kCases[] = {
    {"LocalHtmlWithMetas", kLocalHtml},   {"LocalRelativeToCollection", kLocalRelative},
    {"CacheFileRemoved", kCacheFile},     {"HttpHtmlWithMetas", kHttpHtml},
    {"Https", kHttps},                    {"HttpThroughProxyWithCredentials", kProxyHttp},
    {"HttpsThroughProxyTunnel", kProxyHttps}, {"HttpWithServerCredentials", kCredentials},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

// The SSL library loads its trust store once per process, so every case of one process
// must use the same authority.
const TestPki &SharedCa() {
  static const TestPki ca;
  return ca;
}

bool IsWeb(Kind k) { return k >= kHttpHtml; }
bool IsTls(Kind k) { return k == kHttps || k == kProxyHttps; }

// What one document is: its key, the session's application data, the host's fields, what
// must be delivered, and what to restore before each run.
struct Plan {
  std::string key;
  std::string appData;
  std::string collectionPath;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string content;
  // The META pairs the host must get (the document's fields of those names are empty).
  std::vector<std::pair<std::string, std::string>> meta;
  std::function<void()> prepare;
};

class DriverNoMemory : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Kind kind = GetParam().kind;
    if (IsWeb(kind)) KGW_REQUIRE_PEERS("nginx", "tinyproxy", "openssl");
    for (const char *name : {"HTTP_PROXY", "HTTP_NOPROXY", "HTTP_TIMEOUT", "AUTHFILE",
                             "HTTP_AUTHFILE", "KORVANE_GWY_PROXY_FLAG"})
      unsetenv(name);
    docs_ = std::make_unique<TempDir>();
    docs_->Write("page.html", kPage);
    docs_->Write("private/secret.txt", kSecret);
    if (IsWeb(kind)) StartPeers(kind);

    std::string error;
    host_ = Host::Load(kThisProgram, HostOptions(), &error);
    ASSERT_TRUE(host_ != nullptr) << error;
    // The host found the table of the objects linked here, not of some other copy.
    ASSERT_EQ(host_->library().Table(), KgwUrlGetMethods()->attributes);
    plan_ = MakePlan(kind);
  }

  void TearDown() override {
    kgw::mem::FailAfter(-1);
    host_.reset();
    // The proxy setting is process-wide; leave the process as it was found.
    KHCSetProxy(nullptr, nullptr);
  }

  void StartPeers(Kind kind) {
    NginxConfig config;
    config.docRoot = docs_->path();
    if (IsTls(kind)) {
      config.tls = &SharedCa();
      setenv("KSSL_CA_FILE", SharedCa().caFile().c_str(), 1);
    }
    config.users = {{"alice", "wonderland"}};
    config.serverDirectives =
        "location /private/ { auth_basic \"Test Realm\"; auth_basic_user_file $HTPASSWD; }\n";
    nginx_ = std::make_unique<Nginx>(config);
    if (kind == kProxyHttp || kind == kProxyHttps) {
      TinyproxyConfig pc;
      pc.connectPorts = {nginx_->tlsPort()};
      if (kind == kProxyHttp) pc.basicAuth = {"puser", "ppass"};
      proxy_ = std::make_unique<Tinyproxy>(pc);
    }
  }

  Plan MakePlan(Kind kind) {
    Plan p;
    p.content = kPage;
    // The page's pairs are handed out when the host's fields of their names are empty: a
    // pair lost to a failed allocation must not pass for an intact document.
    if (kind == kLocalHtml || kind == kHttpHtml) {
      p.fields = {{"Author", ""}, {"Keywords", ""}};
      p.meta = {{"Author", "Ann"}, {"Keywords", "memory, failure"}};
    }
    const std::string port = nginx_ ? std::to_string(nginx_->port()) : "";
    const std::string tlsPort = nginx_ ? std::to_string(nginx_->tlsPort()) : "";
    const std::string proxyPort = proxy_ ? std::to_string(proxy_->port()) : "";
    switch (kind) {
      case kLocalHtml:
        p.key = docs_->path() + "/page.html";
        break;
      case kLocalRelative:
        docs_->Write("coll/docs/a.txt", kRelative);
        p.key = "./docs/a.txt";
        p.collectionPath = docs_->path() + "/coll/coll.cfg";
        p.content = kRelative;
        break;
      case kCacheFile: {
        const std::string cache = docs_->path() + "/cache.tmp";
        p.key = "http://127.0.0.1:9/never-fetched.html";
        p.fields = {{"_Cache_Fn", cache}, {"_Cache_Delete", "1"}};
        p.content = kCached;
        // The reader removes the file on every path once it was opened: write it anew.
        TempDir *docs = docs_.get();
        p.prepare = [docs] { docs->Write("cache.tmp", kCached); };
        break;
      }
      case kHttpHtml:
        p.key = "http://127.0.0.1:" + port + "/page.html";
        break;
      case kHttps:
        p.key = "https://127.0.0.1:" + tlsPort + "/page.html";
        break;
      case kProxyHttp:
        // "localhost" spelled in capitals is not exempt from the proxy.
        p.key = "http://LOCALHOST:" + port + "/page.html";
        p.appData = "HTTP_PROXY=127.0.0.1:" + proxyPort + ":puser:ppass";
        break;
      case kProxyHttps:
        p.key = "https://LOCALHOST:" + tlsPort + "/page.html";
        p.appData = "HTTP_PROXY=127.0.0.1:" + proxyPort;
        break;
      case kCredentials: {
        const std::string file = docs_->Write(
            "auth.txt", "127.0.0.1:" + port + " \"Test Realm\" alice wonderland\n");
        p.key = "http://127.0.0.1:" + port + "/private/secret.txt";
        p.appData = "AUTHFILE=" + file;
        p.content = kSecret;
        break;
      }
    }
    return p;
  }

  struct Run {
    DocumentResult result;
    bool reached = false;  // the chosen allocation was made (and failed)
  };

  // One session and one document, with the allocation after `failAfter` successful ones
  // failing (-1: none fails).  The session belongs to the run: configuring the proxy and
  // reading the credentials allocate too.
  Run RunOnce(int64_t failAfter) {
    if (plan_.prepare) plan_.prepare();
    Collection collection(plan_.appData, plan_.collectionPath);
    Document document;
    for (const auto &f : plan_.fields) document.Set(f.first, f.second);
    Run run;
    kgw::mem::FailAfter(failAfter);
    EXPECT_EQ(host_->SessionNew(&collection), 0);  // documented to succeed, whatever happens
    run.result = host_->Fetch(plan_.key, &collection, &document);
    EXPECT_EQ(host_->SessionFree(), 0);
    run.reached = failAfter >= 0 && !kgw::mem::FailPending();
    kgw::mem::FailAfter(-1);
    EXPECT_EQ(collection.LiveBlocks(), 0) << "a host information block was not released";
    return run;
  }

  void ExpectIntact(const DocumentResult &r) {
    EXPECT_TRUE(r.opened);
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(r.problems.empty()) << (r.problems.empty() ? "" : r.problems.front());
    EXPECT_EQ(r.content, plan_.content);
    // Derived fields may stay away for lack of memory (a page without its MIME type is not
    // scanned for META tags at all); a page that was scanned has every pair.
    if (r.Find("Mime-Type") != nullptr) {
      std::vector<std::pair<std::string, std::string>> meta;
      for (const auto &f : r.meta) meta.emplace_back(f.name, f.value);
      std::sort(meta.begin(), meta.end());
      EXPECT_EQ(meta, plan_.meta);
    }
    for (const auto &m : r.messages) EXPECT_NE(m.level, 2) << m.text;
  }

  std::unique_ptr<TempDir> docs_;
  std::unique_ptr<Nginx> nginx_;
  std::unique_ptr<Tinyproxy> proxy_;
  std::unique_ptr<Host> host_;
  Plan plan_;
};

TEST_P(DriverNoMemory, EveryAllocationFailedOnce) {
  const Kind kind = GetParam().kind;
  // The first run loads what stays loaded (the SSL library's entry points, look-up
  // tables); the second counts what one document costs.
  ExpectIntact(RunOnce(-1).result);
  const int64_t before = kgw::mem::Count();
  Run clean = RunOnce(-1);
  const int64_t count = kgw::mem::Count() - before;
  ExpectIntact(clean.result);
  ASSERT_GT(count, 0);

  int noMemory = 0, succeeded = 0, badCredentials = 0, noSsl = 0;
  int64_t n = 0;
  // Allocation counts of web runs may differ a little from run to run (a reply arriving in
  // more reads); running on until a run no longer reaches the failure covers them all.
  const int64_t bound = 4 * count + 64;
  for (; n < bound; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(count) +
                 " failed");
    Run run = RunOnce(n);
    const DocumentResult &r = run.result;
    if (!run.reached) {
      ExpectIntact(r);
      break;
    }
    EXPECT_TRUE(r.problems.empty()) << (r.problems.empty() ? "" : r.problems.front());
    if (r.rc == 0) {
      ++succeeded;
      ExpectIntact(r);
      continue;
    }
    EXPECT_FALSE(r.opened);
    // Reported once, at level 2, with the message of the code.
    ASSERT_EQ(r.messages.size(), 1u) << r.rc;
    EXPECT_EQ(r.messages[0].level, 2);
    if (r.rc == KGW_ERR_NO_MEMORY) {
      ++noMemory;
      EXPECT_EQ(r.messages[0].text, kNoMemory);
    } else if (r.rc == -80 && kind == kCredentials) {
      // Credentials that cannot be read from the file or matched (a host look-up without
      // memory finds no record) leave the 401 unanswered: documented as -80.
      ++badCredentials;
      EXPECT_EQ(r.messages[0].text, kBadCredentials);
    } else if (r.rc == -1300 && IsTls(kind)) {
      // The shared SSL context, made again for each document, cannot be allocated: the SSL
      // layer reports every failure of its start as the library missing.
      ++noSsl;
      EXPECT_EQ(r.messages[0].text, kNoSsl);
    } else {
      ADD_FAILURE() << "code " << r.rc << " (" << r.messages[0].text << ")";
    }
  }
  EXPECT_LT(n, bound) << "every run kept reaching the failure";
  EXPECT_GE(n, count) << "fewer allocations than the clean run made";
  EXPECT_GT(noMemory, 0);
  // Only the one context allocation may give -1300; a failure that made the SSL layer
  // unusable for good would turn every later https run into -1300 as well.
  EXPECT_LE(noSsl, 1);
  // The entry read from the file is one of the allocations, and without it the 401 stays
  // unanswered.
  if (kind == kCredentials) {
    EXPECT_GT(badCredentials, 0);
  }
  // And once memory is back, the document is whole again.
  ExpectIntact(RunOnce(-1).result);
  std::printf("%s: %lld allocations; %d runs without memory, %d succeeded, %d -80, %d -1300\n",
              GetParam().name, static_cast<long long>(count), noMemory, succeeded,
              badCredentials, noSsl);
}

INSTANTIATE_TEST_SUITE_P(Documents, DriverNoMemory, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &param) {
                           return std::string(param.param.name);
                         });

// Creating the driver: -2 without memory (the driver documents that code there), and the
// host's place for the driver is not written.
TEST(DriverNewNoMemory, EveryAllocationFailedOnce) {
  std::string error;
  std::unique_ptr<kgw::host::Library> lib =
      kgw::host::Library::Open(kThisProgram, kgw::host::Entry::kGetMethods, &error);
  ASSERT_TRUE(lib != nullptr) << error;
  const std::vector<KgwAttribute> callbacks = kgw::host::MakeList(
      {{"ERRFUNC", reinterpret_cast<const void *>(&Host::ErrFunc)}});
  KgwHttpDriver sentinel{};
  int64_t n = 0;
  for (; n < 256; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    KgwHttpDriver *driver = &sentinel;
    kgw::mem::FailAfter(n);
    const int rc = lib->methods().driverNew(&driver, nullptr, nullptr, callbacks.data());
    const bool reached = !kgw::mem::FailPending();
    kgw::mem::FailAfter(-1);
    if (rc == 0) {
      ASSERT_NE(driver, &sentinel);
      EXPECT_EQ(lib->methods().driverFree(driver), 0);
    } else {
      EXPECT_TRUE(reached);
      EXPECT_EQ(rc, KGW_ERR_GENERAL);
      EXPECT_EQ(driver, &sentinel);
    }
    if (!reached) break;
  }
  EXPECT_GT(n, 0) << "creating the driver allocates its object";
  EXPECT_LT(n, 256);
}

}  // namespace
