// stress_fixture.h: what the stress tests share: the size of a run, a hash to compare a
// delivered document with its file, and a rig of real peers (nginx on http and https, an
// open tinyproxy and one that asks for credentials) serving documents that are also kept
// as local files, each with the bytes it must arrive with.
//
// The host side (kgw_host loading kgw_url.so, temporary folders) comes from the driver's
// test fixture and the peers from the integration fixture; nothing here repeats them.
#ifndef KGW_TESTS_STRESS_STRESS_FIXTURE_H
#define KGW_TESTS_STRESS_STRESS_FIXTURE_H

#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver_fixture.h"
#include "integration/peers.h"

namespace kgw::stress {

// Threads and streams per thread of one run.
struct RunSize {
  int threads = 0;
  int streams = 0;
};

// The most streams per thread that KGW_STRESS_STREAMS may ask for.
constexpr long kMaxStreamsPerThread = 1000000;

// 16 threads of `streams` streams each; KGW_STRESS_STREAMS (1 to kMaxStreamsPerThread)
// replaces the count for a longer soak run.  A value outside that range is ignored.
inline RunSize ChooseSize(int streams) {
  RunSize size{16, streams};
  if (const char *text = getenv("KGW_STRESS_STREAMS"); text != nullptr && *text != '\0') {
    char *end = nullptr;
    const long n = strtol(text, &end, 10);
    if (*end == '\0' && n >= 1 && n <= kMaxStreamsPerThread) size.streams = static_cast<int>(n);
  }
  return size;
}

// 64-bit FNV-1a: enough to tell a document that lost, gained or changed a byte.
inline uint64_t Hash(const std::string &bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Binary content: every byte value, NUL included, in an order that does not repeat within
// a content chunk, so that a chunk handed out twice or out of place changes the hash.
inline std::string Binary(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x & 0xff);
  }
  return s;
}

// How a document reaches the driver.
enum class Route {
  kLocal,         // a file of this machine (path, relative path, file: URL, host's file)
  kDirect,        // from nginx, never through a proxy ("127.0.0.1", "localhost")
  kProxiedHttp,   // "LOCALHOST": through the proxy whenever one is set and not excluded
  kProxiedHttps,  // the same over https: a CONNECT tunnel through the proxy
};

// One document of the mix and what it must deliver.
struct Doc {
  std::string key;
  Route route = Route::kLocal;
  std::string hostFile;  // when not empty, the host names this file as the document's
  std::string meta;      // the "Author" META value a page must yield; empty: none checked
  std::string source;    // the file whose bytes the document must deliver
  size_t size = 0;       // of source, as read back from the disk
  uint64_t hash = 0;
};

// Documents, peers and authentication files for a stress run.  Construct it after
// KGW_REQUIRE_PEERS("nginx", "tinyproxy", "openssl"); it sets KSSL_CA_FILE to the test
// authority, so construct it before any thread starts.
class WebRig {
 public:
  static constexpr const char *kRealm = "Stress Realm";
  static constexpr const char *kUser = "alice";
  static constexpr const char *kPassword = "wonderland";
  static constexpr const char *kProxyUser = "puser";
  static constexpr const char *kProxyPassword = "ppass";

  WebRig() {
    for (const char *name : {"HTTP_PROXY", "HTTP_NOPROXY", "HTTP_TIMEOUT", "AUTHFILE",
                             "HTTP_AUTHFILE", "KORVANE_GWY_PROXY_FLAG"})
      unsetenv(name);
    const std::string page =
        "<html><head><title>Stress</title><meta name=\"Author\" content=\"W\"></head>"
        "<body><p>" + std::string(3000, 'w') + "</p></body></html>";
    web_.Write("page.html", page);
    web_.Write("big.bin", Binary(100000, 1));    // several content chunks
    web_.Write("chunk.bin", Binary(16384, 2));   // exactly one chunk
    web_.Write("private/secret.txt", "the secret of the stress realm\n");

    ca_ = std::make_unique<test::TestPki>(std::vector<std::string>{"localhost"},
                                         std::vector<std::string>{"127.0.0.1"});
    test::NginxConfig config;
    config.docRoot = web_.path();
    config.tls = ca_.get();
    config.users = {{kUser, kPassword}};
    config.serverDirectives = std::string("location /private/ { auth_basic \"") + kRealm +
                              "\"; auth_basic_user_file $HTPASSWD; }\n";
    nginx_ = std::make_unique<test::Nginx>(config);
    openProxy_ = std::make_unique<test::Tinyproxy>(
        test::TinyproxyConfig{{nginx_->tlsPort()}, {}});
    authProxy_ = std::make_unique<test::Tinyproxy>(
        test::TinyproxyConfig{{nginx_->tlsPort()}, {kProxyUser, kProxyPassword}});
    setenv("KSSL_CA_FILE", ca_->caFile().c_str(), 1);

    local_.Write("coll/local.html", "<html><body><p>local page</p></body></html>");
    local_.Write("coll/sub/data.bin", Binary(50000, 3));
    local_.Write("coll/url.txt", std::string(20000, 'u'));
    local_.Write("cache/named.bin", Binary(30000, 4));
    const std::string line = std::string("127.0.0.1:") + std::to_string(nginx_->port()) +
                             " \"" + kRealm + "\" " + kUser + " " + kPassword + "\n";
    authFile_ = local_.Write("auth/streams.txt", line);
    // A longer file for the sessions that only reconfigure: their lists are built and
    // emptied again and again, and none of their entries answers the realm.
    std::string other;
    for (int i = 0; i < 40; ++i)
      other += "host" + std::to_string(i) + ".invalid:8080 \"Other\" u" + std::to_string(i) +
               " p" + std::to_string(i) + "\n";
    otherAuthFile_ = local_.Write("auth/other.txt", other);
    BuildMix();
  }

