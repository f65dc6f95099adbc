// Web documents fetched by the driver from a real nginx, directly and through a real
// tinyproxy, with credentials from an authentication file.

#include <sys/time.h>
#include <unistd.h>

#include "driver_fixture.h"
#include "integration/peers.h"

namespace kgw::drvtest {
namespace {

using test::Lighttpd;
using test::LighttpdConfig;
using test::Nginx;
using test::NginxConfig;
using test::TempDir;
using test::TestPki;
using test::Tinyproxy;
using test::TinyproxyConfig;

const char kPage[] =
    "<html><head><title>Page</title>\n"
    "<meta name=\"Author\" content=\"Ann\">\n"
    "</head><body><p>Web text.</p></body></html>";

size_t Count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7) % 23);
  return s;
}

class DriverWeb : public ::testing::Test {
 protected:
  void SetUp() override {
    KGW_REQUIRE_PEERS("nginx", "tinyproxy", "openssl");
    for (const char *name : {"HTTP_PROXY", "HTTP_NOPROXY", "HTTP_TIMEOUT", "AUTHFILE",
                             "HTTP_AUTHFILE", "KORVANE_GWY_PROXY_FLAG"})
      unsetenv(name);
    docs_ = std::make_unique<TempDir>();
    const std::string page = docs_->Write("page.html", kPage);
    // 14:03:02 UTC on the 5th of August 2000.
    const struct timeval times[2] = {{965484182, 0}, {965484182, 0}};
    ASSERT_EQ(utimes(page.c_str(), times), 0);
    docs_->Write("empty.txt", "");
    docs_->Write("f8191.bin", Pattern(8191));
    docs_->Write("big.bin", Pattern(100000));
    docs_->Write("private/secret.txt", "the secret");
    ca_ = std::make_unique<TestPki>(std::vector<std::string>{"localhost"},
                                   std::vector<std::string>{"127.0.0.1"});
    NginxConfig config;
    config.docRoot = docs_->path();
    config.tls = ca_.get();
    config.users = {{"alice", "wonderland"}};
    config.serverDirectives =
        "location = /forbidden { return 403; }\n"
        "location = /error { return 500; }\n"
        "location /private/ { auth_basic \"Test Realm\"; auth_basic_user_file $HTPASSWD; }\n"
        "location = /to-plain { return 302 http://localhost:$PORT/private/secret.txt; }\n"
        "location = /to-plain-307 { return 307 http://localhost:$PORT/private/secret.txt; }\n"
        "location = /plain { default_type text/plain; return 200 \"plain text\"; }\n"
        "location = /to-page { return 302 /page.html; }\n";
    nginx_ = std::make_unique<Nginx>(config);
    setenv("KSSL_CA_FILE", ca_->caFile().c_str(), 1);
    host_ = LoadHost();
    ASSERT_TRUE(host_);
  }
  void TearDown() override {
    if (host_) host_->SessionFree();
  }

  std::string Http(const std::string &host, const std::string &path) const {
    return "http://" + host + ":" + std::to_string(nginx_->port()) + path;
  }
  void Session(const std::string &appData) {
    host_->SessionFree();
    session_ = std::make_unique<Collection>(appData, "");
    ASSERT_EQ(host_->SessionNew(session_.get()), 0);
  }

  std::unique_ptr<TempDir> docs_;
  std::unique_ptr<TestPki> ca_;
  std::unique_ptr<Nginx> nginx_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<Collection> session_;
  TempTree tree_;
};

TEST_F(DriverWeb, ReplyFillsMimeTypeAndModifiedUnlessTheHostHasThem) {
  Document doc;
  doc.Set("Author", "");
  const std::string url = Http("127.0.0.1", "/page.html");
  DocumentResult r = host_->Fetch(url, nullptr, &doc);
  ASSERT_TRUE(r.opened) << r.rc;
  EXPECT_TRUE(r.problems.empty()) << r.problems.front();
  EXPECT_EQ(r.content, kPage);
  EXPECT_EQ(Names(r.fields), (std::vector<std::string>{"URL", "Mime-Type", "Modified",
                                                       "_Modified", "Ext", "_PARENTID",
                                                       "Snippet"}));
  EXPECT_EQ(r.Find("URL")->value, url);
  EXPECT_EQ(r.Find("Mime-Type")->value, "text/html");
  EXPECT_EQ(r.Find("Modified")->value, "Sat, 05 Aug 2000 14:03:02 GMT");
  EXPECT_EQ(r.Find("_Modified")->value, "Sat, 05 Aug 2000 14:03:02 GMT");
  EXPECT_EQ(r.Find("Snippet")->value, "Web text.");
  ASSERT_EQ(r.meta.size(), 1u);
  EXPECT_EQ(r.meta[0].value, "Ann");

  Document host;
  host.Set("Mime-Type", "text/x-host");
  host.Set("Modified", "host date");
  r = host_->Fetch(url, nullptr, &host);
  ASSERT_TRUE(r.opened) << r.rc;
  EXPECT_EQ(r.Find("Mime-Type")->value, "text/x-host");
  EXPECT_EQ(r.Find("Modified")->value, "host date");
  EXPECT_EQ(r.Find("Snippet"), nullptr);  // not a text type any more
}