  const std::vector<Doc> &mix() const { return mix_; }
  const test::Nginx &nginx() const { return *nginx_; }
  const test::Tinyproxy &openProxy() const { return *openProxy_; }
  const test::Tinyproxy &authProxy() const { return *authProxy_; }
  // The collection's own (configuration) file: relative keys are completed beside it.
  std::string CollectionFile() const { return local_.path() + "/coll/coll.cfg"; }
  // Credentials for the protected folder of nginx.
  const std::string &authFile() const { return authFile_; }
  // Credentials that answer nothing this rig serves.
  const std::string &otherAuthFile() const { return otherAuthFile_; }

  std::string OpenProxySetting() const {
    return "127.0.0.1:" + std::to_string(openProxy_->port());
  }
  std::string AuthProxySetting() const {
    return "127.0.0.1:" + std::to_string(authProxy_->port()) + ":" + kProxyUser + ":" +
           kProxyPassword;
  }

 private:
  void Add(Doc doc, const std::string &source) {
    doc.source = source;
    const std::string bytes = test::ReadFile(source);
    doc.size = bytes.size();
    doc.hash = Hash(bytes);
    EXPECT_FALSE(bytes.empty()) << source;
    mix_.push_back(std::move(doc));
  }

  void BuildMix() {
    const std::string http = "http://127.0.0.1:" + std::to_string(nginx_->port());
    const std::string https = "https://localhost:" + std::to_string(nginx_->tlsPort());
    const std::string viaHttp = "http://LOCALHOST:" + std::to_string(nginx_->port());
    const std::string viaHttps = "https://LOCALHOST:" + std::to_string(nginx_->tlsPort());
    const std::string coll = local_.path() + "/coll/";
    const std::string web = web_.path() + "/";
    Add({coll + "local.html", Route::kLocal, "", "", "", 0, 0}, coll + "local.html");
    Add({"sub/data.bin", Route::kLocal, "", "", "", 0, 0}, coll + "sub/data.bin");
    Add({"file://" + coll + "url.txt", Route::kLocal, "", "", "", 0, 0}, coll + "url.txt");
    // The host names a file for a web key: the file is read and the web is not asked.
    Add({http + "/absent.html", Route::kLocal, local_.path() + "/cache/named.bin", "", "", 0,
         0},
        local_.path() + "/cache/named.bin");
    Add({http + "/page.html", Route::kDirect, "", "W", "", 0, 0}, web + "page.html");
    Add({http + "/big.bin", Route::kDirect, "", "", "", 0, 0}, web + "big.bin");
    Add({http + "/private/secret.txt", Route::kDirect, "", "", "", 0, 0},
        web + "private/secret.txt");
    Add({https + "/big.bin", Route::kDirect, "", "", "", 0, 0}, web + "big.bin");
    Add({viaHttp + "/chunk.bin", Route::kProxiedHttp, "", "", "", 0, 0}, web + "chunk.bin");
    Add({viaHttps + "/page.html", Route::kProxiedHttps, "", "W", "", 0, 0},
        web + "page.html");
  }

  test::TempDir web_;
  drvtest::TempTree local_;
  std::unique_ptr<test::TestPki> ca_;
  std::unique_ptr<test::Nginx> nginx_;
  std::unique_ptr<test::Tinyproxy> openProxy_;
  std::unique_ptr<test::Tinyproxy> authProxy_;
  std::string authFile_;
  std::string otherAuthFile_;
  std::vector<Doc> mix_;
};

}  // namespace kgw::stress

#endif  // KGW_TESTS_STRESS_STRESS_FIXTURE_H