TEST_F(DriverWeb, BodiesOfEverySizeArriveWhole) {
  const struct {
    const char *path;
    size_t size;
  } cases[] = {{"/empty.txt", 0}, {"/f8191.bin", 8191}, {"/big.bin", 100000}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    Document doc;
    DocumentResult r = host_->Fetch(Http("127.0.0.1", c.path), nullptr, &doc);
    ASSERT_TRUE(r.opened) << r.rc;
    EXPECT_EQ(r.size, static_cast<int32_t>(c.size));
    EXPECT_EQ(r.content, Pattern(c.size));
    EXPECT_EQ(r.chunks.size(), c.size / 16384 + 1);
  }
}

TEST_F(DriverWeb, BasicAuthFromTheAuthenticationFile) {
  const std::string port = std::to_string(nginx_->port());
  const std::string other = std::to_string(nginx_->port() + 1);
  const struct {
    const char *what;
    std::string lines, urlHost;
    int rc;
  } cases[] = {
      {"the later line wins, realm case ignored",
       "127.0.0.1:" + port + " \"test realm\" alice wrong\n"
       "localhost:" + port + " \"TEST REALM\" alice wonderland\n", "127.0.0.1", 0},
      {"an entry named by address serves the host's name",
       "127.0.0.1:" + port + " \"Test Realm\" alice wonderland\n", "localhost", 0},
      {"the earlier line alone is wrong",
       "127.0.0.1:" + port + " \"Test Realm\" alice wrong\n", "127.0.0.1", -80},
      {"another port", "127.0.0.1:" + other + " \"Test Realm\" alice wonderland\n",
       "127.0.0.1", -80},
      {"no port: 80 only", "127.0.0.1 \"Test Realm\" alice wonderland\n", "127.0.0.1", -80},
      {"another realm", "127.0.0.1:" + port + " Other alice wonderland\n", "127.0.0.1", -80},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = tree_.Write("auth.txt", c.lines);
    Session("AUTHFILE=" + file);
    Document doc;
    DocumentResult r = host_->Fetch(Http(c.urlHost, "/private/secret.txt"), nullptr, &doc);
    EXPECT_EQ(r.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(r.content, "the secret");
      EXPECT_TRUE(r.messages.empty());
    } else {
      EXPECT_EQ(Texts(r.messages),
                std::vector<std::string>{"An invalid user name or password was specified."});
    }
    for (const auto &m : host_->Messages())
      EXPECT_EQ(m.text.find("wonderland"), std::string::npos) << m.text;
  }
}

TEST_F(DriverWeb, FailuresAreReportedOnceWithTheirMessage) {
  const struct {
    std::string url;
    int rc;
    const char *message;
  } cases[] = {
      {Http("127.0.0.1", "/missing.html"), -26, "The file could not be found."},
      {Http("127.0.0.1", "/private/secret.txt"), -80,
       "An invalid user name or password was specified."},
      {Http("127.0.0.1", "/forbidden"), -1211, "Access to the file is forbidden."},
      {Http("127.0.0.1", "/error"), -2, "An unexpected error occurred (-2)."},
      {"http:///", -25, "The document name or location is invalid."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    Document doc;
    DocumentResult r = host_->Fetch(c.url, nullptr, &doc);
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(Texts(r.messages), std::vector<std::string>{c.message});
  }
  // A host that refuses the connection fails at the open (the client's -1201, the driver's
  // general failure), not at the first write of the request.
  Document doc;
  DocumentResult r = host_->Fetch(
      "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/x.html", nullptr, &doc);
  EXPECT_EQ(r.rc, -2);
  EXPECT_FALSE(r.opened);
  EXPECT_EQ(Texts(r.messages), std::vector<std::string>{"An unexpected error occurred (-2)."});
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].level, 2);
  EXPECT_EQ(host_->Messages(2).size(), 6u);  // one per failed document, nothing else
}

// The documents of one thread are fetched one after another by the client the thread keeps:
// nothing of one document (its credentials, its redirect, its reply's fields, its failure,
// its TLS session, its proxy) may reach the next, whatever order they come in.
TEST_F(DriverWeb, DocumentsInARowShareNothingThroughTheKeptClient) {
  const std::string port = std::to_string(nginx_->port());
  const std::string auth =
      tree_.Write("auth.txt", "127.0.0.1:" + port + " \"Test Realm\" alice wonderland\n");
  const std::string https = "https://127.0.0.1:" + std::to_string(nginx_->tlsPort());
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/x";
  const struct {
    const char *what;
    std::string appData;  // the session's settings
    std::string url;
    int rc;
    const char *content;   // when rc is 0
    const char *mimeType;  // when rc is 0
    bool modified;         // the reply gave Last-Modified
  } steps[] = {
      {"credentials answer the challenge", "AUTHFILE=" + auth, Http("127.0.0.1", "/private/secret.txt"),
       0, "the secret", "text/plain", true},
      {"without the file they are not sent again", "", Http("127.0.0.1", "/private/secret.txt"),
       -80, nullptr, nullptr, false},
      {"a redirect to the page", "", Http("127.0.0.1", "/to-page"), 0, kPage, "text/html", true},
      {"a reply without Last-Modified after one with it", "", Http("127.0.0.1", "/plain"), 0,
       "plain text", "text/plain", false},
      {"a refusal", "", Http("127.0.0.1", "/forbidden"), -1211, nullptr, nullptr, false},
      {"a connection refused", "", refused, -2, nullptr, nullptr, false},
      {"then the page again", "", Http("127.0.0.1", "/page.html"), 0, kPage, "text/html", true},
      {"https", "", https + "/plain", 0, "plain text", "text/plain", false},
      {"a redirect to the protected file without credentials", "",
       Http("127.0.0.1", "/to-plain"), -80, nullptr, nullptr, false},
      {"through a proxy that refuses connections", "HTTP_PROXY=127.0.0.1:" +
       std::to_string(test::FreePort()) + ":puser:ppass", Http("LOCALHOST", "/page.html"), 0,
       kPage, "text/html", true},
      {"http after https and the proxy", "", Http("127.0.0.1", "/plain"), 0, "plain text",
       "text/plain", false},
      {"credentials once more", "AUTHFILE=" + auth, Http("localhost", "/private/secret.txt"), 0,
       "the secret", "text/plain", true},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.what);
    Session(step.appData);
    Document doc;
    DocumentResult r = host_->Fetch(step.url, nullptr, &doc);
    EXPECT_EQ(r.rc, step.rc);
    if (step.rc != 0) {
      EXPECT_FALSE(r.opened);
      EXPECT_EQ(r.messages.size(), 1u);
      continue;
    }
    ASSERT_TRUE(r.opened);
    EXPECT_TRUE(r.messages.empty()) << r.messages.front().text;
    EXPECT_EQ(r.content, step.content);
    ASSERT_NE(r.Find("Mime-Type"), nullptr);
    EXPECT_EQ(r.Find("Mime-Type")->value, step.mimeType);
    EXPECT_EQ(r.Find("Modified") != nullptr, step.modified);
  }
}

TEST_F(DriverWeb, AProxyThatRefusesConnectionsIsPassedByInTheDefaultMode) {
  Session("HTTP_PROXY=127.0.0.1:" + std::to_string(test::FreePort()));
  // "LOCALHOST" is not among the names that never go through a proxy.
  Document doc;
  DocumentResult r =
      host_->Fetch("http://LOCALHOST:" + std::to_string(nginx_->port()) + "/page.html", nullptr,
                   &doc);
  ASSERT_TRUE(r.opened) << r.rc << " " << (r.messages.empty() ? "" : r.messages[0].text);
  EXPECT_EQ(r.content, kPage);
  EXPECT_TRUE(r.messages.empty());
}

// lighttpd names a charset after the realm.  The realm used to be read as everything after
// the first '=' less the last character, so no entry of the authentication file matched.
TEST(DriverWebLighttpd, AuthenticationFileEntryServesTheChallengeWithACharset) {
  KGW_REQUIRE_PEERS("lighttpd");
  for (const char *name : {"HTTP_PROXY", "HTTP_NOPROXY", "HTTP_TIMEOUT", "AUTHFILE",
                           "HTTP_AUTHFILE", "HTTP_REDIRECTS", "KORVANE_GWY_PROXY_FLAG"})
    unsetenv(name);
  TempDir docs;
  docs.Write("private/report.txt", "lighttpd's protected report");
  LighttpdConfig config;
  config.docRoot = docs.path();
  config.users = {{"carol", "interop-pw"}};
  config.protectedPrefix = "/private/";
  config.realm = "Interop Zone";
  Lighttpd lighttpd(config);
  const std::string port = std::to_string(lighttpd.port());
  const std::string url = "http://127.0.0.1:" + port + "/private/report.txt";

  std::unique_ptr<Host> host = LoadHost();
  ASSERT_TRUE(host);
  TempTree tree;
  const struct {
    const char *what;
    std::string lines;
    int rc;
  } cases[] = {
      {"the realm as the server names it", "127.0.0.1:" + port + " \"Interop Zone\" carol interop-pw\n", 0},
      {"realms compare ignoring case", "localhost:" + port + " \"interop zone\" carol interop-pw\n", 0},
      {"the wrong password", "127.0.0.1:" + port + " \"Interop Zone\" carol wrong\n", -80},
      {"another realm", "127.0.0.1:" + port + " \"Interop\" carol interop-pw\n", -80},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = tree.Write("auth.txt", c.lines);
    host->SessionFree();
    Collection session("AUTHFILE=" + file, "");
    ASSERT_EQ(host->SessionNew(&session), 0);
    Document doc;
    DocumentResult r = host->Fetch(url, nullptr, &doc);
    EXPECT_EQ(r.rc, c.rc) << lighttpd.ErrorLog();
    if (c.rc == 0) {
      EXPECT_EQ(r.content, "lighttpd's protected report");
      EXPECT_EQ(r.Find("Mime-Type")->value, "text/plain");
    }
    host->SessionFree();
  }
}

TEST_F(DriverWeb, HttpsThroughTheProxy) {
  Tinyproxy proxy(TinyproxyConfig{{nginx_->tlsPort()}, {}});
  Session("HTTP_PROXY=127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_EQ(Texts(host_->Messages(16)),
            std::vector<std::string>{"Using proxy: 127.0.0.1:" + std::to_string(proxy.port())});
  // "localhost" and "127.0.0.1" in that spelling never go through a proxy.
  const std::string url = "https://LOCALHOST:" + std::to_string(nginx_->tlsPort()) + "/page.html";
  Document doc;
  DocumentResult r = host_->Fetch(url, nullptr, &doc);
  ASSERT_TRUE(r.opened) << r.rc << " " << proxy.Log();
  EXPECT_EQ(r.content, kPage);
  EXPECT_EQ(r.Find("URL"), nullptr);  // https: gets no "URL" record
  EXPECT_EQ(r.Find("Mime-Type")->value, "text/html");
  // The proxy may write its log line only after the tunnel closed: give it a moment.
  const std::string tunnel = "CONNECT LOCALHOST:" + std::to_string(nginx_->tlsPort());
  for (int i = 0; i < 100 && proxy.Log().find(tunnel) == std::string::npos; ++i)
    usleep(20000);
  EXPECT_NE(proxy.Log().find(tunnel), std::string::npos) << proxy.Log();

  // A proxy that refuses the tunnel: the document fails with the SSL message.
  Tinyproxy refusing(TinyproxyConfig{{nginx_->port()}, {}});
  Session("HTTP_PROXY=127.0.0.1:" + std::to_string(refusing.port()));
  r = host_->Fetch(url, nullptr, &doc);
  EXPECT_EQ(r.rc, -1301) << refusing.Log();
  EXPECT_EQ(Texts(r.messages), std::vector<std::string>{"SSL connection failed."});
}

// A proxy written the way other tools read HTTP_PROXY, with credentials, in the collection
// and in the environment: the documents go through it (this proxy refuses every request
// without its user), and the note names host, port and user only.
TEST_F(DriverWeb, ProxyWrittenAsAUrl) {
  Tinyproxy proxy(TinyproxyConfig{{nginx_->tlsPort()}, {"puser", "ppass"}});
  const std::string port = std::to_string(proxy.port());
  const std::string setting = "http://puser:ppass@127.0.0.1:" + port + "/";
  for (bool fromEnvironment : {false, true}) {
    SCOPED_TRACE(fromEnvironment ? "environment" : "collection");
    host_->ClearMessages();
    if (fromEnvironment) {
      setenv("HTTP_PROXY", setting.c_str(), 1);
      host_->SessionFree();
      ASSERT_EQ(host_->SessionNew(nullptr), 0);
    } else {
      Session("HTTP_PROXY=" + setting);
    }
    EXPECT_EQ(Texts(host_->Messages(16)),
              std::vector<std::string>{"Using proxy: http://puser@127.0.0.1:" + port + "/"});
    for (const std::string &url :
         {Http("LOCALHOST", "/page.html"),
          "https://LOCALHOST:" + std::to_string(nginx_->tlsPort()) + "/page.html"}) {
      SCOPED_TRACE(url);
      Document doc;
      DocumentResult r = host_->Fetch(url, nullptr, &doc);
      ASSERT_TRUE(r.opened) << r.rc << " " << proxy.Log();
      EXPECT_EQ(r.content, kPage);
    }
    unsetenv("HTTP_PROXY");
  }
  for (const auto &m : host_->Messages()) EXPECT_EQ(m.text.find("ppass"), std::string::npos);
  // The plain request went through the proxy (tinyproxy names it in its log).
  EXPECT_NE(proxy.Log().find("LOCALHOST"), std::string::npos) << proxy.Log();
}

// An authentication entry names a host and a port, not a scheme: a plain request to that
// host and port that is asked for the realm gets the credentials.  A fetch that has been on
// https does not send them over plain http in the rest of its redirect chain: the 401 of the
// plain answer ends it (-80), and nginx's log shows no Authorization header.
TEST_F(DriverWeb, NoCredentialsOverPlainHttpAfterHttps) {
  const std::string port = std::to_string(nginx_->port());
  const std::string tlsPort = std::to_string(nginx_->tlsPort());
  const std::string file = tree_.Write(
      "auth.txt", "localhost:" + port + " \"Test Realm\" alice wonderland\n"
                  "127.0.0.1:" + tlsPort + " \"Test Realm\" alice wonderland\n");
  Session("AUTHFILE=" + file + "&HTTP_REDIRECTS=all");
  ASSERT_TRUE(host_->EnableNotes());
  const std::string refused = "GET /private/secret.txt HTTP/1.0|localhost:" + port + "|-|-|401";
  size_t fetches = 0;
  for (const char *path : {"/to-plain", "/to-plain-307"}) {
    SCOPED_TRACE(path);
    ++fetches;
    Document doc;
    DocumentResult r = host_->Fetch("https://127.0.0.1:" + tlsPort + path, nullptr, &doc);
    EXPECT_EQ(r.rc, -80);
    EXPECT_EQ(Texts(r.messages),
              std::vector<std::string>{"An invalid user name or password was specified."});
    std::string notes;
    for (const std::string &n : r.notes) notes += n + "\n";
    EXPECT_NE(notes.find("over plain http after https earlier in this fetch"), std::string::npos)
        << notes;
    // nginx logs a request after its reply: wait for this fetch's line.
    std::string log = nginx_->AccessLogWith(refused);
    for (int i = 0; i < 50 && Count(log, refused) < fetches; ++i) {
      usleep(100000);
      log = nginx_->AccessLog();
    }
    EXPECT_EQ(Count(log, refused), fetches) << log;
    EXPECT_EQ(log.find("|Basic "), std::string::npos) << log;
  }
  // The same redirect reached over plain http from the start is answered, as an entry
  // without a scheme always was.
  Document doc;
  DocumentResult r = host_->Fetch(Http("127.0.0.1", "/to-plain"), nullptr, &doc);
  ASSERT_TRUE(r.opened) << r.rc;
  EXPECT_EQ(r.content, "the secret");
  // And over https the credentials go inside TLS.
  r = host_->Fetch("https://127.0.0.1:" + tlsPort + "/private/secret.txt", nullptr, &doc);
  ASSERT_TRUE(r.opened) << r.rc;
  EXPECT_EQ(r.content, "the secret");
}

}  // namespace
}  // namespace kgw::drvtest
